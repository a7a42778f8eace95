// For tests: while a ManualDispatcher is alive, every queue, timer, delayed call, signal source
// and clock reading of the process runs on it, on the test's thread, in a deterministic order.
// Nothing runs until the test asks: runUntilIdle() runs what is ready, advance() moves time.
#pragma once

#include "platform/timer.h"
#include "platform/value.h"

namespace svx::platform {

class ManualDispatcher {
public:
    // The manual clock starts at `start` (wall clock) and monotonic 0.
    explicit ManualDispatcher(Date start = Date{800000000.0});
    ~ManualDispatcher();
    ManualDispatcher(const ManualDispatcher&) = delete;
    ManualDispatcher& operator=(const ManualDispatcher&) = delete;

    // Runs every task that is ready, including those that running tasks make ready; returns
    // the number run. Time does not move.
    std::size_t runUntilIdle();
    // Moves the clock forward, running in time order (and in submission order at equal times)
    // every task and timer that falls due, with the clock set to each one's due time as it runs.
    void advance(double seconds);
    // Advances to the next due task, if any; returns false when nothing is scheduled.
    bool advanceToNext();

    // Delivers a signal to the signal sources registered for it.
    void deliverSignal(Signal signal);

    double monotonicNow() const;
    Date now() const;
    // Tasks ready or scheduled.
    std::size_t pendingCount() const;

    struct Impl;

private:
    Impl* m_impl;
};

}  // namespace svx::platform
