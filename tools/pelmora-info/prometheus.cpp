// The readings as the Prometheus text exposition format (version 0.0.4),
// under node_exporter's power-supply names and units where it has the
// figure, and Pelmora's own for the system summary it does not have.
//
// The text is appended to one string, the numbers formatted in place: a
// report is a few kilobytes, written once per process.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "prometheus.h"

namespace info {
namespace {

void put(std::string& out, const char* text) { out.append(text); }

void put_whole(std::string& out, std::int64_t value)
{
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof(text), value).ptr);
}

// A label value as the format wants it: valid UTF-8 (a bad byte replaced
// as the JSON replaces it; a collector refuses the whole file otherwise),
// with backslash, double quote and line feed escaped.
void put_label(std::string& out, const char* raw)
{
    bool ascii = true;
    for (const char* c = raw; *c != '\0'; ++c) ascii &= static_cast<unsigned char>(*c) < 0x80;
    const std::string replaced = ascii ? std::string() : valid_utf8(raw);
    for (const char* c = ascii ? raw : replaced.c_str(); *c != '\0'; ++c) {
        if (*c == '\\') out += "\\\\";
        else if (*c == '"') out += "\\\"";
        else if (*c == '\n') out += "\\n";
        else out += *c;
    }
}

// A family's HELP and TYPE lines, its HELP text in parts.
void put_head(std::string& out, const char* prefix, const char* name, std::initializer_list<const char*> help)
{
    out += "# HELP ";
    put(out, prefix), put(out, name), out += ' ';
    for (const char* part : help) put(out, part);
    out += "\n# TYPE ";
    put(out, prefix), put(out, name), out += " gauge\n";
}

// How a family's value is written.
enum class Format { whole, thousandths, tenths };

// A family under node_exporter's power-supply name, with the HELP text its
// powersupplyclass collector gives it: two sources of one family in one
// scrape must agree on HELP and TYPE, or node_exporter logs an error and
// drops one of them.
struct BatteryFamily {
    const char* name;       // after node_power_supply_
    const char* attribute;  // the attribute node_exporter makes it from
    unsigned figure;        // the figure's bit; 0: every battery has it
    bool watt_hours;        // a capacity in Wh, which percent batteries lack
    Format format;
    std::int64_t (*value)(const PelmoraBatteryReading&);
};

const BatteryFamily kBatteryFamilies[] = {
    {"capacity", "capacity", PELMORA_FIGURE_CHARGE, false, Format::whole,
     [](const PelmoraBatteryReading& b) -> std::int64_t { return b.charge_percent; }},
    {"energy_watthour", "energy_now", PELMORA_FIGURE_REMAINING_CAPACITY, true, Format::thousandths,
     [](const PelmoraBatteryReading& b) -> std::int64_t { return b.remaining_capacity; }},
    {"energy_full", "energy_full", PELMORA_FIGURE_FULL_CHARGE_CAPACITY, true, Format::thousandths,
     [](const PelmoraBatteryReading& b) -> std::int64_t { return b.full_charge_capacity; }},
    {"energy_full_design", "energy_full_design", PELMORA_FIGURE_DESIGN_CAPACITY, true, Format::thousandths,
     [](const PelmoraBatteryReading& b) -> std::int64_t { return b.design_capacity; }},
    // A magnitude, as the kernel's power_now is; widened first, so that
    // INT_MIN has one.
    {"power_watt", "power_now", PELMORA_FIGURE_RATE, false, Format::thousandths,
     [](const PelmoraBatteryReading& b) -> std::int64_t {
         const std::int64_t rate = b.rate_mw;
         return rate < 0 ? -rate : rate;
     }},
    // The battery's measured current, a magnitude; none where only the rate
    // over the voltage would give one, as node_exporter has none there.
    {"current_ampere", "current_now", PELMORA_FIGURE_MEASURED_CURRENT, false, Format::thousandths,
     [](const PelmoraBatteryReading& b) -> std::int64_t { return b.current_ma; }},
    {"voltage_volt", "voltage_now", PELMORA_FIGURE_VOLTAGE, false, Format::thousandths,
     [](const PelmoraBatteryReading& b) -> std::int64_t { return b.voltage_mv; }},
    {"cyclecount", "cycle_count", PELMORA_FIGURE_CYCLE_COUNT, false, Format::whole,
     [](const PelmoraBatteryReading& b) -> std::int64_t { return b.cycle_count; }},
    // A battery that answered is present.
    {"present", "present", 0, false, Format::whole, [](const PelmoraBatteryReading&) -> std::int64_t { return 1; }},
    {"temp_celsius", "temp", PELMORA_FIGURE_TEMPERATURE, false, Format::tenths,
     [](const PelmoraBatteryReading& b) -> std::int64_t { return b.temperature_dc; }},
    {"time_to_empty_seconds", "time_to_empty_now", PELMORA_FIGURE_TIME_TO_EMPTY, false, Format::whole,
     [](const PelmoraBatteryReading& b) -> std::int64_t { return b.time_to_empty_s; }},
    {"time_to_full_seconds", "time_to_full_now", PELMORA_FIGURE_TIME_TO_FULL, false, Format::whole,
     [](const PelmoraBatteryReading& b) -> std::int64_t { return b.time_to_full_s; }},
};
constexpr std::size_t kFamilyCount = sizeof(kBatteryFamilies) / sizeof(kBatteryFamilies[0]);
static_assert(kFamilyCount <= 32, "a family is a bit of CollectorView::files");

bool battery_has(const BatteryFamily& f, const PelmoraBatteryReading& b)
{
    if (f.watt_hours && b.capacity_unit != PELMORA_UNIT_MWH) return false;
    return f.figure == 0 || has(b.known, f.figure);
}

void put_value(std::string& out, Format format, std::int64_t value)
{
    if (format == Format::whole) put_whole(out, value);
    else put_decimal(out, value, format == Format::thousandths ? 1000 : 10);
}

// The end of the HELP texts of node_exporter's power-supply families.
const char kNodeWhere[] = " of /sys/class/power_supply/<power_supply>.";

// The battery's identity in node_exporter's info labels.
void put_info(std::string& out, const PelmoraBatteryReading& b)
{
    out += "node_power_supply_info{";
    const auto add = [&](const char* label, unsigned figure, const char* text) {
        if (!has(b.known, figure) || text[0] == '\0') return;
        put(out, label), out += "=\"", put_label(out, text), out += "\",";
    };
    add("manufacturer", PELMORA_FIGURE_MANUFACTURER, b.manufacturer);
    add("model_name", PELMORA_FIGURE_DEVICE_NAME, b.device_name);
    out += "power_supply=\"", put_label(out, b.name), out += "\",";
    add("serial_number", PELMORA_FIGURE_SERIAL_NUMBER, b.serial_number);
    out.back() = '}';
    out += " 1\n";
}

// A system figure, one family of one sample, when known.
void put_system(std::string& out, const char* name, const char* help, bool known, Format format, std::int64_t value)
{
    if (!known) return;
    put_head(out, "", name, {help});
    put(out, name), out += ' ', put_value(out, format, value), out += '\n';
}

}  // namespace

void put_prometheus_label(std::string& out, const char* raw) { put_label(out, raw); }

std::string render_prometheus(const Report& report, const Exposition& what)
{
    std::string out;
    out.reserve(8192);
    // Whether this reading failed, as a scrape's own health: without it a
    // failed listing would read as a machine without batteries.
    const PelmoraSystemReading& system = report.system;
    const bool system_answered =
        !(has(system.failed, PELMORA_FIGURE_AC_LINE) && has(system.failed, PELMORA_FIGURE_FULL_CAPACITY));
    put_system(out, "pelmora_up", "Whether the batteries and the power reports could be read (1) or not (0).", true,
               Format::whole, report.listed && system_answered ? 1 : 0);
    if (what.batteries) {
        // What node_exporter's collector already exports of each battery,
        // looked at once per battery.
        std::vector<CollectorView> collector(report.batteries.size());
        if (what.collector) {
            const char* attributes[kFamilyCount];
            for (std::size_t i = 0; i < kFamilyCount; ++i) attributes[i] = kBatteryFamilies[i].attribute;
            for (std::size_t i = 0; i < collector.size(); ++i) {
                collector[i] = what.collector(report.batteries[i], attributes, kFamilyCount);
            }
        }
        // A battery whose name did not fit its slot (it reads as empty)
        // gets no series: under any other label it would pass for another
        // entry, and node_exporter exports it under its own name.
        const auto named = [&](std::size_t battery) { return report.batteries[battery].name[0] != '\0'; };
        const auto ours = [&](std::size_t family, std::size_t battery) {
            return named(battery) && battery_has(kBatteryFamilies[family], report.batteries[battery]) &&
                   (collector[battery].files & (1u << family)) == 0;
        };
        for (std::size_t f = 0; f < kFamilyCount; ++f) {
            const BatteryFamily& family = kBatteryFamilies[f];
            bool any = false;
            for (std::size_t b = 0; b < collector.size(); ++b) any |= ours(f, b);
            // Nothing at all when no battery has the figure.
            if (!any) continue;
            put_head(out, "node_power_supply_", family.name, {family.name, " value", kNodeWhere});
            for (std::size_t b = 0; b < collector.size(); ++b) {
                if (!ours(f, b)) continue;
                const PelmoraBatteryReading& battery = report.batteries[b];
                out += "node_power_supply_", put(out, family.name), out += "{power_supply=\"";
                put_label(out, battery.name), out += "\"} ";
                put_value(out, family.format, family.value(battery)), out += '\n';
            }
        }
        // node_exporter's collector gives every entry it sees an info with
        // more labels (type, status, technology...) than ours, so ours goes
        // only to the batteries it does not see.
        bool any = false;
        for (std::size_t b = 0; b < collector.size(); ++b) any |= named(b) && !collector[b].seen;
        if (any) put_head(out, "node_power_supply_", "info", {"info", kNodeWhere});
        for (std::size_t b = 0; b < collector.size(); ++b) {
            if (named(b) && !collector[b].seen) put_info(out, report.batteries[b]);
        }
    }
    // The system summary, under Prometheus's conventions: base units
    // (joules, watts, seconds), a ratio from 0 to 1 for a fraction.
    const PelmoraSystemReading& s = report.system;
    put_system(out, "pelmora_system_ac_online", "Whether external power is on line (1) or off line (0).",
               has(s.known, PELMORA_FIGURE_AC_LINE), Format::whole, s.ac_line);
    put_system(out, "pelmora_system_battery_present", "Whether the system has a battery (1) or none (0).",
               battery_state_answered(s), Format::whole, s.battery_present);
    put_system(out, "pelmora_system_remaining_ratio", "Remaining charge of all batteries, from 0 to 1.",
               has(s.known, PELMORA_FIGURE_REMAINING_PERCENT), Format::thousandths, s.remaining_percent * 10LL);
    put_system(out, "pelmora_system_energy_joules", "Remaining energy of all batteries in joules.",
               has(s.known, PELMORA_FIGURE_REMAINING_CAPACITY), Format::tenths, s.remaining_capacity_mwh * 36LL);
    put_system(out, "pelmora_system_energy_full_joules", "Full-charge energy of all batteries in joules.",
               has(s.known, PELMORA_FIGURE_FULL_CAPACITY), Format::tenths, s.full_capacity_mwh * 36LL);
    put_system(out, "pelmora_system_power_watts",
               "Charge (positive) or discharge (negative) power of all batteries in watts.",
               has(s.known, PELMORA_FIGURE_RATE), Format::thousandths, s.rate_mw);
    put_system(out, "pelmora_system_time_to_empty_seconds", "Estimated seconds until the batteries are empty.",
               has(s.known, PELMORA_FIGURE_TIME_TO_EMPTY), Format::whole, s.time_to_empty_s);
    put_system(out, "pelmora_system_time_to_full_seconds", "Estimated seconds until the batteries are full.",
               report.system_time_to_full.has_value(), Format::whole, report.system_time_to_full.value_or(0));
    return out;
}

}  // namespace info
