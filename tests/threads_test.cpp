// A threaded host: separate objects, the readings and the system readings on
// eight threads at once, a fixed number of rounds, with the flat functions
// on one of them. Every answer must be the one a single thread gets from the
// same tree, and nothing may be left open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/layer_test.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 200;

// Every member's answer for both battery numbers, as one text.
std::string object_answers()
{
    CPelmora battery;
    // Enumeration first, in statements of its own: the operands of one
    // expression may run in any order.
    const int count = battery.EnumBattery();
    std::string out = std::to_string(count) + ' ';
    const bool only_second = battery.Only2ndBatt();
    out += std::to_string(only_second);
    for (int n : {1, 2}) {
        char chemistry[5] = {};
        char maker[256] = {}, serial[256] = {}, device[256] = {};
        out += ' ' + std::to_string(battery.GetDesignCapacity(n)) + ' ' + std::to_string(battery.GetMaximunCapacity(n)) +
               ' ' + std::to_string(battery.GetCycleCount(n)) + ' ' + std::to_string(battery.GetChemistry(n, chemistry)) +
               chemistry + ' ' + std::to_string(battery.GetTemperature(n)) + ' ' +
               std::to_string(battery.GetManufactureDate(n)) + ' ' +
               std::to_string(battery.GetManufactureName(n, maker, sizeof(maker))) +
               std::to_string(battery.GetSerialNumber(n, serial, sizeof(serial))) +
               std::to_string(battery.GetDeviceName(n, device, sizeof(device))) + ' ' +
               std::string(maker, sizeof(maker)) + std::string(serial, sizeof(serial)) +
               std::string(device, sizeof(device)) + ' ' + std::to_string(battery.GetRemainingCapacity(n)) + ' ' +
               std::to_string(battery.GetVoltage(n)) + ' ' + std::to_string(battery.GetRate(n)) + ' ' +
               std::to_string(battery.GetCurrent(n)) + ' ' + std::to_string(battery.IsCharing(n));
    }
    out += ' ' + std::to_string(battery.GetPowerStatus()) + ' ' + std::to_string(battery.GetTotalRemaingPercentage()) +
           ' ' + std::to_string(battery.GetRemaningTime()) + ' ' + std::to_string(battery.GetTotalRemainingCapacity());
    // A copy shares the handles and answers the same.
    CPelmora copy(battery);
    out += ' ' + std::to_string(copy.GetRemainingCapacity(2));
    return out;
}

std::string reading_answers()
{
    PelmoraBatteryReading readings[2];
    std::memset(readings, 0, sizeof(readings));
    readings[0].size = readings[1].size = sizeof(PelmoraBatteryReading);
    const int filled = PelmoraReadBatteries(readings, 2);
    return std::to_string(filled) + ' ' + std::string(reinterpret_cast<const char*>(readings), sizeof(readings));
}

std::string system_answers()
{
    PelmoraSystemReading reading;
    std::memset(&reading, 0, sizeof(reading));
    reading.size = sizeof(reading);
    const bool read = PelmoraReadSystem(&reading);
    return std::to_string(read) + ' ' + std::string(reinterpret_cast<const char*>(&reading), sizeof(reading));
}

std::string flat_answers()
{
    char chemistry[5] = {};
    char maker[256] = {};
    const int count = EnumBattery();
    const bool chem = GetChemistry(2, chemistry);
    const bool named = GetManufactureName(1, maker, sizeof(maker));
    return std::to_string(count) + ' ' + std::to_string(chem) + chemistry + ' ' + std::to_string(named) +
           std::string(maker, sizeof(maker));
}

using Answers = std::string (*)();

class ThreadsTest : public LayerTest {};

TEST_F(ThreadsTest, EveryThreadGetsTheSingleThreadedAnswers)
{
    FixtureTree tree("two-batteries");
    use(tree);
    const Answers kinds[] = {object_answers, reading_answers, system_answers};
    std::string expected[3];
    for (int k = 0; k < 3; ++k) expected[k] = kinds[k]();
    const std::string expected_flat = flat_answers();
    // The tree has two batteries that answer; a blank baseline would prove nothing.
    ASSERT_EQ(expected[0].substr(0, 4), "2 0 ");
    ASSERT_NE(expected[0].find(" 48840 "), std::string::npos) << expected[0];
    ASSERT_EQ(expected[1].substr(0, 2), "2 ");
    ASSERT_NE(expected_flat.find("1LiP"), std::string::npos);
    ReleasePelmora();

    std::atomic<int> wrong[4] = {};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                // Each thread takes each kind of call in turn, so every kind
                // runs beside every other.
                const int kind = (t + round) % 3;
                if (kinds[kind]() != expected[kind]) ++wrong[kind];
                if (t == 0 && flat_answers() != expected_flat) ++wrong[3];
            }
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong[0].load(), 0) << "objects";
    EXPECT_EQ(wrong[1].load(), 0) << "readings";
    EXPECT_EQ(wrong[2].load(), 0) << "system readings";
    EXPECT_EQ(wrong[3].load(), 0) << "flat functions";
    ReleasePelmora();
    EXPECT_EQ(layer_test::open_handles(), 0);
    EXPECT_EQ(layer_test::open_device_sets(), 0);
}

// The layer's give-back (every descriptor it holds closed when an open meets
// EMFILE) racing with readers on other threads. In a child under a low
// limit, four threads read while a fifth fills the descriptor table and
// empties it again, a fixed number of rounds each. No race (under TSan), no
// reading that is partly made up (one is whole or the call fails), no
// descriptor of the host's closed or taken by the layer, and once the table
// is free again every answer is the one a single thread gets.
TEST_F(ThreadsTest, GiveBackRacesWithReaders)
{
    FixtureTree tree("two-batteries");
    use(tree);
    const auto result = run_in_child([](std::string& output) {
        const auto read = [] {
            PelmoraBatteryReading r[2];
            std::memset(r, 0, sizeof(r));
            r[0].size = r[1].size = sizeof(PelmoraBatteryReading);
            const int count = PelmoraReadBatteries(r, 2);
            PelmoraSystemReading s;
            std::memset(&s, 0, sizeof(s));
            s.size = sizeof(s);
            const bool system = PelmoraReadSystem(&s);
            return std::to_string(count) + ' ' + (count == 2 ? std::string(r[0].name) + r[1].name : "") + ' ' +
                   std::to_string(count == 2 ? r[0].remaining_capacity + r[1].remaining_capacity : 0) + " | " +
                   std::to_string(system) + ' ' + std::to_string(s.known & ~s.failed) + ' ' +
                   std::to_string(s.remaining_capacity_mwh);
        };
        const std::string alone = read();
        std::atomic<int> wrong{0}, host_lost{0}, starved{0}, started{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                ++started;
                for (int round = 0; round < 100; ++round) {
                    PelmoraBatteryReading r[2];
                    std::memset(r, 0, sizeof(r));
                    r[0].size = r[1].size = sizeof(PelmoraBatteryReading);
                    const int count = PelmoraReadBatteries(r, 2);
                    // A figure is right, or failed: never a wrong value, and
                    // never unknown as if the battery did not report it.
                    const auto right = [](const PelmoraBatteryReading& b, unsigned figure, unsigned value, unsigned want) {
                        return (b.known & figure) != 0 ? value == want : (b.failed & figure) != 0;
                    };
                    if (count < 0) {
                        ++starved;
                    } else if (count != 2 || std::strcmp(r[0].name, "BAT0") != 0 || std::strcmp(r[1].name, "BAT1") != 0 ||
                               !right(r[0], PELMORA_FIGURE_REMAINING_CAPACITY, r[0].remaining_capacity, 38475) ||
                               !right(r[1], PELMORA_FIGURE_REMAINING_CAPACITY, r[1].remaining_capacity, 22200) ||
                               !right(r[1], PELMORA_FIGURE_DESIGN_CAPACITY, r[1].design_capacity, 48840) ||
                               !right(r[0], PELMORA_FIGURE_STATE, static_cast<unsigned>(r[0].state),
                                      PELMORA_STATE_DISCHARGING)) {
                        ++wrong;
                    }
                }
            });
        }
        threads.emplace_back([&] {
            struct stat null_device;
            if (::stat("/dev/null", &null_device) != 0) return;
            // The host takes every descriptor only once the readers run: a
            // thread started while none is free fails UBSan's first check of
            // its type, which needs a pipe, though nothing is wrong with it.
            while (started.load() < 4) std::this_thread::yield();
            for (int round = 0; round < 40; ++round) {
                std::vector<int> taken;
                for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
                for (int fd : taken) {
                    // Still the host's own: not closed or reused by the layer.
                    struct stat held;
                    if (::fstat(fd, &held) != 0 || held.st_rdev != null_device.st_rdev) ++host_lost;
                }
                for (int fd : taken) ::close(fd);
            }
        });
        for (std::thread& thread : threads) thread.join();
        const std::string after = read();
        output = "alone: " + alone + "; after: " + after + "; wrong " + std::to_string(wrong) + ", host's lost " +
                 std::to_string(host_lost) + ", failed calls " + std::to_string(starved);
        return wrong == 0 && host_lost == 0 && after == alone ? 0 : 1;
    }, 64);
    EXPECT_EQ(result.status, 0) << result.output;
}

}  // namespace
