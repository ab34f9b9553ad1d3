// libFuzzer: a random power-supply tree from each input, then every export
// against it, the tree changed between calls. Trees hold what real and
// hostile ones do: up to a dozen entries (some links to directories
// elsewhere, as sysfs has them), attribute files with random bytes, missing,
// empty, huge or negative numbers, FIFOs, links, unreadable files and
// directories where files belong, and `uevent` files. Nothing may hang,
// crash, leak or write outside its buffers, and every handle must be closed
// at the end. What must hold for any tree is checked too: no figure both
// known and failed, every known figure in its range, the readings agreeing
// with the members on a tree that did not change between them, and the
// process's descriptors back to their count after each input. The input is
// read a byte at a time, so a kept input is easy to write by hand
// (tests/fuzz/regressions).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Pelmora.h"
#include "PelmoraLinux.h"
#include "layer_controls.h"

namespace fs = std::filesystem;

namespace {


const char* const kNames[] = {"BAT0", "BAT1", "BAT2", "BAT10", "AC", "ADP1", "hidpp_battery_0",
                              "ucsi-source-psy-USBC000:001", "BAT#0", "BAT3", "CMB0", "axp20x-battery"};
const char* const kTypes[] = {"Battery", "Mains", "USB", "USB_C", "Wireless", "UPS", "Battery\n\n", ""};
const char* const kScopes[] = {nullptr, "System", "Device", "Unknown"};
const char* const kAttributes[] = {
    "present", "status", "technology", "manufacturer", "model_name", "serial_number",
    "energy_full_design", "energy_full", "energy_now", "charge_full_design", "charge_full", "charge_now",
    "voltage_min_design", "voltage_max_design", "voltage_now", "power_now", "current_now", "capacity",
    "capacity_level", "cycle_count", "temp", "manufacture_year", "manufacture_month", "manufacture_day", "online",
    "type", "scope"};
const char* const kWords[] = {"Charging", "Discharging", "Full", "Not charging", "Unknown", "Li-ion", "Li-poly",
                              "NiMH", "Critical", "0", "1", "-1", "9223372036854775807", "-9223372036854775808",
                              "99999999999999999999", "4294967295", "2147483648", " 42 ", "12abc", "",
                              "9223372036854775806", "-2732", "13", "31", "65535", "1\nX=1"};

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

// The tree's own calls ignore errors: names collide, and a later input may
// put a file where an earlier one made a directory.
void write_file(const fs::path& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t ignored = ::write(fd, bytes.data(), bytes.size());
    (void)ignored;
    ::close(fd);
}

void remove_node(const fs::path& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// One attribute: a file with a value most of the time, else something no
// attribute should be.
void write_attribute(const fs::path& entry, const char* name, Input& in)
{
    const fs::path path = entry / name;
    remove_node(path);
    switch (in.byte() % 12) {
    case 0: break;  // missing
    case 1: ::mkfifo(path.c_str(), 0644); break;
    case 2: ::symlink(in.byte() % 2 ? "type" : "/dev/zero", path.c_str()); break;
    case 3: ::mkdir(path.c_str(), 0755); break;
    case 4:
        write_file(path, value_from(in) + "\n");
        ::chmod(path.c_str(), 0);
        break;
    default: write_file(path, value_from(in) + (in.byte() % 2 ? "\n" : "")); break;
    }
}

// A `uevent` as the kernel writes one, with random lines and values mixed in.
void write_uevent(const fs::path& entry, const char* name, Input& in)
{
    std::string text = std::string("POWER_SUPPLY_NAME=") + name + "\n";
    for (int lines = in.byte() % 10; lines > 0; --lines) {
        std::string property = in.pick(kAttributes);
        for (char& c : property) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        text += (in.byte() % 8 == 0 ? std::string() : "POWER_SUPPLY_" + property) + "=" + value_from(in) + "\n";
    }
    if (in.byte() % 6 == 0) text.clear();  // the kernel leaves it empty when it overflows
    write_file(entry / "uevent", text);
}

void build_entry(const fs::path& root, Input& in)
{
    const char* name = in.pick(kNames);
    const fs::path entry = root / name;
    remove_node(entry);
    switch (in.byte() % 8) {
    case 6: {  // a link to a device directory elsewhere, as on sysfs
        const fs::path device = root.parent_path() / (root.filename().string() + "-devices") / name;
        remove_node(device);
        fs::create_directories(device);
        ::symlink(device.c_str(), entry.c_str());
        break;
    }
    case 7:  // not a directory at all
        if (in.byte() % 2) ::mkfifo(entry.c_str(), 0644);
        else write_file(entry, "Battery\n");
        return;
    default: ::mkdir(entry.c_str(), 0755); break;
    }
    write_file(entry / "type", std::string(in.pick(kTypes)) + "\n");
    if (const char* scope = in.pick(kScopes)) write_file(entry / "scope", std::string(scope) + "\n");
    for (int writes = in.byte() % 16; writes > 0; --writes) write_attribute(entry, in.pick(kAttributes), in);
    if (in.byte() % 3 == 0) write_uevent(entry, name, in);
}

fs::path devices_of(const fs::path& root) { return root.parent_path() / (root.filename().string() + "-devices"); }

void build_tree(const fs::path& root, Input& in)
{
    remove_node(root);
    remove_node(devices_of(root));
    fs::create_directories(root);
    for (int entries = 1 + in.byte() % 12; entries > 0 && in.size > 0; --entries) build_entry(root, in);
}

// Between calls the tree changes, as batteries come and go: an entry's
// files vanish while its directory stays (a removed device on sysfs), an
// entry goes, or one attribute changes.
void change_tree(const fs::path& root, Input& in)
{
    for (int changes = in.byte() % 4; changes > 0; --changes) {
        const fs::path entry = root / in.pick(kNames);
        switch (in.byte() % 4) {
        case 0: {
            std::error_code error;
            for (fs::directory_iterator it(entry, error), end; !error && it != end; it.increment(error)) {
                remove_node(it->path());
            }
            break;
        }
        case 1: remove_node(entry); break;
        default: write_attribute(entry, in.pick(kAttributes), in); break;
        }
    }
}

// A property that must hold for every tree does not: the input is kept.
void must(bool holds, const char* what)
{
    if (holds) return;
    std::fprintf(stderr, "oracle: %s\n", what);
    std::abort();
}

bool has(unsigned known, unsigned figure) { return (known & figure) != 0; }

// Every figure a reading shows as known lies in its range; every other one
// holds 0.
void check_reading(const PelmoraBatteryReading& r)
{
    must((r.known & r.failed) == 0, "a battery figure both known and failed");
    must(r.slot == 1 || r.slot == 2, "a slot other than 1 or 2");
    must(r.state >= PELMORA_STATE_UNKNOWN && r.state <= PELMORA_STATE_NOT_CHARGING, "a state out of range");
    const auto in_range = [&](unsigned figure, std::int64_t value, std::int64_t low, std::int64_t high, const char* what) {
        if (has(r.known, figure)) must(value >= low && value <= high, what);
        else must(value == 0, "a figure that is not known holds a value");
    };
    in_range(PELMORA_FIGURE_CURRENT, r.current_ma, 0, INT32_MAX, "a known current that is negative");
    in_range(PELMORA_FIGURE_RATE, r.rate_mw, -INT32_MAX, INT32_MAX, "a known rate of the unknown marker");
    in_range(PELMORA_FIGURE_VOLTAGE, r.voltage_mv, 0, INT32_MAX, "a known voltage beyond an int");
    in_range(PELMORA_FIGURE_CHARGE, r.charge_percent, 0, 100, "a charge above 100 %");
    in_range(PELMORA_FIGURE_TIME_TO_EMPTY, r.time_to_empty_s, 0, 86400, "a time to empty above a day");
    in_range(PELMORA_FIGURE_TIME_TO_FULL, r.time_to_full_s, 0, 86400, "a time to full above a day");
    in_range(PELMORA_FIGURE_TEMPERATURE, r.temperature_dc, -2732, 2000, "a temperature no battery can have");
    const std::int64_t capacity_high = r.capacity_unit == PELMORA_UNIT_PERCENT ? 100 : 0xFFFFFFFE;
    in_range(PELMORA_FIGURE_DESIGN_CAPACITY, r.design_capacity, 0, capacity_high, "a design capacity out of range");
    in_range(PELMORA_FIGURE_FULL_CHARGE_CAPACITY, r.full_charge_capacity, 0, capacity_high, "a full capacity out of range");
    in_range(PELMORA_FIGURE_REMAINING_CAPACITY, r.remaining_capacity, 0, capacity_high, "a remaining capacity out of range");
    must(!has(r.known, PELMORA_FIGURE_TIME_TO_EMPTY) || r.state == PELMORA_STATE_DISCHARGING, "a time to empty while not discharging");
    must(!has(r.known, PELMORA_FIGURE_TIME_TO_FULL) || r.state == PELMORA_STATE_CHARGING, "a time to full while not charging");
    must(has(r.known, PELMORA_FIGURE_STATE) == (r.state != PELMORA_STATE_UNKNOWN), "a state known as unknown");
    // The kernel's figures: in range, known exactly when they hold a value.
    in_range(PELMORA_FIGURE_CHARGE_START, r.charge_start_percent, 0, 100, "a charge limit start out of range");
    in_range(PELMORA_FIGURE_CHARGE_END, r.charge_end_percent, 0, 100, "a charge limit end out of range");
    in_range(PELMORA_FIGURE_CAPACITY_LEVEL, r.capacity_level, PELMORA_LEVEL_CRITICAL, PELMORA_LEVEL_FULL,
             "a capacity level out of range");
    in_range(PELMORA_FIGURE_KERNEL_HEALTH, r.kernel_health, PELMORA_HEALTH_GOOD, PELMORA_HEALTH_NO_BATTERY,
             "a health out of range");
    in_range(PELMORA_FIGURE_CHARGE_BEHAVIOUR, r.charge_behaviour, PELMORA_BEHAVIOUR_AUTO,
             PELMORA_BEHAVIOUR_FORCE_DISCHARGE, "a charge behaviour out of range");
    must(!has(r.known, PELMORA_FIGURE_MEASURED_CURRENT) || has(r.known, PELMORA_FIGURE_CURRENT),
         "a measured current that is not known");
    if (has(r.known, PELMORA_FIGURE_REPORTED_CHARGE) && has(r.known, PELMORA_FIGURE_CHARGE) && r.reported_full > 0) {
        const std::uint64_t own = std::uint64_t{r.reported_remaining} * 100 / r.reported_full;
        must(r.charge_percent == (own > 100 ? 100 : own), "a charge other than the battery's own ratio");
    }
}

void check_system(const PelmoraSystemReading& s)
{
    must((s.known & s.failed) == 0, "a system figure both known and failed");
    if (has(s.known, PELMORA_FIGURE_AC_LINE)) must(s.ac_line == 0 || s.ac_line == 1, "an AC line other than 0 or 1");
    if (has(s.known, PELMORA_FIGURE_REMAINING_PERCENT)) must(s.remaining_percent <= 100, "a system above 100 %");
    if (has(s.known, PELMORA_FIGURE_TIME_TO_EMPTY)) must(s.time_to_empty_s <= 86400, "a system time above a day");
    if (has(s.known, PELMORA_FIGURE_RATE)) must(s.rate_mw != INT32_MIN, "a known system rate of the unknown marker");
    must(s.battery_present == 0 || s.battery_present == 1, "battery_present other than 0 or 1");
}

// On a tree that does not change, each reading says what the members say.
void check_agreement()
{
    CPelmora battery;
    const int count = battery.EnumBattery();
    PelmoraBatteryReading readings[2];
    for (PelmoraBatteryReading& r : readings) {
        std::memset(&r, 0, sizeof(r));
        r.size = sizeof(r);
    }
    must(PelmoraReadBatteries(readings, 2) == count, "the readings find other batteries than EnumBattery");
    for (int i = 0; i < count; ++i) {
        const PelmoraBatteryReading& r = readings[i];
        check_reading(r);
        const int n = r.slot;
        // A failed figure has no value to compare; the member failed too.
        const auto agree = [&](unsigned figure, std::int64_t shown, std::int64_t unknown, std::int64_t member,
                               const char* what) {
            if (has(r.failed, figure)) return;
            must((has(r.known, figure) ? shown : unknown) == member, what);
        };
        agree(PELMORA_FIGURE_DESIGN_CAPACITY, r.design_capacity, PELMORA_UNKNOWN_CAPACITY, battery.GetDesignCapacity(n),
              "design capacity: reading and member disagree");
        agree(PELMORA_FIGURE_FULL_CHARGE_CAPACITY, r.full_charge_capacity, PELMORA_UNKNOWN_CAPACITY,
              battery.GetMaximunCapacity(n), "full capacity: reading and member disagree");
        agree(PELMORA_FIGURE_REMAINING_CAPACITY, r.remaining_capacity, PELMORA_UNKNOWN_CAPACITY,
              battery.GetRemainingCapacity(n), "remaining capacity: reading and member disagree");
        agree(PELMORA_FIGURE_VOLTAGE, r.voltage_mv, PELMORA_UNKNOWN_VOLTAGE, battery.GetVoltage(n),
              "voltage: reading and member disagree");
        agree(PELMORA_FIGURE_RATE, r.rate_mw, PELMORA_UNKNOWN_RATE, battery.GetRate(n), "rate: reading and member disagree");
        // The member gives the rate over the voltage; a reading gives the
        // battery's measured current where it has one, the same otherwise.
        if (!has(r.known, PELMORA_FIGURE_MEASURED_CURRENT)) {
            agree(PELMORA_FIGURE_CURRENT, r.current_ma, 0, battery.GetCurrent(n), "current: reading and member disagree");
        }
        agree(PELMORA_FIGURE_CYCLE_COUNT, r.cycle_count, 0, battery.GetCycleCount(n),
              "cycle count: reading and member disagree");
        // GetTemperature is reading ÷ 10 − 273 of the tenths of a kelvin.
        agree(PELMORA_FIGURE_TEMPERATURE,
              static_cast<unsigned>((r.temperature_dc + 2732) / 10 - 273), 0, battery.GetTemperature(n),
              "temperature: reading and member disagree");
        if (!has(r.failed, PELMORA_FIGURE_STATE)) {
            const int charging = battery.IsCharing(n);
            must((charging == 1) == (r.state == PELMORA_STATE_CHARGING), "charging: reading and member disagree");
        }
    }
}

void run_every_export(int nsize, const fs::path& root, Input& in)
{
    CPelmora battery;
    battery.EnumBattery();
    CPelmora copy(battery);
    change_tree(root, in);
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
    change_tree(root, in);
    battery.GetPowerStatus();
    battery.GetTotalRemaingPercentage();
    battery.GetRemaningTime();
    battery.GetTotalRemainingCapacity();
    char buffer[16][256];
    char* paths[16];
    for (int i = 0; i < 16; ++i) paths[i] = buffer[i];
    int count = 0;
    // A dozen entries and names this short: every path fits, and sixteen
    // slots are all GetDevicePath may fill.
    battery.GetDevicePath(&GUID_DEVICE_BATTERY, paths, &count);
    EnumBattery();
    Only2ndBatt();
    GetBatteryDesignInfo(1, 1);
    // The readings on the heap, exactly as large as asked for.
    auto* readings = static_cast<PelmoraBatteryReading*>(std::malloc(2 * sizeof(PelmoraBatteryReading)));
    readings[0].size = readings[1].size = sizeof(PelmoraBatteryReading);
    const int filled = PelmoraReadBatteries(readings, nsize % 3);
    for (int i = 0; i < filled; ++i) check_reading(readings[i]);
    std::free(readings);
    PelmoraSystemReading system;
    system.size = sizeof(system);
    if (PelmoraReadSystem(&system)) check_system(system);
    copy = battery;
    check_agreement();
}

// Never destroyed: the exit handler below still needs it.
const fs::path& tree_root()
{
    static const fs::path* root = new fs::path(fs::temp_directory_path() / ("pelmora-fuzz-" + std::to_string(getpid())));
    return *root;
}

// The fuzzer ends with exit(), never by returning: the tree goes then.
void remove_tree()
{
    remove_node(tree_root());
    remove_node(devices_of(tree_root()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::atexit(remove_tree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path& root = tree_root();
    Input in{data, size};
    const int nsize = static_cast<int>(in.byte() % 80) - 8;
    build_tree(root, in);
    layer_test::reset();
    const int descriptors = layer_test::open_descriptors();
    layer_test::use_tree(root.string());
    run_every_export(nsize, root, in);
    ReleasePelmora();
    must(layer_test::open_handles() == 0 && layer_test::open_device_sets() == 0 && layer_test::live_com_objects() == 0,
         "a handle, interface set or COM object left open");
    // What the layer holds across requests it gives back at a reset; any
    // other descriptor still open leaked.
    layer_test::reset();
    must(layer_test::open_descriptors() == descriptors, "a descriptor leaked");
    return 0;
}
