#include "tree_opens.h"

#include <fcntl.h>

#include <cerrno>

#include "entries.h"
#include "layer.h"
#include "read_errors.h"

namespace layer {
namespace {

// An open that a test may fail with an armed errno.
int try_open(int dirfd, const char* name, int flags)
{
    if (const int injected = injected_open_error(name)) {
        errno = injected;
        return -1;
    }
    return openat(dirfd, name, flags);
}

}  // namespace

int open_in_tree(int dirfd, const char* name, int flags)
{
    int fd = try_open(dirfd, name, flags);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        give_back_descriptors();
        fd = try_open(dirfd, name, flags);
    }
    return fd;
}

int open_root(const std::string& path)
{
    count_directory_open();
    const int fd = open_in_tree(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) note_read_error(errno);
    return fd;
}

int open_entry(int rootfd, const char* name)
{
    count_directory_open();
    // Entries are links to device directories on sysfs, so links are
    // followed here; O_DIRECTORY refuses a FIFO before it could block.
    const int fd = open_in_tree(rootfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) note_read_error(errno);
    return fd;
}

}  // namespace layer
