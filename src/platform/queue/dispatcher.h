// Internal to the platform layer: the machinery shared by queues, timers, signal sources,
// descriptor watchers, the clock and the manual dispatcher. Code outside src/platform/ uses the
// public headers only.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fd_watcher.h"
#include "platform/queue.h"
#include "platform/timer.h"
#include "platform/value.h"

namespace svx::platform::detail {

// A due time on the dispatcher's monotonic scale, and a sequence number that orders equal times
// by submission.
struct DelayKey {
    double due = 0;
    std::uint64_t seq = 0;
    friend auto operator<=>(const DelayKey&, const DelayKey&) = default;
};

// What a timer arms: told, on the dispatcher's delayed-work context, that the arm made with
// `generation` fell due at `due`.
class DueTarget {
  public:
    explicit DueTarget(std::size_t shard) : armShard(shard) {}

    virtual void onDue(std::uint64_t generation, double due) = 0;
    // A reference for the duration of onDue(); null once the target is being destroyed. The
    // target cancels its arm, under its timer lock, before it is gone.
    virtual std::shared_ptr<DueTarget> retainForDue() = 0;

    // The timer lock (and, in the real dispatcher, the heap of arms) the target belongs to, for
    // its whole life.
    const std::size_t armShard;
    // Where the real dispatcher keeps the target's arm, so that cancelling finds it at once.
    std::size_t armSlot = kNoSlot;
    static constexpr std::size_t kNoSlot = ~std::size_t{0};

  protected:
    ~DueTarget() = default;
};

// What the public factories ask of the process's dispatcher: the real one (threads) or the manual
// one of a test.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
  public:
    virtual ~Dispatcher() = default;

    virtual std::shared_ptr<Queue> createSerial(std::string label, QoS qos) = 0;
    virtual Queue& mainQueue() = 0;
    virtual Queue& globalQueue(QoS qos) = 0;
    virtual double monotonicNow() const = 0;
    virtual Date now() const = 0;

    // Calls `action` once monotonicNow() reaches `due`, on the dispatcher's delayed-work context.
    // The action only posts work; it runs without any dispatcher lock held.
    virtual DelayKey scheduleAt(double due, std::function<void()> action) = 0;
    // Timers' state is guarded by one of several locks, so that threads making and invalidating
    // timers at once do not queue on one lock. timerShard() is the one for a timer the calling
    // thread makes; timerLock(shard) is that lock. The real dispatcher keeps each shard's arms
    // under its lock, so that arming or disarming a timer takes one lock, not two: the *Locked
    // calls below are made with the target's lock held (and call no client code).
    virtual std::size_t timerShard() { return 0; }
    virtual std::mutex& timerLock(std::size_t /*shard*/) { return m_timerLock; }
    // Calls target->onDue(generation, due) once monotonicNow() reaches `due`, if the target still
    // lives: a timer's arm, which the real dispatcher keeps in the target itself and a heap of
    // its shard, without an allocation or a reference count. A target has at most one arm.
    virtual DelayKey scheduleTimerLocked(double due, DueTarget& target, std::uint64_t generation) {
        return scheduleAt(due, [weak = std::weak_ptr<DueTarget>(target.retainForDue()), generation, due] {
            if (auto alive = weak.lock()) {
                alive->onDue(generation, due);
            }
        });
    }
    virtual void cancelTimerLocked(DueTarget&, const DelayKey& key) { cancelScheduled(key); }
    // Forgets a scheduled action that has not started; unknown keys are ignored.
    virtual void cancelScheduled(const DelayKey& key) = 0;

    virtual std::shared_ptr<SignalSource> createSignalSource(Queue& queue, Signal signal,
                                                             std::function<void()> handler) = 0;
    virtual std::shared_ptr<FdWatcher> createFdWatcher(Queue& queue, int fd, FdWatcher::Event event,
                                                       std::function<void()> handler) = 0;

    virtual void runMainLoop() = 0;
    virtual void stopMainLoop() = 0;

  private:
    std::mutex m_timerLock;
};

// The manual dispatcher while one is alive, the real one otherwise.
std::shared_ptr<Dispatcher> currentDispatcher();
// The real dispatcher, created (threads and all) on first use and never destroyed.
std::shared_ptr<Dispatcher> realDispatcher();
// The installed manual dispatcher or null. Installing a second one ends the process.
Dispatcher* manualDispatcher();
void installManualDispatcher(Dispatcher* dispatcher);
void uninstallManualDispatcher(Dispatcher* dispatcher);

// Readings of the real clocks.
double realMonotonicNow();
Date realNow();

// Every queue this layer makes. label(), qos() and isCurrent() are the same for all.
class QueueBase : public Queue {
  public:
    QueueBase(std::string label, QoS qos) : m_label(std::move(label)), m_qos(qos) { m_platformQueue = this; }

    const std::string& label() const final { return m_label; }
    QoS qos() const final { return m_qos; }
    bool isCurrent() const final;

    // A reference that keeps the queue alive (non-owning for queues that live for ever).
    virtual std::shared_ptr<Queue> retain() = 0;

    // Like async(), for a thread that has just learnt of the work and may run client code (the
    // descriptor poller's): a serial queue of the pool that is idle runs the task, and what follows
    // it, on the calling thread at once, which saves waking a pool thread for it. Other queues post.
    virtual void asyncOrRunHere(Task task) { async(std::move(task)); }
    // asyncAsLastStep() (queue_last_step.h).
    virtual void continueWith(Task task) { async(std::move(task)); }

  private:
    std::string m_label;
    QoS m_qos;
};

// retain() for a queue of ours; a non-owning reference for any other Queue (its owner keeps it).
std::shared_ptr<Queue> retainQueue(Queue& queue);

// Marks a queue current on the calling thread for the scope's lifetime. The scopes of one thread
// form a stack, so nested syncs see every queue they are inside.
class CurrentQueueScope {
  public:
    explicit CurrentQueueScope(const Queue* queue);
    ~CurrentQueueScope();
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

    static bool contains(const Queue* queue);
    // The queue of the innermost scope, null outside every queue.
    static const Queue* innermost();
    // Queue::currentSpecific(): the innermost queue of the stack with a value for the key.
    static void* specific(const void* key);

  private:
    const Queue* m_queue;
    CurrentQueueScope* m_previous;
};

// Logs a fault line and aborts.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs an error line, for conditions that are survivable.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A delay or interval made safe to add to a clock reading: NaN and negatives become 0, very
// large values 1e9 seconds.
double clampSeconds(double seconds);

}  // namespace svx::platform::detail
