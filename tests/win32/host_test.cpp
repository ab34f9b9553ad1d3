// A host of the real Pelmora.dll under Wine, which has no battery devices
// and no firmware battery-control class: every battery answer is its
// failure value, and the system figures are Wine's own.
#include <windows.h>
#include <powrprof.h>
#include <initguid.h>
#include <batclass.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Pelmora.h"
#include "check.h"

namespace {

// Looks an export up by name and returns it as a typed pointer. The step through void* lets the
// cast change one function type into another without a compiler warning. Nothing checks Function
// against the export, so its signature and calling convention must match by hand; a missing export
// gives null, which the caller tests.
template <typename Function>
Function proc(HMODULE dll, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

// The first call makes the shared instance behind the flat functions, so its one "new CPelmora"
// line must come before the other checks. Each CHECK_TRACES empties the list and so covers just
// the lines since the one before it.
void flat_functions_through_the_import_library()
{
    CHECK_EQ(EnumBattery(), 0);
    CHECK_TRACES("new CPelmora");
    CHECK_EQ(Only2ndBatt(), false);
    char buffer[8];
    // The filler shows whether a failing call wrote to the buffer: the first byte must still be
    // 0x23 after the refused queries.
    std::memset(buffer, 0x23, sizeof(buffer));
    CHECK_EQ(GetChemistry(1, buffer), false);
    CHECK_TRACES("IOCTL_BATTERY_QUERY_TAG failed\n");
    CHECK_EQ(GetChemistry(1, nullptr), false);
    CHECK_EQ(GetManufactureName(2, buffer, sizeof(buffer)), false);
    CHECK_EQ(buffer[0], 0x23);
    // No arguments means no lines at all: the null buffer and the failed name query must both fail
    // quietly.
    CHECK_TRACES();
    ReleasePelmora();
    CHECK_TRACES("delete CPelmora");
    // With the instance already gone, a second release must do nothing and trace nothing.
    ReleasePelmora();
    CHECK_TRACES();
}

// Calls the same exports as a host without the import library would. The DLL is already loaded
// through this program's own imports, so LoadLibraryA adds a reference and FreeLibrary drops it
// again.
void flat_functions_through_get_proc_address()
{
    HMODULE dll = LoadLibraryA("Pelmora.dll");
    CHECK(dll != nullptr);
    if (dll == nullptr) return;
    auto enum_battery = proc<int(__cdecl*)()>(dll, "EnumBattery");
    auto only_second = proc<bool(__cdecl*)()>(dll, "Only2ndBatt");
    auto release = proc<void(__cdecl*)()>(dll, "ReleasePelmora");
    auto chemistry = proc<bool(__cdecl*)(int, char*)>(dll, "GetChemistry");
    auto maker = proc<bool(__cdecl*)(int, char*, int)>(dll, "GetManufactureName");
    auto firmware = proc<int(__cdecl*)(int, int)>(dll, "GetBatteryDesignInfo");
    // A failed CHECK counts and goes on, so the pointers are tested again before they are called.
    CHECK(enum_battery && only_second && release && chemistry && maker && firmware);
    if (enum_battery && only_second && release) {
        CHECK_EQ(enum_battery(), 0);
        CHECK_EQ(only_second(), false);
        release();
        CHECK_TRACES("new CPelmora", "delete CPelmora");
    }
    FreeLibrary(dll);
}

// Expects a newly made object whose constructor trace has been taken, since the trace checks
// compare the whole list. It leaves the list empty for its caller.
void members_of(CPelmora& battery)
{
    CHECK_EQ(battery.EnumBattery(), 0);
    CHECK_EQ(battery.Only2ndBatt(), false);
    CHECK(battery.m_hBattery1 == INVALID_HANDLE_VALUE);
    CHECK(battery.m_hBattery2 == INVALID_HANDLE_VALUE);
    for (int number : {1, 2}) {
        const check::Case in("battery " + std::to_string(number));
        CHECK_EQ(battery.GetDesignCapacity(number), 0U);
        CHECK_EQ(battery.GetMaximunCapacity(number), 0U);
        CHECK_EQ(battery.GetCycleCount(number), 0U);
        CHECK_EQ(battery.GetTemperature(number), 0U);
        CHECK_EQ(battery.GetManufactureDate(number), 0U);
        char text[64];
        std::memset(text, 0x23, sizeof(text));
        CHECK_EQ(battery.GetManufactureName(number, text, sizeof(text)), false);
        CHECK_EQ(battery.GetSerialNumber(number, text, sizeof(text)), false);
        CHECK_EQ(battery.GetDeviceName(number, text, sizeof(text)), false);
        CHECK_EQ(battery.GetSerialNumber(number, text, -1), false);
        CHECK_EQ(battery.GetChemistry(number, text), false);
        CHECK_EQ(text[0], 0x23);
        // GetChemistry is the one call above that traces its failure, so exactly one line is due
        // for each battery.
        CHECK_TRACES("IOCTL_BATTERY_QUERY_TAG failed\n");
        CHECK_EQ(battery.GetRemainingCapacity(number), 0U);
        CHECK_EQ(battery.GetVoltage(number), 0);
        CHECK_EQ(battery.GetRate(number), 0);
        CHECK_EQ(battery.GetCurrent(number), 0);
        CHECK_EQ(battery.IsCharing(number), 0);
    }
    char path[256];
    char* paths[] = {path};
    // Starts at -1 so that the 0 below proves the call wrote the count: finding no device is a
    // success, unlike a null class GUID.
    int count = -1;
    CHECK_EQ(battery.GetDevicePath(&GUID_DEVICE_BATTERY, paths, &count), true);
    CHECK_EQ(count, 0);
    CHECK_EQ(battery.GetDevicePath(nullptr, paths, &count), false);
    CHECK(battery.OpenDevice("\\\\?\\no-such-device") == INVALID_HANDLE_VALUE);
    CHECK(battery.OpenDevice(nullptr) == INVALID_HANDLE_VALUE);
    CHECK_TRACES();
}

// The inner block ends both objects before the last check. The copy constructor traces like the
// first one, the assignment adds no line, and each destructor adds one.
void members_on_an_enumerated_object()
{
    {
        CPelmora battery;
        CHECK_TRACES("new CPelmora");
        members_of(battery);
        CPelmora copy(battery);
        copy = battery;
        CHECK_EQ(copy.m_nBatteryCount, 0);
    }
    CHECK_TRACES("new CPelmora", "delete CPelmora", "delete CPelmora");
}

// expected_ac: the AC line the mounted tree implies, or -1 for any.
void system_power_matches_the_platform(int expected_ac)
{
    CPelmora battery;
    SYSTEM_POWER_STATUS status;
    CHECK(GetSystemPowerStatus(&status));
    SYSTEM_BATTERY_STATE state;
    // A return of 0 is STATUS_SUCCESS; state is filled in just then.
    CHECK_EQ(CallNtPowerInformation(SystemBatteryState, nullptr, 0, &state, sizeof(state)), 0);
    CHECK_EQ(battery.GetPowerStatus(), static_cast<unsigned>(status.ACLineStatus));
    CHECK_EQ(battery.GetTotalRemaingPercentage(), static_cast<unsigned>(status.BatteryLifePercent));
    CHECK_EQ(battery.GetRemaningTime(), state.EstimatedTime);
    CHECK_EQ(battery.GetTotalRemainingCapacity(), state.RemainingCapacity);
    if (expected_ac >= 0) CHECK_EQ(battery.GetPowerStatus(), static_cast<unsigned>(expected_ac));
    std::printf("system power: AC line %u, %u %%, %u s, %u mWh\n", battery.GetPowerStatus(),
                battery.GetTotalRemaingPercentage(), battery.GetRemaningTime(), battery.GetTotalRemainingCapacity());
    // Drops the lines gathered so far. The destructor's own line comes after this, and no later
    // check reads it.
    check::take_traces();
}

// The first call sets up COM, its security and WMI; the second finds them ready and traces just
// the failed query. After a release the set-up has to run again.
void firmware_call_without_the_class()
{
    CHECK_EQ(GetBatteryDesignInfo(1, 5), -1);
    CHECK_TRACES("CoInitializeEx() successfully\n", "CoInitializeSecurity() successfully\n",
                 "InitWMI() successfully\n", "GetObject() failed\n");
    CHECK_EQ(GetBatteryDesignInfo(1, 5), -1);
    CHECK_TRACES("GetObject() failed\n");
    ReleasePelmora();
    CHECK_TRACES("UninitWMI()");
    // Opening again after the release: COM is new on this thread. Whether
    // process security survives the thread's last CoUninitialize is the
    // platform's affair; either trace is right.
    CHECK_EQ(GetBatteryDesignInfo(2, 0), -1);
    std::vector<std::string> reopened = check::take_traces();
    CHECK_EQ(reopened.size(), 4U);
    if (reopened.size() == 4) {
        CHECK(reopened[1] == "CoInitializeSecurity() successfully\n" ||
              reopened[1] == "CoInitializeSecurity() CoInitializeSecurity has already been called.\n");
        // Takes out the one line that has two accepted texts and puts the other three back as
        // captured lines, so that CHECK_TRACES can compare them in order.
        reopened.erase(reopened.begin() + 1);
        check::lines = reopened;
        CHECK_TRACES("CoInitializeEx() successfully\n", "InitWMI() successfully\n", "GetObject() failed\n");
    }
    ReleasePelmora();
    CHECK_TRACES("UninitWMI()");
}

}  // namespace

int main(int argc, char** argv)
{
    // Must come before the first library call, or that call's traces are lost.
    check::start();
    // --power-only [AC]: only the system figures, on a tree mounted over the
    // machine's, whose AC line is AC.
    const bool power_only = argc > 1 && std::strcmp(argv[1], "--power-only") == 0;
    const int expected_ac = power_only && argc > 2 ? std::atoi(argv[2]) : -1;
    if (!power_only) {
        flat_functions_through_the_import_library();
        flat_functions_through_get_proc_address();
        members_on_an_enumerated_object();
        firmware_call_without_the_class();
    }
    system_power_matches_the_platform(expected_ac);
    return check::finish("host_test");
}
