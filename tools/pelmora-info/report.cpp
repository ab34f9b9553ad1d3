/*
 * Turns the library's battery and system readings into a Report, and a Report into an aligned
 * text, a JSON document, a single JSON line or short timestamped lines. Reading comes first and
 * the renderers only format what it stored, so one Report can go through several of them with the
 * same figures. The `known` and `failed` masks travel with the values and decide whether a number,
 * "unknown", "unavailable" or a JSON null appears. The helpers hold no state between calls; those
 * that take the time get it from the caller.
 */
#include "report.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>


namespace info {
namespace {

// How a figure shows: its value, "unknown" (the platform does not know it)
// or "unavailable" (its query failed).
template <typename Show>
std::string shown(unsigned known, unsigned failed, unsigned figure, Show show)
{
    // `known` wins if both bits are set. `show` runs only in that case, so a lambda passed here
    // never formats a field that holds no answer.
    if (has(known, figure)) return show();
    return has(failed, figure) ? "unavailable" : "unknown";
}


// Only the plus is added here; thousandths() writes the minus itself. 12345 gives "+12.345 W",
// -500 gives "-0.500 W" and 0 gives "0.000 W" without a sign.
std::string signed_watts(int mw) { return (mw > 0 ? "+" : "") + thousandths(mw) + " W"; }

// A capacity in the battery's unit.
std::string capacity(const PelmoraBatteryReading& b, unsigned figure, unsigned value)
{
    // `figure` and `value` must belong to the same field, since nothing here ties them together.
    // An energy value of 50000 shows as "50.000 Wh", a percent value of 87 as "87 %".
    return shown(b.known, b.failed, figure, [&] {
        return b.capacity_unit == PELMORA_UNIT_PERCENT ? std::to_string(value) + " %" : thousandths(value) + " Wh";
    });
}

// A percentage beside an energy figure; a percent battery's figures are
// percentages already.
std::string percent_note(const PelmoraBatteryReading& b, unsigned figure, unsigned value, const char* name)
{
    // The leading space is part of the note, so callers append it directly to capacity() and get
    // no stray blank when it is empty. An unknown percentage is left out rather than named, as in
    // "45.000 Wh (health 90 %)" against plain "45.000 Wh".
    if (!has(b.known, figure) || b.capacity_unit == PELMORA_UNIT_PERCENT) return "";
    return " (" + std::string(name) + " " + std::to_string(value) + " %)";
}

// How each state shows: in the report, and as a JSON value.
struct Names {
    // Both members point to string literals, so a Names can be copied freely and a pointer taken
    // from a temporary one stays valid.
    const char* shown;
    // The JSON value, with underscores where the shown text has spaces. Scripts compare against
    // it, so rewording `shown` should leave it alone.
    const char* key;
};

// The failed bit is tested before the value, so whatever `b.state` holds after a failed query is
// not reported. There is no test of the known bit: a value outside the four named states ends up
// as "unknown".
Names names_of_state(const PelmoraBatteryReading& b)
{
    if (has(b.failed, PELMORA_FIGURE_STATE)) return {"unavailable", "unavailable"};
    switch (b.state) {
    case PELMORA_STATE_CHARGING: return {"charging", "charging"};
    case PELMORA_STATE_DISCHARGING: return {"discharging", "discharging"};
    case PELMORA_STATE_FULL: return {"full", "full"};
    case PELMORA_STATE_NOT_CHARGING: return {"not charging", "not_charging"};
    default: return {"unknown", "unknown"};
    }
}

// The kernel's figures (Linux): each name shown and as a JSON value.
Names names_of_level(int level)
{
    // The known bit is left to the callers. A known level with a value not listed here is
    // "unknown" as text in the JSON too, which differs from the null of a level that was not read.
    switch (level) {
    case PELMORA_LEVEL_CRITICAL: return {"critical", "critical"};
    case PELMORA_LEVEL_LOW: return {"low", "low"};
    case PELMORA_LEVEL_NORMAL: return {"normal", "normal"};
    case PELMORA_LEVEL_HIGH: return {"high", "high"};
    case PELMORA_LEVEL_FULL: return {"full", "full"};
    default: return {"unknown", "unknown"};
    }
}

// As with the level, the caller checks the known bit. The two texts are not mechanical copies: the
// timer cases show "expired" but keep "expire" in the key, so one cannot be derived from the
// other.
Names names_of_health(int health)
{
    switch (health) {
    case PELMORA_HEALTH_GOOD: return {"good", "good"};
    case PELMORA_HEALTH_OVERHEAT: return {"overheat", "overheat"};
    case PELMORA_HEALTH_DEAD: return {"dead", "dead"};
    case PELMORA_HEALTH_OVER_VOLTAGE: return {"over voltage", "over_voltage"};
    case PELMORA_HEALTH_UNSPECIFIED_FAILURE: return {"unspecified failure", "unspecified_failure"};
    case PELMORA_HEALTH_COLD: return {"cold", "cold"};
    case PELMORA_HEALTH_WATCHDOG_TIMER_EXPIRE: return {"watchdog timer expired", "watchdog_timer_expire"};
    case PELMORA_HEALTH_SAFETY_TIMER_EXPIRE: return {"safety timer expired", "safety_timer_expire"};
    case PELMORA_HEALTH_OVER_CURRENT: return {"over current", "over_current"};
    case PELMORA_HEALTH_CALIBRATION_REQUIRED: return {"calibration required", "calibration_required"};
    case PELMORA_HEALTH_WARM: return {"warm", "warm"};
    case PELMORA_HEALTH_COOL: return {"cool", "cool"};
    case PELMORA_HEALTH_HOT: return {"hot", "hot"};
    case PELMORA_HEALTH_NO_BATTERY: return {"no battery", "no_battery"};
    default: return {"unknown", "unknown"};
    }
}

// A value outside the three cases gives "unknown" instead of failing, so a reading with a new
// behaviour still renders.
Names names_of_behaviour(int behaviour)
{
    switch (behaviour) {
    case PELMORA_BEHAVIOUR_AUTO: return {"auto", "auto"};
    case PELMORA_BEHAVIOUR_INHIBIT_CHARGE: return {"inhibit charge", "inhibit_charge"};
    case PELMORA_BEHAVIOUR_FORCE_DISCHARGE: return {"force discharge", "force_discharge"};
    default: return {"unknown", "unknown"};
    }
}

// The charge limit as one text: "75-80 %", "80 %" (the end alone), "from 75 %".
std::string charge_limit_of(const PelmoraBatteryReading& b)
{
    // The two ends are tested separately because a battery may report just one of them. With
    // neither known the result is empty, and the caller has to supply its own text.
    const bool start = has(b.known, PELMORA_FIGURE_CHARGE_START), end = has(b.known, PELMORA_FIGURE_CHARGE_END);
    if (start && end) return std::to_string(b.charge_start_percent) + "-" + std::to_string(b.charge_end_percent) + " %";
    if (end) return std::to_string(b.charge_end_percent) + " %";
    if (start) return "from " + std::to_string(b.charge_start_percent) + " %";
    return "";
}

// The state, with the limit that holds a battery below full on external power.
std::string state_line(const PelmoraBatteryReading& b)
{
    std::string shown = names_of_state(b).shown;
    // The limit is named only when the battery is not charging and the end threshold is known, as
    // in "not charging (charge limit 80 %)". A start threshold alone adds nothing.
    if (b.state == PELMORA_STATE_NOT_CHARGING && has(b.known, PELMORA_FIGURE_CHARGE_END)) {
        shown += " (charge limit " + std::to_string(b.charge_end_percent) + " %)";
    }
    return shown;
}

// Line state has no lambda to defer, so the known and failed bits are sorted out here. Among known
// values 1 means on line and every other value off line.
Names names_of_line(const PelmoraSystemReading& s)
{
    if (!has(s.known, PELMORA_FIGURE_AC_LINE)) {
        return has(s.failed, PELMORA_FIGURE_AC_LINE) ? Names{"unavailable", "unavailable"} : Names{"unknown", "unknown"};
    }
    return s.ac_line == 1 ? Names{"on line", "online"} : Names{"off line", "offline"};
}

// The colon is joined to the label before padding, so it stays next to the word and the values
// start in column 25. A label longer than the field pushes its value to the right, and snprintf
// cuts one that would overrun `head`.
void line(std::string& out, const std::string& label, const std::string& value)
{
    char head[40];
    std::snprintf(head, sizeof(head), "  %-22s", (label + ":").c_str());
    out += head + value + "\n";
}

// A text that was read but is empty shows as "(none)", apart from "unknown" and "unavailable". The
// text comes from the battery, so it is escaped before it can reach a terminal; the JSON takes the
// raw text instead.
std::string text_of(const PelmoraBatteryReading& b, unsigned figure, const char* text)
{
    return shown(b.known, b.failed, figure, [&] { return text[0] == '\0' ? std::string("(none)") : escape_controls(text); });
}

// Zero padding keeps the width fixed, as in "2021-03-07". The JSON path calls this before it
// checks the known bit, so it must cope with unset fields; the zeros then give "0000-00-00", which
// is discarded.
std::string date_of(const PelmoraBatteryReading& b)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u", b.manufacture_year, b.manufacture_month, b.manufacture_day);
    return text;
}

// Shared by the JSON error and the compact output, so both word the failure alike.
constexpr char kNotListed[] = "the batteries could not be listed";

// Unknown and failed figures both become null here, unlike in shown(). `value` is computed by the
// caller before the test, so the expression passed must be harmless even when the figure was not
// read.
template <typename T>
nlohmann::json json_figure(unsigned known, unsigned figure, T value)
{
    return has(known, figure) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// Both JSON renderers go through this one tree and differ only in layout. The library's default
// object sorts its keys, so the order of the entries below does not set the order in the output.
nlohmann::json json_of(const Report& report, std::time_t now)
{
    nlohmann::json root;
    root["timestamp"] = iso_time(now);
    const auto count = report.batteries.size();
    if (report.listed) {
        root["battery_count"] = count;
        // The count is tested first, which keeps `batteries[0]` from being read on an empty list.
        // One battery in slot 2 gives true; one in slot 1, or two batteries, give false.
        root["only_second_battery"] = count == 1 && report.batteries[0].slot == 2;
    } else {
        // No count at all: 0 would read as a machine without a battery.
        root["battery_count"] = nullptr;
        root["only_second_battery"] = nullptr;
        // The key exists only after a failed listing, so its presence alone tells a script that
        // the empty array is not a real answer.
        root["error"] = kNotListed;
    }
    // Created before the loop so that a report without batteries writes [] and not null.
    root["batteries"] = nlohmann::json::array();
    for (const PelmoraBatteryReading& b : report.batteries) {
        const unsigned k = b.known;
        // The capacities under the keys of their unit; the other unit's are null.
        const unsigned mwh = b.capacity_unit == PELMORA_UNIT_MWH ? k : 0;
        // Masking the known bits by unit lets json_figure() null the other unit's keys. A percent
        // battery with 87 remaining gets `remaining_capacity_percent` 87 and
        // `remaining_capacity_mwh` null.
        const unsigned percent = b.capacity_unit == PELMORA_UNIT_PERCENT ? k : 0;
        // The library makes an object of a list whose elements are all pairs starting with a
        // string, so each entry must keep that shape. The conditional entries wrap both branches
        // in nlohmann::json because the two sides need a common type.
        root["batteries"].push_back({
            {"slot", b.slot},
            // (Empty when the entry's name did not fit its slot.)
            {"name", b.name[0] == '\0' ? nlohmann::json(nullptr) : nlohmann::json(b.name)},
            {"device_name", json_figure(k, PELMORA_FIGURE_DEVICE_NAME, std::string(b.device_name))},
            {"manufacturer", json_figure(k, PELMORA_FIGURE_MANUFACTURER, std::string(b.manufacturer))},
            {"serial_number", json_figure(k, PELMORA_FIGURE_SERIAL_NUMBER, std::string(b.serial_number))},
            {"chemistry", json_figure(k, PELMORA_FIGURE_CHEMISTRY, std::string(b.chemistry))},
            {"manufacture_date", json_figure(k, PELMORA_FIGURE_MANUFACTURE_DATE, date_of(b))},
            {"capacity_unit", b.capacity_unit == PELMORA_UNIT_PERCENT ? "percent" : "mWh"},
            {"design_capacity_mwh", json_figure(mwh, PELMORA_FIGURE_DESIGN_CAPACITY, b.design_capacity)},
            {"full_charge_capacity_mwh", json_figure(mwh, PELMORA_FIGURE_FULL_CHARGE_CAPACITY, b.full_charge_capacity)},
            {"remaining_capacity_mwh", json_figure(mwh, PELMORA_FIGURE_REMAINING_CAPACITY, b.remaining_capacity)},
            {"design_capacity_percent", json_figure(percent, PELMORA_FIGURE_DESIGN_CAPACITY, b.design_capacity)},
            {"full_charge_capacity_percent",
             json_figure(percent, PELMORA_FIGURE_FULL_CHARGE_CAPACITY, b.full_charge_capacity)},
            {"remaining_capacity_percent", json_figure(percent, PELMORA_FIGURE_REMAINING_CAPACITY, b.remaining_capacity)},
            {"voltage_mv", json_figure(k, PELMORA_FIGURE_VOLTAGE, b.voltage_mv)},
            {"rate_mw", json_figure(k, PELMORA_FIGURE_RATE, b.rate_mw)},
            {"current_ma", json_figure(k, PELMORA_FIGURE_CURRENT, b.current_ma)},
            // Whether current_ma is the battery's measured current, not the
            // rate over the voltage.
            {"current_measured", has(k, PELMORA_FIGURE_CURRENT) ? nlohmann::json(has(k, PELMORA_FIGURE_MEASURED_CURRENT))
                                                                : nlohmann::json(nullptr)},
            {"state", names_of_state(b).key},
            {"capacity_level", json_figure(k, PELMORA_FIGURE_CAPACITY_LEVEL, names_of_level(b.capacity_level).key)},
            {"kernel_health", json_figure(k, PELMORA_FIGURE_KERNEL_HEALTH, names_of_health(b.kernel_health).key)},
            {"charge_start_threshold_percent", json_figure(k, PELMORA_FIGURE_CHARGE_START, b.charge_start_percent)},
            {"charge_end_threshold_percent", json_figure(k, PELMORA_FIGURE_CHARGE_END, b.charge_end_percent)},
            {"charge_behaviour",
             json_figure(k, PELMORA_FIGURE_CHARGE_BEHAVIOUR, names_of_behaviour(b.charge_behaviour).key)},
            {"cycle_count", json_figure(k, PELMORA_FIGURE_CYCLE_COUNT, b.cycle_count)},
            {"temperature_c", json_figure(k, PELMORA_FIGURE_TEMPERATURE, b.temperature_dc / 10.0)},
            {"health_percent", json_figure(k, PELMORA_FIGURE_HEALTH, b.health_percent)},
            {"charge_percent", json_figure(k, PELMORA_FIGURE_CHARGE, b.charge_percent)},
            {"time_to_empty_s", json_figure(k, PELMORA_FIGURE_TIME_TO_EMPTY, b.time_to_empty_s)},
            {"time_to_full_s", json_figure(k, PELMORA_FIGURE_TIME_TO_FULL, b.time_to_full_s)},
        });
    }
    const PelmoraSystemReading& s = report.system;
    // Computed once and stored under two keys below, so the old and the new name cannot differ.
    const nlohmann::json time_to_empty = json_figure(s.known, PELMORA_FIGURE_TIME_TO_EMPTY, s.time_to_empty_s);
    root["system"] = {
        {"ac_line", names_of_line(s).key},
        {"battery_present", battery_state_answered(s) ? nlohmann::json(s.battery_present != 0) : nlohmann::json(nullptr)},
        {"remaining_percent", json_figure(s.known, PELMORA_FIGURE_REMAINING_PERCENT, s.remaining_percent)},
        // The first name of the time to empty, kept for the scripts that read it.
        {"remaining_time_s", time_to_empty},
        {"time_to_empty_s", time_to_empty},
        {"time_to_full_s", report.system_time_to_full ? nlohmann::json(*report.system_time_to_full) : nlohmann::json(nullptr)},
        {"remaining_capacity_mwh", json_figure(s.known, PELMORA_FIGURE_REMAINING_CAPACITY, s.remaining_capacity_mwh)},
        {"full_capacity_mwh", json_figure(s.known, PELMORA_FIGURE_FULL_CAPACITY, s.full_capacity_mwh)},
        {"rate_mw", json_figure(s.known, PELMORA_FIGURE_RATE, s.rate_mw)},
    };
    // The key is absent, not null, when no firmware item was asked for. A null `value` inside it
    // means that the item was asked for but gave no answer.
    if (report.firmware) {
        const Firmware& f = *report.firmware;
        root["firmware"] = {{"battery", f.battery},
                            {"index", f.index},
                            {"value", f.known ? nlohmann::json(f.value) : nlohmann::json(nullptr)}};
    }
    return root;
}

// An indent of -1 puts the whole document on one line, and line breaks inside strings are escaped,
// so the final newline is the only one. That makes each call one record of a line-based log.
std::string dump(const nlohmann::json& json, bool pretty)
{
    // Texts from a battery may hold anything; never let a bad byte abort.
    return json.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

// `unit` must be a power of ten above 1; its zeros set the number of decimals. With -1234 and 1000
// the magnitude is 1234: the quotient writes "-1." and the remainder 234 gives 2, 3 and 4, so
// "-1.234".
void put_decimal(std::string& out, std::int64_t value, std::int64_t unit)
{
    // Negating in unsigned arithmetic keeps the smallest int64 value defined; a signed negation of
    // it would overflow.
    const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // The sign is written apart from the digits because the whole part may be zero: -500 over 1000
    // would otherwise lose its minus.
    if (value < 0) out += '-';
    // A 64-bit magnitude has at most 20 digits, so to_chars cannot run out of room and its error
    // code need not be checked.
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof(text), magnitude / static_cast<std::uint64_t>(unit)).ptr);
    out += '.';
    std::uint64_t fraction = magnitude % static_cast<std::uint64_t>(unit);
    // Going down by place value keeps leading zeros. A remainder of 5 with unit 1000 writes 0, 0
    // and 5, so 12005 becomes "12.005" and not "12.5".
    for (std::uint64_t digit = static_cast<std::uint64_t>(unit) / 10; digit != 0; digit /= 10) {
        out += static_cast<char>('0' + fraction / digit);
        fraction %= digit;
    }
}

// Three decimals are kept even when they are zeros, which lines up values such as "12.050" and
// makes mW, mWh and mV read as W, Wh and V without floating-point rounding.
std::string thousandths(std::int64_t value)
{
    std::string out;
    put_decimal(out, value, 1000);
    return out;
}

Report read_report()
{
    Report report;
    // The array length and the limit passed to PelmoraReadBatteries must stay equal, since the
    // copy below trusts the returned count to lie within the array.
    PelmoraBatteryReading readings[2];
    for (PelmoraBatteryReading& r : readings) {
        // Clearing comes before setting `size`, as the other order would wipe it. The size has to
        // be in place before the library call.
        std::memset(&r, 0, sizeof(r));
        r.size = sizeof(r);
    }
    const int count = PelmoraReadBatteries(readings, 2);
    // A negative count is a failed listing, while 0 is a successful one that found nothing. The
    // renderers word these two cases differently, so they must not be merged.
    report.listed = count >= 0;
    if (count > 0) report.batteries.assign(readings, readings + count);
    report.system.size = sizeof(report.system);
    if (!PelmoraReadSystem(&report.system)) {
        // Both reports failed: every figure is unavailable.
        report.system.failed = PELMORA_FIGURE_AC_LINE | PELMORA_FIGURE_REMAINING_PERCENT | PELMORA_FIGURE_TIME_TO_EMPTY |
                               PELMORA_FIGURE_REMAINING_CAPACITY | PELMORA_FIGURE_FULL_CAPACITY | PELMORA_FIGURE_RATE |
                               PELMORA_FIGURE_TIME_TO_FULL;
    }
    // The JSON takes the system's time to full from this optional and not from the mask, so it
    // stays empty unless the bit is set.
    if (has(report.system.known, PELMORA_FIGURE_TIME_TO_FULL)) report.system_time_to_full = report.system.time_to_full_s;
    return report;
}

// The battery and index are stored beside the answer so that the renderers can label it.
// read_report() does not call this; a report without a Firmware simply has no such section.
Firmware read_firmware(int battery, int index)
{
    Firmware f;
    f.battery = battery;
    f.index = index;
    f.value = GetBatteryDesignInfo(battery, index);
    // -1 is the library's failure value; a firmware answer of all ones looks the same.
    f.known = f.value != -1;
    return f;
}

std::string render_text(const Report& report)
{
    std::string out;
    // Both notes apply to an empty battery list, so the failure is tested first. The system
    // section follows in either case.
    if (!report.listed) out += "The batteries could not be listed.\n\n";
    else if (report.batteries.empty()) out += "No batteries found.\n\n";
    for (const PelmoraBatteryReading& b : report.batteries) {
        const unsigned k = b.known, f = b.failed;
        out += "Battery in slot " + std::to_string(b.slot) + "\n";
        line(out, "device name", text_of(b, PELMORA_FIGURE_DEVICE_NAME, b.device_name));
        line(out, "manufacturer", text_of(b, PELMORA_FIGURE_MANUFACTURER, b.manufacturer));
        line(out, "serial number", text_of(b, PELMORA_FIGURE_SERIAL_NUMBER, b.serial_number));
        line(out, "chemistry", text_of(b, PELMORA_FIGURE_CHEMISTRY, b.chemistry));
        line(out, "manufacture date", shown(k, f, PELMORA_FIGURE_MANUFACTURE_DATE, [&] { return date_of(b); }));
        line(out, "design capacity", capacity(b, PELMORA_FIGURE_DESIGN_CAPACITY, b.design_capacity));
        // The capacity and its note depend on different figures: the energy can be known while the
        // health is not, and then only the note is missing.
        line(out, "full-charge capacity", capacity(b, PELMORA_FIGURE_FULL_CHARGE_CAPACITY, b.full_charge_capacity) +
                                              percent_note(b, PELMORA_FIGURE_HEALTH, b.health_percent, "health"));
        line(out, "remaining capacity", capacity(b, PELMORA_FIGURE_REMAINING_CAPACITY, b.remaining_capacity) +
                                            percent_note(b, PELMORA_FIGURE_CHARGE, b.charge_percent, "charge"));
        line(out, "voltage", shown(k, f, PELMORA_FIGURE_VOLTAGE, [&] { return thousandths(b.voltage_mv) + " V"; }));
        line(out, "rate", shown(k, f, PELMORA_FIGURE_RATE, [&] { return signed_watts(b.rate_mw); }));
        line(out, "current", shown(k, f, PELMORA_FIGURE_CURRENT, [&] { return std::to_string(b.current_ma) + " mA"; }));
        line(out, "state", state_line(b));
        // Only the time that fits the current direction gets a line; a full or idle battery gets
        // neither, rather than two lines of "unknown".
        if (b.state == PELMORA_STATE_DISCHARGING) {
            line(out, "time to empty",
                 shown(k, f, PELMORA_FIGURE_TIME_TO_EMPTY, [&] { return hours_minutes(b.time_to_empty_s); }));
        } else if (b.state == PELMORA_STATE_CHARGING) {
            line(out, "time to full", shown(k, f, PELMORA_FIGURE_TIME_TO_FULL, [&] { return hours_minutes(b.time_to_full_s); }));
        }
        line(out, "cycle count", shown(k, f, PELMORA_FIGURE_CYCLE_COUNT, [&] { return std::to_string(b.cycle_count); }));
        // The kernel's own figures, where the platform has them at all.
        const auto kernel_line = [&](const char* label, unsigned figures, const std::string& value) {
            // A figure neither known nor failed gets no line at all, where shown() would print
            // "unknown". `value` is built before this test, so the functions called below must
            // accept fields that were not read.
            if (has(k | f, figures)) line(out, label, has(k, figures) ? value : "unavailable");
        };
        kernel_line("capacity level", PELMORA_FIGURE_CAPACITY_LEVEL, names_of_level(b.capacity_level).shown);
        kernel_line("health (kernel)", PELMORA_FIGURE_KERNEL_HEALTH, names_of_health(b.kernel_health).shown);
        kernel_line("charge limit", PELMORA_FIGURE_CHARGE_START | PELMORA_FIGURE_CHARGE_END, charge_limit_of(b));
        kernel_line("charge behaviour", PELMORA_FIGURE_CHARGE_BEHAVIOUR, names_of_behaviour(b.charge_behaviour).shown);
        // Whole degrees, truncated, as the report always showed them.
        line(out, "temperature",
             shown(k, f, PELMORA_FIGURE_TEMPERATURE, [&] { return std::to_string(b.temperature_dc / 10) + " °C"; }));
        out += "\n";
    }
    const PelmoraSystemReading& s = report.system;
    out += "System\n";
    line(out, "external power", names_of_line(s).shown);
    line(out, "remaining", shown(s.known, s.failed, PELMORA_FIGURE_REMAINING_PERCENT,
                                 [&] { return std::to_string(s.remaining_percent) + " %"; }));
    line(out, "time remaining",
         shown(s.known, s.failed, PELMORA_FIGURE_TIME_TO_EMPTY, [&] { return hours_minutes(s.time_to_empty_s); }));
    line(out, "remaining capacity", shown(s.known, s.failed, PELMORA_FIGURE_REMAINING_CAPACITY,
                                          [&] { return thousandths(s.remaining_capacity_mwh) + " Wh"; }));
    if (report.firmware) {
        const Firmware& f = *report.firmware;
        char value[32];
        // The hexadecimal form shows the bit pattern of a negative answer, so -2 prints as "-2
        // (0xFFFFFFFE)". The text is built even for a failed read and then not used.
        std::snprintf(value, sizeof(value), "%d (0x%08X)", f.value, static_cast<unsigned>(f.value));
        out += "\nFirmware\n";
        line(out, "battery " + std::to_string(f.battery) + ", item " + std::to_string(f.index),
             f.known ? value : "unavailable");
    }
    return out;
}

std::string render_json(const Report& report, std::time_t now) { return dump(json_of(report, now), true); }

std::string render_json_line(const Report& report, std::time_t now) { return dump(json_of(report, now), false); }

// One line per battery, then one for the system, such as "14:05:09 battery 1: 41.200 Wh (charge 82
// %), -9.500 W, discharging". The time is formatted once, so all lines of a reading carry the same
// stamp.
std::string render_compact(const Report& report, std::time_t now)
{
    const std::string time = local_time(now, "%H:%M:%S") + " ";
    std::string out;
    for (const PelmoraBatteryReading& b : report.batteries) {
        out += time + "battery " + std::to_string(b.slot) + ": " +
               capacity(b, PELMORA_FIGURE_REMAINING_CAPACITY, b.remaining_capacity) +
               percent_note(b, PELMORA_FIGURE_CHARGE, b.charge_percent, "charge") + ", " +
               shown(b.known, b.failed, PELMORA_FIGURE_RATE, [&] { return signed_watts(b.rate_mw); }) + ", " +
               state_line(b) + "\n";
    }
    // With no batteries the loop above writes nothing, so one of these lines says why.
    if (!report.listed) out += time + kNotListed + "\n";
    else if (report.batteries.empty()) out += time + "no batteries\n";
    const PelmoraSystemReading& s = report.system;
    out += time + "system: " + names_of_line(s).shown + ", " +
           shown(s.known, s.failed, PELMORA_FIGURE_REMAINING_PERCENT,
                 [&] { return std::to_string(s.remaining_percent) + " %"; }) +
           ", " + shown(s.known, s.failed, PELMORA_FIGURE_TIME_TO_EMPTY, [&] { return hours_minutes(s.time_to_empty_s); }) +
           " left\n";
    return out;
}

std::string local_time(std::time_t now, const char* format)
{
    std::tm parts{};
#if defined(_WIN32)
    // The two platforms' functions take the same arguments in opposite order. Both fill the
    // caller's struct, unlike localtime() with its shared one.
    localtime_s(&parts, &now);
#else
    localtime_r(&now, &parts);
#endif
    char text[64];
    // strftime returns 0 when the result does not fit, and the buffer's content is then
    // unspecified, so it is replaced by an empty string. Formats have 63 characters to fill.
    return std::strftime(text, sizeof(text), format, &parts) > 0 ? text : "";
}

std::string iso_time(std::time_t now)
{
    std::string stamp = local_time(now, "%Y-%m-%dT%H:%M:%S%z");
    // strftime writes the offset as "+0200", and the colon goes before its last two digits to give
    // "+02:00". The size test keeps the subtraction from wrapping around when local_time()
    // returned an empty string.
    if (stamp.size() >= 5) stamp.insert(stamp.size() - 2, ":");
    return stamp;
}

// Seconds are dropped, not rounded, and hours do not wrap into days. 11100 gives 3 hours and 185 %
// 60 = 5 minutes, so "3:05"; 59 gives "0:00" and 90000 gives "25:00".
std::string hours_minutes(std::int64_t seconds)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60));
    return text;
}

std::string valid_utf8(const std::string& text)
{
    // Plain ASCII is valid as it is, and the round trip below would give it
    // back unchanged: the common case is spared it.
    bool ascii = true;
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // as ASCII.
    for (const char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
    if (ascii) return text;
    // The JSON writer's own replacement, and its string read back, so the
    // exposition and the JSON can never disagree on a name.
    const std::string quoted = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // dump() has just produced valid JSON, so parsing it back undoes the quoting and leaves only
    // the replacements. A lone 0xFF byte comes back as U+FFFD, three bytes long, so the result can
    // be longer than the input.
    return nlohmann::json::parse(quoted).get<std::string>();
}

// Works byte by byte, yet other UTF-8 characters survive because their bytes are copied unchanged.
// An escape byte becomes the four visible characters \x1B, so a battery's text cannot steer the
// terminal.
std::string escape_controls(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The longest escape, a backslash, a u and four digits, takes six characters and the
        // terminator.
        char escaped[8];
        if (byte < 0x20 || byte == 0x7F) {
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
            out += escaped;
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F, the C1 controls, which terminals obey too.
            std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned char>(text[++i]));
            out += escaped;
        } else if (byte == '\\') {
            out += "\\\\";  // so an escape in the text cannot pass for one of ours
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

}  // namespace info
