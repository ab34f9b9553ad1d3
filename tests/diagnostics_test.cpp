// The layer's record of why attributes gave no value (for pelmora-info
// --debug): the file read and the error, for records and attribute files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PelmoraLinux.h"
#include "diagnostics.h"
#include "support/layer_test.h"

namespace {

// Each test builds a fixture tree, points the layer at it with use(), switches recording on, reads
// a battery so that its attributes are tried, and then looks a failure up by entry and attribute.
// The order matters: a read made while recording is off leaves nothing to find, and switching on
// again clears what was kept. The record outlives the read that filled it and is shared between
// threads, so the fixture stops recording when a test ends. One test feeds the record directly
// from several threads, and the last one asks for the same failures through the public calls, by
// figure and index.
class DiagnosticsTest : public LayerTest {
protected:
    void TearDown() override
    {
        // Runs even when an ASSERT ended the test early, so neither the switch nor the kept
        // failures reach the next test.
        layer::record_failures(false);
        LayerTest::TearDown();
    }
};

// Often called only for its side effect, the failures noted during the read. The check inside does
// not stop the test, so a failed read still returns the record, zeroed before the call.
PelmoraBatteryReading read_first()
{
    PelmoraBatteryReading r;
    std::memset(&r, 0, sizeof(r));
    // Set after the memset, which would wipe it.
    r.size = sizeof(r);
    EXPECT_EQ(PelmoraReadBatteries(&r, 1), 1);
    return r;
}

struct FailureCase {
    const char* name;
    bool files_only;  // the entry's uevent removed: its attribute files serve
    std::function<void(FixtureTree&)> change;
    const char* file;  // in the entry's directory
    const char* reason;
    bool failed;  // the figure is failed (else unknown)
};

// Takes the temperature away in a different way per case. The figure is never known, but only the
// refused open (EACCES) marks it failed; a missing line or file, text or a directory leaves it
// merely unknown.
TEST_F(DiagnosticsTest, EachFailureNamesTheFileAndTheError)
{
    const FailureCase cases[] = {
        {.name = "not in the record", .files_only = false,
         .change = [](FixtureTree& tree) { tree.remove("BAT0", "temp"); }, .file = "uevent",
         .reason = "no POWER_SUPPLY_TEMP line", .failed = false},
        {.name = "no file", .files_only = true, .change = [](FixtureTree& tree) { tree.remove("BAT0", "temp"); },
         .file = "temp", .reason = "No such file or directory", .failed = false},
        {.name = "not a number", .files_only = true,
         .change = [](FixtureTree& tree) { tree.set("BAT0", "temp", "warm"); }, .file = "temp",
         .reason = "not a whole number", .failed = false},
        {.name = "a directory", .files_only = true,
         .change = [](FixtureTree& tree) {
             // The file has to go first, since a directory cannot be made under a name in use.
             tree.remove("BAT0", "temp");
             tree.make_directory("BAT0", "temp");
         },
         .file = "temp", .reason = "not a regular file", .failed = false},
        {.name = "unreadable", .files_only = true,
         .change = [](FixtureTree&) { layer_test::fail_open("temp", EACCES); }, .file = "temp",
         .reason = "Permission denied", .failed = true},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        layer_test::reset();
        FixtureTree tree("two-batteries");
        // A good value (312) is there before each change, so the change alone is what costs the
        // figure.
        tree.set("BAT0", "temp", "312");
        c.change(tree);
        if (c.files_only) std::filesystem::remove(tree.root() + "/BAT0/uevent");
        use(tree);
        // Switching on also forgets the previous case, so the failure found below comes from this
        // read.
        layer::record_failures(true);
        const PelmoraBatteryReading r = read_first();
        EXPECT_EQ(r.known & PELMORA_FIGURE_TEMPERATURE, 0U);
        EXPECT_EQ((r.failed & PELMORA_FIGURE_TEMPERATURE) != 0, c.failed);
        layer::AttributeFailure failure;
        // Fatal, because the checks after it compare the fields this call fills.
        ASSERT_TRUE(layer::find_failure("BAT0", "temp", failure));
        // Resolved because the recorded path has no symbolic links left in it, while the fixture's
        // own path may.
        const std::string directory = std::filesystem::canonical(tree.root() + "/BAT0").string();
        EXPECT_EQ(std::string(failure.file), directory + "/" + c.file);
        EXPECT_STREQ(failure.reason, c.reason);
        EXPECT_STREQ(failure.entry, "BAT0");
        // What was read has no failure: the next battery's temperature.
        EXPECT_FALSE(layer::find_failure("BAT1", "temp", failure));
        // Lifts the injected error, which would otherwise outlast the case that set it.
        layer_test::fail_open("temp", 0);
    }
}

// The same read is made with recording off and then on. The second one finds a failure, which
// shows that the first lookup came back empty because of the switch and not because of the tree.
TEST_F(DiagnosticsTest, NothingIsRecordedWhileOff)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    layer::AttributeFailure failure;
    read_first();
    EXPECT_FALSE(layer::find_failure("BAT0", "temp", failure));
    layer::record_failures(true);
    read_first();
    EXPECT_TRUE(layer::find_failure("BAT0", "temp", failure));
    // Starting again forgets; stopping forgets and records no more.
    layer::record_failures(true);
    EXPECT_FALSE(layer::find_failure("BAT0", "temp", failure));
    layer::record_failures(false);
    read_first();
    EXPECT_FALSE(layer::find_failure("BAT0", "temp", failure));
}

TEST_F(DiagnosticsTest, ThreadsRecordAndReadTogether)
{
    FixtureTree tree("two-batteries");
    // A failure is noted against an entry's directory descriptor but looked up by the entry's
    // name. All threads share these two, so they are closed only after the join.
    const int bat0 = open((tree.root() + "/BAT0").c_str(), O_RDONLY | O_DIRECTORY);
    const int bat1 = open((tree.root() + "/BAT1").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(bat0, 0);
    ASSERT_GE(bat1, 0);
    layer::record_failures(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, bat0, bat1] {
            const char* attributes[] = {"temp", "energy_now", "cycle_count"};
            for (int i = 0; i < 500; ++i) {
                // Threads on the same entry start at different attributes: at i = 0, thread 0
                // notes temp and thread 2 notes cycle_count, both for BAT0.
                const char* attribute = attributes[(i + t) % 3];
                layer::note_failure(t % 2 ? bat1 : bat0, attribute, attribute, ENOENT, nullptr);
                layer::AttributeFailure failure;
                // A miss is allowed, since thread 0 may have cleared the record since the note
                // above. What is found must be whole, with the attribute and reason belonging
                // together.
                if (layer::find_failure(t % 2 ? "BAT1" : "BAT0", attribute, failure)) {
                    EXPECT_STREQ(failure.reason, "No such file or directory");
                    EXPECT_STREQ(failure.attribute, attribute);
                }
                if (t == 0 && i % 100 == 0) layer::record_failures(true);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    close(bat0);
    close(bat1);
    // Each entry's attribute is kept once, however often it failed.
    layer::AttributeFailure failure;
    // Thread 0 clears the record last at i = 400 and goes on noting BAT0 until 499; temp comes up
    // again at i = 402 (402 % 3 = 0), so a failure must be left.
    EXPECT_TRUE(layer::find_failure("BAT0", "temp", failure) || layer::find_failure("BAT0", "energy_now", failure));
}

}  // namespace

// The public calls: each figure's attributes in the layer's order, the
// failure of each, and the documented failure for bad input.
TEST_F(DiagnosticsTest, FigureFailuresThroughThePublicCalls)
{
    FixtureTree tree("two-batteries");
    use(tree);
    const std::string uevent = std::filesystem::canonical(tree.root() + "/BAT0").string() + "/uevent";
    PelmoraRecordFailures(true);
    read_first();
    struct Row {
        const char* name;
        const char* battery;
        unsigned figure;
        unsigned index;
        int code;
        const char* attribute;
        std::string file;
        const char* reason;
    };
    // The index walks a figure's attributes until the END code. An attribute without a failure is
    // still named, with file and reason empty, even for an entry that does not exist. A refused
    // call leaves the record untouched, hence the "x" values.
    const Row rows[] = {
        {"a failed attribute", "BAT0", PELMORA_FIGURE_TEMPERATURE, 0, PELMORA_FAILURE_RECORDED, "temp", uevent,
         "no POWER_SUPPLY_TEMP line"},
        {"past the last", "BAT0", PELMORA_FIGURE_TEMPERATURE, 1, PELMORA_FAILURE_END, "", "", ""},
        {"one that was read", "BAT0", PELMORA_FIGURE_VOLTAGE, 0, PELMORA_FAILURE_NONE, "voltage_now", "", ""},
        {"in the layer's order", "BAT0", PELMORA_FIGURE_RATE, 2, PELMORA_FAILURE_NONE, "status", "", ""},
        {"a later attribute", "BAT0", PELMORA_FIGURE_MANUFACTURE_DATE, 1, PELMORA_FAILURE_RECORDED,
         "manufacture_month", uevent, "no POWER_SUPPLY_MANUFACTURE_MONTH line"},
        {"no such entry", "BAT9", PELMORA_FIGURE_TEMPERATURE, 0, PELMORA_FAILURE_NONE, "temp", "", ""},
        {"a derived figure", "BAT0", PELMORA_FIGURE_HEALTH, 0, PELMORA_FAILURE_BAD_ARGUMENT, "x", "x", "x"},
        {"two figures", "BAT0", PELMORA_FIGURE_TEMPERATURE | PELMORA_FIGURE_VOLTAGE, 0, PELMORA_FAILURE_BAD_ARGUMENT,
         "x", "x", "x"},
        {"no figure", "BAT0", 0, 0, PELMORA_FAILURE_BAD_ARGUMENT, "x", "x", "x"},
        {"a null name", nullptr, PELMORA_FIGURE_TEMPERATURE, 0, PELMORA_FAILURE_BAD_ARGUMENT, "x", "x", "x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PelmoraFigureFailure failure;
        std::memset(&failure, 'x', sizeof(failure));
        // Ends each text after one byte, so an untouched field reads "x" and can be told from one
        // the call set to empty.
        failure.attribute[1] = failure.file[1] = failure.reason[1] = '\0';
        failure.size = sizeof(failure);
        EXPECT_EQ(PelmoraGetFigureFailure(row.battery, row.figure, row.index, &failure), row.code);
        EXPECT_STREQ(failure.attribute, row.attribute);
        EXPECT_EQ(std::string(failure.file), row.file);
        EXPECT_STREQ(failure.reason, row.reason);
    }
    // A record of a bad size, or none, is refused and left alone.
    for (const unsigned size : {0u, static_cast<unsigned>(sizeof(PelmoraFigureFailure) - 4), 8192u}) {
        SCOPED_TRACE(size);
        PelmoraFigureFailure failure;
        std::memset(&failure, 'x', sizeof(failure));
        // In turn no size, four bytes too few for the record, and more than the 4096 accepted.
        failure.size = size;
        EXPECT_EQ(PelmoraGetFigureFailure("BAT0", PELMORA_FIGURE_TEMPERATURE, 0, &failure), PELMORA_FAILURE_BAD_ARGUMENT);
        EXPECT_EQ(failure.attribute[0], 'x');
    }
    EXPECT_EQ(PelmoraGetFigureFailure("BAT0", PELMORA_FIGURE_TEMPERATURE, 0, nullptr), PELMORA_FAILURE_BAD_ARGUMENT);
    // A later version's larger record, up to 4096 bytes, is filled as far as
    // this one's.
    union {
        PelmoraFigureFailure failure;
        char bytes[4096];
    } larger{};
    // The size of the whole union, so the layer is told of more room than its own record needs,
    // and that room really exists.
    larger.failure.size = sizeof(larger);
    EXPECT_EQ(PelmoraGetFigureFailure("BAT0", PELMORA_FIGURE_TEMPERATURE, 0, &larger.failure), PELMORA_FAILURE_RECORDED);
    EXPECT_STREQ(larger.failure.attribute, "temp");
    // Stopping forgets: the failure is no longer told.
    PelmoraRecordFailures(false);
    PelmoraFigureFailure failure{};
    failure.size = sizeof(failure);
    // The arguments are still valid, so the answer is that there is no failure, not a bad
    // argument.
    EXPECT_EQ(PelmoraGetFigureFailure("BAT0", PELMORA_FIGURE_TEMPERATURE, 0, &failure), PELMORA_FAILURE_NONE);
}
