// The figures derived from what a battery driver reports, each worked out
// here only, for the members, the readings and pelmora-info alike: a figure
// that cannot be derived, or comes out beyond what a battery can show, is
// unknown (false), never a wrapped or truncated number.
#pragma once

#include <cstdint>

namespace pelmora::figures {

// The battery class's markers, as plain numbers (this header needs no
// platform header, so the report tool can use it too).
constexpr std::int64_t kUnknownRate = INT32_MIN;            // BATTERY_UNKNOWN_RATE
constexpr std::uint32_t kUnknownVoltage = 0xFFFFFFFFu;      // BATTERY_UNKNOWN_VOLTAGE
constexpr std::uint32_t kUnknownCapacity = 0xFFFFFFFFu;     // BATTERY_UNKNOWN_CAPACITY
constexpr std::uint32_t kDayInSeconds = 86400;
// 0 °C in tenths of a kelvin.
constexpr std::int64_t kZeroCelsius = 2732;
// The temperatures a battery can report, in tenths of a degree Celsius: from
// absolute zero to 200 °C, past which a cell has long burnt. Anything else
// is a wrapped or garbage reading.
constexpr std::int64_t kColdestTenths = -kZeroCelsius;
constexpr std::int64_t kHottestTenths = 2000;
// Below this a rate says nothing about the time left: an idle battery's
// self-discharge would give weeks.
constexpr std::int64_t kMeaningfulRateMw = 10;

// |rate| in mW, for a rate that is known.
constexpr std::int64_t rate_magnitude(std::int64_t rate_mw) { return rate_mw < 0 ? -rate_mw : rate_mw; }

// The current's magnitude in mA from the rate (mW) and voltage (mV) of one
// status; false when either is unknown, the voltage is 0 or beyond an int,
// or the current does not fit an int.
constexpr bool current_ma(std::int64_t rate_mw, std::uint32_t voltage_mv, std::int32_t& current)
{
    if (rate_mw == kUnknownRate || voltage_mv == 0 || voltage_mv == kUnknownVoltage || voltage_mv > INT32_MAX) {
        return false;
    }
    const std::int64_t ma = rate_magnitude(rate_mw) * 1000 / voltage_mv;
    if (ma > INT32_MAX) return false;
    current = static_cast<std::int32_t>(ma);
    return true;
}

// The driver's tenths of a kelvin as tenths of a degree Celsius; false for
// a reading no battery can have.
constexpr bool celsius_tenths(std::uint32_t tenths_kelvin, std::int32_t& tenths)
{
    const std::int64_t celsius = static_cast<std::int64_t>(tenths_kelvin) - kZeroCelsius;
    if (celsius < kColdestTenths || celsius > kHottestTenths) return false;
    tenths = static_cast<std::int32_t>(celsius);
    return true;
}

// Whole degrees Celsius as GetTemperature gives them: reading ÷ 10 − 273, so
// below 0 °C in two's complement; false where celsius_tenths is.
constexpr bool whole_celsius(std::uint32_t tenths_kelvin, std::uint32_t& degrees)
{
    std::int32_t tenths = 0;
    if (!celsius_tenths(tenths_kelvin, tenths)) return false;
    degrees = static_cast<std::uint32_t>(static_cast<std::int32_t>(tenths_kelvin / 10) - 273);
    return true;
}

// A part of a whole in percent, at most 100; false for a whole of 0.
constexpr bool percent_of(std::uint32_t part, std::uint32_t whole, std::uint32_t& percent)
{
    if (whole == 0) return false;
    const std::uint64_t value = static_cast<std::uint64_t>(part) * 100 / whole;
    percent = static_cast<std::uint32_t>(value > 100 ? 100 : value);
    return true;
}

// Full-charge over design capacity in percent. A new battery may hold more
// than its design, so there is no cap; false for a design of 0 or a percent
// past what the reading's field holds.
constexpr bool health_percent(std::uint32_t full, std::uint32_t design, std::uint32_t& percent)
{
    if (design == 0) return false;
    const std::uint64_t value = static_cast<std::uint64_t>(full) * 100 / design;
    if (value > UINT32_MAX) return false;
    percent = static_cast<std::uint32_t>(value);
    return true;
}

// Seconds as an estimate: none above a day.
constexpr bool estimate(std::int64_t seconds, std::uint32_t& out)
{
    if (seconds < 0 || seconds > kDayInSeconds) return false;
    out = static_cast<std::uint32_t>(seconds);
    return true;
}

// Seconds until empty from the remaining energy (mWh) and a discharging
// rate (mW, negative); false for a rate too small to tell or of the wrong
// sign, or an estimate above a day.
constexpr bool time_to_empty(std::uint32_t remaining_mwh, std::int64_t rate_mw, std::uint32_t& seconds)
{
    if (rate_mw == kUnknownRate || rate_mw >= 0 || -rate_mw < kMeaningfulRateMw) return false;
    return estimate(static_cast<std::int64_t>(remaining_mwh) * 3600 / -rate_mw, seconds);
}

// Seconds until full from the full-charge and remaining energy (mWh) and a
// charging rate (mW, positive); as time_to_empty otherwise.
constexpr bool time_to_full(std::uint32_t full_mwh, std::uint32_t remaining_mwh, std::int64_t rate_mw,
                            std::uint32_t& seconds)
{
    if (rate_mw == kUnknownRate || rate_mw < kMeaningfulRateMw) return false;
    const std::int64_t missing = static_cast<std::int64_t>(full_mwh) - static_cast<std::int64_t>(remaining_mwh);
    return estimate((missing > 0 ? missing : 0) * 3600 / rate_mw, seconds);
}

}  // namespace pelmora::figures
