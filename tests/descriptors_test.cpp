// A host owns most of its descriptor table: the layer holds descriptors only
// for batteries and external power (a few of each), gives them all back when
// the process runs out, and never remembers what a moment without
// descriptors made it read wrong.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "entries.h"
#include "power_state.h"
#include "read_errors.h"
#include "support/child_process.h"
#include "support/layer_test.h"

namespace {

class DescriptorsTest : public LayerTest {};

// two-batteries (BAT0, BAT1, AC) and 297 more supplies: peripherals'
// batteries (of Device scope) and USB ports.
constexpr int kPeripherals = 150;
constexpr int kUsbPorts = 297 - kPeripherals;
void add_peripherals(FixtureTree& tree)
{
    for (int i = 0; i < kPeripherals; ++i) {
        tree.add_entry("hid-00:1f:20:" + std::to_string(i) + "-battery",
                       {{"type", "Battery"}, {"scope", "Device"}, {"present", "1"}, {"capacity", "40"}});
    }
    for (int i = 0; i < kUsbPorts; ++i) {
        tree.add_entry("ucsi-source-psy-USBC000:" + std::to_string(i), {{"type", "USB"}, {"online", "0"}});
    }
}

// What the calls a host makes answer, as one text: an object's members, the
// readings and the system reading.
std::string answers()
{
    std::string out;
    {
        // Enumeration first, in a statement of its own: the operands of one
        // expression may run in any order.
        CPelmora battery;
        out += std::to_string(battery.EnumBattery());
        out += ' ' + std::to_string(battery.GetRemainingCapacity(1)) + ' ' +
               std::to_string(battery.GetRemainingCapacity(2)) + ' ' + std::to_string(battery.GetRate(2)) + ' ' +
               std::to_string(battery.IsCharing(1)) + ' ' + std::to_string(battery.GetPowerStatus()) + ' ' +
               std::to_string(battery.GetTotalRemaingPercentage()) + ' ' + std::to_string(battery.GetRemaningTime());
    }
    PelmoraBatteryReading readings[2];
    std::memset(readings, 0, sizeof(readings));
    readings[0].size = readings[1].size = sizeof(PelmoraBatteryReading);
    const int filled = PelmoraReadBatteries(readings, 2);
    out += " | " + std::to_string(filled) + ' ' + readings[0].name + ' ' +
           readings[1].name + ' ' + std::to_string(readings[1].remaining_capacity);
    PelmoraSystemReading system;
    std::memset(&system, 0, sizeof(system));
    system.size = sizeof(system);
    const bool read = PelmoraReadSystem(&system);
    out += " | " + std::to_string(read) + ' ' + std::to_string(system.known) + ' ' +
           std::to_string(system.failed) + ' ' + std::to_string(system.remaining_percent) + ' ' +
           std::to_string(system.remaining_capacity_mwh);
    return out;
}

// The answers on two-batteries alone: the peripherals change nothing.
const char kTwoBatteries[] = "2 38475 22200 -16650 0 0 63 8667 | 2 BAT0 BAT1 22200 | 1 950912 0 63 60675";

TEST_F(DescriptorsTest, ThreeHundredSuppliesHoldTwoDescriptorsPerBatteryAndSupply)
{
    FixtureTree tree("two-batteries");
    add_peripherals(tree);
    use(tree);
    const int before = layer_test::open_descriptors();
    EXPECT_EQ(answers(), kTwoBatteries);
    const int held = layer_test::open_descriptors() - before;
    RecordProperty("descriptors_held", held);
    // The root, and two for each battery and external supply held: both
    // batteries, and as many supplies as are held at most (below).
    EXPECT_LE(held, 1 + 2 * (2 + 1 + kUsbPorts));
    EXPECT_GE(held, 1 + 2 * 2) << "the batteries are held, so a request reads each with one pread";
    // Every later request reads the held ones; the rest open and close.
    EXPECT_EQ(answers(), kTwoBatteries);
    EXPECT_EQ(layer_test::open_descriptors() - before, held);
}

// The descriptor limit of the children below.
constexpr rlim_t kLowLimit = 64;

// How many descriptors the layer holds, as fixed figures by the limit: 8
// entries of a kind below a limit of 1024, a 128th of it above, at most
// 256; two descriptors an entry, and the root's directory. Worked out here,
// not taken from the layer's own sum.
TEST_F(DescriptorsTest, HeldDescriptorsAreAFixedBudgetByTheLimit)
{
    const struct {
        rlim_t limit;
        int most;  // held after the calls, at most
    } cases[] = {
        {64, 1 + 2 * (2 + 8)},
        {1024, 1 + 2 * (2 + 8)},
        {4096, 1 + 2 * (2 + 32)},
        {16384, 1 + 2 * (2 + 128)},
    };
    FixtureTree tree("two-batteries");
    add_peripherals(tree);
    use(tree);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const int most = c.most;
        const auto result = run_in_child([most](std::string& output) {
            const int before = layer_test::open_descriptors();
            if (answers() != kTwoBatteries || answers() != kTwoBatteries) return 2;
            const int held = layer_test::open_descriptors() - before;
            output = std::to_string(held);
            // All the supplies it may hold are held: the budget, not fewer.
            return held <= most && held >= most - 1 ? 0 : 1;
        }, c.limit);
        EXPECT_EQ(result.status, 0) << "held " << result.output << ", at most " << most;
    }
}

// Every descriptor the host can still open, given back at once.
int free_descriptors()
{
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    for (int fd : taken) ::close(fd);
    return static_cast<int>(taken.size());
}

// After a call that ran out and gave back what the layer held, the host has
// at least the descriptors free that it had before the call: the layer does
// not take for itself what it gave back.
TEST_F(DescriptorsTest, AfterAGiveBackTheHostHasItsFreeDescriptors)
{
    FixtureTree tree("two-batteries");
    add_peripherals(tree);
    use(tree);
    for (const int left : {0, 1, 2}) {
        SCOPED_TRACE(left);
        const auto result = run_in_child([left](std::string& output) {
            // The layer holds its descriptors; the host takes all but `left`.
            if (answers() != kTwoBatteries) return 2;
            std::vector<int> taken;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
            for (int i = 0; i < left; ++i) {
                ::close(taken.back());
                taken.pop_back();
            }
            const int before = free_descriptors();
            const std::string got = answers();
            const int after = free_descriptors();
            output = std::to_string(before) + " -> " + std::to_string(after) + " (" + got + ")";
            for (int fd : taken) ::close(fd);
            return got == kTwoBatteries && after >= before ? 0 : 1;
        }, kLowLimit);
        EXPECT_EQ(result.status, 0) << result.output;
    }
}

// In a child, so the limit and the descriptors it fills stay there: each
// call answers as without a limit, and the host can still open a file after
// it, also when the host had taken every descriptor before the call.
TEST_F(DescriptorsTest, LowLimitEveryCallAnswersAndTheHostCanStillOpen)
{
    FixtureTree tree("two-batteries");
    add_peripherals(tree);
    use(tree);
    EXPECT_EQ(run_in_child([](std::string&) {
        int failures = 0;
        const auto check = [&](const std::string& got, const char* when) {
            if (got != kTwoBatteries) {
                std::fprintf(stderr, "%s: %s\n", when, got.c_str());
                ++failures;
            }
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                std::fprintf(stderr, "%s: the host cannot open a file\n", when);
                ++failures;
            } else {
                ::close(fd);
            }
        };
        for (int round = 0; round < 3; ++round) check(answers(), "under 64");
        // The host takes every descriptor left.
        std::vector<int> taken;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        for (int round = 0; round < 3; ++round) {
            // One descriptor free for the host's check after the call.
            const std::string got = answers();
            ::close(taken.back());
            taken.pop_back();
            check(got, "with the table full");
            taken.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        for (int fd : taken) ::close(fd);
        check(answers(), "with descriptors free again");
        return failures == 0 ? 0 : 1;
    }, kLowLimit).status, 0);
}

// The host short of descriptors before the tree was ever listed: the first
// listing, which holds each battery and supply it finds, runs out part way,
// and must give back what it took so far before the call can fail.
TEST_F(DescriptorsTest, FirstListingShortOfDescriptorsGivesBackWhatItTook)
{
    FixtureTree tree("two-batteries");
    add_peripherals(tree);
    use(tree);
    EXPECT_EQ(run_in_child([](std::string&) {
        std::vector<int> taken;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        // Fewer than the listing would hold, enough for the calls themselves.
        for (int i = 0; i < 12; ++i) {
            ::close(taken.back());
            taken.pop_back();
        }
        int failures = 0;
        for (int round = 0; round < 2; ++round) {
            const std::string got = answers();
            if (got != kTwoBatteries) {
                std::fprintf(stderr, "round %d: %s\n", round, got.c_str());
                ++failures;
            }
        }
        return failures == 0 ? 0 : 1;
    }, kLowLimit).status, 0);
}

// A moment without descriptors fails the calls made in it, with nothing
// partial shown as known, and leaves nothing behind: once descriptors are
// free, every call answers as before.
TEST_F(DescriptorsTest, MomentOfExhaustionIsNotRemembered)
{
    const struct {
        const char* name;
        const char* file;   // what meets EMFILE
        bool listed_first;  // whether the entries were listed before it
        bool listing_fails; // whether listing the batteries needs it
        bool given_back;    // whether the table gave its descriptors back first
    } cases[] = {
        // BAT1's record carries no type (kernels before 5.x), so its kind
        // comes from its type file: unreadable at the first listing.
        {"a battery's type at the first listing", "type", false, true, false},
        // A listed battery that cannot be opened for a reading: one the
        // table holds is read through its descriptors, so only one it gave
        // back is opened.
        {"opening a battery for a reading", "BAT1", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree("two-batteries");
        const std::string uevent = tree.root() + "/BAT1/uevent";
        std::string text;
        {
            std::ifstream in(uevent);
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("POWER_SUPPLY_TYPE=", 0) != 0) text += line + '\n';
            }
        }
        std::ofstream(uevent, std::ios::trunc) << text;
        use(tree);
        if (c.listed_first) ASSERT_EQ(answers(), kTwoBatteries);
        if (c.given_back) layer::give_back_descriptors();
        layer_test::fail_open(c.file, EMFILE);
        PelmoraBatteryReading readings[2];
        std::memset(readings, 0, sizeof(readings));
        readings[0].size = readings[1].size = sizeof(PelmoraBatteryReading);
        EXPECT_EQ(PelmoraReadBatteries(readings, 2), -1) << "a failure, never one battery or none";
        PelmoraSystemReading system;
        std::memset(&system, 0, sizeof(system));
        system.size = sizeof(system);
        PelmoraReadSystem(&system);
        EXPECT_EQ(system.known & (PELMORA_FIGURE_REMAINING_PERCENT | PELMORA_FIGURE_REMAINING_CAPACITY), 0U)
            << "no partial total shown as known";
        if (c.listing_fails) {
            SetLastError(0);
            EXPECT_EQ(SetupDiGetClassDevsA(&GUID_DEVICE_BATTERY, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
                      INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
        }
        layer_test::fail_open(c.file, 0);
        EXPECT_EQ(answers(), kTwoBatteries);
        layer_test::reset();
    }
}

}  // namespace
