/*
 * Linux-only additions to Pelmora.h. On Linux the library answers from the
 * kernel's power-supply class; these calls choose which tree and where the
 * library's trace lines go, and give a watch's descriptor. None exists on
 * Windows.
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
   never read or close it. -1 for a null watch. */
PELMORA_API int PELMORA_CALL PelmoraGetWatchDescriptor(PelmoraWatch* watch);

#ifdef __cplusplus
}
#endif

#endif /* PELMORA_LINUX_H */
