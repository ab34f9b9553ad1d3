#include "sysfs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "diagnostics.h"
#include "entries.h"
#include "layer.h"
#include "reading_call.h"

namespace layer {
namespace {

// An open that a test may fail with an armed errno.
int try_open(int dirfd, const char* name, int flags)
{
    if (const int injected = injected_open_error(name)) {
        errno = injected;
        return -1;
    }
    return openat(dirfd, name, flags);
}

// An open that, when the process is out of descriptors, gives back every one
// the entries hold and tries once more: the host's own files come first.
int open_at(int dirfd, const char* name, int flags)
{
    int fd = try_open(dirfd, name, flags);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        give_back_descriptors();
        fd = try_open(dirfd, name, flags);
    }
    return fd;
}

}  // namespace

DWORD ReadErrors::win32_error() const
{
    switch (request_error) {
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EIO: return ERROR_IO_DEVICE;
    default: return ERROR_GEN_FAILURE;
    }
}

NTSTATUS ReadErrors::status() const
{
    switch (request_error) {
    case EACCES:
    case EPERM: return STATUS_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return STATUS_TOO_MANY_OPENED_FILES;
    case ENOMEM: return STATUS_NO_MEMORY;
    case EIO: return STATUS_IO_DEVICE_ERROR;
    default: return STATUS_UNSUCCESSFUL;
    }
}

bool means_absent(int error)
{
    switch (error) {
    // No such file, or something else in its place (a link not followed, a
    // directory, a FIFO or device node).
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EISDIR:
    case ENXIO:
    // The entry's device is gone (a read through a held descriptor).
    case ENODEV:
    // What power-supply drivers give for a property they cannot report
    // (drivers/power/supply/power_supply_sysfs.c passes get_property's
    // error on): the attribute is unknown, not unreadable.
    case ENODATA:
    case EINVAL:
    case EOPNOTSUPP:
    case ENOSYS: return true;
    default: return false;
    }
}

void note_read_error(int error)
{
    if (!means_absent(error) && request_error == 0) request_error = error;
}

namespace {

constexpr const char* kAttributeNames[] = {
#define PELMORA_ATTRIBUTE_NAME(name) #name,
    PELMORA_ATTRIBUTES(PELMORA_ATTRIBUTE_NAME)
#undef PELMORA_ATTRIBUTE_NAME
};

constexpr std::size_t kAttributeNameLengths[] = {
#define PELMORA_ATTRIBUTE_LENGTH(name) sizeof(#name) - 1,
    PELMORA_ATTRIBUTES(PELMORA_ATTRIBUTE_LENGTH)
#undef PELMORA_ATTRIBUTE_LENGTH
};
static_assert(sizeof(kAttributeNameLengths) / sizeof(kAttributeNameLengths[0]) == static_cast<int>(Attribute::Count));

constexpr std::size_t kLongestName = 30;  // charge_control_start_threshold

// The names in capitals, as a record's keys spell them.
struct KeyNames {
    char text[static_cast<int>(Attribute::Count)][kLongestName + 1];
};
constexpr KeyNames key_names()
{
    KeyNames keys{};
    for (int i = 0; i < static_cast<int>(Attribute::Count); ++i) {
        for (std::size_t at = 0; at < kAttributeNameLengths[i]; ++at) {
            const char c = kAttributeNames[i][at];
            keys.text[i][at] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
    }
    return keys;
}
constexpr KeyNames kKeyNames = key_names();

// A record's key as it starts a line's rest: the name in capitals and its
// `=`, so a match also ends the key where the name ends.
struct KeyLeads {
    char text[static_cast<int>(Attribute::Count)][kLongestName + 2];
    std::uint8_t length[static_cast<int>(Attribute::Count)];
};
constexpr KeyLeads key_leads()
{
    KeyLeads leads{};
    for (int i = 0; i < static_cast<int>(Attribute::Count); ++i) {
        const std::size_t length = kAttributeNameLengths[i];
        for (std::size_t at = 0; at < length; ++at) leads.text[i][at] = kKeyNames.text[i][at];
        leads.text[i][length] = '=';
        leads.length[i] = static_cast<std::uint8_t>(length + 1);
    }
    return leads;
}
constexpr KeyLeads kKeyLeads = key_leads();

// The attributes by a hash of their key's second and fifth bytes (every
// key and its `=` has five), so a line is compared with the few of its hash:
// six at most, the keys that share their first five letters (CHARG...),
// each told apart by its first word.
constexpr unsigned kKeyRows = 32;
constexpr int kMostOfOneRow = 6;
constexpr unsigned key_row(const char* lead) { return (static_cast<unsigned char>(lead[1]) + static_cast<unsigned char>(lead[4])) % kKeyRows; }
struct KeysByRow {
    std::int8_t index[kKeyRows][kMostOfOneRow + 1];
};
constexpr KeysByRow keys_by_row()
{
    KeysByRow table{};
    for (auto& row : table.index) {
        for (auto& slot : row) slot = -1;
    }
    for (int i = 0; i < static_cast<int>(Attribute::Count); ++i) {
        auto& row = table.index[key_row(kKeyLeads.text[i])];
        int k = 0;
        while (row[k] >= 0) ++k;
        // A row too full for its room is no constant: the build fails.
        if (k == kMostOfOneRow) throw "a row of keys is full";
        row[k] = static_cast<std::int8_t>(i);
    }
    return table;
}
constexpr KeysByRow kKeysByRow = keys_by_row();

std::uint64_t load8(const char* at)
{
    std::uint64_t word;
    std::memcpy(&word, at, sizeof(word));
    return word;
}
std::uint32_t load4(const char* at)
{
    std::uint32_t word;
    std::memcpy(&word, at, sizeof(word));
    return word;
}

// Whether the n bytes at a and b (5 to 32) are the same: two to four
// overlapping words, no call.
bool same_bytes(const char* a, const char* b, std::size_t n)
{
    if (n < 8) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    if (load8(a) != load8(b) || load8(a + n - 8) != load8(b + n - 8)) return false;
    if (n <= 16) return true;
    return load8(a + 8) == load8(b + 8) && (n <= 24 || load8(a + 16) == load8(b + 16));
}
static_assert(kLongestName + 1 <= 32, "same_bytes compares keys of up to 32 bytes");

// The attribute whose key and `=` start `key` (the rest of a line after
// POWER_SUPPLY_, `room` bytes to the record's end); Attribute::Count for a
// key no request reads.
Attribute attribute_of_key(const char* key, std::size_t room)
{
    if (room < 5) return Attribute::Count;
    for (const std::int8_t* candidate = kKeysByRow.index[key_row(key)]; *candidate >= 0; ++candidate) {
        const std::size_t n = kKeyLeads.length[*candidate];
        if (n <= room && same_bytes(key, kKeyLeads.text[*candidate], n)) return static_cast<Attribute>(*candidate);
    }
    return Attribute::Count;
}

// For --debug: the record has no line for the attribute (or an over-long one).
void note_missing_line(const Entry& entry, Attribute which)
{
    if (!recording_failures()) return;
    char reason[sizeof(AttributeFailure::reason)];
    std::snprintf(reason, sizeof(reason), "no POWER_SUPPLY_%s line", kKeyNames.text[static_cast<int>(which)]);
    note_failure(entry.dirfd, "uevent", kAttributeNames[static_cast<int>(which)], 0, reason);
}

long read_attribute_file(int dirfd, const char* name, char* buf)
{
    count_attribute_open();
    // A captured tree may hold anything where an attribute belongs: a FIFO
    // would block a plain open or read for ever, a link could lead anywhere.
    // Only a regular file, opened without following links, is an attribute.
    const int fd = open_at(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        note_read_error(errno);
        note_failure(dirfd, name, name, errno, nullptr);
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        note_failure(dirfd, name, name, 0, "not a regular file");
        ::close(fd);
        return -1;
    }
    // One byte more than a page tells an over-long file apart.
    std::size_t length = 0;
    char extra;
    bool too_long = false;
    for (;;) {
        const ssize_t n = length < kAttributeMax ? ::read(fd, buf + length, kAttributeMax - length)
                                                 : ::read(fd, &extra, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            note_read_error(errno);
            note_failure(dirfd, name, name, errno, nullptr);
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        if (length >= kAttributeMax) {
            too_long = true;
            break;
        }
        length += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (too_long) {
        note_failure(dirfd, name, name, 0, "longer than a page");
        return -1;
    }
    if (length > 0 && buf[length - 1] == '\n') --length;
    return static_cast<long>(length);
}

}  // namespace

const char* attribute_name(Attribute which)
{
    const int index = static_cast<int>(which);
    return index >= 0 && index < static_cast<int>(Attribute::Count) ? kAttributeNames[index] : "?";
}

// One pass over the record: each POWER_SUPPLY_<NAME>=value line's value
// into its attribute's slot (the first line of a name, as a scan would find).
// A key is matched with its `=` where it starts, so only the line's end is
// searched for.
Entry::Entry(int directory, const char* text, long length) : dirfd(directory), record(text), record_length(length)
{
    constexpr char kPrefix[] = "POWER_SUPPLY_";
    constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;
    const char* const end = text + length;
    for (const char* at = text; at < end;) {
        const std::size_t rest = static_cast<std::size_t>(end - at);
        const char* from = at;
        if (rest > kPrefixLength && load8(at) == load8(kPrefix) && load8(at + kPrefixLength - 8) == load8(kPrefix + kPrefixLength - 8)) {
            from = at + kPrefixLength;
            const Attribute which = attribute_of_key(from, rest - kPrefixLength);
            const std::uint32_t bit = 1U << static_cast<int>(which);
            if (which != Attribute::Count && (in_record & bit) == 0) {
                from += kKeyLeads.length[static_cast<int>(which)];
                const char* eol = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
                if (eol == nullptr) eol = end;
                in_record |= bit;
                value_at[static_cast<int>(which)] = static_cast<std::uint16_t>(from - text);
                value_length[static_cast<int>(which)] = static_cast<std::uint16_t>(eol - from);
                at = eol + 1;
                continue;
            }
        }
        const char* eol = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
        at = eol == nullptr ? end : eol + 1;
    }
}

long attribute_text(const Entry& entry, Attribute which, char* buf, const char*& text)
{
    text = buf;
    if (entry.record == nullptr) return read_attribute_file(entry.dirfd, attribute_name(which), buf);
    const int index = static_cast<int>(which);
    if ((entry.in_record & (1U << index)) == 0) {
        note_missing_line(entry, which);
        return -1;
    }
    text = entry.record + entry.value_at[index];
    return static_cast<long>(entry.value_length[index]);
}

long read_named_file(int dirfd, const char* name, char* buf) { return read_attribute_file(dirfd, name, buf); }

long added_attribute_text(const Entry& entry, Attribute which, char* buf, const char*& text)
{
    const int index = static_cast<int>(which);
    if (entry.record != nullptr && (entry.in_record & (1U << index)) != 0) return attribute_text(entry, which, buf, text);
    text = buf;
    return read_attribute_file(entry.dirfd, attribute_name(which), buf);
}

long read_attribute(const Entry& entry, Attribute which, char* buf)
{
    const char* text;
    const long length = attribute_text(entry, which, buf, text);
    if (length > 0 && text != buf) std::memcpy(buf, text, static_cast<std::size_t>(length));
    return length;
}

// Whether the entry behind a held directory is gone. On sysfs a removed
// device's directory keeps its links, but its attributes go with it: a name
// looked up through the held directory gives ENOENT (fs/kernfs/dir.c,
// kernfs_iop_lookup finds no active node) and a descriptor held open gives
// ENODEV (fs/kernfs/file.c, kernfs_fop_read_iter). A captured tree shows the
// same when its files are removed while the directory stays. Every entry has
// `type`, so its absence tells. Only asked when `present` is missing, which
// alone would look like a battery without that file.
bool entry_gone(int dirfd)
{
    struct stat info;
    if (fstatat(dirfd, "type", &info, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (errno == ENOENT || errno == ENODEV) return true;
    note_read_error(errno);
    return false;
}

RecordRead read_record(int uevent_fd, char* buf, long& length)
{
    if (uevent_fd < 0) return RecordRead::files;
    count_record_read();
    ssize_t n;
    do {
        n = ::pread(uevent_fd, buf, kRecordMax, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == ENODEV ? RecordRead::gone : RecordRead::files;
    if (n == 0 || static_cast<std::size_t>(n) >= kRecordMax) return RecordRead::files;
    length = static_cast<long>(n);
    const std::string_view record(buf, static_cast<std::size_t>(n));
    // The kernel writes the name first: a compare of known length, inlined.
    constexpr char kName[] = "POWER_SUPPLY_NAME=";
    const bool named = (n >= 18 && std::memcmp(buf, kName, sizeof(kName) - 1) == 0) ||
                       record.find("\nPOWER_SUPPLY_NAME=") != std::string_view::npos;
    return named ? RecordRead::record : RecordRead::files;
}

int open_record(int dirfd, FileIdentity* identity)
{
    const int fd = open_at(dirfd, "uevent", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    if (identity != nullptr) *identity = {info.st_dev, info.st_ino};
    return fd;
}

namespace {

// The file system's magic (include/uapi/linux/magic.h); 0 when unknown.
std::uint32_t file_system_of(int fd)
{
    struct statfs info;
    return fstatfs(fd, &info) == 0 ? static_cast<std::uint32_t>(info.f_type) : 0;
}

}  // namespace

bool on_sysfs(int fd) { return file_system_of(fd) == 0x62656572 || test_tree_is_sysfs(fd); }

int refresh_record(int dirfd, int uevent_fd, FileIdentity& held)
{
    // The file at the entry's name must be the one held: a file moved aside
    // is still linked, so its link count tells nothing. Its identity is
    // learnt when it is opened, or else from the descriptor itself, once.
    struct stat info;
    if (uevent_fd >= 0 && held.inode == 0 && fstat(uevent_fd, &info) == 0) held = {info.st_dev, info.st_ino};
    if (uevent_fd >= 0 && fstatat(dirfd, "uevent", &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == held.device &&
        info.st_ino == held.inode) {
        return uevent_fd;
    }
    if (uevent_fd >= 0) ::close(uevent_fd);
    held = {};
    return open_record(dirfd, &held);
}

namespace {

// Plain ASCII tests: the C library's consult the locale, a call per byte.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

// The eight bytes at `at` read as eight decimal digits, when they are: one
// load and three multiplications instead of a loop (little-endian only).
bool eight_digits(const char* at, std::uint32_t& value)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint64_t word = load8(at) - 0x3030303030303030ULL;
    // A byte past 9 passes 0x7F once 0x76 is added, one below '0' borrows
    // to 0x80 or more; no carry crosses a byte that is not flagged itself.
    if (((word | (word + 0x7676767676767676ULL)) & 0x8080808080808080ULL) != 0) return false;
    word = word * 10 + (word >> 8);
    word = (((word & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((word >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >> 32;
    value = static_cast<std::uint32_t>(word);
    return true;
#else
    (void)at;
    (void)value;
    return false;
#endif
}

}  // namespace

std::optional<std::int64_t> parse_number(const char* text, long length)
{
    long i = 0;
    while (i < length && is_blank(text[i])) ++i;
    bool negative = false;
    if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i >= length || !is_digit(text[i])) return std::nullopt;
    std::uint64_t magnitude = 0;
    // Sixteen digits cannot pass 64 bits: they go eight at a time, unchecked.
    std::uint32_t eight;
    for (int chunk = 0; chunk < 2 && length - i >= 8 && eight_digits(text + i, eight); ++chunk, i += 8) {
        magnitude = magnitude * 100000000 + eight;
    }
    for (; i < length && is_digit(text[i]); ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Past 64 bits: no division per digit, one compare against the
        // largest magnitude that may take one more digit.
        constexpr std::uint64_t kRoom = UINT64_MAX / 10;
        if (magnitude > kRoom || (magnitude == kRoom && digit > UINT64_MAX % 10)) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    while (i < length && is_blank(text[i])) ++i;
    if (i != length) return std::nullopt;
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
    if (magnitude > limit) return std::nullopt;
    if (negative) return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> read_number(const Entry& entry, Attribute which)
{
    // A record's value is parsed where it lies; only a file needs the room.
    char buf[kAttributeMax];
    const char* text;
    const long length = attribute_text(entry, which, buf, text);
    if (length < 0) return std::nullopt;
    const auto number = parse_number(text, length);
    if (!number) {
        const char* name = attribute_name(which);
        note_failure(entry.dirfd, entry.record != nullptr ? "uevent" : name, name, 0, "not a whole number");
    }
    return number;
}

bool text_is(const Entry& entry, Attribute which, const char* expected)
{
    char buf[kAttributeMax];
    const char* text;
    const long length = attribute_text(entry, which, buf, text);
    return length >= 0 && static_cast<std::size_t>(length) == std::strlen(expected) &&
           std::memcmp(text, expected, static_cast<std::size_t>(length)) == 0;
}

bool natural_less(std::string_view a, std::string_view b)
{
    // Most names compared are the same, or differ where no digit run is:
    // then the first byte that differs (or the shorter name) decides.
    const std::size_t shorter = std::min(a.size(), b.size());
    std::size_t k = 0;
    while (k < shorter && a[k] == b[k]) ++k;
    if (k == a.size() && k == b.size()) return false;
    if ((k == 0 || !is_digit(a[k - 1])) && (k == a.size() || !is_digit(a[k])) && (k == b.size() || !is_digit(b[k]))) {
        if (k == a.size()) return k < b.size();
        if (k == b.size()) return false;
        return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]);
    }
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digit_a = is_digit(a[i]);
        const bool digit_b = is_digit(b[j]);
        if (digit_a && digit_b) {
            std::size_t end_a = i, end_b = j;
            while (end_a < a.size() && a[end_a] == '0') ++end_a;
            while (end_b < b.size() && b[end_b] == '0') ++end_b;
            std::size_t start_a = end_a, start_b = end_b;
            while (end_a < a.size() && is_digit(a[end_a])) ++end_a;
            while (end_b < b.size() && is_digit(b[end_b])) ++end_b;
            const std::size_t len_a = end_a - start_a, len_b = end_b - start_b;
            if (len_a != len_b) return len_a < len_b;
            const int order = a.compare(start_a, len_a, b, start_b, len_b);
            if (order != 0) return order < 0;
            i = end_a;
            j = end_b;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
    return a < b;  // equal up to leading zeros: any fixed order
}

Kind entry_kind(const Entry& entry)
{
    char type[kAttributeMax];
    const char* text;
    long length = attribute_text(entry, Attribute::type, type, text);
    // Kernels before 5.x leave the type out of the record; its file tells.
    if (length < 0 && entry.record != nullptr) {
        text = type;
        length = read_attribute_file(entry.dirfd, "type", type);
    }
    if (length < 0) return Kind::other;
    const std::string_view kind(text, static_cast<std::size_t>(length));
    const bool battery = kind == "Battery";
    const bool external = kind == "Mains" || kind == "USB" || kind.substr(0, 4) == "USB_" || kind == "Wireless";
    if (!battery && !external) return Kind::other;
    if (text_is(entry, Attribute::scope, "Device")) return Kind::other;
    return battery ? Kind::battery : Kind::external_power;
}

int open_root(const std::string& path)
{
    count_directory_open();
    const int fd = open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) note_read_error(errno);
    return fd;
}

int open_entry(int rootfd, const char* name)
{
    count_directory_open();
    // Entries are links to device directories on sysfs, so links are
    // followed here; O_DIRECTORY refuses a FIFO before it could block.
    const int fd = open_at(rootfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) note_read_error(errno);
    return fd;
}

bool fits_device_path(std::string_view name)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    // One pass over the name (find_first_of searches the set once per byte).
    for (const char c : name) {
        if (c == '/' || c == '\\' || c == '#') return false;
    }
    return true;
}

bool list_batteries(std::vector<std::string>& names)
{
    names.clear();
    Listing listing;
    if (!list_entries(listing, true)) return false;
    for (const auto& entry : listing.all()) {
        // A name the device path cannot carry could never be opened through
        // it, so it takes no slot.
        if (entry->kind == Kind::battery && fits_device_path(entry->name)) names.push_back(entry->name);
    }
    // The table keeps its entries in natural order already.
    return true;
}

ChargeState read_charge_state(const Entry& entry)
{
    char status[kAttributeMax];
    const char* at;
    const long length = attribute_text(entry, Attribute::status, status, at);
    if (length < 0) return ChargeState::unknown;
    const std::string_view text(at, static_cast<std::size_t>(length));
    if (text == "Charging") return ChargeState::charging;
    if (text == "Discharging") return ChargeState::discharging;
    if (text == "Full") return ChargeState::full;
    if (text == "Not charging") return ChargeState::not_charging;
    return ChargeState::unknown;
}

void LineEvidence::add_external(const Entry& entry)
{
    have_external = true;
    const auto online = read_number(entry, Attribute::online);
    if (online && *online >= 1) external_online = true;
}

void LineEvidence::add_battery(ChargeState state)
{
    switch (state) {
    case ChargeState::charging:
    case ChargeState::full:
    case ChargeState::not_charging: battery_says_online = true; break;
    case ChargeState::discharging: battery_says_offline = true; break;
    case ChargeState::unknown: break;
    }
}

LinePower LineEvidence::line() const
{
    if (have_external) return external_online ? LinePower::online : LinePower::offline;
    if (battery_says_online) return LinePower::online;
    if (battery_says_offline) return LinePower::offline;
    return LinePower::unknown;
}

namespace {

// What the supplies said in the reading call under way on this thread, so
// that a call asks them once, not once per battery; with the error their
// reading met, which every request of the call fails with.
struct CallLine {
    std::uint64_t call = 0;
    LineEvidence evidence;
    int error = 0;
};
thread_local CallLine call_line;

}  // namespace

LinePower read_line_power(const char* self, ChargeState self_state)
{
    LineEvidence evidence;
    evidence.add_battery(self_state);
    const std::uint64_t call = reading_call();
    if (call == 0 || call_line.call != call) {
        Listing listing;
        if (!list_entries(listing, false)) return evidence.line();
        bool any_supply = false;
        for (const auto& entry : listing.all()) any_supply |= entry->kind == Kind::external_power;
        if (!any_supply) {
            // Batteries tell only where there is no supply entry.
            for (const auto& known : listing.all()) {
                if (known->kind != Kind::battery || known->name == self) continue;
                const EntryRead read(listing, *known);
                if (!read.gone()) evidence.add_battery(read_charge_state(read.entry()));
            }
            return evidence.line();
        }
        // The supplies alone tell, whichever battery asks.
        LineEvidence supplies;
        int error = 0;
        {
            ReadErrors errors;
            for (const auto& known : listing.all()) {
                if (known->kind != Kind::external_power) continue;
                const EntryRead read(listing, *known);
                if (read.gone()) continue;
                supplies.add_external(read.entry());
                if (supplies.external_online) break;  // nothing can change the answer now
            }
            error = errors.error();
        }
        call_line = {call, supplies, error};
    }
    note_read_error(call_line.error);
    evidence.have_external = call_line.evidence.have_external;
    evidence.external_online = call_line.evidence.external_online;
    return evidence.line();
}

}  // namespace layer
