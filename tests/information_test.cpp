// What the driver's information request says about each battery.
#include <climits>
#include <cstring>

#include "support/layer_test.h"

namespace {

// Checks that design data read from a fixture tree comes back through CPelmora's getters, and
// through the free functions, in the expected units and byte layout. A test points the layer at a
// tree and enumerates before it queries, because a query for a battery not yet found fails at its
// tag request. Later edits to the tree show up in the next query without another enumeration. Two
// shared logs serve as evidence beside the returned values: the count of DeviceIoControl calls
// shows how far a query got, and the traces show which step reported a failure.
class InformationTest : public LayerTest {
protected:
    // A running total that includes enumeration's own requests, so callers take a reading
    // beforehand and compare the difference.
    int requests() const { return layer_test::calls(layer_test::Call::DeviceIoControl); }
};

// UTF-16LE with its terminating zero, as the driver writes a text.
std::string utf16(const std::string& ascii)
{
    std::string out;
    // A zero high byte is right for ASCII only; other characters need their UTF-16 bytes spelled
    // out, as TextBuffers does.
    for (char c : ascii) out += {c, '\0'};
    return out + std::string(2, '\0');
}

// Expected answers for one tree: capacities in mWh, temperature in whole degrees Celsius, date as
// YYYYMMDD. Zero in the last two stands for not reported.
struct Figures {
    const char* tree;
    unsigned design, full, cycles;
    // The comparison reads five bytes whatever the text's length, so a three-letter name needs an
    // explicit \0 before the literal's own terminator.
    const char* chemistry;  // five bytes
    unsigned temperature, date;
    const char *maker, *serial, *model;
};

// The charge figures show the conversion: 4400 mAh at 11.1 V is 48840 mWh, whereas 12.3 V would
// give 54120.
const Figures kBatteries[] = {
    // µWh figures; no temperature or manufacture date reported.
    {.tree = "energy-laptop", .design = 57000, .full = 51300, .cycles = 187, .chemistry = "LION", .temperature = 0,
     .date = 0, .maker = "SMP", .serial = "3412", .model = "5B10W13930"},
    // µAh figures at the design voltage of 11.1 V, not the present 12.3 V.
    {.tree = "charge-laptop", .design = 48840, .full = 44400, .cycles = 0, .chemistry = "LiP\0", .temperature = 31,
     .date = 20210307, .maker = "Celxpert", .serial = "A00042", .model = "DELL 7FHHV"},
};

TEST_F(InformationTest, EveryFigureOfEnergyAndChargeReportingBatteries)
{
    for (const Figures& f : kBatteries) {
        SCOPED_TRACE(f.tree);
        FixtureTree tree(f.tree);
        use(tree);
        clear_traces();
        CPelmora battery;
        ASSERT_EQ(battery.EnumBattery(), 1);
        // Taken after EnumBattery so that only the getters' requests are counted.
        const int before = requests();
        EXPECT_EQ(battery.GetDesignCapacity(1), f.design);
        EXPECT_EQ(battery.GetMaximunCapacity(1), f.full);
        EXPECT_EQ(battery.GetCycleCount(1), f.cycles);
        EXPECT_EQ(battery.GetTemperature(1), f.temperature);
        EXPECT_EQ(battery.GetManufactureDate(1), f.date);
        char chemistry[6];
        // A filler that no expected chemistry contains, so a write to the sixth byte would show.
        std::memset(chemistry, 0x23, sizeof(chemistry));
        EXPECT_TRUE(battery.GetChemistry(1, chemistry));
        EXPECT_EQ(std::string(chemistry, 5), std::string(f.chemistry, 5));
        EXPECT_EQ(chemistry[5], 0x23) << "exactly five bytes are written";
        char text[64];
        ASSERT_TRUE(battery.GetManufactureName(1, text, sizeof(text)));
        // Compared by length, terminator included: the zero high byte of the first character would
        // end a C string comparison there.
        EXPECT_EQ(std::string(text, utf16(f.maker).size()), utf16(f.maker));
        ASSERT_TRUE(battery.GetSerialNumber(1, text, sizeof(text)));
        EXPECT_EQ(std::string(text, utf16(f.serial).size()), utf16(f.serial));
        ASSERT_TRUE(battery.GetDeviceName(1, text, sizeof(text)));
        EXPECT_EQ(std::string(text, utf16(f.model).size()), utf16(f.model));
        // A fresh tag and one information request for each of the nine.
        EXPECT_EQ(requests() - before, 18);
        // The constructor's line alone means none of the nine queries traced a failure.
        EXPECT_TRUE(traces() == Lines{"new CPelmora"});
    }
}

TEST_F(InformationTest, ConversionsOfTemperatureAndDate)
{
    FixtureTree tree("charge-laptop");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 1);
    // The file holds tenths of a degree Celsius, and the driver's figure is tenths of a kelvin,
    // offset by 2732. So -2733 gives -1, just below the range, and 4294964564 gives 2^32, just
    // above 32 bits. Degrees below zero come back wrapped in the unsigned result, and 0 means
    // either freezing point or unknown.
    const struct {
        const char* temp;
        unsigned celsius;
    } temperatures[] = {{"250", 25}, {"-50", static_cast<unsigned>(-5)}, {"0", 0}, {"-400", static_cast<unsigned>(-40)},
                        // Beyond what tenths of a kelvin can carry, down to
                        // a sum that would pass 64 bits: unknown.
                        {"-2733", 0}, {"4294964564", 0}, {"9223372036854775807", 0}};
    for (const auto& t : temperatures) {
        SCOPED_TRACE(t.temp);
        tree.set("BAT0", "temp", t.temp);
        EXPECT_EQ(battery.GetTemperature(1), t.celsius);
    }
    tree.remove("BAT0", "temp");
    EXPECT_EQ(battery.GetTemperature(1), 0U);

    // Only a calendar date with a four-digit year reads as YYYYMMDD.
    const struct {
        // February 29 covers the century rule: 2000 divides by 400 and is a leap year, 1900 does
        // not and is refused. 65535 fits 16 bits but has five digits.
        const char *year, *month, *day;
        unsigned date;
    } dates[] = {{"2021", "3", "7", 20210307U}, {"2024", "2", "29", 20240229U}, {"2000", "2", "29", 20000229U},
                 {"2023", "2", "29", 0}, {"1900", "2", "29", 0}, {"2021", "2", "31", 0}, {"2021", "4", "31", 0},
                 {"2021", "13", "1", 0}, {"2021", "0", "1", 0}, {"2021", "1", "0", 0}, {"65535", "1", "1", 0},
                 {"12021", "3", "7", 0}};
    for (const auto& d : dates) {
        SCOPED_TRACE(std::string(d.year) + "-" + d.month + "-" + d.day);
        tree.set("BAT0", "manufacture_year", d.year);
        tree.set("BAT0", "manufacture_month", d.month);
        tree.set("BAT0", "manufacture_day", d.day);
        EXPECT_EQ(battery.GetManufactureDate(1), d.date);
    }
}

TEST_F(InformationTest, ChemistryNamesAndUnknownFigures)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 1);
    // Li-ion is renamed to LION while NiMH and LiFe pass unchanged. An unknown technology still
    // succeeds, with five zero bytes.
    const struct {
        const char* technology;
        const char* chemistry;
    } names[] = {{"NiMH", "NiMH"}, {"LiFe", "LiFe"}, {"Unknown", "\0\0\0\0"}, {"Li-ion", "LION"}};
    for (const auto& n : names) {
        SCOPED_TRACE(n.technology);
        tree.set("BAT0", "technology", n.technology);
        char chemistry[5];
        ASSERT_TRUE(battery.GetChemistry(1, chemistry));
        EXPECT_EQ(std::memcmp(chemistry, n.chemistry, 5), 0);
    }
    // Figures the battery does not report are the driver's unknown marker.
    tree.remove("BAT0", "energy_full_design");
    // energy_now is still present here, so the battery keeps reporting in mWh and the missing
    // capacities are unknown rather than percentages.
    tree.remove("BAT0", "energy_full");
    EXPECT_EQ(battery.GetDesignCapacity(1), PELMORA_UNKNOWN_CAPACITY);
    EXPECT_EQ(battery.GetMaximunCapacity(1), PELMORA_UNKNOWN_CAPACITY);
    // A negative count is reported as 0, the same answer a failed query gives.
    tree.set("BAT0", "cycle_count", "-1");
    EXPECT_EQ(battery.GetCycleCount(1), 0U);
    tree.remove("BAT0", "energy_now");
    tree.remove("BAT0", "power_now");
    // Only a percentage left: a relative battery, capacities out of 100.
    EXPECT_EQ(battery.GetDesignCapacity(1), 100U);
    EXPECT_EQ(battery.GetMaximunCapacity(1), 100U);
    // 75 agrees with the fixture's energy figures: 38475 of 51300 mWh.
    EXPECT_EQ(battery.GetRemainingCapacity(1), 75U);
}

TEST_F(InformationTest, TextBuffers)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 1);
    const std::string maker = utf16("SMP");  // 8 bytes
    // Size 8 holds the text and its terminator exactly. Sizes 7 and 0 still cost both requests
    // before failing, while a negative size is refused before any request is sent.
    const struct {
        int size;
        bool result;
        int requests;
    } cases[] = {
        {8, true, 2}, {7, false, 2}, {0, false, 2}, {-1, false, 0}, {INT_MIN, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        char buffer[16];
        std::memset(buffer, 0x23, sizeof(buffer));
        const int before = requests();
        EXPECT_EQ(battery.GetManufactureName(1, buffer, c.size), c.result);
        EXPECT_EQ(requests() - before, c.requests);
        const std::string written(buffer, sizeof(buffer));
        // A failed call leaves the whole buffer untouched, with no truncated text; a successful
        // one writes 8 bytes and leaves the other 8.
        EXPECT_EQ(written, c.result ? maker + std::string(8, 0x23) : std::string(16, 0x23));
    }
    const int before = requests();
    EXPECT_FALSE(battery.GetSerialNumber(1, nullptr, 64));
    EXPECT_FALSE(battery.GetChemistry(1, nullptr));
    // Null buffers are refused before the driver is asked.
    EXPECT_EQ(requests(), before);

    char buffer[64];
    tree.remove("BAT0", "serial_number");
    EXPECT_FALSE(battery.GetSerialNumber(1, buffer, sizeof(buffer)));
    tree.set("BAT0", "model_name", "");
    EXPECT_FALSE(battery.GetDeviceName(1, buffer, sizeof(buffer)));
    // A bad UTF-8 byte becomes U+FFFD; "é" and a character beyond the
    // basic plane survive as UTF-16.
    tree.set_raw("BAT0", "manufacturer", "A\xff\xc3\xa9\xf0\x9f\x94\x8b\n");
    ASSERT_TRUE(battery.GetManufactureName(1, buffer, sizeof(buffer)));
    // The explicit length keeps the embedded zeros. The last character takes a surrogate pair,
    // D83D DD0B, low byte first, and the file's newline is dropped before the terminator.
    EXPECT_EQ(std::string(buffer, 12), std::string("A\0\xfd\xff\xe9\0\x3d\xd8\x0b\xdd\0\0", 12));
    EXPECT_TRUE(traces() == Lines{"new CPelmora"});
}

TEST_F(InformationTest, ChemistryTracesWhichRequestFailed)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 1);
    clear_traces();
    char chemistry[5];
    EXPECT_FALSE(battery.GetChemistry(2, chemistry));
    EXPECT_EQ(traces(), Lines{"IOCTL_BATTERY_QUERY_TAG failed\n"});
    clear_traces();
    // The second request is the information one, since the tag request comes first; failing it
    // separates the two traces.
    layer_test::fail_call(layer_test::Call::DeviceIoControl, 2, ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(battery.GetChemistry(1, chemistry));
    EXPECT_EQ(traces(), Lines{"IOCTL_BATTERY_QUERY_INFORMATION failed\n"});
}

TEST_F(InformationTest, MissingSecondBatteryFailsEveryQuery)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 1);
    char text[64];
    const int before = requests();
    // A failed query answers 0, distinct from PELMORA_UNKNOWN_CAPACITY, which a battery that is
    // present gives for a missing figure.
    EXPECT_EQ(battery.GetDesignCapacity(2), 0U);
    EXPECT_EQ(battery.GetMaximunCapacity(2), 0U);
    EXPECT_EQ(battery.GetCycleCount(2), 0U);
    EXPECT_EQ(battery.GetTemperature(2), 0U);
    EXPECT_EQ(battery.GetManufactureDate(2), 0U);
    EXPECT_FALSE(battery.GetManufactureName(2, text, sizeof(text)));
    EXPECT_FALSE(battery.GetSerialNumber(2, text, sizeof(text)));
    EXPECT_FALSE(battery.GetDeviceName(2, text, sizeof(text)));
    // Each stops at its failed tag request.
    EXPECT_EQ(requests() - before, 8);
}

TEST_F(InformationTest, OnlySecondValidStillQueriesTheFirstForOtherNumbers)
{
    FixtureTree tree("second-slot-only");
    use(tree);
    CPelmora battery;
    // Takes the place of EnumBattery here: the second slot answers afterwards without a separate
    // enumeration.
    ASSERT_TRUE(battery.Only2ndBatt());
    EXPECT_EQ(battery.GetDesignCapacity(2), 57000U);
    // Numbers 0 and 3 go to the first slot like 1, and that slot is empty.
    for (int number : {0, 1, 3}) EXPECT_EQ(battery.GetDesignCapacity(number), 0U) << number;
}

TEST_F(InformationTest, FlatFunctionsNeedAnEnumeration)
{
    FixtureTree tree("charge-laptop");
    use(tree);
    char buffer[64];
    EXPECT_FALSE(GetManufactureName(1, nullptr, 64));
    EXPECT_EQ(traces(), Lines{"new CPelmora"});
    EXPECT_FALSE(GetChemistry(1, buffer));
    // One constructor line after two calls: the free functions share a single object, created on
    // first use even when the call itself is refused.
    EXPECT_EQ(traces(), (Lines{"new CPelmora", "IOCTL_BATTERY_QUERY_TAG failed\n"}));
    ASSERT_EQ(EnumBattery(), 1);
    EXPECT_TRUE(GetChemistry(1, buffer));
    EXPECT_STREQ(buffer, "LiP");
    // Number 3 is answered by the first battery, not rejected.
    EXPECT_TRUE(GetManufactureName(3, buffer, sizeof(buffer)));
    EXPECT_EQ(std::string(buffer, 18), utf16("Celxpert"));
    // Eight characters and the terminator need 18 bytes, so 17 is one short.
    EXPECT_FALSE(GetManufactureName(1, buffer, 17));
}

}  // namespace
