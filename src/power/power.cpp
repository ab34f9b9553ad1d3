// The platform's whole-system power figures; no handle is involved.
#include "frame/frame.h"

namespace {

bool read_power_status(SYSTEM_POWER_STATUS& status)
{
    return GetSystemPowerStatus(&status) != FALSE;
}

bool read_battery_state(SYSTEM_BATTERY_STATE& state)
{
    return CallNtPowerInformation(SystemBatteryState, nullptr, 0, &state, sizeof(state)) == STATUS_SUCCESS;
}

}  // namespace

unsigned int CPelmora::GetPowerStatus()
{
    SYSTEM_POWER_STATUS status;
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
    return read_battery_state(state) ? state.EstimatedTime : 0;
}

unsigned int CPelmora::GetTotalRemainingCapacity()
{
    SYSTEM_BATTERY_STATE state;
    return read_battery_state(state) ? state.RemainingCapacity : 0;
}
