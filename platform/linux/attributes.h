// An entry's attributes: their names, the uevent record parsed into a slot
// per attribute, the attribute files read where there is no record, and the
// numbers they give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace layer {

// sysfs never gives more than a page ("The buffer will always be PAGE_SIZE
// bytes in length", Documentation/filesystems/sysfs.rst); a longer file is
// not an attribute.
constexpr std::size_t kAttributeMax = 4096;

// Every attribute a request may read, by its sysfs name: the enumerators,
// the file names and the record's POWER_SUPPLY_<NAME> keys all come from
// this one list.
#define PELMORA_ATTRIBUTES(X) \
    X(type) \
    X(scope) \
    X(status) \
    X(online) \
    X(technology) \
    X(capacity_level) \
    X(manufacturer) \
    X(model_name) \
    X(serial_number) \
    X(present) \
    X(energy_full_design) \
    X(energy_full) \
    X(energy_now) \
    X(charge_full_design) \
    X(charge_full) \
    X(charge_now) \
    X(voltage_min_design) \
    X(voltage_max_design) \
    X(voltage_now) \
    X(power_now) \
    X(current_now) \
    X(capacity) \
    X(cycle_count) \
    X(temp) \
    X(manufacture_year) \
    X(manufacture_month) \
    X(manufacture_day) \
    X(health) \
    X(charge_control_start_threshold) \
    X(charge_control_end_threshold) \
    X(charge_behaviour)

enum class Attribute : int {
#define PELMORA_ATTRIBUTE_ENUMERATOR(name) name,
    PELMORA_ATTRIBUTES(PELMORA_ATTRIBUTE_ENUMERATOR)
#undef PELMORA_ATTRIBUTE_ENUMERATOR
    Count
};
// A request keeps one bit per attribute.
static_assert(static_cast<int>(Attribute::Count) <= 32, "attributes fit a 32-bit set");

// The attribute's file name ("energy_now").
const char* attribute_name(Attribute which);

// One entry's attributes as one request sees them: the record its `uevent`
// gave (every property as a POWER_SUPPLY_<NAME>=value line, produced by one
// call into the driver), parsed once into a slot per attribute when the
// Entry is made, or, without a usable record, its attribute files, read
// through its directory. "energy_now" means the same either way.
struct Entry {
    Entry(int directory) : dirfd(directory) {}  // files only
    // The text must outlive the Entry: the slots point into it.
    Entry(int directory, const char* text, long length);
    int dirfd;
    const char* record = nullptr;  // null: read the attribute files
    long record_length = 0;
    // Per attribute: where its value starts in the record and how long it
    // is, for those whose bit `in_record` has (the first line of each).
    std::uint32_t in_record = 0;
    std::uint16_t value_at[static_cast<int>(Attribute::Count)];
    std::uint16_t value_length[static_cast<int>(Attribute::Count)];
};

// The attribute's text without its trailing line feed, into buf (at least
// kAttributeMax bytes); its length, or -1 when missing, unreadable or longer
// than kAttributeMax.
long read_attribute(const Entry& entry, Attribute which, char* buf);
// The same without a copy: `text` points into the record where the
// attribute has a line, else at buf, which its file was read into.
long attribute_text(const Entry& entry, Attribute which, char* buf, const char*& text);

// A decimal integer attribute (surrounding blanks allowed); nothing when
// missing, unreadable, not a number or beyond 64 bits.
std::optional<std::int64_t> parse_number(const char* text, long length);
std::optional<std::int64_t> read_number(const Entry& entry, Attribute which);

// The attribute from the record's line where it has one, else from its
// file even beside a record: for the attributes a driver adds to a battery
// that is not its own (the charge limit a laptop's platform driver hangs on
// the ACPI battery), which the kernel shows as files only, never in uevent.
long added_attribute_text(const Entry& entry, Attribute which, char* buf, const char*& text);

// An attribute's file of the entry's directory by its name, as
// read_attribute reads it: for the attributes only some entries have.
long read_named_file(int dirfd, const char* name, char* buf);

// Whether the attribute reads exactly `expected`.
bool text_is(const Entry& entry, Attribute which, const char* expected);

}  // namespace layer
