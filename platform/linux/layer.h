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
    GetCurrentProcess,
    DuplicateHandle,
    CompareObjectHandles,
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
// The errno a test armed for opening this attribute or entry name, else 0.
int injected_open_error(const char* name);
#else
inline bool fail_this_call(Call, std::uint32_t&) { return false; }
inline void count_attribute_open() {}
inline void count_directory_open() {}
inline int injected_open_error(const char*) { return 0; }
#endif

// Errors met while a request reads the tree. A file that is not there, or
// that the driver does not report, is an absent attribute; any other error
// (EACCES, EMFILE, EIO) means what is there could not be read, and the
// request fails with it instead of answering as if the attribute were
// missing. A request opens one ReadErrors and asks it at the end.
class ReadErrors {
public:
    ReadErrors();
    ~ReadErrors();
    ReadErrors(const ReadErrors&) = delete;
    ReadErrors& operator=(const ReadErrors&) = delete;
    bool failed() const;
    // The first error, as GetLastError and as an NTSTATUS give it.
    DWORD win32_error() const;
    NTSTATUS status() const;

private:
    int outer_;
};
// Whether a failed open or read with `error` means the file is not there.
bool means_absent(int error);
// Records `error` for the request under way, unless it means absence.
void note_read_error(int error);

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
