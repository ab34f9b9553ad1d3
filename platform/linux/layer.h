// What the layer's parts share: the tree, the fault hooks, the counters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "win32.h"

namespace layer {

// Every provided call, for the test controls' fault hooks and call counts.
enum class Call : int {
    SetupDiGetClassDevsA,
    SetupDiEnumDeviceInterfaces,
    SetupDiGetDeviceInterfaceDetailA,
    SetupDiDestroyDeviceInfoList,
    CreateFileA,
    CloseHandle,
    DeviceIoControl,
    GlobalAlloc,
    GlobalFree,
    GetSystemPowerStatus,
    CallNtPowerInformation,
    OutputDebugStringA,
    wsprintfA,
    CoInitializeEx,
    CoUninitialize,
    CoInitializeSecurity,
    CoCreateInstance,
    CoSetProxyBlanket,
    SysAllocString,
    SysFreeString,
    VariantInit,
    VariantClear,
    ConnectServer,
    GetObject,
    ExecMethod,
    GetMethod,
    Get,
    Put,
    AddRef,
    Release,
    QueryInterface,
    Count
};

#if defined(PELMORA_LAYER_TEST_CONTROLS)
// The answer of a test's BatteryControl provider for GetBattInfoInterface:
// a failure HRESULT fails ExecMethod, S_FALSE succeeds without an output
// object, S_OK gives an output whose uReturn is `result`.
using FirmwareProvider = std::function<HRESULT(LONG battery_no, LONG index, VARIANT& result)>;
void install_battery_control(FirmwareProvider answer);
// Forget all COM state: thread counts, process security, objects.
void reset_com();
// Close every handle and interface set a test left open.
void close_everything();

// Counts the call; true, with the error, status or HRESULT to fail with,
// when a test armed this call to fail.
bool fail_this_call(Call call, std::uint32_t& code);
// Counts one attribute file, or one directory, opened by a request.
void count_attribute_open();
void count_directory_open();
#else
inline bool fail_this_call(Call, std::uint32_t&) { return false; }
inline void count_attribute_open() {}
inline void count_directory_open() {}
#endif

// The power-supply tree requests read from.
const std::string& root_path();

// Live COM objects and BSTRs, and objects released more often than
// referenced (tests read them; production keeps them too, at no cost).
int live_com_objects();
int live_texts();
int extra_releases();

// Open device handles and interface sets.
int open_handles();
int open_device_sets();

// Set the last error and give `result`, for the one-line failure returns.
template <typename T>
T fail(DWORD error, T result)
{
    SetLastError(error);
    return result;
}

}  // namespace layer
