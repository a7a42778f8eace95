#include "media_analysis/timer.h"

#include <time.h>

namespace svx::media_analysis {

namespace {

bool ticksNow(std::uint64_t& ticks) {
    struct timespec now {};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return false;
    ticks = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
    return true;
}

}  // namespace

PxqStatus PxqTimer::start() {
    if (m_started)
        return kPxqUnreadableData;
    if (m_timebase.denom == 0)
        m_timebase = {1, 1};
    if (!ticksNow(m_start))
        return kPxqBadParameter;
    m_started = true;
    return 0;
}

PxqStatus PxqTimer::stop() {
    if (!m_started)
        return kPxqUnreadableData;
    std::uint64_t now = 0;
    if (!ticksNow(now))
        return kPxqBadParameter;
    const std::uint64_t nanoseconds = (now - m_start) * m_timebase.numer / m_timebase.denom;
    m_elapsedTimeSeconds = m_elapsedTimeSeconds.load() + static_cast<double>(nanoseconds) / 1e9;
    m_started = false;
    return 0;
}

void PxqTimer::reset() {
    m_started = false;
    m_elapsedTimeSeconds = 0;
}

}  // namespace svx::media_analysis
