// The watch: captured trees changed under it, a quiet tree, the safety net,
// the kernel's uevents (forged ones and other subsystems' ignored), the
// descriptor for a host's own loop, and a close while another thread waits.
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <filesystem>

#include "PelmoraLinux.h"
#include "support/child_process.h"
#include "support/layer_test.h"
#include "uevents.h"
#include "watch/changes.h"

namespace {

using layer::WatchSource;
namespace fs = std::filesystem;

// Long enough that no recheck falls inside a test unless it asks for one.
constexpr unsigned kNoRecheck = 600000;
// A wait that ends at the first change; a change queued already ends it at once.
constexpr int kChangeWithin = 5000;
// Signals are queued by the time a change's write returns, so a short wait
// sees every one of them.
constexpr int kQuiet = 150;

PelmoraWatchOptions options(unsigned recheck_ms)
{
    PelmoraWatchOptions o{};
    o.size = sizeof(o);
    o.recheck_ms = recheck_ms;
    return o;
}

class Watch {
public:
    explicit Watch(unsigned recheck_ms = kNoRecheck)
    {
        const PelmoraWatchOptions o = options(recheck_ms);
        watch_ = PelmoraOpenWatch(&o);
    }
    ~Watch() { PelmoraCloseWatch(watch_); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    PelmoraWatch* get() const { return watch_; }
    int wait(int timeout_ms) const { return PelmoraWaitWatch(watch_, timeout_ms); }

private:
    PelmoraWatch* watch_;
};

class WatchTest : public LayerTest {};

// ---- Changes to a captured tree ---------------------------------------------

struct ChangeCase {
    const char* name;
    const char* tree;
    std::function<void(FixtureTree&)> change;
    int expected;
    std::function<void(FixtureTree&)> before = nullptr;  // made before the watch opens
};

// The entry's uevent with one line's value replaced.
std::string uevent_with(const FixtureTree& tree, const std::string& entry, const std::string& key,
                        const std::string& value)
{
    std::ifstream file(tree.root() + "/" + entry + "/uevent");
    std::string out, line;
    while (std::getline(file, line)) out += (line.compare(0, key.size() + 1, key + "=") == 0 ? key + "=" + value : line) + "\n";
    return out;
}

// energy-laptop's BAT0: 38475 of 51300 mWh, 75 %; one percent is 513 mWh.
// Its AC is off line, charge-laptop's ADP1 on line.
const ChangeCase kChanges[] = {
    {"state: discharging to charging", "energy-laptop", [](FixtureTree& t) { t.set("BAT0", "status", "Charging"); },
     PELMORA_WATCH_CHANGED},
    {"charge up to the next whole percent", "energy-laptop",
     [](FixtureTree& t) { t.set("BAT0", "energy_now", "38988000"); }, PELMORA_WATCH_CHANGED},
    {"charge down to the one below", "energy-laptop", [](FixtureTree& t) { t.set("BAT0", "energy_now", "38474000"); },
     PELMORA_WATCH_CHANGED},
    // two-batteries: 38475 of 51300 mWh (75 %) and 22200 of 44400 (50 %),
    // 63 % together.
    {"one battery's charge crosses a percent, the system's does not", "two-batteries",
     [](FixtureTree& t) { t.set("BAT0", "energy_now", "38988000"); }, PELMORA_WATCH_CHANGED},
    {"the system's charge crosses a percent, no battery's does", "two-batteries",
     [](FixtureTree& t) {
         t.set("BAT0", "energy_now", "38975000");
         t.set("BAT1", "charge_now", "2010000");
     },
     PELMORA_WATCH_CHANGED},
    {"charge by less than a percent", "energy-laptop",
     [](FixtureTree& t) { t.set("BAT0", "energy_now", "38900000"); }, PELMORA_WATCH_TIMED_OUT},
    {"a new voltage and rate", "energy-laptop",
     [](FixtureTree& t) {
         t.set("BAT0", "voltage_now", "11700000");
         t.set("BAT0", "power_now", "9100000");
     },
     PELMORA_WATCH_TIMED_OUT},
    {"a file rewritten as it was", "energy-laptop", [](FixtureTree& t) { t.set("BAT0", "status", "Discharging"); },
     PELMORA_WATCH_TIMED_OUT},
    {"external power comes", "energy-laptop", [](FixtureTree& t) { t.set("AC", "online", "1"); }, PELMORA_WATCH_CHANGED},
    {"external power goes", "charge-laptop", [](FixtureTree& t) { t.set("ADP1", "online", "0"); }, PELMORA_WATCH_CHANGED},
    {"a battery removed", "two-batteries", [](FixtureTree& t) { t.remove_entry("BAT1"); }, PELMORA_WATCH_CHANGED},
    {"a battery taken out of its slot", "two-batteries", [](FixtureTree& t) { t.set("BAT1", "present", "0"); },
     PELMORA_WATCH_CHANGED},
    {"a battery added", "energy-laptop", [](FixtureTree& t) { t.copy_entry("BAT0", "BAT1"); }, PELMORA_WATCH_CHANGED},
    {"a battery swapped for another", "energy-laptop",
     [](FixtureTree& t) { t.set("BAT0", "serial_number", "9999"); }, PELMORA_WATCH_CHANGED},
    {"a mouse's battery drains", "energy-laptop",
     [](FixtureTree& t) { t.set("hidpp_battery_0", "capacity", "10"); }, PELMORA_WATCH_TIMED_OUT},
    // Moves, as a tool that replaces files makes them: from beside the tree.
    {"a uevent moved in over the old one", "energy-laptop",
     [](FixtureTree& t) { t.move_in("BAT0", "uevent", uevent_with(t, "BAT0", "POWER_SUPPLY_STATUS", "Charging")); },
     PELMORA_WATCH_CHANGED},
    {"a status moved in over the old one, in an entry read file by file (no uevent)", "energy-laptop",
     [](FixtureTree& t) { t.move_in("BAT0", "status", "Charging\n"); }, PELMORA_WATCH_CHANGED,
     [](FixtureTree& t) { t.remove("BAT0", "uevent"); }},
    {"an entry moved into the root", "energy-laptop", [](FixtureTree& t) { t.move_in_entry("BAT0", "BAT1"); },
     PELMORA_WATCH_CHANGED},
};

TEST_F(WatchTest, ReportsChangesToACapturedTreeOnceAndNothingElse)
{
    for (const ChangeCase& c : kChanges) {
        SCOPED_TRACE(c.name);
        FixtureTree tree(c.tree);
        if (c.before) c.before(tree);
        use(tree);
        Watch watch;
        ASSERT_NE(watch.get(), nullptr);
        EXPECT_EQ(watch.wait(0), PELMORA_WATCH_TIMED_OUT) << "a fresh watch has nothing to tell";
        c.change(tree);
        EXPECT_EQ(watch.wait(c.expected == PELMORA_WATCH_CHANGED ? kChangeWithin : kQuiet), c.expected);
        EXPECT_EQ(watch.wait(kQuiet), PELMORA_WATCH_TIMED_OUT) << "a change is reported once";
    }
}

TEST_F(WatchTest, ChangesArrivingTogetherAreReportedOnce)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    Watch watch;
    tree.set("AC", "online", "1");
    tree.set("BAT0", "status", "Charging");
    tree.set("BAT0", "energy_now", "40000000");
    tree.copy_entry("BAT0", "BAT1");
    EXPECT_EQ(watch.wait(kChangeWithin), PELMORA_WATCH_CHANGED);
    EXPECT_EQ(watch.wait(kQuiet), PELMORA_WATCH_TIMED_OUT);
    // And a later change is seen on the battery that came.
    tree.set("BAT1", "status", "Discharging");
    EXPECT_EQ(watch.wait(kChangeWithin), PELMORA_WATCH_CHANGED);
}

TEST_F(WatchTest, AQuietTreeTimesOutWithoutReading)
{
    FixtureTree tree("two-batteries");
    use(tree);
    Watch watch;
    const int reads = layer_test::record_reads();
    for (int round = 0; round < 3; ++round) EXPECT_EQ(watch.wait(kQuiet), PELMORA_WATCH_TIMED_OUT);
    EXPECT_EQ(layer_test::record_reads(), reads) << "nothing changed, so nothing was read";
}

// A source that misses a change (here: the uevent source over a captured
// tree, which no kernel announces) is caught up by the recheck; the recheck
// of a tree that did not change reports nothing.
TEST_F(WatchTest, TheRecheckFindsWhatNoSignalTold)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    layer_test::choose_watch_source(WatchSource::uevents);
    {
        Watch watch(kNoRecheck);
        ASSERT_NE(watch.get(), nullptr);
        tree.set("BAT0", "status", "Charging");
        EXPECT_EQ(watch.wait(kQuiet), PELMORA_WATCH_TIMED_OUT) << "no signal, no recheck due";
    }
    Watch watch(50);
    ASSERT_NE(watch.get(), nullptr);
    const int reads = layer_test::record_reads();
    EXPECT_EQ(watch.wait(300), PELMORA_WATCH_TIMED_OUT) << "rechecks of an unchanged tree tell nothing";
    EXPECT_GT(layer_test::record_reads(), reads) << "the recheck read the tree";
    tree.set("BAT0", "status", "Full");
    EXPECT_EQ(watch.wait(kChangeWithin), PELMORA_WATCH_CHANGED);
}

TEST_F(WatchTest, DescriptorIsReadyForAHostsOwnLoop)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    Watch watch;
    const int fd = PelmoraGetWatchDescriptor(watch.get());
    ASSERT_GE(fd, 0);
    pollfd ready{fd, POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 0), 0) << "not ready before a change";
    tree.set("BAT0", "status", "Charging");
    ASSERT_EQ(poll(&ready, 1, kChangeWithin), 1);
    EXPECT_EQ(watch.wait(0), PELMORA_WATCH_CHANGED);
    ready.revents = 0;
    EXPECT_EQ(poll(&ready, 1, 0), 0) << "the wait consumed what made it ready";
}

TEST_F(WatchTest, EntriesThatAppearAreWatchedToo)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    Watch watch;
    tree.copy_entry("BAT0", "BAT1");
    ASSERT_EQ(watch.wait(kChangeWithin), PELMORA_WATCH_CHANGED);
    tree.set("BAT1", "energy_now", "10000000");
    EXPECT_EQ(watch.wait(kChangeWithin), PELMORA_WATCH_CHANGED);
}

// The battery's state written in place, in its file and its uevent line.
void set_state(const std::string& entry, const std::string& state)
{
    std::ifstream in(entry + "/uevent");
    std::string text;
    for (std::string line; std::getline(in, line);) {
        text += (line.rfind("POWER_SUPPLY_STATUS=", 0) == 0 ? "POWER_SUPPLY_STATUS=" + state : line) + '\n';
    }
    in.close();
    std::ofstream(entry + "/uevent") << text;
    std::ofstream(entry + "/status") << state << '\n';
}

// The root, or a directory above it, replaced: the watch tells, and then
// follows the tree its name leads to now, whose own changes it tells too.
TEST_F(WatchTest, FollowsTheRootRenamedReplacedOrRelinked)
{
    const struct {
        const char* name;
        const char* root;  // under the outer directory
        std::function<void(const std::string&)> change;
        // A battery of the tree let go, where it still is (under the outer
        // directory): its changes are no longer watched.
        const char* let_go = nullptr;
    } cases[] = {
        {.name = "the root renamed, another put at its name",
         .root = "host/class/power_supply",
         .change =
             [](const std::string& outer) {
                 fs::rename(outer + "/host/class/power_supply", outer + "/host/class/power_supply.old");
                 fs::copy(fixture_directory() / "two-batteries", outer + "/host/class/power_supply", fs::copy_options::recursive);
             },
         .let_go = "host/class/power_supply.old/BAT0"},
        {.name = "the root removed and made again",
         .root = "host/class/power_supply",
         .change =
             [](const std::string& outer) {
                 fs::remove_all(outer + "/host/class/power_supply");
                 fs::copy(fixture_directory() / "two-batteries", outer + "/host/class/power_supply", fs::copy_options::recursive);
             }},
        // mv -T: a new link renamed over the old one.
        {.name = "the root a link, relinked",
         .root = "links/power_supply",
         .change =
             [](const std::string& outer) {
                 fs::copy(fixture_directory() / "two-batteries", outer + "/other", fs::copy_options::recursive);
                 fs::create_directory_symlink("../other", outer + "/links/relinked");
                 fs::rename(outer + "/links/relinked", outer + "/links/power_supply");
             },
         .let_go = "first/BAT0"},
        {.name = "a directory above the root renamed, another put at its name",
         .root = "host/class/power_supply",
         .change =
             [](const std::string& outer) {
                 fs::rename(outer + "/host", outer + "/host.old");
                 fs::create_directories(outer + "/host/class");
                 fs::copy(fixture_directory() / "two-batteries", outer + "/host/class/power_supply", fs::copy_options::recursive);
             },
         .let_go = "host.old/class/power_supply/BAT0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree outer;
        fs::create_directories(outer.root() + "/host/class");
        fs::create_directories(outer.root() + "/links");
        fs::copy(fixture_directory() / "energy-laptop", outer.root() + "/host/class/power_supply", fs::copy_options::recursive);
        fs::copy(fixture_directory() / "energy-laptop", outer.root() + "/first", fs::copy_options::recursive);
        fs::create_directory_symlink("../first", outer.root() + "/links/power_supply");
        const std::string root = outer.root() + "/" + c.root;
        layer_test::use_tree(root);
        Watch watch;
        ASSERT_NE(watch.get(), nullptr);
        // The descriptor tells, as a wait blocked in it is woken.
        pollfd ready{PelmoraGetWatchDescriptor(watch.get()), POLLIN, 0};
        c.change(outer.root());
        EXPECT_EQ(poll(&ready, 1, kChangeWithin), 1) << "the descriptor is ready once the root's path changed";
        EXPECT_EQ(watch.wait(kChangeWithin), PELMORA_WATCH_CHANGED) << "a second battery came";
        EXPECT_EQ(watch.wait(kQuiet), PELMORA_WATCH_TIMED_OUT);
        ready.revents = 0;
        EXPECT_EQ(poll(&ready, 1, 0), 0) << "the waits took what the descriptor had";
        set_state(root + "/BAT1", "Charging");
        EXPECT_EQ(poll(&ready, 1, kChangeWithin), 1) << "the tree the root leads to now is watched";
        EXPECT_EQ(watch.wait(kChangeWithin), PELMORA_WATCH_CHANGED);
        if (c.let_go == nullptr) continue;
        set_state(outer.root() + "/" + c.let_go, "Charging");
        ready.revents = 0;
        EXPECT_EQ(poll(&ready, 1, kQuiet), 0) << "the tree let go is watched no more";
    }
}

// A root that went away is not looked for while it is away, and is watched
// once it is back, its parent telling.
TEST_F(WatchTest, FollowsARootThatWentAwayAndCameBack)
{
    FixtureTree outer;
    const std::string root = outer.root() + "/power_supply";
    fs::copy(fixture_directory() / "energy-laptop", root, fs::copy_options::recursive);
    layer_test::use_tree(root);
    Watch watch;
    ASSERT_NE(watch.get(), nullptr);
    fs::remove_all(root);
    EXPECT_EQ(watch.wait(kChangeWithin), PELMORA_WATCH_CHANGED) << "the battery went";
    const int opens = layer_test::directory_opens();
    EXPECT_EQ(watch.wait(kQuiet), PELMORA_WATCH_TIMED_OUT);
    EXPECT_EQ(layer_test::directory_opens(), opens) << "the absent root was looked for";
    pollfd ready{PelmoraGetWatchDescriptor(watch.get()), POLLIN, 0};
    fs::copy(fixture_directory() / "two-batteries", root, fs::copy_options::recursive);
    EXPECT_EQ(poll(&ready, 1, kChangeWithin), 1) << "the root's parent tells it came";
    EXPECT_EQ(watch.wait(kChangeWithin), PELMORA_WATCH_CHANGED);
    set_state(root + "/BAT1", "Charging");
    EXPECT_EQ(watch.wait(kChangeWithin), PELMORA_WATCH_CHANGED) << "the root that came is watched";
}

TEST_F(WatchTest, BadArgumentsGetTheFailureValue)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    PelmoraWatchOptions small = options(0);
    small.size = sizeof(small) - 1;
    EXPECT_EQ(PelmoraOpenWatch(&small), nullptr);
    EXPECT_EQ(PelmoraWaitWatch(nullptr, 0), PELMORA_WATCH_FAILED);
    EXPECT_EQ(PelmoraGetWatchDescriptor(nullptr), -1);
    PelmoraCloseWatch(nullptr);
    PelmoraWatch* defaults = PelmoraOpenWatch(nullptr);
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(PelmoraWaitWatch(defaults, -2), PELMORA_WATCH_FAILED);
    EXPECT_EQ(PelmoraWaitWatch(defaults, 0), PELMORA_WATCH_TIMED_OUT);
    PelmoraCloseWatch(defaults);
}

// The capacities a Windows battery wait may move within without a report:
// those that show the same whole percent as the readings count it.
TEST(WholePercentWindow, HoldsTheCapacitiesOfTheSamePercent)
{
    struct Case {
        const char* name;
        std::uint32_t capacity, full, low, high;
    } cases[] = {
        {.name = "75 % of 51300 mWh", .capacity = 38475, .full = 51300, .low = 38475, .high = 38987},
        {.name = "just below the next percent", .capacity = 38987, .full = 51300, .low = 38475, .high = 38987},
        {.name = "a full that is no multiple of 100", .capacity = 500, .full = 999, .low = 500, .high = 509},
        {.name = "empty", .capacity = 0, .full = 51300, .low = 0, .high = 512},
        {.name = "full: only a fall counts", .capacity = 51300, .full = 51300, .low = 51300, .high = 0xFFFFFFFFu},
        {.name = "above full, as some drivers say", .capacity = 52000, .full = 51300, .low = 51300,
         .high = 0xFFFFFFFFu},
        {.name = "a relative battery, in percent", .capacity = 42, .full = 100, .low = 42, .high = 42},
        {.name = "unknown capacity", .capacity = 0xFFFFFFFFu, .full = 51300, .low = 0, .high = 0xFFFFFFFFu},
        {.name = "unknown full", .capacity = 38475, .full = 0xFFFFFFFFu, .low = 0, .high = 0xFFFFFFFFu},
        {.name = "full of 0", .capacity = 10, .full = 0, .low = 0, .high = 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pelmora::watch::CapacityWindow window = pelmora::watch::whole_percent_window(c.capacity, c.full);
        EXPECT_EQ(window.low, c.low);
        EXPECT_EQ(window.high, c.high);
        if (c.full != 0 && c.full != 0xFFFFFFFFu && c.capacity != 0xFFFFFFFFu && c.high != 0xFFFFFFFFu) {
            // Every capacity inside shows the same percent; the ones just outside do not.
            const auto percent = [&](std::uint64_t capacity) { return capacity * 100 / c.full; };
            EXPECT_EQ(percent(window.low), percent(c.capacity));
            EXPECT_EQ(percent(window.high), percent(c.capacity));
            EXPECT_NE(percent(window.high + 1ull), percent(c.capacity));
            if (window.low > 0) EXPECT_NE(percent(window.low - 1ull), percent(c.capacity));
        }
    }
}

// ---- Threads ------------------------------------------------------------------

// Whether the thread is blocked in the watch's poll: its system call, as
// /proc shows it, is poll or ppoll.
bool blocked_in_poll(pid_t thread)
{
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    file >> number;
    return number == SYS_poll || number == SYS_ppoll;
}

pid_t wait_until_blocked(const std::atomic<pid_t>& thread)
{
    while (thread.load() == 0) std::this_thread::yield();
    while (!blocked_in_poll(thread.load())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return thread.load();
}

TEST_F(WatchTest, ClosingWhileAnotherThreadWaitsFailsThatWait)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    const PelmoraWatchOptions o = options(kNoRecheck);
    PelmoraWatch* watch = PelmoraOpenWatch(&o);
    ASSERT_NE(watch, nullptr);
    std::atomic<pid_t> waiter{0};
    std::atomic<int> result{100};
    std::thread thread([&] {
        waiter = static_cast<pid_t>(syscall(SYS_gettid));
        result = PelmoraWaitWatch(watch, PELMORA_WAIT_FOREVER);
    });
    wait_until_blocked(waiter);
    EXPECT_EQ(PelmoraWaitWatch(watch, 0), PELMORA_WATCH_FAILED) << "one wait at a time";
    PelmoraCloseWatch(watch);
    thread.join();
    EXPECT_EQ(result.load(), PELMORA_WATCH_FAILED);
}

// A close on one thread at any moment of a wait entering on another: the
// wait fails, and the watch is given back once (the asan and tsan presets
// check the memory). Both start together in each round, the closer a few
// more yields later each time, so that the close falls before, inside and
// after the waiter's entry.
TEST_F(WatchTest, ClosingAtAnyMomentOfAWaitEnteringOnAnotherThreadIsSafe)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    const PelmoraWatchOptions o = options(kNoRecheck);
    for (int round = 0; round < 300; ++round) {
        PelmoraWatch* watch = PelmoraOpenWatch(&o);
        ASSERT_NE(watch, nullptr);
        std::atomic<bool> go{false};
        int result = 100;
        std::thread waiter([&] {
            while (!go.load()) std::this_thread::yield();
            result = PelmoraWaitWatch(watch, kChangeWithin);
        });
        go = true;
        for (int i = 0; i < round % 60; ++i) std::this_thread::yield();
        PelmoraCloseWatch(watch);
        waiter.join();
        ASSERT_EQ(result, PELMORA_WATCH_FAILED) << "round " << round;
    }
}

// A closed watch's pointer names nothing, not even a watch opened later in
// the memory it had.
TEST_F(WatchTest, AClosedWatchIsNamedByNoLaterCall)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    PelmoraWatch* closed = PelmoraOpenWatch(nullptr);
    ASSERT_NE(closed, nullptr);
    PelmoraCloseWatch(closed);
    Watch later;
    ASSERT_NE(later.get(), nullptr);
    EXPECT_NE(later.get(), closed) << "a handle is never given twice";
    EXPECT_EQ(PelmoraWaitWatch(closed, 0), PELMORA_WATCH_FAILED);
    EXPECT_EQ(PelmoraGetWatchDescriptor(closed), -1);
    EXPECT_FALSE(PelmoraWatchIsPolling(closed));
    PelmoraCloseWatch(closed);
    EXPECT_EQ(later.wait(0), PELMORA_WATCH_TIMED_OUT) << "the later watch is untouched";
}

// A child that fork made shares the watch's queue and wake with its parent:
// its wait fails rather than take the parent's signals, it has no
// descriptor, and its close leaves the parent's watch as it was.
TEST_F(WatchTest, AForkedChildMayOnlyCloseAnInheritedWatch)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    Watch watch;
    ASSERT_NE(watch.get(), nullptr);
    // A change whose signal is queued before the fork.
    tree.set("BAT0", "status", "Charging");
    const ChildResult child = run_in_child([&](std::string& output) {
        std::string traced;
        PelmoraSetDebugOutput([](const char* text, void* into) { *static_cast<std::string*>(into) += text; }, &traced);
        const int wait = PelmoraWaitWatch(watch.get(), kQuiet);
        PelmoraSetDebugOutput(nullptr, nullptr);
        const int descriptor = PelmoraGetWatchDescriptor(watch.get());
        PelmoraCloseWatch(watch.get());
        output = std::to_string(wait) + " " + std::to_string(descriptor) + " " +
                 (traced.find("a child may only close it") != std::string::npos ? "told" : "untold: " + traced);
        return 0;
    });
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.output, "-1 -1 told") << "the child's wait, its trace line and descriptor";
    EXPECT_EQ(watch.wait(kChangeWithin), PELMORA_WATCH_CHANGED) << "the parent's signal was left to it, and not woken";
    EXPECT_EQ(watch.wait(kQuiet), PELMORA_WATCH_TIMED_OUT);
}

// ---- Uevents --------------------------------------------------------------------

// A message as the kernel sends it: "ACTION@DEVPATH", then KEY=VALUE fields,
// every one ended by a zero.
std::string kernel_message(const std::string& devpath, const std::string& subsystem,
                           const std::string& extra = "")
{
    std::string message = "change@" + devpath;
    message += '\0';
    for (const std::string& field : {std::string("ACTION=change"), "DEVPATH=" + devpath, "SUBSYSTEM=" + subsystem}) {
        message += field;
        message += '\0';
    }
    message += extra;
    message += "SEQNUM=4711";
    message += '\0';
    return message;
}

const std::string kBatteryPath = "/devices/LNXSYSTM:00/LNXSYBUS:00/PNP0C0A:00/power_supply/BAT0";

TEST(UeventMessage, OnlyTheKernelsPowerSupplyMessagesCount)
{
    const std::string battery =
        kernel_message(kBatteryPath, "power_supply", std::string("POWER_SUPPLY_NAME=BAT0") + '\0');
    std::string libudev = std::string("libudev") + '\0' + std::string(32, '\x01') + "SUBSYSTEM=power_supply";
    libudev += '\0';
    std::string subsystem_in_header = "change@/devices/SUBSYSTEM=power_supply";
    subsystem_in_header += '\0';
    subsystem_in_header += "ACTION=change";
    subsystem_in_header += '\0';
    struct Case {
        const char* name;
        std::string message;
        bool expected;
    } cases[] = {
        {"a battery's change", battery, true},
        {"a battery's removal",
         "remove@" + kBatteryPath + '\0' + "ACTION=remove" + '\0' + "SUBSYSTEM=power_supply" + '\0', true},
        {"another subsystem", kernel_message("/devices/virtual/net/lo", "net"), false},
        {"a subsystem whose name only starts alike", kernel_message(kBatteryPath, "power_supply_x"), false},
        {"udev's re-broadcast", libudev, false},
        {"the subsystem only in the header", subsystem_in_header, false},
        {"no header", std::string("SUBSYSTEM=power_supply") + '\0', false},
        {"its subsystem not ended", "change@" + kBatteryPath + '\0' + "ACTION=change" + '\0' + "SUBSYSTEM=power_supply",
         false},
        {"cut before its subsystem", battery.substr(0, battery.find("SUBSYSTEM=") + 12), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layer::is_power_supply_uevent(c.message.data(), c.message.size()), c.expected);
    }
    EXPECT_TRUE(layer::from_kernel(0));
    EXPECT_FALSE(layer::from_kernel(4711));
}

// The namespace tests run in a child of their own, in a new network and
// mount namespace with sysfs mounted afresh, so that what they send reaches
// only that namespace and its loopback device is the namespace's own.

// Sends a uevent to the uevent group from user space; the sender's port.
std::uint32_t send_uevent(int sender, const std::string& message)
{
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = 1;
    if (sendto(sender, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof(group)) < 0) {
        return 0;
    }
    sockaddr_nl self{};
    socklen_t length = sizeof(self);
    getsockname(sender, reinterpret_cast<sockaddr*>(&self), &length);
    return self.nl_pid;
}

int uevent_socket()
{
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether a listener got a uevent from the kernel (port 0) naming `subsystem`.
bool kernel_sent(int listener, const std::string& subsystem)
{
    for (;;) {
        pollfd ready{listener, POLLIN, 0};
        if (poll(&ready, 1, 1000) != 1) return false;
        char buffer[8192];
        sockaddr_nl sender{};
        socklen_t length = sizeof(sender);
        const ssize_t got = recvfrom(listener, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (got <= 0) return false;
        if (sender.nl_pid == 0 && std::string(buffer, static_cast<std::size_t>(got)).find("SUBSYSTEM=" + subsystem) != std::string::npos) {
            return true;
        }
    }
}

// The child's checks; an empty text when all held.
std::string uevents_in_a_namespace_of_their_own()
{
    std::ostringstream failures;
    const auto check = [&](bool held, const char* what) {
        if (!held) failures << what << "\n";
    };
    FixtureTree tree("energy-laptop");
    layer_test::use_tree(tree.root());
    layer_test::choose_watch_source(WatchSource::uevents);
    Watch watch;
    if (watch.get() == nullptr) return "no watch over uevents";
    // The host's own uevents (a FUSE mount's bdi device, any "change" written
    // to a device's uevent) reach this namespace too, and queue while the
    // checks below run; a queue that overflows is a possible change (ENOBUFS),
    // so the watch's socket gets room for a busy machine's.
    const int room = 64 << 20;
    if (setsockopt(PelmoraGetWatchDescriptor(watch.get()), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)) != 0) {
        return "no room for the host's uevents";
    }
    const int sender = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    const int listener = uevent_socket();
    if (sender < 0 || listener < 0) return "no uevent sockets";
    // A change no uevent told of yet: only a uevent the watch takes makes
    // it look, and then it reports the change.
    tree.set("BAT0", "status", "Charging");

    const std::string battery = kernel_message(kBatteryPath, "power_supply", std::string("POWER_SUPPLY_NAME=BAT0") + '\0');
    const std::uint32_t port = send_uevent(sender, battery);
    check(port != 0, "the forged uevent was not sent");
    check(kernel_sent(listener, "power_supply") == false, "the forged uevent came with the kernel's port");
    check(watch.wait(kQuiet) == PELMORA_WATCH_TIMED_OUT, "a forged uevent was taken for the kernel's");

    std::ofstream("/sys/devices/virtual/net/lo/uevent") << "change\n";
    check(kernel_sent(listener, "net"), "the kernel sent no uevent for the loopback device");
    check(watch.wait(kQuiet) == PELMORA_WATCH_TIMED_OUT, "another subsystem's uevent was taken for a battery's");

    // The same messages through the same path, from a port taken for the
    // kernel's: the subsystem still counts, and the battery's is taken.
    layer_test::trust_uevent_sender(port);
    send_uevent(sender, kernel_message("/devices/virtual/net/lo", "net"));
    check(watch.wait(kQuiet) == PELMORA_WATCH_TIMED_OUT, "a trusted uevent of another subsystem was taken");
    send_uevent(sender, battery);
    check(watch.wait(kChangeWithin) == PELMORA_WATCH_CHANGED, "the kernel's battery uevent was not taken");

    // The ACPI battery answers from a cache (cache_time, 1000 ms unless set
    // to 0): its uevent and the files may show the old figures until that
    // runs out, so the watch reads once more then, with no further signal.
    std::ifstream cache_file("/sys/module/battery/parameters/cache_time");
    std::string cache;
    if (!(cache_file >> cache) || cache != "0") {
        send_uevent(sender, battery);
        check(watch.wait(kQuiet) == PELMORA_WATCH_TIMED_OUT, "a uevent whose figures were old was reported");
        tree.set("BAT0", "status", "Full");
        check(watch.wait(kChangeWithin) == PELMORA_WATCH_CHANGED, "the change behind the driver's cache was lost");
        const int reads = layer_test::record_reads();
        check(watch.wait(kQuiet) == PELMORA_WATCH_TIMED_OUT, "a change behind the cache was reported twice");
        check(layer_test::record_reads() == reads, "the watch read again with no signal after the cache's read");
    }
    close(sender);
    close(listener);
    return failures.str();
}

// An overflowed socket (ENOBUFS: many devices at once) lost messages that
// may have been a battery's: the watch reads again, and goes on. The queue
// holds only another subsystem's uevents, so only the overflow can tell.
std::string an_overflow_in_a_namespace_of_its_own()
{
    FixtureTree tree("energy-laptop");
    layer_test::use_tree(tree.root());
    layer_test::choose_watch_source(WatchSource::uevents);
    Watch watch;
    if (watch.get() == nullptr) return "no watch over uevents";
    const int least = 1;
    if (setsockopt(PelmoraGetWatchDescriptor(watch.get()), SOL_SOCKET, SO_RCVBUFFORCE, &least, sizeof(least)) != 0) {
        return "the watch's socket cannot be made small";
    }
    const int sender = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (sender < 0) return "no uevent socket";
    const std::string other = kernel_message("/devices/virtual/net/lo", "net", std::string(512, 'x') + '\0');
    layer_test::trust_uevent_sender(send_uevent(sender, other));
    tree.set("BAT0", "status", "Charging");
    for (int i = 0; i < 64; ++i) send_uevent(sender, other);
    close(sender);
    std::string failures;
    if (watch.wait(kChangeWithin) != PELMORA_WATCH_CHANGED) failures += "the overflow was not taken for a possible change\n";
    tree.set("BAT0", "status", "Discharging");
    if (watch.wait(kQuiet) != PELMORA_WATCH_TIMED_OUT) failures += "the watch did not go on after the overflow\n";
    return failures;
}

// A user namespace of its own gets no kernel uevents: the watch says that
// it only polls, and still finds a change at its recheck.
std::string polling_in_a_user_namespace_of_its_own()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("skip: ") + std::strerror(errno);
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    FixtureTree tree("energy-laptop");
    layer_test::use_tree(tree.root());
    std::string failures;
    layer_test::choose_watch_source(WatchSource::files);
    {
        Watch files;
        if (files.get() == nullptr || PelmoraWatchIsPolling(files.get())) failures += "the files' watch polls\n";
    }
    layer_test::choose_watch_source(WatchSource::uevents);
    Watch watch(50);
    if (watch.get() == nullptr) return "no watch over uevents";
    if (!PelmoraWatchIsPolling(watch.get())) failures += "the uevents' watch does not say it only polls\n";
    tree.set("BAT0", "status", "Charging");
    if (watch.wait(kChangeWithin) != PELMORA_WATCH_CHANGED) failures += "the recheck found no change\n";
    return failures;
}

TEST_F(WatchTest, AnOverflowedSocketIsAPossibleChangeAndTheWatchGoesOn)
{
    const ChildResult child = run_in_child([](std::string& output) {
        if (unshare(CLONE_NEWNET) != 0) {
            output = std::strerror(errno);
            return 77;
        }
        output = an_overflow_in_a_namespace_of_its_own();
        return output.empty() ? 0 : 1;
    });
    ASSERT_NE(child.status, -1) << "the child did not exit";
    if (child.status == 77) GTEST_SKIP() << "NOTICE: no network namespace of our own (" << child.output << "); this needs root";
    EXPECT_EQ(child.status, 0) << child.output;
}

TEST_F(WatchTest, AWatchThatNoUeventReachesSaysItOnlyPolls)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    layer_test::choose_watch_source(WatchSource::uevents);
    {
        Watch here;
        ASSERT_NE(here.get(), nullptr);
        EXPECT_FALSE(PelmoraWatchIsPolling(here.get())) << "the kernel's uevents reach this namespace";
    }
    // Without /proc nothing is known of the namespaces: no claim is made.
    const ChildResult blind = run_in_child([](std::string& output) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
            output = std::strerror(errno);
            return 77;
        }
        Watch watch;
        return watch.get() != nullptr && !PelmoraWatchIsPolling(watch.get()) ? 0 : 1;
    });
    EXPECT_TRUE(blind.status == 0 || blind.status == 77) << "without /proc: " << blind.output;
    const ChildResult child = run_in_child([](std::string& output) {
        output = polling_in_a_user_namespace_of_its_own();
        return output.empty() ? 0 : output.compare(0, 5, "skip:") == 0 ? 77 : 1;
    });
    ASSERT_NE(child.status, -1) << "the child did not exit";
    if (child.status == 77) GTEST_SKIP() << "NOTICE: no user namespace of our own (" << child.output << ")";
    EXPECT_EQ(child.status, 0) << child.output;
}

TEST_F(WatchTest, UeventsAreTakenOnlyFromTheKernelAndForPowerSupplies)
{
    const ChildResult child = run_in_child([](std::string& output) {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
            output = std::strerror(errno);
            return 77;
        }
        output = uevents_in_a_namespace_of_their_own();
        return output.empty() ? 0 : 1;
    });
    ASSERT_NE(child.status, -1) << "the child did not exit";
    if (child.status == 77) {
        GTEST_SKIP() << "NOTICE: forged and foreign uevents not tested: no network namespace of our own (" << child.output
                     << "); this needs root";
    }
    EXPECT_EQ(child.status, 0) << child.output;
}

}  // namespace
