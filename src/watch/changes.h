// What a watch compares: only the figures whose change is worth telling.
#pragma once

#include <cstdint>

#include "Pelmora.h"

namespace pelmora::watch {

struct BatteryMarks {
    std::uint64_t identity = 0;  // name, slot and identity texts: a swap is a change
    int state = PELMORA_STATE_UNKNOWN;
    bool charge_known = false;
    unsigned charge_percent = 0;  // whole percent
};

struct Marks {
    int batteries = 0;  // readings that answered, 0 to 2
    BatteryMarks battery[2];
    bool ac_known = false;
    int ac_line = 0;
    bool percent_known = false;
    unsigned remaining_percent = 0;
};

// The marks of these readings.
Marks marks_of(const PelmoraBatteryReading* readings, int count, const PelmoraSystemReading& system);

// Whether two readings differ in a way worth a report.
bool same_marks(const Marks& a, const Marks& b);

// The capacities (of one battery, in its own unit) that show the same whole
// percent of `full` as `capacity` does: a change beyond them is worth a
// report. Everything when either is unknown (0xFFFFFFFF) or full is 0.
struct CapacityWindow {
    std::uint32_t low = 0;
    std::uint32_t high = 0xFFFFFFFFu;
};
CapacityWindow whole_percent_window(std::uint32_t capacity, std::uint32_t full);

// The marks as the batteries are now; false when the batteries cannot be
// listed or neither system report answers (a reading that failed says
// nothing about change).
bool read_marks(Marks& out);

}  // namespace pelmora::watch
