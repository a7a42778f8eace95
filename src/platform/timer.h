// Timers and signal sources, both delivering on a queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/queue.h"

namespace svx::platform {

// A one-shot or repeating timer on a queue. The owner invalidates it (or drops the last
// reference) when it no longer wants it; after invalidate() returns the handler is not called
// again, except for a call already running on another thread. Invalidating releases the handler
// (and whatever it captured), so a handler may hold its owner strongly without a cycle outliving
// invalidate(). Invalidating from inside the handler is fine.
//
// A one-shot timer becomes invalid as its handler starts; invalid is final (setNextFire() then does
// nothing: create a new timer). Fires never pile up: a fire that falls due while the previous one
// still waits for its queue is merged into it. A repeating timer keeps its rhythm from its due
// times (fires missed by a blocked queue are skipped, not caught up). Intervals are clamped to
// [0, 1e9] seconds; a repeating interval below a millisecond counts as one millisecond.
class Timer {
  public:
    struct Options {
        double leeway = 0;         // how late the timer may fire, for coalescing (recorded only)
        std::string name;          // shown in logs and state dumps
        bool wakesDevice = false;  // on Linux recorded only: there is no sleep to wake from
    };

    virtual ~Timer() = default;

    // Starts at once: first fires `interval` seconds from now, then every `interval` if repeating.
    static std::shared_ptr<Timer> create(Queue& queue, double interval, bool repeats,
                                         std::function<void()> handler, Options options);
    static std::shared_ptr<Timer> create(Queue& queue, double interval, bool repeats,
                                         std::function<void()> handler) {
        return create(queue, interval, repeats, std::move(handler), Options{});
    }

    // Moves the next fire to `seconds` from now; repeating timers continue at their interval from there.
    virtual void setNextFire(double secondsFromNow) = 0;
    // Seconds until the next fire, or a negative number once invalid.
    virtual double secondsUntilFire() const = 0;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;

    virtual double interval() const = 0;
    virtual bool repeats() const = 0;
    virtual const Options& options() const = 0;
};

// The signals our programs handle. The device's information signal has no Linux twin; SIGPWR
// stands in for it (on the Linux ports that have a SIGINFO, it is SIGPWR).
enum class Signal { Quit, Terminate, HangUp, Info, User1, User2, BrokenPipe, Interrupt };
int signalNumber(Signal s);
// The Linux name of the signal that stands for `s` ("SIGTERM", "SIGPWR", ...).
const char* signalName(Signal s);

// Replaces the signal's default action (it no longer ends or stops the process) and runs the
// handler on the queue each time it arrives; arrivals while a call is still waiting for its queue
// are merged into it. Every source of a signal is told. A source for BrokenPipe is how a program
// survives writes to a closed pipe or socket. When the last source of a signal is cancelled (or
// dropped) the disposition it had before is restored. After cancel() returns the handler is not
// called again, except for a call already running on another thread.
class SignalSource {
  public:
    virtual ~SignalSource() = default;
    static std::shared_ptr<SignalSource> create(Queue& queue, Signal signal, std::function<void()> handler);
    virtual void cancel() = 0;
};

}  // namespace svx::platform
