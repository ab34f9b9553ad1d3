// What an entry is (a battery of the computer, external power, other), the
// natural order of entry names, and the batteries listed in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "attributes.h"

namespace layer {

// "BAT2" before "BAT10": digit runs compare by value.
bool natural_less(std::string_view a, std::string_view b);

enum class Kind { battery, external_power, other };

// A battery is the computer's own when its scope is not "Device" (a mouse's
// or keyboard's); external power is Mains, USB, USB_* or Wireless, also not
// of Device scope.
Kind entry_kind(const Entry& entry);

// Whether a device path can carry the entry name: `#` separates the path's
// parts, and the name must be one directory's.
bool fits_device_path(std::string_view name);

// The computer's battery entries in natural order; false when the tree
// cannot be read (a missing root is an empty tree).
bool list_batteries(std::vector<std::string>& names);

}  // namespace layer
