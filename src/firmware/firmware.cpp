// The firmware's battery design item, through its WMI battery-control class.
#include "firmware/firmware.h"

#include "frame/frame.h"

namespace {

// The WMI connection record, opened by the first firmware call and kept
// until ReleasePelmora; only this file reads it.
IWbemLocator* g_pWbemLocator = nullptr;
IWbemServices* g_pWbemServices = nullptr;
// True only while both pointers above hold an open connection; InitWMI sets the pointers before
// the flag, and UninitWMI clears all three.
bool g_bWMIInitialized = false;
// Successful CoInitializeEx calls this library made for the open connection,
// so that closing it undoes exactly those and never the host's own.
int g_nComInitCount = 0;

const OLECHAR kNamespace[] = L"root\\wmi";
const OLECHAR kClass[] = L"BatteryControl";
const OLECHAR kMethod[] = L"GetBattInfoInterface";
// C++ escaping leaves two backslashes at each separator, and the WMI path syntax halves them again
// inside the quotes, so the instance named is ACPI\pnp0c14\0_0.
const OLECHAR kObjectPath[] = L"BatteryControl.InstanceName=\"ACPI\\\\pnp0c14\\\\0_0\"";

// WMI takes its names as BSTRs, which carry a length the service may read;
// a plain literal has none.
class Text {
public:
    // SysAllocString returns null when memory runs out, so callers test ok() before passing get()
    // on; freeing a null BSTR does nothing.
    explicit Text(const OLECHAR* text) : bstr_(SysAllocString(text)) {}
    ~Text() { SysFreeString(bstr_); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    BSTR get() const { return bstr_; }
    bool ok() const { return bstr_ != nullptr; }

private:
    BSTR bstr_;
};

// Releases an interface when its scope ends, on every path, unless it was
// handed over with release().
template <typename T>
class Held {
public:
    Held() = default;
    ~Held() { reset(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // Gives the address for a call to fill in. It does not release a pointer already held, so use
    // it only while the holder is empty.
    T** out() { return &p_; }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    void reset()
    {
        if (p_ != nullptr) p_->Release();
        p_ = nullptr;
    }
    // Gives up ownership without calling Release: the caller now owns the reference, and the
    // destructor finds null and does nothing.
    T* release()
    {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};

// The three call variants hold integers, but a provider may answer with a
// text; clearing them on every path frees it.
struct Variants {
    VARIANT index;
    VARIANT battery;
    VARIANT result;
    Variants()
    {
        // VariantClear reads the type field to decide what to free, so each variant must be
        // initialised before the destructor can run.
        VariantInit(&index);
        VariantInit(&battery);
        VariantInit(&result);
    }
    ~Variants()
    {
        VariantClear(&index);
        VariantClear(&battery);
        VariantClear(&result);
    }
    Variants(const Variants&) = delete;
    Variants& operator=(const Variants&) = delete;
};

// Sets up COM, then the locator, then the services connection, and publishes the globals only at
// the end. COM setup results are logged but do not stop the attempt; a failure to create the
// locator, connect or set the proxy's security does.
bool InitWMI()
{
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (init == S_OK) {
        OutputDebugStringA("CoInitializeEx() successfully\n");
    } else if (init == S_FALSE) {
        OutputDebugStringA("CoInitializeEx() already called\n");
    } else {
        OutputDebugStringA("InitWMI() => CoInitializeEx() error\n");
    }
    // S_FALSE also counts as success and needs its own CoUninitialize. Each attempt can add one:
    // two that fail after this point and a third that succeeds leave 3 for UninitWMI to undo.
    if (SUCCEEDED(init)) ++g_nComInitCount;

    // Process-wide security can be set only once, so a host that uses COM may have settled it
    // already; RPC_E_TOO_LATE reports that and the connection goes ahead with the existing
    // settings.
    const HRESULT security =
        CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (security == RPC_E_TOO_LATE) {
        OutputDebugStringA("CoInitializeSecurity() CoInitializeSecurity has already been called.\n");
    } else if (security == S_OK) {
        OutputDebugStringA("CoInitializeSecurity() successfully\n");
    } else {
        OutputDebugStringA("InitWMI() => CoInitializeSecurity() error!\n");
    }

    // Both interfaces are released on a failure, the services first, and
    // become the connection record only once the connection is open.
    Held<IWbemLocator> locator;
    Held<IWbemServices> services;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<LPVOID*>(locator.out()));
    if (FAILED(hr)) {
        *locator.out() = nullptr;  // a failed call may leave anything there
        OutputDebugStringA("CoCreateInstance() failed\n");
        return false;
    }

    {
        // Without its name the service would open its default namespace.
        const Text name(kNamespace);
        hr = name.ok() ? locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                                services.out())
                       : E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        *services.out() = nullptr;
        OutputDebugStringA("ConnectServer() failed\n");
        return false;
    }

    // Calls through the services proxy carry the caller's identity at impersonation level, so this
    // must come before the first GetObject or ExecMethod.
    hr = CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) {
        OutputDebugStringA("CoSetProxyBlanket() failed for wmi\n");
        return false;
    }

    OutputDebugStringA("InitWMI() successfully\n");
    // The references move to the globals here, after the last step that can fail, so the holders'
    // destructors release nothing on success.
    g_pWbemLocator = locator.release();
    g_pWbemServices = services.release();
    g_bWMIInitialized = true;
    return true;
}

// Fetches the class, fills the method's input object with the two numbers, runs the method on the
// fixed instance and reads uReturn. It needs an open connection, and each failure is logged and
// returns -1.
int call_firmware(int nBatteryNo, int nInfoIndex)
{
    // Declared before the interface holders, so it is destroyed after them on every return.
    Variants values;
    values.index.vt = VT_I4;
    values.index.lVal = nInfoIndex;
    values.battery.vt = VT_I4;
    values.battery.lVal = nBatteryNo;

    Held<IWbemClassObject> class_object;
    {
        const Text name(kClass);
        const HRESULT hr = name.ok() ? g_pWbemServices->GetObject(name.get(), 0, nullptr,
                                                                  class_object.out(), nullptr)
                                     : E_OUTOFMEMORY;
        if (FAILED(hr)) {
            OutputDebugStringA("GetObject() failed\n");
            return -1;
        }
    }

    Held<IWbemClassObject> in_params;
    // GetMethod, Put and Get take plain wide strings, so literals serve here; GetObject and
    // ExecMethod take BSTRs and need Text.
    if (FAILED(class_object->GetMethod(kMethod, 0, in_params.out(), nullptr))) {
        OutputDebugStringA("GetMethod() failed\n");
        return -1;
    }
    if (FAILED(in_params->Put(L"uBatteryInfoIndex", 0, &values.index, 0))) {
        OutputDebugStringA("Put() failed\n");
        return -1;
    }
    if (FAILED(in_params->Put(L"uBatteryNo", 0, &values.battery, 0))) {
        OutputDebugStringA("Put() argument2 failed\n");
        return -1;
    }

    Held<IWbemClassObject> out_params;
    {
        const Text path(kObjectPath);
        const Text method(kMethod);
        const HRESULT hr = path.ok() && method.ok()
                               ? g_pWbemServices->ExecMethod(path.get(), method.get(), 0, nullptr,
                                                             in_params.get(), out_params.out(), nullptr)
                               : E_OUTOFMEMORY;
        if (FAILED(hr)) {
            char text[260] = {};
            // The message and eight hex digits at most fit well within the 260 bytes.
            wsprintfA(text, "ExecMethod() failed with error %X\n", static_cast<unsigned int>(hr));
            OutputDebugStringA(text);
            return -1;
        }
    }

    // A call that gave no output object, or an output without a value, has
    // no result to read.
    const bool got = out_params.get() != nullptr &&
                     SUCCEEDED(out_params->Get(L"uReturn", 0, &values.result, nullptr, nullptr)) &&
                     values.result.vt != VT_EMPTY && values.result.vt != VT_NULL;
    class_object.reset();
    out_params.reset();
    in_params.reset();
    if (!got) {
        OutputDebugStringA("Get() failed\n");
        return -1;
    }
    return static_cast<int>(values.result.lVal);
}

}  // namespace

extern "C" int PELMORA_CALL GetBatteryDesignInfo(int nBatteryNo, int nInfoIndex)
{
    // The first call opens the connection and later ones reuse it. After a failure the flag stays
    // false, so the next call tries again.
    if (!g_bWMIInitialized) g_bWMIInitialized = InitWMI();
    if (!g_bWMIInitialized) return -1;
    return call_firmware(nBatteryNo, nInfoIndex);
}

void UninitWMI()
{
    if (!g_bWMIInitialized) return;
    // Both interfaces must be released before CoUninitialize, which may unload the COM libraries
    // their code lives in.
    if (g_pWbemServices != nullptr) g_pWbemServices->Release();
    if (g_pWbemLocator != nullptr) g_pWbemLocator->Release();
    g_pWbemServices = nullptr;
    g_pWbemLocator = nullptr;
    // One CoUninitialize for each counted success; the loop ends with the count at 0, ready for a
    // later reopening.
    for (; g_nComInitCount > 0; --g_nComInitCount) CoUninitialize();
    // With the flag down, a second call returns at once and the next GetBatteryDesignInfo connects
    // afresh.
    g_bWMIInitialized = false;
    OutputDebugStringA("UninitWMI()");
}
