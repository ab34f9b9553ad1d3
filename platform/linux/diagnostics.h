// Why an attribute gave no value: which file was read and what went wrong.
// Linux only; PelmoraLinux.h's PelmoraRecordFailures and
// PelmoraGetFigureFailure give it to hosts (pelmora-info --debug), by
// figure, through the figure-to-attributes table of diagnostics.cpp.
//
// Off by default, when the layer pays one atomic load per failed read and
// records nothing. While on, it keeps the latest failure of each entry's
// attribute in a fixed table (no allocation, any thread).
#pragma once

#include <cstddef>

namespace layer {

struct AttributeFailure {
    char entry[64];       // the entry's name: BAT0
    char attribute[32];   // energy_now
    char file[512];       // the file that was read: <tree>/BAT0/uevent, <tree>/BAT0/energy_now
    char reason[96];      // "No such file or directory", "no POWER_SUPPLY_TEMP line"
};

// Starts recording afresh (true), or stops and forgets (false).
void record_failures(bool on);
// Whether failures are being recorded: a caller spares the work of saying
// why while they are not.
bool recording_failures();

// The latest failure recorded for the entry's attribute; false for none.
bool find_failure(const char* entry, const char* attribute, AttributeFailure& failure);

// For the layer: records a failure while recording is on. `dirfd` is the
// entry's directory, `file` the name read in it, `error` an errno (0 when
// `reason` says what went wrong instead).
void note_failure(int dirfd, const char* file, const char* attribute, int error, const char* reason);

}  // namespace layer
