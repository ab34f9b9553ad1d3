// Process-wide state of the library and the helpers every subsystem shares.
#pragma once

#include "Pelmora.h"
#include "platform.h"

// The shared instance of the flat functions. (The firmware's WMI connection
// record is the firmware's own, internal to firmware/firmware.cpp.)
extern CPelmora* g_pPelmora;

namespace pelmora {

// The handle a per-battery query talks to: the second for 2, else the first.
HANDLE select_battery(const CPelmora& battery, int nBattery);

// g_pPelmora, created on first use; null only when it cannot be allocated.
CPelmora* shared_instance();

// Handles stored in objects are counted, so one is closed as soon as no live
// object holds it (copies share handle values).
// Records a handle this library just opened, with one holder and a private
// duplicate; false (and the handle left unrecorded) when the record cannot
// grow or no duplicate can be made.
bool adopt_handle(HANDLE h);
// One more holder of a recorded handle; other values are ignored.
void retain_handle(HANDLE h);
// One holder fewer. The last one closes the duplicate, and the handle too
// while it still refers to the same device (a host may have closed it and
// received the value back for something of its own).
void drop_handle(HANDLE h);
// Stores h in a handle field and drops what the field held before.
void replace_handle(void*& field, HANDLE h);

}  // namespace pelmora
