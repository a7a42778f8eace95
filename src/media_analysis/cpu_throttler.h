// Sleeps its caller so that the process's CPU use stays near a target fraction of the wall time,
// deciding over windows of at least a second. Nothing in the daemon calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "media_analysis/cpu_timer.h"
#include "media_analysis/status.h"
#include "media_analysis/timer.h"

namespace svx::media_analysis {

class PxqCPUThrottler {
  public:
    using Sleeper = std::function<void(std::uint64_t microseconds)>;
    static constexpr std::uint64_t kMaxSleepMicroseconds = 30000000;

    static bool loggingEnabled() { return false; }
    // None when a stopwatch cannot start. `sleeper` stands in for usleep.
    static std::unique_ptr<PxqCPUThrottler> create(Sleeper sleeper = nullptr);

    PxqStatus setTargetUtilization(double target);
    double targetUtilization() const { return m_targetUtilization; }
    bool throttle();

    // The sleep one window asks for: ceil((cpu / target - wall) s in microseconds), 0 when not
    // positive, at most kMaxSleepMicroseconds.
    static std::uint64_t sleepMicroseconds(double cpuSeconds, double wallSeconds, double target);

  private:
    explicit PxqCPUThrottler(Sleeper sleeper) : m_sleeper(std::move(sleeper)) {}
    void latch(PxqStatus status) {
        if (m_err == 0)
            m_err = status;
    }

    Sleeper m_sleeper;
    PxqStatus m_err = 0;
    double m_targetUtilization = 0.5;
    PxqCPUTimer m_cpuTimer;
    PxqTimer m_wallTimer;
};

}  // namespace svx::media_analysis
