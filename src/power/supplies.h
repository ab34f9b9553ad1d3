// Every power supply of the machine (PelmoraReadSupplies): what the
// platform lists, read by each system's own part (platform/linux/
// supplies.cpp over the tree; supplies_windows.cpp from the battery class
// and the power reports).
#pragma once

#include <vector>

#include "Pelmora.h"

namespace pelmora {

using Supplies = std::vector<PelmoraSupplyReading>;

// Every supply in the platform's order, each reading whole (this version's
// record, its size unset); false when they cannot be listed. May throw
// std::bad_alloc.
bool read_supplies(Supplies& supplies);

}  // namespace pelmora
