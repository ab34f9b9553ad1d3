// The watch's source on Linux (watch_source.h). A quiet wait is one poll.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "PelmoraLinux.h"
#include "dirents.h"
#include "layer.h"
#include "uevent_records.h"
#include "uevents.h"
#include "watch_source.h"

namespace pelmora::watch {

namespace {

// The kernel's uevent multicast group (lib/kobject_uevent.c sends to group 1).
constexpr unsigned kUeventGroup = 1;
// A kernel uevent fits its 2 KiB environment buffer (UEVENT_BUFFER_SIZE)
// and the "ACTION@DEVPATH" header; anything longer is cut and is no uevent
// of ours.
constexpr std::size_t kUeventMax = 8192;

// The root sees entries come and go; each entry's directory sees its files
// written, replaced, added and removed.
constexpr std::uint32_t kRootMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kEntryMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;

// A directory on the root's path: itself moved or removed; and, where the
// path's next name there is a link or missing, that name's changes.
constexpr std::uint32_t kStepMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kStepNameMask = kStepMask | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// Moves on in every child that fork makes, so that a source knows whether
// it was opened in this process or inherited (watch.h, opened_here).
std::atomic<std::uint64_t> process_generation{0};

void forked_child()
{
    process_generation.fetch_add(1, std::memory_order_relaxed);
    unlock_table();
}

// The initial user namespace's inode, fixed by the kernel
// (PROC_USER_INIT_INO, include/linux/proc_ns.h).
constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDu;

// Whether the kernel's uevents reach this thread's network namespace. It
// sends them only to namespaces that the initial user namespace owns
// (lib/kobject_uevent.c, uevent_net_init): in one that a user namespace of
// its own made (a rootless container, a sandbox, `unshare -Urn`) the socket
// opens and binds and hears nothing. Without /proc or the ioctl (Linux
// before 4.9) nothing is known, and they are taken to arrive.
bool uevents_reach_this_namespace()
{
    const int net = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (net < 0) return true;
    const int owner = ioctl(net, NS_GET_USERNS);
    ::close(net);
    if (owner < 0) return true;
    struct stat info;
    const bool initial = fstat(owner, &info) != 0 || info.st_ino == kInitialUserNamespace;
    ::close(owner);
    return initial;
}

void close_if_open(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Whether the root's path leads to another directory than the one watched.
bool root_moved(const Source& source)
{
    struct stat info;
    if (stat(source.root.c_str(), &info) != 0) return source.root_inode != 0;
    return info.st_dev != source.root_device || info.st_ino != source.root_inode;
}

// Whether the tree is the kernel's: sysfs, or a sysfs path whose class
// directory does not exist yet (it appears with the first power supply,
// announced by a uevent).
bool tree_on_sysfs(const std::string& root)
{
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && root.compare(0, 5, "/sys/") == 0) fd = ::open("/sys", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool sysfs = layer::on_sysfs(fd);
    ::close(fd);
    return sysfs;
}

// Keeps a watch of the tree, once (inotify gives a watched directory's
// watch back). Out of memory, its events are not taken: the recheck sees
// what they would have told.
void keep_tree_wd(Source& source, int watch)
{
    if (std::find(source.tree_wds.begin(), source.tree_wds.end(), watch) != source.tree_wds.end()) return;
    try {
        source.tree_wds.push_back(watch);
    } catch (...) {
    }
}

// Watches the root and every entry in it. Entries already watched keep
// their watch (inotify gives the same one back); one that cannot be watched
// (the system's limit of watches, say) is left to the recheck.
void watch_root_and_entries(Source& source)
{
    source.root_wd = inotify_add_watch(source.events, source.root.c_str(), kRootMask);
    if (source.root_wd < 0) return;
    keep_tree_wd(source, source.root_wd);
    const int rootfd = ::open(source.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) return;
    char path[PATH_MAX];
    // A listing that fails part way leaves the rest to the recheck.
    layer::walk_directory(rootfd, [&](const layer::DirectoryName& item) {
        const int length = std::snprintf(path, sizeof(path), "%s/%s", source.root.c_str(), item.name);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(path)) return true;
        const int watch = inotify_add_watch(source.events, path, kEntryMask);
        if (watch >= 0) keep_tree_wd(source, watch);
        return true;
    });
    ::close(rootfd);
}

// Lets every watch go and watches afresh what the root's path leads to now:
// the directories on the path, the root and its entries. Out of memory, what
// is watched so far stays, and the recheck covers the rest.
void watch_path_root_and_entries(Source& source);
void watch_afresh(Source& source)
{
    try {
        watch_path_root_and_entries(source);
    } catch (...) {
    }
}

void watch_path_root_and_entries(Source& source)
{
    for (const int watch : source.tree_wds) inotify_rm_watch(source.events, watch);
    for (const int watch : source.path_wds) inotify_rm_watch(source.events, watch);
    source.tree_wds.clear();
    source.path_wds.clear();
    source.root_wd = -1;
    struct stat info;
    const bool found = stat(source.root.c_str(), &info) == 0;
    source.root_device = found ? info.st_dev : 0;
    source.root_inode = found ? info.st_ino : 0;
    // Each directory on the path as written, and the name the path takes in it.
    const std::string& root = source.root;
    std::size_t at = root[0] == '/' ? 1 : 0;
    std::string directory = root[0] == '/' ? "/" : ".";
    while (at < root.size()) {
        const std::size_t end = std::min(root.find('/', at), root.size());
        const std::string name = root.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".") continue;
        const std::string next = directory == "/" ? "/" + name : directory + "/" + name;
        struct stat step;
        const bool watch_name = lstat(next.c_str(), &step) != 0 || S_ISLNK(step.st_mode);
        const int watch = inotify_add_watch(source.events, directory.c_str(), watch_name ? kStepNameMask : kStepMask);
        if (watch >= 0) source.path_wds.push_back(watch);
        // Beyond a missing name there is nothing to watch yet.
        if (watch_name && !S_ISLNK(step.st_mode)) break;
        directory = next;
    }
    watch_root_and_entries(source);
}

bool open_uevents(Source& source)
{
    source.events = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (source.events < 0) return false;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kUeventGroup;
    return bind(source.events, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool open_inotify(Source& source)
{
    source.events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (source.events < 0) return false;
    if (source.root.empty()) return true;
    watch_afresh(source);
    return true;
}

// The ACPI battery driver answers status from what it read last for
// cache_time ms (drivers/acpi/battery.c, a module parameter of 1000 by
// default), and a Notify within that time leaves the old figures in its
// change uevent and in the files. Read while the watch opens; the default
// where the module is not loaded yet. A margin for the kernel's tick.
constexpr std::uint64_t kAcpiBatteryCacheMs = 1000;
constexpr std::uint64_t kTickMarginMs = 20;
constexpr std::uint64_t kLongestCacheMs = 60000;

std::uint64_t acpi_battery_cache_ms()
{
    std::uint64_t cache = kAcpiBatteryCacheMs;
    const int fd = ::open("/sys/module/battery/parameters/cache_time", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[32];
        const ssize_t got = ::read(fd, text, sizeof(text) - 1);
        ::close(fd);
        if (got > 0) {
            text[got] = '\0';
            char* end = nullptr;
            const unsigned long long value = std::strtoull(text, &end, 10);
            if (end != text) cache = value < kLongestCacheMs ? value : kLongestCacheMs;
        }
    }
    return cache == 0 ? 0 : cache + kTickMarginMs;
}

// Reads every queued uevent; activity when one is the kernel's for a power
// supply.
Signal drain_uevents(Source& source)
{
    Signal signal = Signal::ignored;
    for (;;) {
        char message[kUeventMax];
        sockaddr_nl sender{};
        iovec part{message, sizeof(message)};
        msghdr header{};
        header.msg_name = &sender;
        header.msg_namelen = sizeof(sender);
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        const ssize_t got = recvmsg(source.events, &header, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return signal;
            // The queue overflowed and messages were lost: any might have
            // been ours.
            if (errno == ENOBUFS) {
                signal = Signal::activity;
                continue;
            }
            return Signal::failed;
        }
        if (header.msg_namelen < sizeof(sender) || sender.nl_family != AF_NETLINK) continue;
        if (!layer::from_kernel(sender.nl_pid) || (header.msg_flags & MSG_TRUNC) != 0) continue;
        if (layer::is_power_supply_uevent(message, static_cast<std::size_t>(got))) signal = Signal::activity;
    }
}

bool holds(const std::vector<int>& watches, int watch)
{
    return std::find(watches.begin(), watches.end(), watch) != watches.end();
}

// Reads every queued inotify event: any in the tree is activity. Entries
// that appeared are watched too.
Signal drain_inotify(Source& source)
{
    Signal signal = Signal::ignored;
    bool rescan = false;
    for (;;) {
        alignas(inotify_event) char buffer[4096];
        const ssize_t got = ::read(source.events, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return Signal::failed;
        }
        if (got == 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // A watch gone: what removed its directory told already, and
            // those a new watching let go tell nothing.
            if ((event->mask & IN_IGNORED) != 0) {
                if (event->wd == source.root_wd) source.root_wd = -1;
                continue;
            }
            // One of a directory on the root's path wakes the wait alone;
            // one of a watch let go (queued before it was) tells nothing.
            const bool overflow = (event->mask & IN_Q_OVERFLOW) != 0;
            if (holds(source.path_wds, event->wd) || (!overflow && !holds(source.tree_wds, event->wd))) continue;
            signal = Signal::activity;
            if (overflow) rescan = true;
            if (event->wd != source.root_wd) continue;
            if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) rescan = true;
        }
    }
    if (rescan && source.root_wd >= 0) watch_root_and_entries(source);
    return signal;
}

}  // namespace

Source* open_source()
{
    // The table is held across a fork, and a child knows its copies.
    static const bool fork_noted = pthread_atfork(lock_table, unlock_table, forked_child) == 0;
    if (!fork_noted) return nullptr;
    auto* source = new (std::nothrow) Source;
    if (source == nullptr) return nullptr;
    source->process = process_generation.load(std::memory_order_relaxed);
    try {
        source->root = layer::root_path();
    } catch (...) {
        delete source;
        return nullptr;
    }
    switch (layer::chosen_watch_source()) {
    case layer::WatchSource::tree: source->uevents = tree_on_sysfs(source->root); break;
    case layer::WatchSource::uevents: source->uevents = true; break;
    case layer::WatchSource::files: source->uevents = false; break;
    }
    source->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const bool opened = source->wake >= 0 && (source->uevents ? open_uevents(*source) : open_inotify(*source));
    if (!opened) {
        close_source(source);
        return nullptr;
    }
    // Only the kernel's drivers cache; a captured tree answers as written.
    if (source->uevents) source->settle_ms = acpi_battery_cache_ms();
    source->polling = source->uevents && !uevents_reach_this_namespace();
    return source;
}

void close_source(Source* source)
{
    if (source == nullptr) return;
    close_if_open(source->events);
    close_if_open(source->wake);
    delete source;
}

Signal wait_source(Source& source, int timeout_ms)
{
    // A root its path no longer leads to is let go for the one it leads to
    // now (one stat per wait): what the path's watches told, and what raises
    // nothing here (a mount, a directory replaced beyond a link on the path),
    // which the recheck comes to. A root that went away is watched once it is
    // back.
    if (!source.uevents && !source.root.empty() && root_moved(source)) {
        watch_afresh(source);
        return Signal::activity;
    }
    pollfd waits[2] = {{source.events, POLLIN, 0}, {source.wake, POLLIN, 0}};
    const int ready = poll(waits, 2, timeout_ms < 0 ? -1 : timeout_ms);
    if (ready < 0) return errno == EINTR ? Signal::interrupted : Signal::failed;
    if (waits[1].revents != 0) return Signal::woken;
    if (ready == 0) return Signal::timed_out;
    if ((waits[0].revents & POLLNVAL) != 0) return Signal::failed;
    return source.uevents ? drain_uevents(source) : drain_inotify(source);
}

void wake_source(Source& source)
{
    const std::uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(source.wake, &one, sizeof(one));
    } while (written < 0 && errno == EINTR);
}

std::intptr_t ready_object(Source& source) { return source.events; }

std::uint64_t settle_ms(const Source& source) { return source.settle_ms; }
bool opened_here(const Source& source) { return source.process == process_generation.load(std::memory_order_relaxed); }

std::uint64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

}  // namespace pelmora::watch

extern "C" int PELMORA_CALL PelmoraGetWatchDescriptor(PelmoraWatch* watch)
{
    const pelmora::watch::HeldSource held(watch);
    return held.get() == nullptr ? -1 : static_cast<int>(pelmora::watch::ready_object(*held.get()));
}

extern "C" bool PELMORA_CALL PelmoraWatchIsPolling(PelmoraWatch* watch)
{
    const pelmora::watch::HeldSource held(watch);
    return held.get() != nullptr && held.get()->polling;
}
