/*
 * Linux-only additions to Pelmora.h. On Linux the library answers from the
 * kernel's power-supply class; these calls choose which tree and where the
 * library's trace lines go, give a watch's descriptor and tell whether it
 * only polls. None exists on Windows.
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

#ifdef __cplusplus
}
#endif

#endif /* PELMORA_LINUX_H */
