#include "clock.h"

#include <chrono>
#include <thread>

#if defined(PELMORA_TEST_CLOCK)
#include <cstdio>
#include <cstdlib>

#include <unistd.h>
#endif

namespace info {

#if defined(PELMORA_TEST_CLOCK)
// The test build only. PELMORA_TEST_CLOCK=SECONDS starts the clock at that
// time (seconds since 1970) and each pause moves it on at once, so samples
// come at chosen times without waiting. PELMORA_TEST_CLOCK_FDS=GO,DONE makes
// each pause first write a byte to DONE (the sample is taken) and then wait
// for one on GO (the tree is ready for the next), so a test can change the
// tree under a running logger, one sample at a time.
namespace {
struct TestClock {
    double now = -1;
    int go = -1, done = -1;
    TestClock()
    {
        if (const char* start = std::getenv("PELMORA_TEST_CLOCK")) now = std::strtod(start, nullptr);
        if (const char* fds = std::getenv("PELMORA_TEST_CLOCK_FDS")) std::sscanf(fds, "%d,%d", &go, &done);
    }
};

TestClock& test_clock()
{
    static TestClock clock;
    return clock;
}
}  // namespace

std::time_t clock_now()
{
    const TestClock& clock = test_clock();
    return clock.now >= 0 ? static_cast<std::time_t>(clock.now) : std::time(nullptr);
}

void clock_pause(double seconds)
{
    TestClock& clock = test_clock();
    if (clock.now < 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return;
    }
    clock.now += seconds;
    if (clock.go < 0 || clock.done < 0) return;
    char byte = 'x';
    if (write(clock.done, &byte, 1) != 1 || read(clock.go, &byte, 1) != 1) std::exit(3);
}
#else
std::time_t clock_now() { return std::time(nullptr); }
void clock_pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
#endif

}  // namespace info
