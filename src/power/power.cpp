// The platform's whole-system power figures; no handle is involved.
#include <cstddef>
#include <cstring>

#include "device/figures.h"
#include "device/records.h"
#include "frame/frame.h"

namespace {

// Turns the platform's two whole-system power reports into figures, without touching any battery
// handle. The four CPelmora getters each ask for one report afresh and return one raw field of it,
// or 0 when the report fails. PelmoraReadSystem asks for both within one reading call, and
// read_system sorts their values into known, failed or neither before the record is handed to the
// caller. The reports fail independently, so one can still fill its part when the other gives
// nothing.
bool read_power_status(SYSTEM_POWER_STATUS& status)
{
    return GetSystemPowerStatus(&status) != FALSE;
}

bool read_battery_state(SYSTEM_BATTERY_STATE& state)
{
    // This call returns a status where zero means success, the reverse of GetSystemPowerStatus.
    return CallNtPowerInformation(SystemBatteryState, nullptr, 0, &state, sizeof(state)) == STATUS_SUCCESS;
}

}  // namespace

unsigned int CPelmora::GetPowerStatus()
{
    SYSTEM_POWER_STATUS status;
    // Windows reports 255 for an unknown line status, and that passes through unfiltered; 0 means
    // offline or a failed report.
    return read_power_status(status) ? status.ACLineStatus : 0;
}

unsigned int CPelmora::GetTotalRemaingPercentage()
{
    SYSTEM_POWER_STATUS status;
    return read_power_status(status) ? status.BatteryLifePercent : 0;
}

unsigned int CPelmora::GetRemaningTime()
{
    SYSTEM_BATTERY_STATE state;
    // Seconds, with the platform's unknown-time marker passed on as it is.
    return read_battery_state(state) ? state.EstimatedTime : 0;
}

unsigned int CPelmora::GetTotalRemainingCapacity()
{
    SYSTEM_BATTERY_STATE state;
    return read_battery_state(state) ? state.RemainingCapacity : 0;
}

namespace {

// 1.1's record ended at battery_present.
constexpr std::size_t kFirstSystemReading = offsetof(PelmoraSystemReading, time_to_full_s);
// What later versions appended.
constexpr pelmora::AppendedFigure kSystemAppended[] = {
    {PELMORA_FIGURE_TIME_TO_FULL, offsetof(PelmoraSystemReading, time_to_full_s) + sizeof(unsigned)},
};

// Expects a zeroed record, since bits are only added. A figure the platform answers but does not
// know gets neither its known nor its failed bit.
void read_system(PelmoraSystemReading* reading, bool& have_status, bool& have_state)
{
    SYSTEM_POWER_STATUS status;
    have_status = read_power_status(status);
    if (!have_status) {
        reading->failed |= PELMORA_FIGURE_AC_LINE | PELMORA_FIGURE_REMAINING_PERCENT;
    } else {
        if (status.ACLineStatus == AC_LINE_OFFLINE || status.ACLineStatus == AC_LINE_ONLINE) {
            reading->ac_line = status.ACLineStatus;
            reading->known |= PELMORA_FIGURE_AC_LINE;
        }
        // Windows gives 255 for an unknown percentage, so anything above 100 leaves the figure
        // unset.
        if (status.BatteryLifePercent <= 100) {
            reading->remaining_percent = status.BatteryLifePercent;
            reading->known |= PELMORA_FIGURE_REMAINING_PERCENT;
        }
    }

    SYSTEM_BATTERY_STATE state;
    have_state = read_battery_state(state);
    constexpr unsigned kStateFigures = PELMORA_FIGURE_TIME_TO_EMPTY | PELMORA_FIGURE_TIME_TO_FULL |
                                       PELMORA_FIGURE_REMAINING_CAPACITY | PELMORA_FIGURE_FULL_CAPACITY |
                                       PELMORA_FIGURE_RATE;
    if (!have_state) {
        // Time to full fails with the rest because it is worked out from this report's capacities
        // and rate.
        reading->failed |= kStateFigures;
        return;
    }
    reading->battery_present = state.BatteryPresent != 0;
    // Without a battery, or with none whose capacity is known (the marker,
    // or a full capacity of 0), there is no total to give.
    const bool capacities = state.BatteryPresent && state.MaxCapacity != 0 &&
                            state.MaxCapacity != BATTERY_UNKNOWN_CAPACITY &&
                            state.RemainingCapacity != BATTERY_UNKNOWN_CAPACITY;
    if (capacities) {
        reading->remaining_capacity_mwh = state.RemainingCapacity;
        reading->full_capacity_mwh = state.MaxCapacity;
        reading->known |= PELMORA_FIGURE_REMAINING_CAPACITY | PELMORA_FIGURE_FULL_CAPACITY;
    }
    // The report carries the rate in an unsigned field, negative while discharging: 0xFFFFD8F0
    // becomes -10000.
    const LONG rate = static_cast<LONG>(state.Rate);
    if (state.BatteryPresent && rate != static_cast<LONG>(BATTERY_UNKNOWN_RATE)) {
        reading->rate_mw = rate;
        reading->known |= PELMORA_FIGURE_RATE;
    }
    // An estimate above a day is none.
    if (state.BatteryPresent && state.EstimatedTime != BATTERY_UNKNOWN_TIME &&
        pelmora::figures::estimate(state.EstimatedTime, reading->time_to_empty_s)) {
        reading->known |= PELMORA_FIGURE_TIME_TO_EMPTY;
    }
    // The platform gives no time to full: the totals' missing energy over the
    // charge rate, as a battery's own is worked out.
    if (capacities && (reading->known & PELMORA_FIGURE_RATE) != 0 &&
        pelmora::figures::time_to_full(reading->full_capacity_mwh, reading->remaining_capacity_mwh, reading->rate_mw,
                                       reading->time_to_full_s)) {
        reading->known |= PELMORA_FIGURE_TIME_TO_FULL;
    }
}

}  // namespace

extern "C" bool PELMORA_CALL PelmoraReadSystem(PelmoraSystemReading* reading)
{
    if (reading == nullptr || !pelmora::sound_size<PelmoraSystemReading>(reading->size, kFirstSystemReading)) {
        return false;
    }
    // Filled apart from the caller's record, which may be an older, shorter one; its own size
    // decides how much is handed out.
    PelmoraSystemReading filled = {};
    bool have_status = false, have_state = false;
    {
        // Both reports from one look at the tree.
        const pelmora::ReadingCall call;
        read_system(&filled, have_status, have_state);
    }
    pelmora::hand_out(filled, reading, reading->size, kSystemAppended);
    // One answering report is enough. When both fail, the record has still been handed out with
    // its failed bits set.
    return have_status || have_state;
}
