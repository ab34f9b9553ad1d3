#include "battery_records.h"

#include <cstdlib>
#include <cstring>

#include "Pelmora.h"

namespace layer {
namespace {

constexpr std::uint32_t bit(Attribute which) { return 1U << static_cast<int>(which); }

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
    for (Attribute which : {Attribute::voltage_min_design, Attribute::voltage_max_design, Attribute::voltage_now}) {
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
std::optional<std::uint32_t> energy_mwh(Attributes& battery, Attribute energy, Attribute charge)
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

std::optional<std::int64_t> Attributes::number(Attribute which)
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
    const auto present = battery.number(Attribute::present);
    return !present || *present != 0;
}

bool battery_there(RecordRead read, Attributes& battery, int dirfd)
{
    if (read == RecordRead::gone) return false;
    // A record shows the device is there; only the files need the check.
    if (read == RecordRead::files && !battery.number(Attribute::present) && entry_gone(dirfd)) return false;
    return is_present(battery);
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
    const auto value = battery.number(Attribute::capacity);
    if (!value || *value < 0 || *value > 100) return std::nullopt;
    return value;
}

bool is_relative(Attributes& battery)
{
    for (Attribute which : {Attribute::energy_full_design, Attribute::energy_full, Attribute::energy_now,
                      Attribute::charge_full_design, Attribute::charge_full, Attribute::charge_now}) {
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
    const auto design = energy_mwh(battery, Attribute::energy_full_design, Attribute::charge_full_design);
    const auto full = energy_mwh(battery, Attribute::energy_full, Attribute::charge_full);
    if (!design && !full && is_relative(battery)) {
        info.Capabilities |= BATTERY_CAPACITY_RELATIVE;
        info.DesignedCapacity = 100;
        info.FullChargedCapacity = 100;
    } else {
        info.DesignedCapacity = design.value_or(BATTERY_UNKNOWN_CAPACITY);
        info.FullChargedCapacity = full ? *full : info.DesignedCapacity;
    }
    const auto cycles = battery.number(Attribute::cycle_count);
    info.CycleCount = cycles && *cycles > 0 && *cycles <= 0xFFFFFFFF ? static_cast<ULONG>(*cycles) : 0;
    return info;
}

std::optional<std::uint32_t> full_charge_mwh(Attributes& battery)
{
    if (const auto full = energy_mwh(battery, Attribute::energy_full, Attribute::charge_full)) return full;
    return energy_mwh(battery, Attribute::energy_full_design, Attribute::charge_full_design);
}

std::optional<std::uint32_t> remaining_mwh(Attributes& battery)
{
    return energy_mwh(battery, Attribute::energy_now, Attribute::charge_now);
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
    if (const auto uw = battery.number(Attribute::power_now)) {
        if (*uw == INT64_MIN) return std::nullopt;
        return std::llabs(*uw) / 1000;
    }
    if (const auto ua = battery.number(Attribute::current_now)) {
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
    const auto uv = non_negative(battery.number(Attribute::voltage_now));
    status.Voltage = uv && *uv / 1000 < 0xFFFFFFFF ? static_cast<ULONG>(*uv / 1000) : BATTERY_UNKNOWN_VOLTAGE;
    status.Rate = signed_rate(battery, state);
    return status;
}

namespace {

struct Name {
    std::string_view text;
    LONG value;
};

// The value of the attribute's text among `names`; 0 (unknown) for any
// other text, "Unknown" included, and when there is none.
template <std::size_t N>
LONG named(std::string_view text, const Name (&names)[N])
{
    for (const Name& name : names) {
        if (name.text == text) return name.value;
    }
    return 0;
}

template <std::size_t N>
LONG named_attribute(const Entry& entry, Attribute which, const Name (&names)[N])
{
    char buf[kAttributeMax];
    const char* text;
    const long length = attribute_text(entry, which, buf, text);
    return length < 0 ? 0 : named(std::string_view(text, static_cast<std::size_t>(length)), names);
}

// The texts of drivers/power/supply/power_supply_sysfs.c, 6.1.
constexpr Name kLevels[] = {
    {"Critical", PELMORA_LEVEL_CRITICAL}, {"Low", PELMORA_LEVEL_LOW}, {"Normal", PELMORA_LEVEL_NORMAL},
    {"High", PELMORA_LEVEL_HIGH},         {"Full", PELMORA_LEVEL_FULL},
};
constexpr Name kHealths[] = {
    {"Good", PELMORA_HEALTH_GOOD},
    {"Overheat", PELMORA_HEALTH_OVERHEAT},
    {"Dead", PELMORA_HEALTH_DEAD},
    {"Over voltage", PELMORA_HEALTH_OVER_VOLTAGE},
    {"Unspecified failure", PELMORA_HEALTH_UNSPECIFIED_FAILURE},
    {"Cold", PELMORA_HEALTH_COLD},
    {"Watchdog timer expire", PELMORA_HEALTH_WATCHDOG_TIMER_EXPIRE},
    {"Safety timer expire", PELMORA_HEALTH_SAFETY_TIMER_EXPIRE},
    {"Over current", PELMORA_HEALTH_OVER_CURRENT},
    {"Calibration required", PELMORA_HEALTH_CALIBRATION_REQUIRED},
    {"Warm", PELMORA_HEALTH_WARM},
    {"Cool", PELMORA_HEALTH_COOL},
    {"Hot", PELMORA_HEALTH_HOT},
    {"No battery", PELMORA_HEALTH_NO_BATTERY},
};
constexpr Name kBehaviours[] = {
    {"auto", PELMORA_BEHAVIOUR_AUTO},
    {"inhibit-charge", PELMORA_BEHAVIOUR_INHIBIT_CHARGE},
    {"force-discharge", PELMORA_BEHAVIOUR_FORCE_DISCHARGE},
};

// A threshold in percent, from the record or (with `files`) the file; in
// `there` whether the attribute is there at all, whatever it holds.
std::optional<std::uint32_t> threshold(const Entry& entry, Attribute which, bool files, bool& there)
{
    char buf[kAttributeMax];
    const char* text;
    const long length = files ? added_attribute_text(entry, which, buf, text) : attribute_text(entry, which, buf, text);
    there = length >= 0;
    if (length < 0) return std::nullopt;
    const auto value = parse_number(text, length);
    if (!value || *value < 0 || *value > 100) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// The battery's charge in its own unit: now and full (else the design
// figure, as the full-charge capacity falls back to it) of one kind.
struct OwnCharge {
    LONG unit;
    std::int64_t now;
    std::optional<std::int64_t> full;    // energy_full or charge_full
    std::optional<std::int64_t> design;  // its design figure
};

std::optional<OwnCharge> own_charge(Attributes& battery)
{
    const struct {
        LONG unit;
        Attribute now, full, design;
    } kinds[] = {
        {PELMORA_REPORTED_UWH, Attribute::energy_now, Attribute::energy_full,
         Attribute::energy_full_design},
        {PELMORA_REPORTED_UAH, Attribute::charge_now, Attribute::charge_full,
         Attribute::charge_full_design},
    };
    for (const auto& kind : kinds) {
        const auto now = non_negative(battery.number(kind.now));
        if (!now) continue;
        return OwnCharge{kind.unit, *now, non_negative(battery.number(kind.full)),
                         non_negative(battery.number(kind.design))};
    }
    return std::nullopt;
}

}  // namespace

std::optional<ExactCharge> exact_charge(Attributes& battery)
{
    const auto own = own_charge(battery);
    if (!own) return std::nullopt;
    const auto whole = own->full ? own->full : own->design;
    if (!whole) return std::nullopt;
    ExactEnergy scale = 1000000;  // µWh to pWh
    if (own->unit == PELMORA_REPORTED_UAH) {
        const auto uv = design_voltage(battery);
        if (!uv) return std::nullopt;
        scale = static_cast<ExactEnergy>(*uv);
    }
    return ExactCharge{static_cast<ExactEnergy>(own->now) * scale, static_cast<ExactEnergy>(*whole) * scale};
}

std::optional<std::uint32_t> exact_percent(const ExactCharge& charge)
{
    if (charge.full == 0) return std::nullopt;
    // Below 2^63 each, so the hundredfold fits 128 bits.
    const ExactEnergy percent = charge.now * 100 / charge.full;
    return static_cast<std::uint32_t>(percent > 100 ? 100 : percent);
}

ChargeLimit read_charge_limit(Attributes& battery)
{
    const Entry& entry = battery.entry();
    ChargeLimit limit;
    // The end threshold first: every platform driver that adds the limit's
    // files to a battery adds that one, so without it (most batteries) the
    // other two are looked for only in the record, and a reading costs one
    // open more, not three.
    bool end_there = false, start_there = false;
    limit.end = threshold(entry, Attribute::charge_control_end_threshold, true, end_there);
    limit.start = threshold(entry, Attribute::charge_control_start_threshold, end_there, start_there);
    char buf[kAttributeMax];
    const char* text;
    const long length = end_there ? added_attribute_text(entry, Attribute::charge_behaviour, buf, text)
                                  : attribute_text(entry, Attribute::charge_behaviour, buf, text);
    if (length >= 0) {
        // The file lists every behaviour the charger has, the one in force
        // in brackets ("[auto] inhibit-charge"); a uevent line has that one.
        std::string_view value(text, static_cast<std::size_t>(length));
        const auto open = value.find('[');
        const auto close = open == std::string_view::npos ? open : value.find(']', open);
        if (close != std::string_view::npos) value = value.substr(open + 1, close - open - 1);
        else if (open != std::string_view::npos) value = {};
        limit.behaviour = named(value, kBehaviours);
    }
    return limit;
}

LONG capacity_level(const Entry& entry) { return named_attribute(entry, Attribute::capacity_level, kLevels); }

KERNEL_BATTERY_FIGURES battery_kernel_figures(Attributes& battery)
{
    KERNEL_BATTERY_FIGURES k = {};
    // The charge as the kernel's drivers take it: remaining over full in the
    // battery's own unit, truncated, at most 100; `capacity` where the
    // battery has no energy or charge figures.
    if (const auto own = own_charge(battery)) {
        const auto whole = own->full ? own->full : own->design;
        if (whole) {
            if (const auto percent = exact_percent({static_cast<ExactEnergy>(own->now), static_cast<ExactEnergy>(*whole)})) {
                k.charge_percent = *percent;
                k.known |= PELMORA_FIGURE_CHARGE;
            }
        }
        // Health as the charge: full over design, in the battery's unit.
        if (own->full && own->design && *own->design > 0) {
            const ExactEnergy health = static_cast<ExactEnergy>(*own->full) * 100 / static_cast<ExactEnergy>(*own->design);
            if (health <= 0xFFFFFFFF) {
                k.health_percent = static_cast<ULONG>(health);
                k.known |= PELMORA_FIGURE_HEALTH;
            }
        }
        if (own->full && own->now <= 0xFFFFFFFF && *own->full <= 0xFFFFFFFF) {
            k.reported_unit = own->unit;
            k.reported_remaining = static_cast<ULONG>(own->now);
            k.reported_full = static_cast<ULONG>(*own->full);
            k.known |= PELMORA_FIGURE_REPORTED_CHARGE;
        }
    } else if (is_relative(battery)) {
        k.charge_percent = static_cast<ULONG>(*reported_percentage(battery));
        k.known |= PELMORA_FIGURE_CHARGE;
    }
    // The current the battery measured; drivers disagree on its sign.
    if (const auto ua = battery.number(Attribute::current_now)) {
        const std::int64_t ma = *ua == INT64_MIN ? -1 : std::llabs(*ua) / 1000;
        if (ma >= 0 && ma <= INT32_MAX) {
            k.current_ma = static_cast<ULONG>(ma);
            k.known |= PELMORA_FIGURE_MEASURED_CURRENT;
        }
    }
    const Entry& entry = battery.entry();
    switch (read_charge_state(entry)) {
    case ChargeState::full: k.idle_state = PELMORA_STATE_FULL; break;
    case ChargeState::not_charging: k.idle_state = PELMORA_STATE_NOT_CHARGING; break;
    default: k.idle_state = PELMORA_STATE_UNKNOWN; break;
    }
    k.capacity_level = named_attribute(entry, Attribute::capacity_level, kLevels);
    if (k.capacity_level != PELMORA_LEVEL_UNKNOWN) k.known |= PELMORA_FIGURE_CAPACITY_LEVEL;
    k.health = named_attribute(entry, Attribute::health, kHealths);
    if (k.health != PELMORA_HEALTH_UNKNOWN) k.known |= PELMORA_FIGURE_KERNEL_HEALTH;
    const ChargeLimit limit = read_charge_limit(battery);
    if (limit.start) {
        k.charge_start_percent = *limit.start;
        k.known |= PELMORA_FIGURE_CHARGE_START;
    }
    if (limit.end) {
        k.charge_end_percent = *limit.end;
        k.known |= PELMORA_FIGURE_CHARGE_END;
    }
    k.charge_behaviour = limit.behaviour;
    if (k.charge_behaviour != PELMORA_BEHAVIOUR_UNKNOWN) k.known |= PELMORA_FIGURE_CHARGE_BEHAVIOUR;
    return k;
}

bool battery_temperature(Attributes& battery, ULONG& tenths_kelvin)
{
    // 0 °C in tenths of a kelvin.
    constexpr std::int64_t kZeroCelsius = 2732;
    const auto celsius_tenths = battery.number(Attribute::temp);
    // Bounded before the sum, which could otherwise pass 64 bits.
    if (!celsius_tenths || *celsius_tenths < -kZeroCelsius || *celsius_tenths > 0xFFFFFFFF - kZeroCelsius) return false;
    tenths_kelvin = static_cast<ULONG>(*celsius_tenths + kZeroCelsius);
    return true;
}

bool battery_manufacture_date(Attributes& battery, BATTERY_MANUFACTURE_DATE& date)
{
    const auto year = battery.number(Attribute::manufacture_year);
    const auto month = battery.number(Attribute::manufacture_month);
    const auto day = battery.number(Attribute::manufacture_day);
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
        // The range of the byte after the lead: narrower for E0, ED, F0 and
        // F4, so an overlong form, a surrogate or a code past U+10FFFF fails
        // at its second byte.
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, code = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, code = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        // A bad sequence is one U+FFFD for its longest valid start (at least
        // its first byte), and decoding goes on at the byte that broke it,
        // as Unicode recommends and Python's decoder does: an overlong "/"
        // (C0 AF) is two, E0 80 AF three.
        std::size_t used = 1;
        for (; used <= extra; ++used) {
            if (i + used >= length) break;
            const unsigned char next = bytes[i + used];
            if (next < (used == 1 ? low : 0x80) || next > (used == 1 ? high : 0xBF)) break;
            code = (code << 6) | (next & 0x3F);
        }
        if (used <= extra) code = 0xFFFD;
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

Attribute text_attribute(BATTERY_QUERY_INFORMATION_LEVEL level)
{
    switch (level) {
    case BatteryDeviceName: return Attribute::model_name;
    case BatteryManufactureName: return Attribute::manufacturer;
    case BatterySerialNumber: return Attribute::serial_number;
    default: return Attribute::Count;
    }
}

BOOL answer_text(const char* text, long length, LPVOID out, DWORD size, LPDWORD returned)
{
    if (length <= 0) return fail(ERROR_INVALID_FUNCTION, FALSE);
    // Each byte gives one UTF-16 unit at most (four give two), so room for
    // that many and the zero takes the text in one pass; less is measured first.
    const std::size_t bound = (static_cast<std::size_t>(length) + 1) * 2;
    std::size_t needed;
    if (out != nullptr && size >= bound) {
        needed = utf16_from_utf8(text, static_cast<std::size_t>(length), static_cast<unsigned char*>(out), size);
    } else {
        needed = utf16_from_utf8(text, static_cast<std::size_t>(length), nullptr, 0);
        if (out == nullptr || size < needed) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
        utf16_from_utf8(text, static_cast<std::size_t>(length), static_cast<unsigned char*>(out), size);
    }
    if (returned != nullptr) *returned = static_cast<DWORD>(needed);
    return TRUE;
}

BOOL answer_information(BATTERY_QUERY_INFORMATION_LEVEL level, Attributes& battery, LPVOID out, DWORD size,
                        LPDWORD returned)
{
    ReadErrors errors;
    // Our own level, which the enumeration does not name.
    if (level == BatteryKernelFigures) {
        const KERNEL_BATTERY_FIGURES figures = battery_kernel_figures(battery);
        if (errors.failed()) return fail(errors.win32_error(), FALSE);
        return answer(figures, out, size, returned);
    }
    switch (level) {
    case BatteryInformation: {
        if (size < sizeof(BATTERY_INFORMATION)) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
        const BATTERY_INFORMATION info = battery_information(battery);
        if (errors.failed()) return fail(errors.win32_error(), FALSE);
        return answer(info, out, size, returned);
    }
    case BatteryTemperature: {
        ULONG tenths_kelvin = 0;
        const bool known = battery_temperature(battery, tenths_kelvin);
        if (errors.failed()) return fail(errors.win32_error(), FALSE);
        if (!known) return fail(ERROR_INVALID_FUNCTION, FALSE);
        return answer(tenths_kelvin, out, size, returned);
    }
    case BatteryManufactureDate: {
        BATTERY_MANUFACTURE_DATE date;
        const bool known = battery_manufacture_date(battery, date);
        if (errors.failed()) return fail(errors.win32_error(), FALSE);
        if (!known) return fail(ERROR_INVALID_FUNCTION, FALSE);
        return answer(date, out, size, returned);
    }
    default: return fail(ERROR_INVALID_FUNCTION, FALSE);
    }
}

BATTERY_STATUS battery_status_now(const char* name, Attributes& battery)
{
    const ChargeState state = read_charge_state(battery.entry());
    const LinePower line = read_line_power(name, state);
    return battery_status(battery, state, line);
}

}  // namespace layer
