// The root's entries, known by name across requests: a system request lists
// the root again (to see entries come and go) and reads each battery and
// supply with one pread of the uevent descriptor it holds.
//
// Requests run on any threads at once. The table is guarded by one lock,
// held while the root is listed and new entries are classified; the entries'
// figures are read after it is let go, through descriptors that the table
// and every reader share, so none is closed while another thread reads it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "layer.h"
#include "sysfs.h"

namespace layer {

Descriptor::~Descriptor()
{
    if (fd >= 0) ::close(fd);
}

HeldEntry::HeldEntry(int directory, int record) : dirfd(directory), sysfs(on_sysfs(directory)), uevent_fd_(record) {}

HeldEntry::~HeldEntry()
{
    if (uevent_fd_ >= 0) ::close(uevent_fd_);
    ::close(dirfd);
}

RecordRead HeldEntry::read(char* buf, long& length)
{
    // On sysfs the descriptor never changes, and preads of one descriptor
    // may run at once.
    if (sysfs) return read_record(uevent_fd_, buf, length);
    std::lock_guard<std::mutex> guard(lock_);
    uevent_fd_ = refresh_record(dirfd, uevent_fd_);
    return read_record(uevent_fd_, buf, length);
}

namespace {

struct Tree {
    // Recursive: an open that meets EMFILE while the root is listed gives
    // the table's descriptors back from inside the listing.
    std::recursive_mutex lock;
    std::string root;  // the root the entries were listed under
    std::shared_ptr<Descriptor> rootfd;
    bool sysfs = false;
    bool listed = false;
    // Set once an open met EMFILE or ENFILE: the process is short of
    // descriptors, so entries are opened for each read from then on.
    bool short_of_descriptors = false;
    std::vector<std::shared_ptr<KnownEntry>> entries;
};

// Never destroyed, as the handle tables are not.
Tree& tree()
{
    static auto* known = new Tree;
    return *known;
}

int held_of_kind(const Tree& known, Kind kind)
{
    int held = 0;
    for (const auto& entry : known.entries) held += std::atomic_load(&entry->held) != nullptr && entry->kind == kind;
    return held;
}

// Whether an entry of this kind is held, with `held` of its kind held already.
bool worth_holding(const Tree& known, Kind kind)
{
    if (known.short_of_descriptors || kind == Kind::other) return false;
    return held_of_kind(known, kind) < (kind == Kind::battery ? kHeldBatteries : kHeldSupplies);
}

// Opens and classifies an entry seen for the first time. False when it
// cannot be opened (not a directory, gone already) or its kind cannot be
// read (the error is noted: the caller fails rather than remember a guess).
bool open_known(Tree& known, const char* name, std::uint64_t inode, std::shared_ptr<KnownEntry>& out)
{
    const int dirfd = open_entry(known.rootfd->fd, name);
    if (dirfd < 0) return false;
    const int uevent_fd = open_record(dirfd);
    int failure = 0;
    Kind kind;
    {
        ReadErrors errors;
        char record[kRecordMax];
        long length = 0;
        const RecordRead read = read_record(uevent_fd, record, length);
        const Entry entry = read == RecordRead::record ? Entry(dirfd, record, length) : Entry(dirfd);
        kind = read == RecordRead::gone ? Kind::other : entry_kind(entry);
        if (errors.failed()) failure = errors.error();
    }
    const auto close_both = [&] {
        if (uevent_fd >= 0) ::close(uevent_fd);
        ::close(dirfd);
    };
    if (failure != 0) {
        close_both();
        note_read_error(failure);
        return false;
    }
    try {
        out = std::make_shared<KnownEntry>();
        out->name = name;
        out->inode = inode;
        out->kind = kind;
        if (worth_holding(known, kind)) {
            out->held = std::make_shared<HeldEntry>(dirfd, uevent_fd);
            return true;
        }
    } catch (...) {
        out.reset();
        close_both();
        note_read_error(ENOMEM);
        return false;
    }
    close_both();
    return true;
}

void forget_locked(Tree& known)
{
    known.entries.clear();
    known.rootfd.reset();
    known.listed = false;
}

// The longest record getdents64 can return: its header and a whole name.
constexpr std::size_t kLongestDirent = (offsetof(dirent64, d_name) + 256 + 7) / 8 * 8;

bool refresh_locked(Tree& known)
{
    const std::string root = root_path();
    if (known.root != root) {
        forget_locked(known);
        known.short_of_descriptors = false;
        known.root = root;
    }
    // A captured root may have been replaced since it was opened.
    struct stat info;
    if (known.rootfd && !known.sysfs && (fstat(known.rootfd->fd, &info) != 0 || info.st_nlink == 0)) {
        forget_locked(known);
    }
    if (!known.rootfd) {
        const int fd = open_root();
        if (fd < 0) {
            // A machine without the class has no entries; any other failure
            // is the caller's to report (open_root noted it).
            const bool missing = errno == ENOENT;
            forget_locked(known);
            known.listed = missing;
            return missing;
        }
        known.rootfd = std::make_shared<Descriptor>(fd);
        known.sysfs = on_sysfs(fd);
    }
    const int rootfd = known.rootfd->fd;
    if (lseek(rootfd, 0, SEEK_SET) < 0) {
        note_read_error(errno);
        return false;
    }
    std::vector<bool> seen(known.entries.size(), false);
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t got = getdents64(rootfd, buffer, sizeof(buffer));
        if (got < 0) {
            note_read_error(errno);
            return false;
        }
        if (got == 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* item = reinterpret_cast<const dirent64*>(buffer + at);
            at += item->d_reclen;
            if (item->d_name[0] == '.') continue;
            std::size_t i = 0;
            while (i < known.entries.size() && known.entries[i]->name != item->d_name) ++i;
            // The same device, unless its inode changed or a read found its
            // held directory gone: then a new one took the name.
            if (i < known.entries.size() && known.entries[i]->inode == item->d_ino && !known.entries[i]->stale) {
                seen[i] = true;
                continue;
            }
            std::shared_ptr<KnownEntry> entry;
            if (!open_known(known, item->d_name, item->d_ino, entry)) {
                // A failed classification is not remembered; the rest of the
                // listing still drops what is gone and keeps what is there.
                if (i < known.entries.size()) seen[i] = false;
                continue;
            }
            if (i < known.entries.size()) {
                known.entries[i] = std::move(entry);
                seen[i] = true;
                continue;
            }
            try {
                known.entries.push_back(std::move(entry));
                seen.push_back(true);
            } catch (...) {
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
        if (!seen[i]) continue;
        if (kept != i) known.entries[kept] = std::move(known.entries[i]);
        ++kept;
    }
    known.entries.resize(kept);
    // Entries given back once held are held again while there is room.
    for (auto& entry : known.entries) {
        if (std::atomic_load(&entry->held) || !worth_holding(known, entry->kind)) continue;
        const int dirfd = open_entry(rootfd, entry->name.c_str());
        if (dirfd < 0) continue;
        const int uevent_fd = open_record(dirfd);
        try {
            std::atomic_store(&entry->held, std::make_shared<HeldEntry>(dirfd, uevent_fd));
        } catch (...) {
            if (uevent_fd >= 0) ::close(uevent_fd);
            ::close(dirfd);
        }
    }
    known.listed = true;
    return true;
}

}  // namespace

void forget_entries()
{
    Tree& known = tree();
    std::lock_guard<std::recursive_mutex> guard(known.lock);
    forget_locked(known);
    known.short_of_descriptors = false;
}

void give_back_descriptors()
{
    Tree& known = tree();
    std::lock_guard<std::recursive_mutex> guard(known.lock);
    known.short_of_descriptors = true;
    for (auto& entry : known.entries) std::atomic_store(&entry->held, std::shared_ptr<HeldEntry>());
}

bool list_entries(Listing& listing, bool relist)
{
    Tree& known = tree();
    std::lock_guard<std::recursive_mutex> guard(known.lock);
    if (relist || !known.listed || known.root != root_path()) {
        if (!refresh_locked(known)) return false;
    }
    listing.root = known.rootfd;
    listing.entries = known.entries;
    return true;
}

EntryRead::EntryRead(const Listing& listing, KnownEntry& known) : held_(std::atomic_load(&known.held))
{
    if (!held_) {
        read_by_name(listing, known.name);
        return;
    }
    dirfd_ = held_->dirfd;
    read_ = held_->read(record_, length_);
    // Files that vanished with their directory still there: a removed device.
    if (read_ == RecordRead::files && entry_gone(dirfd_)) read_ = RecordRead::gone;
    if (read_ != RecordRead::gone) return;
    // The name was listed, so another device may have it now (a battery
    // swapped): read that one, and have the next listing open it again.
    known.stale = true;
    read_by_name(listing, known.name);
}

void EntryRead::read_by_name(const Listing& listing, const std::string& name)
{
    read_ = RecordRead::gone;
    if (!listing.root) return;
    own_dirfd_ = open_entry(listing.root->fd, name.c_str());
    if (own_dirfd_ < 0) return;
    dirfd_ = own_dirfd_;
    own_uevent_fd_ = open_record(own_dirfd_);
    read_ = read_record(own_uevent_fd_, record_, length_);
    if (read_ == RecordRead::files && entry_gone(dirfd_)) read_ = RecordRead::gone;
}

EntryRead::~EntryRead()
{
    if (own_uevent_fd_ >= 0) ::close(own_uevent_fd_);
    if (own_dirfd_ >= 0) ::close(own_dirfd_);
}

Entry EntryRead::entry() const
{
    return read_ == RecordRead::record ? Entry(dirfd_, record_, length_) : Entry(dirfd_);
}

}  // namespace layer
