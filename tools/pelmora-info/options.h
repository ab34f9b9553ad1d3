// pelmora-info's command line: what each option asks for, and the checks
// of which go together.
#pragma once

#include <string>
#include <vector>

#if !defined(_WIN32)
#include "battery_actions.h"
#endif

namespace info {

struct Options {
    bool json = false;
    bool all = false;
    bool prometheus = false;
    bool prometheus_batteries = true;
    bool prometheus_all = false;  // node_exporter's own series too
    const char* textfile = nullptr;
    bool trace = false;
    bool debug = false;
    double watch_seconds = 0;
    bool monitor = false;
    double recheck_seconds = 0;  // 0: the library's default
    long count = 0;  // 0: no bound
    bool firmware = false;
    int firmware_battery = 0, firmware_index = 0;
    const char* root = nullptr;
    const char* log = nullptr;      // history database to keep
    const char* history = nullptr;  // history database to report
    const char* html = nullptr;
    long since_days = 0;  // 0: the whole history
    const char* dmi = "/sys/class/dmi/id";  // the firmware's tables, for the report's system section
    long keep_days = 400;                    // --log keeps this many days of samples
#if !defined(_WIN32)
    std::vector<BatteryAction> actions;  // --on-low, --on-critical
#endif
    const char* charge_limit = nullptr;      // the battery whose limit to set
    const char* charge_behaviour = nullptr;  // the battery whose behaviour to set
    char** operands = nullptr;               // their values, after the options
};

// The options of the command line, checked; --help and --version print and
// exit with 0, a bad command line exits with 2 (usage_error).
Options parse(int argc, char** argv);

// The message on standard error, with a pointer to --help; exits with 2.
[[noreturn]] void usage_error(const std::string& message);

}  // namespace info
