// Reading calls (reading_call.h): a serial per outermost call, per thread.
#include "reading_call.h"

#include <atomic>

namespace layer {
namespace {

std::atomic<std::uint64_t> next_call{1};
thread_local int call_depth = 0;
thread_local std::uint64_t call_serial = 0;

}  // namespace

void begin_reading_call()
{
    if (call_depth++ == 0) call_serial = next_call++;
}

void end_reading_call()
{
    if (--call_depth == 0) call_serial = 0;
}

std::uint64_t reading_call() { return call_serial; }

}  // namespace layer
