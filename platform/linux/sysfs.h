// Reading power-supply entries: attribute files and uevent records, entry
// kinds, the batteries listed, the line. The table of entries: entries.h.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "layer.h"

namespace layer {

// Errors met while a request reads the tree. A file that is not there, or
// that the driver does not report, is an absent attribute; any other error
// (EACCES, EMFILE, EIO) means what is there could not be read, and the
// request fails with it instead of answering as if the attribute were
// missing. A request opens one ReadErrors and asks it at the end.
//
// The first error of the request under way on this thread (0: none), kept
// here so that the few lines each request spends on it are inlined.
inline thread_local int request_error = 0;
class ReadErrors {
public:
    ReadErrors() : outer_(request_error) { request_error = 0; }
    ~ReadErrors() { request_error = outer_; }
    ReadErrors(const ReadErrors&) = delete;
    ReadErrors& operator=(const ReadErrors&) = delete;
    bool failed() const { return request_error != 0; }
    // The first errno met; 0 for none.
    int error() const { return request_error; }
    // The first error, as GetLastError and as an NTSTATUS give it.
    DWORD win32_error() const;
    NTSTATUS status() const;

private:
    int outer_;
};
// Whether a failed open or read with `error` means the file is not there.
bool means_absent(int error);
// Records `error` for the request under way, unless it means absence.
void note_read_error(int error);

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

// ---- uevent records ---------------------------------------------------------
// The kernel builds a uevent in a 2 KiB buffer (UEVENT_BUFFER_SIZE,
// include/linux/kobject.h) and shows it in a page; anything longer is no
// record of ours.
constexpr std::size_t kRecordMax = 4096;

enum class RecordRead {
    record,  // a record with its POWER_SUPPLY_NAME line
    files,   // no usable record: missing, empty (the kernel leaves it empty
             // when its buffer overflows), without a name line, or failing
             // (one failing property fails the whole read); use the files
    gone,    // ENODEV: the device behind the descriptor was removed
};

// Whether the entry behind a held directory is gone (its `type` file is).
bool entry_gone(int dirfd);

// One pread at offset 0 of a held uevent descriptor (-1: none) into buf
// (kRecordMax bytes). On sysfs a read at offset 0 runs the driver's show()
// again ("If userspace seeks back to zero or does a pread(2) with an offset
// of '0' the show() method will be called again", Documentation/filesystems/
// sysfs.rst), so the record is fresh.
RecordRead read_record(int uevent_fd, char* buf, long& length);

// A held uevent descriptor of the entry behind `dirfd`: opened without
// following links or blocking, close-on-exec, a regular file; -1 when there
// is none (or it cannot be opened: the files serve then). Its file's
// identity into `identity`, when given, from the check that it is a file.
struct FileIdentity;
int open_record(int dirfd, FileIdentity* identity = nullptr);

// Whether the descriptor is on sysfs, where a held descriptor always reads
// the device's present record. On any other file system (a captured tree) a
// file replaced by rename or removed keeps reading its old contents through
// a held descriptor, so such descriptors are checked before each read (one
// stat of the entry's uevent by name) and opened again once it is another.
bool on_sysfs(int fd);
// The identity of a held uevent file (0, 0: not learnt yet).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
// For a descriptor not on sysfs: opens the entry's uevent again when the
// file at its name is not the held one (removed, replaced, or moved aside
// and another put in its place); the descriptor to read (possibly -1).
int refresh_record(int dirfd, int uevent_fd, FileIdentity& held);

// "BAT2" before "BAT10": digit runs compare by value.
bool natural_less(std::string_view a, std::string_view b);

enum class Kind { battery, external_power, other };

// A battery is the computer's own when its scope is not "Device" (a mouse's
// or keyboard's); external power is Mains, USB, USB_* or Wireless, also not
// of Device scope.
Kind entry_kind(const Entry& entry);

// The root directory; -1 when it cannot be opened (noted as a read error
// unless it does not exist).
int open_root(const std::string& path);
// One entry of the root, opened as a directory; -1 when it cannot be.
int open_entry(int rootfd, const char* name);

// Whether a device path can carry the entry name: `#` separates the path's
// parts, and the name must be one directory's.
bool fits_device_path(std::string_view name);

// The computer's battery entries in natural order; false when the tree
// cannot be read (a missing root is an empty tree).
bool list_batteries(std::vector<std::string>& names);

// Battery charge state, from `status`.
enum class ChargeState { unknown, charging, discharging, full, not_charging };
ChargeState read_charge_state(const Entry& entry);

// External power, over the whole tree: online or offline when an external
// power entry (or, lacking one, a battery's state) tells, else unknown.
enum class LinePower { offline, online, unknown };

struct LineEvidence {
    bool have_external = false;
    bool external_online = false;
    bool battery_says_online = false;
    bool battery_says_offline = false;
    void add_external(const Entry& entry);
    void add_battery(ChargeState state);
    LinePower line() const;
};

// The line over the whole tree, for a request on the battery entry `self`
// whose state the caller has read already. Reads the external supplies as
// last listed (batteries only where there is none), without listing again:
// a status request costs a read per supply, not a walk of the tree.
LinePower read_line_power(const char* self, ChargeState self_state);

}  // namespace layer
