#include "media_analysis/cpu_throttler.h"

#include <unistd.h>

#include <cmath>

namespace svx::media_analysis {

std::unique_ptr<PxqCPUThrottler> PxqCPUThrottler::create(Sleeper sleeper) {
    if (!sleeper)
        sleeper = [](std::uint64_t microseconds) {
            // usleep takes at most a second on some systems: sleep whole seconds first.
            ::sleep(static_cast<unsigned>(microseconds / 1000000));
            ::usleep(static_cast<useconds_t>(microseconds % 1000000));
        };
    std::unique_ptr<PxqCPUThrottler> throttler(new PxqCPUThrottler(std::move(sleeper)));
    if (throttler->m_cpuTimer.start() != 0 || throttler->m_wallTimer.start() != 0)
        return nullptr;
    return throttler;
}

PxqStatus PxqCPUThrottler::setTargetUtilization(double target) {
    if (!(target >= 0.1 && target <= 1.0))
        return kPxqBadParameter;
    m_targetUtilization = target;
    return 0;
}

std::uint64_t PxqCPUThrottler::sleepMicroseconds(double cpuSeconds, double wallSeconds, double target) {
    const double sleep = cpuSeconds / target - wallSeconds;
    if (!(sleep > 0))
        return 0;
    const double microseconds = std::ceil(sleep * 1000000.0);
    return microseconds >= static_cast<double>(kMaxSleepMicroseconds)
               ? kMaxSleepMicroseconds
               : static_cast<std::uint64_t>(microseconds);
}

bool PxqCPUThrottler::throttle() {
    if (m_err != 0)
        return false;
    if (PxqStatus rc = m_wallTimer.stop(); rc != 0) {
        latch(rc);
        return false;
    }
    if (m_wallTimer.elapsedTimeSeconds() < 1.0) {
        latch(m_wallTimer.start());
        return m_err == 0;
    }
    if (PxqStatus rc = m_cpuTimer.stop(); rc != 0) {
        latch(rc);
        return false;
    }
    if (const std::uint64_t sleep = sleepMicroseconds(m_cpuTimer.elapsedTimeSeconds(),
                                                      m_wallTimer.elapsedTimeSeconds(), m_targetUtilization))
        m_sleeper(sleep);
    m_cpuTimer.reset();
    m_wallTimer.reset();
    latch(m_cpuTimer.start());
    latch(m_wallTimer.start());
    return m_err == 0;
}

}  // namespace svx::media_analysis
