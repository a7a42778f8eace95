// A stopwatch of the process's CPU time (user and system), accumulating across start/stop pairs.
#pragma once

#include <sys/resource.h>

#include <atomic>

#include "media_analysis/status.h"

namespace svx::media_analysis {

class PxqCPUTimer {
  public:
    PxqStatus start();
    PxqStatus stop();
    void reset();
    double elapsedTimeSeconds() const { return m_elapsedTimeSeconds.load(); }

  private:
    struct rusage m_start {};
    bool m_started = false;
    std::atomic<double> m_elapsedTimeSeconds{0};
};

}  // namespace svx::media_analysis
