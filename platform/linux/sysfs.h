// Reading power-supply entries: attribute files, entry kinds, the listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace layer {

// sysfs never gives more than a page; a longer file is not an attribute.
constexpr std::size_t kAttributeMax = 4096;

// The attribute's text without its trailing line feed, into buf (at least
// kAttributeMax bytes); its length, or -1 when missing, unreadable or longer
// than kAttributeMax.
long read_text(int dirfd, const char* name, char* buf);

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

// The computer's battery entries in natural order; false when the tree
// cannot be read.
bool list_batteries(std::vector<std::string>& names);

// Battery charge state, from `status`.
enum class ChargeState { unknown, charging, discharging, full, not_charging };
ChargeState read_charge_state(int dirfd);

// External power, over the whole tree: online or offline when an external
// power entry (or, lacking one, a battery's state) tells, else unknown.
enum class LinePower { offline, online, unknown };
LinePower read_line_power(int rootfd);

}  // namespace layer
