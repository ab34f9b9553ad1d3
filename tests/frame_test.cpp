// The battery object, its copies and handles, the shared instance and
// ReleasePelmora.
#include <climits>

#include "support/layer_test.h"

namespace {

class FrameTest : public LayerTest {};

TEST_F(FrameTest, NewObjectHoldsNoBattery)
{
    {
        // The inner scope ends the object's life before the last checks, so that the destructor's
        // trace is seen too.
        CPelmora battery;
        EXPECT_EQ(battery.m_hBattery1, PELMORA_INVALID_HANDLE);
        EXPECT_EQ(battery.m_hBattery2, PELMORA_INVALID_HANDLE);
        EXPECT_EQ(battery.m_nBatteryCount, 0);
        EXPECT_FALSE(battery.m_bOnly2ndBatt);
        EXPECT_EQ(traces(), Lines{"new CPelmora"});
    }
    EXPECT_EQ(traces(), (Lines{"new CPelmora", "delete CPelmora"}));
    // Neither construction nor destruction may touch a device.
    EXPECT_EQ(layer_test::calls(layer_test::Call::CreateFileA), 0);
}

TEST_F(FrameTest, ReleaseWithNothingOpenDoesNothing)
{
    ReleasePelmora();
    ReleasePelmora();
    EXPECT_TRUE(traces().empty());
    EXPECT_EQ(layer_test::calls(layer_test::Call::CoUninitialize), 0);
    EXPECT_EQ(layer_test::calls(layer_test::Call::Release), 0);
}

TEST_F(FrameTest, SharedInstanceLivesUntilRelease)
{
    FixtureTree tree("two-batteries");
    use(tree);
    EXPECT_EQ(EnumBattery(), 2);
    // The second call reuses the shared instance, hence a single "new CPelmora". It also replaces
    // the first call's handles: two batteries with two handles each make 4, not 8.
    EXPECT_EQ(EnumBattery(), 2);
    EXPECT_EQ(traces(), Lines{"new CPelmora"});
    EXPECT_EQ(layer_test::open_handles(), 4) << "each with its private duplicate";

    ReleasePelmora();
    EXPECT_EQ(traces(), (Lines{"new CPelmora", "delete CPelmora"}));
    EXPECT_EQ(layer_test::open_handles(), 0);

    clear_traces();
    ReleasePelmora();
    EXPECT_TRUE(traces().empty());
    // Any export that needs the shared instance creates it again after a release, as the new trace
    // shows.
    EXPECT_FALSE(Only2ndBatt());
    EXPECT_EQ(traces(), Lines{"new CPelmora"});
}

TEST_F(FrameTest, SelectorPicksSecondBatteryFor2Only)
{
    FixtureTree tree("two-batteries");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 2);
    // Both are in mWh. BAT1 is converted from charge: 4400 mAh × 11.1 V = 48840 mWh. The two
    // values differ, so the result shows which battery was read.
    const unsigned first = 57000, second = 48840;  // BAT0 in µWh, BAT1 from µAh at 11.1 V
    // Every number here, including zero, negatives and both int limits, must fall back to the
    // first battery; none is rejected.
    for (int number : {INT_MIN, -1, 0, 1, 3, INT_MAX}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(battery.GetDesignCapacity(number), first);
    }
    EXPECT_EQ(battery.GetDesignCapacity(2), second);
}

TEST_F(FrameTest, CopiesShareHandlesThatStayOpenWhileHeld)
{
    FixtureTree tree("two-batteries");
    use(tree);
    // On the heap so that it can be deleted while its copies live on.
    auto* original = new CPelmora;
    ASSERT_EQ(original->EnumBattery(), 2);
    CPelmora copy(*original);
    EXPECT_EQ(copy.m_hBattery1, original->m_hBattery1);
    EXPECT_EQ(copy.m_hBattery2, original->m_hBattery2);
    EXPECT_EQ(copy.m_nBatteryCount, 2);

    // The original's new enumeration opens new handles; the copy's stay.
    ASSERT_EQ(original->EnumBattery(), 2);
    EXPECT_NE(copy.m_hBattery1, original->m_hBattery1);
    // The copy still holds the four handles of the first enumeration, and the original holds four
    // new ones.
    EXPECT_EQ(layer_test::open_handles(), 8);
    EXPECT_EQ(copy.GetDesignCapacity(1), 57000U);

    CPelmora assigned;
    assigned = *original;
    delete original;
    // Assignment shared the second set without opening anything, and deleting the original closed
    // nothing because another object still holds that set.
    EXPECT_EQ(layer_test::open_handles(), 8);
    EXPECT_EQ(assigned.GetDesignCapacity(2), 48840U);
    EXPECT_EQ(copy.GetDesignCapacity(2), 48840U);

    assigned = assigned;  // self-assignment keeps the handles open
    EXPECT_EQ(assigned.GetDesignCapacity(1), 57000U);
    assigned = CPelmora();
    // Dropping the last holder of the second set closes its four handles. The four that remain
    // belong to the copy.
    EXPECT_EQ(layer_test::open_handles(), 4);
    EXPECT_EQ(copy.GetDesignCapacity(1), 57000U);
}

TEST_F(FrameTest, CopyAssignmentCopiesAllFourFields)
{
    FixtureTree tree("second-slot-only");
    use(tree);
    CPelmora source;
    // No EnumBattery() comes first, so this call has to look for the batteries itself and fill the
    // fields compared below.
    ASSERT_TRUE(source.Only2ndBatt());
    CPelmora target;
    target = source;
    EXPECT_EQ(target.m_hBattery1, source.m_hBattery1);
    EXPECT_EQ(target.m_hBattery2, source.m_hBattery2);
    EXPECT_EQ(target.m_nBatteryCount, 1);
    EXPECT_TRUE(target.m_bOnly2ndBatt);
}

TEST_F(FrameTest, RepeatedEnumerationKeepsTwoHandlesOpen)
{
    FixtureTree tree("two-batteries");
    use(tree);
    {
        CPelmora battery;
        // Many rounds make even a single handle leaked per enumeration plain in the count below.
        for (int round = 0; round < 10000; ++round) ASSERT_EQ(battery.EnumBattery(), 2);
        EXPECT_EQ(layer_test::open_handles(), 4);
        EXPECT_EQ(layer_test::open_device_sets(), 0);
    }
    EXPECT_EQ(layer_test::open_handles(), 0);
}

TEST_F(FrameTest, HandleOfABatteryThatStopsAnsweringIsClosed)
{
    FixtureTree tree("two-batteries");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 2);
    // The directory stays but the battery reports itself absent, so the next enumeration must
    // empty slot 2 and close both of its handles. The two left open are BAT0's handle and its
    // duplicate.
    tree.set("BAT1", "present", "0");
    EXPECT_EQ(battery.EnumBattery(), 1);
    EXPECT_EQ(battery.m_hBattery2, PELMORA_INVALID_HANDLE);
    EXPECT_EQ(layer_test::open_handles(), 2);
}

// A host written for objects that never close their handles closes them
// itself and opens a device of its own. Enumerating again must close
// neither what the host closed (only the private duplicates go) nor the
// host's own handle.
TEST_F(FrameTest, HandlesAHostClosedAreLeftAlone)
{
    FixtureTree tree("two-batteries");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 2);
    // The host closes the public values while the object still stores them, so the object is left
    // with stale values and its two private duplicates.
    EXPECT_TRUE(CloseHandle(battery.m_hBattery1));
    EXPECT_TRUE(CloseHandle(battery.m_hBattery2));
    // A handle value can be handed out again once closed, so a stored value that matches an open
    // handle does not prove the object owns it.
    HANDLE own = battery.OpenDevice("\\\\?\\power_supply#BAT0#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}");
    ASSERT_NE(own, PELMORA_INVALID_HANDLE);
    // The host's two closes are already in this count, so only the difference across the
    // enumeration is checked.
    const int closes = layer_test::calls(layer_test::Call::CloseHandle);
    ASSERT_EQ(battery.EnumBattery(), 2);
    EXPECT_EQ(layer_test::calls(layer_test::Call::CloseHandle) - closes, 2) << "the two duplicates, nothing else";
    // The host's one handle, plus a handle and a duplicate for each of the two batteries.
    EXPECT_EQ(layer_test::open_handles(), 1 + 4);
    ULONG tag = 0, wait = 0;
    DWORD returned = 0;
    // The query succeeds only while the host's handle is still open, which the count alone would
    // not prove.
    EXPECT_TRUE(DeviceIoControl(own, IOCTL_BATTERY_QUERY_TAG, &wait, sizeof(wait), &tag, sizeof(tag), &returned, nullptr));
    battery = CPelmora();
    EXPECT_EQ(layer_test::open_handles(), 1);
    EXPECT_TRUE(CloseHandle(own));
}

// The layer's duplicates: the same opened battery, each closable alone;
// a closed value compares as another object.
TEST_F(FrameTest, DuplicatesReferToTheSameBattery)
{
    FixtureTree tree("two-batteries");
    use(tree);
    CPelmora battery;
    ASSERT_EQ(battery.EnumBattery(), 2);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), battery.m_hBattery1, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_TRUE(CompareObjectHandles(copy, battery.m_hBattery1));
    EXPECT_FALSE(CompareObjectHandles(copy, battery.m_hBattery2));
    // Kept aside because the assignment below overwrites the member.
    HANDLE first = battery.m_hBattery1;
    battery = CPelmora();  // closes the original and the library's own duplicate
    EXPECT_FALSE(CompareObjectHandles(copy, first)) << "a closed value is no longer the same object";
    ULONG tag = 0, wait = 0;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(copy, IOCTL_BATTERY_QUERY_TAG, &wait, sizeof(wait), &tag, sizeof(tag), &returned, nullptr))
        << "the duplicate still works";
    EXPECT_TRUE(CloseHandle(copy));
    EXPECT_EQ(layer_test::open_handles(), 0);
}

TEST_F(FrameTest, HandleAHostWroteStaysTheHosts)
{
    FixtureTree tree("energy-laptop");
    use(tree);
    CPelmora battery;
    // One buffer is enough because this tree has a single battery; GetDevicePath() fills one entry
    // of the array per battery found.
    char path[256];
    char* paths[] = {path};
    int count = 0;
    ASSERT_TRUE(battery.GetDevicePath(&GUID_DEVICE_BATTERY, paths, &count));
    ASSERT_EQ(count, 1);
    HANDLE own = battery.OpenDevice(path);
    {
        CPelmora host;
        // Written straight into the public member, so the library made no duplicate for it and
        // must not treat it as its own.
        host.m_hBattery1 = own;
        CPelmora copy(host);
        EXPECT_EQ(copy.GetDesignCapacity(1), 57000U);
        // Only host gives up the value. The copy still stores it when it is destroyed, so the
        // check after the scope shows that the copy's destructor does not close it either.
        host.m_hBattery1 = INVALID_HANDLE_VALUE;
    }
    EXPECT_EQ(layer_test::open_handles(), 1);
    EXPECT_TRUE(CloseHandle(own));
}

}  // namespace
