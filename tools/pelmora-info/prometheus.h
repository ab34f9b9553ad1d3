// The readings as the Prometheus text exposition, and what node_exporter's
// own power-supply collector already exports of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Pelmora.h"
#include "report.h"

namespace info {

// What node_exporter's own power-supply collector exports of one battery
// from the same tree: an info when it sees the entry, and a series of each
// attribute file in `files` (bit i for the i-th attribute asked about).
struct CollectorView {
    bool seen = false;
    std::uint32_t files = 0;
};

// What an exposition holds besides the system summary.
struct Exposition {
    bool batteries = true;
    // What node_exporter's collector exports of a battery, of the attribute
    // files named; those series are left out, since the same series from two
    // sources is an error in a scrape. Empty: every series.
    std::function<CollectorView(const PelmoraBatteryReading&, const char* const* attributes, std::size_t count)>
        collector;
};

// The Prometheus text exposition (0.0.4): per battery under node_exporter's
// power-supply names and HELP texts, then the system summary under
// Pelmora's. A figure that is unknown or failed has no sample.
std::string render_prometheus(const Report& report, const Exposition& what);

// A label value, escaped as the exposition's format wants it, onto `out`.
void put_prometheus_label(std::string& out, const char* raw);

}  // namespace info
