// Every export against the arguments a careless host may pass: any battery
// number, null and short buffers, negative sizes (paths that are no battery
// and null discovery arguments are in the discovery tables).
// Buffers are guarded on both sides; not one byte outside what the export
// may write changes.
#include <climits>
#include <cstring>
#include <functional>

#include "support/layer_test.h"

namespace {

// Gives each test two differing batteries, enumerated once through the object and once through the
// flat functions, because the tests query both.
class BadArgumentsTest : public LayerTest {
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        tree = std::make_unique<FixtureTree>("two-batteries");
        // Makes the second battery's charging state differ from the first's, which the IsCharing
        // row of the query table needs.
        tree->set("BAT1", "status", "Charging");
        use(*tree);
        ASSERT_EQ(battery.EnumBattery(), 2);
        ASSERT_EQ(EnumBattery(), 2);
    }
    std::unique_ptr<FixtureTree> tree;
    CPelmora battery;
};

// Only 2 selects the second battery; the rest, 3 and both extremes included, are expected to
// select the first.
const int kNumbers[] = {INT_MIN, -1, 0, 1, 2, 3, INT_MAX};

TEST_F(BadArgumentsTest, EveryBatteryNumberSelectsAHandle)
{
    using Query = std::function<std::int64_t(CPelmora&, int)>;
    // Results widen to 64 bits so signed and unsigned figures share one table. Text queries return
    // a single character, or -1 on failure, so the two batteries must differ at that character.
    // The flat rows ignore the object they are given.
    const std::pair<const char*, Query> queries[] = {
        {"GetDesignCapacity", [](CPelmora& p, int n) { return p.GetDesignCapacity(n); }},
        {"GetMaximunCapacity", [](CPelmora& p, int n) { return p.GetMaximunCapacity(n); }},
        {"GetCycleCount", [](CPelmora& p, int n) { return p.GetCycleCount(n); }},
        {"GetTemperature", [](CPelmora& p, int n) { return p.GetTemperature(n); }},
        {"GetManufactureDate", [](CPelmora& p, int n) { return p.GetManufactureDate(n); }},
        {"GetRemainingCapacity", [](CPelmora& p, int n) { return p.GetRemainingCapacity(n); }},
        {"GetVoltage", [](CPelmora& p, int n) { return p.GetVoltage(n); }},
        {"GetRate", [](CPelmora& p, int n) { return p.GetRate(n); }},
        {"GetCurrent", [](CPelmora& p, int n) { return p.GetCurrent(n); }},
        {"IsCharing", [](CPelmora& p, int n) { return p.IsCharing(n); }},
        {"GetChemistry", [](CPelmora& p, int n) { char b[5] = {}; return p.GetChemistry(n, b) ? b[1] : -1; }},
        {"GetSerialNumber", [](CPelmora& p, int n) { char b[64] = {}; return p.GetSerialNumber(n, b, 64) ? b[0] : -1; }},
        {"flat GetChemistry", [](CPelmora&, int n) { char b[5] = {}; return GetChemistry(n, b) ? b[1] : -1; }},
        {"flat GetManufactureName", [](CPelmora&, int n) { char b[64] = {}; return GetManufactureName(n, b, 64) ? b[0] : -1; }},
    };
    for (const auto& [name, query] : queries) {
        SCOPED_TRACE(name);
        const std::int64_t first = query(battery, 1), second = query(battery, 2);
        // Without this difference the loop below could not tell which battery answered. It also
        // catches a text query that fails for both, as -1 equals -1.
        EXPECT_NE(first, second) << "the fixture's two batteries differ in every figure";
        for (int number : kNumbers) EXPECT_EQ(query(battery, number), number == 2 ? second : first) << number;
    }
}

// A buffer with guard bytes on both sides.
struct Guarded {
    static constexpr std::size_t kGuard = 64;
    std::vector<unsigned char> bytes;
    // The usable bytes start as 0xA5 too, so a write by a call that should refuse shows up. With
    // size 0, data() still points between the guards and is not null.
    explicit Guarded(std::size_t size) : bytes(size + 2 * kGuard, 0xA5) {}
    char* data() { return reinterpret_cast<char*>(bytes.data() + kGuard); }
    // Bytes outside [0, allowed) of the usable part that changed.
    int changed_outside(std::size_t allowed) const
    {
        int changed = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // With allowed 0 nothing is inside, so the whole buffer must be untouched; with 8,
            // indexes 64 to 71 are exempt.
            const bool inside = i >= kGuard && i < kGuard + allowed;
            if (!inside && bytes[i] != 0xA5) ++changed;
        }
        return changed;
    }
};

TEST_F(BadArgumentsTest, TextSizesAndNullBuffers)
{
    using Text = std::function<bool(char*, int)>;
    // "SMP" as UTF-16LE with its zero is 8 bytes; "5B10W13930" 22; "3412" 10.
    const struct {
        const char* name;
        Text query;
        int length;
    } texts[] = {
        {"GetManufactureName", [this](char* b, int n) { return battery.GetManufactureName(1, b, n); }, 8},
        {"GetDeviceName", [this](char* b, int n) { return battery.GetDeviceName(0, b, n); }, 22},
        {"GetSerialNumber", [this](char* b, int n) { return battery.GetSerialNumber(-1, b, n); }, 10},
        {"flat GetManufactureName", [](char* b, int n) { return GetManufactureName(INT_MAX, b, n); }, 8},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.name);
        // For length 8 this tries 7, 8 and 9 around the limit, of which only 8 and 9 succeed.
        for (int size : {INT_MIN, -1, 0, 1, 2, t.length - 1, t.length, t.length + 1}) {
            SCOPED_TRACE(size);
            // The guarded region is as large as any size the call may claim.
            Guarded buffer(static_cast<std::size_t>(std::max(size, 0)));
            const bool fits = size >= t.length;
            EXPECT_EQ(t.query(buffer.data(), size), fits);
            // A larger size gives no licence to write more: at size 9 the ninth byte must still be
            // 0xA5.
            EXPECT_EQ(buffer.changed_outside(fits ? static_cast<std::size_t>(t.length) : 0), 0);
        }
        EXPECT_FALSE(t.query(nullptr, 64));
        EXPECT_FALSE(t.query(nullptr, -1));
    }
    // GetChemistry takes no size, so the caller provides the 5 bytes allowed here.
    Guarded chemistry(5);
    EXPECT_TRUE(battery.GetChemistry(1, chemistry.data()));
    EXPECT_EQ(chemistry.changed_outside(5), 0);
    EXPECT_FALSE(battery.GetChemistry(1, nullptr));
    EXPECT_FALSE(GetChemistry(1, nullptr));
}

TEST_F(BadArgumentsTest, ObjectLifetimes)
{
    // Self-assignment must keep the enumerated batteries, so the second one still answers.
    battery = battery;
    EXPECT_EQ(battery.GetDesignCapacity(2), 48840U);
    // The copy has to outlive its source: original is deleted and battery replaced by a fresh
    // object, yet copy still reads both batteries.
    auto* original = new CPelmora(battery);
    CPelmora copy(*original);
    delete original;
    battery = CPelmora();
    EXPECT_EQ(copy.GetDesignCapacity(1), 57000U);
    EXPECT_EQ(copy.GetDesignCapacity(2), 48840U);
}

}  // namespace
