// An entry's uevent record through a held descriptor: opening it, one pread
// of it, and, off sysfs, the checks that it is still the file at its name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace layer {

// The kernel builds a uevent in a 2 KiB buffer (UEVENT_BUFFER_SIZE,
// include/linux/kobject.h) and shows it in a page; anything longer is no
// record of ours.
constexpr std::size_t kRecordMax = 4096;

enum class RecordRead {
    record,  // a record with its POWER_SUPPLY_NAME line
    files,   // no usable record: missing, empty (the kernel leaves it empty
             // when its buffer overflows), without a name line, or failing
             // (one failing property fails the whole read); use the files
    gone,    // ENODEV: the device behind the descriptor was removed
};

// Whether the entry behind a held directory is gone (its `type` file is).
bool entry_gone(int dirfd);

// One pread at offset 0 of a held uevent descriptor (-1: none) into buf
// (kRecordMax bytes). On sysfs a read at offset 0 runs the driver's show()
// again ("If userspace seeks back to zero or does a pread(2) with an offset
// of '0' the show() method will be called again", Documentation/filesystems/
// sysfs.rst), so the record is fresh.
RecordRead read_record(int uevent_fd, char* buf, long& length);

// A held uevent descriptor of the entry behind `dirfd`: opened without
// following links or blocking, close-on-exec, a regular file; -1 when there
// is none (or it cannot be opened: the files serve then). Its file's
// identity into `identity`, when given, from the check that it is a file.
struct FileIdentity;
int open_record(int dirfd, FileIdentity* identity = nullptr);

// Whether the descriptor is on sysfs, where a held descriptor always reads
// the device's present record. On any other file system (a captured tree) a
// file replaced by rename or removed keeps reading its old contents through
// a held descriptor, so such descriptors are checked before each read (one
// stat of the entry's uevent by name) and opened again once it is another.
bool on_sysfs(int fd);
// The identity of a held uevent file (0, 0: not learnt yet).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
// For a descriptor not on sysfs: opens the entry's uevent again when the
// file at its name is not the held one (removed, replaced, or moved aside
// and another put in its place); the descriptor to read (possibly -1).
int refresh_record(int dirfd, int uevent_fd, FileIdentity& held);

}  // namespace layer
