// Ends the process when a run stops making progress: 120 seconds after the last arming, the alarm
// signal's handler exits with status 1. The process alarm is the watchdog's alone.
#pragma once

namespace svx::media_analysis {

class PxqWatchdog {
  public:
    static constexpr unsigned kTimeoutSeconds = 120;

    // Installs the alarm handler once.
    static PxqWatchdog& sharedWatchdog();
    void enable();
    void pet();
    void disable();

  private:
    PxqWatchdog();
};

}  // namespace svx::media_analysis
