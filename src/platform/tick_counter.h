// The platform's monotonic tick counter and its timebase: a raw count that a caller turns into
// seconds with a factor it computes once. While a test's manual dispatcher is installed the count
// follows the manual clock, like every other clock reading.
#pragma once

#include <cstdint>
#include <optional>

namespace svx::platform {

struct Timebase {
    // One tick lasts numerator / denominator nanoseconds.
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
};

class TickCounter {
  public:
    // Ticks since an arbitrary fixed point; never decreases. No lock and no allocation.
    static std::uint64_t ticks();
    // The length of a tick; nothing when the platform cannot tell.
    static std::optional<Timebase> timebase();
};

}  // namespace svx::platform
