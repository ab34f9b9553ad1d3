// A file written whole or not at all: the exposition for a textfile
// collector (--textfile) and the history's page (--html).
#pragma once

#include <string>

namespace info {

// Writes `text` to `path` atomically: a temporary file beside it, written,
// flushed to disk, then renamed over the target, so a collector reading the
// file never sees half of it. On failure the temporary is removed and one
// line on standard error names the file that failed.
bool write_textfile(const char* path, const std::string& text);

}  // namespace info
