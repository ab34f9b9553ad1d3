// COM and WMI, as far as the library's firmware call needs them. Linux gives
// programs no way to run the firmware's ACPI-WMI methods, so the battery
// control class exists only when a test installs a provider for it.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "layer.h"

namespace layer {
namespace {

const IID kIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const CLSID kWbemLocatorClass = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID kIWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID kIWbemServices = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
const IID kIWbemClassObject = {0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
constexpr CIMTYPE CIM_UINT32 = 19;
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110U);

int live_objects = 0;
int live_bstrs = 0;
int over_releases = 0;

thread_local int thread_inits = 0;
thread_local DWORD thread_model = 0;
bool security_set = false;

bool same_text(const wchar_t* a, const wchar_t* b)
{
    if (a == nullptr || b == nullptr) return false;
    for (; *a && *b; ++a, ++b) {
        if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) return false;
    }
    return *a == *b;
}

// Lets an object of any interface be freed through one pointer type.
struct Tracked {
    virtual ~Tracked() = default;
};

#if defined(PELMORA_LAYER_TEST_CONTROLS)
// Objects whose count fell to zero stay allocated until the test controls
// reset, so a further Release is counted rather than touching freed memory.
// Never destroyed, like the layer's other records.
std::vector<Tracked*>& released_objects()
{
    static auto* objects = new std::vector<Tracked*>;
    return *objects;
}
#endif

// Reference counting shared by every object this layer hands out.
template <typename Interface>
class Counted : public Interface, public Tracked {
public:
    explicit Counted(const IID& iid) : iid_(iid) { ++live_objects; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override
    {
        std::uint32_t code;
        if (fail_this_call(Call::QueryInterface, code)) return static_cast<HRESULT>(code);
        if (ppvObject == nullptr) return E_POINTER;
        if (!(riid == iid_) && !(riid == kIUnknown)) {
            *ppvObject = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *ppvObject = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        std::uint32_t code;
        fail_this_call(Call::AddRef, code);
        return ++refs_;
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        std::uint32_t code;
        fail_this_call(Call::Release, code);
        if (refs_ == 0) {
            ++over_releases;
            return 0;
        }
        if (--refs_ > 0) return refs_;
        --live_objects;
#if defined(PELMORA_LAYER_TEST_CONTROLS)
        try {
            released_objects().push_back(static_cast<Tracked*>(this));
            return 0;
        } catch (...) {
        }
#endif
        delete this;
        return 0;
    }

private:
    IID iid_;
    ULONG refs_ = 1;
};

void copy_variant(VARIANT& to, const VARIANT& from)
{
    to = from;
    if (from.vt == VT_BSTR) to.bstrVal = SysAllocString(from.bstrVal);
}

// A method's parameter object: named integer properties.
class Parameters final : public Counted<IWbemClassObject> {
public:
    explicit Parameters(std::vector<std::wstring> names) : Counted(kIWbemClassObject)
    {
        for (std::wstring& name : names) {
            VARIANT empty;
            VariantInit(&empty);
            empty.vt = VT_NULL;
            properties_.push_back({std::move(name), empty});
        }
    }
    ~Parameters() override
    {
        for (Property& property : properties_) VariantClear(&property.value);
    }

    HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override
    {
        std::uint32_t code;
        if (fail_this_call(Call::Get, code)) return static_cast<HRESULT>(code);
        if (wszName == nullptr) return WBEM_E_INVALID_PARAMETER;
        Property* property = find(wszName);
        if (property == nullptr) return WBEM_E_NOT_FOUND;
        if (pVal != nullptr) copy_variant(*pVal, property->value);
        if (pType != nullptr) *pType = CIM_UINT32;
        if (plFlavor != nullptr) *plFlavor = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE Type) override
    {
        std::uint32_t code;
        if (fail_this_call(Call::Put, code)) return static_cast<HRESULT>(code);
        if (wszName == nullptr || pVal == nullptr) return WBEM_E_INVALID_PARAMETER;
        Property* property = find(wszName);
        if (property == nullptr) return WBEM_E_NOT_FOUND;
        const bool integer = pVal->vt == VT_I4 || pVal->vt == VT_UI4 || pVal->vt == VT_I2 || pVal->vt == VT_UI1;
        if (!integer || (Type != 0 && Type != CIM_UINT32)) return WBEM_E_TYPE_MISMATCH;
        VariantClear(&property->value);
        copy_variant(property->value, *pVal);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**) override
    {
        std::uint32_t code;
        if (fail_this_call(Call::GetMethod, code)) return static_cast<HRESULT>(code);
        return WBEM_E_NOT_FOUND;
    }

    bool integer(const wchar_t* name, LONG& value)
    {
        Property* property = find(name);
        if (property == nullptr || property->value.vt == VT_NULL || property->value.vt == VT_EMPTY) return false;
        value = property->value.lVal;
        return true;
    }
    void set(const wchar_t* name, const VARIANT& value)
    {
        if (Property* property = find(name)) {
            VariantClear(&property->value);
            copy_variant(property->value, value);
        }
    }

private:
    struct Property {
        std::wstring name;
        VARIANT value;
    };
    Property* find(const wchar_t* name)
    {
        for (Property& property : properties_) {
            if (same_text(property.name.c_str(), name)) return &property;
        }
        return nullptr;
    }
    std::vector<Property> properties_;
};

const wchar_t kMethod[] = L"GetBattInfoInterface";

// The battery control class itself: one method.
class BatteryControlClass final : public Counted<IWbemClassObject> {
public:
    BatteryControlClass() : Counted(kIWbemClassObject) {}
    HRESULT STDMETHODCALLTYPE Get(LPCWSTR, LONG, VARIANT*, CIMTYPE*, LONG*) override
    {
        std::uint32_t code;
        if (fail_this_call(Call::Get, code)) return static_cast<HRESULT>(code);
        return WBEM_E_NOT_FOUND;
    }
    HRESULT STDMETHODCALLTYPE Put(LPCWSTR, LONG, VARIANT*, CIMTYPE) override
    {
        std::uint32_t code;
        if (fail_this_call(Call::Put, code)) return static_cast<HRESULT>(code);
        return WBEM_E_ACCESS_DENIED;
    }
    HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR wszName, LONG, IWbemClassObject** ppInSignature,
                                        IWbemClassObject** ppOutSignature) override
    {
        std::uint32_t code;
        if (fail_this_call(Call::GetMethod, code)) return static_cast<HRESULT>(code);
        if (!same_text(wszName, kMethod)) return WBEM_E_NOT_FOUND;
        try {
            if (ppInSignature != nullptr) *ppInSignature = new Parameters({L"uBatteryInfoIndex", L"uBatteryNo"});
            if (ppOutSignature != nullptr) *ppOutSignature = new Parameters({L"uReturn"});
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
};

#if defined(PELMORA_LAYER_TEST_CONTROLS)
FirmwareProvider& provider()
{
    static FirmwareProvider installed;
    return installed;
}
bool have_provider() { return static_cast<bool>(provider()); }
#else
bool have_provider() { return false; }
#endif

class Services final : public Counted<IWbemServices> {
public:
    Services() : Counted(kIWbemServices) {}
    HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, LONG, IWbemContext*, IWbemClassObject** ppObject,
                                        IWbemCallResult**) override
    {
        std::uint32_t code;
        if (fail_this_call(Call::GetObject, code)) return static_cast<HRESULT>(code);
        if (ppObject == nullptr) return WBEM_E_INVALID_PARAMETER;
        if (!have_provider() || !same_text(strObjectPath, L"BatteryControl")) return WBEM_E_NOT_FOUND;
        try {
            *ppObject = new BatteryControlClass;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG, IWbemContext*,
                                         IWbemClassObject* pInParams, IWbemClassObject** ppOutParams,
                                         IWbemCallResult**) override
    {
        std::uint32_t code;
        if (fail_this_call(Call::ExecMethod, code)) return static_cast<HRESULT>(code);
        if (!have_provider()) return WBEM_E_NOT_FOUND;
        if (!same_text(strObjectPath, L"BatteryControl.InstanceName=\"ACPI\\\\pnp0c14\\\\0_0\"")) {
            return WBEM_E_INVALID_OBJECT_PATH;
        }
        if (!same_text(strMethodName, kMethod)) return WBEM_E_INVALID_METHOD;
        auto* in = dynamic_cast<Parameters*>(pInParams);
        LONG battery_no = 0, index = 0;
        if (in == nullptr || !in->integer(L"uBatteryNo", battery_no) || !in->integer(L"uBatteryInfoIndex", index)) {
            return WBEM_E_INVALID_PARAMETER;
        }
#if defined(PELMORA_LAYER_TEST_CONTROLS)
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = provider()(battery_no, index, result);
        if (FAILED(hr) || hr == S_FALSE || ppOutParams == nullptr) {
            VariantClear(&result);
            return hr == S_FALSE ? S_OK : hr;
        }
        try {
            auto* out = new Parameters({L"uReturn"});
            out->set(L"uReturn", result);
            *ppOutParams = out;
        } catch (...) {
            VariantClear(&result);
            return E_OUTOFMEMORY;
        }
        VariantClear(&result);
        return S_OK;
#else
        (void)ppOutParams;
        return WBEM_E_NOT_FOUND;
#endif
    }
};

class Locator final : public Counted<IWbemLocator> {
public:
    Locator() : Counted(kIWbemLocator) {}
    HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR, const BSTR, const BSTR, LONG,
                                            const BSTR, IWbemContext*, IWbemServices** ppNamespace) override
    {
        std::uint32_t code;
        if (fail_this_call(Call::ConnectServer, code)) return static_cast<HRESULT>(code);
        if (strNetworkResource == nullptr || ppNamespace == nullptr) return WBEM_E_INVALID_PARAMETER;
        if (!same_text(strNetworkResource, L"root\\wmi")) return WBEM_E_INVALID_NAMESPACE;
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

#if defined(PELMORA_LAYER_TEST_CONTROLS)
void install_battery_control(FirmwareProvider answer) { provider() = std::move(answer); }

void reset_com()
{
    for (Tracked* object : released_objects()) delete object;
    released_objects().clear();
    provider() = nullptr;
    thread_inits = 0;
    thread_model = 0;
    security_set = false;
    live_objects = 0;
    live_bstrs = 0;
    over_releases = 0;
}
#endif

}  // namespace layer

using namespace layer;

extern "C" HRESULT WINAPI CoInitializeEx(LPVOID, DWORD dwCoInit)
{
    std::uint32_t code;
    if (fail_this_call(Call::CoInitializeEx, code)) return static_cast<HRESULT>(code);
    const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    if (thread_inits > 0 && model != thread_model) return RPC_E_CHANGED_MODE;
    thread_model = model;
    return thread_inits++ == 0 ? S_OK : S_FALSE;
}

extern "C" void WINAPI CoUninitialize()
{
    std::uint32_t code;
    if (fail_this_call(Call::CoUninitialize, code)) return;
    if (thread_inits > 0) --thread_inits;
}

extern "C" HRESULT WINAPI CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD,
                                               DWORD, void*, DWORD, void*)
{
    std::uint32_t code;
    if (fail_this_call(Call::CoInitializeSecurity, code)) return static_cast<HRESULT>(code);
    if (thread_inits == 0) return CO_E_NOTINITIALIZED;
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
    if (thread_inits == 0) return CO_E_NOTINITIALIZED;
    if (!(rclsid == kWbemLocatorClass)) return REGDB_E_CLASSNOTREG;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    if (!(riid == kIWbemLocator) && !(riid == kIUnknown)) return E_NOINTERFACE;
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
    return pProxy == nullptr ? E_INVALIDARG : S_OK;
}

// A BSTR is preceded by its length in bytes, as on Windows.
extern "C" BSTR WINAPI SysAllocString(const OLECHAR* psz)
{
    std::uint32_t code;
    if (fail_this_call(Call::SysAllocString, code) || psz == nullptr) return nullptr;
    const std::size_t length = std::wcslen(psz);
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(std::uint32_t) + (length + 1) * sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    const std::uint32_t bytes = static_cast<std::uint32_t>(length * sizeof(OLECHAR));
    std::memcpy(block, &bytes, sizeof(bytes));
    auto* text = reinterpret_cast<BSTR>(block + sizeof(std::uint32_t));
    std::memcpy(text, psz, (length + 1) * sizeof(OLECHAR));
    ++live_bstrs;
    return text;
}

extern "C" void WINAPI SysFreeString(BSTR bstrString)
{
    std::uint32_t code;
    fail_this_call(Call::SysFreeString, code);
    if (bstrString == nullptr) return;
    --live_bstrs;
    std::free(reinterpret_cast<unsigned char*>(bstrString) - sizeof(std::uint32_t));
}

extern "C" void WINAPI VariantInit(VARIANT* pvarg)
{
    std::uint32_t code;
    fail_this_call(Call::VariantInit, code);
    if (pvarg == nullptr) return;
    std::memset(pvarg, 0, sizeof(*pvarg));
    pvarg->vt = VT_EMPTY;
}

extern "C" HRESULT WINAPI VariantClear(VARIANT* pvarg)
{
    std::uint32_t code;
    if (fail_this_call(Call::VariantClear, code)) return static_cast<HRESULT>(code);
    if (pvarg == nullptr) return E_INVALIDARG;
    if (pvarg->vt == VT_BSTR) SysFreeString(pvarg->bstrVal);
    std::memset(pvarg, 0, sizeof(*pvarg));
    pvarg->vt = VT_EMPTY;
    return S_OK;
}
