// The root's entries, known by name across requests: a system request lists
// the root again (to see entries come and go) and reads each battery and
// supply with one pread of the uevent descriptor it holds.
//
// Requests run on any threads at once. The table is guarded by one lock,
// held while the root is listed and new entries are classified; the entries'
// figures are read after it is let go, through descriptors that the table
// and every reader share, so none is closed while another thread reads it.
#include <fcntl.h>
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

#include "attributes.h"
#include "dirents.h"
#include "entries.h"
#include "kinds.h"
#include "layer.h"
#include "read_errors.h"
#include "tree_opens.h"
#include "uevent_records.h"

namespace layer {

Descriptor::~Descriptor()
{
    if (fd >= 0) ::close(fd);
}

HeldEntry::HeldEntry(int directory, int record, bool on_sysfs, FileIdentity identity)
    : dirfd(directory), sysfs(on_sysfs), uevent_fd_(record), uevent_identity_(identity)
{
    // Off sysfs, the directory's identity: a listing compares it with what
    // the entry's name leads to now.
    struct stat info;
    if (!sysfs && fstat(dirfd, &info) == 0) directory_identity = {info.st_dev, info.st_ino};
}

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
    uevent_fd_ = refresh_record(dirfd, uevent_fd_, uevent_identity_);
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

// The table: the root listed, its entries and what a listing keeps between runs.
struct EntryTable {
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
};

// Never destroyed, as the handle tables are not.
EntryTable& table()
{
    static auto* known = new EntryTable;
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

// ---- The checks of a captured tree -----------------------------------------
// Off sysfs, the root may have been replaced since it was opened (moved
// aside or removed and another put at its path, a directory above it
// replaced, a link on its way led elsewhere, a mount over it), an entry's
// name may lead to another directory than the one held (an entry a link into
// a device directory that was replaced, a mount over it), and a held uevent
// may have been replaced by rename or removed. So each listing stats the
// root by its path and each held entry by its name, and each read stats its
// uevent by name: whatever no longer matches is opened again. Captured trees
// are read to test and to look at a capture; on sysfs none of this runs.

// Marks each held entry whose name now leads to another directory than the
// one held, or to none, so that the listing opens it again.
void mark_moved_entries(EntryTable& known)
{
    if (known.sysfs || !known.entries || !known.rootfd) return;
    for (const auto& entry : *known.entries) {
        const std::shared_ptr<HeldEntry> held = held_of(*entry);
        if (!held) continue;
        struct stat named;
        const bool same = fstatat(known.rootfd->fd, entry->name.c_str(), &named, 0) == 0 &&
                          named.st_dev == held->directory_identity.device &&
                          named.st_ino == held->directory_identity.inode;
        if (!same) entry->stale.store(true);
    }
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
        if (held != nullptr && held->room_for(kind) && !table().short_of_descriptors) {
            out->held = std::make_shared<HeldEntry>(dirfd, uevent_fd, sysfs, identity);
            held->count(*out);
            if (kind == Kind::battery && read == RecordRead::record) FirstRecords::keep(out->held, record, length);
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
        if (table().short_of_descriptors) return;
        if (std::atomic_load(&entry->held) || !held.room_for(entry->kind)) continue;
        const int dirfd = open_entry(rootfd, entry->name.c_str());
        if (dirfd < 0) continue;
        FileIdentity identity;
        const int uevent_fd = open_record(dirfd, &identity);
        try {
            auto made = std::make_shared<HeldEntry>(dirfd, uevent_fd, sysfs, identity);
            set_held(*entry, std::move(made));
            held.count(*entry);
        } catch (...) {
            if (uevent_fd >= 0) ::close(uevent_fd);
            ::close(dirfd);
        }
    }
}

void forget_locked(EntryTable& known)
{
    known.entries.reset();
    known.rootfd.reset();
    known.listed = false;
}

// A captured root may have been removed or replaced (moved aside, or
// removed, and another put at its path) since it was opened: its path must
// still lead to the directory held. Asked by the path at every listing.
bool root_at_its_path(const EntryTable& known)
{
    if (!known.rootfd || known.sysfs) return true;
    struct stat info;
    return stat(known.root.c_str(), &info) == 0 && info.st_dev == known.root_device && info.st_ino == known.root_inode;
}

bool open_root_locked(EntryTable& known)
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
    return true;
}

// A root the host has set since the last listing: what was listed under the
// old one is forgotten. False when the new path cannot be copied.
bool follow_root(EntryTable& known)
{
    if (root_is(known.root)) return true;
    forget_locked(known);
    known.short_of_descriptors = false;
    try {
        known.root = root_path();
    } catch (...) {
        note_read_error(ENOMEM);
        return false;
    }
    return true;
}

// How many entries of each kind may hold descriptors: asked once per
// listing that holds entries, as the host may change its limit.
class HeldCap {
public:
    int get() { return per_kind_ != 0 ? per_kind_ : (per_kind_ = held_per_kind()); }

private:
    int per_kind_ = 0;
};

// One name of the listing, at `place`: its known entry marked seen, or the
// name kept as fresh. False when out of memory.
bool take_name(EntryTable& known, const KnownEntries& current, std::size_t place, const DirectoryName& item)
{
    // The entry at this place last time is asked first.
    const std::size_t hint = place < known.order.size() ? known.order[place] : current.size();
    const std::size_t i =
        hint < current.size() && current[hint]->name == item.name ? hint : find_entry(current, item.name);
    if (i < current.size() && place < known.order.capacity()) {
        if (place >= known.order.size()) known.order.resize(place + 1);
        known.order[place] = i;
    }
    // The same device, unless its inode changed or a read found its held
    // directory gone: then a new one took the name, and the old entry is
    // dropped (not marked seen).
    if (i < current.size() && current[i]->inode == item.inode && !current[i]->stale) {
        known.seen[i] = 1;
        return true;
    }
    try {
        known.fresh.push_back({item.name, item.inode});
    } catch (...) {
        note_read_error(ENOMEM);
        return false;
    }
    return true;
}

// Lists the root from its start: each entry of `current` still there is
// marked seen, the names new to it (or taken by a new device) kept as fresh;
// how many names were listed into `listed`. False when the listing failed.
bool list_names(EntryTable& known, const KnownEntries& current, std::size_t& listed)
{
    const int rootfd = known.rootfd->fd;
    if (lseek(rootfd, 0, SEEK_SET) < 0) {
        note_read_error(errno);
        return false;
    }
    known.seen.assign(current.size(), 0);
    known.added.clear();
    known.fresh.clear();
    listed = 0;
    const DirectoryWalk walk =
        walk_directory(rootfd, [&](const DirectoryName& item) { return take_name(known, current, listed++, item); });
    if (walk == DirectoryWalk::failed) note_read_error(errno);
    return walk == DirectoryWalk::done;
}

// Opens and classifies the fresh names into `added`. False when out of
// memory; a name that cannot be opened or classified is left out.
bool open_fresh(EntryTable& known, const KnownEntries& current, HeldCap& cap)
{
    if (known.fresh.empty()) return true;
    // New entries are opened in natural order, so the batteries and supplies
    // held are the first ones, those enumeration and the readings ask for.
    std::sort(known.fresh.begin(), known.fresh.end(),
              [](const EntryTable::Fresh& a, const EntryTable::Fresh& b) { return natural_less(a.name, b.name); });
    HeldCounts held(cap.get());
    for (const auto& entry : current) held.count(*entry);
    for (const EntryTable::Fresh& item : known.fresh) {
        std::shared_ptr<KnownEntry> entry;
        // A failed classification is not remembered; the rest of the
        // listing still drops what is gone and keeps what is there.
        HeldCounts* room = known.short_of_descriptors ? nullptr : &held;
        if (!open_known(known.rootfd->fd, known.sysfs, item.name.c_str(), item.inode, room, entry)) {
            // Tried again at the next listing.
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
    return true;
}

// Publishes the entries of `current` the listing saw and those it added, in
// natural order, and holds again those their kind now has room for. False
// when out of memory.
bool publish_listing(EntryTable& known, const KnownEntries& current, HeldCap& cap)
{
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
        // Published first, so that a give-back from inside hold_again reaches
        // them. `current` may be gone from here on.
        known.entries = std::move(next);
        if (!known.short_of_descriptors) hold_again(known.rootfd->fd, known.sysfs, cap.get(), *known.entries);
    } catch (...) {
        known.added.clear();
        note_read_error(ENOMEM);
        return false;
    }
    return true;
}

// Lists the root again: entries gone are dropped, new ones opened and
// classified, and the table published when it changed.
bool refresh_locked(EntryTable& known)
{
    if (!follow_root(known)) return false;
    if (!open_root_locked(known)) {
        // A machine without the class has no entries; any other failure
        // is the caller's to report (open_root noted it).
        const bool missing = errno == ENOENT;
        forget_locked(known);
        known.listed = missing;
        return missing;
    }
    mark_moved_entries(known);
    const KnownEntries& current = known.entries ? *known.entries : no_entries();
    std::size_t listed = 0;  // names listed, dot entries aside
    if (!list_names(known, current, listed)) return false;
    HeldCap cap;
    if (!open_fresh(known, current, cap)) return false;
    known.listed = true;
    const bool all_seen = std::find(known.seen.begin(), known.seen.end(), 0) == known.seen.end();
    if (known.added.empty() && all_seen) {
        // The places are good for the next listing.
        known.order.resize(listed);
        return true;
    }
    return publish_listing(known, current, cap);
}

}  // namespace

const KnownEntries& Listing::all() const { return entries ? *entries : no_entries(); }

void forget_entries()
{
    EntryTable& known = table();
    std::lock_guard<std::recursive_mutex> guard(known.lock);
    forget_locked(known);
    known.short_of_descriptors = false;
}

void give_back_descriptors()
{
    EntryTable& known = table();
    std::lock_guard<std::recursive_mutex> guard(known.lock);
    known.short_of_descriptors = true;
    // The entries a listing under way (this thread's: the lock is recursive)
    // has found and held so far, not yet published.
    for (const auto& entry : known.added) set_held(*entry, nullptr);
    if (!known.entries) return;
    for (const auto& entry : *known.entries) set_held(*entry, nullptr);
}

bool list_entries(Listing& listing, bool relist)
{
    EntryTable& known = table();
    std::lock_guard<std::recursive_mutex> guard(known.lock);
    if ((relist || !known.listed || !root_is(known.root)) && !refresh_locked(known)) return false;
    listing.root = known.rootfd;
    listing.entries = known.entries;
    return true;
}

namespace {
// The records being kept on this thread; null for none.
thread_local FirstRecords* first_records = nullptr;
}  // namespace

FirstRecords::FirstRecords() : outer_(first_records) { first_records = this; }

FirstRecords::~FirstRecords() { first_records = outer_; }

void FirstRecords::keep(const std::shared_ptr<HeldEntry>& held, const char* text, long length)
{
    FirstRecords* records = first_records;
    if (records == nullptr || records->used_ == kSlots) return;
    const int slot = records->used_++;
    records->held_[slot] = held;
    records->length_[slot] = length;
    std::memcpy(records->text_[slot], text, static_cast<std::size_t>(length));
}

int FirstRecords::find(const HeldEntry* held) const
{
    for (int slot = 0; slot < used_; ++slot) {
        if (held_[slot].get() == held) return slot;
    }
    return -1;
}

EntryRead::EntryRead(const Listing& listing, KnownEntry& known, const FirstRecords* first) : held_(held_of(known))
{
    if (!held_) {
        read_by_name(listing, known.name);
        return;
    }
    dirfd_ = held_->dirfd;
    const int slot = first != nullptr ? first->find(held_.get()) : -1;
    if (slot >= 0) {
        length_ = first->length(slot);
        std::memcpy(record_, first->text(slot), static_cast<std::size_t>(length_));
        read_ = RecordRead::record;
        return;
    }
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