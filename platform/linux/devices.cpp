// Device-interface enumeration, device handles and the battery class
// requests, over the power-supply tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "battery_records.h"
#include "layer.h"
#include "entries.h"
#include "sysfs.h"

namespace layer {
namespace {

constexpr char kPathPrefix[] = "\\\\?\\power_supply#";
constexpr char kPathSuffix[] = "#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}";

// One handle: the entry it names and the descriptors of its directory and
// record, opened for it and shared with its duplicates (which also tells
// CompareObjectHandles that they are one opening). A request holds them
// too, so a handle closed on another thread meanwhile closes nothing in use.
// (Handles opened in one reading call may share the entry table's
// descriptors, yet are two openings: two Devices.)
struct Device {
    std::string name;
    std::shared_ptr<HeldEntry> held;
};
// What the table holds and a request takes: a copy costs no allocation.
using DeviceRef = std::shared_ptr<const Device>;

// Requests come from any thread: the tables and the handle counter are
// guarded by one lock, held only to find, add or remove an item, never
// while a request reads the tree.
std::mutex& tables_lock()
{
    static auto* lock = new std::mutex;
    return *lock;
}
// Handle values are never reused, so a stale handle can never reach
// another battery.
std::uintptr_t next_handle = 0x100;
// Built on first use and never destroyed, so a host's static objects and
// atexit handlers may still close their handles while the process exits.
using DeviceSet = std::shared_ptr<std::vector<std::string>>;
// How many removed table nodes and interface sets are kept for reuse.
constexpr std::size_t kSpareNodes = 8;
std::map<std::uintptr_t, DeviceRef>& devices()
{
    static auto* table = new std::map<std::uintptr_t, DeviceRef>;
    return *table;
}
std::map<std::uintptr_t, DeviceSet>& device_sets()
{
    static auto* table = new std::map<std::uintptr_t, DeviceSet>;
    return *table;
}

// Callers hold tables_lock().
HANDLE new_handle_value()
{
    next_handle += 4;
    return reinterpret_cast<HANDLE>(next_handle);
}

// Interface sets destroyed, kept with their room for the next listing.
std::vector<DeviceSet>& spare_sets()
{
    static auto* spare = new std::vector<DeviceSet>;
    return *spare;
}

DeviceSet take_spare_set()
{
    {
        std::lock_guard<std::mutex> guard(tables_lock());
        if (!spare_sets().empty()) {
            DeviceSet set = std::move(spare_sets().back());
            spare_sets().pop_back();
            return set;
        }
    }
    return std::make_shared<std::vector<std::string>>();
}

void keep_spare_set(DeviceSet set)
{
    // Only a set no request is still reading (none can find it any more).
    if (set.use_count() != 1) return;
    std::lock_guard<std::mutex> guard(tables_lock());
    if (spare_sets().size() >= kSpareNodes) return;
    try {
        spare_sets().reserve(kSpareNodes);
        spare_sets().push_back(std::move(set));
    } catch (...) {
        // Freed instead.
    }
}

DeviceSet find_set(HDEVINFO set)
{
    std::lock_guard<std::mutex> guard(tables_lock());
    auto it = device_sets().find(reinterpret_cast<std::uintptr_t>(set));
    return it == device_sets().end() ? nullptr : it->second;
}

// The request's own reference, so it keeps the descriptors whatever other
// threads do; null for no such handle.
DeviceRef find_device(HANDLE h)
{
    std::lock_guard<std::mutex> guard(tables_lock());
    auto it = devices().find(reinterpret_cast<std::uintptr_t>(h));
    return it == devices().end() ? nullptr : it->second;
}

// Devices closed, kept (emptied) for the next openings, as the table nodes
// are. Made as plain Devices, so one no handle refers to any more may be
// filled again.
std::vector<std::shared_ptr<Device>>& spare_devices()
{
    static auto* spare = new std::vector<std::shared_ptr<Device>>;
    return *spare;
}

std::shared_ptr<Device> new_device()
{
    {
        std::lock_guard<std::mutex> guard(tables_lock());
        if (!spare_devices().empty()) {
            std::shared_ptr<Device> device = std::move(spare_devices().back());
            spare_devices().pop_back();
            return device;
        }
    }
    return std::make_shared<Device>();
}

void keep_spare_device(DeviceRef device)
{
    // Only a device no handle and no request refers to.
    if (device.use_count() != 1) return;
    std::shared_ptr<Device> spare = std::const_pointer_cast<Device>(std::move(device));
    spare->held.reset();  // its descriptors close here, outside the lock
    std::lock_guard<std::mutex> guard(tables_lock());
    if (spare_devices().size() >= kSpareNodes) return;
    try {
        spare_devices().reserve(kSpareNodes);
        spare_devices().push_back(std::move(spare));
    } catch (...) {
        // Freed instead.
    }
}

// The table nodes of items removed, kept for the next items: a reading
// call opens and closes its handles and its interface set without taking
// memory. A few of each; callers hold tables_lock().
template <typename Table>
std::vector<typename Table::node_type>& spare_nodes()
{
    static auto* spare = new std::vector<typename Table::node_type>;
    return *spare;
}

// Stores the item under a new handle value; false when out of memory.
template <typename Table, typename Item>
bool add_item(Table& table, Item item, HANDLE& h)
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
bool remove_item(Table& table, std::uintptr_t h, Item& item)
{
    std::lock_guard<std::mutex> guard(tables_lock());
    auto it = table.find(h);
    if (it == table.end()) return false;
    item = std::move(it->second);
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

bool equal_ignoring_case(const char* a, const char* b, std::size_t length)
{
    // Paths come as enumeration wrote them, as a rule: the same bytes.
    if (std::memcmp(a, b, length) == 0) return true;
    for (std::size_t i = 0; i < length; ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The entry name a device path names, or an empty string for any other text.
std::string entry_of_path(const char* path)
{
    const std::size_t length = std::strlen(path);
    const std::size_t prefix = sizeof(kPathPrefix) - 1, suffix = sizeof(kPathSuffix) - 1;
    if (length <= prefix + suffix) return {};
    if (!equal_ignoring_case(path, kPathPrefix, prefix)) return {};
    if (!equal_ignoring_case(path + length - suffix, kPathSuffix, suffix)) return {};
    std::string name(path + prefix, length - prefix - suffix);
    return fits_device_path(name) ? name : std::string();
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

// The tag of the battery in the entry now, or 0 when it is absent or gone.
ULONG current_tag(const Device& device, BatteryRead& read, Attribute keep = Attribute::Count, char* kept = nullptr,
                  long* kept_length = nullptr)
{
    if (read.read() == RecordRead::gone) return 0;
    Attributes& battery = read.battery();
    // A record shows the device is there; only the files need the check.
    if (read.read() == RecordRead::files && !battery.number(NumericAttribute::present) && entry_gone(device.held->dirfd)) {
        return 0;
    }
    if (!is_present(battery)) return 0;
    ULONG* known = read.call_tag();
    if (known == nullptr) return battery_tag(device.name.c_str(), battery.entry(), keep, kept, kept_length);
    // One record, one tag, for every request of the reading call.
    if (*known == 0) *known = battery_tag(device.name.c_str(), battery.entry());
    if (keep != Attribute::Count) *kept_length = read_attribute(battery.entry(), keep, kept);
    return *known;
}

template <typename Record>
BOOL answer(const Record& record, LPVOID out, DWORD size, LPDWORD returned)
{
    if (size < sizeof(Record) || out == nullptr) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::memcpy(out, &record, sizeof(Record));
    if (returned != nullptr) *returned = sizeof(Record);
    return TRUE;
}

BOOL answer_text(const char* text, long length, LPVOID out, DWORD size, LPDWORD returned)
{
    if (length <= 0) return fail(ERROR_INVALID_FUNCTION, FALSE);
    const std::size_t needed = utf16_from_utf8(text, static_cast<std::size_t>(length), nullptr, 0);
    if (out == nullptr || size < needed) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    utf16_from_utf8(text, static_cast<std::size_t>(length), static_cast<unsigned char*>(out), size);
    if (returned != nullptr) *returned = static_cast<DWORD>(needed);
    return TRUE;
}

// The identity text an information level answers with, or Attribute::Count.
Attribute text_attribute(BATTERY_QUERY_INFORMATION_LEVEL level)
{
    switch (level) {
    case BatteryDeviceName: return Attribute::model_name;
    case BatteryManufactureName: return Attribute::manufacturer;
    case BatterySerialNumber: return Attribute::serial_number;
    default: return Attribute::Count;
    }
}

BOOL serve_tag(const Device& device, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned)
{
    if (in == nullptr || in_size < sizeof(ULONG)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (out == nullptr || out_size < sizeof(ULONG)) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    // The wait time is ignored: the answer is always immediate.
    ReadErrors errors;
    BatteryRead read(device);
    const ULONG tag = current_tag(device, read);
    if (errors.failed()) return fail(errors.win32_error(), FALSE);
    if (tag == 0) return fail(ERROR_FILE_NOT_FOUND, FALSE);
    return answer(tag, out, out_size, returned);
}

BOOL serve_information(const Device& device, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                       LPDWORD returned)
{
    if (in == nullptr || in_size < sizeof(BATTERY_QUERY_INFORMATION)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    BATTERY_QUERY_INFORMATION query;
    std::memcpy(&query, in, sizeof(query));
    ReadErrors errors;
    BatteryRead read(device);
    Attributes& battery = read.battery();
    // The texts are part of the tag: read once, for both.
    const Attribute text = text_attribute(query.InformationLevel);
    char kept[kAttributeMax];
    long kept_length = -1;
    const ULONG tag = query.BatteryTag == 0 ? 0 : current_tag(device, read, text, kept, &kept_length);
    if (errors.failed()) return fail(errors.win32_error(), FALSE);
    if (tag == 0 || tag != query.BatteryTag) return fail(ERROR_FILE_NOT_FOUND, FALSE);
    if (text != Attribute::Count) return answer_text(kept, kept_length, out, out_size, returned);
    switch (query.InformationLevel) {
    case BatteryInformation: {
        if (out_size < sizeof(BATTERY_INFORMATION)) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
        const BATTERY_INFORMATION info = battery_information(battery);
        if (errors.failed()) return fail(errors.win32_error(), FALSE);
        return answer(info, out, out_size, returned);
    }
    case BatteryTemperature: {
        ULONG tenths_kelvin = 0;
        const bool known = battery_temperature(battery, tenths_kelvin);
        if (errors.failed()) return fail(errors.win32_error(), FALSE);
        if (!known) return fail(ERROR_INVALID_FUNCTION, FALSE);
        return answer(tenths_kelvin, out, out_size, returned);
    }
    case BatteryManufactureDate: {
        BATTERY_MANUFACTURE_DATE date;
        const bool known = battery_manufacture_date(battery, date);
        if (errors.failed()) return fail(errors.win32_error(), FALSE);
        if (!known) return fail(ERROR_INVALID_FUNCTION, FALSE);
        return answer(date, out, out_size, returned);
    }
    default: return fail(ERROR_INVALID_FUNCTION, FALSE);
    }
}

BOOL serve_status(const Device& device, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned)
{
    if (in == nullptr || in_size < sizeof(BATTERY_WAIT_STATUS)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (out == nullptr || out_size < sizeof(BATTERY_STATUS)) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    BATTERY_WAIT_STATUS wait;
    std::memcpy(&wait, in, sizeof(wait));
    ReadErrors errors;
    BatteryRead read(device);
    Attributes& battery = read.battery();
    const ULONG tag = wait.BatteryTag == 0 ? 0 : current_tag(device, read);
    if (errors.failed()) return fail(errors.win32_error(), FALSE);
    if (tag == 0 || tag != wait.BatteryTag) return fail(ERROR_FILE_NOT_FOUND, FALSE);
    const ChargeState state = read_charge_state(read.entry());
    const LinePower line = read_line_power(device.name.c_str(), state);
    const BATTERY_STATUS status = battery_status(battery, state, line);
    if (errors.failed()) return fail(errors.win32_error(), FALSE);
    return answer(status, out, out_size, returned);
}

// Opens a listed battery entry by name, as CreateFileA does for its path.
HANDLE open_battery(const std::string& name)
{
    if (name.empty()) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    ReadErrors errors;
    std::shared_ptr<Device> device = new_device();
    device->name = name;
    // In a reading call that just listed the root, the table's descriptors
    // of the battery serve: nothing to open, and the record the call reads
    // once is the one its other requests read.
    if ((device->held = listed_battery(name))) {
        HANDLE h;
        if (!add_item(devices(), DeviceRef(std::move(device)), h)) return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
        return h;
    }
    const int rootfd = open_root();
    const int dirfd = rootfd < 0 ? -1 : open_entry(rootfd, name.c_str());
    if (rootfd >= 0) ::close(rootfd);
    if (dirfd < 0) return fail(errors.failed() ? errors.win32_error() : ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    const int uevent_fd = open_record(dirfd);
    try {
        device->held = std::make_shared<HeldEntry>(dirfd, uevent_fd, on_sysfs(dirfd));
    } catch (...) {
        if (uevent_fd >= 0) ::close(uevent_fd);
        ::close(dirfd);
        return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    }
    const BatteryRead read(*device);
    const bool battery = read.read() != RecordRead::gone && entry_kind(read.entry()) == Kind::battery;
    if (!battery) return fail(errors.failed() ? errors.win32_error() : ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    HANDLE h;
    if (!add_item(devices(), DeviceRef(std::move(device)), h)) return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    return h;
}


}  // namespace

int open_handles()
{
    std::lock_guard<std::mutex> guard(tables_lock());
    return static_cast<int>(devices().size());
}
int open_device_sets()
{
    std::lock_guard<std::mutex> guard(tables_lock());
    return static_cast<int>(device_sets().size());
}

// Test controls close what a test left open.
void close_everything()
{
    {
        std::lock_guard<std::mutex> guard(tables_lock());
        devices().clear();
        device_sets().clear();
    }
    forget_entries();
}

}  // namespace layer

const GUID GUID_DEVICE_BATTERY = {0x72631E54, 0x78A4, 0x11D0, {0xBC, 0xF7, 0x00, 0xAA, 0x00, 0xB7, 0xB3, 0x2A}};

using namespace layer;

extern "C" HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR, HWND, DWORD Flags)
{
    std::uint32_t code;
    if (fail_this_call(Call::SetupDiGetClassDevsA, code)) return fail(code, INVALID_HANDLE_VALUE);
    if (ClassGuid == nullptr && (Flags & DIGCF_ALLCLASSES) == 0) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    // No exception may reach the library's caller: running out of memory
    // is ERROR_NOT_ENOUGH_MEMORY, as on Windows.
    try {
        DeviceSet names = take_spare_set();
        names->clear();
        // Present interfaces of the battery class; an empty set for anything else.
        if (ClassGuid != nullptr && *ClassGuid == GUID_DEVICE_BATTERY && (Flags & DIGCF_DEVICEINTERFACE) != 0) {
            ReadErrors errors;
            const bool listed = list_batteries(*names);
            if (errors.failed()) return fail(errors.win32_error(), INVALID_HANDLE_VALUE);
            if (!listed) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
        }
        HANDLE set;
        if (!add_item(device_sets(), std::move(names), set)) {
            return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
        }
        return set;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    }
}

extern "C" BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                   PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    std::uint32_t code;
    if (fail_this_call(Call::SetupDiEnumDeviceInterfaces, code)) return fail(code, FALSE);
    const DeviceSet names = find_set(DeviceInfoSet);
    if (names == nullptr) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (DeviceInfoData != nullptr || InterfaceClassGuid == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return fail(ERROR_INVALID_USER_BUFFER, FALSE);
    }
    if (!(*InterfaceClassGuid == GUID_DEVICE_BATTERY) || MemberIndex >= names->size()) return fail(ERROR_NO_MORE_ITEMS, FALSE);
    DeviceInterfaceData->InterfaceClassGuid = GUID_DEVICE_BATTERY;
    DeviceInterfaceData->Flags = SPINT_ACTIVE;
    DeviceInterfaceData->Reserved = static_cast<ULONG_PTR>(MemberIndex) + 1;
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                        DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                        PSP_DEVINFO_DATA)
{
    std::uint32_t code;
    if (fail_this_call(Call::SetupDiGetDeviceInterfaceDetailA, code)) return fail(code, FALSE);
    const DeviceSet names = find_set(DeviceInfoSet);
    if (names == nullptr) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        DeviceInterfaceData->Reserved == 0 || DeviceInterfaceData->Reserved > names->size()) {
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    const std::string& name = (*names)[DeviceInterfaceData->Reserved - 1];
    const std::size_t path_length = sizeof(kPathPrefix) - 1 + name.size() + sizeof(kPathSuffix) - 1;
    const std::size_t needed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path_length + 1;
    if (RequiredSize != nullptr) *RequiredSize = static_cast<DWORD>(needed);
    if (DeviceInterfaceDetailData == nullptr) {
        return fail(DeviceInterfaceDetailDataSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER, FALSE);
    }
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        return fail(ERROR_INVALID_USER_BUFFER, FALSE);
    }
    if (DeviceInterfaceDetailDataSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    char* path = DeviceInterfaceDetailData->DevicePath;
    std::memcpy(path, kPathPrefix, sizeof(kPathPrefix) - 1);
    std::memcpy(path + sizeof(kPathPrefix) - 1, name.data(), name.size());
    std::memcpy(path + sizeof(kPathPrefix) - 1 + name.size(), kPathSuffix, sizeof(kPathSuffix));
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    std::uint32_t code;
    if (fail_this_call(Call::SetupDiDestroyDeviceInfoList, code)) return fail(code, FALSE);
    DeviceSet gone;  // freed once the lock is let go
    if (!remove_item(device_sets(), reinterpret_cast<std::uintptr_t>(DeviceInfoSet), gone)) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    keep_spare_set(std::move(gone));
    return TRUE;
}

extern "C" HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES,
                                     DWORD dwCreationDisposition, DWORD, HANDLE)
{
    std::uint32_t code;
    if (fail_this_call(Call::CreateFileA, code)) return fail(code, INVALID_HANDLE_VALUE);
    if (lpFileName == nullptr || dwCreationDisposition != OPEN_EXISTING) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    try {
        return open_battery(entry_of_path(lpFileName));
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    }
}



extern "C" BOOL WINAPI CloseHandle(HANDLE hObject)
{
    std::uint32_t code;
    if (fail_this_call(Call::CloseHandle, code)) return fail(code, FALSE);
    DeviceRef gone;  // its descriptors close once no request uses them
    if (!remove_item(devices(), reinterpret_cast<std::uintptr_t>(hObject), gone)) return fail(ERROR_INVALID_HANDLE, FALSE);
    keep_spare_device(std::move(gone));
    return TRUE;
}

extern "C" HANDLE WINAPI GetCurrentProcess()
{
    std::uint32_t code;
    fail_this_call(Call::GetCurrentProcess, code);  // counted; it cannot fail
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

extern "C" BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                                       LPHANDLE lpTargetHandle, DWORD, BOOL, DWORD dwOptions)
{
    std::uint32_t code;
    if (fail_this_call(Call::DuplicateHandle, code)) return fail(code, FALSE);
    const HANDLE self = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
    if (hSourceProcessHandle != self || hTargetProcessHandle != self) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (lpTargetHandle == nullptr || dwOptions != DUPLICATE_SAME_ACCESS) return fail(ERROR_INVALID_PARAMETER, FALSE);
    DeviceRef source = find_device(hSourceHandle);
    if (source == nullptr) return fail(ERROR_INVALID_HANDLE, FALSE);
    // The same descriptors: they close when the last of the two handles does.
    HANDLE h;
    if (!add_item(devices(), std::move(source), h)) return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    *lpTargetHandle = h;
    return TRUE;
}

extern "C" BOOL WINAPI CompareObjectHandles(HANDLE hFirstObjectHandle, HANDLE hSecondObjectHandle)
{
    std::uint32_t code;
    if (fail_this_call(Call::CompareObjectHandles, code)) return fail(code, FALSE);
    const DeviceRef first = find_device(hFirstObjectHandle);
    const DeviceRef second = find_device(hSecondObjectHandle);
    return first != nullptr && first == second;
}

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                       DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                       LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    std::uint32_t code;
    if (fail_this_call(Call::DeviceIoControl, code)) return fail(code, FALSE);
    const DeviceRef found = find_device(hDevice);
    if (found == nullptr) return fail(ERROR_INVALID_HANDLE, FALSE);
    const Device& device = *found;
    if (lpOverlapped != nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (lpBytesReturned != nullptr) *lpBytesReturned = 0;
    switch (dwIoControlCode) {
    case IOCTL_BATTERY_QUERY_TAG:
        return serve_tag(device, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, lpBytesReturned);
    case IOCTL_BATTERY_QUERY_INFORMATION:
        return serve_information(device, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, lpBytesReturned);
    case IOCTL_BATTERY_QUERY_STATUS:
        return serve_status(device, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, lpBytesReturned);
    default: return fail(ERROR_INVALID_FUNCTION, FALSE);
    }
}
