#include "dirents.h"

#include <dirent.h>
#include <unistd.h>

#include <cstddef>

namespace layer {
namespace {

// The longest record getdents64 can return: its header and a whole name.
constexpr std::size_t kLongestDirent = (offsetof(dirent64, d_name) + 256 + 7) / 8 * 8;

}  // namespace

DirectoryWalk walk_directory(int fd, VisitName visit, void* context)
{
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t got = getdents64(fd, buffer, sizeof(buffer));
        if (got < 0) return DirectoryWalk::failed;
        if (got == 0) return DirectoryWalk::done;
        for (ssize_t at = 0; at < got;) {
            const auto* item = reinterpret_cast<const dirent64*>(buffer + at);
            at += item->d_reclen;
            if (item->d_name[0] == '.') continue;
            if (!visit(context, {item->d_name, item->d_type, item->d_ino})) return DirectoryWalk::stopped;
        }
        // The directory fills the buffer while the next record fits, so room
        // left for the longest one means it has no more: a second call that
        // returns 0 is spared.
        if (sizeof(buffer) - static_cast<std::size_t>(got) >= kLongestDirent) return DirectoryWalk::done;
    }
}

}  // namespace layer
