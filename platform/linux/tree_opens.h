// Every open a request makes in the tree: the root, an entry, an entry's
// files. When the process is out of descriptors, the table's are given back
// and the open tried once more.
#pragma once

#include <string>

namespace layer {

// An open of `name` under `dirfd` that, when the process is out of
// descriptors, gives back every one the entries hold and tries once more:
// the host's own files come first. A test may fail it with an armed errno.
int open_in_tree(int dirfd, const char* name, int flags);

// The root directory; -1 when it cannot be opened (noted as a read error
// unless it does not exist).
int open_root(const std::string& path);
// One entry of the root, opened as a directory; -1 when it cannot be.
int open_entry(int rootfd, const char* name);

}  // namespace layer
