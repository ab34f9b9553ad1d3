// What only the sysfs branch does, on a kernfs-like tree: descriptors held
// across requests and read with a pread at offset 0, a removed device
// answering ENODEV through them, a swapped one being another node.
#include "support/layer_test.h"

namespace {

class KernfsTest : public LayerTest {};

TEST_F(KernfsTest, HeldRecordIsFreshAtEveryRead)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 1);
    EXPECT_EQ(battery.GetRemainingCapacity(1), 38475U);
    const int opens = layer_test::attribute_opens();
    tree.set("BAT0", "energy_now", "20000000");
    tree.set("BAT0", "status", "Charging");
    EXPECT_EQ(battery.GetRemainingCapacity(1), 20000U) << "a pread at offset 0 makes the record afresh";
    EXPECT_EQ(battery.GetRate(1), 8550);
    EXPECT_EQ(layer_test::attribute_opens(), opens) << "the held record serves: no file is opened";
    PelmoraBatteryReading r;
    r.size = sizeof(r);
    ASSERT_EQ(PelmoraReadBatteries(&r, 1), 1);
    EXPECT_EQ(r.remaining_capacity, 20000U);
    EXPECT_EQ(r.state, PELMORA_STATE_CHARGING);
}

TEST_F(KernfsTest, RemovedDeviceIsGoneThroughItsHeldDescriptors)
{
    FixtureTree tree("two-batteries");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 2);
    EXPECT_EQ(battery.GetTotalRemainingCapacity(), 60675U);
    tree.remove_entry("BAT0");
    ULONG wait_time = 0, tag = 0;
    DWORD returned = 0;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(battery.m_hBattery1, IOCTL_BATTERY_QUERY_TAG, &wait_time, sizeof(wait_time), &tag,
                                 sizeof(tag), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "ENODEV: the device is gone";
    EXPECT_EQ(battery.GetDesignCapacity(1), 0U);
    EXPECT_EQ(battery.GetDesignCapacity(2), 48840U) << "the other battery still answers";
    EXPECT_EQ(battery.GetTotalRemainingCapacity(), 22200U) << "the summary leaves the removed battery out";
    EXPECT_EQ(battery.EnumBattery(), 1);
}

TEST_F(KernfsTest, SwappedBatteryIsAnotherDevice)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 1);
    EXPECT_EQ(battery.GetTotalRemainingCapacity(), 38475U);
    // Out, and another in under the same name: a new device, new nodes.
    tree.remove_entry("BAT0");
    tree.add_entry("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"present", "1"},
                            {"voltage_min_design", "15200000"}, {"current_now", "750000"},
                            {"charge_full", "3620000"}, {"charge_now", "2896000"}, {"serial_number", "5678"}});
    EXPECT_EQ(battery.GetRemainingCapacity(1), 0U) << "the old handle names the old device";
    EXPECT_EQ(battery.EnumBattery(), 1);
    EXPECT_EQ(battery.GetRemainingCapacity(1), 44019U);
    EXPECT_EQ(battery.GetTotalRemainingCapacity(), 44019U) << "the summary reads the new device";
    EXPECT_EQ(battery.GetRate(1), -11400);
}

// Every name lists the same inode number here (FUSE gives none), so only
// the read that found the held directory gone can have the next listing open
// the new device; after that it is held, and reads open no directory.
TEST_F(KernfsTest, SwappedBatteryIsHeldAgain)
{
    FixtureTree tree("two-batteries");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.GetTotalRemainingCapacity(), 60675U);
    tree.remove_entry("BAT1");
    tree.add_entry("BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"present", "1"},
                            {"voltage_min_design", "11100000"}, {"current_now", "1500000"},
                            {"charge_full", "4000000"}, {"charge_now", "3000000"}});
    EXPECT_EQ(battery.GetTotalRemainingCapacity(), 71775U) << "read by name at once";
    EXPECT_EQ(battery.GetTotalRemainingCapacity(), 71775U);
    const int opens = layer_test::directory_opens();
    for (int call = 0; call < 3; ++call) EXPECT_EQ(battery.GetTotalRemainingCapacity(), 71775U);
    EXPECT_EQ(layer_test::directory_opens(), opens) << "the new device is held";
}

TEST_F(KernfsTest, FailingPropertyFailsTheRecordAndItsRequests)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 1);
    // The driver's status read fails with EIO: the whole uevent fails, so
    // the files serve, and the status file fails too.
    tree.set_raw("BAT0", "status.kernfs-error", "5");
    PelmoraBatteryReading r;
    r.size = sizeof(r);
    ASSERT_EQ(PelmoraReadBatteries(&r, 1), 1);
    EXPECT_NE(r.failed & PELMORA_FIGURE_STATE, 0U) << "the state failed, not unknown";
    EXPECT_EQ(r.known & r.failed, 0U);
    EXPECT_NE(r.known & PELMORA_FIGURE_DESIGN_CAPACITY, 0U) << "the information still answers";
    EXPECT_EQ(battery.GetRate(1), 0) << "the status request fails";
}

// A property the driver cannot report (ENODATA, as ACPI gives for a figure
// its firmware leaves out) has no line in the record and fails its file
// with ENODATA: not reported, so unknown, on either path; never unavailable.
TEST_F(KernfsTest, PropertyWithoutDataIsNotReportedOnEitherPath)
{
    for (const bool record : {true, false}) {
        SCOPED_TRACE(record ? "the record" : "the files");
        FixtureTree tree("charge-laptop");
        if (!record) tree.remove("BAT0", "uevent");
        use(tree);
        tree.set_raw("BAT0", "temp.kernfs-error", "61");          // ENODATA
        tree.set_raw("BAT0", "cycle_count.kernfs-error", "19");   // ENODEV
        PelmoraBatteryReading r;
        r.size = sizeof(r);
        ASSERT_EQ(PelmoraReadBatteries(&r, 1), 1);
        EXPECT_EQ(r.failed, 0U) << std::hex << r.failed;
        EXPECT_EQ(r.known & (PELMORA_FIGURE_TEMPERATURE | PELMORA_FIGURE_CYCLE_COUNT), 0U);
        EXPECT_NE(r.known & PELMORA_FIGURE_REMAINING_CAPACITY, 0U) << "the other figures stand";
        EXPECT_EQ(r.charge_percent, 50U);
        CPelmora battery;
        ASSERT_EQ(battery.EnumBattery(), 1);
        EXPECT_EQ(battery.GetTemperature(1), 0U);
        EXPECT_EQ(battery.GetRemainingCapacity(1), 22200U);
        layer_test::reset();
    }
}

}  // namespace
