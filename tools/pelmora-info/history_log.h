// --log: the samples kept in the history database, one transaction a round.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "report.h"

namespace info {

// Keeps a sample per battery and one of the system in a history database,
// each in one transaction.
class HistoryLog {
public:
    // Opens the database at `path`, creating it or bringing its schema up to
    // date. `interval` is the time between samples (0 for a single one); a
    // longer gap (a suspend, a stopped logger) breaks a battery's series.
    // Null, with `error` set, when the database cannot be used.
    // Samples older than `keep_days` days are folded into a summary row per
    // day, at the run's start and once a day after.
    static std::unique_ptr<HistoryLog> open(const std::string& path, double interval, long keep_days, std::string& error);
    ~HistoryLog();
    HistoryLog(const HistoryLog&) = delete;
    HistoryLog& operator=(const HistoryLog&) = delete;

    // Writes the report as the sample at `now`; the same second as the last
    // sample's writes nothing (one sample a second at most). A time before
    // it (a clock set back) is written, as the start of a series, and said
    // in `notice`: once each time the clock goes back, since the sample
    // then becomes the last.
    bool record(const Report& report, std::time_t now, std::string& error, std::string& notice);

    struct State;

private:
    explicit HistoryLog(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace info
