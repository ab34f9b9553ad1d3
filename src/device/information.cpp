// What the driver's information request says about one battery.
#include <cstring>

#include "device/figures.h"
#include "device/battery_class.h"
#include "frame/frame.h"

namespace {

bool read_battery_information(const CPelmora& self, int nBattery, BATTERY_INFORMATION& info)
{
    return pelmora::read_information(pelmora::select_battery(self, nBattery), BatteryInformation,
                                     &info, sizeof(info));
}

// The driver writes the text straight into the caller's buffer. A negative
// size would reach the driver as a count of more than 2 GiB, so it is refused
// like a null buffer. A driver that fills the buffer without the zero has not
// given a text the caller can use.
bool read_battery_text(const CPelmora& self, int nBattery, BATTERY_QUERY_INFORMATION_LEVEL level,
               char* pBuffer, int nSize)
{
    if (pBuffer == nullptr || nSize < 0) return false;
    const DWORD size = static_cast<DWORD>(nSize);
    return pelmora::read_information(pelmora::select_battery(self, nBattery), level, pBuffer, size) &&
           pelmora::has_terminating_zero(pBuffer, size);
}


}  // namespace

unsigned int CPelmora::GetDesignCapacity(int nBattery)
{
    BATTERY_INFORMATION info;
    return read_battery_information(*this, nBattery, info) ? info.DesignedCapacity : 0;
}

unsigned int CPelmora::GetMaximunCapacity(int nBattery)
{
    BATTERY_INFORMATION info;
    return read_battery_information(*this, nBattery, info) ? info.FullChargedCapacity : 0;
}

unsigned int CPelmora::GetCycleCount(int nBattery)
{
    BATTERY_INFORMATION info;
    return read_battery_information(*this, nBattery, info) ? info.CycleCount : 0;
}

bool CPelmora::GetChemistry(int nBattery, char* pBuffer)
{
    if (pBuffer == nullptr) return false;
    HANDLE battery = pelmora::select_battery(*this, nBattery);
    ULONG tag = 0;
    if (!pelmora::query_tag(battery, tag)) {
        OutputDebugStringA("IOCTL_BATTERY_QUERY_TAG failed\n");
        return false;
    }
    BATTERY_INFORMATION info;
    if (!pelmora::query_information(battery, tag, BatteryInformation, &info, sizeof(info))) {
        OutputDebugStringA("IOCTL_BATTERY_QUERY_INFORMATION failed\n");
        return false;
    }
    std::memcpy(pBuffer, info.Chemistry, sizeof(info.Chemistry));
    pBuffer[sizeof(info.Chemistry)] = '\0';
    return true;
}

unsigned int CPelmora::GetTemperature(int nBattery)
{
    ULONG tenths_kelvin = 0;
    if (!pelmora::read_information(pelmora::select_battery(*this, nBattery), BatteryTemperature,
                                   &tenths_kelvin, sizeof(tenths_kelvin))) {
        return 0;
    }
    // Below 0 °C comes back in two's complement; a reading no battery can
    // have (a wrapped one, say) is no temperature.
    std::uint32_t degrees = 0;
    return pelmora::figures::whole_celsius(tenths_kelvin, degrees) ? degrees : 0;
}

unsigned int CPelmora::GetManufactureDate(int nBattery)
{
    BATTERY_MANUFACTURE_DATE date;
    if (!pelmora::read_information(pelmora::select_battery(*this, nBattery), BatteryManufactureDate,
                                   &date, sizeof(date))) {
        return 0;
    }
    // Month 13 or 31 February would come back as a number that looks like a date.
    if (!pelmora::is_calendar_date(date.Year, date.Month, date.Day)) return 0;
    return date.Year * 10000U + date.Month * 100U + date.Day;
}

bool CPelmora::GetManufactureName(int nBattery, char* pBuffer, int nSize)
{
    return read_battery_text(*this, nBattery, BatteryManufactureName, pBuffer, nSize);
}

bool CPelmora::GetSerialNumber(int nBattery, char* pBuffer, int nSize)
{
    return read_battery_text(*this, nBattery, BatterySerialNumber, pBuffer, nSize);
}

bool CPelmora::GetDeviceName(int nBattery, char* pBuffer, int nSize)
{
    return read_battery_text(*this, nBattery, BatteryDeviceName, pBuffer, nSize);
}

extern "C" bool PELMORA_CALL GetChemistry(int nBattery, char* pBuffer)
{
    CPelmora* battery = pelmora::shared_instance();
    return battery != nullptr && battery->GetChemistry(nBattery, pBuffer);
}

extern "C" bool PELMORA_CALL GetManufactureName(int nBattery, char* pBuffer, int nSize)
{
    CPelmora* battery = pelmora::shared_instance();
    return battery != nullptr && battery->GetManufactureName(nBattery, pBuffer, nSize);
}
