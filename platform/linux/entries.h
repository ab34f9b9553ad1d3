// The table of the root's entries (entries.cpp): the entries listed, the
// descriptors held for them, and one read of an entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "attributes.h"
#include "kinds.h"
#include "read_errors.h"
#include "uevent_records.h"

namespace layer {

// A descriptor closed when the last one using it lets it go, so no thread
// closes a number another is still reading through (or has just been given
// again by the system).
struct Descriptor {
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

// An entry's directory and uevent record, held open: by the table of
// entries, by device handles, and by any request reading through them.
struct HeldEntry {
    // `on_sysfs`: whether the directory is on sysfs. Entries listed under a
    // root take the root's answer: a sysfs link leads only within sysfs, and
    // an entry on sysfs under another root is merely checked more than needed.
    // `identity`: the record's file, when its opening learnt it.
    HeldEntry(int directory, int record, bool on_sysfs, FileIdentity identity = {});
    ~HeldEntry();
    HeldEntry(const HeldEntry&) = delete;
    HeldEntry& operator=(const HeldEntry&) = delete;
    // The entry's record into buf, or which other source serves: one pread
    // of the held descriptor (on a captured tree, opened again first when
    // its file was replaced).
    RecordRead read(char* buf, long& length);

    const int dirfd;
    const bool sysfs;
    // Off sysfs, the held directory's identity (0, 0: not learnt).
    FileIdentity directory_identity;

private:
    std::mutex lock_;  // guards uevent_fd_ off sysfs, where it may be replaced
    int uevent_fd_;
    FileIdentity uevent_identity_;  // and its file's identity, under the same lock
};

// The root's entries, known by name across requests. Only battery and
// external-power entries hold descriptors (a few of each: kHeldBatteries,
// kHeldSupplies); any other entry is classified once and closed, its kind
// remembered by name and inode, as a device's type and scope never change.
struct KnownEntry {
    std::string name;
    std::uint64_t inode = 0;
    Kind kind = Kind::other;
    // Null: opened for each read. Replaced only under the table's lock,
    // with set_held; a reader without that lock takes it with held_of.
    std::shared_ptr<HeldEntry> held;
    // Guards `held` between those two for the few instructions of a copy
    // (std::atomic_load would take a mutex chosen by hashing its address).
    std::atomic<bool> held_busy{false};
    // Set when a read found the held directory gone while the name is still
    // listed (a battery swapped under the same name): the next listing opens
    // the entry again.
    std::atomic<bool> stale{false};
};
// The entry's descriptors now; and their replacement (the old ones let go
// once the guard is).
std::shared_ptr<HeldEntry> held_of(KnownEntry& entry);
void set_held(KnownEntry& entry, std::shared_ptr<HeldEntry> held);

// How many entries of each kind (batteries, external supplies) hold
// descriptors: two each, a small share of the process's limit (its soft
// RLIMIT_NOFILE), never fewer than kHeldAtLeast, so a host with the usual
// limit of 1024 finds the layer holding 8 of each, more than any computer
// has of its own; a dock's or a hub's dozens of ports, beyond, are read by
// opening them.
constexpr int kHeldAtLeast = 8;
constexpr int kHeldAtMost = 256;
int held_per_kind();

// The entries as listed, and the root they were listed under. A listing
// that changes nothing keeps the same list, so taking it costs no copy.
using KnownEntries = std::vector<std::shared_ptr<KnownEntry>>;
struct Listing {
    std::shared_ptr<Descriptor> root;
    std::shared_ptr<const KnownEntries> entries;
    const KnownEntries& all() const;
};

// The entries: listed again (one lseek and one getdents64 on the held root,
// as a rule) when `relist` or when the root never was. Entries seen for the
// first time are opened and classified, those no longer listed dropped. An
// entry whose kind cannot be read is not recorded: the error is noted and
// the caller fails. False when the root cannot be read (the error is noted,
// unless the root does not exist: an empty tree).
bool list_entries(Listing& listing, bool relist);
// Drops every descriptor the table holds (the root changed, or a test resets).
void forget_entries();
// Lets go of every descriptor the table holds but the root's, after an open
// met EMFILE or ENFILE; from then on entries are opened for each read, so a
// host short of descriptors never finds the layer holding more than before.
void give_back_descriptors();

// The records a listing on this thread read to classify the batteries it
// found new and held, kept while one of these is open around it: the
// readings list and then read each battery, so in a process that reads
// once each battery's record is read once, not twice. The first kSlots
// batteries, the ones the readings take.
class FirstRecords {
public:
    FirstRecords();   // collects on this thread
    ~FirstRecords();  // and stops
    FirstRecords(const FirstRecords&) = delete;
    FirstRecords& operator=(const FirstRecords&) = delete;
    // From the listing: the record just read of a battery it holds.
    static void keep(const std::shared_ptr<HeldEntry>& held, const char* text, long length);
    // The slot kept for `held`, or -1.
    int find(const HeldEntry* held) const;
    const char* text(int slot) const { return text_[slot]; }
    long length(int slot) const { return length_[slot]; }

private:
    static constexpr int kSlots = 2;
    FirstRecords* outer_;
    std::shared_ptr<HeldEntry> held_[kSlots];  // kept, so no other can take its address
    long length_[kSlots] = {};
    char text_[kSlots][kRecordMax];
    int used_ = 0;
};

// One read of a known entry: its record, else its files through its
// directory, held or opened for this read (and closed with it). With
// `first`, the record the listing just read of it is this read.
class EntryRead {
public:
    EntryRead(const Listing& listing, KnownEntry& known, const FirstRecords* first = nullptr);
    ~EntryRead();
    EntryRead(const EntryRead&) = delete;
    EntryRead& operator=(const EntryRead&) = delete;
    bool gone() const { return read_ == RecordRead::gone; }
    // What was read: the record, the files, or nothing (gone).
    RecordRead state() const { return read_; }
    int dirfd() const { return dirfd_; }
    Entry entry() const;

private:
    void read_by_name(const Listing& listing, const std::string& name);
    std::shared_ptr<HeldEntry> held_;
    int dirfd_ = -1;
    int own_dirfd_ = -1;
    int own_uevent_fd_ = -1;
    RecordRead read_ = RecordRead::files;
    long length_ = 0;
    char record_[kRecordMax];
};

}  // namespace layer
