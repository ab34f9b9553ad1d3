// pelmora-info: the battery report of this machine, for people and scripts.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <memory>

#include "Pelmora.h"
#include "clock.h"
#include "control.h"
#include "options.h"
#include "prometheus.h"
#include "report.h"
#include "supplies.h"
#include "textfile.h"
#if !defined(_WIN32)
#include "battery_actions.h"
#include "collector_view.h"
#include "debug.h"
#include "history_html.h"
#include "history_log.h"
#include "history_query.h"
#include "history_text.h"
#endif

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>

#include "PelmoraLinux.h"
#endif

namespace {

using info::Options;
using info::usage_error;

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

// What a run keeps from one round to the next. main holds it in static
// storage, so that an exit on a failure (std::exit) still destroys it, as
// it does at the end: the commands due still run, each within its bound,
// and the database closes.
struct Run {
    // Whether any write of the textfile failed: the exit status says so at
    // the end, while a watch goes on (a full disk or a removed directory
    // may mend).
    bool textfile_failed = false;
    // Whether a single report could not list the batteries.
    bool reading_failed = false;
    // The devices' own batteries, for a monitor that prints its reports.
    info::DeviceBatteryNotes notes;
#if !defined(_WIN32)
    // The history database of --log, open for the whole run; null without it.
    std::unique_ptr<info::HistoryLog> history_log;
    // The commands of --on-low and --on-critical, while monitoring.
    std::unique_ptr<info::BatteryActions> battery_actions;
#endif
};

info::Exposition exposition_of(const Options& options)
{
    info::Exposition what;
    what.batteries = options.prometheus_batteries;
#if !defined(_WIN32)
    if (!options.prometheus_all) {
        const char* root = options.root != nullptr ? options.root : "/sys/class/power_supply";
        what.collector = [root](const PelmoraBatteryReading& b, const char* const* attributes, std::size_t count) {
            return info::collector_view(root, b, attributes, count);
        };
    }
#endif
    return what;
}

void write_report(Run& run, const Options& options, const info::Report& report, bool watching, std::time_t now)
{
    if (options.prometheus) {
        std::string exposition = info::render_prometheus(report, exposition_of(options));
        if (options.prometheus_batteries) exposition += info::render_supply_metrics(info::read_supply_list());
        if (options.textfile == nullptr) return write_out(exposition);
        if (!info::write_textfile(options.textfile, exposition)) run.textfile_failed = true;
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
    if (options.html != nullptr) return info::write_textfile(options.html, info::render_history_html(history)) ? 0 : 1;
    write_out(options.json ? info::render_history_json(history) : info::render_history_text(history));
    return 0;
}

void open_log(Run& run, const Options& options, double interval)
{
    if (options.log == nullptr) return;
    std::string error;
    run.history_log = info::HistoryLog::open(options.log, interval, options.keep_days, error);
    if (!run.history_log) fail_history("cannot log to", options.log, error);
}
#endif

// One round: the readings, kept in the history when logging, and reported.
void sample(Run& run, const Options& options, bool watching)
{
    const info::Report report = read(options);
#if defined(_WIN32)
    const bool logging = false;
#else
    const bool logging = run.history_log != nullptr;
#endif
    // The exposition has no time in it; the log and the other reports do.
    const std::time_t now = options.prometheus && !logging ? 0 : info::clock_now();
#if !defined(_WIN32)
    std::string error, notice;
    if (run.history_log && !run.history_log->record(report, now, error, notice)) {
        fail_history("cannot log to", options.log, error);
    }
    if (!notice.empty()) std::fprintf(stderr, "pelmora-info: %s: %s\n", options.log, notice.c_str());
    if (run.battery_actions) run.battery_actions->observe(report);
#endif
    write_report(run, options, report, watching, now);
    // A report whose batteries could not be listed says so, and so does the
    // exit status of a single report.
    if (!report.listed && !watching) run.reading_failed = true;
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
void note_device_batteries(Run& run, const Options& options)
{
    if (options.textfile != nullptr || options.log != nullptr) return;
    const std::string lines = run.notes.update(info::read_supply_list(), info::clock_now(), options.json);
    if (!lines.empty()) write_out(lines);
}

// Reports now and on each change; a file for a collector also at each
// recheck, so its age tells that the monitor still runs.
void monitor(Run& run, const Options& options)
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
    open_log(run, options, recheck_ms / 1000.0);
    if (!options.actions.empty()) run.battery_actions = std::make_unique<info::BatteryActions>(options.actions);
#endif
    // The devices' batteries learnt before the first report goes out, so a
    // change after it is one the notes see.
    note_device_batteries(run, options);
    sample(run, options, true);
    for (long reports = 1; options.count == 0 || reports < options.count;) {
#if defined(_WIN32)
        const int result = PelmoraWaitWatch(watch, recheck_ms);
#else
        const bool to_stdout = options.textfile == nullptr && options.log == nullptr;
        const int result = to_stdout ? wait_or_reader_gone(watch, recheck_ms) : PelmoraWaitWatch(watch, recheck_ms);
#endif
        if (result != PELMORA_WATCH_FAILED) note_device_batteries(run, options);
        if (result == PELMORA_WATCH_FAILED) {
            std::fprintf(stderr, "pelmora-info: the watch for changes failed\n");
            std::exit(1);
        }
        if (result == PELMORA_WATCH_CHANGED) {
            sample(run, options, true);
            ++reports;
        } else if (options.textfile != nullptr || options.log != nullptr) {
            sample(run, options, true);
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
    const Options options = info::parse(argc, argv);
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
    static Run run;
    if (options.monitor) {
        monitor(run, options);
    } else {
#if !defined(_WIN32)
        open_log(run, options, options.watch_seconds);
#endif
        for (long round = 1;; ++round) {
            sample(run, options, options.watch_seconds != 0);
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
    return run.textfile_failed || run.reading_failed ? 1 : 0;
}

