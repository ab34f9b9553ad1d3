/*
 * Sets a battery's charge limit or charge behaviour from option text and turns the outcome into an
 * exit status. Both entry points check their text first, so bad arguments give status 2 on any
 * system and before the root check. On Linux they then need root, hand the library a zeroed record
 * to fill and pass it on with the result code. One shared function puts the failure on standard
 * error and what the battery holds on standard output. On Windows they stop after the text check
 * with a message.
 */
#include "control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Pelmora.h"

#if !defined(_WIN32)
#include <unistd.h>

#include <cerrno>

#include "PelmoraLinux.h"
#endif

namespace info {
namespace {

// A whole percent as the option takes it: digits only, 0 to 100.
bool parse_percent(const char* text, int& percent)
{
    const std::size_t length = std::strlen(text);
    // Three digits at most, so atoi cannot overflow. "007" is taken as 7; "101" passes here and is
    // turned down by the range check below, with `percent` already written.
    if (length == 0 || length > 3 || std::strspn(text, "0123456789") != length) return false;
    percent = std::atoi(text);
    return percent <= 100;
}

// Indexed by the PELMORA_BEHAVIOUR_ values, so the order must follow theirs. The null in front has
// no text and must not reach strcmp or a string; the search below starts at AUTO for that reason.
constexpr const char* kBehaviours[] = {nullptr, "auto", "inhibit-charge", "force-discharge"};

int behaviour_of(const char* text)
{
    for (int b = PELMORA_BEHAVIOUR_AUTO; b <= PELMORA_BEHAVIOUR_FORCE_DISCHARGE; ++b) {
        if (std::strcmp(text, kBehaviours[b]) == 0) return b;
    }
    return PELMORA_BEHAVIOUR_UNKNOWN;
}

[[maybe_unused]] int usage(const std::string& message)
{
    std::fprintf(stderr, "pelmora-info: %s (try --help)\n", message.c_str());
    return 2;
}

#if defined(_WIN32)
int no_control(const char* option)
{
    std::fprintf(stderr, "pelmora-info: %s: the Windows battery class has no charge-limit control\n", option);
    return 2;
}
#else
// The errno's name beside its text, as a driver's refusal is known by it.
std::string error_text(int error)
{
    // Null for a number without a name, which then reads "error N"; EINVAL gives "EINVAL: " and
    // its text.
    const char* name = strerrorname_np(error);
    return std::string(name != nullptr ? name : "error " + std::to_string(error)) + ": " + std::strerror(error);
}

bool is_root(const char* option)
{
    if (geteuid() == 0) return true;
    std::fprintf(stderr, "pelmora-info: %s needs root: the kernel lets only root change a battery's charge control\n",
                 option);
    return false;
}

// What the call returned, on standard error, then what the battery holds
// now on standard output; the exit status.
int report(int code, const char* battery, const PelmoraChargeControl& now, const std::string& value_of_failed)
{
    const std::string file = std::string(battery) + "'s " + now.attribute;
    // No battery means nothing to describe, so that case returns at once. The other failures go on
    // to print the values the battery holds after the attempt.
    switch (code) {
    case PELMORA_CONTROL_DONE: break;
    case PELMORA_CONTROL_NO_BATTERY:
        std::fprintf(stderr, "pelmora-info: no battery named '%s' in the power-supply tree\n", battery);
        return 1;
    case PELMORA_CONTROL_NO_CONTROL:
        std::fprintf(stderr, "pelmora-info: %s has no %s: its driver offers no such control; nothing was changed\n",
                     battery, now.attribute);
        break;
    case PELMORA_CONTROL_REFUSED:
        std::fprintf(stderr, "pelmora-info: the driver refused %s for %s (%s)\n",
                     value_of_failed.c_str(), file.c_str(), error_text(now.error).c_str());
        break;
    default:
        std::fprintf(stderr, "pelmora-info: cannot write %s: %s\n", now.attribute[0] != '\0' ? file.c_str() : battery,
                     error_text(now.error).c_str());
        break;
    }
    // Built from the known figures alone: 40, 80 and auto give "charging starts below 40 % and
    // stops at 80 %; behaviour auto", and the end alone gives "charging stops at 80 %". With none
    // known no line is printed.
    std::string holds;
    if ((now.known & PELMORA_FIGURE_CHARGE_START) != 0) {
        holds += "charging starts below " + std::to_string(now.start_percent) + " %";
    }
    if ((now.known & PELMORA_FIGURE_CHARGE_END) != 0) {
        holds += std::string(holds.empty() ? "charging" : " and") + " stops at " + std::to_string(now.end_percent) + " %";
    }
    if ((now.known & PELMORA_FIGURE_CHARGE_BEHAVIOUR) != 0) {
        holds += std::string(holds.empty() ? "" : "; ") + "behaviour " + kBehaviours[now.behaviour];
    }
    if (!holds.empty()) std::printf("%s now holds: %s\n", battery, holds.c_str());
    return code == PELMORA_CONTROL_DONE ? 0 : 1;
}
#endif

}  // namespace

int set_charge_limit(const char* battery, const char* start, const char* end)
{
    int start_percent = 0, end_percent = 0;
    if (!parse_percent(start, start_percent) || !parse_percent(end, end_percent)) {
        return usage(std::string("--charge-limit needs START and END, whole percents from 0 to 100, not '") + start +
                     "' '" + end + "'");
    }
    // Equal values pass: 80 and 80 go to the library, 90 and 80 end here with status 2.
    if (start_percent > end_percent) {
        return usage("--charge-limit: START (" + std::to_string(start_percent) + ") is above END (" +
                     std::to_string(end_percent) + "): charging would stop before it starts");
    }
#if defined(_WIN32)
    (void)battery;
    return no_control("--charge-limit");
#else
    if (!is_root("--charge-limit")) return 1;
    // Zeroed, so `attribute` is an empty string and `known` has no bits until the library fills
    // them in; report() reads both whatever the code.
    PelmoraChargeControl now = {};
    now.size = sizeof(now);
    const int code = PelmoraSetChargeLimit(battery, start_percent, end_percent, &now);
    // Two values were sent but a refusal concerns one file, so the attribute's name decides which
    // of the texts the message quotes.
    const bool start_failed = std::strcmp(now.attribute, "charge_control_start_threshold") == 0;
    return report(code, battery, now, start_failed ? start : end);
#endif
}

int set_charge_behaviour(const char* battery, const char* behaviour)
{
    const int wanted = behaviour_of(behaviour);
    if (wanted == PELMORA_BEHAVIOUR_UNKNOWN) {
        return usage(std::string("--charge-behaviour needs auto, inhibit-charge or force-discharge, not '") +
                     behaviour + "'");
    }
#if defined(_WIN32)
    (void)battery;
    return no_control("--charge-behaviour");
#else
    if (!is_root("--charge-behaviour")) return 1;
    PelmoraChargeControl now = {};
    now.size = sizeof(now);
    return report(PelmoraSetChargeBehaviour(battery, wanted, &now), battery, now, behaviour);
#endif
}

}  // namespace info
