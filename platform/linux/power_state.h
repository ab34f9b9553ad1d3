// A battery's charge state, from its `status`, and the line's power over
// the whole tree.
#pragma once

#include "attributes.h"

namespace layer {

// Battery charge state, from `status`.
enum class ChargeState { unknown, charging, discharging, full, not_charging };
ChargeState read_charge_state(const Entry& entry);

// External power, over the whole tree: online or offline when an external
// power entry (or, lacking one, a battery's state) tells, else unknown.
enum class LinePower { offline, online, unknown };

struct LineEvidence {
    bool have_external = false;
    bool external_online = false;
    bool battery_says_online = false;
    bool battery_says_offline = false;
    void add_external(const Entry& entry);
    void add_battery(ChargeState state);
    LinePower line() const;
};

// The line over the whole tree, for a request on the battery entry `self`
// whose state the caller has read already. Reads the external supplies as
// last listed (batteries only where there is none), without listing again:
// a status request costs a read per supply, not a walk of the tree.
LinePower read_line_power(const char* self, ChargeState self_state);

}  // namespace layer
