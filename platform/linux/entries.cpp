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

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "battery_records.h"
#include "layer.h"
#include "reading_call.h"
#include "sysfs.h"

namespace layer {

Descriptor::~Descriptor()
{
    if (fd >= 0) ::close(fd);
}

HeldEntry::HeldEntry(int directory, int record, bool on_sysfs) : dirfd(directory), sysfs(on_sysfs), uevent_fd_(record) {}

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
    std::uint64_t generation = 0;  // of the root the entries were listed under
    std::shared_ptr<Descriptor> rootfd;
    bool sysfs = false;
    bool listed = false;
    // Set once an open met EMFILE or ENFILE: the process is short of
    // descriptors, so entries are opened for each read from then on.
    bool short_of_descriptors = false;
    // In natural order of their names, so a listed name is found by a
    // binary search (a listing costs entries × log(entries) comparisons) and
    // the batteries come in enumeration's order.
    std::vector<std::shared_ptr<KnownEntry>> entries;
    // Per entry, in the listing under way; and the entries it found new.
    std::vector<bool> seen;
    std::vector<std::shared_ptr<KnownEntry>> added;
    // The names the listing under way found new (or taken by a new device):
    // each with its inode and its index in `entries` (entries.size(): none).
    struct Fresh {
        std::string name;
        std::uint64_t inode;
        std::size_t index;
    };
    std::vector<Fresh> fresh;
    // The index of the entry at each place of the last listing that
    // changed nothing.
    std::vector<std::size_t> order;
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
    // The entries listed before, and those the listing under way found new.
    for (const auto* entries : {&known.entries, &known.added}) {
        for (const auto& entry : *entries) held += std::atomic_load(&entry->held) != nullptr && entry->kind == kind;
    }
    return held;
}

// Whether an entry of this kind is held, with `held` of its kind held already.
bool worth_holding(const Tree& known, Kind kind)
{
    if (known.short_of_descriptors || kind == Kind::other) return false;
    return held_of_kind(known, kind) < (kind == Kind::battery ? kHeldBatteries : kHeldSupplies);
}

// Keeps a record just read as the reading call's record of the entry.
void seed_call_record(const std::shared_ptr<HeldEntry>& held, const char* text, long length);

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
        if (worth_holding(known, kind)) {
            out->held = std::make_shared<HeldEntry>(dirfd, uevent_fd, known.sysfs);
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

void forget_locked(Tree& known)
{
    known.entries.clear();
    known.rootfd.reset();
    known.listed = false;
}

// The longest record getdents64 can return: its header and a whole name.
constexpr std::size_t kLongestDirent = (offsetof(dirent64, d_name) + 256 + 7) / 8 * 8;

bool name_less(const std::shared_ptr<KnownEntry>& a, const std::shared_ptr<KnownEntry>& b)
{
    return natural_less(a->name, b->name);
}

// The index of the entry with this name, or entries.size().
std::size_t find_entry(const Tree& known, std::string_view name)
{
    const auto at = std::lower_bound(known.entries.begin(), known.entries.end(), name,
                                     [](const std::shared_ptr<KnownEntry>& entry, std::string_view wanted) {
                                         return natural_less(entry->name, wanted);
                                     });
    return at != known.entries.end() && (*at)->name == name ? static_cast<std::size_t>(at - known.entries.begin())
                                                              : known.entries.size();
}

bool refresh_locked(Tree& known)
{
    const std::uint64_t generation = root_generation();
    if (known.generation != generation) {
        forget_locked(known);
        known.short_of_descriptors = false;
        known.generation = generation;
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
    std::vector<bool>& seen = known.seen;
    seen.assign(known.entries.size(), false);
    known.added.clear();
    known.fresh.clear();
    std::size_t listed = 0;  // names listed so far, dot entries aside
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
            // As a rule the directory lists its entries in the order it did
            // last time: the entry at that place is asked first.
            const std::size_t place = listed++;
            const std::size_t hint = place < known.order.size() ? known.order[place] : known.entries.size();
            const std::size_t i = hint < known.entries.size() && known.entries[hint]->name == item->d_name
                                      ? hint
                                      : find_entry(known, item->d_name);
            if (i < known.entries.size() && place < known.order.capacity()) {
                if (place >= known.order.size()) known.order.resize(place + 1);
                known.order[place] = i;
            }
            // The same device, unless its inode changed or a read found its
            // held directory gone: then a new one took the name.
            if (i < known.entries.size() && known.entries[i]->inode == item->d_ino && !known.entries[i]->stale) {
                seen[i] = true;
                continue;
            }
            try {
                known.fresh.push_back({item->d_name, item->d_ino, i});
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
    // New entries are opened in natural order, so the batteries and supplies
    // held are the first ones, those enumeration and the readings ask for.
    std::sort(known.fresh.begin(), known.fresh.end(),
              [](const Tree::Fresh& a, const Tree::Fresh& b) { return natural_less(a.name, b.name); });
    for (const Tree::Fresh& item : known.fresh) {
        const std::size_t i = item.index;
        std::shared_ptr<KnownEntry> entry;
        if (!open_known(known, item.name.c_str(), item.inode, entry)) {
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
            known.added.push_back(std::move(entry));
        } catch (...) {
            known.fresh.clear();
            note_read_error(ENOMEM);
            return false;
        }
    }
    const bool changed = !known.fresh.empty() || listed != known.entries.size();
    known.fresh.clear();
    // The places are good for the next listing only when this one kept
    // every entry where it was.
    if (changed) {
        known.order.clear();
        try {
            known.order.reserve(known.entries.size() + known.added.size());
        } catch (...) {
            // Without room the next listing searches each name.
        }
    } else {
        known.order.resize(listed);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < known.entries.size(); ++i) {
        if (!seen[i]) continue;
        if (kept != i) known.entries[kept] = std::move(known.entries[i]);
        ++kept;
    }
    known.entries.resize(kept);
    if (!known.added.empty()) {
        try {
            for (auto& entry : known.added) known.entries.push_back(std::move(entry));
        } catch (...) {
            known.added.clear();
            note_read_error(ENOMEM);
            return false;
        }
        known.added.clear();
        std::sort(known.entries.begin(), known.entries.end(), name_less);
    }
    // Entries given back once held are held again while there is room (the
    // room counted once: a listing stays linear in the entries). Room comes
    // only with a change of the entries.
    const bool hold = changed && !known.short_of_descriptors;
    int room_batteries = hold ? kHeldBatteries - held_of_kind(known, Kind::battery) : 0;
    int room_supplies = hold ? kHeldSupplies - held_of_kind(known, Kind::external_power) : 0;
    for (auto& entry : known.entries) {
        if (room_batteries <= 0 && room_supplies <= 0) break;
        int* room = entry->kind == Kind::battery ? &room_batteries
                    : entry->kind == Kind::external_power ? &room_supplies : nullptr;
        if (room == nullptr || *room <= 0 || std::atomic_load(&entry->held)) continue;
        const int dirfd = open_entry(rootfd, entry->name.c_str());
        if (dirfd < 0) continue;
        const int uevent_fd = open_record(dirfd);
        try {
            std::atomic_store(&entry->held, std::make_shared<HeldEntry>(dirfd, uevent_fd, known.sysfs));
            --*room;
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
thread_local std::unique_ptr<CallRecords> call_records;

// The entry vector a Listing borrows, so a listing copies the table into
// room it already has.
thread_local std::vector<std::shared_ptr<KnownEntry>> spare_entries;

}  // namespace

void begin_reading_call()
{
    if (call_depth++ > 0) return;
    call_serial = next_call++;
    if (!call_records) {
        try {
            call_records = std::make_unique<CallRecords>();
        } catch (...) {
            // Without the slots every request reads for itself.
        }
    }
}

void end_reading_call()
{
    if (--call_depth > 0) return;
    call_serial = 0;
    if (!call_records) return;
    // The call's descriptors go back now, not at the next call.
    for (int i = 0; i < call_records->used; ++i) {
        call_records->slot[i].held.reset();
        call_records->slot[i].numbers.reset();
        call_records->slot[i].entry.reset();
    }
    call_records->used = 0;
}

std::uint64_t reading_call() { return call_serial; }

namespace {

void seed_call_record(const std::shared_ptr<HeldEntry>& held, const char* text, long length)
{
    if (call_serial == 0 || !call_records || call_records->used == kCallRecords) return;
    CallRecord& slot = call_records->slot[call_records->used++];
    slot.held = held;
    slot.read = RecordRead::record;
    slot.length = length;
    std::memcpy(slot.text, text, static_cast<std::size_t>(length));
    slot.entry.emplace(held->dirfd, slot.text, slot.length);
    slot.numbers.emplace(*slot.entry);
    slot.tag = 0;
}

}  // namespace

CallRecord* call_record(const std::shared_ptr<HeldEntry>& held)
{
    if (call_serial == 0 || !call_records || !held) return nullptr;
    CallRecords& records = *call_records;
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

Listing::Listing() { entries.swap(spare_entries); }

Listing::~Listing()
{
    entries.clear();
    if (entries.capacity() > spare_entries.capacity()) entries.swap(spare_entries);
}

bool list_entries(Listing& listing, bool relist)
{
    Tree& known = tree();
    std::lock_guard<std::recursive_mutex> guard(known.lock);
    // A reading call is one look at the tree: listed once.
    if (relist && call_serial != 0 && listed_in_call == call_serial && known.listed) relist = false;
    if (relist || !known.listed || known.generation != root_generation()) {
        if (!refresh_locked(known)) return false;
        listed_in_call = call_serial;
    }
    listing.root = known.rootfd;
    listing.entries = known.entries;
    return true;
}

std::shared_ptr<HeldEntry> listed_battery(const std::string& name)
{
    if (call_serial == 0 || listed_in_call != call_serial) return nullptr;
    Tree& known = tree();
    std::lock_guard<std::recursive_mutex> guard(known.lock);
    if (!known.listed || known.generation != root_generation()) return nullptr;
    const std::size_t i = find_entry(known, name);
    if (i == known.entries.size() || known.entries[i]->kind != Kind::battery || known.entries[i]->stale) return nullptr;
    return std::atomic_load(&known.entries[i]->held);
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
