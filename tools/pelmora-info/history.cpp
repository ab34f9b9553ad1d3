// What a battery's history says: its figures over the period, and the
// words both renderings give them.
#include "history.h"
#include "report.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace info {

namespace {

constexpr std::int64_t kDay = 86400;
constexpr double kMonthDays = 365.2425 / 12;

}  // namespace

// A sum SQLite gives as a real, as a count of seconds or mWh: a database
// made by hand may hold sums past what an int64 holds, which a plain cast
// would turn negative.
std::int64_t whole(double value)
{
    if (!(value > 0)) return 0;
    return value >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value);
}

// A figure in the battery's unit: Wh with three decimals, or percent.
std::string amount(const BatteryHistory& b, std::optional<std::int64_t> value)
{
    if (!value) return "unknown";
    return b.percent_unit ? std::to_string(*value) + " %" : thousandths(*value) + " Wh";
}

std::string decimal(std::optional<double> value, int places, const char* unit)
{
    if (!value) return "unknown";
    char text[48];
    // No "-0.00" for a figure that rounds to nothing.
    const double shown = std::fabs(*value) < 0.5 * std::pow(10.0, -places) ? 0.0 : *value;
    std::snprintf(text, sizeof(text), "%.*f%s", places, shown, unit);
    return text;
}

std::string title_of(const BatteryHistory& b)
{
    std::string title = b.manufacturer.empty() ? "battery" : b.manufacturer;
    if (!b.model.empty()) title += " " + b.model;
    if (!b.serial_number.empty()) title += ", serial " + b.serial_number;
    return escape_controls(title);
}

std::optional<double> health_percent(const BatteryHistory& b, std::optional<std::int64_t> full,
                                     std::optional<std::int64_t> design)
{
    // A battery that reports a percentage has no capacities of its own: its
    // 100 % of 100 % says nothing of its health.
    if (b.percent_unit || !full || !design || *design <= 0) return std::nullopt;
    return 100.0 * static_cast<double>(*full) / static_cast<double>(*design);
}

std::optional<std::int64_t> day_rate_mw(const BatteryHistory& b, const HistoryDay& day)
{
    if (day.on_battery_s <= 0 || b.percent_unit) return std::nullopt;
    return whole(static_cast<double>(day.drawn) * 3600 / static_cast<double>(day.on_battery_s));
}

std::optional<double> BatteryHistory::health() const { return health_percent(*this, full, design); }

namespace {
// A rate in mW from an energy drawn over a time; none without the time or
// the energy's unit.
std::optional<double> rate_of(const BatteryHistory& b, std::int64_t drawn, std::int64_t seconds)
{
    if (seconds <= 0 || b.percent_unit) return std::nullopt;
    return static_cast<double>(drawn) * 3600.0 / static_cast<double>(seconds);
}

// How long `capacity` lasts at `rate`.
std::optional<std::int64_t> life_at(std::optional<double> rate, std::optional<std::int64_t> capacity)
{
    if (!rate || *rate <= 0 || !capacity) return std::nullopt;
    // A year and more is no estimate: a rate near nothing, or a made-up record.
    const double life = static_cast<double>(*capacity) * 3600.0 / *rate;
    if (!(life < 366.0 * kDay)) return std::nullopt;
    return static_cast<std::int64_t>(std::llround(life));
}
}  // namespace

std::optional<double> BatteryHistory::average_rate_mw() const { return rate_of(*this, drawn, on_battery_s); }

std::optional<std::int64_t> BatteryHistory::life_s(std::optional<std::int64_t> capacity) const
{
    return life_at(average_rate_mw(), capacity);
}

std::optional<double> BatteryHistory::slept_rate_mw() const { return rate_of(*this, slept_drawn, slept_s); }

std::optional<std::int64_t> BatteryHistory::slept_life_s(std::optional<std::int64_t> capacity) const
{
    return life_at(slept_rate_mw(), capacity);
}

std::optional<double> BatteryHistory::wear_per_100_cycles() const
{
    if (!by_cycle.fitted) return std::nullopt;
    return -by_cycle.slope * 100;
}

std::optional<double> BatteryHistory::wear_per_month() const
{
    if (!by_day.fitted) return std::nullopt;
    return -by_day.slope * kMonthDays;
}

std::optional<std::int64_t> BatteryHistory::reaches_80_percent() const
{
    if (!by_day.fitted || by_day.slope >= 0) return std::nullopt;
    const double day = (80.0 - by_day.intercept) / by_day.slope;
    // Centuries away says only that it wears very slowly.
    if (day * kDay > static_cast<double>(std::numeric_limits<std::int32_t>::max()) * 2) return std::nullopt;
    return static_cast<std::int64_t>(day * kDay);
}

std::string trend_words(const BatteryHistory& b, const std::string& date)
{
    if (b.trend_needs_days > 0) {
        return "unknown: the trend needs " + std::to_string(b.trend_needs_days) + " more day" +
               (b.trend_needs_days == 1 ? "" : "s") + " of readings (a fit needs " + std::to_string(kTrendDays) +
               " days and " + std::to_string(kTrendSamples) + " samples)";
    }
    const std::string fitted = " (a fit over " + std::to_string(b.by_day.points) + " days)";
    if (b.reaches_80_percent()) return date + fitted;
    return (b.by_day.fitted && b.by_day.slope >= 0 ? "not before the health falls: it has not fallen"
                                                   : "more than a century away") + fitted;
}

// Why the battery life is unknown, said as it is.
std::string no_life_because(const BatteryHistory& b)
{
    if (b.on_battery_s <= 0) return "no time on battery yet";
    if (b.percent_unit) return "the battery reports a percentage, not its energy";
    if (b.drawn <= 0) return "no energy drawn was measured";
    if (!b.full) return "the full-charge capacity is unknown";
    return "the rate is too small for an estimate";
}

const char* event_name(UsageEvent::Kind kind)
{
    switch (kind) {
    case UsageEvent::plugged_in: return "plugged in";
    case UsageEvent::unplugged: return "unplugged";
    case UsageEvent::suspended: return "suspended";
    case UsageEvent::resumed: return "resumed";
    case UsageEvent::charge_full: return "charge full";
    }
    return "";
}

}  // namespace info
