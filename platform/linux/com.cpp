// COM and WMI, as far as the library's firmware call needs them. Linux gives
// programs no way to run the firmware's ACPI-WMI methods, so GetObject of the
// battery control class answers "not found", unless the test build supplies
// the class (tests/support/battery_control.cpp).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "com_object.h"

namespace layer {

// These two constants are shared through the extern declarations in com_object.h; without those a
// namespace-scope const would be private to this file.
const IID kIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kIWbemClassObject = {0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

namespace {

const IID kIWbemServices = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
// The value has its top bit set, so it is written unsigned and cast to the signed HRESULT, where
// it counts as a failure.
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110U);

// Counted from any thread: a host may make BSTRs and objects anywhere, even
// though the firmware connection keeps to the thread that opened it.
std::atomic<int> live_objects{0};
// Raised for each text SysAllocString returns and lowered for each non-null one freed, so it is
// back at zero when they balance.
std::atomic<int> live_bstrs{0};
std::atomic<int> over_releases{0};

// COM is initialized per thread, so each thread counts its own calls. The model below means
// something only while this count is above zero.
thread_local int thread_inits = 0;
thread_local DWORD thread_model = 0;
// One flag for the whole process, unlike the two above.
bool security_set = false;

}  // namespace

bool same_text(const wchar_t* a, const wchar_t* b)
{
    // Null matches nothing, not even another null.
    if (a == nullptr || b == nullptr) return false;
    for (; *a && *b; ++a, ++b) {
        if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) return false;
    }
    // The loop stops at the shorter text's end, so equal texts must both be at their zero here:
    // "abc" against "abcd" compares 0 with 'd' and fails.
    return *a == *b;
}

void count_object(int change) { live_objects += change; }
void count_extra_release() { ++over_releases; }

void copy_variant(VARIANT& to, const VARIANT& from)
{
    // The plain copy shares the BSTR pointer until the next line replaces it; otherwise clearing
    // both VARIANTs would free one text twice. The old content of `to` is overwritten and not
    // freed, so it must own nothing.
    to = from;
    if (from.vt == VT_BSTR) to.bstrVal = SysAllocString(from.bstrVal);
}

namespace {

class Services final : public Counted<IWbemServices> {
public:
    Services() : Counted(kIWbemServices) {}
    HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, LONG, IWbemContext*, IWbemClassObject** ppObject,
                                        IWbemCallResult**) override
    {
        std::uint32_t code;
        // When a call is made to fail, `code` holds the result to return, and the request has no
        // other effect.
        if (fail_this_call(Call::GetObject, code)) return static_cast<HRESULT>(code);
        if (ppObject == nullptr) return WBEM_E_INVALID_PARAMETER;
        if (!same_text(strObjectPath, L"BatteryControl")) return WBEM_E_NOT_FOUND;
        return open_battery_control(ppObject);
    }
    HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG, IWbemContext*,
                                         IWbemClassObject* pInParams, IWbemClassObject** ppOutParams,
                                         IWbemCallResult**) override
    {
        std::uint32_t code;
        if (fail_this_call(Call::ExecMethod, code)) return static_cast<HRESULT>(code);
        // The names and parameters go on as they came, with no checks added here.
        return run_battery_control(strObjectPath, strMethodName, pInParams, ppOutParams);
    }
};

class Locator final : public Counted<IWbemLocator> {
public:
    Locator() : Counted(IID_IWbemLocator) {}
    HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR, const BSTR, const BSTR, LONG,
                                            const BSTR, IWbemContext*, IWbemServices** ppNamespace) override
    {
        std::uint32_t code;
        if (fail_this_call(Call::ConnectServer, code)) return static_cast<HRESULT>(code);
        if (strNetworkResource == nullptr || ppNamespace == nullptr) return WBEM_E_INVALID_PARAMETER;
        // This is the one namespace served, in upper or lower case. The unnamed parameters, such
        // as user and password, are ignored.
        if (!same_text(strNetworkResource, L"root\\wmi")) return WBEM_E_INVALID_NAMESPACE;
        // No exception may cross a COM call. The new object starts with one reference, which
        // becomes the caller's to release.
        try {
            *ppNamespace = new Services;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
};

}  // namespace

int live_com_objects() { return live_objects; }
int live_texts() { return live_bstrs; }
int extra_releases() { return over_releases; }

// Sets the counters to zero but frees nothing, and resets the initialization count of the calling
// thread only. Whatever is released after this but made before it takes the counters below zero.
void reset_com()
{
    thread_inits = 0;
    thread_model = 0;
    security_set = false;
    live_objects = 0;
    live_bstrs = 0;
    over_releases = 0;
}

}  // namespace layer

const CLSID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

using namespace layer;

extern "C" HRESULT WINAPI CoInitializeEx(LPVOID, DWORD dwCoInit)
{
    std::uint32_t code;
    if (fail_this_call(Call::CoInitializeEx, code)) return static_cast<HRESULT>(code);
    // Only the apartment bit decides the model; COINIT_MULTITHREADED is zero, and other flags play
    // no part in the comparison.
    const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    // A refused call is not counted, so the caller must not match it with CoUninitialize.
    if (thread_inits > 0 && model != thread_model) return RPC_E_CHANGED_MODE;
    thread_model = model;
    // The count is tested before it grows: the first call gives S_OK, later ones S_FALSE. Both are
    // successes and both need a CoUninitialize.
    return thread_inits++ == 0 ? S_OK : S_FALSE;
}

extern "C" void WINAPI CoUninitialize()
{
    std::uint32_t code;
    if (fail_this_call(Call::CoUninitialize, code)) return;
    // Surplus calls are ignored, as a negative count would upset the tests for an initialized
    // thread.
    if (thread_inits > 0) --thread_inits;
}

extern "C" HRESULT WINAPI CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD,
                                               DWORD, void*, DWORD, void*)
{
    std::uint32_t code;
    if (fail_this_call(Call::CoInitializeSecurity, code)) return static_cast<HRESULT>(code);
    if (thread_inits == 0) return CO_E_NOTINITIALIZED;
    // The first success on any thread settles it for the process, until reset_com().
    if (security_set) return RPC_E_TOO_LATE;
    security_set = true;
    return S_OK;
}

extern "C" HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD, REFIID riid, LPVOID* ppv)
{
    std::uint32_t code;
    if (fail_this_call(Call::CoCreateInstance, code)) return static_cast<HRESULT>(code);
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // The result was set to null just above, so each failure from here on leaves the caller a null
    // pointer.
    if (thread_inits == 0) return CO_E_NOTINITIALIZED;
    if (!(rclsid == CLSID_WbemLocator)) return REGDB_E_CLASSNOTREG;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    if (!(riid == IID_IWbemLocator) && !(riid == kIUnknown)) return E_NOINTERFACE;
    // The cast matters: a Locator also has the Tracked base, and a void pointer keeps no type, so
    // it must hold the address of the interface part.
    try {
        *ppv = static_cast<IWbemLocator*>(new Locator);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

extern "C" HRESULT WINAPI CoSetProxyBlanket(IUnknown* pProxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD,
                                            RPC_AUTH_IDENTITY_HANDLE, DWORD)
{
    std::uint32_t code;
    if (fail_this_call(Call::CoSetProxyBlanket, code)) return static_cast<HRESULT>(code);
    // There is no proxy to configure, so only a null one is refused.
    return pProxy == nullptr ? E_INVALIDARG : S_OK;
}

// A BSTR is preceded by its length in bytes, as on Windows.
extern "C" BSTR WINAPI SysAllocString(const OLECHAR* psz)
{
    std::uint32_t code;
    if (fail_this_call(Call::SysAllocString, code) || psz == nullptr) return nullptr;
    // With the four-byte wchar_t of Linux, L"abc" takes 4 + (3 + 1) * 4 = 20 bytes and stores a
    // length of 12: the zero has room but is not counted.
    const std::size_t length = std::wcslen(psz);
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(std::uint32_t) + (length + 1) * sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    const std::uint32_t bytes = static_cast<std::uint32_t>(length * sizeof(OLECHAR));
    std::memcpy(block, &bytes, sizeof(bytes));
    // The caller gets the address after the length, which free() would not accept; only
    // SysFreeString may release it.
    auto* text = reinterpret_cast<BSTR>(block + sizeof(std::uint32_t));
    std::memcpy(text, psz, (length + 1) * sizeof(OLECHAR));
    ++live_bstrs;
    return text;
}

extern "C" void WINAPI SysFreeString(BSTR bstrString)
{
    std::uint32_t code;
    // The outcome is ignored: a void function cannot report a failure, so the text is freed either
    // way.
    fail_this_call(Call::SysFreeString, code);
    if (bstrString == nullptr) return;
    --live_bstrs;
    std::free(reinterpret_cast<unsigned char*>(bstrString) - sizeof(std::uint32_t));
}

extern "C" void WINAPI VariantInit(VARIANT* pvarg)
{
    std::uint32_t code;
    fail_this_call(Call::VariantInit, code);
    // Nothing is freed here, so a VARIANT that still owns a text must go through VariantClear
    // instead.
    if (pvarg == nullptr) return;
    std::memset(pvarg, 0, sizeof(*pvarg));
    pvarg->vt = VT_EMPTY;
}

extern "C" HRESULT WINAPI VariantClear(VARIANT* pvarg)
{
    std::uint32_t code;
    // A call made to fail returns before anything is freed, and the VARIANT keeps its content.
    if (fail_this_call(Call::VariantClear, code)) return static_cast<HRESULT>(code);
    if (pvarg == nullptr) return E_INVALIDARG;
    // Only a text is released; other types are just zeroed. The zeroing also makes a second clear
    // harmless, as the freed pointer is gone.
    if (pvarg->vt == VT_BSTR) SysFreeString(pvarg->bstrVal);
    std::memset(pvarg, 0, sizeof(*pvarg));
    pvarg->vt = VT_EMPTY;
    return S_OK;
}
