// One reading call of the library (PelmoraReadBatteries, PelmoraReadSystem)
// on this thread. Each lists the root once of itself; while one is open the
// layer also keeps, against the call's serial, what two of its requests
// would otherwise read twice: the external power, asked once for both
// batteries' status (read_line_power, power_state.cpp), and the system summary,
// worked out once for both power reports (summarize, power_reports.cpp).
// Outside one, every request is a fresh look, as a member call's are.
#pragma once

#include <cstdint>

namespace layer {

// Calls nest: the outermost one counts.
void begin_reading_call();
void end_reading_call();
// The serial of the reading call open on this thread; 0 outside one.
std::uint64_t reading_call();

}  // namespace layer
