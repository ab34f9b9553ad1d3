// One reading call of the library (PelmoraReadBatteries, PelmoraReadSystem)
// on this thread. The library's readings are made of many Win32 requests;
// while a reading call is open, those requests are one look at the tree:
// the root is listed once, each battery's record is read with one pread and
// parsed once (every request of the call answers from it), the external
// power is asked once, and the system summary is worked out once. Outside
// one, every request is a fresh look, as a member call's are.
#pragma once

#include <cstdint>

namespace layer {

// Calls nest: the outermost one counts.
void begin_reading_call();
void end_reading_call();
// The serial of the reading call open on this thread; 0 outside one.
std::uint64_t reading_call();
// Lets go of the handle and the set the call kept for its requests
// (handles.cpp).
void forget_call_handles();

}  // namespace layer
