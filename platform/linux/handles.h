// The layer's handle tables: device handles (handles.cpp), interface sets
// (device_sets.cpp), and what a battery request on a handle reads
// (battery_requests.cpp). Shared by those three, and the interface path's
// form with the readings' own way (battery_source.cpp), whose batteries are
// those enumeration would list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "attributes.h"
#include "battery_records.h"
#include "entries.h"
#include "layer.h"
#include "uevent_records.h"

namespace layer {

// An interface path: the prefix, the entry's name, the class's GUID.
constexpr char kPathPrefix[] = "\\\\?\\power_supply#";
constexpr char kPathSuffix[] = "#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}";

// One handle: the entry it names and the descriptors of its directory and
// record, opened for it and shared with its duplicates (which also tells
// CompareObjectHandles that they are one opening). A request holds them
// too, so a handle closed on another thread meanwhile closes nothing in use.
struct Device {
    std::string name;  // the entry's
    std::shared_ptr<HeldEntry> held;
};
// What the table holds and a request takes: a copy costs no allocation.
using DeviceRef = std::shared_ptr<const Device>;

// Requests come from any thread: the tables and the handle counter are
// guarded by one lock, held only to find, add or remove an item, never
// while a request reads the tree.
std::mutex& tables_lock();
// Handle values are never reused, so a stale handle can never reach
// another battery. Callers hold tables_lock().
HANDLE new_handle_value();
// Built on first use and never destroyed, so a host's static objects and
// atexit handlers may still close their handles while the process exits.
using DeviceSet = std::shared_ptr<std::vector<std::string>>;
std::map<std::uintptr_t, DeviceRef>& devices();
std::map<std::uintptr_t, DeviceSet>& device_sets();

// The request's own reference, so it keeps the descriptors whatever other
// threads do; null for no such handle. The same for an interface set.
DeviceRef find_device(HANDLE h);
DeviceSet find_set(HDEVINFO set);

// Stores the item under a new handle value; false when out of memory.
template <typename Table, typename Item>
inline bool add_item(Table& table, Item item, HANDLE& h)
{
    try {
        std::lock_guard<std::mutex> guard(tables_lock());
        const HANDLE value = new_handle_value();
        table.emplace(reinterpret_cast<std::uintptr_t>(value), std::move(item));
        h = value;
        return true;
    } catch (...) {
        return false;
    }
}

// Takes the item of handle `h` out of the table into `item` (released by
// the caller once the lock is let go); false when there is none.
template <typename Table, typename Item>
inline bool remove_item(Table& table, std::uintptr_t h, Item& item)
{
    std::lock_guard<std::mutex> guard(tables_lock());
    auto it = table.find(h);
    if (it == table.end()) return false;
    item = std::move(it->second);
    table.erase(it);
    return true;
}

// What one request reads of its battery: the entry's record, with one
// pread of the held descriptor, or its files.
class BatteryRead {
public:
    explicit BatteryRead(const Device& device)
        : read_(device.held->read(record_, length_)),
          entry_(read_ == RecordRead::record ? Entry(device.held->dirfd, record_, length_) : Entry(device.held->dirfd)),
          battery_(entry_)
    {
    }
    BatteryRead(const BatteryRead&) = delete;
    BatteryRead& operator=(const BatteryRead&) = delete;
    RecordRead read() const { return read_; }
    const Entry& entry() const { return entry_; }
    Attributes& battery() { return battery_; }

private:
    long length_ = 0;
    char record_[kRecordMax];
    RecordRead read_;
    Entry entry_;
    Attributes battery_;
};

}  // namespace layer
