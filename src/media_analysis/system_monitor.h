// Turns device-state notifications and a free-space check into the state the analysis should be
// in: 2 run, 3 defer (stop now, run again soon), 5 done (stop until the next interval). The state
// only moves away from run while enabled; a new enable starts again from run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "media_analysis/status.h"
#include "platform/brimmond.h"
#include "platform/queue.h"
#include "platform/timer.h"

namespace svx::media_analysis {

inline constexpr std::int32_t kPxqActivityStateRun = 2;
inline constexpr std::int32_t kPxqActivityStateDefer = 3;
inline constexpr std::int32_t kPxqActivityStateDone = 5;

class PxqSystemMonitor {
  public:
    static constexpr double kFreeSpaceInterval = 300;
    static constexpr double kFreeSpaceLeeway = 30;

    // Registers with `brimmond`; handlers and the free-space timer run on `queue` (the main queue).
    PxqSystemMonitor(platform::Brimmond& brimmond, platform::Queue& queue);
    ~PxqSystemMonitor();
    PxqSystemMonitor(const PxqSystemMonitor&) = delete;
    PxqSystemMonitor& operator=(const PxqSystemMonitor&) = delete;

    PxqStatus enable();
    PxqStatus disable();
    void reset();
    std::int32_t recommendedState() const { return m_recommendedState.load(std::memory_order_relaxed); }

    void checkPluggedIn();
    void checkScreenLocked();
    void checkFullyCharged();
    void checkThermalPressure();
    void checkFreeSpace();

  private:
    // The token's state, or none when it is not registered or cannot be read.
    std::optional<std::uint64_t> stateOf(int token) const;
    void moveTo(std::int32_t state);

    platform::Brimmond& m_brimmond;
    platform::Queue& m_queue;
    int m_powerToken = -1;
    int m_screenToken = -1;
    int m_chargedToken = -1;
    int m_thermalToken = -1;
    std::shared_ptr<platform::Timer> m_freeSpaceTimer;
    std::atomic<std::int32_t> m_recommendedState{kPxqActivityStateRun};
};

}  // namespace svx::media_analysis
