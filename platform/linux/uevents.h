// The kernel's uevent messages, as a watch on sysfs receives them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace layer {

// Whether a message is the kernel's own uevent for a power supply: in the
// kernel's format ("ACTION@DEVPATH", then KEY=VALUE fields, each ended by a
// zero byte; lib/kobject_uevent.c) with the field SUBSYSTEM=power_supply.
// udev's re-broadcasts ("libudev" and a binary header) are not.
bool is_power_supply_uevent(const char* message, std::size_t length);

// Whether a uevent came from the kernel: netlink gives the sender's port,
// which the kernel sets for every user-space sender and which is 0 only for
// the kernel itself, so no local process can forge one.
bool from_kernel(std::uint32_t sender_port);

}  // namespace layer
