// Stands in for <objbase.h>, <oleauto.h> and <wbemcli.h>: COM, VARIANTs and
// the WMI interfaces. Only what the library calls is declared, and each
// interface declares only the methods the library uses, in its own order:
// the interfaces are source-compatible with the real ones, not
// binary-compatible, which is all the library's sources need.
#pragma once

#include "windef.h"

// ---- COM and WMI -------------------------------------------------------------
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD RPC_C_AUTHN_WINNT = 10;
constexpr DWORD RPC_C_AUTHZ_NONE = 0;
constexpr DWORD EOAC_NONE = 0;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_UI1 = 17,
    VT_UI4 = 19,
    VT_I8 = 20
};

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        SHORT iVal;
        BYTE bVal;
        SHORT boolVal;
        BSTR bstrVal;
    };
};

// Each object counts its references and frees itself on the last Release.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IWbemContext;
struct IWbemCallResult;

// A class, a method's parameter object, or an instance.
struct IWbemClassObject : IUnknown {
    // A property's value (a copy). WBEM_E_NOT_FOUND for an unknown name,
    // WBEM_E_INVALID_PARAMETER for a null name.
    virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal,
                                          CIMTYPE* pType, LONG* plFlavor) = 0;
    // Sets a declared property. WBEM_E_NOT_FOUND for an unknown name,
    // WBEM_E_TYPE_MISMATCH for a value that is not an integer, WBEM_E_INVALID_PARAMETER
    // for null arguments.
    virtual HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal,
                                          CIMTYPE Type) = 0;
    // The input-parameter object of a method of this class. WBEM_E_NOT_FOUND
    // for an unknown method.
    virtual HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR wszName, LONG lFlags,
                                                IWbemClassObject** ppInSignature,
                                                IWbemClassObject** ppOutSignature) = 0;

protected:
    ~IWbemClassObject() = default;
};

// An open namespace ("root\wmi").
struct IWbemServices : IUnknown {
    // A class object. WBEM_E_NOT_FOUND for BatteryControl unless a provider is
    // installed (tests only), and for every other class.
    virtual HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, LONG lFlags,
                                                IWbemContext* pCtx, IWbemClassObject** ppObject,
                                                IWbemCallResult** ppCallResult) = 0;
    // Runs a method of an installed provider. WBEM_E_INVALID_OBJECT_PATH,
    // WBEM_E_INVALID_METHOD or WBEM_E_INVALID_PARAMETER for a call it cannot
    // place; otherwise the provider's own result.
    virtual HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath,
                                                 const BSTR strMethodName, LONG lFlags,
                                                 IWbemContext* pCtx,
                                                 IWbemClassObject* pInParams,
                                                 IWbemClassObject** ppOutParams,
                                                 IWbemCallResult** ppCallResult) = 0;

protected:
    ~IWbemServices() = default;
};

struct IWbemLocator : IUnknown {
    // Opens "root\wmi" (any letter case); WBEM_E_INVALID_NAMESPACE for any
    // other, WBEM_E_INVALID_PARAMETER for null arguments.
    virtual HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource,
                                                    const BSTR strUser, const BSTR strPassword,
                                                    const BSTR strLocale, LONG lSecurityFlags,
                                                    const BSTR strAuthority, IWbemContext* pCtx,
                                                    IWbemServices** ppNamespace) = 0;

protected:
    ~IWbemLocator() = default;
};

// Counted per thread: S_OK the first time, S_FALSE for a repeat with the same
// model, RPC_E_CHANGED_MODE (not counted) for the other model.
extern "C" HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// Undoes one counted CoInitializeEx of this thread; nothing when none is left.
extern "C" void WINAPI CoUninitialize();
// S_OK once per process, then RPC_E_TOO_LATE.
extern "C" HRESULT WINAPI CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                                               SOLE_AUTHENTICATION_SERVICE* asAuthSvc,
                                               void* pReserved1, DWORD dwAuthnLevel,
                                               DWORD dwImpLevel, void* pAuthList,
                                               DWORD dwCapabilities, void* pReserved3);
// A WMI locator for CLSID_WbemLocator and IID_IWbemLocator (or IUnknown).
// CO_E_NOTINITIALIZED on a thread without COM, REGDB_E_CLASSNOTREG for any
// other class, E_NOINTERFACE for another interface, E_POINTER for a null out.
extern "C" HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter,
                                           DWORD dwClsContext, REFIID riid, LPVOID* ppv);
// S_OK for a live object, E_INVALIDARG for null.
extern "C" HRESULT WINAPI CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc,
                                            DWORD dwAuthzSvc, OLECHAR* pServerPrincName,
                                            DWORD dwAuthnLevel, DWORD dwImpLevel,
                                            RPC_AUTH_IDENTITY_HANDLE pAuthInfo,
                                            DWORD dwCapabilities);
// A copy of a zero-terminated text; null for null or when memory runs out.
extern "C" BSTR WINAPI SysAllocString(const OLECHAR* psz);
// Frees a text from SysAllocString; null is ignored.
extern "C" void WINAPI SysFreeString(BSTR bstrString);
extern "C" void WINAPI VariantInit(VARIANT* pvarg);
// Frees a text the variant holds and makes it VT_EMPTY; E_INVALIDARG for null.
extern "C" HRESULT WINAPI VariantClear(VARIANT* pvarg);

// The WMI locator's class and interface.
extern const CLSID CLSID_WbemLocator;
extern const IID IID_IWbemLocator;
