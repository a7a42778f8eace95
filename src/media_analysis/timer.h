// A wall-clock stopwatch on the monotonic clock, accumulating across start/stop pairs.
#pragma once

#include <atomic>
#include <cstdint>

#include "media_analysis/status.h"

namespace svx::media_analysis {

class PxqTimer {
  public:
    PxqStatus start();
    PxqStatus stop();
    void reset();
    double elapsedTimeSeconds() const { return m_elapsedTimeSeconds.load(); }

  private:
    // Ticks to nanoseconds: CLOCK_MONOTONIC counts nanoseconds already.
    struct Timebase {
        std::uint32_t numer = 0;
        std::uint32_t denom = 0;
    } m_timebase;
    std::uint64_t m_start = 0;
    bool m_started = false;
    std::atomic<double> m_elapsedTimeSeconds{0};
};

}  // namespace svx::media_analysis
