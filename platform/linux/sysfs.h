// Reading power-supply entries: attribute files, entry kinds, the listing.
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

// sysfs never gives more than a page ("The buffer will always be PAGE_SIZE
// bytes in length", Documentation/filesystems/sysfs.rst); a longer file is
// not an attribute.
constexpr std::size_t kAttributeMax = 4096;

// The attribute's text without its trailing line feed, into buf (at least
// kAttributeMax bytes); its length, or -1 when missing, unreadable or longer
// than kAttributeMax.
long read_attribute(int dirfd, const char* name, char* buf);

// A decimal integer attribute (surrounding blanks allowed); nothing when
// missing, unreadable, not a number or beyond 64 bits.
std::optional<std::int64_t> parse_number(const char* text, long length);
std::optional<std::int64_t> read_number(int dirfd, const char* name);

// Whether the attribute reads exactly `expected`.
bool text_is(int dirfd, const char* name, const char* expected);

// "BAT2" before "BAT10": digit runs compare by value.
bool natural_less(const std::string& a, const std::string& b);

enum class Kind { battery, external_power, other };

// A battery is the computer's own when its scope is not "Device" (a mouse's
// or keyboard's); external power is Mains, USB, USB_* or Wireless, also not
// of Device scope.
Kind entry_kind(int dirfd);

// The root directory, opened for one request; -1 when it cannot be.
int open_root();
// One entry of the root, opened as a directory; -1 when it cannot be.
int open_entry(int rootfd, const char* name);

// Calls visit(name, fd) for every entry of the root, the entry opened as a
// directory and closed afterwards, until visit returns false. False when the
// root cannot be read. getdents64 into a buffer on the stack: opendir would
// take one from the heap on every request.
template <typename Visit>
bool for_each_entry(int rootfd, Visit&& visit)
{
    if (lseek(rootfd, 0, SEEK_SET) < 0) return false;
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t got = getdents64(rootfd, buffer, sizeof(buffer));
        if (got < 0) {
            note_read_error(errno);
            return false;
        }
        if (got == 0) return true;
        for (ssize_t at = 0; at < got;) {
            const auto* item = reinterpret_cast<const dirent64*>(buffer + at);
            at += item->d_reclen;
            if (item->d_name[0] == '.') continue;
            const int fd = open_entry(rootfd, item->d_name);
            if (fd < 0) continue;
            const bool more = visit(item->d_name, fd);
            ::close(fd);
            if (!more) return true;
        }
    }
}

// Whether a device path can carry the entry name: `#` separates the path's
// parts, and the name must be one directory's.
bool fits_device_path(std::string_view name);

// The computer's battery entries in natural order; false when the tree
// cannot be read (a missing root is an empty tree).
bool list_batteries(std::vector<std::string>& names);

// Battery charge state, from `status`.
enum class ChargeState { unknown, charging, discharging, full, not_charging };
ChargeState read_charge_state(int dirfd);

// External power, over the whole tree: online or offline when an external
// power entry (or, lacking one, a battery's state) tells, else unknown.
enum class LinePower { offline, online, unknown };

struct LineEvidence {
    bool have_external = false;
    bool external_online = false;
    bool battery_says_online = false;
    bool battery_says_offline = false;
    void add_external(int fd);
    void add_battery(ChargeState state);
    LinePower line() const;
};

// The line over the whole tree, for a request on the battery entry `self`
// whose state the caller has read already.
LinePower read_line_power(int rootfd, const char* self, ChargeState self_state);

}  // namespace layer
