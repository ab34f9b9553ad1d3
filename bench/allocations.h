// Counts every heap allocation of the process: operator new and the C
// allocator alike (linked into the benchmark programs only).
#pragma once

#include <cstdint>

namespace bench {
std::uint64_t allocations();
}
