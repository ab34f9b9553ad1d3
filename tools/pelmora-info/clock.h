// The wall clock and the pause between samples, in one place so the test
// build can replace both with a clock of its own.
#pragma once

#include <ctime>

namespace info {

std::time_t clock_now();
void clock_pause(double seconds);
// How long the machine has slept since it started, in seconds (the boot
// clock less the monotonic one); -1 where the system cannot tell.
long long clock_slept();

}  // namespace info
