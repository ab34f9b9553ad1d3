// The watch's costs, for budgets.py: a quiet wait between markers that
// strace finds (quiet), the time from a file's change to its report
// (latency), and the heap a watch holds over many changes (memory).
// Usage: watch_driver quiet ROOT|- MILLISECONDS
//        watch_driver latency CAPTURED_TREE ROUNDS
//        watch_driver memory CAPTURED_TREE ROUNDS
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PelmoraLinux.h"

// Heap bytes in use, counted at the C allocator, which operator new uses
// too (mallinfo counts blocks in the thread's cache as in use).
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);
namespace {
std::atomic<long long> heap_in_use{0};
void* counted(void* block)
{
    if (block != nullptr) heap_in_use += static_cast<long long>(malloc_usable_size(block));
    return block;
}
}  // namespace
extern "C" void* malloc(std::size_t size) { return counted(__libc_malloc(size)); }
extern "C" void* calloc(std::size_t count, std::size_t size) { return counted(__libc_calloc(count, size)); }
extern "C" void free(void* block)
{
    if (block != nullptr) heap_in_use -= static_cast<long long>(malloc_usable_size(block));
    __libc_free(block);
}
extern "C" void* realloc(void* block, std::size_t size)
{
    if (block != nullptr) heap_in_use -= static_cast<long long>(malloc_usable_size(block));
    return counted(__libc_realloc(block, size));
}

namespace {

void mark(const char* text) { (void)!::write(1, text, std::strlen(text)); }

// Rewrites BAT0's state in place, in its file and its uevent, as a driver's
// change shows on a captured tree.
void set_state(const std::string& root, bool charging)
{
    const char* state = charging ? "Charging" : "Discharging";
    const std::string entry = root + "/BAT0/";
    std::FILE* file = std::fopen((entry + "status").c_str(), "w");
    std::fprintf(file, "%s\n", state);
    std::fclose(file);
    std::FILE* record = std::fopen((entry + "uevent").c_str(), "r");
    std::string text;
    char line[512];
    while (std::fgets(line, sizeof(line), record) != nullptr) {
        text += std::strncmp(line, "POWER_SUPPLY_STATUS=", 20) == 0 ? std::string("POWER_SUPPLY_STATUS=") + state + "\n" : line;
    }
    std::fclose(record);
    record = std::fopen((entry + "uevent").c_str(), "w");
    std::fputs(text.c_str(), record);
    std::fclose(record);
}

PelmoraWatch* open_watch()
{
    PelmoraWatchOptions options{};
    options.size = sizeof(options);
    options.recheck_ms = PELMORA_WATCH_DEFAULT_RECHECK_MS;
    PelmoraWatch* watch = PelmoraOpenWatch(&options);
    if (watch == nullptr) {
        std::fprintf(stderr, "no watch\n");
        std::exit(1);
    }
    return watch;
}

// One change and its report; false when the watch did not report it.
bool change_and_wait(PelmoraWatch* watch, const std::string& root, bool charging)
{
    set_state(root, charging);
    return PelmoraWaitWatch(watch, 5000) == PELMORA_WATCH_CHANGED;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) return 2;
    const std::string mode = argv[1], root = argv[2];
    const int number = std::atoi(argv[3]);
    if (root != "-" && !PelmoraSetPowerSupplyRoot(root.c_str())) return 2;
    // Changes start from a discharging battery.
    if (mode != "quiet") set_state(root, false);
    PelmoraWatch* watch = open_watch();
    if (mode == "quiet") {
        mark("quiet wait begins\n");
        const int result = PelmoraWaitWatch(watch, number);
        mark("quiet wait ends\n");
        PelmoraCloseWatch(watch);
        return result == PELMORA_WATCH_TIMED_OUT ? 0 : 1;
    }
    if (mode == "latency") {
        std::vector<double> ms;
        for (int round = 0; round < number; ++round) {
            const auto start = std::chrono::steady_clock::now();
            if (!change_and_wait(watch, root, round % 2 == 0)) return 1;
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        std::printf("{\"median_ms\": %.3f, \"max_ms\": %.3f, \"rounds\": %d}\n", ms[ms.size() / 2], ms.back(), number);
    } else if (mode == "memory") {
        // The heap in use after a first change (the layer's tables are
        // built by then), and after many more.
        if (!change_and_wait(watch, root, true)) return 1;
        const long long before = heap_in_use;
        for (int round = 1; round <= number; ++round) {
            if (!change_and_wait(watch, root, round % 2 == 0)) return 1;
        }
        const long long after = heap_in_use;
        PelmoraCloseWatch(watch);
        const long long closed = heap_in_use;
        std::printf("{\"heap_before\": %lld, \"heap_after\": %lld, \"watch_bytes\": %lld, \"rounds\": %d}\n", before,
                    after, after - closed, number);
        return 0;
    } else {
        return 2;
    }
    PelmoraCloseWatch(watch);
    return 0;
}
