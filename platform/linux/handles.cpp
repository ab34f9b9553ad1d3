// Device handles: CreateFileA on a battery interface path, closing,
// duplicating and comparing them.
#include "handles.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tree_opens.h"


namespace layer {

std::mutex& tables_lock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

namespace {
// Never reused, so a stale handle can never reach another battery.
std::uintptr_t next_handle = 0x100;
}  // namespace

HANDLE new_handle_value()
{
    next_handle += 4;
    return reinterpret_cast<HANDLE>(next_handle);
}

// Built on first use and never destroyed, so a host's static objects and
// atexit handlers may still close their handles while the process exits.
std::map<std::uintptr_t, DeviceRef>& devices()
{
    static auto* table = new std::map<std::uintptr_t, DeviceRef>;
    return *table;
}

namespace {

template <typename Table>
typename Table::mapped_type find_item(Table& table, HANDLE h)
{
    std::lock_guard<std::mutex> guard(tables_lock());
    auto it = table.find(reinterpret_cast<std::uintptr_t>(h));
    return it != table.end() ? it->second : nullptr;
}

}  // namespace

DeviceRef find_device(HANDLE h) { return find_item(devices(), h); }

DeviceSet find_set(HDEVINFO set) { return find_item(device_sets(), set); }

namespace {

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


// Opens a battery entry by name, as CreateFileA does for its path: its
// directory and record, for the handle to keep.
HANDLE open_battery_entry(const std::string& name)
{
    if (name.empty()) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    ReadErrors errors;
    auto device = std::make_shared<Device>();
    device->name = name;
    const int rootfd = open_root(root_path());
    const int dirfd = rootfd < 0 ? -1 : open_entry(rootfd, name.c_str());
    if (rootfd >= 0) ::close(rootfd);
    if (dirfd < 0) return fail(errors.failed() ? errors.win32_error() : ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    FileIdentity identity;
    const int uevent_fd = open_record(dirfd, &identity);
    try {
        device->held = std::make_shared<HeldEntry>(dirfd, uevent_fd, on_sysfs(dirfd), identity);
    } catch (...) {
        if (uevent_fd >= 0) ::close(uevent_fd);
        ::close(dirfd);
        return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    }
    // The entry must be a battery now: a captured tree may have been
    // rewritten in place since it was listed.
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

using namespace layer;

extern "C" HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES,
                                     DWORD dwCreationDisposition, DWORD, HANDLE)
{
    std::uint32_t code;
    if (fail_this_call(Call::CreateFileA, code)) return fail(code, INVALID_HANDLE_VALUE);
    if (lpFileName == nullptr || dwCreationDisposition != OPEN_EXISTING) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    try {
        return open_battery_entry(entry_of_path(lpFileName));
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

