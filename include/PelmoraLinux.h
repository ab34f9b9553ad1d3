/*
 * Linux-only additions to Pelmora.h. On Linux the library answers from the
 * kernel's power-supply class; these calls choose which tree and where the
 * library's trace lines go, give a watch's descriptor, tell whether it
 * only polls, set a battery's charge limit and say why a figure has no
 * value. None exists on Windows.
 */
#ifndef PELMORA_LINUX_H
#define PELMORA_LINUX_H

#include "Pelmora.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads batteries from `directory` (a captured power_supply tree, say)
   instead of /sys/class/power_supply; null restores the default. Handles
   opened before keep naming the entries they were opened on; the
   descriptors the system reports keep across calls are dropped and opened
   afresh. False for a path that is not a readable directory (the tree then
   stays as it was). */
PELMORA_API bool PELMORA_CALL PelmoraSetPowerSupplyRoot(const char* directory);

/* Sends each trace line to `sink` (with `context`); null, the default,
   drops them, as Windows does with no debugger attached. */
typedef void (*PelmoraDebugSink)(const char* text, void* context);
PELMORA_API void PELMORA_CALL PelmoraSetDebugOutput(PelmoraDebugSink sink, void* context);

/* The watch's descriptor (Pelmora.h), for poll, epoll or a main loop: it is
   readable when something may have changed; then call
   PelmoraWaitWatch(watch, 0). It may be readable for a change too small to
   report, or for another device's event. The descriptor stays the watch's:
   never read or close it. -1 for a null or closed watch, and in a child
   that inherited the watch through fork. */
PELMORA_API int PELMORA_CALL PelmoraGetWatchDescriptor(PelmoraWatch* watch);

/* Whether the watch only polls: nothing tells it of a change, so it sees
   one only at its recheck (PelmoraWatchOptions.recheck_ms). So it is on
   sysfs in a network namespace that a user namespace of its own made (a
   rootless container, a sandbox, unshare -Urn), to which the kernel sends
   no uevents. A host that wants changes sooner there sets a shorter
   recheck. False for a null or closed watch. */
PELMORA_API bool PELMORA_CALL PelmoraWatchIsPolling(PelmoraWatch* watch);

/* ---- The charge limit, set ---------------------------------------------

   Many laptops' batteries take a charge limit from the kernel: charging
   starts below charge_control_start_threshold and stops at
   charge_control_end_threshold (percents), and charge_behaviour tells the
   charger to charge as usual, to hold, or to discharge on external power.
   These calls write those files of one battery entry of the tree
   (PelmoraSetPowerSupplyRoot) and read them back into `now`. They open the
   files relative to the entry's own directory, follow no link to them,
   write nothing else, and keep nothing open. Writing them takes what the
   kernel asks: root, as a rule. Since 1.3. */

/* What the calls return. */
#define PELMORA_CONTROL_DONE         0  /* written; `now` holds what the battery reads back */
#define PELMORA_CONTROL_BAD_ARGUMENT 1  /* a null name or record, a bad size, a percent beyond 0 to 100,
                                           a start above the end, or no PELMORA_BEHAVIOUR_ to set */
#define PELMORA_CONTROL_NO_BATTERY   2  /* no battery entry of that name (or one that leads off the tree) */
#define PELMORA_CONTROL_NO_CONTROL   3  /* the battery has no such file: `attribute` names it; nothing written */
#define PELMORA_CONTROL_REFUSED      4  /* the driver refused the value (EINVAL); what was written before
                                           it is put back */
#define PELMORA_CONTROL_DENIED       5  /* EACCES or EPERM: not permitted (not root, a read-only file) */
#define PELMORA_CONTROL_FAILED       6  /* any other error, in `error` */

typedef struct PelmoraChargeControl {
    unsigned int size;          /* set by the caller: sizeof(PelmoraChargeControl) */
    unsigned int known;         /* PELMORA_FIGURE_CHARGE_START, _END and _BEHAVIOUR: what the battery holds
                                   after the call (read back whatever it returns, once the entry was found) */
    unsigned int start_percent;
    unsigned int end_percent;
    int behaviour;              /* PELMORA_BEHAVIOUR_ */
    int error;                  /* the errno of the step that failed; 0 when none did */
    char attribute[40];         /* the file of the step that failed, or that is missing; "" otherwise */
} PelmoraChargeControl;

/* Sets the battery's charge limit to start_percent and end_percent (0 to
   100, the start at most the end). A driver refuses a start above its end,
   so the end is written first when it rises and the start first when it
   falls; when the driver refuses the second, the first is put back. The
   battery is an entry's name (BAT0). Returns a PELMORA_CONTROL_ code; `now`
   (which may be null) says what the battery holds after the call. */
PELMORA_API int PELMORA_CALL PelmoraSetChargeLimit(const char* battery, int start_percent, int end_percent,
                                                   PelmoraChargeControl* now);

/* Sets the battery's charge behaviour (PELMORA_BEHAVIOUR_AUTO,
   _INHIBIT_CHARGE or _FORCE_DISCHARGE), as PelmoraSetChargeLimit does. */
PELMORA_API int PELMORA_CALL PelmoraSetChargeBehaviour(const char* battery, int behaviour, PelmoraChargeControl* now);

/* ---- Why a figure has no value -----------------------------------------

   While recording is on, the library keeps the latest failure of each
   battery entry's attribute file: which file was read (the entry's uevent,
   or the attribute's own file) and why it gave no value. A figure comes
   from one or more attributes, in the order the library tries them (a
   charge figure needs a design voltage too). Recording costs a path lookup
   per failure; while it is off the library records nothing. It is the
   whole process's, shared by every thread. Since 1.3. */

/* Starts recording afresh, forgetting what was recorded (true), or stops
   and forgets (false). Off by default. */
PELMORA_API void PELMORA_CALL PelmoraRecordFailures(bool on);

/* What PelmoraGetFigureFailure returns. */
#define PELMORA_FAILURE_RECORDED     0  /* the attribute's read failed: `file` and `reason` say how */
#define PELMORA_FAILURE_NONE         1  /* no failure of the attribute is recorded: `file` and `reason` are "" */
#define PELMORA_FAILURE_END          2  /* `index` is past the figure's last attribute; the record holds "" */
#define PELMORA_FAILURE_BAD_ARGUMENT 3  /* a null battery or record, a bad size, or not one PELMORA_FIGURE_ bit
                                           of a figure read from attributes (a derived one, say) */

typedef struct PelmoraFigureFailure {
    unsigned int size;     /* set by the caller: sizeof(PelmoraFigureFailure) */
    char attribute[32];    /* the attribute: energy_now */
    char file[512];        /* the file that was read: <tree>/BAT0/uevent, <tree>/BAT0/energy_now */
    char reason[96];       /* "No such file or directory", "no POWER_SUPPLY_TEMP line" */
} PelmoraFigureFailure;

/* The `index`-th attribute (from 0) that the battery's figure (one
   PELMORA_FIGURE_ bit) comes from, and its recorded failure. The battery is
   an entry's name (BAT0), as PelmoraBatteryReading.name gives it; a name
   with no entry has no failures. Returns a PELMORA_FAILURE_ code. */
PELMORA_API int PELMORA_CALL PelmoraGetFigureFailure(const char* battery, unsigned int figure, unsigned int index,
                                                     PelmoraFigureFailure* failure);

#ifdef __cplusplus
}
#endif

#endif /* PELMORA_LINUX_H */
