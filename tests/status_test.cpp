// The live state of each battery.
#include <climits>

#include "support/layer_test.h"

namespace {

class StatusTest : public LayerTest {
protected:
    int requests() const { return layer_test::calls(layer_test::Call::DeviceIoControl); }
};

struct StatusCase {
    const char* name;
    const char* tree;
    // Changes to BAT0 ("-" removes), and entries removed.
    std::vector<std::pair<std::string, std::string>> changes;
    std::vector<std::string> removed_entries;
    unsigned remaining;
    int voltage, rate, current, state;
};

const StatusCase kCases[] = {
    {"energy, discharging, mains off line", "energy-laptop", {}, {}, 38475, 11820, -8550, 723, 0},
    {"charge, charging, mains on line: the design voltage converts", "charge-laptop", {}, {}, 22200, 12300, 16650, 1353, 1},
    {"full on mains", "charge-laptop", {{"status", "Full"}}, {}, 22200, 12300, 0, 0, 2},
    {"not charging, no supply entry: the battery tells", "charge-laptop", {{"status", "Not charging"}}, {"ADP1"}, 22200, 12300, 0, 0, 2},
    {"discharging, no supply entry", "charge-laptop", {{"status", "Discharging"}}, {"ADP1"}, 22200, 12300, -16650, 1353, 0},
    // Current flows, but which way no one can say: the rate is unknown, not 0.
    {"unknown state, no supply entry", "charge-laptop", {{"status", "Unknown"}}, {"ADP1"}, 22200, 12300, PELMORA_UNKNOWN_RATE, 0, 0},
    {"unknown state, no current", "charge-laptop", {{"status", "Unknown"}, {"current_now", "0"}}, {"ADP1"}, 22200, 12300, 0, 0, 0},
    {"no status at all, a current", "charge-laptop", {{"status", "-"}}, {"ADP1"}, 22200, 12300, PELMORA_UNKNOWN_RATE, 0, 0},
    {"no voltage reading", "energy-laptop", {{"voltage_now", "-"}}, {}, 38475, -1, -8550, 0, 0},
    {"no power reading", "energy-laptop", {{"power_now", "-"}}, {}, 38475, 11820, PELMORA_UNKNOWN_RATE, 0, 0},
    {"no energy reading", "energy-laptop", {{"energy_now", "-"}}, {}, PELMORA_UNKNOWN_CAPACITY, 11820, -8550, 723, 0},
    {"7 mW at 9 mV gives 777 mA", "energy-laptop", {{"power_now", "7000"}, {"voltage_now", "9000"}}, {}, 38475, 9, -7, 777, 0},
    {"a current beyond 32 bits is not reported", "energy-laptop", {{"power_now", "3000000000"}, {"voltage_now", "1000"}}, {}, 38475, 1, -3000000, 0, 0},
    {"no charge figures without a voltage", "charge-laptop", {{"voltage_now", "-"}, {"voltage_min_design", "-"}}, {}, PELMORA_UNKNOWN_CAPACITY, PELMORA_UNKNOWN_VOLTAGE, PELMORA_UNKNOWN_RATE, 0, 1},
};

TEST_F(StatusTest, StatusTable)
{
    for (const StatusCase& c : kCases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree(c.tree);
        for (const auto& [attribute, value] : c.changes) {
            if (value == "-") tree.remove("BAT0", attribute);
            else tree.set("BAT0", attribute, value);
        }
        for (const std::string& entry : c.removed_entries) tree.remove_entry(entry);
        use(tree);
        CPelmora battery;
        ASSERT_EQ(battery.EnumBattery(), 1);
        const int before = requests();
        EXPECT_EQ(battery.GetRemainingCapacity(1), c.remaining);
        EXPECT_EQ(battery.GetVoltage(1), c.voltage);
        EXPECT_EQ(battery.GetRate(1), c.rate);
        EXPECT_EQ(battery.IsCharing(1), c.state);
        EXPECT_EQ(requests() - before, 8);
        EXPECT_EQ(battery.GetCurrent(1), c.current);
        EXPECT_EQ(requests() - before, 10) << "GetCurrent takes rate and voltage from one status";
    }
}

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
    EXPECT_EQ(requests() - before, 5);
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
    ASSERT_TRUE(DeviceIoControl(battery.m_hBattery1, IOCTL_BATTERY_QUERY_TAG, &wait_time, sizeof(wait_time), &stale,
                                sizeof(stale), &returned, nullptr));
    tree.set("BAT0", "serial_number", "9999");
    // A request carrying the old battery's tag is refused, an information
    // request as much as a status one.
    BATTERY_QUERY_INFORMATION query = {stale, BatteryInformation, 0};
    BATTERY_INFORMATION info;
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
    tree.set("BAT0", "energy_full_design", "45000000");
    tree.set("BAT0", "energy_now", "1000000");
    // Every query fetches the new battery's tag.
    EXPECT_EQ(battery.GetDesignCapacity(1), 45000U);
    EXPECT_EQ(battery.GetRemainingCapacity(1), 1000U);
    tree.set("BAT0", "present", "0");
    EXPECT_EQ(battery.GetRemainingCapacity(1), 0U);
    tree.remove_entry("BAT0");
    EXPECT_EQ(battery.GetVoltage(1), 0);
}

}  // namespace
