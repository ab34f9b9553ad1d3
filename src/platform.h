// The one place that knows which system it is built for: the Windows headers
// on Windows, our own Win32 layer on Linux. Every other library source calls
// Win32 through this header alone.
#pragma once

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#  include <winioctl.h>
#  include <objbase.h>
#  include <oleauto.h>
#  include <setupapi.h>
// GUID_DEVICE_BATTERY and CLSID_WbemLocator are defined where used (as
// selectany data), so no GUID import library is needed.
#  include <initguid.h>
#  include <batclass.h>
#  include <powrprof.h>
// The WMI method GetObject must not become the GDI macro's GetObjectA, in
// its declaration or in its calls; no header after this one defines it.
#  undef GetObject
#  include <wbemidl.h>
#  ifndef STATUS_SUCCESS
#    define STATUS_SUCCESS 0L
#  endif
// Member functions' convention, for the few free functions that stand in
// for members.
#  if defined(__i386__)
#    define PELMORA_THISCALL __attribute__((thiscall))
#  else
#    define PELMORA_THISCALL
#  endif
#else
#  include "reading_call.h"
#  include "win32.h"
#  include "kernel_figures.h"
#endif

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>

namespace pelmora {

// A plain lock for std::lock_guard. Windows builds use the system's own, as
// the toolchain's threads there are the system's, not POSIX ones.
#if defined(_WIN32)
class Lock {
public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
using Lock = std::mutex;
#endif

// Marks one reading call for its lifetime. Our Linux layer then asks the
// supplies once and works out the system summary once for all the call's
// requests (reading_call.h); on Windows every request goes to the system,
// which keeps no such state.
class ReadingCall {
public:
#if defined(_WIN32)
    // Nothing to mark; not trivial, so a marker is never an unused variable.
    ReadingCall() {}
    ~ReadingCall() {}
#else
    ReadingCall() { layer::begin_reading_call(); }
    ~ReadingCall() { layer::end_reading_call(); }
#endif
    ReadingCall(const ReadingCall&) = delete;
    ReadingCall& operator=(const ReadingCall&) = delete;
};

// CompareObjectHandles, or null where the system lacks it. Windows has it
// from Windows 10 on, so the DLL looks it up at run time and still loads on
// older systems; our Linux layer always provides it.
using CompareObjectHandlesFunction = BOOL(WINAPI*)(HANDLE, HANDLE);
#if defined(_WIN32)
inline CompareObjectHandlesFunction find_compare_object_handles()
{
    for (const char* module : {"kernelbase.dll", "kernel32.dll"}) {
        if (HMODULE loaded = GetModuleHandleA(module)) {
            if (FARPROC found = GetProcAddress(loaded, "CompareObjectHandles")) {
                return reinterpret_cast<CompareObjectHandlesFunction>(reinterpret_cast<void*>(found));
            }
        }
    }
    return nullptr;
}
#else
inline CompareObjectHandlesFunction find_compare_object_handles() { return &CompareObjectHandles; }
#endif

}  // namespace pelmora

// Record sizes come from the headers, so both widths are right; on Linux
// they hold our layer's records to the published layouts.
static_assert(sizeof(BATTERY_QUERY_INFORMATION) == 12, "published layout");
static_assert(sizeof(BATTERY_INFORMATION) == 36, "published layout");
static_assert(sizeof(BATTERY_WAIT_STATUS) == 20, "published layout");
static_assert(sizeof(BATTERY_STATUS) == 16, "published layout");
static_assert(sizeof(BATTERY_MANUFACTURE_DATE) == 4, "published layout");
static_assert(sizeof(SYSTEM_BATTERY_STATE) == 32, "published layout");
static_assert(sizeof(SYSTEM_POWER_STATUS) == 12, "published layout");
