// The test seams of layer.h as every shipped build has them: nothing is
// counted, no fault is injected, and there is no firmware class.
#include "layer.h"

namespace layer {

bool fail_this_call(Call, std::uint32_t&) { return false; }
void count_attribute_open() {}
void count_directory_open() {}
void count_record_read() {}
int injected_open_error(const char*) { return 0; }
bool test_tree_is_sysfs(int) { return false; }
bool keep_released_object(Tracked*) { return false; }
HRESULT open_battery_control(IWbemClassObject**) { return WBEM_E_NOT_FOUND; }
WatchSource chosen_watch_source() { return WatchSource::tree; }
std::uint32_t trusted_uevent_sender() { return 0; }
HRESULT run_battery_control(const BSTR, const BSTR, IWbemClassObject*, IWbemClassObject**) { return WBEM_E_NOT_FOUND; }

}  // namespace layer
