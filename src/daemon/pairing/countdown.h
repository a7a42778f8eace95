// A window of fixed length that can be opened again only once it has run out: the pairing manager
// uses one to send at most one info request to the paired device per window, however many request
// chains ask. Any thread.
#pragma once

#include <mutex>
#include <optional>

namespace svx {

class SVXCountdown {
  public:
    // A countdown of `timeInterval` seconds that has not started.
    explicit SVXCountdown(double timeInterval) : m_timeInterval(timeInterval) {}
    SVXCountdown(const SVXCountdown&) = delete;
    SVXCountdown& operator=(const SVXCountdown&) = delete;

    // Starts the countdown now and returns true; returns false, changing nothing, while it is still
    // counting down.
    bool startCountingDown();
    // Whether less than the whole interval has passed since the last start.
    bool isCountingDown() const;
    double timeInterval() const { return m_timeInterval; }

  private:
    // m_startDateMutex held.
    bool criticalIsCountingDown() const;

    // When the countdown last started, on the monotonic clock, so that a change of the wall clock
    // neither stretches nor cuts the window. Guarded by m_startDateMutex.
    std::optional<double> m_startDate;
    mutable std::mutex m_startDateMutex;
    const double m_timeInterval;
};

}  // namespace svx
