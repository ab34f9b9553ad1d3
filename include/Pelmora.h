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
 *
 * Threads: different CPelmora objects may be used on different threads at
 * once, each object by one thread at a time (as any C++ object), and
 * PelmoraReadBatteries and PelmoraReadSystem may run on any threads at once,
 * beside them and beside each other. The six flat functions share one
 * instance without a guard: call them from one thread at a time (see there).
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

/* This header's version: a host built with it passes records of this
   version's sizes. PelmoraVersion gives the library's. */
#define PELMORA_VERSION_MAJOR 1
#define PELMORA_VERSION_MINOR 3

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

/* The member names are the shipped interface, misspellings and all
   (GetMaximunCapacity, IsCharing, GetTotalRemaingPercentage,
   GetRemaningTime): hosts call them by these names and decorations, so they
   must not be corrected. */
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
       entries of 256 bytes; no more than 256 bytes are written into any of
       them, and an interface whose path and zero would not fit takes no slot. */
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
    /* Whole degrees Celsius (two's complement below 0); 0 on failure and for
       a reading no battery can have (below 0 K or above 200 °C). */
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
    /* Current magnitude (mA) from rate and voltage; 0 when it cannot be derived.
       (A reading gives the battery's measured current where it has one.) */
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

/* The flat functions work on one process-wide instance, made on first use,
   which nothing guards: call these six from one thread at a time (any
   thread; objects and readings may run on others meanwhile). The firmware
   connection lives on the thread whose GetBatteryDesignInfo opened it: make
   every GetBatteryDesignInfo and ReleasePelmora call from that thread. */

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

/* The library's version as major * 10000 + minor * 100 + patch (10203 for
   1.2.3); never fails. A host that loads the library at run time (a binding,
   say) checks it before it passes records whose layout it knows only for
   the versions it was written for. */
PELMORA_API unsigned int PELMORA_CALL PelmoraVersion(void);

/* ---- Readings: a whole battery, or the system, in one call ---------------

   Each reading record starts with its size in bytes, which the caller sets
   (sizeof the record); later versions only append fields. A caller built
   with an earlier version's header passes that record's size and gets the
   fields it has: a figure whose field lies past the size is in neither bit
   set. Every figure says
   what it is through two bit sets: its PELMORA_FIGURE_ bit in `known` when
   it holds a value, in `failed` when its query failed, in neither when the
   battery does not know it. A figure worked out from others (health, charge,
   the times) has failed when a figure it needs has. A figure that is not
   known holds 0. */

#define PELMORA_FIGURE_DEVICE_NAME          0x00000001u
#define PELMORA_FIGURE_MANUFACTURER         0x00000002u
#define PELMORA_FIGURE_SERIAL_NUMBER        0x00000004u
#define PELMORA_FIGURE_CHEMISTRY            0x00000008u
#define PELMORA_FIGURE_MANUFACTURE_DATE     0x00000010u
#define PELMORA_FIGURE_DESIGN_CAPACITY      0x00000020u
#define PELMORA_FIGURE_FULL_CHARGE_CAPACITY 0x00000040u
#define PELMORA_FIGURE_REMAINING_CAPACITY   0x00000080u
#define PELMORA_FIGURE_VOLTAGE              0x00000100u
#define PELMORA_FIGURE_RATE                 0x00000200u
#define PELMORA_FIGURE_CURRENT              0x00000400u
#define PELMORA_FIGURE_CYCLE_COUNT          0x00000800u
#define PELMORA_FIGURE_TEMPERATURE          0x00001000u
#define PELMORA_FIGURE_HEALTH               0x00002000u
#define PELMORA_FIGURE_CHARGE               0x00004000u
#define PELMORA_FIGURE_TIME_TO_EMPTY        0x00008000u
#define PELMORA_FIGURE_TIME_TO_FULL         0x00010000u
/* System figures. */
#define PELMORA_FIGURE_AC_LINE              0x00020000u
#define PELMORA_FIGURE_REMAINING_PERCENT    0x00040000u
#define PELMORA_FIGURE_FULL_CAPACITY        0x00080000u
/* A battery's state: known when it is not PELMORA_STATE_UNKNOWN, failed with
   the status query. */
#define PELMORA_FIGURE_STATE                0x00100000u
/* Since 1.3, Linux only: what the kernel's power-supply class reports beyond
   the battery class's records, so never known on Windows. */
/* current_ma is the current the battery measured (current_now); without
   this bit a known current_ma is the rate over the present voltage. */
#define PELMORA_FIGURE_MEASURED_CURRENT     0x00200000u
#define PELMORA_FIGURE_CAPACITY_LEVEL       0x00400000u
#define PELMORA_FIGURE_KERNEL_HEALTH        0x00800000u
/* The charge limit: charging starts below charge_start_percent and stops
   at charge_end_percent; either may be there alone. */
#define PELMORA_FIGURE_CHARGE_START         0x01000000u
#define PELMORA_FIGURE_CHARGE_END           0x02000000u
#define PELMORA_FIGURE_CHARGE_BEHAVIOUR     0x04000000u
/* reported_unit, reported_remaining and reported_full. */
#define PELMORA_FIGURE_REPORTED_CHARGE      0x08000000u

/* Units of a battery's capacities. */
#define PELMORA_UNIT_MWH     0  /* milliwatt-hours */
#define PELMORA_UNIT_PERCENT 1  /* the battery reports only a percentage */

/* A battery's state. */
#define PELMORA_STATE_UNKNOWN      0
#define PELMORA_STATE_CHARGING     1
#define PELMORA_STATE_DISCHARGING  2
#define PELMORA_STATE_FULL         3  /* on external power, fully charged */
#define PELMORA_STATE_NOT_CHARGING 4  /* on external power, held below full (a charge limit, say) */

/* The kernel's capacity level (Linux): known when not PELMORA_LEVEL_UNKNOWN. */
#define PELMORA_LEVEL_UNKNOWN   0
#define PELMORA_LEVEL_CRITICAL  1
#define PELMORA_LEVEL_LOW       2
#define PELMORA_LEVEL_NORMAL    3
#define PELMORA_LEVEL_HIGH      4
#define PELMORA_LEVEL_FULL      5

/* The kernel's health of a battery (Linux), in the kernel's own order:
   known when not PELMORA_HEALTH_UNKNOWN. */
#define PELMORA_HEALTH_UNKNOWN              0
#define PELMORA_HEALTH_GOOD                 1
#define PELMORA_HEALTH_OVERHEAT             2
#define PELMORA_HEALTH_DEAD                 3
#define PELMORA_HEALTH_OVER_VOLTAGE         4
#define PELMORA_HEALTH_UNSPECIFIED_FAILURE  5
#define PELMORA_HEALTH_COLD                 6
#define PELMORA_HEALTH_WATCHDOG_TIMER_EXPIRE 7
#define PELMORA_HEALTH_SAFETY_TIMER_EXPIRE  8
#define PELMORA_HEALTH_OVER_CURRENT         9
#define PELMORA_HEALTH_CALIBRATION_REQUIRED 10
#define PELMORA_HEALTH_WARM                 11
#define PELMORA_HEALTH_COOL                 12
#define PELMORA_HEALTH_HOT                  13
#define PELMORA_HEALTH_NO_BATTERY           14

/* The charger's behaviour (Linux): known when not PELMORA_BEHAVIOUR_UNKNOWN. */
#define PELMORA_BEHAVIOUR_UNKNOWN          0
#define PELMORA_BEHAVIOUR_AUTO             1
#define PELMORA_BEHAVIOUR_INHIBIT_CHARGE   2
#define PELMORA_BEHAVIOUR_FORCE_DISCHARGE  3

/* The unit of a battery's own charge figures (Linux). */
#define PELMORA_REPORTED_UWH 0  /* energy_now and energy_full, microwatt-hours */
#define PELMORA_REPORTED_UAH 1  /* charge_now and charge_full, microampere-hours */

/* Texts are UTF-8 with their zero; a text that does not fit is failed. */
#define PELMORA_TEXT_BYTES 128

typedef struct PelmoraBatteryReading {
    unsigned int size;     /* set by the caller: sizeof(PelmoraBatteryReading) */
    unsigned int known;    /* PELMORA_FIGURE_ bits of the figures with a value */
    unsigned int failed;   /* PELMORA_FIGURE_ bits of the figures whose query failed */
    int slot;              /* the battery number it answers to: 1 or 2 */
    char name[32];         /* the entry's name on Linux (BAT0), empty when it takes
                              32 bytes or more (no entry is named so); BAT0 or
                              BAT1 by slot on Windows */
    char device_name[PELMORA_TEXT_BYTES];
    char manufacturer[PELMORA_TEXT_BYTES];
    char serial_number[PELMORA_TEXT_BYTES];
    char chemistry[5];     /* the driver's four bytes and a zero: "LION", "LiP" */
    unsigned char manufacture_month, manufacture_day;
    unsigned short manufacture_year;
    int capacity_unit;     /* PELMORA_UNIT_MWH or PELMORA_UNIT_PERCENT, for the three capacities */
    unsigned int design_capacity;
    unsigned int full_charge_capacity;
    unsigned int remaining_capacity;
    unsigned int voltage_mv;
    int rate_mw;           /* negative while discharging */
    int current_ma;        /* a magnitude: the measured current with PELMORA_FIGURE_MEASURED_CURRENT, else
                              the rate over the voltage of the same status; unknown when it passes an int */
    int state;             /* PELMORA_STATE_ */
    unsigned int cycle_count;  /* 0 is never a value: the battery class's "no counter" */
    int temperature_dc;    /* tenths of a degree Celsius; a reading beyond -273.2 to 200.0 is unknown */
    /* Derived. */
    unsigned int health_percent;   /* full-charge over design capacity */
    unsigned int charge_percent;   /* remaining over full-charge capacity, in the battery's own unit
                                      (before any conversion), truncated as the kernel does */
    unsigned int time_to_empty_s;  /* while discharging; at most 24 hours */
    unsigned int time_to_full_s;   /* while charging; at most 24 hours */
    /* Since 1.3. */
    int capacity_level;            /* PELMORA_LEVEL_ */
    int kernel_health;             /* PELMORA_HEALTH_ */
    unsigned int charge_start_percent;  /* PELMORA_FIGURE_CHARGE_START: 0 to 100 */
    unsigned int charge_end_percent;    /* PELMORA_FIGURE_CHARGE_END: 0 to 100 */
    int charge_behaviour;          /* PELMORA_BEHAVIOUR_ */
    int reported_unit;             /* PELMORA_REPORTED_: the battery's own figures, as the kernel gives them */
    unsigned int reported_remaining;    /* energy_now or charge_now */
    unsigned int reported_full;         /* energy_full or charge_full */
} PelmoraBatteryReading;

typedef struct PelmoraSystemReading {
    unsigned int size;     /* set by the caller: sizeof(PelmoraSystemReading) */
    unsigned int known;    /* PELMORA_FIGURE_ bits, as for a battery */
    unsigned int failed;
    int ac_line;           /* 0 off line, 1 on line */
    unsigned int remaining_percent;
    unsigned int time_to_empty_s;        /* PELMORA_FIGURE_TIME_TO_EMPTY */
    unsigned int remaining_capacity_mwh; /* PELMORA_FIGURE_REMAINING_CAPACITY: of the batteries that know it */
    unsigned int full_capacity_mwh;      /* PELMORA_FIGURE_FULL_CAPACITY */
    int rate_mw;                         /* PELMORA_FIGURE_RATE: negative while discharging */
    int battery_present;                 /* always known: 0 or 1 */
    /* Since 1.2. */
    unsigned int time_to_full_s;         /* PELMORA_FIGURE_TIME_TO_FULL: while charging, the missing
                                            energy over the charge rate; at most 24 hours */
} PelmoraSystemReading;

/* Finds the machine's batteries as EnumBattery does (the same listing and
   slots) and fills readings[0..] with one reading per battery that answers,
   each from one tag: at most 2, and at most `capacity`. Every reading's size
   must be set; the array's stride is readings[0].size. Returns how many it
   filled; -1 when the batteries cannot be listed or an argument is bad (a
   null array with capacity above 0, a size below 1.0's record (which ends
   at time_to_full_s), above 4096 bytes or not a multiple of the record's
   alignment). Nothing is written past a reading's size.
   Keeps no handle open and leaves the shared instance alone. */
PELMORA_API int PELMORA_CALL PelmoraReadBatteries(PelmoraBatteryReading* readings, int capacity);

/* The system summary, from one power-status and one battery-state report.
   A report that fails leaves its figures failed while the other's answer.
   False for a null record, a size below 1.1's record (which ends at
   battery_present), above 4096 bytes or not a multiple of the record's
   alignment, or when both reports fail. */
PELMORA_API bool PELMORA_CALL PelmoraReadSystem(PelmoraSystemReading* reading);

/* ---- Every power supply --------------------------------------------------

   Beside the system's batteries, a machine has adapters, USB ports, and
   devices with batteries of their own (a mouse, a pen). A supply reading
   says what each is and what it shows. Its figures have their own
   PELMORA_SUPPLY_ bits in `known` and `failed`, as a battery's do.

   Linux lists every entry of the power-supply tree, with its figures as
   the kernel gives them (micro-units, no conversion). Windows lists what
   the battery class and the power reports show: each battery device (a UPS
   is one with the short-term flag; a battery without the system flag is of
   device scope), with what its reading gives (percent, state, voltage),
   then one mains adapter from the system's power status; there are no USB
   ports, no wireless chargers and no peripherals' batteries, and no
   capacity level or current. Since 1.3. */

/* Kinds of supply. */
#define PELMORA_KIND_UNKNOWN  0
#define PELMORA_KIND_BATTERY  1
#define PELMORA_KIND_UPS      2
#define PELMORA_KIND_MAINS    3
#define PELMORA_KIND_USB      4  /* usb_type says which */
#define PELMORA_KIND_WIRELESS 5

/* What a USB supply is, in the kernel's order. */
#define PELMORA_USB_UNKNOWN    0
#define PELMORA_USB_SDP        1  /* standard downstream port */
#define PELMORA_USB_DCP        2  /* dedicated charging port */
#define PELMORA_USB_CDP        3  /* charging downstream port */
#define PELMORA_USB_ACA        4  /* accessory charger adapter */
#define PELMORA_USB_C          5  /* USB Type-C */
#define PELMORA_USB_PD         6  /* USB Power Delivery */
#define PELMORA_USB_PD_DRP     7  /* Power Delivery, dual role */
#define PELMORA_USB_PD_PPS     8  /* Power Delivery, programmable supply */
#define PELMORA_USB_BRICK_ID   9  /* an Apple charger's brick ID */

/* Whom a supply powers. */
#define PELMORA_SCOPE_UNKNOWN 0
#define PELMORA_SCOPE_SYSTEM  1  /* the computer: on Linux every entry not of Device scope */
#define PELMORA_SCOPE_DEVICE  2  /* a device of its own: a mouse, a pen */

/* A supply's figures. */
#define PELMORA_SUPPLY_SCOPE          0x0001u
#define PELMORA_SUPPLY_ONLINE         0x0002u
#define PELMORA_SUPPLY_PRESENT        0x0004u
#define PELMORA_SUPPLY_MODEL          0x0008u
#define PELMORA_SUPPLY_MANUFACTURER   0x0010u
#define PELMORA_SUPPLY_SERIAL_NUMBER  0x0020u
#define PELMORA_SUPPLY_PERCENT        0x0040u
#define PELMORA_SUPPLY_CAPACITY_LEVEL 0x0080u
#define PELMORA_SUPPLY_STATE          0x0100u
#define PELMORA_SUPPLY_VOLTAGE        0x0200u
#define PELMORA_SUPPLY_CURRENT        0x0400u
#define PELMORA_SUPPLY_VOLTAGE_MAX    0x0800u
#define PELMORA_SUPPLY_CURRENT_MAX    0x1000u
#define PELMORA_SUPPLY_USB_TYPE       0x2000u

typedef struct PelmoraSupplyReading {
    unsigned int size;     /* set by the caller: sizeof(PelmoraSupplyReading) */
    unsigned int known;    /* PELMORA_SUPPLY_ bits of the figures with a value */
    unsigned int failed;   /* PELMORA_SUPPLY_ bits of the figures whose query failed */
    int kind;              /* PELMORA_KIND_: always there */
    int usb_type;          /* PELMORA_USB_ */
    int scope;             /* PELMORA_SCOPE_ */
    int slot;              /* a system battery's number in PelmoraReadBatteries (1 or 2); 0 for any other */
    int online;            /* 0 or 1: external power there (an adapter), or the device connected */
    int present;           /* 0 or 1: a battery in its bay */
    char name[PELMORA_TEXT_BYTES];  /* the entry's name on Linux (BAT0, AC); BAT0, BAT1 by slot and AC on Windows */
    char model[PELMORA_TEXT_BYTES];
    char manufacturer[PELMORA_TEXT_BYTES];
    char serial_number[PELMORA_TEXT_BYTES];
    unsigned int percent;  /* the supply's own charge, 0 to 100 */
    int capacity_level;    /* PELMORA_LEVEL_ */
    int state;             /* PELMORA_STATE_ */
    int voltage_uv;        /* microvolts, now */
    int current_ua;        /* microamperes, now, with the driver's sign */
    int voltage_max_uv;    /* the most it gives or takes */
    int current_max_ua;
} PelmoraSupplyReading;

/* Fills supplies[0..] with one reading per power supply of the machine, at
   most `capacity`, in the tree's natural order (BAT0, BAT1, then the
   others as listed; on Windows the batteries by slot, then the adapter).
   Every reading's size must be set, each to the same (the array's stride).
   Returns how many supplies there are, which may be more than `capacity`
   (call again with room for all); -1 when the supplies cannot be listed or
   an argument is bad (a null array with capacity above 0, a size below
   this record, above 4096 bytes or not a multiple of its alignment).
   Nothing is written past a reading's size, nor past `capacity` readings.
   Keeps no handle open. */
PELMORA_API int PELMORA_CALL PelmoraReadSupplies(PelmoraSupplyReading* supplies, int capacity);

/* ---- Watch: sleep until something changes ----------------------------------

   A watch tells a host when the batteries changed, so it need not poll:
   a battery appeared or went, a battery's state changed, external power came
   or went, or a battery's or the system's charge crossed to another whole
   percent. Finer moves (a few mWh, a new voltage) are no change; a host that
   wants them reads on its own timer. Changes that arrive together are
   reported once; the host then takes the readings above.

   A watch starts no thread and keeps no timer: it waits on the host's
   thread, inside PelmoraWaitWatch. Because some drivers do not signal every
   change of charge, each wait also re-reads the batteries once every
   recheck interval (the safety net) and compares them with what it saw
   last, so a wake-up that changed nothing is never reported. A driver
   that answers from a cache (Linux's ACPI battery, for up to a second)
   can still show the old figures right after its signal, so a wait also
   reads once more when that cache has run out.

   Threads: a watch may be used from any thread, one wait at a time (a
   second wait begun while one is under way fails at once). It may be
   closed from another thread at any moment: a wait under way, or one that
   enters while the close runs or after it, returns PELMORA_WATCH_FAILED
   (or a change it found before it saw the close); the watch's memory goes
   with the last call that holds it. A watch's
   pointer is a handle never given to another watch, so a call that names a
   closed watch fails and touches nothing.

   fork: a child inherits a watch only to close it (which gives back the
   child's copies and leaves the parent's watch as it was). Its waits on it
   fail (PELMORA_WATCH_FAILED), as it would take the parent's signals; a
   child that wants a watch opens one of its own.

   Linux watches the tree the library reads (PelmoraSetPowerSupplyRoot) as
   it was when the watch was opened: the kernel's power-supply uevents on
   sysfs, accepted only from the kernel itself, and changes to the tree's
   files on any other tree (a captured one). Windows uses the battery class's
   own wait on every battery at once. */

typedef struct PelmoraWatch PelmoraWatch;

#define PELMORA_WATCH_DEFAULT_RECHECK_MS 30000u

typedef struct PelmoraWatchOptions {
    unsigned int size;        /* set by the caller: sizeof(PelmoraWatchOptions) */
    unsigned int recheck_ms;  /* the safety net's interval; 0: PELMORA_WATCH_DEFAULT_RECHECK_MS */
} PelmoraWatchOptions;

/* What PelmoraWaitWatch returns. */
#define PELMORA_WATCH_FAILED    (-1)  /* a bad argument, the watch closed, or its source failed */
#define PELMORA_WATCH_TIMED_OUT 0     /* nothing changed within the timeout */
#define PELMORA_WATCH_CHANGED   1     /* something changed since the last report (or the opening) */

/* A timeout without bound. */
#define PELMORA_WAIT_FOREVER (-1)

/* Opens a watch and takes its first readings, which later changes are
   measured against. Null options take the defaults. Null on failure: a size
   below this version's record, or no source of change signals. Close it
   with PelmoraCloseWatch. */
PELMORA_API PelmoraWatch* PELMORA_CALL PelmoraOpenWatch(const PelmoraWatchOptions* options);

/* Waits up to timeout_ms milliseconds (0: only what has arrived already;
   PELMORA_WAIT_FOREVER: without bound) for a change. PELMORA_WATCH_CHANGED,
   PELMORA_WATCH_TIMED_OUT, or PELMORA_WATCH_FAILED (a null watch, a
   timeout below PELMORA_WAIT_FOREVER, a second wait at once, the watch
   closed, or its source failed). A host with an event loop of its own waits
   for the watch's descriptor or handle to be ready, then calls this with 0;
   it should also call it at least once every recheck interval, for the
   safety net. */
PELMORA_API int PELMORA_CALL PelmoraWaitWatch(PelmoraWatch* watch, int timeout_ms);

/* Closes the watch; a wait under way on another thread returns
   PELMORA_WATCH_FAILED. A null watch is ignored. */
PELMORA_API void PELMORA_CALL PelmoraCloseWatch(PelmoraWatch* watch);

#if defined(_WIN32)
/* A waitable handle that is signalled when something may have changed, for
   WaitForMultipleObjects or a GUI loop (MsgWaitForMultipleObjects); then
   call PelmoraWaitWatch(watch, 0). It may be signalled for a change too
   small to report. The handle stays the watch's: never close it. Null for a
   null watch. */
PELMORA_API void* PELMORA_CALL PelmoraGetWatchHandle(PelmoraWatch* watch);
#endif

#ifdef __cplusplus
}
#endif

#endif /* PELMORA_H */
