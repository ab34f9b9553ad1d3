// The public watch calls, the same on both systems over each system's
// source (watch.h).
#include <atomic>
#include <climits>
#include <cstdint>
#include <new>
#include <unordered_map>

#include "Pelmora.h"
#include "platform.h"
#include "watch/changes.h"
#include "watch/watch.h"

using pelmora::watch::Marks;
using pelmora::watch::Signal;

struct PelmoraWatch {
    // One for the open watch and one for each call under way on it: the
    // last to leave frees it, so a close never pulls the source from under
    // a wait. Taken only under the table's lock while the watch is listed
    // there (below), so none is taken once the close has begun.
    std::atomic<int> holders{1};
    std::atomic<bool> waiting{false};
    std::uintptr_t handle = 0;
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

// The open watches, by the handle the host holds. A handle is a number
// never given twice, not the watch's address, and every call looks it up
// here before it touches the watch: a call that comes late (a wait that
// enters while another thread closes) finds nothing and fails, where with
// the address it would read memory the close gave back, or a newer watch
// that the allocator put there.
struct Table {
    pelmora::Lock lock;
    std::unordered_map<std::uintptr_t, PelmoraWatch*> open;
    std::uintptr_t last = 0;
};

// Never destroyed, so that a call during the process's exit still finds it.
Table& table()
{
    static auto* watches = new Table;
    return *watches;
}

PelmoraWatch* handle_of(const PelmoraWatch* watch) { return reinterpret_cast<PelmoraWatch*>(watch->handle); }

// Lists a new watch under a handle of its own; false when there is no room.
bool list(PelmoraWatch* watch)
{
    Table& watches = table();
    std::lock_guard<pelmora::Lock> guard(watches.lock);
    do {
        ++watches.last;
    } while (watches.last == 0 || watches.open.count(watches.last) != 0);
    try {
        watches.open.emplace(watches.last, watch);
    } catch (...) {
        return false;
    }
    watch->handle = watches.last;
    return true;
}

// The watch a handle names, with a holder more; null when none is open
// under it, or it was opened before this process was forked from its
// parent (the child's copy shares the parent's queue: what it read the
// parent would miss).
PelmoraWatch* hold(PelmoraWatch* handle)
{
    Table& watches = table();
    std::lock_guard<pelmora::Lock> guard(watches.lock);
    const auto found = watches.open.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == watches.open.end()) return nullptr;
    if (!pelmora::watch::opened_here(*found->second->source)) {
        OutputDebugStringA("watch: opened by the parent process, which takes its signals; a child may only close it\n");
        return nullptr;
    }
    found->second->holders.fetch_add(1, std::memory_order_relaxed);
    return found->second;
}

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

pelmora::watch::HeldSource::HeldSource(PelmoraWatch* handle) : watch_(handle == nullptr ? nullptr : hold(handle)) {}

pelmora::watch::HeldSource::~HeldSource()
{
    if (watch_ != nullptr) leave(watch_);
}

pelmora::watch::Source* pelmora::watch::HeldSource::get() const { return watch_ == nullptr ? nullptr : watch_->source; }

void pelmora::watch::lock_table() { table().lock.lock(); }
void pelmora::watch::unlock_table() { table().lock.unlock(); }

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
    // Listed whole, last.
    if (!list(watch)) {
        pelmora::watch::close_source(watch->source);
        delete watch;
        return nullptr;
    }
    return handle_of(watch);
}

extern "C" int PELMORA_CALL PelmoraWaitWatch(PelmoraWatch* handle, int timeout_ms)
{
    if (handle == nullptr || timeout_ms < PELMORA_WAIT_FOREVER) return PELMORA_WATCH_FAILED;
    PelmoraWatch* const watch = hold(handle);
    if (watch == nullptr) return PELMORA_WATCH_FAILED;
    int result = PELMORA_WATCH_FAILED;
    if (!watch->waiting.exchange(true, std::memory_order_acq_rel)) {
        result = wait_for_change(*watch, timeout_ms);
        watch->waiting.store(false, std::memory_order_release);
    }
    leave(watch);
    return result;
}

extern "C" void PELMORA_CALL PelmoraCloseWatch(PelmoraWatch* handle)
{
    if (handle == nullptr) return;
    PelmoraWatch* watch = nullptr;
    {
        Table& watches = table();
        std::lock_guard<pelmora::Lock> guard(watches.lock);
        const auto found = watches.open.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == watches.open.end()) return;
        watch = found->second;
        watches.open.erase(found);
    }
    // Unlisted, it gains no holder: the holders it has are the open watch's
    // and the calls under way, and the last of them frees it. The wake ends
    // the wait under way, and any a holder begins after it.
    if (!pelmora::watch::opened_here(*watch->source)) {
        // A forked child's copy: the parent's threads that held it are not
        // in this process, and a wake would end the parent's wait (the two
        // share the wake's descriptor). Only the child's descriptors go.
        pelmora::watch::close_source(watch->source);
        delete watch;
        return;
    }
    pelmora::watch::wake_source(*watch->source);
    leave(watch);
}
