// The live state of one battery, from the driver's status request.
#include <cstdint>

#include "device/figures.h"
#include "device/battery_class.h"
#include "frame/frame.h"

namespace {

bool read_battery_status(const CPelmora& self, int nBattery, BATTERY_STATUS& status)
{
    return pelmora::read_status(pelmora::select_battery(self, nBattery), status);
}

// The voltage as an int can show it: a voltage above INT_MAX would come back
// negative, so it is reported as unknown, the driver's own marker (-1).
int voltage_of(const BATTERY_STATUS& status)
{
    if (status.Voltage > static_cast<ULONG>(INT32_MAX)) return static_cast<int>(BATTERY_UNKNOWN_VOLTAGE);
    return static_cast<int>(status.Voltage);
}

}  // namespace

unsigned int CPelmora::GetRemainingCapacity(int nBattery)
{
    BATTERY_STATUS status;
    return read_battery_status(*this, nBattery, status) ? status.Capacity : 0;
}

int CPelmora::GetVoltage(int nBattery)
{
    BATTERY_STATUS status;
    return read_battery_status(*this, nBattery, status) ? voltage_of(status) : 0;
}

int CPelmora::GetRate(int nBattery)
{
    BATTERY_STATUS status;
    return read_battery_status(*this, nBattery, status) ? static_cast<int>(status.Rate) : 0;
}

int CPelmora::GetCurrent(int nBattery)
{
    // Rate and voltage from one status, so they describe the same moment
    // (and a failed query gives the 0 of both).
    BATTERY_STATUS status;
    if (!read_battery_status(*this, nBattery, status)) return 0;
    std::int32_t current = 0;
    return pelmora::figures::current_ma(status.Rate, status.Voltage, current) ? current : 0;
}

int CPelmora::IsCharing(int nBattery)
{
    BATTERY_STATUS status;
    if (!read_battery_status(*this, nBattery, status)) return 0;
    if (status.PowerState & BATTERY_CHARGING) return 1;
    if (status.PowerState & BATTERY_DISCHARGING) return 0;
    if (status.PowerState & BATTERY_POWER_ON_LINE) return 2;
    return 0;
}
