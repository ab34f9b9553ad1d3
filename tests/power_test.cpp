// The whole-system power figures.
#include <cstring>

#include "support/layer_test.h"

namespace {

class PowerTest : public LayerTest {};

// One edit to an attribute file of the fixture tree, applied after whole entries have been
// removed.
struct Change {
    std::string entry, attribute, value;  // value "-" removes the attribute
};

// One row of the table: a fixture tree, the edits to it and the four figures expected. Designated
// initialisers must follow the order of these fields; the two edit lists are empty when a row
// omits them.
struct PowerCase {
    const char* name;
    const char* tree;
    std::vector<std::string> removed_entries;
    std::vector<Change> changes;
    // The expected line state (1 on line, 0 off line), percentage, seconds left and remaining mWh.
    unsigned ac, percent, seconds, capacity;
};

// Strips BAT1 of its charge figures, leaving it a percentage but no energy to add. It must stay
// above kCases, whose rows copy from it during initialisation in this order.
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
        // Each row gets a fresh tree, so its edits cannot reach the next row. They are all made
        // before the tree is put to use.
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
        // The summary figures must come without a request to any single battery's device.
        EXPECT_EQ(layer_test::calls(layer_test::Call::DeviceIoControl), 0);
        // The reading sums the same batteries as the members.
        PelmoraSystemReading s;
        s.size = sizeof(s);
        ASSERT_TRUE(PelmoraReadSystem(&s));
        // The members return a special value for an unknown figure, while the reading clears its
        // bit in known. The conditional maps the second form to the first so that both can be
        // compared with the table.
        EXPECT_EQ((s.known & PELMORA_FIGURE_TIME_TO_EMPTY) ? s.time_to_empty_s : PELMORA_UNKNOWN_TIME, c.seconds);
        EXPECT_EQ((s.known & PELMORA_FIGURE_REMAINING_PERCENT) ? s.remaining_percent : PELMORA_UNKNOWN_PERCENTAGE, c.percent);
        // Every tree of the table with a battery present knows its percentage.
        const bool present = c.percent != PELMORA_UNKNOWN_PERCENTAGE;
        EXPECT_EQ(s.battery_present, present ? 1 : 0);
        SYSTEM_POWER_STATUS status;
        ASSERT_TRUE(GetSystemPowerStatus(&status));
        // Checked in both directions: the no-battery flag must be set when no battery is present
        // and must not be the flag's value otherwise.
        EXPECT_EQ(status.BatteryFlag == BATTERY_FLAG_NO_BATTERY, !present);
        // The test fixture is set up once for the whole table, not for each row, so the loop
        // resets the layer itself.
        layer_test::reset();
    }
}

// With the mains entry gone, the line state has to follow from the battery's status: "Unknown"
// gives 255 and "Full" gives on line. The tree is edited while in use, so the same object must
// read the files again at each call.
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
    // The number picks which of the coming calls fails, counted from this point. Calls 1 and 2 are
    // used up by the two members below, one report each.
    layer_test::fail_call(layer_test::Call::GetSystemPowerStatus, 1, ERROR_GEN_FAILURE);
    layer_test::fail_call(layer_test::Call::GetSystemPowerStatus, 2, ERROR_GEN_FAILURE);
    EXPECT_EQ(battery.GetTotalRemaingPercentage(), 0U);
    EXPECT_EQ(battery.GetPowerStatus(), 0U);
    // Status codes of this kind are negative as signed numbers, hence the cast to the unsigned
    // type fail_call takes.
    layer_test::fail_call(layer_test::Call::CallNtPowerInformation, 1, static_cast<std::uint32_t>(STATUS_ACCESS_DENIED));
    layer_test::fail_call(layer_test::Call::CallNtPowerInformation, 2, static_cast<std::uint32_t>(STATUS_ACCESS_DENIED));
    EXPECT_EQ(battery.GetRemaningTime(), 0U);
    EXPECT_EQ(battery.GetTotalRemainingCapacity(), 0U);
    // Both requested failures are spent, so the third report succeeds and the object recovers
    // without being rebuilt: 38475 mWh at 8550 mW is 16200 s.
    EXPECT_EQ(battery.GetRemaningTime(), 16200U);
}

// The system reading as a host built with 1.1's header lays it out: it ended
// at battery_present.
struct SystemReading11 {
    // Ten 4-byte fields, 40 bytes in all. Their order must match the start of
    // PelmoraSystemReading, because a pointer to this record is cast to that type.
    unsigned size, known, failed;
    int ac_line;
    unsigned remaining_percent, time_to_empty_s, remaining_capacity_mwh, full_capacity_mwh;
    int rate_mw, battery_present;
};

// A host of an earlier version passes its record's size: it gets the fields
// that record has, nothing is written past it, and no bit claims a figure
// whose field it lacks.
TEST_F(PowerTest, SystemReadingOfAnEarlierVersion)
{
    FixtureTree tree("charge-laptop");  // charging: a time to full the old record has no room for
    use(tree);
    PelmoraSystemReading current;
    current.size = sizeof(current);
    ASSERT_TRUE(PelmoraReadSystem(&current));
    // A precondition for the comparison below: unless the current reading sets this bit, masking
    // it out for the old record would show nothing.
    ASSERT_NE(current.known & PELMORA_FIGURE_TIME_TO_FULL, 0U);

    // The guard bytes follow the 40-byte record without padding, so a write past its end lands in
    // them.
    struct {
        SystemReading11 record;
        unsigned char after[16];
    } old;
    // The pattern makes overwritten guard bytes visible and keeps fields the call did not fill
    // from looking like plausible zeros. The size is set afterwards because this fill covers it
    // too.
    std::memset(&old, 0x5A, sizeof(old));
    old.record.size = sizeof(old.record);
    ASSERT_TRUE(PelmoraReadSystem(reinterpret_cast<PelmoraSystemReading*>(&old.record)));
    EXPECT_EQ(old.record.size, sizeof(SystemReading11));
    // The two known masks may differ in the time to full alone, the one figure here that the old
    // record has no field for.
    EXPECT_EQ(old.record.known, current.known & ~PELMORA_FIGURE_TIME_TO_FULL);
    EXPECT_EQ(old.record.failed, 0U);
    EXPECT_EQ(old.record.ac_line, current.ac_line);
    EXPECT_EQ(old.record.remaining_percent, current.remaining_percent);
    EXPECT_EQ(old.record.time_to_empty_s, current.time_to_empty_s);
    EXPECT_EQ(old.record.remaining_capacity_mwh, current.remaining_capacity_mwh);
    EXPECT_EQ(old.record.full_capacity_mwh, current.full_capacity_mwh);
    EXPECT_EQ(old.record.rate_mw, current.rate_mw);
    EXPECT_EQ(old.record.battery_present, current.battery_present);
    for (unsigned char byte : old.after) ASSERT_EQ(byte, 0x5A) << "written past the caller's record";

    // The battery-state report failing fails the time to full with it; the
    // old record is told of the figures it has.
    layer_test::fail_call(layer_test::Call::CallNtPowerInformation, 1, static_cast<std::uint32_t>(STATUS_ACCESS_DENIED));
    // The call still succeeds when one report fails; the loss shows up in the failed mask instead.
    ASSERT_TRUE(PelmoraReadSystem(&current));
    // The figures that rest on the battery-state report. Line state and percentage are absent
    // because they come from the power-status report, which works here.
    constexpr unsigned kStateFigures = PELMORA_FIGURE_TIME_TO_EMPTY | PELMORA_FIGURE_REMAINING_CAPACITY |
                                       PELMORA_FIGURE_FULL_CAPACITY | PELMORA_FIGURE_RATE;
    EXPECT_EQ(current.failed, kStateFigures | PELMORA_FIGURE_TIME_TO_FULL);
    // The previous failure was consumed by the reading above, so it is requested again for the old
    // record.
    layer_test::fail_call(layer_test::Call::CallNtPowerInformation, 1, static_cast<std::uint32_t>(STATUS_ACCESS_DENIED));
    ASSERT_TRUE(PelmoraReadSystem(reinterpret_cast<PelmoraSystemReading*>(&old.record)));
    EXPECT_EQ(old.record.failed, kStateFigures);

    // Smaller than any version's record, or not a whole number of words.
    for (unsigned size : {unsigned{sizeof(SystemReading11) - 4}, unsigned{sizeof(SystemReading11) + 2}}) {
        SCOPED_TRACE(size);
        old.record.size = size;
        EXPECT_FALSE(PelmoraReadSystem(reinterpret_cast<PelmoraSystemReading*>(&old.record)));
    }
}

// Calls the system functions directly, without CPelmora, to check the records that the summary
// figures are built on.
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
    // The sum of both full capacities: 51300 and 44400 mWh.
    EXPECT_EQ(state.MaxCapacity, 95700U);
    // The field is unsigned, so the cast is needed to see the negative rate of discharging: 8550
    // and 16650 mW lost together.
    EXPECT_EQ(static_cast<LONG>(state.Rate), -25200);
    // One byte less than the 32-byte record is refused.
    EXPECT_EQ(CallNtPowerInformation(SystemBatteryState, nullptr, 0, &state, 31), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(CallNtPowerInformation(static_cast<POWER_INFORMATION_LEVEL>(4), nullptr, 0, &state, sizeof(state)),
              STATUS_INVALID_PARAMETER);
    SYSTEM_POWER_STATUS status;
    ASSERT_TRUE(GetSystemPowerStatus(&status));
    EXPECT_EQ(status.BatteryFlag, 0) << "63 % is neither high nor low";
    EXPECT_EQ(status.BatteryLifeTime, 8667U);
    // All bits set means that the full lifetime is unknown.
    EXPECT_EQ(status.BatteryFullLifeTime, 0xFFFFFFFFU);
    // BAT0 falls to 1000 mWh and BAT1 to 100 mAh, together about 2 % of 95700 mWh. No new setup is
    // needed, as the next report reads the files again.
    tree.set("BAT0", "energy_now", "1000000");
    tree.set("BAT1", "charge_now", "100000");
    ASSERT_TRUE(GetSystemPowerStatus(&status));
    EXPECT_EQ(status.BatteryLifePercent, 2);
    // The low flag, 2, and the critical flag, 4, are set together; critical does not replace low.
    EXPECT_EQ(status.BatteryFlag, 2 | 4);
    EXPECT_FALSE(GetSystemPowerStatus(nullptr));
}

}  // namespace
