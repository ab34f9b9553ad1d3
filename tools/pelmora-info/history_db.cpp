#include "history_db.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <vector>
#include <tuple>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clock.h"
#include "debug.h"
#include "history.h"

namespace info::db {

namespace {

// The steps from each version to the next: step i takes a database at
// version i to version i + 1. A new version appends a step; none is edited.
//
// A battery is its maker, model and serial number, so a replacement starts
// a series of its own. Each sample holds what the history is made of and no
// more: its time, the state, the remaining capacity, how long since the
// battery's previous sample (0 when the series broke off) and, discharging,
// what the remaining capacity fell by meanwhile: the usage is sums of these
// two, with no sample looked up beside another. The capacities and
// the cycle count change seldom: a row when one of them does.
const char* const kMigrations[] = {
    R"(CREATE TABLE battery (
           id INTEGER PRIMARY KEY,
           manufacturer TEXT NOT NULL,
           model TEXT NOT NULL,
           serial_number TEXT NOT NULL,
           chemistry TEXT NOT NULL,
           percent_unit INTEGER NOT NULL,
           UNIQUE (manufacturer, model, serial_number));
       CREATE TABLE capacity (
           battery INTEGER NOT NULL REFERENCES battery (id),
           time INTEGER NOT NULL,
           design INTEGER,
           full INTEGER,
           cycles INTEGER,
           PRIMARY KEY (battery, time)) WITHOUT ROWID;
       CREATE TABLE sample (
           battery INTEGER NOT NULL REFERENCES battery (id),
           time INTEGER NOT NULL,
           span INTEGER NOT NULL,
           state INTEGER NOT NULL,
           remaining INTEGER,
           drawn INTEGER NOT NULL,
           PRIMARY KEY (battery, time)) WITHOUT ROWID;
       CREATE TABLE system_sample (
           time INTEGER PRIMARY KEY,
           ac_line INTEGER);)",
    // What a sample writes, made small: the samples of one moment side by
    // side (keyed by time first), so that a sample changes the last page of
    // each table and no other; and the time slept, from which a gap is
    // known to be a suspend. Each row of the system says how long since the
    // previous one (0 across a stop), so that the time on external power
    // is a sum too. Rows of an earlier version slept an unknown time (null).
    // A day's summary, where --keep folded its samples away.
    R"(CREATE TABLE sample_by_time (
           time INTEGER NOT NULL,
           battery INTEGER NOT NULL REFERENCES battery (id),
           span INTEGER NOT NULL,
           state INTEGER NOT NULL,
           remaining INTEGER,
           drawn INTEGER NOT NULL,
           slept INTEGER NOT NULL DEFAULT 0,
           slept_drawn INTEGER NOT NULL DEFAULT 0,
           PRIMARY KEY (time, battery)) WITHOUT ROWID;
       INSERT INTO sample_by_time (time, battery, span, state, remaining, drawn)
           SELECT time, battery, span, state, remaining, drawn FROM sample;
       DROP TABLE sample;
       ALTER TABLE sample_by_time RENAME TO sample;
       ALTER TABLE system_sample ADD COLUMN span INTEGER NOT NULL DEFAULT 0;
       ALTER TABLE system_sample ADD COLUMN slept INTEGER;
       UPDATE system_sample SET span = coalesce((SELECT system_sample.time - max(p.time) FROM system_sample p
                                                WHERE p.time < system_sample.time
                                                HAVING system_sample.time - max(p.time) <= 300), 0);
       CREATE TABLE day (
           battery INTEGER NOT NULL REFERENCES battery (id),
           start INTEGER NOT NULL,
           end INTEGER NOT NULL,
           date TEXT NOT NULL,
           samples INTEGER NOT NULL,
           on_battery INTEGER NOT NULL,
           drawn INTEGER NOT NULL,
           slept INTEGER NOT NULL,
           slept_drawn INTEGER NOT NULL,
           external INTEGER NOT NULL,
           PRIMARY KEY (battery, start)) WITHOUT ROWID;)",
};

// The page size of the file: a sample changes a page of each table, and
// the log writes each changed page whole, so small pages make small writes.
constexpr int kPageSize = 512;
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kSchemaVersion, "a migration step per version");

const char* plainly(int code)
{
    // A write past the file-size limit, say: the file cannot grow.
    if (code == SQLITE_IOERR_WRITE) return "writing it failed";
    switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "another program is writing to it (waited 2 s)";
    case SQLITE_READONLY: return "it is read-only";
    case SQLITE_FULL: return "the disk is full";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return "it is not a history database, or it is damaged";
    case SQLITE_CANTOPEN: return "it cannot be opened";
    case SQLITE_IOERR: return "reading or writing it failed";
    case SQLITE_PERM:
    case SQLITE_AUTH: return "access is denied";
    default: return "the database failed";
    }
}

// A database at a version of ours holds our tables, each with its columns
// at that version: another program's that only says so (user_version 1) is
// refused here, before anything is changed.
bool holds_our_tables(Connection& connection, int version, std::string& error)
{
    const bool first = version == 1;
    for (const char* sql : {"SELECT id, manufacturer, model, serial_number, chemistry, percent_unit FROM battery",
                            "SELECT battery, time, design, full, cycles FROM capacity",
                            first ? "SELECT battery, time, span, state, remaining, drawn FROM sample"
                                  : "SELECT battery, time, span, state, remaining, drawn, slept, slept_drawn FROM sample",
                            first ? "SELECT time, ac_line FROM system_sample"
                                  : "SELECT time, ac_line, span, slept FROM system_sample",
                            first ? "SELECT 1"
                                  : "SELECT battery, start, end, date, samples, on_battery, drawn, slept, slept_drawn, "
                                    "external FROM day"}) {
        Statement probe(connection.get(), sql);
        if (probe.ok()) continue;
        const int code = sqlite3_errcode(connection.get());
        error = code == SQLITE_ERROR ? "it holds tables of another program" : connection.failure(code);
        return false;
    }
    return true;
}

}  // namespace

int open_regular(const std::string& path, bool create, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0 && errno == EISDIR) {
        error = "it is not a regular file";
        return -1;
    }
    if (fd < 0) {
        error = std::string(plainly(errno == EACCES || errno == EPERM ? SQLITE_PERM : SQLITE_CANTOPEN)) + " (" +
                std::strerror(errno) + ")";
        return -1;
    }
    struct stat status{};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        error = "it is not a regular file";
        return -1;
    }
    // And the files SQLite keeps beside it, where they are.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        if (stat((path + suffix).c_str(), &status) != 0 || S_ISREG(status.st_mode)) continue;
        close(fd);
        error = "its " + std::string(suffix + 1) + " file, " + path + suffix + ", is not a regular file";
        return -1;
    }
    return fd;
}

std::string unwritable_beside(const std::string& path)
{
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return "";
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) != 0) {
        return "the file may be written, but not its directory, so SQLite cannot make its journal beside it";
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::string name = path + suffix;
        if (faccessat(AT_FDCWD, name.c_str(), F_OK, AT_EACCESS) == 0 &&
            faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0) {
            return "the file may be written, but not its " + std::string(suffix + 1) + " file, " + name;
        }
    }
    return "";
}

Statement::Statement(sqlite3* db, const char* sql)
{
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
}

Statement& Statement::bind(int index, std::int64_t value)
{
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value)
{
    if (value) return bind(index, *value);
    sqlite3_bind_null(statement_, index);
    return *this;
}

Statement& Statement::bind(int index, const std::string& value)
{
    sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
}

StepFailure last_step_failure;

int Statement::step()
{
    if (statement_ == nullptr) return SQLITE_ERROR;
    const int code = sqlite3_step(statement_);
    if (code != SQLITE_ROW && code != SQLITE_DONE) {
        last_step_failure.code = code;
        std::snprintf(last_step_failure.message, sizeof(last_step_failure.message), "%s",
                      sqlite3_errmsg(sqlite3_db_handle(statement_)));
    }
    return code;
}

void Statement::reset()
{
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const
{
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
    return integer(column);
}

std::string Statement::text(int column) const
{
    const auto* bytes = sqlite3_column_text(statement_, column);
    return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes),
                                                          static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

bool Connection::open(const std::string& path, Mode mode, std::string& error)
{
    const bool write = mode == Mode::write;
    int flags = (write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    // The path is a file name, whatever it holds: a URI only of our making,
    // every byte but the plainest escaped.
    std::string name = path;
    if (mode == Mode::unshared) {
        flags |= SQLITE_OPEN_URI;
        name = "file:";
        for (const char c : path) {
            const auto byte = static_cast<unsigned char>(c);
            if (std::isalnum(byte) != 0 || std::strchr("/._-~", c) != nullptr) {
                name += c;
            } else {
                char escaped[4];
                std::snprintf(escaped, sizeof(escaped), "%%%02X", byte);
                name += escaped;
            }
        }
        name += "?immutable=1";
    }
    const int code = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (code != SQLITE_OK) {
        error = db_ != nullptr ? failure(code) : plainly(code);
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyMilliseconds);
    // SQLite opens a file it may not write read-only without a word.
    if (write && sqlite3_db_readonly(db_, "main") == 1) {
        error = plainly(SQLITE_READONLY);
        return false;
    }
    return true;
}

bool Connection::cannot_share() const
{
    const int code = sqlite3_errcode(db_) & 0xFF;
    return code == SQLITE_READONLY || code == SQLITE_CANTOPEN;
}

bool Connection::run(const char* sql, std::string& error)
{
    const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (code == SQLITE_OK) return true;
    error = failure(code);
    return false;
}

std::string Connection::failure(int code) const
{
    if (code == SQLITE_OK && last_step_failure.code != SQLITE_OK) {
        return std::string(plainly(last_step_failure.code)) + " (" + last_step_failure.message + ")";
    }
    return std::string(plainly(code)) + " (" + sqlite3_errmsg(db_) + ")";
}

int Connection::user_version(std::string& error)
{
    Statement statement(db_, "PRAGMA user_version");
    if (statement.step() != SQLITE_ROW) {
        error = failure(sqlite3_errcode(db_));
        return -1;
    }
    return static_cast<int>(statement.integer(0));
}

bool small_pages(Connection& connection, std::string& error);

bool prepare_schema(Connection& connection, bool write, std::string& error)
{
    int version = connection.user_version(error);
    if (version < 0) return false;
    if (version > kSchemaVersion) {
        error = "it was written by a newer pelmora-info (schema " + std::to_string(version) + ", this one knows " +
                std::to_string(kSchemaVersion) + ")";
        return false;
    }
    if (version > 0 && !holds_our_tables(connection, version, error)) return false;
    if (version == 0) {
        Statement tables(connection.get(), "SELECT count(*) FROM sqlite_master");
        if (tables.step() != SQLITE_ROW) {
            error = connection.failure(sqlite3_errcode(connection.get()));
            return false;
        }
        if (tables.integer(0) != 0) {
            error = "it holds tables of another program";
            return false;
        }
    }
    if (!write) {
        if (version == kSchemaVersion) return true;
        error = version == 0 ? "it holds no history yet"
                             : "its schema is older; a run of --log brings it up to date";
        return false;
    }
    // Appending to a damaged file would bury the damage: check it first
    // (the pages, not the indexes' contents), before anything is written.
    {
        Statement check(connection.get(), "PRAGMA quick_check");
        if (check.step() != SQLITE_ROW) {
            error = connection.failure(sqlite3_errcode(connection.get()));
            return false;
        }
        if (check.text(0) != "ok") {
            error = plainly(SQLITE_CORRUPT) + std::string(" (") + check.text(0) + ")";
            return false;
        }
    }
    // Small pages, set before the first table makes the file.
    if (version == 0) {
        const std::string page_size = "PRAGMA page_size=" + std::to_string(kPageSize);
        if (!connection.run(page_size.c_str(), error)) return false;
    }
    // Readers never wait for the logger, nor it for them; a sample killed
    // half-written is rolled back from the log on the next open.
    Statement journal(connection.get(), "PRAGMA journal_mode=WAL");
    if (journal.step() != SQLITE_ROW || journal.text(0) != "wal") {
        error = connection.failure(sqlite3_errcode(connection.get()));
        return false;
    }
    journal.reset();
    // A killed process loses nothing committed; a power cut may lose the
    // last samples, never the database.
    if (!connection.run("PRAGMA synchronous=NORMAL", error)) return false;
    if (version == kSchemaVersion) return true;
    if (!connection.run("BEGIN IMMEDIATE", error)) return false;
    // Another logger may have upgraded it meanwhile.
    version = connection.user_version(error);
    bool upgraded = version >= 0;
    for (int step = version; upgraded && step < kSchemaVersion; ++step) upgraded = connection.run(kMigrations[step], error);
    const std::string set_version = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (!upgraded || !connection.run(set_version.c_str(), error) || !connection.run("COMMIT", error)) {
        std::string ignored;
        connection.run("ROLLBACK", ignored);
        return false;
    }
    return small_pages(connection, error);
}

// A file made with larger pages is rewritten with small ones, once: out of
// the write-ahead log (a page size holds only outside it), in one VACUUM,
// which a kill rolls back whole. Where a reader holds the file open the
// log cannot be left, and the pages stay as they are until a later upgrade
// finds it free; the samples are kept either way.
bool small_pages(Connection& connection, std::string& error)
{
    {
        Statement size(connection.get(), "PRAGMA page_size");
        if (size.step() != SQLITE_ROW) {
            error = connection.failure(sqlite3_errcode(connection.get()));
            return false;
        }
        if (size.integer(0) == kPageSize) return true;
    }
    bool left;
    {
        // Finalized before the VACUUM, which runs with no statement open.
        Statement leave(connection.get(), "PRAGMA journal_mode=DELETE");
        left = leave.step() == SQLITE_ROW && leave.text(0) == "delete";
    }
    if (left) {
        const std::string page_size = "PRAGMA page_size=" + std::to_string(kPageSize);
        if (!connection.run(page_size.c_str(), error) || !connection.run("VACUUM", error)) return false;
    }
    Statement journal(connection.get(), "PRAGMA journal_mode=WAL");
    if (journal.step() != SQLITE_ROW || journal.text(0) != "wal") {
        error = connection.failure(sqlite3_errcode(connection.get()));
        return false;
    }
    return true;
}

}  // namespace info::db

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
