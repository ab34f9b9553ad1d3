/*
 * Holds the state behind the test controls and both sides that use it. The functions in `layer`
 * are hooks that count calls and hand out armed failures; those in `layer_test` arm, read and
 * clear the same state. Faults are matched against running call counts, so arming and counting
 * depend on each other until `reset` clears both.
 */
#include "layer_controls.h"

#include <dirent.h>
#include <sys/vfs.h>

#include <array>
#include <atomic>
#include <mutex>
#include <map>
#include <stdexcept>

#include "Pelmora.h"
#include "PelmoraLinux.h"

namespace {

using layer::Call;

struct Fault {
    Call call;
    int at;  // the call count at which it fires
    std::uint32_t code;
};

// The layer calls these from every thread a test runs: the counts are
// atomic, the lists have a lock.
std::array<std::atomic<int>, static_cast<int>(Call::Count)> call_counts{};
std::mutex lists_lock;
std::vector<Fault> faults;
std::atomic<bool> fuse_is_sysfs{false};
std::atomic<int> attribute_open_count{0};
std::atomic<int> directory_open_count{0};
std::atomic<int> record_read_count{0};
// True exactly when `open_errors` has an entry; it is updated under `lists_lock` but read without
// it.
std::atomic<bool> any_open_error{false};
std::map<std::string, int> open_errors;
std::vector<std::string> captured;
layer::WatchSource watch_source = layer::WatchSource::tree;
std::uint32_t trusted_sender = 0;

void capture(const char* text, void*)
{
    std::lock_guard<std::mutex> guard(lists_lock);
    captured.emplace_back(text);
}

}  // namespace

namespace layer {

bool fail_this_call(Call call, std::uint32_t& code)
{
    // Counts even when nothing is armed, since `fail_call` works from this total. The increment
    // yields its new value atomically, so no two threads see the same count for one `call`.
    const int count = ++call_counts[static_cast<int>(call)];
    std::lock_guard<std::mutex> guard(lists_lock);
    if (faults.empty()) return false;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->call == call && it->at == count) {
            // Copied out before the erase, which invalidates `it`. Erasing makes the fault fire
            // once.
            code = it->code;
            faults.erase(it);
            return true;
        }
    }
    return false;
}

void count_attribute_open() { ++attribute_open_count; }
void count_directory_open() { ++directory_open_count; }
void count_record_read() { ++record_read_count; }

bool test_tree_is_sysfs(int fd)
{
    constexpr long kFuseMagic = 0x65735546;  // include/uapi/linux/magic.h
    struct statfs info;
    return fuse_is_sysfs && fstatfs(fd, &info) == 0 && static_cast<long>(info.f_type) == kFuseMagic;
}

int injected_open_error(const char* name)
{
    // Spares opens the lock while no error is armed.
    if (!any_open_error) return 0;
    std::lock_guard<std::mutex> guard(lists_lock);
    const auto it = open_errors.find(name);
    return it == open_errors.end() ? 0 : it->second;
}

WatchSource chosen_watch_source() { return watch_source; }
std::uint32_t trusted_uevent_sender() { return trusted_sender; }

}  // namespace layer

namespace layer_test {

void reset()
{
    // Capturing stops first and resumes last, so output from the teardown below does not reach the
    // next test's traces.
    PelmoraSetDebugOutput(nullptr, nullptr);
    {
        // The scope ends before the teardown: the hooks take this non-recursive mutex themselves.
        // Clearing first also keeps armed failures from hitting the closing calls.
        std::lock_guard<std::mutex> guard(lists_lock);
        faults.clear();
        open_errors.clear();
        any_open_error = false;
    }
    ReleasePelmora();
    layer::close_everything();
    forget_battery_control();
    layer::reset_com();
    PelmoraSetPowerSupplyRoot(nullptr);
    // Zeroed after the teardown, whose own calls may have counted.
    for (auto& count : call_counts) count = 0;
    attribute_open_count = 0;
    directory_open_count = 0;
    record_read_count = 0;
    fuse_is_sysfs = false;
    watch_source = layer::WatchSource::tree;
    trusted_sender = 0;
    clear_traces();
    PelmoraSetDebugOutput(capture, nullptr);
}

void use_tree(const std::string& root)
{
    if (!PelmoraSetPowerSupplyRoot(root.c_str())) throw std::runtime_error("not a tree: " + root);
}

void treat_fuse_as_sysfs(bool on) { fuse_is_sysfs = on; }

void fail_call(Call call, int nth, std::uint32_t code)
{
    std::lock_guard<std::mutex> guard(lists_lock);
    // Stored as an absolute count: after 3 calls, an `nth` of 1 gives 4, which the next call
    // reaches. An `nth` below 1 names a count already passed.
    faults.push_back({call, call_counts[static_cast<int>(call)] + nth, code});
}

void fail_open(const std::string& name, int error)
{
    std::lock_guard<std::mutex> guard(lists_lock);
    if (error == 0) open_errors.erase(name);
    else open_errors[name] = error;
    // Taken from the map, so disarming one name leaves the others armed.
    any_open_error = !open_errors.empty();
}

void choose_watch_source(layer::WatchSource source) { watch_source = source; }
void trust_uevent_sender(std::uint32_t port) { trusted_sender = port; }

int calls(Call call) { return call_counts[static_cast<int>(call)]; }
int attribute_opens() { return attribute_open_count; }
int directory_opens() { return directory_open_count; }
int record_reads() { return record_read_count; }
const std::vector<std::string>& traces() { return captured; }
void clear_traces()
{
    std::lock_guard<std::mutex> guard(lists_lock);
    captured.clear();
}
int open_handles() { return layer::open_handles(); }
int open_device_sets() { return layer::open_device_sets(); }
int live_com_objects() { return layer::live_com_objects(); }
int live_texts() { return layer::live_texts(); }
int extra_releases() { return layer::extra_releases(); }

int open_descriptors()
{
    // With 0, 1 and 2 open, this adds a fourth descriptor; four entries are counted and 3
    // returned. Gives -1 if the directory cannot be opened.
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(fds)) count += entry->d_name[0] != '.';
    closedir(fds);
    return count - 1;  // not the one reading them
}

}  // namespace layer_test
