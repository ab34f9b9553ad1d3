#include "history_db.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
// prepare_schema indexes the array with versions below kSchemaVersion, so a version raised without
// its step would read past the end.
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kSchemaVersion, "a migration step per version");

// Returns string literals, so the pointer stays valid. The one extended code with words of its own
// is tested before the mask strips it.
const char* plainly(int code)
{
    // A write past the file-size limit, say: the file cannot grow.
    if (code == SQLITE_IOERR_WRITE) return "writing it failed";
    // The low byte is the primary code: SQLITE_IOERR_READ is 266, and 266 & 0xFF gives 10,
    // SQLITE_IOERR.
    switch (code & 0xFF) {
    case SQLITE_BUSY:
    // The 2 s repeats kBusyMilliseconds; change both together.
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

// SQL that does not compile leaves a null statement: ok() turns false and the reason stays with
// the connection until its next call.
Statement::Statement(sqlite3* db, const char* sql)
{
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
}

// Indexes count from 1, as ?1 does in the SQL. Returns itself so that binds chain. A statement
// already stepped must be reset first, or SQLite refuses the new value.
Statement& Statement::bind(int index, std::int64_t value)
{
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

// An empty value is stored as NULL, which keeps an unknown figure apart from a real 0.
Statement& Statement::bind(int index, const std::optional<std::int64_t>& value)
{
    if (value) return bind(index, *value);
    sqlite3_bind_null(statement_, index);
    return *this;
}

Statement& Statement::bind(int index, const std::string& value)
{
    // SQLITE_TRANSIENT has SQLite copy the bytes at once: callers pass temporaries, such as the
    // result of text_figure, that are gone before the step.
    sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
}

StepFailure last_step_failure;

// Rows and a normal end pass straight through; anything else is noted in last_step_failure before
// the caller can reset the statement.
int Statement::step()
{
    if (statement_ == nullptr) return SQLITE_ERROR;
    const int code = sqlite3_step(statement_);
    if (code != SQLITE_ROW && code != SQLITE_DONE) {
        last_step_failure.code = code;
        // Copied, since SQLite reuses the memory behind its message; words beyond 255 bytes are
        // cut.
        std::snprintf(last_step_failure.message, sizeof(last_step_failure.message), "%s",
                      sqlite3_errmsg(sqlite3_db_handle(statement_)));
    }
    return code;
}

void Statement::reset()
{
    // The reset also ends a read that stopped at its first row. Clearing the bindings makes a
    // parameter left unbound next time NULL, not the previous battery's value.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const
{
    // integer() alone would turn NULL into 0.
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
    return integer(column);
}

std::string Statement::text(int column) const
{
    // The text is fetched before its length is asked for, because fetching may convert the value
    // and change its size. NULL comes back as an empty string.
    const auto* bytes = sqlite3_column_text(statement_, column);
    return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes),
                                                          static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

// On failure the handle may still exist; it stays in db_ for the destructor to close.
// SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not
// use it at once.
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
        // "a b?.db" becomes "file:a%20b%3F.db"; a bare ? would end the file name and start the
        // parameters. The cast to unsigned char matters because isalnum is undefined for negative
        // values.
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
        // Tells SQLite that the file will not change, so it takes no locks and does not look for
        // changes.
        name += "?immutable=1";
    }
    const int code = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (code != SQLITE_OK) {
        // Without a handle, as when memory runs out, there is no connection to ask for a message.
        error = db_ != nullptr ? failure(code) : plainly(code);
        return false;
    }
    // Steps then report codes such as SQLITE_IOERR_WRITE, which plainly tells apart.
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
    // Looks at the connection's latest code, so ask before another call on it replaces that code.
    // The mask takes in the extended variants.
    const int code = sqlite3_errcode(db_) & 0xFF;
    return code == SQLITE_READONLY || code == SQLITE_CANTOPEN;
}

// Takes several statements separated by semicolons, as a migration step has. It stops at the first
// that fails, and those before it stand unless a transaction is rolled back.
bool Connection::run(const char* sql, std::string& error)
{
    const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (code == SQLITE_OK) return true;
    error = failure(code);
    return false;
}

std::string Connection::failure(int code) const
{
    // The connection may already say SQLITE_OK when a later call succeeded after the failed step;
    // the saved code and words are used then.
    if (code == SQLITE_OK && last_step_failure.code != SQLITE_OK) {
        return std::string(plainly(last_step_failure.code)) + " (" + last_step_failure.message + ")";
    }
    return std::string(plainly(code)) + " (" + sqlite3_errmsg(db_) + ")";
}

// Gives -1 with `error` set on failure. A database that never had a version set reads 0.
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
