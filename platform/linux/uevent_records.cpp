#include "uevent_records.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "layer.h"
#include "read_errors.h"
#include "tree_opens.h"

namespace layer {

// Whether the entry behind a held directory is gone. On sysfs a removed
// device's directory keeps its links, but its attributes go with it: a name
// looked up through the held directory gives ENOENT (fs/kernfs/dir.c,
// kernfs_iop_lookup finds no active node) and a descriptor held open gives
// ENODEV (fs/kernfs/file.c, kernfs_fop_read_iter). A captured tree shows the
// same when its files are removed while the directory stays. Every entry has
// `type`, so its absence tells. Only asked when `present` is missing, which
// alone would look like a battery without that file.
bool entry_gone(int dirfd)
{
    struct stat info;
    if (fstatat(dirfd, "type", &info, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (errno == ENOENT || errno == ENODEV) return true;
    note_read_error(errno);
    return false;
}

RecordRead read_record(int uevent_fd, char* buf, long& length)
{
    if (uevent_fd < 0) return RecordRead::files;
    count_record_read();
    ssize_t n;
    do {
        n = ::pread(uevent_fd, buf, kRecordMax, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == ENODEV ? RecordRead::gone : RecordRead::files;
    if (n == 0 || static_cast<std::size_t>(n) >= kRecordMax) return RecordRead::files;
    length = static_cast<long>(n);
    const std::string_view record(buf, static_cast<std::size_t>(n));
    // The kernel writes the name first: a compare of known length, inlined.
    constexpr char kName[] = "POWER_SUPPLY_NAME=";
    const bool named = (n >= 18 && std::memcmp(buf, kName, sizeof(kName) - 1) == 0) ||
                       record.find("\nPOWER_SUPPLY_NAME=") != std::string_view::npos;
    return named ? RecordRead::record : RecordRead::files;
}

int open_record(int dirfd, FileIdentity* identity)
{
    const int fd = open_in_tree(dirfd, "uevent", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    if (identity != nullptr) *identity = {info.st_dev, info.st_ino};
    return fd;
}

namespace {

// The file system's magic (include/uapi/linux/magic.h); 0 when unknown.
std::uint32_t file_system_of(int fd)
{
    struct statfs info;
    return fstatfs(fd, &info) == 0 ? static_cast<std::uint32_t>(info.f_type) : 0;
}

}  // namespace

bool on_sysfs(int fd) { return file_system_of(fd) == 0x62656572 || test_tree_is_sysfs(fd); }

int refresh_record(int dirfd, int uevent_fd, FileIdentity& held)
{
    // The file at the entry's name must be the one held: a file moved aside
    // is still linked, so its link count tells nothing. Its identity is
    // learnt when it is opened, or else from the descriptor itself, once.
    struct stat info;
    if (uevent_fd >= 0 && held.inode == 0 && fstat(uevent_fd, &info) == 0) held = {info.st_dev, info.st_ino};
    if (uevent_fd >= 0 && fstatat(dirfd, "uevent", &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == held.device &&
        info.st_ino == held.inode) {
        return uevent_fd;
    }
    if (uevent_fd >= 0) ::close(uevent_fd);
    held = {};
    return open_record(dirfd, &held);
}

}  // namespace layer
