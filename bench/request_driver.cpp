// Runs one request through the layer, or its floor, or one member of the
// class, ITERATIONS times inside measure(), so that callgrind
// (--toggle-collect=measure) counts just that, and strace the system calls
// of two runs of different lengths tell apart from the program's own.
// A reading call, or the raw floor of the readings, runs the same way.
// Usage: request_driver TREE REQUEST|MEMBER|READING layer|floor|member|reading ITERATIONS
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Pelmora.h"
#include "PelmoraLinux.h"
#include "raw_floor.h"
#include "readings.h"
#include "requests.h"

namespace {

// Volatile, so each result has to be stored and the optimizer cannot drop the calls whose cost is
// being measured.
volatile std::uint64_t sink;

// Kept out of line so that the loop remains a function with a name callgrind can switch collection
// on at. Inlined into main(), it would no longer show as a call.
__attribute__((noinline)) void measure(const bench::Request& request, bool floor, void* battery,
                                       const std::string& root, const std::string& entry, int iterations)
{
    // The side is chosen inside the loop, so the layer and the floor both pay for the same test on
    // each turn.
    for (int i = 0; i < iterations; ++i) sink = floor ? request.floor(root, entry) : request.layer(battery);
}

// Every member a host calls, on the first battery.
using Member = std::uint64_t (*)(CPelmora&);
// At namespace scope because the lambdas below must not capture anything: only then do they
// convert to the plain function pointer Member. It also lets them use sizeof(text), which gives
// the full 256.
char text[256];
// The values only go to sink. A negative result turns into a large unsigned number in the cast,
// which does not matter here, as the number is not read back.
const std::pair<const char*, Member> kMembers[] = {
    {"GetDesignCapacity", [](CPelmora& p) -> std::uint64_t { return p.GetDesignCapacity(1); }},
    {"GetMaximunCapacity", [](CPelmora& p) -> std::uint64_t { return p.GetMaximunCapacity(1); }},
    {"GetCycleCount", [](CPelmora& p) -> std::uint64_t { return p.GetCycleCount(1); }},
    {"GetChemistry", [](CPelmora& p) -> std::uint64_t { return p.GetChemistry(1, text); }},
    {"GetTemperature", [](CPelmora& p) -> std::uint64_t { return p.GetTemperature(1); }},
    {"GetManufactureDate", [](CPelmora& p) -> std::uint64_t { return p.GetManufactureDate(1); }},
    {"GetManufactureName", [](CPelmora& p) -> std::uint64_t { return p.GetManufactureName(1, text, sizeof(text)); }},
    {"GetSerialNumber", [](CPelmora& p) -> std::uint64_t { return p.GetSerialNumber(1, text, sizeof(text)); }},
    {"GetDeviceName", [](CPelmora& p) -> std::uint64_t { return p.GetDeviceName(1, text, sizeof(text)); }},
    {"GetRemainingCapacity", [](CPelmora& p) -> std::uint64_t { return p.GetRemainingCapacity(1); }},
    {"GetVoltage", [](CPelmora& p) -> std::uint64_t { return static_cast<std::uint64_t>(p.GetVoltage(1)); }},
    {"GetRate", [](CPelmora& p) -> std::uint64_t { return static_cast<std::uint64_t>(p.GetRate(1)); }},
    {"GetCurrent", [](CPelmora& p) -> std::uint64_t { return static_cast<std::uint64_t>(p.GetCurrent(1)); }},
    {"IsCharing", [](CPelmora& p) -> std::uint64_t { return static_cast<std::uint64_t>(p.IsCharing(1)); }},
    {"GetPowerStatus", [](CPelmora& p) -> std::uint64_t { return p.GetPowerStatus(); }},
    {"GetTotalRemaingPercentage", [](CPelmora& p) -> std::uint64_t { return p.GetTotalRemaingPercentage(); }},
    {"GetRemaningTime", [](CPelmora& p) -> std::uint64_t { return p.GetRemaningTime(); }},
    {"GetTotalRemainingCapacity", [](CPelmora& p) -> std::uint64_t { return p.GetTotalRemainingCapacity(); }},
};

// Takes an object that has already enumerated its batteries, so the cost of enumeration stays out
// of the loop.
__attribute__((noinline)) void measure_member(Member member, CPelmora& pelmora, int iterations)
{
    for (int i = 0; i < iterations; ++i) sink = member(pelmora);
}

__attribute__((noinline)) void measure_reading(const bench::Reading& reading, const std::string& root, int iterations)
{
    for (int i = 0; i < iterations; ++i) sink = reading.call(root);
}

}  // namespace

// Returns 0 once the chosen loop has run, and 2 for a wrong argument count, a root that is refused
// or a name that is in none of the tables.
int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: request_driver TREE REQUEST|MEMBER|READING layer|floor|member|reading ITERATIONS\n");
        return 2;
    }
    const std::string root = argv[1], name = argv[2], side = argv[3];
    const int iterations = std::atoi(argv[4]);
    // The root is set before any branch, because enumeration and opening a battery below both work
    // on the tree the layer is set to.
    if (!PelmoraSetPowerSupplyRoot(root.c_str())) return 2;
    if (side == "member") {
        for (const auto& [member_name, member] : kMembers) {
            if (name != member_name) continue;
            CPelmora pelmora;
            pelmora.EnumBattery();
            // The warm call goes through the same function, so a run of N iterations makes N + 1
            // calls. Comparing two runs cancels it: runs of 10 and 110 differ by exactly 100
            // calls.
            measure_member(member, pelmora, 1);  // warm: first use may set things up
            measure_member(member, pelmora, iterations);
            return 0;
        }
        std::fprintf(stderr, "no member %s\n", name.c_str());
        return 2;
    }
    if (side == "reading") {
        for (const bench::Reading& reading : bench::readings()) {
            if (name != reading.name) continue;
            measure_reading(reading, root, 1);
            measure_reading(reading, root, iterations);
            // The raw floor holds its tree open across the whole loop, so it is closed here, after
            // the last measured call.
            bench::release_readings();
            return 0;
        }
        std::fprintf(stderr, "no reading %s\n", name.c_str());
        return 2;
    }
    // The member and reading sides have returned by now, and anything but "floor" runs the layer.
    const bool floor = side == "floor";
    for (const bench::Request& request : bench::requests()) {
        if (request.name != name) continue;
        std::string entry;
        // The battery is opened for the floor side too, because this call is what finds the entry
        // name the floor takes.
        void* battery = bench::open_first_battery(entry);
        measure(request, floor, battery, root, entry, 1);  // warm caches outside the count too
        measure(request, floor, battery, root, entry, iterations);
        bench::close_battery(battery);
        return 0;
    }
    std::fprintf(stderr, "no request %s\n", name.c_str());
    return 2;
}
