// libFuzzer: a random power-supply tree from each input, then every export
// against it, the tree changed between calls. Trees hold what real and
// hostile ones do: up to a dozen entries (some links to directories
// elsewhere, as sysfs has them), attribute files with random bytes, missing,
// empty, huge or negative numbers, FIFOs, links, unreadable files and
// directories where files belong, and `uevent` files. Nothing may hang,
// crash, leak or write outside its buffers, and every handle must be closed
// at the end. The input is read a byte at a time, so a kept input is easy to
// write by hand (tests/fuzz/regressions).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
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
    PelmoraReadBatteries(readings, nsize % 3);
    std::free(readings);
    PelmoraSystemReading system;
    system.size = sizeof(system);
    PelmoraReadSystem(&system);
    copy = battery;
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
    layer_test::use_tree(root.string());
    run_every_export(nsize, root, in);
    ReleasePelmora();
    if (layer_test::open_handles() != 0 || layer_test::open_device_sets() != 0 || layer_test::live_com_objects() != 0) {
        std::abort();
    }
    return 0;
}
