// The BatteryControl class the test build supplies in place of the
// firmware's: its one method answers with what a test installed.
#include "battery_control.h"

#include <string>
#include <vector>

#include "com_object.h"

namespace layer {
namespace {

constexpr CIMTYPE CIM_UINT32 = 19;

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

// Objects whose count fell to zero, kept until the reset (never destroyed,
// like the layer's own records).
std::vector<Tracked*>& released_objects()
{
    static auto* objects = new std::vector<Tracked*>;
    return *objects;
}

layer_test::FirmwareProvider& provider()
{
    static auto* installed = new layer_test::FirmwareProvider;
    return *installed;
}

}  // namespace

bool keep_released_object(Tracked* object)
{
    try {
        released_objects().push_back(object);
        return true;
    } catch (...) {
        return false;
    }
}

HRESULT open_battery_control(IWbemClassObject** object)
{
    if (!provider()) return WBEM_E_NOT_FOUND;
    try {
        *object = new BatteryControlClass;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT run_battery_control(const BSTR path, const BSTR method, IWbemClassObject* in_params, IWbemClassObject** out_params)
{
    if (!provider()) return WBEM_E_NOT_FOUND;
    if (!same_text(path, L"BatteryControl.InstanceName=\"ACPI\\\\pnp0c14\\\\0_0\"")) return WBEM_E_INVALID_OBJECT_PATH;
    if (!same_text(method, kMethod)) return WBEM_E_INVALID_METHOD;
    auto* in = dynamic_cast<Parameters*>(in_params);
    LONG battery_no = 0, index = 0;
    if (in == nullptr || !in->integer(L"uBatteryNo", battery_no) || !in->integer(L"uBatteryInfoIndex", index)) {
        return WBEM_E_INVALID_PARAMETER;
    }
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = provider()(battery_no, index, result);
    if (FAILED(hr) || hr == S_FALSE || out_params == nullptr) {
        VariantClear(&result);
        return hr == S_FALSE ? S_OK : hr;
    }
    try {
        auto* out = new Parameters({L"uReturn"});
        out->set(L"uReturn", result);
        *out_params = out;
    } catch (...) {
        VariantClear(&result);
        return E_OUTOFMEMORY;
    }
    VariantClear(&result);
    return S_OK;
}

}  // namespace layer

namespace layer_test {

void install_battery_control(FirmwareProvider answer) { layer::provider() = std::move(answer); }

void forget_battery_control()
{
    layer::provider() = nullptr;
    for (layer::Tracked* object : layer::released_objects()) delete object;
    layer::released_objects().clear();
}

}  // namespace layer_test
