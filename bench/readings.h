// The reading calls, and their raw floor, by name: shared by the benchmark,
// the instruction-count driver and the counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Reading {
    std::string name;
    // One call on the tree at root (the layer reads it already, or the
    // floor's descriptors are held for it).
    std::uint64_t (*call)(const std::string& root);
};

// "readings+system": PelmoraReadBatteries of two then PelmoraReadSystem;
// "batteries" and "system" alone; "raw": the raw floor of the first.
const std::vector<Reading>& readings();
// Closes the floor's held descriptors.
void release_readings();

}  // namespace bench
