// Finding, opening and confirming battery devices.
#include <cstring>

#include "support/layer_test.h"

namespace {

class DiscoveryTest : public LayerTest {};

struct DiscoveryCase {
    const char* name;
    const char* tree;
    const char* absent;  // an entry whose present reads 0, or null
    int count;
    bool first_valid;
    bool second_valid;
    bool only_second;
};

const DiscoveryCase kDiscoveryCases[] = {
    {.name = "one battery, and a mouse's that is not listed", .tree = "energy-laptop", .count = 1, .first_valid = true,
     .second_valid = false, .only_second = false},
    {.name = "two answering", .tree = "two-batteries", .count = 2, .first_valid = true, .second_valid = true,
     .only_second = false},
    {.name = "only the second answering", .tree = "second-slot-only", .count = 1, .first_valid = false,
     .second_valid = true, .only_second = true},
    {.name = "only the first answering", .tree = "two-batteries", .absent = "BAT1", .count = 1, .first_valid = true,
     .second_valid = false, .only_second = false},
    {.name = "none", .tree = "no-battery", .count = 0, .first_valid = false, .second_valid = false,
     .only_second = false},
};

TEST_F(DiscoveryTest, EnumerationTable)
{
    for (const DiscoveryCase& c : kDiscoveryCases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree(c.tree);
        if (c.absent != nullptr) tree.set(c.absent, "present", "0");
        use(tree);
        CPelmora battery;
        EXPECT_EQ(battery.EnumBattery(), c.count);
        EXPECT_EQ(battery.m_hBattery1 != PELMORA_INVALID_HANDLE, c.first_valid);
        EXPECT_EQ(battery.m_hBattery2 != PELMORA_INVALID_HANDLE, c.second_valid);
        EXPECT_FALSE(battery.m_bOnly2ndBatt) << "EnumBattery leaves the flag alone";
        EXPECT_EQ(battery.Only2ndBatt(), c.only_second);
        EXPECT_EQ(battery.m_nBatteryCount, c.count);
        EXPECT_EQ(layer_test::open_handles(), 2 * c.count) << "each with its private duplicate";
        EXPECT_EQ(layer_test::open_device_sets(), 0);
    }
}

TEST_F(DiscoveryTest, OnlyTheFirstTwoOfThreeAreOpened)
{
    FixtureTree tree("two-batteries");
    tree.copy_entry("BAT1", "BAT10");  // natural order puts it last: BAT0, BAT1, BAT2, BAT10
    tree.copy_entry("BAT0", "BAT2");
    use(tree);
    CPelmora battery;
    EXPECT_EQ(battery.EnumBattery(), 2);
    EXPECT_EQ(layer_test::calls(layer_test::Call::CreateFileA), 2);
    EXPECT_EQ(battery.GetDesignCapacity(1), 57000U);   // BAT0
    EXPECT_EQ(battery.GetDesignCapacity(2), 48840U);   // BAT1
}

// Names equal but for leading zeros ("BAT01", "BAT1") are two entries in a
// fixed order, so a listing finds each where the last one left it and opens
// neither again.
TEST_F(DiscoveryTest, NamesEqualButForLeadingZerosKeepTheirOrder)
{
    FixtureTree tree("two-batteries");
    tree.copy_entry("BAT1", "BAT01");
    use(tree);
    PelmoraBatteryReading readings[2];
    for (PelmoraBatteryReading& r : readings) r.size = sizeof(r);
    ASSERT_EQ(PelmoraReadBatteries(readings, 2), 2);
    EXPECT_STREQ(readings[0].name, "BAT0");
    EXPECT_STREQ(readings[1].name, "BAT01") << "before BAT1";
    const int opens = layer_test::directory_opens();
    ASSERT_EQ(PelmoraReadBatteries(readings, 2), 2);
    EXPECT_EQ(layer_test::directory_opens(), opens) << "each name found in the table: nothing opened again";
    EXPECT_STREQ(readings[1].name, "BAT01");
}

TEST_F(DiscoveryTest, TwentyFourInterfacesFillSixteenSlots)
{
    FixtureTree tree("energy-laptop");
    for (int i = 1; i < 24; ++i) tree.copy_entry("BAT0", "BAT" + std::to_string(i));
    use(tree);
    CPelmora battery;
    EXPECT_EQ(battery.EnumBattery(), 2);
    // The workspace holds sixteen; enumeration stops there.
    EXPECT_EQ(layer_test::calls(layer_test::Call::SetupDiEnumDeviceInterfaces), 16);

    // GetDevicePath writes no more than sixteen paths either: a caller
    // cannot know how many interfaces there are. The slots after them are
    // guarded on the heap, so AddressSanitizer sees a write past the sixteenth.
    std::vector<std::array<char, 256>> buffers(16);
    std::vector<char*> paths(16);
    for (std::size_t i = 0; i < paths.size(); ++i) paths[i] = buffers[i].data();
    int count = -1;
    EXPECT_TRUE(battery.GetDevicePath(&GUID_DEVICE_BATTERY, paths.data(), &count));
    EXPECT_EQ(count, 16);
    EXPECT_STREQ(paths[15], "\\\\?\\power_supply#BAT15#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}");

    // The readings take the first two from the entries themselves, with no
    // interface set and no handle (Windows lists the two into its own two
    // slots).
    const int listed = layer_test::calls(layer_test::Call::SetupDiEnumDeviceInterfaces);
    const int opened = layer_test::calls(layer_test::Call::CreateFileA);
    PelmoraBatteryReading readings[2];
    for (PelmoraBatteryReading& r : readings) r.size = sizeof(r);
    EXPECT_EQ(PelmoraReadBatteries(readings, 2), 2);
    EXPECT_STREQ(readings[1].name, "BAT1");
    EXPECT_EQ(layer_test::calls(layer_test::Call::SetupDiEnumDeviceInterfaces) - listed, 0);
    EXPECT_EQ(layer_test::calls(layer_test::Call::CreateFileA) - opened, 0);
}

// The readings take the batteries enumeration would list: a 199-byte name
// makes a path of 255 bytes, which fits its slot with its zero; one byte
// more and it takes none, and the battery after it is the second.
TEST_F(DiscoveryTest, ReadingsTakeTheSlotsEnumerationWouldList)
{
    const struct {
        std::size_t length;
        const char* second;  // the second reading's name (a long one is not shown)
        int slot;
    } cases[] = {{199, "", 2}, {200, "BAT2", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        FixtureTree tree("energy-laptop");
        tree.copy_entry("BAT0", "BAT1" + std::string(c.length - 4, 'x'));
        tree.copy_entry("BAT0", "BAT2");
        use(tree);
        PelmoraBatteryReading readings[2];
        for (PelmoraBatteryReading& r : readings) r.size = sizeof(r);
        ASSERT_EQ(PelmoraReadBatteries(readings, 2), 2);
        EXPECT_STREQ(readings[1].name, c.second);
        EXPECT_EQ(readings[1].slot, c.slot);
        CPelmora battery;
        EXPECT_EQ(battery.EnumBattery(), 2);
        EXPECT_EQ(battery.GetDesignCapacity(2), readings[1].design_capacity) << "the same battery";
        layer_test::reset();
    }
}

// Names of up to 255 bytes are entries, but a path's slot has 256 bytes: a
// 220-byte name makes a 277-byte path, which takes no slot anywhere, and
// ends nothing: the batteries after it are still found.
TEST_F(DiscoveryTest, PathTooLongForASlotTakesNone)
{
    FixtureTree tree("energy-laptop");
    const std::string long_name = "BAT1" + std::string(216, 'x');
    tree.copy_entry("BAT0", long_name);
    tree.copy_entry("BAT0", "BAT2");
    use(tree);
    CPelmora battery;
    EXPECT_EQ(battery.EnumBattery(), 2);  // BAT0 and BAT2
    EXPECT_EQ(layer_test::calls(layer_test::Call::CreateFileA), 2);
    EXPECT_EQ(battery.GetDesignCapacity(2), 57000U) << "BAT2, after the odd name";
    PelmoraBatteryReading readings[2];
    for (PelmoraBatteryReading& r : readings) r.size = sizeof(r);
    EXPECT_EQ(PelmoraReadBatteries(readings, 2), 2);
    EXPECT_STREQ(readings[1].name, "BAT2");

    // Slots of 256 bytes inside larger blocks: nothing past the 256th byte.
    std::vector<char> big(1024 * 3, 'Z');
    char* paths[] = {big.data(), big.data() + 1024, big.data() + 2048};
    int count = 0;
    EXPECT_TRUE(battery.GetDevicePath(&GUID_DEVICE_BATTERY, paths, &count));
    EXPECT_EQ(count, 2);
    for (char* path : paths) {
        EXPECT_EQ(std::string(path + 256, 1024 - 256), std::string(1024 - 256, 'Z'));
    }
    EXPECT_NE(std::strstr(paths[1], "#BAT2#"), nullptr);
}

// A reading's name has 32 bytes: a longer entry name is never cut, nor
// made up from the slot, where either could be another entry's name.
TEST_F(DiscoveryTest, ANameThatDoesNotFitItsSlotReadsEmpty)
{
    const struct {
        const char* name;
        std::string entry;
        const char* expected;
    } cases[] = {
        {.name = "31 bytes: shown whole", .entry = std::string(31, 'n'), .expected = nullptr},
        {.name = "32 bytes", .entry = std::string(32, 'n'), .expected = ""},
        {.name = "a long one that starts as BAT0 does", .entry = "BAT0" + std::string(60, 'x'), .expected = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree("energy-laptop");
        tree.copy_entry("BAT0", c.entry);
        tree.remove_entry("BAT0");
        use(tree);
        PelmoraBatteryReading reading;
        std::memset(&reading, 0x23, sizeof(reading));
        reading.size = sizeof(reading);
        ASSERT_EQ(PelmoraReadBatteries(&reading, 1), 1);
        EXPECT_EQ(reading.name, std::string(c.expected == nullptr ? c.entry.c_str() : c.expected));
        EXPECT_EQ(reading.design_capacity, 57000U) << "the battery is read all the same";
    }
}

// The bound itself: a 255-byte path and its zero fill a slot, a 256-byte
// one takes none.
TEST_F(DiscoveryTest, PathThatFillsTheSlotWithItsZeroIsTheLongestListed)
{
    FixtureTree tree("energy-laptop");
    constexpr std::size_t kPathAround = sizeof("\\\\?\\power_supply##{72631e54-78a4-11d0-bcf7-00aa00b7b32a}") - 1;
    const std::string fits = "BAT1" + std::string(255 - kPathAround - 4, 'f');
    const std::string over = "BAT2" + std::string(256 - kPathAround - 4, 'o');
    tree.copy_entry("BAT0", fits);
    tree.copy_entry("BAT0", over);
    use(tree);
    CPelmora battery;
    std::vector<char> big(1024 * 3, 'Z');
    char* paths[] = {big.data(), big.data() + 1024, big.data() + 2048};
    int count = 0;
    EXPECT_TRUE(battery.GetDevicePath(&GUID_DEVICE_BATTERY, paths, &count));
    ASSERT_EQ(count, 2);
    bool listed_fits = false;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(std::strstr(paths[i], over.c_str()), nullptr);
        if (std::strstr(paths[i], fits.c_str()) != nullptr) {
            listed_fits = true;
            EXPECT_EQ(std::strlen(paths[i]), 255u);
        }
    }
    EXPECT_TRUE(listed_fits);
    for (char* path : paths) EXPECT_EQ(std::string(path + 256, 1024 - 256), std::string(1024 - 256, 'Z'));
}

TEST_F(DiscoveryTest, GetDevicePathContract)
{
    FixtureTree tree("no-battery");
    use(tree);
    CPelmora battery;
    char buffer[256];
    char* paths[] = {buffer};
    int count = 7;
    EXPECT_TRUE(battery.GetDevicePath(&GUID_DEVICE_BATTERY, paths, &count));
    EXPECT_EQ(count, 0);

    count = 7;
    layer_test::fail_call(layer_test::Call::SetupDiGetClassDevsA, 1, ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(battery.GetDevicePath(&GUID_DEVICE_BATTERY, paths, &count));
    EXPECT_EQ(count, 7);

    EXPECT_FALSE(battery.GetDevicePath(nullptr, nullptr, nullptr));
    EXPECT_FALSE(battery.GetDevicePath(nullptr, paths, &count));
    EXPECT_FALSE(battery.GetDevicePath(&GUID_DEVICE_BATTERY, nullptr, &count));
    EXPECT_FALSE(battery.GetDevicePath(&GUID_DEVICE_BATTERY, paths, nullptr));
    EXPECT_EQ(layer_test::open_device_sets(), 0);
}

TEST_F(DiscoveryTest, OpenDeviceRefusesWhatIsNotABattery)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    CPelmora battery;
    const std::string suffix = "#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}";
    const std::string prefix = "\\\\?\\power_supply#";
    const std::string paths[] = {
        prefix + "BAT9" + suffix,              // no such entry
        prefix + "AC" + suffix,                // a supply, not a battery
        prefix + "hidpp_battery_0" + suffix,   // a mouse's battery
        prefix + ".." + suffix,
        prefix + "BAT0/.." + suffix,
        prefix + "../../etc" + suffix,
        prefix + "BAT0#{72631e54",             // cut off
        prefix + "BAT0" + suffix + "x",        // more after the end
        prefix + suffix,                       // no entry at all
        prefix + std::string(100000, 'B') + suffix,
        tree.root() + "/BAT0/type",            // a file, not a battery
        "/etc/passwd",
        std::string(100000, 'x'),
        "",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path.substr(0, 80));
        EXPECT_EQ(battery.OpenDevice(path.c_str()), PELMORA_INVALID_HANDLE);
    }
    EXPECT_EQ(battery.OpenDevice(nullptr), PELMORA_INVALID_HANDLE);
    HANDLE h = battery.OpenDevice(("\\\\?\\POWER_SUPPLY#BAT0" + suffix).c_str());
    EXPECT_NE(h, PELMORA_INVALID_HANDLE);
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(layer_test::open_handles(), 0);
}

TEST_F(DiscoveryTest, FlatEnumerationUsesTheSharedInstance)
{
    FixtureTree tree("second-slot-only");
    use(tree);
    EXPECT_EQ(EnumBattery(), 1);
    EXPECT_TRUE(Only2ndBatt());
    EXPECT_EQ(traces(), Lines{"new CPelmora"});
}

}  // namespace
