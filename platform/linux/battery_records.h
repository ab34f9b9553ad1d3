// One battery entry's files turned into the battery class driver's records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "entries.h"
#include "kernel_figures.h"
#include "sysfs.h"
#include "win32.h"

namespace layer {

// The numeric attributes a record may need, each read at most once per
// request and only when needed.
using NumericAttribute = Attribute;

class Attributes {
public:
    explicit Attributes(const Entry& entry) : entry_(entry) {}
    const Entry& entry() const { return entry_; }
    std::optional<std::int64_t> number(NumericAttribute which);

private:
    const Entry& entry_;
    std::uint32_t read_ = 0;
    std::uint32_t known_ = 0;
    std::int64_t values_[static_cast<int>(Attribute::Count)] = {};
};

// ---- Reading calls (reading_call.h) --------------------------------------
// A battery's record as a reading call read it: once, with one pread, and
// parsed once; every request of the call answers from it.
struct CallRecord {
    std::shared_ptr<HeldEntry> held;
    RecordRead read = RecordRead::files;
    long length = 0;
    char text[kRecordMax];
    std::optional<Entry> entry;           // the record's slots, or the files
    std::optional<Attributes> numbers;    // with a record: its numbers, parsed once
    ULONG tag = 0;                        // with a record: its tag, once worked out
};

// The reading call's record of the entry behind `held`, read on first ask;
// null outside a reading call, or when its few slots are taken (the request
// reads for itself then).
CallRecord* call_record(const std::shared_ptr<HeldEntry>& held);

// present reads anything but 0 (a missing file counts as present).
bool is_present(Attributes& battery);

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

// UTF-8 text as zero-terminated UTF-16LE. The bytes it needs; writes only
// when they fit `capacity` (pass 0 to measure).
std::size_t utf16_from_utf8(const char* text, std::size_t length, unsigned char* out,
                            std::size_t capacity);

}  // namespace layer
