// One battery entry's files turned into the battery class driver's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "attributes.h"
#include "entries.h"
#include "kernel_figures.h"
#include "power_state.h"
#include "uevent_records.h"
#include "win32.h"

namespace layer {

// The numeric attributes a record may need, each read at most once per
// request and only when needed.
class Attributes {
public:
    explicit Attributes(const Entry& entry) : entry_(entry) {}
    const Entry& entry() const { return entry_; }
    std::optional<std::int64_t> number(Attribute which);

private:
    const Entry& entry_;
    std::uint32_t read_ = 0;
    std::uint32_t known_ = 0;
    std::int64_t values_[static_cast<int>(Attribute::Count)] = {};
};

// present reads anything but 0 (a missing file counts as present).
bool is_present(Attributes& battery);
// Whether a battery is in the entry as read (`read`, through `dirfd`): the
// entry not gone, and the battery present.
bool battery_there(RecordRead read, Attributes& battery, int dirfd);

// The tag of the battery now in the entry: non-zero, and new when the
// battery's identity (maker, model, serial number) changes. When `keep`
// names one of those three, its text is left in `kept` (kAttributeMax bytes)
// with its length, so a request that answers with it reads it only once.
ULONG battery_tag(const char* entry_name, const Entry& entry, Attribute keep = Attribute::Count, char* kept = nullptr,
                  long* kept_length = nullptr);

// Level 0.
BATTERY_INFORMATION battery_information(Attributes& battery);
// Whether the battery reports only a percentage (`capacity`).
bool is_relative(Attributes& battery);
// Full-charge energy (else the design figure) and remaining energy in mWh,
// when the battery reports them; and its `capacity` percentage.
std::optional<std::uint32_t> full_charge_mwh(Attributes& battery);
std::optional<std::uint32_t> remaining_mwh(Attributes& battery);
std::optional<std::int64_t> reported_percentage(Attributes& battery);
// Remaining capacity in mWh (or % for a relative battery), or
// BATTERY_UNKNOWN_CAPACITY.
ULONG remaining_capacity(Attributes& battery);
// Rate magnitude in mW, or nothing.
std::optional<std::int64_t> rate_magnitude(Attributes& battery);
// The rate with its sign taken from the charge state.
LONG signed_rate(Attributes& battery, ChargeState state);

// The status record, given the tree's external power.
BATTERY_STATUS battery_status(Attributes& battery, ChargeState state, LinePower line);

// The charge limit as the kernel gives it: charging starts below `start`
// and stops at `end` (charge_control_start_threshold and _end_threshold,
// 0 to 100), and what the charger is told to do (charge_behaviour); each
// figure known only when read and in range. One place reads it, for the
// readings now and for whatever sets the limit later.
struct ChargeLimit {
    std::optional<std::uint32_t> start, end;
    LONG behaviour = 0;  // PELMORA_BEHAVIOUR_; 0 unknown
};
ChargeLimit read_charge_limit(Attributes& battery);

// A battery's remaining and full energy (else its design figure, as the
// full-charge capacity falls back to it) exactly, in pWh: µWh × 10⁶, or µAh
// × the design voltage in µV. A ratio of these is the battery's own ratio,
// and sums over batteries lose nothing to a conversion.
__extension__ using ExactEnergy = unsigned __int128;
struct ExactCharge {
    ExactEnergy now, full;
};
std::optional<ExactCharge> exact_charge(Attributes& battery);
// now over full in whole percent, truncated as the kernel's drivers do, at
// most 100; nothing for a full of 0.
std::optional<std::uint32_t> exact_percent(const ExactCharge& charge);

// The kernel's capacity level (PELMORA_LEVEL_; 0 unknown) of any entry.
LONG capacity_level(const Entry& entry);

// The level answered for BatteryKernelFigures (kernel_figures.h).
KERNEL_BATTERY_FIGURES battery_kernel_figures(Attributes& battery);

// Levels 2 and 5; false when the battery does not report them.
bool battery_temperature(Attributes& battery, ULONG& tenths_kelvin);
bool battery_manufacture_date(Attributes& battery, BATTERY_MANUFACTURE_DATE& date);

// ---- The records as the driver hands them out ------------------------------
// For the device requests on a handle (battery_requests.cpp) and the
// readings' own way (battery_source.cpp) alike. Each is FALSE with the last
// error set: ERROR_INVALID_FUNCTION for a level the battery does not report,
// ERROR_INSUFFICIENT_BUFFER for too small a buffer, a read error as its
// Win32 error.

// `record` into `out` of `size` bytes, its size in `returned`.
template <typename Record>
BOOL answer(const Record& record, LPVOID out, DWORD size, LPDWORD returned)
{
    if (size < sizeof(Record) || out == nullptr) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::memcpy(out, &record, sizeof(Record));
    if (returned != nullptr) *returned = sizeof(Record);
    return TRUE;
}
// The identity text an information level answers with, or Attribute::Count.
Attribute text_attribute(BATTERY_QUERY_INFORMATION_LEVEL level);
// Such a text (`length` bytes of UTF-8; none when not above 0) as
// zero-terminated UTF-16LE.
BOOL answer_text(const char* text, long length, LPVOID out, DWORD size, LPDWORD returned);
// Any other information level, from the battery's numbers (its read errors
// the answer's).
BOOL answer_information(BATTERY_QUERY_INFORMATION_LEVEL level, Attributes& battery, LPVOID out, DWORD size,
                        LPDWORD returned);
// The status of the battery of entry `name` now, with the tree's external
// power; read errors are the caller's ReadErrors'.
BATTERY_STATUS battery_status_now(const char* name, Attributes& battery);

// UTF-8 text as zero-terminated UTF-16LE. The bytes it needs; writes only
// when they fit `capacity` (pass 0 to measure).
std::size_t utf16_from_utf8(const char* text, std::size_t length, unsigned char* out,
                            std::size_t capacity);

}  // namespace layer
