// PelmoraReadSupplies: every supply the platform lists, handed out as the
// readings are.
#include "power/supplies.h"

#include <cstddef>
#include <new>

#include "device/records.h"

// The record's layout is the interface: later versions only append.
static_assert(sizeof(PelmoraSupplyReading) == 576 && offsetof(PelmoraSupplyReading, name) == 36 &&
                  offsetof(PelmoraSupplyReading, percent) == 548,
              "PelmoraSupplyReading as 1.3 lays it out");

extern "C" int PELMORA_CALL PelmoraReadSupplies(PelmoraSupplyReading* supplies, int capacity)
{
    if (capacity < 0 || (capacity > 0 && supplies == nullptr)) return -1;
    if (capacity > 0 && !pelmora::sound_size<PelmoraSupplyReading>(supplies->size)) return -1;
    const std::size_t stride = capacity > 0 ? supplies->size : 0;
    // Every size is checked before any reading is written.
    for (int i = 1; i < capacity; ++i) {
        const auto* next = reinterpret_cast<const PelmoraSupplyReading*>(reinterpret_cast<const char*>(supplies) + stride * i);
        if (next->size != stride) return -1;
    }
    try {
        pelmora::Supplies read;
        if (!pelmora::read_supplies(read)) return -1;
        const int count = read.size() > 4096 ? 4096 : static_cast<int>(read.size());
        for (int i = 0; i < count && i < capacity; ++i) {
            auto* out = reinterpret_cast<PelmoraSupplyReading*>(reinterpret_cast<char*>(supplies) + stride * i);
            pelmora::hand_out(read[static_cast<std::size_t>(i)], out, static_cast<unsigned>(stride));
        }
        return count;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}
