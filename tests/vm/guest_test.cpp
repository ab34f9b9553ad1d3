// The checks that run inside the VM, on the kernel's own battery drivers:
// the ACPI battery and adapter (from tests/vm/batteries.asl), the smart
// battery on the I2C stub and a HID battery over uhid. The tests run in the
// order written: the first loads the drivers (their arrival is a row), and
// each later one sets up the state it needs.
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Pelmora.h"
#include "PelmoraLinux.h"
#include "machine.h"
#include "prometheus.h"
#include "entries.h"
#include "raw_floor.h"

namespace {

using vm::AcpiBattery;

constexpr int kEventBoundMs = 3000;
// How long after the kernel's event a report came: printed against the
// goal of 50 ms, not asserted, as the guest shares an emulated processor
// with whatever else runs on the machine; the check is that it came within
// the event's bound.
constexpr std::uint64_t kReportGoalUs = 50000;

std::uint64_t report_lag(std::uint64_t lag_us)
{
    std::printf("pelmora-vm: reported %.1f ms after the kernel's event (goal %.0f ms)%s\n", lag_us / 1000.0,
                kReportGoalUs / 1000.0, lag_us < kReportGoalUs ? "" : ", over the goal");
    return lag_us;
}
#define EXPECT_REPORTED_IN_TIME(lag) EXPECT_LT(report_lag(lag), kEventBoundMs * 1000ull)

vm::Machine& machine()
{
    static vm::Machine instance;
    return instance;
}

vm::KernelEvents& events()
{
    static vm::KernelEvents instance;
    return instance;
}

// The figures most rows start from: BAT0 discharging in mWh, BAT1 in mAh.
AcpiBattery energy_battery()
{
    return {.state = 1, .rate = 8000, .remaining = 40000, .voltage = 11800, .full = 50000, .design = 57000,
            .design_voltage = 11400, .cycles = 187};
}
AcpiBattery charge_battery()
{
    return {.state = 1, .rate = 1500, .remaining = 2000, .voltage = 7800, .full = 3000, .design = 3200,
            .design_voltage = 7600};
}

void set_cache_time(int ms)
{
    ASSERT_TRUE(vm::write_file("/sys/module/battery/parameters/cache_time", std::to_string(ms)));
}

// Sets the figures and sends every Notify; waits for the kernel's change
// of each supply that is present.
bool supply_exists(const std::string& name);

void apply(const AcpiBattery& bat0, const AcpiBattery& bat1, bool ac)
{
    const bool had0 = supply_exists("BAT0"), had1 = supply_exists("BAT1");
    events().drain();
    machine().set_battery(0, bat0);
    machine().set_battery(1, bat1);
    machine().set_adapter(ac);
    machine().notify(vm::bat0_status | vm::bat0_info | vm::bat1_status | vm::bat1_info | vm::adapter);
    ASSERT_TRUE(events().wait_supply("change", "ADP1", kEventBoundMs)) << "no change of ADP1";
    if (!bat0.absent) ASSERT_TRUE(events().wait_supply("change", "BAT0", kEventBoundMs)) << "no change of BAT0";
    if (!bat1.absent) ASSERT_TRUE(events().wait_supply("change", "BAT1", kEventBoundMs)) << "no change of BAT1";
    if (bat0.absent && had0) ASSERT_TRUE(events().wait_supply("remove", "BAT0", kEventBoundMs)) << "BAT0 stayed";
    if (bat1.absent && had1) ASSERT_TRUE(events().wait_supply("remove", "BAT1", kEventBoundMs)) << "BAT1 stayed";
}

bool supply_exists(const std::string& name) { return access(("/sys/class/power_supply/" + name).c_str(), F_OK) == 0; }

// Loads the ACPI drivers where the first test has not, and puts both
// batteries in with the usual figures.
void ensure_acpi_drivers()
{
    if (!supply_exists("ADP1")) {
        events().drain();
        ASSERT_TRUE(vm::load_module("ac"));
        ASSERT_TRUE(vm::load_module("battery"));
        ASSERT_TRUE(events().wait_supply("change", "ADP1", kEventBoundMs));
    }
    apply(energy_battery(), charge_battery(), false);
}

std::vector<PelmoraBatteryReading> read_batteries()
{
    std::vector<PelmoraBatteryReading> readings(4);
    for (auto& reading : readings) reading.size = sizeof(reading);
    const int count = PelmoraReadBatteries(readings.data(), static_cast<int>(readings.size()));
    readings.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
    return readings;
}

PelmoraSystemReading read_system()
{
    PelmoraSystemReading system{};
    system.size = sizeof(system);
    EXPECT_TRUE(PelmoraReadSystem(&system));
    return system;
}

bool has(unsigned bits, unsigned figure) { return (bits & figure) != 0; }

// ---- 1. Readings against the kernel's files and the firmware's values ----

// What the library should make of an ACPI battery: mWh as given, mAh at the
// design voltage (the driver's charge_* files in µAh, voltage_min_design
// in µV).
struct Expected {
    unsigned design, full, remaining, voltage;
    int rate;
    int state;
};

Expected expected_of(const AcpiBattery& b, bool in_mah)
{
    const auto mwh = [&](std::uint32_t capacity) {
        return in_mah ? static_cast<unsigned>(std::uint64_t{capacity} * b.design_voltage / 1000) : capacity;
    };
    int state = PELMORA_STATE_NOT_CHARGING;
    if (b.state & 1) state = PELMORA_STATE_DISCHARGING;
    else if (b.state & 2) state = PELMORA_STATE_CHARGING;
    else if (b.remaining == b.full) state = PELMORA_STATE_FULL;
    const int magnitude = static_cast<int>(in_mah ? std::uint64_t{b.rate} * b.design_voltage / 1000 : b.rate);
    int rate = 0;
    if (state == PELMORA_STATE_DISCHARGING) rate = -magnitude;
    if (state == PELMORA_STATE_CHARGING) rate = magnitude;
    return {mwh(b.design), mwh(b.full), mwh(b.remaining), b.voltage, rate, state};
}

const char* kernel_status(int state)
{
    switch (state) {
    case PELMORA_STATE_CHARGING: return "Charging";
    case PELMORA_STATE_DISCHARGING: return "Discharging";
    case PELMORA_STATE_FULL: return "Full";
    case PELMORA_STATE_NOT_CHARGING: return "Not charging";
    default: return "Unknown";
    }
}

const char* json_state(int state)
{
    switch (state) {
    case PELMORA_STATE_CHARGING: return "charging";
    case PELMORA_STATE_DISCHARGING: return "discharging";
    case PELMORA_STATE_FULL: return "full";
    case PELMORA_STATE_NOT_CHARGING: return "not_charging";
    default: return "unknown";
    }
}

struct ReadingRow {
    const char* name;
    AcpiBattery bat0, bat1;
    bool ac;
};

std::vector<ReadingRow> reading_rows()
{
    std::vector<ReadingRow> rows;
    rows.push_back({"two batteries discharging, AC off", energy_battery(), charge_battery(), false});
    AcpiBattery b0 = energy_battery(), b1 = charge_battery();
    b0.state = 2;
    b0.rate = 20000;
    b1.state = 2;
    b1.rate = 900;
    rows.push_back({"both charging, AC on", b0, b1, true});
    b0 = energy_battery();
    b0.state = 0;
    b0.rate = 0;
    b0.remaining = b0.full;
    b1 = charge_battery();
    b1.state = 0;
    b1.rate = 0;
    b1.remaining = b1.full;
    rows.push_back({"both full, AC on", b0, b1, true});
    b0.remaining = 30000;
    b1.remaining = 1500;
    rows.push_back({"both not charging (held below full), AC on", b0, b1, true});
    b0 = energy_battery();
    b1 = charge_battery();
    b1.absent = true;
    rows.push_back({"the energy battery alone", b0, b1, false});
    b0.absent = true;
    b1.absent = false;
    rows.push_back({"the charge battery alone", b0, b1, false});
    return rows;
}

void check_against_kernel(const std::string& name, const AcpiBattery& b, bool in_mah, const Expected& e,
                          const PelmoraBatteryReading& r)
{
    SCOPED_TRACE(name);
    // The kernel's files say what the firmware said, in its units.
    const char* prefix = in_mah ? "charge_" : "energy_";
    EXPECT_EQ(vm::number_attribute(name, std::string(prefix) + "full_design"), std::int64_t{b.design} * 1000);
    EXPECT_EQ(vm::number_attribute(name, std::string(prefix) + "full"), std::int64_t{b.full} * 1000);
    EXPECT_EQ(vm::number_attribute(name, std::string(prefix) + "now"), std::int64_t{b.remaining} * 1000);
    EXPECT_EQ(vm::number_attribute(name, "voltage_now"), std::int64_t{b.voltage} * 1000);
    EXPECT_EQ(vm::attribute(name, "status"), std::string(kernel_status(e.state)));
    // The library's reading says the same in its own units.
    EXPECT_STREQ(r.name, name.c_str());
    EXPECT_EQ(r.capacity_unit, PELMORA_UNIT_MWH);
    EXPECT_EQ(r.design_capacity, e.design);
    EXPECT_EQ(r.full_charge_capacity, e.full);
    EXPECT_EQ(r.remaining_capacity, e.remaining);
    EXPECT_EQ(r.voltage_mv, e.voltage);
    EXPECT_EQ(r.rate_mw, e.rate);
    EXPECT_EQ(r.state, e.state);
    EXPECT_EQ(r.charge_percent, e.remaining * 100 / e.full);
    const unsigned wanted = PELMORA_FIGURE_DESIGN_CAPACITY | PELMORA_FIGURE_FULL_CHARGE_CAPACITY |
                            PELMORA_FIGURE_REMAINING_CAPACITY | PELMORA_FIGURE_VOLTAGE | PELMORA_FIGURE_RATE |
                            PELMORA_FIGURE_STATE;
    EXPECT_EQ(r.known & wanted, wanted);
    EXPECT_EQ(r.failed, 0u);
    EXPECT_STREQ(r.device_name, in_mah ? "VM-BIF-1" : "VM-BIX-0");
    EXPECT_STREQ(r.serial_number, in_mah ? "B1-0077" : "B0-0042");
    EXPECT_STREQ(r.manufacturer, "PELMORA");
    EXPECT_STREQ(r.chemistry, in_mah ? "LiP" : "LION");
}

TEST(Guest, DriversArriveAsChangesTheWatchReports)
{
    ASSERT_TRUE(machine().ready()) << "pc-testdev's memory or port cannot be reached";
    ASSERT_FALSE(supply_exists("BAT0"));
    PelmoraWatch* watch = PelmoraOpenWatch(nullptr);
    ASSERT_NE(watch, nullptr);
    events().drain();
    machine().set_battery(0, energy_battery());
    machine().set_battery(1, charge_battery());
    machine().set_adapter(false);
    ASSERT_TRUE(vm::load_module("ac"));
    ASSERT_TRUE(vm::load_module("battery"));
    // No add for a power supply: each arrives as a change from an entry
    // the watch has never seen.
    // At least one report, and reports until both batteries are in.
    std::vector<std::string> seen;
    int reports = 0;
    do {
        const std::uint64_t waited = vm::now_us();
        const int result = PelmoraWaitWatch(watch, kEventBoundMs);
        const std::uint64_t reported = vm::now_us();
        ASSERT_EQ(result, PELMORA_WATCH_CHANGED) << "after " << reports << " reports";
        ++reports;
        const auto event = events().wait(
            [](const vm::Uevent& e) { return e.field("SUBSYSTEM") == "power_supply"; }, kEventBoundMs);
        ASSERT_TRUE(event);
        seen.push_back(event->action + " " + event->field("POWER_SUPPLY_NAME"));
        // From the event, or from the wait's start for one queued before it.
        const std::uint64_t since = std::max(event->at_us, waited);
        EXPECT_REPORTED_IN_TIME(reported - std::min(reported, since)) << seen.back();
    } while (read_batteries().size() < 2 && reports < 4);
    EXPECT_EQ(read_batteries().size(), 2u);
    for (const std::string& s : seen) EXPECT_EQ(s.rfind("change ", 0), 0u) << s;
    std::string rest;
    while (const auto event = events().wait([](const vm::Uevent&) { return true; }, 0))
        rest += " " + event->action + "@" + event->devpath + "(" + event->field("SUBSYSTEM") + ")";
    std::printf("pelmora-vm: arrival: reported at%s; then%s\n", [&] {
        std::string all;
        for (const std::string& s : seen) all += " [" + s + "]";
        return all;
    }().c_str(), rest.c_str());
    PelmoraCloseWatch(watch);
}

TEST(Guest, ReadingsMatchTheKernelAndTheFirmware)
{
    ensure_acpi_drivers();
    set_cache_time(0);
    for (const ReadingRow& row : reading_rows()) {
        SCOPED_TRACE(row.name);
        apply(row.bat0, row.bat1, row.ac);
        EXPECT_EQ(vm::number_attribute("ADP1", "online"), row.ac ? 1 : 0);
        std::vector<std::pair<std::string, const AcpiBattery*>> present;
        if (!row.bat0.absent) present.emplace_back("BAT0", &row.bat0);
        if (!row.bat1.absent) present.emplace_back("BAT1", &row.bat1);
        const auto readings = read_batteries();
        ASSERT_EQ(readings.size(), present.size());
        unsigned remaining = 0, full = 0;
        for (std::size_t i = 0; i < present.size(); ++i) {
            const bool in_mah = present[i].first == "BAT1";
            const Expected e = expected_of(*present[i].second, in_mah);
            check_against_kernel(present[i].first, *present[i].second, in_mah, e, readings[i]);
            EXPECT_EQ(readings[i].slot, static_cast<int>(i) + 1);
            remaining += e.remaining;
            full += e.full;
        }
        const PelmoraSystemReading system = read_system();
        EXPECT_EQ(system.ac_line, row.ac ? 1 : 0);
        EXPECT_TRUE(has(system.known, PELMORA_FIGURE_AC_LINE));
        EXPECT_EQ(system.battery_present, 1);
        EXPECT_EQ(system.remaining_capacity_mwh, remaining);
        EXPECT_EQ(system.full_capacity_mwh, full);
        EXPECT_EQ(system.remaining_percent, remaining * 100 / full);

        // The members, through the handles EnumBattery opens.
        CPelmora pelmora;
        EXPECT_EQ(pelmora.EnumBattery(), static_cast<int>(present.size()));
        EXPECT_EQ(pelmora.GetRemainingCapacity(1), readings[0].remaining_capacity);
        EXPECT_EQ(pelmora.GetMaximunCapacity(1), readings[0].full_charge_capacity);
        EXPECT_EQ(pelmora.GetDesignCapacity(1), readings[0].design_capacity);
        EXPECT_EQ(pelmora.GetVoltage(1), static_cast<int>(readings[0].voltage_mv));
        EXPECT_EQ(pelmora.GetRate(1), readings[0].rate_mw);
        EXPECT_EQ(pelmora.GetPowerStatus(), row.ac ? 1u : 0u);
        EXPECT_EQ(pelmora.GetTotalRemainingCapacity(), remaining);
        EXPECT_EQ(pelmora.IsCharing(1), readings[0].state == PELMORA_STATE_CHARGING ? 1 : (row.ac ? 2 : 0));

        // The tool's --json.
        const vm::Run tool = vm::run("/bin/pelmora-info --json");
        ASSERT_EQ(tool.status, 0) << tool.out;
        const auto json = nlohmann::json::parse(tool.out, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << tool.out;
        ASSERT_EQ(json["batteries"].size(), present.size());
        for (std::size_t i = 0; i < present.size(); ++i) {
            const auto& b = json["batteries"][i];
            EXPECT_EQ(b["name"], present[i].first);
            EXPECT_EQ(b["remaining_capacity_mwh"], readings[i].remaining_capacity);
            EXPECT_EQ(b["full_charge_capacity_mwh"], readings[i].full_charge_capacity);
            EXPECT_EQ(b["rate_mw"], readings[i].rate_mw);
            EXPECT_EQ(b["state"], json_state(readings[i].state));
        }
        EXPECT_EQ(json["system"]["ac_line"], row.ac ? "online" : "offline");
        EXPECT_EQ(json["system"]["remaining_capacity_mwh"], remaining);
    }
}

// ---- 2. The watch on real uevents ----

struct WatchRow {
    const char* name;
    AcpiBattery bat0, bat1;
    bool ac;
    bool reported;  // a change worth a report
};

// Waits for the watch's descriptor to hold what the kernel sent, then asks
// the watch without waiting: the event itself is the oracle, no timer.
int watch_after_event(PelmoraWatch* watch)
{
    pollfd ready{PelmoraGetWatchDescriptor(watch), POLLIN, 0};
    if (poll(&ready, 1, kEventBoundMs) != 1) return -2;
    return PelmoraWaitWatch(watch, 0);
}

TEST(Guest, WatchReportsRealUeventsWithinTheBound)
{
    ensure_acpi_drivers();
    set_cache_time(0);
    const AcpiBattery b1 = charge_battery();
    AcpiBattery b0 = energy_battery();
    apply(b0, b1, false);
    PelmoraWatch* watch = PelmoraOpenWatch(nullptr);
    ASSERT_NE(watch, nullptr);

    std::vector<WatchRow> rows;
    AcpiBattery charging = b0;
    charging.state = 2;
    rows.push_back({"state: discharging to charging (and AC plugged)", charging, b1, true, true});
    rows.push_back({"AC unplugged, the battery discharging", b0, b1, false, true});
    AcpiBattery crossed = b0;
    crossed.remaining = 39400;  // 80 % to 78.8 %: BAT0's and the system's whole percent
    rows.push_back({"a whole-percent crossing", crossed, b1, false, true});
    AcpiBattery within = crossed;
    within.remaining = 39450;  // 78.8 % to 78.9 %: the same whole percent, and the system's 75 %
    within.voltage = 11700;
    rows.push_back({"a move within the whole percent", within, b1, false, false});
    AcpiBattery plugged = within;
    plugged.state = 0;
    plugged.rate = 0;
    rows.push_back({"AC plugged, not charging", plugged, b1, true, true});
    rows.push_back({"AC unplugged again", within, b1, false, true});

    for (const WatchRow& row : rows) {
        SCOPED_TRACE(row.name);
        events().drain();
        machine().set_battery(0, row.bat0);
        machine().set_battery(1, row.bat1);
        machine().set_adapter(row.ac);
        machine().notify(vm::bat0_status | vm::adapter);
        if (row.reported) {
            const int result = PelmoraWaitWatch(watch, kEventBoundMs);
            const std::uint64_t reported = vm::now_us();
            ASSERT_EQ(result, PELMORA_WATCH_CHANGED);
            const auto event = events().wait_supply("change", "BAT0", kEventBoundMs);
            const auto adapter = events().wait_supply("change", "ADP1", kEventBoundMs);
            ASSERT_TRUE(event && adapter);
            const std::uint64_t first = std::min(event->at_us, adapter->at_us);
            EXPECT_REPORTED_IN_TIME(reported - std::min(reported, first));
            // Both events in: anything left is no further change.
            EXPECT_EQ(PelmoraWaitWatch(watch, 0), PELMORA_WATCH_TIMED_OUT);
        } else {
            ASSERT_TRUE(events().wait_supply("change", "BAT0", kEventBoundMs));
            EXPECT_EQ(watch_after_event(watch), PELMORA_WATCH_TIMED_OUT);
        }
    }
    PelmoraCloseWatch(watch);
}

TEST(Guest, RemovalWhileDescriptorsAreHeldAndReinsertion)
{
    ensure_acpi_drivers();
    set_cache_time(0);
    apply(energy_battery(), charge_battery(), false);
    // The system reading keeps the entries' descriptors open across calls.
    ASSERT_EQ(read_batteries().size(), 2u);
    read_system();
    CPelmora pelmora;
    ASSERT_EQ(pelmora.EnumBattery(), 2);
    const int held = vm::open_descriptors();
    PelmoraWatch* watch = PelmoraOpenWatch(nullptr);
    ASSERT_NE(watch, nullptr);

    events().drain();
    AcpiBattery gone = charge_battery();
    gone.absent = true;
    machine().set_battery(1, gone);
    machine().notify(vm::bat1_status);
    ASSERT_EQ(PelmoraWaitWatch(watch, kEventBoundMs), PELMORA_WATCH_CHANGED);
    const std::uint64_t reported = vm::now_us();
    const auto removed = events().wait_supply("remove", "BAT1", kEventBoundMs);
    ASSERT_TRUE(removed);
    EXPECT_REPORTED_IN_TIME(reported - std::min(reported, removed->at_us));
    EXPECT_FALSE(supply_exists("BAT1"));

    // The held descriptors now give ENODEV: the battery is gone, not failed.
    const auto readings = read_batteries();
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_STREQ(readings[0].name, "BAT0");
    EXPECT_EQ(readings[0].failed, 0u);
    const PelmoraSystemReading system = read_system();
    EXPECT_EQ(system.failed, 0u);
    EXPECT_EQ(system.remaining_capacity_mwh, energy_battery().remaining);
    // The handle opened on BAT1 answers as a battery that went: failure,
    // never a figure.
    EXPECT_EQ(pelmora.GetRemainingCapacity(2), 0u);
    EXPECT_EQ(pelmora.GetDesignCapacity(2), 0u);
    EXPECT_EQ(pelmora.GetRemainingCapacity(1), energy_battery().remaining);
    EXPECT_LE(vm::open_descriptors(), held + 1) << "descriptors left behind (the watch holds one of its own)";

    // Re-insertion: a change from an entry the watch does not know.
    events().drain();
    machine().set_battery(1, charge_battery());
    machine().notify(vm::bat1_status);
    ASSERT_EQ(PelmoraWaitWatch(watch, kEventBoundMs), PELMORA_WATCH_CHANGED);
    const std::uint64_t back = vm::now_us();
    const auto arrived = events().wait_supply("change", "BAT1", kEventBoundMs);
    ASSERT_TRUE(arrived);
    EXPECT_REPORTED_IN_TIME(back - std::min(back, arrived->at_us));
    EXPECT_EQ(read_batteries().size(), 2u);
    EXPECT_EQ(pelmora.EnumBattery(), 2);
    EXPECT_EQ(pelmora.GetRemainingCapacity(2), charge_battery().remaining * charge_battery().design_voltage / 1000);
    PelmoraCloseWatch(watch);
}

// With the driver's default cache of 1000 ms, the change uevent after a
// Notify can carry the old figures, and so can the first read after it.
// The change must still be reported: the watch reads again once the
// driver's cache has run out.
TEST(Guest, AChangeBehindTheDriversCacheIsNotLost)
{
    ensure_acpi_drivers();
    // The driver's default, and a cache_time of the host's choosing, which
    // the watch takes from the module's parameter.
    for (const int cache_ms : {1000, 400}) {
        SCOPED_TRACE("cache_time " + std::to_string(cache_ms));
        set_cache_time(0);
        apply(energy_battery(), charge_battery(), false);
        set_cache_time(cache_ms);
        PelmoraWatch* watch = PelmoraOpenWatch(nullptr);
        ASSERT_NE(watch, nullptr);
        // A read now fills the driver's cache.
        ASSERT_TRUE(vm::attribute("BAT0", "uevent"));
        events().drain();
        AcpiBattery charging = energy_battery();
        charging.state = 2;
        machine().set_battery(0, charging);
        machine().notify(vm::bat0_status);
        const auto event = events().wait_supply("change", "BAT0", kEventBoundMs);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->field("POWER_SUPPLY_STATUS"), "Discharging") << "the event was not stale: no cache to see past";
        EXPECT_EQ(PelmoraWaitWatch(watch, 2500), PELMORA_WATCH_CHANGED);
        const std::uint64_t reported = vm::now_us();
        const auto readings = read_batteries();
        ASSERT_FALSE(readings.empty());
        EXPECT_EQ(readings[0].state, PELMORA_STATE_CHARGING);
        // Once the cache has run out, with a margin, not at the recheck.
        EXPECT_LT(reported - event->at_us, static_cast<std::uint64_t>(cache_ms + 300) * 1000);
        PelmoraCloseWatch(watch);
    }
    set_cache_time(0);
}

// ---- 3. A forged uevent ----

TEST(Guest, AForgedUeventChangesNothing)
{
    ensure_acpi_drivers();
    set_cache_time(0);
    apply(energy_battery(), charge_battery(), false);
    PelmoraWatch* watch = PelmoraOpenWatch(nullptr);
    ASSERT_NE(watch, nullptr);
    // The battery changes without a Notify: with no cache, a read sees it
    // at once, so a watch that took the forged event would report it.
    AcpiBattery charging = energy_battery();
    charging.state = 2;
    machine().set_battery(0, charging);

    const int sender = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(sender, 0);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;  // the kernel gives it a port of its own, not 0
    ASSERT_EQ(bind(sender, reinterpret_cast<const sockaddr*>(&self), sizeof(self)), 0);
    const std::string devpath = "/devices/LNXSYSTM:00/LNXSYBUS:00/PNP0C0A:00/power_supply/BAT0";
    std::string message = "change@" + devpath;
    message.push_back('\0');
    for (const std::string& field : {std::string("ACTION=change"), "DEVPATH=" + devpath, std::string("SUBSYSTEM=power_supply"),
                                    std::string("POWER_SUPPLY_NAME=BAT0"), std::string("POWER_SUPPLY_STATUS=Charging"),
                                    std::string("SEQNUM=999999")}) {
        message += field;
        message.push_back('\0');
    }
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = 1;
    ASSERT_EQ(sendto(sender, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof(group)),
              static_cast<ssize_t>(message.size()));
    close(sender);
    EXPECT_EQ(watch_after_event(watch), PELMORA_WATCH_TIMED_OUT);
    // The kernel's own event for the same change is reported.
    machine().notify(vm::bat0_status);
    EXPECT_EQ(PelmoraWaitWatch(watch, kEventBoundMs), PELMORA_WATCH_CHANGED);
    PelmoraCloseWatch(watch);
}

// ---- The smart battery on the I2C stub ----

// Its registers (the Smart Battery Data standard's commands):
// capacities in mAh (BatteryMode bit 15 clear), 11.1 V design voltage.
void set_smart_battery(vm::SmartBattery& sbs, bool charging)
{
    const std::pair<int, std::uint16_t> words[] = {
        {0x03, 0},                                   // BatteryMode: mAh
        {0x08, 2981},                                // Temperature: 25.0 °C in 0.1 K
        {0x09, 12000},                               // Voltage, mV
        {0x0A, static_cast<std::uint16_t>(charging ? 1000 : -1500)},  // Current, mA
        {0x0B, static_cast<std::uint16_t>(charging ? 1000 : -1500)},  // AverageCurrent
        {0x0D, 60},                                  // RelativeStateOfCharge, %
        {0x0F, 3000},                                // RemainingCapacity, mAh
        {0x10, 5000},                                // FullChargeCapacity
        {0x11, charging ? std::uint16_t{65535} : std::uint16_t{120}},  // RunTimeToEmpty, min
        {0x12, charging ? std::uint16_t{65535} : std::uint16_t{120}},  // AverageTimeToEmpty
        {0x13, 65535},                               // AverageTimeToFull: 65535, "not applicable"
        {0x16, static_cast<std::uint16_t>(charging ? 0x80 : 0xC0)},  // BatteryStatus: initialized (discharging)
        {0x17, 42},                                  // CycleCount
        {0x18, 5200},                                // DesignCapacity
        {0x19, 11100},                               // DesignVoltage
        {0x1C, 0x1234},                              // SerialNumber
    };
    for (const auto& [reg, value] : words) ASSERT_TRUE(sbs.set_word(reg, value)) << "register " << reg;
    ASSERT_TRUE(sbs.set_block(0x20, "SBSMAKER"));
    ASSERT_TRUE(sbs.set_block(0x21, "SBS-MODEL"));
    ASSERT_TRUE(sbs.set_block(0x22, "LION"));
}

// 65535 minutes as the driver gives it: seconds, and no time at all.
constexpr long long kNotApplicableSeconds = 65535LL * 60;

TEST(Guest, TheSmartBatteryAloneAndItsNotApplicableTime)
{
    ensure_acpi_drivers();
    set_cache_time(0);
    AcpiBattery gone0 = energy_battery(), gone1 = charge_battery();
    gone0.absent = gone1.absent = true;
    apply(gone0, gone1, false);
    ASSERT_TRUE(read_batteries().empty());

    vm::SmartBattery sbs;
    ASSERT_TRUE(sbs.ready()) << "no I2C stub";
    set_smart_battery(sbs, false);
    ASSERT_TRUE(vm::load_module("sbs-battery"));
    PelmoraWatchOptions options{};
    options.size = sizeof(options);
    options.recheck_ms = 300;  // the driver polls nothing and sends no uevent for a new register
    PelmoraWatch* watch = PelmoraOpenWatch(&options);
    ASSERT_NE(watch, nullptr);
    events().drain();
    const std::string bus = "/sys/bus/i2c/devices/i2c-" + std::to_string(sbs.bus());
    ASSERT_TRUE(vm::write_file(bus + "/new_device", "sbs-battery 0x0b"));
    const std::string name = sbs.supply_name();
    // It arrives as a change, like the others.
    ASSERT_EQ(PelmoraWaitWatch(watch, kEventBoundMs), PELMORA_WATCH_CHANGED);
    const std::uint64_t reported = vm::now_us();
    const auto arrived = events().wait_supply("change", name, kEventBoundMs);
    ASSERT_TRUE(arrived);
    EXPECT_REPORTED_IN_TIME(reported - std::min(reported, arrived->at_us));

    auto readings = read_batteries();
    ASSERT_EQ(readings.size(), 1u);
    const PelmoraBatteryReading& r = readings[0];
    EXPECT_STREQ(r.name, name.c_str());
    // The driver asks for energy in the battery's 10 mWh units, and the
    // stub's register answers in either mode: its energy files win over
    // its charge files, as on a real battery.
    EXPECT_EQ(vm::number_attribute(name, "energy_now"), 30000000);
    EXPECT_EQ(vm::number_attribute(name, "charge_now"), 3000000);
    EXPECT_EQ(r.remaining_capacity, 30000u);
    EXPECT_EQ(r.full_charge_capacity, 50000u);
    EXPECT_EQ(r.design_capacity, 52000u);
    EXPECT_EQ(r.voltage_mv, 12000u);
    EXPECT_EQ(r.rate_mw, -1500 * 11100 / 1000);
    EXPECT_EQ(r.state, PELMORA_STATE_DISCHARGING);
    EXPECT_EQ(r.cycle_count, 42u);
    EXPECT_EQ(r.temperature_dc, 250);
    EXPECT_STREQ(r.manufacturer, "SBSMAKER");
    EXPECT_STREQ(r.device_name, "SBS-MODEL");
    EXPECT_STREQ(r.chemistry, "LION");
    EXPECT_EQ(vm::number_attribute(name, "time_to_full_avg"), kNotApplicableSeconds);

    // Charging, with the battery's own time to full "not applicable": no
    // uevent comes (the driver polls nothing), the recheck finds it.
    set_smart_battery(sbs, true);
    ASSERT_EQ(PelmoraWaitWatch(watch, kEventBoundMs), PELMORA_WATCH_CHANGED);
    EXPECT_EQ(vm::attribute(name, "status"), std::string("Charging"));
    EXPECT_EQ(vm::number_attribute(name, "time_to_full_avg"), kNotApplicableSeconds);
    readings = read_batteries();
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].state, PELMORA_STATE_CHARGING);
    // Its own figure, from the missing energy and the rate: 20000 mWh at
    // 1000 mA × 11.1 V.
    EXPECT_EQ(readings[0].time_to_full_s, 20000u * 3600 / 11100);
    const PelmoraSystemReading system = read_system();
    EXPECT_NE(system.time_to_full_s, static_cast<unsigned>(kNotApplicableSeconds));
    const vm::Run json = vm::run("/bin/pelmora-info --json");
    ASSERT_EQ(json.status, 0);
    EXPECT_EQ(json.out.find(std::to_string(kNotApplicableSeconds)), std::string::npos) << json.out;
    const vm::Run metrics = vm::run("/bin/pelmora-info --prometheus=all");
    ASSERT_EQ(metrics.status, 0);
    for (const auto& [key, value] : prometheus::samples(metrics.out))
        EXPECT_NE(value, static_cast<double>(kNotApplicableSeconds)) << key;

    // Removal: a change with only NAME and TYPE, then the remove.
    events().drain();
    ASSERT_TRUE(vm::write_file(bus + "/delete_device", "0x0b"));
    const auto removed = events().wait_supply("remove", name, kEventBoundMs);
    ASSERT_TRUE(removed);
    int result = PelmoraWaitWatch(watch, kEventBoundMs);
    ASSERT_EQ(result, PELMORA_WATCH_CHANGED);
    // The watch may have reported at the bare change, before the remove.
    while (!read_batteries().empty() && result == PELMORA_WATCH_CHANGED) result = PelmoraWaitWatch(watch, kEventBoundMs);
    EXPECT_TRUE(read_batteries().empty());
    PelmoraCloseWatch(watch);
    apply(energy_battery(), charge_battery(), false);
}

// ---- 4. Fleet metrics against node_exporter on the real sysfs ----

TEST(Guest, PrometheusSamplesMatchNodeExportersCollector)
{
    if (access("/bin/node_exporter", X_OK) != 0) GTEST_SKIP() << "NOTICE: no node_exporter in the image";
    ensure_acpi_drivers();
    set_cache_time(0);
    apply(energy_battery(), charge_battery(), true);
    ASSERT_EQ(mkdir("/tmp/textfile", 0755) == 0 || errno == EEXIST, true);
    const vm::Run own = vm::run("/bin/pelmora-info --prometheus --textfile /tmp/textfile/pelmora.prom");
    ASSERT_EQ(own.status, 0) << own.out;
    prometheus::Exporter exporter("/tmp/textfile");
    ASSERT_TRUE(exporter.started()) << exporter.log();
    const std::string scrape = exporter.scrape();
    ASSERT_FALSE(scrape.empty()) << exporter.log();
    const auto theirs = prometheus::samples(scrape);
    const vm::Run all = vm::run("/bin/pelmora-info --prometheus=all");
    ASSERT_EQ(all.status, 0);
    int compared = 0;
    for (const auto& [key, value] : prometheus::samples(all.out)) {
        if (key.rfind("node_power_supply_", 0) != 0) continue;
        const auto found = theirs.find(key);
        if (found == theirs.end()) continue;  // a series the collector cannot make (energies of a mAh battery)
        EXPECT_NEAR(value, found->second, 1e-9 + std::abs(found->second) * 1e-9) << key;
        ++compared;
    }
    EXPECT_GE(compared, 12) << all.out;
    // The default file beside the collector: the summary is scraped, and
    // nothing is logged (two sources of a series would be).
    EXPECT_NE(theirs.find("pelmora_system_ac_online"), theirs.end());
    EXPECT_EQ(theirs.at("pelmora_system_ac_online"), 1.0);
    exporter.stop();
    EXPECT_EQ(exporter.log().find("level=error"), std::string::npos) << exporter.log();
}

// ---- A HID battery: the device's own, never the system's ----

TEST(Guest, AHidBatteryStaysOutOfTheSystemsBatteries)
{
    ensure_acpi_drivers();
    set_cache_time(0);
    apply(energy_battery(), charge_battery(), false);
    const PelmoraSystemReading before = read_system();
    PelmoraWatch* watch = PelmoraOpenWatch(nullptr);
    ASSERT_NE(watch, nullptr);
    events().drain();
    vm::HidBattery hid;
    ASSERT_TRUE(hid.ready()) << "no uhid device";
    const std::string name = vm::HidBattery::supply_name();
    const auto arrived = events().wait_supply("change", name, kEventBoundMs);
    ASSERT_TRUE(arrived);
    // Its first change carries neither capacity nor status: the device has
    // reported none and cannot be asked.
    EXPECT_EQ(arrived->fields.count("POWER_SUPPLY_CAPACITY"), 0u);
    EXPECT_EQ(arrived->fields.count("POWER_SUPPLY_STATUS"), 0u);
    EXPECT_EQ(vm::attribute(name, "scope"), std::string("Device"));
    EXPECT_EQ(watch_after_event(watch), PELMORA_WATCH_TIMED_OUT) << "a device's battery is no change of the system's";

    const auto check_left_out = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto readings = read_batteries();
        ASSERT_EQ(readings.size(), 2u);
        EXPECT_STREQ(readings[0].name, "BAT0");
        EXPECT_STREQ(readings[1].name, "BAT1");
        const PelmoraSystemReading system = read_system();
        EXPECT_EQ(system.remaining_percent, before.remaining_percent);
        EXPECT_EQ(system.remaining_capacity_mwh, before.remaining_capacity_mwh);
        EXPECT_EQ(system.known, before.known);
        CPelmora pelmora;
        EXPECT_EQ(pelmora.EnumBattery(), 2);
        for (const char* command : {"/bin/pelmora-info --json", "/bin/pelmora-info --prometheus=all"}) {
            const vm::Run tool = vm::run(command);
            EXPECT_EQ(tool.status, 0);
            // Only the list of every supply names it, as the device's own.
            std::string figures;
            std::istringstream lines(tool.out);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("pelmora_supply_", 0) != 0) figures += line + "\n";
            }
            EXPECT_EQ(figures.find(name), std::string::npos) << command << "\n" << tool.out;
        }
    };
    check_left_out("before its first report");

    // A report with its strength: now a capacity, still the device's own.
    events().drain();
    ASSERT_TRUE(hid.report(55));
    const auto reported = events().wait_supply("change", name, kEventBoundMs);
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->field("POWER_SUPPLY_CAPACITY"), "55");
    EXPECT_EQ(watch_after_event(watch), PELMORA_WATCH_TIMED_OUT);
    check_left_out("after a report");
    PelmoraCloseWatch(watch);
}

// ---- --monitor on real uevents ----

// pelmora-info --monitor --json, its lines stamped as they come.
class Monitor {
public:
    Monitor()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            execl("/bin/pelmora-info", "pelmora-info", "--monitor", "--json", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~Monitor()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;
    // The next line and when it came; nullopt at the bound.
    std::optional<std::pair<nlohmann::json, std::uint64_t>> next(int bound_ms)
    {
        const std::uint64_t deadline = vm::now_us() + static_cast<std::uint64_t>(bound_ms) * 1000;
        for (;;) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                auto line = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
                buffer_.erase(0, end + 1);
                return std::make_pair(line, stamp_);
            }
            const std::uint64_t now = vm::now_us();
            if (now >= deadline) return std::nullopt;
            pollfd wait{out_, POLLIN, 0};
            if (poll(&wait, 1, static_cast<int>((deadline - now) / 1000 + 1)) <= 0) continue;
            char chunk[8192];
            const ssize_t got = read(out_, chunk, sizeof(chunk));
            if (got <= 0) return std::nullopt;
            stamp_ = vm::now_us();
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::uint64_t stamp_ = 0;
};

TEST(Guest, MonitorPrintsEachRealChangeWithinTheBound)
{
    ensure_acpi_drivers();
    set_cache_time(0);
    apply(energy_battery(), charge_battery(), false);
    Monitor monitor;
    const auto first = monitor.next(kEventBoundMs);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->first["battery_count"], 2);

    struct Row {
        const char* name;
        std::function<void()> change;
        const char* supply;
        const char* action;
        std::function<bool(const nlohmann::json&)> shows;  // whether a line shows the change
    };
    AcpiBattery charging = energy_battery();
    charging.state = 2;
    AcpiBattery gone = charge_battery();
    gone.absent = true;
    const Row rows[] = {
        {"charging, AC plugged",
         [&] {
             machine().set_battery(0, charging);
             machine().set_adapter(true);
             machine().notify(vm::bat0_status | vm::adapter);
         },
         "BAT0", "change",
         [](const nlohmann::json& j) {
             return j["batteries"][0]["state"] == "charging" && j["system"]["ac_line"] == "online";
         }},
        {"BAT1 removed",
         [&] {
             machine().set_battery(1, gone);
             machine().notify(vm::bat1_status);
         },
         "BAT1", "remove", [](const nlohmann::json& j) { return j["battery_count"] == 1; }},
        {"BAT1 back",
         [&] {
             machine().set_battery(1, charge_battery());
             machine().notify(vm::bat1_status);
         },
         "BAT1", "change", [](const nlohmann::json& j) { return j["battery_count"] == 2; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        events().drain();
        row.change();
        const auto event = events().wait_supply(row.action, row.supply, kEventBoundMs);
        ASSERT_TRUE(event);
        // The report that shows the change: an earlier line may show the
        // adapter's change alone.
        std::optional<std::pair<nlohmann::json, std::uint64_t>> line;
        for (int lines = 0; lines < 3; ++lines) {
            line = monitor.next(kEventBoundMs);
            ASSERT_TRUE(line);
            ASSERT_FALSE(line->first.is_discarded());
            if (row.shows(line->first)) break;
        }
        EXPECT_TRUE(row.shows(line->first)) << line->first.dump();
        EXPECT_REPORTED_IN_TIME(line->second - std::min(line->second, event->at_us));
    }
}

// ---- 6. Speed where users run: against the raw floor, in this guest ----

// The system calls of `rounds` calls of `work` in a traced child (after a
// first call that opens what is held), by name of the two that matter and
// in all.
struct Calls {
    long all = 0;
    long preads = 0;
    std::map<long, long> by_number;
};

Calls traced_calls(const std::function<void()>& work, int rounds, rlim_t soft_limit)
{
    Calls calls;
    const pid_t child = fork();
    if (child == 0) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = soft_limit;
        setrlimit(RLIMIT_NOFILE, &limit);
        work();
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        for (int i = 0; i < rounds; ++i) work();
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);  // the first stop: counting starts
    ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    bool entering = true;
    for (;;) {
        ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
        if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) break;
        if (WSTOPSIG(status) == SIGSTOP) break;  // the second stop: counting ends
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
        if (entering) {
            user_regs_struct regs{};
            ptrace(PTRACE_GETREGS, child, nullptr, &regs);
            ++calls.all;
            ++calls.by_number[static_cast<long>(regs.orig_rax)];
            if (regs.orig_rax == SYS_pread64) ++calls.preads;
        }
        entering = !entering;
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return calls;
}

// Nanoseconds per call of `work`: the median of several runs.
double nanoseconds_per_call(const std::function<void()>& work, int rounds)
{
    std::vector<double> runs;
    for (int run = 0; run < 3; ++run) {
        const std::uint64_t start = vm::now_us();
        for (int i = 0; i < rounds; ++i) work();
        runs.push_back(static_cast<double>(vm::now_us() - start) * 1000.0 / rounds);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

// The floor and the readings over what the guest has now; the figures are
// printed for the record, the system calls held to their budget.
void measure_against_the_floor(const char* what, std::size_t expected_records, int rounds)
{
    SCOPED_TRACE(what);
    raw_tree tree{};
    ASSERT_EQ(raw_floor_open(&tree, "/sys/class/power_supply"), 0);
    const std::size_t records = static_cast<std::size_t>(tree.count);
    ASSERT_EQ(records, expected_records);
    raw_report report{};
    const auto floor = [&] { raw_floor_read(&tree, &report); };
    const auto ours = [] {
        PelmoraBatteryReading readings[2];
        readings[0].size = readings[1].size = sizeof(PelmoraBatteryReading);
        PelmoraReadBatteries(readings, 2);
        PelmoraSystemReading system{};
        system.size = sizeof(system);
        PelmoraReadSystem(&system);
    };
    floor();
    ASSERT_GE(report.batteries, 2);
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    // The guest's hard limit (4096), then the common soft limit.
    for (const rlim_t limit : {own.rlim_max, rlim_t{1024}}) {
        SCOPED_TRACE("soft descriptor limit " + std::to_string(limit));
        // How many of each kind the layer holds at that limit.
        rlimit set = own;
        set.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &set), 0);
        const int held = layer::held_per_kind();
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
        // A few rounds and `rounds` more: the difference is without the
        // stops' own calls.
        const int few = 2;
        const Calls floor10 = traced_calls(floor, few, limit), floor110 = traced_calls(floor, few + rounds, limit);
        Calls ours10 = traced_calls(ours, few, limit), ours110 = traced_calls(ours, few + rounds, limit);
        const double floor_calls = static_cast<double>(floor110.all - floor10.all) / rounds;
        const double our_calls = static_cast<double>(ours110.all - ours10.all) / rounds;
        const double our_preads = static_cast<double>(ours110.preads - ours10.preads) / rounds;
        std::printf("pelmora-vm: speed, %s, soft limit %llu (%d held of each kind): %zu records; system calls per "
                    "readings+system %.2f (preads %.2f), raw floor %.2f\n",
                    what, static_cast<unsigned long long>(limit), held, records, our_calls, our_preads, floor_calls);
        for (const auto& [number, count] : ours110.by_number) {
            const long calls = count - ours10.by_number[number];
            if (calls != 0) std::printf("pelmora-vm:   system call %ld: %.2f per call\n", number, static_cast<double>(calls) / rounds);
        }
        if (static_cast<std::size_t>(report.batteries) > static_cast<std::size_t>(held)) {
            // Beyond the share held, each entry is opened and closed at each
            // call: a figure for the record, not a budget.
            std::printf("pelmora-vm:   batteries not held at this limit: %d\n", report.batteries - held);
            continue;
        }
        // Each of the two calls: at most one pread per record, and the
        // listing of the held directory (lseek and getdents64), as sysfs
        // tells no watch of an entry's arrival; and for each battery the
        // readings read, one look for its charge limit's file, which a
        // platform driver may add beside the record (none here).
        EXPECT_LE(our_preads, 2.0 * static_cast<double>(records));
        const double limit_looks = std::min(report.batteries, 2);
        EXPECT_LE(our_calls, our_preads + 4.0 + limit_looks) << "calls beyond the record reads, the listings and the limits";
    }
    const double floor_ns = nanoseconds_per_call(floor, rounds);
    const double our_ns = nanoseconds_per_call(ours, rounds);
    std::printf("pelmora-vm: speed, %s: readings+system %.0f ns, raw floor %.0f ns, ratio %.2f\n", what, our_ns,
                floor_ns, our_ns / floor_ns);
    raw_floor_close(&tree);
}

TEST(Guest, ReadingsAgainstTheRawFloor)
{
    ensure_acpi_drivers();
    set_cache_time(0);
    apply(energy_battery(), charge_battery(), false);
    // The driver's default: with no cache every read runs _BST in the AML
    // interpreter, whose time would swamp both sides.
    set_cache_time(1000);
    measure_against_the_floor("two batteries and an adapter", 3, 200);

    // Seven smart batteries more, nine batteries in all: more than the
    // layer holds at a soft limit of 1024. (Each smart battery's record
    // costs the kernel some 12 ms of register reads over the stub here.)
    ASSERT_TRUE(vm::load_module("sbs-battery"));
    std::vector<std::unique_ptr<vm::SmartBattery>> chips;
    constexpr int kMore = 7;
    for (int i = 1; i <= kMore; ++i) {
        chips.push_back(std::make_unique<vm::SmartBattery>(vm::SmartBattery::kAddress + i));
        ASSERT_TRUE(chips.back()->ready());
        set_smart_battery(*chips.back(), false);
        events().drain();
        char device[32];
        std::snprintf(device, sizeof(device), "sbs-battery 0x%02x", vm::SmartBattery::kAddress + i);
        const std::string bus = "/sys/bus/i2c/devices/i2c-" + std::to_string(chips.back()->bus());
        ASSERT_TRUE(vm::write_file(bus + "/new_device", device));
        ASSERT_TRUE(events().wait_supply("change", chips.back()->supply_name(), kEventBoundMs));
    }
    measure_against_the_floor("nine batteries and an adapter", 10, 4);
    for (int i = 1; i <= kMore; ++i) {
        char address[8];
        std::snprintf(address, sizeof(address), "0x%02x", vm::SmartBattery::kAddress + i);
        const std::string bus = "/sys/bus/i2c/devices/i2c-" + std::to_string(chips[0]->bus());
        EXPECT_TRUE(vm::write_file(bus + "/delete_device", address));
    }
    set_cache_time(0);
}

}  // namespace
