// --history's reading of the database: each battery's days, its last three
// days by quarter hour, its events and its trend, aggregated by SQLite; and
// the machine's own description from the firmware's tables.
#include "history_query.h"
#include "report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "history_db.h"

namespace info {

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kQuarter = 900;  // every UTC offset is a multiple of it
constexpr std::int64_t kRecent = 3 * kDay;

std::int64_t add(std::int64_t a, std::int64_t b)
{
    std::int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

std::tm local(std::int64_t time)
{
    const auto t = static_cast<std::time_t>(time);
    std::tm parts{};
    localtime_r(&t, &parts);
    return parts;
}


// The first second of the local day after the one holding `time`.
std::int64_t next_midnight(std::int64_t time)
{
    std::tm parts = local(time);
    parts.tm_mday += 1;
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    parts.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&parts));
}

// Least squares about the means: days since 1970 are large numbers, whose
// squares summed raw would cancel away the slope's digits.
Fit fit(const std::vector<std::pair<double, double>>& points)
{
    Fit line;
    line.points = static_cast<int>(points.size());
    if (points.size() < 2) return line;
    double mx = 0, my = 0;
    for (const auto& [x, y] : points) mx += x, my += y;
    mx /= static_cast<double>(points.size());
    my /= static_cast<double>(points.size());
    double sxx = 0, sxy = 0;
    for (const auto& [x, y] : points) sxx += (x - mx) * (x - mx), sxy += (x - mx) * (y - my);
    if (sxx <= 0) return line;
    line.fitted = true;
    line.slope = sxy / sxx;
    line.intercept = my - line.slope * mx;
    return line;
}

// The capacities in effect at a time: the last row at or before it.
struct CapacityAt {
    db::Statement statement;
    explicit CapacityAt(sqlite3* db)
        : statement(db, "SELECT design, full, cycles FROM capacity WHERE battery = ?1 AND time <= ?2 "
                        "ORDER BY time DESC LIMIT 1")
    {
    }
    bool read(std::int64_t battery, std::int64_t time, HistoryDay& day)
    {
        statement.bind(1, battery).bind(2, time);
        const int code = statement.step();
        if (code == SQLITE_ROW) {
            day.design = statement.optional_integer(0);
            day.full = statement.optional_integer(1);
            day.cycles = statement.optional_integer(2);
        }
        statement.reset();
        return code == SQLITE_ROW || code == SQLITE_DONE;
    }
};

}  // namespace

// Per quarter hour (a bounded number of rows, whatever the interval): the
// samples, the time spent discharging and what was drawn meanwhile, and the
// system's time on external power. The quarters fold into local days here.
bool fold_days(db::Connection& connection, std::int64_t battery, std::int64_t from, std::int64_t to,
               std::vector<HistoryDay>& days)
{
    // Only what the logger can have written counts: no span or energy below 0.
    db::Statement quarters(connection.get(), "SELECT time / 900, count(*), total(CASE WHEN state = 2 AND span > 0 THEN span END), "
                                             "total(CASE WHEN drawn > 0 THEN drawn END), "
                                             "total(CASE WHEN state = 2 AND span > 0 AND slept > 0 THEN slept END), "
                                             "total(CASE WHEN slept_drawn > 0 THEN slept_drawn END) FROM sample "
                                             "WHERE battery = ?1 AND time >= ?2 AND time <= ?3 GROUP BY 1 ORDER BY 1");
    quarters.bind(1, battery).bind(2, from).bind(3, to);
    const std::size_t first = days.size();
    int code;
    while ((code = quarters.step()) == SQLITE_ROW) {
        const std::int64_t start = quarters.integer(0) * kQuarter;
        if (days.size() == first || start > days.back().end) {
            HistoryDay day;
            day.date = local_time(start, "%Y-%m-%d");
            day.end = next_midnight(start) - 1;
            std::tm parts = local(start);
            parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
            parts.tm_isdst = -1;
            day.start = static_cast<std::int64_t>(std::mktime(&parts));
            days.push_back(day);
        }
        HistoryDay& day = days.back();
        day.samples += quarters.integer(1);
        day.on_battery_s = add(day.on_battery_s, whole(quarters.real(2)));
        day.drawn = add(day.drawn, whole(quarters.real(3)));
        day.slept_s = add(day.slept_s, whole(quarters.real(4)));
        day.slept_drawn = add(day.slept_drawn, whole(quarters.real(5)));
    }
    if (code != SQLITE_DONE) return false;
    if (days.size() == first) return true;
    // The system's time on external power, by the same quarters, into the
    // battery's days.
    db::Statement power(connection.get(), "SELECT time / 900, total(CASE WHEN ac_line = 1 AND span > 0 "
                                          "THEN span + coalesce(slept, 0) END) FROM system_sample "
                                          "WHERE time >= ?1 AND time <= ?2 GROUP BY 1 ORDER BY 1");
    power.bind(1, std::max(from, days[first].start)).bind(2, std::min(to, days.back().end));
    std::size_t at = first;
    while ((code = power.step()) == SQLITE_ROW) {
        const std::int64_t start = power.integer(0) * kQuarter;
        while (at < days.size() && days[at].end < start) ++at;
        if (at == days.size()) break;
        if (start >= days[at].start) days[at].external_s = add(days[at].external_s, whole(power.real(1)));
    }
    return code == SQLITE_DONE || code == SQLITE_ROW;
}

namespace {

class Reader {
public:
    Reader(db::Connection& connection, std::int64_t since) : connection_(connection), since_(since), capacity_(connection.get()) {}
    bool read(std::int64_t id, BatteryHistory& battery);
    std::string failure() const { return connection_.failure(sqlite3_errcode(connection_.get())); }

private:
    bool read_days(std::int64_t id, BatteryHistory& battery);
    bool read_recent(std::int64_t id, BatteryHistory& battery);
    bool read_events(std::int64_t id, BatteryHistory& battery);
    void fit_trend(BatteryHistory& battery) const;

    db::Connection& connection_;
    std::int64_t since_;
    CapacityAt capacity_;
};

bool Reader::read_days(std::int64_t id, BatteryHistory& battery)
{
    // The days whose samples were folded away (--keep), then the samples'.
    db::Statement summaries(connection_.get(), "SELECT start, end, date, samples, on_battery, drawn, slept, slept_drawn, "
                                               "external FROM day WHERE battery = ?1 AND end >= ?2 ORDER BY start");
    summaries.bind(1, id).bind(2, since_);
    int code;
    while ((code = summaries.step()) == SQLITE_ROW) {
        HistoryDay day;
        day.start = summaries.integer(0);
        day.end = summaries.integer(1);
        day.date = valid_utf8(summaries.text(2));
        day.samples = std::max<std::int64_t>(0, summaries.integer(3));
        day.on_battery_s = std::max<std::int64_t>(0, summaries.integer(4));
        day.drawn = std::max<std::int64_t>(0, summaries.integer(5));
        day.slept_s = std::max<std::int64_t>(0, summaries.integer(6));
        day.slept_drawn = std::max<std::int64_t>(0, summaries.integer(7));
        day.external_s = std::max<std::int64_t>(0, summaries.integer(8));
        battery.days.push_back(day);
    }
    if (code != SQLITE_DONE) return false;
    std::vector<HistoryDay> sampled;
    if (!fold_days(connection_, id, since_, std::numeric_limits<std::int64_t>::max(), sampled)) return false;
    for (HistoryDay& day : sampled) {
        // A day folded in part (the logger pruned it in another time zone)
        // goes on in its samples.
        if (!battery.days.empty() && battery.days.back().end >= day.start) {
            HistoryDay& last = battery.days.back();
            last.samples += day.samples;
            last.on_battery_s = add(last.on_battery_s, day.on_battery_s);
            last.drawn = add(last.drawn, day.drawn);
            last.slept_s = add(last.slept_s, day.slept_s);
            last.slept_drawn = add(last.slept_drawn, day.slept_drawn);
            last.external_s = add(last.external_s, day.external_s);
        } else {
            battery.days.push_back(day);
        }
    }
    for (HistoryDay& day : battery.days) {
        if (!capacity_.read(id, day.end, day)) return false;
        battery.on_battery_s = add(battery.on_battery_s, day.on_battery_s);
        battery.drawn = add(battery.drawn, day.drawn);
        battery.slept_s = add(battery.slept_s, day.slept_s);
        battery.slept_drawn = add(battery.slept_drawn, day.slept_drawn);
    }
    if (!battery.days.empty()) {
        battery.design = battery.days.back().design;
        battery.full = battery.days.back().full;
        battery.cycles = battery.days.back().cycles;
    }
    return true;
}

// The last 3 days of the record: the mean charge of each quarter hour, and
// the quarters the system spent mostly on external power, joined into spans.
bool Reader::read_recent(std::int64_t id, BatteryHistory& battery)
{
    // Up to 3 days, and no further back than the battery's first sample:
    // a new record fills the chart.
    battery.recent_to = battery.last;
    battery.recent_from = std::max(battery.first, battery.last - kRecent);
    // With min(), SQLite takes the bare column (span) from the row holding
    // the minimum: the quarter's first sample, which tells whether its series
    // goes on from the previous sample, by the logger's own limit.
    db::Statement charge(connection_.get(), "SELECT time / 900, avg(remaining), min(time), span FROM sample "
                                            "WHERE battery = ?1 AND time >= ?2 AND time >= ?3 AND remaining IS NOT NULL "
                                            "GROUP BY 1 ORDER BY 1");
    charge.bind(1, id).bind(2, battery.recent_from).bind(3, since_);
    int code;
    while ((code = charge.step()) == SQLITE_ROW) {
        ChargePoint point;
        point.time = charge.integer(0) * kQuarter + kQuarter / 2;
        point.joined = charge.integer(3) > 0;
        double percent = charge.real(1);
        if (!battery.percent_unit) {
            HistoryDay at;
            if (!capacity_.read(id, charge.integer(0) * kQuarter + kQuarter - 1, at)) return false;
            if (!at.full || *at.full <= 0) continue;
            percent = 100.0 * percent / static_cast<double>(*at.full);
        }
        point.percent = std::min(100.0, std::max(0.0, percent));
        battery.charge.push_back(point);
    }
    if (code != SQLITE_DONE) return false;
    db::Statement power(connection_.get(), "SELECT time / 900, avg(ac_line) FROM system_sample "
                                           "WHERE time >= ?1 AND time <= ?2 AND ac_line IS NOT NULL GROUP BY 1 ORDER BY 1");
    power.bind(1, battery.recent_from).bind(2, battery.recent_to);
    while ((code = power.step()) == SQLITE_ROW) {
        if (power.real(1) < 0.5) continue;
        const std::int64_t from = std::max(battery.recent_from, power.integer(0) * kQuarter);
        const std::int64_t to = std::min(battery.recent_to, from - from % kQuarter + kQuarter);
        if (!battery.external_power.empty() && battery.external_power.back().to >= from) {
            battery.external_power.back().to = to;
        } else {
            battery.external_power.push_back({from, to});
        }
    }
    return code == SQLITE_DONE && read_events(id, battery);
}

// The changes of state in the recent days: external power come or gone (the
// system's samples), the battery full, and the suspends its samples slept
// through, each with the charge then.
bool Reader::read_events(std::int64_t id, BatteryHistory& battery)
{
    db::Statement rows(connection_.get(), "SELECT s.time, s.state, s.remaining, s.span, s.slept, y.ac_line FROM sample s "
                                          "JOIN system_sample y ON y.time = s.time "
                                          "WHERE s.battery = ?1 AND s.time >= ?2 AND s.time >= ?3 ORDER BY s.time");
    rows.bind(1, id).bind(2, battery.recent_from).bind(3, since_);
    std::optional<std::int64_t> ac, state, previous_time, previous_remaining;
    int code;
    while ((code = rows.step()) == SQLITE_ROW) {
        const std::int64_t time = rows.integer(0);
        const auto remaining = rows.optional_integer(2);
        auto add_event = [&](std::int64_t at, UsageEvent::Kind kind, std::optional<std::int64_t> left) {
            UsageEvent event{at, kind, left, std::nullopt};
            if (left && battery.percent_unit) {
                event.percent = static_cast<double>(*left);
            } else if (left) {
                HistoryDay capacity;
                if (!capacity_.read(id, at, capacity)) return false;
                if (capacity.full && *capacity.full > 0) {
                    event.percent = std::min(100.0, 100.0 * static_cast<double>(*left) / static_cast<double>(*capacity.full));
                }
            }
            battery.events.push_back(event);
            return true;
        };
        bool ok = true;
        if (rows.integer(4) > 0 && rows.integer(3) > 0 && previous_time) {
            ok = add_event(*previous_time, UsageEvent::suspended, previous_remaining) &&
                 add_event(time, UsageEvent::resumed, remaining);
        }
        const auto line = rows.optional_integer(5);
        if (ok && line && ac && *line != *ac) ok = add_event(time, *line != 0 ? UsageEvent::plugged_in : UsageEvent::unplugged, remaining);
        if (ok && state && rows.integer(1) == PELMORA_STATE_FULL && *state != PELMORA_STATE_FULL) {
            ok = add_event(time, UsageEvent::charge_full, remaining);
        }
        if (!ok) return false;
        if (line) ac = line;
        state = rows.integer(1);
        previous_time = time;
        previous_remaining = remaining;
    }
    return code == SQLITE_DONE;
}

// Health against time and against cycles, one point a day.
void Reader::fit_trend(BatteryHistory& battery) const
{
    std::vector<std::pair<double, double>> by_day, by_cycle;
    for (const HistoryDay& day : battery.days) {
        const auto health = health_percent(battery, day.full, day.design);
        if (!health) continue;
        by_day.emplace_back(static_cast<double>(day.end) / kDay, *health);
        if (day.cycles) by_cycle.emplace_back(static_cast<double>(*day.cycles), *health);
    }
    // Below a fortnight of days with a reading (and a hundred samples) a
    // line through them is noise: no trend, and the days it still needs.
    battery.trend_needs_days = std::max<std::int64_t>(0, kTrendDays - static_cast<std::int64_t>(by_day.size()));
    if (battery.trend_needs_days == 0 && battery.samples < kTrendSamples) battery.trend_needs_days = 1;
    battery.by_day = fit(by_day);
    battery.by_cycle = fit(by_cycle);
    if (battery.trend_needs_days > 0) battery.by_day.fitted = battery.by_cycle.fitted = false;
}

bool Reader::read(std::int64_t id, BatteryHistory& battery)
{
    // The samples kept, and those folded into days' summaries.
    db::Statement span(connection_.get(),
                       "SELECT count(*), min(time), max(time) FROM sample WHERE battery = ?1 AND time >= ?2");
    span.bind(1, id).bind(2, since_);
    if (span.step() != SQLITE_ROW) return false;
    db::Statement folded(connection_.get(), "SELECT total(samples), min(max(start, ?2)), max(end) FROM day "
                                            "WHERE battery = ?1 AND end >= ?2");
    folded.bind(1, id).bind(2, since_);
    if (folded.step() != SQLITE_ROW) return false;
    battery.samples = add(span.integer(0), whole(folded.real(0)));
    if (battery.samples == 0) return true;
    const auto first = span.optional_integer(1), first_day = folded.optional_integer(1);
    battery.first = first_day ? std::min(*first_day, first.value_or(*first_day)) : *first;
    battery.last = span.optional_integer(2).value_or(folded.optional_integer(2).value_or(battery.first));
    if (!read_days(id, battery) || !read_recent(id, battery)) return false;
    fit_trend(battery);
    return true;
}

}  // namespace

bool read_history(const std::string& path, long since_days, std::time_t now, History& history, std::string& error)
{
    // What it is, before SQLite opens it (an open of a FIFO waits for ever),
    // with no connection to the file yet whose locks the close would drop.
    const int fd = db::open_regular(path, false, error);
    if (fd < 0) return false;
    close(fd);
    db::Connection shared, unshared;
    if (!shared.open(path, db::Connection::Mode::read, error)) return false;
    db::Connection* used = &shared;
    if (!db::prepare_schema(shared, false, error)) {
        // Where the reader may not make the shared-memory file (a directory
        // only the logger may write to) and no logger has the database open
        // (no write-ahead log beside it), it is read as it stands.
        struct stat log{};
        if (!shared.cannot_share() || stat((path + "-wal").c_str(), &log) == 0) return false;
        used = &unshared;
        if (!unshared.open(path, db::Connection::Mode::unshared, error) || !db::prepare_schema(unshared, false, error)) {
            return false;
        }
    }
    db::Connection& connection = *used;
    history.path = path;
    history.since_days = since_days;
    history.generated = now;
    // One read transaction: every figure from the same moment of the log.
    if (!connection.run("BEGIN", error)) return false;
    // The period counts back from the record's last sample, not from today:
    // an old record's last days are its own.
    {
        db::Statement last(connection.get(), "SELECT max(time) FROM system_sample");
        if (last.step() != SQLITE_ROW) {
            error = connection.failure(sqlite3_errcode(connection.get()));
            return false;
        }
        history.record_last = last.optional_integer(0).value_or(0);
    }
    const std::int64_t since = since_days > 0 ? history.record_last - since_days * kDay + 1
                                              : std::numeric_limits<std::int64_t>::min();
    db::Statement batteries(connection.get(), "SELECT id, manufacturer, model, serial_number, chemistry, percent_unit "
                                              "FROM battery ORDER BY id");
    Reader reader(connection, since);
    int code;
    while ((code = batteries.step()) == SQLITE_ROW) {
        BatteryHistory battery;
        battery.manufacturer = batteries.text(1);
        battery.model = batteries.text(2);
        battery.serial_number = batteries.text(3);
        battery.chemistry = batteries.text(4);
        battery.percent_unit = batteries.integer(5) != 0;
        if (!reader.read(batteries.integer(0), battery)) {
            error = reader.failure();
            return false;
        }
        if (battery.samples > 0) history.batteries.push_back(std::move(battery));
    }
    if (code != SQLITE_DONE) {
        error = reader.failure();
        return false;
    }
    return true;
}

namespace {
// A line of a file under the firmware tables' directory, trimmed; empty
// where there is none. Never the serial numbers beside it.
std::string dmi_value(const std::string& dmi, const char* name)
{
    std::FILE* file = std::fopen((dmi + "/" + name).c_str(), "re");
    if (file == nullptr) return "";
    char line[256] = "";
    const bool read = std::fgets(line, sizeof(line), file) != nullptr;
    std::fclose(file);
    std::string value = read ? line : "";
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())) != 0) value.pop_back();
    return valid_utf8(value);
}
}  // namespace

SystemInfo read_system_info(const std::string& dmi)
{
    SystemInfo info;
    info.vendor = dmi_value(dmi, "sys_vendor");
    info.model = dmi_value(dmi, "product_name");
    // Some makers name the model in the version ("ThinkPad X1 ...") and
    // keep a type number in the name: both, where both are given.
    const std::string version = dmi_value(dmi, "product_version");
    if (!version.empty() && version != info.model && version.find_first_not_of("0123456789.") != std::string::npos &&
        version != "None" && version != "Not Specified" && version != "To be filled by O.E.M.") {
        info.model += info.model.empty() ? version : " (" + version + ")";
    }
    info.bios_version = dmi_value(dmi, "bios_version");
    info.bios_date = dmi_value(dmi, "bios_date");
    utsname name{};
    if (uname(&name) == 0) info.kernel = name.release;
    return info;
}

}  // namespace info
