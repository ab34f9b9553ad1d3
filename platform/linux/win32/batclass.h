// Stands in for <batclass.h> (with <winioctl.h>'s codes): the battery class
// driver's requests and records, and GUID_DEVICE_BATTERY. Only what the
// library uses is declared.
#pragma once

#include "windef.h"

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


// The battery device interface class, {72631E54-78A4-11D0-BCF7-00AA00B7B32A}.
extern const GUID GUID_DEVICE_BATTERY;
// The battery technology code of a rechargeable battery.
constexpr UCHAR BATTERY_TECHNOLOGY_RECHARGEABLE = 1;
