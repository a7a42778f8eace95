#include "daemon/core/monotonic_time.h"

#include "platform/tick_counter.h"

namespace svx {

namespace {

// Seconds per tick; 0.0 when the timebase is unknown, so that every reading is 0.0 then.
double secondsPerTick() {
    const auto timebase = platform::TickCounter::timebase();
    if (!timebase || timebase->denominator == 0)
        return 0.0;
    return 1e-9 * timebase->numerator / timebase->denominator;
}

}  // namespace

double SVXMonotonicTime() {
    // A function-local static: initialised once, thread-safe, lock-free to read afterwards.
    static const double factor = secondsPerTick();
    return static_cast<double>(platform::TickCounter::ticks()) * factor;
}

}  // namespace svx
