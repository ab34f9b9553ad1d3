// The test build's stand-in for the firmware's BatteryControl class.
#pragma once

#include <functional>

#include "layer.h"

namespace layer_test {

// The answer of a test's BatteryControl provider for GetBattInfoInterface:
// a failure HRESULT fails ExecMethod, S_FALSE succeeds without an output
// object, S_OK gives an output whose uReturn is `result`.
using FirmwareProvider = std::function<HRESULT(LONG battery_no, LONG index, VARIANT& result)>;
void install_battery_control(FirmwareProvider answer);
// Removes the provider and frees the released objects kept so far.
void forget_battery_control();

}  // namespace layer_test
