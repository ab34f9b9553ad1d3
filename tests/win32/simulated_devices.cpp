// The shipping Pelmora.dll's battery paths, run under Wine against simulated
// battery devices: the DLL's own imports of the setup and device calls are
// redirected, in memory, to the simulation below, which checks what the
// setup API and a battery class driver check and fails the way they fail.
// The DLL file is untouched.
#include <windows.h>
#include <initguid.h>
#include <batclass.h>
#include <setupapi.h>
#include <winioctl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Pelmora.h"
#include "check.h"

namespace {

// The published record sizes the simulation holds the DLL to.
static_assert(sizeof(void*) != 4 || (sizeof(SP_DEVICE_INTERFACE_DATA) == 28 && sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5),
              "32-bit setup records");
// On 64-bit Windows the setup structures are aligned to 8 bytes. The interface record is 4 + 16 +
// 4 + 8 = 32 bytes, and the detail record, a DWORD and one char, is padded from 5 to 8. Each
// assert tests the pointer size first, so it passes untested in a build of the other width.
static_assert(sizeof(void*) != 8 || (sizeof(SP_DEVICE_INTERFACE_DATA) == 32 && sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8),
              "64-bit setup records");


// ---- The simulated machine ----------------------------------------------------

struct SimBattery {
    // False models an empty slot: the device still opens, but its tag, information and status
    // requests fail with ERROR_FILE_NOT_FOUND.
    bool present = true;
    // Identifies the battery now in the slot. Information and status requests must carry this
    // exact value, so a changed tag turns away a caller that still holds the old one.
    ULONG tag = 0;
    BATTERY_INFORMATION info = {};
    ULONG temperature = 0;  // tenths of a kelvin; 0: not reported
    BATTERY_MANUFACTURE_DATE date = {};
    bool has_date = false;
    std::string name, maker, serial;  // ASCII; sent as UTF-16LE
    bool unterminated_texts = false;      // a faulty driver: no zero, buffer filled
    BATTERY_STATUS status = {};
};

// The machine's batteries and the running totals the cases compare. Nothing resets the totals
// between cases, so a handle or set left open by one case also shows in later ones and in the
// checks at the end of main.
struct Machine {
    std::vector<SimBattery> batteries;
    int open_handles = 0;     // opened by CreateFileA
    int open_duplicates = 0;  // made by DuplicateHandle
    int open_sets = 0;
    int requests = 0;
    // Counted apart from check::failures: a protocol error fails no check on the spot, but the
    // totals compared in bad_arguments and main must still be 0.
    int protocol_errors = 0;  // a request no real driver would take
    std::string last_error;
} machine;

// Builds a present, discharging battery whose other figures follow from the arguments. Tag 101
// with a full capacity of 51300 gives 101 cycles, the name "Sim 101", the serial "707" and 25650
// remaining. The cases work out their expected values from these.
SimBattery battery(ULONG tag, ULONG design, ULONG full, const char* chemistry)
{
    SimBattery b;
    b.tag = tag;
    b.info.Capabilities = BATTERY_SYSTEM_BATTERY;
    b.info.Technology = 1;
    // Copies four bytes with no terminator, so the argument must supply at least four: "LION"
    // fills the field, and a three-letter name has to bring its own zero.
    std::memcpy(b.info.Chemistry, chemistry, 4);
    b.info.DesignedCapacity = design;
    b.info.FullChargedCapacity = full;
    b.info.CycleCount = tag % 1000;
    b.temperature = 2982;  // 25 °C
    // The order is day, month, year: 7 March 2019, which the cases expect as 20190307.
    b.date = {7, 3, 2019};
    b.has_date = true;
    b.name = "Sim " + std::to_string(tag);
    b.maker = "Simulated";
    b.serial = std::to_string(tag * 7);
    // Power state, capacity, voltage in mV and rate in mW; a negative rate is a discharge. 7000 mW
    // at 11100 mV is the 630 mA that the current checks expect.
    b.status = {BATTERY_DISCHARGING, full / 2, 11100, -7000};
    return b;
}

// Records a call the simulation objects to and returns, leaving the caller to decide whether the
// request also fails. Many callers carry on and answer, so one run can report several such errors.
void protocol_error(const std::string& what)
{
    ++machine.protocol_errors;
    machine.last_error = what;
    std::printf("protocol error: %s\n", what.c_str());
}

// The device path of a battery counts from 1, so index 0 gives "#1#". create_file compares whole
// strings with this, so a shortened path opens nothing.
std::string path_of(std::size_t index)
{
    return "\\\\?\\acpi#pnp0c0a#" + std::to_string(index + 1) + "#{72631e54-78a4-11d0-bcf7-00aa00b7b32a}";
}

// Handles and sets are addresses in these arrays: never 0, never -1.
char handle_space[64];
// Every device information set shares this one address, so sets are told apart only by their
// number in machine.open_sets.
char set_space[8];
// Slot i of these parallel arrays describes the handle whose value is the address of
// handle_space[i]. The other entries of a slot mean something only while handle_open is true, and
// a freed slot is given out again to the next opener.
bool handle_open[64];
int handle_battery[64];  // which battery a handle slot was opened on
int handle_opening[64];  // which CreateFileA made it; duplicates share it
bool handle_is_duplicate[64];
int next_opening = 1;

// Where the system's own handles stand in for devices (real_handles), so
// their values are the system's and get reused: each battery is opened as a
// file of its own, and the handle's battery is remembered here.
bool real_handles = false;
// Ties a system handle to the battery whose file it opened. The entry must go when the handle is
// closed, since the system may give the same value to an unrelated file.
struct RealHandle {
    HANDLE handle;
    int battery;
};
std::vector<RealHandle> real_batteries;
// Duplicates the DLL made of system handles, kept so that closing one lowers open_duplicates and
// not open_handles.
std::vector<HANDLE> real_duplicates;

// Handles opened with FILE_FLAG_OVERLAPPED: only they may carry a waiting
// status request, and they carry nothing else.
std::vector<HANDLE> overlapped_handles;
// Looks the value up as it stands: a duplicate of an overlapped handle is not in the list and
// counts as a plain one.
bool is_overlapped(HANDLE h) { return std::find(overlapped_handles.begin(), overlapped_handles.end(), h) != overlapped_handles.end(); }

// Waiting status requests the simulated driver holds until the battery
// leaves the power state and capacity window they carry (or it goes, or the
// request is cancelled). The watch's thread and a test's may both reach it.
struct HeldWait {
    // An index into machine.batteries, not the battery itself: the wait sees whatever battery is
    // in that slot when end_waits runs.
    int battery;
    HANDLE handle;
    // This and the output buffer belong to the requester and are written when the wait ends, so
    // both must stay valid until then. The wait record below is a copy, so the request's input
    // buffer may go at once.
    OVERLAPPED* overlapped;
    BATTERY_STATUS* out;
    BATTERY_WAIT_STATUS wait;
};
std::vector<HeldWait> held_waits;
CRITICAL_SECTION held_lock;
// Holds the lock for a scope. A critical section may be entered again by the thread that owns it,
// so nested use does not block. main initializes the lock before any case runs.
struct Held {
    Held() { EnterCriticalSection(&held_lock); }
    ~Held() { LeaveCriticalSection(&held_lock); }
};

// Forgets a stand-in handle the host closed with the system's CloseHandle.
void forget_real(HANDLE h)
{
    // A value that is not listed is left alone, so sim_close_handle can call this for every handle
    // it is given.
    for (auto it = real_batteries.begin(); it != real_batteries.end(); ++it) {
        if (it->handle == h) {
            real_batteries.erase(it);
            --machine.open_handles;
            return;
        }
    }
}

// The handle is an address used purely as a number: handle_for(3) is handle_space + 3, and slot_of
// subtracts the base to get 3 back. Nothing reads through it.
HANDLE handle_for(std::size_t index) { return &handle_space[index]; }
int slot_of(HANDLE h)
{
    const char* p = static_cast<const char*>(h);
    // Any value outside the array, null and INVALID_HANDLE_VALUE included, gives -1, which callers
    // read as a handle of the system's.
    if (p < handle_space || p >= handle_space + sizeof(handle_space)) return -1;
    return static_cast<int>(p - handle_space);
}
// The battery behind a handle, or -1.
int index_of(HANDLE h)
{
    // The system's handles are looked up first; a simulated address is not among them and falls
    // through to the slots. A closed slot gives -1, so a request on a closed handle fails as
    // invalid.
    for (const RealHandle& r : real_batteries) {
        if (r.handle == h) return r.battery;
    }
    const int slot = slot_of(h);
    return slot >= 0 && handle_open[slot] ? handle_battery[slot] : -1;
}

// Opens the stand-in file of battery `index`, with the system's CreateFileA.
HANDLE open_stand_in(std::size_t index)
{
    // The name is relative, so the file appears in the current directory. host_closes_its_handles
    // later looks for the same names and deletes them.
    const std::string name = "pelmora-battery-" + std::to_string(index) + ".bin";
    // OPEN_ALWAYS creates the file on first use, and the sharing flags let a second enumeration
    // open it while earlier handles to it are still open.
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        real_batteries.push_back({h, static_cast<int>(index)});
        ++machine.open_handles;
    }
    return h;
}

// ---- The setup API, as it checks its callers ------------------------------------

HDEVINFO WINAPI sim_get_class_devs(const GUID* guid, PCSTR enumerator, HWND parent, DWORD flags)
{
    // A wrong argument is recorded, but the set is still handed out and counted, so the caller's
    // later steps are exercised as well.
    if (guid == nullptr || std::memcmp(guid, &GUID_DEVICE_BATTERY, sizeof(GUID)) != 0) protocol_error("class GUID");
    if (enumerator != nullptr || parent != nullptr) protocol_error("enumerator or window");
    if (flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) protocol_error("flags");
    ++machine.open_sets;
    return set_space;
}

BOOL WINAPI sim_enum_interfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* guid, DWORD index,
                                PSP_DEVICE_INTERFACE_DATA data)
{
    // The comma expression sets the error code and yields FALSE in one return; the functions below
    // use the same form.
    if (set != set_space) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (info != nullptr || guid == nullptr || std::memcmp(guid, &GUID_DEVICE_BATTERY, sizeof(GUID)) != 0) protocol_error("enum arguments");
    // The caller must fill in cbSize before the call. A wrong size is both recorded and refused,
    // so no field of the record is written.
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        protocol_error("SP_DEVICE_INTERFACE_DATA cbSize " + std::to_string(data ? data->cbSize : 0));
        return SetLastError(ERROR_INVALID_USER_BUFFER), FALSE;
    }
    // An index past the last battery is the normal end of an enumeration: with two batteries,
    // indexes 0 and 1 succeed and 2 ends it.
    if (index >= machine.batteries.size()) return SetLastError(ERROR_NO_MORE_ITEMS), FALSE;
    data->InterfaceClassGuid = GUID_DEVICE_BATTERY;
    data->Flags = SPINT_ACTIVE;
    // Carries the battery's index to sim_interface_detail. It is kept one higher so that 0, as in
    // a zeroed record, means that no enumeration filled it.
    data->Reserved = index + 1;
    return TRUE;
}

BOOL WINAPI sim_interface_detail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                 DWORD size, PDWORD required, PSP_DEVINFO_DATA info)
{
    if (set != set_space) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0) {
        return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
    }
    if (info != nullptr) protocol_error("device info");
    const std::string path = path_of(data->Reserved - 1);
    // The fixed part before DevicePath, the path and its zero. For the first battery that is 4 +
    // 57 + 1 = 62 bytes.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    // Written before the buffer is judged, so a caller refused for a short buffer still learns the
    // size to bring.
    if (required != nullptr) *required = needed;
    // cbSize must be the size of the fixed structure, not of the whole buffer, which is passed
    // separately in size.
    if (detail == nullptr || detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        protocol_error("detail cbSize " + std::to_string(detail ? detail->cbSize : 0));
        return SetLastError(ERROR_INVALID_USER_BUFFER), FALSE;
    }
    if (size < needed) return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL WINAPI sim_destroy_list(HDEVINFO set)
{
    // A second destroy after the count has reached 0 fails and leaves the count at 0, so it cannot
    // hide another set that was left open.
    if (set != set_space || machine.open_sets == 0) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    --machine.open_sets;
    return TRUE;
}

// ---- Devices and the battery class driver -------------------------------------

HANDLE create_file(LPCSTR path, DWORD flags);

// Checks the arguments and notes overlapped handles; create_file does the opening. Only a handle
// that really opened is listed, because INVALID_HANDLE_VALUE in the list would match later
// failures.
HANDLE WINAPI sim_create_file(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                              DWORD flags, HANDLE template_file)
{
    if (access != (GENERIC_READ | GENERIC_WRITE) || share != (FILE_SHARE_READ | FILE_SHARE_WRITE) ||
        security != nullptr || disposition != OPEN_EXISTING || (flags != 0 && flags != FILE_FLAG_OVERLAPPED) ||
        template_file != nullptr) {
        protocol_error("CreateFileA arguments");
    }
    const HANDLE opened = create_file(path, flags);
    if (opened != INVALID_HANDLE_VALUE && flags == FILE_FLAG_OVERLAPPED) overlapped_handles.push_back(opened);
    return opened;
}

HANDLE create_file(LPCSTR path, DWORD flags)
{
    (void)flags;
    // Does not look at `present`: the device of an empty slot opens, and only its tag request
    // tells that no battery is there. With every slot taken the search also ends in
    // ERROR_FILE_NOT_FOUND.
    for (std::size_t i = 0; i < machine.batteries.size(); ++i) {
        if (path != nullptr && path_of(i) == path) {
            if (real_handles) return open_stand_in(i);
            for (std::size_t slot = 0; slot < sizeof(handle_open); ++slot) {
                if (!handle_open[slot]) {
                    handle_open[slot] = true;
                    handle_battery[slot] = static_cast<int>(i);
                    // Gives each opening a number of its own. Duplicates copy it, which lets
                    // sim_compare_object_handles tell two handles to one object from two openings
                    // of the same battery.
                    handle_opening[slot] = next_opening++;
                    handle_is_duplicate[slot] = false;
                    ++machine.open_handles;
                    return handle_for(slot);
                }
            }
        }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

// Serves simulated and system handles alike: first it drops whatever the lists know about the
// value, then it frees the slot or closes the system's handle.
BOOL WINAPI sim_close_handle(HANDLE h)
{
    {
        // The lock covers only this look at the list; it is released before anything is closed.
        Held held;
        for (const HeldWait& w : held_waits) {
            if (w.handle == h) protocol_error("a handle closed with a wait pending on it");
        }
    }
    // The value may come back for a plain handle, which would then be taken for an overlapped one
    // if the entry stayed.
    overlapped_handles.erase(std::remove(overlapped_handles.begin(), overlapped_handles.end(), h), overlapped_handles.end());
    forget_real(h);
    for (auto it = real_duplicates.begin(); it != real_duplicates.end(); ++it) {
        if (*it == h) {
            real_duplicates.erase(it);
            --machine.open_duplicates;
            break;
        }
    }
    const int slot = slot_of(h);
    if (slot < 0) return CloseHandle(h);  // the system's
    // A simulated slot that is already free means a double close. It is recorded and the counts
    // stay as they are.
    if (!handle_open[slot]) {
        protocol_error("a handle closed twice");
        return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    }
    handle_open[slot] = false;
    // The conditional picks the counter to lower, so openings and duplicates balance separately.
    --(handle_is_duplicate[slot] ? machine.open_duplicates : machine.open_handles);
    return TRUE;
}

BOOL WINAPI sim_duplicate_handle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                                 DWORD access, BOOL inherit, DWORD options)
{
    // Decides by the source handle: a system handle is duplicated by the system and tracked in
    // real_duplicates, a simulated one gets a slot of its own.
    const int from = slot_of(source);
    if (from < 0) {
        // The system's own handle: its own duplicate, counted.
        const BOOL made = DuplicateHandle(source_process, source, target_process, target, access, inherit, options);
        if (made) {
            real_duplicates.push_back(*target);
            ++machine.open_duplicates;
        }
        return made;
    }
    // For simulated handles only a plain duplicate within this process is expected. The access
    // argument is not checked, since DUPLICATE_SAME_ACCESS makes the system ignore it.
    if (source_process != GetCurrentProcess() || target_process != GetCurrentProcess() || target == nullptr ||
        inherit || options != DUPLICATE_SAME_ACCESS) {
        protocol_error("DuplicateHandle arguments");
    }
    if (!handle_open[from]) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    for (std::size_t slot = 0; slot < sizeof(handle_open); ++slot) {
        if (!handle_open[slot]) {
            handle_open[slot] = true;
            handle_battery[slot] = handle_battery[from];
            // The shared opening number makes the duplicate compare equal to its source, and it
            // stays valid after the source's slot is closed and reused.
            handle_opening[slot] = handle_opening[from];
            handle_is_duplicate[slot] = true;
            ++machine.open_duplicates;
            *target = handle_for(slot);
            return TRUE;
        }
    }
    return SetLastError(ERROR_NO_SYSTEM_RESOURCES), FALSE;
}

// CompareObjectHandles as the DLL finds it: the system's, a stand-in that
// also knows simulated handles, or none (Windows before 10).
enum class Compare { simulated, missing };
// Read at each lookup by name, so a case must set it before the DLL looks the function up, and set
// it back afterwards.
Compare compare_mode = Compare::simulated;
using CompareFunction = BOOL(WINAPI*)(HANDLE, HANDLE);

CompareFunction system_compare()
{
    HMODULE kernelbase = GetModuleHandleA("kernelbase.dll");
    return kernelbase == nullptr ? nullptr
                                 : reinterpret_cast<CompareFunction>(
                                       reinterpret_cast<void*>(GetProcAddress(kernelbase, "CompareObjectHandles")));
}

// Two system handles go to the system's function; a pair of one simulated and one system handle is
// never equal. Two simulated handles are equal when both are open and come from the same opening,
// so a reused slot does not pass for the handle that had it before.
BOOL WINAPI sim_compare_object_handles(HANDLE first, HANDLE second)
{
    const int a = slot_of(first), b = slot_of(second);
    if (a < 0 && b < 0) {
        const CompareFunction compare = system_compare();
        return compare != nullptr && compare(first, second);
    }
    return a >= 0 && b >= 0 && handle_open[a] && handle_open[b] && handle_opening[a] == handle_opening[b];
}

FARPROC WINAPI sim_get_proc_address(HMODULE module, LPCSTR name)
{
    // A value up to 0xFFFF is an ordinal and not a pointer, so it must not reach strcmp. Every
    // other lookup goes on to the system.
    if (reinterpret_cast<ULONG_PTR>(name) > 0xFFFF && std::strcmp(name, "CompareObjectHandles") == 0) {
        if (compare_mode == Compare::missing) return SetLastError(ERROR_PROC_NOT_FOUND), nullptr;
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(sim_compare_object_handles));
    }
    return GetProcAddress(module, name);
}

// Gives a fixed-size record to the caller. With exact set, a buffer of another size is recorded as
// an error, yet a larger one is still filled; a shorter one fails and nothing is copied.
BOOL answer(const void* record, DWORD size, LPVOID out, DWORD out_size, LPDWORD returned, bool exact = true)
{
    if (exact && out_size != size) protocol_error("output size " + std::to_string(out_size) + " for a record of " + std::to_string(size));
    if (out == nullptr || out_size < size) return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
    std::memcpy(out, record, size);
    *returned = size;
    return TRUE;
}

// Sends the text as UTF-16LE by putting a zero byte after each character, which holds for ASCII
// only. "Simulated" becomes 18 bytes, and 20 with its two-byte zero. A terminated text that does
// not fit fails whole and is never cut.
BOOL answer_text(const std::string& text, LPVOID out, DWORD out_size, LPDWORD returned, bool terminated)
{
    std::string wide;
    for (char c : text) wide += {c, '\0'};
    if (!terminated) {
        // What a faulty driver does: as much of the text as fits, no zero.
        const DWORD size = static_cast<DWORD>(wide.size()) < out_size ? static_cast<DWORD>(wide.size()) : out_size;
        if (out == nullptr) return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
        std::memcpy(out, wide.data(), size);
        *returned = size;
        return TRUE;
    }
    wide += std::string(2, '\0');
    return answer(wide.data(), static_cast<DWORD>(wide.size()), out, out_size, returned, false);
}

// Ends every held wait whose battery has left what it waits for, or is
// gone; the number ended.
int end_waits()
{
    Held held;
    int ended = 0;
    for (auto it = held_waits.begin(); it != held_waits.end();) {
        // The remainder keeps the index in range when a case has put in a shorter battery list.
        // With no battery at all there must be no held wait, or this would divide by zero.
        const SimBattery& b = machine.batteries[static_cast<std::size_t>(it->battery) % machine.batteries.size()];
        // A new tag ends the wait as surely as an empty slot does: the battery the wait was about
        // is no longer there.
        const bool gone = !b.present || b.tag != it->wait.BatteryTag;
        // Both limits belong to the window. With 25650 to 26162, a capacity of 26162 keeps the
        // wait and 26163 ends it.
        const bool left = b.status.PowerState != it->wait.PowerState || b.status.Capacity < it->wait.LowCapacity ||
                          b.status.Capacity > it->wait.HighCapacity;
        if (!gone && !left) {
            ++it;
            continue;
        }
        // The status and byte count are written first, then Internal, which turns from pending to
        // finished, and the event last. A waiter woken by the event therefore finds the whole
        // result in place.
        if (!gone) *it->out = b.status;
        it->overlapped->InternalHigh = gone ? 0 : sizeof(BATTERY_STATUS);
        it->overlapped->Internal = gone ? static_cast<ULONG_PTR>(0xC000000EL) /* STATUS_NO_SUCH_DEVICE */ : 0;
        SetEvent(it->overlapped->hEvent);
        // erase returns the next entry, so the loop must not advance the iterator itself here.
        it = held_waits.erase(it);
        ++ended;
    }
    return ended;
}

// Finishes the matching wait as cancelled, with no bytes and its event signalled, and takes it off
// the list. It works under the same lock as end_waits, so a wait is ended by one or the other and
// never by both; a wait that has already ended gives ERROR_NOT_FOUND.
BOOL WINAPI sim_cancel_io_ex(HANDLE h, LPOVERLAPPED overlapped)
{
    Held held;
    for (auto it = held_waits.begin(); it != held_waits.end(); ++it) {
        if (it->handle != h || (overlapped != nullptr && it->overlapped != overlapped)) continue;
        it->overlapped->InternalHigh = 0;
        it->overlapped->Internal = static_cast<ULONG_PTR>(0xC0000120L);  // STATUS_CANCELLED
        SetEvent(it->overlapped->hEvent);
        held_waits.erase(it);
        return TRUE;
    }
    return SetLastError(ERROR_NOT_FOUND), FALSE;
}

// Stands in for the battery class driver: it finds the battery behind the handle, checks the form
// of the request, and then answers or refuses it. A status request with an OVERLAPPED is held in
// held_waits, and everything else is answered before the call returns.
BOOL WINAPI sim_device_io_control(HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                                  LPDWORD returned, LPOVERLAPPED overlapped)
{
    // Counted before any check, so refused requests count too. The cases compare differences of
    // this number to see how many requests a member makes.
    ++machine.requests;
    const int index = index_of(h);
    if (index < 0) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
    if (returned == nullptr) protocol_error("no byte count");
    // Compares two truth values, so it catches both a plain handle given an OVERLAPPED and an
    // overlapped handle used without one.
    if ((overlapped != nullptr) != is_overlapped(h)) protocol_error("an overlapped request on a plain handle, or the reverse");
    SimBattery& b = machine.batteries[static_cast<std::size_t>(index) % machine.batteries.size()];
    if (overlapped != nullptr && code != IOCTL_BATTERY_QUERY_STATUS) protocol_error("an overlapped request that does not wait");
    switch (code) {
    case IOCTL_BATTERY_QUERY_TAG: {
        if (in == nullptr || in_size != sizeof(ULONG)) protocol_error("tag input size " + std::to_string(in_size));
        // The input is a timeout: 0 asks for the tag at once, while any other value could make a
        // real driver wait for a battery to be inserted.
        if (in != nullptr && *static_cast<ULONG*>(in) != 0) protocol_error("a tag wait that is not 0");
        if (!b.present) return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
        return answer(&b.tag, sizeof(b.tag), out, out_size, returned);
    }
    case IOCTL_BATTERY_QUERY_INFORMATION: {
        if (in == nullptr || in_size != sizeof(BATTERY_QUERY_INFORMATION)) {
            protocol_error("information input size " + std::to_string(in_size));
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        }
        BATTERY_QUERY_INFORMATION query;
        // Copied out, so the checks work on a record of the right type whatever the alignment of
        // the caller's buffer.
        std::memcpy(&query, in, sizeof(query));
        if (query.AtRate != 0) protocol_error("AtRate");
        // An empty slot and an outdated tag fail alike, so the caller has to ask for the tag again
        // to tell them apart.
        if (!b.present || query.BatteryTag != b.tag) return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
        switch (query.InformationLevel) {
        case BatteryInformation: return answer(&b.info, sizeof(b.info), out, out_size, returned);
        case BatteryTemperature:
            // A figure the battery does not report is refused as an unsupported request, not
            // answered with 0.
            if (b.temperature == 0) return SetLastError(ERROR_INVALID_FUNCTION), FALSE;
            return answer(&b.temperature, sizeof(b.temperature), out, out_size, returned);
        case BatteryManufactureDate:
            if (!b.has_date) return SetLastError(ERROR_INVALID_FUNCTION), FALSE;
            return answer(&b.date, sizeof(b.date), out, out_size, returned);
        case BatteryDeviceName: return answer_text(b.name, out, out_size, returned, !b.unterminated_texts);
        case BatteryManufactureName: return answer_text(b.maker, out, out_size, returned, !b.unterminated_texts);
        case BatterySerialNumber: return answer_text(b.serial, out, out_size, returned, !b.unterminated_texts);
        default: return SetLastError(ERROR_INVALID_FUNCTION), FALSE;
        }
    }
    case IOCTL_BATTERY_QUERY_STATUS: {
        if (in == nullptr || in_size != sizeof(BATTERY_WAIT_STATUS)) {
            protocol_error("status input size " + std::to_string(in_size));
            return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
        }
        BATTERY_WAIT_STATUS wait;
        std::memcpy(&wait, in, sizeof(wait));
        // Timeout and OVERLAPPED must come together: a wait without an OVERLAPPED would block the
        // calling thread, and an overlapped request with timeout 0 would wait for nothing.
        if ((wait.Timeout != 0) != (overlapped != nullptr)) protocol_error("a status wait that would block the caller, or an overlapped one that does not wait");
        if (!b.present || wait.BatteryTag != b.tag) return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
        if (overlapped == nullptr) return answer(&b.status, sizeof(b.status), out, out_size, returned);
        if (out == nullptr || out_size != sizeof(BATTERY_STATUS)) protocol_error("a waiting request's output size");
        if (wait.Timeout != INFINITE) protocol_error("a waiting request with a timeout (the watch keeps none)");
        // The pending state and the cleared event must be set before the wait is listed. Once it
        // is in held_waits another thread may end it, and setting them afterwards would wipe out
        // its result.
        overlapped->Internal = STATUS_PENDING;
        overlapped->InternalHigh = 0;
        ResetEvent(overlapped->hEvent);
        {
            Held held;
            held_waits.push_back({index, h, overlapped, static_cast<BATTERY_STATUS*>(out), wait});
        }
        // A battery outside the window already ends the wait at once, as
        // the driver does; Windows still signals the event.
        if (end_waits() > 0 && overlapped->Internal == 0) {
            *returned = sizeof(BATTERY_STATUS);
            return TRUE;
        }
        // The usual outcome of an overlapped request: FALSE with ERROR_IO_PENDING means that it is
        // held and its event will tell when it ends.
        return SetLastError(ERROR_IO_PENDING), FALSE;
    }
    default:
        protocol_error("IOCTL code " + std::to_string(code));
        return SetLastError(ERROR_INVALID_FUNCTION), FALSE;
    }
}

// ---- Redirecting the DLL's imports -----------------------------------------

struct Redirect {
    // The imported name is matched exactly, so the A suffix matters: an import of CreateFileW
    // would leave this entry undone.
    const char* name;
    void* to;
    // Set once an import slot has been rewritten. redirect_imports fails if any entry is still
    // false.
    bool done;
};

// Only the DLL's calls take this route. This program's own CloseHandle or CreateFileA still
// reaches the system, which host_closes_its_handles relies on. Each replacement must keep the
// signature and calling convention of the function it replaces, as the casts hide any mismatch
// from the compiler.
Redirect redirects[] = {
    {"SetupDiGetClassDevsA", reinterpret_cast<void*>(sim_get_class_devs), false},
    {"SetupDiEnumDeviceInterfaces", reinterpret_cast<void*>(sim_enum_interfaces), false},
    {"SetupDiGetDeviceInterfaceDetailA", reinterpret_cast<void*>(sim_interface_detail), false},
    {"SetupDiDestroyDeviceInfoList", reinterpret_cast<void*>(sim_destroy_list), false},
    {"CreateFileA", reinterpret_cast<void*>(sim_create_file), false},
    {"DeviceIoControl", reinterpret_cast<void*>(sim_device_io_control), false},
    {"CloseHandle", reinterpret_cast<void*>(sim_close_handle), false},
    {"DuplicateHandle", reinterpret_cast<void*>(sim_duplicate_handle), false},
    {"GetProcAddress", reinterpret_cast<void*>(sim_get_proc_address), false},
    {"CancelIoEx", reinterpret_cast<void*>(sim_cancel_io_ex), false},
};

// Walks the DLL's import descriptors and rewrites the matching entries of its
// import address table.
bool redirect_imports(HMODULE dll)
{
    auto* base = reinterpret_cast<unsigned char*>(dll);
    // In a loaded module every offset in the headers counts from the module's base address, so
    // each table is reached by adding the offset to base.
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); import->Name != 0; ++import) {
        // Two parallel arrays for each imported module: the first still holds the function names
        // after loading, the second holds the addresses the DLL calls through. They must advance
        // together, or an address would be written to the wrong function's slot.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal has no name entry, and its value must not be followed as an
            // offset.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const char* name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
            for (Redirect& r : redirects) {
                if (std::strcmp(name, r.name) != 0) continue;
                DWORD old = 0;
                // The address table may be read-only once loaded, so the page is made writable for
                // this one store and then given back its old protection.
                VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &old);
                slots->u1.Function = reinterpret_cast<ULONG_PTR>(r.to);
                // VirtualProtect needs somewhere to put the previous protection, so `old` is
                // passed again although its new value is not used.
                VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), old, &old);
                r.done = true;
            }
        }
    }
    bool all = true;
    for (const Redirect& r : redirects) {
        // Goes through all entries before returning, so that one run names every missing import
        // and not just the first.
        if (!r.done) std::printf("the DLL does not import %s\n", r.name);
        all = all && r.done;
    }
    return all;
}

// ---- Cases ---------------------------------------------------------------------------

const SimBattery kFirst = battery(101, 57000, 51300, "LION");
// The chemistry has three letters and its own zero for the fourth byte. The capacities differ from
// the first battery's, so an answer taken from the wrong battery shows up.
const SimBattery kSecond = battery(202, 48840, 44400, "LiP\0");

// Swaps the batteries and nothing else: open handles keep their slot and index, and the counters
// go on from where they were.
void use(std::vector<SimBattery> batteries)
{
    machine.batteries = std::move(batteries);
}

// The bytes a terminated text should have in the host's buffer: "707" gives six bytes and a
// two-byte zero, eight in all.
std::string utf16(const std::string& text)
{
    std::string wide;
    for (char c : text) wide += {c, '\0'};
    return wide + std::string(2, '\0');
}

// Runs the enumeration over different sets of batteries. Each case looks at the count returned, at
// which member handle is set, and at whether handles and sets are closed again.
void discovery()
{
    struct Case {
        const char* name;
        std::vector<SimBattery> batteries;
        int count;
        bool first, second, only_second;
    };
    SimBattery absent = kFirst;
    absent.present = false;
    SimBattery absent_second = kSecond;
    absent_second.present = false;
    // The columns are the expected count, whether the first and the second handle is valid, and
    // Only2ndBatt. A battery keeps its place: with the first slot empty, the second handle is set
    // and the first stays invalid.
    const Case cases[] = {
        {"one", {kFirst}, 1, true, false, false},
        {"two", {kFirst, kSecond}, 2, true, true, false},
        {"first slot empty", {absent, kSecond}, 1, false, true, true},
        {"second slot empty", {kFirst, absent_second}, 1, true, false, false},
        {"three: two opened", {kFirst, kSecond, kFirst}, 2, true, true, false},
        {"none", {}, 0, false, false, false},
    };
    for (const Case& c : cases) {
        const check::Case in(std::string("discovery: ") + c.name);
        use(c.batteries);
        {
            // The object lives in its own scope so that its destructor has run when the open
            // handles are compared with 0 below.
            CPelmora pelmora;
            CHECK_EQ(pelmora.EnumBattery(), c.count);
            CHECK_EQ(pelmora.m_hBattery1 != INVALID_HANDLE_VALUE, c.first);
            CHECK_EQ(pelmora.m_hBattery2 != INVALID_HANDLE_VALUE, c.second);
            CHECK_EQ(pelmora.Only2ndBatt(), c.only_second);
            // Equal to the number of batteries found, so the device of an empty slot, which does
            // open, must have been closed again during the enumeration.
            CHECK_EQ(machine.open_handles, c.count);
            CHECK_EQ(machine.open_sets, 0);
        }
        CHECK_EQ(machine.open_handles, 0);
    }
    // Throws away the trace lines of these cases, or the next exact comparison of traces would see
    // them.
    check::take_traces();
}

// Asks every information member for both batteries through valid and invalid numbers, then changes
// the second battery under the open object to see a figure below zero and a failing one.
void information()
{
    use({kFirst, kSecond});
    CPelmora pelmora;
    CHECK_EQ(pelmora.EnumBattery(), 2);
    check::take_traces();
    const SimBattery* expected[] = {&kFirst, &kSecond};
    for (int number : {INT_MIN, -1, 0, 1, 2, 3, INT_MAX}) {
        const check::Case in("information: battery " + std::to_string(number));
        // Number 2 means the second battery, and any other number, the extremes of int included,
        // is answered from the first.
        const SimBattery& b = *expected[number == 2 ? 1 : 0];
        const int before = machine.requests;
        CHECK_EQ(pelmora.GetDesignCapacity(number), b.info.DesignedCapacity);
        CHECK_EQ(pelmora.GetMaximunCapacity(number), b.info.FullChargedCapacity);
        CHECK_EQ(pelmora.GetCycleCount(number), b.info.CycleCount);
        // 2982 tenths of a kelvin less 2732 is 250 tenths, or 25 °C.
        CHECK_EQ(pelmora.GetTemperature(number), 25U);
        CHECK_EQ(pelmora.GetManufactureDate(number), 20190307U);
        char chemistry[6];
        // The filler shows how far the member writes: four letters and a zero at index 4, while
        // index 5 must still hold 0x23.
        std::memset(chemistry, 0x23, sizeof(chemistry));
        CHECK(pelmora.GetChemistry(number, chemistry));
        CHECK(std::memcmp(chemistry, b.info.Chemistry, 4) == 0 && chemistry[4] == 0 && chemistry[5] == 0x23);
        // Six members were called, each making a tag request and an information request: 6 × 2 =
        // 12.
        CHECK_EQ(machine.requests - before, 12);
        // A buffer the text fills exactly, and one byte short of it.
        const std::string maker = utf16(b.maker);
        // Four spare bytes beyond the text, so a write past the given size lands in the filler and
        // is seen.
        std::vector<char> text(maker.size() + 4, 0x23);
        CHECK(pelmora.GetManufactureName(number, text.data(), static_cast<int>(maker.size())));
        CHECK(std::string(text.data(), maker.size()) == maker && text[maker.size()] == 0x23);
        CHECK(!pelmora.GetManufactureName(number, text.data(), static_cast<int>(maker.size()) - 1));
        CHECK(!pelmora.GetSerialNumber(number, text.data(), -1));
        std::vector<char> serial(64);
        CHECK(pelmora.GetSerialNumber(number, serial.data(), 64));
        CHECK(std::string(serial.data(), utf16(b.serial).size()) == utf16(b.serial));
        CHECK(pelmora.GetDeviceName(number, serial.data(), 64));
        CHECK(std::string(serial.data(), utf16(b.name).size()) == utf16(b.name));
    }
    // With no arguments this expects no trace at all from the whole loop, and it also empties the
    // list for the exact comparison below.
    CHECK_TRACES();
    machine.batteries[1].temperature = 2682;  // −5 °C
    // The member returns an unsigned number, so −5 is compared in its converted form.
    CHECK_EQ(pelmora.GetTemperature(2), static_cast<unsigned>(-5));
    machine.batteries[1].present = false;
    char chemistry[5];
    CHECK(!pelmora.GetChemistry(2, chemistry));
    CHECK_TRACES("IOCTL_BATTERY_QUERY_TAG failed\n");
    // The tag request fails first, so the capacity is reported as 0 and not as the last known
    // value.
    CHECK_EQ(pelmora.GetDesignCapacity(2), 0U);
}

// The DLL's readings of the simulated batteries say what its members say,
// each from one tag: a tag request, six information requests and a status.
void readings_match_members()
{
    use({kFirst, kSecond});
    CPelmora pelmora;
    CHECK_EQ(pelmora.EnumBattery(), 2);
    PelmoraBatteryReading readings[2];
    // Each record states its own size before the call, so both have to be filled in.
    readings[0].size = readings[1].size = sizeof(PelmoraBatteryReading);
    const int before = machine.requests;
    CHECK_EQ(PelmoraReadBatteries(readings, 2), 2);
    CHECK_EQ(machine.requests - before, 2 * 8);
    for (const PelmoraBatteryReading& r : readings) {
        // Which battery a record is about is taken from the record: slot 1 goes with BAT0 and
        // kFirst, slot 2 with BAT1 and kSecond.
        const int n = r.slot;
        const SimBattery& b = n == 2 ? kSecond : kFirst;
        CHECK(std::strcmp(r.name, n == 1 ? "BAT0" : "BAT1") == 0);
        CHECK(r.device_name == b.name && r.manufacturer == b.maker && r.serial_number == b.serial);
        CHECK_EQ(r.design_capacity, pelmora.GetDesignCapacity(n));
        CHECK_EQ(r.full_charge_capacity, pelmora.GetMaximunCapacity(n));
        CHECK_EQ(r.remaining_capacity, pelmora.GetRemainingCapacity(n));
        CHECK_EQ(static_cast<int>(r.voltage_mv), pelmora.GetVoltage(n));
        CHECK_EQ(r.rate_mw, pelmora.GetRate(n));
        CHECK_EQ(r.current_ma, pelmora.GetCurrent(n));
        // Year, month and day are put together as the member returns them: 2019 × 10000 + 3 × 100
        // + 7 = 20190307.
        CHECK_EQ(r.manufacture_year * 10000U + r.manufacture_month * 100U + r.manufacture_day,
                 pelmora.GetManufactureDate(n));
        // The reading is in tenths of a degree, the member in whole degrees.
        CHECK_EQ(static_cast<unsigned>(r.temperature_dc / 10), pelmora.GetTemperature(n));
        CHECK_EQ(r.state, PELMORA_STATE_DISCHARGING);
        CHECK_EQ(r.failed, 0U);
        // The battery class has no field for the kernel's figures: absent,
        // neither known nor failed, and the current is the rate's.
        constexpr unsigned kLinuxOnly = PELMORA_FIGURE_MEASURED_CURRENT | PELMORA_FIGURE_CAPACITY_LEVEL |
                                        PELMORA_FIGURE_KERNEL_HEALTH | PELMORA_FIGURE_CHARGE_START |
                                        PELMORA_FIGURE_CHARGE_END | PELMORA_FIGURE_CHARGE_BEHAVIOUR |
                                        PELMORA_FIGURE_REPORTED_CHARGE;
        CHECK_EQ(r.known & kLinuxOnly, 0U);
    }
    CHECK_EQ(machine.open_handles, 2);  // the object's own: the readings kept none
    PelmoraSystemReading system;
    system.size = sizeof(system);
    CHECK(PelmoraReadSystem(&system));
}

// A driver that fills the buffer with the text and no zero has not given a
// text the host can read safely: every text member refuses it.
void unterminated_texts()
{
    SimBattery faulty = kFirst;
    faulty.unterminated_texts = true;
    use({faulty});
    CPelmora pelmora;
    CHECK_EQ(pelmora.EnumBattery(), 1);
    const int exact = static_cast<int>(utf16(faulty.maker).size()) - 2;  // the text without its zero
    // The filler is not zero, so the bytes after the text cannot pass for its end, even in the
    // 64-byte buffer that has room to spare.
    std::vector<char> text(64, 0x23);
    CHECK(!pelmora.GetManufactureName(1, text.data(), exact));
    CHECK(!pelmora.GetSerialNumber(1, text.data(), 64));
    CHECK(!pelmora.GetDeviceName(1, text.data(), 64));
    // Repeats the check through the flat functions, whose shared object has to enumerate first and
    // is released at the end.
    CHECK_EQ(EnumBattery(), 1);
    CHECK(!GetManufactureName(1, text.data(), exact));
    ReleasePelmora();
}

// Feeds made-up status records to the second battery and compares all five status members, then
// swaps the first battery while the object is open.
void status()
{
    struct Case {
        const char* name;
        ULONG power_state, capacity, voltage;
        LONG rate;
        unsigned remaining;
        int volts, watts, current, charging;
    };
    // The current is the rate divided by the voltage, without its sign and cut to whole
    // milliamperes: 7000 × 1000 / 11100 gives 630, and 7 × 1000 / 9 gives 777. With an unknown
    // rate, or an unknown or zero voltage, the expected current is 0. An unknown voltage reads as
    // −1 and an unknown rate as INT_MIN.
    const Case cases[] = {
        {"discharging", BATTERY_DISCHARGING, 25650, 11100, -7000, 25650, 11100, -7000, 630, 0},
        {"charging on line", BATTERY_CHARGING | BATTERY_POWER_ON_LINE, 100, 12000, 6000, 100, 12000, 6000, 500, 1},
        {"charging and discharging", BATTERY_CHARGING | BATTERY_DISCHARGING, 1, 9, 7, 1, 9, 7, 777, 1},
        {"on line only", BATTERY_POWER_ON_LINE, 1, 9, 0, 1, 9, 0, 0, 2},
        {"no bit", 0, 1, 9, -7, 1, 9, -7, 777, 0},
        {"unknown voltage", BATTERY_DISCHARGING, 1, BATTERY_UNKNOWN_VOLTAGE, -7000, 1, -1, -7000, 0, 0},
        {"unknown rate", BATTERY_DISCHARGING, 1, 11100, static_cast<LONG>(BATTERY_UNKNOWN_RATE), 1, 11100, INT_MIN, 0, 0},
        {"zero voltage", BATTERY_DISCHARGING, 1, 0, -7000, 1, 0, -7000, 0, 0},
    };
    use({kFirst, kSecond});
    CPelmora pelmora;
    CHECK_EQ(pelmora.EnumBattery(), 2);
    for (const Case& c : cases) {
        const check::Case in(std::string("status: ") + c.name);
        machine.batteries[1].status = {c.power_state, c.capacity, c.voltage, c.rate};
        const int before = machine.requests;
        CHECK_EQ(pelmora.GetRemainingCapacity(2), c.remaining);
        CHECK_EQ(pelmora.GetVoltage(2), c.volts);
        CHECK_EQ(pelmora.GetRate(2), c.watts);
        CHECK_EQ(pelmora.GetCurrent(2), c.current);
        CHECK_EQ(pelmora.IsCharing(2), c.charging);
        // Five members with a tag and a status request each: 5 × 2 = 10.
        CHECK_EQ(machine.requests - before, 10);
    }
    // A battery swapped between calls: a new tag, fetched by the next query.
    machine.batteries[0] = battery(303, 30000, 29000, "NiMH");
    CHECK_EQ(pelmora.GetDesignCapacity(1), 30000U);
    // battery() starts at half the full capacity: 29000 / 2 = 14500.
    CHECK_EQ(pelmora.GetRemainingCapacity(1), 14500U);
    check::take_traces();
}

void flat_functions_and_release()
{
    // Leftover lines would break the exact comparison of traces further down.
    check::take_traces();
    use({kFirst, kSecond});
    CHECK_EQ(EnumBattery(), 2);
    CHECK_EQ(machine.open_handles, 2);
    char chemistry[5];
    CHECK(GetChemistry(2, chemistry));
    // Compares five bytes: the three letters, the zero that belongs to the field and the
    // terminator the member adds.
    CHECK(std::memcmp(chemistry, "LiP\0", 5) == 0);
    std::vector<char> text(64);
    CHECK(GetManufactureName(1, text.data(), 64));
    // A second enumeration must replace the handles of the shared object and not add to them. It
    // also makes no second object, as the single "new" and "delete" pair in the traces shows.
    CHECK_EQ(EnumBattery(), 2);
    CHECK_EQ(machine.open_handles, 2);
    ReleasePelmora();
    CHECK_TRACES("new CPelmora", "delete CPelmora");
    CHECK_EQ(machine.open_handles, 0);
}

// The bad-argument table against the real DLL: any battery number, null and
// short buffers, negative sizes, paths that are no battery; buffers guarded
// on both sides.
void bad_arguments()
{
    use({kFirst, kSecond});
    CPelmora pelmora;
    CHECK_EQ(pelmora.EnumBattery(), 2);
    for (int number : {INT_MIN, -1, 0, 1, 2, 3, INT_MAX}) {
        const check::Case in("bad arguments: battery " + std::to_string(number));
        const SimBattery& b = number == 2 ? kSecond : kFirst;
        CHECK_EQ(pelmora.GetDesignCapacity(number), b.info.DesignedCapacity);
        const std::string maker = utf16(b.maker);
        const int length = static_cast<int>(maker.size());
        // The text is 20 bytes long, so of these sizes 19 is the last that must fail and 20 the
        // only one that fits.
        for (int size : {INT_MIN, -1, 0, 1, 2, length - 1, length}) {
            const check::Case sized("size " + std::to_string(size));
            // 64 guard bytes, the buffer itself and 64 more. A negative size counts as an empty
            // buffer, so the two guards then touch.
            std::vector<unsigned char> guarded(64 + static_cast<std::size_t>(size > 0 ? size : 0) + 64, 0xA5);
            char* buffer = reinterpret_cast<char*>(guarded.data() + 64);
            const bool fits = size >= length;
            CHECK_EQ(pelmora.GetManufactureName(number, buffer, size), fits);
            int changed = 0;
            for (std::size_t i = 0; i < guarded.size(); ++i) {
                // Only the bytes of the text may differ from 0xA5, and only when it fits. On a
                // refusal the whole buffer must be untouched.
                const bool writable = fits && i >= 64 && i < 64 + maker.size();
                if (!writable && guarded[i] != 0xA5) ++changed;
            }
            CHECK_EQ(changed, 0);
        }
        CHECK(!pelmora.GetSerialNumber(number, nullptr, 64));
        CHECK(!pelmora.GetChemistry(number, nullptr));
    }
    // An empty path, a battery path cut short, an ordinary file and a device that is no battery.
    for (const char* path : {"", "\\\\?\\acpi#pnp0c0a#1#{72631e54", "C:\\windows\\win.ini", "\\\\.\\nul"}) {
        const check::Case in(std::string("no battery's path: ") + path);
        CHECK(pelmora.OpenDevice(path) == INVALID_HANDLE_VALUE);
    }
    CHECK(pelmora.OpenDevice(std::string(70000, 'x').c_str()) == INVALID_HANDLE_VALUE);
    CHECK(pelmora.OpenDevice(nullptr) == INVALID_HANDLE_VALUE);
    char path[256];
    char* paths[] = {path};
    int count = 0;
    // Each call leaves out one pointer and keeps the others valid, so every null is tested on its
    // own.
    CHECK(!pelmora.GetDevicePath(nullptr, paths, &count));
    CHECK(!pelmora.GetDevicePath(&GUID_DEVICE_BATTERY, nullptr, &count));
    CHECK(!pelmora.GetDevicePath(&GUID_DEVICE_BATTERY, paths, nullptr));
    // Self-assignment and a copy that outlives its original must leave the handles usable. The
    // count of 2 below shows that the copies opened no device of their own and that deleting one
    // closed nothing still in use.
    pelmora = pelmora;
    CPelmora* original = new CPelmora(pelmora);
    CPelmora copy(*original);
    delete original;
    CHECK_EQ(copy.GetDesignCapacity(2), kSecond.info.DesignedCapacity);
    CHECK_EQ(machine.open_handles, 2);
    CHECK_EQ(machine.protocol_errors, 0);
    check::take_traces();
}

void ten_thousand_rounds()
{
    use({kFirst, kSecond});
    CPelmora pelmora;
    // Mistakes are counted and checked once after the loop, so a fault in every round prints one
    // line and not thousands.
    int wrong = 0;
    for (int round = 0; round < 10000; ++round) {
        if (pelmora.EnumBattery() != 2) ++wrong;
        // The battery number runs through 0, 1 and 2: 0 and 1 are answered from the first battery,
        // 2 from the second.
        if (pelmora.GetRemainingCapacity(round % 3) != (round % 3 == 2 ? kSecond : kFirst).status.Capacity) ++wrong;
        if (pelmora.GetCurrent(2) != 630) ++wrong;
        // Round 0 is included, so the shared object has its batteries before GetChemistry first
        // asks it.
        if (round % 100 == 0 && EnumBattery() != 2) ++wrong;
        char chemistry[5];
        if (!GetChemistry(2, chemistry)) ++wrong;
    }
    CHECK_EQ(wrong, 0);
    CHECK_EQ(machine.open_handles, 2 + 2);  // this object's and the shared instance's
    // One duplicate for each open battery handle, again for two objects; a higher count would mean
    // that some enumeration leaked.
    CHECK_EQ(machine.open_duplicates, 2 + 2);
    ReleasePelmora();
    check::take_traces();
}

// A host written for objects that never close their handles closes them
// itself, then opens a log file, which receives a closed handle's value.
// Pelmora must not close that file when it lets go of its old handles, nor
// may the host's byte reach a battery. The batteries are stand-in files
// opened with the system's CreateFileA, so the values are Wine's own.
void host_closes_its_handles()
{
    use({kFirst, kSecond});
    real_handles = true;
    {
        CPelmora pelmora;
        CHECK_EQ(pelmora.EnumBattery(), 2);
        HANDLE first = pelmora.m_hBattery1, second = pelmora.m_hBattery2;
        // Goes to the system directly, as a host's call would, and so passes by the simulation.
        // That is why forget_real must be called by hand below to keep the handle count right.
        CHECK(CloseHandle(first));
        CHECK(CloseHandle(second));
        forget_real(first);
        forget_real(second);
        // Opened between closing the old handles and enumerating again, while the old values are
        // free to be given out.
        HANDLE log = CreateFileA("pelmora-host.log", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        CHECK(log != INVALID_HANDLE_VALUE);
        // The case only shows the fault when the value comes back.
        CHECK(log == first || log == second);
        // The step under test: the object replaces its old handles here, one of whose values now
        // belongs to the log file.
        CHECK_EQ(pelmora.EnumBattery(), 2);
        DWORD written = 0;
        // Fails if the enumeration has closed the log's handle. The size of 1 below shows that the
        // byte went to the log.
        CHECK(WriteFile(log, "x", 1, &written, nullptr) && written == 1);
        BY_HANDLE_FILE_INFORMATION info;
        CHECK(GetFileInformationByHandle(log, &info));
        CHECK_EQ(info.nFileSizeLow, 1U);
        CHECK(CloseHandle(log));
        CHECK_EQ(pelmora.GetDesignCapacity(2), kSecond.info.DesignedCapacity);
    }
    // The second enumeration's handles and every duplicate are closed.
    CHECK_EQ(machine.open_handles, 0);
    CHECK_EQ(machine.open_duplicates, 0);
    real_handles = false;
    for (const char* name : {"pelmora-host.log", "pelmora-battery-0.bin", "pelmora-battery-1.bin"}) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (std::strcmp(name, "pelmora-host.log") != 0) {
            CHECK(GetFileAttributesExA(name, GetFileExInfoStandard, &data) && data.nFileSizeLow == 0);
        }
        DeleteFileA(name);
    }
}

// Before Windows 10 there is no CompareObjectHandles: the DLL then never
// closes a handle a host can see (the designed behaviour), only its own
// duplicates.
void without_compare_object_handles()
{
    use({kFirst, kSecond});
    compare_mode = Compare::missing;
    // Copied before the object goes, because the case has to close the handles that its destructor
    // leaves open.
    HANDLE kept[2];
    {
        CPelmora pelmora;
        CHECK_EQ(pelmora.EnumBattery(), 2);
        kept[0] = pelmora.m_hBattery1;
        kept[1] = pelmora.m_hBattery2;
    }
    CHECK_EQ(machine.open_handles, 2);
    CHECK_EQ(machine.open_duplicates, 0);
    // Called directly: these are simulated handles, unknown to the system's CloseHandle, and
    // closing them brings the count back to 0 for the later cases.
    for (HANDLE h : kept) CHECK(sim_close_handle(h));
    // Put back for the cases that follow, which expect the objects to close their handles.
    compare_mode = Compare::simulated;
}

// ---- The watch ------------------------------------------------------------------

std::size_t held_count()
{
    Held held;
    return held_waits.size();
}

// The wait held for battery `index`, or a wait of nothing when none is.
BATTERY_WAIT_STATUS held_for(int index)
{
    Held held;
    for (const HeldWait& w : held_waits) {
        // The first match is enough, as the cases expect one held wait per battery. The record is
        // returned by value, so it stays good after the lock is released.
        if (w.battery == index) return w.wait;
    }
    return {};
}

// A change to a battery, as its driver sees it, ending the waits it should.
void set_status(int index, ULONG power_state, ULONG capacity)
{
    // Both fields change before end_waits looks, so it never judges a half-made change. The waits
    // end on the calling thread, and their events are already signalled when this returns.
    machine.batteries[static_cast<std::size_t>(index)].status.PowerState = power_state;
    machine.batteries[static_cast<std::size_t>(index)].status.Capacity = capacity;
    end_waits();
}

PelmoraWatch* open_watch()
{
    PelmoraWatchOptions options = {};
    options.size = sizeof(options);
    // Ten minutes, far beyond the bounded waits of these cases, so that a change they see comes
    // from a held wait and not from a periodic look.
    options.recheck_ms = 600000;
    return PelmoraOpenWatch(&options);
}

// kFirst: 25650 of 51300 mWh, 50 %, one percent 513 mWh; kSecond: 22200 of
// 44400, 50 %, one percent 444 mWh. Both discharging.
void watch_waits_on_every_battery()
{
    std::printf("watch: both batteries waited on\n");
    use({kFirst, kSecond});
    PelmoraWatch* watch = open_watch();
    CHECK(watch != nullptr);
    // A wait of 0 changes nothing for the host, but after it both batteries must have a request
    // held.
    CHECK_EQ(PelmoraWaitWatch(watch, 0), PELMORA_WATCH_TIMED_OUT);
    CHECK_EQ(held_count(), 2U);
    // Each wait carries its battery's tag, power state and the capacities
    // that keep its whole percent.
    const BATTERY_WAIT_STATUS first = held_for(0), second = held_for(1);
    CHECK_EQ(first.BatteryTag, kFirst.tag);
    CHECK_EQ(first.PowerState, static_cast<ULONG>(BATTERY_DISCHARGING));
    CHECK_EQ(first.LowCapacity, 25650U);
    // At 513 mWh a percent, 51 % begins at 26163, so 26162 is the last capacity that still reads
    // 50 %. For the second battery 51 % begins at 22644.
    CHECK_EQ(first.HighCapacity, 26162U);
    CHECK_EQ(second.BatteryTag, kSecond.tag);
    CHECK_EQ(second.LowCapacity, 22200U);
    CHECK_EQ(second.HighCapacity, 22643U);
    HANDLE ready = PelmoraGetWatchHandle(watch);
    CHECK(ready != nullptr);
    CHECK_EQ(WaitForSingleObject(ready, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // The order matters, as each case starts from the state the last one left. 26000 stays within
    // the first battery's 50 % and wakes nobody, and later the same 26000 counts as a change
    // because the power state differs. 25649 is one below 50 %.
    struct Case {
        const char* name;
        int battery;
        ULONG power_state, capacity;
        int expected;
    } cases[] = {
        {"less than a percent", 0, BATTERY_DISCHARGING, 26000, PELMORA_WATCH_TIMED_OUT},
        {"the second battery's next percent", 1, BATTERY_DISCHARGING, 22644, PELMORA_WATCH_CHANGED},
        {"external power comes", 0, BATTERY_POWER_ON_LINE | BATTERY_CHARGING, 26000, PELMORA_WATCH_CHANGED},
        {"the first battery's percent below", 0, BATTERY_POWER_ON_LINE | BATTERY_CHARGING, 25649, PELMORA_WATCH_CHANGED},
        {"external power goes", 0, BATTERY_DISCHARGING, 25649, PELMORA_WATCH_CHANGED},
    };
    for (const Case& c : cases) {
        const check::Case in(std::string("watch: ") + c.name);
        set_status(c.battery, c.power_state, c.capacity);
        // Asked with no waiting time, before the watch is called: the handle alone must already
        // tell a host's loop that there is something to fetch.
        if (c.expected == PELMORA_WATCH_CHANGED) CHECK_EQ(WaitForSingleObject(ready, 0), static_cast<DWORD>(WAIT_OBJECT_0));
        // An expected change gets up to 5 seconds. Where nothing should come, 100 ms is waited in
        // full, so it is kept short.
        CHECK_EQ(PelmoraWaitWatch(watch, c.expected == PELMORA_WATCH_CHANGED ? 5000 : 100), c.expected);
        // The change must be reported once only, and afterwards both waits must be held again with
        // the new state and the handle unsignalled.
        CHECK_EQ(PelmoraWaitWatch(watch, 0), PELMORA_WATCH_TIMED_OUT);
        CHECK_EQ(held_count(), 2U);
        CHECK_EQ(WaitForSingleObject(ready, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    std::printf("watch: a battery removed\n");
    machine.batteries[1].present = false;
    // Nothing else makes the simulated driver look at its waits again, so the removal has to be
    // followed by this call.
    end_waits();
    CHECK_EQ(PelmoraWaitWatch(watch, 5000), PELMORA_WATCH_CHANGED);
    CHECK_EQ(PelmoraWaitWatch(watch, 0), PELMORA_WATCH_TIMED_OUT);
    // Only the battery still present is waited on; no new request is held for the empty slot.
    CHECK_EQ(held_count(), 1U);
    // Nothing is left to signal it: a host's loop must not spin on it.
    CHECK_EQ(WaitForSingleObject(ready, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    PelmoraCloseWatch(watch);
    CHECK_EQ(held_count(), 0U);
    // Closing the watch has to cancel its waits before it closes their handles; sim_close_handle
    // records a protocol error otherwise.
    CHECK_EQ(machine.open_handles, 0);
}

// With nothing to wait on, the watch must still open and let its time run out, not fail or report
// a change. A null watch is refused by both functions.
void watch_without_batteries()
{
    std::printf("watch: no batteries\n");
    use({});
    PelmoraWatch* watch = open_watch();
    CHECK(watch != nullptr);
    CHECK_EQ(PelmoraWaitWatch(watch, 100), PELMORA_WATCH_TIMED_OUT);
    PelmoraCloseWatch(watch);
    CHECK_EQ(PelmoraWaitWatch(nullptr, 0), PELMORA_WATCH_FAILED);
    CHECK(PelmoraGetWatchHandle(nullptr) == nullptr);
}

// Passes the watch to the waiting thread and its result back. The result may be read only after
// the thread has ended, as no lock guards it.
struct Waiter {
    PelmoraWatch* watch;
    int result;
};

DWORD WINAPI wait_forever(void* context)
{
    auto* waiter = static_cast<Waiter*>(context);
    waiter->result = PelmoraWaitWatch(waiter->watch, PELMORA_WAIT_FOREVER);
    return 0;
}

// A close from another thread ends the wait under way as failed, cancels
// the held waits and closes every handle.
void watch_closed_while_waiting()
{
    std::printf("watch: closed while another thread waits\n");
    use({kFirst, kSecond});
    PelmoraWatch* watch = open_watch();
    CHECK(watch != nullptr);
    // Lives on this stack, so the thread must be finished before the function returns. The 100 is
    // there until the thread writes its own result.
    Waiter waiter = {watch, 100};
    HANDLE thread = CreateThread(nullptr, 0, wait_forever, &waiter, 0, nullptr);
    CHECK(thread != nullptr);
    // The waits are held only once the waiter is inside its wait.
    while (held_count() < 2) Sleep(1);
    PelmoraCloseWatch(watch);
    // The limit of ten seconds turns a close that does not wake the waiter into a failed check and
    // not a run that never ends.
    CHECK_EQ(WaitForSingleObject(thread, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(thread);
    CHECK_EQ(waiter.result, PELMORA_WATCH_FAILED);
    CHECK_EQ(held_count(), 0U);
    CHECK_EQ(machine.open_handles, 0);
}

}  // namespace

// Prepares the lock, the trace capture and the redirection, in that order, and only then runs the
// cases; one thread runs them in sequence, since they share the machine.
int main()
{
    // Must come before the first simulated call, since closing any handle already takes this lock.
    InitializeCriticalSection(&held_lock);
    check::start();
    // Finds the module without loading it, so the DLL must already be in the process through this
    // program's own imports.
    HMODULE dll = GetModuleHandleA("Pelmora.dll");
    CHECK(dll != nullptr);
    // A call the DLL no longer imports would leave the simulation out of
    // its path: that fails the run rather than passing it untested.
    const bool redirected = dll != nullptr && redirect_imports(dll);
    CHECK(redirected);
    if (!redirected) return check::finish("simulated_devices");
    discovery();
    information();
    unterminated_texts();
    readings_match_members();
    status();
    flat_functions_and_release();
    bad_arguments();
    ten_thousand_rounds();
    host_closes_its_handles();
    without_compare_object_handles();
    watch_waits_on_every_battery();
    watch_without_batteries();
    watch_closed_while_waiting();
    // Totals over the whole run: every handle, duplicate and set given out by any case must have
    // been returned, and no request may have been malformed.
    CHECK_EQ(machine.open_handles, 0);
    CHECK_EQ(machine.open_duplicates, 0);
    CHECK_EQ(machine.open_sets, 0);
    CHECK_EQ(machine.protocol_errors, 0);
    std::printf("%d device requests\n", machine.requests);
    return check::finish("simulated_devices");
}
