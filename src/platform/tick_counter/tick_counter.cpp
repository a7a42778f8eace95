/*
 * Ticks are nanoseconds, read from the manual dispatcher when one is installed and otherwise from
 * the kernel, chosen anew on each call.
 */
#include "platform/tick_counter.h"

#include <time.h>

#include <cmath>

#include "platform/queue/dispatcher.h"

namespace svx::platform {

std::uint64_t TickCounter::ticks() {
    if (detail::Dispatcher* manual = detail::manualDispatcher()) {
        const double seconds = manual->monotonicNow();
        // Rounded to the nearest tick: 1.5 seconds gives 1500000000. Readings of zero or below
        // give 0.
        return seconds > 0 ? static_cast<std::uint64_t>(std::llround(seconds * 1e9)) : 0;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::optional<Timebase> TickCounter::timebase() {
    // Both the kernel's monotonic clock and the manual clock count nanoseconds.
    return Timebase{1, 1};
}

}  // namespace svx::platform
