// Every declaration of Pelmora.h, referenced the way a Visual C++ host
// references it. Compiled for the Visual C++ ABI, its undefined names must
// be exactly the DLL's Visual C++ exports (check_msvc_names.py).
#include "Pelmora.h"

template <typename T>
void use(T) {}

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
}
