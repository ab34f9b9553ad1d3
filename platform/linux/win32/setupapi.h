// Stands in for <setupapi.h>: device-interface enumeration. Only what the
// library calls is declared.
#pragma once

#include "windef.h"

// ---- Device-interface enumeration -----------------------------------------
constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_ALLCLASSES = 0x04;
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
