// The root's entries, known by name across requests: a system request lists
// the root again (to see entries come and go) and reads each battery and
// supply with one pread of the uevent descriptor it holds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "layer.h"
#include "sysfs.h"

namespace layer {
namespace {

struct Tree {
    std::string root;  // the root the entries were listed under
    int rootfd = -1;
    bool sysfs = false;
    bool listed = false;
    std::vector<KnownEntry> entries;
    std::vector<bool> seen;  // per entry, in the listing under way
};

// Never destroyed, as the handle tables are not.
Tree& tree()
{
    static auto* known = new Tree;
    return *known;
}

void close_entry(KnownEntry& entry)
{
    if (entry.uevent_fd >= 0) ::close(entry.uevent_fd);
    if (entry.dirfd >= 0) ::close(entry.dirfd);
    entry.uevent_fd = entry.dirfd = -1;
}

// Opens and classifies an entry seen for the first time. False when it
// cannot be opened: not a directory, gone already, or an error (noted).
bool open_known(int rootfd, const char* name, KnownEntry& out)
{
    const int dirfd = open_entry(rootfd, name);
    if (dirfd < 0) return false;
    out.name = name;
    out.dirfd = dirfd;
    out.uevent_fd = open_record(dirfd);
    out.sysfs = on_sysfs(dirfd);
    char record[kRecordMax];
    long length = 0;
    const RecordRead read = read_record(out.uevent_fd, record, length);
    const Entry entry = read == RecordRead::record ? Entry(dirfd, record, length) : Entry(dirfd);
    out.kind = read == RecordRead::gone ? Kind::other : entry_kind(entry);
    return true;
}

// The longest record getdents64 can return: its header and a whole name.
constexpr std::size_t kLongestDirent = (offsetof(dirent64, d_name) + 256 + 7) / 8 * 8;

}  // namespace

void forget_entries()
{
    Tree& known = tree();
    for (KnownEntry& entry : known.entries) close_entry(entry);
    known.entries.clear();
    known.seen.clear();
    if (known.rootfd >= 0) ::close(known.rootfd);
    known.rootfd = -1;
    known.listed = false;
}

bool refresh_entries()
{
    Tree& known = tree();
    if (known.root != root_path()) {
        forget_entries();
        known.root = root_path();
    }
    // A captured root may have been replaced since it was opened.
    struct stat info;
    if (known.rootfd >= 0 && !known.sysfs && (fstat(known.rootfd, &info) != 0 || info.st_nlink == 0)) forget_entries();
    if (known.rootfd < 0) {
        known.rootfd = open_root();
        if (known.rootfd < 0) {
            // A machine without the class has no entries; any other failure
            // is the caller's to report (open_root noted it).
            const bool missing = errno == ENOENT;
            forget_entries();
            known.listed = missing;
            return missing;
        }
        known.sysfs = on_sysfs(known.rootfd);
    }
    if (lseek(known.rootfd, 0, SEEK_SET) < 0) {
        note_read_error(errno);
        return false;
    }
    known.seen.assign(known.entries.size(), false);
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t got = getdents64(known.rootfd, buffer, sizeof(buffer));
        if (got < 0) {
            note_read_error(errno);
            return false;
        }
        if (got == 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* item = reinterpret_cast<const dirent64*>(buffer + at);
            at += item->d_reclen;
            if (item->d_name[0] == '.') continue;
            bool found = false;
            for (std::size_t i = 0; i < known.entries.size() && !found; ++i) {
                if (known.entries[i].name == item->d_name) found = known.seen[i] = true;
            }
            if (found) continue;
            KnownEntry entry;
            if (!open_known(known.rootfd, item->d_name, entry)) continue;
            try {
                known.entries.push_back(entry);
                known.seen.push_back(true);
            } catch (...) {
                close_entry(entry);
                note_read_error(ENOMEM);
                return false;
            }
        }
        // The directory fills the buffer while the next record fits, so room
        // left for the longest one means it has no more: a second call that
        // returns 0 is spared.
        if (sizeof(buffer) - static_cast<std::size_t>(got) >= kLongestDirent) break;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < known.entries.size(); ++i) {
        if (!known.seen[i]) {
            close_entry(known.entries[i]);
            continue;
        }
        if (kept != i) known.entries[kept] = std::move(known.entries[i]);
        ++kept;
    }
    known.entries.resize(kept);
    known.listed = true;
    return true;
}

std::vector<KnownEntry>& known_entries()
{
    Tree& known = tree();
    if (!known.listed || known.root != root_path()) refresh_entries();
    return known.entries;
}

namespace {

RecordRead read_held(KnownEntry& entry, char* buf, long& length)
{
    if (!entry.sysfs) entry.uevent_fd = refresh_record(entry.dirfd, entry.uevent_fd);
    const RecordRead read = read_record(entry.uevent_fd, buf, length);
    // Files that vanished with their directory still there: a removed device.
    return read == RecordRead::files && entry_gone(entry.dirfd) ? RecordRead::gone : read;
}

}  // namespace

RecordRead read_known(KnownEntry& entry, char* buf, long& length)
{
    const RecordRead read = read_held(entry, buf, length);
    if (read != RecordRead::gone || tree().rootfd < 0) return read;
    // The device behind the descriptors is gone, but the name may be
    // another's now (a battery swapped, a driver bound again): a new
    // device, to be opened and classified afresh.
    KnownEntry fresh;
    if (!open_known(tree().rootfd, entry.name.c_str(), fresh)) return read;
    close_entry(entry);
    entry = std::move(fresh);
    return read_held(entry, buf, length);
}

}  // namespace layer
