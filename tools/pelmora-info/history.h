// The battery history as --history and --html show it: each battery's days,
// recent charge, events and trend, and the words both renderings use. The
// logger (history_log.h) keeps the samples; history_query.h reads them.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace info {

// One local day of a battery's history.
struct HistoryDay {
    std::string date;            // YYYY-MM-DD, local time
    std::int64_t start = 0;      // the day's first and last second
    std::int64_t end = 0;
    std::int64_t samples = 0;
    // In effect at the day's end.
    std::optional<std::int64_t> design, full, cycles;
    std::int64_t on_battery_s = 0;  // discharging and awake, between samples of one series
    std::int64_t drawn = 0;         // what the remaining capacity fell by meanwhile
    std::int64_t slept_s = 0;       // discharging and asleep (suspended)
    std::int64_t slept_drawn = 0;
    std::int64_t external_s = 0;    // the system on external power
};

// A change of state in the last 3 days of the record.
struct UsageEvent {
    enum Kind { plugged_in, unplugged, suspended, resumed, charge_full };
    std::int64_t time = 0;
    Kind kind = plugged_in;
    std::optional<std::int64_t> remaining;  // in the battery's unit
    std::optional<double> percent;
};

struct ChargePoint {
    std::int64_t time = 0;  // the middle of a quarter hour
    double percent = 0;
    bool joined = false;    // its series goes on from the previous point's
};

struct Span {
    std::int64_t from = 0, to = 0;
};

// A least-squares line through (x, y) points.
struct Fit {
    int points = 0;
    bool fitted = false;  // two points or more, not all at one x
    double slope = 0, intercept = 0;
};

struct BatteryHistory {
    std::string manufacturer, model, serial_number, chemistry;
    bool percent_unit = false;  // capacities in percent, not mWh
    std::int64_t first = 0, last = 0, samples = 0;  // within the period
    std::optional<std::int64_t> design, full, cycles;  // the latest
    std::vector<HistoryDay> days;
    // The last 3 days of the record: charge by quarter hour, and the periods
    // the system was on external power.
    std::int64_t recent_from = 0, recent_to = 0;
    std::vector<ChargePoint> charge;
    std::vector<Span> external_power;
    std::vector<UsageEvent> events;
    // Over the period.
    std::int64_t on_battery_s = 0, drawn = 0, slept_s = 0, slept_drawn = 0;
    Fit by_day;    // health (percent of design) against days since 1970
    Fit by_cycle;  // health against the cycle count
    // Days more the record needs before its trend says anything (0: none).
    std::int64_t trend_needs_days = 0;

    std::optional<double> health() const;
    std::optional<double> average_rate_mw() const;          // drawn over the time on battery
    std::optional<std::int64_t> life_s(std::optional<std::int64_t> capacity) const;
    std::optional<double> slept_rate_mw() const;            // drawn asleep over the time asleep
    std::optional<std::int64_t> slept_life_s(std::optional<std::int64_t> capacity) const;
    std::optional<double> wear_per_100_cycles() const;      // percentage points of design
    std::optional<double> wear_per_month() const;
    std::optional<std::int64_t> reaches_80_percent() const;  // a time, from the fit by day
};

// The computer the report is made on: no serial number, as a report is
// often shared.
struct SystemInfo {
    std::string vendor, model, bios_version, bios_date, kernel;
};

struct History {
    std::string path;
    long since_days = 0;  // 0: the whole record
    std::int64_t record_last = 0;  // the record's last sample, which --since counts back from
    std::time_t generated = 0;
    SystemInfo system;
    std::vector<BatteryHistory> batteries;
};

// The trend needs this much: health readings over this many days.
constexpr std::int64_t kTrendDays = 14;
constexpr std::int64_t kTrendSamples = 100;

const char* event_name(UsageEvent::Kind kind);
// The trend's date, or why there is none (too few days; no fall).
std::string trend_words(const BatteryHistory& b, const std::string& date);
// Why the battery life is unknown, said as it is.
std::string no_life_because(const BatteryHistory& b);
// A sum SQLite gives as a real, as a count of seconds or mWh, held to what
// an int64 holds.
std::int64_t whole(double value);

// Shared by the renderings.
std::string amount(const BatteryHistory& b, std::optional<std::int64_t> value);  // "51.300 Wh", "75 %"
std::string decimal(std::optional<double> value, int places, const char* unit);  // "90.0 %", "unknown"
std::string title_of(const BatteryHistory& b);                     // maker, model and serial, escaped
// None for a battery that reports a percentage.
std::optional<double> health_percent(const BatteryHistory& b, std::optional<std::int64_t> full,
                                     std::optional<std::int64_t> design);
// A day's average discharge rate in mW; none for a day off battery or a
// battery that reports percentages.
std::optional<std::int64_t> day_rate_mw(const BatteryHistory& b, const HistoryDay& day);


}  // namespace info
