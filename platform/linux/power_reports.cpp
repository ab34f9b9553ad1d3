// The system power reports, summed over the present batteries.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "battery_records.h"
#include "layer.h"
#include "reading_call.h"
#include "entries.h"
#include "kinds.h"
#include "power_state.h"
#include "read_errors.h"

namespace layer {
namespace {

struct Summary {
    LinePower line = LinePower::unknown;
    LineEvidence evidence;
    int batteries = 0;
    bool charging = false;
    bool discharging = false;
    // mWh and mW, over the batteries that report energy, so that energy
    // over rate is a time; an unknown figure is left out of its sum.
    std::uint64_t full = 0;
    std::uint64_t remaining = 0;
    bool any_energy = false;
    // The same sums exactly (battery_records.h), for the percent: whole mWh
    // converted from µAh can fall a percent short.
    ExactEnergy exact_full = 0;
    ExactEnergy exact_remaining = 0;
    bool exact_missing = false;   // an energy battery without exact figures
    std::int64_t rate = 0;
    int rates = 0;                // how many rates the sum holds
    bool rate_missing = false;    // an energy battery whose rate is unknown
    // Each battery's own percentage, for a mean where some report no energy.
    std::int64_t percent_sum = 0;
    int percent_count = 0;
    bool percent_only = false;    // a battery with a percentage and no energy
};

void add_battery(Summary& summary, const Entry& entry)
{
    Attributes battery(entry);
    if (!is_present(battery)) return;
    ++summary.batteries;
    const ChargeState state = read_charge_state(entry);
    summary.charging |= state == ChargeState::charging;
    summary.discharging |= state == ChargeState::discharging;
    summary.evidence.add_battery(state);
    // Only the figures the sums need: the full and remaining energy, else
    // the percentage.
    const auto full = full_charge_mwh(battery);
    const auto remaining = full ? remaining_mwh(battery) : std::nullopt;
    if (full && remaining) {
        summary.full += *full;
        summary.remaining += *remaining;
        summary.any_energy = true;
        const LONG rate = signed_rate(battery, state);
        if (rate == BATTERY_UNKNOWN_RATE) {
            summary.rate_missing = true;
        } else {
            summary.rate += rate;
            ++summary.rates;
        }
        const auto exact = exact_charge(battery);
        if (exact) {
            summary.exact_full += exact->full;
            summary.exact_remaining += exact->now;
        } else {
            summary.exact_missing = true;
        }
        if (const auto percent = exact ? exact_percent(*exact) : std::nullopt) {
            summary.percent_sum += *percent;
            ++summary.percent_count;
        } else if (*full > 0) {
            summary.percent_sum += std::min<std::uint64_t>(100, std::uint64_t{*remaining} * 100 / *full);
            ++summary.percent_count;
        }
    } else if (const auto percent = reported_percentage(battery)) {
        summary.percent_sum += *percent;
        ++summary.percent_count;
        summary.percent_only = true;
    }
}

// The root listed again, then each battery and supply read once (its
// record, or its files): the batteries summed, the supplies asked whether
// they are on line. False when the tree could not be read; a missing root
// is a machine without the class, a desktop.
bool summarize_tree(Summary& summary)
{
    Listing listing;
    if (!list_entries(listing, true)) return false;
    for (const auto& known : listing.all()) {
        if (known->kind == Kind::other) continue;
        const EntryRead read(listing, *known);
        if (read.gone()) continue;
        const Entry entry = read.entry();
        if (known->kind == Kind::battery) add_battery(summary, entry);
        else summary.evidence.add_external(entry);
    }
    summary.line = summary.evidence.line();
    return true;
}

// The summary a reading call worked out on this thread: both reports of
// the call answer from it, each record read once. With whether the tree
// could be read and the error its reading met.
struct CallSummary {
    std::uint64_t call = 0;
    Summary summary;
    bool read = false;
    int error = 0;
};
thread_local CallSummary call_summary;

bool summarize(Summary& summary)
{
    const std::uint64_t call = reading_call();
    if (call == 0) return summarize_tree(summary);
    if (call_summary.call != call) {
        CallSummary fresh;
        {
            ReadErrors errors;
            fresh.read = summarize_tree(fresh.summary);
            fresh.error = errors.error();
        }
        fresh.call = call;
        call_summary = fresh;
    }
    note_read_error(call_summary.error);
    summary = call_summary.summary;
    return call_summary.read;
}

DWORD clamp32(std::uint64_t value) { return static_cast<DWORD>(std::min<std::uint64_t>(value, 0xFFFFFFFEU)); }

DWORD estimated_time(const Summary& summary)
{
    if (!summary.discharging || summary.rate >= 0 || !summary.any_energy || summary.rate_missing) {
        return BATTERY_UNKNOWN_TIME;
    }
    const std::uint64_t seconds = summary.remaining * 3600 / static_cast<std::uint64_t>(-summary.rate);
    return clamp32(seconds);
}

BYTE life_percent(const Summary& summary)
{
    // Energy over energy where every battery reports it; else the mean of
    // each battery's own percentage, so none is left out.
    if (!summary.percent_only && summary.any_energy && !summary.exact_missing) {
        if (const auto percent = exact_percent({summary.exact_remaining, summary.exact_full})) {
            return static_cast<BYTE>(*percent);
        }
    }
    if (!summary.percent_only && summary.any_energy && summary.full > 0) {
        return static_cast<BYTE>(std::min<std::uint64_t>(100, summary.remaining * 100 / summary.full));
    }
    if (summary.percent_count > 0) return static_cast<BYTE>(summary.percent_sum / summary.percent_count);
    return BATTERY_PERCENTAGE_UNKNOWN;
}

}  // namespace
}  // namespace layer

using namespace layer;

extern "C" BOOL WINAPI GetSystemPowerStatus(LPSYSTEM_POWER_STATUS lpSystemPowerStatus)
{
    std::uint32_t code;
    if (fail_this_call(Call::GetSystemPowerStatus, code)) return fail(code, FALSE);
    if (lpSystemPowerStatus == nullptr) return fail(ERROR_INVALID_PARAMETER, FALSE);
    Summary summary;
    // An entry that is there but cannot be read fails the report: answering
    // without it would show a laptop as a desktop on line.
    ReadErrors errors;
    const bool read = summarize(summary);
    if (errors.failed()) return fail(errors.win32_error(), FALSE);
    if (!read) return fail(ERROR_GEN_FAILURE, FALSE);
    SYSTEM_POWER_STATUS status = {};
    switch (summary.line) {
    case LinePower::online: status.ACLineStatus = AC_LINE_ONLINE; break;
    case LinePower::offline: status.ACLineStatus = AC_LINE_OFFLINE; break;
    // A machine with neither battery nor supply entries runs on mains: a desktop.
    case LinePower::unknown: status.ACLineStatus = summary.batteries == 0 ? AC_LINE_ONLINE : AC_LINE_UNKNOWN; break;
    }
    if (summary.batteries == 0) {
        status.BatteryFlag = BATTERY_FLAG_NO_BATTERY;
        status.BatteryLifePercent = BATTERY_PERCENTAGE_UNKNOWN;
    } else {
        status.BatteryLifePercent = life_percent(summary);
        const BYTE percent = status.BatteryLifePercent;
        if (percent == BATTERY_PERCENTAGE_UNKNOWN) {
            status.BatteryFlag = BATTERY_FLAG_UNKNOWN;
        } else {
            // The thresholds Windows documents for the flag.
            if (percent > 66) status.BatteryFlag |= BATTERY_FLAG_HIGH;
            if (percent < 33) status.BatteryFlag |= BATTERY_FLAG_LOW;
            if (percent < 5) status.BatteryFlag |= BATTERY_FLAG_CRITICAL;
            if (summary.charging) status.BatteryFlag |= BATTERY_FLAG_CHARGING;
        }
    }
    status.BatteryLifeTime = estimated_time(summary);
    status.BatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;
    *lpSystemPowerStatus = status;
    return TRUE;
}

extern "C" NTSTATUS WINAPI CallNtPowerInformation(POWER_INFORMATION_LEVEL InformationLevel, PVOID, ULONG,
                                                  PVOID OutputBuffer, ULONG OutputBufferLength)
{
    std::uint32_t code;
    if (fail_this_call(Call::CallNtPowerInformation, code)) return static_cast<NTSTATUS>(code);
    if (InformationLevel != SystemBatteryState) return STATUS_INVALID_PARAMETER;
    if (OutputBuffer == nullptr || OutputBufferLength < sizeof(SYSTEM_BATTERY_STATE)) return STATUS_BUFFER_TOO_SMALL;
    Summary summary;
    ReadErrors errors;
    const bool read = summarize(summary);
    if (errors.failed()) return errors.status();
    if (!read) return STATUS_UNSUCCESSFUL;
    SYSTEM_BATTERY_STATE state = {};
    state.AcOnLine = summary.line == LinePower::online;
    state.BatteryPresent = summary.batteries > 0;
    state.Charging = summary.charging;
    state.Discharging = summary.discharging;
    state.MaxCapacity = clamp32(summary.full);
    state.RemainingCapacity = clamp32(summary.remaining);
    state.Rate = summary.rates == 0
                     ? static_cast<DWORD>(BATTERY_UNKNOWN_RATE)
                     : static_cast<DWORD>(static_cast<LONG>(std::clamp<std::int64_t>(summary.rate, -0x7FFFFFFF, 0x7FFFFFFF)));
    state.EstimatedTime = estimated_time(summary);
    std::memcpy(OutputBuffer, &state, sizeof(state));
    return STATUS_SUCCESS;
}
