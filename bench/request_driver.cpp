// Runs one request through the layer, or its floor, ITERATIONS times inside
// measure(), so that callgrind (--toggle-collect=measure) counts just that.
// Usage: request_driver TREE REQUEST layer|floor ITERATIONS
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PelmoraLinux.h"
#include "requests.h"

namespace {

volatile std::uint64_t sink;

__attribute__((noinline)) void measure(const bench::Request& request, bool floor, void* battery,
                                       const std::string& root, const std::string& entry, int iterations)
{
    for (int i = 0; i < iterations; ++i) sink = floor ? request.floor(root, entry) : request.layer(battery);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: request_driver TREE REQUEST layer|floor ITERATIONS\n");
        return 2;
    }
    const std::string root = argv[1], name = argv[2];
    const bool floor = std::strcmp(argv[3], "floor") == 0;
    const int iterations = std::atoi(argv[4]);
    if (!PelmoraSetPowerSupplyRoot(root.c_str())) return 2;
    for (const bench::Request& request : bench::requests()) {
        if (request.name != name) continue;
        std::string entry;
        void* battery = bench::open_first_battery(entry);
        measure(request, floor, battery, root, entry, 1);  // warm caches outside the count too
        measure(request, floor, battery, root, entry, iterations);
        bench::close_battery(battery);
        return 0;
    }
    std::fprintf(stderr, "no request %s\n", name.c_str());
    return 2;
}
