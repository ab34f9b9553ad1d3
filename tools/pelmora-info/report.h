// What pelmora-info reads from the library, and how it shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Pelmora.h"

namespace info {

// A value as the library gave it: known, reported unknown by the platform
// (a marker), or not obtained (the query failed).
template <typename T>
struct Reading {
    enum class Kind { value, unknown, unavailable } kind = Kind::unavailable;
    T value{};

    static Reading of(T v) { return {Kind::value, v}; }
    static Reading unknown() { return {Kind::unknown, T{}}; }
    static Reading unavailable() { return {Kind::unavailable, T{}}; }
    bool known() const { return kind == Kind::value; }
};

enum class ChargeState { charging, discharging, ac, unknown };
enum class LineStatus { online, offline, unknown };

struct Battery {
    int slot = 0;  // the battery number the library answers to: 1 or 2
    Reading<std::string> device_name, manufacturer, serial_number, chemistry;
    Reading<std::string> manufacture_date;  // YYYY-MM-DD
    Reading<std::uint32_t> design_mwh, full_mwh, remaining_mwh, cycle_count;
    Reading<std::int32_t> voltage_mv, rate_mw, current_ma, temperature_c;
    ChargeState state = ChargeState::unknown;
};

struct System {
    LineStatus ac_line = LineStatus::unknown;
    Reading<std::uint32_t> percent, seconds, remaining_mwh;
};

struct Firmware {
    int battery = 0, index = 0;
    Reading<std::int32_t> value;
};

struct Report {
    int battery_count = 0;
    bool only_second = false;
    std::vector<Battery> batteries;
    System system;
    std::optional<Firmware> firmware;
};

// Enumerates `pelmora` and reads every figure of each battery that answered.
Report read_report(CPelmora& pelmora);
// The firmware item, through the flat function.
Firmware read_firmware(int battery, int index);

std::string render_text(const Report& report);
std::string render_json(const Report& report, bool pretty);
// One line per battery and one for the system, for --watch.
std::string render_compact(const Report& report);

// The text with control characters (C0, DEL, C1) and backslashes escaped
// (\x0A, \u009B, \\), so a battery's text can neither forge a report line
// nor drive the terminal.
std::string escape_controls(const std::string& text);

// UTF-16LE with a terminating zero (as the driver writes texts) as UTF-8.
std::string utf8_from_utf16le(const char* bytes, std::size_t size);

}  // namespace info
