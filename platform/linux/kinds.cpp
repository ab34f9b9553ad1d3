#include "kinds.h"

#include <algorithm>

#include "ascii.h"
#include "entries.h"

namespace layer {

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
        length = read_named_file(entry.dirfd, "type", type);
    }
    if (length < 0) return Kind::other;
    const std::string_view kind(text, static_cast<std::size_t>(length));
    const bool battery = kind == "Battery";
    const bool external = kind == "Mains" || kind == "USB" || kind.substr(0, 4) == "USB_" || kind == "Wireless";
    if (!battery && !external) return Kind::other;
    if (text_is(entry, Attribute::scope, "Device")) return Kind::other;
    return battery ? Kind::battery : Kind::external_power;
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

}  // namespace layer
