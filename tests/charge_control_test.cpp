// Setting the charge limit: written in the order a driver takes, read back,
// each refusal named, and nothing written but the battery's own files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "PelmoraLinux.h"
#include "support/layer_test.h"

namespace {

namespace fs = std::filesystem;

// Drives PelmoraSetChargeLimit and PelmoraSetChargeBehaviour against fixture files and checks the
// outcome from several sides: the returned code, the record handed back and the files on disk. A
// case builds a FixtureTree, alters its files if needed, makes it current with use(tree), then
// calls the setter with a record full of sentinel bytes, so that a field left unwritten shows.
// Table-driven tests build a new tree for each row and call layer_test::reset() before it goes out
// of scope. Cases that need a driver to refuse a write are compiled only with PELMORA_ON_KERNFS.
class ChargeControlTest : public LayerTest {};

// These names serve twice: as the file to open under BAT0, and as the text expected in the
// record's attribute when that file is the one that stopped the call.
constexpr const char* kStart = "charge_control_start_threshold";
constexpr const char* kEnd = "charge_control_end_threshold";
constexpr const char* kBehaviour = "charge_behaviour";

// A file's bytes; "" for none, or for a directory.
std::string contents(const fs::path& path)
{
    // Follows symbolic links, so a link to a regular file gives its target's bytes. A path below
    // something that is not a directory counts as absent and also gives "".
    if (!fs::is_regular_file(path)) return "";
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Reads the disk directly, not through the library, so a setter that only reports success is
// caught. It looks at BAT0 whichever battery the call named.
std::string file_of(const FixtureTree& tree, const char* name) { return contents(fs::path(tree.root()) / "BAT0" / name); }

// The record with a sentinel in every byte but its size.
PelmoraChargeControl sentinel()
{
    PelmoraChargeControl now;
    // 0x23 is neither zero nor a terminator: a count left alone reads as a huge number and an
    // attribute left alone cannot equal "". The size goes in afterwards, since the fill overwrites
    // it too.
    std::memset(static_cast<void*>(&now), 0x23, sizeof(now));
    now.size = sizeof(now);
    return now;
}

void expect_holds(const PelmoraChargeControl& now, unsigned start, unsigned end)
{
    // Masks the two threshold bits and wants both, so other known figures, such as the behaviour,
    // neither help nor hurt.
    EXPECT_EQ(now.known & (PELMORA_FIGURE_CHARGE_START | PELMORA_FIGURE_CHARGE_END),
              PELMORA_FIGURE_CHARGE_START | PELMORA_FIGURE_CHARGE_END);
    EXPECT_EQ(now.start_percent, start);
    EXPECT_EQ(now.end_percent, end);
}

// From the fixture's 75-80 % to each limit. A driver refuses a start above
// its end, so served kernfs-like a wrong order fails: a start of 85 first
// meets the old end of 80, an end of 30 first the old start of 75.
TEST_F(ChargeControlTest, SetsTheLimitInTheOrderTheDriverTakesAndReadsItBack)
{
    // Traced from 75-80: for 85-95 the end goes first (75-95, then 85-95); for 20-30 the start
    // goes first (20-80, then 20-30). 40-100 works in either order. 60-60 needs the start first,
    // as an end of 60 would fall below 75, and shows that equal thresholds are allowed.
    const struct {
        const char* name;
        int start, end;
    } rows[] = {
        {.name = "raised past the old end: the end first", .start = 85, .end = 95},
        {.name = "lowered below the old start: the start first", .start = 20, .end = 30},
        {.name = "widened", .start = 40, .end = 100},
        {.name = "a start equal to the end", .start = 60, .end = 60},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Built inside the loop, so each row starts from the fixture's limit and not from what the
        // row before it wrote.
        FixtureTree tree("charge-limit");
        use(tree);
        PelmoraChargeControl now = sentinel();
        EXPECT_EQ(PelmoraSetChargeLimit("BAT0", row.start, row.end, &now), PELMORA_CONTROL_DONE);
        EXPECT_EQ(file_of(tree, kStart), std::to_string(row.start) + "\n");
        EXPECT_EQ(file_of(tree, kEnd), std::to_string(row.end) + "\n");
        expect_holds(now, static_cast<unsigned>(row.start), static_cast<unsigned>(row.end));
        EXPECT_EQ(now.known & PELMORA_FIGURE_CHARGE_BEHAVIOUR, PELMORA_FIGURE_CHARGE_BEHAVIOUR);
        EXPECT_EQ(now.behaviour, PELMORA_BEHAVIOUR_AUTO);
        EXPECT_EQ(now.error, 0);
        EXPECT_STREQ(now.attribute, "");
        // The readings see the new limit.
        PelmoraBatteryReading r;
        r.size = sizeof(r);
        // Fatal, unlike the checks around it: without exactly one battery read, r holds no figures
        // worth comparing.
        ASSERT_EQ(PelmoraReadBatteries(&r, 1), 1);
        EXPECT_EQ(r.charge_start_percent, static_cast<unsigned>(row.start));
        EXPECT_EQ(r.charge_end_percent, static_cast<unsigned>(row.end));
        layer_test::reset();
    }
}

// What is refused before the tree is touched, and what the tree does not
// have: each leaves every file as it was.
TEST_F(ChargeControlTest, RefusesWithoutWritingAnything)
{
    // Rows use this one path either as a directory or as a plain file, hence the clearing before
    // and after each. The process id keeps test processes running at once apart.
    const fs::path elsewhere = fs::path("/dev/shm") / ("pelmora-elsewhere-" + std::to_string(getpid()));
    // Fields a row leaves out are zero or null, and the loop gives that a meaning: size 0 keeps
    // the record's real size, a null plant leaves the tree alone, a null attribute expects "", and
    // read_back 0 expects neither threshold to be known.
    const struct {
        const char* name;
        const char* battery;
        int start, end;
        unsigned size;
        void (*plant)(const FixtureTree&, const fs::path& elsewhere);
        int code;
        const char* attribute;
        unsigned read_back;  // the thresholds read back
    } rows[] = {
        {.name = "a negative start", .battery = "BAT0", .start = -1, .end = 80, .code = PELMORA_CONTROL_BAD_ARGUMENT},
        {.name = "an end above 100", .battery = "BAT0", .start = 50, .end = 101, .code = PELMORA_CONTROL_BAD_ARGUMENT},
        {.name = "a start above the end", .battery = "BAT0", .start = 81, .end = 80, .code = PELMORA_CONTROL_BAD_ARGUMENT},
        {.name = "a null battery", .battery = nullptr, .start = 50, .end = 80, .code = PELMORA_CONTROL_BAD_ARGUMENT},
        {.name = "a record of no version's size", .battery = "BAT0", .start = 50, .end = 80, .size = 8,
         .code = PELMORA_CONTROL_BAD_ARGUMENT},
        {.name = "no such entry", .battery = "BAT9", .start = 50, .end = 80, .code = PELMORA_CONTROL_NO_BATTERY},
        {.name = "not a battery", .battery = "AC", .start = 50, .end = 80, .code = PELMORA_CONTROL_NO_BATTERY},
        {.name = "a path, not a name", .battery = "../charge-limit/BAT0", .start = 50, .end = 80,
         .code = PELMORA_CONTROL_NO_BATTERY},
        {.name = "the root itself", .battery = ".", .start = 50, .end = 80, .code = PELMORA_CONTROL_NO_BATTERY},
        {.name = "an entry that leads off the tree's file system", .battery = "BAT1", .start = 50, .end = 80,
         .plant =
             [](const FixtureTree& tree, const fs::path& away) {
                 // A full copy, so BAT1 has both thresholds and differs from a good battery only
                 // in where it leads. The refusal can then come only from its place.
                 fs::copy(fs::path(tree.root()) / "BAT0", away, fs::copy_options::recursive);
                 fs::create_directory_symlink(away, fs::path(tree.root()) / "BAT1");
             },
         .code = PELMORA_CONTROL_NO_BATTERY},
        {.name = "a battery without the start threshold", .battery = "BAT0", .start = 50, .end = 90,
         .plant = [](const FixtureTree& tree, const fs::path&) { fs::remove(fs::path(tree.root()) / "BAT0" / kStart); },
         .code = PELMORA_CONTROL_NO_CONTROL, .attribute = kStart, .read_back = PELMORA_FIGURE_CHARGE_END},
        {.name = "a link where the end belongs", .battery = "BAT0", .start = 50, .end = 90,
         .plant =
             [](const FixtureTree& tree, const fs::path& away) {
                 // The temporary stream closes at the end of the statement, so the bytes are on
                 // disk before anything reads them. 80 is a valid end, yet read_back expects only
                 // the start: a link is not even read.
                 std::ofstream(away) << "80\n";
                 fs::remove(fs::path(tree.root()) / "BAT0" / kEnd);
                 fs::create_symlink(away, fs::path(tree.root()) / "BAT0" / kEnd);
             },
         .code = PELMORA_CONTROL_NO_CONTROL, .attribute = kEnd, .read_back = PELMORA_FIGURE_CHARGE_START},
        {.name = "another file's hard link where the end belongs", .battery = "BAT0", .start = 50, .end = 90,
         .plant =
             [](const FixtureTree& tree, const fs::path&) {
                 const fs::path end = fs::path(tree.root()) / "BAT0" / kEnd;
                 // Both names now share one inode, so writing BAT0's end would change "precious"
                 // as well. Unlike the symbolic link, the file is still read: read_back holds both
                 // thresholds although setting is refused.
                 fs::create_hard_link(end, fs::path(tree.root()) / "precious");
             },
         .code = PELMORA_CONTROL_NO_CONTROL, .attribute = kEnd,
         .read_back = PELMORA_FIGURE_CHARGE_START | PELMORA_FIGURE_CHARGE_END},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FixtureTree tree("charge-limit");
        std::error_code ignored;
        fs::remove_all(elsewhere, ignored);
        if (row.plant != nullptr) row.plant(tree, elsewhere);
        // Taken after planting, so the altered tree is the baseline. A removed start compares as
        // "" on both sides, and the end beside it must still read 80 although 90 was asked for.
        const std::string start = file_of(tree, kStart), end = file_of(tree, kEnd);
        // Covers both shapes of the outside path: the first term reads a copied directory's end,
        // the second a plain file. Whichever does not apply adds "".
        const std::string away = contents(elsewhere / kEnd) + contents(elsewhere);
        use(tree);
        PelmoraChargeControl now = sentinel();
        if (row.size != 0) now.size = row.size;
        // Copied after the size is replaced, so the comparison below also shows that a refused
        // size is left as the caller gave it.
        const PelmoraChargeControl before = now;
        EXPECT_EQ(PelmoraSetChargeLimit(row.battery, row.start, row.end, &now), row.code);
        EXPECT_EQ(file_of(tree, kStart), start) << "nothing written";
        EXPECT_EQ(file_of(tree, kEnd), end) << "nothing written";
        EXPECT_EQ(contents(elsewhere / kEnd) + contents(elsewhere), away) << "nothing written off the tree";
        // Two contracts: a bad argument leaves the record byte for byte as it was, while the other
        // refusals still fill it with the attribute at fault, if any, and the thresholds that
        // could be read.
        if (row.code == PELMORA_CONTROL_BAD_ARGUMENT) {
            EXPECT_EQ(std::memcmp(&now, &before, sizeof(now)), 0) << "the record untouched";
        } else {
            EXPECT_STREQ(now.attribute, row.attribute != nullptr ? row.attribute : "");
            EXPECT_EQ(now.known & (PELMORA_FIGURE_CHARGE_START | PELMORA_FIGURE_CHARGE_END), row.read_back);
        }
        fs::remove_all(elsewhere, ignored);
        layer_test::reset();
    }
}

TEST_F(ChargeControlTest, SetsTheBehaviour)
{
    FixtureTree tree("charge-limit");
    use(tree);
    PelmoraChargeControl now = sentinel();
    EXPECT_EQ(PelmoraSetChargeBehaviour("BAT0", PELMORA_BEHAVIOUR_INHIBIT_CHARGE, &now), PELMORA_CONTROL_DONE);
    EXPECT_EQ(now.known & PELMORA_FIGURE_CHARGE_BEHAVIOUR, PELMORA_FIGURE_CHARGE_BEHAVIOUR);
    EXPECT_EQ(now.behaviour, PELMORA_BEHAVIOUR_INHIBIT_CHARGE);
    expect_holds(now, 75, 80);
    // Finds the word anywhere in the text, so a bare word and a list of choices both pass. Which
    // behaviour is active is settled by now.behaviour above.
    EXPECT_NE(file_of(tree, kBehaviour).find("inhibit-charge"), std::string::npos);
    // Values outside what can be set: the unknown marker, one past force-discharge, and a
    // negative.
    for (const int bad : {PELMORA_BEHAVIOUR_UNKNOWN, PELMORA_BEHAVIOUR_FORCE_DISCHARGE + 1, -1}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(PelmoraSetChargeBehaviour("BAT0", bad, &now), PELMORA_CONTROL_BAD_ARGUMENT);
    }
    EXPECT_EQ(PelmoraSetChargeBehaviour("BAT0", PELMORA_BEHAVIOUR_AUTO, nullptr), PELMORA_CONTROL_DONE)
        << "the record is optional";
    // Removed while the tree is in use, so the next call has to notice the loss itself. The record
    // is refilled first, or values from the earlier calls could pass for new ones.
    fs::remove(fs::path(tree.root()) / "BAT0" / kBehaviour);
    now = sentinel();
    EXPECT_EQ(PelmoraSetChargeBehaviour("BAT0", PELMORA_BEHAVIOUR_AUTO, &now), PELMORA_CONTROL_NO_CONTROL);
    EXPECT_STREQ(now.attribute, kBehaviour);
}

#if defined(PELMORA_ON_KERNFS)
// A file's text put in place, as the driver shows it (not in uevent: the
// platform driver adds these files to a battery that is not its own).
void put(const FixtureTree& tree, const char* name, const std::string& text)
{
    std::ofstream(fs::path(tree.root()) / "BAT0" / name, std::ios::binary | std::ios::trunc) << text;
}

// What only a driver refuses, served as thinkpad_acpi stores the limit: a
// start of 0 to 99 at most the end, an end of 1 to 100 at least the start,
// a behaviour the file lists, and no write to a read-only file. The
// battery keeps the limit it had: a first write taken is put back.
TEST_F(ChargeControlTest, NamesWhatTheDriverRefusesAndKeepsTheOldLimit)
{
    // Traced from 75-80: for 100-100 the end rises to 100, the start of 100 exceeds 99, and the
    // end returns to 80. For 0-0 the start drops to 0, the end of 0 is below 1, and the start
    // returns to 75. The read-only rows do the same with EACCES in place of EINVAL.
    const struct {
        const char* name;
        int start, end;
        const char* read_only;
        int code, error;
        const char* attribute;
    } rows[] = {
        {.name = "a start of 100, after the end was taken", .start = 100, .end = 100, .code = PELMORA_CONTROL_REFUSED,
         .error = EINVAL, .attribute = kStart},
        {.name = "an end of 0, after the start was taken", .start = 0, .end = 0, .code = PELMORA_CONTROL_REFUSED,
         .error = EINVAL, .attribute = kEnd},
        {.name = "a read-only end", .start = 20, .end = 40, .read_only = kEnd, .code = PELMORA_CONTROL_DENIED,
         .error = EACCES, .attribute = kEnd},
        {.name = "a read-only start, after the end was taken", .start = 70, .end = 90, .read_only = kStart,
         .code = PELMORA_CONTROL_DENIED, .error = EACCES, .attribute = kStart},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FixtureTree tree("charge-limit");
        // Mode 0444 takes away writing but leaves reading, so both thresholds can still be read
        // back after the denial.
        if (row.read_only != nullptr) chmod((fs::path(tree.root()) / "BAT0" / row.read_only).c_str(), 0444);
        use(tree);
        PelmoraChargeControl now = sentinel();
        EXPECT_EQ(PelmoraSetChargeLimit("BAT0", row.start, row.end, &now), row.code);
        EXPECT_EQ(now.error, row.error);
        EXPECT_STREQ(now.attribute, row.attribute);
        // The old limit is checked in the record and again on disk, so a record filled from
        // remembered values would not be enough.
        expect_holds(now, 75, 80);
        EXPECT_EQ(file_of(tree, kStart), "75\n");
        EXPECT_EQ(file_of(tree, kEnd), "80\n");
        layer_test::reset();
    }
}

// Force-discharge is a valid argument in general, so it passes the range check and is refused only
// because this file does not list it: REFUSED with EINVAL, not BAD_ARGUMENT. The record must still
// report auto, the behaviour in force.
TEST_F(ChargeControlTest, NamesABehaviourTheChargerDoesNotHave)
{
    FixtureTree tree("charge-limit");
    put(tree, kBehaviour, "[auto] inhibit-charge\n");
    use(tree);
    PelmoraChargeControl now = sentinel();
    EXPECT_EQ(PelmoraSetChargeBehaviour("BAT0", PELMORA_BEHAVIOUR_FORCE_DISCHARGE, &now), PELMORA_CONTROL_REFUSED);
    EXPECT_EQ(now.error, EINVAL);
    EXPECT_STREQ(now.attribute, kBehaviour);
    EXPECT_EQ(now.behaviour, PELMORA_BEHAVIOUR_AUTO);
    EXPECT_EQ(file_of(tree, kBehaviour), "[auto] inhibit-charge\n");
}
#endif

}  // namespace
