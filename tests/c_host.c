/* A C host: the header shows C the plain functions, the version, the
   readings and the watch, and they work. */
#include <stdio.h>
#include <string.h>

#include "Pelmora.h"
#if !defined(_WIN32)
#include "PelmoraLinux.h"
#endif

int main(int argc, char** argv)
{
    int expected = 0;
    char chemistry[5];
    int failures = 0;
#if !defined(_WIN32)
    if (argc > 2 && !PelmoraSetPowerSupplyRoot(argv[1])) return 2;
    if (argc > 2) sscanf(argv[2], "%d", &expected);
#else
    (void)argc;
    (void)argv;
#endif
    if (EnumBattery() != expected) ++failures;
    if (Only2ndBatt()) ++failures;
    if (GetChemistry(1, chemistry) != (expected > 0)) ++failures;
    if (GetManufactureName(1, NULL, 10)) ++failures;
    if (GetBatteryDesignInfo(1, 1) != -1) ++failures;
    if (PelmoraVersion() != PELMORA_EXPECTED_VERSION) ++failures;
    ReleasePelmora();
    {
        /* The readings from C: the same batteries as EnumBattery found. */
        PelmoraBatteryReading batteries[2];
        PelmoraSystemReading system;
        batteries[0].size = batteries[1].size = sizeof(PelmoraBatteryReading);
        system.size = sizeof(system);
        if (PelmoraReadBatteries(batteries, 2) != expected) ++failures;
        if (expected > 0 && (batteries[0].known & PELMORA_FIGURE_CHEMISTRY) == 0) ++failures;
        if (!PelmoraReadSystem(&system)) ++failures;
    }
    {
        /* A watch from C: nothing changes here, so a short wait times out. */
        PelmoraWatchOptions options;
        PelmoraWatch* watch;
        options.size = sizeof(options);
        options.recheck_ms = 0;
        watch = PelmoraOpenWatch(&options);
        if (watch == NULL) ++failures;
        if (PelmoraWaitWatch(watch, 10) != PELMORA_WATCH_TIMED_OUT) ++failures;
#if defined(_WIN32)
        if (PelmoraGetWatchHandle(watch) == NULL) ++failures;
#else
        if (PelmoraGetWatchDescriptor(watch) < 0) ++failures;
#endif
        PelmoraCloseWatch(watch);
    }
    printf("c host: %s\n", failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}
