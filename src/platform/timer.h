// Timers and signal sources, both delivering on a queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/queue.h"

namespace svx::platform {

// A one-shot or repeating timer on a queue. The owner invalidates it (or drops the last
// reference) when it no longer wants it; after invalidate() returns the handler is not called
// again, except for a call already running on another thread.
class Timer {
public:
    struct Options {
        double leeway = 0;         // how late the timer may fire, for coalescing
        std::string name;          // shown in logs and state dumps
        bool wakesDevice = false;  // on Linux recorded only: there is no sleep to wake from
    };

    virtual ~Timer() = default;

    // Starts at once: first fires `interval` seconds from now, then every `interval` if repeating.
    static std::shared_ptr<Timer> create(Queue& queue, double interval, bool repeats, std::function<void()> handler,
                                         Options options);
    static std::shared_ptr<Timer> create(Queue& queue, double interval, bool repeats, std::function<void()> handler) {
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
const char* signalName(Signal s);

// Blocks the signal's default action and runs the handler on the queue each time it arrives.
class SignalSource {
public:
    virtual ~SignalSource() = default;
    static std::shared_ptr<SignalSource> create(Queue& queue, Signal signal, std::function<void()> handler);
    virtual void cancel() = 0;
};

}  // namespace svx::platform
