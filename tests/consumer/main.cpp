// A tiny host: finds the batteries, reads one figure, lets go.
// Usage: consumer [EXPECTED_BATTERIES [POWER_SUPPLY_TREE]]
#include <cstdio>
#include <cstdlib>

#include "Pelmora.h"
#if !defined(_WIN32)
#include "PelmoraLinux.h"
#endif

int main(int argc, char** argv)
{
    const int expected = argc > 1 ? std::atoi(argv[1]) : 0;
#if !defined(_WIN32)
    if (argc > 2 && !PelmoraSetPowerSupplyRoot(argv[2])) return 2;
#endif
    int found = 0;
    unsigned design = 0;
    {
        CPelmora battery;
        found = battery.EnumBattery();
        design = battery.GetDesignCapacity(1);
    }
    const bool flat = EnumBattery() == found;
    ReleasePelmora();
    std::printf("consumer: %d batteries, first designed for %u mWh\n", found, design);
    return found == expected && flat && (found == 0) == (design == 0) ? 0 : 1;
}
