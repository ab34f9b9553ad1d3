// --history as text and as JSON.
#include "history_text.h"
#include "report.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace info {

namespace {

// Renders a History that has already been read, as a plain-text report or as one JSON document.
// Both renderers walk the batteries and, within each, its days, taking derived figures such as
// health, battery life and wear from the same BatteryHistory methods and day helpers, so the two
// formats differ in rounding and wording but not in arithmetic. They change nothing in the History
// and keep no state between calls. A figure that is absent becomes null in JSON, through the small
// json_ helpers, and a word or a dash in text.
nlohmann::json json_optional(std::optional<std::int64_t> value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// A figure in the battery's unit under its key, none under the other's: a
// battery that reports a percentage has no mWh to give.
nlohmann::json json_mwh(const BatteryHistory& b, std::optional<std::int64_t> value)
{
    return b.percent_unit ? nlohmann::json(nullptr) : json_optional(value);
}

// The mirror of json_mwh: called with the same value, at most one of the two gives a number. A
// full charge of 48000 on an mWh battery yields 48000 under the mWh key and null under the percent
// key; an absent value yields null under both.
nlohmann::json json_percent(const BatteryHistory& b, std::optional<std::int64_t> value)
{
    return b.percent_unit ? json_optional(value) : nlohmann::json(nullptr);
}

// Scales, rounds to a whole number and scales back: 87.649 with one place becomes 876.49, then
// 876, then 87.6. Halves round away from zero.
nlohmann::json json_rounded(std::optional<double> value, int places)
{
    if (!value) return nullptr;
    const double scale = std::pow(10.0, places);
    return std::round(*value * scale) / scale;
}

}  // namespace

// Builds the whole report in one string: an optional heading for the period, then per battery a
// block of labelled lines and a table with one row per day.
std::string render_history_text(const History& history)
{
    std::string out;
    // A since_days of 0 means the whole record, which needs no heading.
    if (history.since_days > 0) {
        out += "The last " + std::to_string(history.since_days) + " days of the record, counted back from its last sample (" +
               local_time(history.record_last, "%Y-%m-%d %H:%M") + ")\n\n";
    }
    if (history.batteries.empty()) out += "No battery samples" + std::string(history.since_days > 0 ? " in the period" : "") + ".\n";
    auto line = [&out](const std::string& label, const std::string& value) {
        char head[40];
        // Pads the label and its colon to 22 characters so that the values line up; the longest
        // label used below, "full-charge capacity:", takes 21. A label too long for head would be
        // cut, not overrun it.
        std::snprintf(head, sizeof(head), "  %-22s", (label + ":").c_str());
        out += head + value + "\n";
    };
    for (const BatteryHistory& b : history.batteries) {
        out += "Battery " + title_of(b) + "\n";
        line("chemistry", b.chemistry.empty() ? "unknown" : escape_controls(b.chemistry));
        line("samples", std::to_string(b.samples) + ", " + local_time(b.first, "%Y-%m-%d %H:%M") + " to " +
                            local_time(b.last, "%Y-%m-%d %H:%M"));
        line("design capacity", amount(b, b.design));
        line("full-charge capacity", amount(b, b.full) + (b.health() ? " (health " + decimal(b.health(), 1, " %") + ")" : ""));
        line("cycle count", b.cycles ? std::to_string(*b.cycles) : "unknown");
        // The average is kept in mW and shown in W, so 7350 is printed as 7.35 W; without an
        // average that part is left out.
        line("time on battery", hours_minutes(b.on_battery_s) + ", " + amount(b, b.drawn) + " drawn" +
                                    (b.average_rate_mw() ? ", " + decimal(*b.average_rate_mw() / 1000, 3, " W") + " on average" : ""));
        const auto at_full = b.life_s(b.full), at_design = b.life_s(b.design);
        // The life at full charge decides the line: without it the reason is given instead, even
        // if a life at design capacity exists. With it, only the design figure may still read
        // "unknown".
        line("battery life", at_full ? hours_minutes(*at_full) + " at full charge, " +
                                           (at_design ? hours_minutes(*at_design) : std::string("unknown")) + " at design capacity"
                                     : "unknown (" + no_life_because(b) + ")");
        line("suspended", hours_minutes(b.slept_s) + " on battery, " + amount(b, b.slept_drawn) + " drawn" +
                              (b.slept_life_s(b.full) ? ", " + hours_minutes(*b.slept_life_s(b.full)) + " at full charge"
                                                      : std::string()));
        line("wear", decimal(b.wear_per_100_cycles(), 2, " % per 100 cycles") + ", " +
                         decimal(b.wear_per_month(), 2, " % per month"));
        // The date is formatted before trend_words is called, so without an estimate it is merely
        // that of time 0, not a forecast. value_or keeps the empty optional from being
        // dereferenced.
        line("80 % of design", trend_words(b, local_time(b.reaches_80_percent().value_or(0), "%Y-%m-%d")));
        // These headings are spaced by hand to suit the widths in the row format below; change
        // both together.
        out += "\n  date        full charge   health  cycles  on battery      drawn    average  suspended  ext. power\n";
        for (const HistoryDay& day : b.days) {
            char row[200];
            const auto health = health_percent(b, day.full, day.design);
            const auto day_rate = day_rate_mw(b, day);
            const std::string rate = day_rate ? thousandths(*day_rate) + " W" : "-";
            // The widths are minimums: a longer value pushes the rest of its row to the right. The
            // date has no width, so the columns rely on dates of equal length. The temporary
            // strings behind each c_str() live until this call ends, so they must stay inside it.
            std::snprintf(row, sizeof(row), "  %s  %12s  %6s  %6s  %10s  %10s  %9s  %9s  %10s\n", day.date.c_str(),
                          amount(b, day.full).c_str(), decimal(health, 1, " %").c_str(),
                          day.cycles ? std::to_string(*day.cycles).c_str() : "-", hours_minutes(day.on_battery_s).c_str(),
                          amount(b, day.drawn).c_str(), rate.c_str(), hours_minutes(day.slept_s).c_str(),
                          hours_minutes(day.external_s).c_str());
            out += row;
        }
        out += "\n";
    }
    return out;
}

// Builds one JSON tree and prints it at the end. Keys are always present, with null for what is
// unknown, so a script can look them up without testing for them first.
std::string render_history_json(const History& history)
{
    // nlohmann::json keeps object keys sorted, so "batteries" is printed before "database"
    // whatever the order of assignment here.
    nlohmann::json root;
    root["database"] = history.path;
    root["since_days"] = history.since_days > 0 ? nlohmann::json(history.since_days) : nlohmann::json(nullptr);
    // --since counts back from here.
    root["record_last_sample"] = history.record_last > 0 ? nlohmann::json(iso_time(history.record_last)) : nlohmann::json(nullptr);
    // What the firmware does not say is null, as elsewhere.
    auto text = [](const std::string& value) { return value.empty() ? nlohmann::json(nullptr) : nlohmann::json(value); };
    root["system"] = {{"vendor", text(history.system.vendor)}, {"model", text(history.system.model)},
                      {"bios_version", text(history.system.bios_version)}, {"bios_date", text(history.system.bios_date)},
                      {"kernel", text(history.system.kernel)}};
    root["generated"] = iso_time(history.generated);
    // Made an array explicitly: with no batteries it prints as [], where a default json value
    // would print as null.
    root["batteries"] = nlohmann::json::array();
    for (const BatteryHistory& b : history.batteries) {
        nlohmann::json days = nlohmann::json::array();
        for (const HistoryDay& day : b.days) {
            days.push_back({
                {"date", day.date},
                {"samples", day.samples},
                {"design_capacity_mwh", json_mwh(b, day.design)},
                {"design_capacity_percent", json_percent(b, day.design)},
                {"full_charge_capacity_mwh", json_mwh(b, day.full)},
                {"full_charge_capacity_percent", json_percent(b, day.full)},
                {"health_percent", json_rounded(health_percent(b, day.full, day.design), 1)},
                {"cycle_count", json_optional(day.cycles)},
                {"on_battery_s", day.on_battery_s},
                {"energy_drawn_mwh", json_mwh(b, day.drawn)},
                {"drawn_percent", json_percent(b, day.drawn)},
                {"average_discharge_mw", json_optional(day_rate_mw(b, day))},
                {"suspended_s", day.slept_s},
                {"suspended_drawn_mwh", json_mwh(b, day.slept_drawn)},
                {"suspended_drawn_percent", json_percent(b, day.slept_drawn)},
                {"external_power_s", day.external_s},
            });
        }
        const auto eighty = b.reaches_80_percent();
        // The two average rates are doubles and are rounded to whole mW below; a day's rate is
        // already a whole number.
        const auto rate = b.average_rate_mw();
        const auto slept_rate = b.slept_rate_mw();
        nlohmann::json events = nlohmann::json::array();
        // The remaining energy is null for a battery that reports percentages, while the percent
        // is given for either unit.
        for (const UsageEvent& e : b.events) {
            events.push_back({{"time", iso_time(e.time)}, {"event", event_name(e.kind)},
                              {"remaining_mwh", json_mwh(b, e.remaining)}, {"percent", json_rounded(e.percent, 1)}});
        }
        // An empty chemistry stays an empty string here, unlike the system fields above. Under
        // "trend", "days" is a count of points, not the array of the same name beside it.
        root["batteries"].push_back({
            {"manufacturer", b.manufacturer},
            {"model", b.model},
            {"serial_number", b.serial_number},
            {"chemistry", b.chemistry},
            {"capacity_unit", b.percent_unit ? "percent" : "mWh"},
            {"samples", b.samples},
            {"first_sample", iso_time(b.first)},
            {"last_sample", iso_time(b.last)},
            {"design_capacity_mwh", json_mwh(b, b.design)},
            {"design_capacity_percent", json_percent(b, b.design)},
            {"full_charge_capacity_mwh", json_mwh(b, b.full)},
            {"full_charge_capacity_percent", json_percent(b, b.full)},
            {"health_percent", json_rounded(b.health(), 1)},
            {"cycle_count", json_optional(b.cycles)},
            {"days", days},
            {"estimates", {
                {"on_battery_s", b.on_battery_s},
                {"energy_drawn_mwh", json_mwh(b, b.drawn)},
                {"drawn_percent", json_percent(b, b.drawn)},
                {"average_discharge_mw", rate ? nlohmann::json(std::llround(*rate)) : nlohmann::json(nullptr)},
                {"at_full_charge_s", json_optional(b.life_s(b.full))},
                {"at_design_capacity_s", json_optional(b.life_s(b.design))},
                {"suspended_s", b.slept_s},
                {"suspended_drawn_mwh", json_mwh(b, b.slept_drawn)},
                {"average_suspended_mw", slept_rate ? nlohmann::json(std::llround(*slept_rate)) : nlohmann::json(nullptr)},
                {"suspended_at_full_charge_s", json_optional(b.slept_life_s(b.full))},
            }},
            {"recent_usage", events},
            {"trend", {
                {"days", b.by_day.points},
                {"needs_days", b.trend_needs_days},
                {"wear_per_100_cycles_percent", json_rounded(b.wear_per_100_cycles(), 3)},
                {"wear_per_month_percent", json_rounded(b.wear_per_month(), 3)},
                {"reaches_80_percent", eighty ? nlohmann::json(local_time(*eighty, "%Y-%m-%d")) : nlohmann::json(nullptr)},
            }},
        });
    }
    // Indents by two spaces and leaves non-ASCII characters as UTF-8. With the replace handler,
    // bytes that are not valid UTF-8 become U+FFFD; the default handler would throw and lose the
    // whole report over one bad string.
    return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}


}  // namespace info
