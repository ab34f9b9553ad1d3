// The Win32 calls Pelmora makes, answered on Linux from the kernel's
// power-supply class (/sys/class/power_supply by default).
//
// Only what the library uses is declared, with the Win32 names, argument
// lists, widths and record layouts, so the library's sources compile
// unchanged here and against the Windows headers. Each call says what it
// answers and which GetLastError codes, NTSTATUS or HRESULT values it gives.
// The declarations live in one header per Windows header they stand in for.
#pragma once

#include "win32/windef.h"
#include "win32/setupapi.h"
#include "win32/batclass.h"
#include "win32/powrprof.h"
#include "win32/wbemcli.h"
