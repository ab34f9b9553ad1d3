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
#include <limits.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "battery_records.h"
#include "layer.h"
#include "reading_call.h"
#include "entries.h"
#include "sysfs.h"

namespace layer {

Descriptor::~Descriptor()
{
    if (fd >= 0) ::close(fd);
}

HeldEntry::HeldEntry(int directory, int record, bool on_sysfs, FileIdentity identity)
    : dirfd(directory), sysfs(on_sysfs), uevent_fd_(record), uevent_identity_(identity)
{
}

namespace {

// What the tree's watch (below) vouched for in the reading call under way
// on this thread: the call, the generation the call's listing looked at,
// and the watch's descriptor then. Set by the call's listing.
thread_local std::uint64_t watched_call = 0;
thread_local std::uint64_t watched_look = 0;
thread_local std::uint64_t watched_epoch = 0;

// The generation in which the watch vouches for this entry's descriptor
// in the reading call under way; 0 when it does not (outside a reading
// call, the watch not set, the entry not in it).
std::uint64_t vouched_generation(const HeldEntry& held)
{
    if (watched_call == 0 || watched_call != reading_call()) return 0;
    return held.watched_in.load() == watched_epoch ? watched_look : 0;
}

}  // namespace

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
    // Checked once per generation of the watched tree: no event since
    // means the descriptor still reads the entry's file.
    const std::uint64_t generation = vouched_generation(*this);
    if (generation == 0 || checked_at.load() != generation) {
        uevent_fd_ = refresh_record(dirfd, uevent_fd_, uevent_identity_);
        if (generation != 0) checked_at.store(generation);
    }
    return read_record(uevent_fd_, buf, length);
}

namespace {

void take_guard(std::atomic<bool>& busy)
{
    while (busy.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
}

}  // namespace

std::shared_ptr<HeldEntry> held_of(KnownEntry& entry)
{
    take_guard(entry.held_busy);
    std::shared_ptr<HeldEntry> held = entry.held;
    entry.held_busy.store(false, std::memory_order_release);
    return held;
}

void set_held(KnownEntry& entry, std::shared_ptr<HeldEntry> held)
{
    take_guard(entry.held_busy);
    entry.held.swap(held);
    entry.held_busy.store(false, std::memory_order_release);
}

int held_per_kind()
{
    // Two kinds, two descriptors each: about 3 % of the limit in all.
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kHeldAtLeast;
    if (limit.rlim_cur == RLIM_INFINITY) return kHeldAtMost;
    const rlim_t share = limit.rlim_cur / 128;
    return share < static_cast<rlim_t>(kHeldAtLeast) ? kHeldAtLeast
           : share > static_cast<rlim_t>(kHeldAtMost) ? kHeldAtMost
                                                       : static_cast<int>(share);
}

namespace {

// The most watches of directories on a root's path (and on its links' way);
// a path that needs more is looked up at every call instead.
constexpr std::size_t kPathWatchesAtMost = 64;

struct Tree {
    // Recursive: an open that meets EMFILE while the root is listed gives
    // the table's descriptors back from inside the listing.
    std::recursive_mutex lock;
    std::string root;  // the root the entries were listed under
    std::shared_ptr<Descriptor> rootfd;
    dev_t root_device = 0;  // and its directory's identity
    ino_t root_inode = 0;
    bool sysfs = false;
    bool listed = false;
    // Set once an open met EMFILE or ENFILE: the process is short of
    // descriptors, so entries are opened for each read from then on.
    bool short_of_descriptors = false;
    // Replaced, never changed, once published: readers keep the one they
    // took. In natural order of their names, so a listed name is found by a
    // binary search (a listing costs entries × log(entries) comparisons at
    // most) and the batteries come in enumeration's order.
    std::shared_ptr<const KnownEntries> entries;
    // Per entry, in the listing under way; and the entries it found new.
    // Kept, so that a listing that changes nothing allocates nothing.
    std::vector<char> seen;
    KnownEntries added;
    // The names the listing under way found new (or taken by a new device).
    struct Fresh {
        std::string name;
        std::uint64_t inode;
    };
    std::vector<Fresh> fresh;
    // The index of the entry at each place of the last listing that changed
    // nothing: the directory lists in the same order as a rule.
    std::vector<std::size_t> order;

    // The watch of a captured tree (below): its inotify descriptor (-1:
    // none), a number of its own per descriptor, and whether to set it up
    // again (a watch went away, the queue overflowed, entries were dropped).
    int notify_fd = -1;
    std::uint64_t notify_epoch = 0;
    bool notify_rebuild = false;
    // The watches where every event is a change (the root, the held
    // entries), and those of the directories on the root's path, where
    // only an event at the name the path takes there is one. A directory may
    // be both (an entry may link to one on the path): every event in it is a
    // change, and one at the path's name has the path walked again.
    // Their room is kept from one setting up to the next, so that setting up
    // the watch allocates nothing once the process has done it once.
    std::vector<int> every_event;
    struct PathName {
        int watch;
        std::uint32_t at, length;  // the name, in path_text
    };
    std::vector<PathName> path_names;
    std::string path_text;
    // The mount table, asked beside the watch's queue: a mount over a
    // directory on the path raises no event in it. Both are asked in one
    // epoll_wait, which costs less than a poll of the two: nothing is asked
    // of them until one has something. -1: none.
    int mounts_fd = -1;
    int ready_fd = -1;
    // Whether the watch vouches for the root's path too, so that a quiet
    // listing need not look the path up again.
    bool path_watched = false;
    // Listings of this root (up to the third, where the watch is set up).
    int listings = 0;
    // Whether the root's file system reports every change: -1 not asked.
    int root_reliable = -1;
    // Moves on with every change the watch reports, or that a read finds
    // (a held directory gone); atomic, as reads mark the latter without
    // the lock.
    std::atomic<std::uint64_t> generation{1};
    // The generation a full listing under the watch looked at; 0 for none.
    std::uint64_t listed_generation = 0;

    Tree()
    {
        every_event.reserve(2 + 2 * kHeldAtMost);
        path_names.reserve(kPathWatchesAtMost);
        path_text.reserve(PATH_MAX);
    }
};

// Never destroyed, as the handle tables are not.
Tree& tree()
{
    static auto* known = new Tree;
    return *known;
}

const KnownEntries& no_entries()
{
    static const auto* none = new KnownEntries;
    return *none;
}

// How many entries of each kind hold descriptors, against their caps.
struct HeldCounts {
    explicit HeldCounts(int per_kind) : cap(per_kind) {}
    int batteries = 0;
    int supplies = 0;
    const int cap;
    void count(const KnownEntry& entry)
    {
        if (!std::atomic_load(&entry.held)) return;
        if (entry.kind == Kind::battery) ++batteries;
        if (entry.kind == Kind::external_power) ++supplies;
    }
    bool room_for(Kind kind) const
    {
        if (kind == Kind::battery) return batteries < cap;
        return kind == Kind::external_power && supplies < cap;
    }
};

// Keeps a record just read as the reading call's record of the entry.
void seed_call_record(const std::shared_ptr<HeldEntry>& held, const char* text, long length);

// ---- The watch of a captured tree ------------------------------------------
// Off sysfs, a held descriptor may read a file replaced or removed since it
// was opened, and the root may have been replaced or have gained and lost
// entries, so each listing would check the root and list it, and each read
// check its descriptor. On a local file system every such change raises an
// inotify event in the directory it is made in, queued before the call that
// made it returns: the root (entries come, go, are replaced), each held
// entry's directory (its uevent replaced or removed), and each directory on
// the root's path (the root itself removed or replaced, which an empty root
// held open does not report; a directory above replaced; a link on the way
// led to another tree), at the name the path takes there. So the table
// watches those with one inotify descriptor, and a listing first reads it
// (and polls the mount table, since a mount raises no event), not blocking:
// nothing queued since a listing that checked everything means that listing
// and every descriptor checked since still hold, and none is checked again.
// Any change queued, an overflow included, moves the generation on: the next
// listing checks everything, and each held descriptor is checked once more,
// by whichever thread reads it first in the new generation. A watch is only
// trusted after checks made once it was set: the listing that sets it up
// checks everything after it. A watch that cannot be set (the limits on
// instances and watches, a file system that reports not every change, no
// /proc) leaves the checks as they are; a path that cannot be watched (a
// relative one among them) is looked up at every listing. What raises
// nothing at all is not seen: a directory on the path made unsearchable, and
// a process that takes a new root directory or mount namespace once the
// watch is set (it sets the root again, which starts afresh). Looking for
// those would cost a system call per listing, as much as the lookup of the
// path the watch spares.

// The listing of a root at which it is first watched: a process that looks
// once or twice has no use for the watch.
constexpr int kListingsUnwatched = 3;

constexpr std::uint32_t kDirectoryChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// In a directory on the root's path, the name's removal or replacement.
// (Not IN_ATTRIB, though a directory made unsearchable leads the path
// nowhere: asking it of a directory makes the kernel mark each child it has
// cached, tens of milliseconds in a busy /tmp, and slows every open of a
// file in it.)
constexpr std::uint32_t kNameChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                       IN_MOVE_SELF | IN_ONLYDIR;

// Watches the directory behind `fd` (or `below` it), by its descriptor's
// name in /proc: the one held, whatever its path has become. Every event in
// it is a change.
bool add_watch(Tree& known, int fd, const char* below, std::uint32_t mask)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d%s", fd, below);
    // Added to what is watched already: an entry may be a link to the root
    // or to its parent.
    const int watch = inotify_add_watch(known.notify_fd, path, mask | IN_MASK_ADD);
    if (watch < 0) return false;
    try {
        known.every_event.push_back(watch);
    } catch (...) {
        // Its events would be taken for those of a path's directory.
        return false;
    }
    return true;
}

// Set in a child the process forked: the watch's queue is shared with the
// parent, and what one reads the other no longer finds, so the child must
// not read it (it sets up a watch of its own).
std::atomic<bool> forked{false};
void note_fork() { forked.store(true); }

void unwatch(Tree& known)
{
    if (known.notify_fd < 0) return;
    ::close(known.notify_fd);
    known.notify_fd = -1;
    if (known.mounts_fd >= 0) ::close(known.mounts_fd);
    known.mounts_fd = -1;
    if (known.ready_fd >= 0) ::close(known.ready_fd);
    known.ready_fd = -1;
    known.every_event.clear();
    known.path_names.clear();
    known.path_text.clear();
    known.path_watched = false;
    ++known.generation;
}

// Puts a held entry's directory in the watch, if it is set and the
// directory's file system reports every change (an entry may link to
// another file system); unwatched, its descriptor is checked at each read.
void watch_entry(Tree& known, HeldEntry& held)
{
    // (A test may fail it, as the limit on watches would.)
    const bool watched = known.notify_fd >= 0 && !held.sysfs && reports_every_change(held.dirfd) &&
                         injected_open_error("inotify_add_watch") == 0 &&
                         add_watch(known, held.dirfd, "", kDirectoryChanges);
    held.watched_in.store(watched ? known.notify_epoch : 0);
}

// The root's path, put in the watch: each directory on it, and on the way
// of each link it meets, watched for the one name the path takes there. A
// rename, removal or creation at any of those names raises an event there;
// a mount over one of those directories raises none, so the mount table is
// polled too. True when the path, walked once every watch was set, leads to
// the directory held. A relative path is not watched: it follows the working
// directory, which may change and raise nothing.
bool watch_path(Tree& known)
{
    const std::string& path = known.root;
    if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX) return false;
    // What is still to walk, from `next` to the end; a link's target is put
    // in front of it. Fixed buffers: setting up allocates nothing.
    char ahead[2 * PATH_MAX];
    std::size_t next = sizeof(ahead) - path.size();
    std::memcpy(ahead + next, path.data(), path.size());
    char at[PATH_MAX] = "/";  // where the walk is: a directory, no link on its way
    std::size_t at_length = 1;
    int links = 0;
    for (;;) {
        while (next < sizeof(ahead) && ahead[next] == '/') ++next;
        if (next == sizeof(ahead)) break;
        const char* name = ahead + next;
        std::size_t length = 0;
        while (next + length < sizeof(ahead) && name[length] != '/') ++length;
        next += length;
        if (length == 1 && name[0] == '.') continue;
        if (length == 2 && name[0] == '.' && name[1] == '.') {
            while (at_length > 1 && at[at_length - 1] != '/') --at_length;
            if (at_length > 1) --at_length;
            at[at_length] = '\0';
            continue;
        }
        if (known.path_names.size() == kPathWatchesAtMost || !reports_every_change(at)) return false;
        const int watch = inotify_add_watch(known.notify_fd, at, kNameChanges | IN_MASK_ADD);
        if (watch < 0) return false;
        known.path_names.push_back({watch, static_cast<std::uint32_t>(known.path_text.size()),
                                    static_cast<std::uint32_t>(length)});
        known.path_text.append(name, length);
        // One step on.
        const std::size_t was = at_length;
        if (at_length + 1 + length >= sizeof(at)) return false;
        if (at_length > 1) at[at_length++] = '/';
        std::memcpy(at + at_length, name, length);
        at_length += length;
        at[at_length] = '\0';
        struct stat info;
        if (lstat(at, &info) != 0) return false;
        if (S_ISLNK(info.st_mode)) {
            // As many links as the kernel follows in one lookup.
            if (++links > 40 || next < PATH_MAX + 1) return false;
            const ssize_t got = readlink(at, ahead + next - PATH_MAX - 1, PATH_MAX);
            if (got <= 0 || got == PATH_MAX) return false;
            const std::size_t target = next - PATH_MAX - 1;
            // The target goes in front of what is left, a '/' between.
            next -= static_cast<std::size_t>(got) + 1;
            std::memmove(ahead + next, ahead + target, static_cast<std::size_t>(got));
            ahead[next + static_cast<std::size_t>(got)] = '/';
            at_length = ahead[next] == '/' ? 1 : was;
            at[at_length] = '\0';
            continue;
        }
        if (!S_ISDIR(info.st_mode)) return false;
    }
    struct stat info;
    return stat(at, &info) == 0 && info.st_dev == known.root_device && info.st_ino == known.root_inode;
}

// What epoll_wait tells apart.
constexpr std::uint32_t kQueueReady = 1, kMountsChanged = 2;

// The mount table and the queue in one epoll descriptor. A mount table
// reports a change once to the descriptor that asks (then it is as read).
bool watch_mounts(Tree& known)
{
    // The table of the namespace of the thread that sets the watch up (a
    // thread may have one of its own).
    known.mounts_fd = ::open("/proc/thread-self/mounts", O_RDONLY | O_CLOEXEC);
    known.ready_fd = known.mounts_fd >= 0 ? epoll_create1(EPOLL_CLOEXEC) : -1;
    epoll_event queue{}, mounts{};
    queue.events = EPOLLIN;
    queue.data.u32 = kQueueReady;
    mounts.events = EPOLLPRI;
    mounts.data.u32 = kMountsChanged;
    if (known.ready_fd >= 0 && epoll_ctl(known.ready_fd, EPOLL_CTL_ADD, known.notify_fd, &queue) == 0 &&
        epoll_ctl(known.ready_fd, EPOLL_CTL_ADD, known.mounts_fd, &mounts) == 0) {
        return true;
    }
    if (known.ready_fd >= 0) ::close(known.ready_fd);
    if (known.mounts_fd >= 0) ::close(known.mounts_fd);
    known.ready_fd = known.mounts_fd = -1;
    return false;
}

// Sets the watch up afresh: the root, each held entry, the path.
void watch_tree(Tree& known)
{
    unwatch(known);
    known.notify_rebuild = false;
    if (injected_open_error("inotify_init1") != 0) return;
    static const bool fork_noted = pthread_atfork(nullptr, nullptr, note_fork) == 0;
    if (!fork_noted) return;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    forked.store(false);
    known.notify_fd = fd;
    ++known.notify_epoch;
    ++known.generation;
    const int root = known.rootfd->fd;
    if (!add_watch(known, root, "", kDirectoryChanges)) {
        unwatch(known);
        return;
    }
    if (known.entries) {
        for (const auto& entry : *known.entries) {
            if (const auto held = std::atomic_load(&entry->held)) watch_entry(known, *held);
        }
    }
    // Without them, each listing reads the queue alone and looks the root's
    // path up.
    if (!watch_mounts(known)) return;
    try {
        known.path_watched = watch_path(known);
    } catch (...) {
        known.path_watched = false;
    }
}

// Whether an event the watch queued is a change: any event in a directory
// watched whole, and in one on the root's path only what befalls the name
// the path takes there (or the directory itself). A change on the path
// has the path walked again, as it may now lead through other directories.
bool is_change(Tree& known, const inotify_event& event)
{
    // A watch gone (its directory removed), or events lost.
    if (event.mask & (IN_IGNORED | IN_Q_OVERFLOW)) {
        known.notify_rebuild = true;
        return true;
    }
    // The path first: a directory on it may be watched whole too (an entry
    // linked to it), and a change at the path's name there must still have
    // the path walked again.
    bool on_path = false;
    for (const Tree::PathName& watched : known.path_names) {
        if (watched.watch != event.wd) continue;
        on_path = true;
        const std::string_view name(known.path_text.data() + watched.at, watched.length);
        if (event.len == 0 || name == event.name) {
            known.notify_rebuild = true;
            return true;
        }
    }
    if (std::find(known.every_event.begin(), known.every_event.end(), event.wd) != known.every_event.end()) return true;
    // (Not a watch of this one's: taken for a change.)
    return !on_path;
}

// Marks each held entry whose name now leads to another directory than the
// one held (one mounted over it), so that the listing opens it again; the
// rest keep their descriptors, and their records are not read again.
void mark_mounted_over(Tree& known)
{
    if (!known.entries || !known.rootfd) return;
    for (const auto& entry : *known.entries) {
        const std::shared_ptr<HeldEntry> held = held_of(*entry);
        if (!held) continue;
        struct stat named, kept;
        const bool same = fstatat(known.rootfd->fd, entry->name.c_str(), &named, 0) == 0 &&
                          fstat(held->dirfd, &kept) == 0 && named.st_dev == kept.st_dev && named.st_ino == kept.st_ino;
        if (!same) entry->stale.store(true);
    }
}

// Reads what the watch has queued, without blocking: true when it is set
// and no change came. A change moves the generation on. The queue and the
// mount table are asked in one epoll_wait (without the table, the queue is
// read).
bool drain(Tree& known)
{
    if (known.notify_fd >= 0 && forked.load()) unwatch(known);
    if (known.notify_fd < 0) return false;
    bool quiet = true, queued = true, mounts_changed = false;
    if (known.ready_fd >= 0) {
        epoll_event ready[2];
        int count;
        do {
            count = epoll_wait(known.ready_fd, ready, 2, 0);
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            unwatch(known);
            return false;
        }
        queued = false;
        for (int i = 0; i < count; ++i) {
            queued |= ready[i].data.u32 == kQueueReady;
            mounts_changed |= ready[i].data.u32 == kMountsChanged;
        }
    }
    if (mounts_changed) {
        // A mount or unmount anywhere: the path may lead elsewhere now, and
        // an entry's name to a directory mounted over it.
        quiet = false;
        known.notify_rebuild = true;
        mark_mounted_over(known);
    }
    alignas(inotify_event) char buffer[4096];
    while (queued) {
        const ssize_t got = ::read(known.notify_fd, buffer, sizeof(buffer));
        if (got > 0) {
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (is_change(known, *event)) quiet = false;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        // Nothing else is expected: trust the watch no more.
        unwatch(known);
        return false;
    }
    if (!quiet) ++known.generation;
    return quiet;
}

// The index of the entry with this name, or entries.size().
std::size_t find_entry(const KnownEntries& entries, std::string_view name)
{
    const auto at = std::lower_bound(entries.begin(), entries.end(), name,
                                     [](const std::shared_ptr<KnownEntry>& entry, std::string_view wanted) {
                                         return natural_less(entry->name, wanted);
                                     });
    return at != entries.end() && (*at)->name == name ? static_cast<std::size_t>(at - entries.begin()) : entries.size();
}

// Opens and classifies an entry seen for the first time, holding its
// descriptors while its kind has room in `held` (null: hold none). False when
// it cannot be opened (not a directory, gone already) or its kind cannot be
// read (the error is noted: the caller fails rather than remember a guess).
bool open_known(int rootfd, bool sysfs, const char* name, std::uint64_t inode, HeldCounts* held,
                std::shared_ptr<KnownEntry>& out)
{
    const int dirfd = open_entry(rootfd, name);
    if (dirfd < 0) return false;
    FileIdentity identity;
    const int uevent_fd = open_record(dirfd, &identity);
    int failure = 0;
    Kind kind = Kind::other;
    char record[kRecordMax];
    long length = 0;
    RecordRead read;
    {
        ReadErrors errors;
        read = read_record(uevent_fd, record, length);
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
        // An open above may have met EMFILE and given every descriptor back.
        if (held != nullptr && held->room_for(kind) && !tree().short_of_descriptors) {
            out->held = std::make_shared<HeldEntry>(dirfd, uevent_fd, sysfs, identity);
            watch_entry(tree(), *out->held);
            held->count(*out);
            // A reading call that lists a battery for the first time reads
            // its requests from this record: it is the call's one read.
            if (kind == Kind::battery && read == RecordRead::record) seed_call_record(out->held, record, length);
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

// Entries left unheld while their kind had no room are held once it has:
// the listing that dropped a held one makes room.
void hold_again(int rootfd, bool sysfs, int cap, const KnownEntries& entries)
{
    // Optional: an entry that cannot be held now is read by name, and its
    // error is the request's only if the read meets it too.
    ReadErrors optional;
    HeldCounts held(cap);
    for (const auto& entry : entries) held.count(*entry);
    for (const auto& entry : entries) {
        // An open below met EMFILE and gave every descriptor back.
        if (tree().short_of_descriptors) return;
        if (std::atomic_load(&entry->held) || !held.room_for(entry->kind)) continue;
        const int dirfd = open_entry(rootfd, entry->name.c_str());
        if (dirfd < 0) continue;
        FileIdentity identity;
        const int uevent_fd = open_record(dirfd, &identity);
        try {
            auto made = std::make_shared<HeldEntry>(dirfd, uevent_fd, sysfs, identity);
            watch_entry(tree(), *made);
            set_held(*entry, std::move(made));
            held.count(*entry);
        } catch (...) {
            if (uevent_fd >= 0) ::close(uevent_fd);
            ::close(dirfd);
        }
    }
}

void forget_locked(Tree& known)
{
    unwatch(known);
    known.listed_generation = 0;
    known.listings = 0;
    known.entries.reset();
    known.rootfd.reset();
    known.listed = false;
}

// The longest record getdents64 can return: its header and a whole name.
constexpr std::size_t kLongestDirent = (offsetof(dirent64, d_name) + 256 + 7) / 8 * 8;

// A captured root may have been removed or replaced (moved aside, or
// removed, and another put at its path) since it was opened: its path must
// still lead to the directory held. Asked by the path at every listing but
// those the watch vouches for, path and all.
bool root_at_its_path(const Tree& known)
{
    if (!known.rootfd || known.sysfs) return true;
    struct stat info;
    return stat(known.root.c_str(), &info) == 0 && info.st_dev == known.root_device && info.st_ino == known.root_inode;
}

bool open_root_locked(Tree& known)
{
    if (!root_at_its_path(known)) forget_locked(known);
    if (known.rootfd) return true;
    struct stat info;
    const int fd = open_root(known.root);
    if (fd < 0) return false;
    if (fstat(fd, &info) != 0) {
        note_read_error(errno);
        ::close(fd);
        return false;
    }
    known.root_device = info.st_dev;
    known.root_inode = info.st_ino;
    try {
        known.rootfd = std::make_shared<Descriptor>(fd);
    } catch (...) {
        ::close(fd);
        note_read_error(ENOMEM);
        return false;
    }
    known.sysfs = on_sysfs(fd);
    known.root_reliable = -1;
    return true;
}

bool refresh_locked(Tree& known)
{
    if (!root_is(known.root)) {
        forget_locked(known);
        known.short_of_descriptors = false;
        try {
            known.root = root_path();
        } catch (...) {
            note_read_error(ENOMEM);
            return false;
        }
    }
    known.listed_generation = 0;
    // The watch is set up before the checks that it spares the listings
    // after this one, on a root whose file system reports every change.
    // (Set up again at every listing after one that could not set it up.)
    if (known.listings < kListingsUnwatched) ++known.listings;
    if (known.notify_fd < 0 && known.rootfd && !known.sysfs && !known.short_of_descriptors) {
        if (known.listings == kListingsUnwatched) {
            if (known.root_reliable < 0) known.root_reliable = reports_every_change(known.rootfd->fd);
            if (known.root_reliable) watch_tree(known);
        }
    } else if (known.notify_fd >= 0 && known.notify_rebuild) {
        watch_tree(known);
    }
    const std::uint64_t epoch = known.notify_fd >= 0 ? known.notify_epoch : 0;
    const std::uint64_t generation = known.generation;
    if (!open_root_locked(known)) {
        // A machine without the class has no entries; any other failure
        // is the caller's to report (open_root noted it).
        const bool missing = errno == ENOENT;
        forget_locked(known);
        known.listed = missing;
        return missing;
    }
    const int rootfd = known.rootfd->fd;
    if (lseek(rootfd, 0, SEEK_SET) < 0) {
        note_read_error(errno);
        return false;
    }
    const KnownEntries& current = known.entries ? *known.entries : no_entries();
    known.seen.assign(current.size(), 0);
    known.added.clear();
    known.fresh.clear();
    std::size_t listed = 0;  // names listed so far, dot entries aside
    bool complete = true;    // every entry found new was recorded
    // Asked once per listing that holds entries: the host may change its limit.
    int per_kind = 0;
    const auto cap = [&] { return per_kind != 0 ? per_kind : (per_kind = held_per_kind()); };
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
            // The entry at this place last time is asked first.
            const std::size_t place = listed++;
            const std::size_t hint = place < known.order.size() ? known.order[place] : current.size();
            const std::size_t i = hint < current.size() && current[hint]->name == item->d_name
                                      ? hint
                                      : find_entry(current, item->d_name);
            if (i < current.size() && place < known.order.capacity()) {
                if (place >= known.order.size()) known.order.resize(place + 1);
                known.order[place] = i;
            }
            // The same device, unless its inode changed or a read found its
            // held directory gone: then a new one took the name, and the old
            // entry is dropped (not marked seen).
            if (i < current.size() && current[i]->inode == item->d_ino && !current[i]->stale) {
                known.seen[i] = 1;
                continue;
            }
            try {
                known.fresh.push_back({item->d_name, item->d_ino});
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
    if (!known.fresh.empty()) {
        // New entries are opened in natural order, so the batteries and
        // supplies held are the first ones, those enumeration and the
        // readings ask for.
        std::sort(known.fresh.begin(), known.fresh.end(),
                  [](const Tree::Fresh& a, const Tree::Fresh& b) { return natural_less(a.name, b.name); });
        HeldCounts held(cap());
        for (const auto& entry : current) held.count(*entry);
        for (const Tree::Fresh& item : known.fresh) {
            std::shared_ptr<KnownEntry> entry;
            // A failed classification is not remembered; the rest of the
            // listing still drops what is gone and keeps what is there.
            HeldCounts* room = known.short_of_descriptors ? nullptr : &held;
            if (!open_known(rootfd, known.sysfs, item.name.c_str(), item.inode, room, entry)) {
                // Tried again at the next listing, which the watch cannot
                // spare: nothing changes in the tree for it to report.
                complete = false;
                continue;
            }
            try {
                known.added.push_back(std::move(entry));
            } catch (...) {
                known.fresh.clear();
                note_read_error(ENOMEM);
                return false;
            }
        }
        known.fresh.clear();
    }
    known.listed = true;
    // Looked at under the watch from start to end (not given back, the
    // root not replaced): what the watch reports from now on is all that
    // can change.
    const auto watched_through = [&] {
        if (complete && epoch != 0 && known.notify_fd >= 0 && known.notify_epoch == epoch) {
            known.listed_generation = generation;
        }
    };
    const bool all_seen = std::find(known.seen.begin(), known.seen.end(), 0) == known.seen.end();
    if (known.added.empty() && all_seen) {
        // The places are good for the next listing.
        known.order.resize(listed);
        watched_through();
        return true;
    }
    // Watches of entries dropped go with the next setting up.
    if (!all_seen) known.notify_rebuild = true;
    try {
        auto next = std::make_shared<KnownEntries>();
        next->reserve(current.size() + known.added.size());
        for (std::size_t i = 0; i < current.size(); ++i) {
            if (known.seen[i]) next->push_back(current[i]);
        }
        for (auto& entry : known.added) next->push_back(std::move(entry));
        known.added.clear();
        std::sort(next->begin(), next->end(), [](const std::shared_ptr<KnownEntry>& a, const std::shared_ptr<KnownEntry>& b) {
            return natural_less(a->name, b->name);
        });
        // The next listing learns the places anew.
        known.order.clear();
        known.order.reserve(next->size());
        // Published first, so that a give-back from inside hold_again reaches them.
        known.entries = std::move(next);
        if (!known.short_of_descriptors) hold_again(rootfd, known.sysfs, cap(), *known.entries);
    } catch (...) {
        known.added.clear();
        note_read_error(ENOMEM);
        return false;
    }
    watched_through();
    return true;
}

}  // namespace

const KnownEntries& Listing::all() const { return entries ? *entries : no_entries(); }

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
    unwatch(known);
    // The entries a listing under way (this thread's: the lock is recursive)
    // has found and held so far, not yet published.
    for (const auto& entry : known.added) set_held(*entry, nullptr);
    if (!known.entries) return;
    for (const auto& entry : *known.entries) set_held(*entry, nullptr);
}

// ---- Reading calls ---------------------------------------------------------
namespace {

std::atomic<std::uint64_t> next_call{1};
thread_local int call_depth = 0;
thread_local std::uint64_t call_serial = 0;
// The reading call whose first listing this thread made.
thread_local std::uint64_t listed_in_call = 0;

// The records a reading call has read, each once: a few, for the batteries
// its handles read (its supplies and its summary are kept apart, as
// figures). Made once per thread, on its first reading call.
constexpr int kCallRecords = 4;
struct CallRecords {
    CallRecord slot[kCallRecords];
    int used = 0;
};
// Once the thread's exit has destroyed them (for the main thread, before a
// host's exit handlers and static objects, which may still read), the
// records are gone for good and every request reads for itself: a flag of
// plain type, as a destroyed object's own fields cannot be trusted.
thread_local bool call_records_gone = false;
struct ThreadCallRecords {
    std::unique_ptr<CallRecords> records;
    ~ThreadCallRecords() { call_records_gone = true; }
};
thread_local ThreadCallRecords thread_call_records;

// This thread's records; null before its first reading call and once gone.
CallRecords* call_records() { return call_records_gone ? nullptr : thread_call_records.records.get(); }

void seed_call_record(const std::shared_ptr<HeldEntry>& held, const char* text, long length)
{
    CallRecords* records = call_records();
    if (call_serial == 0 || records == nullptr || records->used == kCallRecords) return;
    CallRecord& slot = records->slot[records->used++];
    slot.held = held;
    slot.read = RecordRead::record;
    slot.length = length;
    std::memcpy(slot.text, text, static_cast<std::size_t>(length));
    slot.entry.emplace(held->dirfd, slot.text, slot.length);
    slot.numbers.emplace(*slot.entry);
    slot.tag = 0;
}

}  // namespace

void begin_reading_call()
{
    if (call_depth++ > 0) return;
    call_serial = next_call++;
    if (!call_records_gone && !thread_call_records.records) {
        try {
            // Default-initialised: the record buffers are written before
            // they are read, and zeroing 16 KiB would touch four fresh pages
            // in a process that reads once.
            thread_call_records.records.reset(new CallRecords);
        } catch (...) {
            // Without the slots every request reads for itself.
        }
    }
}

void end_reading_call()
{
    if (--call_depth > 0) return;
    call_serial = 0;
    forget_call_handles();
    CallRecords* records = call_records();
    if (records == nullptr) return;
    // The call's descriptors go back now, not at the next call.
    for (int i = 0; i < records->used; ++i) {
        records->slot[i].numbers.reset();
        records->slot[i].entry.reset();
        records->slot[i].held.reset();
    }
    records->used = 0;
}

std::uint64_t reading_call() { return call_serial; }

CallRecord* call_record(const std::shared_ptr<HeldEntry>& held)
{
    CallRecords* own = call_records();
    if (call_serial == 0 || own == nullptr || !held) return nullptr;
    CallRecords& records = *own;
    for (int i = 0; i < records.used; ++i) {
        if (records.slot[i].held == held) return &records.slot[i];
    }
    if (records.used == kCallRecords) return nullptr;
    CallRecord& slot = records.slot[records.used++];
    slot.held = held;
    slot.read = held->read(slot.text, slot.length);
    slot.tag = 0;
    if (slot.read == RecordRead::record) {
        slot.entry.emplace(held->dirfd, slot.text, slot.length);
        slot.numbers.emplace(*slot.entry);
    } else {
        slot.entry.emplace(held->dirfd);
    }
    return &slot;
}

bool list_entries(Listing& listing, bool relist)
{
    Tree& known = tree();
    std::lock_guard<std::recursive_mutex> guard(known.lock);
    // A reading call is one look at the tree: listed once.
    if (relist && call_serial != 0 && listed_in_call == call_serial && known.listed) relist = false;
    if (relist || !known.listed || !root_is(known.root)) {
        // What the watch reports first: the checks below look at it.
        const bool quiet = drain(known);
        const bool unchanged = quiet && known.listed && known.listed_generation == known.generation &&
                               root_is(known.root) && (known.path_watched || root_at_its_path(known));
        if (!unchanged && !refresh_locked(known)) return false;
        listed_in_call = call_serial;
        // The reading call's reads trust the watch as this listing did.
        const bool watched = call_serial != 0 && known.notify_fd >= 0 && known.listed_generation != 0;
        watched_call = watched ? call_serial : 0;
        watched_look = known.listed_generation;
        watched_epoch = known.notify_epoch;
    }
    listing.root = known.rootfd;
    listing.entries = known.entries;
    return true;
}

bool listed_battery(const std::string& name, std::shared_ptr<const KnownEntry>& entry, std::shared_ptr<HeldEntry>& held)
{
    if (call_serial == 0 || listed_in_call != call_serial) return false;
    Tree& known = tree();
    std::lock_guard<std::recursive_mutex> guard(known.lock);
    if (!known.listed || !known.entries || !root_is(known.root)) return false;
    const KnownEntries& entries = *known.entries;
    const std::size_t i = find_entry(entries, name);
    if (i == entries.size() || entries[i]->kind != Kind::battery || entries[i]->stale) return false;
    // Every change to an entry's descriptors is made under the table's lock,
    // which this read holds too.
    held = entries[i]->held;
    if (!held) return false;
    entry = entries[i];
    return true;
}

EntryRead::EntryRead(const Listing& listing, KnownEntry& known) : held_(held_of(known))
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
    ++tree().generation;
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
