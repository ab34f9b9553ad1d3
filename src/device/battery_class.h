// The battery class as the members and the flat functions use it: its
// devices found and opened (discovery.cpp), the driver's requests every
// per-battery query is made of, and the checks of what the driver answers
// (battery_class.cpp).
#pragma once

#include "platform.h"

namespace pelmora {

// Whether the first `size` bytes hold a UTF-16 zero unit, so a caller that
// reads the driver's text up to its zero stays inside the buffer.
bool has_terminating_zero(const char* text, DWORD size);

// A date on the calendar with a four-digit year, so YYYYMMDD reads right.
bool is_calendar_date(unsigned year, unsigned month, unsigned day);

// Enumeration's room for one interface path.
constexpr std::size_t kBatteryPathBytes = 256;

// Where a listing of the battery paths takes its memory.
enum class PathWorkspace {
    enumeration,  // EnumBattery's: sixteen paths on the heap, the detail buffer from global memory
    stack,        // two paths and the detail buffer on the stack, for the readings and the watch
};

// The first two battery interface paths as enumeration lists them (count: 0
// to 2; an empty text where none), the same from either workspace; false
// when the interfaces cannot be listed or the workspace cannot be had.
bool first_battery_paths(char (&first)[kBatteryPathBytes], char (&second)[kBatteryPathBytes], int& count,
                         PathWorkspace workspace);

// Opens a battery's interface path, as OpenDevice does; INVALID_HANDLE_VALUE
// when it cannot be opened.
HANDLE open_interface(const char* path);

// A fresh tag for the battery behind `battery` (wait time 0); false when it
// does not answer.
bool query_tag(HANDLE battery, ULONG& tag);

// One information request at `level` into `out` of `size` bytes.
bool query_information(HANDLE battery, ULONG tag, BATTERY_QUERY_INFORMATION_LEVEL level,
                       void* out, DWORD size);

// One immediate status request.
bool query_status(HANDLE battery, ULONG tag, BATTERY_STATUS& status);

// Tag then status, as every status member does; false when either fails.
bool read_status(HANDLE battery, BATTERY_STATUS& status);

// Tag then information at `level`; false when either fails.
bool read_information(HANDLE battery, BATTERY_QUERY_INFORMATION_LEVEL level, void* out,
                      DWORD size);

}  // namespace pelmora
