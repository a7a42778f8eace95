// The real dispatcher: a pool of threads runs the serial and global queues, one thread turns
// delayed work into queued work at its due time, and the main queue runs on the thread inside
// runMainLoop().
//
// A serial queue is a FIFO and a "scheduled" flag: whoever holds the flag (a drain job on the pool,
// the main loop, or a thread inside sync()) is the only one running the queue's tasks. The queue's
// lock is never held while a task runs. sync() queues a marker; when the drain reaches it, the
// flag passes to the waiting thread, which runs its task inline and then hands the queue on.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd_watcher/poller.h"
#include "platform/queue/dispatcher.h"

namespace svx::platform::detail {
namespace {

thread_local bool t_isPoolWorker = false;

class SerialQueue;
// The queue whose drain runs the calling thread's task, and whether that task came through
// asyncAsLastStep() (so that a chain of them cannot grow the stack).
thread_local const SerialQueue* t_drainingQueue = nullptr;
thread_local bool t_inContinuation = false;

void nameThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

// One unit of pool work: a serial queue to drain, or a task of a global queue. Neither needs an
// allocation of its own to be queued.
struct PoolJob {
    std::shared_ptr<SerialQueue> queue;
    std::function<void()> task;
    const Queue* current = nullptr;  // the global queue `task` runs on
};

class ThreadPool {
  public:
    // Threads start as work first needs them, up to `size` (a program's start-up does not wait
    // for a thread per core it may never use).
    explicit ThreadPool(unsigned size) : m_size(size) {}

    // Wakes the most recently idle worker (its stack and caches are the warmest), after unlocking
    // so that it does not wake only to block on the lock.
    void post(PoolJob job) {
        Worker* wake = nullptr;
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
            m_waiting.store(m_jobs.size(), std::memory_order_relaxed);
            if (!m_idle.empty()) {
                wake = m_idle.back();
                m_idle.pop_back();
                wake->woken = true;
            } else if (m_threads - m_blocked < m_size) {
                spawnLocked();
            }
        }
        if (wake) {
            wake->cv.notify_one();  // workers live for the process: safe after the unlock
        }
    }

    // True while posted work waits for a thread.
    bool hasWaitingWork() const { return m_waiting.load(std::memory_order_relaxed) > 0; }

    // A pool thread is about to wait for work that other pool threads must do (a sync onto a busy
    // queue). Keeps `size` threads free to run it, so chains of syncs cannot starve the pool.
    void willBlock() {
        if (!t_isPoolWorker) {
            return;
        }
        std::lock_guard lock(m_mutex);
        ++m_blocked;
        if (m_threads - m_blocked < m_size && m_threads < kMaximumThreads) {
            spawnLocked();
        }
    }

    void didUnblock() {
        if (!t_isPoolWorker) {
            return;
        }
        std::lock_guard lock(m_mutex);
        --m_blocked;
    }

  private:
    static constexpr unsigned kMaximumThreads = 512;

    // An idle worker waits on its own condition variable, so that post() chooses which one wakes.
    struct Worker {
        std::condition_variable cv;
        bool woken = false;  // taken off the idle stack by post()
    };

    void spawnLocked() {
        ++m_threads;
        std::thread([this] { work(); }).detach();
    }

    void work();

    const unsigned m_size;
    std::mutex m_mutex;
    std::deque<PoolJob> m_jobs;
    std::atomic<std::size_t> m_waiting{0};  // m_jobs.size(), readable without the lock
    std::vector<Worker*> m_idle;            // the most recently idle last
    unsigned m_threads = 0;
    unsigned m_blocked = 0;
};

// Timers' arms sit in shards, each a heap under a lock of its own that also guards the state of
// the timers in it; a thread's timers go to the shard it was given, so threads making and
// invalidating timers at once seldom meet on a lock. Delayed actions (asyncAfter) sit in one map
// under the thread's own lock. The thread takes no shard lock while it holds its own: an arm made
// under a shard lock may take the thread's lock to wake it.
class DelayedThread {
  public:
    DelayedThread() {
        std::thread([this] { run(); }).detach();
    }

    DelayKey schedule(double due, std::function<void()> action) { return add(due, Entry{std::move(action)}); }

    // The shard of a timer made on the calling thread.
    static std::size_t shardOfThisThread() {
        static std::atomic<std::size_t> next{0};
        thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
        return shard;
    }
    std::mutex& shardMutex(std::size_t shard) { return m_shards[shard % kShards].mutex; }

    // With the target's shard lock held.
    DelayKey scheduleTimerLocked(double due, DueTarget& target, std::uint64_t generation) {
        // Numbered in the shard, under its lock: one counter shared by every thread making timers
        // would be a cache line they all write. Arms of equal due times keep their order within a
        // shard; across shards, and against delayed actions, which are numbered apart, a tie
        // falls either way, as for work armed on two threads at once.
        Shard& shard = m_shards[target.armShard];
        const DelayKey key{due, ++shard.sequence * kShards + target.armShard};
        std::vector<Arm>& arms = shard.arms;
        arms.push_back(Arm{key, &target, generation});
        target.armSlot = arms.size() - 1;
        siftUp(arms, arms.size() - 1);
        // Woken only for an arm due before its planned look, or while it is looking at the shards
        // (it may have passed this one). Waking it for every timer made (and mostly invalidated
        // unfired) would cost a context switch each.
        const double wakeAt = m_wakeAt.load();
        if (wakeAt == kLooking || due < wakeAt) {
            wake(due);
        }
        return key;
    }

    // With the target's shard lock held. The thread is not woken: at its planned wake-up it finds
    // the next arm, or none, and sleeps again.
    void cancelTimerLocked(DueTarget& target) {
        if (target.armSlot != DueTarget::kNoSlot) {
            removeArm(m_shards[target.armShard].arms, target.armSlot);
        }
    }

    void cancel(const DelayKey& key) {
        Entry released;
        std::lock_guard lock(m_mutex);
        auto found = m_entries.find(key);
        if (found != m_entries.end()) {
            released = std::move(found->second);
            m_entries.erase(found);
        }
        // `released` is declared before the lock, so it is destroyed after the unlock. The thread
        // is not woken, as for a cancelled arm.
    }

  private:
    static constexpr std::size_t kShards = 16;

    struct Entry {
        std::function<void()> action;
    };
    // A timer's arm: kept in its shard's binary heap by due time, each target knowing its slot.
    struct Arm {
        DelayKey key;
        DueTarget* target;
        std::uint64_t generation;
    };
    struct alignas(64) Shard {
        std::mutex mutex;
        std::vector<Arm> arms;       // a binary heap, earliest first
        std::uint64_t sequence = 0;  // of the arms made in the shard
    };

    void wake(double due) {
        std::lock_guard lock(m_mutex);
        m_woken = true;
        if (due < m_wakeAt.load()) {
            m_wakeAt.store(due);  // later arms need not wake it again
        }
        m_cv.notify_one();
    }

    static void place(std::vector<Arm>& arms, std::size_t slot, Arm arm) {
        arm.target->armSlot = slot;
        arms[slot] = arm;
    }

    static void siftUp(std::vector<Arm>& arms, std::size_t slot) {
        Arm arm = arms[slot];
        while (slot > 0) {
            const std::size_t parent = (slot - 1) / 2;
            if (!(arm.key < arms[parent].key)) {
                break;
            }
            place(arms, slot, arms[parent]);
            slot = parent;
        }
        place(arms, slot, arm);
    }

    static void siftDown(std::vector<Arm>& arms, std::size_t slot) {
        Arm arm = arms[slot];
        const std::size_t n = arms.size();
        for (;;) {
            std::size_t child = 2 * slot + 1;
            if (child >= n) {
                break;
            }
            if (child + 1 < n && arms[child + 1].key < arms[child].key) {
                ++child;
            }
            if (!(arms[child].key < arm.key)) {
                break;
            }
            place(arms, slot, arms[child]);
            slot = child;
        }
        place(arms, slot, arm);
    }

    static void removeArm(std::vector<Arm>& arms, std::size_t slot) {
        arms[slot].target->armSlot = DueTarget::kNoSlot;
        const Arm last = arms.back();
        arms.pop_back();
        if (slot < arms.size()) {
            arms[slot] = last;
            siftDown(arms, slot);
            siftUp(arms, last.target->armSlot);  // the moved arm may belong above or below its new slot
        }
    }

    DelayKey add(double due, Entry entry) {
        bool wake = false;
        DelayKey key{due, 0};
        {
            std::lock_guard lock(m_mutex);
            key.seq = ++m_sequence;
            m_entries.emplace(key, std::move(entry));
            // As for arms; while the thread looks at the shards it sees this map after them.
            wake = due < m_wakeAt.load();
            if (wake) {
                m_wakeAt.store(due);
            }
        }
        if (wake) {
            m_cv.notify_one();  // the thread lives for the process: safe after the unlock
        }
        return key;
    }

    static std::chrono::steady_clock::time_point timePoint(double seconds) {
        // A delay can come from outside; one past what the clock's integer ticks hold (about 292
        // years) would make the conversion undefined, and waiting a century is waiting forever.
        constexpr double kFarSeconds = 3.0e9;
        seconds = seconds < kFarSeconds ? std::max(seconds, -kFarSeconds) : kFarSeconds;  // NaN: far
        return std::chrono::steady_clock::time_point(
            std::chrono::ceil<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
    }

    // The earliest arm of all shards, and its shard.
    std::optional<std::pair<DelayKey, std::size_t>> earliestArm() {
        std::optional<std::pair<DelayKey, std::size_t>> earliest;
        for (std::size_t i = 0; i < kShards; ++i) {
            std::lock_guard lock(m_shards[i].mutex);
            const std::vector<Arm>& arms = m_shards[i].arms;
            if (!arms.empty() && (!earliest || arms.front().key < earliest->first)) {
                earliest.emplace(arms.front().key, i);
            }
        }
        return earliest;
    }

    // Takes the arm found by earliestArm() if it is still its shard's first, with a reference to its
    // target (taken under the lock: a target being destroyed waits for it to cancel its arm).
    std::pair<std::shared_ptr<DueTarget>, std::uint64_t> takeArm(const DelayKey& key, std::size_t shard) {
        std::lock_guard lock(m_shards[shard].mutex);
        std::vector<Arm>& arms = m_shards[shard].arms;
        if (arms.empty() || arms.front().key != key) {
            return {};
        }
        const Arm arm = arms.front();
        removeArm(arms, 0);
        return {arm.target->retainForDue(), arm.generation};
    }

    void run() {
        nameThread("svx-timers");
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_woken = false;
            m_wakeAt.store(kLooking);
            lock.unlock();
            const auto arm = earliestArm();
            lock.lock();
            if (m_woken) {
                continue;  // an arm came while the shards were read: read them again
            }
            const bool haveAction = !m_entries.empty();
            if (!haveAction && !arm) {
                m_wakeAt.store(kNever);
                m_cv.wait(lock);
                continue;
            }
            const bool armFirst = arm && (!haveAction || arm->first < m_entries.begin()->first);
            const DelayKey key = armFirst ? arm->first : m_entries.begin()->first;
            m_wakeAt.store(key.due);
            if (key.due > realMonotonicNow()) {
                m_cv.wait_until(lock, timePoint(key.due));
                continue;
            }
            if (armFirst) {
                lock.unlock();
                auto [target, generation] = takeArm(key, arm->second);
                if (target) {
                    target->onDue(generation, key.due);
                }
                target.reset();
                lock.lock();
                continue;
            }
            Entry entry = std::move(m_entries.begin()->second);
            m_entries.erase(m_entries.begin());
            lock.unlock();
            entry.action();
            entry = Entry{};
            lock.lock();
        }
    }

    static constexpr double kNever = std::numeric_limits<double>::infinity();
    // m_wakeAt while the thread reads the shards: any arm made then wakes it.
    static constexpr double kLooking = -std::numeric_limits<double>::infinity();

    std::array<Shard, kShards> m_shards;
    std::mutex m_mutex;  // over what follows
    std::uint64_t m_sequence = 0;  // of the delayed actions
    std::condition_variable m_cv;
    std::map<DelayKey, Entry> m_entries;
    bool m_woken = false;  // an arm asked for a look since the thread began its last one
    // When the thread plans to look at the arms and actions next; written under m_mutex, read
    // without it by whoever arms a timer.
    std::atomic<double> m_wakeAt{kNever};
};

// Runs drains of serial queues: the pool, or the main loop.
class DrainExecutor {
  public:
    virtual ~DrainExecutor() = default;
    virtual void scheduleDrain(SerialQueue& queue) = 0;
    // Asked after each task of a drain: true hands the rest to a later drain.
    virtual bool shouldYield(unsigned tasksRun) const = 0;
    // True when any thread may drain the queue (the pool's), false when only one may (the main loop's).
    virtual bool drainsOnAnyThread() const = 0;
};

class SyncWaiter {
  public:
    void grant() {
        // Notified under the lock: the waiter lives on its thread's stack and may be gone as soon
        // as it sees the flag.
        std::lock_guard lock(m_mutex);
        m_granted = true;
        m_cv.notify_one();
    }
    void wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_granted; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_granted = false;
};

class SerialQueue final : public QueueBase, public std::enable_shared_from_this<SerialQueue> {
  public:
    SerialQueue(std::string label, QoS qos, DrainExecutor& executor, ThreadPool& pool, DelayedThread& delayed,
                bool immortal)
        : QueueBase(std::move(label), qos),
          m_executor(executor),
          m_pool(pool),
          m_delayed(delayed),
          m_immortal(immortal) {}

    std::shared_ptr<Queue> retain() override {
        if (m_immortal) {
            return std::shared_ptr<Queue>(std::shared_ptr<Queue>{}, this);
        }
        return shared_from_this();
    }

    void async(Task task) override {
        if (!task) {
            return;
        }
        bool schedule = false;
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(Item{std::move(task), nullptr});
            if (!m_scheduled) {
                m_scheduled = true;
                schedule = true;
            }
        }
        if (schedule) {
            m_executor.scheduleDrain(*this);
        }
    }

    void asyncOrRunHere(Task task) override {
        if (!task) {
            return;
        }
        if (!m_executor.drainsOnAnyThread()) {
            async(std::move(task));
            return;
        }
        bool run = false;
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(Item{std::move(task), nullptr});
            if (!m_scheduled) {
                m_scheduled = true;
                run = true;
            }
        }
        if (run) {
            std::shared_ptr<SerialQueue> keep = self();  // a task may drop the last other reference
            drain();
        }
    }

    // Ahead of the task would be whatever the drain has taken and not yet run, and whatever is
    // queued; with neither, async() would make it the next task, run once the calling one returns.
    void continueWith(Task task) override {
        if (!task) {
            return;
        }
        if (t_drainingQueue == this && !t_inContinuation && CurrentQueueScope::innermost() == this &&
            m_unstarted == 0) {
            bool idle = false;
            {
                std::lock_guard lock(m_mutex);
                idle = m_items.empty();
            }
            if (idle) {
                t_inContinuation = true;
                struct Reset {
                    ~Reset() { t_inContinuation = false; }
                } reset;
                task();
                return;
            }
        }
        async(std::move(task));
    }

    void asyncAfter(double seconds, Task task) override {
        seconds = clampSeconds(seconds);
        if (seconds == 0) {
            async(std::move(task));
            return;
        }
        m_delayed.schedule(
            realMonotonicNow() + seconds,
            [queue = retain(), task = std::move(task)]() mutable { queue->async(std::move(task)); });
    }

    void sync(const Task& task) override {
        if (isCurrent()) {
            task();
            return;
        }
        SyncWaiter waiter;
        bool owned = false;
        {
            std::lock_guard lock(m_mutex);
            // The flag is clear only while the FIFO is empty: take the queue at once.
            if (!m_scheduled) {
                m_scheduled = true;
                owned = true;
            } else {
                m_items.push_back(Item{{}, &waiter});
            }
        }
        if (!owned) {
            m_pool.willBlock();
            waiter.wait();
            m_pool.didUnblock();
        }
        struct HandOn {
            SerialQueue* queue;
            ~HandOn() { queue->handOn(); }
        } handOn{this};
        CurrentQueueScope scope(this);
        task();
    }

    // Runs queued tasks; the caller holds the flag. Tasks are taken a batch at a time, so that the
    // lock is not fought over once per task with the threads that post them.
    void drain() {
        unsigned ran = 0;
        std::array<Task, kBatch> batch;
        for (;;) {
            std::size_t taken = 0;
            SyncWaiter* waiter = nullptr;
            {
                std::lock_guard lock(m_mutex);
                while (taken < kBatch && !m_items.empty() && !m_items.front().waiter) {
                    batch[taken++] = std::move(m_items.front().task);
                    m_items.pop_front();
                }
                if (taken == 0) {
                    if (m_items.empty()) {
                        m_scheduled = false;
                        return;
                    }
                    waiter = m_items.front().waiter;
                    m_items.pop_front();
                }
            }
            if (waiter) {
                waiter->grant();  // the flag goes with it; this queue is not touched again here
                return;
            }
            for (std::size_t i = 0; i < taken; ++i) {
                {
                    CurrentQueueScope scope(this);
                    const SerialQueue* outer = std::exchange(t_drainingQueue, this);
                    m_unstarted = taken - i - 1;
                    batch[i]();
                    m_unstarted = 0;
                    t_drainingQueue = outer;
                }
                batch[i] = nullptr;  // what the task captured dies before the next one runs
                if (m_executor.shouldYield(++ran)) {
                    putBack(batch, i + 1, taken);
                    handOn();
                    return;
                }
            }
        }
    }

    std::shared_ptr<SerialQueue> self() { return shared_from_this(); }

  private:
    struct Item {
        Task task;
        SyncWaiter* waiter = nullptr;
    };

    static constexpr std::size_t kBatch = 16;

    // Returns the batch's tasks [from, to) to the front of the queue, in their order.
    void putBack(std::array<Task, kBatch>& batch, std::size_t from, std::size_t to) {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = to; i-- > from;) {
            m_items.push_front(Item{std::move(batch[i]), nullptr});
        }
    }

    // Gives up the flag, or passes it to a new drain when work is waiting.
    void handOn() {
        bool schedule = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_items.empty()) {
                m_scheduled = false;
            } else {
                schedule = true;
            }
        }
        if (schedule) {
            m_executor.scheduleDrain(*this);
        }
    }

    DrainExecutor& m_executor;
    ThreadPool& m_pool;
    DelayedThread& m_delayed;
    const bool m_immortal;
    std::mutex m_mutex;
    std::deque<Item> m_items;
    bool m_scheduled = false;
    std::size_t m_unstarted = 0;  // of the drain's batch: touched by the draining thread only
};

std::atomic<void (*)()> g_whenPoolGoesIdle{nullptr};

void ThreadPool::work() {
    t_isPoolWorker = true;
    nameThread("svx-pool");
    Worker self;
    bool ranJob = false;
    std::unique_lock lock(m_mutex);
    for (;;) {
        while (m_jobs.empty()) {
            // The last one busy: heard once per job that left the pool idle, outside the lock.
            if (ranJob && m_idle.size() + 1 == m_threads) {
                ranJob = false;
                if (const auto hook = g_whenPoolGoesIdle.load(std::memory_order_relaxed)) {
                    lock.unlock();
                    hook();
                    lock.lock();
                    continue;
                }
            }
            ranJob = false;
            self.woken = false;
            m_idle.push_back(&self);
            self.cv.wait(lock, [&self] { return self.woken; });
        }
        PoolJob job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_waiting.store(m_jobs.size(), std::memory_order_relaxed);
        lock.unlock();
        if (job.queue) {
            job.queue->drain();
        } else {
            CurrentQueueScope scope(job.current);
            job.task();
        }
        job = PoolJob{};  // what the job held dies outside the lock
        ranJob = true;
        lock.lock();
    }
}

class PoolExecutor final : public DrainExecutor {
  public:
    explicit PoolExecutor(ThreadPool& pool) : m_pool(pool) {}
    void scheduleDrain(SerialQueue& queue) override { m_pool.post(PoolJob{queue.self(), {}, nullptr}); }
    // A long queue gives the pool's other work a turn now and then, but only when some waits:
    // handing a queue to another thread costs a wake-up.
    bool shouldYield(unsigned tasksRun) const override {
        return tasksRun >= kTasksBeforeYield && m_pool.hasWaitingWork();
    }
    bool drainsOnAnyThread() const override { return true; }

  private:
    static constexpr unsigned kTasksBeforeYield = 64;
    ThreadPool& m_pool;
};

class MainLoop final : public DrainExecutor {
  public:
    void setQueue(SerialQueue* queue) { m_queue = queue; }

    void scheduleDrain(SerialQueue&) override {
        std::lock_guard lock(m_mutex);
        m_drainRequested = true;
        m_cv.notify_all();
    }

    bool shouldYield(unsigned) const override { return m_stopRequested.load(); }
    bool drainsOnAnyThread() const override { return false; }

    void run() {
        std::unique_lock lock(m_mutex);
        if (m_running) {
            fatal("runMainLoop() called while the main loop is already running");
        }
        m_running = true;
        for (;;) {
            m_cv.wait(lock, [this] { return m_drainRequested || m_stopRequested.load(); });
            if (m_stopRequested.exchange(false)) {
                m_running = false;
                return;
            }
            m_drainRequested = false;
            lock.unlock();
            m_queue->drain();
            lock.lock();
        }
    }

    void stop() {
        std::lock_guard lock(m_mutex);
        m_stopRequested = true;
        m_cv.notify_all();
    }

  private:
    SerialQueue* m_queue = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_drainRequested = false;
    bool m_running = false;
    std::atomic<bool> m_stopRequested{false};
};

class GlobalQueue final : public QueueBase {
  public:
    GlobalQueue(QoS qos, ThreadPool& pool, DelayedThread& delayed)
        : QueueBase(std::string("global.") + qosName(qos), qos), m_pool(pool), m_delayed(delayed) {}

    std::shared_ptr<Queue> retain() override {
        return std::shared_ptr<Queue>(std::shared_ptr<Queue>{}, this);
    }

    void async(Task task) override {
        if (!task) {
            return;
        }
        m_pool.post(PoolJob{nullptr, std::move(task), this});
    }

    void asyncAfter(double seconds, Task task) override {
        seconds = clampSeconds(seconds);
        if (seconds == 0) {
            async(std::move(task));
            return;
        }
        m_delayed.schedule(realMonotonicNow() + seconds,
                           [this, task = std::move(task)]() mutable { async(std::move(task)); });
    }

    // A concurrent queue has nothing to wait for.
    void sync(const Task& task) override {
        CurrentQueueScope scope(this);
        task();
    }

  private:
    ThreadPool& m_pool;
    DelayedThread& m_delayed;
};

constexpr std::size_t kQoSCount = 5;

class RealDispatcher final : public Dispatcher {
  public:
    RealDispatcher()
        : m_pool(std::max(4u, std::thread::hardware_concurrency())),
          m_poolExecutor(m_pool),
          m_main("main", QoS::UserInteractive, m_mainLoop, m_pool, m_delayed, true) {
        m_mainLoop.setQueue(&m_main);
        for (std::size_t i = 0; i < kQoSCount; ++i) {
            m_globals[i] = std::make_unique<GlobalQueue>(static_cast<QoS>(i), m_pool, m_delayed);
        }
    }

    std::shared_ptr<Queue> createSerial(std::string label, QoS qos) override {
        return std::make_shared<SerialQueue>(std::move(label), qos, m_poolExecutor, m_pool, m_delayed, false);
    }

    Queue& mainQueue() override { return m_main; }

    Queue& globalQueue(QoS qos) override {
        auto index = static_cast<std::size_t>(qos);
        return *m_globals[index < kQoSCount ? index : static_cast<std::size_t>(QoS::Default)];
    }

    double monotonicNow() const override { return realMonotonicNow(); }
    Date now() const override { return realNow(); }

    DelayKey scheduleAt(double due, std::function<void()> action) override {
        return m_delayed.schedule(due, std::move(action));
    }
    std::size_t timerShard() override { return DelayedThread::shardOfThisThread(); }
    std::mutex& timerLock(std::size_t shard) override { return m_delayed.shardMutex(shard); }
    DelayKey scheduleTimerLocked(double due, DueTarget& target, std::uint64_t generation) override {
        return m_delayed.scheduleTimerLocked(due, target, generation);
    }
    void cancelTimerLocked(DueTarget& target, const DelayKey&) override {
        m_delayed.cancelTimerLocked(target);
    }
    void cancelScheduled(const DelayKey& key) override { m_delayed.cancel(key); }

    std::shared_ptr<SignalSource> createSignalSource(Queue& queue, Signal signal,
                                                     std::function<void()> handler) override {
        return createPolledSignalSource(queue, signal, std::move(handler));
    }
    std::shared_ptr<FdWatcher> createFdWatcher(Queue& queue, int fd, FdWatcher::Event event,
                                               std::function<void()> handler) override {
        return createPolledFdWatcher(queue, fd, event, std::move(handler));
    }

    void runMainLoop() override { m_mainLoop.run(); }
    void stopMainLoop() override { m_mainLoop.stop(); }

  private:
    ThreadPool m_pool;
    DelayedThread m_delayed;
    PoolExecutor m_poolExecutor;
    MainLoop m_mainLoop;
    SerialQueue m_main;
    std::array<std::unique_ptr<GlobalQueue>, kQoSCount> m_globals;
};

}  // namespace

std::shared_ptr<Dispatcher> realDispatcher() {
    // Never destroyed: its threads are never joined, and work may still run while the process exits.
    static auto* dispatcher = new std::shared_ptr<Dispatcher>(std::make_shared<RealDispatcher>());
    // So it needs no counting: each timer and queue holds one, and copies would cost two atomic
    // operations each.
    return std::shared_ptr<Dispatcher>(std::shared_ptr<Dispatcher>{}, dispatcher->get());
}

}  // namespace svx::platform::detail

namespace svx::platform {

void Queue::setWhenPoolGoesIdle(void (*hook)()) {
    detail::g_whenPoolGoesIdle.store(hook, std::memory_order_relaxed);
}

}  // namespace svx::platform
