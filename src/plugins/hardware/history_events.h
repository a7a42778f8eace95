// Turns the sensor processor's history records into vendor-defined HID events: only records of
// type 196 carry one, stamped with the processor's time moved onto the host's clock.
#pragma once

#include <cstdint>

#include "platform/hid_events.h"

namespace svx::hardware {

inline constexpr std::uint32_t kHistoryEventRecordType = 196;

using HistoryApplier = void (*)(void* context, platform::hid::HIDEvent* event);

struct HistoryApplierState {
    HistoryApplier applier;
    void* context;
    std::uint32_t numerator;  // the host's time base: a tick lasts numerator / denominator ns
    std::uint32_t denominator;
    std::uint64_t ap;   // the host's time, in ns, at ...
    std::uint64_t spu;  // ... this time of the processor's clock, in ns
};

// The host time of a record stamped `microseconds` on the processor's clock; unsigned 64-bit
// arithmetic throughout, wrapping as the processor's does.
std::uint64_t historyEventTime(const HistoryApplierState& state, std::uint64_t microseconds);

// A dequeueAll callback; state is a HistoryApplierState.
void ApplyToHistoricalCallback(void* state, std::uint32_t firstWord, const std::uint8_t* payload,
                               std::uint32_t length, std::uint32_t secondWord);

}  // namespace svx::hardware
