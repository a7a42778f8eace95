// Timers on top of the dispatcher's delayed work: the dispatcher calls onDue() at the due time,
// which re-arms a repeating timer and posts one fire to the timer's queue. Every arm carries the
// timer's generation; setNextFire() and invalidate() bump it, so whatever an older arm left behind
// (a delayed action, a posted fire) finds itself stale and does nothing.
#include "platform/timer.h"

#include <signal.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include "platform/queue/dispatcher.h"
#include "platform/timer/signal_source_impl.h"

namespace svx::platform {
namespace {

using detail::DelayKey;
using detail::Dispatcher;
using Handler = std::shared_ptr<const std::function<void()>>;

constexpr double kMinimumRepeatInterval = 1e-3;

// Whether `options` differ from the defaults. Most timers are made without options, and most of
// them are invalidated unfired: storing, moving and destroying the options' name in each would be
// a good part of what such a timer costs.
bool hasOptions(const Timer::Options& options) {
    // A new option must be looked at here too.
    static_assert(sizeof(Timer::Options) == sizeof(double) + sizeof(std::string) + sizeof(double));
    return options.leeway != 0 || !options.name.empty() || options.wakesDevice;
}

// One allocation per timer: this object (with its control block), which also holds the arm the
// real dispatcher keeps (see DueTarget). The handler lives inside the object; a call that runs while the
// timer is invalidated keeps it until the call returns. A timer made with options is a
// TimerWithOptions, which keeps them.
class TimerImpl : public Timer, public detail::DueTarget, public std::enable_shared_from_this<TimerImpl> {
  public:
    TimerImpl(std::shared_ptr<Dispatcher> dispatcher, std::shared_ptr<Queue> queue, double interval,
              bool repeats, std::function<void()>&& handler)
        : DueTarget(dispatcher->timerShard()),
          m_dispatcher(std::move(dispatcher)),
          m_queue(std::move(queue)),
          m_interval(repeats ? std::max(detail::clampSeconds(interval), kMinimumRepeatInterval)
                             : detail::clampSeconds(interval)),
          m_repeats(repeats),
          m_lock(m_dispatcher->timerLock(armShard)),
          m_handler(handler ? std::move(handler) : [] {}) {}

    // Nothing else can reach the timer now (its arms and fires hold it while they run), so its
    // state is read without the lock.
    ~TimerImpl() override {
        if (m_valid) {
            invalidate();
        }
    }

    void start() {
        std::lock_guard lock(m_lock);
        armLocked(m_dispatcher->monotonicNow() + m_interval);
    }

    void setNextFire(double secondsFromNow) override {
        std::lock_guard lock(m_lock);
        if (!m_valid) {
            return;
        }
        ++m_generation;
        if (m_key) {
            m_dispatcher->cancelTimerLocked(*this, *m_key);
        }
        armLocked(m_dispatcher->monotonicNow() + detail::clampSeconds(secondsFromNow));
    }

    double secondsUntilFire() const override {
        std::lock_guard lock(m_lock);
        if (!m_valid) {
            return -1;
        }
        return std::max(0.0, m_nextDue - m_dispatcher->monotonicNow());
    }

    void invalidate() override {
        std::function<void()> released;  // destroyed after the unlock: it may hold anything
        std::lock_guard lock(m_lock);
        if (!m_valid) {
            return;
        }
        m_valid = false;
        ++m_generation;
        if (m_key) {
            m_dispatcher->cancelTimerLocked(*this, *m_key);
            m_key.reset();
        }
        if (m_running == 0) {
            released.swap(m_handler);
        }
    }

    bool isValid() const override {
        std::lock_guard lock(m_lock);
        return m_valid;
    }

    std::shared_ptr<DueTarget> retainForDue() override { return weak_from_this().lock(); }

    double interval() const override { return m_interval; }
    bool repeats() const override { return m_repeats; }
    const Options& options() const override {
        static const Options none;
        return none;
    }

  private:
    void armLocked(double due) {
        m_nextDue = due;
        m_key = m_dispatcher->scheduleTimerLocked(due, *this, m_generation);
    }

    // On the dispatcher's delayed-work context.
    void onDue(std::uint64_t generation, double due) override {
        {
            std::lock_guard lock(m_lock);
            if (!m_valid || generation != m_generation) {
                return;
            }
            m_key.reset();
            if (m_repeats) {
                double next = due + m_interval;
                double now = m_dispatcher->monotonicNow();
                if (next <= now) {
                    // The process was held up: keep the rhythm, skip what was missed.
                    next += std::ceil((now - next) / m_interval) * m_interval;
                    if (next <= now) {
                        next += m_interval;
                    }
                }
                armLocked(next);
            }
            if (m_pendingGeneration == generation) {
                return;  // the previous fire still waits for the queue: it covers this one
            }
            m_pendingGeneration = generation;
        }
        m_queue->async([weak = weak_from_this(), generation] {
            if (auto self = weak.lock()) {
                self->fire(generation);
            }
        });
    }

    // On the timer's queue.
    void fire(std::uint64_t generation) {
        std::function<void()> oneShot;
        {
            std::lock_guard lock(m_lock);
            if (m_pendingGeneration == generation) {
                m_pendingGeneration = 0;
            }
            if (!m_valid || generation != m_generation) {
                return;
            }
            if (!m_repeats) {
                m_valid = false;
                oneShot.swap(m_handler);
            } else {
                ++m_running;
            }
        }
        if (!m_repeats) {
            oneShot();
            return;
        }
        // Released after the call when the timer was invalidated meanwhile (from the handler too).
        struct Finish {
            TimerImpl& timer;
            ~Finish() {
                std::function<void()> released;
                std::lock_guard lock(timer.m_lock);
                if (--timer.m_running == 0 && !timer.m_valid) {
                    released.swap(timer.m_handler);
                }
            }
        } finish{*this};
        m_handler();
    }

    const std::shared_ptr<Dispatcher> m_dispatcher;
    const std::shared_ptr<Queue> m_queue;
    const double m_interval;
    const bool m_repeats;

    std::mutex& m_lock;               // the dispatcher's timer lock of this timer's shard
    std::function<void()> m_handler;  // not touched by invalidate() while m_running > 0
    unsigned m_running = 0;           // calls of a repeating timer's handler under way
    bool m_valid = true;
    std::uint64_t m_generation = 1;
    std::uint64_t m_pendingGeneration = 0;  // generation of the fire posted and not yet run, 0: none
    std::optional<DelayKey> m_key;
    double m_nextDue = 0;
};

class TimerWithOptions final : public TimerImpl {
  public:
    TimerWithOptions(std::shared_ptr<Dispatcher> dispatcher, std::shared_ptr<Queue> queue, double interval,
                     bool repeats, std::function<void()>&& handler, Options&& options)
        : TimerImpl(std::move(dispatcher), std::move(queue), interval, repeats, std::move(handler)),
          m_options(std::move(options)) {}

    const Options& options() const override { return m_options; }

  private:
    const Options m_options;
};

}  // namespace

std::shared_ptr<Timer> Timer::create(Queue& queue, double interval, bool repeats,
                                     std::function<void()> handler, Options options) {
    std::shared_ptr<TimerImpl> timer =
        hasOptions(options)
            ? std::make_shared<TimerWithOptions>(detail::currentDispatcher(), detail::retainQueue(queue),
                                                 interval, repeats, std::move(handler), std::move(options))
            : std::make_shared<TimerImpl>(detail::currentDispatcher(), detail::retainQueue(queue), interval,
                                          repeats, std::move(handler));
    timer->start();
    return timer;
}

int signalNumber(Signal s) {
    switch (s) {
        case Signal::Quit:
            return SIGQUIT;
        case Signal::Terminate:
            return SIGTERM;
        case Signal::HangUp:
            return SIGHUP;
        case Signal::Info:
            return SIGPWR;
        case Signal::User1:
            return SIGUSR1;
        case Signal::User2:
            return SIGUSR2;
        case Signal::BrokenPipe:
            return SIGPIPE;
        case Signal::Interrupt:
            return SIGINT;
    }
    return 0;
}

const char* signalName(Signal s) {
    switch (s) {
        case Signal::Quit:
            return "SIGQUIT";
        case Signal::Terminate:
            return "SIGTERM";
        case Signal::HangUp:
            return "SIGHUP";
        case Signal::Info:
            return "SIGPWR";
        case Signal::User1:
            return "SIGUSR1";
        case Signal::User2:
            return "SIGUSR2";
        case Signal::BrokenPipe:
            return "SIGPIPE";
        case Signal::Interrupt:
            return "SIGINT";
    }
    return "unknown";
}

std::shared_ptr<SignalSource> SignalSource::create(Queue& queue, Signal signal,
                                                   std::function<void()> handler) {
    return detail::currentDispatcher()->createSignalSource(queue, signal, std::move(handler));
}

namespace detail {

SignalSourceImpl::SignalSourceImpl(std::shared_ptr<Queue> queue, Signal signal, std::function<void()> handler)
    : m_queue(std::move(queue)),
      m_signal(signal),
      m_handler(std::make_shared<const std::function<void()>>(handler ? std::move(handler) : [] {})) {}

SignalSourceImpl::~SignalSourceImpl() {
    cancel();
}

void SignalSourceImpl::setUnregister(Unregister unregister) {
    std::lock_guard lock(m_mutex);
    m_unregister = std::move(unregister);
}

void SignalSourceImpl::deliver() {
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled || m_pending) {
            return;
        }
        m_pending = true;
    }
    m_queue->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->run();
        }
    });
}

void SignalSourceImpl::run() {
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        m_pending = false;
        if (m_cancelled) {
            return;
        }
        handler = m_handler;
    }
    (*handler)();
}

void SignalSourceImpl::cancel() {
    Handler released;
    Unregister unregister;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled) {
            return;
        }
        m_cancelled = true;
        released = std::move(m_handler);
        unregister = std::move(m_unregister);
    }
    if (unregister) {
        unregister(this);
    }
}

}  // namespace detail
}  // namespace svx::platform
