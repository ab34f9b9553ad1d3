// Every supply as Windows shows them: each battery device of the battery
// class, with what its reading gives, and the adapter of the system's power
// status. Windows has no device for a USB port or a mouse's battery.
#include <cstring>

#include "device/battery_class.h"
#include "power/supplies.h"

namespace pelmora {
namespace {

// BATTERY_INFORMATION's capabilities (the battery class's documentation);
// Debian's MinGW headers do not define them.
constexpr ULONG kSystemBattery = 0x80000000U;
constexpr ULONG kShortTerm = 0x20000000U;  // a UPS

void copy_text(const char* text, bool known, bool failed, unsigned bit, char (&out)[PELMORA_TEXT_BYTES],
               PelmoraSupplyReading& s)
{
    if (failed) s.failed |= bit;
    if (!known) return;
    std::memcpy(out, text, PELMORA_TEXT_BYTES);
    s.known |= bit;
}

// What the battery's information record says it is.
void add_capabilities(const char* path, PelmoraSupplyReading& s)
{
    const HANDLE battery = open_interface(path);
    BATTERY_INFORMATION info = {};
    const bool read = battery != INVALID_HANDLE_VALUE && read_information(battery, BatteryInformation, &info, sizeof(info));
    if (battery != INVALID_HANDLE_VALUE) CloseHandle(battery);
    if (!read) {
        s.failed |= PELMORA_SUPPLY_SCOPE;
        return;
    }
    if ((info.Capabilities & kShortTerm) != 0) s.kind = PELMORA_KIND_UPS;
    s.scope = (info.Capabilities & kSystemBattery) != 0 ? PELMORA_SCOPE_SYSTEM : PELMORA_SCOPE_DEVICE;
    s.known |= PELMORA_SUPPLY_SCOPE;
}

}  // namespace

bool read_supplies(Supplies& supplies)
{
    supplies.clear();
    PelmoraBatteryReading readings[2];
    for (PelmoraBatteryReading& r : readings) {
        std::memset(&r, 0, sizeof(r));
        r.size = sizeof(r);
    }
    const int count = PelmoraReadBatteries(readings, 2);
    if (count < 0) return false;
    char paths[2][kBatteryPathBytes];
    int listed = 0;
    const bool have_paths = first_battery_paths(paths[0], paths[1], listed, PathWorkspace::stack);
    for (int i = 0; i < count; ++i) {
        const PelmoraBatteryReading& b = readings[i];
        PelmoraSupplyReading s = {};
        s.kind = PELMORA_KIND_BATTERY;
        std::memcpy(s.name, b.name, sizeof(b.name));
        s.slot = b.slot;
        // A reading is of a battery that answered its tag: one in its bay.
        s.present = 1;
        s.known |= PELMORA_SUPPLY_PRESENT;
        if (have_paths && b.slot >= 1 && b.slot <= listed) add_capabilities(paths[b.slot - 1], s);
        else s.failed |= PELMORA_SUPPLY_SCOPE;
        const auto is = [&](unsigned figure) { return (b.known & figure) != 0; };
        const auto failed = [&](unsigned figure) { return (b.failed & figure) != 0; };
        copy_text(b.device_name, is(PELMORA_FIGURE_DEVICE_NAME), failed(PELMORA_FIGURE_DEVICE_NAME), PELMORA_SUPPLY_MODEL,
                  s.model, s);
        copy_text(b.manufacturer, is(PELMORA_FIGURE_MANUFACTURER), failed(PELMORA_FIGURE_MANUFACTURER),
                  PELMORA_SUPPLY_MANUFACTURER, s.manufacturer, s);
        copy_text(b.serial_number, is(PELMORA_FIGURE_SERIAL_NUMBER), failed(PELMORA_FIGURE_SERIAL_NUMBER),
                  PELMORA_SUPPLY_SERIAL_NUMBER, s.serial_number, s);
        if (is(PELMORA_FIGURE_STATE)) {
            s.state = b.state;
            s.known |= PELMORA_SUPPLY_STATE;
        } else if (failed(PELMORA_FIGURE_STATE)) {
            s.failed |= PELMORA_SUPPLY_STATE;
        }
        if (is(PELMORA_FIGURE_CHARGE)) {
            s.percent = b.charge_percent;
            s.known |= PELMORA_SUPPLY_PERCENT;
        } else if (failed(PELMORA_FIGURE_CHARGE)) {
            s.failed |= PELMORA_SUPPLY_PERCENT;
        }
        if (is(PELMORA_FIGURE_VOLTAGE) && b.voltage_mv <= 2147483U) {
            s.voltage_uv = static_cast<int>(b.voltage_mv * 1000U);
            s.known |= PELMORA_SUPPLY_VOLTAGE;
        } else if (failed(PELMORA_FIGURE_VOLTAGE)) {
            s.failed |= PELMORA_SUPPLY_VOLTAGE;
        }
        supplies.push_back(s);
    }
    // The one adapter Windows knows of: the system's power status.
    PelmoraSupplyReading ac = {};
    ac.kind = PELMORA_KIND_MAINS;
    std::memcpy(ac.name, "AC", 3);
    ac.scope = PELMORA_SCOPE_SYSTEM;
    ac.known |= PELMORA_SUPPLY_SCOPE;
    SYSTEM_POWER_STATUS power = {};
    if (!GetSystemPowerStatus(&power)) {
        ac.failed |= PELMORA_SUPPLY_ONLINE;
    } else if (power.ACLineStatus <= 1) {
        ac.online = power.ACLineStatus;
        ac.known |= PELMORA_SUPPLY_ONLINE;
    }
    supplies.push_back(ac);
    return true;
}

}  // namespace pelmora
