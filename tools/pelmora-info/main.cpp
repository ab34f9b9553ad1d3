// pelmora-info: the battery report of this machine, for people and scripts.
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "Pelmora.h"
#include "report.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>

#include "PelmoraLinux.h"
#endif

namespace {

const char kUsage[] =
    "Usage: pelmora-info [OPTION]...\n"
    "Prints the batteries of this machine and the system's power summary.\n"
    "\n"
    "  --json                 one JSON object, for scripts\n"
    "  --prometheus[=system]  the Prometheus text exposition: every battery under\n"
    "                         node_exporter's names and the system summary, or\n"
    "                         (=system) the system summary alone\n"
    "  --textfile PATH        write the exposition to PATH atomically (for a\n"
    "                         textfile collector); with --watch, rewrite it each\n"
    "                         interval and print nothing\n"
    "  --watch SECONDS        re-read and reprint every SECONDS (compact lines)\n"
    "  --count N              with --watch, stop after N reports\n"
    "  --firmware BATTERY:INDEX\n"
    "                         add the firmware's battery design item\n"
#if !defined(_WIN32)
    "  --root DIR             read the power-supply tree at DIR, not\n"
    "                         /sys/class/power_supply\n"
#endif
    "  --trace                print the library's trace lines to standard error\n"
    "  --help                 show this help\n"
    "  --version              show the version\n"
    "\n"
    "Values the platform does not know show as \"unknown\" (null in JSON), and\n"
    "queries that failed as \"unavailable\" (null). A temperature of 0 degrees\n"
    "shows as 0; one the battery cannot have (below absolute zero, above 200\n"
    "degrees) shows as unknown.\n";

struct Options {
    bool json = false;
    bool prometheus = false;
    bool prometheus_batteries = true;
    const char* textfile = nullptr;
    bool trace = false;
    double watch_seconds = 0;
    long count = 0;  // 0: no bound
    bool firmware = false;
    int firmware_battery = 0, firmware_index = 0;
    const char* root = nullptr;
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

Options parse(int argc, char** argv)
{
    Options options;
    bool counted = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            std::printf("pelmora-info %s\n", PELMORA_VERSION);
            std::exit(0);
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--prometheus" || arg == "--prometheus=system") {
            options.prometheus = true;
            options.prometheus_batteries = arg == "--prometheus";
        } else if (arg == "--textfile") {
            options.textfile = value();
            options.prometheus = true;
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--watch") {
            const char* text = value();
            if (!parse_seconds(text, options.watch_seconds)) {
                usage_error(std::string("--watch needs seconds from 0.1 to 86400, not '") + text + "'");
            }
        } else if (arg == "--count") {
            const char* text = value();
            if (!parse_int(text, 1, LONG_MAX, options.count)) {
                usage_error(std::string("--count needs a whole number above 0, not '") + text + "'");
            }
            counted = true;
        } else if (arg == "--firmware") {
            const std::string text = value();
            const std::size_t colon = text.find(':');
            long battery = 0, index = 0;
            if (colon == std::string::npos || !parse_int(text.substr(0, colon).c_str(), INT_MIN, INT_MAX, battery) ||
                !parse_int(text.substr(colon + 1).c_str(), INT_MIN, INT_MAX, index)) {
                usage_error("--firmware needs BATTERY:INDEX, two whole numbers, not '" + text + "'");
            }
            options.firmware = true;
            options.firmware_battery = static_cast<int>(battery);
            options.firmware_index = static_cast<int>(index);
#if !defined(_WIN32)
        } else if (arg == "--root") {
            options.root = value();
#endif
        } else {
            usage_error("unknown option '" + arg + "'");
        }
    }
    if (counted && options.watch_seconds == 0) usage_error("--count goes with --watch");
    if (options.json && options.prometheus) usage_error("--json and --prometheus (or --textfile) do not go together");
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
// (`| head -1`) ends the program quietly, as command-line tools do; any other
// failure (a full disk, a closed descriptor) is reported and ends it with 1.
void write_out(const std::string& text)
{
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (written) return;
    const int error = errno;
    if (error != EPIPE) std::fprintf(stderr, "pelmora-info: cannot write the report: %s\n", std::strerror(error));
    std::_Exit(1);
}

// Writes `text` to `path` atomically: a temporary file beside it, then a
// rename, so a collector reading the file never sees half of it. The
// temporary name does not end in .prom, which textfile collectors skip.
bool write_textfile(const char* path, const std::string& text)
{
    const std::string temporary = std::string(path) + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0;
#if !defined(_WIN32)
    written = written && fsync(fileno(file)) == 0;
#endif
    written = std::fclose(file) == 0 && written;
#if defined(_WIN32)
    written = written && MoveFileExA(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING) != 0;
#else
    written = written && std::rename(temporary.c_str(), path) == 0;
#endif
    if (!written) std::remove(temporary.c_str());
    return written;
}

void write_report(const Options& options, const info::Report& report, bool watching)
{
    const std::time_t now = std::time(nullptr);
    if (options.prometheus) {
        const std::string exposition = info::render_prometheus(report, options.prometheus_batteries);
        if (options.textfile == nullptr) return write_out(exposition);
        if (!write_textfile(options.textfile, exposition)) {
            std::fprintf(stderr, "pelmora-info: cannot write %s: %s\n", options.textfile, std::strerror(errno));
            std::_Exit(1);
        }
        return;
    }
    if (!watching) return write_out(options.json ? info::render_json(report, true) : info::render_text(report));
    write_out(options.json ? info::render_json_line(report, now) : info::render_compact(report, now));
}

info::Report read(const Options& options)
{
    info::Report report = info::read_report();
    if (options.firmware) report.firmware = info::read_firmware(options.firmware_battery, options.firmware_index);
    return report;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    if (options.trace) start_tracing();
#if !defined(_WIN32)
    if (options.root != nullptr && !PelmoraSetPowerSupplyRoot(options.root)) {
        usage_error(std::string("--root: not a readable directory: '") + options.root + "'");
    }
#endif
    if (options.watch_seconds == 0) {
        write_report(options, read(options), false);
    } else {
        const auto interval = std::chrono::duration<double>(options.watch_seconds);
        for (long round = 1;; ++round) {
            write_report(options, read(options), true);
            if (options.count != 0 && round >= options.count) break;
            std::this_thread::sleep_for(interval);
        }
    }
    ReleasePelmora();
    // Whatever was written is flushed already; a close that fails still
    // means the report may not have arrived.
    if (std::fclose(stdout) != 0 && errno != EPIPE) {
        std::fprintf(stderr, "pelmora-info: cannot write the report: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
