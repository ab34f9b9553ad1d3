// pelmora-info: the battery report of this machine, for people and scripts.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <memory>

#include <getopt.h>

#include "Pelmora.h"
#include "clock.h"
#include "control.h"
#include "prometheus.h"
#include "report.h"
#include "supplies.h"
#if !defined(_WIN32)
#include "battery_actions.h"
#include "debug.h"
#include "history.h"
#endif

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PelmoraLinux.h"
#endif

namespace {

const char kUsage[] =
    "Usage: pelmora-info [OPTION]...\n"
    "Prints the batteries of this machine and the system's power summary.\n"
    "An option's value follows it or an '=' (--watch 5, --watch=5).\n"
    "\n"
    "  --json                 one JSON object, for scripts\n"
    "  --all                  every power supply: batteries, adapters, USB ports,\n"
    "                         devices' own batteries (a mouse, a pen), a UPS\n"
    "  --prometheus[=WHAT]    the Prometheus text exposition: the batteries under\n"
    "                         node_exporter's names and the system summary;\n"
#if defined(_WIN32)
    "                         =system for the system summary alone\n"
#else
    "                         without the series node_exporter's own power-supply\n"
    "                         collector exports from the same tree, so that both\n"
    "                         scrape together; =all for every series, =system\n"
    "                         for the system summary alone\n"
#endif
    "  --textfile PATH        write the exposition to PATH atomically (for a\n"
    "                         textfile collector); with --watch, rewrite it each\n"
    "                         interval and print nothing but failed writes (see\n"
    "                         --monitor)\n"
    "  --watch SECONDS        re-read and reprint every SECONDS (compact lines)\n"
    "  --monitor              print the report (compact lines, or --json lines)\n"
    "                         now and again each time something changes: a\n"
    "                         battery comes or goes, its state or whole percent\n"
    "                         of charge changes, external power comes or goes,\n"
    "                         a device's own battery (a mouse's) crosses to\n"
    "                         another whole percent or goes low (its level Low\n"
    "                         or Critical, else 10 % or less);\n"
    "                         with --textfile, rewrite the file on each change\n"
    "                         and at each recheck\n"
    "  --recheck SECONDS      with --monitor, re-read at least this often, for\n"
    "                         drivers that do not tell every change (default 30)\n"
    "  --count N              with --watch or --monitor, stop after N reports\n"
#if !defined(_WIN32)
    "  --on-low PERCENT COMMAND [ARGUMENT]... ;\n"
    "                         with --monitor, run COMMAND (no shell) once each\n"
    "                         time a discharging battery falls to PERCENT or\n"
    "                         below, with PELMORA_BATTERY, PELMORA_PERCENT and\n"
    "                         PELMORA_TIME_TO_EMPTY set; at most one at a time,\n"
    "                         killed after 60 seconds\n"
    "  --on-critical PERCENT COMMAND [ARGUMENT]... ;\n"
    "                         as --on-low; a battery that falls past two levels\n"
    "                         at once runs the lower level's command alone\n"
#endif
#if !defined(_WIN32)
    "  --log DB               keep a sample of every battery and of the system in\n"
    "                         the SQLite database DB; with --watch, one each\n"
    "                         interval, with --monitor one on each change and\n"
    "                         recheck; prints nothing\n"
    "  --history DB           the history kept in DB: capacity, usage per day,\n"
    "                         battery life and wear\n"
    "  --since DAYS           with --history, only the last DAYS days of the\n"
    "                         record, counted back from its last sample\n"
    "  --html FILE            with --history, write the battery report to FILE as\n"
    "                         one HTML page\n"
    "  --dmi DIR              with --history, the firmware's tables of the\n"
    "                         computer at DIR, not /sys/class/dmi/id\n"
    "  --keep DAYS            with --log, keep the samples of the last DAYS days\n"
    "                         (default 400) and a summary of each older day\n"
#endif
    "  --firmware BATTERY:INDEX\n"
    "                         add the firmware's battery design item\n"
#if !defined(_WIN32)
    "  --root DIR             read the power-supply tree at DIR, not\n"
    "                         /sys/class/power_supply\n"
#endif
    "  --charge-limit BATTERY START END\n"
    "                         set the battery's charge limit (root only):\n"
    "                         charging starts below START and stops at END\n"
    "                         (whole percents), then say what it holds\n"
    "  --charge-behaviour BATTERY auto|inhibit-charge|force-discharge\n"
    "                         tell the battery's charger to charge as usual, to\n"
    "                         hold, or to discharge on external power (root only)\n"
    "  --trace                print the library's trace lines to standard error\n"
#if !defined(_WIN32)
    "  --debug                print to standard error, for each figure that is\n"
    "                         unknown or unavailable, the file and the error\n"
    "                         that made it so\n"
#endif
    "  -h, --help             show this help\n"
    "  --version              show the version\n"
    "\n"
    "Values the platform does not know show as \"unknown\" (null in JSON), and\n"
    "queries that failed as \"unavailable\" (null). A temperature of 0 degrees\n"
    "shows as 0; one the battery cannot have (below absolute zero, above 200\n"
    "degrees) shows as unknown.\n"
    "\n"
    "Exit status:\n"
    "  0  the report was written, or its reader went away (a closed pipe, as\n"
    "     in | head -1)\n"
#if !defined(_WIN32)
    "  1  the history database (--log, --history) could not be used\n"
#endif
    "  1  the report, or the --textfile or --html file, could not be written\n"
    "  2  bad arguments\n";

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
    std::vector<info::BatteryAction> actions;  // --on-low, --on-critical
#endif
    const char* charge_limit = nullptr;      // the battery whose limit to set
    const char* charge_behaviour = nullptr;  // the battery whose behaviour to set
    char** operands = nullptr;               // their values, after the options
};

[[noreturn]] void usage_error(const std::string& message)
{
    std::fprintf(stderr, "pelmora-info: %s (try --help)\n", message.c_str());
    std::exit(2);
}

// Numbers in options are whole decimal numbers and nothing else: no blanks,
// no plus sign, no exponent (strtol and strtod take all three).
bool parse_int(const char* text, long low, long high, long& value)
{
    if (text == nullptr) return false;
    const char* digits = text[0] == '-' ? text + 1 : text;
    if (*digits == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits)) return false;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

// Seconds as digits with an optional fraction ("2", "0.5"), within a sane
// interval: a tenth of a second to a day.
bool parse_seconds(const char* text, double& seconds)
{
    const std::size_t whole = std::strspn(text, "0123456789");
    if (whole == 0) return false;
    const char* rest = text + whole;
    if (*rest == '.') {
        const std::size_t fraction = std::strspn(rest + 1, "0123456789");
        if (fraction == 0) return false;
        rest += 1 + fraction;
    }
    if (*rest != '\0') return false;
    seconds = std::strtod(text, nullptr);
    return seconds >= 0.1 && seconds <= 86400;
}

// Every option by its long name (and -h); getopt_long takes both
// `--opt value` and `--opt=value`, and any unambiguous prefix of a name.
enum OptionId : int {
    kJson = 256,
    kAll,
    kPrometheus,
    kTextfile,
    kWatch,
    kMonitor,
    kRecheck,
    kCount,
    kFirmware,
    kRoot,
    kTrace,
    kDebug,
    kLog,
    kHistory,
    kSince,
    kHtml,
    kDmi,
    kKeep,
    kChargeLimit,
    kChargeBehaviour,
    kVersion,
    kOnLow,
    kOnCritical,
};

const option kLongOptions[] = {
    {"json", no_argument, nullptr, kJson},
    {"all", no_argument, nullptr, kAll},
    {"prometheus", optional_argument, nullptr, kPrometheus},
    {"textfile", required_argument, nullptr, kTextfile},
    {"watch", required_argument, nullptr, kWatch},
    {"monitor", no_argument, nullptr, kMonitor},
    {"recheck", required_argument, nullptr, kRecheck},
    {"count", required_argument, nullptr, kCount},
    {"firmware", required_argument, nullptr, kFirmware},
#if !defined(_WIN32)
    {"root", required_argument, nullptr, kRoot},
    {"debug", no_argument, nullptr, kDebug},
    {"on-low", required_argument, nullptr, kOnLow},
    {"on-critical", required_argument, nullptr, kOnCritical},
#endif
    {"log", required_argument, nullptr, kLog},
    {"history", required_argument, nullptr, kHistory},
    {"since", required_argument, nullptr, kSince},
    {"html", required_argument, nullptr, kHtml},
    {"dmi", required_argument, nullptr, kDmi},
    {"keep", required_argument, nullptr, kKeep},
    {"charge-limit", required_argument, nullptr, kChargeLimit},
    {"charge-behaviour", required_argument, nullptr, kChargeBehaviour},
    {"trace", no_argument, nullptr, kTrace},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};
// Short options: a leading ':' has getopt_long tell a missing value (':')
// from an unknown option ('?') and print nothing itself.
const char kShortOptions[] = ":h";

// How an option is written in messages: "--watch", "-h".
std::string option_name(int id)
{
    for (const option* o = kLongOptions; o->name != nullptr; ++o) {
        if (o->val == id) return std::string("--") + o->name;
    }
    return std::string("-") + static_cast<char>(id);
}

Options parse(int argc, char** argv)
{
    Options options;
    bool counted = false, kept = false, dmi = false;
    opterr = 0;
    for (;;) {
        const int previous = optind;
        const int id = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (id == -1) break;
        switch (id) {
        case 'h':
            std::fputs(kUsage, stdout);
            std::exit(0);
        case kVersion:
            std::printf("pelmora-info %s\n", PELMORA_VERSION);
            std::exit(0);
        case kJson: options.json = true; break;
        case kAll: options.all = true; break;
        case kPrometheus:
            if (optarg != nullptr && std::strcmp(optarg, "system") != 0 && std::strcmp(optarg, "all") != 0) {
                usage_error(std::string("--prometheus takes =all, =system or nothing, not '") + optarg + "'");
            }
            options.prometheus = true;
            options.prometheus_batteries = optarg == nullptr || std::strcmp(optarg, "all") == 0;
            options.prometheus_all = optarg != nullptr && std::strcmp(optarg, "all") == 0;
            break;
        case kTextfile:
            options.textfile = optarg;
            options.prometheus = true;
            break;
        case kTrace: options.trace = true; break;
        case kDebug: options.debug = true; break;
        case kWatch:
            if (!parse_seconds(optarg, options.watch_seconds)) {
                usage_error(std::string("--watch needs seconds from 0.1 to 86400, not '") + optarg + "'");
            }
            break;
        case kMonitor: options.monitor = true; break;
        case kRecheck:
            if (!parse_seconds(optarg, options.recheck_seconds)) {
                usage_error(std::string("--recheck needs seconds from 0.1 to 86400, not '") + optarg + "'");
            }
            break;
        case kCount:
            if (!parse_int(optarg, 1, LONG_MAX, options.count)) {
                usage_error(std::string("--count needs a whole number above 0, not '") + optarg + "'");
            }
            counted = true;
            break;
        case kFirmware: {
            const std::string text = optarg;
            const std::size_t colon = text.find(':');
            long battery = 0, index = 0;
            if (colon == std::string::npos || !parse_int(text.substr(0, colon).c_str(), INT_MIN, INT_MAX, battery) ||
                !parse_int(text.substr(colon + 1).c_str(), INT_MIN, INT_MAX, index)) {
                usage_error("--firmware needs BATTERY:INDEX, two whole numbers, not '" + text + "'");
            }
            options.firmware = true;
            options.firmware_battery = static_cast<int>(battery);
            options.firmware_index = static_cast<int>(index);
            break;
        }
        case kRoot: options.root = optarg; break;
        case kChargeLimit: options.charge_limit = optarg; break;
        case kChargeBehaviour: options.charge_behaviour = optarg; break;
#if defined(_WIN32)
        case kLog:
        case kHistory:
        case kSince:
        case kHtml:
        case kDmi:
        case kKeep:
            // Debian's MinGW packages carry no SQLite to build the history with.
            std::fputs("pelmora-info: the history (--log, --history, --html) needs SQLite, which this Windows build "
                       "lacks\n", stderr);
            std::exit(2);
#else
        case kLog: options.log = optarg; break;
        case kHistory: options.history = optarg; break;
        case kHtml: options.html = optarg; break;
        case kDmi:
            options.dmi = optarg;
            dmi = true;
            break;
        case kKeep:
            if (!parse_int(optarg, 1, 36500, options.keep_days)) {
                usage_error(std::string("--keep needs a whole number of days from 1 to 36500, not '") + optarg + "'");
            }
            kept = true;
            break;
        case kSince:
            if (!parse_int(optarg, 1, 36500, options.since_days)) {
                usage_error(std::string("--since needs a whole number of days from 1 to 36500, not '") + optarg + "'");
            }
            break;
        case kOnLow:
        case kOnCritical: {
            std::string error;
            if (!info::parse_battery_action(id == kOnLow ? "low" : "critical", optarg, argc, argv, optind,
                                            options.actions, error)) {
                usage_error(option_name(id) + " " + error);
            }
            break;
        }
#endif
        case ':': usage_error(option_name(optopt) + " needs a value");
        default: {
            // '?': an unknown or ambiguous option, or a value given to a
            // long one that takes none (optopt then names it). getopt_long
            // has stepped past the argument.
            const std::string arg = argv[optind > previous ? optind - 1 : previous];
            const bool long_form = arg.compare(0, 2, "--") == 0;
            if (long_form && optopt != 0) usage_error(option_name(optopt) + " takes no value");
            usage_error("unknown option '" +
                        (long_form ? arg.substr(0, arg.find('=')) : std::string("-") + static_cast<char>(optopt)) + "'");
        }
        }
    }
    // The values of --charge-limit and --charge-behaviour are the operands.
    const int operands = options.charge_limit != nullptr ? 2 : options.charge_behaviour != nullptr ? 1 : 0;
    if (options.charge_limit != nullptr && options.charge_behaviour != nullptr) {
        usage_error("--charge-limit and --charge-behaviour do not go together");
    }
    if (argc - optind < operands) {
        usage_error(options.charge_limit != nullptr ? "--charge-limit needs BATTERY START END"
                                                    : "--charge-behaviour needs BATTERY and a behaviour");
    }
    options.operands = argv + optind;
    if (optind + operands < argc) usage_error(std::string("unexpected argument '") + argv[optind + operands] + "'");
    if (operands != 0 && (options.json || options.prometheus || options.watch_seconds != 0 || options.monitor ||
                          options.firmware || options.debug || options.log != nullptr || options.history != nullptr)) {
        usage_error(option_name(options.charge_limit != nullptr ? kChargeLimit : kChargeBehaviour) +
                    " goes with --root and --trace only");
    }
    if (counted && options.watch_seconds == 0 && !options.monitor) usage_error("--count goes with --watch or --monitor");
    if (options.monitor && options.watch_seconds != 0) usage_error("--monitor and --watch do not go together");
    if (options.recheck_seconds != 0 && !options.monitor) usage_error("--recheck goes with --monitor");
#if !defined(_WIN32)
    if (!options.actions.empty() && !options.monitor) usage_error("--on-low and --on-critical go with --monitor");
#endif
    if (options.all && (options.prometheus || options.watch_seconds != 0 || options.monitor || options.firmware ||
                        options.log != nullptr || options.history != nullptr || operands != 0)) {
        usage_error("--all goes with --json, --root and --trace only");
    }
    if (options.json && options.prometheus) usage_error("--json and --prometheus (or --textfile) do not go together");
    if ((options.html != nullptr || options.since_days != 0) && options.history == nullptr) {
        usage_error("--html and --since go with --history");
    }
    if (kept && options.log == nullptr) usage_error("--keep goes with --log");
    if (dmi && options.history == nullptr) usage_error("--dmi goes with --history");
    if (options.html != nullptr && options.json) usage_error("--html and --json do not go together");
    if (options.history != nullptr && (options.log != nullptr || options.prometheus || options.watch_seconds != 0 ||
                                       options.monitor || options.firmware)) {
        usage_error("--history goes with --since, --json, --html and --dmi only");
    }
    if (options.log != nullptr && (options.json || (options.prometheus && options.textfile == nullptr))) {
        usage_error("--log prints nothing: it goes with --textfile, not --json or --prometheus");
    }
    return options;
}

// Trace texts without a line feed of their own still get a line each.
void emit_trace(const char* text)
{
    std::fputs(text, stderr);
    const std::size_t length = std::strlen(text);
    if (length == 0 || text[length - 1] != '\n') std::fputc('\n', stderr);
}

#if defined(_WIN32)
// The library traces with OutputDebugStringA, which raises this exception
// before looking for a debugger.
LONG CALLBACK print_trace(EXCEPTION_POINTERS* info)
{
    if (info->ExceptionRecord->ExceptionCode != DBG_PRINTEXCEPTION_C) return EXCEPTION_CONTINUE_SEARCH;
    emit_trace(reinterpret_cast<const char*>(info->ExceptionRecord->ExceptionInformation[1]));
    return EXCEPTION_CONTINUE_EXECUTION;
}
void start_tracing() { AddVectoredExceptionHandler(1, print_trace); }
#else
void print_trace(const char* text, void*) { emit_trace(text); }
void start_tracing() { PelmoraSetDebugOutput(print_trace, nullptr); }
#endif

// Writes all of `text` to standard output and flushes it. A closed pipe
// (`| head -1`) ends the program quietly with 0, whether it came in the
// middle of --watch or at the end of a one-shot report, so that scripts
// under `set -o pipefail` see no failure; any other failure (a full disk, a
// closed descriptor) is reported and ends it with 1.
void write_out(const std::string& text)
{
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (written) return;
    const int error = errno;
    // The reader has all it wanted: a quiet, successful end.
    if (error == EPIPE) std::_Exit(0);
    std::fprintf(stderr, "pelmora-info: cannot write the report: %s\n", std::strerror(error));
    std::_Exit(1);
}

// The directory part of a path, with its separator ("" for a bare name).
std::string directory_of(const std::string& path)
{
#if defined(_WIN32)
    const std::size_t slash = path.find_last_of("/\\");
#else
    const std::size_t slash = path.rfind('/');
#endif
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A new file of our own beside the target, never one that was there (a link
// planted under the name cannot be followed): its descriptor and name, or -1.
int create_temporary(const std::string& path, std::string& temporary)
{
    // A short name of its own, so a target name of any length has one; it
    // does not end in .prom, so textfile collectors skip it.
#if defined(_WIN32)
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[40];
        std::snprintf(name, sizeof(name), ".pelmora.%lu.%u", GetCurrentProcessId(), counter++);
        temporary = directory_of(path) + name;
        const int fd = _open(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
#else
    temporary = directory_of(path) + ".pelmora.XXXXXX";
    // mkstemp opens with O_CREAT | O_EXCL: an existing name, links too, fails.
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return -1;
    if (fchmod(fd, 0644) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        const int error = errno;
        ::close(fd);
        unlink(temporary.c_str());
        errno = error;
        return -1;
    }
    return fd;
#endif
}

bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
#if defined(_WIN32)
        const int n = _write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
#else
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes `text` to `path` atomically: a temporary file beside it, written,
// flushed to disk, then renamed over the target, so a collector reading the
// file never sees half of it. On failure the temporary is removed and one
// line on standard error names the file that failed.
bool write_textfile(const char* path, const std::string& text)
{
    std::string temporary;
    const int fd = create_temporary(path, temporary);
    if (fd < 0) {
        const std::string directory = directory_of(path);
        std::fprintf(stderr, "pelmora-info: cannot write a file in %s: %s\n", directory.empty() ? "." : directory.c_str(),
                     std::strerror(errno));
        return false;
    }
#if defined(_WIN32)
    bool written = write_all(fd, text) && _commit(fd) == 0;
    written = _close(fd) == 0 && written;
#else
    bool written = write_all(fd, text) && fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
#endif
    const int write_error = errno;
    if (!written) {
        std::remove(temporary.c_str());
        // The target: the temporary's name is ours, and gone already.
        std::fprintf(stderr, "pelmora-info: cannot write %s: %s\n", path, std::strerror(write_error));
        return false;
    }
#if defined(_WIN32)
    const bool renamed = MoveFileExA(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING) != 0;
    const char* rename_error = renamed ? "" : "the system refused";
#else
    const bool renamed = std::rename(temporary.c_str(), path) == 0;
    const char* rename_error = renamed ? "" : std::strerror(errno);
#endif
    if (!renamed) {
        std::remove(temporary.c_str());
        std::fprintf(stderr, "pelmora-info: cannot write %s: %s\n", path, rename_error);
        return false;
    }
    return true;
}

// Whether any write of the textfile failed: the exit status says so at the
// end, while a watch goes on (a full disk or a removed directory may mend).
bool textfile_failed = false;

#if !defined(_WIN32)
// What node_exporter's power-supply collector exports of the battery's
// entry under `root`: an info whenever it sees the entry, and a series of
// each attribute that is a regular file there. Links, directories and FIFOs
// it passes over, as it does (tried on trees with each). The entry's
// directory is listed once and none of its files is opened, so a FIFO cannot
// stop the report, nor a long file slow it.
info::CollectorView collector_view(const char* root, const PelmoraBatteryReading& b, const char* const* attributes,
                                   std::size_t count)
{
    info::CollectorView view;
    if (std::strchr(b.name, '/') != nullptr || b.name[0] == '.' || b.name[0] == '\0') return view;
    const std::string path = std::string(root) + "/" + b.name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return view;
    view.seen = true;
    alignas(dirent64) char buffer[8192];
    for (;;) {
        const ssize_t got = getdents64(fd, buffer, sizeof(buffer));
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* item = reinterpret_cast<const dirent64*>(buffer + at);
            at += item->d_reclen;
            for (std::size_t i = 0; i < count; ++i) {
                if (std::strcmp(item->d_name, attributes[i]) != 0) continue;
                struct stat st;
                const bool regular = item->d_type == DT_REG ||
                                     (item->d_type == DT_UNKNOWN &&
                                      fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode));
                if (regular) view.files |= 1u << i;
                break;
            }
        }
    }
    ::close(fd);
    return view;
}
#endif

info::Exposition exposition_of(const Options& options)
{
    info::Exposition what;
    what.batteries = options.prometheus_batteries;
#if !defined(_WIN32)
    if (!options.prometheus_all) {
        const char* root = options.root != nullptr ? options.root : "/sys/class/power_supply";
        what.collector = [root](const PelmoraBatteryReading& b, const char* const* attributes, std::size_t count) {
            return collector_view(root, b, attributes, count);
        };
    }
#endif
    return what;
}

void write_report(const Options& options, const info::Report& report, bool watching, std::time_t now)
{
    if (options.prometheus) {
        std::string exposition = info::render_prometheus(report, exposition_of(options));
        if (options.prometheus_batteries) exposition += info::render_supply_metrics(info::read_supply_list());
        if (options.textfile == nullptr) return write_out(exposition);
        if (!write_textfile(options.textfile, exposition)) textfile_failed = true;
        return;
    }
    if (options.log != nullptr) return;
    if (!watching) return write_out(options.json ? info::render_json(report, now) : info::render_text(report));
    write_out(options.json ? info::render_json_line(report, now) : info::render_compact(report, now));
}

info::Report read(const Options& options)
{
#if !defined(_WIN32)
    if (options.debug) info::start_debug();
#endif
    info::Report report = info::read_report();
#if !defined(_WIN32)
    // A full charge equal to the design capacity may be the layer's stand-in
    // for one the battery does not report, which the log must not keep. Only
    // the record of failed files tells, and it costs a path lookup a failed
    // file: kept for one read again, and only then.
    if (options.log != nullptr && !options.debug) {
        info::stop_debug();
        if (info::full_charge_may_stand_in(report)) {
            info::start_debug();
            report = info::read_report();
        }
    }
#endif
    if (options.firmware) report.firmware = info::read_firmware(options.firmware_battery, options.firmware_index);
#if !defined(_WIN32)
    if (options.debug) info::print_debug(report);
#endif
    return report;
}

#if !defined(_WIN32)
[[noreturn]] void fail_history(const char* doing, const char* path, const std::string& error)
{
    std::fprintf(stderr, "pelmora-info: %s %s: %s\n", doing, path, info::escape_controls(error).c_str());
    std::exit(1);
}

int report_history(const Options& options)
{
    info::History history;
    std::string error;
    if (!info::read_history(options.history, options.since_days, info::clock_now(), history, error)) {
        fail_history("cannot read the history in", options.history, error);
    }
    history.system = info::read_system_info(options.dmi);
    if (options.html != nullptr) return write_textfile(options.html, info::render_history_html(history)) ? 0 : 1;
    write_out(options.json ? info::render_history_json(history) : info::render_history_text(history));
    return 0;
}

// The history database of --log, open for the whole run; null without it.
std::unique_ptr<info::HistoryLog> history_log;

// The commands of --on-low and --on-critical, while monitoring; those due
// still run, each within its bound, at the exit.
std::unique_ptr<info::BatteryActions> battery_actions;

void open_log(const Options& options, double interval)
{
    if (options.log == nullptr) return;
    std::string error;
    history_log = info::HistoryLog::open(options.log, interval, options.keep_days, error);
    if (!history_log) fail_history("cannot log to", options.log, error);
}
#endif

// One round: the readings, kept in the history when logging, and reported.
// Whether a single report could not list the batteries.
bool reading_failed = false;

void sample(const Options& options, bool watching)
{
    const info::Report report = read(options);
#if defined(_WIN32)
    const bool logging = false;
#else
    const bool logging = history_log != nullptr;
#endif
    // The exposition has no time in it; the log and the other reports do.
    const std::time_t now = options.prometheus && !logging ? 0 : info::clock_now();
#if !defined(_WIN32)
    std::string error, notice;
    if (history_log && !history_log->record(report, now, error, notice)) fail_history("cannot log to", options.log, error);
    if (!notice.empty()) std::fprintf(stderr, "pelmora-info: %s: %s\n", options.log, notice.c_str());
    if (battery_actions) battery_actions->observe(report);
#endif
    write_report(options, report, watching, now);
    // A report whose batteries could not be listed says so, and so does the
    // exit status of a single report.
    if (!report.listed && !watching) reading_failed = true;
}

#if !defined(_WIN32)
// For a monitor that reports on standard output, where a wait that changed
// nothing needs no answer: sleeps until the watch may have news or the
// recheck is due, as PelmoraWaitWatch(watch, timeout_ms) would, then asks
// it; and ends the program quietly with 0 once standard output's reader
// has gone (a pipe's POLLERR, a socket's POLLHUP), as a write would on
// EPIPE: a quiet tree writes nothing, so `--monitor | head -1` would wait
// for ever.
int wait_or_reader_gone(PelmoraWatch* watch, int timeout_ms)
{
    pollfd waits[2] = {{PelmoraGetWatchDescriptor(watch), POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    if (poll(waits, 2, timeout_ms) < 0) return PELMORA_WATCH_TIMED_OUT;
    if ((waits[1].revents & (POLLERR | POLLHUP)) != 0) std::_Exit(0);
    // (A closed standard output ended the program at the first report.)
    return PelmoraWaitWatch(watch, 0);
}
#endif

// The notes of devices' own batteries, for a monitor that prints its reports.
void note_device_batteries(const Options& options)
{
    static info::DeviceBatteryNotes notes;
    if (options.textfile != nullptr || options.log != nullptr) return;
    const std::string lines = notes.update(info::read_supply_list(), info::clock_now(), options.json);
    if (!lines.empty()) write_out(lines);
}

// Reports now and on each change; a file for a collector also at each
// recheck, so its age tells that the monitor still runs.
void monitor(const Options& options)
{
    PelmoraWatchOptions settings{};
    settings.size = sizeof(settings);
    settings.recheck_ms = static_cast<unsigned>(options.recheck_seconds * 1000);
    PelmoraWatch* watch = PelmoraOpenWatch(&settings);
    if (watch == nullptr) {
        std::fprintf(stderr, "pelmora-info: cannot watch for changes\n");
        std::exit(1);
    }
    const int recheck_ms = static_cast<int>(settings.recheck_ms != 0 ? settings.recheck_ms : PELMORA_WATCH_DEFAULT_RECHECK_MS);
#if !defined(_WIN32)
    if (PelmoraWatchIsPolling(watch)) {
        std::fprintf(stderr,
                     "pelmora-info: no change signals reach this namespace (a user namespace of its own): changes are "
                     "seen only at each recheck, every %g s\n",
                     recheck_ms / 1000.0);
    }
    // Samples at each recheck too: the longest gap between two is a recheck.
    open_log(options, recheck_ms / 1000.0);
    if (!options.actions.empty()) battery_actions = std::make_unique<info::BatteryActions>(options.actions);
#endif
    // The devices' batteries learnt before the first report goes out, so a
    // change after it is one the notes see.
    note_device_batteries(options);
    sample(options, true);
    for (long reports = 1; options.count == 0 || reports < options.count;) {
#if defined(_WIN32)
        const int result = PelmoraWaitWatch(watch, recheck_ms);
#else
        const bool to_stdout = options.textfile == nullptr && options.log == nullptr;
        const int result = to_stdout ? wait_or_reader_gone(watch, recheck_ms) : PelmoraWaitWatch(watch, recheck_ms);
#endif
        if (result != PELMORA_WATCH_FAILED) note_device_batteries(options);
        if (result == PELMORA_WATCH_FAILED) {
            std::fprintf(stderr, "pelmora-info: the watch for changes failed\n");
            std::exit(1);
        }
        if (result == PELMORA_WATCH_CHANGED) {
            sample(options, true);
            ++reports;
        } else if (options.textfile != nullptr || options.log != nullptr) {
            sample(options, true);
        }
    }
    PelmoraCloseWatch(watch);
}

}  // namespace

int main(int argc, char** argv)
{
#if !defined(_WIN32)
    // A closed pipe then shows as EPIPE, which write_out ends on quietly,
    // instead of killing the program with a status of 141.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Each report goes out whole, in one write_out: a buffer of stdio's
    // would only copy it (and ask the system what stdout is first).
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const Options options = parse(argc, argv);
    if (options.trace) start_tracing();
#if !defined(_WIN32)
    if (options.root != nullptr && !PelmoraSetPowerSupplyRoot(options.root)) {
        usage_error(std::string("--root: not a readable directory: '") + options.root + "'");
    }
#endif
#if !defined(_WIN32)
    if (options.history != nullptr) return report_history(options);
#endif
    if (options.all) {
        const info::SupplyList list = info::read_supply_list();
        write_out(options.json ? info::render_supplies_json(list, info::clock_now()) : info::render_supplies_text(list));
        ReleasePelmora();
        return list.listed ? 0 : 1;
    }
    if (options.charge_limit != nullptr) {
        return info::set_charge_limit(options.charge_limit, options.operands[0], options.operands[1]);
    }
    if (options.charge_behaviour != nullptr) return info::set_charge_behaviour(options.charge_behaviour, options.operands[0]);
    if (options.monitor) {
        monitor(options);
    } else {
#if !defined(_WIN32)
        open_log(options, options.watch_seconds);
#endif
        for (long round = 1;; ++round) {
            sample(options, options.watch_seconds != 0);
            if (options.watch_seconds == 0 || (options.count != 0 && round >= options.count)) break;
            info::clock_pause(options.watch_seconds);
        }
    }
    ReleasePelmora();
    // Whatever was written is flushed already; a close that fails still
    // means the report may not have arrived.
    if (std::fclose(stdout) != 0 && errno != EPIPE) {
        std::fprintf(stderr, "pelmora-info: cannot write the report: %s\n", std::strerror(errno));
        return 1;
    }
    return textfile_failed || reading_failed ? 1 : 0;
}
