// A captured tree that changes between reading calls: the layer watches a
// quiet tree instead of listing it and checking its descriptors at every
// call, so each change must still show at the very next call, as a fresh
// look at the changed tree shows it; and the same with no watch to be had.

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/layer_test.h"

namespace {

namespace fs = std::filesystem;

class TreeChangesTest : public LayerTest {};

// What the reading calls answer, as one text: each battery's name and
// remaining capacity, then the system's.
std::string answer()
{
    PelmoraBatteryReading readings[4];
    std::memset(readings, 0, sizeof(readings));
    for (auto& r : readings) r.size = sizeof(r);
    const int filled = PelmoraReadBatteries(readings, 4);
    std::string out = std::to_string(filled);
    for (int i = 0; i < filled; ++i) out += std::string(" ") + readings[i].name + ' ' + std::to_string(readings[i].remaining_capacity);
    PelmoraSystemReading system;
    std::memset(&system, 0, sizeof(system));
    system.size = sizeof(system);
    const bool read = PelmoraReadSystem(&system);  // before its figures are taken
    out += " | " + std::to_string(read) + ' ' + std::to_string(system.remaining_capacity_mwh);
    return out;
}

// The inotify descriptors this process holds.
int watches_open()
{
    int count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        count += fs::read_symlink(fd.path(), error).string() == "anon_inode:inotify";
    }
    return count;
}

// The entry's uevent with its energy_now line changed, put in place by
// rename, as a program that writes a file whole does: a new inode.
void replace_uevent(const std::string& directory, const std::string& energy_now)
{
    const std::string path = directory + "/uevent";
    std::ifstream in(path);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        text += (line.rfind("POWER_SUPPLY_ENERGY_NOW=", 0) == 0 ? "POWER_SUPPLY_ENERGY_NOW=" + energy_now : line) + '\n';
    }
    std::ofstream(path + ".new") << text;
    fs::rename(path + ".new", path);
}
void replace_uevent(FixtureTree& tree, const std::string& entry, const std::string& energy_now)
{
    replace_uevent(tree.root() + "/" + entry, energy_now);
}

// The root moved aside (kept, so its held descriptor still reads it), and
// another tree put under its name.
void replace_root(FixtureTree& tree, const std::string& captured)
{
    fs::rename(tree.root(), tree.root() + ".old");
    fs::copy(fixture_directory() / captured, tree.root(), fs::copy_options::recursive);
}

TEST_F(TreeChangesTest, EachChangeShowsAtTheNextReadingCall)
{
    const struct {
        const char* name;
        const char* captured;
        std::function<void(FixtureTree&)> change;
        // Whether an enumeration lists the changed tree first, reading no
        // record: what its listing found must reach the reading call.
        bool enumerated;
        // Made once the watch is set, and read, before the change.
        std::function<void(FixtureTree&)> settled = nullptr;
    } cases[] = {
        {.name = "a held uevent replaced by rename",
         .captured = "two-batteries",
         .change = [](FixtureTree& t) { replace_uevent(t, "BAT0", "20000000"); },
         .enumerated = false},
        {.name = "a held uevent replaced, then listed by an enumeration",
         .captured = "two-batteries",
         .change = [](FixtureTree& t) { replace_uevent(t, "BAT0", "20000000"); },
         .enumerated = true},
        // The old file still linked: its held descriptor would read it for good.
        {.name = "a held uevent moved aside, another put in its place",
         .captured = "two-batteries",
         .change = [](FixtureTree& t) {
             const std::string path = t.root() + "/BAT0/uevent";
             fs::rename(path, path + ".old");
             fs::copy_file(path + ".old", path);
             replace_uevent(t, "BAT0", "20000000");
         },
         .enumerated = false},
        {.name = "a held uevent removed, the files changed",
         .captured = "two-batteries",
         .change = [](FixtureTree& t) {
             fs::remove(t.root() + "/BAT0/uevent");
             t.set("BAT0", "energy_now", "20000000");
         },
         .enumerated = false},
        {.name = "a battery added",
         .captured = "two-batteries",
         .change = [](FixtureTree& t) { t.copy_entry("BAT1", "BAT2"); },
         .enumerated = false},
        {.name = "a battery added once the watch is set, then its uevent replaced",
         .captured = "two-batteries",
         .change = [](FixtureTree& t) { replace_uevent(t, "BAT2", "20000000"); },
         .enumerated = false,
         .settled = [](FixtureTree& t) { t.copy_entry("BAT0", "BAT2"); }},
        {.name = "a battery removed",
         .captured = "two-batteries",
         .change = [](FixtureTree& t) { t.remove_entry("BAT1"); },
         .enumerated = false},
        {.name = "a battery replaced by another directory",
         .captured = "two-batteries",
         .change = [](FixtureTree& t) {
             fs::rename(t.root() + "/BAT0", t.root() + "/.BAT0-taken-out");
             t.copy_entry("BAT1", "BAT0");
         },
         .enumerated = false},
        {.name = "the root replaced",
         .captured = "two-batteries",
         .change = [](FixtureTree& t) { replace_root(t, "energy-laptop"); },
         .enumerated = false},
        // Nothing in an empty root tells it was removed: its parent does.
        {.name = "an empty root removed and made again",
         .captured = "",
         .change = [](FixtureTree& t) {
             fs::remove(t.root());
             fs::copy(fixture_directory() / "two-batteries", t.root(), fs::copy_options::recursive);
         },
         .enumerated = false},
    };
    // With the watch; with the watch but no entry in it (out of watches:
    // their descriptors are checked at every read); and with none to be had
    // (the checks at every call).
    enum Mode { watched, entries_unwatched, unwatched };
    for (const Mode mode : {watched, entries_unwatched, unwatched}) {
        SCOPED_TRACE(mode == watched ? "watched" : mode == entries_unwatched ? "entries not in the watch" : "no watch");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // What a fresh look at the changed tree answers.
            FixtureTree twin(c.captured);
            if (c.settled) c.settled(twin);
            c.change(twin);
            use(twin);
            const std::string expected = answer();
            layer_test::reset();

            FixtureTree tree(c.captured);
            if (mode == unwatched) layer_test::fail_open("inotify_init1", EMFILE);
            if (mode == entries_unwatched) layer_test::fail_open("inotify_add_watch", ENOSPC);
            use(tree);
            const std::string before = answer();
            ASSERT_NE(before, expected) << "the change must change the answer";
            // A few calls: the first ones list, a later one sets the watch
            // up, the one after relies on it.
            for (int call = 0; call < 4; ++call) ASSERT_EQ(answer(), before);
            EXPECT_EQ(watches_open(), mode == unwatched ? 0 : 1);
            if (c.settled) {
                c.settled(tree);
                answer();
                answer();
            }
            c.change(tree);
            if (c.enumerated) {
                const HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVICE_BATTERY, nullptr, nullptr,
                                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
                ASSERT_NE(set, INVALID_HANDLE_VALUE);
                SetupDiDestroyDeviceInfoList(set);
            }
            EXPECT_EQ(answer(), expected);
            EXPECT_EQ(answer(), expected) << "and at the call after";
            layer_test::reset();
            std::error_code ignored;
            fs::remove_all(tree.root() + ".old", ignored);
            fs::remove_all(twin.root() + ".old", ignored);
        }
    }
}

// The root's path may lead through directories and links that are neither
// the root nor its parent: a change to any of them must show too.
TEST_F(TreeChangesTest, RootPathLedElsewhereShowsAtTheNextReadingCall)
{
    const struct {
        const char* name;
        const char* root;  // under the outer directory
        std::function<void(const std::string&)> change;
    } cases[] = {
        {.name = "a directory above the root's parent replaced",
         .root = "host/class/power_supply",
         .change =
             [](const std::string& outer) {
                 fs::rename(outer + "/host", outer + "/host.old");
                 fs::create_directories(outer + "/host/class");
                 fs::copy(fixture_directory() / "energy-laptop", outer + "/host/class/power_supply",
                          fs::copy_options::recursive);
             }},
        {.name = "the root a link, led to another tree",
         .root = "links/power_supply",
         .change =
             [](const std::string& outer) {
                 fs::copy(fixture_directory() / "energy-laptop", outer + "/other", fs::copy_options::recursive);
                 fs::create_directory_symlink("../other", outer + "/links/new");
                 fs::rename(outer + "/links/new", outer + "/links/power_supply");
             }},
        {.name = "a link halfway along the path, led to another tree",
         .root = "current/power_supply",
         .change =
             [](const std::string& outer) {
                 fs::create_directories(outer + "/later");
                 fs::copy(fixture_directory() / "energy-laptop", outer + "/later/power_supply", fs::copy_options::recursive);
                 fs::remove(outer + "/current");
                 fs::create_directory_symlink("later", outer + "/current");
             }},
        {.name = "a directory the root's link leads through, replaced",
         .root = "links/power_supply",
         .change =
             [](const std::string& outer) {
                 fs::rename(outer + "/trees", outer + "/trees.old");
                 fs::create_directories(outer + "/trees");
                 fs::copy(fixture_directory() / "energy-laptop", outer + "/trees/first", fs::copy_options::recursive);
             }},
        {.name = "a directory on the path moved away and linked back, then replaced where it went",
         .root = "host/class/power_supply",
         .change =
             [](const std::string& outer) {
                 // The same root by another way: read through it once.
                 fs::create_directories(outer + "/away");
                 fs::rename(outer + "/host", outer + "/away/host");
                 fs::create_directory_symlink("away/host", outer + "/host");
                 answer();
                 fs::rename(outer + "/away", outer + "/away.old");
                 fs::create_directories(outer + "/away/host/class");
                 fs::copy(fixture_directory() / "energy-laptop", outer + "/away/host/class/power_supply",
                          fs::copy_options::recursive);
             }},
        {.name = "names beside the path's changed, then the root's own directory above",
         .root = "host/class/power_supply",
         .change =
             [](const std::string& outer) {
                 // Neither leads the path elsewhere; the rename after them does.
                 fs::create_directories(outer + "/host.unrelated");
                 std::ofstream(outer + "/host/class/beside") << "x";
                 fs::rename(outer + "/host/class", outer + "/host/class.old");
                 fs::create_directories(outer + "/host/class");
                 fs::copy(fixture_directory() / "energy-laptop", outer + "/host/class/power_supply",
                          fs::copy_options::recursive);
             }},
    };
    FixtureTree twin("energy-laptop");
    use(twin);
    const std::string expected = answer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        layer_test::reset();
        FixtureTree outer;
        const std::string root = outer.root() + "/" + c.root;
        fs::create_directories(outer.root() + "/host/class");
        fs::create_directories(outer.root() + "/trees");
        fs::create_directories(outer.root() + "/links");
        fs::copy(fixture_directory() / "two-batteries", outer.root() + "/trees/first", fs::copy_options::recursive);
        fs::copy(fixture_directory() / "two-batteries", outer.root() + "/host/class/power_supply", fs::copy_options::recursive);
        fs::create_directory_symlink("../trees/first", outer.root() + "/links/power_supply");
        fs::copy(fixture_directory() / "two-batteries", outer.root() + "/trees/power_supply", fs::copy_options::recursive);
        fs::create_directory_symlink("trees", outer.root() + "/current");
        layer_test::use_tree(root);
        const std::string before = answer();
        ASSERT_NE(before, expected);
        for (int call = 0; call < 4; ++call) ASSERT_EQ(answer(), before);
        ASSERT_EQ(watches_open(), 1);
        c.change(outer.root());
        EXPECT_EQ(answer(), expected);
        EXPECT_EQ(answer(), expected) << "and at the call after";
    }
}

// An entry may be a link to a directory on the root's path, which is watched
// there for the name the path takes: the entry's own changes must show too.
TEST_F(TreeChangesTest, EntryLinkedUpTheRootsPathShowsItsChanges)
{
    FixtureTree outer;
    const std::string host = outer.root() + "/host", root = host + "/class/power_supply";
    fs::create_directories(host + "/class");
    fs::copy(fixture_directory() / "two-batteries", root, fs::copy_options::recursive);
    for (const auto& file : fs::directory_iterator(root + "/BAT0")) fs::copy(file.path(), host / file.path().filename());
    fs::remove_all(root + "/BAT0");
    fs::create_directory_symlink("../..", root + "/BAT0");
    layer_test::use_tree(root);
    const std::string before = answer();
    for (int call = 0; call < 4; ++call) ASSERT_EQ(answer(), before);
    ASSERT_EQ(watches_open(), 1);
    replace_uevent(host, "5000000");
    const std::string after = answer();
    layer_test::reset();
    layer_test::use_tree(root);
    EXPECT_EQ(after, answer()) << "what a fresh look answers";
    EXPECT_NE(after, before);
}

// A mount over a directory on the root's path, or over the root, raises no
// event in any directory watched; the mount table shows it. In a child with
// a mount namespace of its own (this needs root).
TEST_F(TreeChangesTest, MountOnTheRootsPathShowsAtTheNextReadingCall)
{
    FixtureTree twin("energy-laptop");
    use(twin);
    const std::string expected = answer();
    FixtureTree outer;
    const std::string root = outer.root() + "/host/class/power_supply";
    fs::create_directories(outer.root() + "/host/class");
    fs::copy(fixture_directory() / "two-batteries", root, fs::copy_options::recursive);
    const struct {
        const char* mounted;  // under the outer directory
        const char* root;     // the root under the mount
    } cases[] = {
        {.mounted = "host", .root = "class/power_supply"},
        {.mounted = "host/class/power_supply", .root = "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mounted);
        const ChildResult child = run_in_child([&](std::string& output) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                output = std::strerror(errno);
                return 77;
            }
            layer_test::reset();
            layer_test::use_tree(root);
            const std::string before = answer();
            for (int call = 0; call < 4; ++call) {
                if (answer() != before) return 2;
            }
            if (watches_open() != 1) return 3;
            const std::string at = outer.root() + "/" + c.mounted;
            if (mount("tmpfs", at.c_str(), "tmpfs", 0, nullptr) != 0) {
                output = std::strerror(errno);
                return 77;
            }
            fs::create_directories(at + "/" + c.root);
            fs::copy(fixture_directory() / "energy-laptop", at + "/" + c.root, fs::copy_options::recursive);
            output = before + "\n" + answer() + "\n" + answer();
            return 0;
        });
        ASSERT_NE(child.status, -1) << "the child did not exit";
        if (child.status == 77) GTEST_SKIP() << "NOTICE: no mount namespace of our own (" << child.output << "); this needs root";
        ASSERT_EQ(child.status, 0) << "the tree unsteady (2) or unwatched (3) before the mount";
        const std::size_t first = child.output.find('\n'), second = child.output.find('\n', first + 1);
        EXPECT_NE(child.output.substr(0, first), expected);
        EXPECT_EQ(child.output.substr(first + 1, second - first - 1), expected);
        EXPECT_EQ(child.output.substr(second + 1), expected) << "and at the call after";
    }
}

// A relative root follows the working directory, which may change without
// an event in any directory: the next call reads the tree it leads to now.
TEST_F(TreeChangesTest, RelativeRootFollowsTheWorkingDirectory)
{
    FixtureTree twin("energy-laptop");
    use(twin);
    const std::string expected = answer();
    FixtureTree first, second;
    fs::copy(fixture_directory() / "two-batteries", first.root() + "/power_supply", fs::copy_options::recursive);
    fs::copy(fixture_directory() / "energy-laptop", second.root() + "/power_supply", fs::copy_options::recursive);
    const fs::path was = fs::current_path();
    fs::current_path(first.root());
    layer_test::reset();
    layer_test::use_tree("power_supply");
    const std::string before = answer();
    for (int call = 0; call < 4; ++call) EXPECT_EQ(answer(), before);
    EXPECT_EQ(watches_open(), 1);
    fs::current_path(second.root());
    const std::string after = answer();
    fs::current_path(was);
    EXPECT_NE(before, expected);
    EXPECT_EQ(after, expected);
}

// One thread's reading call may read what the watch queued for all: what it
// finds must reach every thread's next call. Threads read while the tree
// changes under them; each reading shows one of the records written, and
// once the changes stop, each thread's next call shows the last.
TEST_F(TreeChangesTest, ChangesReachEveryThreadsNextCall)
{
    FixtureTree tree("two-batteries");
    use(tree);
    for (int call = 0; call < 4; ++call) answer();
    ASSERT_EQ(watches_open(), 1);
    const auto remaining = [] {
        PelmoraBatteryReading readings[2];
        std::memset(readings, 0, sizeof(readings));
        for (auto& r : readings) r.size = sizeof(r);
        return PelmoraReadBatteries(readings, 2) == 2 ? readings[0].remaining_capacity : 0U;
    };
    std::atomic<bool> done{false};
    std::atomic<int> strange{0}, stale{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const unsigned got = remaining();
                if (got != 38475 && got != 30000 && got != 20000 && got != 10000) ++strange;
            }
            if (remaining() != 10000) ++stale;
        });
    }
    for (int change = 0; change < 200; ++change) replace_uevent(tree, "BAT0", change % 2 ? "20000000" : "30000000");
    replace_uevent(tree, "BAT0", "10000000");
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(strange.load(), 0) << "a reading that is none of the records written";
    EXPECT_EQ(stale.load(), 0) << "a thread's call after the last change did not show it";
}

// A child the process forks shares the watch's queue with its parent: what
// the child read there, the parent would never find. The change made before
// the fork shows in both.
TEST_F(TreeChangesTest, ForkedChildLeavesTheWatchToItsParent)
{
    FixtureTree tree("two-batteries");
    use(tree);
    const std::string before = answer();
    for (int call = 0; call < 4; ++call) ASSERT_EQ(answer(), before);
    ASSERT_EQ(watches_open(), 1);
    tree.remove_entry("BAT1");
    const ChildResult child = run_in_child([](std::string& output) {
        output = answer();
        return 0;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.output.substr(0, 7), "1 BAT0 ") << "the child sees the change";
    EXPECT_EQ(answer().substr(0, 7), "1 BAT0 ") << "and so does its parent";
}

}  // namespace
