// The history database: the SQLite connection and statements, owned, and
// the schema. Shared by the logger and the readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sqlite3.h>

namespace info::db {

// The schema's version, kept in PRAGMA user_version.
constexpr int kSchemaVersion = 2;
// How long a write waits for another writer before it gives up.
constexpr int kBusyMilliseconds = 2000;

class Statement {
public:
    Statement(sqlite3* db, const char* sql);
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return statement_ != nullptr; }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, const std::optional<std::int64_t>& value);
    Statement& bind(int index, const std::string& value);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    // Ready for new values; the bindings are cleared.
    void reset();

    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    double real(int column) const { return sqlite3_column_double(statement_, column); }
    std::optional<std::int64_t> optional_integer(int column) const;
    std::string text(int column) const;

private:
    sqlite3_stmt* statement_ = nullptr;
};

// The last step that failed: its code and SQLite's words, taken at once,
// since a reset or a finalize clears what the connection says. Plain data,
// so that a run that never logs has nothing of it to destroy at exit.
struct StepFailure {
    int code = SQLITE_OK;
    char message[256] = "";
};
extern StepFailure last_step_failure;

class Connection {
public:
    Connection() = default;
    ~Connection() { sqlite3_close_v2(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    enum class Mode {
        write,     // creating it if need be
        read,      // never writing to it
        unshared,  // read as it stands, for a reader who may not make the
                   // shared-memory file beside a database no logger has open
    };
    // Opens `path`; a failure leaves a message in `error`.
    bool open(const std::string& path, Mode mode, std::string& error);
    // The last failure says this reader may not share the database: open it
    // unshared instead.
    bool cannot_share() const;
    sqlite3* get() const { return db_; }
    // Runs statements that return nothing; false with `error` set on failure.
    bool run(const char* sql, std::string& error);
    // The last failure, said plainly, with SQLite's own words after it.
    std::string failure(int code) const;
    int user_version(std::string& error);

private:
    sqlite3* db_ = nullptr;
};

// Checks that the open database is one of ours, or empty, at a version this
// program knows; upgrades it (when writing) to the current schema. A
// database it refuses is left as it was: nothing is changed before the checks.
bool prepare_schema(Connection& connection, bool write, std::string& error);

// A descriptor of the regular file at `path` (made if absent when `create`),
// opened without waiting, as an open of a FIFO would until a writer came;
// -1 with `error` set when it cannot be opened or is not a regular file.
int open_regular(const std::string& path, bool create, std::string& error);

// When a write to `path` failed: the reason, if it is that the file may be
// written but its directory may not (so SQLite cannot make its journal), or
// one of SQLite's files beside it may not.
std::string unwritable_beside(const std::string& path);

}  // namespace info::db
