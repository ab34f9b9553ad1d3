// Stands in for <powrprof.h> and the power part of <winbase.h>: the
// system's power reports. Only what the library calls is declared.
#pragma once

#include "windef.h"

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
static_assert(sizeof(SYSTEM_BATTERY_STATE) == 32);

// SYSTEM_POWER_STATUS values, with <winbase.h>'s names.
constexpr BYTE AC_LINE_OFFLINE = 0x00;
constexpr BYTE AC_LINE_ONLINE = 0x01;
constexpr BYTE AC_LINE_UNKNOWN = 0xFF;
constexpr BYTE BATTERY_FLAG_HIGH = 0x01;
constexpr BYTE BATTERY_FLAG_LOW = 0x02;
constexpr BYTE BATTERY_FLAG_CRITICAL = 0x04;
constexpr BYTE BATTERY_FLAG_CHARGING = 0x08;
constexpr BYTE BATTERY_FLAG_NO_BATTERY = 0x80;
constexpr BYTE BATTERY_FLAG_UNKNOWN = 0xFF;
constexpr BYTE BATTERY_PERCENTAGE_UNKNOWN = 0xFF;
constexpr DWORD BATTERY_LIFE_UNKNOWN = 0xFFFFFFFFU;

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
