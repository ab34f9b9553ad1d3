// One walk over a directory's names with getdents64: a page of names per
// system call, no allocation, and no second call once a page came back
// short.
#pragma once

#include <cstdint>
#include <type_traits>

namespace layer {

struct DirectoryName {
    const char* name;
    unsigned char type;  // d_type: DT_DIR, DT_LNK, ...; DT_UNKNOWN where the file system does not tell
    std::uint64_t inode;
};

enum class DirectoryWalk {
    done,     // every name was given
    stopped,  // the visitor asked to stop
    failed,   // getdents64 failed (errno tells why)
};

// Calls `visit` for each name of the directory behind `fd`, from its present
// offset on; names starting with a dot (".", "..", hidden) are no entry of a
// power-supply tree and are skipped. `visit` gives false to stop the walk.
using VisitName = bool (*)(void* context, const DirectoryName& item);
DirectoryWalk walk_directory(int fd, VisitName visit, void* context);

// The same with any callable taking a DirectoryName and giving bool.
template <typename Visit>
DirectoryWalk walk_directory(int fd, Visit&& visit)
{
    using Callable = std::remove_reference_t<Visit>;
    return walk_directory(
        fd, [](void* context, const DirectoryName& item) { return (*static_cast<Callable*>(context))(item); },
        const_cast<void*>(static_cast<const void*>(&visit)));
}

}  // namespace layer
