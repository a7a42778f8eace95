// Counts of what the daemon does per service in a day, written to the log on demand.
#pragma once

#include <mutex>

namespace svx {

class SVXTrafficMonitor {
  public:
    SVXTrafficMonitor() = default;
    SVXTrafficMonitor(const SVXTrafficMonitor&) = delete;
    SVXTrafficMonitor& operator=(const SVXTrafficMonitor&) = delete;

    static SVXTrafficMonitor& sharedInstance();

    // Writes the counters to the "Traffic" log (none are kept yet: the heading and the end line).
    void logState();

  private:
    std::recursive_mutex m_lock;
};

}  // namespace svx
