// libFuzzer: a random power-supply tree from each input (entries, types,
// scopes, attribute files with random bytes, missing, empty, huge or
// negative numbers), then every export against it. Nothing may crash, leak
// or write outside its buffers, and every handle must be closed at the end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "Pelmora.h"
#include "PelmoraLinux.h"
#include "layer_controls.h"

namespace fs = std::filesystem;

namespace {

const GUID kBatteryClass = {0x72631E54, 0x78A4, 0x11D0, {0xBC, 0xF7, 0x00, 0xAA, 0x00, 0xB7, 0xB3, 0x2A}};

const char* const kNames[] = {"BAT0", "BAT1", "BAT2", "BAT10", "AC", "ADP1", "hidpp_battery_0", "ucsi-source-psy-USBC000:001"};
const char* const kTypes[] = {"Battery", "Mains", "USB", "USB_C", "Wireless", "UPS", "Battery\n\n", ""};
const char* const kScopes[] = {nullptr, "System", "Device", "Unknown"};
const char* const kAttributes[] = {
    "present", "status", "technology", "manufacturer", "model_name", "serial_number",
    "energy_full_design", "energy_full", "energy_now", "charge_full_design", "charge_full", "charge_now",
    "voltage_min_design", "voltage_max_design", "voltage_now", "power_now", "current_now", "capacity",
    "capacity_level", "cycle_count", "temp", "manufacture_year", "manufacture_month", "manufacture_day", "online"};
const char* const kWords[] = {"Charging", "Discharging", "Full", "Not charging", "Unknown", "Li-ion", "Li-poly",
                              "NiMH", "Critical", "0", "1", "-1", "9223372036854775807", "-9223372036854775808",
                              "99999999999999999999", "4294967295", "2147483648", " 42 ", "12abc", ""};

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() { return size > 0 ? (--size, *data++) : 0; }
    template <std::size_t N>
    const char* pick(const char* const (&list)[N]) { return list[byte() % N]; }
};

std::string value_from(Input& in)
{
    switch (in.byte() % 6) {
    case 0: return in.pick(kWords);
    case 1: return std::to_string(static_cast<std::int32_t>(in.byte() << 24 | in.byte() << 16 | in.byte() << 8 | in.byte()));
    case 2: return std::to_string(static_cast<std::int64_t>(in.byte()) * 1000000);
    case 3: {
        std::string bytes;
        for (int n = in.byte() % 32; n > 0; --n) bytes += static_cast<char>(in.byte());
        return bytes;
    }
    case 4: return std::string(in.byte() % 2 ? 4096 : 5000, static_cast<char>('0' + in.byte() % 10));
    default: return std::string();
    }
}

void build_tree(const fs::path& root, Input in)
{
    std::error_code ignored;
    fs::remove_all(root, ignored);
    fs::create_directories(root);
    for (int entries = 1 + in.byte() % 4; entries > 0 && in.size > 0; --entries) {
        const fs::path entry = root / in.pick(kNames);
        fs::create_directories(entry);
        std::ofstream(entry / "type") << in.pick(kTypes) << "\n";
        if (const char* scope = in.pick(kScopes)) std::ofstream(entry / "scope") << scope << "\n";
        for (int writes = in.byte() % 12; writes > 0; --writes) {
            const char* attribute = in.pick(kAttributes);
            if (in.byte() % 8 == 0) {
                fs::remove(entry / attribute, ignored);
                continue;
            }
            std::ofstream(entry / attribute, std::ios::binary) << value_from(in) << (in.byte() % 2 ? "\n" : "");
        }
    }
}

void run_every_export(int nsize)
{
    CPelmora battery;
    battery.EnumBattery();
    CPelmora copy(battery);
    copy.Only2ndBatt();
    for (int number : {1, 2, 0}) {
        battery.GetDesignCapacity(number);
        battery.GetMaximunCapacity(number);
        battery.GetCycleCount(number);
        battery.GetTemperature(number);
        battery.GetManufactureDate(number);
        battery.GetRemainingCapacity(number);
        battery.GetVoltage(number);
        battery.GetRate(number);
        battery.GetCurrent(number);
        battery.IsCharing(number);
        char chemistry[5];
        battery.GetChemistry(number, chemistry);
        // A buffer of exactly nsize bytes on the heap, so AddressSanitizer
        // sees any byte written past it.
        char* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(nsize > 0 ? nsize : 1)));
        battery.GetManufactureName(number, text, nsize);
        battery.GetSerialNumber(number, text, nsize);
        battery.GetDeviceName(number, text, nsize);
        GetManufactureName(number, text, nsize);
        std::free(text);
        GetChemistry(number, chemistry);
    }
    battery.GetPowerStatus();
    battery.GetTotalRemaingPercentage();
    battery.GetRemaningTime();
    battery.GetTotalRemainingCapacity();
    char buffer[17][256];
    char* paths[17];
    for (int i = 0; i < 17; ++i) paths[i] = buffer[i];
    int count = 0;
    // Entries with names this long cannot be created, so every path fits.
    battery.GetDevicePath(&kBatteryClass, paths, &count);
    EnumBattery();
    Only2ndBatt();
    GetBatteryDesignInfo(1, 1);
    copy = battery;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fs::path root = fs::temp_directory_path() / ("pelmora-fuzz-" + std::to_string(getpid()));
    Input in{data, size};
    const int nsize = static_cast<int>(in.byte() % 80) - 8;
    build_tree(root, in);
    layer_test::reset();
    layer_test::use_tree(root.string());
    run_every_export(nsize);
    ReleasePelmora();
    if (layer_test::open_handles() != 0 || layer_test::open_device_sets() != 0 || layer_test::live_com_objects() != 0) {
        std::abort();
    }
    return 0;
}
