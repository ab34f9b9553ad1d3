// The guest's hardware, as the checks inside the VM drive it: the ACPI
// batteries' figures in pc-testdev's memory (tests/vm/batteries.asl keeps the
// same layout), the Notify raised through the Generic Event Device, the
// kernel's own uevents heard on a socket of the checks' own, and the files
// and modules of the guest.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vm {

// What an ACPI battery's _BST, _BIX or _BIF and _STA answer. Capacities in
// the battery's own unit (mWh for BAT0, mAh for BAT1), voltages in mV.
struct AcpiBattery {
    bool absent = false;
    std::uint32_t state = 0;  // _BST bits: 1 discharging, 2 charging
    std::uint32_t rate = 0;   // mW or mA
    std::uint32_t remaining = 0;
    std::uint32_t voltage = 0;
    std::uint32_t full = 0;
    std::uint32_t design = 0;
    std::uint32_t design_voltage = 0;
    std::uint32_t cycles = 0;
};

// The Notify bits the GED's _EVT sends (batteries.asl).
enum Notify : std::uint32_t {
    bat0_status = 0x01,
    bat0_info = 0x02,
    bat1_status = 0x04,
    bat1_info = 0x08,
    adapter = 0x10,
};

// pc-testdev's memory and its IRQ port.
class Machine {
public:
    Machine();
    ~Machine();
    bool ready() const { return memory_ != nullptr; }
    void set_battery(int index, const AcpiBattery& battery);  // 0: BAT0, 1: BAT1
    void set_adapter(bool online);
    // Stores the bits and pulses ISA IRQ 7: the GED runs _EVT, which
    // sends each Notify flagged.
    void notify(std::uint32_t bits);

private:
    volatile std::uint32_t* memory_ = nullptr;
};

// The smart battery's registers on the I2C stub (i2c-stub at 0x0b, with
// every SMBus function, or block writes fail), set through /dev/i2c-N.
class SmartBattery {
public:
    // The stub's chips: 0x0b, the smart battery's own address, and nine
    // more for a machine with many batteries.
    static constexpr int kAddress = 0x0b;
    static constexpr int kChips = 10;
    explicit SmartBattery(int address = kAddress);  // finds the stub's bus; loads i2c-stub and i2c-dev first
    ~SmartBattery();
    SmartBattery(const SmartBattery&) = delete;
    SmartBattery& operator=(const SmartBattery&) = delete;
    bool ready() const { return fd_ >= 0; }
    int bus() const { return bus_; }
    bool set_word(int reg, std::uint16_t value);
    bool set_block(int reg, const std::string& text);
    // The power supply's name once sbs-battery binds: sbs-N-000b.
    std::string supply_name() const;

private:
    int address_;
    int bus_ = -1;
    int fd_ = -1;
};

// A mouse with a battery over uhid: hid-generic binds it and the HID core
// registers its battery (scope Device) as hid-<uniq>-battery. A thread of
// its own answers the kernel's GET_REPORT requests with an error, as a
// device that cannot be asked does, so each read of the capacity before
// the first report gives no figure.
class HidBattery {
public:
    static constexpr const char* kUniq = "aa:bb:cc:dd:ee:01";
    HidBattery();  // loads uhid and hid-generic first
    ~HidBattery();
    HidBattery(const HidBattery&) = delete;
    HidBattery& operator=(const HidBattery&) = delete;
    bool ready() const { return fd_ >= 0; }
    // An input report with the battery's strength, 0 to 100.
    bool report(int strength);
    static std::string supply_name() { return std::string("hid-") + kUniq + "-battery"; }

private:
    void serve();
    int fd_ = -1;
    int stop_ = -1;
    std::thread server_;
};

// A kernel uevent as heard.
struct Uevent {
    std::string action;
    std::string devpath;
    std::map<std::string, std::string> fields;
    std::uint64_t at_us = 0;  // CLOCK_MONOTONIC when it was read
    std::string field(const std::string& key) const;
};

// The kernel's uevents (multicast group 1), heard from the opening on by a
// thread of their own, so each is stamped when it arrives even while the
// checks wait elsewhere (in PelmoraWaitWatch). Waits end at the event
// itself or at the bound.
class KernelEvents {
public:
    KernelEvents();
    ~KernelEvents();
    KernelEvents(const KernelEvents&) = delete;
    KernelEvents& operator=(const KernelEvents&) = delete;
    // The first event not yet taken that matches, waiting up to bound_ms.
    std::optional<Uevent> wait(const std::function<bool(const Uevent&)>& match, int bound_ms);
    // A power-supply event of `action` for `name`.
    std::optional<Uevent> wait_supply(const std::string& action, const std::string& name, int bound_ms);
    // Takes everything queued so far.
    void drain();

private:
    void listen();
    int fd_ = -1;
    int stop_ = -1;
    std::thread listener_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Uevent> queued_;
};

std::uint64_t now_us();
// A file's contents without its last newline; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& text);
// An attribute of /sys/class/power_supply/<name>.
std::optional<std::string> attribute(const std::string& name, const std::string& file);
std::optional<long long> number_attribute(const std::string& name, const std::string& file);
// Loads a module from /modules (the initramfs's), with its parameters.
bool load_module(const std::string& name, const std::string& parameters = "");
bool unload_module(const std::string& name);
// Descriptors the process has open now.
int open_descriptors();
// The output and exit status of a command run through the guest's shell.
struct Run {
    int status = -1;
    std::string out;
};
Run run(const std::string& command);

}  // namespace vm
