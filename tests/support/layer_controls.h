// Test controls of the Linux Win32 layer. Only tests link them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "battery_control.h"
#include "layer.h"

namespace layer_test {

using layer::Call;

// Forget everything: shared instance, armed faults, counts, traces, COM
// state; close what a test left open; read /sys/class/power_supply again.
void reset();

// Read batteries from this tree.
void use_tree(const std::string& root);
// Until the next reset, a tree served through FUSE counts as sysfs: the
// layer holds its descriptors and trusts a pread at offset 0 (kernfs_tree.h).
void treat_fuse_as_sysfs(bool on);

// The nth call of `call` from now (1 is the next) fails with `code`: the
// GetLastError value, NTSTATUS or HRESULT that call gives.
void fail_call(Call call, int nth, std::uint32_t code);

// Every open of an attribute or entry with this name, in any directory,
// fails with errno `error` (EACCES, EIO: what a test as root cannot make);
// 0 disarms it.
void fail_open(const std::string& name, int error);

// The source the next watch listens to; WatchSource::tree (the default) is
// the one its tree calls for.
void choose_watch_source(layer::WatchSource source);
// Uevents sent from this user-space netlink port count as the kernel's
// (0, the default: none do).
void trust_uevent_sender(std::uint32_t port);

// Calls of `call` since the last reset.
int calls(Call call);

// Attribute files, and directories, the layer opened since the last reset.
int attribute_opens();
int directory_opens();
// uevent records the layer read since the last reset.
int record_reads();

// Debugger output since the last reset (or clear_traces), one entry a call.
const std::vector<std::string>& traces();
void clear_traces();

int open_handles();
int open_device_sets();
int live_com_objects();
int live_texts();
int extra_releases();
// The descriptors this process has open now (the entries of /proc/self/fd).
int open_descriptors();


}  // namespace layer_test
