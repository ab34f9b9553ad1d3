// --debug: why each figure that is not a value came out unknown or
// unavailable, from the library's record of the files that failed.
#include "debug.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "PelmoraLinux.h"

namespace info {
namespace {

// The known bit wins over the failed one. With neither set the figure is "unknown": nothing
// failed, yet there is no value.
const char* what_is(unsigned known, unsigned failed, unsigned figure)
{
    if (has(known, figure)) return "known";
    return has(failed, figure) ? "unavailable" : "unknown";
}

// A figure read from attributes, in the order it is reported; which
// attributes it comes from is the library's to say (PelmoraGetFigureFailure).
struct Read {
    unsigned figure;
    const char* name;
};

// The order here is the order of the printed lines. name_of() searches this table too, so a figure
// used as an input of a derived one needs its entry here or among the derived figures.
const Read kReadFigures[] = {
    {PELMORA_FIGURE_DEVICE_NAME, "device name"},
    {PELMORA_FIGURE_MANUFACTURER, "manufacturer"},
    {PELMORA_FIGURE_SERIAL_NUMBER, "serial number"},
    {PELMORA_FIGURE_CHEMISTRY, "chemistry"},
    {PELMORA_FIGURE_MANUFACTURE_DATE, "manufacture date"},
    {PELMORA_FIGURE_DESIGN_CAPACITY, "design capacity"},
    {PELMORA_FIGURE_FULL_CHARGE_CAPACITY, "full-charge capacity"},
    {PELMORA_FIGURE_REMAINING_CAPACITY, "remaining capacity"},
    {PELMORA_FIGURE_VOLTAGE, "voltage"},
    {PELMORA_FIGURE_RATE, "rate"},
    {PELMORA_FIGURE_CYCLE_COUNT, "cycle count"},
    {PELMORA_FIGURE_TEMPERATURE, "temperature"},
    // The kernel's own figures (our Linux layer's level beyond the battery class).
    {PELMORA_FIGURE_MEASURED_CURRENT, "measured current"},
    {PELMORA_FIGURE_CAPACITY_LEVEL, "capacity level"},
    {PELMORA_FIGURE_KERNEL_HEALTH, "health (kernel)"},
    {PELMORA_FIGURE_CHARGE_START, "charge limit start"},
    {PELMORA_FIGURE_CHARGE_END, "charge limit end"},
    {PELMORA_FIGURE_CHARGE_BEHAVIOUR, "charge behaviour"},
};

// Each attribute the battery's figure comes from, with its recorded
// failure (PELMORA_FAILURE_RECORDED) or none, in the library's order.
std::vector<std::pair<int, PelmoraFigureFailure>> attributes_of(const PelmoraBatteryReading& b, unsigned figure)
{
    std::vector<std::pair<int, PelmoraFigureFailure>> out;
    // The library is asked for index 0, 1, 2 and so on until it answers with neither "recorded"
    // nor "none"; that other code is the only way out of the loop. Each pass starts from a cleared
    // record with its size set, so nothing is carried over from the attribute before.
    for (unsigned index = 0;; ++index) {
        PelmoraFigureFailure failure{};
        failure.size = sizeof(failure);
        const int code = PelmoraGetFigureFailure(b.name, figure, index, &failure);
        if (code != PELMORA_FAILURE_RECORDED && code != PELMORA_FAILURE_NONE) return out;
        out.emplace_back(code, failure);
    }
}

// A figure the library derives from others.
struct Derived {
    unsigned figure;
    const char* name;
    // What the figure is computed from; derived_reason() names the missing ones in this order.
    std::vector<unsigned> inputs;
};

const std::vector<Derived>& derived_figures()
{
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const std::vector<Derived> figures = {
        {PELMORA_FIGURE_CURRENT, "current", {PELMORA_FIGURE_RATE, PELMORA_FIGURE_VOLTAGE}},
        {PELMORA_FIGURE_HEALTH, "health", {PELMORA_FIGURE_FULL_CHARGE_CAPACITY, PELMORA_FIGURE_DESIGN_CAPACITY}},
        {PELMORA_FIGURE_CHARGE, "charge", {PELMORA_FIGURE_REMAINING_CAPACITY, PELMORA_FIGURE_FULL_CHARGE_CAPACITY}},
        {PELMORA_FIGURE_TIME_TO_EMPTY, "time to empty", {PELMORA_FIGURE_REMAINING_CAPACITY, PELMORA_FIGURE_RATE}},
        {PELMORA_FIGURE_TIME_TO_FULL,
         "time to full",
         {PELMORA_FIGURE_REMAINING_CAPACITY, PELMORA_FIGURE_FULL_CHARGE_CAPACITY, PELMORA_FIGURE_RATE}},
    };
    return figures;
}

std::string name_of(unsigned figure)
{
    for (const Read& r : kReadFigures) {
        if (r.figure == figure) return r.name;
    }
    for (const Derived& d : derived_figures()) {
        if (d.figure == figure) return d.name;
    }
    return "?";
}

void say(const std::string& subject, const char* state, const std::string& why)
{
    std::fprintf(stderr, "pelmora-info: debug: %s %s: %s\n", subject.c_str(), state, escape_controls(why).c_str());
}

// Each attribute's recorded failure, "file: reason", joined; the reasons
// of one file together ("uevent: no …_YEAR line, no …_MONTH line").
std::string failures_of(const std::vector<std::pair<int, PelmoraFigureFailure>>& attributes)
{
    // Only neighbours are grouped, as just the last file is remembered: two failures of uevent and
    // then one of energy_full give "uevent: a, b; energy_full: c", but a file that comes back
    // after another is named again. Attributes without a recorded failure are skipped, so an empty
    // result means that none failed, which battery() tests for.
    std::string out, last_file;
    for (const auto& [code, failure] : attributes) {
        if (code != PELMORA_FAILURE_RECORDED) continue;
        if (failure.file == last_file) {
            out += std::string(", ") + failure.reason;
        } else {
            out += (out.empty() ? "" : "; ") + std::string(failure.file) + ": " + failure.reason;
            last_file = failure.file;
        }
    }
    return out;
}

std::string joined(const std::vector<std::pair<int, PelmoraFigureFailure>>& attributes)
{
    std::string out;
    for (const auto& attribute : attributes) out += (out.empty() ? "" : " or ") + std::string(attribute.second.attribute);
    return out;
}

// The tests go from the most basic cause to the least, and each later answer relies on the earlier
// ones having been ruled out. Missing inputs come first: health without a design capacity whose
// read failed gives "design capacity unavailable" in the brackets.
std::string derived_reason(const PelmoraBatteryReading& b, const Derived& d)
{
    std::string missing;
    for (unsigned input : d.inputs) {
        if (has(b.known, input)) continue;
        missing += (missing.empty() ? "" : ", ") + name_of(input) + " " + what_is(b.known, b.failed, input);
    }
    if (!missing.empty()) return "derived from figures that are not known (" + missing + ")";
    const bool time = d.figure == PELMORA_FIGURE_TIME_TO_EMPTY || d.figure == PELMORA_FIGURE_TIME_TO_FULL;
    // Charge is left out on purpose of this test: a ratio of two percentages is still a charge,
    // while a time or a health needs real capacities.
    if (b.capacity_unit == PELMORA_UNIT_PERCENT && (time || d.figure == PELMORA_FIGURE_HEALTH)) {
        return "the battery reports percentages, not energies";
    }
    if (d.figure == PELMORA_FIGURE_TIME_TO_EMPTY && b.state != PELMORA_STATE_DISCHARGING) return "the battery is not discharging";
    if (d.figure == PELMORA_FIGURE_TIME_TO_FULL && b.state != PELMORA_STATE_CHARGING) return "the battery is not charging";
    // Reached with each input known and the battery in the right state for the estimate, so only
    // the size of the rate or of the result is left to explain it.
    if (time) return "the rate is too small for an estimate, or it would be above a day";
    // Left for current, health and charge, whose divisors are the voltage, the design capacity and
    // the full-charge capacity.
    return "its figures give none (a capacity or voltage of 0)";
}

void battery(const PelmoraBatteryReading& b)
{
    const std::string subject = std::string(b.name) + " (slot " + std::to_string(b.slot) + ")";
    for (const Read& r : kReadFigures) {
        if (has(b.known, r.figure)) continue;
        // Fetched once and used twice: for the recorded failures and, when there are none, for the
        // names of the attributes that were read.
        const auto attributes = attributes_of(b, r.figure);
        std::string why = failures_of(attributes);
        // Read, but what it holds means unknown: a cycle count of 0, a
        // technology the battery class has no name for, a date out of range.
        if (why.empty()) why = "no file failed; what " + joined(attributes) + " holds means unknown";
        say(subject + " " + r.name, what_is(b.known, b.failed, r.figure), why);
    }
    // Derived figures have no attributes of their own, so their reason comes from the reading's
    // bits, unit and state and not from the failure record.
    for (const Derived& d : derived_figures()) {
        if (!has(b.known, d.figure)) say(subject + " " + d.name, what_is(b.known, b.failed, d.figure), derived_reason(b, d));
    }
}

void system(const Report& report)
{
    const PelmoraSystemReading& s = report.system;
    struct Figure {
        unsigned figure;
        const char* name;
        const char* unknown;  // why it is unknown when no report failed
    };
    // The third text is used only when the failed bit is clear; a failed power report gives the
    // same reason for whichever figure it left out.
    static const Figure kFigures[] = {
        {PELMORA_FIGURE_AC_LINE, "external power", "no external-power entry, and no battery's status tells"},
        {PELMORA_FIGURE_REMAINING_PERCENT, "remaining", "no battery reports a charge"},
        {PELMORA_FIGURE_TIME_TO_EMPTY, "time remaining", "the batteries are not discharging, or no estimate is known"},
        {PELMORA_FIGURE_REMAINING_CAPACITY, "remaining capacity", "no battery knows its energy"},
        {PELMORA_FIGURE_FULL_CAPACITY, "full capacity", "no battery knows its energy"},
        {PELMORA_FIGURE_RATE, "rate", "no battery knows its rate"},
    };
    for (const Figure& f : kFigures) {
        if (has(s.known, f.figure)) continue;
        say(std::string("system ") + f.name, what_is(s.known, s.failed, f.figure),
            has(s.failed, f.figure) ? "the system's power report failed" : f.unknown);
    }
    // This figure has no bit in `known` or `failed`, so it is tested by itself and is never called
    // unavailable. A known rate of 0 or -5000 mW means that the batteries are not charging; a
    // positive or unknown rate gets the general reason.
    if (!report.system_time_to_full) {
        say("system time to full", "unknown",
            has(s.known, PELMORA_FIGURE_RATE) && s.rate_mw <= 0 ? "the batteries are not charging"
                                                                 : "derived from the total energies and rate");
    }
}

}  // namespace

void print_debug(const Report& report)
{
    // Said first, since an empty battery list would otherwise pass without a word; the system
    // figures are still explained after it.
    if (!report.listed) say("batteries", "unavailable", "the power-supply tree could not be listed");
    for (const PelmoraBatteryReading& b : report.batteries) battery(b);
    system(report);
    std::fflush(stderr);
}

// Recording has to be on while the batteries are read: print_debug() looks up what was recorded
// then and reads no file itself.
void start_debug() { PelmoraRecordFailures(true); }

void stop_debug() { PelmoraRecordFailures(false); }

// A cheap hint from the reading alone: equal capacities, such as 50000 and 50000, may be a design
// value standing in or a battery that really holds its design capacity. full_charge_reported()
// settles it for one battery from the failure record.
bool full_charge_may_stand_in(const Report& report)
{
    for (const PelmoraBatteryReading& b : report.batteries) {
        const unsigned both = PELMORA_FIGURE_DESIGN_CAPACITY | PELMORA_FIGURE_FULL_CHARGE_CAPACITY;
        // Both bits are required, so two unknown capacities that happen to match do not count.
        if ((b.known & both) == both && b.full_charge_capacity == b.design_capacity) return true;
    }
    return false;
}

bool full_charge_reported(const PelmoraBatteryReading& b)
{
    // The kernel's own full-charge files, before the design's stand-ins.
    for (const auto& [code, failure] : attributes_of(b, PELMORA_FIGURE_FULL_CHARGE_CAPACITY)) {
        const bool own = std::strcmp(failure.attribute, "energy_full") == 0 || std::strcmp(failure.attribute, "charge_full") == 0;
        // One of the two files is enough: with energy_full failed and charge_full without a
        // failure the answer is true. With both recorded as failed, or neither listed, it is
        // false.
        if (own && code == PELMORA_FAILURE_NONE) return true;
    }
    return false;
}

}  // namespace info
