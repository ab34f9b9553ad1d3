#include "clock.h"

#include <chrono>
#include <thread>

#if defined(PELMORA_TEST_CLOCK)
#include <cstdlib>
#endif

namespace info {

#if defined(PELMORA_TEST_CLOCK)
// The test build only: PELMORA_TEST_CLOCK=SECONDS starts the clock at that
// time (seconds since 1970), and each pause moves it on at once, so a run of
// samples at chosen times takes no time at all.
namespace {
double& fake_time()
{
    static double now = [] {
        const char* start = std::getenv("PELMORA_TEST_CLOCK");
        return start != nullptr ? std::strtod(start, nullptr) : -1.0;
    }();
    return now;
}
}  // namespace

std::time_t clock_now()
{
    return fake_time() >= 0 ? static_cast<std::time_t>(fake_time()) : std::time(nullptr);
}

void clock_pause(double seconds)
{
    if (fake_time() >= 0) {
        fake_time() += seconds;
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}
#else
std::time_t clock_now() { return std::time(nullptr); }
void clock_pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
#endif

}  // namespace info
