#include "platform/clock.h"

#include <time.h>

#include <chrono>
#include <cmath>

#include "platform/queue/dispatcher.h"

namespace svx::platform {
namespace detail {

// Read straight from the clock the steady clock reads (CLOCK_MONOTONIC), without the library's call
// and its division: every timer made and every delayed task reads it.
double realMonotonicNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Date realNow() {
    return Date::fromUnix(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace detail

double Clock::monotonicNow() {
    if (detail::Dispatcher* manual = detail::manualDispatcher()) {
        return manual->monotonicNow();
    }
    return detail::realMonotonicNow();
}

Date Clock::now() {
    if (detail::Dispatcher* manual = detail::manualDispatcher()) {
        return manual->now();
    }
    return detail::realNow();
}

std::int32_t Clock::secondsIntoUTCDay(Date date) {
    // Whole seconds; a leap second does not exist in this count, as in the Gregorian UTC day.
    const double unix = std::floor(date.unixTime());
    double intoDay = std::fmod(unix, 86400.0);
    if (intoDay < 0)
        intoDay += 86400.0;
    return static_cast<std::int32_t>(intoDay);
}

}  // namespace svx::platform
