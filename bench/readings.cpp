/*
 * Gives several battery and system reads one signature, so that a driver can pick one by name and
 * loop over it. The library calls ignore the root argument and read the tree the layer is set to.
 * The raw call keeps its tree open in shared state, until the root changes or release_readings()
 * runs.
 */
#include "readings.h"

#include "Pelmora.h"
#include "raw_floor.h"

namespace bench {
namespace {

std::uint64_t batteries()
{
    PelmoraBatteryReading r[2];
    r[0].size = r[1].size = sizeof(PelmoraBatteryReading);
    const int filled = PelmoraReadBatteries(r, 2);
    return static_cast<std::uint64_t>(filled) + r[0].remaining_capacity + (filled > 1 ? r[1].remaining_capacity : 0);
}

std::uint64_t system()
{
    PelmoraSystemReading s;
    s.size = sizeof(s);
    return PelmoraReadSystem(&s) ? s.remaining_capacity_mwh : 0;
}

raw_tree floor_tree;
std::string floor_root;

std::uint64_t raw(const std::string& root)
{
    if (floor_root != root) {
        release_readings();
        raw_floor_open(&floor_tree, root.c_str());
        floor_root = root;
    }
    raw_report report;
    raw_floor_read(&floor_tree, &report);
    return static_cast<std::uint64_t>(report.remaining_mwh + report.battery[0].remaining);
}

}  // namespace

const std::vector<Reading>& readings()
{
    static const std::vector<Reading> kReadings = {
        {"readings+system", [](const std::string&) { return batteries() + system(); }},
        {"batteries", [](const std::string&) { return batteries(); }},
        {"system", [](const std::string&) { return system(); }},
        {"raw", raw},
    };
    return kReadings;
}

void release_readings()
{
    raw_floor_close(&floor_tree);
    // Forgetting the root makes raw() open the tree again instead of reading through closed
    // descriptors.
    floor_root.clear();
}

}  // namespace bench
