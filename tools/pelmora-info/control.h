// pelmora-info --charge-limit and --charge-behaviour: a battery's charge
// limit set, and what the battery holds afterwards.
#pragma once

namespace info {

// Each prints what the battery now holds (or why nothing was set) and
// gives the exit status: 0 set, 1 not set, 2 bad arguments or no such
// control on this system.
int set_charge_limit(const char* battery, const char* start, const char* end);
int set_charge_behaviour(const char* battery, const char* behaviour);

}  // namespace info
