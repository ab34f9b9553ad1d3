// The battery class driver requests every per-battery query is made of.
#pragma once

#include "platform.h"

namespace pelmora {

// Whether the first `size` bytes hold a UTF-16 zero unit, so a caller that
// reads the driver's text up to its zero stays inside the buffer.
bool has_terminating_zero(const char* text, DWORD size);

// A date on the calendar with a four-digit year, so YYYYMMDD reads right.
bool is_calendar_date(unsigned year, unsigned month, unsigned day);

// A reading record's size as its caller set it: at least the first
// version's record (`smallest`), a whole number of its alignment, so every
// reading of an array is aligned, and no larger than any version of the
// record will grow to, so a garbage size cannot send the stride far past the
// caller's array.
constexpr unsigned kReadingBound = 4096;
template <typename Record>
bool sound_size(unsigned size, std::size_t smallest = sizeof(Record))
{
    return size >= smallest && size <= kReadingBound && size % alignof(Record) == 0;
}

// A figure a later version appended, and where its field ends: a record
// shorter than that has no room for it.
struct AppendedFigure {
    unsigned figure;
    std::size_t end;
};

// Versioned records, for every reading call alike: the library fills a
// whole record of this version, then hands the caller the first `size`
// bytes (its version's record; a sound_size), with the figures whose field
// lies past them in neither bit set. Nothing past `size` is written, so a
// host built with an earlier header keeps every byte after its record.
template <typename Record, std::size_t N>
void hand_out(const Record& filled, Record* out, unsigned size, const AppendedFigure (&appended)[N])
{
    Record copy = filled;
    copy.size = size;
    for (const AppendedFigure& a : appended) {
        if (size < a.end) {
            copy.known &= ~a.figure;
            copy.failed &= ~a.figure;
        }
    }
    std::memcpy(static_cast<void*>(out), &copy, size < sizeof(Record) ? size : sizeof(Record));
}
// A record that no later version has appended to yet.
template <typename Record>
void hand_out(const Record& filled, Record* out, unsigned size)
{
    static constexpr AppendedFigure kNothing[] = {{0, 0}};
    hand_out(filled, out, size, kNothing);
}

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
HANDLE open_battery(const char* path);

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
