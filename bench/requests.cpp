/*
 * Sends each battery or power request through the layer's Win32 calls and pairs it with a floor
 * that gets the answer straight from the tree. open_first_battery() comes first: it finds and
 * opens the device, derives the entry name for the floors and stores the battery's tag. The
 * battery queries then put that tag in their input, so they must run on the thread that opened the
 * battery. Results are folded into one integer to fit a common signature.
 */
#include "requests.h"

#include "floors.h"
#include "win32.h"

namespace bench {
namespace {

// A wait of 0 asks for an answer at once instead of waiting for a battery to appear. The tag
// starts at 0, the value Win32 reserves for an invalid tag.
ULONG tag_of(void* battery)
{
    ULONG wait = 0, tag = 0;
    DWORD returned = 0;
    DeviceIoControl(battery, IOCTL_BATTERY_QUERY_TAG, &wait, sizeof(wait), &tag, sizeof(tag), &returned, nullptr);
    return tag;
}

// The tag is fetched once, outside the request measured, as a host's next
// request would carry the one it has.
thread_local ULONG current_tag = 0;

// The type Out sets the size of the output buffer, so it has to suit the level asked for. The sum
// of success flag and byte count makes the result depend on the call.
template <typename Out>
std::uint64_t information(void* battery, BATTERY_QUERY_INFORMATION_LEVEL level)
{
    BATTERY_QUERY_INFORMATION query = {current_tag, level, 0};
    Out out;
    DWORD returned = 0;
    return DeviceIoControl(battery, IOCTL_BATTERY_QUERY_INFORMATION, &query, sizeof(query), &out, sizeof(out),
                           &returned, nullptr) + returned;
}

// Gives string levels a fixed buffer that information() can size with sizeof, as it does for the
// structures.
struct Text {
    char bytes[256];
};

floors::Entry entry_of(const std::string& root, const std::string& entry) { return {root, entry}; }

}  // namespace

const std::vector<Request>& requests()
{
    // The function pointers need an exact return type, so lambdas whose expression may have
    // another type, such as the ULONG of tag_of(), spell out std::uint64_t.
    static const std::vector<Request> list = {
        {"tag", [](void* b) -> std::uint64_t { return tag_of(b); },
         [](const std::string& r, const std::string& e) -> std::uint64_t { return floors::tag(entry_of(r, e)); }},
        {"information", [](void* b) { return information<BATTERY_INFORMATION>(b, BatteryInformation); },
         [](const std::string& r, const std::string& e) { return floors::information(entry_of(r, e)); }},
        {"temperature", [](void* b) { return information<ULONG>(b, BatteryTemperature); },
         [](const std::string& r, const std::string& e) { return floors::temperature(entry_of(r, e)); }},
        {"manufacture_date", [](void* b) { return information<BATTERY_MANUFACTURE_DATE>(b, BatteryManufactureDate); },
         [](const std::string& r, const std::string& e) { return floors::manufacture_date(entry_of(r, e)); }},
        {"manufacturer", [](void* b) { return information<Text>(b, BatteryManufactureName); },
         [](const std::string& r, const std::string& e) { return floors::manufacturer(entry_of(r, e)); }},
        {"status",
         [](void* b) -> std::uint64_t {
             // The zero timeout asks for the present status at once, not for a wait until it
             // changes.
             BATTERY_WAIT_STATUS wait = {current_tag, 0, 0, 0, 0};
             BATTERY_STATUS status;
             DWORD returned = 0;
             return DeviceIoControl(b, IOCTL_BATTERY_QUERY_STATUS, &wait, sizeof(wait), &status, sizeof(status),
                                    &returned, nullptr) + status.Capacity;
         },
         [](const std::string& r, const std::string& e) { return floors::status(entry_of(r, e)); }},
        {"system_power_status",
         [](void*) -> std::uint64_t {
             SYSTEM_POWER_STATUS status;
             return GetSystemPowerStatus(&status) + status.BatteryLifePercent;
         },
         [](const std::string& r, const std::string&) { return floors::system_power(r); }},
        {"system_battery_state",
         [](void*) -> std::uint64_t {
             SYSTEM_BATTERY_STATE state;
             return static_cast<std::uint64_t>(CallNtPowerInformation(SystemBatteryState, nullptr, 0, &state, sizeof(state))) +
                    state.EstimatedTime;
         },
         [](const std::string& r, const std::string&) { return floors::system_power(r); }},
    };
    return list;
}

void* open_first_battery(std::string& entry)
{
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVICE_BATTERY, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    // The detail structure ends in a path of variable length, so it lies in a larger aligned
    // buffer. cbSize holds the size of the fixed structure, while the call gets the size of the
    // whole buffer.
    alignas(8) char detail_space[1024] = {};
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detail_space);
    detail->cbSize = sizeof(*detail);
    HANDLE battery = INVALID_HANDLE_VALUE;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVICE_BATTERY, 0, &data) &&
        SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof(detail_space), nullptr, nullptr)) {
        battery = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
        const std::string path = detail->DevicePath;
        // The entry name stands between the first two '#' signs. In "x#BAT0#y" the first is at 1,
        // so start is 2; the next is at 6, and the 4 characters from 2 give "BAT0".
        const std::size_t start = path.find('#') + 1;
        entry = path.substr(start, path.find('#', start) - start);
    }
    SetupDiDestroyDeviceInfoList(set);
    current_tag = tag_of(battery);
    return battery;
}

void close_battery(void* battery) { CloseHandle(battery); }

}  // namespace bench
