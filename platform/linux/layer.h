// What the layer's parts share: the tree, the fault hooks, the counters.
//
// A map of the layer. Each Windows header the library includes has its
// stand-in under win32/ (declarations only); the files here answer them:
//   win32/windef.h    kernel32.cpp (last error, global memory, debugger output,
//                     wsprintfA, the tree's root), handles.cpp (CreateFileA on
//                     an interface path, closing, duplicating, comparing) and
//                     battery_requests.cpp (DeviceIoControl)
//   win32/setupapi.h  device_sets.cpp: interface sets of the battery class
//   win32/batclass.h  battery_requests.cpp and battery_records.cpp: the three
//                     IOCTL_BATTERY_ requests and their records
// handles.h holds the tables those three share.
//   win32/powrprof.h  power_reports.cpp: GetSystemPowerStatus and
//                     CallNtPowerInformation(SystemBatteryState)
//   win32/wbemcli.h   com.cpp and com_object.h: COM and the WMI objects
// Below them: entries.cpp (entries.h) keeps the table of the root's
// entries (listing, held descriptors), listing the root with dirents.cpp's
// walker; reading_call.cpp marks a reading call. Reading an entry, each file
// with its header: read_errors.cpp, a request's read errors;
// tree_opens.cpp, the opens of the root, an entry and its files;
// uevent_records.cpp, an entry's uevent record through a held descriptor;
// attributes.cpp, the record parsed into a slot per attribute, else the
// attribute files, and their numbers; kinds.cpp, an entry's kind, the natural
// order of names and the batteries listed; power_state.cpp, a battery's
// charge state and the line's power. battery_records.cpp turns an entry's
// attributes into the driver's records.
// Beside the Win32 calls, for the library's Linux-only parts:
// battery_source.cpp (the readings' own way, src/device/battery_source.h),
// supplies.cpp (every power supply, for src/power/supplies.h),
// charge_control.cpp (the charge limit and behaviour), diagnostics.cpp (why
// a figure's attribute gave no value), and the watch's source, watch_source.cpp (watch_source.h; the
// uevent messages it takes: uevents.cpp).
//
// One request, GetDesignCapacity on a battery of the class: the library's
// DeviceIoControl(IOCTL_BATTERY_QUERY_TAG), then (..._QUERY_INFORMATION,
// BatteryInformation) reach battery_requests.cpp, which finds the handle's Device,
// reads the entry's record with one pread of the descriptor it holds
// (BatteryRead), parses it once (Entry), checks the tag against the
// identity (battery_tag), and asks battery_information() for the record,
// whose DesignedCapacity is energy_full_design (or charge_full_design times
// the design voltage) in mWh. The readings take a way of their own, with
// no handle: battery_source.cpp, one pread per battery (README: Layout).
#pragma once

#include <cstdint>
#include <string>

#include "win32.h"

namespace layer {

// Every provided call, for the test controls' fault hooks, call counts and
// the names their failures print; and the two steps of the readings' own
// way on Linux (battery_source.cpp), in place of the listing and the device
// requests the readings make on Windows.
#define PELMORA_LAYER_CALLS(X) \
    X(SetupDiGetClassDevsA) \
    X(SetupDiEnumDeviceInterfaces) \
    X(SetupDiGetDeviceInterfaceDetailA) \
    X(SetupDiDestroyDeviceInfoList) \
    X(CreateFileA) \
    X(CloseHandle) \
    X(GetCurrentProcess) \
    X(DuplicateHandle) \
    X(CompareObjectHandles) \
    X(DeviceIoControl) \
    X(GlobalAlloc) \
    X(GlobalFree) \
    X(GetSystemPowerStatus) \
    X(CallNtPowerInformation) \
    X(OutputDebugStringA) \
    X(wsprintfA) \
    X(CoInitializeEx) \
    X(CoUninitialize) \
    X(CoInitializeSecurity) \
    X(CoCreateInstance) \
    X(CoSetProxyBlanket) \
    X(SysAllocString) \
    X(SysFreeString) \
    X(VariantInit) \
    X(VariantClear) \
    X(ConnectServer) \
    X(GetObject) \
    X(ExecMethod) \
    X(GetMethod) \
    X(Get) \
    X(Put) \
    X(AddRef) \
    X(Release) \
    X(QueryInterface) \
    X(ReadingListing) \
    X(ReadingRequest)

enum class Call : int {
#define PELMORA_CALL_ENUMERATOR(name) name,
    PELMORA_LAYER_CALLS(PELMORA_CALL_ENUMERATOR)
#undef PELMORA_CALL_ENUMERATOR
    Count
};

// The call's Win32 name ("DeviceIoControl").
inline const char* call_name(Call call)
{
    static const char* const kNames[] = {
#define PELMORA_CALL_NAME(name) #name,
        PELMORA_LAYER_CALLS(PELMORA_CALL_NAME)
#undef PELMORA_CALL_NAME
    };
    const int index = static_cast<int>(call);
    return index >= 0 && index < static_cast<int>(Call::Count) ? kNames[index] : "?";
}

// ---- Test seams ----------------------------------------------------------
// The layer is compiled once. Every shipped build links these as the no-ops
// of no_test_controls.cpp; the test build links tests/support instead, which
// counts, injects faults and supplies a firmware class. Nothing a host links
// can inject a fault.

// Counts the call; true, with the error, status or HRESULT to fail with,
// when a test armed this call to fail.
bool fail_this_call(Call call, std::uint32_t& code);
// Counts one attribute file, or one directory, opened by a request.
void count_attribute_open();
void count_directory_open();
// Counts one read of an entry's uevent record.
void count_record_read();
// The errno a test armed for opening this attribute or entry name, else 0.
int injected_open_error(const char* name);
// Whether a test serves the tree behind this descriptor as sysfs (a
// kernfs-like tree of its own, through FUSE), so the sysfs branch runs.
bool test_tree_is_sysfs(int fd);
// Whether a released COM object is kept (the test build frees them at its
// reset, to count Release calls on dead objects); false frees it at once.
struct Tracked;
bool keep_released_object(Tracked* object);
// The BatteryControl class object for GetObject, and its one method for
// ExecMethod: WBEM_E_NOT_FOUND in shipped builds, as Linux gives programs
// no way to run the firmware's ACPI-WMI methods.
HRESULT open_battery_control(IWbemClassObject** object);
HRESULT run_battery_control(const BSTR path, const BSTR method, IWbemClassObject* in, IWbemClassObject** out);

// Which source a new watch listens to: the one its tree calls for (every
// shipped build), or the one a test chose, so that the uevent path can run
// over a captured tree.
enum class WatchSource { tree, uevents, files };
WatchSource chosen_watch_source();
// A user-space sender port whose uevents a test build takes for the
// kernel's, so that a test can send them; 0 (none) in every shipped build.
std::uint32_t trusted_uevent_sender();

// For the test controls' reset: forget all COM state (thread counts,
// process security, counters), and close every handle and interface set a
// test left open.
void reset_com();
void close_everything();

// The power-supply tree requests read from (a copy: another thread may set
// it at any time).
std::string root_path();
// Whether `path` is that tree, without a copy.
bool root_is(const std::string& path);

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
