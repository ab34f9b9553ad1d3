// The wall clock and the pause between samples, in one place so the test
// build can replace both with a clock of its own.
#pragma once

#include <ctime>

namespace info {

std::time_t clock_now();
void clock_pause(double seconds);

}  // namespace info
