// For tests: while a ManualDispatcher is alive, every queue, timer, delayed call, signal source,
// descriptor watcher and clock reading created or taken through the platform layer runs on it, on
// the test's thread, in a deterministic order. Nothing runs until the test asks: runUntilIdle()
// runs what is ready, advance() moves time.
//
// Only one may exist at a time (a second one ends the process). Queue::sync() runs its task
// inline at once, with the queue current for the duration. Tasks run in submission order across
// all queues. Calling runUntilIdle()/advance() from inside a task ends the process, and so does
// posting to a queue or re-arming a timer made under a dispatcher that has been destroyed (dropping,
// cancelling or invalidating it is fine; its watchers and signal sources simply fall silent). Work
// still pending when the dispatcher is destroyed is dropped.
#pragma once

#include <cstddef>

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

    // Runs every task that is ready, including those that running tasks make ready, and the
    // handlers of watched descriptors that poll ready; returns the number of tasks run. Time does
    // not move. Ends the process when descriptors keep polling ready without end (a handler
    // that does not consume its event).
    std::size_t runUntilIdle();
    // Moves the clock forward, running in time order (and in submission order at equal times)
    // every task and timer that falls due, with the clock set to each one's due time as it runs
    // and runUntilIdle() after each; then sets the clock to the end and runs runUntilIdle().
    // Repeating timers re-arm from their due time, so advance(10 * interval) fires one ten times.
    void advance(double seconds);
    // Advances to the next due task, if any; returns false when nothing is scheduled.
    bool advanceToNext();

    // Delivers a signal to the signal sources registered for it; their handlers run on the next
    // runUntilIdle(). No real signal is involved.
    void deliverSignal(Signal signal);

    double monotonicNow() const;
    Date now() const;
    // Tasks ready or scheduled (a valid timer counts once).
    std::size_t pendingCount() const;

    struct Impl;

  private:
    Impl* m_impl;
};

}  // namespace svx::platform
