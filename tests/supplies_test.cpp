// Every power supply in one call: what each entry is and its figures as the
// kernel gives them, the system's batteries in their slots, the record
// handed out as the readings are.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/layer_test.h"

namespace {

// Reads whole fixture trees through PelmoraReadSupplies and compares the records entry by entry.
// read_all() prepares the buffer and hands back what was found, and expect_supply() holds one
// record against an Expected row. The remaining tests cover slot numbers, figures and texts that
// fail on their own, the rules for the caller's buffer, and a tree that changes or cannot be
// listed. A tree has to be put in use before reading, and each record's size has to be set before
// the call.
class SuppliesTest : public LayerTest {};

// Room for 16 records. The call returns how many supplies exist and not how many it wrote, so a
// fixture tree must not hold more than that.
std::vector<PelmoraSupplyReading> read_all(int expected_at_least = 0)
{
    std::vector<PelmoraSupplyReading> out(16);
    for (PelmoraSupplyReading& r : out) {
        // The fill makes a field the call forgot show up as junk instead of a plausible zero. The
        // size goes in afterwards, since the fill would overwrite it.
        std::memset(static_cast<void*>(&r), 0x23, sizeof(r));
        r.size = sizeof(r);
    }
    const int count = PelmoraReadSupplies(out.data(), static_cast<int>(out.size()));
    // With the default of 0 this still catches the failure value, -1. It cannot be an ASSERT,
    // which needs a function returning void.
    EXPECT_GE(count, expected_at_least);
    // A failure becomes an empty list; cast directly, -1 would ask for an enormous one.
    out.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
    return out;
}

// The defaults are what a field must hold when its figure is not known, so a row names only what
// its supply reports.
struct Expected {
    const char* name;
    int kind;
    // One bit per figure that was read, which tells a real 0 from a missing one: AC has the online
    // bit with online at 0, a supply that is known to be off line.
    unsigned known;
    int scope = PELMORA_SCOPE_SYSTEM;
    // 1 or 2 for a system battery, 0 for any other supply, including the battery of a mouse or
    // pen.
    int slot = 0;
    int usb_type = PELMORA_USB_UNKNOWN;
    int online = 0, present = 0;
    const char* model = "";
    const char* manufacturer = "";
    const char* serial_number = "";
    unsigned percent = 0;
    int capacity_level = PELMORA_LEVEL_UNKNOWN;
    int state = PELMORA_STATE_UNKNOWN;
    // Microvolts and microamperes, unlike the per-battery calls, which give mV and mA: 11820000
    // here is 11820 there.
    int voltage_uv = 0, current_ua = 0, voltage_max_uv = 0, current_max_ua = 0;
};

// Part of each row's mask below: scope is expected to be known for mains, batteries, UPS and USB
// alike.
constexpr unsigned kScope = PELMORA_SUPPLY_SCOPE;

void expect_supply(const PelmoraSupplyReading& r, const Expected& e)
{
    SCOPED_TRACE(e.name);
    EXPECT_STREQ(r.name, e.name);
    EXPECT_EQ(r.size, sizeof(r));
    EXPECT_EQ(r.kind, e.kind);
    // The whole mask is compared, so a bit too many fails as well as one missing.
    EXPECT_EQ(r.known, e.known) << std::hex << r.known;
    EXPECT_EQ(r.failed, 0U) << std::hex << r.failed;
    EXPECT_EQ(r.scope, e.scope);
    EXPECT_EQ(r.slot, e.slot);
    EXPECT_EQ(r.usb_type, e.usb_type);
    EXPECT_EQ(r.online, e.online);
    EXPECT_EQ(r.present, e.present);
    EXPECT_STREQ(r.model, e.model);
    EXPECT_STREQ(r.manufacturer, e.manufacturer);
    EXPECT_STREQ(r.serial_number, e.serial_number);
    EXPECT_EQ(r.percent, e.percent);
    EXPECT_EQ(r.capacity_level, e.capacity_level);
    EXPECT_EQ(r.state, e.state);
    EXPECT_EQ(r.voltage_uv, e.voltage_uv);
    EXPECT_EQ(r.current_ua, e.current_ua);
    EXPECT_EQ(r.voltage_max_uv, e.voltage_max_uv);
    EXPECT_EQ(r.current_max_ua, e.current_max_ua);
}

TEST_F(SuppliesTest, EverySupplyOfTheTreeWithItsFigures)
{
    FixtureTree tree("peripherals");
    use(tree);
    // In the order of the names by byte value, which the comparison by index relies on: "hid-"
    // comes before "hidp".
    const Expected expected[] = {
        {.name = "AC", .kind = PELMORA_KIND_MAINS, .known = kScope | PELMORA_SUPPLY_ONLINE},
        {.name = "BAT0",
         .kind = PELMORA_KIND_BATTERY,
         .known = kScope | PELMORA_SUPPLY_PRESENT | PELMORA_SUPPLY_MODEL | PELMORA_SUPPLY_MANUFACTURER |
                  PELMORA_SUPPLY_SERIAL_NUMBER | PELMORA_SUPPLY_PERCENT | PELMORA_SUPPLY_CAPACITY_LEVEL |
                  PELMORA_SUPPLY_STATE | PELMORA_SUPPLY_VOLTAGE,
         .slot = 1,
         .present = 1,
         .model = "5B10W13930",
         .manufacturer = "SMP",
         .serial_number = "3412",
         .percent = 75,
         .capacity_level = PELMORA_LEVEL_NORMAL,
         .state = PELMORA_STATE_CHARGING,
         .voltage_uv = 11820000},
        {.name = "gpio-charger",
         .kind = PELMORA_KIND_UPS,
         .known = kScope | PELMORA_SUPPLY_ONLINE | PELMORA_SUPPLY_STATE,
         .online = 1,
         .state = PELMORA_STATE_DISCHARGING},
        {.name = "hid-0018:056A:5193.0001-battery",
         .kind = PELMORA_KIND_BATTERY,
         .known = kScope | PELMORA_SUPPLY_ONLINE | PELMORA_SUPPLY_PRESENT | PELMORA_SUPPLY_MODEL |
                  PELMORA_SUPPLY_PERCENT | PELMORA_SUPPLY_STATE,
         .scope = PELMORA_SCOPE_DEVICE,
         .online = 1,
         .present = 1,
         .model = "Wacom HID 5193 Pen",
         .percent = 40,
         .state = PELMORA_STATE_DISCHARGING},
        {.name = "hidpp_battery_1",
         .kind = PELMORA_KIND_BATTERY,
         .known = kScope | PELMORA_SUPPLY_ONLINE | PELMORA_SUPPLY_MODEL | PELMORA_SUPPLY_MANUFACTURER |
                  PELMORA_SUPPLY_SERIAL_NUMBER | PELMORA_SUPPLY_PERCENT | PELMORA_SUPPLY_CAPACITY_LEVEL |
                  PELMORA_SUPPLY_STATE | PELMORA_SUPPLY_VOLTAGE,
         .scope = PELMORA_SCOPE_DEVICE,
         .online = 1,
         .model = "MX Master 3",
         .manufacturer = "Logitech",
         .serial_number = "4082-96-11-2f",
         .percent = 5,
         .capacity_level = PELMORA_LEVEL_CRITICAL,
         .state = PELMORA_STATE_DISCHARGING,
         .voltage_uv = 3512000},
        {.name = "ucsi-source-psy-USBC000:001",
         .kind = PELMORA_KIND_USB,
         .known = kScope | PELMORA_SUPPLY_USB_TYPE | PELMORA_SUPPLY_ONLINE | PELMORA_SUPPLY_VOLTAGE |
                  PELMORA_SUPPLY_CURRENT | PELMORA_SUPPLY_VOLTAGE_MAX | PELMORA_SUPPLY_CURRENT_MAX,
         .usb_type = PELMORA_USB_PD,
         .online = 1,
         .voltage_uv = 20000000,
         .current_ua = 3000000,
         .voltage_max_uv = 20000000,
         .current_max_ua = 3250000},
    };
    // Each supply can be read from its uevent record or from one file per figure, and both must
    // give the same result. The records' pass has to come first, because the second one deletes
    // them from the tree.
    for (const bool record : {true, false}) {
        SCOPED_TRACE(record ? "from the records" : "from the files");
        if (!record) {
            for (const Expected& e : expected) tree.remove(e.name, "uevent");
        }
        const auto supplies = read_all();
        // Must stop the test on a mismatch, as the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(supplies.size(), std::size(expected));
        for (std::size_t i = 0; i < supplies.size(); ++i) expect_supply(supplies[i], expected[i]);
    }
}

// The slots PelmoraReadBatteries gives, an empty bay's too; a type of the
// older drivers' (USB_C) names its USB type.
TEST_F(SuppliesTest, SystemBatteriesKeepTheirSlots)
{
    // A battery keeps the number of its bay whatever the other bay holds, so BAT1 is 2 in both
    // two-bay trees.
    const struct {
        const char* tree;
        std::vector<std::pair<std::string, int>> slots;
    } rows[] = {
        {"two-batteries", {{"AC", 0}, {"BAT0", 1}, {"BAT1", 2}}},
        {"second-slot-only", {{"AC", 0}, {"BAT0", 1}, {"BAT1", 2}}},
        {"energy-laptop", {{"AC", 0}, {"BAT0", 1}, {"hidpp_battery_0", 0}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tree);
        FixtureTree tree(row.tree);
        use(tree);
        const auto supplies = read_all();
        ASSERT_EQ(supplies.size(), row.slots.size());
        for (std::size_t i = 0; i < supplies.size(); ++i) {
            EXPECT_EQ(supplies[i].name, row.slots[i].first);
            EXPECT_EQ(supplies[i].slot, row.slots[i].second) << supplies[i].name;
        }
        PelmoraBatteryReading readings[2];
        // PelmoraReadBatteries also expects the size to be set in each record beforehand.
        for (PelmoraBatteryReading& r : readings) r.size = sizeof(r);
        const int count = PelmoraReadBatteries(readings, 2);
        for (int i = 0; i < count; ++i) {
            bool found = false;
            // Name and slot must agree in one and the same supply, so that a caller can match the
            // records of the two calls.
            for (const auto& s : supplies) found |= s.slot == readings[i].slot && std::strcmp(s.name, readings[i].name) == 0;
            EXPECT_TRUE(found) << readings[i].name;
        }
        layer_test::reset();
    }
    FixtureTree tree("no-battery");
    // With the usb_type file gone, the type alone has to yield both the general kind, USB, and the
    // finer USB type.
    tree.set("ucsi-source-psy-USBC000:001", "type", "USB_C");
    tree.remove("ucsi-source-psy-USBC000:001", "usb_type");
    use(tree);
    const auto supplies = read_all();
    ASSERT_EQ(supplies.size(), 2U);
    EXPECT_EQ(supplies[1].kind, PELMORA_KIND_USB);
    EXPECT_EQ(supplies[1].usb_type, PELMORA_USB_C);
    EXPECT_NE(supplies[1].known & PELMORA_SUPPLY_USB_TYPE, 0U);
}

// A figure the driver cannot read is failed, never unknown; the others stand.
TEST_F(SuppliesTest, FigureThatCannotBeReadIsFailed)
{
    FixtureTree tree("peripherals");
    // Without its record the mouse's model has to come from the model_name file, the one that is
    // made to fail. BAT0 keeps its record and so does not need that file.
    tree.remove("hidpp_battery_1", "uevent");
    use(tree);
    layer_test::fail_open("model_name", EACCES);
    const auto supplies = read_all();
    ASSERT_EQ(supplies.size(), 6U);
    const PelmoraSupplyReading& mouse = supplies[4];
    EXPECT_STREQ(mouse.name, "hidpp_battery_1");
    // Exactly one bit: the failure must not spread to the supply's other figures.
    EXPECT_EQ(mouse.failed, PELMORA_SUPPLY_MODEL);
    // A figure is either known or failed, not both, and a failed text is left empty.
    EXPECT_EQ(mouse.known & PELMORA_SUPPLY_MODEL, 0U);
    EXPECT_STREQ(mouse.model, "");
    EXPECT_EQ(mouse.percent, 5U);
    EXPECT_EQ(supplies[1].failed, 0U) << "BAT0's record holds its model";
}

// A text as valid UTF-8 with its zero in PELMORA_TEXT_BYTES, else failed.
TEST_F(SuppliesTest, TextsFitTheirFieldOrFail)
{
    // The limit holds for the text after repair. Each bad byte becomes a replacement character of
    // three bytes, so 126 letters and one bad byte, 127 bytes as read, grow to 129 and need 130
    // with the zero, more than the 128 there are. The surrogate's three bytes give three
    // replacements, while the cut sequence, a valid start, gives one. A shown text of "=" stands
    // for the model unchanged.
    const struct {
        const char* name;
        std::string model;
        const char* shown;  // null: failed
    } rows[] = {
        {"127 bytes and the zero", std::string(127, 'm'), "="},
        {"128 bytes", std::string(128, 'm'), nullptr},
        {"a bad byte", "Pen \xFF 2", "Pen \xEF\xBF\xBD 2"},
        {"a cut sequence at the end: one for its valid start", "Pen \xE2\x82", "Pen \xEF\xBF\xBD"},
        {"a surrogate", "\xED\xA0\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
        {"a four-byte character", "\xF0\x9F\x94\x8B", "="},
        {"an overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a three-byte character", "Stift \xE2\x82\xAC", "="},
        {"126 bytes and a byte replaced: 130 with the zero", std::string(126, 'm') + "\xFF", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FixtureTree tree("peripherals");
        // Sends the reading to the model_name file, where the row's bytes are put.
        tree.remove("hid-0018:056A:5193.0001-battery", "uevent");
        tree.set("hid-0018:056A:5193.0001-battery", "model_name", row.model);
        use(tree);
        const auto supplies = read_all(6);
        ASSERT_EQ(supplies.size(), 6U);
        // The pen's place in the order of names, after AC, BAT0 and gpio-charger.
        const PelmoraSupplyReading& pen = supplies[3];
        const bool fits = row.shown != nullptr;
        EXPECT_EQ((pen.known & PELMORA_SUPPLY_MODEL) != 0, fits);
        EXPECT_EQ((pen.failed & PELMORA_SUPPLY_MODEL) != 0, !fits);
        // A text that does not fit comes back empty rather than cut short, so a caller does not
        // mistake a part for the whole.
        EXPECT_EQ(std::string(pen.model), !fits ? "" : std::string(row.shown) == "=" ? row.model : row.shown);
        layer_test::reset();
    }
}

TEST_F(SuppliesTest, RecordsAreHandedOutAsTheReadingsAre)
{
    FixtureTree tree("peripherals");
    use(tree);
    // A null buffer is accepted only together with a capacity of 0; with a capacity of 1, further
    // down, it is refused.
    EXPECT_EQ(PelmoraReadSupplies(nullptr, 0), 6) << "the count alone";
    // Three records, of which the call is told of two: the third is a guard that must keep its
    // fill.
    PelmoraSupplyReading two[3];
    std::memset(static_cast<void*>(two), 0x23, sizeof(two));
    two[0].size = two[1].size = sizeof(PelmoraSupplyReading);
    EXPECT_EQ(PelmoraReadSupplies(two, 2), 6) << "how many there are, beyond the room";
    EXPECT_STREQ(two[1].name, "BAT0");
    const auto* after = reinterpret_cast<const unsigned char*>(&two[2]);
    for (std::size_t i = 0; i < sizeof(two[2]); ++i) ASSERT_EQ(after[i], 0x23) << "written past the room, at " << i;
    const struct {
        const char* name;
        // The size fields of two neighbouring records. The second lies where the first size says
        // it should, since the caller's size is also the distance from one record to the next.
        unsigned first, second;
        int capacity;
    } bad[] = {
        {"a size below the record", sizeof(PelmoraSupplyReading) - 4, sizeof(PelmoraSupplyReading), 2},
        {"a size above 4096", 8192, 8192, 1},
        {"a size not of the alignment", sizeof(PelmoraSupplyReading) + 2, sizeof(PelmoraSupplyReading) + 2, 1},
        {"sizes that differ", sizeof(PelmoraSupplyReading), sizeof(PelmoraSupplyReading) + 4, 2},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.name);
        // Large enough for two records of the biggest size tried, 8192.
        std::vector<unsigned char> room(2 * 8192, 0x23);
        // Sizes put as bytes: a second record at an odd stride is not aligned.
        std::memcpy(room.data(), &row.first, sizeof(row.first));
        std::memcpy(room.data() + row.first, &row.second, sizeof(row.second));
        EXPECT_EQ(PelmoraReadSupplies(reinterpret_cast<PelmoraSupplyReading*>(room.data()), row.capacity), -1);
        // Byte 8 lies behind the four bytes of the first size, so it would change if the record
        // were filled in before the sizes were checked.
        EXPECT_EQ(room[8], 0x23) << "nothing written";
    }
    EXPECT_EQ(PelmoraReadSupplies(nullptr, 1), -1);
    EXPECT_EQ(PelmoraReadSupplies(two, -1), -1);
    // A later version's larger record: this version's fields, the rest kept.
    std::vector<unsigned char> larger(sizeof(PelmoraSupplyReading) + 64, 0x23);
    auto* big = reinterpret_cast<PelmoraSupplyReading*>(larger.data());
    // 64 bytes more than this record, and the call has to accept it.
    big->size = static_cast<unsigned>(larger.size());
    EXPECT_EQ(PelmoraReadSupplies(big, 1), 6);
    EXPECT_STREQ(big->name, "AC");
    // The caller's size must survive the call and not be replaced by the smaller one.
    EXPECT_EQ(big->size, larger.size());
    for (std::size_t i = sizeof(PelmoraSupplyReading); i < larger.size(); ++i) ASSERT_EQ(larger[i], 0x23) << i;
}

// Each call lists the tree afresh: a supply that came is read at once.
TEST_F(SuppliesTest, SupplyThatCameIsListed)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    // Reads once before the change, so that a list remembered from this call would show below as
    // three supplies.
    ASSERT_EQ(read_all().size(), 3U);
    tree.add_entry("ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}, {"scope", "System"}});
    const auto supplies = read_all();
    ASSERT_EQ(supplies.size(), 4U);
    // Last by name, so the three supplies from before keep their places.
    EXPECT_STREQ(supplies[3].name, "ucsi-source-psy-USBC000:001");
    EXPECT_EQ(supplies[3].online, 1);
}

TEST_F(SuppliesTest, TreeThatCannotBeListedFails)
{
    // The UPS's kind from its file, which the process has no descriptor for.
    FixtureTree tree("peripherals");
    // With the record gone, the kind can only come from the type file, whose opening then fails.
    tree.remove("gpio-charger", "uevent");
    use(tree);
    layer_test::fail_open("type", EMFILE);
    PelmoraSupplyReading r;
    r.size = sizeof(r);
    // A kind that cannot be read fails the whole call, unlike a figure, which only sets its bit in
    // failed. That holds although the buffer has room for one record and the UPS is third in the
    // list: its entry still has to be looked at for the count.
    EXPECT_EQ(PelmoraReadSupplies(&r, 1), -1);
}

}  // namespace
