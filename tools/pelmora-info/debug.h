// --debug: why each figure that is not a value is so, from the library's
// record of the files that failed (PelmoraLinux.h). Linux only.
#pragma once

#include "Pelmora.h"
#include "report.h"

namespace info {

// --debug: start_debug before a report is read, and print_debug after it
// prints one line to standard error per figure that is not a value,
// naming the file and the error that made it so.
void start_debug();
void print_debug(const Report& report);
void stop_debug();
// Whether a battery's full-charge capacity may be the design capacity
// standing in for one it does not report (the two are equal).
bool full_charge_may_stand_in(const Report& report);
// After a read begun with start_debug: whether the battery's full-charge
// capacity is its own, not the design capacity standing in for it; true
// when no read recorded failures.
bool full_charge_reported(const PelmoraBatteryReading& b);

}  // namespace info
