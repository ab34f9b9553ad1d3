// A whole battery in one reading: identity, design and live figures, all
// from one tag, each saying whether it is a value, unknown or failed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "device/battery_class.h"
#include "device/battery_source.h"
#include "device/figures.h"
#include "device/records.h"
#include "frame/frame.h"

namespace {

namespace figures = pelmora::figures;

// UTF-16LE as the driver writes it (up to its zero, within `size`) into
// `out` as UTF-8 with its zero; false when it does not fit.
bool utf8_from_utf16le(const unsigned char* bytes, std::size_t size, char* out, std::size_t room)
{
    std::size_t length = 0;
    const auto put = [&](unsigned value) {
        if (length + 1 >= room) return false;
        out[length++] = static_cast<char>(value);
        return true;
    };
    const auto unit = [&](std::size_t i) { return static_cast<std::uint32_t>(bytes[i] | (bytes[i + 1] << 8)); };
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        std::uint32_t code = unit(i);
        if (code == 0) break;
        if (code >= 0xD800 && code <= 0xDBFF && i + 3 < size && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        bool fits;
        if (code < 0x80) {
            fits = put(code);
        } else if (code < 0x800) {
            fits = put(0xC0 | (code >> 6)) && put(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            fits = put(0xE0 | (code >> 12)) && put(0x80 | ((code >> 6) & 0x3F)) && put(0x80 | (code & 0x3F));
        } else {
            fits = put(0xF0 | (code >> 18)) && put(0x80 | ((code >> 12) & 0x3F)) && put(0x80 | ((code >> 6) & 0x3F)) &&
                   put(0x80 | (code & 0x3F));
        }
        if (!fits) return false;
    }
    out[length] = '\0';
    return true;
}

// One battery's figures from its records, the same on every system.
// design() comes first: status() works out the idle state from the
// capacities it sets (state_of), and kernel() and derived() build on both.
class Reader {
public:
    Reader(pelmora::BatterySource& source, PelmoraBatteryReading& reading) : source_(source), r_(reading) {}

    // One information request; on failure the figures' bits are failed,
    // unless the driver refused a level it cannot serve (unknown).
    bool information(BATTERY_QUERY_INFORMATION_LEVEL level, void* out, DWORD size, unsigned figures)
    {
        SetLastError(ERROR_SUCCESS);
        if (source_.information(level, out, size)) return true;
        if (GetLastError() != ERROR_INVALID_FUNCTION) r_.failed |= figures;
        return false;
    }

    void text(BATTERY_QUERY_INFORMATION_LEVEL level, char* out, unsigned figure)
    {
        // Room for the longest text that fits the reading, and its zero.
        unsigned char wide[PELMORA_TEXT_BYTES * 4 + 2] = {};
        if (!information(level, wide, sizeof(wide), figure)) return;
        if (pelmora::has_terminating_zero(reinterpret_cast<const char*>(wide), sizeof(wide)) &&
            utf8_from_utf16le(wide, sizeof(wide), out, PELMORA_TEXT_BYTES)) {
            r_.known |= figure;
        } else {
            out[0] = '\0';
            r_.failed |= figure;
        }
    }

    void identity()
    {
        text(BatteryDeviceName, r_.device_name, PELMORA_FIGURE_DEVICE_NAME);
        text(BatteryManufactureName, r_.manufacturer, PELMORA_FIGURE_MANUFACTURER);
        text(BatterySerialNumber, r_.serial_number, PELMORA_FIGURE_SERIAL_NUMBER);
        BATTERY_MANUFACTURE_DATE date = {};
        if (information(BatteryManufactureDate, &date, sizeof(date), PELMORA_FIGURE_MANUFACTURE_DATE) &&
            pelmora::is_calendar_date(date.Year, date.Month, date.Day)) {
            r_.manufacture_year = date.Year;
            r_.manufacture_month = date.Month;
            r_.manufacture_day = date.Day;
            r_.known |= PELMORA_FIGURE_MANUFACTURE_DATE;
        }
        ULONG tenths_kelvin = 0;
        if (information(BatteryTemperature, &tenths_kelvin, sizeof(tenths_kelvin), PELMORA_FIGURE_TEMPERATURE) &&
            figures::celsius_tenths(tenths_kelvin, r_.temperature_dc)) {
            r_.known |= PELMORA_FIGURE_TEMPERATURE;
        }
    }

    void design()
    {
        BATTERY_INFORMATION info = {};
        constexpr unsigned kFigures = PELMORA_FIGURE_CHEMISTRY | PELMORA_FIGURE_DESIGN_CAPACITY |
                                      PELMORA_FIGURE_FULL_CHARGE_CAPACITY | PELMORA_FIGURE_CYCLE_COUNT;
        if (!information(BatteryInformation, &info, sizeof(info), kFigures)) return;
        r_.capacity_unit = (info.Capabilities & BATTERY_CAPACITY_RELATIVE) != 0 ? PELMORA_UNIT_PERCENT : PELMORA_UNIT_MWH;
        std::memcpy(r_.chemistry, info.Chemistry, sizeof(info.Chemistry));
        r_.chemistry[4] = '\0';
        if (r_.chemistry[0] != '\0') r_.known |= PELMORA_FIGURE_CHEMISTRY;
        set(PELMORA_FIGURE_DESIGN_CAPACITY, r_.design_capacity, info.DesignedCapacity, BATTERY_UNKNOWN_CAPACITY);
        set(PELMORA_FIGURE_FULL_CHARGE_CAPACITY, r_.full_charge_capacity, info.FullChargedCapacity,
            BATTERY_UNKNOWN_CAPACITY);
        set(PELMORA_FIGURE_CYCLE_COUNT, r_.cycle_count, info.CycleCount, 0);
    }

    void status()
    {
        BATTERY_STATUS status = {};
        constexpr unsigned kFigures = PELMORA_FIGURE_REMAINING_CAPACITY | PELMORA_FIGURE_VOLTAGE | PELMORA_FIGURE_RATE |
                                      PELMORA_FIGURE_CURRENT | PELMORA_FIGURE_STATE;
        if (!source_.status(status)) {
            r_.failed |= kFigures;
            return;
        }
        set(PELMORA_FIGURE_REMAINING_CAPACITY, r_.remaining_capacity, status.Capacity, BATTERY_UNKNOWN_CAPACITY);
        // A voltage an int could not show is as unknown as the marker.
        if (status.Voltage != BATTERY_UNKNOWN_VOLTAGE && status.Voltage <= static_cast<ULONG>(INT32_MAX)) {
            r_.voltage_mv = status.Voltage;
            r_.known |= PELMORA_FIGURE_VOLTAGE;
        }
        if (status.Rate != static_cast<LONG>(BATTERY_UNKNOWN_RATE)) {
            r_.rate_mw = status.Rate;
            r_.known |= PELMORA_FIGURE_RATE;
        }
        if (figures::current_ma(status.Rate, status.Voltage, r_.current_ma)) r_.known |= PELMORA_FIGURE_CURRENT;
        r_.state = state_of(status.PowerState);
        if (r_.state != PELMORA_STATE_UNKNOWN) r_.known |= PELMORA_FIGURE_STATE;
    }

    // What the kernel reports beyond the battery class's records: one more
    // request of our Linux layer, which Windows has no level for.
    void kernel()
    {
#if !defined(_WIN32)
        KERNEL_BATTERY_FIGURES k = {};
        constexpr unsigned kFigures = PELMORA_FIGURE_MEASURED_CURRENT | PELMORA_FIGURE_CAPACITY_LEVEL |
                                      PELMORA_FIGURE_KERNEL_HEALTH | PELMORA_FIGURE_CHARGE_START |
                                      PELMORA_FIGURE_CHARGE_END | PELMORA_FIGURE_CHARGE_BEHAVIOUR |
                                      PELMORA_FIGURE_REPORTED_CHARGE;
        if (!information(BatteryKernelFigures, &k, sizeof(k), kFigures)) return;
        own_charge_ = (k.known & PELMORA_FIGURE_CHARGE) != 0;
        own_charge_percent_ = k.charge_percent;
        own_health_ = (k.known & PELMORA_FIGURE_HEALTH) != 0;
        own_health_percent_ = k.health_percent;
        // The battery's measured current, where it has one, in place of the
        // rate over the voltage; the members keep the latter.
        if ((k.known & PELMORA_FIGURE_MEASURED_CURRENT) != 0 && (r_.failed & PELMORA_FIGURE_CURRENT) == 0) {
            r_.current_ma = static_cast<int>(k.current_ma);
            r_.known |= PELMORA_FIGURE_CURRENT;
        }
        // The kernel's Full or Not charging where the status can only say
        // idle (or not even on external power): a battery the kernel calls
        // full a little below its full-charge figure is not held below full.
        const bool idle_or_unknown = r_.state == PELMORA_STATE_FULL || r_.state == PELMORA_STATE_NOT_CHARGING ||
                                     r_.state == PELMORA_STATE_UNKNOWN;
        if (k.idle_state != PELMORA_STATE_UNKNOWN && idle_or_unknown && (r_.failed & PELMORA_FIGURE_STATE) == 0) {
            r_.state = k.idle_state;
            r_.known |= PELMORA_FIGURE_STATE;
        }
        r_.capacity_level = k.capacity_level;
        r_.kernel_health = k.health;
        r_.charge_start_percent = k.charge_start_percent;
        r_.charge_end_percent = k.charge_end_percent;
        r_.charge_behaviour = k.charge_behaviour;
        r_.reported_unit = k.reported_unit;
        r_.reported_remaining = k.reported_remaining;
        r_.reported_full = k.reported_full;
        r_.known |= k.known & kFigures;
#endif
    }

    void derived()
    {
        // A figure worked out from one whose query failed has failed too:
        // neither bit would tell the host the battery does not report it.
        // The information query fails its figures together, and with them the
        // capacities' unit, which the times need.
        const bool information_failed = (r_.failed & PELMORA_FIGURE_FULL_CHARGE_CAPACITY) != 0;
        if (information_failed) r_.failed |= PELMORA_FIGURE_HEALTH | PELMORA_FIGURE_CHARGE;
        if ((r_.failed & PELMORA_FIGURE_REMAINING_CAPACITY) != 0) r_.failed |= PELMORA_FIGURE_CHARGE;
        if ((r_.failed & PELMORA_FIGURE_STATE) != 0) {
            r_.failed |= PELMORA_FIGURE_TIME_TO_EMPTY | PELMORA_FIGURE_TIME_TO_FULL;
        } else if (information_failed && r_.state == PELMORA_STATE_DISCHARGING) {
            r_.failed |= PELMORA_FIGURE_TIME_TO_EMPTY;
        } else if (information_failed && r_.state == PELMORA_STATE_CHARGING) {
            r_.failed |= PELMORA_FIGURE_TIME_TO_FULL;
        }
        const bool mwh = !information_failed && r_.capacity_unit == PELMORA_UNIT_MWH;
        if (mwh && own_health_) {
            r_.health_percent = own_health_percent_;
            r_.known |= PELMORA_FIGURE_HEALTH;
        } else if (mwh && has(PELMORA_FIGURE_FULL_CHARGE_CAPACITY) && has(PELMORA_FIGURE_DESIGN_CAPACITY) &&
                   figures::health_percent(r_.full_charge_capacity, r_.design_capacity, r_.health_percent)) {
            r_.known |= PELMORA_FIGURE_HEALTH;
        }
        // The charge in the battery's own unit where the platform gives it:
        // a ratio of whole mWh, converted from µAh, can fall a percent short.
        if (own_charge_ && (r_.failed & PELMORA_FIGURE_CHARGE) == 0) {
            r_.charge_percent = own_charge_percent_;
            r_.known |= PELMORA_FIGURE_CHARGE;
        } else if (has(PELMORA_FIGURE_REMAINING_CAPACITY) && has(PELMORA_FIGURE_FULL_CHARGE_CAPACITY) &&
                   figures::percent_of(r_.remaining_capacity, r_.full_charge_capacity, r_.charge_percent)) {
            r_.known |= PELMORA_FIGURE_CHARGE;
        }
        // Times need energy over power, so only for batteries that report mWh.
        if (!mwh || !has(PELMORA_FIGURE_RATE) || !has(PELMORA_FIGURE_REMAINING_CAPACITY)) return;
        if (r_.state == PELMORA_STATE_DISCHARGING &&
            figures::time_to_empty(r_.remaining_capacity, r_.rate_mw, r_.time_to_empty_s)) {
            r_.known |= PELMORA_FIGURE_TIME_TO_EMPTY;
        } else if (r_.state == PELMORA_STATE_CHARGING && has(PELMORA_FIGURE_FULL_CHARGE_CAPACITY) &&
                   figures::time_to_full(r_.full_charge_capacity, r_.remaining_capacity, r_.rate_mw, r_.time_to_full_s)) {
            r_.known |= PELMORA_FIGURE_TIME_TO_FULL;
        }
    }

private:
    bool has(unsigned figure) const { return (r_.known & figure) != 0; }

    void set(unsigned figure, unsigned& field, ULONG value, ULONG unknown)
    {
        if (value == unknown) return;
        field = value;
        r_.known |= figure;
    }

    // Needs design()'s capacities: on external power and idle, a battery
    // at its full-charge capacity is full.
    int state_of(ULONG power_state) const
    {
        if (power_state & BATTERY_CHARGING) return PELMORA_STATE_CHARGING;
        if (power_state & BATTERY_DISCHARGING) return PELMORA_STATE_DISCHARGING;
        if ((power_state & BATTERY_POWER_ON_LINE) == 0) return PELMORA_STATE_UNKNOWN;
        // On external power and idle: full, or held below full.
        const bool full = has(PELMORA_FIGURE_REMAINING_CAPACITY) && has(PELMORA_FIGURE_FULL_CHARGE_CAPACITY) &&
                          r_.remaining_capacity >= r_.full_charge_capacity;
        return full ? PELMORA_STATE_FULL : PELMORA_STATE_NOT_CHARGING;
    }

    pelmora::BatterySource& source_;
    PelmoraBatteryReading& r_;
    bool own_charge_ = false;
    unsigned own_charge_percent_ = 0;
    bool own_health_ = false;
    unsigned own_health_percent_ = 0;
};

// 1.0's record ended at the time to full; what later versions appended.
constexpr std::size_t kFirstBatteryReading = offsetof(PelmoraBatteryReading, capacity_level);
constexpr pelmora::AppendedFigure kBatteryAppended[] = {
    {PELMORA_FIGURE_MEASURED_CURRENT, sizeof(PelmoraBatteryReading)},
    {PELMORA_FIGURE_CAPACITY_LEVEL, offsetof(PelmoraBatteryReading, capacity_level) + sizeof(int)},
    {PELMORA_FIGURE_KERNEL_HEALTH, offsetof(PelmoraBatteryReading, kernel_health) + sizeof(int)},
    {PELMORA_FIGURE_CHARGE_START, offsetof(PelmoraBatteryReading, charge_start_percent) + sizeof(unsigned)},
    {PELMORA_FIGURE_CHARGE_END, offsetof(PelmoraBatteryReading, charge_end_percent) + sizeof(unsigned)},
    {PELMORA_FIGURE_CHARGE_BEHAVIOUR, offsetof(PelmoraBatteryReading, charge_behaviour) + sizeof(int)},
    {PELMORA_FIGURE_REPORTED_CHARGE, offsetof(PelmoraBatteryReading, reported_full) + sizeof(unsigned)},
};

// Fills the caller's readings in turn, each battery whole first, then as
// much of it as the caller's record holds.
class Filler : public pelmora::BatterySink {
public:
    Filler(PelmoraBatteryReading* readings, int capacity, std::size_t stride)
        : readings_(readings), capacity_(capacity), stride_(stride)
    {
    }

    bool battery(int slot, const char* name, pelmora::BatterySource& source) override
    {
        PelmoraBatteryReading whole;
        std::memset(&whole, 0, sizeof(whole));
        whole.slot = slot;
        std::strncpy(whole.name, name, sizeof(whole.name) - 1);
        Reader reader(source, whole);
        reader.design();  // before status(): see Reader
        reader.identity();
        reader.status();
        reader.kernel();
        reader.derived();
        auto* out = reinterpret_cast<PelmoraBatteryReading*>(reinterpret_cast<char*>(readings_) + stride_ * filled);
        pelmora::hand_out(whole, out, static_cast<unsigned>(stride_), kBatteryAppended);
        return ++filled < capacity_;
    }

    int filled = 0;

private:
    PelmoraBatteryReading* readings_;
    int capacity_;
    std::size_t stride_;
};

bool sound_reading_size(unsigned size) { return pelmora::sound_size<PelmoraBatteryReading>(size, kFirstBatteryReading); }

}  // namespace

extern "C" int PELMORA_CALL PelmoraReadBatteries(PelmoraBatteryReading* readings, int capacity)
{
    if (capacity <= 0) return capacity == 0 ? 0 : -1;
    if (readings == nullptr || !sound_reading_size(readings->size)) return -1;
    const std::size_t stride = readings->size;
    for (int i = 1; i < capacity && i < 2; ++i) {
        const auto* next = reinterpret_cast<const PelmoraBatteryReading*>(reinterpret_cast<const char*>(readings) + stride * i);
        if (!sound_reading_size(next->size)) return -1;
    }
    // One look at the tree for the whole call: on Linux the supplies are
    // asked once for both batteries' status.
    const pelmora::ReadingCall call;
    Filler filler(readings, capacity, stride);
    if (!pelmora::each_battery(filler)) return -1;
    return filler.filled;
}