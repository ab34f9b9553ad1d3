// Every declaration of Pelmora.h, referenced the way a Visual C++ host
// references it. Compiled for the Visual C++ ABI, its undefined names must
// be exactly the DLL's Visual C++ exports (check_msvc_names.py).
#include "Pelmora.h"

// Each address is stored into a volatile object, so no optimiser may drop
// the reference and, with it, the undefined name the check reads.
template <typename T>
void use(T address)
{
    static volatile T kept;
    kept = address;
}

void reference_every_declaration()
{
    CPelmora object;
    CPelmora copy(object);
    object = copy;

    use(&CPelmora::GetDevicePath);
    use(&CPelmora::OpenDevice);
    use(&CPelmora::EnumBattery);
    use(&CPelmora::Only2ndBatt);

    use(&CPelmora::GetDesignCapacity);
    use(&CPelmora::GetMaximunCapacity);
    use(&CPelmora::GetCycleCount);
    use(&CPelmora::GetChemistry);
    use(&CPelmora::GetTemperature);
    use(&CPelmora::GetManufactureDate);
    use(&CPelmora::GetManufactureName);
    use(&CPelmora::GetSerialNumber);
    use(&CPelmora::GetDeviceName);

    use(&CPelmora::GetRemainingCapacity);
    use(&CPelmora::GetVoltage);
    use(&CPelmora::GetRate);
    use(&CPelmora::GetCurrent);
    use(&CPelmora::IsCharing);

    use(&CPelmora::GetPowerStatus);
    use(&CPelmora::GetTotalRemaingPercentage);
    use(&CPelmora::GetRemaningTime);
    use(&CPelmora::GetTotalRemainingCapacity);

    use(&EnumBattery);
    use(&Only2ndBatt);
    use(&GetChemistry);
    use(&GetManufactureName);
    use(&GetBatteryDesignInfo);
    use(&ReleasePelmora);
    use(&PelmoraReadBatteries);
    use(&PelmoraReadSystem);
    use(&PelmoraReadSupplies);
    use(&PelmoraVersion);
    use(&PelmoraOpenWatch);
    use(&PelmoraWaitWatch);
    use(&PelmoraCloseWatch);
    use(&PelmoraGetWatchHandle);
}
