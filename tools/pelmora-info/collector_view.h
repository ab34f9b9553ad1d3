// What node_exporter's own power-supply collector exports of a battery, so
// that the exposition leaves those series out. Linux only.
#pragma once

#include <cstddef>

#include "Pelmora.h"
#include "prometheus.h"

namespace info {

// What node_exporter's power-supply collector exports of the battery's
// entry under `root`: an info whenever it sees the entry, and a series of
// each of the `count` attributes that is a regular file there (bit i for
// attributes[i]). Links, directories and FIFOs it passes over, as it does
// (tried on trees with each). The entry's directory is listed once and none
// of its files is opened, so a FIFO cannot stop the report, nor a long file
// slow it.
CollectorView collector_view(const char* root, const PelmoraBatteryReading& b, const char* const* attributes,
                             std::size_t count);

}  // namespace info
