/*
 * Works out a battery's charge state from its status text, and from that and the supplies whether
 * the line is on. read_line_power gathers evidence into a LineEvidence, starting with the asking
 * battery's own state, and line() weighs it. Within one reading call the supplies' answer is kept
 * per thread under the call's serial, so a second request on that thread reuses it.
 */
#include "power_state.h"

#include <cstdint>
#include <string_view>

#include "entries.h"
#include "kinds.h"
#include "read_errors.h"
#include "reading_call.h"

namespace layer {

ChargeState read_charge_state(const Entry& entry)
{
    char status[kAttributeMax];
    const char* at;
    const long length = attribute_text(entry, Attribute::status, status, at);
    // A missing status and an unreadable one both give unknown here; a read error is told apart
    // only through the request's ReadErrors.
    if (length < 0) return ChargeState::unknown;
    const std::string_view text(at, static_cast<std::size_t>(length));
    if (text == "Charging") return ChargeState::charging;
    if (text == "Discharging") return ChargeState::discharging;
    if (text == "Full") return ChargeState::full;
    if (text == "Not charging") return ChargeState::not_charging;
    return ChargeState::unknown;
}

void LineEvidence::add_external(const Entry& entry)
{
    // Set before the read, so a supply whose online is missing or no number still counts, as
    // offline.
    have_external = true;
    const auto online = read_number(entry, Attribute::online);
    if (online && *online >= 1) external_online = true;
}

void LineEvidence::add_battery(ChargeState state)
{
    switch (state) {
    case ChargeState::charging:
    case ChargeState::full:
    case ChargeState::not_charging: battery_says_online = true; break;
    case ChargeState::discharging: battery_says_offline = true; break;
    case ChargeState::unknown: break;
    }
}

LinePower LineEvidence::line() const
{
    // Supplies outrank batteries: with one adapter at online 0 and a battery that is Full, the
    // line is offline.
    if (have_external) return external_online ? LinePower::online : LinePower::offline;
    // One charging battery outweighs another that is discharging.
    if (battery_says_online) return LinePower::online;
    if (battery_says_offline) return LinePower::offline;
    return LinePower::unknown;
}

namespace {

// What the supplies said in the reading call under way on this thread, so
// that a call asks them once, not once per battery; with the error their
// reading met, which every request of the call fails with.
struct CallLine {
    std::uint64_t call = 0;
    LineEvidence evidence;
    int error = 0;
};
thread_local CallLine call_line;

}  // namespace

LinePower read_line_power(const char* self, ChargeState self_state)
{
    LineEvidence evidence;
    evidence.add_battery(self_state);
    const std::uint64_t call = reading_call();
    // Serial 0 means no reading call is open, so nothing kept may be used, even though call_line
    // may itself hold 0.
    if (call == 0 || call_line.call != call) {
        Listing listing;
        if (!list_entries(listing, false)) return evidence.line();
        bool any_supply = false;
        for (const auto& entry : listing.all()) any_supply |= entry->kind == Kind::external_power;
        if (!any_supply) {
            // Batteries tell only where there is no supply entry.
            for (const auto& known : listing.all()) {
                if (known->kind != Kind::battery || known->name == self) continue;
                const EntryRead read(listing, *known);
                if (!read.gone()) evidence.add_battery(read_charge_state(read.entry()));
            }
            return evidence.line();
        }
        // The supplies alone tell, whichever battery asks.
        LineEvidence supplies;
        int error = 0;
        {
            ReadErrors errors;
            for (const auto& known : listing.all()) {
                if (known->kind != Kind::external_power) continue;
                const EntryRead read(listing, *known);
                if (read.gone()) continue;
                supplies.add_external(read.entry());
                if (supplies.external_online) break;  // nothing can change the answer now
            }
            error = errors.error();
        }
        call_line = {call, supplies, error};
    }
    // Runs for a kept answer too, so a later request in the call fails with the same error as the
    // first.
    note_read_error(call_line.error);
    // Only the external fields are copied, so the asking battery's own state still decides if each
    // listed supply turned out to be gone.
    evidence.have_external = call_line.evidence.have_external;
    evidence.external_online = call_line.evidence.external_online;
    return evidence.line();
}

}  // namespace layer
