// The firmware's WMI connection record, opened by the first firmware call
// and kept until ReleasePelmora.
#pragma once

#include "platform.h"

extern IWbemLocator* g_pWbemLocator;
extern IWbemServices* g_pWbemServices;
extern bool g_bWMIInitialized;
// Successful CoInitializeEx calls this library made for the open connection,
// so that closing it undoes exactly those and never the host's own.
extern int g_nComInitCount;

// Closes the WMI connection when it is open (first step of ReleasePelmora).
void UninitWMI();
