// A captured tree that changes between reading calls: the layer holds its
// root and entries open and checks them at each listing, so each change must
// show at the very next call, as a fresh look at the changed tree shows it.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PelmoraLinux.h"
#include "support/child_process.h"
#include "support/layer_test.h"

namespace {

namespace fs = std::filesystem;

class TreeChangesTest : public LayerTest {};

// What PelmoraReadBatteries answers, as one text: each battery's name and
// remaining capacity.
std::string batteries()
{
    PelmoraBatteryReading readings[4];
    std::memset(readings, 0, sizeof(readings));
    for (auto& r : readings) r.size = sizeof(r);
    const int filled = PelmoraReadBatteries(readings, 4);
    std::string out = std::to_string(filled);
    for (int i = 0; i < filled; ++i) out += std::string(" ") + readings[i].name + ' ' + std::to_string(readings[i].remaining_capacity);
    return out;
}

// What the reading calls answer, as one text: the batteries, then the system.
std::string answer()
{
    std::string out = batteries();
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
        // Made once the tree was read a few times, and read, before the change.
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
        {.name = "a battery added once the tree was read, then its uevent replaced",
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
        use(tree);
        const std::string before = answer();
        ASSERT_NE(before, expected) << "the change must change the answer";
        // A few calls: the first one opens what it holds, the later
        // ones check it.
        for (int call = 0; call < 4; ++call) ASSERT_EQ(answer(), before);
        EXPECT_EQ(watches_open(), 0) << "reading calls watch nothing";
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

// The directory at `path` (under the outer directory) exchanged in one
// rename with a new one at `with`, where another tree lies at `below`.
// The directory at `path` (under the outer directory) moved aside and made
// again, with energy-laptop at `below` in it.
void replace_directory(const std::string& outer, const std::string& path, const std::string& below)
{
    fs::rename(outer + "/" + path, outer + "/" + path + ".old");
    const fs::path tree = outer + "/" + path + "/" + below;
    fs::create_directories(tree.parent_path());
    fs::copy(fixture_directory() / "energy-laptop", tree, fs::copy_options::recursive);
}

void exchange_with_other_tree(const std::string& outer, const std::string& path, const std::string& with,
                              const std::string& below)
{
    fs::create_directories(outer + "/" + with + "/" + below);
    fs::copy(fixture_directory() / "energy-laptop", outer + "/" + with + "/" + below, fs::copy_options::recursive);
    renameat2(AT_FDCWD, (outer + "/" + path).c_str(), AT_FDCWD, (outer + "/" + with).c_str(), RENAME_EXCHANGE);
}

// The root's path may lead through directories and links that are neither
// the root nor its parent: a change to any of them must show too.
TEST_F(TreeChangesTest, RootPathLedElsewhereShowsAtTheNextReadingCall)
{
    const struct {
        const char* name;
        const char* root;  // under the outer directory
        std::function<void(const std::string&)> change;
        // Whether the host asks only PelmoraReadBatteries: no other call
        // lists the tree and finds what the first read missed.
        bool batteries_only = false;
    } cases[] = {
        {.name = "a directory above the root's parent replaced",
         .root = "host/class/power_supply",
         .change =
             [](const std::string& outer) { replace_directory(outer, "host", "class/power_supply"); }},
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
             [](const std::string& outer) { replace_directory(outer, "trees", "first"); }},
        {.name = "a directory on the path moved away and linked back, then replaced where it went",
         .root = "host/class/power_supply",
         .change =
             [](const std::string& outer) {
                 // The same root by another way: read through it once.
                 fs::create_directories(outer + "/away");
                 fs::rename(outer + "/host", outer + "/away/host");
                 fs::create_directory_symlink("away/host", outer + "/host");
                 answer();
                 replace_directory(outer, "away", "host/class/power_supply");
             }},
        // The root's parent held as an entry too (a battery linked up to it):
        // the root's leaving it must still show.
        {.name = "the root moved away and linked back from a parent held as an entry, then replaced where it went",
         .root = "host/class/power_supply",
         .change =
             [](const std::string& outer) {
                 const std::string parent = outer + "/host/class", root = parent + "/power_supply";
                 for (const auto& file : fs::directory_iterator(root + "/BAT0")) fs::copy(file.path(), parent / file.path().filename());
                 fs::remove_all(root + "/BAT0");
                 fs::create_directory_symlink("..", root + "/BAT0");
                 answer();
                 answer();
                 fs::create_directories(outer + "/away");
                 fs::rename(root, outer + "/away/power_supply");
                 fs::create_directory_symlink("../../away/power_supply", root);
                 answer();
                 replace_directory(outer, "away", "power_supply");
             }},
        // An exchange raises a move at both names, in both directories.
        {.name = "a directory on the path exchanged with another beside it",
         .root = "host/class/power_supply",
         .change = [](const std::string& outer) { exchange_with_other_tree(outer, "host", "other", "class/power_supply"); }},
        {.name = "the root's parent exchanged with a directory elsewhere",
         .root = "host/class/power_supply",
         .change = [](const std::string& outer) { exchange_with_other_tree(outer, "host/class", "other/class", "power_supply"); }},
        {.name = "the root a link to a link, the second led to another tree",
         .root = "links/chain",
         .change =
             [](const std::string& outer) {
                 fs::copy(fixture_directory() / "energy-laptop", outer + "/other", fs::copy_options::recursive);
                 fs::remove(outer + "/links/power_supply");
                 fs::create_directory_symlink("../other", outer + "/links/power_supply");
             }},
        // "deep/.." is the parent of the directory the link leads to, not
        // the outer directory.
        {.name = "a path up from a link's target, the directory it goes up to replaced",
         .root = "deep/../power_supply",
         .change =
             [](const std::string& outer) {
                 replace_directory(outer, "trees", "power_supply");
                 fs::copy(fixture_directory() / "two-batteries", outer + "/trees/first", fs::copy_options::recursive);
             }},
        // Laid out as sysfs is: the entries links into device directories
        // beside the root, which another directory of that name replaces.
        {.name = "an entry a link into a device directory, that directory replaced",
         .root = "class",
         .change = [](const std::string& outer) { replace_directory(outer, "devices/d1", "."); }},
        {.name = "an entry a link into a device directory, that directory removed and made again",
         .root = "class",
         .change =
             [](const std::string& outer) {
                 fs::remove_all(outer + "/devices/d1");
                 fs::copy(fixture_directory() / "energy-laptop", outer + "/devices/d1", fs::copy_options::recursive);
             },
         .batteries_only = true},
        {.name = "the root renamed, another put at its name",
         .root = "host/class/power_supply",
         .change =
             [](const std::string& outer) {
                 fs::rename(outer + "/host/class/power_supply", outer + "/host/class/power_supply.old");
                 fs::copy(fixture_directory() / "energy-laptop", outer + "/host/class/power_supply", fs::copy_options::recursive);
             }},
        // mv -T: a new link renamed over the old one.
        {.name = "the root a link, relinked",
         .root = "links/power_supply",
         .change =
             [](const std::string& outer) {
                 fs::copy(fixture_directory() / "energy-laptop", outer + "/other", fs::copy_options::recursive);
                 fs::create_directory_symlink("../other", outer + "/links/relinked");
                 fs::rename(outer + "/links/relinked", outer + "/links/power_supply");
             },
         .batteries_only = true},
        {.name = "names beside the path's changed, then the root's own directory above",
         .root = "host/class/power_supply",
         .change =
             [](const std::string& outer) {
                 // Neither leads the path elsewhere; the rename after them does.
                 fs::create_directories(outer + "/host.unrelated");
                 std::ofstream(outer + "/host/class/beside") << "x";
                 replace_directory(outer, "host/class", "power_supply");
             }},
    };
    FixtureTree twin("energy-laptop");
    use(twin);
    const std::string expected = answer(), expected_batteries = batteries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto look = [&] { return c.batteries_only ? batteries() : answer(); };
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
        fs::create_directory_symlink("power_supply", outer.root() + "/links/chain");
        fs::create_directory_symlink("trees/first", outer.root() + "/deep");
        // BAT0 at 20000 mWh, so that the device directory's replacement
        // (energy-laptop's BAT0, 38475) changes its figure.
        fs::create_directories(outer.root() + "/class");
        fs::create_directories(outer.root() + "/devices");
        fs::copy(fixture_directory() / "two-batteries", outer.root() + "/devices/d1", fs::copy_options::recursive);
        replace_uevent(outer.root() + "/devices/d1/BAT0", "20000000");
        for (const char* entry : {"BAT0", "BAT1"}) {
            fs::create_directory_symlink(std::string("../devices/d1/") + entry, outer.root() + "/class/" + entry);
        }
        layer_test::use_tree(root);
        const std::string before = look();
        ASSERT_NE(before, c.batteries_only ? expected_batteries : expected);
        for (int call = 0; call < 4; ++call) ASSERT_EQ(look(), before);
        ASSERT_EQ(watches_open(), 0);
        c.change(outer.root());
        EXPECT_EQ(look(), c.batteries_only ? expected_batteries : expected);
        EXPECT_EQ(look(), c.batteries_only ? expected_batteries : expected) << "and at the call after";
    }
}

// An entry may be a link to a directory on the root's path: the entry's own
// changes must show too.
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
    ASSERT_EQ(watches_open(), 0);
    replace_uevent(host, "5000000");
    const std::string after = answer();
    layer_test::reset();
    layer_test::use_tree(root);
    EXPECT_EQ(after, answer()) << "what a fresh look answers";
    EXPECT_NE(after, before);
}

// A mount over a directory on the root's path, over the root or over an
// entry leads its name to another directory; so does a new view of the file
// system: a mount namespace of its own taken or another joined after the
// first reads, or a new root directory, under which the same path leads
// elsewhere. In a child with a
// mount namespace of its own (this needs root).
TEST_F(TreeChangesTest, MountOnTheRootsPathShowsAtTheNextReadingCall)
{
    FixtureTree outer;
    const std::string root = outer.root() + "/host/class/power_supply";
    fs::create_directories(outer.root() + "/host/class");
    fs::copy(fixture_directory() / "two-batteries", root, fs::copy_options::recursive);
    // A tmpfs over `at` (under the outer directory), the captured tree copied
    // to `below` in it; false (and why, in `error`) when it cannot be mounted.
    const auto mount_tree = [&](const std::string& at, const std::string& below, const fs::path& captured,
                                std::string& error) {
        const std::string point = outer.root() + "/" + at;
        if (mount("tmpfs", point.c_str(), "tmpfs", 0, nullptr) != 0) {
            error = std::strerror(errno);
            return false;
        }
        fs::create_directories(point + "/" + below);
        fs::copy(captured, point + "/" + below, fs::copy_options::recursive);
        return true;
    };
    const fs::path other = fixture_directory() / "energy-laptop";
    const struct {
        const char* name;
        std::function<bool(std::string& error)> change;
    } cases[] = {
        {.name = "a directory on the path mounted over",
         .change = [&](std::string& error) { return mount_tree("host", "class/power_supply", other, error); }},
        // The child shares the table's descriptor, and what it polls there
        // its parent would not find.
        {.name = "a directory on the path mounted over, a forked child reading first",
         .change =
             [&](std::string& error) {
                 if (!mount_tree("host", "class/power_supply", other, error)) return false;
                 const ChildResult first = run_in_child([](std::string& output) {
                     output = answer();
                     return 0;
                 });
                 return first.status == 0;
             }},
        {.name = "the root mounted over",
         .change = [&](std::string& error) { return mount_tree("host/class/power_supply", ".", other, error); }},
        {.name = "an entry's directory mounted over",
         .change =
             [&](std::string& error) {
                 if (!mount_tree("host/class/power_supply/BAT0", ".", fixture_directory() / "two-batteries" / "BAT0", error)) {
                     return false;
                 }
                 replace_uevent(root + "/BAT0", "20000000");
                 return true;
             }},
        {.name = "an entry's uevent bound over",
         .change =
             [&](std::string& error) {
                 const std::string bound = outer.root() + "/bound", over = root + "/BAT0/uevent";
                 fs::create_directories(bound);
                 fs::copy_file(over, bound + "/uevent");
                 replace_uevent(bound, "20000000");
                 if (mount((bound + "/uevent").c_str(), over.c_str(), nullptr, MS_BIND, nullptr) == 0) return true;
                 error = std::strerror(errno);
                 return false;
             }},
        // A host that takes a new view of the file system may set the root
        // again, which starts afresh.
        {.name = "a mount namespace of its own taken, a directory on the path mounted over, the root set again",
         .change =
             [&](std::string& error) {
                 if (unshare(CLONE_NEWNS) != 0) {
                     error = std::strerror(errno);
                     return false;
                 }
                 return mount_tree("host", "class/power_supply", other, error) && PelmoraSetPowerSupplyRoot(root.c_str());
             }},
        {.name = "a new root directory, under which the path leads to another tree, the root set again",
         .change =
             [&](std::string& error) {
                 const std::string jail = outer.root() + "/jail";
                 fs::create_directories(jail + root);
                 fs::copy(other, jail + root, fs::copy_options::recursive);
                 if (chroot(jail.c_str()) == 0 && chdir("/") == 0) return PelmoraSetPowerSupplyRoot(root.c_str());
                 error = std::strerror(errno);
                 return false;
             }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto calls = [&](std::string& output) {
            layer_test::reset();
            layer_test::use_tree(root);
            const std::string before = answer();
            for (int call = 0; call < 4; ++call) {
                if (answer() != before) return 2;
            }
            if (watches_open() != 0) return 3;
            if (!c.change(output)) return 77;
            const std::string after = answer(), again = answer();
            // What a fresh look answers, in the view the process has now.
            layer_test::reset();
            layer_test::use_tree(root);
            output = before + "\n" + after + "\n" + again + "\n" + answer();
            return 0;
        };
        const ChildResult child = run_in_child([&](std::string& output) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                output = std::strerror(errno);
                return 77;
            }
            return calls(output);
        });
        ASSERT_NE(child.status, -1) << "the child did not exit";
        if (child.status == 77) GTEST_SKIP() << "NOTICE: no mount namespace of our own (" << child.output << "); this needs root";
        ASSERT_EQ(child.status, 0) << "the tree unsteady (2) or watched (3) before the change";
        std::vector<std::string> lines;
        std::stringstream text(child.output);
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 4U) << child.output;
        EXPECT_NE(lines[0], lines[3]) << "the change must change the answer";
        EXPECT_EQ(lines[1], lines[3]);
        EXPECT_EQ(lines[2], lines[3]) << "and at the call after";
    }
}

// A mount elsewhere leads no entry's name to another directory: the entries
// keep their descriptors, and the call after it reads each record once, as
// a quiet call does. In a child with a mount namespace of its own.
TEST_F(TreeChangesTest, MountElsewhereReadsEachRecordOnce)
{
    FixtureTree tree("two-batteries"), elsewhere;
    const ChildResult child = run_in_child([&](std::string& output) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            output = std::strerror(errno);
            return 77;
        }
        layer_test::reset();
        use(tree);
        for (int call = 0; call < 4; ++call) answer();
        if (watches_open() != 0) return 3;
        int before = layer_test::record_reads();
        answer();
        const int quiet = layer_test::record_reads() - before;
        if (mount("tmpfs", elsewhere.root().c_str(), "tmpfs", 0, nullptr) != 0) {
            output = std::strerror(errno);
            return 77;
        }
        before = layer_test::record_reads();
        answer();
        output = std::to_string(quiet) + " " + std::to_string(layer_test::record_reads() - before);
        return 0;
    });
    ASSERT_NE(child.status, -1) << "the child did not exit";
    if (child.status == 77) GTEST_SKIP() << "NOTICE: no mount namespace of our own (" << child.output << "); this needs root";
    ASSERT_EQ(child.status, 0) << "watched before the mount";
    const std::size_t space = child.output.find(' ');
    EXPECT_EQ(child.output.substr(space + 1), child.output.substr(0, space)) << "record reads after the mount, then quiet";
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
    EXPECT_EQ(watches_open(), 0);
    fs::current_path(second.root());
    const std::string after = answer();
    fs::current_path(was);
    EXPECT_NE(before, expected);
    EXPECT_EQ(after, expected);
}

// One thread's reading call may find a change for all: what it finds must
// reach every thread's next call. Threads read while the tree
// changes under them; each reading shows one of the records written, and
// once the changes stop, each thread's next call shows the last.
TEST_F(TreeChangesTest, ChangesReachEveryThreadsNextCall)
{
    FixtureTree tree("two-batteries");
    use(tree);
    for (int call = 0; call < 4; ++call) answer();
    ASSERT_EQ(watches_open(), 0);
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

// A child the process forks shares the table's descriptors with its parent:
// the change made before the fork shows in both.
TEST_F(TreeChangesTest, ForkedChildLeavesTheWatchToItsParent)
{
    FixtureTree tree("two-batteries");
    use(tree);
    const std::string before = answer();
    for (int call = 0; call < 4; ++call) ASSERT_EQ(answer(), before);
    ASSERT_EQ(watches_open(), 0);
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
