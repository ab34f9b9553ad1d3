// 100,000 mixed calls of the exports while batteries appear, vanish and are
// swapped between calls: every answer is right for the tree at that moment,
// or the documented failure value, and nothing is left behind.
#include <cstring>
#include <random>

#include "support/layer_test.h"

namespace {

// Drives one battery object through 100,000 pseudo-random calls on a tree with up to two battery
// entries, and checks the answers against a small model. The slots array is the model of the tree,
// and write() carries a change from it into the files. The opened_ arrays remember which entry,
// and which incarnation of it, the last enumeration bound to a handle. Each round first works out
// from these whether the addressed battery can answer, then makes a call and compares. The closing
// checks count what is still held, before and after the object and the library are released.
struct Identity {
    const char* serial;
    unsigned design, remaining, cycles;
    const char* chemistry;
    const char* maker;
};

// The two differ in every field, so an answer taken from the wrong battery shows. The makers'
// lengths differ too, so they need 8 and 18 bytes in GetManufactureName.
const Identity kIdentities[] = {
    {.serial = "A-1", .design = 57000, .remaining = 38475, .cycles = 187, .chemistry = "LION", .maker = "SMP"},
    {.serial = "B-2", .design = 48840, .remaining = 22200, .cycles = 3, .chemistry = "NiMH", .maker = "Celxpert"},
};

// What the tree holds now, and what each of the object's handles names.
struct Slot {
    // A vanished entry keeps present as it was; both are set to true when it comes back.
    bool exists = true;
    bool present = true;
    int identity = 0;
    int generation = 0;  // a new directory each time the entry reappears
};

class SoakTest : public LayerTest {
protected:
    void write(int slot)
    {
        const std::string name = "BAT" + std::to_string(slot);
        const Slot& s = slots[slot];
        // The entry itself goes, which is a different case from an entry that stays with "present"
        // at 0.
        if (!s.exists) {
            tree.remove_entry(name);
            return;
        }
        const Identity& id = kIdentities[s.identity];
        // The model's figures are a thousandth of the files' units: a design of 57000 is written
        // as 57000000.
        tree.add_entry(name, {{"type", "Battery"},
                              {"present", s.present ? "1" : "0"},
                              {"status", "Discharging"},
                              {"serial_number", id.serial},
                              {"manufacturer", id.maker},
                              {"technology", std::strcmp(id.chemistry, "LION") == 0 ? "Li-ion" : "NiMH"},
                              {"energy_full_design", std::to_string(id.design * 1000ULL)},
                              {"energy_now", std::to_string(id.remaining * 1000ULL)},
                              {"power_now", "7000000"},
                              {"voltage_now", "10000000"},
                              {"cycle_count", std::to_string(id.cycles)}});
    }

    FixtureTree tree{"no-battery"};
    Slot slots[2];
    // Per handle of the object: the entry it was opened on and that entry's
    // generation then; -1 when the handle is invalid.
    int opened_entry[2] = {-1, -1};
    // Meaningful only while opened_entry for the same handle is not negative.
    int opened_generation[2] = {-1, -1};
};

TEST_F(SoakTest, HundredThousandCallsWhileBatteriesComeAndGo)
{
    use(tree);
    // The stub's answer encodes both arguments, so a later call can prove that they arrived
    // unchanged: battery 2 with index 3 gives 203.
    layer_test::install_battery_control([](LONG battery, LONG index, VARIANT& v) {
        v.vt = VT_I4;
        v.lVal = battery * 100 + index;
        return S_OK;
    });
    write(0);
    slots[1].identity = 1;
    write(1);
    // A fixed seed with plain remainders repeats the same sequence on each run, so the call number
    // in a failure's trace can be reached again.
    std::mt19937 random(20261222);
    CPelmora battery;
    int calls = 0, failures_expected = 0;
    for (; calls < 100000; ++calls) {
        const unsigned roll = random() % 100;
        const int number = static_cast<int>(random() % 4) - 1;  // -1, 0, 1, 2
        // Only 2 names the second handle; -1, 0 and 1 all go to the first.
        const int handle = number == 2 ? 1 : 0;
        // With an invalid handle slot 0 merely keeps the index in range; answers is then false, so
        // its figures are not expected anywhere.
        const Slot& s = slots[opened_entry[handle] < 0 ? 0 : opened_entry[handle]];
        // A changed identity is deliberately no condition here: a handle opened before a swap must
        // answer with the new battery's figures.
        const bool answers = opened_entry[handle] >= 0 && opened_generation[handle] == s.generation && s.exists && s.present;
        const Identity& id = kIdentities[s.identity];
        failures_expected += answers ? 0 : 1;
        SCOPED_TRACE(calls);
        if (roll < 2) {
            // The machine changes: a swap, a removal from the slot, an
            // entry that vanishes or comes back.
            Slot& changed = slots[random() % 2];
            if (!changed.exists) {
                changed.exists = changed.present = true;
                // Handles opened on the earlier directory must stay silent until the next
                // enumeration, even though an entry of the same name exists again.
                ++changed.generation;
            } else if (!changed.present) {
                // The directory was there all along, so the generation stays and an already open
                // handle answers again.
                changed.present = true;
            } else {
                switch (random() % 3) {
                case 0: changed.identity ^= 1; break;
                case 1: changed.present = false; break;
                default: changed.exists = false; break;
                }
            }
            write(static_cast<int>(&changed - slots));
            --calls;  // not a call
        } else if (roll < 14) {
            // Both ways of enumerating must bind the handles alike; the second leaves its count in
            // the member.
            const int count = roll < 10 ? battery.EnumBattery() : (battery.Only2ndBatt(), battery.m_nBatteryCount);
            // Listed entries fill the handles in order; those whose
            // battery answers are kept.
            int expected = 0, listed = 0;
            opened_entry[0] = opened_entry[1] = -1;
            for (int i = 0; i < 2; ++i) {
                if (!slots[i].exists) continue;
                if (slots[i].present) {
                    opened_entry[listed] = i;
                    opened_generation[listed] = slots[i].generation;
                    ++expected;
                }
                // An entry without a battery still uses up a handle. With BAT0 empty and BAT1
                // filled, the count is 1 and the battery is on the second handle; with BAT0 gone
                // altogether, BAT1 takes the first.
                ++listed;
            }
            ASSERT_EQ(count, expected);
        } else if (roll < 30) {
            ASSERT_EQ(battery.GetDesignCapacity(number), answers ? id.design : 0U);
        } else if (roll < 42) {
            ASSERT_EQ(battery.GetRemainingCapacity(number), answers ? id.remaining : 0U);
        } else if (roll < 50) {
            ASSERT_EQ(battery.GetCycleCount(number), answers ? id.cycles : 0U);
        } else if (roll < 58) {
            char chemistry[6] = "#####";
            ASSERT_EQ(battery.GetChemistry(number, chemistry), answers);
            if (answers) ASSERT_STREQ(chemistry, id.chemistry);
        } else if (roll < 66) {
            char text[40];
            std::memset(text, 0x23, sizeof(text));
            // Runs from -4 to 19, so both makers' needs, 8 and 18 bytes, are met on some calls and
            // missed on others.
            const int size = static_cast<int>(random() % 24) - 4;
            const std::size_t needed = (std::strlen(id.maker) + 1) * 2;
            // The sign is tested first, since a negative size would turn into a huge one in the
            // cast.
            const bool fits = size >= 0 && static_cast<std::size_t>(size) >= needed;
            ASSERT_EQ(battery.GetManufactureName(number, text, size), answers && fits);
            // After a refusal the whole buffer must be untouched, otherwise everything behind the
            // text and its two-byte zero.
            for (std::size_t i = answers && fits ? needed : 0; i < sizeof(text); ++i) ASSERT_EQ(text[i], 0x23);
        } else if (roll < 74) {
            // 7000 mW at 10000 mV is 700 mA, positive although the battery discharges.
            ASSERT_EQ(battery.GetCurrent(number), answers ? 700 : 0);
            ASSERT_EQ(battery.GetVoltage(number), answers ? 10000 : 0);
        } else if (roll < 80) {
            // Discharging and "no answer" both read 0, so the prediction plays no part.
            ASSERT_EQ(battery.IsCharing(number), 0);
        } else if (roll < 88) {
            const unsigned percent = battery.GetTotalRemaingPercentage();
            ASSERT_TRUE(percent <= 100 || percent == 255) << percent;
            ASSERT_EQ(battery.GetPowerStatus(), 1U) << "the fixture's mains are on line";
        } else if (roll < 94) {
            ASSERT_EQ(GetBatteryDesignInfo(number, 3), number * 100 + 3);
        } else if (roll < 97) {
            CPelmora copy(battery);
            ASSERT_EQ(copy.GetDesignCapacity(number), answers ? id.design : 0U);
        } else {
            // The model is left as it is: the object's handles must go on answering after a
            // release in mid-run.
            ReleasePelmora();
        }
    }
    std::printf("%d calls, %d of them on a battery that could not answer\n", calls, failures_expected);
    // The object still holds its handles here, so this is a bound and not zero; zero is due only
    // once the object is replaced and the library released.
    EXPECT_LE(layer_test::open_handles(), 4);
    EXPECT_EQ(layer_test::open_device_sets(), 0);
    battery = CPelmora();
    ReleasePelmora();
    EXPECT_EQ(layer_test::open_handles(), 0);
    EXPECT_EQ(layer_test::live_com_objects(), 0);
    EXPECT_EQ(layer_test::live_texts(), 0);
    EXPECT_EQ(layer_test::extra_releases(), 0);
}

}  // namespace
