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
void family(std::string& out, const char* name, const char* help, const std::vector<Sample>& samples)
{
    if (samples.empty()) return;
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " gauge\n";
    for (const Sample& s : samples) out += name + s.labels + " " + s.value + "\n";
}

using Figure = std::function<bool(const PelmoraBatteryReading&, std::string&)>;

void battery_family(std::string& out, const Report& report, const char* name, const char* help, const Figure& figure)
{
    std::vector<Sample> samples;
    for (const PelmoraBatteryReading& b : report.batteries) {
        std::string value;
        if (figure(b, value)) samples.push_back({"{power_supply=\"" + label_value(b.name) + "\"}", value});
    }
    family(out, name, help, samples);
}

bool has(unsigned known, unsigned figure) { return (known & figure) != 0; }

// A figure in Wh from the battery's mWh; percent batteries have none.
Figure watt_hours(unsigned figure, unsigned PelmoraBatteryReading::*field)
{
    return [figure, field](const PelmoraBatteryReading& b, std::string& value) {
        if (!has(b.known, figure) || b.capacity_unit != PELMORA_UNIT_MWH) return false;
        value = thousandths(b.*field);
        return true;
    };
}

Figure plain(unsigned figure, unsigned PelmoraBatteryReading::*field)
{
    return [figure, field](const PelmoraBatteryReading& b, std::string& value) {
        if (!has(b.known, figure)) return false;
        value = std::to_string(b.*field);
        return true;
    };
}

}  // namespace

std::string render_prometheus(const Report& report, bool batteries)
{
    std::string out;
    if (batteries) {
        battery_family(out, report, "node_power_supply_capacity", "Remaining charge in percent of the full charge.",
                       plain(PELMORA_FIGURE_CHARGE, &PelmoraBatteryReading::charge_percent));
        battery_family(out, report, "node_power_supply_energy_watthour", "Remaining energy in watt-hours.",
                       watt_hours(PELMORA_FIGURE_REMAINING_CAPACITY, &PelmoraBatteryReading::remaining_capacity));
        battery_family(out, report, "node_power_supply_energy_full", "Full-charge energy in watt-hours.",
                       watt_hours(PELMORA_FIGURE_FULL_CHARGE_CAPACITY, &PelmoraBatteryReading::full_charge_capacity));
        battery_family(out, report, "node_power_supply_energy_full_design", "Design energy in watt-hours.",
                       watt_hours(PELMORA_FIGURE_DESIGN_CAPACITY, &PelmoraBatteryReading::design_capacity));
        battery_family(out, report, "node_power_supply_power_watt", "Charge or discharge power in watts, a magnitude.",
                       [](const PelmoraBatteryReading& b, std::string& value) {
                           if (!has(b.known, PELMORA_FIGURE_RATE)) return false;
                           value = thousandths(pelmora::figures::rate_magnitude(b.rate_mw));
                           return true;
                       });
        battery_family(out, report, "node_power_supply_voltage_volt", "Terminal voltage in volts.",
                       [](const PelmoraBatteryReading& b, std::string& value) {
                           if (!has(b.known, PELMORA_FIGURE_VOLTAGE)) return false;
                           value = thousandths(b.voltage_mv);
                           return true;
                       });
        battery_family(out, report, "node_power_supply_cyclecount", "Charge cycles.",
                       plain(PELMORA_FIGURE_CYCLE_COUNT, &PelmoraBatteryReading::cycle_count));
        battery_family(out, report, "node_power_supply_present", "Whether the battery is present.",
                       [](const PelmoraBatteryReading&, std::string& value) {
                           value = "1";  // a battery that answered is present
                           return true;
                       });
        battery_family(out, report, "node_power_supply_temp_celsius", "Temperature in degrees Celsius.",
                       [](const PelmoraBatteryReading& b, std::string& value) {
                           if (!has(b.known, PELMORA_FIGURE_TEMPERATURE)) return false;
                           value = deci(b.temperature_dc);
                           return true;
                       });
        battery_family(out, report, "node_power_supply_time_to_empty_seconds", "Estimated seconds until empty.",
                       plain(PELMORA_FIGURE_TIME_TO_EMPTY, &PelmoraBatteryReading::time_to_empty_s));
        battery_family(out, report, "node_power_supply_time_to_full_seconds", "Estimated seconds until full.",
                       plain(PELMORA_FIGURE_TIME_TO_FULL, &PelmoraBatteryReading::time_to_full_s));
        std::vector<Sample> info;
        for (const PelmoraBatteryReading& b : report.batteries) {
            std::string labels = "{";
            const auto add = [&](const char* label, unsigned figure, const char* text) {
                if (has(b.known, figure) && text[0] != '\0') labels += std::string(label) + "=\"" + label_value(text) + "\",";
            };
            add("manufacturer", PELMORA_FIGURE_MANUFACTURER, b.manufacturer);
            add("model_name", PELMORA_FIGURE_DEVICE_NAME, b.device_name);
            labels += "power_supply=\"" + label_value(b.name) + "\",";
            add("serial_number", PELMORA_FIGURE_SERIAL_NUMBER, b.serial_number);
            labels.back() = '}';
            info.push_back({labels, "1"});
        }
        family(out, "node_power_supply_info", "The battery's identity, in its labels.", info);
    }
    const PelmoraSystemReading& s = report.system;
    const auto system = [&](const char* name, const char* help, unsigned figure, const std::string& value) {
        if (has(s.known, figure)) family(out, name, help, {{"", value}});
    };
    system("pelmora_system_ac_online", "Whether external power is on line.", PELMORA_FIGURE_AC_LINE,
           std::to_string(s.ac_line));
    system("pelmora_system_remaining_percent", "Remaining charge of all batteries, in percent.",
           PELMORA_FIGURE_REMAINING_PERCENT, std::to_string(s.remaining_percent));
    system("pelmora_system_time_to_empty_seconds", "Estimated seconds until the batteries are empty.",
           PELMORA_FIGURE_TIME_TO_EMPTY, std::to_string(s.time_to_empty_s));
    system("pelmora_system_energy_watthour", "Remaining energy of all batteries in watt-hours.",
           PELMORA_FIGURE_REMAINING_CAPACITY, thousandths(s.remaining_capacity_mwh));
    return out;
}

}  // namespace info
