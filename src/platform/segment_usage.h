// The segment-usage component that takes the registration server's segment-usage information.
// Linux has none of what it configures: it accepts any information that is not empty and not
// larger than kSegmentUsageMaxInfoSize, and keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace svx::platform {

inline constexpr std::size_t kSegmentUsageMaxInfoSize = 64 * 1024;

// 0 when accepted, else a non-zero status (EINVAL).
int VarnokProcessSegmentUsageInfo(const std::uint8_t* bytes, std::size_t count);

}  // namespace svx::platform
