// The firmware's battery design item over WMI, and the connection's life.
#include "support/layer_test.h"

namespace {

// Traces are compared whole, so the trailing newline is part of the expected text. The three
// CoInitializeEx() lines tell the thread's earlier state apart: not initialised, already
// initialised the same way, or already multithreaded.
const std::string kCoInitOk = "CoInitializeEx() successfully\n";
const std::string kCoInitAgain = "CoInitializeEx() already called\n";
const std::string kCoInitError = "InitWMI() => CoInitializeEx() error\n";
const std::string kSecurityOk = "CoInitializeSecurity() successfully\n";
const std::string kSecurityLate = "CoInitializeSecurity() CoInitializeSecurity has already been called.\n";
const std::string kOpened = "InitWMI() successfully\n";

// Puts a fake provider behind the WMI calls. It records the arguments that arrive and computes its
// result from them, so a swapped pair shows: (1, 5) gives 1005, (5, 1) would give 5001.
class FirmwareTest : public LayerTest {
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        // A firmware whose item is battery × 1000 + index.
        layer_test::install_battery_control([this](LONG battery_no, LONG index, VARIANT& result) {
            asked.push_back({battery_no, index});
            result.vt = VT_I4;
            result.lVal = battery_no * 1000 + index;
            // Read through the captured this at call time, so a test can change the outcome after
            // SetUp() has run.
            return answer;
        });
    }
    // After the connection is closed nothing of COM may be left.
    void expect_nothing_alive()
    {
        // Live counts catch a missing release and the last count catches one too many, so both
        // directions of a reference-count mistake show up.
        EXPECT_EQ(layer_test::live_com_objects(), 0);
        EXPECT_EQ(layer_test::live_texts(), 0);
        EXPECT_EQ(layer_test::extra_releases(), 0);
    }

    std::vector<std::pair<LONG, LONG>> asked;
    HRESULT answer = S_OK;
};

TEST_F(FirmwareTest, OpensOnceAndPassesArgumentsThrough)
{
    EXPECT_EQ(GetBatteryDesignInfo(1, 5), 1005);
    EXPECT_EQ(traces(), (Lines{kCoInitOk, kSecurityOk, kOpened}));
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0], (std::pair<LONG, LONG>{1, 5})) << "uBatteryNo 1, uBatteryInfoIndex 5";
    clear_traces();
    // The index is signed all the way through: 2 × 1000 − 3 = 1997. The empty trace that follows
    // shows that the open connection was reused.
    EXPECT_EQ(GetBatteryDesignInfo(2, -3), 1997);
    EXPECT_TRUE(traces().empty());
    EXPECT_EQ(layer_test::live_com_objects(), 2) << "the locator and the services";
    ReleasePelmora();
    // GetBatteryDesignInfo() needs no shared battery object, so closing reports the connection
    // alone. The second release below also reports a deletion, because EnumBattery() has created
    // that object by then.
    EXPECT_EQ(traces(), Lines{"UninitWMI()"});
    expect_nothing_alive();

    clear_traces();
    EXPECT_EQ(GetBatteryDesignInfo(2, 0), 2000);
    // Closing undid the thread's initialisation, so that step succeeds afresh, but the security
    // settings outlive the connection. The late answer must not stop the opening.
    EXPECT_EQ(traces(), (Lines{kCoInitOk, kSecurityLate, kOpened}));
    EXPECT_EQ(EnumBattery(), 0);
    clear_traces();
    ReleasePelmora();
    EXPECT_EQ(traces(), (Lines{"UninitWMI()", "delete CPelmora"}));
    expect_nothing_alive();
}

TEST_F(FirmwareTest, ProcessSecurityAlreadySet)
{
    // Plays a host that has set up COM before its first call into the library.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr), S_OK);
    EXPECT_EQ(GetBatteryDesignInfo(1, 1), 1001);
    EXPECT_EQ(traces(), (Lines{kCoInitAgain, kSecurityLate, kOpened}));
    ReleasePelmora();
    // The host's own initialisation is still in force.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // Two calls are needed: S_FALSE from the check above also counts as an initialisation, on top
    // of the host's own.
    CoUninitialize();
    CoUninitialize();
}

TEST_F(FirmwareTest, OpeningStepFailsThenTheNextCallRetries)
{
    struct Step {
        layer_test::Call call;
        HRESULT error;
        std::string trace;
    };
    const Step steps[] = {
        {layer_test::Call::CoCreateInstance, REGDB_E_CLASSNOTREG, "CoCreateInstance() failed\n"},
        {layer_test::Call::ConnectServer, WBEM_E_INVALID_NAMESPACE, "ConnectServer() failed\n"},
        {layer_test::Call::CoSetProxyBlanket, E_ACCESSDENIED, "CoSetProxyBlanket() failed for wmi\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.trace);
        layer_test::reset();
        // Run by hand after the reset so that each row starts with the fake provider installed.
        SetUp();
        // Fails only the next call of that function, which is why the second
        // GetBatteryDesignInfo() below can succeed.
        layer_test::fail_call(step.call, 1, static_cast<std::uint32_t>(step.error));
        EXPECT_EQ(GetBatteryDesignInfo(1, 5), -1);
        EXPECT_EQ(traces(), (Lines{kCoInitOk, kSecurityOk, step.trace}));
        // A step that fails late must release what earlier steps made: when CoSetProxyBlanket()
        // fails, the locator and the services already exist.
        EXPECT_EQ(layer_test::live_com_objects(), 0);
        clear_traces();
        EXPECT_EQ(GetBatteryDesignInfo(1, 5), 1005);
        // The failed attempt left its CoInitializeEx() in force, so the retry finds the thread
        // initialised. The library now has two initialisations to undo at release.
        EXPECT_EQ(traces(), (Lines{kCoInitAgain, kSecurityLate, kOpened}));
        clear_traces();
        ReleasePelmora();
        EXPECT_EQ(traces(), Lines{"UninitWMI()"});
        expect_nothing_alive();
        // Both of this library's initialisations were undone.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // Balances the check just above, so the next row meets an uninitialised thread again.
        CoUninitialize();
    }
}

TEST_F(FirmwareTest, NeverOpenedConnectionIsNotClosed)
{
    layer_test::fail_call(layer_test::Call::CoCreateInstance, 1, static_cast<std::uint32_t>(REGDB_E_CLASSNOTREG));
    EXPECT_EQ(GetBatteryDesignInfo(1, 5), -1);
    clear_traces();
    ReleasePelmora();
    EXPECT_TRUE(traces().empty());
    // Release acts on a connection only once opening has succeeded. CoCreateInstance() gave no
    // object here, so there is nothing to release either.
    EXPECT_EQ(layer_test::calls(layer_test::Call::CoUninitialize), 0);
    EXPECT_EQ(layer_test::calls(layer_test::Call::Release), 0);
}

TEST_F(FirmwareTest, CallStepFailures)
{
    struct Step {
        layer_test::Call call;
        // Counts calls from the moment fail_call() arms the failure, not from the start of the
        // test. One request calls Put() twice, once per argument, so 2 lets the first argument
        // through and fails the second.
        int nth;
        HRESULT error;
        std::string trace;
    };
    const Step steps[] = {
        {layer_test::Call::GetObject, 1, WBEM_E_NOT_FOUND, "GetObject() failed\n"},
        {layer_test::Call::GetMethod, 1, WBEM_E_NOT_FOUND, "GetMethod() failed\n"},
        {layer_test::Call::Put, 1, WBEM_E_TYPE_MISMATCH, "Put() failed\n"},
        {layer_test::Call::Put, 2, WBEM_E_TYPE_MISMATCH, "Put() argument2 failed\n"},
        {layer_test::Call::ExecMethod, 1, static_cast<HRESULT>(0x8004100CU), "ExecMethod() failed with error 8004100C\n"},
        {layer_test::Call::Get, 1, WBEM_E_NOT_FOUND, "Get() failed\n"},
    };
    // Opens the connection before the loop, so each row's trace holds its own failure and no
    // opening lines. The result 0 × 1000 + 0 = 0 is a valid value, distinct from the −1 of a
    // failure.
    ASSERT_EQ(GetBatteryDesignInfo(0, 0), 0);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.trace);
        clear_traces();
        layer_test::fail_call(step.call, step.nth, static_cast<std::uint32_t>(step.error));
        EXPECT_EQ(GetBatteryDesignInfo(1, 5), -1);
        // Exactly one line: the first failing step ends the request, and the connection stays
        // usable for the next row.
        EXPECT_EQ(traces(), Lines{step.trace});
        EXPECT_EQ(layer_test::live_com_objects(), 2) << "only the connection is left";
        EXPECT_EQ(layer_test::live_texts(), 0);
    }
    ReleasePelmora();
    expect_nothing_alive();
}

TEST_F(FirmwareTest, ResultWithoutAValueIsAFailure)
{
    answer = S_FALSE;  // the method gives no output object
    EXPECT_EQ(GetBatteryDesignInfo(1, 5), -1);
    // Only the last line is compared, because this first call also traces the opening.
    EXPECT_EQ(traces().back(), "Get() failed\n");
    layer_test::install_battery_control([](LONG, LONG, VARIANT& result) {
        // Here the method succeeds and an output object exists, but its value is null. That must
        // end as the same failure as a missing object.
        result.vt = VT_NULL;
        return S_OK;
    });
    clear_traces();
    EXPECT_EQ(GetBatteryDesignInfo(1, 5), -1);
    EXPECT_EQ(traces(), Lines{"Get() failed\n"});
    // A firmware answer of all ones is passed on as it is.
    layer_test::install_battery_control([](LONG, LONG, VARIANT& result) {
        result.vt = VT_I4;
        result.lVal = -1;
        return S_OK;
    });
    // The return value alone cannot tell this answer from a failure, since both are −1.
    EXPECT_EQ(GetBatteryDesignInfo(1, 5), -1);
    ReleasePelmora();
    expect_nothing_alive();
}

TEST_F(FirmwareTest, HostThreadAlreadyMultithreaded)
{
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(GetBatteryDesignInfo(1, 5), 1005);
    // The refused apartment change is traced, yet opening goes on using the host's initialisation.
    // A refused CoInitializeEx() adds no count, so release must not call CoUninitialize() for it.
    EXPECT_EQ(traces(), (Lines{kCoInitError, kSecurityOk, kOpened}));
    ReleasePelmora();
    expect_nothing_alive();
    // The host's initialisation was left alone: one CoUninitialize ends it.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    // S_OK proves the count reached zero: with the multithreaded initialisation still in force,
    // asking for an apartment would be refused.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
}

TEST_F(FirmwareTest, WithoutAProviderTheClassIsMissing)
{
    layer_test::install_battery_control(nullptr);
    EXPECT_EQ(GetBatteryDesignInfo(1, 5), -1);
    // The connection itself opens without the provider; the missing class shows only when the
    // request asks for it.
    EXPECT_EQ(traces(), (Lines{kCoInitOk, kSecurityOk, kOpened, "GetObject() failed\n"}));
    ReleasePelmora();
    expect_nothing_alive();
}

}  // namespace
