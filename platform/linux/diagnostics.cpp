/*
 * Remembers why attribute reads failed and lets a host ask, figure by figure, which attributes
 * were involved and what stopped them. Failures go into one table, keyed by entry and attribute
 * name. A host query turns a figure and an index into an attribute name through a constant table,
 * then looks up that name under the battery's. The failure table is shared by all threads under
 * one mutex, with an atomic flag beside it so that the off state costs no lock. Recording has to
 * be on before the reads whose failures are wanted, and switching it either way empties the table.
 */
#include "diagnostics.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "PelmoraLinux.h"
#include "attributes.h"
#include "read_errors.h"

namespace layer {
namespace {

// More than two batteries' worth of attributes, each once.
constexpr std::size_t kSlots = 96;

std::atomic<bool> recording{false};
std::mutex table_lock;
AttributeFailure table[kSlots];
// Slots below this hold records; resetting it to 0 is enough to empty the table, as nothing reads
// past it.
std::size_t used = 0;

// Copies `text` after what `out` holds (from `at`), cut to fit; the end.
std::size_t put(char* out, std::size_t room, std::size_t at, const char* text)
{
    // `at` must be at most room - 1, or the unsigned subtraction wraps. The returned end keeps to
    // that, so calls can be chained: with room 96, a text of 120 is cut to 95 and the end is 95.
    const std::size_t length = std::min(std::strlen(text), room - 1 - at);
    std::memcpy(out + at, text, length);
    out[at + length] = '\0';
    return at + length;
}
void copy(char* out, std::size_t room, const char* text) { put(out, room, 0, text); }

}  // namespace

void record_failures(bool on)
{
    // The flag changes under the lock, so a thread already inside note_failure cannot add a record
    // after the table was emptied by a stop.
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
    // readlink below may overwrite errno, which the caller may still want after noting the
    // failure.
    const int saved = errno;
    // The entry's directory as the kernel names it, from its descriptor.
    char link[32], directory[sizeof(AttributeFailure::file)];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", dirfd);
    const ssize_t length = readlink(link, directory, sizeof(directory) - 1);
    // readlink writes no terminator, hence the byte kept spare above. The fallback "?" has no
    // slash, so it becomes the entry name too.
    if (length > 0) directory[length] = '\0';
    else copy(directory, sizeof(directory), "?");
    char message[sizeof(AttributeFailure::reason)];
    if (error != 0) reason = strerror_r(error, message, sizeof(message));  // GNU's: returns the text
    // The last component is the key a host's battery name must equal: "/t/BAT0" gives "BAT0".
    const char* slash = std::strrchr(directory, '/');
    const char* name = slash != nullptr ? slash + 1 : directory;

    std::lock_guard<std::mutex> hold(table_lock);
    // Asked again because recording may have stopped since the first check; relaxed is enough, as
    // the flag is written under this same lock.
    if (recording.load(std::memory_order_relaxed)) {
        std::size_t slot = 0;
        // Stops at the pair's own slot, else at `used`. In a full table a known pair is still
        // updated, while a new one is dropped.
        while (slot < used && (std::strcmp(table[slot].entry, name) != 0 || std::strcmp(table[slot].attribute, attribute) != 0)) {
            ++slot;
        }
        if (slot < kSlots) {
            AttributeFailure& f = table[slot];
            copy(f.entry, sizeof(f.entry), name);
            copy(f.attribute, sizeof(f.attribute), attribute);
            // The innermost call runs first: "/t/BAT0" ends at 7, "/" at 8, "uevent" at 14.
            put(f.file, sizeof(f.file), put(f.file, sizeof(f.file), put(f.file, sizeof(f.file), 0, directory), "/"), file);
            copy(f.reason, sizeof(f.reason), reason);
            if (slot == used) ++used;
        }
    }
    errno = saved;
}

namespace {

// A figure read from attributes: the ones it comes from, in the order the
// layer's requests try them (charge figures need a design voltage too).
constexpr std::size_t kMostAttributes = 6;
struct FigureSource {
    unsigned figure;
    Attribute attributes[kMostAttributes];
    std::size_t count;
};

constexpr FigureSource source(unsigned figure, std::initializer_list<Attribute> attributes)
{
    FigureSource s{figure, {}, attributes.size()};
    std::size_t i = 0;
    for (const Attribute a : attributes) s.attributes[i++] = a;  // more than kMostAttributes does not build
    return s;
}

using A = Attribute;
// A host's index is a position in these lists, so reordering one changes what it is told. For the
// rate, 0 is power_now, 2 is status and 3 is past the end.
constexpr FigureSource kSources[] = {
    source(PELMORA_FIGURE_DEVICE_NAME, {A::model_name}),
    source(PELMORA_FIGURE_MANUFACTURER, {A::manufacturer}),
    source(PELMORA_FIGURE_SERIAL_NUMBER, {A::serial_number}),
    source(PELMORA_FIGURE_CHEMISTRY, {A::technology}),
    source(PELMORA_FIGURE_MANUFACTURE_DATE, {A::manufacture_year, A::manufacture_month, A::manufacture_day}),
    source(PELMORA_FIGURE_DESIGN_CAPACITY,
           {A::energy_full_design, A::charge_full_design, A::voltage_min_design, A::voltage_max_design}),
    source(PELMORA_FIGURE_FULL_CHARGE_CAPACITY, {A::energy_full, A::charge_full, A::energy_full_design,
                                                 A::charge_full_design, A::voltage_min_design, A::voltage_max_design}),
    source(PELMORA_FIGURE_REMAINING_CAPACITY,
           {A::energy_now, A::charge_now, A::capacity, A::voltage_min_design, A::voltage_max_design}),
    source(PELMORA_FIGURE_VOLTAGE, {A::voltage_now}),
    source(PELMORA_FIGURE_RATE, {A::power_now, A::current_now, A::status}),
    source(PELMORA_FIGURE_CYCLE_COUNT, {A::cycle_count}),
    source(PELMORA_FIGURE_TEMPERATURE, {A::temp}),
    // The kernel's own figures, beyond the battery class.
    source(PELMORA_FIGURE_MEASURED_CURRENT, {A::current_now}),
    source(PELMORA_FIGURE_CAPACITY_LEVEL, {A::capacity_level}),
    source(PELMORA_FIGURE_KERNEL_HEALTH, {A::health}),
    source(PELMORA_FIGURE_CHARGE_START, {A::charge_control_start_threshold}),
    source(PELMORA_FIGURE_CHARGE_END, {A::charge_control_end_threshold}),
    source(PELMORA_FIGURE_CHARGE_BEHAVIOUR, {A::charge_behaviour}),
};

const FigureSource* source_of(unsigned figure)
{
    for (const FigureSource& s : kSources) {
        if (s.figure == figure) return &s;
    }
    return nullptr;
}

bool sound_record(const PelmoraFigureFailure* failure)
{
    // A record larger than this build's passes, but only the first sizeof(*failure) bytes are ever
    // written.
    return failure != nullptr && failure->size >= sizeof(*failure) && failure->size <= 4096 &&
           failure->size % alignof(PelmoraFigureFailure) == 0;
}

}  // namespace
}  // namespace layer

extern "C" void PELMORA_CALL PelmoraRecordFailures(bool on) { layer::record_failures(on); }

extern "C" int PELMORA_CALL PelmoraGetFigureFailure(const char* battery, unsigned int figure, unsigned int index,
                                                    PelmoraFigureFailure* failure)
{
    using namespace layer;
    if (battery == nullptr || !sound_record(failure)) return PELMORA_FAILURE_BAD_ARGUMENT;
    const FigureSource* s = source_of(figure);
    if (s == nullptr) return PELMORA_FAILURE_BAD_ARGUMENT;
    const unsigned size = failure->size;
    // Clearing wipes the caller's size as well, so it is put back. Past the end, the strings
    // therefore come back empty.
    std::memset(static_cast<void*>(failure), 0, sizeof(*failure));
    failure->size = size;
    if (index >= s->count) return PELMORA_FAILURE_END;
    const char* name = attribute_name(s->attributes[index]);
    copy(failure->attribute, sizeof(failure->attribute), name);
    AttributeFailure recorded;
    // Here the attribute name is already filled in, with file and reason left empty.
    if (!find_failure(battery, name, recorded)) return PELMORA_FAILURE_NONE;
    copy(failure->file, sizeof(failure->file), recorded.file);
    copy(failure->reason, sizeof(failure->reason), recorded.reason);
    return PELMORA_FAILURE_RECORDED;
}
