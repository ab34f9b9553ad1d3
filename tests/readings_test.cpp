// Whole-battery and system readings against captured trees: every figure
// a value, unknown or failed, and each agreeing with the members' answers.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "support/layer_test.h"

namespace {

// Each test points the layer at a fixture tree with use(tree), then calls the reading functions.
// Tests that loop over several trees call layer_test::reset() between cases, so that faults,
// traces and handles of one case do not count in the next.
class ReadingsTest : public LayerTest {};

// The four text figures. Batteries that lack some of them have those bits masked out, or list the
// remaining ones by hand.
constexpr unsigned kIdentity = PELMORA_FIGURE_DEVICE_NAME | PELMORA_FIGURE_MANUFACTURER | PELMORA_FIGURE_SERIAL_NUMBER |
                               PELMORA_FIGURE_CHEMISTRY;
// Complete sets only: the fault table names these bits one by one, because the remaining capacity
// fails with the status request and the other two with level 0.
constexpr unsigned kCapacities =
    PELMORA_FIGURE_DESIGN_CAPACITY | PELMORA_FIGURE_FULL_CHARGE_CAPACITY | PELMORA_FIGURE_REMAINING_CAPACITY;
// The figures that fail together when the status request fails.
constexpr unsigned kLive = PELMORA_FIGURE_VOLTAGE | PELMORA_FIGURE_RATE | PELMORA_FIGURE_CURRENT | PELMORA_FIGURE_STATE;

struct Expected {
    const char* name;
    const char* device_name;
    const char* chemistry;
    int unit;
    unsigned design, full, remaining, voltage;
    int rate, current, state;
    unsigned cycles;
    int temperature_dc;
    unsigned health, charge, to_empty, to_full;
    unsigned known;  // the figures that hold a value; the rest are unknown
    // What the kernel reports beyond the battery class (Linux).
    int level = PELMORA_LEVEL_UNKNOWN, kernel_health = PELMORA_HEALTH_UNKNOWN;
    unsigned charge_start = 0, charge_end = 0;
    int behaviour = PELMORA_BEHAVIOUR_UNKNOWN;
    int reported_unit = PELMORA_REPORTED_UWH;
    unsigned reported_remaining = 0, reported_full = 0;
};

// The kernel's figures every captured battery below reports.
constexpr unsigned kLevelAndOwnCharge = PELMORA_FIGURE_CAPACITY_LEVEL | PELMORA_FIGURE_REPORTED_CHARGE;

struct ReadingCase {
    const char* name;
    const char* tree;
    // Counts from 0 as an index into the readings, while the reading's own slot field counts from
    // 1.
    int slot;  // which reading of the tree
    Expected expected;
};

const ReadingCase kCases[] = {
    {.name = "energy battery, discharging", .tree = "energy-laptop", .slot = 0,
     .expected = {.name = "BAT0", .device_name = "5B10W13930", .chemistry = "LION", .unit = PELMORA_UNIT_MWH,
                  .design = 57000, .full = 51300, .remaining = 38475, .voltage = 11820, .rate = -8550, .current = 723,
                  .state = PELMORA_STATE_DISCHARGING, .cycles = 187, .temperature_dc = 0, .health = 90, .charge = 75,
                  .to_empty = 16200, .to_full = 0,
                  .known = kIdentity | kCapacities | kLive | PELMORA_FIGURE_CYCLE_COUNT | PELMORA_FIGURE_HEALTH |
                      PELMORA_FIGURE_CHARGE | PELMORA_FIGURE_TIME_TO_EMPTY | kLevelAndOwnCharge,
                  .level = PELMORA_LEVEL_NORMAL, .reported_unit = PELMORA_REPORTED_UWH,
                  .reported_remaining = 38475000, .reported_full = 51300000}},
    // A cycle count of 0 is the battery class's "no counter": unknown.
    {.name = "charge battery, charging at the design voltage", .tree = "charge-laptop", .slot = 0,
     .expected = {.name = "BAT0", .device_name = "DELL 7FHHV", .chemistry = "LiP", .unit = PELMORA_UNIT_MWH,
                  .design = 48840, .full = 44400, .remaining = 22200, .voltage = 12300, .rate = 16650, .current = 1500,
                  .state = PELMORA_STATE_CHARGING, .cycles = 0, .temperature_dc = 312, .health = 90, .charge = 50,
                  .to_empty = 0, .to_full = 4800,
                  .known = kIdentity | kCapacities | kLive | PELMORA_FIGURE_MANUFACTURE_DATE |
                      PELMORA_FIGURE_TEMPERATURE | PELMORA_FIGURE_HEALTH | PELMORA_FIGURE_CHARGE |
                      PELMORA_FIGURE_TIME_TO_FULL | PELMORA_FIGURE_MEASURED_CURRENT | kLevelAndOwnCharge,
                  .level = PELMORA_LEVEL_NORMAL, .reported_unit = PELMORA_REPORTED_UAH,
                  .reported_remaining = 2000000, .reported_full = 4000000}},
    {.name = "percent-only battery: no energy, so no health and no times", .tree = "percent-only", .slot = 0,
     .expected = {.name = "BAT0", .device_name = "", .chemistry = "LiP", .unit = PELMORA_UNIT_PERCENT, .design = 100,
                  .full = 100, .remaining = 75, .voltage = 7710, .rate = -3947, .current = 512,
                  .state = PELMORA_STATE_DISCHARGING, .cycles = 0, .temperature_dc = 0, .health = 0, .charge = 75,
                  .to_empty = 0, .to_full = 0,
                  .known = (kIdentity & ~(PELMORA_FIGURE_SERIAL_NUMBER | PELMORA_FIGURE_DEVICE_NAME)) | kCapacities |
                      kLive | PELMORA_FIGURE_CHARGE | PELMORA_FIGURE_MEASURED_CURRENT | PELMORA_FIGURE_CAPACITY_LEVEL,
                  .level = PELMORA_LEVEL_NORMAL}},
    // Charge at the design voltage of 15.2 V; the charge is 2896000 of
    // 3620000 µAh, 80 % as the kernel says, where whole mWh give 79; the
    // current is the battery's 750 mA, not 11.4 W over 16.12 V (707).
    {.name = "ACPI charge battery, discharging", .tree = "acpi-charge", .slot = 0,
     .expected = {.name = "BAT0", .device_name = "5B10W13973", .chemistry = "LION", .unit = PELMORA_UNIT_MWH,
                  .design = 60040, .full = 55024, .remaining = 44019, .voltage = 16120, .rate = -11400, .current = 750,
                  .state = PELMORA_STATE_DISCHARGING, .cycles = 311, .temperature_dc = 0, .health = 91, .charge = 80,
                  .to_empty = 13900, .to_full = 0,
                  .known = kIdentity | kCapacities | kLive | PELMORA_FIGURE_CYCLE_COUNT | PELMORA_FIGURE_HEALTH |
                      PELMORA_FIGURE_CHARGE | PELMORA_FIGURE_TIME_TO_EMPTY | PELMORA_FIGURE_MEASURED_CURRENT |
                      kLevelAndOwnCharge,
                  .level = PELMORA_LEVEL_NORMAL, .reported_unit = PELMORA_REPORTED_UAH,
                  .reported_remaining = 2896000, .reported_full = 3620000}},
    // No design voltage: the present 3.85 V converts; no model name, no
    // serial. 3072000 of 4800000 µAh is the kernel's 64 %, not 63.
    {.name = "fuel gauge, discharging", .tree = "fuel-gauge", .slot = 0,
     .expected = {.name = "bq27z561-0", .device_name = "", .chemistry = "LION", .unit = PELMORA_UNIT_MWH,
                  .design = 19250, .full = 18480, .remaining = 11827, .voltage = 3850, .rate = -1617, .current = 420,
                  .state = PELMORA_STATE_DISCHARGING, .cycles = 42, .temperature_dc = 298, .health = 96, .charge = 64,
                  .to_empty = 26330, .to_full = 0,
                  .known = PELMORA_FIGURE_MANUFACTURER | PELMORA_FIGURE_CHEMISTRY | kCapacities | kLive |
                      PELMORA_FIGURE_CYCLE_COUNT | PELMORA_FIGURE_TEMPERATURE | PELMORA_FIGURE_HEALTH |
                      PELMORA_FIGURE_CHARGE | PELMORA_FIGURE_TIME_TO_EMPTY | PELMORA_FIGURE_MEASURED_CURRENT |
                      kLevelAndOwnCharge | PELMORA_FIGURE_KERNEL_HEALTH,
                  .level = PELMORA_LEVEL_NORMAL, .kernel_health = PELMORA_HEALTH_GOOD,
                  .reported_unit = PELMORA_REPORTED_UAH, .reported_remaining = 3072000, .reported_full = 4800000}},
    // The limit from the platform driver's files, which uevent lacks; the
    // behaviour file lists them all, the one in force in brackets.
    {.name = "held at a charge limit on external power", .tree = "charge-limit", .slot = 0,
     .expected = {.name = "BAT0", .device_name = "5B10W13930", .chemistry = "LION", .unit = PELMORA_UNIT_MWH,
                  .design = 57000, .full = 51300, .remaining = 41040, .voltage = 11820, .rate = 0, .current = 0,
                  .state = PELMORA_STATE_NOT_CHARGING, .cycles = 187, .temperature_dc = 0, .health = 90, .charge = 80,
                  .to_empty = 0, .to_full = 0,
                  .known = kIdentity | kCapacities | kLive | PELMORA_FIGURE_CYCLE_COUNT | PELMORA_FIGURE_HEALTH |
                      PELMORA_FIGURE_CHARGE | kLevelAndOwnCharge | PELMORA_FIGURE_CHARGE_START |
                      PELMORA_FIGURE_CHARGE_END | PELMORA_FIGURE_CHARGE_BEHAVIOUR,
                  .level = PELMORA_LEVEL_NORMAL, .charge_start = 75, .charge_end = 80,
                  .behaviour = PELMORA_BEHAVIOUR_AUTO, .reported_unit = PELMORA_REPORTED_UWH,
                  .reported_remaining = 41040000, .reported_full = 51300000}},
    {.name = "the second of two", .tree = "two-batteries", .slot = 1,
     .expected = {.name = "BAT1", .device_name = "DELL 7FHHV", .chemistry = "LiP", .unit = PELMORA_UNIT_MWH,
                  .design = 48840, .full = 44400, .remaining = 22200, .voltage = 12300, .rate = -16650, .current = 1500,
                  .state = PELMORA_STATE_DISCHARGING, .cycles = 0, .temperature_dc = 312, .health = 90, .charge = 50,
                  .to_empty = 4800, .to_full = 0,
                  .known = kIdentity | kCapacities | kLive | PELMORA_FIGURE_MANUFACTURE_DATE |
                      PELMORA_FIGURE_TEMPERATURE | PELMORA_FIGURE_HEALTH | PELMORA_FIGURE_CHARGE |
                      PELMORA_FIGURE_TIME_TO_EMPTY | PELMORA_FIGURE_MEASURED_CURRENT | kLevelAndOwnCharge,
                  .level = PELMORA_LEVEL_NORMAL, .reported_unit = PELMORA_REPORTED_UAH,
                  .reported_remaining = 2000000, .reported_full = 4000000}},
};

// Gives a record ready for a reading call: garbage in every field but size.
PelmoraBatteryReading fresh()
{
    PelmoraBatteryReading r;
    // With zeros instead, a field the call forgot to write would pass as an unknown figure's 0.
    // The same pattern, read as 0x5A5A5A5A, shows in ArgumentsAndCapacity that a record was not
    // touched.
    std::memset(&r, 0x5A, sizeof(r));  // a sentinel: every field must be written
    // Set after the fill, which overwrites it too; a wrong size would make the call answer -1.
    r.size = sizeof(r);
    return r;
}

void expect_reading(const PelmoraBatteryReading& r, const Expected& e)
{
    EXPECT_STREQ(r.name, e.name);
    EXPECT_STREQ(r.device_name, e.device_name);
    EXPECT_STREQ(r.chemistry, e.chemistry);
    EXPECT_EQ(r.capacity_unit, e.unit);
    EXPECT_EQ(r.design_capacity, e.design);
    EXPECT_EQ(r.full_charge_capacity, e.full);
    EXPECT_EQ(r.remaining_capacity, e.remaining);
    EXPECT_EQ(r.voltage_mv, e.voltage);
    EXPECT_EQ(r.rate_mw, e.rate);
    EXPECT_EQ(r.current_ma, e.current);
    EXPECT_EQ(r.state, e.state);
    EXPECT_EQ(r.cycle_count, e.cycles);
    EXPECT_EQ(r.temperature_dc, e.temperature_dc);
    EXPECT_EQ(r.health_percent, e.health);
    EXPECT_EQ(r.charge_percent, e.charge);
    EXPECT_EQ(r.time_to_empty_s, e.to_empty);
    EXPECT_EQ(r.time_to_full_s, e.to_full);
    EXPECT_EQ(r.capacity_level, e.level);
    EXPECT_EQ(r.kernel_health, e.kernel_health);
    EXPECT_EQ(r.charge_start_percent, e.charge_start);
    EXPECT_EQ(r.charge_end_percent, e.charge_end);
    EXPECT_EQ(r.charge_behaviour, e.behaviour);
    EXPECT_EQ(r.reported_unit, e.reported_unit);
    EXPECT_EQ(r.reported_remaining, e.reported_remaining);
    EXPECT_EQ(r.reported_full, e.reported_full);
    EXPECT_EQ(r.known, e.known) << std::hex << (r.known ^ e.known);
    EXPECT_EQ(r.failed, 0U);
}

TEST_F(ReadingsTest, CapturedTreesGiveTheirReadings)
{
    // One table row per pass. An ASSERT that fails leaves the whole test, so later rows do not
    // run; an EXPECT lets them go on.
    for (const ReadingCase& c : kCases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree(c.tree);
        use(tree);
        // Two records are enough for the largest tree in the table; the call fills as many as
        // there are batteries and leaves the rest as fresh() made them.
        PelmoraBatteryReading readings[2] = {fresh(), fresh()};
        // The count must exceed the index, or the record compared next would be one the call never
        // filled: slot 1 needs a count of 2.
        ASSERT_GT(PelmoraReadBatteries(readings, 2), c.slot);
        expect_reading(readings[c.slot], c.expected);
        // Slots count from 1, so the second of two must say 2.
        EXPECT_EQ(readings[c.slot].slot, c.slot + 1);
        EXPECT_EQ(layer_test::open_handles(), 0) << "no handle is kept";
        EXPECT_EQ(traces(), Lines{}) << "the shared instance is left alone";
        layer_test::reset();
    }
}

// A reading call is one look at the tree: each battery's and supply's record
// read once, whatever the number of requests the call is made of; a member
// call stays a fresh look of its own (its tag, then its request).
TEST_F(ReadingsTest, EachRecordReadOncePerReadingCall)
{
    // Two batteries and one supply make 3 records for two-batteries. The batteries and system
    // columns are equal in these trees, as both calls read each computer battery and each supply.
    const struct {
        const char* tree;
        int batteries;  // records a PelmoraReadBatteries reads: each battery, then the supplies
        int system;     // and a PelmoraReadSystem: every battery and supply
        int member;     // the battery number a member call asks for
    } cases[] = {
        {"two-batteries", 3, 3, 1},
        // The mouse's battery (Device scope) is no battery of the computer's.
        {"energy-laptop", 2, 2, 1},
        // The first slot's battery is absent: read, it answers no tag.
        {"second-slot-only", 3, 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tree);
        FixtureTree tree(c.tree);
        use(tree);
        // Two records cover both batteries of the largest tree here, so the capacity never cuts
        // the number of records read.
        PelmoraBatteryReading readings[2] = {fresh(), fresh()};
        PelmoraSystemReading system = {};
        system.size = sizeof(system);
        // The first calls list the root and classify each entry by its record.
        ASSERT_GT(PelmoraReadBatteries(readings, 2), 0);
        // Both calls are made once before counting, since the reads that classify the entries
        // would otherwise add to the figures expected below.
        ASSERT_TRUE(PelmoraReadSystem(&system));
        // record_reads() is a running total, so each count is the difference across a single call.
        int before = layer_test::record_reads();
        ASSERT_GT(PelmoraReadBatteries(readings, 2), 0);
        EXPECT_EQ(layer_test::record_reads() - before, c.batteries) << "PelmoraReadBatteries";
        before = layer_test::record_reads();
        ASSERT_TRUE(PelmoraReadSystem(&system));
        EXPECT_EQ(layer_test::record_reads() - before, c.system) << "PelmoraReadSystem";
        // Enumerated before the next count is taken, so that only the two member calls are in it.
        CPelmora battery;
        ASSERT_GT(battery.EnumBattery(), 0);
        before = layer_test::record_reads();
        battery.GetDesignCapacity(c.member);
        // The same question twice: were the answer kept between member calls, the total would stay
        // under 4.
        battery.GetDesignCapacity(c.member);
        EXPECT_EQ(layer_test::record_reads() - before, 4) << "two member calls, each its tag and its request";
        layer_test::reset();
    }
}

// The first reading of a process lists the root and classifies each entry
// by its record: that record is the reading's read of each battery, so a
// process that reads once reads each record once (the supply twice: it
// answers the status's external power too).
TEST_F(ReadingsTest, TheFirstReadingReadsEachBatteryOnce)
{
    const struct {
        const char* tree;
        int records;
    } cases[] = {
        {"two-batteries", 3 + 1},
        {"energy-laptop", 3 + 1},  // the mouse's battery is classified, not read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tree);
        FixtureTree tree(c.tree);
        use(tree);
        const int before = layer_test::record_reads();
        PelmoraBatteryReading readings[2] = {fresh(), fresh()};
        ASSERT_GT(PelmoraReadBatteries(readings, 2), 0);
        EXPECT_EQ(layer_test::record_reads() - before, c.records);
        EXPECT_EQ(readings[0].remaining_capacity, 38475U) << "the record the listing read";
        layer_test::reset();
    }
}

// Within a reading call the record read once answers; the next call reads
// the battery again.
TEST_F(ReadingsTest, EachReadingCallReadsAfresh)
{
    // Nothing resets the layer between the calls here, so a record kept from the first call would
    // show as the old 38475 mWh.
    FixtureTree tree("energy-laptop");
    use(tree);
    PelmoraBatteryReading readings[2] = {fresh(), fresh()};
    ASSERT_EQ(PelmoraReadBatteries(readings, 2), 1);
    EXPECT_EQ(readings[0].remaining_capacity, 38475U);
    // The attribute is in µWh and the reading in mWh: 20000000 becomes 20000.
    tree.set("BAT0", "energy_now", "20000000");
    // Filled with the sentinel again, so the new value cannot be one left over from the first
    // call.
    readings[0] = fresh();
    ASSERT_EQ(PelmoraReadBatteries(readings, 2), 1);
    EXPECT_EQ(readings[0].remaining_capacity, 20000U);
    PelmoraSystemReading system = {};
    system.size = sizeof(system);
    ASSERT_TRUE(PelmoraReadSystem(&system));
    // The system reading sums the batteries, here only one, and must see the changed tree as well.
    EXPECT_EQ(system.remaining_capacity_mwh, 20000U);
}

// The readings say what the members say, on the same tree.
TEST_F(ReadingsTest, ReadingsAgreeWithTheMembers)
{
    for (const char* name : {"two-batteries", "charge-laptop", "percent-only", "charge-limit", "second-slot-only",
                             "acpi-charge", "fuel-gauge"}) {
        SCOPED_TRACE(name);
        FixtureTree tree(name);
        use(tree);
        CPelmora battery;
        const int count = battery.EnumBattery();
        PelmoraBatteryReading readings[2] = {fresh(), fresh()};
        ASSERT_EQ(PelmoraReadBatteries(readings, 2), count);
        for (int i = 0; i < count; ++i) {
            const PelmoraBatteryReading& r = readings[i];
            const int n = r.slot;
            SCOPED_TRACE(n);
            const auto figure = [&](unsigned bit, std::int64_t value, std::int64_t unknown) {
                return (r.known & bit) != 0 ? value : unknown;
            };
            EXPECT_EQ(figure(PELMORA_FIGURE_DESIGN_CAPACITY, r.design_capacity, PELMORA_UNKNOWN_CAPACITY),
                      battery.GetDesignCapacity(n));
            EXPECT_EQ(figure(PELMORA_FIGURE_FULL_CHARGE_CAPACITY, r.full_charge_capacity, PELMORA_UNKNOWN_CAPACITY),
                      battery.GetMaximunCapacity(n));
            EXPECT_EQ(figure(PELMORA_FIGURE_REMAINING_CAPACITY, r.remaining_capacity, PELMORA_UNKNOWN_CAPACITY),
                      battery.GetRemainingCapacity(n));
            EXPECT_EQ(figure(PELMORA_FIGURE_VOLTAGE, r.voltage_mv, PELMORA_UNKNOWN_VOLTAGE), battery.GetVoltage(n));
            EXPECT_EQ(figure(PELMORA_FIGURE_RATE, r.rate_mw, PELMORA_UNKNOWN_RATE), battery.GetRate(n));
            // The member derives the current from rate and voltage, as the
            // reading does only where the battery measures none.
            const bool derivable = (r.known & PELMORA_FIGURE_RATE) != 0 && (r.known & PELMORA_FIGURE_VOLTAGE) != 0 &&
                                   r.voltage_mv != 0;
            const std::int64_t derived = derivable ? std::llabs(r.rate_mw) * 1000 / r.voltage_mv : 0;
            EXPECT_EQ((r.known & PELMORA_FIGURE_MEASURED_CURRENT) != 0 ? derived : figure(PELMORA_FIGURE_CURRENT, r.current_ma, 0),
                      battery.GetCurrent(n));
            EXPECT_EQ(figure(PELMORA_FIGURE_CYCLE_COUNT, r.cycle_count, 0), battery.GetCycleCount(n));
            char chemistry[5] = {};
            ASSERT_TRUE(battery.GetChemistry(n, chemistry));
            EXPECT_STREQ(r.chemistry, chemistry);
            const unsigned date = battery.GetManufactureDate(n);
            EXPECT_EQ(figure(PELMORA_FIGURE_MANUFACTURE_DATE,
                             r.manufacture_year * 10000 + r.manufacture_month * 100 + r.manufacture_day, 0),
                      date);
            const int charging = battery.IsCharing(n);
            EXPECT_EQ(charging == 1, r.state == PELMORA_STATE_CHARGING);
            EXPECT_EQ(charging == 2, r.state == PELMORA_STATE_FULL || r.state == PELMORA_STATE_NOT_CHARGING);
        }
        layer_test::reset();
    }
}

// Figures the battery does not report are unknown, never 0; queries that
// fail are failed, and one failed query leaves the others standing.
TEST_F(ReadingsTest, UnknownAndFailedFigures)
{
    FixtureTree tree("energy-laptop");
    tree.remove_entry("BAT0");
    tree.add_entry("BAT0", {{"type", "Battery"}});
    use(tree);
    PelmoraBatteryReading r = fresh();
    ASSERT_EQ(PelmoraReadBatteries(&r, 1), 1);
    EXPECT_EQ(r.known, 0U) << std::hex << r.known;
    EXPECT_EQ(r.failed, 0U);
    EXPECT_EQ(r.state, PELMORA_STATE_UNKNOWN);
    EXPECT_STREQ(r.device_name, "");

    // The requests of one reading, in order: the tag, level 0, the three
    // texts, the date, the temperature, the status.
    const struct {
        const char* name;
        int nth;
        unsigned failed;
    } faults[] = {
        // What is worked out from a failed figure has failed too: a
        // discharging battery's time to empty needs the capacities' unit.
        {"level 0", 2, PELMORA_FIGURE_CHEMISTRY | PELMORA_FIGURE_DESIGN_CAPACITY | PELMORA_FIGURE_FULL_CHARGE_CAPACITY |
                           PELMORA_FIGURE_CYCLE_COUNT | PELMORA_FIGURE_HEALTH | PELMORA_FIGURE_CHARGE |
                           PELMORA_FIGURE_TIME_TO_EMPTY},
        {"the device name", 3, PELMORA_FIGURE_DEVICE_NAME},
        {"the status", 8, PELMORA_FIGURE_REMAINING_CAPACITY | kLive | PELMORA_FIGURE_CHARGE |
                              PELMORA_FIGURE_TIME_TO_EMPTY | PELMORA_FIGURE_TIME_TO_FULL},
        // Each failure lands on its own figures and no other.
        {"the maker", 4, PELMORA_FIGURE_MANUFACTURER},
        {"the date", 6, PELMORA_FIGURE_MANUFACTURE_DATE},
        {"the temperature", 7, PELMORA_FIGURE_TEMPERATURE},
        // The kernel's figures, a request of their own after the status:
        // the health and charge then come from the whole mWh.
        {"the kernel's figures", 9, PELMORA_FIGURE_MEASURED_CURRENT | PELMORA_FIGURE_CAPACITY_LEVEL |
                                        PELMORA_FIGURE_KERNEL_HEALTH | PELMORA_FIGURE_CHARGE_START |
                                        PELMORA_FIGURE_CHARGE_END | PELMORA_FIGURE_CHARGE_BEHAVIOUR |
                                        PELMORA_FIGURE_REPORTED_CHARGE},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        layer_test::reset();
        FixtureTree energy("energy-laptop");
        use(energy);
        layer_test::fail_call(layer_test::Call::ReadingRequest, f.nth, ERROR_GEN_FAILURE);
        PelmoraBatteryReading faulted = fresh();
        ASSERT_EQ(PelmoraReadBatteries(&faulted, 1), 1);
        EXPECT_EQ(faulted.failed, f.failed) << std::hex << faulted.failed;
        EXPECT_EQ(faulted.known & f.failed, 0U);
        EXPECT_NE(faulted.known & PELMORA_FIGURE_SERIAL_NUMBER, 0U) << "the other queries still answer";
        if (f.nth == 9) {
            EXPECT_EQ(faulted.health_percent, 90U);
            EXPECT_EQ(faulted.charge_percent, 75U);
            EXPECT_EQ(faulted.state, PELMORA_STATE_DISCHARGING);
        }
    }
}

// A battery read from its files: each request reads the files it needs
// itself, so a file that cannot be read fails every figure read from it,
// not only those of the first request that met it. The design voltage
// turns charge into energy for level 0 and for the status alike.
TEST_F(ReadingsTest, AnUnreadableFileFailsEachRequestThatNeedsIt)
{
    FixtureTree tree("charge-laptop");
    tree.remove("BAT0", "uevent");
    use(tree);
    layer_test::fail_open("voltage_min_design", EIO);
    layer_test::fail_open("model_name", EIO);
    PelmoraBatteryReading r = fresh();
    ASSERT_EQ(PelmoraReadBatteries(&r, 1), 1);
    layer_test::fail_open("voltage_min_design", 0);
    layer_test::fail_open("model_name", 0);
    const unsigned needs_voltage = PELMORA_FIGURE_DESIGN_CAPACITY | PELMORA_FIGURE_REMAINING_CAPACITY;
    EXPECT_EQ(r.failed & needs_voltage, needs_voltage) << std::hex << r.failed;
    EXPECT_NE(r.failed & PELMORA_FIGURE_DEVICE_NAME, 0U) << "a text that cannot be read is no empty text";
    EXPECT_NE(r.known & PELMORA_FIGURE_SERIAL_NUMBER, 0U) << "the other requests still answer";
}

// A battery that cannot be read is left out, and the call goes on; one
// that could not be read for want of the system's resources fails the
// call, which never answers as if the battery were not there.
TEST_F(ReadingsTest, ABatteryThatCannotBeReadIsLeftOutOrFailsTheCall)
{
    const struct {
        const char* name;
        std::function<void(FixtureTree&)> change;  // after the first reading
        int filled;                                 // of the second
    } cases[] = {
        {"its tag fails", [](FixtureTree&) { layer_test::fail_call(layer_test::Call::ReadingRequest, 1, ERROR_GEN_FAILURE); },
         1},
        {"its tag fails for want of memory",
         [](FixtureTree&) { layer_test::fail_call(layer_test::Call::ReadingRequest, 1, ERROR_NOT_ENOUGH_MEMORY); }, -1},
        {"its presence cannot be read",
         [](FixtureTree& tree) {
             tree.remove("BAT0", "uevent");
             layer_test::fail_open("present", EIO);
         },
         1},
        {"its presence cannot be read for want of memory",
         [](FixtureTree& tree) {
             tree.remove("BAT0", "uevent");
             layer_test::fail_open("present", ENOMEM);
         },
         -1},
        // The table keeps the kind it classified by name and inode; the
        // entry's own files say what it is now.
        {"rewritten in place as a supply", [](FixtureTree& tree) { tree.set("BAT0", "type", "Mains"); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree("two-batteries");
        use(tree);
        PelmoraBatteryReading readings[2] = {fresh(), fresh()};
        ASSERT_EQ(PelmoraReadBatteries(readings, 2), 2);
        c.change(tree);
        readings[0] = readings[1] = fresh();
        EXPECT_EQ(PelmoraReadBatteries(readings, 2), c.filled);
        if (c.filled == 1) EXPECT_STREQ(readings[0].name, "BAT1");
        layer_test::fail_open("present", 0);
        layer_test::reset();
    }
}

// The first two batteries of the class, whatever the caller has room for.
TEST_F(ReadingsTest, OnlyTheFirstTwoBatteries)
{
    FixtureTree tree("two-batteries");
    tree.copy_entry("BAT1", "BAT2");
    use(tree);
    PelmoraBatteryReading readings[3] = {fresh(), fresh(), fresh()};
    EXPECT_EQ(PelmoraReadBatteries(readings, 3), 2);
    EXPECT_EQ(readings[2].known, 0x5A5A5A5AU);
}

// Figures worked out from others, and figures out of any battery's range:
// unknown, never a wrapped number shown as known; the members agree.
struct DerivedCase {
    const char* name;
    const char* tree;
    // Attribute and value pairs, in the units of the tree, µW, µV and µWh, except temp in tenths
    // of a degree; for an entry without changes the tree is used as captured.
    std::vector<std::pair<std::string, std::string>> changes;  // BAT0's ("-" removes)
    // One PELMORA_FIGURE_ bit. A new figure needs a case in reading_value, and in member_value if
    // a member gives it.
    unsigned figure;
    bool known;
    std::int64_t value;  // the reading's, when known
    // The member's answer for the same figure, where a member gives it: the
    // system's members for the time to empty and the charge (one battery).
    std::optional<std::int64_t> member;
};

const DerivedCase kDerived[] = {
    // 2e9 mW at 1 mV: 2e12 mA passes an int.
    {.name = "a current beyond an int", .tree = "energy-laptop",
     .changes = {{"power_now", "2000000000000"}, {"voltage_now", "1000"}}, .figure = PELMORA_FIGURE_CURRENT,
     .known = false, .value = 0, .member = 0},
    {.name = "7 mW at 9 mV", .tree = "energy-laptop", .changes = {{"power_now", "7000"}, {"voltage_now", "9000"}},
     .figure = PELMORA_FIGURE_CURRENT, .known = true, .value = 777, .member = 777},
    {.name = "no current without a voltage", .tree = "energy-laptop", .changes = {{"voltage_now", "-"}},
     .figure = PELMORA_FIGURE_CURRENT, .known = false, .value = 0, .member = 0},
    // 4294964563 + 2732 is 2^32 - 1 tenths of a kelvin: once -273.3 °C.
    {.name = "a temperature that wraps", .tree = "charge-laptop", .changes = {{"temp", "4294964563"}},
     .figure = PELMORA_FIGURE_TEMPERATURE, .known = false, .value = 0, .member = 0},
    {.name = "a temperature of 2^31 tenths", .tree = "charge-laptop", .changes = {{"temp", "2147483648"}},
     .figure = PELMORA_FIGURE_TEMPERATURE, .known = false, .value = 0, .member = 0},
    {.name = "absolute zero", .tree = "charge-laptop", .changes = {{"temp", "-2732"}},
     .figure = PELMORA_FIGURE_TEMPERATURE, .known = true, .value = -2732, .member = static_cast<unsigned>(-273)},
    {.name = "ten below", .tree = "charge-laptop", .changes = {{"temp", "-100"}}, .figure = PELMORA_FIGURE_TEMPERATURE,
     .known = true, .value = -100, .member = static_cast<unsigned>(-10)},
    {.name = "0 °C is a temperature", .tree = "charge-laptop", .changes = {{"temp", "0"}},
     .figure = PELMORA_FIGURE_TEMPERATURE, .known = true, .value = 0, .member = 0},
    {.name = "200 °C", .tree = "charge-laptop", .changes = {{"temp", "2000"}}, .figure = PELMORA_FIGURE_TEMPERATURE,
     .known = true, .value = 2000, .member = 200},
    {.name = "past 200 °C", .tree = "charge-laptop", .changes = {{"temp", "2001"}},
     .figure = PELMORA_FIGURE_TEMPERATURE, .known = false, .value = 0, .member = 0},
    // Current flows, but its direction is unknown (node_exporter shows 8.55 W).
    {.name = "status Unknown with a rate", .tree = "energy-laptop", .changes = {{"status", "Unknown"}},
     .figure = PELMORA_FIGURE_RATE, .known = false, .value = 0, .member = PELMORA_UNKNOWN_RATE},
    {.name = "status Unknown at rest", .tree = "energy-laptop", .changes = {{"status", "Unknown"}, {"power_now", "0"}},
     .figure = PELMORA_FIGURE_RATE, .known = true, .value = 0, .member = 0},
    {.name = "full: no flow", .tree = "energy-laptop", .changes = {{"status", "Full"}}, .figure = PELMORA_FIGURE_RATE,
     .known = true, .value = 0, .member = 0},
    {.name = "time to full while charging", .tree = "charge-laptop", .figure = PELMORA_FIGURE_TIME_TO_FULL,
     .known = true, .value = 4800},
    // 22200 mWh missing at 555 mW (50 mA at 11.1 V): 40 hours is no estimate.
    {.name = "a time to full above a day", .tree = "charge-laptop", .changes = {{"current_now", "50000"}},
     .figure = PELMORA_FIGURE_TIME_TO_FULL, .known = false, .value = 0},
    // 38475 mWh at 1 W: 38.5 hours is no estimate. The member gives the
    // platform's estimate as it is.
    {.name = "a time to empty above a day", .tree = "energy-laptop", .changes = {{"power_now", "1000000"}},
     .figure = PELMORA_FIGURE_TIME_TO_EMPTY, .known = false, .value = 0, .member = 138510},
    {.name = "a day exactly", .tree = "energy-laptop",
     .changes = {{"power_now", "1603000"}, {"energy_now", "38472000"}}, .figure = PELMORA_FIGURE_TIME_TO_EMPTY,
     .known = true, .value = 86400, .member = 86400},
    {.name = "a rate too small to tell", .tree = "energy-laptop", .changes = {{"power_now", "9000"}},
     .figure = PELMORA_FIGURE_TIME_TO_EMPTY, .known = false, .value = 0, .member = 15390000},
    {.name = "charge at most 100 %", .tree = "energy-laptop", .changes = {{"energy_now", "60000000"}},
     .figure = PELMORA_FIGURE_CHARGE, .known = true, .value = 100, .member = 100},
    // 51300 of 57000 mWh is 90 %; a battery above its design passes 100 %.
    {.name = "health above its design", .tree = "energy-laptop", .changes = {{"energy_full", "60000000"}},
     .figure = PELMORA_FIGURE_HEALTH, .known = true, .value = 105},
    {.name = "no health without a design", .tree = "energy-laptop", .changes = {{"energy_full_design", "0"}},
     .figure = PELMORA_FIGURE_HEALTH, .known = false, .value = 0},
    // The kernel's Full is full, below the full-charge figure too (an ACPI
    // battery that stops at 97 %), on line or not: never "not charging".
    {.name = "the kernel's Full below full charge, on line", .tree = "charge-limit",
     .changes = {{"status", "Full"}, {"energy_now", "50000000"}}, .figure = PELMORA_FIGURE_STATE, .known = true,
     .value = PELMORA_STATE_FULL},
    {.name = "the kernel's Full, the line off", .tree = "energy-laptop",
     .changes = {{"status", "Full"}, {"energy_now", "50000000"}}, .figure = PELMORA_FIGURE_STATE, .known = true,
     .value = PELMORA_STATE_FULL},
    {.name = "exactly energy_full with Full", .tree = "energy-laptop",
     .changes = {{"status", "Full"}, {"energy_now", "51300000"}}, .figure = PELMORA_FIGURE_STATE, .known = true,
     .value = PELMORA_STATE_FULL},
    {.name = "exactly energy_full with Full: 100 %", .tree = "energy-laptop",
     .changes = {{"status", "Full"}, {"energy_now", "51300000"}}, .figure = PELMORA_FIGURE_CHARGE, .known = true,
     .value = 100, .member = 100},
    {.name = "the kernel's Not charging, the line off", .tree = "energy-laptop",
     .changes = {{"status", "Not charging"}}, .figure = PELMORA_FIGURE_STATE, .known = true,
     .value = PELMORA_STATE_NOT_CHARGING},
    // Figures out of any battery's range are unknown, never wrapped.
    {.name = "a negative charge", .tree = "acpi-charge", .changes = {{"charge_now", "-20000"}},
     .figure = PELMORA_FIGURE_CHARGE, .known = false, .value = 0, .member = 80},
    {.name = "a negative charge: no remaining capacity", .tree = "acpi-charge", .changes = {{"charge_now", "-20000"}},
     .figure = PELMORA_FIGURE_REMAINING_CAPACITY, .known = false, .value = 0},
    {.name = "a 24-digit energy", .tree = "energy-laptop", .changes = {{"energy_now", "123456789012345678901234"}},
     .figure = PELMORA_FIGURE_REMAINING_CAPACITY, .known = false, .value = 0},
    {.name = "a 24-digit power: no time to empty", .tree = "energy-laptop",
     .changes = {{"power_now", "123456789012345678901234"}}, .figure = PELMORA_FIGURE_TIME_TO_EMPTY, .known = false,
     .value = 0, .member = PELMORA_UNKNOWN_TIME},
    // A design voltage of 0 is none: the present voltage converts.
    {.name = "a design voltage of 0", .tree = "acpi-charge", .changes = {{"voltage_min_design", "0"}},
     .figure = PELMORA_FIGURE_REMAINING_CAPACITY, .known = true, .value = 46683},
    {.name = "a design voltage of 0, with no other voltage", .tree = "acpi-charge",
     .changes = {{"voltage_min_design", "0"}, {"voltage_now", "-"}}, .figure = PELMORA_FIGURE_DESIGN_CAPACITY,
     .known = false, .value = 0},
    // 150 % is no percentage: unknown, never shown as 150 %.
    {.name = "a capacity above 100 on a percent-only battery", .tree = "percent-only", .changes = {{"capacity", "150"}},
     .figure = PELMORA_FIGURE_REMAINING_CAPACITY, .known = false, .value = 0},
    {.name = "a capacity above 100: no charge", .tree = "percent-only", .changes = {{"capacity", "150"}},
     .figure = PELMORA_FIGURE_CHARGE, .known = false, .value = 0, .member = PELMORA_UNKNOWN_PERCENTAGE},
    // More charge than full: nothing left to charge.
    {.name = "a charge above full: time to full 0", .tree = "charge-laptop", .changes = {{"charge_now", "4100000"}},
     .figure = PELMORA_FIGURE_TIME_TO_FULL, .known = true, .value = 0},
    // A measured current past an int is none (nor does the rate know one).
    {.name = "a measured current past an int", .tree = "charge-laptop",
     .changes = {{"current_now", "9223372036854775807"}}, .figure = PELMORA_FIGURE_MEASURED_CURRENT, .known = false,
     .value = 0},
    {.name = "the most negative current", .tree = "charge-laptop", .changes = {{"current_now", "-9223372036854775808"}},
     .figure = PELMORA_FIGURE_MEASURED_CURRENT, .known = false, .value = 0},
    // Health in the battery's own unit too: 2896000 of 3620000 µAh is 80 %,
    // where whole mWh at 15.2 V give 79.
    {.name = "health in µAh", .tree = "acpi-charge",
     .changes = {{"charge_full", "2896000"}, {"charge_full_design", "3620000"}}, .figure = PELMORA_FIGURE_HEALTH,
     .known = true, .value = 80},
    // 42949673 mWh over 1 mWh is 4294967300 %: past an unsigned int.
    {.name = "a health that wraps", .tree = "energy-laptop",
     .changes = {{"energy_full_design", "1000"}, {"energy_full", "42949673000"}}, .figure = PELMORA_FIGURE_HEALTH,
     .known = false, .value = 0},
};

// What the member gives for the same figure; none where no member does.
std::optional<std::int64_t> member_value(CPelmora& battery, unsigned figure)
{
    switch (figure) {
    case PELMORA_FIGURE_CURRENT: return battery.GetCurrent(1);
    case PELMORA_FIGURE_TEMPERATURE: return battery.GetTemperature(1);
    case PELMORA_FIGURE_RATE: return battery.GetRate(1);
    case PELMORA_FIGURE_TIME_TO_EMPTY: return battery.GetRemaningTime();
    case PELMORA_FIGURE_CHARGE: return battery.GetTotalRemaingPercentage();
    default: return std::nullopt;
    }
}

std::int64_t reading_value(const PelmoraBatteryReading& r, unsigned figure)
{
    switch (figure) {
    case PELMORA_FIGURE_CURRENT: return r.current_ma;
    case PELMORA_FIGURE_TEMPERATURE: return r.temperature_dc;
    case PELMORA_FIGURE_RATE: return r.rate_mw;
    case PELMORA_FIGURE_TIME_TO_FULL: return r.time_to_full_s;
    case PELMORA_FIGURE_TIME_TO_EMPTY: return r.time_to_empty_s;
    case PELMORA_FIGURE_CHARGE: return r.charge_percent;
    case PELMORA_FIGURE_HEALTH: return r.health_percent;
    case PELMORA_FIGURE_STATE: return r.state;
    case PELMORA_FIGURE_MEASURED_CURRENT: return r.current_ma;
    case PELMORA_FIGURE_REMAINING_CAPACITY: return r.remaining_capacity;
    case PELMORA_FIGURE_DESIGN_CAPACITY: return r.design_capacity;
    default: return -1;
    }
}

TEST_F(ReadingsTest, DerivedAndOutOfRangeFigures)
{
    for (const DerivedCase& c : kDerived) {
        SCOPED_TRACE(c.name);
        FixtureTree tree(c.tree);
        // Applied before the first reading, in the order given; "-" takes the attribute away,
        // which differs from setting it to 0.
        for (const auto& [attribute, value] : c.changes) {
            if (value == "-") tree.remove("BAT0", attribute);
            else tree.set("BAT0", attribute, value);
        }
        use(tree);
        PelmoraBatteryReading r = fresh();
        ASSERT_EQ(PelmoraReadBatteries(&r, 1), 1);
        EXPECT_EQ((r.known & c.figure) != 0, c.known);
        EXPECT_EQ(r.known & r.failed, 0U);
        // Checked for unknown figures as well, so a wrapped or out-of-range number may not stay in
        // the field behind a clear bit.
        EXPECT_EQ(reading_value(r, c.figure), c.known ? c.value : 0) << "a figure that is not known holds 0";
        CPelmora battery;
        // The members need the enumeration first, and member_value relies on there being one
        // battery.
        ASSERT_EQ(battery.EnumBattery(), 1);
        // Compares two optionals: equal if both are empty or both hold the same value, so a row
        // that forgets a member's answer fails.
        EXPECT_EQ(member_value(battery, c.figure), c.member);
        layer_test::reset();
    }
}

// A battery's text as UTF-8 whatever bytes the driver gave: a bad sequence
// becomes U+FFFD for its longest valid start, as Python's decoder and the
// Unicode standard's practice have it, so an overlong form can never pass
// for the character it spells.
TEST_F(ReadingsTest, BadUtf8BecomesReplacementCharacters)
{
    const char kR[] = "\xEF\xBF\xBD";  // U+FFFD
    const std::string r = kR;
    const struct {
        const char* name;
        std::string bytes, text;
    } cases[] = {
        {"an overlong slash", "A\xC0\xAF" "B", "A" + r + r + "B"},
        {"an overlong three-byte form", "\xE0\x80\xAF", r + r + r},
        {"an overlong four-byte form", "\xF0\x80\x80\xAF", r + r + r + r},
        {"a surrogate", "\xED\xA0\x80", r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"cut short at the end", "x\xE2\x82", "x" + r},
        {"cut short before a letter", "\xE2\x82" "A", r + "A"},
        {"bytes no text has", "\xFF\xFE", r + r},
        {"stray continuations", "\x80\x80", r + r},
        {"the euro sign", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        // The edges of each form's second byte, and of the continuations.
        {"U+0080", "\xC2\x80", "\xC2\x80"},
        {"U+07FF", "\xDF\xBF", "\xDF\xBF"},
        {"U+0800", "\xE0\xA0\x80", "\xE0\xA0\x80"},
        {"U+D7FF", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"U+E000", "\xEE\x80\x80", "\xEE\x80\x80"},
        {"U+10000", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"a continuation past BF", "\xC2\xC0", r + r},
        {"below the E0 form's second byte", "\xE0\x9F\xBF", r + r + r},
        {"beyond the basic plane", "\xF0\x9F\x94\x8B", "\xF0\x9F\x94\x8B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree("energy-laptop");
        tree.set_raw("BAT0", "manufacturer", c.bytes + "\n");
        tree.remove("BAT0", "uevent");
        use(tree);
        PelmoraBatteryReading reading = fresh();
        ASSERT_EQ(PelmoraReadBatteries(&reading, 1), 1);
        EXPECT_NE(reading.known & PELMORA_FIGURE_MANUFACTURER, 0U);
        EXPECT_EQ(std::string(reading.manufacturer), c.text);
        layer_test::reset();
    }
}

TEST_F(ReadingsTest, ArgumentsAndCapacity)
{
    FixtureTree tree("two-batteries");
    use(tree);
    PelmoraBatteryReading readings[3] = {fresh(), fresh(), fresh()};
    EXPECT_EQ(PelmoraReadBatteries(readings, 1), 1);
    EXPECT_EQ(readings[1].known, 0x5A5A5A5AU) << "nothing written past the capacity";
    EXPECT_EQ(PelmoraReadBatteries(readings, 3), 2);
    EXPECT_EQ(PelmoraReadBatteries(readings, 0), 0);
    EXPECT_EQ(PelmoraReadBatteries(nullptr, 2), -1);
    EXPECT_EQ(PelmoraReadBatteries(readings, -1), -1);
    // Too small, misaligned (every reading after the first), or so large the
    // stride would leave the caller's array.
    for (unsigned size : {unsigned{offsetof(PelmoraBatteryReading, capacity_level) - 4},
                          unsigned{sizeof(PelmoraBatteryReading) + 1}, 0x40000000U, 4100U}) {
        SCOPED_TRACE(size);
        readings[0].size = size;
        EXPECT_EQ(PelmoraReadBatteries(readings, 2), -1);
    }
    for (unsigned size : {unsigned{sizeof(PelmoraSystemReading) + 1}, 0x40000000U, 4100U}) {
        SCOPED_TRACE(size);
        PelmoraSystemReading s;
        s.size = size;
        EXPECT_FALSE(PelmoraReadSystem(&s));
    }
    // The first reading sound, the second not: refused, and nothing written.
    readings[0] = fresh();
    readings[1].size = sizeof(PelmoraBatteryReading) + 2;
    EXPECT_EQ(PelmoraReadBatteries(readings, 2), -1);
    EXPECT_EQ(readings[0].known, 0x5A5A5A5AU);
    readings[1].size = sizeof(PelmoraBatteryReading);
    readings[0].size = sizeof(PelmoraBatteryReading);
    layer_test::fail_call(layer_test::Call::ReadingListing, 1, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(PelmoraReadBatteries(readings, 2), -1) << "the batteries cannot be listed";
    EXPECT_EQ(layer_test::open_handles(), 0);
}

// PelmoraBatteryReading as Pelmora 1.0's header declared it (it was the
// same until 1.3 appended the kernel's figures): a host built then.
struct BatteryReading10 {
    unsigned int size, known, failed;
    int slot;
    char name[32];
    char device_name[PELMORA_TEXT_BYTES];
    char manufacturer[PELMORA_TEXT_BYTES];
    char serial_number[PELMORA_TEXT_BYTES];
    char chemistry[5];
    unsigned char manufacture_month, manufacture_day;
    unsigned short manufacture_year;
    int capacity_unit;
    unsigned int design_capacity, full_charge_capacity, remaining_capacity, voltage_mv;
    int rate_mw, current_ma, state;
    unsigned int cycle_count;
    int temperature_dc;
    unsigned int health_percent, charge_percent, time_to_empty_s, time_to_full_s;
};

// A host built against the 1.0 header reads batteries from this version:
// its size is accepted, the fields it has are this version's, nothing is
// written past each of its readings, and no bit of a figure it has no
// field for is set.
TEST_F(ReadingsTest, AnEarlierVersionsRecordReads)
{
    static_assert(sizeof(BatteryReading10) == offsetof(PelmoraBatteryReading, capacity_level),
                  "1.0's record is this one's first part");
    FixtureTree tree("charge-limit");
    use(tree);
    PelmoraBatteryReading now[2] = {fresh(), fresh()};
    ASSERT_EQ(PelmoraReadBatteries(now, 2), 1);
    struct {
        BatteryReading10 readings[2];
        unsigned char after[64];
    } old;
    std::memset(&old, 0x5A, sizeof(old));
    old.readings[0].size = old.readings[1].size = sizeof(BatteryReading10);
    ASSERT_EQ(PelmoraReadBatteries(reinterpret_cast<PelmoraBatteryReading*>(old.readings), 2), 1);
    EXPECT_EQ(old.readings[0].size, sizeof(BatteryReading10));
    // The bits are this version's, but for the figures past the record.
    EXPECT_EQ(old.readings[0].known, now[0].known & 0x001FFFFFu);
    EXPECT_EQ(old.readings[0].failed, now[0].failed & 0x001FFFFFu);
    EXPECT_NE(now[0].known & PELMORA_FIGURE_CHARGE_END, 0u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&old.readings[0]) + 12, reinterpret_cast<const char*>(&now[0]) + 12,
                          sizeof(BatteryReading10) - 12),
              0);
    EXPECT_EQ(old.readings[1].known, 0x5A5A5A5Au) << "the second reading is left alone";
    for (unsigned char byte : old.after) EXPECT_EQ(byte, 0x5A);
    // Two batteries into 1.0 readings: the second is where the host's stride puts it.
    FixtureTree two("two-batteries");
    use(two);
    std::memset(&old, 0x5A, sizeof(old));
    old.readings[0].size = old.readings[1].size = sizeof(BatteryReading10);
    ASSERT_EQ(PelmoraReadBatteries(reinterpret_cast<PelmoraBatteryReading*>(old.readings), 2), 2);
    EXPECT_STREQ(old.readings[1].name, "BAT1");
    EXPECT_EQ(old.readings[1].current_ma, 1500);
    for (unsigned char byte : old.after) EXPECT_EQ(byte, 0x5A);
}

// Every size from 1.0's record to this one's: each appended figure is in a
// bit set only when its field lies wholly within the size, and no byte past
// the size is written.
TEST_F(ReadingsTest, EachSizeGetsTheFiguresItHasRoomFor)
{
    const struct {
        unsigned figure;
        std::size_t end;
    } appended[] = {
        {PELMORA_FIGURE_CAPACITY_LEVEL, offsetof(PelmoraBatteryReading, kernel_health)},
        {PELMORA_FIGURE_KERNEL_HEALTH, offsetof(PelmoraBatteryReading, charge_start_percent)},
        {PELMORA_FIGURE_CHARGE_START, offsetof(PelmoraBatteryReading, charge_end_percent)},
        {PELMORA_FIGURE_CHARGE_END, offsetof(PelmoraBatteryReading, charge_behaviour)},
        {PELMORA_FIGURE_CHARGE_BEHAVIOUR, offsetof(PelmoraBatteryReading, reported_unit)},
        {PELMORA_FIGURE_REPORTED_CHARGE, sizeof(PelmoraBatteryReading)},
        {PELMORA_FIGURE_MEASURED_CURRENT, sizeof(PelmoraBatteryReading)},
    };
    // Every appended figure known.
    FixtureTree tree("charge-limit");
    tree.set("BAT0", "health", "Good");
    tree.set("BAT0", "current_now", "10000");
    use(tree);
    PelmoraBatteryReading whole = fresh();
    ASSERT_EQ(PelmoraReadBatteries(&whole, 1), 1);
    for (const auto& a : appended) ASSERT_NE(whole.known & a.figure, 0U) << std::hex << a.figure;
    for (std::size_t size = offsetof(PelmoraBatteryReading, capacity_level); size <= sizeof(PelmoraBatteryReading);
         size += 4) {
        SCOPED_TRACE(size);
        unsigned char bytes[sizeof(PelmoraBatteryReading) + 16];
        std::memset(bytes, 0x5A, sizeof(bytes));
        PelmoraBatteryReading r;
        std::memset(&r, 0x5A, sizeof(r));
        r.size = static_cast<unsigned>(size);
        std::memcpy(bytes, &r, sizeof(r.size));
        ASSERT_EQ(PelmoraReadBatteries(reinterpret_cast<PelmoraBatteryReading*>(bytes), 1), 1);
        std::memcpy(&r, bytes, sizeof(r));
        unsigned want = whole.known;
        for (const auto& a : appended) {
            if (size < a.end) want &= ~a.figure;
        }
        EXPECT_EQ(r.known, want) << std::hex << (r.known ^ want);
        for (std::size_t at = size; at < sizeof(bytes); ++at) ASSERT_EQ(bytes[at], 0x5A) << at;
    }
}

TEST_F(ReadingsTest, SystemReading)
{
    // What a discharging system with energy figures knows.
    constexpr unsigned kDischarging = PELMORA_FIGURE_AC_LINE | PELMORA_FIGURE_REMAINING_PERCENT |
                                      PELMORA_FIGURE_REMAINING_CAPACITY | PELMORA_FIGURE_FULL_CAPACITY |
                                      PELMORA_FIGURE_RATE | PELMORA_FIGURE_TIME_TO_EMPTY;
    const struct {
        const char* tree;
        unsigned known;
        int ac_line;
        unsigned percent, remaining, to_empty, to_full;
    } cases[] = {
        {.tree = "two-batteries",
         .known = kDischarging,
         .ac_line = 0, .percent = 63, .remaining = 60675, .to_empty = 8667, .to_full = 0},
        // Charging: 22200 of 44400 mWh at 16650 mW, as the battery's own.
        {.tree = "charge-laptop",
         .known = PELMORA_FIGURE_AC_LINE | PELMORA_FIGURE_REMAINING_PERCENT | PELMORA_FIGURE_REMAINING_CAPACITY |
             PELMORA_FIGURE_FULL_CAPACITY | PELMORA_FIGURE_RATE | PELMORA_FIGURE_TIME_TO_FULL,
         .ac_line = 1, .percent = 50, .remaining = 22200, .to_empty = 0, .to_full = 4800},
        // The percent in the batteries' own unit: 2896000 of 3620000 µAh is
        // 80 % (whole mWh gave 79), 3072000 of 4800000 is 64 (not 63).
        {.tree = "acpi-charge",
         .known = kDischarging,
         .ac_line = 0, .percent = 80, .remaining = 44019, .to_empty = 13900, .to_full = 0},
        {.tree = "fuel-gauge",
         .known = kDischarging,
         .ac_line = 0, .percent = 64, .remaining = 11827, .to_empty = 26330, .to_full = 0},
        // No battery: no percentage, no total capacity, no time.
        {.tree = "no-battery", .known = PELMORA_FIGURE_AC_LINE, .ac_line = 1, .percent = 0, .remaining = 0,
         .to_empty = 0, .to_full = 0},
        // A percent-only battery knows no energy: the total is unknown.
        // Nor a rate: the system's rate is that of the batteries whose energy
        // it sums.
        {.tree = "percent-only", .known = PELMORA_FIGURE_AC_LINE | PELMORA_FIGURE_REMAINING_PERCENT, .ac_line = 0,
         .percent = 75, .remaining = 0, .to_empty = 0, .to_full = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tree);
        FixtureTree tree(c.tree);
        use(tree);
        PelmoraSystemReading s;
        std::memset(&s, 0x5A, sizeof(s));
        s.size = sizeof(s);
        ASSERT_TRUE(PelmoraReadSystem(&s));
        EXPECT_EQ(s.known, c.known) << std::hex << (s.known ^ c.known);
        EXPECT_EQ(s.failed, 0U);
        EXPECT_EQ(s.ac_line, c.ac_line);
        EXPECT_EQ(s.remaining_percent, c.percent);
        EXPECT_EQ(s.remaining_capacity_mwh, c.remaining);
        EXPECT_EQ(s.time_to_empty_s, c.to_empty);
        EXPECT_EQ(s.time_to_full_s, c.to_full);
        layer_test::reset();
    }
    {
        // A battery whose charge figures are of two kinds (energy now, charge
        // full) has no exact sum of its own: the system's percent is the
        // whole mWh of both, 60675 of 96240 (63 %), never the other's alone.
        FixtureTree mixed("two-batteries");
        mixed.remove("BAT0", "energy_full");
        mixed.remove("BAT0", "energy_full_design");
        mixed.set("BAT0", "charge_full", "4500000");
        use(mixed);
        PelmoraSystemReading s;
        s.size = sizeof(s);
        ASSERT_TRUE(PelmoraReadSystem(&s));
        EXPECT_EQ(s.full_capacity_mwh, 96240U);
        EXPECT_EQ(s.remaining_percent, 63U);
        layer_test::reset();
    }
    {
        // Charging, with a full charge of 0: the rate is known, the totals
        // are not, so there is no energy missing to give a time to full.
        FixtureTree charging("charge-laptop");
        charging.set("BAT0", "charge_full", "0");
        use(charging);
        PelmoraSystemReading s;
        s.size = sizeof(s);
        ASSERT_TRUE(PelmoraReadSystem(&s));
        EXPECT_EQ(s.known & (PELMORA_FIGURE_RATE | PELMORA_FIGURE_FULL_CAPACITY | PELMORA_FIGURE_TIME_TO_FULL),
                  PELMORA_FIGURE_RATE);
        layer_test::reset();
    }
    FixtureTree tree("two-batteries");
    use(tree);
    PelmoraSystemReading s;
    s.size = sizeof(s);
    layer_test::fail_call(layer_test::Call::GetSystemPowerStatus, 1, ERROR_GEN_FAILURE);
    ASSERT_TRUE(PelmoraReadSystem(&s)) << "the battery-state report still answers";
    EXPECT_EQ(s.failed, PELMORA_FIGURE_AC_LINE | PELMORA_FIGURE_REMAINING_PERCENT);
    EXPECT_EQ(s.remaining_capacity_mwh, 60675U);
    layer_test::fail_call(layer_test::Call::GetSystemPowerStatus, 1, ERROR_GEN_FAILURE);
    layer_test::fail_call(layer_test::Call::CallNtPowerInformation, 1, static_cast<std::uint32_t>(STATUS_ACCESS_DENIED));
    EXPECT_FALSE(PelmoraReadSystem(&s));
    EXPECT_FALSE(PelmoraReadSystem(nullptr));
    s.size = 4;
    EXPECT_FALSE(PelmoraReadSystem(&s));
}

}  // namespace
