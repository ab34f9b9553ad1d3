// The layer's handle tables: device handles (handles.cpp), interface sets
// (device_sets.cpp), and what a battery request on a handle reads
// (battery_requests.cpp). Shared by those three alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "battery_records.h"
#include "entries.h"
#include "layer.h"
#include "sysfs.h"

namespace layer {

// An interface path: the prefix, the entry's name, the class's GUID.
constexpr char kPathPrefix[] = "\\\\?\\power_supply#";
constexpr char kPathSuffix[] = "#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}";

// One handle: the entry it names and the descriptors of its directory and
// record, opened for it and shared with its duplicates (which also tells
// CompareObjectHandles that they are one opening). A request holds them
// too, so a handle closed on another thread meanwhile closes nothing in use.
// The entry is the entry table's KnownEntry (its name, once for both): the
// one listed, for an opening in a reading call, whose descriptors it then
// shares (yet two handles opened so are two openings: two Devices); else
// one of the handle's own. The descriptors are the handle's to keep either
// way, as the table may let go of its own.
struct Device {
    std::shared_ptr<const KnownEntry> entry;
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
// How many removed table nodes and interface sets are kept for reuse.
constexpr std::size_t kSpareNodes = 8;
std::map<std::uintptr_t, DeviceRef>& devices();
std::map<std::uintptr_t, DeviceSet>& device_sets();

// The request's own reference, so it keeps the descriptors whatever other
// threads do; null for no such handle. The same for an interface set.
// Inside a reading call the item found last in each table is kept for the
// call's next requests on the same handle (reading_call.h), which then take
// no lock while no handle or set has been closed since.
DeviceRef find_device(HANDLE h);
DeviceSet find_set(HDEVINFO set);
// What the reading call under way on this thread keeps of handle `h`, let
// go of as `h` is closed, so that the item can be kept as a spare.
void forget_call_handle(HANDLE h);

// Handles and sets closed so far, moved on under tables_lock().
void note_closed();

// The item a reading call on this thread last found in a table. Good while
// nothing has been closed since it was found: handle values are never
// reused, so the handle still names that item. Let go when the call ends.
template <typename Ref>
struct CallItem {
    std::uint64_t call = 0;
    HANDLE handle = nullptr;
    std::uint64_t closed = 0;
    Ref item;
};
// What this thread keeps of the tables: the reading call's last finds, and
// one spare device and one spare set, taken and kept without the lock (a
// reading call opens and closes on one thread).
struct ThreadHandles {
    CallItem<DeviceRef> device;
    CallItem<DeviceSet> set;
    std::shared_ptr<Device> spare_device;
    DeviceSet spare_set;
};
// Null once the thread's state is gone (its exit has begun).
ThreadHandles* thread_handles();


// The table nodes of items removed, kept for the next items: a reading
// call opens and closes its handles and its interface set without taking
// memory. A few of each; callers hold tables_lock().
template <typename Table>
inline std::vector<typename Table::node_type>& spare_nodes()
{
    static auto* spare = new std::vector<typename Table::node_type>;
    return *spare;
}

// Keeps an item no one refers to any more for the next one: as this
// thread's own spare (`here`, one; null once the thread's state is gone),
// else in the pool of spares (a few at most); freed instead when the pool is
// full or cannot grow.
template <typename Item>
inline void keep_spare(std::vector<Item>& spare, Item* here, Item item)
{
    if (here != nullptr && !*here) {
        *here = std::move(item);
        return;
    }
    std::lock_guard<std::mutex> guard(tables_lock());
    if (spare.size() >= kSpareNodes) return;
    try {
        spare.reserve(kSpareNodes);
        spare.push_back(std::move(item));
    } catch (...) {
        // Freed instead.
    }
}

// A spare kept by keep_spare, this thread's own first; null for none.
template <typename Item>
inline Item take_spare(std::vector<Item>& spare, Item* here)
{
    if (here != nullptr && *here) return std::move(*here);
    std::lock_guard<std::mutex> guard(tables_lock());
    if (spare.empty()) return nullptr;
    Item item = std::move(spare.back());
    spare.pop_back();
    return item;
}

// Stores the item under a new handle value; false when out of memory.
template <typename Table, typename Item>
inline bool add_item(Table& table, Item item, HANDLE& h)
{
    try {
        std::lock_guard<std::mutex> guard(tables_lock());
        const HANDLE value = new_handle_value();
        auto& spare = spare_nodes<Table>();
        if (spare.empty()) {
            table.emplace(reinterpret_cast<std::uintptr_t>(value), std::move(item));
        } else {
            auto node = std::move(spare.back());
            spare.pop_back();
            node.key() = reinterpret_cast<std::uintptr_t>(value);
            node.mapped() = std::move(item);
            table.insert(std::move(node));
        }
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
    note_closed();
    auto node = table.extract(it);
    auto& spare = spare_nodes<Table>();
    if (spare.size() < kSpareNodes) {
        try {
            spare.reserve(kSpareNodes);
            spare.push_back(std::move(node));
        } catch (...) {
            // The node is freed instead.
        }
    }
    return true;
}

// What one request reads of its battery: the reading call's record of it,
// read once for all the call's requests, or, outside a reading call, the
// entry's record with one pread of the held descriptor (or its files).
class BatteryRead {
public:
    explicit BatteryRead(const Device& device) : call_(call_record(device.held))
    {
        if (call_ != nullptr) {
            read_ = call_->read;
            entry_ = &*call_->entry;
            // Numbers from the files are read by each request, so that each
            // sees its own errors.
            battery_ = call_->numbers ? &*call_->numbers : &own_numbers_.emplace(*entry_);
            return;
        }
        read_ = device.held->read(record_, length_);
        entry_ = read_ == RecordRead::record ? &own_entry_.emplace(device.held->dirfd, record_, length_)
                                             : &own_entry_.emplace(device.held->dirfd);
        battery_ = &own_numbers_.emplace(*entry_);
    }
    BatteryRead(const BatteryRead&) = delete;
    BatteryRead& operator=(const BatteryRead&) = delete;
    RecordRead read() const { return read_; }
    const Entry& entry() const { return *entry_; }
    // Where the tag of the call's record is kept; null outside a call or
    // without a record.
    ULONG* call_tag() { return call_ != nullptr && call_->numbers ? &call_->tag : nullptr; }
    Attributes& battery() { return *battery_; }

private:
    CallRecord* call_;
    RecordRead read_ = RecordRead::files;
    const Entry* entry_ = nullptr;
    Attributes* battery_ = nullptr;
    long length_ = 0;
    char record_[kRecordMax];
    std::optional<Entry> own_entry_;
    std::optional<Attributes> own_numbers_;
};

}  // namespace layer
