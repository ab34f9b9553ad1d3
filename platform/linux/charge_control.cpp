// Setting a battery's charge limit and charge behaviour: the one place the
// layer writes to the tree, and then only to those three files of one
// battery entry.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>

#include "Pelmora.h"
#include "PelmoraLinux.h"
#include "battery_records.h"
#include "attributes.h"
#include "kinds.h"
#include "layer.h"
#include "read_errors.h"
#include "uevent_records.h"

// The record's layout is the interface: later versions only append.
static_assert(sizeof(PelmoraChargeControl) == 64 && offsetof(PelmoraChargeControl, attribute) == 24,
              "PelmoraChargeControl as 1.3 lays it out");

namespace layer {
namespace {

constexpr Attribute kStart = Attribute::charge_control_start_threshold;
constexpr Attribute kEnd = Attribute::charge_control_end_threshold;
constexpr Attribute kBehaviour = Attribute::charge_behaviour;

// A descriptor closed with its scope.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The entry's directory under the tree's root. On sysfs an entry is a link
// to its device's directory, so the link is followed, but never off the
// root's file system (RESOLVE_NO_XDEV, or the same check by hand where the
// kernel has no openat2), and never through a magic link of /proc.
int open_entry_within_root(int rootfd, const char* name)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
    open_how how = {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, rootfd, name, &how, sizeof(how));
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    const int entry = openat(rootfd, name, flags);
    struct stat root_info, entry_info;
    if (entry >= 0 && (fstat(rootfd, &root_info) != 0 || fstat(entry, &entry_info) != 0 ||
                       root_info.st_dev != entry_info.st_dev)) {
        ::close(entry);
        errno = EXDEV;
        return -1;
    }
    return entry;
}

// Whether `name` in the entry is a file we may write: a regular file with
// one name, not a link, a FIFO, a device node or another file's hard link.
bool is_control_file(int dirfd, const char* name)
{
    struct stat info;
    return fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// Writes `text` to the attribute in one write at offset 0, as sysfs takes
// it (the driver's store() sees the whole value at once); 0 or the errno.
// On a captured tree the old contents go first, as a shell's `>` does.
int write_control(int dirfd, const char* name, const char* text)
{
    const int fd = openat(dirfd, name, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    OwnedFd file(fd);
    // The file checked before the open may have been swapped since: the
    // one opened is checked again before a byte goes into it.
    struct stat info;
    if (fstat(fd, &info) != 0) return errno;
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) return ENOENT;
    if (!on_sysfs(fd) && ftruncate(fd, 0) != 0) return errno;
    const std::size_t length = std::strlen(text);
    ssize_t written;
    do {
        written = ::write(fd, text, length);
    } while (written < 0 && errno == EINTR);
    if (written < 0) return errno;
    return static_cast<std::size_t>(written) == length ? 0 : EIO;
}

int code_of(int error)
{
    switch (error) {
    case 0: return PELMORA_CONTROL_DONE;
    case EINVAL: return PELMORA_CONTROL_REFUSED;
    case EACCES:
    case EPERM: return PELMORA_CONTROL_DENIED;
    case ENOENT: return PELMORA_CONTROL_NO_CONTROL;
    default: return PELMORA_CONTROL_FAILED;
    }
}

// One call: the battery's entry, and what the call tells its caller.
class Control {
public:
    explicit Control(PelmoraChargeControl* now) : now_(now) {}
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Finds the battery entry; a PELMORA_CONTROL_ code.
    int open(const char* battery)
    {
        if (!fits_device_path(battery)) return PELMORA_CONTROL_NO_BATTERY;
        const std::string root = root_path();
        OwnedFd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (rootfd.get() < 0) return errno == ENOENT ? PELMORA_CONTROL_NO_BATTERY : fail(errno, nullptr);
        entry_ = open_entry_within_root(rootfd.get(), battery);
        if (entry_ < 0) {
            const int error = errno;
            return error == ENOENT || error == ENOTDIR || error == EXDEV || error == ELOOP
                       ? PELMORA_CONTROL_NO_BATTERY
                       : fail(error, nullptr);
        }
        ReadErrors errors;
        const bool battery_entry = text_is(Entry(entry_), Attribute::type, "Battery");
        const int code = errors.failed() ? fail(errors.error(), "type")
                                         : battery_entry ? PELMORA_CONTROL_DONE : PELMORA_CONTROL_NO_BATTERY;
        // Nothing of another kind of entry is read back, let alone written.
        if (code != PELMORA_CONTROL_DONE) {
            ::close(entry_);
            entry_ = -1;
        }
        return code;
    }

    ~Control()
    {
        if (entry_ >= 0) ::close(entry_);
    }

    // PELMORA_CONTROL_NO_CONTROL unless the attribute is a file we may write.
    int require(Attribute which)
    {
        if (is_control_file(entry_, attribute_name(which))) return PELMORA_CONTROL_DONE;
        note(0, attribute_name(which));
        return PELMORA_CONTROL_NO_CONTROL;
    }

    ChargeLimit read()
    {
        ReadErrors errors;
        Entry entry(entry_);
        Attributes battery(entry);
        return read_charge_limit(battery);
    }

    // 0 or the errno of the write.
    int write(Attribute which, const char* text) { return write_control(entry_, attribute_name(which), text); }
    int write(Attribute which, std::uint32_t percent)
    {
        char text[16];
        std::snprintf(text, sizeof(text), "%u\n", percent);
        return write(which, text);
    }

    // The code of a step that failed with `error`, noted with its file.
    int fail(int error, const char* attribute)
    {
        note(error, attribute);
        return code_of(error);
    }

    // What the battery holds now, into the caller's record.
    int finish(int code)
    {
        if (now_ == nullptr) return code;
        if (entry_ >= 0) {
            const ChargeLimit limit = read();
            if (limit.start) {
                now_->start_percent = *limit.start;
                now_->known |= PELMORA_FIGURE_CHARGE_START;
            }
            if (limit.end) {
                now_->end_percent = *limit.end;
                now_->known |= PELMORA_FIGURE_CHARGE_END;
            }
            if (limit.behaviour != PELMORA_BEHAVIOUR_UNKNOWN) {
                now_->behaviour = limit.behaviour;
                now_->known |= PELMORA_FIGURE_CHARGE_BEHAVIOUR;
            }
        }
        return code;
    }

private:
    void note(int error, const char* attribute)
    {
        if (now_ == nullptr) return;
        now_->error = error;
        if (attribute != nullptr) std::snprintf(now_->attribute, sizeof(now_->attribute), "%s", attribute);
    }

    PelmoraChargeControl* now_;
    int entry_ = -1;
};

// Whether the caller's record (if any) has a size of this version's record
// or a later one's.
bool sound_record(const PelmoraChargeControl* now)
{
    return now == nullptr ||
           (now->size >= sizeof(*now) && now->size <= 4096 && now->size % alignof(PelmoraChargeControl) == 0);
}

// The caller's record cleared but for its size, once the arguments stand.
void start_record(PelmoraChargeControl* now)
{
    if (now == nullptr) return;
    const unsigned size = now->size;
    std::memset(static_cast<void*>(now), 0, sizeof(*now));
    now->size = size;
}

}  // namespace
}  // namespace layer

extern "C" int PELMORA_CALL PelmoraSetChargeLimit(const char* battery, int start_percent, int end_percent,
                                                  PelmoraChargeControl* now)
{
    using namespace layer;
    if (battery == nullptr || !sound_record(now)) return PELMORA_CONTROL_BAD_ARGUMENT;
    if (start_percent < 0 || end_percent > 100 || start_percent > end_percent) return PELMORA_CONTROL_BAD_ARGUMENT;
    start_record(now);
    Control control(now);
    if (const int code = control.open(battery)) return control.finish(code);
    for (const Attribute which : {kStart, kEnd}) {
        if (const int code = control.require(which)) return control.finish(code);
    }
    const auto start = static_cast<std::uint32_t>(start_percent);
    const auto end = static_cast<std::uint32_t>(end_percent);
    // Each write must leave the start at most the end, or the driver
    // refuses it: a rising end goes first, a falling one after the start.
    // Without the end, the start it must stay above decides.
    const ChargeLimit before = control.read();
    const bool end_first = before.end ? end >= *before.end : !before.start || end >= *before.start;
    const Attribute first = end_first ? kEnd : kStart;
    const Attribute second = end_first ? kStart : kEnd;
    if (const int error = control.write(first, end_first ? end : start)) {
        return control.finish(control.fail(error, attribute_name(first)));
    }
    if (const int error = control.write(second, end_first ? start : end)) {
        // Half a limit is none the user asked for: the first goes back.
        const auto old = end_first ? before.end : before.start;
        if (old) control.write(first, *old);
        return control.finish(control.fail(error, attribute_name(second)));
    }
    return control.finish(PELMORA_CONTROL_DONE);
}

extern "C" int PELMORA_CALL PelmoraSetChargeBehaviour(const char* battery, int behaviour, PelmoraChargeControl* now)
{
    using namespace layer;
    if (battery == nullptr || !sound_record(now)) return PELMORA_CONTROL_BAD_ARGUMENT;
    // The kernel's texts (power_supply_sysfs.c, POWER_SUPPLY_CHARGE_BEHAVIOUR_).
    const char* text = nullptr;
    switch (behaviour) {
    case PELMORA_BEHAVIOUR_AUTO: text = "auto\n"; break;
    case PELMORA_BEHAVIOUR_INHIBIT_CHARGE: text = "inhibit-charge\n"; break;
    case PELMORA_BEHAVIOUR_FORCE_DISCHARGE: text = "force-discharge\n"; break;
    default: return PELMORA_CONTROL_BAD_ARGUMENT;
    }
    start_record(now);
    Control control(now);
    if (const int code = control.open(battery)) return control.finish(code);
    if (const int code = control.require(kBehaviour)) return control.finish(code);
    if (const int error = control.write(kBehaviour, text)) return control.finish(control.fail(error, attribute_name(kBehaviour)));
    return control.finish(PELMORA_CONTROL_DONE);
}
