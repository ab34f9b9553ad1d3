/*
 * Reads the machine's power supplies into a SupplyList and turns that list into text, JSON,
 * exposition metrics or change notes. read_supply_list() fills the list, and the renderers and
 * DeviceBatteryNotes::update() only read it. One table of figures drives both the text and the
 * JSON, with a supply's known and failed bits deciding how each figure appears. Rendering keeps no
 * state, while the notes remember the last successful look and compare the next one with it.
 */
#include "supplies.h"

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "prometheus.h"
#include "report.h"

namespace info {
namespace {

// Indexed by the supply's kind code, so the order must match the codes. Entry 0 doubles as the
// fallback in name_of().
const char* const kKinds[] = {"unknown", "battery", "UPS", "mains", "USB", "wireless"};
// Must stay parallel to kKinds: the same codes, in the spelling that the JSON and the metric
// labels use.
const char* const kKindKeys[] = {"unknown", "battery", "ups", "mains", "usb", "wireless"};
// The kernel's own names of the USB types.
const char* const kUsbTypes[] = {"Unknown", "SDP", "DCP", "CDP", "ACA", "C", "PD", "PD_DRP", "PD_PPS", "BrickID"};
const char* const kScopes[] = {"unknown", "system", "device"};
const char* const kLevels[] = {"unknown", "critical", "low", "normal", "high", "full"};
const char* const kStates[] = {"unknown", "charging", "discharging", "full", "not charging"};
// Parallel to kStates, for JSON; only the last entry differs, with an underscore for the space.
const char* const kStateKeys[] = {"unknown", "charging", "discharging", "full", "not_charging"};

// Takes the array by reference so that its length N is deduced and a new entry needs no other
// change here.
template <std::size_t N>
const char* name_of(const char* const (&names)[N], int value)
{
    // The sign is tested before the cast, which would turn -1 into a huge index. Any code outside
    // the table, such as one a newer library might add, yields entry 0.
    return value >= 0 && static_cast<std::size_t>(value) < N ? names[value] : names[0];
}

// Micro-units as a decimal of three places, truncated ("20.000 V").
std::string micro(int value, const char* unit) { return thousandths(value / 1000) + " " + unit; }

// Ties one bit of the known and failed masks to its two spellings.
struct Figure {
    unsigned bit;
    const char* label;  // the text's
    const char* key;    // the JSON's
};
// The row order is the order of the text's lines. A new figure needs a row here and a case in both
// text_of() and json_value(); without the cases it would show as an empty text and as null.
constexpr Figure kFigures[] = {
    {PELMORA_SUPPLY_SCOPE, "scope", "scope"},
    {PELMORA_SUPPLY_USB_TYPE, "USB type", "usb_type"},
    {PELMORA_SUPPLY_ONLINE, "online", "online"},
    {PELMORA_SUPPLY_PRESENT, "present", "present"},
    {PELMORA_SUPPLY_MODEL, "model", "model"},
    {PELMORA_SUPPLY_MANUFACTURER, "manufacturer", "manufacturer"},
    {PELMORA_SUPPLY_SERIAL_NUMBER, "serial number", "serial_number"},
    {PELMORA_SUPPLY_STATE, "state", "state"},
    {PELMORA_SUPPLY_PERCENT, "percent", "percent"},
    {PELMORA_SUPPLY_CAPACITY_LEVEL, "capacity level", "capacity_level"},
    {PELMORA_SUPPLY_VOLTAGE, "voltage", "voltage_uv"},
    {PELMORA_SUPPLY_CURRENT, "current", "current_ua"},
    {PELMORA_SUPPLY_VOLTAGE_MAX, "voltage max", "voltage_max_uv"},
    {PELMORA_SUPPLY_CURRENT_MAX, "current max", "current_max_ua"},
};

// Expects a figure whose known bit is set; render_supplies_text() checks that before it calls.
std::string text_of(const PelmoraSupplyReading& s, unsigned bit)
{
    switch (bit) {
    case PELMORA_SUPPLY_SCOPE: return name_of(kScopes, s.scope);
    case PELMORA_SUPPLY_USB_TYPE: return name_of(kUsbTypes, s.usb_type);
    case PELMORA_SUPPLY_ONLINE: return s.online ? "yes" : "no";
    case PELMORA_SUPPLY_PRESENT: return s.present ? "yes" : "no";
    // The bytes are made valid UTF-8 first, so escape_controls() works on well-formed text.
    case PELMORA_SUPPLY_MODEL: return escape_controls(valid_utf8(s.model));
    case PELMORA_SUPPLY_MANUFACTURER: return escape_controls(valid_utf8(s.manufacturer));
    case PELMORA_SUPPLY_SERIAL_NUMBER: return escape_controls(valid_utf8(s.serial_number));
    case PELMORA_SUPPLY_STATE: return name_of(kStates, s.state);
    case PELMORA_SUPPLY_PERCENT: return std::to_string(s.percent) + " %";
    case PELMORA_SUPPLY_CAPACITY_LEVEL: return name_of(kLevels, s.capacity_level);
    // Digits past the third are cut, not rounded: 19999999 becomes 19999 thousandths, shown as
    // "19.999 V".
    case PELMORA_SUPPLY_VOLTAGE: return micro(s.voltage_uv, "V");
    case PELMORA_SUPPLY_CURRENT: return micro(s.current_ua, "A");
    case PELMORA_SUPPLY_VOLTAGE_MAX: return micro(s.voltage_max_uv, "V");
    case PELMORA_SUPPLY_CURRENT_MAX: return micro(s.current_max_ua, "A");
    default: return "";
    }
}

nlohmann::json json_value(const PelmoraSupplyReading& s, unsigned bit)
{
    // An unknown field may hold just the zero that read_supply_list() put there, so null keeps it
    // from passing for a reading of 0.
    if (!has(s.known, bit)) return nullptr;
    switch (bit) {
    case PELMORA_SUPPLY_SCOPE: return name_of(kScopes, s.scope);
    case PELMORA_SUPPLY_USB_TYPE: return name_of(kUsbTypes, s.usb_type);
    case PELMORA_SUPPLY_ONLINE: return s.online != 0;
    case PELMORA_SUPPLY_PRESENT: return s.present != 0;
    // Passed on raw, since the dump itself escapes control characters and replaces bad bytes;
    // escaping here would double the backslashes.
    case PELMORA_SUPPLY_MODEL: return std::string(s.model);
    case PELMORA_SUPPLY_MANUFACTURER: return std::string(s.manufacturer);
    case PELMORA_SUPPLY_SERIAL_NUMBER: return std::string(s.serial_number);
    case PELMORA_SUPPLY_STATE: return name_of(kStateKeys, s.state);
    case PELMORA_SUPPLY_PERCENT: return s.percent;
    case PELMORA_SUPPLY_CAPACITY_LEVEL: return name_of(kLevels, s.capacity_level);
    // Electrical figures stay whole micro-units, as the _uv and _ua key endings say, so nothing is
    // lost to the text's truncation.
    case PELMORA_SUPPLY_VOLTAGE: return s.voltage_uv;
    case PELMORA_SUPPLY_CURRENT: return s.current_ua;
    case PELMORA_SUPPLY_VOLTAGE_MAX: return s.voltage_max_uv;
    case PELMORA_SUPPLY_CURRENT_MAX: return s.current_max_ua;
    default: return nullptr;
    }
}

const char kNotListed[] = "the power supplies could not be listed";

// A device's battery is low at the kernel's level Low or Critical, else
// (a driver without levels) at 10 % or less.
bool is_low(const PelmoraSupplyReading& s)
{
    // A known level settles it alone: level normal at 5 % is not low. Without a level, 10 % is low
    // and 11 % is not.
    if (has(s.known, PELMORA_SUPPLY_CAPACITY_LEVEL)) {
        return s.capacity_level == PELMORA_LEVEL_LOW || s.capacity_level == PELMORA_LEVEL_CRITICAL;
    }
    return has(s.known, PELMORA_SUPPLY_PERCENT) && s.percent <= 10;
}

bool is_device_battery(const PelmoraSupplyReading& s)
{
    // The scope has to be known as well, so a battery that reports none is not taken for a
    // device's.
    return s.kind == PELMORA_KIND_BATTERY && has(s.known, PELMORA_SUPPLY_SCOPE) && s.scope == PELMORA_SCOPE_DEVICE;
}

std::string display_name(const PelmoraSupplyReading& s)
{
    std::string name = escape_controls(valid_utf8(s.name));
    if (has(s.known, PELMORA_SUPPLY_MODEL)) name += " (" + escape_controls(valid_utf8(s.model)) + ")";
    return name;
}

}  // namespace

SupplyList read_supply_list()
{
    SupplyList list;
    // The count first, then room for every supply; a supply that came in
    // between is read the next time.
    std::vector<PelmoraSupplyReading> room(8);
    // Bounded, so a list that keeps growing cannot hold the caller here. With 11 supplies the
    // first call returns 11 against room for 8, the room grows, and the second call fits.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Done before every call, because entries added by a resize start with a size of 0 and
        // earlier ones hold the last attempt's data.
        for (PelmoraSupplyReading& r : room) {
            std::memset(&r, 0, sizeof(r));
            r.size = sizeof(r);
        }
        const int count = PelmoraReadSupplies(room.data(), static_cast<int>(room.size()));
        // Tested before the cast to size_t below, where a negative count would look enormous. A
        // count of 0 is no failure: it gives an empty list with listed still true.
        if (count < 0) {
            list.listed = false;
            return list;
        }
        if (static_cast<std::size_t>(count) <= room.size()) {
            room.resize(static_cast<std::size_t>(count));
            list.supplies = std::move(room);
            return list;
        }
        room.resize(static_cast<std::size_t>(count));
    }
    list.supplies = std::move(room);
    return list;
}

std::string render_supplies_text(const SupplyList& list)
{
    if (!list.listed) return std::string("The power supplies could not be listed.\n");
    if (list.supplies.empty()) return "No power supplies.\n";
    std::string out;
    for (const PelmoraSupplyReading& s : list.supplies) {
        out += escape_controls(valid_utf8(s.name)) + ": " + name_of(kKinds, s.kind);
        // Slot 0 marks a supply that is not one of the system's batteries.
        if (s.slot != 0) out += " (the system's battery " + std::to_string(s.slot) + ")";
        out += "\n";
        for (const Figure& f : kFigures) {
            const bool known = has(s.known, f.bit);
            // Neither known nor failed means the supply does not offer the figure, so its line is
            // left out; a failed one is shown as unavailable.
            if (!known && !has(s.failed, f.bit)) continue;
            char label[32];
            std::snprintf(label, sizeof(label), "  %s:", f.label);
            char padded[40];
            // Pads the label to 18 columns so the values line up. The longest, "capacity level"
            // with its indent and colon, takes 17.
            std::snprintf(padded, sizeof(padded), "%-18s", label);
            out += std::string(padded) + " " + (known ? text_of(s, f.bit) : std::string("unavailable")) + "\n";
        }
    }
    return out;
}

std::string render_supplies_json(const SupplyList& list, std::time_t now)
{
    nlohmann::json root;
    root["timestamp"] = iso_time(now);
    // Null when the listing failed, against 0 for a machine without supplies. Both branches are
    // wrapped in json to give the conditional one type.
    root["supply_count"] = list.listed ? nlohmann::json(list.supplies.size()) : nlohmann::json(nullptr);
    if (!list.listed) root["error"] = kNotListed;
    root["supplies"] = nlohmann::json::array();
    for (const PelmoraSupplyReading& s : list.supplies) {
        nlohmann::json supply = {
            {"name", std::string(s.name)},
            {"kind", name_of(kKindKeys, s.kind)},
            {"slot", s.slot != 0 ? nlohmann::json(s.slot) : nlohmann::json(nullptr)},
        };
        nlohmann::json failed = nlohmann::json::array();
        for (const Figure& f : kFigures) {
            // Every key is written for every supply, null when unknown; the "failed" array then
            // tells a failed read from a figure not offered.
            supply[f.key] = json_value(s, f.bit);
            if (has(s.failed, f.bit)) failed.push_back(f.key);
        }
        supply["failed"] = failed;
        root["supplies"].push_back(supply);
    }
    return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string render_supply_metrics(const SupplyList& list)
{
    std::string out;
    if (!list.listed || list.supplies.empty()) return out;
    out += "# HELP pelmora_supply_info What each power supply is: its kind, whom it powers (system or device) and, "
           "for USB, the type in force.\n# TYPE pelmora_supply_info gauge\n";
    for (const PelmoraSupplyReading& s : list.supplies) {
        // The value is always 1 and the facts sit in the labels, as in
        // {power_supply="AC",kind="mains",scope="system",usb_type=""} 1.
        out += "pelmora_supply_info{power_supply=\"";
        put_prometheus_label(out, s.name);
        out += "\",kind=\"" + std::string(name_of(kKindKeys, s.kind)) + "\",scope=\"" +
               (has(s.known, PELMORA_SUPPLY_SCOPE) ? name_of(kScopes, s.scope) : "unknown") + "\"";
        // Every sample with the same labels, as a collector would fill them.
        out += ",usb_type=\"" + std::string(has(s.known, PELMORA_SUPPLY_USB_TYPE) ? name_of(kUsbTypes, s.usb_type) : "") +
               "\"} 1\n";
    }
    // The heading is held back until the first device battery with a level or a percent turns up,
    // so it never stands without a sample.
    bool head = false;
    for (const PelmoraSupplyReading& s : list.supplies) {
        if (!is_device_battery(s) || !(has(s.known, PELMORA_SUPPLY_CAPACITY_LEVEL) || has(s.known, PELMORA_SUPPLY_PERCENT))) {
            continue;
        }
        if (!head) {
            out += "# HELP pelmora_supply_low Whether a device's own battery (a mouse's, a pen's) is low: its level Low "
                   "or Critical, else 10 % or less.\n# TYPE pelmora_supply_low gauge\n";
            head = true;
        }
        out += "pelmora_supply_low{power_supply=\"";
        put_prometheus_label(out, s.name);
        out += std::string("\"} ") + (is_low(s) ? "1" : "0") + "\n";
    }
    return out;
}

std::string DeviceBatteryNotes::update(const SupplyList& list, std::time_t now, bool json)
{
    std::string out;
    // Returns before seen_ is touched, so after a failed listing the next look compares with the
    // last good one.
    if (!list.listed) return out;
    // Built afresh on each look, which drops batteries that are gone; one that comes back is
    // learned again without a note.
    std::map<std::string, Seen> seen;
    for (const PelmoraSupplyReading& s : list.supplies) {
        if (!is_device_battery(s)) continue;
        Seen now_seen;
        now_seen.percent_known = has(s.known, PELMORA_SUPPLY_PERCENT);
        now_seen.percent = s.percent;
        now_seen.low = is_low(s);
        const auto before = seen_.find(s.name);
        if (started_ && before != seen_.end() && now_seen.percent_known) {
            // A percent that was unknown last time counts as a change, and the old number is
            // compared only if it was known.
            const bool crossed = !before->second.percent_known || before->second.percent != now_seen.percent;
            // True only on the step into low. Without levels, 11 to 10 prints ", low", and 10 to 9
            // prints the percent alone. A level falling to low at an unchanged percent also gets a
            // line.
            const bool went_low = now_seen.low && !before->second.low;
            if (crossed || went_low) {
                if (json) {
                    // Here "low" is the present state, so it stays true on later lines, unlike the
                    // text's mark. The indent of -1 keeps the object on one line.
                    out += nlohmann::json({{"timestamp", iso_time(now)},
                                           {"device_battery", std::string(s.name)},
                                           {"percent", s.percent},
                                           {"low", now_seen.low}})
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                           "\n";
                } else {
                    out += local_time(now, "%H:%M:%S") + " " + display_name(s) + ": " + std::to_string(s.percent) + " %" +
                           (went_low ? ", low" : "") + "\n";
                }
            }
        }
        seen[s.name] = now_seen;
    }
    // Replaced only after the loop, so every battery was compared with the previous look.
    seen_ = std::move(seen);
    started_ = true;
    return out;
}

}  // namespace info
