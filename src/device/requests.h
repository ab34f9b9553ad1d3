// The battery class driver requests every per-battery query is made of.
#pragma once

#include "platform.h"

namespace pelmora {

// A fresh tag for the battery behind `battery` (wait time 0); false when it
// does not answer.
bool query_tag(HANDLE battery, ULONG& tag);

// One information request at `level` into `out` of `size` bytes.
bool query_information(HANDLE battery, ULONG tag, BATTERY_QUERY_INFORMATION_LEVEL level,
                       void* out, DWORD size);

// One immediate status request.
bool query_status(HANDLE battery, ULONG tag, BATTERY_STATUS& status);

// Tag then status, as every status member does; false when either fails.
bool read_status(HANDLE battery, BATTERY_STATUS& status);

// Tag then information at `level`; false when either fails.
bool read_information(HANDLE battery, BATTERY_QUERY_INFORMATION_LEVEL level, void* out,
                      DWORD size);

}  // namespace pelmora
