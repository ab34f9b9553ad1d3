// Where PelmoraReadBatteries takes its batteries from: each system's own
// part lists them and answers the battery class's records for each, and
// readings.cpp turns the records into the reading's figures, the same on
// both. Windows: a handle and the driver's requests (battery_source_windows
// .cpp); Linux: the entry's record, read once and answered by the battery
// records' functions (platform/linux/battery_source.cpp).
#pragma once

#include "platform.h"

namespace pelmora {

// One battery's records, as the battery class driver answers them.
class BatterySource {
public:
    // One information request at `level` into `out` of `size` bytes; false
    // with the last error set, ERROR_INVALID_FUNCTION for a level the
    // battery does not report.
    virtual bool information(BATTERY_QUERY_INFORMATION_LEVEL level, void* out, DWORD size) = 0;
    // One immediate status request; false when it fails.
    virtual bool status(BATTERY_STATUS& status) = 0;

protected:
    ~BatterySource() = default;
};

// What takes each battery found.
class BatterySink {
public:
    // The battery at `slot` (1 or 2: its place among the class's first two)
    // with its short name; false once no more are wanted.
    virtual bool battery(int slot, const char* name, BatterySource& source) = 0;

protected:
    ~BatterySink() = default;
};

// Hands each of the first two batteries of the class, in the class's
// order, that answers a tag to `sink`; a battery that cannot be opened or
// answers none is left out, its slot empty. False when they cannot be
// listed, or a battery could not be read for want of the system's
// resources (the call fails rather than leave out a battery that is there).
bool each_battery(BatterySink& sink);

// Whether a request failed for want of the system's resources, which says
// nothing about the battery.
inline bool out_of_resources(DWORD error)
{
    return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace pelmora
