#include "plugins/hardware/history_events.h"

#include <span>

namespace svx::hardware {

namespace {

constexpr std::uint32_t kTypeOffset = 4;
constexpr std::uint32_t kSubLengthOffset = 17;
constexpr std::uint32_t kTimestampOffset = 18;
constexpr std::uint32_t kDataOffset = 26;
// The sub-record length counts the 10 bytes of length and timestamp before the data.
constexpr std::uint32_t kSubHeaderSize = 10;

std::uint64_t little(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

}  // namespace

std::uint64_t historyEventTime(const HistoryApplierState& state, std::uint64_t microseconds) {
    const std::uint64_t processorTime = microseconds * 1000;
    const std::uint64_t hostTime = state.ap + (processorTime - state.spu);
    return hostTime * state.denominator / state.numerator;
}

void ApplyToHistoricalCallback(void* state, std::uint32_t, const std::uint8_t* payload, std::uint32_t length,
                               std::uint32_t) {
    const auto& s = *static_cast<const HistoryApplierState*>(state);
    if (length < kTypeOffset + 4 || little(payload + kTypeOffset, 4) != kHistoryEventRecordType)
        return;
    // The processor writes the record; its lengths are checked against the record's own.
    if (length < kDataOffset)
        return;
    const std::uint32_t subLength = payload[kSubLengthOffset];
    if (subLength < kSubHeaderSize || subLength - kSubHeaderSize > length - kDataOffset)
        return;
    const std::uint64_t time = historyEventTime(s, little(payload + kTimestampOffset, 8));
    auto* event = platform::hid::HIDEvent::createVendorDefined(
        time, 0, 0, 0, std::span<const std::uint8_t>(payload + kDataOffset, subLength - kSubHeaderSize), 0);
    if (event == nullptr)
        return;
    s.applier(s.context, event);
    event->release();
}

}  // namespace svx::hardware
