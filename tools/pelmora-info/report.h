// What pelmora-info reads from the library, and how it shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "Pelmora.h"

namespace info {

struct Firmware {
    int battery = 0, index = 0;
    bool known = false;  // -1, the call's failure value, is unavailable
    std::int32_t value = 0;
};

struct Report {
    std::vector<PelmoraBatteryReading> batteries;  // by slot
    bool listed = true;  // false when the batteries could not be listed
    PelmoraSystemReading system{};
    // While the batteries charge: the missing energy over the charge power,
    // as a battery's own time to full is; nothing above a day.
    std::optional<unsigned> system_time_to_full;
    std::optional<Firmware> firmware;
};

// Whether a figure's bit is set in a reading's known (or failed) bits.
inline bool has(unsigned bits, unsigned figure) { return (bits & figure) != 0; }

// Whether the system's battery-state report answered (the presence, the
// totals and the rate come from it).
inline bool battery_state_answered(const PelmoraSystemReading& s) { return (s.failed & PELMORA_FIGURE_FULL_CAPACITY) == 0; }

// Every battery's reading and the system's, each from one call.
Report read_report();
// The firmware item, through the flat function.
Firmware read_firmware(int battery, int index);

std::string render_text(const Report& report);
// The report as one JSON object, with an ISO 8601 timestamp of `now`.
std::string render_json(const Report& report, std::time_t now);
// One line per battery and one for the system, for --watch, each starting
// with the local time (HH:MM:SS).
std::string render_compact(const Report& report, std::time_t now);
// One JSON object on one line, with an ISO 8601 timestamp, for --watch --json.
std::string render_json_line(const Report& report, std::time_t now);

// Local time in strftime's `format`; ISO 8601 local time with the offset
// written +hh:mm; seconds as hours and minutes ("5:07").
std::string local_time(std::time_t now, const char* format);
std::string iso_time(std::time_t now);
std::string hours_minutes(std::int64_t seconds);

// A count of `unit` (10 or 1000) parts as a decimal number with as many
// digits after the point, appended: "38.475", "-0.005", "31.2". The one
// formatter of fixed-point figures, for the text and the exposition alike.
void put_decimal(std::string& out, std::int64_t value, std::int64_t unit);
// A count of thousandths as a decimal number ("38.475", "-0.005").
std::string thousandths(std::int64_t value);

// The text as valid UTF-8: each bad byte replaced by U+FFFD exactly as the
// JSON output replaces it.
std::string valid_utf8(const std::string& text);

// The text with control characters (C0, DEL, C1) and backslashes escaped
// (\x0A, \u009B, \\), so a battery's text can neither forge a report line
// nor drive the terminal.
std::string escape_controls(const std::string& text);

}  // namespace info
