/*
 * Turns the command line into one Options value, or ends the process: status 0 after help or
 * version, 2 after any refusal. parse() drives getopt_long, and each id it returns is offered to
 * the take_ functions in turn until one accepts it; an id nobody accepts goes to refuse(). The
 * take_ functions check a single option's value, and only once the loop is done are the leftover
 * words and the combinations of options checked. They share getopt's globals: optarg holds the
 * current value, optind the next word to read and optopt the option at fault. usage_error() does
 * not return, so the code after a failed check can rely on the check having held.
 */
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <getopt.h>

namespace info {
namespace {

// The conditional parts follow the platform, so an option added to or taken from kLongOptions
// needs the same change here. The text holds a bare percent sign ("10 % or less"), so it must be
// printed as plain text and not passed as a printf format.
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

// no plus sign, no exponent (strtol and strtod take all three).
bool parse_int(const char* text, long low, long high, long& value)
{
    // Reads a whole decimal number from low to high, with an optional minus sign. On false, value
    // keeps what it held.
    if (text == nullptr) return false;
    const char* digits = text[0] == '-' ? text + 1 : text;
    // Checked before strtol, which would also skip leading blanks and stop quietly at the first
    // character that is not a digit. An empty text and a lone "-" are refused here too.
    if (*digits == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits)) return false;
    char* end = nullptr;
    // strtol reports a number too large for long only through errno and leaves errno alone on
    // success, so an older error has to be cleared first.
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
    // Digits are required on both sides of a point: "0.5" passes, while ".5", "5." and "1e3" fail.
    // A minus sign fails too, as no digit comes first.
    const std::size_t whole = std::strspn(text, "0123456789");
    if (whole == 0) return false;
    const char* rest = text + whole;
    if (*rest == '.') {
        const std::size_t fraction = std::strspn(rest + 1, "0123456789");
        if (fraction == 0) return false;
        rest += 1 + fraction;
    }
    if (*rest != '\0') return false;
    // The value is stored before the range is checked, so "0.05" returns false with seconds
    // already changed. The callers here exit on false.
    seconds = std::strtod(text, nullptr);
    // The lower bound also keeps 0 out of any accepted value; check_together relies on that when
    // it takes 0 in watch_seconds or recheck_seconds to mean that the option was not given.
    return seconds >= 0.1 && seconds <= 86400;
}

// Every option by its long name (and -h); getopt_long takes both
// `--opt value` and `--opt=value`, and any unambiguous prefix of a name.
enum OptionId : int {
    // The ids start above every character value, so none can be mistaken for 'h' or for the ':'
    // and '?' that getopt_long returns on errors.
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

// The null flag in each row makes getopt_long return the row's id. An optional_argument value is
// taken only after '=': in "--prometheus system" the second word is left over and take_operands
// refuses it. The row of nulls ends both getopt_long's search and the loop in option_name, so it
// must stay last. The history options are listed on Windows as well, so that take_history_option
// can say why they do not work there.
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
    // The table is searched before the id is treated as a character, so 'h' comes out as "--help":
    // "--help=x" is refused with "--help takes no value".
    for (const option* o = kLongOptions; o->name != nullptr; ++o) {
        if (o->val == id) return std::string("--") + o->name;
    }
    return std::string("-") + static_cast<char>(id);
}

// Which options were given whose values have defaults, for the checks of
// what goes together.
struct Given {
    // Options alone cannot answer this for every option: "--keep 400" leaves the same keep_days as
    // no --keep at all, and dmi starts as a path rather than null.
    bool counted = false, kept = false, dmi = false;
};

// Sets both selectors on every call, so the last --prometheus wins. Bare: batteries true, all
// false. "=all": both true. "=system": both false.
void take_prometheus(Options& options)
{
    // optarg is null when the option came without "=WHAT", so each comparison here and below tests
    // for that first.
    if (optarg != nullptr && std::strcmp(optarg, "system") != 0 && std::strcmp(optarg, "all") != 0) {
        usage_error(std::string("--prometheus takes =all, =system or nothing, not '") + optarg + "'");
    }
    options.prometheus = true;
    options.prometheus_batteries = optarg == nullptr || std::strcmp(optarg, "all") == 0;
    options.prometheus_all = optarg != nullptr && std::strcmp(optarg, "all") == 0;
}

// Splits at the first colon: "0:2" gives battery 0 and index 2. A second colon stays in the
// right-hand part, where parse_int refuses it, as it refuses an empty part on either side.
void take_firmware(Options& options)
{
    const std::string text = optarg;
    const std::size_t colon = text.find(':');
    long battery = 0, index = 0;
    // Limiting both numbers to the range of int here is what lets the casts below keep their value
    // where long is wider than int.
    if (colon == std::string::npos || !parse_int(text.substr(0, colon).c_str(), INT_MIN, INT_MAX, battery) ||
        !parse_int(text.substr(colon + 1).c_str(), INT_MIN, INT_MAX, index)) {
        usage_error("--firmware needs BATTERY:INDEX, two whole numbers, not '" + text + "'");
    }
    options.firmware = true;
    options.firmware_battery = static_cast<int>(battery);
    options.firmware_index = static_cast<int>(index);
}

// The options of what to report, and of what to set; false for another.
bool take_report_option(Options& options, int id)
{
    // The string options keep optarg's pointer rather than a copy, so they point into argv, which
    // has to outlive the Options.
    switch (id) {
    // Help and version exit as soon as they are met: a bad option before them is still refused
    // with 2, while one after them is never looked at.
    case 'h':
        std::fputs(kUsage, stdout);
        std::exit(0);
    case kVersion:
        std::printf("pelmora-info %s\n", PELMORA_VERSION);
        std::exit(0);
    case kJson: options.json = true; return true;
    case kAll: options.all = true; return true;
    case kPrometheus: take_prometheus(options); return true;
    case kTextfile:
        options.textfile = optarg;
        // --textfile turns the exposition on but leaves the two selectors alone, so it combines
        // with "--prometheus=system" in either order, and by itself keeps their defaults.
        options.prometheus = true;
        return true;
    case kTrace: options.trace = true; return true;
    case kDebug: options.debug = true; return true;
    case kFirmware: take_firmware(options); return true;
    case kRoot: options.root = optarg; return true;
    case kChargeLimit: options.charge_limit = optarg; return true;
    case kChargeBehaviour: options.charge_behaviour = optarg; return true;
    default: return false;
    }
}

// The options of repeated reports; false for another.
bool take_repeat_option(Options& options, Given& given, int id)
{
    switch (id) {
    case kWatch:
        // The number goes straight into Options; a failed parse may have changed it, but
        // usage_error ends the process before anyone reads it.
        if (!parse_seconds(optarg, options.watch_seconds)) {
            usage_error(std::string("--watch needs seconds from 0.1 to 86400, not '") + optarg + "'");
        }
        return true;
    case kMonitor: options.monitor = true; return true;
    case kRecheck:
        if (!parse_seconds(optarg, options.recheck_seconds)) {
            usage_error(std::string("--recheck needs seconds from 0.1 to 86400, not '") + optarg + "'");
        }
        return true;
    case kCount:
        // Starts at 1 because a count of 0 in Options means no bound.
        if (!parse_int(optarg, 1, LONG_MAX, options.count)) {
            usage_error(std::string("--count needs a whole number above 0, not '") + optarg + "'");
        }
        given.counted = true;
        return true;
    default: return false;
    }
}

#if defined(_WIN32)
// Each history option ends the process here, whatever its value. One given without a value gets as
// far as refuse() instead, since the table marks them all as needing one.
bool take_history_option(Options&, Given&, int id)
{
    switch (id) {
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
    default: return false;
    }
}
#else
// The options of the history; false for another.
bool take_history_option(Options& options, Given& given, int id)
{
    switch (id) {
    case kLog: options.log = optarg; return true;
    case kHistory: options.history = optarg; return true;
    case kHtml: options.html = optarg; return true;
    case kDmi:
        options.dmi = optarg;
        given.dmi = true;
        return true;
    case kKeep:
        if (!parse_int(optarg, 1, 36500, options.keep_days)) {
            usage_error(std::string("--keep needs a whole number of days from 1 to 36500, not '") + optarg + "'");
        }
        given.kept = true;
        return true;
    case kSince:
        // Starts at 1 because since_days of 0 stands for the whole history, and check_together
        // reads it as "not given".
        if (!parse_int(optarg, 1, 36500, options.since_days)) {
            usage_error(std::string("--since needs a whole number of days from 1 to 36500, not '") + optarg + "'");
        }
        return true;
    default: return false;
    }
}

// --on-low and --on-critical, whose command runs to a ';' (optind steps
// past it); false for another option.
bool take_battery_action(Options& options, int id, int argc, char** argv)
{
    // Also turns away ':' and '?', which reach this function after the other take_ functions have
    // declined them.
    if (id != kOnLow && id != kOnCritical) return false;
    std::string error;
    // optarg is the percentage, and the command's words start at argv[optind]. optind has to end
    // up past the ';', or the next getopt_long call would read the command's own arguments, such
    // as a "-x", as options of this program. Both levels add to the same actions list.
    if (!parse_battery_action(id == kOnLow ? "low" : "critical", optarg, argc, argv, optind, options.actions,
                                    error)) {
        usage_error(option_name(id) + " " + error);
    }
    return true;
}
#endif

// What getopt_long could not take: a missing value (':'), or ('?') an
// unknown or ambiguous option, or a value given to a long one that takes
// none (optopt then names it). getopt_long has stepped past the argument,
// which began at `previous`.
[[noreturn]] void refuse(int id, int previous, char** argv)
{
    // optopt holds the id of the option that lacks its value, so "--watch" as the last word gives
    // "--watch needs a value".
    if (id == ':') usage_error(option_name(optopt) + " needs a value");
    // A long option is used up whole, so it is the word before optind. In a cluster such as "-xh",
    // getopt_long stops at the unknown x with optind still on that word; optind - 1 would then
    // name the word before it, hence the fallback to previous.
    const std::string arg = argv[optind > previous ? optind - 1 : previous];
    const bool long_form = arg.compare(0, 2, "--") == 0;
    // optopt is an id when a known option was given a value it does not take ("--json=1"), and 0
    // when the name is unknown or fits several options. So "--h", which begins help, html and
    // history, is reported below as an unknown option.
    if (long_form && optopt != 0) usage_error(option_name(optopt) + " takes no value");
    usage_error("unknown option '" +
                (long_form ? arg.substr(0, arg.find('=')) : std::string("-") + static_cast<char>(optopt)) + "'");
}

// The values of --charge-limit and --charge-behaviour are the operands,
// and nothing else may follow the options: how many there are.
int take_operands(Options& options, int argc, char** argv)
{
    // The battery itself is the option's own value and is not counted. For "--charge-limit BAT0 40
    // 80", optarg was BAT0 and the operands are 40 and 80.
    const int operands = options.charge_limit != nullptr ? 2 : options.charge_behaviour != nullptr ? 1 : 0;
    if (options.charge_limit != nullptr && options.charge_behaviour != nullptr) {
        usage_error("--charge-limit and --charge-behaviour do not go together");
    }
    // Runs after the option loop, when optind marks the first word that is not an option;
    // getopt_long by default moves such words behind the options. The values are only counted
    // here, not parsed.
    if (argc - optind < operands) {
        usage_error(options.charge_limit != nullptr ? "--charge-limit needs BATTERY START END"
                                                    : "--charge-behaviour needs BATTERY and a behaviour");
    }
    // Set even when no operands are expected; it then points at argv's closing null, because any
    // word left over is refused on the next line.
    options.operands = argv + optind;
    if (optind + operands < argc) usage_error(std::string("unexpected argument '") + argv[optind + operands] + "'");
    return operands;
}

// The options that do not go together, each pair refused by name.
void check_together(const Options& options, const Given& given, int operands)
{
    // A nonzero operands means that one of the two charge options was given. Options missing from
    // this list are caught further down, because they need one that is listed: --count and
    // --recheck, for example, need --watch or --monitor, and --html, --since and --dmi need
    // --history. --textfile counts as prometheus.
    if (operands != 0 && (options.json || options.prometheus || options.watch_seconds != 0 || options.monitor ||
                          options.firmware || options.debug || options.log != nullptr || options.history != nullptr)) {
        usage_error(option_name(options.charge_limit != nullptr ? kChargeLimit : kChargeBehaviour) +
                    " goes with --root and --trace only");
    }
    if (given.counted && options.watch_seconds == 0 && !options.monitor) {
        usage_error("--count goes with --watch or --monitor");
    }
    if (options.monitor && options.watch_seconds != 0) usage_error("--monitor and --watch do not go together");
    if (options.recheck_seconds != 0 && !options.monitor) usage_error("--recheck goes with --monitor");
#if !defined(_WIN32)
    if (!options.actions.empty() && !options.monitor) usage_error("--on-low and --on-critical go with --monitor");
#endif
    // operands is tested here because the charge check above does not look at --all.
    if (options.all && (options.prometheus || options.watch_seconds != 0 || options.monitor || options.firmware ||
                        options.log != nullptr || options.history != nullptr || operands != 0)) {
        usage_error("--all goes with --json, --root and --trace only");
    }
    if (options.json && options.prometheus) usage_error("--json and --prometheus (or --textfile) do not go together");
    if ((options.html != nullptr || options.since_days != 0) && options.history == nullptr) {
        usage_error("--html and --since go with --history");
    }
    if (given.kept && options.log == nullptr) usage_error("--keep goes with --log");
    if (given.dmi && options.history == nullptr) usage_error("--dmi goes with --history");
    if (options.html != nullptr && options.json) usage_error("--html and --json do not go together");
    // --count, --recheck and --keep need no mention: each requires an option that is refused here,
    // and the checks above have already made sure of that.
    if (options.history != nullptr && (options.log != nullptr || options.prometheus || options.watch_seconds != 0 ||
                                       options.monitor || options.firmware)) {
        usage_error("--history goes with --since, --json, --html and --dmi only");
    }
    // --textfile sets prometheus too, so the flag alone is not enough to refuse: "--log DB
    // --textfile PATH" passes, while "--log DB --prometheus" would write to standard output and is
    // refused.
    if (options.log != nullptr && (options.json || (options.prometheus && options.textfile == nullptr))) {
        usage_error("--log prints nothing: it goes with --textfile, not --json or --prometheus");
    }
}

}  // namespace

// The message is passed as an argument and not as the format, since it often quotes the user's own
// words, which may hold a percent sign.
[[noreturn]] void usage_error(const std::string& message)
{
    std::fprintf(stderr, "pelmora-info: %s (try --help)\n", message.c_str());
    std::exit(2);
}

// Meant to run once per process: getopt keeps its position in globals that are not reset here, so
// a second call would go on from where the first one stopped. getopt_long may also reorder argv.
Options parse(int argc, char** argv)
{
    Options options;
    Given given;
    opterr = 0;
    for (;;) {
        // Taken before the call because refuse() has to compare it with where getopt_long ends up.
        const int previous = optind;
        const int id = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (id == -1) break;
        // The first function to return true ends the chain, so an id belongs in only one of them.
        // A new id that none of them handles would be reported by refuse() as a bad option.
        if (take_report_option(options, id) || take_repeat_option(options, given, id) ||
            take_history_option(options, given, id)) {
            continue;
        }
#if !defined(_WIN32)
        if (take_battery_action(options, id, argc, argv)) continue;
#endif
        refuse(id, previous, argv);
    }
    // take_operands runs first, as an argument of the call, so a missing or extra word is reported
    // before a clash between options. The combinations can be judged only now, since options may
    // come in any order.
    check_together(options, given, take_operands(options, argc, argv));
    return options;
}

}  // namespace info
