// A request's read errors: which errors mean an attribute is absent, and the
// first of the others, which the request fails with.
#pragma once

#include "layer.h"

namespace layer {

// Errors met while a request reads the tree. A file that is not there, or
// that the driver does not report, is an absent attribute; any other error
// (EACCES, EMFILE, EIO) means what is there could not be read, and the
// request fails with it instead of answering as if the attribute were
// missing. A request opens one ReadErrors and asks it at the end.
//
// The first error of the request under way on this thread (0: none), kept
// here so that the few lines each request spends on it are inlined.
inline thread_local int request_error = 0;
class ReadErrors {
public:
    ReadErrors() : outer_(request_error) { request_error = 0; }
    ~ReadErrors() { request_error = outer_; }
    ReadErrors(const ReadErrors&) = delete;
    ReadErrors& operator=(const ReadErrors&) = delete;
    bool failed() const { return request_error != 0; }
    // The first errno met; 0 for none.
    int error() const { return request_error; }
    // The first error, as GetLastError and as an NTSTATUS give it.
    DWORD win32_error() const;
    NTSTATUS status() const;

private:
    int outer_;
};
// Whether a failed open or read with `error` means the file is not there.
bool means_absent(int error);
// Records `error` for the request under way, unless it means absence.
void note_read_error(int error);

}  // namespace layer
