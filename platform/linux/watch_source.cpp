// The watch's source on Linux (src/watch/watch.h): the kernel's uevents on
// sysfs, inotify on any other tree, and an eventfd that wakes a wait for a
// close. A quiet wait is one poll.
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
#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "PelmoraLinux.h"
#include "layer.h"
#include "sysfs.h"
#include "uevents.h"
#include "watch/watch.h"

namespace layer {

bool is_power_supply_uevent(const char* message, std::size_t length)
{
    if (message == nullptr) return false;
    const char* const end = message + length;
    const auto* header_end = static_cast<const char*>(std::memchr(message, '\0', length));
    if (header_end == nullptr) return false;
    const std::string_view header(message, static_cast<std::size_t>(header_end - message));
    const std::size_t at_sign = header.find('@');
    if (at_sign == 0 || at_sign == std::string_view::npos) return false;
    for (const char* field = header_end + 1; field < end;) {
        const auto* field_end = static_cast<const char*>(std::memchr(field, '\0', static_cast<std::size_t>(end - field)));
        if (field_end == nullptr) return false;  // the kernel ends every field
        if (std::string_view(field, static_cast<std::size_t>(field_end - field)) == "SUBSYSTEM=power_supply") return true;
        field = field_end + 1;
    }
    return false;
}

bool from_kernel(std::uint32_t sender_port)
{
    const std::uint32_t trusted = trusted_uevent_sender();
    return sender_port == 0 || (trusted != 0 && sender_port == trusted);
}

}  // namespace layer

namespace pelmora::watch {

struct Source {
    bool uevents = false;
    bool polling = false;  // uevents that never reach this namespace
    std::uint64_t process = 0;  // the process_generation it was opened in
    int events = -1;       // the netlink socket, or the inotify descriptor
    int wake = -1;         // eventfd
    int root_watch = -1;   // inotify's watch of the root; -1 while it has none
    std::string root;
};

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

// Watches the root and every entry in it. Entries already watched keep
// their watch (inotify gives the same one back); one that cannot be watched
// (the system's limit of watches, say) is left to the recheck.
void watch_tree(Source& source)
{
    source.root_watch = inotify_add_watch(source.events, source.root.c_str(), kRootMask);
    if (source.root_watch < 0) return;
    const int rootfd = ::open(source.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) return;
    char path[PATH_MAX];
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t got = getdents64(rootfd, buffer, sizeof(buffer));
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* item = reinterpret_cast<const dirent64*>(buffer + at);
            at += item->d_reclen;
            if (item->d_name[0] == '.') continue;
            const int length = std::snprintf(path, sizeof(path), "%s/%s", source.root.c_str(), item->d_name);
            if (length > 0 && static_cast<std::size_t>(length) < sizeof(path)) inotify_add_watch(source.events, path, kEntryMask);
        }
    }
    ::close(rootfd);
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
    watch_tree(source);
    return true;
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

// Reads every queued inotify event: any is activity. Entries that appeared
// are watched too.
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
            signal = Signal::activity;
            if ((event->mask & IN_Q_OVERFLOW) != 0) rescan = true;
            if (event->wd != source.root_watch) continue;
            if ((event->mask & IN_IGNORED) != 0) source.root_watch = -1;
            if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) rescan = true;
        }
    }
    if (rescan && source.root_watch >= 0) watch_tree(source);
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
    // A root that went away is watched again once it is back.
    if (!source.uevents && source.root_watch < 0) watch_tree(source);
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
