#include "battery_actions.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace info {

bool parse_battery_action(const char* level, const char* percent, int argc, char** argv, int& next,
                          std::vector<BatteryAction>& actions, std::string& error)
{
    BatteryAction action;
    action.level = level;
    const std::size_t digits = std::strspn(percent, "0123456789");
    const long value = digits > 0 && digits <= 3 && percent[digits] == '\0' ? std::strtol(percent, nullptr, 10) : -1;
    if (value < 1 || value > 100) {
        error = std::string("needs a PERCENT from 1 to 100, not '") + percent + "'";
        return false;
    }
    action.percent = static_cast<unsigned>(value);
    int at = next;
    for (; at < argc && std::strcmp(argv[at], ";") != 0; ++at) action.command.emplace_back(argv[at]);
    if (at == argc || action.command.empty()) {
        error = "needs PERCENT, a command and a lone ';' after the command's arguments";
        return false;
    }
    next = at + 1;
    actions.push_back(std::move(action));
    return true;
}

namespace {

// How long a command may run: a notification or a hibernation is done in
// seconds, and a hung one must not hold up the next.
double limit_seconds()
{
#if defined(PELMORA_TEST_CLOCK)
    // The test build only: a bound a test can outrun.
    if (const char* limit = std::getenv("PELMORA_TEST_ACTION_LIMIT")) return std::strtod(limit, nullptr);
#endif
    return 60;
}

}  // namespace

BatteryActions::BatteryActions(std::vector<BatteryAction> actions)
    : actions_(std::move(actions)), limit_seconds_(limit_seconds()), runner_([this] { run_jobs(); })
{
}

BatteryActions::~BatteryActions()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    runner_.join();
}

void BatteryActions::observe(const Report& report)
{
    std::vector<Job> jobs;
    for (const PelmoraBatteryReading& b : report.batteries) {
        if (!has(b.known, PELMORA_FIGURE_CHARGE)) continue;
        std::vector<bool>& ran = ran_[b.name];
        ran.resize(actions_.size(), false);
        const bool discharging = b.state == PELMORA_STATE_DISCHARGING;
        std::size_t chosen = actions_.size();
        for (std::size_t i = 0; i < actions_.size(); ++i) {
            // Above the level again: the next fall runs it again.
            if (b.charge_percent > actions_[i].percent) {
                ran[i] = false;
                continue;
            }
            if (ran[i] || !discharging) continue;
            ran[i] = true;
            if (chosen == actions_.size() || actions_[i].percent < actions_[chosen].percent) chosen = i;
        }
        if (chosen == actions_.size()) continue;
        jobs.push_back({chosen, b.name, b.charge_percent, has(b.known, PELMORA_FIGURE_TIME_TO_EMPTY), b.time_to_empty_s});
    }
    if (jobs.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        due_.insert(due_.end(), jobs.begin(), jobs.end());
    }
    wake_.notify_one();
}

void BatteryActions::run_jobs()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !due_.empty(); });
        if (due_.empty()) return;
        const Job job = due_.front();
        due_.pop_front();
        lock.unlock();
        run(job);
        lock.lock();
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `pid` until `deadline`: its wait status, or none when it is
// still running then. A look every 20 ms: a command runs for seconds, and
// this thread has nothing else to do meanwhile.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline)
{
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // An error other than an interruption: nothing left to wait for.
        if (done == pid || (done < 0 && errno != EINTR)) return status;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(20), deadline - now));
    }
}

}  // namespace

void BatteryActions::run(const Job& job)
{
    const BatteryAction& action = actions_[job.action];
    // The monitor's environment, without variables of these names, and the
    // battery's in them.
    std::vector<std::string> variables = {
        "PELMORA_LEVEL=" + action.level,
        "PELMORA_THRESHOLD=" + std::to_string(action.percent),
        "PELMORA_BATTERY=" + job.battery,
        "PELMORA_PERCENT=" + std::to_string(job.percent),
        "PELMORA_TIME_TO_EMPTY=" + (job.time_known ? std::to_string(job.time_to_empty_s) : std::string()),
    };
    std::vector<char*> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        bool ours = false;
        for (const std::string& v : variables) ours |= std::strncmp(*e, v.c_str(), v.find('=') + 1) == 0;
        if (!ours) environment.push_back(*e);
    }
    for (std::string& v : variables) environment.push_back(v.data());
    environment.push_back(nullptr);
    std::vector<char*> arguments;
    for (const std::string& a : action.command) arguments.push_back(const_cast<char*>(a.c_str()));
    arguments.push_back(nullptr);

    // Input from /dev/null, output to standard error (standard output is
    // the report's); a process group of its own, to be killed whole; the
    // signals the monitor ignores (SIGPIPE) back to their defaults.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, 2, 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, arguments[0], &files, &attributes, arguments.data(), environment.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);

    const std::string what = "pelmora-info: --on-" + action.level + " " + std::to_string(action.percent) + " for " +
                             escape_controls(job.battery) + " at " + std::to_string(job.percent) + " %: " +
                             escape_controls(action.command[0]);
    if (error != 0) {
        std::fprintf(stderr, "%s could not be started: %s\n", what.c_str(), std::strerror(error));
        return;
    }
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_seconds_));
    std::optional<int> ended = wait_until(pid, Clock::now() + limit);
    int status = ended.value_or(0);
    if (!ended) {
        kill(-pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::fprintf(stderr, "%s killed after %g s\n", what.c_str(), limit_seconds_);
    } else if (WIFEXITED(status)) {
        std::fprintf(stderr, "%s exited with status %d\n", what.c_str(), WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "%s ended by signal %d\n", what.c_str(), WTERMSIG(status));
    }
}

}  // namespace info
