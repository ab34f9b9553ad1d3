/*
 * Failures sit in a flat array whose first `used` slots are live, searched linearly by entry name
 * and attribute. note_failure asks /proc for the directory's path and looks up the error's text
 * before taking the lock, then overwrites the matching slot or appends one. find_failure copies a
 * slot out under the same lock, so it sees none half written. Switching recording either way
 * empties the table, so look failures up before turning it off.
 */
#include "diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace layer {
namespace {

// More than two batteries' worth of attributes, each once.
constexpr std::size_t kSlots = 96;

std::atomic<bool> recording{false};
std::mutex table_lock;
AttributeFailure table[kSlots];
std::size_t used = 0;

// Copies `text` after what `out` holds (from `at`), cut to fit; the end.
std::size_t put(char* out, std::size_t room, std::size_t at, const char* text)
{
    // `at` must be at most room - 1, as put's own result is, or the subtraction wraps. With room
    // 64 and `at` 60, at most 3 characters fit.
    const std::size_t length = std::min(std::strlen(text), room - 1 - at);
    std::memcpy(out + at, text, length);
    out[at + length] = '\0';
    return at + length;
}
void copy(char* out, std::size_t room, const char* text) { put(out, room, 0, text); }

}  // namespace

void record_failures(bool on)
{
    std::lock_guard<std::mutex> hold(table_lock);
    used = 0;
    recording.store(on, std::memory_order_release);
}

bool recording_failures() { return recording.load(std::memory_order_acquire); }

bool find_failure(const char* entry, const char* attribute, AttributeFailure& failure)
{
    std::lock_guard<std::mutex> hold(table_lock);
    for (std::size_t i = 0; i < used; ++i) {
        if (std::strcmp(table[i].entry, entry) == 0 && std::strcmp(table[i].attribute, attribute) == 0) {
            failure = table[i];
            return true;
        }
    }
    return false;
}

void note_failure(int dirfd, const char* file, const char* attribute, int error, const char* reason)
{
    if (!recording.load(std::memory_order_acquire)) return;
    const int saved = errno;
    // The entry's directory as the kernel names it, from its descriptor.
    char link[32], directory[sizeof(AttributeFailure::file)];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", dirfd);
    // readlink writes no terminator, so one byte is kept back for it.
    const ssize_t length = readlink(link, directory, sizeof(directory) - 1);
    if (length > 0) directory[length] = '\0';
    else copy(directory, sizeof(directory), "?");
    char message[sizeof(AttributeFailure::reason)];
    if (error != 0) reason = strerror_r(error, message, sizeof(message));  // GNU's: returns the text
    const char* slash = std::strrchr(directory, '/');
    const char* name = slash != nullptr ? slash + 1 : directory;

    std::lock_guard<std::mutex> hold(table_lock);
    // Asked again under the lock: recording may have stopped since the first look, and the table
    // must then stay empty.
    if (recording.load(std::memory_order_relaxed)) {
        std::size_t slot = 0;
        while (slot < used && (std::strcmp(table[slot].entry, name) != 0 || std::strcmp(table[slot].attribute, attribute) != 0)) {
            ++slot;
        }
        // When 96 other pairs fill the table, the search ends at 96 and a new failure is dropped;
        // known pairs still update.
        if (slot < kSlots) {
            AttributeFailure& f = table[slot];
            copy(f.entry, sizeof(f.entry), name);
            copy(f.attribute, sizeof(f.attribute), attribute);
            put(f.file, sizeof(f.file), put(f.file, sizeof(f.file), put(f.file, sizeof(f.file), 0, directory), "/"), file);
            copy(f.reason, sizeof(f.reason), reason);
            if (slot == used) ++used;
        }
    }
    errno = saved;
}

}  // namespace layer
