// What both stackshot layouts share: the names of thread states, QoS classes and scheduler flags,
// the conversion of absolute times, and the sections written around the processes.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "platform/value.h"

namespace svx::crashreport {

platform::Value threadStateNames(std::uint32_t state);
std::string qosName(std::uint32_t qos);
platform::Value schedFlagNames(std::uint32_t flags);

// Seconds of an absolute time; without a timebase the raw value is taken as nanoseconds.
double absoluteToSeconds(std::uint64_t t, std::uint32_t numer, std::uint32_t denom);

// A NUL-terminated text in `field` (ending at the field's end without one); nothing when it is not
// valid UTF-8.
std::optional<std::string> fieldText(std::span<const std::uint8_t> field);

// The memory-status section of a memory statistics record of at least 61 bytes.
platform::Value::Dict memoryStatusSection(std::span<const std::uint8_t> record, std::int32_t jetsamLevel,
                                          std::uint32_t pageSize);

inline constexpr const char* kTruncatedBacktraceNotice =
    "Unmapped pages caused truncated backtrace (resampling disabled)";

// Little-endian fields; the caller has checked the bounds.
template <class T>
T fieldAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

}  // namespace svx::crashreport
