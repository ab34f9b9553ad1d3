// Every platform call each export makes, failed in turn with the errors
// Windows gives for it: the export answers with its documented failure value
// (or, where the call's failure does not touch the answer, its usual one),
// traces only what it should, and leaves no handle, set or COM object behind.
#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "support/layer_test.h"

// The shared instance, to see which handles it holds.
extern CPelmora* g_pPelmora;

namespace {

using layer_test::Call;

// How a faulted run's result is judged: against the export's failure value, against the fault-free
// run's result, or against a range.
enum class Outcome {
    failure,     // the export's failure value
    unaffected,  // the same answer as without the fault
    degraded,    // fewer batteries, never more: from 0 to the fault-free answer
};

// What one fault should do. A row is found by export name, call and occurrence; if several match,
// the last in the table counts.
struct Row {
    const char* export_name;
    Call call;
    int nth;  // which occurrence of the call in the export; 0: every one
    // The code the fake platform reports; 0 where the call has none to give, as with
    // SysAllocString, which just returns null.
    std::uint32_t error;
    Outcome outcome;
    // Each must appear, in any order. Beyond these only lines of the fault-free run may appear.
    Lines traces;            // the lines the fault adds
    // Turns off the counts of open handles and device sets for the run, which cannot come out even
    // when a close fails.
    bool platform_keeps;     // the failed call was to free something: it stays
};

// HRESULT and NTSTATUS are signed and their failure codes negative. Braced initialisation of the
// unsigned error field would reject them as narrowing without this cast.
constexpr auto hr = [](HRESULT h) { return static_cast<std::uint32_t>(h); };

// Calls whose failure no Windows caller can see: they return nothing, or
// return what no caller acts on.
const std::set<Call> kCannotFail = {Call::OutputDebugStringA, Call::VariantInit, Call::VariantClear,
                                    Call::SysFreeString, Call::CoUninitialize, Call::AddRef,
                                    Call::Release, Call::GlobalFree, Call::GetCurrentProcess};

// These must match the names in exports() letter for letter, since rows are found by comparing
// text. They are apart from the status members because the two groups fail with different errors.
const char* const kInfoMembers[] = {"GetDesignCapacity", "GetMaximunCapacity", "GetCycleCount",
                                    "GetTemperature", "GetManufactureDate", "GetManufactureName",
                                    "GetSerialNumber", "GetDeviceName"};
const char* const kStatusMembers[] = {"GetRemainingCapacity", "GetVoltage", "GetRate", "IsCharing"};

// Only what the exports really call is looked up here, so a row for a call that is never made does
// no harm, while a call without a row stops the test.
std::vector<Row> build_table()
{
    std::vector<Row> rows;
    // The rows for everything that enumerates. The listing argument is the outcome when no list
    // can be made at all; the later calls can each lose single batteries.
    const auto enumeration = [&](const char* name, Outcome listing) {
        rows.push_back({name, Call::SetupDiGetClassDevsA, 0, ERROR_INVALID_PARAMETER, listing, {}, false});
        rows.push_back({name, Call::GlobalAlloc, 0, ERROR_NOT_ENOUGH_MEMORY, listing, {}, false});
        rows.push_back({name, Call::SetupDiEnumDeviceInterfaces, 0, ERROR_NO_MORE_ITEMS, Outcome::degraded, {}, false});
        rows.push_back({name, Call::SetupDiGetDeviceInterfaceDetailA, 0, ERROR_INSUFFICIENT_BUFFER, Outcome::degraded, {}, false});
        // Failing to free the set changes no answer, but the set stays open, hence the true at the
        // end.
        rows.push_back({name, Call::SetupDiDestroyDeviceInfoList, 0, ERROR_INVALID_HANDLE, Outcome::unaffected, {}, true});
        rows.push_back({name, Call::CreateFileA, 0, ERROR_ACCESS_DENIED, Outcome::degraded, {}, false});
        rows.push_back({name, Call::DeviceIoControl, 0, ERROR_FILE_NOT_FOUND, Outcome::degraded, {}, false});
        rows.push_back({name, Call::CloseHandle, 0, ERROR_INVALID_HANDLE, Outcome::unaffected, {}, true});
        // A handle without its duplicate is not kept: that battery is lost.
        rows.push_back({name, Call::DuplicateHandle, 0, ERROR_TOO_MANY_OPEN_FILES, Outcome::degraded, {}, false});
        // Not shown to be the same device: the old handle is left open.
        rows.push_back({name, Call::CompareObjectHandles, 0, ERROR_INVALID_HANDLE, Outcome::unaffected, {}, true});
    };
    // Only2ndBatt is here because it enumerates by itself when the object has not done so yet.
    for (const char* name : {"CPelmora::EnumBattery", "CPelmora::Only2ndBatt", "EnumBattery", "Only2ndBatt"}) {
        enumeration(name, Outcome::degraded);
    }
    rows.push_back({"CPelmora::GetDevicePath", Call::SetupDiGetClassDevsA, 0, ERROR_INVALID_PARAMETER, Outcome::failure, {}, false});
    rows.push_back({"CPelmora::GetDevicePath", Call::GlobalAlloc, 0, ERROR_NOT_ENOUGH_MEMORY, Outcome::failure, {}, false});
    // GetDevicePath answers whether the listing worked, not how many it found. An enumeration that
    // ends at once gives no paths and still the usual TRUE.
    rows.push_back({"CPelmora::GetDevicePath", Call::SetupDiEnumDeviceInterfaces, 0, ERROR_NO_MORE_ITEMS, Outcome::unaffected, {}, false});
    rows.push_back({"CPelmora::GetDevicePath", Call::SetupDiGetDeviceInterfaceDetailA, 0, ERROR_INSUFFICIENT_BUFFER, Outcome::unaffected, {}, false});
    rows.push_back({"CPelmora::GetDevicePath", Call::SetupDiDestroyDeviceInfoList, 0, ERROR_INVALID_HANDLE, Outcome::unaffected, {}, true});
    rows.push_back({"CPelmora::OpenDevice", Call::CreateFileA, 0, ERROR_ACCESS_DENIED, Outcome::failure, {}, false});

    for (const char* member : kInfoMembers) {
        rows.push_back({member, Call::DeviceIoControl, 0, ERROR_FILE_NOT_FOUND, Outcome::failure, {}, false});
    }
    for (const char* member : kStatusMembers) {
        rows.push_back({member, Call::DeviceIoControl, 0, ERROR_GEN_FAILURE, Outcome::failure, {}, false});
    }
    rows.push_back({"GetCurrent", Call::DeviceIoControl, 0, ERROR_GEN_FAILURE, Outcome::failure, {}, false});
    // The first control call gets the tag and the second the information. Each has its own trace
    // line, so they need separate rows; a third call would find no row.
    for (const char* chemistry : {"CPelmora::GetChemistry", "GetChemistry"}) {
        rows.push_back({chemistry, Call::DeviceIoControl, 1, ERROR_FILE_NOT_FOUND, Outcome::failure, {"IOCTL_BATTERY_QUERY_TAG failed\n"}, false});
        rows.push_back({chemistry, Call::DeviceIoControl, 2, ERROR_INVALID_FUNCTION, Outcome::failure, {"IOCTL_BATTERY_QUERY_INFORMATION failed\n"}, false});
    }
    rows.push_back({"GetManufactureName(flat)", Call::DeviceIoControl, 0, ERROR_FILE_NOT_FOUND, Outcome::failure, {}, false});

    rows.push_back({"GetPowerStatus", Call::GetSystemPowerStatus, 0, ERROR_GEN_FAILURE, Outcome::failure, {}, false});
    rows.push_back({"GetTotalRemaingPercentage", Call::GetSystemPowerStatus, 0, ERROR_GEN_FAILURE, Outcome::failure, {}, false});
    // This call answers with an NTSTATUS instead of setting the last error, so the status itself
    // is the injected value.
    rows.push_back({"GetRemaningTime", Call::CallNtPowerInformation, 0, hr(STATUS_ACCESS_DENIED), Outcome::failure, {}, false});
    rows.push_back({"GetTotalRemainingCapacity", Call::CallNtPowerInformation, 0, hr(STATUS_ACCESS_DENIED), Outcome::failure, {}, false});

    const char* firmware = "GetBatteryDesignInfo";
    // Without COM on the thread nothing after it can work.
    rows.push_back({firmware, Call::CoInitializeEx, 0, hr(E_OUTOFMEMORY), Outcome::failure,
                    {"InitWMI() => CoInitializeEx() error\n", "InitWMI() => CoInitializeSecurity() error!\n", "CoCreateInstance() failed\n"}, false});
    // The refusal is traced and the work goes on, so the answer stays the usual one.
    rows.push_back({firmware, Call::CoInitializeSecurity, 0, hr(E_ACCESSDENIED), Outcome::unaffected, {"InitWMI() => CoInitializeSecurity() error!\n"}, false});
    rows.push_back({firmware, Call::CoCreateInstance, 0, hr(REGDB_E_CLASSNOTREG), Outcome::failure, {"CoCreateInstance() failed\n"}, false});
    rows.push_back({firmware, Call::ConnectServer, 0, hr(WBEM_E_ACCESS_DENIED), Outcome::failure, {"ConnectServer() failed\n"}, false});
    rows.push_back({firmware, Call::CoSetProxyBlanket, 0, hr(E_ACCESSDENIED), Outcome::failure, {"CoSetProxyBlanket() failed for wmi\n"}, false});
    rows.push_back({firmware, Call::QueryInterface, 0, hr(E_NOINTERFACE), Outcome::unaffected, {}, false});
    rows.push_back({firmware, Call::GetObject, 0, hr(WBEM_E_NOT_FOUND), Outcome::failure, {"GetObject() failed\n"}, false});
    rows.push_back({firmware, Call::GetMethod, 0, hr(WBEM_E_NOT_FOUND), Outcome::failure, {"GetMethod() failed\n"}, false});
    // The two arguments are put one after the other, and each failure has its own line, so the
    // occurrence matters.
    rows.push_back({firmware, Call::Put, 1, hr(WBEM_E_TYPE_MISMATCH), Outcome::failure, {"Put() failed\n"}, false});
    rows.push_back({firmware, Call::Put, 2, hr(WBEM_E_TYPE_MISMATCH), Outcome::failure, {"Put() argument2 failed\n"}, false});
    // The line ends in the HRESULT in hexadecimal: WBEM_E_FAILED is 80041001, and the failed
    // allocations below give E_OUTOFMEMORY, 8007000E.
    rows.push_back({firmware, Call::ExecMethod, 0, hr(WBEM_E_FAILED), Outcome::failure, {"ExecMethod() failed with error 80041001\n"}, false});
    rows.push_back({firmware, Call::Get, 0, hr(WBEM_E_NOT_FOUND), Outcome::failure, {"Get() failed\n"}, false});
    // A name that cannot be allocated fails the step that needs it.
    rows.push_back({firmware, Call::SysAllocString, 1, 0, Outcome::failure, {"ConnectServer() failed\n"}, false});
    // The occurrence follows the order of the steps: string 1 serves the connection, 2 the object,
    // 3 and 4 the method call. The trace shows which step met the null string.
    rows.push_back({firmware, Call::SysAllocString, 2, 0, Outcome::failure, {"GetObject() failed\n"}, false});
    rows.push_back({firmware, Call::SysAllocString, 3, 0, Outcome::failure, {"ExecMethod() failed with error 8007000E\n"}, false});
    rows.push_back({firmware, Call::SysAllocString, 4, 0, Outcome::failure, {"ExecMethod() failed with error 8007000E\n"}, false});
    rows.push_back({firmware, Call::wsprintfA, 0, 0, Outcome::unaffected, {}, false});

    // These return nothing and their runs answer 0 in any case, so the result says little; the
    // traces and the COM counts are what is tested.
    rows.push_back({"ReleasePelmora", Call::CloseHandle, 0, ERROR_INVALID_HANDLE, Outcome::unaffected, {}, true});
    rows.push_back({"CPelmora::~CPelmora", Call::CloseHandle, 0, ERROR_INVALID_HANDLE, Outcome::unaffected, {}, true});
    rows.push_back({"CPelmora::operator=", Call::CloseHandle, 0, ERROR_INVALID_HANDLE, Outcome::unaffected, {}, true});
    for (const char* name : {"ReleasePelmora", "CPelmora::~CPelmora", "CPelmora::operator="}) {
        rows.push_back({name, Call::CompareObjectHandles, 0, ERROR_INVALID_HANDLE, Outcome::unaffected, {}, true});
    }
    return rows;
}

// One export, run on a prepared two-battery machine with a firmware provider.
struct Export {
    // The key that joins an export to its rows, and the name shown in the test's messages.
    const char* name;
    std::int64_t failure;  // its failure value (unused for exports that cannot fail)
    // The first object has already enumerated and holds both batteries; the second has done
    // nothing yet. Whatever the export returns is widened to one type, so one comparison serves
    // all.
    std::function<std::int64_t(CPelmora& enumerated, CPelmora& fresh)> run;
    // Gives ReleasePelmora COM objects to let go of, not just handles.
    bool needs_connection = false;  // run with the firmware connection open
};

// Handle values may differ from run to run, so only valid or not is kept; otherwise the baseline
// could not be compared.
std::int64_t as_handle(void* h) { return h == INVALID_HANDLE_VALUE ? -1 : 1; }

// A handle an export gave the test, closed by the test after counting.
HANDLE given_handle = INVALID_HANDLE_VALUE;

std::vector<Export> exports()
{
    // Exports that ask one battery get the enumerated object. Only2ndBatt gets the fresh one, so
    // that its own enumeration is among the calls that are failed. Flat functions ignore both and
    // use the shared instance.
    std::vector<Export> list = {
        {"CPelmora::EnumBattery", 0, [](CPelmora& e, CPelmora&) { return e.EnumBattery(); }},
        {"CPelmora::Only2ndBatt", 0, [](CPelmora&, CPelmora& f) { return f.Only2ndBatt(); }},
        {"EnumBattery", 0, [](CPelmora&, CPelmora&) { return EnumBattery(); }},
        {"Only2ndBatt", 0, [](CPelmora&, CPelmora&) { return Only2ndBatt(); }},
        {"CPelmora::GetDevicePath", 0,
         [](CPelmora& e, CPelmora&) {
             static char buffers[2][256];
             // Two slots are enough only because the tree has two batteries; a tree with more
             // would need more slots here.
             char* paths[] = {buffers[0], buffers[1]};
             int count = -7;
             return e.GetDevicePath(&GUID_DEVICE_BATTERY, paths, &count) ? 1 : 0;
         }},
        {"CPelmora::OpenDevice", -1,
         [](CPelmora& e, CPelmora&) {
             // Left open for run() to close after counting. Closing it here would add a
             // CloseHandle to the export's calls, one for which the table has no row.
             given_handle = e.OpenDevice("\\\\?\\power_supply#BAT0#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}");
             return as_handle(given_handle);
         }},
        {"CPelmora::GetChemistry", 0, [](CPelmora& e, CPelmora&) { char b[5]; return e.GetChemistry(2, b); }},
        {"GetChemistry", 0, [](CPelmora&, CPelmora&) { char b[5]; return GetChemistry(1, b); }},
        {"GetManufactureName(flat)", 0, [](CPelmora&, CPelmora&) { char b[64]; return GetManufactureName(2, b, 64); }},
        {"GetCurrent", 0, [](CPelmora& e, CPelmora&) { return e.GetCurrent(1); }},
        {"GetPowerStatus", 0, [](CPelmora&, CPelmora& f) { return f.GetPowerStatus(); }},
        {"GetTotalRemaingPercentage", 0, [](CPelmora&, CPelmora& f) { return f.GetTotalRemaingPercentage(); }},
        {"GetRemaningTime", 0, [](CPelmora&, CPelmora& f) { return f.GetRemaningTime(); }},
        {"GetTotalRemainingCapacity", 0, [](CPelmora&, CPelmora& f) { return f.GetTotalRemainingCapacity(); }},
        {"GetBatteryDesignInfo", -1, [](CPelmora&, CPelmora&) { return GetBatteryDesignInfo(1, 5); }},
        {"ReleasePelmora", 0, [](CPelmora&, CPelmora&) { ReleasePelmora(); return 0; }, true},
        {"CPelmora::~CPelmora", 0,
         [](CPelmora& e, CPelmora&) {
             // The object is emptied before the copy is deleted, so the copy is the last to hold
             // the enumerated batteries and its destructor has them to close.
             auto* copy = new CPelmora(e);
             e = CPelmora();
             delete copy;
             return 0;
         }},
        {"CPelmora::operator=", 0, [](CPelmora& e, CPelmora& f) { e = f; return 0; }},
    };
    using Member = std::int64_t (*)(CPelmora&);
    // The lambdas capture nothing and name their return type, because a function pointer of type
    // Member needs exactly that signature. Both battery numbers occur, so the two handles are each
    // put to use.
    static const std::pair<const char*, Member> kMembers[] = {
        {"GetDesignCapacity", [](CPelmora& p) -> std::int64_t { return p.GetDesignCapacity(2); }},
        {"GetMaximunCapacity", [](CPelmora& p) -> std::int64_t { return p.GetMaximunCapacity(2); }},
        {"GetCycleCount", [](CPelmora& p) -> std::int64_t { return p.GetCycleCount(1); }},
        {"GetTemperature", [](CPelmora& p) -> std::int64_t { return p.GetTemperature(2); }},
        {"GetManufactureDate", [](CPelmora& p) -> std::int64_t { return p.GetManufactureDate(2); }},
        {"GetManufactureName", [](CPelmora& p) -> std::int64_t { char b[64]; return p.GetManufactureName(1, b, 64); }},
        {"GetSerialNumber", [](CPelmora& p) -> std::int64_t { char b[64]; return p.GetSerialNumber(1, b, 64); }},
        {"GetDeviceName", [](CPelmora& p) -> std::int64_t { char b[64]; return p.GetDeviceName(2, b, 64); }},
        {"GetRemainingCapacity", [](CPelmora& p) -> std::int64_t { return p.GetRemainingCapacity(1); }},
        {"GetVoltage", [](CPelmora& p) -> std::int64_t { return p.GetVoltage(2); }},
        {"GetRate", [](CPelmora& p) -> std::int64_t { return p.GetRate(1); }},
        {"IsCharing", [](CPelmora& p) -> std::int64_t { return p.IsCharing(2); }},
    };
    // All of these answer 0 on failure. The pointer is copied into the closure under its own name,
    // since it comes from a structured binding.
    for (const auto& [name, member] : kMembers) {
        list.push_back({name, 0, [member = member](CPelmora& e, CPelmora&) { return member(e); }});
    }
    return list;
}

class FaultMatrixTest : public LayerTest {
protected:
    // One run's answer, its trace lines, and how often it made each platform call; calls it did
    // not make are not in the map.
    struct Run {
        std::int64_t result = 0;
        Lines traces;
        std::map<Call, int> calls;
    };

    // Prepares the machine, runs the export (with the fault armed), checks
    // that nothing is left once everything is torn down.
    Run run(const Export& e, const Row* fault, int nth, bool* kept_resource)
    {
        // Clears the counts, a fault still armed, and handles or sets that the previous run's
        // failed close left open. Without it the checks for zero below would count those too.
        layer_test::reset();
        FixtureTree tree("two-batteries");
        use(tree);
        // Each pair has its own value: battery 1 with index 5 gives 105. None is -1, so an answer
        // cannot be taken for the failure value.
        layer_test::install_battery_control([](LONG battery, LONG index, VARIANT& v) {
            v.vt = VT_I4;
            v.lVal = battery * 100 + index;
            return S_OK;
        });
        Run out;
        {
            // The inner block destroys both objects before the final counts, which expect zero.
            CPelmora enumerated, fresh;
            enumerated.EnumBattery();
            // Fills the shared instance, which the flat exports and ReleasePelmora work on.
            EnumBattery();
            if (e.needs_connection) GetBatteryDesignInfo(1, 1);
            // Preparing may trace too, and those lines are not the export's.
            clear_traces();
            // Preparing has already made many of these calls, so the export's own are the
            // difference from this snapshot.
            std::array<int, static_cast<int>(Call::Count)> before{};
            for (int c = 0; c < static_cast<int>(Call::Count); ++c) before[c] = layer_test::calls(static_cast<Call>(c));
            // Armed only now, and occurrences count from here: number 1 is the export's first such
            // call, however many the preparation made.
            if (fault != nullptr) layer_test::fail_call(fault->call, nth, fault->error);
            out.result = e.run(enumerated, fresh);
            out.traces = traces();
            // Counted before the test's own clean-up, so its CloseHandle is not taken for one of
            // the export's calls.
            for (int c = 0; c < static_cast<int>(Call::Count); ++c) {
                const int made = layer_test::calls(static_cast<Call>(c)) - before[c];
                if (made > 0) out.calls[static_cast<Call>(c)] = made;
            }
            if (given_handle != INVALID_HANDLE_VALUE) CloseHandle(given_handle);
            given_handle = INVALID_HANDLE_VALUE;
            // No handle is open that no live object holds.
            std::set<void*> held;
            // A set counts a handle once even if several objects hold it. After an export that
            // changes nothing, the enumerated and the shared object hold two each: 4 held, so 8
            // open with the duplicates.
            for (CPelmora* p : {&enumerated, &fresh}) {
                for (void* h : {p->m_hBattery1, p->m_hBattery2}) if (h != INVALID_HANDLE_VALUE) held.insert(h);
            }
            // After the ReleasePelmora run there may be no shared instance to look at.
            if (CPelmora* shared = g_pPelmora; shared != nullptr) {
                for (void* h : {shared->m_hBattery1, shared->m_hBattery2}) if (h != INVALID_HANDLE_VALUE) held.insert(h);
            }
            const bool keeps = fault != nullptr && fault->platform_keeps;
            // Each held handle has its private duplicate.
            if (!keeps) EXPECT_EQ(layer_test::open_handles(), 2 * static_cast<int>(held.size()));
            if (!keeps) EXPECT_EQ(layer_test::open_device_sets(), 0);
        }
        // The shared instance is still alive after the block, and its handles and firmware
        // connection must go before anything can be expected to be zero.
        ReleasePelmora();
        const bool keeps = fault != nullptr && fault->platform_keeps;
        if (kept_resource != nullptr) *kept_resource = keeps;
        if (!keeps) {
            EXPECT_EQ(layer_test::open_handles(), 0);
            EXPECT_EQ(layer_test::open_device_sets(), 0);
        }
        // Checked even when the platform keeps something, because those rows are about handles and
        // device sets only. The last count catches an object released more often than it was held.
        EXPECT_EQ(layer_test::live_com_objects(), 0);
        EXPECT_EQ(layer_test::live_texts(), 0);
        EXPECT_EQ(layer_test::extra_releases(), 0);
        return out;
    }

};

// A run without a fault shows which calls an export makes and how often; then each occurrence is
// failed in a run of its own. This relies on every run starting from the same machine, so that the
// same occurrence is the same call.
TEST_F(FaultMatrixTest, EveryCallOfEveryExportFailsInTurn)
{
    const std::vector<Row> table = build_table();
    int faults_run = 0;
    for (const Export& e : exports()) {
        SCOPED_TRACE(e.name);
        const Run baseline = run(e, nullptr, 0, nullptr);
        for (const auto& [call, count] : baseline.calls) {
            if (kCannotFail.count(call) != 0) continue;
            // For GetChemistry, with two control calls, this makes two runs: the first takes the
            // row for the tag, the second the row for the information.
            for (int nth = 1; nth <= count; ++nth) {
                const Row* row = nullptr;
                // There is no break, so a later row overrides an earlier one that also matches.
                for (const Row& r : table) {
                    if (std::string(r.export_name) == e.name && r.call == call && (r.nth == 0 || r.nth == nth)) row = &r;
                }
                const std::string failed = std::string(layer::call_name(call)) + " #" + std::to_string(nth);
                // A new platform call in an export ends up here until the table says what its
                // failure should do.
                ASSERT_NE(row, nullptr) << "no row for " << failed << " of " << e.name << ": add one to the table";
                SCOPED_TRACE(failed);
                bool kept = false;
                // The loop's occurrence is passed, not the row's, whose 0 stands for every one.
                const Run faulted = run(e, row, nth, &kept);
                ++faults_run;
                switch (row->outcome) {
                case Outcome::failure: EXPECT_EQ(faulted.result, e.failure); break;
                case Outcome::unaffected: EXPECT_EQ(faulted.result, baseline.result); break;
                case Outcome::degraded:
                    // A lost call can lose a battery (or, for Only2ndBatt,
                    // turn two into "only the second"); it never finds one
                    // the platform did not show.
                    EXPECT_GE(faulted.result, 0);
                    // Two batteries give EnumBattery a range of 0 to 2. Only2ndBatt answers 0 when
                    // both are there and 1 once the first is lost, so its upper bound is max(0, 1)
                    // = 1.
                    EXPECT_LE(faulted.result, std::max<std::int64_t>(baseline.result, 1));
                    break;
                }
                // The usual lines stay allowed but are not required, since a fault can end the
                // export before it writes them.
                std::set<std::string> allowed(baseline.traces.begin(), baseline.traces.end());
                for (const std::string& line : row->traces) {
                    allowed.insert(line);
                    EXPECT_NE(std::find(faulted.traces.begin(), faulted.traces.end(), line), faulted.traces.end()) << line;
                }
                for (const std::string& line : faulted.traces) EXPECT_EQ(allowed.count(line), 1U) << line;
            }
        }
    }
    std::printf("%d faults injected\n", faults_run);
    // A floor, so the test cannot pass by injecting next to nothing, for instance if calls were no
    // longer counted.
    EXPECT_GT(faults_run, 100);
}

}  // namespace
