// Device-interface enumeration: the interface sets of the battery class.
#include "handles.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace layer {

// Built on first use and never destroyed, as the handle table is.
std::map<std::uintptr_t, DeviceSet>& device_sets()
{
    static auto* table = new std::map<std::uintptr_t, DeviceSet>;
    return *table;
}

// Counts the sets handed out by SetupDiGetClassDevsA and not yet destroyed. The lock is needed
// because other threads may be adding or removing sets.
int open_device_sets()
{
    std::lock_guard<std::mutex> guard(tables_lock());
    return static_cast<int>(device_sets().size());
}

}  // namespace layer

const GUID GUID_DEVICE_BATTERY = {0x72631E54, 0x78A4, 0x11D0, {0xBC, 0xF7, 0x00, 0xAA, 0x00, 0xB7, 0xB3, 0x2A}};

using namespace layer;

// Takes a snapshot of the battery names and returns a handle to it. The later calls index into
// that snapshot, so a battery that comes or goes meanwhile does not shift the indexes of a set
// already open.
extern "C" HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR, HWND, DWORD Flags)
{
    std::uint32_t code;
    if (fail_this_call(Call::SetupDiGetClassDevsA, code)) return fail(code, INVALID_HANDLE_VALUE);
    // A null class passes only with DIGCF_ALLCLASSES, and then yields an empty set, since the
    // listing below needs the battery GUID.
    if (ClassGuid == nullptr && (Flags & DIGCF_ALLCLASSES) == 0) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    // No exception may reach the library's caller: running out of memory
    // is ERROR_NOT_ENOUGH_MEMORY, as on Windows.
    try {
        auto names = std::make_shared<std::vector<std::string>>();
        // Present interfaces of the battery class; an empty set for anything else.
        if (ClassGuid != nullptr && *ClassGuid == GUID_DEVICE_BATTERY && (Flags & DIGCF_DEVICEINTERFACE) != 0) {
            ReadErrors errors;
            const bool listed = list_batteries(*names);
            // Tested before the listing's own result, so a failed read reports its own code rather
            // than ERROR_FILE_NOT_FOUND.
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

// Callers raise MemberIndex from 0 until ERROR_NO_MORE_ITEMS: a set of two names answers 0 and 1
// and ends at 2.
extern "C" BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                   PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    std::uint32_t code;
    if (fail_this_call(Call::SetupDiEnumDeviceInterfaces, code)) return fail(code, FALSE);
    // This is a shared reference, so the names stay alive here even if another thread destroys the
    // set during the call.
    const DeviceSet names = find_set(DeviceInfoSet);
    if (names == nullptr) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (DeviceInfoData != nullptr || InterfaceClassGuid == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return fail(ERROR_INVALID_USER_BUFFER, FALSE);
    }
    // A different interface class is treated as a list with no members, not as a bad argument.
    if (!(*InterfaceClassGuid == GUID_DEVICE_BATTERY) || MemberIndex >= names->size()) return fail(ERROR_NO_MORE_ITEMS, FALSE);
    DeviceInterfaceData->InterfaceClassGuid = GUID_DEVICE_BATTERY;
    DeviceInterfaceData->Flags = SPINT_ACTIVE;
    // Stored one above the index, so that 0 can mean a record enumeration never filled;
    // SetupDiGetDeviceInterfaceDetailA rejects 0 and subtracts the one again.
    DeviceInterfaceData->Reserved = static_cast<ULONG_PTR>(MemberIndex) + 1;
    return TRUE;
}

// Usually called twice: first with no buffer to learn the size, then with a buffer of that size to
// receive the path.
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
    // Each sizeof counts a terminator, hence the two subtractions; needed adds a single one back.
    // With a 17-character prefix, a 39-character suffix and the name BAT0, path_length is 60, and
    // needed is 65 when DevicePath starts at offset 4.
    const std::size_t path_length = sizeof(kPathPrefix) - 1 + name.size() + sizeof(kPathSuffix) - 1;
    const std::size_t needed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path_length + 1;
    // Set before the buffer is checked, because the sizing call itself returns FALSE.
    if (RequiredSize != nullptr) *RequiredSize = static_cast<DWORD>(needed);
    if (DeviceInterfaceDetailData == nullptr) {
        return fail(DeviceInterfaceDetailDataSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER, FALSE);
    }
    // cbSize is the size of the fixed structure, not of the caller's whole buffer, which comes in
    // DeviceInterfaceDetailDataSize.
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        return fail(ERROR_INVALID_USER_BUFFER, FALSE);
    }
    if (DeviceInterfaceDetailDataSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    char* path = DeviceInterfaceDetailData->DevicePath;
    std::memcpy(path, kPathPrefix, sizeof(kPathPrefix) - 1);
    std::memcpy(path + sizeof(kPathPrefix) - 1, name.data(), name.size());
    // The full sizeof copies the suffix's terminator too, which ends the path exactly at needed
    // bytes.
    std::memcpy(path + sizeof(kPathPrefix) - 1 + name.size(), kPathSuffix, sizeof(kPathSuffix));
    return TRUE;
}

// Removing the set from the table makes its handle unknown, so destroying it a second time gives
// ERROR_INVALID_HANDLE.
extern "C" BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    std::uint32_t code;
    if (fail_this_call(Call::SetupDiDestroyDeviceInfoList, code)) return fail(code, FALSE);
    DeviceSet gone;  // freed once the lock is let go
    if (!remove_item(device_sets(), reinterpret_cast<std::uintptr_t>(DeviceInfoSet), gone)) {
        return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    return TRUE;
}

