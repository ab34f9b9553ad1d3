// Reference counting shared by every COM object the layer hands out, and
// by the test build's firmware class (tests/support/battery_control.cpp).
#pragma once

#include <cstdint>

#include "layer.h"

namespace layer {

extern const IID kIUnknown;
extern const IID kIWbemClassObject;

// Case-insensitive comparison of two wide texts, as WMI compares names;
// false when either is null.
bool same_text(const wchar_t* a, const wchar_t* b);
// A copy of a VARIANT, its BSTR duplicated.
void copy_variant(VARIANT& to, const VARIANT& from);

// Live objects, and objects released more often than referenced.
void count_object(int change);
void count_extra_release();

// Lets an object of any interface be freed through one pointer type.
struct Tracked {
    virtual ~Tracked() = default;
};

template <typename Interface>
class Counted : public Interface, public Tracked {
public:
    explicit Counted(const IID& iid) : iid_(iid) { count_object(1); }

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
            count_extra_release();
            return 0;
        }
        if (--refs_ > 0) return refs_;
        count_object(-1);
        // The test build keeps released objects until it resets, so that a
        // further Release is counted rather than touching freed memory.
        if (!keep_released_object(this)) delete this;
        return 0;
    }

private:
    IID iid_;
    ULONG refs_ = 1;
};

}  // namespace layer
