// Linux only: what the kernel's power-supply class reports of a battery
// beyond the battery class's records, as one more information level of our
// layer. Windows has no such level, so the readings' figures from it are
// never known there.
#pragma once

#include "win32.h"

// Past the levels Windows defines, and within what the enumeration can
// hold (its values need four bits).
constexpr BATTERY_QUERY_INFORMATION_LEVEL BatteryKernelFigures = static_cast<BATTERY_QUERY_INFORMATION_LEVEL>(15);

// The answer. `known` holds the PELMORA_FIGURE_ bits (Pelmora.h) of the
// fields with a value; the enumerations are Pelmora.h's too.
struct KERNEL_BATTERY_FIGURES {
    ULONG known;
    // The charge in the battery's own unit (PELMORA_FIGURE_CHARGE), or its
    // `capacity` where it has no energy or charge figures.
    ULONG charge_percent;
    // Full over design charge in the battery's own unit (PELMORA_FIGURE_HEALTH).
    ULONG health_percent;
    ULONG current_ma;  // PELMORA_FIGURE_MEASURED_CURRENT: |current_now|
    LONG capacity_level;
    LONG health;
    ULONG charge_start_percent;
    ULONG charge_end_percent;
    LONG charge_behaviour;
    LONG reported_unit;  // PELMORA_FIGURE_REPORTED_CHARGE
    ULONG reported_remaining;
    ULONG reported_full;
    // The kernel's own state where the status record cannot carry it:
    // PELMORA_STATE_FULL or _NOT_CHARGING, else PELMORA_STATE_UNKNOWN.
    LONG idle_state;
};
