// The manual dispatcher: one FIFO of ready tasks across all queues, a map of delayed actions
// ordered by (due time, submission), the watched descriptors, and a clock that moves only when the
// test says. Everything runs on the thread that calls runUntilIdle()/advance().
//
// Objects made under it keep the core alive through shared_ptr, so using them after the
// ManualDispatcher is gone is a clear fault rather than a dangling pointer. The main and global
// queues it hands out live for ever and route to whichever manual dispatcher is installed.
#include "platform/manual_dispatcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fd_watcher/fd_watcher_base.h"
#include "platform/queue/dispatcher.h"
#include "platform/timer/signal_source_impl.h"

namespace svx::platform {
namespace detail {
namespace {

// Rounds of descriptors polling ready within one runUntilIdle() before it is taken for a handler
// that never consumes its event.
constexpr std::size_t kMaximumPollRounds = 100000;
// Must equal the number of entries in SharedQueues::globals, and globalQueue() uses it as the
// bound for its index.
constexpr std::size_t kQoSCount = 5;

class ManualCore;

// The core holds these only through weak pointers, so dropping the last outside reference ends the
// watch, and poll() sweeps out the expired entry on its next round.
class ManualFdWatcher final : public FdWatcherBase {
  public:
    using FdWatcherBase::FdWatcherBase;
    // Cancelling has to happen in this destructor: once the base destructor runs, virtual calls no
    // longer reach the overrides of this class.
    ~ManualFdWatcher() override { cancel(); }
    void open() { start(); }

  private:
    // The core polls whatever is armed; nothing to tell it.
    void setArmedLocked(bool) override {}
    void cancelLocked() override {}
};

// The main queue and global queues while a manual dispatcher is installed.
class ManualSharedQueue final : public QueueBase {
  public:
    using QueueBase::QueueBase;
    std::shared_ptr<Queue> retain() override {
        // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing.
        // That is enough here because the shared queues are never destroyed, and copying or
        // dropping it has no effect on them.
        return std::shared_ptr<Queue>(std::shared_ptr<Queue>{}, this);
    }
    void async(Task task) override;
    void asyncAfter(double seconds, Task task) override;
    void sync(const Task& task) override;

  private:
    ManualCore& core(const char* what) const;
};

// Holds its core strongly, so a queue that outlives the ManualDispatcher still finds a core in
// state Dead and gets the fatal message. While tasks are pending there is a cycle (core, pending
// entry, queue, core), which running the tasks or tearDown() breaks.
class ManualSerialQueue final : public QueueBase, public std::enable_shared_from_this<ManualSerialQueue> {
  public:
    ManualSerialQueue(std::string label, QoS qos, std::shared_ptr<ManualCore> core)
        : QueueBase(std::move(label), qos), m_core(std::move(core)) {}
    std::shared_ptr<Queue> retain() override { return shared_from_this(); }
    void async(Task task) override;
    void asyncAfter(double seconds, Task task) override;
    void sync(const Task& task) override;

  private:
    const std::shared_ptr<ManualCore> m_core;
};

struct SharedQueues {
    ManualSharedQueue main{"main", QoS::UserInteractive};
    // The order matters: globalQueue() indexes this array with the numeric value of the QoS, so a
    // reordering here or in the enum would hand out the wrong queue.
    std::array<ManualSharedQueue, kQoSCount> globals{
        ManualSharedQueue{"global.background", QoS::Background},
        ManualSharedQueue{"global.utility", QoS::Utility}, ManualSharedQueue{"global.default", QoS::Default},
        ManualSharedQueue{"global.user-initiated", QoS::UserInitiated},
        ManualSharedQueue{"global.user-interactive", QoS::UserInteractive}};
};

SharedQueues& sharedQueues() {
    static auto* queues = new SharedQueues;  // handed out by reference: never destroyed
    return *queues;
}

class ManualCore final : public Dispatcher {
  public:
    // Alive accepts work. TearingDown silently discards new posts and timers, so destructors of
    // dropped captures can run without harm. Dead turns the same calls into a fatal error. The
    // state only moves forward, through tearDown().
    enum class State { Alive, TearingDown, Dead };

    explicit ManualCore(Date start) : m_start(start) {}

    // Works only once a shared_ptr owns the core, so it cannot be called from the constructor.
    std::shared_ptr<ManualCore> self() { return std::static_pointer_cast<ManualCore>(shared_from_this()); }

    // Dispatcher

    std::shared_ptr<Queue> createSerial(std::string label, QoS qos) override {
        return std::make_shared<ManualSerialQueue>(std::move(label), qos, self());
    }
    Queue& mainQueue() override { return sharedQueues().main; }
    Queue& globalQueue(QoS qos) override {
        auto index = static_cast<std::size_t>(qos);
        // A value outside the enum's range falls back to the default queue instead of indexing
        // past the array.
        return sharedQueues().globals[index < kQoSCount ? index : static_cast<std::size_t>(QoS::Default)];
    }

    double monotonicNow() const override {
        std::lock_guard lock(m_mutex);
        return m_clock;
    }
    // Wall time is derived from the manual clock, so both move together: with a start of 800000000
    // and 2.5 s advanced, this gives 800000002.5.
    Date now() const override {
        std::lock_guard lock(m_mutex);
        return Date{m_start.secondsSinceReferenceDate + m_clock};
    }

    DelayKey scheduleAt(double due, std::function<void()> action) override {
        std::lock_guard lock(m_mutex);
        checkUsableLocked("timer armed");
        // The sequence number makes each key unique, so two actions due at the same instant are
        // both kept and run in the order they were scheduled. postAfter() draws from the same
        // counter, which extends that order across timers and delayed tasks.
        DelayKey key{due, ++m_sequence};
        if (m_state == State::Alive) {
            m_delayed.emplace(key, std::move(action));
        }
        // A key comes back even when the action was discarded during teardown; cancelling it later
        // finds nothing and does nothing.
        return key;
    }

    void cancelScheduled(const DelayKey& key) override {
        // Declared before the lock so that it is destroyed after the unlock. Destroying the action
        // can run destructors of its captures, and if those post or cancel they need m_mutex,
        // which is not recursive.
        std::function<void()> released;
        std::lock_guard lock(m_mutex);
        auto found = m_delayed.find(key);
        if (found != m_delayed.end()) {
            released = std::move(found->second);
            m_delayed.erase(found);
        }
    }

    std::shared_ptr<SignalSource> createSignalSource(Queue& queue, Signal signal,
                                                     std::function<void()> handler) override {
        auto source = std::make_shared<SignalSourceImpl>(retainQueue(queue), signal, std::move(handler));
        {
            std::lock_guard lock(m_mutex);
            // The raw pointer is the identity that removeSignalSource() matches on, which still
            // works when the weak pointer has already expired.
            m_signalSources.emplace_back(source.get(), source);
            // Only the step from 0 to 1 saves the previous SIGPIPE action. If a second source
            // saved it too, it would record the SIG_IGN set here and the original action could not
            // be restored.
            if (signal == Signal::BrokenPipe && m_brokenPipeSources++ == 0) {
                // Code that relies on its source to survive writes to closed sockets still does.
                struct sigaction ignore {};
                ignore.sa_handler = SIG_IGN;
                sigemptyset(&ignore.sa_mask);
                ::sigaction(SIGPIPE, &ignore, &m_previousPipeAction);
            }
        }
        source->setUnregister([core = self()](SignalSourceImpl* s) { core->removeSignalSource(s); });
        return source;
    }

    std::shared_ptr<FdWatcher> createFdWatcher(Queue& queue, int fd, FdWatcher::Event event,
                                               std::function<void()> handler) override {
        // A refused descriptor still yields a watcher, already cancelled and not registered for
        // polling, so callers get a non-null object either way. fstat() failing covers numbers
        // that are not open.
        auto watcher = std::make_shared<ManualFdWatcher>(retainQueue(queue), fd, event, std::move(handler));
        // The same descriptors the real poller refuses (a regular file would poll ready for ever;
        // a pressure trigger is a file under /proc that reports priority events only).
        struct stat status {};
        if (fd < 0 || ::fstat(fd, &status) != 0 ||
            (S_ISREG(status.st_mode) && event != FdWatcher::Event::Priority)) {
            warn("FdWatcher: cannot watch descriptor %d", fd);
            watcher->cancel();
            return watcher;
        }
        watcher->open();
        std::lock_guard lock(m_mutex);
        m_watchers.push_back(watcher);
        return watcher;
    }

    // Unlike runUntilIdle(), this moves time by itself: when nothing is ready the clock jumps to
    // the next due action, which the following step() then runs. The stop flag is checked between
    // units of work, so a task that calls stopMainLoop() finishes first and later ready tasks stay
    // queued.
    void runMainLoop() override {
        Reentrancy guard(*this, "runMainLoop");
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (m_stopRequested) {
                    // Consumed here, so one stop request ends one run; a request made before the
                    // loop starts makes it return at once.
                    m_stopRequested = false;
                    return;
                }
            }
            if (step() != Step::Idle) {
                continue;
            }
            std::lock_guard lock(m_mutex);
            if (m_delayed.empty()) {
                fatal("runMainLoop() under a ManualDispatcher has nothing left to run and was not stopped");
            }
            m_clock = std::max(m_clock, m_delayed.begin()->first.due);
        }
    }

    void stopMainLoop() override {
        std::lock_guard lock(m_mutex);
        m_stopRequested = true;
    }

    // The test's side.

    std::size_t runUntilIdle() {
        Reentrancy guard(*this, "runUntilIdle");
        return runReady();
    }

    void advance(double seconds) {
        Reentrancy guard(*this, "advance");
        double end;
        {
            std::lock_guard lock(m_mutex);
            // Negative and NaN arguments count as zero, because neither compares greater than 0;
            // the clock never moves back.
            end = m_clock + (seconds > 0 ? seconds : 0);
        }
        advanceTo(end);
    }

    bool advanceToNext() {
        Reentrancy guard(*this, "advanceToNext");
        // Ready work goes first because it may schedule something earlier than what is in the map
        // now, or cancel it. The result speaks only of delayed actions: false can be returned even
        // though tasks ran here.
        runReady();
        double next;
        {
            std::lock_guard lock(m_mutex);
            if (m_delayed.empty()) {
                return false;
            }
            next = std::max(m_clock, m_delayed.begin()->first.due);
        }
        advanceTo(next);
        return true;
    }

    void deliverSignal(Signal signal) {
        // Sources are collected under the lock as strong references and delivered after it is
        // released. That keeps each one alive through its delivery and leaves m_mutex free for the
        // posting of handlers.
        std::vector<std::shared_ptr<SignalSourceImpl>> sources;
        {
            std::lock_guard lock(m_mutex);
            checkUsableLocked("deliverSignal");
            for (auto& entry : m_signalSources) {
                if (entry.first->signal() == signal) {
                    if (auto source = entry.second.lock()) {
                        sources.push_back(std::move(source));
                    }
                }
            }
        }
        for (auto& source : sources) {
            source->deliver();
        }
    }

    std::size_t pendingCount() const {
        std::lock_guard lock(m_mutex);
        // A delayed task counts once at any moment: it sits in m_delayed until due, then moves to
        // m_ready.
        return m_ready.size() + m_delayed.size();
    }

    // `queue` names the queue that will be current while the task runs; `keep` owns it, or is
    // empty-owned for the shared queues. An empty task is ignored before the state is checked. A
    // task refused during teardown is destroyed with the parameters, after the lock is released.
    void post(std::shared_ptr<Queue> keep, const Queue* queue, Queue::Task task, const char* what) {
        if (!task) {
            return;
        }
        std::lock_guard lock(m_mutex);
        checkUsableLocked(what, queue->label().c_str());
        if (m_state == State::Alive) {
            m_ready.push_back(Ready{std::move(keep), queue, std::move(task)});
        }
    }

    void postAfter(std::shared_ptr<Queue> keep, const Queue* queue, double seconds, Queue::Task task,
                   const char* what) {
        seconds = clampSeconds(seconds);
        // No delay means no entry in the map: the task joins the ready list directly and keeps its
        // place among ordinary async() calls.
        if (seconds == 0) {
            post(std::move(keep), queue, std::move(task), what);
            return;
        }
        std::lock_guard lock(m_mutex);
        checkUsableLocked(what, queue->label().c_str());
        if (m_state != State::Alive || !task) {
            return;
        }
        // Posted at its due time behind whatever is ready then.
        m_delayed.emplace(DelayKey{m_clock + seconds, ++m_sequence},
                          [this, keep = std::move(keep), queue, task = std::move(task)]() mutable {
                              post(std::move(keep), queue, std::move(task), "asyncAfter");
                          });
    }

    void checkUsable(const char* what, const char* label) const {
        std::lock_guard lock(m_mutex);
        checkUsableLocked(what, label);
    }

    // Drops what is pending; afterwards using anything made under this core ends the process.
    void tearDown() {
        // The pending work is swapped into locals so that it can be destroyed without the lock;
        // captured objects may call back into the core from their destructors.
        std::deque<Ready> ready;
        std::map<DelayKey, std::function<void()>> delayed;
        std::vector<std::weak_ptr<ManualFdWatcher>> watchers;
        std::vector<std::pair<SignalSourceImpl*, std::weak_ptr<SignalSourceImpl>>> sources;
        {
            std::lock_guard lock(m_mutex);
            m_state = State::TearingDown;
            ready.swap(m_ready);
            delayed.swap(m_delayed);
            watchers.swap(m_watchers);
            // With the list emptied, a source that unregisters later matches no entry, so
            // removeSignalSource() neither decrements the count below zero nor restores SIGPIPE a
            // second time.
            sources.swap(m_signalSources);
            if (m_brokenPipeSources > 0) {
                ::sigaction(SIGPIPE, &m_previousPipeAction, nullptr);
                m_brokenPipeSources = 0;
            }
        }
        // Destructors of what the dropped tasks captured may still post or cancel: those calls
        // see TearingDown and do nothing.
        ready.clear();
        delayed.clear();
        std::lock_guard lock(m_mutex);
        // Set only after the dropped work is gone; were it set earlier, a captured object that
        // posts from its destructor would end the process.
        m_state = State::Dead;
        m_ready.clear();
        m_delayed.clear();
    }

  private:
    struct Ready {
        std::shared_ptr<Queue> keep;  // a dropped queue's tasks still run, and its address stays its own
        const Queue* queue;
        Queue::Task task;
    };

    enum class Step { Idle, Task, Poll, Delayed };

    // Marks the core as running for the length of one outer call. It takes the mutex only to test
    // and change the flag, never for the whole scope, because the tasks that run meanwhile need
    // the mutex to post.
    class Reentrancy {
      public:
        Reentrancy(ManualCore& core, const char* what) : m_core(core) {
            std::lock_guard lock(core.m_mutex);
            core.checkUsableLocked(what);
            if (core.m_running) {
                fatal("ManualDispatcher::%s called from inside a task it runs", what);
            }
            core.m_running = true;
        }
        ~Reentrancy() {
            std::lock_guard lock(m_core.m_mutex);
            m_core.m_running = false;
        }

      private:
        ManualCore& m_core;
    };

    void checkUsableLocked(const char* what, const char* label = nullptr) const {
        if (m_state == State::Dead) {
            if (label) {
                fatal("%s on queue '%s' after its ManualDispatcher was destroyed", what, label);
            }
            fatal("%s after its ManualDispatcher was destroyed", what);
        }
    }

    void removeSignalSource(SignalSourceImpl* source) {
        std::lock_guard lock(m_mutex);
        // Comparing sizes tells whether the source was still registered, so a repeated call leaves
        // the count alone. With two BrokenPipe sources, removing the first takes the count to 1
        // and SIGPIPE stays ignored; removing the second restores the saved action.
        auto before = m_signalSources.size();
        std::erase_if(m_signalSources, [source](const auto& entry) { return entry.first == source; });
        if (before != m_signalSources.size() && source->signal() == Signal::BrokenPipe &&
            --m_brokenPipeSources == 0) {
            ::sigaction(SIGPIPE, &m_previousPipeAction, nullptr);
        }
    }

    // Returns only tasks taken from the ready list; poll rounds and delayed actions are not
    // counted, though the tasks they post are.
    std::size_t runReady() {
        std::size_t tasks = 0;
        std::size_t pollRounds = 0;
        for (;;) {
            switch (step()) {
                case Step::Idle:
                    return tasks;
                case Step::Task:
                    ++tasks;
                    break;
                case Step::Poll:
                    // The rounds add up over the whole call and are not reset by tasks in between,
                    // since a descriptor that stays ready alternates between a poll round and its
                    // handler's task.
                    if (++pollRounds > kMaximumPollRounds) {
                        fatal(
                            "ManualDispatcher: descriptors keep polling ready (a watcher handler that "
                            "does not consume its event?)");
                    }
                    break;
                case Step::Delayed:
                    break;
            }
        }
    }

    // Runs every delayed action due by `end`, in order, with the clock at its due time and the
    // ready work after each; then sets the clock to `end`.
    void advanceTo(double end) {
        // With the clock at 0, actions due at 2 and 5 and an end of 4, the clock goes to 2, the
        // next runReady() runs the first action and what it posts, then the clock goes to 4 and
        // the second stays. An action scheduled meanwhile is picked up if it is due by 4.
        for (;;) {
            runReady();
            std::lock_guard lock(m_mutex);
            if (m_delayed.empty() || m_delayed.begin()->first.due > end) {
                break;
            }
            // The maximum keeps the clock from going back when an action was scheduled with a due
            // time already past.
            m_clock = std::max(m_clock, m_delayed.begin()->first.due);
        }
        {
            std::lock_guard lock(m_mutex);
            m_clock = std::max(m_clock, end);
        }
        runReady();
    }

    // One unit of work: a ready task, else a round of descriptor polling, else one delayed action
    // that is due.
    Step step() {
        // The order of the three sources is what makes runs deterministic. Ready tasks come before
        // polling, so a handler posted by one poll round gets to consume its event before the next
        // round. Delayed actions come last, one per call, so whatever one of them posts runs
        // before the next, even at the same due time.
        std::optional<Ready> ready;
        {
            std::lock_guard lock(m_mutex);
            if (!m_ready.empty()) {
                ready.emplace(std::move(m_ready.front()));
                m_ready.pop_front();
            }
        }
        if (ready) {
            CurrentQueueScope scope(ready->queue);
            ready->task();
            return Step::Task;
        }
        if (poll()) {
            return Step::Poll;
        }
        std::function<void()> action;
        {
            std::lock_guard lock(m_mutex);
            if (!m_delayed.empty() && m_delayed.begin()->first.due <= m_clock) {
                // Moved out and erased before it is called, so the action can re-arm or cancel
                // entries in the map without touching the one being run, and without m_mutex held.
                action = std::move(m_delayed.begin()->second);
                m_delayed.erase(m_delayed.begin());
            }
        }
        if (action) {
            action();
            return Step::Delayed;
        }
        return Step::Idle;
    }

    // Polls the armed watchers without blocking; true when one became ready (its handler is posted).
    bool poll() {
        // These strong references keep the raw pointers in `polled` valid until the loop below
        // ends, even if an owner drops its watcher meanwhile.
        std::vector<std::shared_ptr<ManualFdWatcher>> watchers;
        {
            std::lock_guard lock(m_mutex);
            std::erase_if(m_watchers, [](const std::weak_ptr<ManualFdWatcher>& w) { return w.expired(); });
            for (auto& weak : m_watchers) {
                if (auto watcher = weak.lock()) {
                    watchers.push_back(std::move(watcher));
                }
            }
        }
        std::vector<pollfd> fds;
        std::vector<ManualFdWatcher*> polled;
        for (auto& watcher : watchers) {
            if (watcher->isArmed()) {
                const FdWatcher::Event event = watcher->event();
                short events = event == FdWatcher::Event::Readable   ? POLLIN
                               : event == FdWatcher::Event::Priority ? POLLPRI
                                                                     : POLLOUT;
                fds.push_back(pollfd{watcher->fd(), events, 0});
                polled.push_back(watcher.get());
            }
        }
        if (fds.empty()) {
            return false;
        }
        int count;
        do {
            // The zero timeout makes this a pure check, so an idle core never blocks the test. The
            // global qualifier is needed because the member function of the same name hides the
            // system call.
            count = ::poll(fds.data(), fds.size(), 0);
        } while (count < 0 && errno == EINTR);
        if (count <= 0) {
            return false;
        }
        bool any = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & POLLNVAL) {
                fatal("FdWatcher: descriptor %d was closed while watched (cancel the watcher first)",
                      fds[i].fd);
            }
            // Any reported bit counts, not just the requested one: poll() also reports errors and
            // hang-ups unasked, and the handler has to learn of those too.
            if (fds[i].revents != 0) {
                polled[i]->onReady();
                any = true;
            }
        }
        return any;
    }

    // Guards the fields below. It is released before tasks, delayed actions and watcher callbacks
    // run, because those call back into the core.
    mutable std::mutex m_mutex;
    State m_state = State::Alive;
    const Date m_start;
    double m_clock = 0;
    std::uint64_t m_sequence = 0;
    std::deque<Ready> m_ready;
    std::map<DelayKey, std::function<void()>> m_delayed;
    std::vector<std::weak_ptr<ManualFdWatcher>> m_watchers;
    std::vector<std::pair<SignalSourceImpl*, std::weak_ptr<SignalSourceImpl>>> m_signalSources;
    int m_brokenPipeSources = 0;
    // Meaningful only while m_brokenPipeSources is above zero.
    struct sigaction m_previousPipeAction {};
    bool m_running = false;
    bool m_stopRequested = false;
};

ManualCore& ManualSharedQueue::core(const char* what) const {
    Dispatcher* installed = manualDispatcher();
    if (!installed) {
        fatal("%s on queue '%s' after its ManualDispatcher was destroyed", what, label().c_str());
    }
    // The cast relies on the installed dispatcher being a ManualCore, which is what the
    // ManualDispatcher constructor installs.
    return static_cast<ManualCore&>(*installed);
}

void ManualSharedQueue::async(Task task) {
    core("async").post(retain(), this, std::move(task), "async");
}

void ManualSharedQueue::asyncAfter(double seconds, Task task) {
    core("asyncAfter").postAfter(retain(), this, seconds, std::move(task), "asyncAfter");
}

void ManualSharedQueue::sync(const Task& task) {
    // Called only for its check that a dispatcher is installed; the task itself needs nothing from
    // the core.
    core("sync");
    CurrentQueueScope scope(this);
    task();
}

void ManualSerialQueue::async(Task task) {
    m_core->post(retain(), this, std::move(task), "async");
}

void ManualSerialQueue::asyncAfter(double seconds, Task task) {
    m_core->postAfter(retain(), this, seconds, std::move(task), "asyncAfter");
}

void ManualSerialQueue::sync(const Task& task) {
    // Only a Dead core is refused, so a sync() made while pending work is being dropped still runs
    // its task inline.
    m_core->checkUsable("sync", label().c_str());
    CurrentQueueScope scope(this);
    task();
}

}  // namespace
}  // namespace detail

struct ManualDispatcher::Impl {
    std::shared_ptr<detail::ManualCore> core;
};

// The installed pointer does not own the core; Impl does, until the destructor has uninstalled it.
ManualDispatcher::ManualDispatcher(Date start)
    : m_impl(new Impl{std::make_shared<detail::ManualCore>(start)}) {
    detail::installManualDispatcher(m_impl->core.get());
}

ManualDispatcher::~ManualDispatcher() {
    // Teardown comes before uninstalling because captures destroyed in it may still post to the
    // main or global queues, which look up the installed dispatcher and end the process when there
    // is none.
    m_impl->core->tearDown();
    detail::uninstallManualDispatcher(m_impl->core.get());
    // Releases one reference only; serial queues and signal sources that are still held keep the
    // dead core alive.
    delete m_impl;
}

std::size_t ManualDispatcher::runUntilIdle() {
    return m_impl->core->runUntilIdle();
}
void ManualDispatcher::advance(double seconds) {
    m_impl->core->advance(seconds);
}
bool ManualDispatcher::advanceToNext() {
    return m_impl->core->advanceToNext();
}
void ManualDispatcher::deliverSignal(Signal signal) {
    m_impl->core->deliverSignal(signal);
}
double ManualDispatcher::monotonicNow() const {
    return m_impl->core->monotonicNow();
}
Date ManualDispatcher::now() const {
    return m_impl->core->now();
}
std::size_t ManualDispatcher::pendingCount() const {
    return m_impl->core->pendingCount();
}

}  // namespace svx::platform
