/*
 * Pelmora: battery information for portable computers.
 *
 * The one public header. It includes no system header beyond <stdbool.h> for
 * C, so a host on Windows or Linux, built with any compiler, can include it
 * alone. Every integer at the interface is 32 bits wide. No call throws.
 *
 * Battery numbers: 2 selects the second battery; every other value selects
 * the first. Per-battery queries fail until EnumBattery or Only2ndBatt has
 * run on the object.
 */
#ifndef PELMORA_H
#define PELMORA_H

#if defined(_WIN32)
#  if defined(PELMORA_BUILDING)
#    define PELMORA_API __declspec(dllexport)
#  else
#    define PELMORA_API __declspec(dllimport)
#  endif
#  define PELMORA_CALL __cdecl
#else
#  define PELMORA_API __attribute__((visibility("default")))
#  define PELMORA_CALL
#endif

#ifndef __cplusplus
#  include <stdbool.h>
#endif

/* The system's GUID record, under the Windows headers' own tag. */
struct _GUID;

/* What a figure shows when the platform reports that it does not know it.
   These are answers, not failures: each failure value is in the comment of
   the call that gives it. */
#define PELMORA_UNKNOWN_CAPACITY 0xFFFFFFFFu    /* capacities (mWh or %) */
#define PELMORA_UNKNOWN_RATE (-2147483647 - 1)  /* GetRate: INT_MIN */
#define PELMORA_UNKNOWN_VOLTAGE (-1)            /* GetVoltage */
#define PELMORA_UNKNOWN_AC_LINE 255u            /* GetPowerStatus */
#define PELMORA_UNKNOWN_PERCENTAGE 255u         /* GetTotalRemaingPercentage */
#define PELMORA_UNKNOWN_TIME 0xFFFFFFFFu        /* GetRemaningTime (seconds) */

#ifdef __cplusplus

/* What m_hBattery1 and m_hBattery2 hold for a slot without a battery: the
   system's INVALID_HANDLE_VALUE, all bits set. */
#define PELMORA_INVALID_HANDLE (reinterpret_cast<void*>(~static_cast<decltype(sizeof 0)>(0)))

class PELMORA_API CPelmora {
public:
    /* Opens nothing: both handles invalid, count 0. */
    CPelmora();
    /* Shares the other object's handles; each stays open while any object holds it. */
    CPelmora(const CPelmora& other);
    /* Closes the device handles Pelmora opened once no live object holds them.
       A host may close m_hBattery1 and m_hBattery2 itself: Pelmora then leaves
       those values alone, even when the system has reused them (on Windows
       before 10, which cannot tell, it never closes a handle a host can see). */
    ~CPelmora();
    /* Copies the four fields; returns *this. */
    CPelmora& operator=(const CPelmora& other);

    /* Discovery. */
    /* Lists the present interfaces of *guid into paths[0..15], at most 16 of
       them, and stores their number in *count. False when the set cannot be
       obtained (count untouched) or an argument is null. paths must have 16
       entries, each holding a whole path and its zero (256 bytes serve). */
    bool GetDevicePath(const struct _GUID* guid, char** paths, int* count);
    /* Opens a battery device path; PELMORA_INVALID_HANDLE on failure. The
       handle is the caller's to close. */
    void* OpenDevice(const char* path);
    /* Finds and opens up to two batteries; the number that answered, 0 on failure. */
    int EnumBattery();
    /* Enumerates; true only when exactly one battery answered and it is the second.
       False on failure. */
    bool Only2ndBatt();

    /* Battery information. */
    /* Design capacity (mWh, or % for a relative battery); PELMORA_UNKNOWN_CAPACITY
       when the battery does not know it; 0 on failure. */
    unsigned int GetDesignCapacity(int nBattery);
    /* Full-charge capacity (mWh, or %); PELMORA_UNKNOWN_CAPACITY when unknown;
       0 on failure. */
    unsigned int GetMaximunCapacity(int nBattery);
    /* Charge cycles; 0 when the battery keeps no count, and on failure. */
    unsigned int GetCycleCount(int nBattery);
    /* Writes the four chemistry bytes and a zero to pBuffer[0..4]; false on failure. */
    bool GetChemistry(int nBattery, char* pBuffer);
    /* Whole degrees Celsius (two's complement below 0); 0 on failure. */
    unsigned int GetTemperature(int nBattery);
    /* YYYYMMDD; 0 on failure or when the driver's date is no calendar date. */
    unsigned int GetManufactureDate(int nBattery);
    /* The driver's zero-terminated UTF-16LE text in nSize bytes; false on failure,
       for a null buffer, a negative size, or a buffer too small for the text
       and its zero. */
    bool GetManufactureName(int nBattery, char* pBuffer, int nSize);
    /* As GetManufactureName, for the serial number; false on failure. */
    bool GetSerialNumber(int nBattery, char* pBuffer, int nSize);
    /* As GetManufactureName, for the device name; false on failure. */
    bool GetDeviceName(int nBattery, char* pBuffer, int nSize);

    /* Battery status. */
    /* Remaining capacity (mWh, or %); PELMORA_UNKNOWN_CAPACITY when unknown;
       0 on failure. */
    unsigned int GetRemainingCapacity(int nBattery);
    /* Terminal voltage (mV); PELMORA_UNKNOWN_VOLTAGE when the driver does not
       know it or reports more than an int can show; 0 on failure. */
    int GetVoltage(int nBattery);
    /* Rate (mW, negative while discharging); PELMORA_UNKNOWN_RATE when the
       driver does not know it; 0 on failure. */
    int GetRate(int nBattery);
    /* Current magnitude (mA) from rate and voltage; 0 when it cannot be derived. */
    int GetCurrent(int nBattery);
    /* 1 charging, 2 on external power, 0 discharging or unknown; 0 on failure. */
    int IsCharing(int nBattery);

    /* System power summary (no enumeration needed). */
    /* AC line: 0 off line, 1 on line, PELMORA_UNKNOWN_AC_LINE; 0 on failure. */
    unsigned int GetPowerStatus();
    /* Total remaining percentage, PELMORA_UNKNOWN_PERCENTAGE (no battery, say);
       0 on failure. */
    unsigned int GetTotalRemaingPercentage();
    /* Estimated seconds left, PELMORA_UNKNOWN_TIME when there is no estimate
       (on external power, say); 0 on failure. */
    unsigned int GetRemaningTime();
    /* Total remaining capacity (mWh) of the batteries that know theirs; 0 on
       failure. */
    unsigned int GetTotalRemainingCapacity();

    void* m_hBattery1;
    void* m_hBattery2;
    int m_nBatteryCount;
    bool m_bOnly2ndBatt;
};

extern "C" {
#endif /* __cplusplus */

/* The flat functions work on one process-wide instance, made on first use. */

/* Enumerates the shared instance; the number of batteries that answered, 0 on failure. */
PELMORA_API int PELMORA_CALL EnumBattery(void);
/* Enumerates the shared instance; true when only the second battery answered. */
PELMORA_API bool PELMORA_CALL Only2ndBatt(void);
/* Chemistry of the shared instance's battery; false on failure or before enumeration. */
PELMORA_API bool PELMORA_CALL GetChemistry(int nBattery, char* pBuffer);
/* Manufacturer text of the shared instance's battery; false on failure or before enumeration. */
PELMORA_API bool PELMORA_CALL GetManufactureName(int nBattery, char* pBuffer, int nSize);
/* The firmware's battery design item for a battery number and item index; -1 on failure. */
PELMORA_API int PELMORA_CALL GetBatteryDesignInfo(int nBatteryNo, int nInfoIndex);
/* Closes the firmware connection and destroys the shared instance; never fails. */
PELMORA_API void PELMORA_CALL ReleasePelmora(void);

#ifdef __cplusplus
}
#endif

#endif /* PELMORA_H */
