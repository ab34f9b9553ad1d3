// --log: each round's readings kept as samples, a series per battery, and
// the samples past --keep folded into a summary per day.
#include "history_log.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <vector>
#include <tuple>

#include <sys/file.h>
#include <unistd.h>

#include "clock.h"
#include "debug.h"
#include "history_db.h"
#include "history_query.h"

namespace info {

namespace {

using Identity = std::tuple<std::string, std::string, std::string>;

struct Capacity {
    std::optional<std::int64_t> design, full, cycles;
    bool operator==(const Capacity& other) const
    {
        return design == other.design && full == other.full && cycles == other.cycles;
    }
};

struct Series {
    std::int64_t id = 0;
    std::optional<std::int64_t> last_time, last_remaining;
    std::optional<double> last_rate_mw;  // over its latest interval awake, discharging
    std::optional<Capacity> capacity;
};

std::optional<std::int64_t> figure(unsigned known, unsigned bit, std::int64_t value)
{
    if ((known & bit) == 0) return std::nullopt;
    return value;
}

std::string text_figure(const PelmoraBatteryReading& b, unsigned bit, const char* text)
{
    return (b.known & bit) != 0 ? std::string(text) : std::string();
}

Identity identity_of(const PelmoraBatteryReading& b)
{
    return {text_figure(b, PELMORA_FIGURE_MANUFACTURER, b.manufacturer),
            text_figure(b, PELMORA_FIGURE_DEVICE_NAME, b.device_name),
            text_figure(b, PELMORA_FIGURE_SERIAL_NUMBER, b.serial_number)};
}

Capacity capacity_of(const PelmoraBatteryReading& b)
{
    // Where the battery reports no full charge the layer answers with the
    // design capacity, as the battery class does; kept, it would make up a
    // health of 100 %.
    const auto full = figure(b.known, PELMORA_FIGURE_FULL_CHARGE_CAPACITY, b.full_charge_capacity);
    return {figure(b.known, PELMORA_FIGURE_DESIGN_CAPACITY, b.design_capacity),
            full_charge_reported(b) ? full : std::nullopt, figure(b.known, PELMORA_FIGURE_CYCLE_COUNT, b.cycle_count)};
}

}  // namespace

// A descriptor closed with its owner.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd >= 0) close(fd);
    }
};

struct HistoryLog::State {
    // Declared before the connection, so closed after it: closing any
    // descriptor of the file drops the process's fcntl locks on it, SQLite's.
    Descriptor lock;
    db::Connection connection;
    std::string path;
    std::int64_t break_after = 0;  // seconds
    std::optional<std::int64_t> last_time;
    // This run's previous sample and the time slept by then: a sample's
    // time slept is known only against one of its own run.
    std::optional<std::int64_t> run_last_time, run_last_slept;
    long keep_days = 0;
    std::string pruned_on;  // the local date of the last prune
    std::map<Identity, Series> series;
    std::unique_ptr<db::Statement> insert_system, find_battery, insert_battery, last_sample, last_capacity,
        insert_capacity, insert_sample;

    bool fail(std::string& error)
    {
        error = connection.failure(sqlite3_errcode(connection.get()));
        return false;
    }
    Series* series_of(const PelmoraBatteryReading& b, std::int64_t now, std::string& error);
    // A write refused as read-only, or a file SQLite could not open, said as
    // it is where the database itself may be written.
    void explain(std::string& error) const
    {
        const int code = sqlite3_errcode(connection.get()) & 0xFF;
        const std::string beside = db::unwritable_beside(path);
        if ((code == SQLITE_READONLY || code == SQLITE_CANTOPEN) && !beside.empty()) error = beside;
    }
    bool write(const Report& report, std::int64_t now, std::optional<std::int64_t> slept, std::string& error);
    bool prune(std::int64_t now, std::string& error);
};

HistoryLog::HistoryLog(std::unique_ptr<State> state) : state_(std::move(state)) {}
HistoryLog::~HistoryLog() = default;

std::unique_ptr<HistoryLog> HistoryLog::open(const std::string& path, double interval, long keep_days, std::string& error)
{
    auto state = std::make_unique<State>();
    state->path = path;
    state->lock.fd = db::open_regular(path, true, error);
    if (state->lock.fd < 0) return nullptr;
    // One logger a database: a second would count the same time on battery
    // again. A lock of the file's own kind, which SQLite (fcntl's locks)
    // neither takes nor minds, held for the run; readers take none.
    if (flock(state->lock.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        error = "another logger is writing to it";
        return nullptr;
    }
    if (!state->connection.open(path, db::Connection::Mode::write, error) || !db::prepare_schema(state->connection, true, error)) {
        state->explain(error);
        return nullptr;
    }
    // Twice the interval, and at least 5 minutes for samples made one at a
    // time (from a timer, say): a longer gap is a suspend or a stop, not
    // time spent on battery.
    state->break_after = std::max<std::int64_t>(300, static_cast<std::int64_t>(2 * interval + 1));
    state->keep_days = keep_days;
    sqlite3* db = state->connection.get();
    auto prepare = [&](std::unique_ptr<db::Statement>& statement, const char* sql) {
        statement = std::make_unique<db::Statement>(db, sql);
        return statement->ok();
    };
    if (!prepare(state->insert_system,
                 "INSERT OR IGNORE INTO system_sample (time, ac_line, span, slept) VALUES (?1, ?2, ?3, ?4)") ||
        !prepare(state->find_battery,
                 "SELECT id FROM battery WHERE manufacturer = ?1 AND model = ?2 AND serial_number = ?3") ||
        !prepare(state->insert_battery, "INSERT INTO battery (manufacturer, model, serial_number, chemistry, "
                                        "percent_unit) VALUES (?1, ?2, ?3, ?4, ?5)") ||
        !prepare(state->last_sample,
                 "SELECT time, remaining FROM sample WHERE battery = ?1 AND time <= ?2 ORDER BY time DESC LIMIT 1") ||
        !prepare(state->last_capacity,
                 "SELECT design, full, cycles FROM capacity WHERE battery = ?1 ORDER BY time DESC LIMIT 1") ||
        !prepare(state->insert_capacity,
                 "INSERT OR IGNORE INTO capacity (battery, time, design, full, cycles) VALUES (?1, ?2, ?3, ?4, ?5)") ||
        !prepare(state->insert_sample, "INSERT OR IGNORE INTO sample (battery, time, span, state, remaining, drawn, "
                                       "slept, slept_drawn) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")) {
        state->fail(error);
        return nullptr;
    }
    db::Statement last(db, "SELECT max(time) FROM system_sample");
    if (last.step() != SQLITE_ROW) {
        state->fail(error);
        return nullptr;
    }
    state->last_time = last.optional_integer(0);
    return std::unique_ptr<HistoryLog>(new HistoryLog(std::move(state)));
}

// The battery's series as it stands at `now`: its latest sample no later,
// so that samples ahead of a clock set back do not break it again each run.
Series* HistoryLog::State::series_of(const PelmoraBatteryReading& b, std::int64_t now, std::string& error)
{
    const Identity identity = identity_of(b);
    auto found = series.find(identity);
    if (found != series.end()) return &found->second;
    Series fresh;
    find_battery->bind(1, std::get<0>(identity)).bind(2, std::get<1>(identity)).bind(3, std::get<2>(identity));
    int code = find_battery->step();
    if (code == SQLITE_ROW) {
        fresh.id = find_battery->integer(0);
    } else if (code == SQLITE_DONE) {
        insert_battery->bind(1, std::get<0>(identity)).bind(2, std::get<1>(identity)).bind(3, std::get<2>(identity));
        insert_battery->bind(4, text_figure(b, PELMORA_FIGURE_CHEMISTRY, b.chemistry));
        insert_battery->bind(5, std::int64_t{b.capacity_unit == PELMORA_UNIT_PERCENT});
        code = insert_battery->step();
        insert_battery->reset();
        fresh.id = sqlite3_last_insert_rowid(connection.get());
    }
    find_battery->reset();
    if (code != SQLITE_ROW && code != SQLITE_DONE) {
        fail(error);
        return nullptr;
    }
    last_sample->bind(1, fresh.id).bind(2, now);
    code = last_sample->step();
    if (code == SQLITE_ROW) {
        fresh.last_time = last_sample->integer(0);
        fresh.last_remaining = last_sample->optional_integer(1);
    }
    last_sample->reset();
    last_capacity->bind(1, fresh.id);
    const int capacity_code = last_capacity->step();
    if (capacity_code == SQLITE_ROW) {
        fresh.capacity = Capacity{last_capacity->optional_integer(0), last_capacity->optional_integer(1),
                                  last_capacity->optional_integer(2)};
    }
    last_capacity->reset();
    if ((code != SQLITE_ROW && code != SQLITE_DONE) || (capacity_code != SQLITE_ROW && capacity_code != SQLITE_DONE)) {
        fail(error);
        return nullptr;
    }
    return &series.emplace(identity, fresh).first->second;
}

// `slept`: how long the machine slept since this run's previous sample,
// when known.
bool HistoryLog::State::write(const Report& report, std::int64_t now, std::optional<std::int64_t> slept, std::string& error)
{
    const PelmoraSystemReading& s = report.system;
    // The time since the system's previous sample, awake: none across a
    // stop or a gap longer than the limit.
    const std::int64_t asleep = slept.value_or(0);
    const std::int64_t system_gap = last_time ? now - *last_time - asleep : 0;
    insert_system->bind(1, now).bind(2, figure(s.known, PELMORA_FIGURE_AC_LINE, s.ac_line));
    insert_system->bind(3, system_gap > 0 && system_gap <= break_after ? system_gap : 0).bind(4, slept);
    const int code = insert_system->step();
    insert_system->reset();
    if (code != SQLITE_DONE) return fail(error);
    for (const PelmoraBatteryReading& b : report.batteries) {
        Series* battery = series_of(b, now, error);
        if (battery == nullptr) return false;
        // Two batteries alike in maker, model and serial number (none known,
        // say) share a series; the first in the slots' order speaks for it.
        if (battery->last_time && *battery->last_time == now) continue;
        const Capacity capacity = capacity_of(b);
        if (!battery->capacity || !(*battery->capacity == capacity)) {
            insert_capacity->bind(1, battery->id).bind(2, now).bind(3, capacity.design).bind(4, capacity.full);
            insert_capacity->bind(5, capacity.cycles);
            const int capacity_code = insert_capacity->step();
            insert_capacity->reset();
            if (capacity_code != SQLITE_DONE) return fail(error);
            battery->capacity = capacity;
        }
        // The time slept counts for this battery only where its previous
        // sample is this run's previous one; the rest of the gap was awake.
        const std::int64_t battery_slept = battery->last_time && run_last_time && *battery->last_time == *run_last_time ? asleep : 0;
        const std::int64_t gap = battery->last_time ? now - *battery->last_time - battery_slept : 0;
        std::int64_t span = gap > 0 && gap <= break_after ? gap : 0;
        const auto remaining = figure(b.known, PELMORA_FIGURE_REMAINING_CAPACITY, b.remaining_capacity);
        const bool discharging = b.state == PELMORA_STATE_DISCHARGING;
        // Discharging with more charge than at the previous sample: it was
        // charging for some of the time since, nobody knows how long, so
        // that time is no measured use and the series starts afresh.
        if (discharging && remaining && battery->last_remaining && *remaining > *battery->last_remaining) span = 0;
        const std::int64_t span_slept = span > 0 ? battery_slept : 0;
        std::int64_t drawn = 0, slept_drawn = 0;
        if (span > 0 && discharging && remaining && battery->last_remaining) {
            drawn = *battery->last_remaining - *remaining;
            if (span_slept > 0) {
                // What the awake part drew, at the rate of the interval
                // before (or in proportion to the time, with none); the rest
                // went while it slept.
                const double awake = battery->last_rate_mw ? *battery->last_rate_mw * static_cast<double>(span) / 3600
                                                           : static_cast<double>(drawn) * static_cast<double>(span) /
                                                                 static_cast<double>(span + span_slept);
                const auto awake_drawn = std::min(drawn, static_cast<std::int64_t>(std::llround(awake)));
                slept_drawn = drawn - awake_drawn;
                drawn = awake_drawn;
            } else {
                battery->last_rate_mw = static_cast<double>(drawn) * 3600 / static_cast<double>(span);
            }
        }
        insert_sample->bind(1, battery->id).bind(2, now).bind(3, span).bind(4, std::int64_t{b.state});
        insert_sample->bind(5, remaining).bind(6, drawn).bind(7, span_slept).bind(8, slept_drawn);
        const int sample_code = insert_sample->step();
        insert_sample->reset();
        if (sample_code != SQLITE_DONE) return fail(error);
        battery->last_time = now;
        battery->last_remaining = remaining;
    }
    return true;
}

// The samples of the days before the last `keep_days` folded into a row a
// day, as --history would show them, and deleted, in one transaction: a kill
// leaves either the samples or their days. The capacity rows stay (a row a
// change).
bool HistoryLog::State::prune(std::int64_t now, std::string& error)
{
    if (keep_days <= 0) return true;
    std::tm parts{};
    const auto from = static_cast<std::time_t>(now - static_cast<std::int64_t>(keep_days) * 86400);
    localtime_r(&from, &parts);
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    parts.tm_isdst = -1;
    const auto cutoff = static_cast<std::int64_t>(std::mktime(&parts));
    sqlite3* db = connection.get();
    {
        db::Statement old(db, "SELECT 1 FROM system_sample WHERE time < ?1 LIMIT 1");
        old.bind(1, cutoff);
        const int code = old.step();
        if (code == SQLITE_DONE) return true;
        if (code != SQLITE_ROW) return fail(error);
    }
    if (!connection.run("BEGIN IMMEDIATE", error)) return false;
    auto folded = [&] {
        db::Statement batteries(db, "SELECT id FROM battery ORDER BY id");
        db::Statement insert(db, "INSERT INTO day (battery, start, end, date, samples, on_battery, drawn, slept, slept_drawn, "
                                 "external) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT (battery, start) DO "
                                 "UPDATE SET samples = samples + excluded.samples, on_battery = on_battery + excluded.on_battery, "
                                 "drawn = drawn + excluded.drawn, slept = slept + excluded.slept, "
                                 "slept_drawn = slept_drawn + excluded.slept_drawn, external = external + excluded.external");
        int code;
        while ((code = batteries.step()) == SQLITE_ROW) {
            std::vector<HistoryDay> days;
            if (!fold_days(connection, batteries.integer(0), std::numeric_limits<std::int64_t>::min(), cutoff - 1, days)) return false;
            for (const HistoryDay& day : days) {
                insert.bind(1, batteries.integer(0)).bind(2, day.start).bind(3, day.end).bind(4, day.date);
                insert.bind(5, day.samples).bind(6, day.on_battery_s).bind(7, day.drawn).bind(8, day.slept_s);
                insert.bind(9, day.slept_drawn).bind(10, day.external_s);
                const int inserted = insert.step();
                insert.reset();
                if (inserted != SQLITE_DONE) return false;
            }
        }
        if (code != SQLITE_DONE) return false;
        db::Statement samples(db, "DELETE FROM sample WHERE time < ?1"), system(db, "DELETE FROM system_sample WHERE time < ?1");
        samples.bind(1, cutoff);
        system.bind(1, cutoff);
        return samples.step() == SQLITE_DONE && system.step() == SQLITE_DONE;
    };
    if (folded() && connection.run("COMMIT", error)) return true;
    fail(error);
    std::string ignored;
    connection.run("ROLLBACK", ignored);
    return false;
}

bool HistoryLog::record(const Report& report, std::time_t now, std::string& error, std::string& notice)
{
    State& state = *state_;
    if (state.last_time && *state.last_time == now) return true;
    // A clock set back (one kept in local time, say, until NTP mends it):
    // what was kept stays, and the samples go on from the time it says now.
    if (state.last_time && *state.last_time > now) {
        notice = "the clock went back: the database has samples up to " + iso_time(static_cast<std::time_t>(*state.last_time)) +
                 "; logging goes on from " + iso_time(now);
    }
    // Taken for writing at once, so a busy database waits here, not halfway.
    if (!state.connection.run("BEGIN IMMEDIATE", error)) {
        state.explain(error);
        return false;
    }
    // What the transaction learnt is kept only once it is committed.
    const auto series = state.series;
    // A machine that slept between two samples of the run slept the
    // difference; a clock read that failed, or went back, says nothing.
    const long long total_slept = clock_slept();
    std::optional<std::int64_t> slept;
    if (total_slept >= 0 && state.run_last_slept && total_slept >= *state.run_last_slept) {
        slept = total_slept - *state.run_last_slept;
    }
    if (state.write(report, now, slept, error) && state.connection.run("COMMIT", error)) {
        state.last_time = now;
        state.run_last_time = now;
        if (total_slept >= 0) state.run_last_slept = total_slept;
        // The run's first sample and each new day's: a moment a day.
        const std::string today = local_time(now, "%Y-%m-%d");
        if (today == state.pruned_on) return true;
        state.pruned_on = today;
        return state.prune(now, error);
    }
    std::string ignored;
    state.connection.run("ROLLBACK", ignored);
    state.series = series;
    return false;
}

}  // namespace info
