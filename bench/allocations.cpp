/*
 * Replaces the process's malloc family and operator new so that each request adds one to a relaxed
 * atomic before it goes on to the C library's own __libc_ entry points; frees pass through
 * uncounted. operator new reaches the counter through malloc, so one new counts once. A caller
 * takes the difference of two allocations() readings.
 */
#include "allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
}

namespace {
std::atomic<std::uint64_t> counted{0};
}

namespace bench {
std::uint64_t allocations() { return counted.load(std::memory_order_relaxed); }
}  // namespace bench

// The C allocator, for what the C library takes (opendir, for one).
extern "C" void* malloc(std::size_t size)
{
    counted.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size)
{
    counted.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, std::size_t size)
{
    counted.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}
extern "C" void free(void* block) { __libc_free(block); }

void* operator new(std::size_t size)
{
    // malloc(0) may return null, which would be taken for exhaustion here, so a zero-size new asks
    // for one byte.
    if (void* block = malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
void operator delete(void* block, std::size_t) noexcept { free(block); }
void operator delete[](void* block, std::size_t) noexcept { free(block); }
