// --history's reading of the database the logger keeps, never writing to it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "history.h"

namespace info {

namespace db {
class Connection;
}

// What the machine's firmware tables (`dmi`, as /sys/class/dmi/id) and the
// kernel say of it.
SystemInfo read_system_info(const std::string& dmi);

// Reads the history at `path` (never writing to it) for the last
// `since_days` days before `now` (0: all of it).
bool read_history(const std::string& path, long since_days, std::time_t now, History& history, std::string& error);

// Folds a battery's samples from `from` to `to` into local days, appended to
// `days`: what --history shows of them, and what --keep keeps of them.
bool fold_days(db::Connection& connection, std::int64_t battery, std::int64_t from, std::int64_t to,
               std::vector<HistoryDay>& days);

}  // namespace info
