// The firmware's design item (GetBatteryDesignInfo) keeps a WMI connection
// open from its first call; ReleasePelmora closes it here.
#pragma once

// Closes the WMI connection when it is open (first step of ReleasePelmora).
void UninitWMI();
