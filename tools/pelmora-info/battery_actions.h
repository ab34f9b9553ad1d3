// --on-low and --on-critical: a command run when a discharging battery's
// charge falls to a level, once per fall.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "report.h"

namespace info {

struct BatteryAction {
    std::string level;  // "low", "critical": PELMORA_LEVEL, and the option's name
    unsigned percent = 0;
    std::vector<std::string> command;  // the program and its arguments, never a shell line
};

// Takes an action's PERCENT (`percent`, the option's value) and the command
// after it, argv[next] up to a lone ";", which `next` then steps past.
// False, with what was wrong in `error`, for a bad percent or a command
// without its ';'.
bool parse_battery_action(const char* level, const char* percent, int argc, char** argv, int& next,
                          std::vector<BatteryAction>& actions, std::string& error);

// Runs the actions' commands, one at a time, on a thread of its own, so the
// monitor goes on while one runs, and kills one that outruns its bound.
class BatteryActions {
public:
    explicit BatteryActions(std::vector<BatteryAction> actions);
    // Runs what is due still, each within its bound, and stops.
    ~BatteryActions();
    BatteryActions(const BatteryActions&) = delete;
    BatteryActions& operator=(const BatteryActions&) = delete;

    // Sees one report: a discharging battery at or below an action's level
    // that was above it (or had not been seen) has that action run; of the
    // actions due together for one battery only the lowest level's runs.
    void observe(const Report& report);

private:
    struct Job {
        std::size_t action;
        std::string battery;
        unsigned percent;
        bool time_known;
        unsigned time_to_empty_s;
    };
    void run_jobs();
    void run(const Job& job);

    const std::vector<BatteryAction> actions_;
    const double limit_seconds_;
    // Per battery name, whether each action has run since the charge was
    // last above its level.
    std::map<std::string, std::vector<bool>> ran_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> due_;
    bool stopping_ = false;
    std::thread runner_;
};

}  // namespace info
