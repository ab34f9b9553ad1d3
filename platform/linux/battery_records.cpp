#include "battery_records.h"

#include <cstdlib>
#include <cstring>

namespace layer {
namespace {

constexpr std::uint32_t bit(NumericAttribute which) { return 1U << static_cast<int>(which); }

// sysfs gives micro-units (µV, µA, µW, µWh, µAh: Documentation/ABI/testing/
// sysfs-class-power); a value of the wrong sign for its kind is no
// reading at all.
std::optional<std::int64_t> non_negative(std::optional<std::int64_t> value)
{
    if (value && *value < 0) return std::nullopt;
    return value;
}

// The voltage that turns charge into energy (µV): the design voltage, so
// that capacity ÷ rate is the true time left whatever the present voltage.
std::optional<std::int64_t> design_voltage(Attributes& battery)
{
    for (NumericAttribute which : {NumericAttribute::voltage_min_design, NumericAttribute::voltage_max_design, NumericAttribute::voltage_now}) {
        const auto volts = non_negative(battery.number(which));
        if (volts && *volts > 0) return volts;
    }
    return std::nullopt;
}

// a × b ÷ 10⁹ for two non-negative micro-units (µA × µV gives mW, µAh × µV
// mWh); nothing when the product passes 64 bits, far beyond any battery.
std::optional<std::int64_t> micro_product(std::int64_t a, std::int64_t b)
{
    std::int64_t product;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product / 1000000000;
}

// µWh or µAh (with the design voltage) as mWh, truncated; nothing when the
// battery reports neither or the result does not fit a record's 32 bits
// below the unknown marker.
std::optional<std::uint32_t> energy_mwh(Attributes& battery, NumericAttribute energy, NumericAttribute charge)
{
    std::int64_t mwh;
    if (const auto uwh = non_negative(battery.number(energy))) {
        mwh = *uwh / 1000;
    } else if (const auto uah = non_negative(battery.number(charge))) {
        const auto uv = design_voltage(battery);
        if (!uv) return std::nullopt;
        const auto product = micro_product(*uah, *uv);
        if (!product) return std::nullopt;
        mwh = *product;
    } else {
        return std::nullopt;
    }
    if (mwh >= 0xFFFFFFFF) return std::nullopt;
    return static_cast<std::uint32_t>(mwh);
}


void chemistry_of(const Entry& entry, UCHAR (&chemistry)[4])
{
    std::memset(chemistry, 0, sizeof(chemistry));
    char buf[kAttributeMax];
    const char* text;
    const long length = attribute_text(entry, Attribute::technology, buf, text);
    if (length < 0) return;
    const std::string_view technology(text, static_cast<std::size_t>(length));
    struct Name {
        std::string_view technology;
        char chemistry[5];
    };
    static const Name kNames[] = {
        {"Li-ion", "LION"}, {"Li-poly", "LiP"}, {"NiMH", "NiMH"},
        {"NiCd", "NiCd"},   {"LiFe", "LiFe"},   {"LiMn", "LiMn"},
    };
    for (const Name& name : kNames) {
        if (name.technology == technology) {
            std::memcpy(chemistry, name.chemistry, sizeof(chemistry));
            return;
        }
    }
}

std::uint32_t fnv1a(std::uint32_t hash, const char* data, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 16777619U;
    }
    return hash;
}

}  // namespace

std::optional<std::int64_t> Attributes::number(NumericAttribute which)
{
    const std::uint32_t mask = bit(which);
    if ((read_ & mask) == 0) {
        read_ |= mask;
        if (const auto value = read_number(entry_, which)) {
            known_ |= mask;
            values_[static_cast<int>(which)] = *value;
        }
    }
    if ((known_ & mask) == 0) return std::nullopt;
    return values_[static_cast<int>(which)];
}

bool is_present(Attributes& battery)
{
    const auto present = battery.number(NumericAttribute::present);
    return !present || *present != 0;
}

ULONG battery_tag(const char* entry_name, const Entry& entry, Attribute keep, char* kept, long* kept_length)
{
    std::uint32_t hash = fnv1a(2166136261U, entry_name, std::strlen(entry_name) + 1);
    char own[kAttributeMax];
    for (const Attribute name : {Attribute::manufacturer, Attribute::model_name, Attribute::serial_number}) {
        const bool keeping = name == keep;
        long length;
        const char* text;
        if (keeping) {
            // The text the request answers with: its error is the request's.
            text = kept;
            length = *kept_length = read_attribute(entry, name, kept);
        } else {
            // One that cannot be read counts as absent, so one bad attribute
            // cannot hide the battery; only its own request fails.
            ReadErrors unreadable_is_absent;
            length = attribute_text(entry, name, own, text);
        }
        // The separator keeps ("ab","c") and ("a","bc") apart; a missing file
        // hashes unlike an empty one.
        hash = length < 0 ? fnv1a(hash, "\x01", 1) : fnv1a(fnv1a(hash, text, static_cast<std::size_t>(length)), "", 1);
    }
    return hash == 0 ? 1 : hash;
}

std::optional<std::int64_t> reported_percentage(Attributes& battery)
{
    const auto value = battery.number(NumericAttribute::capacity);
    if (!value || *value < 0 || *value > 100) return std::nullopt;
    return value;
}

bool is_relative(Attributes& battery)
{
    for (NumericAttribute which : {NumericAttribute::energy_full_design, NumericAttribute::energy_full, NumericAttribute::energy_now,
                      NumericAttribute::charge_full_design, NumericAttribute::charge_full, NumericAttribute::charge_now}) {
        if (battery.number(which)) return false;
    }
    return static_cast<bool>(reported_percentage(battery));
}

BATTERY_INFORMATION battery_information(Attributes& battery)
{
    BATTERY_INFORMATION info = {};
    info.Capabilities = BATTERY_SYSTEM_BATTERY;
    info.Technology = BATTERY_TECHNOLOGY_RECHARGEABLE;
    chemistry_of(battery.entry(), info.Chemistry);
    const auto design = energy_mwh(battery, NumericAttribute::energy_full_design, NumericAttribute::charge_full_design);
    const auto full = energy_mwh(battery, NumericAttribute::energy_full, NumericAttribute::charge_full);
    if (!design && !full && is_relative(battery)) {
        info.Capabilities |= BATTERY_CAPACITY_RELATIVE;
        info.DesignedCapacity = 100;
        info.FullChargedCapacity = 100;
    } else {
        info.DesignedCapacity = design.value_or(BATTERY_UNKNOWN_CAPACITY);
        info.FullChargedCapacity = full ? *full : info.DesignedCapacity;
    }
    const auto cycles = battery.number(NumericAttribute::cycle_count);
    info.CycleCount = cycles && *cycles > 0 && *cycles <= 0xFFFFFFFF ? static_cast<ULONG>(*cycles) : 0;
    return info;
}

std::optional<std::uint32_t> full_charge_mwh(Attributes& battery)
{
    if (const auto full = energy_mwh(battery, NumericAttribute::energy_full, NumericAttribute::charge_full)) return full;
    return energy_mwh(battery, NumericAttribute::energy_full_design, NumericAttribute::charge_full_design);
}

std::optional<std::uint32_t> remaining_mwh(Attributes& battery)
{
    return energy_mwh(battery, NumericAttribute::energy_now, NumericAttribute::charge_now);
}


ULONG remaining_capacity(Attributes& battery)
{
    if (const auto mwh = remaining_mwh(battery)) return *mwh;
    if (is_relative(battery)) return static_cast<ULONG>(*reported_percentage(battery));
    return BATTERY_UNKNOWN_CAPACITY;
}

std::optional<std::int64_t> rate_magnitude(Attributes& battery)
{
    // Drivers disagree on the sign of these, so only the magnitude is used.
    if (const auto uw = battery.number(NumericAttribute::power_now)) {
        if (*uw == INT64_MIN) return std::nullopt;
        return std::llabs(*uw) / 1000;
    }
    if (const auto ua = battery.number(NumericAttribute::current_now)) {
        const auto uv = design_voltage(battery);
        if (!uv || *ua == INT64_MIN) return std::nullopt;
        return micro_product(std::llabs(*ua), *uv);
    }
    return std::nullopt;
}

LONG signed_rate(Attributes& battery, ChargeState state)
{
    const auto mw = rate_magnitude(battery);
    // A battery that reports no rate has an unknown one, whatever its state:
    // never 0. The largest magnitude a LONG can carry with either sign lies
    // below the unknown marker.
    if (!mw || *mw > 0x7FFFFFFF) return BATTERY_UNKNOWN_RATE;
    switch (state) {
    case ChargeState::discharging: return -static_cast<LONG>(*mw);
    case ChargeState::charging: return static_cast<LONG>(*mw);
    case ChargeState::full:
    case ChargeState::not_charging: return 0;
    // No state, no sign: a flow in an unknown direction is an unknown rate.
    case ChargeState::unknown: break;
    }
    return *mw == 0 ? 0 : BATTERY_UNKNOWN_RATE;
}

BATTERY_STATUS battery_status(Attributes& battery, ChargeState state, LinePower line)
{
    BATTERY_STATUS status = {};
    if (line == LinePower::online) status.PowerState |= BATTERY_POWER_ON_LINE;
    if (state == ChargeState::discharging) status.PowerState |= BATTERY_DISCHARGING;
    if (state == ChargeState::charging) status.PowerState |= BATTERY_CHARGING;
    if (text_is(battery.entry(), Attribute::capacity_level, "Critical")) status.PowerState |= BATTERY_CRITICAL;
    status.Capacity = remaining_capacity(battery);
    const auto uv = non_negative(battery.number(NumericAttribute::voltage_now));
    status.Voltage = uv && *uv / 1000 < 0xFFFFFFFF ? static_cast<ULONG>(*uv / 1000) : BATTERY_UNKNOWN_VOLTAGE;
    status.Rate = signed_rate(battery, state);
    return status;
}

bool battery_temperature(Attributes& battery, ULONG& tenths_kelvin)
{
    // 0 °C in tenths of a kelvin.
    constexpr std::int64_t kZeroCelsius = 2732;
    const auto celsius_tenths = battery.number(NumericAttribute::temp);
    // Bounded before the sum, which could otherwise pass 64 bits.
    if (!celsius_tenths || *celsius_tenths < -kZeroCelsius || *celsius_tenths > 0xFFFFFFFF - kZeroCelsius) return false;
    tenths_kelvin = static_cast<ULONG>(*celsius_tenths + kZeroCelsius);
    return true;
}

bool battery_manufacture_date(Attributes& battery, BATTERY_MANUFACTURE_DATE& date)
{
    const auto year = battery.number(NumericAttribute::manufacture_year);
    const auto month = battery.number(NumericAttribute::manufacture_month);
    const auto day = battery.number(NumericAttribute::manufacture_day);
    if (!year || !month || !day) return false;
    if (*year < 1 || *year > 0xFFFF || *month < 1 || *month > 12 || *day < 1 || *day > 31) return false;
    date.Day = static_cast<UCHAR>(*day);
    date.Month = static_cast<UCHAR>(*month);
    date.Year = static_cast<USHORT>(*year);
    return true;
}

std::size_t utf16_from_utf8(const char* text, std::size_t length, unsigned char* out,
                            std::size_t capacity)
{
    std::size_t needed = 0;
    auto put = [&](std::uint32_t unit) {
        if (needed + 2 <= capacity) {
            out[needed] = static_cast<unsigned char>(unit & 0xFF);
            out[needed + 1] = static_cast<unsigned char>(unit >> 8);
        }
        needed += 2;
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i];
        std::uint32_t code = 0xFFFD;
        std::size_t extra = 0;
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, minimum = 0x80, code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, minimum = 0x800, code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, minimum = 0x10000, code = lead & 0x07;
        } else {
            code = 0xFFFD;  // a stray continuation or an impossible lead byte
        }
        std::size_t used = 1;
        if (extra > 0) {
            bool valid = true;
            for (std::size_t k = 1; valid && k <= extra; ++k) {
                if (i + k >= length || (bytes[i + k] & 0xC0) != 0x80) valid = false;
                else code = (code << 6) | (bytes[i + k] & 0x3F);
            }
            if (valid && code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
                used = extra + 1;
            } else {
                code = 0xFFFD;
                // Skip the continuation bytes that belonged to the bad sequence.
                while (used < extra + 1 && i + used < length && (bytes[i + used] & 0xC0) == 0x80) ++used;
            }
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            put(0xD800 | (code >> 10));
            put(0xDC00 | (code & 0x3FF));
        } else {
            put(code);
        }
        i += used;
    }
    put(0);
    return needed;
}

}  // namespace layer
