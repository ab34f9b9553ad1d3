// The Win32 calls Pelmora makes, answered on Linux from the kernel's
// power-supply class (/sys/class/power_supply by default).
//
// Only what the library uses is declared, with the Win32 names, argument
// lists, widths and record layouts, so the library's sources compile
// unchanged here and against the Windows headers. Each call says what it
// answers and which GetLastError codes, NTSTATUS or HRESULT values it gives.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Types: Windows widths on every system ---------------------------------
using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using BOOLEAN = std::uint8_t;
using CHAR = char;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using INT = int;
using UINT = unsigned int;
using BOOL = int;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;
using HANDLE = void*;
using LPHANDLE = HANDLE*;
using HWND = void*;
using HDEVINFO = void*;
using HGLOBAL = void*;
using PVOID = void*;
using LPVOID = void*;
using LPCSTR = const char*;
using PCSTR = const char*;
using LPSTR = char*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
// COM text is wchar_t here, so L"..." literals work as on Windows; only this
// layer ever reads it.
using WCHAR = wchar_t;
using OLECHAR = wchar_t;
using BSTR = OLECHAR*;
using LPCWSTR = const wchar_t*;
using VARTYPE = std::uint16_t;
using CIMTYPE = LONG;
using PSECURITY_DESCRIPTOR = void*;
using RPC_AUTH_IDENTITY_HANDLE = void*;

#define WINAPI
#define STDMETHODCALLTYPE
#ifndef FALSE
#define FALSE 0
#define TRUE 1
#endif

struct _GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using GUID = _GUID;
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
bool operator==(const GUID& a, const GUID& b);

struct _OVERLAPPED;
using LPOVERLAPPED = _OVERLAPPED*;
struct _SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = _SECURITY_ATTRIBUTES*;
struct _SP_DEVINFO_DATA;
using PSP_DEVINFO_DATA = _SP_DEVINFO_DATA*;
struct SOLE_AUTHENTICATION_SERVICE;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

// ---- Errors ------------------------------------------------------------------
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001U);
constexpr NTSTATUS STATUS_TOO_MANY_OPENED_FILES = static_cast<NTSTATUS>(0xC000011FU);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = static_cast<NTSTATUS>(0xC0000185U);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000DU);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017U);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022U);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023U);

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002U);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003U);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005U);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005U);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000EU);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057U);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154U);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0U);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106U);
constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119U);
constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001U);
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002U);
constexpr HRESULT WBEM_E_ACCESS_DENIED = static_cast<HRESULT>(0x80041003U);
constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008U);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100EU);
constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = static_cast<HRESULT>(0x8004103AU);
constexpr HRESULT WBEM_E_INVALID_METHOD = static_cast<HRESULT>(0x80041055U);
constexpr HRESULT WBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005U);

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// ---- Memory --------------------------------------------------------------------
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_ZEROINIT = 0x0040;
// A fixed block (the handle is the pointer), zero-filled with GMEM_ZEROINIT.
// Null and ERROR_NOT_ENOUGH_MEMORY when it cannot be had, or for movable flags.
extern "C" HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// Frees a block from GlobalAlloc; null on success. Null in gives null.
extern "C" HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);

// ---- Last error (per thread) -------------------------------------------------
extern "C" DWORD WINAPI GetLastError();
extern "C" void WINAPI SetLastError(DWORD dwErrCode);

// ---- Device-interface enumeration -----------------------------------------
constexpr DWORD DIGCF_DEFAULT = 0x01;
constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_ALLCLASSES = 0x04;
constexpr DWORD DIGCF_PROFILE = 0x08;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;
constexpr DWORD SPINT_ACTIVE = 0x01;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;

// The battery interfaces (type "Battery", scope not "Device", a name a device
// path can carry: no `#`) in natural name order, present or not, for the
// battery class with DIGCF_DEVICEINTERFACE; an empty set for any other class,
// or when the tree's root does not exist. INVALID_HANDLE_VALUE with
// ERROR_INVALID_PARAMETER for a null class without DIGCF_ALLCLASSES; when the
// root or an entry exists but cannot be opened or read, with the error it
// gave (read errors, below).
extern "C" HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator,
                                                HWND hwndParent, DWORD Flags);
// The interface at MemberIndex. ERROR_NO_MORE_ITEMS past the end or for
// another class, ERROR_INVALID_USER_BUFFER for a cbSize other than
// sizeof(SP_DEVICE_INTERFACE_DATA), ERROR_INVALID_HANDLE for an unknown set,
// ERROR_INVALID_PARAMETER for a device filter (not supported).
extern "C" BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet,
                                                   PSP_DEVINFO_DATA DeviceInfoData,
                                                   const GUID* InterfaceClassGuid,
                                                   DWORD MemberIndex,
                                                   PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// The interface's path, "\\?\power_supply#<entry>#{battery class}".
// ERROR_INSUFFICIENT_BUFFER (with *RequiredSize) when it does not fit,
// ERROR_INVALID_USER_BUFFER for a detail cbSize other than
// sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), ERROR_INVALID_PARAMETER for an
// interface record not from this set, ERROR_INVALID_HANDLE for an unknown set.
extern "C" BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);
// Ends a set. ERROR_INVALID_HANDLE for an unknown one.
extern "C" BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// ---- Devices -------------------------------------------------------------------
constexpr DWORD GENERIC_READ = 0x80000000U;
constexpr DWORD GENERIC_WRITE = 0x40000000U;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// Opens a battery interface path from SetupDiGetDeviceInterfaceDetailA whose
// entry is still listed: a new handle, never 0 nor INVALID_HANDLE_VALUE. Any
// other path (no arbitrary file is ever opened) gives INVALID_HANDLE_VALUE and
// ERROR_FILE_NOT_FOUND; a null path or a disposition other than OPEN_EXISTING
// gives ERROR_INVALID_PARAMETER; an entry that cannot be opened or read, its
// read error.
extern "C" HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE hTemplateFile);
// Ends a handle from CreateFileA or DuplicateHandle; the battery stays open
// through any other handle to it. ERROR_INVALID_HANDLE for any other value.
// Handle values are never reused, so a closed value never names another
// battery.
extern "C" BOOL WINAPI CloseHandle(HANDLE hObject);

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;
// The pseudo-handle of this process, (HANDLE)-1, as on Windows.
extern "C" HANDLE WINAPI GetCurrentProcess();
// A new handle to the same opened battery as hSourceHandle, within this
// process; closing either leaves the other working. ERROR_INVALID_HANDLE for
// a source or process that is not one, ERROR_INVALID_PARAMETER for a null
// target or options other than DUPLICATE_SAME_ACCESS (what the library
// uses), ERROR_TOO_MANY_OPEN_FILES when no descriptor is left.
extern "C" BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                                       HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                                       DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);
// TRUE when both are open handles to the same opened battery; FALSE
// otherwise, a closed or unknown value included.
extern "C" BOOL WINAPI CompareObjectHandles(HANDLE hFirstObjectHandle, HANDLE hSecondObjectHandle);

// Battery class requests, answered from the entry's files at the time of the
// request (see the battery section below for each code). Every request:
// ERROR_INVALID_HANDLE for a closed or unknown handle, ERROR_INVALID_FUNCTION
// for an unknown code, ERROR_INVALID_PARAMETER for an overlapped record or an
// input smaller than the code's record, ERROR_INSUFFICIENT_BUFFER (nothing
// written) for an output smaller than the answer, ERROR_FILE_NOT_FOUND for a
// battery that is absent, gone, or whose tag is not the one carried.
// Read errors: a file the request needs that exists but cannot be read fails
// it with ERROR_ACCESS_DENIED (EACCES, EPERM), ERROR_TOO_MANY_OPEN_FILES
// (EMFILE, ENFILE), ERROR_NOT_ENOUGH_MEMORY, ERROR_IO_DEVICE (EIO) or
// ERROR_GEN_FAILURE. Only regular files are read, without following links or
// blocking; anything else, and a property the driver does not report
// (ENODATA, EINVAL), is an absent attribute.
extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                       DWORD nInBufferSize, LPVOID lpOutBuffer,
                                       DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped);

// ---- Battery class records ---------------------------------------------------
constexpr DWORD IOCTL_BATTERY_QUERY_TAG = 0x294040;
constexpr DWORD IOCTL_BATTERY_QUERY_INFORMATION = 0x294044;
constexpr DWORD IOCTL_BATTERY_QUERY_STATUS = 0x29404C;

enum BATTERY_QUERY_INFORMATION_LEVEL {
    BatteryInformation = 0,
    BatteryGranularityInformation,
    BatteryTemperature,
    BatteryEstimatedTime,
    BatteryDeviceName,
    BatteryManufactureDate,
    BatteryManufactureName,
    BatteryUniqueID,
    BatterySerialNumber
};

struct BATTERY_QUERY_INFORMATION {
    ULONG BatteryTag;
    BATTERY_QUERY_INFORMATION_LEVEL InformationLevel;
    ULONG AtRate;
};

struct BATTERY_INFORMATION {
    ULONG Capabilities;
    UCHAR Technology;
    UCHAR Reserved[3];
    UCHAR Chemistry[4];
    ULONG DesignedCapacity;
    ULONG FullChargedCapacity;
    ULONG DefaultAlert1;
    ULONG DefaultAlert2;
    ULONG CriticalBias;
    ULONG CycleCount;
};

struct BATTERY_MANUFACTURE_DATE {
    UCHAR Day;
    UCHAR Month;
    USHORT Year;
};

struct BATTERY_WAIT_STATUS {
    ULONG BatteryTag;
    ULONG Timeout;
    ULONG PowerState;
    ULONG LowCapacity;
    ULONG HighCapacity;
};

struct BATTERY_STATUS {
    ULONG PowerState;
    ULONG Capacity;
    ULONG Voltage;
    LONG Rate;
};

constexpr ULONG BATTERY_SYSTEM_BATTERY = 0x80000000U;
constexpr ULONG BATTERY_CAPACITY_RELATIVE = 0x40000000U;
constexpr ULONG BATTERY_POWER_ON_LINE = 0x1;
constexpr ULONG BATTERY_DISCHARGING = 0x2;
constexpr ULONG BATTERY_CHARGING = 0x4;
constexpr ULONG BATTERY_CRITICAL = 0x8;
constexpr ULONG BATTERY_UNKNOWN_CAPACITY = 0xFFFFFFFFU;
constexpr ULONG BATTERY_UNKNOWN_VOLTAGE = 0xFFFFFFFFU;
constexpr ULONG BATTERY_UNKNOWN_TIME = 0xFFFFFFFFU;
constexpr LONG BATTERY_UNKNOWN_RATE = static_cast<LONG>(0x80000000U);

static_assert(sizeof(BATTERY_QUERY_INFORMATION) == 12);
static_assert(sizeof(BATTERY_INFORMATION) == 36);
static_assert(sizeof(BATTERY_WAIT_STATUS) == 20);
static_assert(sizeof(BATTERY_STATUS) == 16);
static_assert(sizeof(BATTERY_MANUFACTURE_DATE) == 4);

// ---- System power reports ------------------------------------------------------
struct SYSTEM_POWER_STATUS {
    BYTE ACLineStatus;
    BYTE BatteryFlag;
    BYTE BatteryLifePercent;
    BYTE SystemStatusFlag;
    DWORD BatteryLifeTime;
    DWORD BatteryFullLifeTime;
};
using LPSYSTEM_POWER_STATUS = SYSTEM_POWER_STATUS*;

struct SYSTEM_BATTERY_STATE {
    BOOLEAN AcOnLine;
    BOOLEAN BatteryPresent;
    BOOLEAN Charging;
    BOOLEAN Discharging;
    BOOLEAN Spare1[4];
    DWORD MaxCapacity;
    DWORD RemainingCapacity;
    DWORD Rate;
    DWORD EstimatedTime;
    DWORD DefaultAlert1;
    DWORD DefaultAlert2;
};

static_assert(sizeof(SYSTEM_POWER_STATUS) == 12);
static_assert(sizeof(SYSTEM_BATTERY_STATE) == 32);

enum POWER_INFORMATION_LEVEL { SystemBatteryState = 5 };

// Summed over the present batteries; see the power section below. False and
// ERROR_INVALID_PARAMETER for a null record; false with the read error (as
// for DeviceIoControl) when an entry exists but cannot be read, since the
// summary cannot leave it out. A missing root is a desktop: on line, no
// battery.
extern "C" BOOL WINAPI GetSystemPowerStatus(LPSYSTEM_POWER_STATUS lpSystemPowerStatus);
// SystemBatteryState only: STATUS_BUFFER_TOO_SMALL for an output under 32
// bytes, STATUS_INVALID_PARAMETER for any other level; a read error as
// STATUS_ACCESS_DENIED, STATUS_TOO_MANY_OPENED_FILES, STATUS_NO_MEMORY,
// STATUS_IO_DEVICE_ERROR or STATUS_UNSUCCESSFUL.
extern "C" NTSTATUS WINAPI CallNtPowerInformation(POWER_INFORMATION_LEVEL InformationLevel,
                                                  PVOID InputBuffer, ULONG InputBufferLength,
                                                  PVOID OutputBuffer, ULONG OutputBufferLength);

// ---- Debugger output -------------------------------------------------------
// Hands the text to the sink set with PelmoraSetDebugOutput; none by default.
extern "C" void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
// printf-style formatting of %d %u %x %X %s %c %%, at most 1024 characters and
// a zero; the number of characters written.
extern "C" int wsprintfA(LPSTR buffer, LPCSTR format, ...);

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
