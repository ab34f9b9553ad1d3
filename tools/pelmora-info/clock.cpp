#include "clock.h"

#include <chrono>
#include <thread>

#if !defined(_WIN32)
#include <time.h>
#endif

#if defined(PELMORA_TEST_CLOCK)
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>
#endif

namespace info {

namespace {
long long system_slept()
{
#if defined(_WIN32)
    return -1;
#else
    timespec boot{}, monotonic{};
    if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || clock_gettime(CLOCK_MONOTONIC, &monotonic) != 0) return -1;
    // Rounded from nanoseconds: the difference stands still while the
    // machine runs, so two readings a minute apart agree to the second.
    const long long nanoseconds = (static_cast<long long>(boot.tv_sec) - monotonic.tv_sec) * 1000000000LL +
                                  (boot.tv_nsec - monotonic.tv_nsec);
    return (nanoseconds + 500000000LL) / 1000000000LL;
#endif
}
}  // namespace

#if defined(PELMORA_TEST_CLOCK)
// The test build only. PELMORA_TEST_CLOCK=SECONDS starts the clock at that
// time (seconds since 1970) and each pause moves it on at once, so samples
// come at chosen times without waiting. PELMORA_TEST_CLOCK_FDS=GO,DONE makes
// each pause first write a byte to DONE (the sample is taken) and then wait
// for one on GO (the tree is ready for the next), so a test can change the
// tree under a running logger, one sample at a time.
// PELMORA_TEST_CLOCK_SLEEPS=AT:SECONDS,... makes the pause after the sample
// at time AT a suspend of SECONDS more: the clock and the time slept move on.
namespace {
struct TestClock {
    double now = -1;
    long long slept = 0;
    int go = -1, done = -1;
    std::string sleeps;
    TestClock()
    {
        if (const char* start = std::getenv("PELMORA_TEST_CLOCK")) now = std::strtod(start, nullptr);
        if (const char* fds = std::getenv("PELMORA_TEST_CLOCK_FDS")) std::sscanf(fds, "%d,%d", &go, &done);
        if (const char* list = std::getenv("PELMORA_TEST_CLOCK_SLEEPS")) sleeps = std::string(",") + list;
    }
    // The suspend after the sample at `at`, if the list holds one.
    long long sleep_after(long long at) const
    {
        const std::string key = "," + std::to_string(at) + ":";
        const std::size_t found = sleeps.find(key);
        return found == std::string::npos ? 0 : std::atoll(sleeps.c_str() + found + key.size());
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
    const long long sleep = clock.sleep_after(static_cast<long long>(clock.now));
    clock.now += seconds + static_cast<double>(sleep);
    clock.slept += sleep;
    if (clock.go < 0 || clock.done < 0) return;
    char byte = 'x';
    if (write(clock.done, &byte, 1) != 1 || read(clock.go, &byte, 1) != 1) std::exit(3);
}

long long clock_slept()
{
    const TestClock& clock = test_clock();
    if (clock.now >= 0) return clock.slept;
    return system_slept();
}
#else
std::time_t clock_now() { return std::time(nullptr); }
void clock_pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

long long clock_slept()
{
    return system_slept();
}
#endif

}  // namespace info
