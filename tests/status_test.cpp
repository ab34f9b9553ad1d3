// The live state of each battery.
#include <climits>

#include "support/layer_test.h"

namespace {

// Checks the figures that change while a battery is in use: remaining capacity, voltage, rate,
// current and charging state. The table test builds a tree per row, alters it, enumerates and
// compares the answers, counting the device requests spent on them. The other tests cover a
// battery number with nothing behind it and a battery exchanged under an open handle, where a tag
// fetched earlier must stop working while the object's own calls carry on.
class StatusTest : public LayerTest {
protected:
    // A running total, so the tests take a reading first and compare differences.
    int requests() const { return layer_test::calls(layer_test::Call::DeviceIoControl); }
};

struct StatusCase {
    const char* name;
    const char* tree;
    // Changes to BAT0 ("-" removes), and entries removed.
    std::vector<std::pair<std::string, std::string>> changes;
    std::vector<std::string> removed_entries;
    // In mWh, a thousandth of the energy files' unit.
    unsigned remaining;
    // In mV, mW and mA. The rate is negative while discharging, but the current is a magnitude.
    // State is 1 for charging, 2 for on mains without charging, and 0 for discharging or
    // undecided.
    int voltage, rate, current, state;
};

// Current is the rate's magnitude times 1000 over the voltage, rounded down: 8550 mW at 11820 mV
// is 723.35, so 723, and 16650 at 12300 is 1353.66, so 1353. It is 0 when either figure is
// unknown, and also when the result does not fit an int: 3000000 mW at 1 mV would be 3000000000
// mA, above 2147483647. The rate itself is still reported in that row.
const StatusCase kCases[] = {
    {.name = "energy, discharging, mains off line", .tree = "energy-laptop", .remaining = 38475, .voltage = 11820,
     .rate = -8550, .current = 723, .state = 0},
    {.name = "charge, charging, mains on line: the design voltage converts", .tree = "charge-laptop",
     .remaining = 22200, .voltage = 12300, .rate = 16650, .current = 1353, .state = 1},
    {.name = "full on mains", .tree = "charge-laptop", .changes = {{"status", "Full"}}, .remaining = 22200,
     .voltage = 12300, .rate = 0, .current = 0, .state = 2},
    {.name = "not charging, no supply entry: the battery tells", .tree = "charge-laptop",
     .changes = {{"status", "Not charging"}}, .removed_entries = {"ADP1"}, .remaining = 22200, .voltage = 12300,
     .rate = 0, .current = 0, .state = 2},
    {.name = "discharging, no supply entry", .tree = "charge-laptop", .changes = {{"status", "Discharging"}},
     .removed_entries = {"ADP1"}, .remaining = 22200, .voltage = 12300, .rate = -16650, .current = 1353, .state = 0},
    // Current flows, but which way no one can say: the rate is unknown, not 0.
    {.name = "unknown state, no supply entry", .tree = "charge-laptop", .changes = {{"status", "Unknown"}},
     .removed_entries = {"ADP1"}, .remaining = 22200, .voltage = 12300, .rate = PELMORA_UNKNOWN_RATE, .current = 0,
     .state = 0},
    {.name = "unknown state, no current", .tree = "charge-laptop",
     .changes = {{"status", "Unknown"}, {"current_now", "0"}}, .removed_entries = {"ADP1"}, .remaining = 22200,
     .voltage = 12300, .rate = 0, .current = 0, .state = 0},
    {.name = "no status at all, a current", .tree = "charge-laptop", .changes = {{"status", "-"}},
     .removed_entries = {"ADP1"}, .remaining = 22200, .voltage = 12300, .rate = PELMORA_UNKNOWN_RATE, .current = 0,
     .state = 0},
    {.name = "no voltage reading", .tree = "energy-laptop", .changes = {{"voltage_now", "-"}}, .remaining = 38475,
     .voltage = -1, .rate = -8550, .current = 0, .state = 0},
    {.name = "no power reading", .tree = "energy-laptop", .changes = {{"power_now", "-"}}, .remaining = 38475,
     .voltage = 11820, .rate = PELMORA_UNKNOWN_RATE, .current = 0, .state = 0},
    {.name = "no energy reading", .tree = "energy-laptop", .changes = {{"energy_now", "-"}},
     .remaining = PELMORA_UNKNOWN_CAPACITY, .voltage = 11820, .rate = -8550, .current = 723, .state = 0},
    {.name = "7 mW at 9 mV gives 777 mA", .tree = "energy-laptop",
     .changes = {{"power_now", "7000"}, {"voltage_now", "9000"}}, .remaining = 38475, .voltage = 9, .rate = -7,
     .current = 777, .state = 0},
    {.name = "a current beyond 32 bits is not reported", .tree = "energy-laptop",
     .changes = {{"power_now", "3000000000"}, {"voltage_now", "1000"}}, .remaining = 38475, .voltage = 1,
     .rate = -3000000, .current = 0, .state = 0},
    {.name = "no charge figures without a voltage", .tree = "charge-laptop",
     .changes = {{"voltage_now", "-"}, {"voltage_min_design", "-"}}, .remaining = PELMORA_UNKNOWN_CAPACITY,
     .voltage = PELMORA_UNKNOWN_VOLTAGE, .rate = PELMORA_UNKNOWN_RATE, .current = 0, .state = 1},
};

TEST_F(StatusTest, StatusTable)
{
    for (const StatusCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new tree per row keeps one row's changes out of the next.
        FixtureTree tree(c.tree);
        for (const auto& [attribute, value] : c.changes) {
            if (value == "-") tree.remove("BAT0", attribute);
            else tree.set("BAT0", attribute, value);
        }
        // Removing the mains entry leaves the battery's own status as the source for the state.
        for (const std::string& entry : c.removed_entries) tree.remove_entry(entry);
        use(tree);
        CPelmora battery;
        ASSERT_EQ(battery.EnumBattery(), 1);
        // Taken after EnumBattery, so that the requests made while enumerating do not count.
        const int before = requests();
        EXPECT_EQ(battery.GetRemainingCapacity(1), c.remaining);
        EXPECT_EQ(battery.GetVoltage(1), c.voltage);
        EXPECT_EQ(battery.GetRate(1), c.rate);
        EXPECT_EQ(battery.IsCharing(1), c.state);
        // Four calls at two requests each: one for the battery's tag, one for its status.
        EXPECT_EQ(requests() - before, 8);
        EXPECT_EQ(battery.GetCurrent(1), c.current);
        // Two more requests for one call; asking for rate and voltage separately would make it 12,
        // and the two could come from different moments.
        EXPECT_EQ(requests() - before, 10) << "GetCurrent takes rate and voltage from one status";
    }
}

// A battery that is not there gives 0 and not the "unknown" values, which are kept for a battery
// that is there but lacks a reading. For the state, 0 is also the answer of a discharging battery,
// so it cannot tell the two apart.
TEST_F(StatusTest, MissingBatteryGivesZeroes)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 1);
    const int before = requests();
    EXPECT_EQ(battery.GetRemainingCapacity(2), 0U);
    EXPECT_EQ(battery.GetVoltage(2), 0);
    EXPECT_EQ(battery.GetRate(2), 0);
    EXPECT_EQ(battery.IsCharing(2), 0);
    EXPECT_EQ(battery.GetCurrent(2), 0);
    // One request per call, not two: the tag query fails and no status request follows.
    EXPECT_EQ(requests() - before, 5);
    // The handles of a new object must be usable as invalid ones without a prior EnumBattery.
    CPelmora never_enumerated;
    EXPECT_EQ(never_enumerated.GetCurrent(1), 0);
}

TEST_F(StatusTest, SwappedBatteryAnswersWithItsOwnFigures)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 1);
    EXPECT_EQ(battery.GetDesignCapacity(1), 57000U);
    ULONG wait_time = 0, stale = 0;
    DWORD returned = 0;
    // The test takes a tag of its own on the object's handle, to hold on to it across the swap; a
    // wait time of 0 asks for the tag without waiting.
    ASSERT_TRUE(DeviceIoControl(battery.m_hBattery1, IOCTL_BATTERY_QUERY_TAG, &wait_time, sizeof(wait_time), &stale,
                                sizeof(stale), &returned, nullptr));
    // The serial number alone makes this another battery; the figures are still the old ones at
    // this point.
    tree.set("BAT0", "serial_number", "9999");
    // A request carrying the old battery's tag is refused, an information
    // request as much as a status one.
    BATTERY_QUERY_INFORMATION query = {stale, BatteryInformation, 0};
    BATTERY_INFORMATION info;
    // Cleared so that the code read below can only come from this request.
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(battery.m_hBattery1, IOCTL_BATTERY_QUERY_INFORMATION, &query, sizeof(query), &info,
                                 sizeof(info), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    BATTERY_WAIT_STATUS wait = {};
    wait.BatteryTag = stale;
    BATTERY_STATUS status;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(battery.m_hBattery1, IOCTL_BATTERY_QUERY_STATUS, &wait, sizeof(wait), &status,
                                 sizeof(status), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The new battery's figures differ from the old ones, so 45000 and 1000 below cannot be
    // remembered values.
    tree.set("BAT0", "energy_full_design", "45000000");
    tree.set("BAT0", "energy_now", "1000000");
    // Every query fetches the new battery's tag.
    EXPECT_EQ(battery.GetDesignCapacity(1), 45000U);
    EXPECT_EQ(battery.GetRemainingCapacity(1), 1000U);
    // First the bay is emptied with its entry left in place, then the entry goes too; through the
    // same open handle both read as 0.
    tree.set("BAT0", "present", "0");
    EXPECT_EQ(battery.GetRemainingCapacity(1), 0U);
    tree.remove_entry("BAT0");
    EXPECT_EQ(battery.GetVoltage(1), 0);
}

}  // namespace
