#include "sysfs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "layer.h"

namespace layer {
namespace {

// The first error of the request under way; 0 for none.
thread_local int request_error = 0;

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

ReadErrors::ReadErrors() : outer_(request_error) { request_error = 0; }
ReadErrors::~ReadErrors() { request_error = outer_; }
bool ReadErrors::failed() const { return request_error != 0; }
int ReadErrors::error() const { return request_error; }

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

// The value of the record's POWER_SUPPLY_<NAME>= line, where NAME is the
// attribute's name in capitals; false when the record has no such line.
bool find_in_record(const Entry& entry, const char* name, std::string_view& value)
{
    constexpr std::string_view kPrefix = "POWER_SUPPLY_";
    const std::string_view record(entry.record, static_cast<std::size_t>(entry.record_length));
    const std::size_t name_length = std::strlen(name);
    for (std::size_t at = 0; at < record.size();) {
        std::size_t end = record.find('\n', at);
        if (end == std::string_view::npos) end = record.size();
        const std::string_view line = record.substr(at, end - at);
        at = end + 1;
        if (line.size() <= kPrefix.size() + name_length || line.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        bool same = line[kPrefix.size() + name_length] == '=';
        for (std::size_t i = 0; same && i < name_length; ++i) {
            same = line[kPrefix.size() + i] == std::toupper(static_cast<unsigned char>(name[i]));
        }
        if (!same) continue;
        value = line.substr(kPrefix.size() + name_length + 1);
        return true;
    }
    return false;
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
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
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
    if (too_long) return -1;
    if (length > 0 && buf[length - 1] == '\n') --length;
    return static_cast<long>(length);
}

}  // namespace

long read_attribute(const Entry& entry, const char* name, char* buf)
{
    if (entry.record == nullptr) return read_attribute_file(entry.dirfd, name, buf);
    std::string_view value;
    if (!find_in_record(entry, name, value) || value.size() > kAttributeMax) return -1;
    std::memcpy(buf, value.data(), value.size());
    return static_cast<long>(value.size());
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
    const bool named = record.compare(0, 18, "POWER_SUPPLY_NAME=") == 0 ||
                       record.find("\nPOWER_SUPPLY_NAME=") != std::string_view::npos;
    return named ? RecordRead::record : RecordRead::files;
}

int open_record(int dirfd)
{
    const int fd = open_at(dirfd, "uevent", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool on_sysfs(int fd)
{
    constexpr long kSysfsMagic = 0x62656572;  // include/uapi/linux/magic.h
    struct statfs info;
    return fstatfs(fd, &info) == 0 && static_cast<long>(info.f_type) == kSysfsMagic;
}

int refresh_record(int dirfd, int uevent_fd)
{
    struct stat info;
    if (uevent_fd >= 0 && fstat(uevent_fd, &info) == 0 && info.st_nlink > 0) return uevent_fd;
    if (uevent_fd >= 0) ::close(uevent_fd);
    return open_record(dirfd);
}

std::optional<std::int64_t> parse_number(const char* text, long length)
{
    long i = 0;
    while (i < length && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i >= length || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (; i < length && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    while (i < length && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i != length) return std::nullopt;
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
    if (magnitude > limit) return std::nullopt;
    if (negative) return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> read_number(const Entry& entry, const char* name)
{
    char buf[kAttributeMax];
    const long length = read_attribute(entry, name, buf);
    if (length < 0) return std::nullopt;
    return parse_number(buf, length);
}

bool text_is(const Entry& entry, const char* name, const char* expected)
{
    char buf[kAttributeMax];
    const long length = read_attribute(entry, name, buf);
    return length >= 0 && static_cast<std::size_t>(length) == std::strlen(expected) &&
           std::memcmp(buf, expected, static_cast<std::size_t>(length)) == 0;
}

bool natural_less(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digit_a = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool digit_b = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (digit_a && digit_b) {
            std::size_t end_a = i, end_b = j;
            while (end_a < a.size() && a[end_a] == '0') ++end_a;
            while (end_b < b.size() && b[end_b] == '0') ++end_b;
            std::size_t start_a = end_a, start_b = end_b;
            while (end_a < a.size() && std::isdigit(static_cast<unsigned char>(a[end_a]))) ++end_a;
            while (end_b < b.size() && std::isdigit(static_cast<unsigned char>(b[end_b]))) ++end_b;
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
    long length = read_attribute(entry, "type", type);
    // Kernels before 5.x leave the type out of the record; its file tells.
    if (length < 0 && entry.record != nullptr) length = read_attribute_file(entry.dirfd, "type", type);
    if (length < 0) return Kind::other;
    const std::string_view kind(type, static_cast<std::size_t>(length));
    const bool battery = kind == "Battery";
    const bool external = kind == "Mains" || kind == "USB" || kind.substr(0, 4) == "USB_" || kind == "Wireless";
    if (!battery && !external) return Kind::other;
    if (text_is(entry, "scope", "Device")) return Kind::other;
    return battery ? Kind::battery : Kind::external_power;
}

int open_root()
{
    count_directory_open();
    const int fd = open_at(AT_FDCWD, root_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find_first_of("/\\#") == std::string_view::npos;
}

bool list_batteries(std::vector<std::string>& names)
{
    names.clear();
    Listing listing;
    if (!list_entries(listing, true)) return false;
    for (const auto& entry : listing.entries) {
        // A name the device path cannot carry could never be opened through
        // it, so it takes no slot.
        if (entry->kind == Kind::battery && fits_device_path(entry->name)) names.push_back(entry->name);
    }
    std::sort(names.begin(), names.end(), natural_less);
    return true;
}

ChargeState read_charge_state(const Entry& entry)
{
    char status[kAttributeMax];
    const long length = read_attribute(entry, "status", status);
    if (length < 0) return ChargeState::unknown;
    const std::string_view text(status, static_cast<std::size_t>(length));
    if (text == "Charging") return ChargeState::charging;
    if (text == "Discharging") return ChargeState::discharging;
    if (text == "Full") return ChargeState::full;
    if (text == "Not charging") return ChargeState::not_charging;
    return ChargeState::unknown;
}

void LineEvidence::add_external(const Entry& entry)
{
    have_external = true;
    const auto online = read_number(entry, "online");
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

LinePower read_line_power(const char* self, ChargeState self_state)
{
    LineEvidence evidence;
    evidence.add_battery(self_state);
    Listing listing;
    if (!list_entries(listing, false)) return evidence.line();
    bool any_supply = false;
    for (const auto& entry : listing.entries) any_supply |= entry->kind == Kind::external_power;
    // Batteries tell only where there is no supply entry.
    const Kind wanted = any_supply ? Kind::external_power : Kind::battery;
    for (const auto& known : listing.entries) {
        if (known->kind != wanted || known->name == self) continue;
        const EntryRead read(listing, *known);
        if (read.gone()) continue;
        const Entry entry = read.entry();
        if (wanted == Kind::external_power) {
            evidence.add_external(entry);
            if (evidence.external_online) break;  // nothing can change the answer now
        } else {
            evidence.add_battery(read_charge_state(entry));
        }
    }
    return evidence.line();
}

}  // namespace layer
