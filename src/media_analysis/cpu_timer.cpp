#include "media_analysis/cpu_timer.h"

#include <cerrno>

namespace svx::media_analysis {

namespace {

double seconds(const struct timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

PxqStatus PxqCPUTimer::start() {
    if (m_started)
        return kPxqUnreadableData;
    if (::getrusage(RUSAGE_SELF, &m_start) != 0)
        return errno;
    m_started = true;
    return 0;
}

PxqStatus PxqCPUTimer::stop() {
    if (!m_started)
        return kPxqUnreadableData;
    struct rusage now {};
    if (::getrusage(RUSAGE_SELF, &now) != 0)
        return errno;
    m_elapsedTimeSeconds = m_elapsedTimeSeconds.load() + (seconds(now.ru_utime) - seconds(m_start.ru_utime)) +
                           (seconds(now.ru_stime) - seconds(m_start.ru_stime));
    m_started = false;
    return 0;
}

void PxqCPUTimer::reset() {
    m_started = false;
    m_elapsedTimeSeconds = 0;
}

}  // namespace svx::media_analysis
