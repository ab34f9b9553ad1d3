#include "layer_controls.h"

#include <array>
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

std::array<int, static_cast<int>(Call::Count)> call_counts{};
std::vector<Fault> faults;
int attribute_open_count = 0;
int directory_open_count = 0;
int record_read_count = 0;
std::map<std::string, int> open_errors;
std::vector<std::string> captured;
layer::WatchSource watch_source = layer::WatchSource::tree;
std::uint32_t trusted_sender = 0;

void capture(const char* text, void*) { captured.emplace_back(text); }

}  // namespace

namespace layer {

bool fail_this_call(Call call, std::uint32_t& code)
{
    const int count = ++call_counts[static_cast<int>(call)];
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->call == call && it->at == count) {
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

int injected_open_error(const char* name)
{
    if (open_errors.empty()) return 0;
    const auto it = open_errors.find(name);
    return it == open_errors.end() ? 0 : it->second;
}

WatchSource chosen_watch_source() { return watch_source; }
std::uint32_t trusted_uevent_sender() { return trusted_sender; }

}  // namespace layer

namespace layer_test {

void reset()
{
    PelmoraSetDebugOutput(nullptr, nullptr);
    faults.clear();
    open_errors.clear();
    ReleasePelmora();
    layer::close_everything();
    forget_battery_control();
    layer::reset_com();
    PelmoraSetPowerSupplyRoot(nullptr);
    call_counts.fill(0);
    attribute_open_count = 0;
    directory_open_count = 0;
    record_read_count = 0;
    watch_source = layer::WatchSource::tree;
    trusted_sender = 0;
    captured.clear();
    PelmoraSetDebugOutput(capture, nullptr);
}

void use_tree(const std::string& root)
{
    if (!PelmoraSetPowerSupplyRoot(root.c_str())) throw std::runtime_error("not a tree: " + root);
}

void fail_call(Call call, int nth, std::uint32_t code)
{
    faults.push_back({call, call_counts[static_cast<int>(call)] + nth, code});
}

void fail_open(const std::string& name, int error)
{
    if (error == 0) open_errors.erase(name);
    else open_errors[name] = error;
}

void choose_watch_source(layer::WatchSource source) { watch_source = source; }
void trust_uevent_sender(std::uint32_t port) { trusted_sender = port; }

int calls(Call call) { return call_counts[static_cast<int>(call)]; }
int attribute_opens() { return attribute_open_count; }
int directory_opens() { return directory_open_count; }
int record_reads() { return record_read_count; }
const std::vector<std::string>& traces() { return captured; }
void clear_traces() { captured.clear(); }
int open_handles() { return layer::open_handles(); }
int open_device_sets() { return layer::open_device_sets(); }
int live_com_objects() { return layer::live_com_objects(); }
int live_texts() { return layer::live_texts(); }
int extra_releases() { return layer::extra_releases(); }

}  // namespace layer_test
