// Each platform request the library makes, sent the way the library sends
// it, and each with its floor, by name: shared by the benchmarks and the
// instruction-count driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Request {
    std::string name;
    // One request through the layer, on the battery opened by `open`.
    std::uint64_t (*layer)(void* battery);
    // The same answer by the least work.
    std::uint64_t (*floor)(const std::string& root, const std::string& entry);
};

const std::vector<Request>& requests();

// Opens the first battery of the tree the layer reads (set beforehand).
void* open_first_battery(std::string& entry);
void close_battery(void* battery);

}  // namespace bench
