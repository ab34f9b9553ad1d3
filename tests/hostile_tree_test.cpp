// Trees an attacker or a broken driver could present, and what every export
// makes of them: no hang, no crash, and no failure shown as a value.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>

#include "support/layer_test.h"

namespace {

class HostileTreeTest : public LayerTest {};

// What one battery's members answer, failures included.
struct Answers {
    int count;
    unsigned design, remaining;
    int voltage, rate, current;
    bool serial;
    unsigned line;  // GetPowerStatus
};

Answers answers_of(const FixtureTree& tree)
{
    layer_test::use_tree(tree.root());
    CPelmora battery;
    Answers a{};
    a.count = battery.EnumBattery();
    a.design = battery.GetDesignCapacity(1);
    a.remaining = battery.GetRemainingCapacity(1);
    a.voltage = battery.GetVoltage(1);
    a.rate = battery.GetRate(1);
    a.current = battery.GetCurrent(1);
    char serial[64];
    a.serial = battery.GetSerialNumber(1, serial, sizeof(serial));
    a.line = battery.GetPowerStatus();
    return a;
}


struct HostileCase {
    const char* name;
    const char* tree;
    std::function<void(FixtureTree&)> make;
    Answers expected;
};

// energy-laptop answers, when nothing is wrong: one battery of 57 Wh with
// 38.475 Wh left at 11.82 V, discharging at 8.55 W, serial 3412, off line.
const Answers kEnergyLaptop = {.count = 1, .design = 57000, .remaining = 38475, .voltage = 11820, .rate = -8550,
                               .current = 723, .serial = true, .line = 0};

// The tree without its uevent records, so the attribute files are read.
void files_only(FixtureTree& tree)
{
    for (const auto& entry : std::filesystem::directory_iterator(tree.root())) {
        std::filesystem::remove(entry.path() / "uevent");
    }
}

Answers with(Answers a, const std::function<void(Answers&)>& change)
{
    change(a);
    return a;
}

TEST_F(HostileTreeTest, OddFilesAreAbsentAttributes)
{
    const HostileCase cases[] = {
        {"nothing odd", "energy-laptop", [](FixtureTree&) {}, kEnergyLaptop},
        // Without a usable uevent record the attribute files serve, with the
        // same answers.
        {"no uevent", "energy-laptop", files_only, kEnergyLaptop},
        {"an empty uevent (its buffer overflowed)", "energy-laptop",
         [](FixtureTree& t) { for (const char* e : {"AC", "BAT0", "hidpp_battery_0"}) t.set_raw(e, "uevent", ""); },
         kEnergyLaptop},
        {"a uevent without its name line", "energy-laptop",
         [](FixtureTree& t) { t.set_raw("BAT0", "uevent", "POWER_SUPPLY_ENERGY_NOW=1000\n"); }, kEnergyLaptop},
        {"a uevent that cannot be read", "energy-laptop", [](FixtureTree&) { layer_test::fail_open("uevent", EIO); },
         kEnergyLaptop},
        {"a FIFO for the uevent", "energy-laptop", [](FixtureTree& t) { t.make_fifo("BAT0", "uevent"); }, kEnergyLaptop},
        {"a link for the uevent", "energy-laptop", [](FixtureTree& t) { t.make_link("BAT0", "uevent", "/dev/zero"); },
         kEnergyLaptop},
        // A record is read as it is: a figure it lacks is unknown, not read
        // from a file.
        {"a uevent without the remaining energy", "energy-laptop",
         [](FixtureTree& t) {
             t.remove("BAT0", "energy_now");
             t.set("BAT0", "energy_now", "1");  // the file alone, as below
             t.set_raw("BAT0", "uevent", "POWER_SUPPLY_NAME=BAT0\nPOWER_SUPPLY_TYPE=Battery\n");
         },
         {.count = 1, .design = PELMORA_UNKNOWN_CAPACITY, .remaining = PELMORA_UNKNOWN_CAPACITY,
          .voltage = PELMORA_UNKNOWN_VOLTAGE, .rate = PELMORA_UNKNOWN_RATE, .current = 0, .serial = false, .line = 0}},
        // Opened blocking, a FIFO would hang every request that reads it.
        {"a FIFO for the serial number", "energy-laptop", [](FixtureTree& t) { files_only(t); t.make_fifo("BAT0", "serial_number"); },
         with(kEnergyLaptop, [](Answers& a) { a.serial = false; })},
        {"a FIFO for a supply's type", "energy-laptop", [](FixtureTree& t) { files_only(t); t.make_fifo("AC", "type"); },
         with(kEnergyLaptop, [](Answers& a) { a.line = 0; })},
        {"a FIFO for a battery's status", "energy-laptop", [](FixtureTree& t) { files_only(t); t.make_fifo("BAT0", "status"); },
         with(kEnergyLaptop, [](Answers& a) { a.rate = PELMORA_UNKNOWN_RATE; a.current = 0; })},
        {"a link to /dev/zero for the remaining energy", "energy-laptop",
         [](FixtureTree& t) { files_only(t); t.make_link("BAT0", "energy_now", "/dev/zero"); },
         with(kEnergyLaptop, [](Answers& a) { a.remaining = PELMORA_UNKNOWN_CAPACITY; })},
        {"a link to a sibling file", "energy-laptop", [](FixtureTree& t) { files_only(t); t.make_link("BAT0", "serial_number", "model_name"); },
         with(kEnergyLaptop, [](Answers& a) { a.serial = false; })},
        {"a directory for the design energy", "energy-laptop",
         [](FixtureTree& t) { files_only(t); t.make_directory("BAT0", "energy_full_design"); },
         with(kEnergyLaptop, [](Answers& a) { a.design = PELMORA_UNKNOWN_CAPACITY; })},
        // A missing figure is its unknown marker, never 0.
        {"a battery with only its type", "energy-laptop", [](FixtureTree& t) {
             t.remove_entry("BAT0");
             t.add_entry("BAT0", {{"type", "Battery"}});
         },
         {.count = 1, .design = PELMORA_UNKNOWN_CAPACITY, .remaining = PELMORA_UNKNOWN_CAPACITY,
          .voltage = PELMORA_UNKNOWN_VOLTAGE, .rate = PELMORA_UNKNOWN_RATE, .current = 0, .serial = false, .line = 0}},
        // 2^31 mV would come back from GetVoltage negative.
        {"a voltage above 2^31 mV", "energy-laptop", [](FixtureTree& t) { t.set("BAT0", "voltage_now", "2147483648000"); },
         with(kEnergyLaptop, [](Answers& a) { a.voltage = PELMORA_UNKNOWN_VOLTAGE; a.current = 0; })},
        {"the largest voltage an int shows", "energy-laptop", [](FixtureTree& t) { t.set("BAT0", "voltage_now", "2147483647000"); },
         with(kEnergyLaptop, [](Answers& a) { a.voltage = INT_MAX; a.current = 0; })},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int descriptors = layer_test::open_descriptors();
        FixtureTree tree(c.tree);
        c.make(tree);
        const Answers a = answers_of(tree);
        EXPECT_EQ(a.count, c.expected.count);
        EXPECT_EQ(a.design, c.expected.design);
        EXPECT_EQ(a.remaining, c.expected.remaining);
        EXPECT_EQ(a.voltage, c.expected.voltage);
        EXPECT_EQ(a.rate, c.expected.rate);
        EXPECT_EQ(a.current, c.expected.current);
        EXPECT_EQ(a.serial, c.expected.serial);
        EXPECT_EQ(a.line, c.expected.line);
        layer_test::reset();
        EXPECT_EQ(layer_test::open_descriptors(), descriptors) << "every descriptor given back";
    }
}

TEST_F(HostileTreeTest, NameThePathCannotCarryTakesNoSlot)
{
    FixtureTree tree("two-batteries");
    tree.copy_entry("BAT0", "BAT#0");  // sorts first: '#' comes before '0'
    use(tree);
    CPelmora battery;
    EXPECT_EQ(battery.EnumBattery(), 2);
    EXPECT_EQ(battery.GetDesignCapacity(1), 57000U);  // BAT0
    EXPECT_EQ(battery.GetDesignCapacity(2), 48840U);  // BAT1
}

TEST_F(HostileTreeTest, EntryRemovedWhileItsDirectoryStays)
{
    FixtureTree tree("two-batteries");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 2);
    // On sysfs a removed device's directory keeps its links and loses its
    // files; a request through the held directory must see the battery gone.
    tree.empty_entry("BAT0");
    EXPECT_EQ(battery.GetDesignCapacity(1), 0U);
    EXPECT_EQ(battery.GetRemainingCapacity(1), 0U);
    EXPECT_EQ(battery.GetVoltage(1), 0);
    EXPECT_EQ(battery.GetDesignCapacity(2), 48840U) << "the other battery still answers";
    EXPECT_EQ(battery.EnumBattery(), 1);
    // The vanished entry's descriptors, its directory's and its uevent's,
    // go with it. (Counted from the third listing on, once a captured
    // tree's watch is set up.)
    EXPECT_EQ(battery.EnumBattery(), 1);
    const int descriptors = layer_test::open_descriptors();
    tree.remove_entry("BAT0");
    EXPECT_EQ(battery.EnumBattery(), 1);
    PelmoraSystemReading s;
    s.size = sizeof(s);
    EXPECT_TRUE(PelmoraReadSystem(&s));
    EXPECT_EQ(layer_test::open_descriptors(), descriptors - 2);
}

// Nor is an entry whose files are gone a present battery of the summary:
// the other battery's own figures, in the reading and the members alike.
TEST_F(HostileTreeTest, EntryWhoseFilesAreGoneIsNoBatteryOfTheSummary)
{
    FixtureTree tree("two-batteries");
    use(tree);
    PelmoraSystemReading s;
    s.size = sizeof(s);
    ASSERT_TRUE(PelmoraReadSystem(&s));
    ASSERT_EQ(s.remaining_percent, 63U);
    tree.empty_entry("BAT0");
    ASSERT_TRUE(PelmoraReadSystem(&s));
    EXPECT_EQ(s.battery_present, 1);
    EXPECT_EQ(s.remaining_percent, 50U);
    EXPECT_EQ(s.remaining_capacity_mwh, 22200U);
    EXPECT_EQ(s.full_capacity_mwh, 44400U);
    CPelmora battery;
    EXPECT_EQ(battery.GetTotalRemaingPercentage(), 50U);
    EXPECT_EQ(battery.GetTotalRemainingCapacity(), 22200U);
    PelmoraBatteryReading readings[2];
    readings[0].size = readings[1].size = sizeof(PelmoraBatteryReading);
    EXPECT_EQ(PelmoraReadBatteries(readings, 2), 1);
    EXPECT_STREQ(readings[0].name, "BAT1");
}

// A record line whose key shares a property's length, start and end but not
// its middle is another key: the long keys are compared whole.
TEST_F(HostileTreeTest, LongKeysAreComparedWhole)
{
    FixtureTree tree("charge-limit");
    tree.remove("BAT0", "charge_control_start_threshold");
    {
        std::ofstream uevent(tree.root() + "/BAT0/uevent", std::ios::app);
        // 31 bytes with its "=", as CHARGE_CONTROL_START_THRESHOLD= is, the
        // same first sixteen and last eight.
        uevent << "POWER_SUPPLY_CHARGE_CONTROL_SXXXXXXXRESHOLD=10\n";
    }
    use(tree);
    PelmoraBatteryReading r;
    r.size = sizeof(r);
    ASSERT_EQ(PelmoraReadBatteries(&r, 1), 1);
    EXPECT_EQ(r.known & PELMORA_FIGURE_CHARGE_START, 0U);
    EXPECT_NE(r.known & PELMORA_FIGURE_CHARGE_END, 0U);
    EXPECT_EQ(r.charge_end_percent, 80U);
    // And the limit as a driver of its own reports it, in the record only:
    // the long keys are found there.
    FixtureTree own("charge-limit");
    for (const char* file : {"charge_control_start_threshold", "charge_control_end_threshold", "charge_behaviour"}) {
        own.remove("BAT0", file);
    }
    {
        std::ofstream uevent(own.root() + "/BAT0/uevent", std::ios::app);
        uevent << "POWER_SUPPLY_CHARGE_CONTROL_START_THRESHOLD=40\nPOWER_SUPPLY_CHARGE_CONTROL_END_THRESHOLD=60\n"
                  "POWER_SUPPLY_CHARGE_BEHAVIOUR=inhibit-charge\n";
    }
    use(own);
    ASSERT_EQ(PelmoraReadBatteries(&r, 1), 1);
    EXPECT_EQ(r.charge_start_percent, 40U);
    EXPECT_EQ(r.charge_end_percent, 60U);
    EXPECT_EQ(r.charge_behaviour, PELMORA_BEHAVIOUR_INHIBIT_CHARGE);
    EXPECT_EQ(r.known & (PELMORA_FIGURE_CHARGE_START | PELMORA_FIGURE_CHARGE_END | PELMORA_FIGURE_CHARGE_BEHAVIOUR),
              PELMORA_FIGURE_CHARGE_START | PELMORA_FIGURE_CHARGE_END | PELMORA_FIGURE_CHARGE_BEHAVIOUR);
}

// A battery taken out and put back under the same name between two calls is
// a new device behind a listed name: its entry is opened again, and the
// summary counts it as before.
TEST_F(HostileTreeTest, BatterySwappedUnderTheSameName)
{
    FixtureTree tree("two-batteries");
    FixtureTree spare("two-batteries");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.GetTotalRemaingPercentage(), 63U);
    ASSERT_EQ(battery.GetRemaningTime(), 8667U);
    tree.remove_entry("BAT1");
    std::filesystem::copy(spare.root() + "/BAT1", tree.root() + "/BAT1", std::filesystem::copy_options::recursive);
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(battery.GetTotalRemaingPercentage(), 63U);
        EXPECT_EQ(battery.GetRemaningTime(), 8667U);
    }
    EXPECT_EQ(battery.EnumBattery(), 2);
}

// The old battery moved aside rather than removed: its held directory still
// reads, and only the listed name's new inode tells another device has it.
TEST_F(HostileTreeTest, BatteryMovedAsideAndAnotherPutUnderItsName)
{
    FixtureTree tree("two-batteries");
    FixtureTree spare("two-batteries");
    spare.set("BAT1", "charge_now", "4000000");
    use(spare);
    const unsigned swapped = CPelmora().GetTotalRemaingPercentage();
    ASSERT_NE(swapped, 63U);
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.GetTotalRemaingPercentage(), 63U);
    std::filesystem::rename(tree.root() + "/BAT1", tree.root() + "/.BAT1-taken-out");
    std::filesystem::copy(spare.root() + "/BAT1", tree.root() + "/BAT1", std::filesystem::copy_options::recursive);
    for (int call = 0; call < 2; ++call) EXPECT_EQ(battery.GetTotalRemaingPercentage(), swapped);
}

// A file that is there but cannot be read fails the request that needs it,
// with its error; it is not an absent attribute. Root can read anything, so
// EACCES and EIO come from the test controls; EMFILE comes from a real limit
// below.
TEST_F(HostileTreeTest, UnreadableFilesFailTheirRequests)
{
    const struct {
        const char* name;
        const char* file;
        int error;
        bool entry;           // an entry's directory, else a battery attribute
        bool summary_reads;   // whether the system summary needs it
        DWORD win32_error;
        NTSTATUS status;
        int level;            // the information level that needs it; -1: the status
    } cases[] = {
        {"remaining energy unreadable", "energy_now", EACCES, false, true, ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED, -1},
        {"maker gives an I/O error", "manufacturer", EIO, false, false, ERROR_IO_DEVICE, STATUS_IO_DEVICE_ERROR,
         BatteryManufactureName},
        {"serial number unreadable", "serial_number", EACCES, false, false, ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED,
         BatterySerialNumber},
        {"the battery's entry cannot be opened", "BAT0", EMFILE, true, true, ERROR_TOO_MANY_OPEN_FILES,
         STATUS_TOO_MANY_OPENED_FILES, -1},
        // An entry that cannot be opened cannot be told from a battery.
        {"the supply's entry cannot be opened", "AC", EACCES, true, true, ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree("energy-laptop");
        files_only(tree);  // the attribute files are what cannot be read
        use(tree);
        CPelmora battery;
        ASSERT_EQ(battery.EnumBattery(), 1);
        // Entries are opened once and held: start afresh, so the listing
        // opens them again.
        use(tree);
        layer_test::fail_open(c.file, c.error);
        if (c.entry) {
            SetLastError(0xdeadbeef);
            EXPECT_EQ(SetupDiGetClassDevsA(&GUID_DEVICE_BATTERY, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
                      INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.win32_error);
            EXPECT_EQ(battery.EnumBattery(), 0);
        } else {
            // The tag is made from the identity that can be read, so the
            // battery stays found and only the requests that need the file
            // fail, with its error.
            EXPECT_EQ(battery.EnumBattery(), 1) << "one unreadable attribute hides no battery";
            ULONG tag = 0;
            DWORD returned = 0;
            ULONG wait_time = 0;
            ASSERT_TRUE(DeviceIoControl(battery.m_hBattery1, IOCTL_BATTERY_QUERY_TAG, &wait_time, sizeof(ULONG), &tag,
                                        sizeof(tag), &returned, nullptr));
            char out[256];
            SetLastError(0xdeadbeef);
            if (c.level < 0) {
                EXPECT_EQ(battery.GetRemainingCapacity(1), 0U);
                BATTERY_WAIT_STATUS wait = {};
                wait.BatteryTag = tag;
                EXPECT_FALSE(DeviceIoControl(battery.m_hBattery1, IOCTL_BATTERY_QUERY_STATUS, &wait, sizeof(wait), out,
                                             sizeof(BATTERY_STATUS), &returned, nullptr));
            } else {
                EXPECT_FALSE(c.level == BatterySerialNumber ? battery.GetSerialNumber(1, out, sizeof(out))
                                                            : battery.GetManufactureName(1, out, sizeof(out)));
                EXPECT_NE(battery.GetRemainingCapacity(1), 0U) << "the status does not need the maker";
                BATTERY_QUERY_INFORMATION query = {tag, static_cast<BATTERY_QUERY_INFORMATION_LEVEL>(c.level), 0};
                EXPECT_FALSE(DeviceIoControl(battery.m_hBattery1, IOCTL_BATTERY_QUERY_INFORMATION, &query, sizeof(query),
                                             out, sizeof(out), &returned, nullptr));
            }
            EXPECT_EQ(GetLastError(), c.win32_error);
        }
        SYSTEM_POWER_STATUS status;
        SYSTEM_BATTERY_STATE state;
        EXPECT_EQ(GetSystemPowerStatus(&status) == FALSE, c.summary_reads) << "the summary cannot leave a battery out";
        EXPECT_EQ(CallNtPowerInformation(SystemBatteryState, nullptr, 0, &state, sizeof(state)),
                  c.summary_reads ? c.status : STATUS_SUCCESS);
        layer_test::reset();
    }
}

// With descriptors exhausted the summary once answered "on line, no battery",
// as a desktop would. charge-laptop is on line with one battery at 90 %.
TEST_F(HostileTreeTest, ExhaustedDescriptorsFailTheSummary)
{
    FixtureTree tree("charge-laptop");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.GetPowerStatus(), 1U);
    const unsigned percent = battery.GetTotalRemaingPercentage();
    ASSERT_NE(percent, 255U);

    // The summary holds the entries' descriptors across calls; start afresh
    // so it must open them again.
    use(tree);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    for (int spare : {0, 1, 2}) {
        SCOPED_TRACE(spare);  // descriptors left: the root, then its entries
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        SYSTEM_POWER_STATUS status;
        SetLastError(0xdeadbeef);
        const BOOL answered = GetSystemPowerStatus(&status);
        const DWORD error = GetLastError();
        const unsigned line = battery.GetPowerStatus();
        const unsigned life = battery.GetTotalRemaingPercentage();
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_FALSE(answered);
        EXPECT_EQ(error, ERROR_TOO_MANY_OPEN_FILES);
        EXPECT_EQ(line, 0U) << "a failure, not on line";
        EXPECT_EQ(life, 0U) << "a failure, not no battery (255)";
    }
    EXPECT_EQ(battery.GetTotalRemaingPercentage(), percent);
}

TEST_F(HostileTreeTest, MissingRootIsADesktop)
{
    FixtureTree tree;
    const std::string gone = tree.root() + "/power_supply";
    std::filesystem::create_directory(gone);
    layer_test::use_tree(gone);  // a readable root...
    std::filesystem::remove(gone);  // ...that then goes away
    CPelmora battery;
    EXPECT_EQ(battery.EnumBattery(), 0);
    EXPECT_EQ(battery.GetPowerStatus(), 1U);
    EXPECT_EQ(battery.GetTotalRemaingPercentage(), 255U);
}

}  // namespace
