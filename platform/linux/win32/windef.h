// Stands in for the base of <windows.h> (windef.h, winerror.h, handleapi.h,
// fileapi.h, ioapiset.h, debugapi.h): the types at their Windows widths, the
// error codes, and the handle, file, memory, last-error and debugger-output
// calls. Only what the library calls is declared.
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
constexpr DWORD ERROR_IO_DEVICE = 1117;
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

// ---- Debugger output -------------------------------------------------------
// Hands the text to the sink set with PelmoraSetDebugOutput; none by default.
extern "C" void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
// printf-style formatting of %d %u %x %X %s %c %%, at most 1024 characters and
// a zero; the number of characters written.
extern "C" int wsprintfA(LPSTR buffer, LPCSTR format, ...);
