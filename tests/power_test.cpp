// The whole-system power figures.
#include "support/layer_test.h"

namespace {

class PowerTest : public LayerTest {};

struct Change {
    std::string entry, attribute, value;  // value "-" removes the attribute
};

struct PowerCase {
    const char* name;
    const char* tree;
    std::vector<std::string> removed_entries;
    std::vector<Change> changes;
    unsigned ac, percent, seconds, capacity;
};

const std::vector<Change> kBat1PercentOnly = {
    {"BAT1", "charge_full", "-"}, {"BAT1", "charge_full_design", "-"}, {"BAT1", "charge_now", "-"}};

const PowerCase kCases[] = {
    {.name = "energy battery discharging, mains off line", .tree = "energy-laptop", .ac = 0, .percent = 75,
     .seconds = 16200, .capacity = 38475},
    {.name = "charge battery charging on mains", .tree = "charge-laptop", .ac = 1, .percent = 50,
     .seconds = PELMORA_UNKNOWN_TIME, .capacity = 22200},
    // 60675 of 95700 mWh, losing 25200 mW between them.
    {.name = "two batteries discharging", .tree = "two-batteries", .ac = 0, .percent = 63, .seconds = 8667,
     .capacity = 60675},
    {.name = "first slot empty", .tree = "second-slot-only", .ac = 0, .percent = 75, .seconds = 16200,
     .capacity = 38475},
    {.name = "no battery, mains on line", .tree = "no-battery", .ac = 1, .percent = PELMORA_UNKNOWN_PERCENTAGE,
     .seconds = PELMORA_UNKNOWN_TIME, .capacity = 0},
    {.name = "nothing at all: a desktop", .tree = "no-battery",
     .removed_entries = {"AC", "ucsi-source-psy-USBC000:001"}, .ac = 1, .percent = PELMORA_UNKNOWN_PERCENTAGE,
     .seconds = PELMORA_UNKNOWN_TIME, .capacity = 0},
    // The percent-only battery counts in the percentage (mean of 75 and
    // 50); the time is the energy battery's own energy over its own rate.
    {.name = "an energy battery beside a percent-only one", .tree = "two-batteries", .changes = kBat1PercentOnly,
     .ac = 0, .percent = 62, .seconds = 16200, .capacity = 38475},
    {.name = "two percent-only batteries", .tree = "two-batteries",
     .changes = {{"BAT0", "energy_full", "-"}, {"BAT0", "energy_full_design", "-"}, {"BAT0", "energy_now", "-"},
      kBat1PercentOnly[0], kBat1PercentOnly[1], kBat1PercentOnly[2]},
     .ac = 0, .percent = 62, .seconds = PELMORA_UNKNOWN_TIME, .capacity = 0},
    {.name = "full: exactly 100 %", .tree = "energy-laptop",
     .changes = {{"BAT0", "energy_now", "51300000"}, {"BAT0", "status", "Full"}, {"AC", "online", "1"}}, .ac = 1,
     .percent = 100, .seconds = PELMORA_UNKNOWN_TIME, .capacity = 51300},
    // online 2: on line through a programmable (PPS) supply.
    {.name = "a USB supply whose online reads 2", .tree = "no-battery", .removed_entries = {"AC"},
     .changes = {{"ucsi-source-psy-USBC000:001", "online", "2"}}, .ac = 1, .percent = PELMORA_UNKNOWN_PERCENTAGE,
     .seconds = PELMORA_UNKNOWN_TIME, .capacity = 0},
    {.name = "the only battery's bay empty", .tree = "second-slot-only", .removed_entries = {"BAT1"}, .ac = 0,
     .percent = PELMORA_UNKNOWN_PERCENTAGE, .seconds = PELMORA_UNKNOWN_TIME, .capacity = 0},
};

TEST_F(PowerTest, PowerTable)
{
    for (const PowerCase& c : kCases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree(c.tree);
        for (const std::string& entry : c.removed_entries) tree.remove_entry(entry);
        for (const Change& change : c.changes) {
            if (change.value == "-") tree.remove(change.entry, change.attribute);
            else tree.set(change.entry, change.attribute, change.value);
        }
        use(tree);
        CPelmora battery;  // never enumerated: no handle is needed
        EXPECT_EQ(battery.GetPowerStatus(), c.ac);
        EXPECT_EQ(battery.GetTotalRemaingPercentage(), c.percent);
        EXPECT_EQ(battery.GetRemaningTime(), c.seconds);
        EXPECT_EQ(battery.GetTotalRemainingCapacity(), c.capacity);
        EXPECT_EQ(layer_test::calls(layer_test::Call::DeviceIoControl), 0);
        // The reading sums the same batteries as the members.
        PelmoraSystemReading s;
        s.size = sizeof(s);
        ASSERT_TRUE(PelmoraReadSystem(&s));
        EXPECT_EQ((s.known & PELMORA_FIGURE_TIME_TO_EMPTY) ? s.time_to_empty_s : PELMORA_UNKNOWN_TIME, c.seconds);
        EXPECT_EQ((s.known & PELMORA_FIGURE_REMAINING_PERCENT) ? s.remaining_percent : PELMORA_UNKNOWN_PERCENTAGE, c.percent);
        // Every tree of the table with a battery present knows its percentage.
        const bool present = c.percent != PELMORA_UNKNOWN_PERCENTAGE;
        EXPECT_EQ(s.battery_present, present ? 1 : 0);
        SYSTEM_POWER_STATUS status;
        ASSERT_TRUE(GetSystemPowerStatus(&status));
        EXPECT_EQ(status.BatteryFlag == BATTERY_FLAG_NO_BATTERY, !present);
        layer_test::reset();
    }
}

TEST_F(PowerTest, UnknownLineAndFullCharge)
{
    FixtureTree tree("charge-laptop");
    tree.remove_entry("ADP1");
    tree.set("BAT0", "status", "Unknown");
    use(tree);
    CPelmora battery;
    EXPECT_EQ(battery.GetPowerStatus(), 255U) << "255, not -1";
    tree.set("BAT0", "status", "Full");
    tree.set("BAT0", "charge_now", "4000000");
    EXPECT_EQ(battery.GetPowerStatus(), 1U);
    EXPECT_EQ(battery.GetTotalRemaingPercentage(), 100U);
}

TEST_F(PowerTest, FailedReportsGiveZero)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    CPelmora battery;
    layer_test::fail_call(layer_test::Call::GetSystemPowerStatus, 1, ERROR_GEN_FAILURE);
    layer_test::fail_call(layer_test::Call::GetSystemPowerStatus, 2, ERROR_GEN_FAILURE);
    EXPECT_EQ(battery.GetTotalRemaingPercentage(), 0U);
    EXPECT_EQ(battery.GetPowerStatus(), 0U);
    layer_test::fail_call(layer_test::Call::CallNtPowerInformation, 1, static_cast<std::uint32_t>(STATUS_ACCESS_DENIED));
    layer_test::fail_call(layer_test::Call::CallNtPowerInformation, 2, static_cast<std::uint32_t>(STATUS_ACCESS_DENIED));
    EXPECT_EQ(battery.GetRemaningTime(), 0U);
    EXPECT_EQ(battery.GetTotalRemainingCapacity(), 0U);
    EXPECT_EQ(battery.GetRemaningTime(), 16200U);
}

TEST_F(PowerTest, LayerRecords)
{
    FixtureTree tree("two-batteries");
    use(tree);
    SYSTEM_BATTERY_STATE state;
    ASSERT_EQ(CallNtPowerInformation(SystemBatteryState, nullptr, 0, &state, sizeof(state)), STATUS_SUCCESS);
    EXPECT_FALSE(state.AcOnLine);
    EXPECT_TRUE(state.BatteryPresent);
    EXPECT_TRUE(state.Discharging);
    EXPECT_FALSE(state.Charging);
    EXPECT_EQ(state.MaxCapacity, 95700U);
    EXPECT_EQ(static_cast<LONG>(state.Rate), -25200);
    EXPECT_EQ(CallNtPowerInformation(SystemBatteryState, nullptr, 0, &state, 31), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(CallNtPowerInformation(static_cast<POWER_INFORMATION_LEVEL>(4), nullptr, 0, &state, sizeof(state)),
              STATUS_INVALID_PARAMETER);
    SYSTEM_POWER_STATUS status;
    ASSERT_TRUE(GetSystemPowerStatus(&status));
    EXPECT_EQ(status.BatteryFlag, 0) << "63 % is neither high nor low";
    EXPECT_EQ(status.BatteryLifeTime, 8667U);
    EXPECT_EQ(status.BatteryFullLifeTime, 0xFFFFFFFFU);
    tree.set("BAT0", "energy_now", "1000000");
    tree.set("BAT1", "charge_now", "100000");
    ASSERT_TRUE(GetSystemPowerStatus(&status));
    EXPECT_EQ(status.BatteryLifePercent, 2);
    EXPECT_EQ(status.BatteryFlag, 2 | 4);
    EXPECT_FALSE(GetSystemPowerStatus(nullptr));
}

}  // namespace
