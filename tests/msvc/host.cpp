// A host built for the Visual C++ ABI (clang's i686- and x86_64-pc-windows-msvc
// targets) against Pelmora.h and Pelmora.lib alone, with no C runtime and no
// Windows SDK: what a Visual C++ host compiles is what it calls. Run under
// Wine, which has no battery devices and no firmware battery-control class.
#include "Pelmora.h"

// Windows keeps long at 32 bits on both targets, so this matches the platform's DWORD on i686 and
// x86_64 alike.
typedef unsigned long DWORD;
// Takes the type the compiler itself gives to sizeof, so the operator new and the memory functions
// below get the right signature on either target without a standard header.
typedef decltype(sizeof 0) size_t;

// Laid out as the system's EXCEPTION_RECORD, since the system fills it and capture() reads it. The
// information slots are pointer-sized, so their offsets differ between the two targets and must
// not be hard-coded.
struct ExceptionRecord {
    DWORD code;
    DWORD flags;
    ExceptionRecord* next;
    void* address;
    DWORD parameter_count;
    size_t information[15];
};
struct ExceptionPointers {
    ExceptionRecord* record;
    void* context;
};
struct SystemPowerStatus {
    unsigned char ac_line, flag, percent, system_flag;
    DWORD life_time, full_life_time;
};
// Eight flag bytes and six DWORDs make 32 bytes, the size every_member passes as the output size.
// A changed field would shift the values or make the call refuse the buffer.
struct SystemBatteryState {
    unsigned char ac_on_line, present, charging, discharging, spare[4];
    DWORD max_capacity, remaining_capacity, rate, estimated_time, alert1, alert2;
};

extern "C" {
// On 32-bit, __stdcall decides both the decorated import name and who pops the arguments, so a
// wrong parameter list here breaks the link or the stack.
__declspec(dllimport) void* __stdcall GetStdHandle(DWORD which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, DWORD size, DWORD* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) void* __stdcall AddVectoredExceptionHandler(DWORD first, long(__stdcall* handler)(ExceptionPointers*));
__declspec(dllimport) void* __stdcall LoadLibraryA(const char* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) int __stdcall GetSystemPowerStatus(SystemPowerStatus* status);
__declspec(dllimport) long __stdcall CallNtPowerInformation(int level, void* in, DWORD in_size, void* out, DWORD out_size);

// The compiler may call these for copies and fills; there is no C runtime.
void* memset(void* to, int value, size_t size)
{
    // The volatile access keeps the optimiser from recognising the loop as a fill and replacing it
    // with a call to memset, which would be this function calling itself without end.
    volatile unsigned char* p = static_cast<unsigned char*>(to);
    while (size--) *p++ = static_cast<unsigned char>(value);
    return to;
}
void* memcpy(void* to, const void* from, size_t size)
{
    // Volatile for the same reason as in memset: the copy loop must not be turned into a call to
    // memcpy.
    volatile unsigned char* p = static_cast<unsigned char*>(to);
    const unsigned char* q = static_cast<const unsigned char*>(from);
    while (size--) *p++ = *q++;
    return to;
}
}

// Placement new usually comes from a standard library header. It is defined here so that objects()
// can build a CPelmora in storage it owns; it allocates nothing and hands the address straight
// back.
inline void* operator new(size_t, void* place) noexcept { return place; }

namespace {

// Counts failed checks over the whole run; start() turns it into the exit code. These globals need
// only constant initialisation, as no C runtime is there to run dynamic initialisers.
int failures = 0;
// Collects the trace lines since the last expect_traces. A line "InitWMI() failed" with its
// newline is kept as "InitWMI() failed/|", one without a newline ends in '|' alone.
char traces[1024];
size_t traces_used = 0;

void print(const char* text)
{
    DWORD length = 0, written = 0;
    while (text[length] != '\0') ++length;
    // The value -11 selects the standard output handle.
    WriteFile(GetStdHandle(static_cast<DWORD>(-11)), text, length, &written, nullptr);
}

void print_number(long long value)
{
    // Every value checked fits 32 bits; 64-bit division would need the
    // C runtime's helpers on 32-bit.
    char digits[24];
    int n = 0;
    // The sign is removed while the value is still 64 bits wide, so -2147483648 becomes 2147483648
    // without overflow, and an unsigned value such as 4294967295 still fits.
    unsigned long magnitude = static_cast<unsigned long>(value < 0 ? -value : value);
    // Digits come out lowest first and are reversed below: 75 is stored as '5', '7' and printed as
    // "75". The test stands at the end of the loop so that 0 still yields one digit.
    do digits[n++] = static_cast<char>('0' + magnitude % 10); while ((magnitude /= 10) != 0);
    char text[26];
    int at = 0;
    if (value < 0) text[at++] = '-';
    while (n > 0) text[at++] = digits[--n];
    text[at] = '\0';
    print(text);
}

void check(bool passed, const char* what, long long got, long long want)
{
    if (passed) return;
    ++failures;
    print("FAILED: ");
    print(what);
    print(": got ");
    print_number(got);
    print(", want ");
    print_number(want);
    print("\n");
}

// Evaluates each argument once, which matters because most of them are calls with trace output.
// Both sides are widened to long long, so pointers are compared inside the argument and checked
// against true.
#define CHECK_EQ(actual, expected) \
    do { \
        const long long got_ = static_cast<long long>(actual), want_ = static_cast<long long>(expected); \
        check(got_ == want_, #actual, got_, want_); \
    } while (0)

// Trace lines arrive as the debugger-print exception; kept joined by '|'.
long __stdcall capture(ExceptionPointers* info)
{
    // Other exceptions are passed on, so a real crash is not swallowed here.
    if (info->record->code != 0x40010006UL) return 0;  // EXCEPTION_CONTINUE_SEARCH
    // For this exception the first parameter is the text's length and the second its address in
    // this process.
    const char* text = reinterpret_cast<const char*>(info->record->information[1]);
    for (; *text != '\0' && traces_used + 2 < sizeof(traces); ++text) {
        traces[traces_used++] = *text == '\n' ? '/' : *text;
    }
    traces[traces_used++] = '|';
    traces[traces_used] = '\0';
    // Execution resumes after the raise, so the printing call returns normally and the program
    // under test carries on.
    return -1;  // EXCEPTION_CONTINUE_EXECUTION
}

// Stops at the first difference or at the end of a. The last comparison tells a prefix from a
// match: "ab" against "abc" ends on '\0' against 'c' and gives false.
bool same(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

void expect_traces(const char* expected, const char* where)
{
    if (!same(traces, expected)) {
        ++failures;
        print("FAILED: traces at ");
        print(where);
        print(": [");
        print(traces);
        print("], want [");
        print(expected);
        print("]\n");
    }
    // Cleared whether or not the comparison passed, so each call judges just the lines since the
    // previous one and a mismatch does not spread to later checks.
    traces_used = 0;
    traces[0] = '\0';
}

// Calls the members on an object that finds no battery and checks their failure values. The caller
// must first consume the constructor's trace line, or it would appear in the comparison below.
void every_member(CPelmora& battery)
{
    CHECK_EQ(battery.EnumBattery(), 0);
    CHECK_EQ(battery.Only2ndBatt(), false);
    CHECK_EQ(battery.m_nBatteryCount, 0);
    CHECK_EQ(battery.m_hBattery1 == reinterpret_cast<void*>(static_cast<size_t>(-1)), true);
    char path[256];
    char* paths[1] = {path};
    int count = -1;
    CHECK_EQ(battery.GetDevicePath(nullptr, paths, &count), false);
    CHECK_EQ(battery.OpenDevice("\\\\?\\nothing") == reinterpret_cast<void*>(static_cast<size_t>(-1)), true);
    for (int number = 1; number <= 2; ++number) {
        char text[64];
        // A marker byte: the four text getters below fail, and the check after them shows that
        // none of them changed the start of the caller's buffer.
        text[0] = 0x23;
        CHECK_EQ(battery.GetDesignCapacity(number), 0);
        CHECK_EQ(battery.GetMaximunCapacity(number), 0);
        CHECK_EQ(battery.GetCycleCount(number), 0);
        CHECK_EQ(battery.GetChemistry(number, text), false);
        CHECK_EQ(battery.GetTemperature(number), 0);
        CHECK_EQ(battery.GetManufactureDate(number), 0);
        CHECK_EQ(battery.GetManufactureName(number, text, sizeof(text)), false);
        CHECK_EQ(battery.GetSerialNumber(number, text, sizeof(text)), false);
        CHECK_EQ(battery.GetDeviceName(number, text, sizeof(text)), false);
        CHECK_EQ(text[0], 0x23);
        CHECK_EQ(battery.GetRemainingCapacity(number), 0);
        CHECK_EQ(battery.GetVoltage(number), 0);
        CHECK_EQ(battery.GetRate(number), 0);
        CHECK_EQ(battery.GetCurrent(number), 0);
        CHECK_EQ(battery.IsCharing(number), 0);
    }
    // The 28 numbered getter calls above leave just two lines between them, so most of them fail
    // without a trace.
    expect_traces("IOCTL_BATTERY_QUERY_TAG failed/|IOCTL_BATTERY_QUERY_TAG failed/|", "members");

    // The expected summary figures are taken from the system itself, because they depend on the
    // machine the test runs on and cannot be written as constants.
    SystemPowerStatus status;
    SystemBatteryState state;
    CHECK_EQ(GetSystemPowerStatus(&status) != 0, true);
    CHECK_EQ(CallNtPowerInformation(5, nullptr, 0, &state, sizeof(state)), 0);
    CHECK_EQ(battery.GetPowerStatus(), status.ac_line);
    CHECK_EQ(battery.GetTotalRemaingPercentage(), status.percent);
    CHECK_EQ(battery.GetRemaningTime(), state.estimated_time);
    CHECK_EQ(battery.GetTotalRemainingCapacity(), state.remaining_capacity);
}

// Builds CPelmora in three ways: on the stack with a copy, by placement new, and through the
// exported constructor names. The traces are checked after each stage to count constructions and
// destructions.
void objects()
{
    {
        CPelmora on_stack;
        expect_traces("new CPelmora|", "stack constructor");
        every_member(on_stack);
        CPelmora copy(on_stack);
        // Assignment leaves no trace, so the single "new CPelmora" expected below belongs to the
        // copy constructor.
        copy = on_stack;
        CHECK_EQ(copy.m_nBatteryCount, 0);
        expect_traces("new CPelmora|", "copy");
    }
    // The block above has to close first: both destructors run at its end and give one line each.
    expect_traces("delete CPelmora|delete CPelmora|", "stack destructors");

    alignas(CPelmora) unsigned char memory[sizeof(CPelmora)];
    CPelmora* placed = new (memory) CPelmora;
    CHECK_EQ(placed == reinterpret_cast<CPelmora*>(memory), true);
    expect_traces("new CPelmora|", "placement");
    every_member(*placed);
    // The byte array destroys nothing when it goes out of scope, so the destructor is called by
    // hand.
    placed->~CPelmora();
    expect_traces("delete CPelmora|", "placement destructor");

    // A Visual C++ constructor hands the object back: call the exported
    // names directly to see that it does.
    void* dll = LoadLibraryA("Pelmora.dll");
    // Models a constructor as a plain function taking the storage and returning the object. On
    // 32-bit, __thiscall passes the object in a register, and another convention would hand over
    // the wrong pointer.
    typedef CPelmora*(__thiscall * Construct)(void*);
    typedef CPelmora*(__thiscall * CopyConstruct)(void*, const CPelmora*);
#if defined(_M_X64) || defined(__x86_64__)
    // The decorated names encode pointer width and calling convention, so the two targets need
    // different strings for the same constructors.
    const char* construct_name = "??0CPelmora@@QEAA@XZ";
    const char* copy_name = "??0CPelmora@@QEAA@AEBV0@@Z";
#else
    const char* construct_name = "??0CPelmora@@QAE@XZ";
    const char* copy_name = "??0CPelmora@@QAE@ABV0@@Z";
#endif
    Construct construct = reinterpret_cast<Construct>(GetProcAddress(dll, construct_name));
    CopyConstruct copy_construct = reinterpret_cast<CopyConstruct>(GetProcAddress(dll, copy_name));
    CHECK_EQ(construct != nullptr && copy_construct != nullptr, true);
    // An export that was not found has already been counted as a failure; the guard keeps the run
    // from calling a null pointer.
    if (construct != nullptr && copy_construct != nullptr) {
        alignas(CPelmora) unsigned char first[sizeof(CPelmora)], second[sizeof(CPelmora)];
        CHECK_EQ(construct(first) == reinterpret_cast<CPelmora*>(first), true);
        // As an enumerated object holds them: a copy must carry all four
        // fields, not build an empty object. The handle is none Pelmora
        // opened, so neither destructor touches it; the fields are cleared
        // before they run all the same.
        CPelmora* original = reinterpret_cast<CPelmora*>(first);
        original->m_hBattery1 = reinterpret_cast<void*>(static_cast<decltype(sizeof 0)>(0x1234));
        original->m_nBatteryCount = 1;
        original->m_bOnly2ndBatt = true;
        CHECK_EQ(copy_construct(second, original) == reinterpret_cast<CPelmora*>(second), true);
        const CPelmora* copied = reinterpret_cast<CPelmora*>(second);
        CHECK_EQ(copied->m_hBattery1 == original->m_hBattery1, true);
        // This field was not set above, so the copy must show the invalid handle that the default
        // constructor left in the original.
        CHECK_EQ(copied->m_hBattery2 == PELMORA_INVALID_HANDLE, true);
        CHECK_EQ(copied->m_nBatteryCount, 1);
        CHECK_EQ(copied->m_bOnly2ndBatt, true);
        CPelmora* const objects[] = {original, reinterpret_cast<CPelmora*>(second)};
        for (CPelmora* object : objects) {
            object->m_hBattery1 = PELMORA_INVALID_HANDLE;
            object->m_nBatteryCount = 0;
            object->m_bOnly2ndBatt = false;
        }
        reinterpret_cast<CPelmora*>(second)->~CPelmora();
        reinterpret_cast<CPelmora*>(first)->~CPelmora();
        expect_traces("new CPelmora|new CPelmora|delete CPelmora|delete CPelmora|", "exported constructors");
    }
}

// Five calls share one object: the trace has a single "new CPelmora" at the start and a single
// "delete CPelmora" once ReleasePelmora has run.
void flat_functions()
{
    char text[16];
    CHECK_EQ(EnumBattery(), 0);
    CHECK_EQ(Only2ndBatt(), false);
    CHECK_EQ(GetChemistry(1, text), false);
    CHECK_EQ(GetManufactureName(1, text, sizeof(text)), false);
    // This call takes the WMI path. COM and WMI start successfully under Wine, then GetObject()
    // fails and the result is -1.
    CHECK_EQ(GetBatteryDesignInfo(1, 5), -1);
    ReleasePelmora();
    expect_traces("new CPelmora|IOCTL_BATTERY_QUERY_TAG failed/|CoInitializeEx() successfully/|"
                  "CoInitializeSecurity() successfully/|InitWMI() successfully/|GetObject() failed/|"
                  "UninitWMI()|delete CPelmora|",
                  "flat functions");
}

// The readings through the Visual C++ ABI: the records' layout is the
// header's, whichever compiler built the DLL. Wine has no battery devices.
void readings()
{
    PelmoraBatteryReading batteries[2];
    // Each record states its own size before the call, which is how the DLL learns the layout the
    // caller was built with.
    batteries[0].size = sizeof(PelmoraBatteryReading);
    batteries[1].size = sizeof(PelmoraBatteryReading);
    CHECK_EQ(PelmoraReadBatteries(batteries, 2), 0);
    // A negative count is an error, -1, and is thereby distinct from 0, which means no batteries.
    CHECK_EQ(PelmoraReadBatteries(batteries, -1), -1);
    PelmoraSystemReading system;
    system.size = sizeof(system);
    system.known = 0xFFFFFFFFu;
    CHECK_EQ(PelmoraReadSystem(&system), true);
    CHECK_EQ(system.failed, 0u);
    CHECK_EQ((system.known & PELMORA_FIGURE_AC_LINE) != 0, true);
    // Four bytes cover the size field alone, so the call must refuse the record.
    system.size = 4;
    CHECK_EQ(PelmoraReadSystem(&system), false);
    expect_traces("", "readings");
}

}  // namespace

extern "C" void start()
{
    // Installed before any CPelmora exists, or the first constructor's trace would be lost. The 1
    // puts the handler at the front of the list.
    AddVectoredExceptionHandler(1, capture);
    objects();
    flat_functions();
    readings();
    print(failures == 0 ? "msvc host: passed\n" : "msvc host: FAILED\n");
    // Ends the process with the result: 0 if every check passed, 1 otherwise.
    ExitProcess(failures == 0 ? 0 : 1);
}
