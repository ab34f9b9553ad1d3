// The battery object, its handle bookkeeping, the shared instance and
// ReleasePelmora.
#include "frame/frame.h"
#include "firmware/firmware.h"

#include <new>
#include <vector>

CPelmora* g_pPelmora = nullptr;

namespace pelmora {
namespace {

// A device handle this library opened, the private duplicate that lets it
// prove later that the handle still refers to the same device, and the
// number of live objects holding it.
struct Holding {
    HANDLE handle;
    HANDLE duplicate;
    int holders;
};

// Objects on different threads share this list, so it has its lock, held
// only while the list is read or changed: never while a handle is
// duplicated, compared or closed. It holds at most a few entries per live
// object. Built on first use and never destroyed: a host's static CPelmora,
// or a ReleasePelmora run by atexit, may still need it after this library's
// own statics would have been torn down.
struct Holdings {
    Lock lock;
    std::vector<Holding> list;
};
Holdings& holdings()
{
    static auto* known = new Holdings;
    return *known;
}

// Callers hold the lock.
Holding* find_holding(HANDLE h)
{
    for (Holding& holding : holdings().list) {
        if (holding.handle == h) return &holding;
    }
    return nullptr;
}

// One more holder when the handle is recorded.
bool count_holder(HANDLE h)
{
    std::lock_guard<Lock> guard(holdings().lock);
    Holding* holding = find_holding(h);
    if (holding != nullptr) ++holding->holders;
    return holding != nullptr;
}

}  // namespace

bool adopt_handle(HANDLE h)
{
    if (h == INVALID_HANDLE_VALUE) return true;
    if (count_holder(h)) return true;
    // The handle sits in public fields, so a host may close it and see the
    // value reused for one of its own files; the duplicate is how the last
    // holder tells (close_if_still_ours). Without one the handle could never
    // be closed safely, so it is not kept.
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return false;
    }
    bool recorded = false;
    try {
        std::lock_guard<Lock> guard(holdings().lock);
        // Another thread may have recorded the same handle meanwhile.
        if (Holding* holding = find_holding(h)) {
            ++holding->holders;
        } else {
            holdings().list.push_back(Holding{h, duplicate, 1});
            recorded = true;
        }
    } catch (...) {
        CloseHandle(duplicate);
        return false;
    }
    if (!recorded) CloseHandle(duplicate);
    return true;
}

void retain_handle(HANDLE h)
{
    // Only handles this library opened are counted; a value a host wrote into
    // a field itself stays the host's to close.
    count_holder(h);
}

namespace {

// Closes the handle only while it still refers to the device its duplicate
// does: a host that closed it itself may have the value back for a file of
// its own. Where the system cannot compare, the handle is left open, as a
// host written for objects that never close their handles expects.
void close_if_still_ours(const Holding& holding)
{
    const CompareObjectHandlesFunction compare = find_compare_object_handles();
    if (compare != nullptr && compare(holding.handle, holding.duplicate)) CloseHandle(holding.handle);
    CloseHandle(holding.duplicate);
}

}  // namespace

void drop_handle(HANDLE h)
{
    Holding last;
    {
        std::lock_guard<Lock> guard(holdings().lock);
        Holding* holding = find_holding(h);
        if (holding == nullptr) return;
        if (--holding->holders > 0) return;
        last = *holding;
        std::vector<Holding>& list = holdings().list;
        *holding = list.back();
        list.pop_back();
    }
    close_if_still_ours(last);
}

void replace_handle(void*& field, HANDLE h)
{
    HANDLE old = field;
    field = h;
    drop_handle(old);
}

HANDLE select_battery(const CPelmora& battery, int nBattery)
{
    return nBattery == 2 ? battery.m_hBattery2 : battery.m_hBattery1;
}

CPelmora* shared_instance()
{
    if (g_pPelmora == nullptr) g_pPelmora = new (std::nothrow) CPelmora;
    return g_pPelmora;
}

}  // namespace pelmora

CPelmora::CPelmora()
    : m_hBattery1(INVALID_HANDLE_VALUE),
      m_hBattery2(INVALID_HANDLE_VALUE),
      m_nBatteryCount(0),
      m_bOnly2ndBatt(false)
{
    OutputDebugStringA("new CPelmora");
}

CPelmora::CPelmora(const CPelmora& other)
    : m_hBattery1(other.m_hBattery1),
      m_hBattery2(other.m_hBattery2),
      m_nBatteryCount(other.m_nBatteryCount),
      m_bOnly2ndBatt(other.m_bOnly2ndBatt)
{
    pelmora::retain_handle(m_hBattery1);
    pelmora::retain_handle(m_hBattery2);
    // Every object's life shows as one "new" and one "delete", copies too.
    OutputDebugStringA("new CPelmora");
}

CPelmora::~CPelmora()
{
    OutputDebugStringA("delete CPelmora");
    pelmora::drop_handle(m_hBattery1);
    pelmora::drop_handle(m_hBattery2);
}

CPelmora& CPelmora::operator=(const CPelmora& other)
{
    // Hold the new values before dropping the old, so self-assignment and
    // objects sharing a handle keep it open.
    pelmora::retain_handle(other.m_hBattery1);
    pelmora::replace_handle(m_hBattery1, other.m_hBattery1);
    pelmora::retain_handle(other.m_hBattery2);
    pelmora::replace_handle(m_hBattery2, other.m_hBattery2);
    m_nBatteryCount = other.m_nBatteryCount;
    m_bOnly2ndBatt = other.m_bOnly2ndBatt;
    return *this;
}

extern "C" void PELMORA_CALL ReleasePelmora(void)
{
    UninitWMI();
    if (g_pPelmora != nullptr) {
        delete g_pPelmora;
        g_pPelmora = nullptr;
    }
}

// The build's version and the header's must be one: a host sizes its
// records by the header.
static_assert(PELMORA_VERSION_NUMBER / 10000 == PELMORA_VERSION_MAJOR &&
                  PELMORA_VERSION_NUMBER / 100 % 100 == PELMORA_VERSION_MINOR,
              "the project's version is the header's");

extern "C" unsigned int PELMORA_CALL PelmoraVersion(void)
{
    return PELMORA_VERSION_NUMBER;
}
