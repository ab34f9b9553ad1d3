// The watch's seam between what both systems share and what each system's
// source of change signals does.
//
// watch.cpp, the same on both systems, owns the public calls: the count of
// holders that lets a close meet a wait under way, the deadlines, and the
// readings (changes.h) taken on each signal and at each recheck and compared
// with the last. A source only says that something may have changed; it
// never decides whether it did. Each system has its own source, as the two
// share no way of being told:
//   Linux   platform/linux/watch_source.cpp: the kernel's power-supply
//           uevents on sysfs, inotify on any other tree; an eventfd wakes it.
//   Windows src/watch/watch_windows.cpp: the battery class's waiting status
//           request on every battery at once; an event wakes it.
// Neither starts a thread or keeps a timer: a source waits only inside
// wait_source, on the caller's thread.
#pragma once

#include <cstdint>

struct PelmoraWatch;

namespace pelmora::watch {

struct Source;

// A source over the batteries as they are now; null when none can be had.
Source* open_source();
// Gives back everything the source holds. No wait may be under way.
void close_source(Source* source);

enum class Signal {
    activity,     // something may have changed: read and compare
    ignored,      // something arrived that cannot be a change (another
                  // device's uevent, a forged one): wait on
    timed_out,    // nothing arrived within the timeout
    interrupted,  // a signal cut the wait short; wait again for the rest
    woken,        // wake_source was called
    failed,       // the source cannot wait any more
};

// Waits up to timeout_ms (-1: without bound) and consumes whatever arrived,
// so that changes arriving together give one activity.
Signal wait_source(Source& source, int timeout_ms);

// Makes the wait under way, and every later one, return woken. Any thread.
void wake_source(Source& source);

// How long after a signal a driver may still answer with the figures it
// had before it, from a cache of its own (the ACPI battery's cache_time):
// the watch reads once more when that has run out. 0 where no driver
// caches.
std::uint64_t settle_ms(const Source& source);

// What a host's own loop waits for: the descriptor on Linux, the HANDLE on
// Windows.
std::intptr_t ready_object(Source& source);

// An open watch's source, held for the length of a call that asks the
// source something (its ready object, whether it only polls): a close on
// another thread then leaves the source to the end of that call. Empty for
// a null or closed watch, and for one opened before this process was forked
// from its parent.
class HeldSource {
public:
    explicit HeldSource(PelmoraWatch* handle);
    ~HeldSource();
    HeldSource(const HeldSource&) = delete;
    HeldSource& operator=(const HeldSource&) = delete;
    Source* get() const;

private:
    PelmoraWatch* watch_;
};

// Whether the source was opened by this process: a child that fork made
// has a copy whose descriptors are its parent's (the same queue, the same
// wake), so it may neither wait on it nor wake it; it may only close it.
bool opened_here(const Source& source);

// The table of open watches (watch.cpp), locked across a fork by a system
// that has one, so that the child's copy is never caught half changed.
void lock_table();
void unlock_table();

// Milliseconds on a clock that never goes back (no system call on Linux,
// where the C library reads it from the vDSO).
std::uint64_t monotonic_ms();

}  // namespace pelmora::watch
