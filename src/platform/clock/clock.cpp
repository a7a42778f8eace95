#include "platform/clock.h"

#include <chrono>

#include "platform/queue/dispatcher.h"

namespace svx::platform {
namespace detail {

double realMonotonicNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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

}  // namespace svx::platform
