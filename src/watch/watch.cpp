// The public watch calls, the same on both systems over each system's
// source (watch.h).
#include <atomic>
#include <climits>
#include <new>

#include "Pelmora.h"
#include "watch/changes.h"
#include "watch/watch.h"

using pelmora::watch::Marks;
using pelmora::watch::Signal;

struct PelmoraWatch {
    // One for the open watch and one for each wait under way: the last to
    // leave frees it, so a close never pulls the source from under a wait.
    std::atomic<int> holders{1};
    std::atomic<bool> closing{false};
    std::atomic<bool> waiting{false};
    pelmora::watch::Source* source = nullptr;
    std::uint64_t recheck_ms = PELMORA_WATCH_DEFAULT_RECHECK_MS;
    std::uint64_t next_recheck = 0;
    // When the read that a signal's driver cache may have held back is due;
    // 0 while none is.
    std::uint64_t settle_at = 0;
    bool have_marks = false;
    Marks marks;
};

namespace {

void leave(PelmoraWatch* watch)
{
    if (watch->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    pelmora::watch::close_source(watch->source);
    delete watch;
}

// Reads the batteries and keeps what it saw; true when that differs from
// what was seen last. A read that fails keeps the old marks, and says
// nothing. Without marks (the opening's read failed) any read is news.
bool changed(PelmoraWatch& watch)
{
    Marks now;
    if (!pelmora::watch::read_marks(now)) return false;
    const bool differs = !watch.have_marks || !pelmora::watch::same_marks(now, watch.marks);
    watch.marks = now;
    watch.have_marks = true;
    return differs;
}

int wait_for_change(PelmoraWatch& watch, int timeout_ms)
{
    const bool bounded = timeout_ms >= 0;
    const std::uint64_t deadline = pelmora::watch::monotonic_ms() + (bounded ? static_cast<std::uint64_t>(timeout_ms) : 0);
    for (;;) {
        if (watch.closing.load(std::memory_order_acquire)) return PELMORA_WATCH_FAILED;
        std::uint64_t now = pelmora::watch::monotonic_ms();
        if (now >= watch.next_recheck) {
            watch.next_recheck = now + watch.recheck_ms;
            watch.settle_at = 0;
            if (changed(watch)) return PELMORA_WATCH_CHANGED;
        }
        if (watch.settle_at != 0 && now >= watch.settle_at) {
            watch.settle_at = 0;
            if (changed(watch)) return PELMORA_WATCH_CHANGED;
        }
        // Sleep until the caller's deadline or the next read (the settling
        // one or the recheck), whichever comes first; a timeout that ends
        // at the deadline ends the wait.
        const std::uint64_t next_read =
            watch.settle_at != 0 && watch.settle_at < watch.next_recheck ? watch.settle_at : watch.next_recheck;
        const bool recheck_first = !bounded || next_read < deadline;
        const std::uint64_t until = recheck_first ? next_read : deadline;
        const std::uint64_t slice = until > now ? until - now : 0;
        const int slice_ms = slice > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(slice);
        switch (pelmora::watch::wait_source(*watch.source, slice_ms)) {
        case Signal::activity: {
            // A read now is as good as the recheck's. A driver that answers
            // from a cache may still show what it had before the signal
            // (an adapter's change read before its battery's), so one more
            // read follows once the cache has run out.
            now = pelmora::watch::monotonic_ms();
            watch.next_recheck = now + watch.recheck_ms;
            const std::uint64_t settle = pelmora::watch::settle_ms(*watch.source);
            watch.settle_at = settle != 0 ? now + settle : 0;
            if (changed(watch)) return PELMORA_WATCH_CHANGED;
            break;
        }
        case Signal::timed_out:
            if (!recheck_first) return PELMORA_WATCH_TIMED_OUT;
            break;
        case Signal::ignored:
        case Signal::interrupted: break;
        case Signal::woken:
        case Signal::failed: return PELMORA_WATCH_FAILED;
        }
        if (bounded && pelmora::watch::monotonic_ms() >= deadline) return PELMORA_WATCH_TIMED_OUT;
    }
}

}  // namespace

pelmora::watch::Source* pelmora::watch::source_of(PelmoraWatch* watch) { return watch == nullptr ? nullptr : watch->source; }

extern "C" PelmoraWatch* PELMORA_CALL PelmoraOpenWatch(const PelmoraWatchOptions* options)
{
    if (options != nullptr && options->size < sizeof(PelmoraWatchOptions)) return nullptr;
    auto* watch = new (std::nothrow) PelmoraWatch;
    if (watch == nullptr) return nullptr;
    if (options != nullptr && options->recheck_ms != 0) watch->recheck_ms = options->recheck_ms;
    // The source first, so that no change can fall between the first
    // readings and the first signal.
    watch->source = pelmora::watch::open_source();
    if (watch->source == nullptr) {
        delete watch;
        return nullptr;
    }
    watch->have_marks = pelmora::watch::read_marks(watch->marks);
    watch->next_recheck = pelmora::watch::monotonic_ms() + watch->recheck_ms;
    return watch;
}

extern "C" int PELMORA_CALL PelmoraWaitWatch(PelmoraWatch* watch, int timeout_ms)
{
    if (watch == nullptr || timeout_ms < PELMORA_WAIT_FOREVER) return PELMORA_WATCH_FAILED;
    watch->holders.fetch_add(1, std::memory_order_acq_rel);
    int result = PELMORA_WATCH_FAILED;
    if (!watch->waiting.exchange(true, std::memory_order_acq_rel)) {
        result = wait_for_change(*watch, timeout_ms);
        watch->waiting.store(false, std::memory_order_release);
    }
    leave(watch);
    return result;
}

extern "C" void PELMORA_CALL PelmoraCloseWatch(PelmoraWatch* watch)
{
    if (watch == nullptr || watch->closing.exchange(true, std::memory_order_acq_rel)) return;
    pelmora::watch::wake_source(*watch->source);
    leave(watch);
}
