/*
 * Reduces battery and system readings to a few figures that can be compared to decide whether a
 * change is worth reporting. read_marks fetches both readings and passes them to marks_of, which
 * replaces each battery's texts with a hash and zeroes figures not flagged as known. same_marks
 * then compares two such results field by field. whole_percent_window works apart from these,
 * turning one battery's capacity into the range that leaves its whole percent unchanged.
 */
#include "watch/changes.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace pelmora::watch {
namespace {

// FNV-1a: a battery's identity in a fixed eight bytes.
std::uint64_t mix(std::uint64_t hash, const void* data, std::size_t length)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    return hash;
}

std::uint64_t identity_of(const PelmoraBatteryReading& reading)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    hash = mix(hash, &reading.slot, sizeof(reading.slot));
    // Each text with its zero, so "AB"+"C" and "A"+"BC" differ.
    for (const char* text : {reading.name, reading.device_name, reading.manufacturer, reading.serial_number}) {
        hash = mix(hash, text, std::strlen(text) + 1);
    }
    return hash;
}

}  // namespace

Marks marks_of(const PelmoraBatteryReading* readings, int count, const PelmoraSystemReading& system)
{
    Marks marks;
    // Keeps the loop within the two entries of marks.battery: a count of -1 becomes 0 and 5
    // becomes 2.
    marks.batteries = count < 0 ? 0 : count > 2 ? 2 : count;
    for (int i = 0; i < marks.batteries; ++i) {
        const PelmoraBatteryReading& reading = readings[i];
        BatteryMarks& battery = marks.battery[i];
        battery.identity = identity_of(reading);
        battery.state = reading.state;
        battery.charge_known = (reading.known & PELMORA_FIGURE_CHARGE) != 0;
        // An unknown figure is stored as 0, whatever the reading holds, so a leftover value cannot
        // make same_marks see a difference.
        battery.charge_percent = battery.charge_known ? reading.charge_percent : 0;
    }
    marks.ac_known = (system.known & PELMORA_FIGURE_AC_LINE) != 0;
    marks.ac_line = marks.ac_known ? system.ac_line : 0;
    marks.percent_known = (system.known & PELMORA_FIGURE_REMAINING_PERCENT) != 0;
    marks.remaining_percent = marks.percent_known ? system.remaining_percent : 0;
    return marks;
}

bool same_marks(const Marks& a, const Marks& b)
{
    if (a.batteries != b.batteries || a.ac_known != b.ac_known || a.ac_line != b.ac_line ||
        a.percent_known != b.percent_known || a.remaining_percent != b.remaining_percent) {
        return false;
    }
    for (int i = 0; i < a.batteries; ++i) {
        const BatteryMarks& x = a.battery[i];
        const BatteryMarks& y = b.battery[i];
        if (x.identity != y.identity || x.state != y.state || x.charge_known != y.charge_known ||
            x.charge_percent != y.charge_percent) {
            return false;
        }
    }
    return true;
}

CapacityWindow whole_percent_window(std::uint32_t capacity, std::uint32_t full)
{
    CapacityWindow window;
    constexpr std::uint32_t kUnknown = 0xFFFFFFFFu;
    if (capacity == kUnknown || full == kUnknown || full == 0) return window;
    // The readings' percent: remaining over full, truncated, at most 100.
    const std::uint64_t percent = std::min<std::uint64_t>(static_cast<std::uint64_t>(capacity) * 100 / full, 100);
    // Rounds up to the smallest capacity showing p percent. With full 1050, capacity 500 shows 47:
    // low is (49350 + 99) / 100 = 494, and high is 503, one below the 504 where 48 begins.
    const auto lowest_with = [&](std::uint64_t p) { return (p * full + 99) / 100; };
    window.low = static_cast<std::uint32_t>(lowest_with(percent));
    // At 100 percent high keeps its maximum, since capacities above full are capped at 100 too.
    if (percent < 100) window.high = static_cast<std::uint32_t>(lowest_with(percent + 1) - 1);
    return window;
}

bool read_marks(Marks& out)
{
    PelmoraBatteryReading readings[2];
    for (PelmoraBatteryReading& reading : readings) {
        std::memset(&reading, 0, sizeof(reading));
        reading.size = sizeof(reading);
    }
    const int count = PelmoraReadBatteries(readings, 2);
    if (count < 0) return false;
    PelmoraSystemReading system;
    std::memset(&system, 0, sizeof(system));
    system.size = sizeof(system);
    if (!PelmoraReadSystem(&system)) return false;
    // Written only after both reads succeed, so a failure leaves the caller's marks as they were.
    out = marks_of(readings, count, system);
    return true;
}

}  // namespace pelmora::watch
