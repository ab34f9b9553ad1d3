// Files opened and heap allocations: per platform request (against its
// floor's), per library query, and uevent reads and heap allocations per
// reading call on the scaling trees. Prints one JSON object per line.
#include <cstdio>
#include <string>

#include "Pelmora.h"
#include "allocations.h"
#include "floors.h"
#include "layer_controls.h"
#include "readings.h"
#include "requests.h"

namespace {

const std::string kFixtures = PELMORA_FIXTURES;
const std::string kTrees = PELMORA_TREES;

// Each reading starts from a reset layer and runs twice. The counters only grow, so the cost of
// the second call is the difference between a snapshot taken just before it and the values just
// after.
void reading_calls(const char* tree)
{
    for (const bench::Reading& reading : bench::readings()) {
        // raw reads the tree named by its argument, while the other readings ignore theirs and
        // follow use_tree(), which is how the tree is chosen here.
        if (reading.name == "raw") continue;
        layer_test::reset();
        layer_test::use_tree(kTrees + "/" + tree);
        reading.call("");  // warm: the first call lists and opens the entries
        const int reads = layer_test::record_reads();
        const std::uint64_t allocations = bench::allocations();
        reading.call("");
        // Both differences are worked out as arguments, before printf itself runs, so whatever
        // printf allocates stays out of the figures it prints.
        std::printf("{\"kind\": \"reading\", \"tree\": \"%s\", \"name\": \"%s\", \"record_reads\": %d, "
                    "\"allocations\": %llu}\n",
                    tree, reading.name.c_str(), layer_test::record_reads() - reads,
                    static_cast<unsigned long long>(bench::allocations() - allocations));
    }
}

// Prints, for each request, what a warmed layer call costs next to what its floor opens on the
// same battery entry. Every request gets a reset layer and its own handle, so nothing set up for
// one is left to make the next look cheaper.
void requests(const std::string& tree)
{
    const std::string root = kFixtures + "/" + tree;
    for (const bench::Request& request : bench::requests()) {
        layer_test::reset();
        layer_test::use_tree(root);
        std::string entry;
        // Has to follow use_tree(), since it opens a battery of the tree set there. It also fills
        // entry, which the floor needs to find the same battery by path.
        void* battery = bench::open_first_battery(entry);
        request.layer(battery);  // warm: first use may set things up
        const int attributes = layer_test::attribute_opens(), directories = layer_test::directory_opens();
        const std::uint64_t allocations = bench::allocations();
        request.layer(battery);
        // The layer's figures are fixed here, before the floor runs, because the floor's own
        // allocations would otherwise be added to them.
        const int layer_attributes = layer_test::attribute_opens() - attributes;
        const int layer_directories = layer_test::directory_opens() - directories;
        const std::uint64_t layer_allocations = bench::allocations() - allocations;
        // The floor's counters are plain variables that are set to zero before the call, so they
        // are printed as they are, without a snapshot to subtract.
        floors::attribute_opens = floors::directory_opens = 0;
        request.floor(root, entry);
        std::printf("{\"kind\": \"request\", \"tree\": \"%s\", \"name\": \"%s\", \"attribute_opens\": %d, "
                    "\"directory_opens\": %d, \"allocations\": %llu, \"floor_attribute_opens\": %d, "
                    "\"floor_directory_opens\": %d}\n",
                    tree.c_str(), request.name.c_str(), layer_attributes, layer_directories,
                    static_cast<unsigned long long>(layer_allocations), floors::attribute_opens, floors::directory_opens);
        bench::close_battery(battery);
    }
}

// A template so that lambdas that capture the text buffer can be passed as they are; a plain
// function pointer could not hold them.
template <typename Query>
void query(const std::string& tree, const char* name, Query call)
{
    layer_test::reset();
    layer_test::use_tree(kFixtures + "/" + tree);
    CPelmora pelmora;
    pelmora.EnumBattery();
    // The flat queries ignore the object and call the free functions, so these need an enumeration
    // of their own besides the object's.
    EnumBattery();
    // This first call stays outside both counts; only the repeat below is measured.
    call(pelmora);
    const std::uint64_t allocations = bench::allocations();
    const int requests = layer_test::calls(layer_test::Call::DeviceIoControl);
    call(pelmora);
    std::printf("{\"kind\": \"query\", \"tree\": \"%s\", \"name\": \"%s\", \"allocations\": %llu, \"device_requests\": %d}\n",
                tree.c_str(), name, static_cast<unsigned long long>(bench::allocations() - allocations),
                layer_test::calls(layer_test::Call::DeviceIoControl) - requests);
}

void queries(const std::string& tree)
{
    // The length passed to the string queries that take one is the literal 64, so the two must
    // change together.
    char text[64];
    query(tree, "GetDesignCapacity", [](CPelmora& p) { p.GetDesignCapacity(1); });
    query(tree, "GetMaximunCapacity", [](CPelmora& p) { p.GetMaximunCapacity(1); });
    query(tree, "GetCycleCount", [](CPelmora& p) { p.GetCycleCount(1); });
    query(tree, "GetChemistry", [&](CPelmora& p) { p.GetChemistry(1, text); });
    query(tree, "GetTemperature", [](CPelmora& p) { p.GetTemperature(1); });
    query(tree, "GetManufactureDate", [](CPelmora& p) { p.GetManufactureDate(1); });
    query(tree, "GetManufactureName", [&](CPelmora& p) { p.GetManufactureName(1, text, 64); });
    query(tree, "GetSerialNumber", [&](CPelmora& p) { p.GetSerialNumber(1, text, 64); });
    query(tree, "GetDeviceName", [&](CPelmora& p) { p.GetDeviceName(1, text, 64); });
    query(tree, "GetRemainingCapacity", [](CPelmora& p) { p.GetRemainingCapacity(1); });
    query(tree, "GetVoltage", [](CPelmora& p) { p.GetVoltage(1); });
    query(tree, "GetRate", [](CPelmora& p) { p.GetRate(1); });
    query(tree, "GetCurrent", [](CPelmora& p) { p.GetCurrent(1); });
    query(tree, "IsCharing", [](CPelmora& p) { p.IsCharing(1); });
    query(tree, "GetPowerStatus", [](CPelmora& p) { p.GetPowerStatus(); });
    query(tree, "GetTotalRemaingPercentage", [](CPelmora& p) { p.GetTotalRemaingPercentage(); });
    query(tree, "GetRemaningTime", [](CPelmora& p) { p.GetRemaningTime(); });
    query(tree, "GetTotalRemainingCapacity", [](CPelmora& p) { p.GetTotalRemainingCapacity(); });
    query(tree, "flat GetChemistry", [&](CPelmora&) { GetChemistry(1, text); });
    query(tree, "flat GetManufactureName", [&](CPelmora&) { GetManufactureName(1, text, 64); });
    // Enumeration takes its workspace from the heap, as designed: a check
    // that the counter counts.
    query(tree, "EnumBattery", [](CPelmora& p) { p.EnumBattery(); });
}

}  // namespace

int main()
{
    for (const char* tree : {"energy-laptop", "charge-laptop", "two-batteries"}) {
        requests(tree);
        queries(tree);
    }
    for (const char* tree : {"batteries-1", "batteries-2", "batteries-8", "batteries-32", "batteries-128"}) {
        reading_calls(tree);
    }
    layer_test::reset();
    return 0;
}
