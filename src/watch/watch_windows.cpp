// The watch's source on Windows (watch.h): the battery class's own wait. A
// status request that carries a power state and a capacity window is held
// by the driver until the battery leaves them, so each battery has one such
// request pending, overlapped, and one event tells of any of them finishing.
// The power state includes BATTERY_POWER_ON_LINE, so external power coming
// or going finishes them too; a machine without batteries has nothing to
// wait on, and the recheck reads its power status.
#include <new>

#include "device/battery_class.h"
#include "platform.h"
#include "watch/changes.h"
#include "watch/watch.h"

namespace pelmora::watch {

namespace {

// One battery: a handle for the immediate requests that set up a wait, and
// an overlapped one for the wait itself, which only that handle may carry.
struct Battery {
    HANDLE device = INVALID_HANDLE_VALUE;
    HANDLE waiting_device = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped = {};
    BATTERY_WAIT_STATUS wait = {};
    BATTERY_STATUS answer = {};
    bool pending = false;
};

void close_device(HANDLE& device)
{
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    device = INVALID_HANDLE_VALUE;
}

HANDLE open_device(const char* path, DWORD flags)
{
    HANDLE device = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, flags, nullptr);
    return device == nullptr ? INVALID_HANDLE_VALUE : device;
}

}  // namespace

struct Source {
    Battery batteries[2];
    int count = 0;
    HANDLE finished = nullptr;  // manual reset: set when any battery's wait ends
    HANDLE wake = nullptr;      // manual reset: set by wake_source
};

namespace {

// Sends the battery's waiting request: its present power state, and the
// capacities that keep its whole percent. True when it ended at once (the
// battery changed since it was read). A battery that does not answer (an
// empty slot) gets no request: the recheck sees a battery come.
bool arm(Source& source, Battery& battery)
{
    ULONG tag = 0;
    BATTERY_STATUS now = {};
    BATTERY_INFORMATION info = {};
    if (!query_tag(battery.device, tag) || !query_status(battery.device, tag, now)) return false;
    const bool relative = query_information(battery.device, tag, BatteryInformation, &info, sizeof(info)) &&
                          (info.Capabilities & BATTERY_CAPACITY_RELATIVE) != 0;
    const ULONG full = relative ? 100 : info.FullChargedCapacity == 0 ? BATTERY_UNKNOWN_CAPACITY : info.FullChargedCapacity;
    const CapacityWindow window = whole_percent_window(now.Capacity, full);
    battery.wait = {};
    battery.wait.BatteryTag = tag;
    battery.wait.Timeout = INFINITE;
    battery.wait.PowerState = now.PowerState;
    battery.wait.LowCapacity = window.low;
    battery.wait.HighCapacity = window.high;
    battery.overlapped = {};
    battery.overlapped.hEvent = source.finished;
    DWORD returned = 0;
    if (DeviceIoControl(battery.waiting_device, IOCTL_BATTERY_QUERY_STATUS, &battery.wait, sizeof(battery.wait),
                        &battery.answer, sizeof(battery.answer), &returned, &battery.overlapped)) {
        return true;
    }
    battery.pending = GetLastError() == ERROR_IO_PENDING;
    return false;
}

// Takes every wait that ended, with a change or with an error (a battery
// removed, a new tag): each is sent again on the next wait. True when any
// had.
bool take_finished(Source& source)
{
    bool any = false;
    for (int i = 0; i < source.count; ++i) {
        Battery& battery = source.batteries[i];
        DWORD returned = 0;
        if (battery.pending && (GetOverlappedResult(battery.waiting_device, &battery.overlapped, &returned, FALSE) ||
                                GetLastError() != ERROR_IO_INCOMPLETE)) {
            battery.pending = false;
            any = true;
        }
    }
    return any;
}

// Ends a pending wait and waits for the driver to let go of its buffers.
void cancel(Battery& battery)
{
    if (!battery.pending) return;
    DWORD returned = 0;
    CancelIoEx(battery.waiting_device, &battery.overlapped);
    GetOverlappedResult(battery.waiting_device, &battery.overlapped, &returned, TRUE);
    battery.pending = false;
}

}  // namespace

Source* open_source()
{
    auto* source = new (std::nothrow) Source;
    if (source == nullptr) return nullptr;
    source->finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    source->wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char paths[2][kBatteryPathBytes];
    int count = 0;
    if (source->finished == nullptr || source->wake == nullptr ||
        !first_battery_paths(paths[0], paths[1], count, PathWorkspace::stack)) {
        close_source(source);
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        Battery& battery = source->batteries[source->count];
        battery.device = open_device(paths[i], 0);
        battery.waiting_device = open_device(paths[i], FILE_FLAG_OVERLAPPED);
        if (battery.device == INVALID_HANDLE_VALUE || battery.waiting_device == INVALID_HANDLE_VALUE) {
            close_device(battery.device);
            close_device(battery.waiting_device);
            continue;
        }
        ++source->count;
    }
    return source;
}

void close_source(Source* source)
{
    if (source == nullptr) return;
    for (int i = 0; i < source->count; ++i) {
        cancel(source->batteries[i]);
        close_device(source->batteries[i].device);
        close_device(source->batteries[i].waiting_device);
    }
    if (source->finished != nullptr) CloseHandle(source->finished);
    if (source->wake != nullptr) CloseHandle(source->wake);
    delete source;
}

Signal wait_source(Source& source, int timeout_ms)
{
    // Cleared first, then every wait that ended is taken and the rest are
    // sent: one that ends from here on sets it again, so none is missed.
    ResetEvent(source.finished);
    bool ended = take_finished(source);
    for (int i = 0; i < source.count; ++i) {
        if (!source.batteries[i].pending) ended = arm(source, source.batteries[i]) || ended;
    }
    if (ended) return Signal::activity;
    const HANDLE handles[2] = {source.wake, source.finished};
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    if (result == WAIT_OBJECT_0) return Signal::woken;
    if (result == WAIT_TIMEOUT) return Signal::timed_out;
    if (result != WAIT_OBJECT_0 + 1) return Signal::failed;
    return take_finished(source) ? Signal::activity : Signal::ignored;
}

void wake_source(Source& source) { SetEvent(source.wake); }

std::intptr_t ready_object(Source& source) { return reinterpret_cast<std::intptr_t>(source.finished); }

// The battery class answers a status request from the battery itself.
std::uint64_t settle_ms(const Source&) { return 0; }

// Windows has no fork.
bool opened_here(const Source&) { return true; }

std::uint64_t monotonic_ms() { return GetTickCount64(); }

}  // namespace pelmora::watch

extern "C" void* PELMORA_CALL PelmoraGetWatchHandle(PelmoraWatch* watch)
{
    const pelmora::watch::HeldSource held(watch);
    return held.get() == nullptr ? nullptr : reinterpret_cast<void*>(pelmora::watch::ready_object(*held.get()));
}
