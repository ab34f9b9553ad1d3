// Reading power-supply entries: attribute files, entry kinds, the listing.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "layer.h"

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
    X(manufacture_day)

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

// A decimal integer attribute (surrounding blanks allowed); nothing when
// missing, unreadable, not a number or beyond 64 bits.
std::optional<std::int64_t> parse_number(const char* text, long length);
std::optional<std::int64_t> read_number(const Entry& entry, Attribute which);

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
// is none (or it cannot be opened: the files serve then).
int open_record(int dirfd);

// Whether the descriptor is on sysfs, where a held descriptor always reads
// the device's present record. On any other file system (a captured tree) a
// file replaced by rename or removed keeps reading its old contents through
// a held descriptor, so such descriptors are checked with fstat before each
// read and opened again by name once their link count is 0.
bool on_sysfs(int fd);
// For a descriptor not on sysfs: opens the entry's uevent again when the
// held one was removed or replaced; the descriptor to read (possibly -1).
int refresh_record(int dirfd, int uevent_fd);

// "BAT2" before "BAT10": digit runs compare by value.
bool natural_less(std::string_view a, std::string_view b);

enum class Kind { battery, external_power, other };

// A battery is the computer's own when its scope is not "Device" (a mouse's
// or keyboard's); external power is Mains, USB, USB_* or Wireless, also not
// of Device scope.
Kind entry_kind(const Entry& entry);

// The root directory; -1 when it cannot be opened (noted as a read error
// unless it does not exist).
int open_root();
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

// ---- The entries of the tree ---------------------------------------------
// A descriptor closed when the last one using it lets it go, so no thread
// closes a number another is still reading through (or has just been given
// again by the system).
struct Descriptor {
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

// An entry's directory and uevent record, held open: by the table of
// entries, by device handles, and by any request reading through them.
struct HeldEntry {
    // `on_sysfs`: whether the directory is on sysfs. Entries listed under a
    // root take the root's answer: a sysfs link leads only within sysfs, and
    // an entry on sysfs under another root is merely checked more than needed.
    HeldEntry(int directory, int record, bool on_sysfs);
    ~HeldEntry();
    HeldEntry(const HeldEntry&) = delete;
    HeldEntry& operator=(const HeldEntry&) = delete;
    // The entry's record into buf, or which other source serves: one pread
    // of the held descriptor (on a captured tree, opened again first when
    // its file was replaced).
    RecordRead read(char* buf, long& length);

    const int dirfd;
    const bool sysfs;

private:
    std::mutex lock_;  // guards uevent_fd_ off sysfs, where it may be replaced
    int uevent_fd_;
};

// The root's entries, known by name across requests. Only battery and
// external-power entries hold descriptors (a few of each: kHeldBatteries,
// kHeldSupplies); any other entry is classified once and closed, its kind
// remembered by name and inode, as a device's type and scope never change.
struct KnownEntry {
    std::string name;
    std::uint64_t inode = 0;
    Kind kind = Kind::other;
    // Null: opened for each read. Read and replaced with std::atomic_load
    // and std::atomic_store, as readers take it without the table's lock.
    std::shared_ptr<HeldEntry> held;
    // Set when a read found the held directory gone while the name is still
    // listed (a battery swapped under the same name): the next listing opens
    // the entry again.
    std::atomic<bool> stale{false};
};
// More than any computer has of its own; a dock's or a hub's dozens of
// ports are read by opening them.
constexpr int kHeldBatteries = 8;
constexpr int kHeldSupplies = 8;

// The entries as listed, and the root they were listed under. A listing
// that changes nothing keeps the same list, so taking it costs no copy.
using KnownEntries = std::vector<std::shared_ptr<KnownEntry>>;
struct Listing {
    std::shared_ptr<Descriptor> root;
    std::shared_ptr<const KnownEntries> entries;
    const KnownEntries& all() const;
};

// The entries: listed again (one lseek and one getdents64 on the held root,
// as a rule) when `relist` or when the root never was. Entries seen for the
// first time are opened and classified, those no longer listed dropped. An
// entry whose kind cannot be read is not recorded: the error is noted and
// the caller fails. False when the root cannot be read (the error is noted,
// unless the root does not exist: an empty tree).
bool list_entries(Listing& listing, bool relist);
// Drops every descriptor the table holds (the root changed, or a test resets).
void forget_entries();
// Lets go of every descriptor the table holds but the root's, after an open
// met EMFILE or ENFILE; from then on entries are opened for each read, so a
// host short of descriptors never finds the layer holding more than before.
void give_back_descriptors();

// One read of a known entry: its record, else its files through its
// directory, held or opened for this read (and closed with it).
class EntryRead {
public:
    EntryRead(const Listing& listing, KnownEntry& known);
    ~EntryRead();
    EntryRead(const EntryRead&) = delete;
    EntryRead& operator=(const EntryRead&) = delete;
    bool gone() const { return read_ == RecordRead::gone; }
    Entry entry() const;

private:
    void read_by_name(const Listing& listing, const std::string& name);
    std::shared_ptr<HeldEntry> held_;
    int dirfd_ = -1;
    int own_dirfd_ = -1;
    int own_uevent_fd_ = -1;
    RecordRead read_ = RecordRead::files;
    long length_ = 0;
    char record_[kRecordMax];
};

// ---- Reading calls (reading_call.h) --------------------------------------
// The table's held entry of a battery of this name, when the reading call
// under way listed it; null otherwise (the caller opens the entry itself).
std::shared_ptr<HeldEntry> listed_battery(const std::string& name);

// The line over the whole tree, for a request on the battery entry `self`
// whose state the caller has read already. Reads the external supplies as
// last listed (batteries only where there is none), without listing again:
// a status request costs a read per supply, not a walk of the tree.
LinePower read_line_power(const char* self, ChargeState self_state);

}  // namespace layer
