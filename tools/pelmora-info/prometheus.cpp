// The readings as the Prometheus text exposition format (version 0.0.4),
// under node_exporter's power-supply names and units where it has the
// figure, and Pelmora's own for the system summary it does not have.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "device/figures.h"
#include "report.h"

namespace info {
namespace {

// A label value as the format wants it: valid UTF-8 (a bad byte replaced
// as the JSON replaces it; a collector refuses the whole file otherwise),
// with backslash, double quote and line feed escaped.
std::string label_value(const char* raw)
{
    const std::string text = valid_utf8(raw);
    std::string out;
    for (const char* c = text.c_str(); *c != '\0'; ++c) {
        if (*c == '\\') out += "\\\\";
        else if (*c == '"') out += "\\\"";
        else if (*c == '\n') out += "\\n";
        else out += *c;
    }
    return out;
}


std::string deci(long long value)
{
    char text[40];
    const long long magnitude = value < 0 ? -value : value;
    std::snprintf(text, sizeof(text), "%s%lld.%lld", value < 0 ? "-" : "", magnitude / 10, magnitude % 10);
    return text;
}

struct Sample {
    std::string labels;  // {…}, or empty
    std::string value;
};

// One metric family: its HELP and TYPE lines, then its samples; nothing at
// all when no battery has the figure.
void family(std::string& out, const std::string& name, const std::string& help, const std::vector<Sample>& samples)
{
    if (samples.empty()) return;
    out += "# HELP " + name + " " + help + "\n";
    out += "# TYPE " + name + " gauge\n";
    for (const Sample& s : samples) out += name + s.labels + " " + s.value + "\n";
}

using Figure = std::function<bool(const PelmoraBatteryReading&, std::string&)>;

// A family under node_exporter's power-supply name, with the HELP text its
// powersupplyclass collector gives it: two sources of one family in one
// scrape must agree on HELP and TYPE, or node_exporter logs an error and
// drops one of them.
struct BatteryFamily {
    const char* name;       // after node_power_supply_
    const char* attribute;  // the attribute node_exporter makes it from
    Figure figure;
};

std::string node_help(const char* name) { return std::string(name) + " value of /sys/class/power_supply/<power_supply>."; }

std::string battery_label(const PelmoraBatteryReading& b) { return "{power_supply=\"" + label_value(b.name) + "\"}"; }

// The figure's value, formatted, when the battery knows it.
Figure when(unsigned figure, std::function<std::string(const PelmoraBatteryReading&)> format)
{
    return [figure, format](const PelmoraBatteryReading& b, std::string& value) {
        if (!has(b.known, figure)) return false;
        value = format(b);
        return true;
    };
}

// A figure in Wh from the battery's mWh; percent batteries have none.
Figure watt_hours(unsigned figure, unsigned PelmoraBatteryReading::*field)
{
    const Figure known = when(figure, [field](const PelmoraBatteryReading& b) { return thousandths(b.*field); });
    return [known](const PelmoraBatteryReading& b, std::string& value) {
        return b.capacity_unit == PELMORA_UNIT_MWH && known(b, value);
    };
}

Figure plain(unsigned figure, unsigned PelmoraBatteryReading::*field)
{
    return when(figure, [field](const PelmoraBatteryReading& b) { return std::to_string(b.*field); });
}

const std::vector<BatteryFamily>& battery_families()
{
    static const std::vector<BatteryFamily> families = {
        {"capacity", "capacity", plain(PELMORA_FIGURE_CHARGE, &PelmoraBatteryReading::charge_percent)},
        {"energy_watthour", "energy_now",
         watt_hours(PELMORA_FIGURE_REMAINING_CAPACITY, &PelmoraBatteryReading::remaining_capacity)},
        {"energy_full", "energy_full",
         watt_hours(PELMORA_FIGURE_FULL_CHARGE_CAPACITY, &PelmoraBatteryReading::full_charge_capacity)},
        {"energy_full_design", "energy_full_design",
         watt_hours(PELMORA_FIGURE_DESIGN_CAPACITY, &PelmoraBatteryReading::design_capacity)},
        // A magnitude, as the kernel's power_now is.
        {"power_watt", "power_now",
         when(PELMORA_FIGURE_RATE,
              [](const PelmoraBatteryReading& b) { return thousandths(pelmora::figures::rate_magnitude(b.rate_mw)); })},
        {"voltage_volt", "voltage_now",
         when(PELMORA_FIGURE_VOLTAGE, [](const PelmoraBatteryReading& b) { return thousandths(b.voltage_mv); })},
        {"cyclecount", "cycle_count", plain(PELMORA_FIGURE_CYCLE_COUNT, &PelmoraBatteryReading::cycle_count)},
        {"present", "present",
         [](const PelmoraBatteryReading&, std::string& value) {
             value = "1";  // a battery that answered is present
             return true;
         }},
        {"temp_celsius", "temp",
         when(PELMORA_FIGURE_TEMPERATURE, [](const PelmoraBatteryReading& b) { return deci(b.temperature_dc); })},
        {"time_to_empty_seconds", "time_to_empty_now",
         plain(PELMORA_FIGURE_TIME_TO_EMPTY, &PelmoraBatteryReading::time_to_empty_s)},
        {"time_to_full_seconds", "time_to_full_now",
         plain(PELMORA_FIGURE_TIME_TO_FULL, &PelmoraBatteryReading::time_to_full_s)},
    };
    return families;
}

// The battery's identity in node_exporter's info labels.
Sample info_sample(const PelmoraBatteryReading& b)
{
    std::string labels = "{";
    const auto add = [&](const char* label, unsigned figure, const char* text) {
        if (has(b.known, figure) && text[0] != '\0') labels += std::string(label) + "=\"" + label_value(text) + "\",";
    };
    add("manufacturer", PELMORA_FIGURE_MANUFACTURER, b.manufacturer);
    add("model_name", PELMORA_FIGURE_DEVICE_NAME, b.device_name);
    labels += "power_supply=\"" + label_value(b.name) + "\",";
    add("serial_number", PELMORA_FIGURE_SERIAL_NUMBER, b.serial_number);
    labels.back() = '}';
    return {labels, "1"};
}

}  // namespace

std::string render_prometheus(const Report& report, const Exposition& what)
{
    std::string out;
    if (what.batteries) {
        for (const BatteryFamily& f : battery_families()) {
            std::vector<Sample> samples;
            for (const PelmoraBatteryReading& b : report.batteries) {
                // The collector's file is looked at only for a figure we would give.
                std::string value;
                if (!f.figure(b, value)) continue;
                if (!what.collector_has || !what.collector_has(b, f.attribute)) samples.push_back({battery_label(b), value});
            }
            family(out, std::string("node_power_supply_") + f.name, node_help(f.name), samples);
        }
        // node_exporter's collector gives every entry of its tree an info
        // with more labels (type, status, technology...) than ours, so ours
        // goes only where it does not run.
        std::vector<Sample> info;
        for (const PelmoraBatteryReading& b : report.batteries) {
            if (!what.collector_has || !what.collector_has(b, "type")) info.push_back(info_sample(b));
        }
        family(out, "node_power_supply_info", "info of /sys/class/power_supply/<power_supply>.", info);
    }
    // The system summary, under Prometheus's conventions: base units
    // (joules, watts, seconds), a ratio from 0 to 1 for a fraction.
    const PelmoraSystemReading& s = report.system;
    const auto system = [&](const char* name, const char* help, bool known, const std::string& value) {
        if (known) family(out, name, help, {{"", value}});
    };
    system("pelmora_system_ac_online", "Whether external power is on line (1) or off line (0).",
           has(s.known, PELMORA_FIGURE_AC_LINE), std::to_string(s.ac_line));
    system("pelmora_system_battery_present", "Whether the system has a battery (1) or none (0).",
           battery_state_answered(s), std::to_string(s.battery_present));
    system("pelmora_system_remaining_ratio", "Remaining charge of all batteries, from 0 to 1.",
           has(s.known, PELMORA_FIGURE_REMAINING_PERCENT), thousandths(s.remaining_percent * 10LL));
    system("pelmora_system_energy_joules", "Remaining energy of all batteries in joules.",
           has(s.known, PELMORA_FIGURE_REMAINING_CAPACITY), deci(s.remaining_capacity_mwh * 36LL));
    system("pelmora_system_energy_full_joules", "Full-charge energy of all batteries in joules.",
           has(s.known, PELMORA_FIGURE_FULL_CAPACITY), deci(s.full_capacity_mwh * 36LL));
    system("pelmora_system_power_watts", "Charge (positive) or discharge (negative) power of all batteries in watts.",
           has(s.known, PELMORA_FIGURE_RATE), thousandths(s.rate_mw));
    system("pelmora_system_time_to_empty_seconds", "Estimated seconds until the batteries are empty.",
           has(s.known, PELMORA_FIGURE_TIME_TO_EMPTY), std::to_string(s.time_to_empty_s));
    system("pelmora_system_time_to_full_seconds", "Estimated seconds until the batteries are full.",
           report.system_time_to_full.has_value(), std::to_string(report.system_time_to_full.value_or(0)));
    return out;
}

}  // namespace info
