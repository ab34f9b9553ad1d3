// What each answer costs, against the least it could cost: every member and
// flat function, each platform request and its floor, enumeration, and a
// full report, on an energy- and a charge-reporting battery. Prints every
// figure as a ratio to its floor, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Pelmora.h"
#include "PelmoraLinux.h"
#include "allocations.h"
#include "floors.h"
#include "readings.h"
#include "requests.h"

namespace {

const std::string kFixtures = PELMORA_FIXTURES;
const std::string kTrees = PELMORA_TREES;
const char* const kScalingTrees[] = {"batteries-1", "batteries-2", "batteries-8", "batteries-32", "batteries-128"};

// One row of kMembers. The name goes into the benchmark's name and, in print_ratios, into the key
// its time is looked up by, so both sides take it from here. The lambdas capture nothing, which
// lets them convert to plain function pointers.
struct Member {
    const char* name;
    // Must match a name from bench::requests(), since print_ratios appends it to the tree's floor/
    // prefix; one that matches nothing drops the ratio line silently. An empty string means the
    // row is measured but gets no ratio.
    const char* floor;  // the request whose floor it is held to
    void (*call)(CPelmora&);
};

// DoNotOptimize makes the compiler treat a result as used, so the calls are not dropped. The rows
// named flat ignore the object they are given and call the free functions, which is why
// register_tree also enumerates through the free EnumBattery.
const Member kMembers[] = {
    {"GetDesignCapacity", "information", [](CPelmora& p) { benchmark::DoNotOptimize(p.GetDesignCapacity(1)); }},
    {"GetMaximunCapacity", "information", [](CPelmora& p) { benchmark::DoNotOptimize(p.GetMaximunCapacity(1)); }},
    {"GetCycleCount", "information", [](CPelmora& p) { benchmark::DoNotOptimize(p.GetCycleCount(1)); }},
    {"GetChemistry", "information", [](CPelmora& p) { char b[5]; benchmark::DoNotOptimize(p.GetChemistry(1, b)); }},
    {"GetTemperature", "temperature", [](CPelmora& p) { benchmark::DoNotOptimize(p.GetTemperature(1)); }},
    {"GetManufactureDate", "manufacture_date", [](CPelmora& p) { benchmark::DoNotOptimize(p.GetManufactureDate(1)); }},
    {"GetManufactureName", "manufacturer", [](CPelmora& p) { char b[64]; benchmark::DoNotOptimize(p.GetManufactureName(1, b, 64)); }},
    {"GetSerialNumber", "manufacturer", [](CPelmora& p) { char b[64]; benchmark::DoNotOptimize(p.GetSerialNumber(1, b, 64)); }},
    {"GetDeviceName", "manufacturer", [](CPelmora& p) { char b[64]; benchmark::DoNotOptimize(p.GetDeviceName(1, b, 64)); }},
    {"GetRemainingCapacity", "status", [](CPelmora& p) { benchmark::DoNotOptimize(p.GetRemainingCapacity(1)); }},
    {"GetVoltage", "status", [](CPelmora& p) { benchmark::DoNotOptimize(p.GetVoltage(1)); }},
    {"GetRate", "status", [](CPelmora& p) { benchmark::DoNotOptimize(p.GetRate(1)); }},
    {"GetCurrent", "status", [](CPelmora& p) { benchmark::DoNotOptimize(p.GetCurrent(1)); }},
    {"IsCharing", "status", [](CPelmora& p) { benchmark::DoNotOptimize(p.IsCharing(1)); }},
    {"GetPowerStatus", "system_power_status", [](CPelmora& p) { benchmark::DoNotOptimize(p.GetPowerStatus()); }},
    {"GetTotalRemaingPercentage", "system_power_status", [](CPelmora& p) { benchmark::DoNotOptimize(p.GetTotalRemaingPercentage()); }},
    {"GetRemaningTime", "system_battery_state", [](CPelmora& p) { benchmark::DoNotOptimize(p.GetRemaningTime()); }},
    {"GetTotalRemainingCapacity", "system_battery_state", [](CPelmora& p) { benchmark::DoNotOptimize(p.GetTotalRemainingCapacity()); }},
    {"flat GetChemistry", "information", [](CPelmora&) { char b[5]; benchmark::DoNotOptimize(GetChemistry(1, b)); }},
    {"flat GetManufactureName", "manufacturer", [](CPelmora&) { char b[64]; benchmark::DoNotOptimize(GetManufactureName(1, b, 64)); }},
    {"flat GetBatteryDesignInfo", "", [](CPelmora&) { benchmark::DoNotOptimize(GetBatteryDesignInfo(1, 1)); }},
};

// Every figure of every battery that answered, and the system's.
void full_report(CPelmora& p)
{
    // Enumeration is part of the timed work here, so report/two-batteries needs none before its
    // loop.
    p.EnumBattery();
    for (int n : {1, 2}) {
        char text[64], chemistry[5];
        benchmark::DoNotOptimize(p.GetDesignCapacity(n) + p.GetMaximunCapacity(n) + p.GetCycleCount(n) +
                                 p.GetTemperature(n) + p.GetManufactureDate(n) + p.GetRemainingCapacity(n));
        benchmark::DoNotOptimize(p.GetVoltage(n) + p.GetRate(n) + p.GetCurrent(n) + p.IsCharing(n));
        // The three text calls write over the same buffer; what counts is that they run, and just
        // their return values are kept.
        benchmark::DoNotOptimize(p.GetChemistry(n, chemistry) + p.GetManufactureName(n, text, 64) +
                                 p.GetSerialNumber(n, text, 64) + p.GetDeviceName(n, text, 64));
    }
    benchmark::DoNotOptimize(p.GetPowerStatus() + p.GetTotalRemaingPercentage() + p.GetRemaningTime() +
                             p.GetTotalRemainingCapacity());
}

// Allocations per iteration, as a counter of each benchmark.
void count_allocations(benchmark::State& state, std::uint64_t before)
{
    // kAvgIterations divides by the iteration count: 3000 allocations over 1000 iterations show as
    // 3. The `before` snapshot has to be taken after the set-up, and this call made before the
    // teardown, or their allocations would be spread into the average.
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench::allocations() - before),
                                                  benchmark::Counter::kAvgIterations);
}

// Registers without running anything: the lambdas run later, from RunSpecifiedBenchmarks, when
// these locals are gone, so root, request and member are captured by value. A request and its
// floor share the tree and request name after the first slash, and print_ratios rebuilds both
// names by the same pattern.
void register_tree(const std::string& tree)
{
    const std::string root = kFixtures + "/" + tree;
    for (const bench::Request& request : bench::requests()) {
        benchmark::RegisterBenchmark(("request/" + tree + "/" + request.name).c_str(), [root, request](benchmark::State& state) {
            // The root is set outside any object and the benchmarks may run in a shuffled order
            // over different trees, so each body sets its own before it touches the library.
            PelmoraSetPowerSupplyRoot(root.c_str());
            std::string entry;
            // Opened outside the loop, so that the timing and the count cover the layer's call
            // alone. The handle stays open until the count is taken.
            void* battery = bench::open_first_battery(entry);
            const std::uint64_t before = bench::allocations();
            for (auto _ : state) benchmark::DoNotOptimize(request.layer(battery));
            count_allocations(state, before);
            bench::close_battery(battery);
        });
        benchmark::RegisterBenchmark(("floor/" + tree + "/" + request.name).c_str(), [root, request](benchmark::State& state) {
            PelmoraSetPowerSupplyRoot(root.c_str());
            std::string entry;
            // Opened and closed just to learn the entry's name; the floor is then given the root
            // and that name and uses no handle.
            bench::close_battery(bench::open_first_battery(entry));
            for (auto _ : state) benchmark::DoNotOptimize(request.floor(root, entry));
        });
    }
    for (const Member& member : kMembers) {
        benchmark::RegisterBenchmark(("member/" + tree + "/" + member.name).c_str(), [root, member](benchmark::State& state) {
            PelmoraSetPowerSupplyRoot(root.c_str());
            CPelmora pelmora;
            pelmora.EnumBattery();
            // The object is enumerated for the member rows and the free functions for the flat
            // ones. Both happen before the snapshot, so no row is charged for enumeration.
            EnumBattery();
            const std::uint64_t before = bench::allocations();
            for (auto _ : state) member.call(pelmora);
            count_allocations(state, before);
            ReleasePelmora();
        });
    }
    benchmark::RegisterBenchmark(("enumeration/" + tree + "/EnumBattery").c_str(), [root](benchmark::State& state) {
        PelmoraSetPowerSupplyRoot(root.c_str());
        CPelmora pelmora;
        // One object is enumerated over and over, so the figure is mostly that of a repeated
        // enumeration, not of the first one on a new object.
        for (auto _ : state) benchmark::DoNotOptimize(pelmora.EnumBattery());
    });
}

// The reading calls and their raw floor on a scaling tree.
void register_readings(const std::string& tree)
{
    const std::string root = kTrees + "/" + tree;
    for (const bench::Reading& reading : bench::readings()) {
        benchmark::RegisterBenchmark(("reading/" + tree + "/" + reading.name).c_str(), [root, reading](benchmark::State& state) {
            PelmoraSetPowerSupplyRoot(root.c_str());
            // An untimed first call, so that whatever a reading sets up on first use falls outside
            // both the timing and the allocation count.
            reading.call(root);
            const std::uint64_t before = bench::allocations();
            for (auto _ : state) benchmark::DoNotOptimize(reading.call(root));
            count_allocations(state, before);
            // Comes after the count, so that letting go of what the readings hold is not charged
            // to them.
            bench::release_readings();
        });
    }
}

// Keeps each result's time, to print the ratios once all have run. With
// repetitions (best interleaved at random, so that the machine's load falls
// on a figure and its floor alike) the median of each stands for it.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Without repetitions the single iteration run gives the time. With them each
            // repetition overwrites the one before until the median arrives, and the name in
            // `medians` then keeps later iteration runs from replacing it: runs of 10, 11 and 14
            // leave 14, then the median row sets 11. run_name carries no aggregate suffix, so both
            // kinds of run share one key.
            if (run.run_type == Run::RT_Iteration && medians.count(run.run_name.str()) == 0) {
                times[run.run_name.str()] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times[run.run_name.str()] = run.GetAdjustedRealTime();
                medians.insert(run.run_name.str());
            }
        }
        // The base class still prints the usual table; this override just listens in.
        ConsoleReporter::ReportRuns(runs);
    }
    std::set<std::string> medians;
    std::map<std::string, double> times;
};

void print_ratios(const std::map<std::string, double>& t)
{
    std::printf("\nEach figure as a ratio to its floor (the least work that gives the same answer):\n");
    // Divides a's time by b's: 300 ns against a floor of 150 ns prints 2.00.
    const auto ratio = [&](const std::string& a, const std::string& b) {
        const auto x = t.find(a), y = t.find(b);
        // A benchmark filter on the command line can leave out either side, so a missing name
        // skips the line instead of failing; the last test keeps a zero time from being divided
        // by.
        if (x == t.end() || y == t.end() || y->second <= 0) return;
        std::printf("  %-58s %8.2f\n", a.c_str(), x->second / y->second);
    };
    for (const char* tree : {"energy-laptop", "charge-laptop"}) {
        for (const bench::Request& r : bench::requests()) {
            ratio(std::string("request/") + tree + "/" + r.name, std::string("floor/") + tree + "/" + r.name);
        }
        for (const Member& m : kMembers) {
            // An empty floor name ends at its first character, so the row is passed over.
            if (*m.floor) ratio(std::string("member/") + tree + "/" + m.name, std::string("floor/") + tree + "/" + m.floor);
        }
    }
    ratio("report/two-batteries", "floor/two-batteries/report");
    std::printf("\nThe reading calls against the raw floor (each record read and parsed once, in C):\n");
    for (const char* tree : kScalingTrees) {
        // The divisor is itself one of bench::readings(), the one named raw, run on the same tree;
        // its name must stay in step with that list.
        ratio(std::string("reading/") + tree + "/readings+system", std::string("reading/") + tree + "/raw");
        ratio(std::string("reading/") + tree + "/system", std::string("reading/") + tree + "/raw");
    }
}

}  // namespace

// Everything must be registered before RunSpecifiedBenchmarks, which picks from the registered set
// by the flags Initialize has parsed. The ratios need both sides of each pair, so they are printed
// after the whole run, from the map the reporter has filled.
int main(int argc, char** argv)
{
    register_tree("energy-laptop");
    register_tree("charge-laptop");
    const std::string two = kFixtures + "/two-batteries";
    benchmark::RegisterBenchmark("report/two-batteries", [two](benchmark::State& state) {
        PelmoraSetPowerSupplyRoot(two.c_str());
        CPelmora pelmora;
        for (auto _ : state) full_report(pelmora);
    });
    benchmark::RegisterBenchmark("floor/two-batteries/report", [two](benchmark::State& state) {
        // Takes the tree as an argument, so the library's root need not be set.
        for (auto _ : state) benchmark::DoNotOptimize(floors::full_report(two));
    });
    for (const char* tree : kScalingTrees) register_readings(tree);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter.times);
    benchmark::Shutdown();
    return 0;
}
