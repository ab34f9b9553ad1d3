// Finding, opening and confirming battery devices.
#include <cstring>
#include <memory>
#include <new>

#include "device/battery_class.h"
#include "frame/frame.h"

namespace pelmora {
namespace {

constexpr int kPathSlots = 16;
constexpr std::size_t kPathBytes = kBatteryPathBytes;
constexpr DWORD kDetailBytes = 1024;

// Lists the present interfaces of `guid` into paths[0..], at most `slots` of
// them; a path that does not fit `slot_bytes` with its zero takes no slot,
// and one whose detail does not fit the detail buffer ends the list. False when the interface set cannot be had
// or the detail buffer cannot be allocated (the count is then left as it is).
// The detail buffer is the caller's `block` of kDetailBytes zeroed bytes
// when given, else the platform's global memory.
bool list_device_paths(const GUID* guid, char** paths, std::size_t slots,
                       std::size_t slot_bytes, int* count, void* block = nullptr)
{
    HDEVINFO set = SetupDiGetClassDevsA(guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;

    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(block != nullptr ? block
                                                                                   : GlobalAlloc(GMEM_ZEROINIT, kDetailBytes));
    if (detail == nullptr) {
        SetupDiDestroyDeviceInfoList(set);
        return false;
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    // The driver's path always ends with its zero inside the block, but the
    // copy below must not trust that.
    const std::size_t path_room = kDetailBytes - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

    int listed = 0;
    for (DWORD index = 0; static_cast<std::size_t>(listed) < slots; ++index) {
        SP_DEVICE_INTERFACE_DATA interface_data = {};
        interface_data.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, guid, index, &interface_data)) break;
        if (!SetupDiGetDeviceInterfaceDetailA(set, &interface_data, detail, kDetailBytes, nullptr, nullptr)) break;
        const std::size_t length = strnlen(detail->DevicePath, path_room);
        if (length == path_room) break;
        if (length + 1 > slot_bytes) continue;
        std::memcpy(paths[listed], detail->DevicePath, length + 1);
        ++listed;
    }

    *count = listed;
    if (block == nullptr) GlobalFree(detail);
    SetupDiDestroyDeviceInfoList(set);
    return true;
}

}  // namespace

bool first_battery_paths(char (&first)[kBatteryPathBytes], char (&second)[kBatteryPathBytes], int& count,
                         PathWorkspace workspace)
{
    first[0] = second[0] = '\0';
    count = 0;
    // A path too long for its slot takes none, so listing two slots stops at
    // the second of the sixteen enumeration keeps.
    char* paths[kPathSlots] = {first, second};
    std::size_t slots = 2;
    alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_A) char stack_detail[kDetailBytes] = {};
    void* detail = stack_detail;
    std::unique_ptr<char[]> heap;
    if (workspace == PathWorkspace::enumeration) {
        // Workspace for every path the class may list, and the detail buffer
        // from the platform's global memory: a shortage of either fails it.
        heap.reset(new (std::nothrow) char[kPathSlots * kPathBytes]);
        if (heap == nullptr) return false;
        for (int i = 0; i < kPathSlots; ++i) paths[i] = heap.get() + i * kPathBytes;
        slots = kPathSlots;
        detail = nullptr;
    }
    const bool listed = list_device_paths(&GUID_DEVICE_BATTERY, paths, slots, kPathBytes, &count, detail);
    if (count > 2) count = 2;
    if (heap != nullptr) {
        if (count > 0) std::memcpy(first, paths[0], kPathBytes);
        if (count > 1) std::memcpy(second, paths[1], kPathBytes);
    }
    return listed;
}

HANDLE open_interface(const char* path)
{
    if (path == nullptr) return INVALID_HANDLE_VALUE;
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    return h == nullptr ? INVALID_HANDLE_VALUE : h;
}

namespace {

// Steps shared by EnumBattery and Only2ndBatt: forget the old handles, open
// the first two battery paths, keep those that answer a tag query.
void enumerate(CPelmora& battery)
{
    replace_handle(battery.m_hBattery1, INVALID_HANDLE_VALUE);
    replace_handle(battery.m_hBattery2, INVALID_HANDLE_VALUE);
    battery.m_nBatteryCount = 0;

    char paths[2][kBatteryPathBytes];
    int path_count = 0;
    first_battery_paths(paths[0], paths[1], path_count, PathWorkspace::enumeration);
    HANDLE opened[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    for (int slot = 0; slot < path_count; ++slot) {
        opened[slot] = battery.OpenDevice(paths[slot]);
        if (!adopt_handle(opened[slot])) {
            CloseHandle(opened[slot]);
            opened[slot] = INVALID_HANDLE_VALUE;
        }
    }
    battery.m_hBattery1 = opened[0];
    battery.m_hBattery2 = opened[1];

    void* CPelmora::*const slots[2] = {&CPelmora::m_hBattery1, &CPelmora::m_hBattery2};
    for (void* CPelmora::*slot : slots) {
        ULONG tag = 0;
        if (query_tag(battery.*slot, tag)) {
            ++battery.m_nBatteryCount;
        } else {
            replace_handle(battery.*slot, INVALID_HANDLE_VALUE);
        }
    }
}

}  // namespace
}  // namespace pelmora

bool CPelmora::GetDevicePath(const struct _GUID* guid, char** paths, int* count)
{
    if (guid == nullptr || paths == nullptr || count == nullptr) return false;
    // No caller can know how many interfaces a machine has, or how long their
    // paths are, so at most the sixteen slots of 256 bytes that enumeration
    // itself makes room for are written.
    return pelmora::list_device_paths(guid, paths, pelmora::kPathSlots, pelmora::kPathBytes, count);
}

void* CPelmora::OpenDevice(const char* path) { return pelmora::open_interface(path); }

int CPelmora::EnumBattery()
{
    pelmora::enumerate(*this);
    return m_nBatteryCount;
}

bool CPelmora::Only2ndBatt()
{
    pelmora::enumerate(*this);
    m_bOnly2ndBatt = m_nBatteryCount == 1 && m_hBattery1 == INVALID_HANDLE_VALUE;
    return m_bOnly2ndBatt;
}

extern "C" int PELMORA_CALL EnumBattery(void)
{
    CPelmora* battery = pelmora::shared_instance();
    return battery != nullptr ? battery->EnumBattery() : 0;
}

extern "C" bool PELMORA_CALL Only2ndBatt(void)
{
    CPelmora* battery = pelmora::shared_instance();
    return battery != nullptr ? battery->Only2ndBatt() : false;
}
