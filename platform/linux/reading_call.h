// One reading call of the library (PelmoraReadBatteries, PelmoraReadSystem)
// on this thread. While one is open, what the layer answers is one look at
// the tree: the root is listed once (list_entries), the external power is
// asked once (read_line_power), and the system summary is worked out once
// for both power reports (power_reports.cpp), each kept against the call's
// serial. Outside one, every request is a fresh look, as a member call's are.
#pragma once

#include <cstdint>

namespace layer {

// Calls nest: the outermost one counts.
void begin_reading_call();
void end_reading_call();
// The serial of the reading call open on this thread; 0 outside one.
std::uint64_t reading_call();

}  // namespace layer
