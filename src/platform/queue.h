// Work queues: the main queue (the main thread's run loop), serial queues and global concurrent
// queues, all created through the process's dispatcher so that a test can run every queue of the
// code under test on a manual executor (see platform/manual_dispatcher.h).
//
// A serial queue runs one task at a time, in submission order, on one of the dispatcher's pool
// threads; the main queue runs on the thread inside runMainLoop(). A queue whose last reference is
// dropped still runs the tasks already submitted to it (they keep it alive). Quality of service is
// recorded; the pool does not order work by it.
//
// Once-only initialisation needs nothing from here: a function-local static or std::call_once.
//
// The real dispatcher is created on first use and deliberately never destroyed: its threads are
// not joined, so a process may exit while they wait.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace svx::platform {

class Queue;
class SuspendableQueue;
namespace detail {
class QueueBase;
std::shared_ptr<Queue> retainQueue(Queue& queue);
}  // namespace detail

enum class QoS { Background, Utility, Default, UserInitiated, UserInteractive };
const char* qosName(QoS qos);

class Queue {
  public:
    using Task = std::function<void()>;

    virtual ~Queue() = default;

    // A new serial queue on the process's dispatcher.
    static std::shared_ptr<Queue> createSerial(std::string label, QoS qos = QoS::Default);
    // A new serial queue that can be suspended (see SuspendableQueue).
    static std::shared_ptr<SuspendableQueue> createSuspendable(std::string label, QoS qos = QoS::Default);
    // A new concurrent queue with a label of its own: its tasks run on the global queue of that
    // quality of service, several at once; isCurrent() is true inside them. sync() runs the task
    // at once on the calling thread.
    static std::shared_ptr<Queue> createConcurrent(std::string label, QoS qos = QoS::Default);
    // The main queue: run by runMainLoop() on the main thread (or by the manual executor).
    static Queue& main();
    // A global concurrent queue of that quality of service.
    static Queue& global(QoS qos = QoS::Default);

    virtual const std::string& label() const = 0;
    virtual QoS qos() const = 0;

    virtual void async(Task task) = 0;
    // Runs the task on this queue once `seconds` have passed on the monotonic clock (zero,
    // negative or NaN: as soon as possible, like async()).
    virtual void asyncAfter(double seconds, Task task) = 0;
    // Runs the task on this queue and waits for it. It runs on the calling thread once the queue
    // has finished what was submitted before it, with the queue current meanwhile. When the caller
    // is already on this queue, also through nested syncs (a task of A syncs onto B, which syncs
    // back onto A), it runs inline at once: A's thread is the one waiting.
    virtual void sync(const Task& task) = 0;
    // True while the calling code runs on this queue: inside one of its tasks or a sync() onto
    // it, including syncs nested further inside those (for a concurrent queue: inside one of its
    // tasks).
    virtual bool isCurrent() const = 0;

    // Ends the process with a log line naming `what` when the caller is not on this queue.
    void assertCurrent(const char* what) const;
    // Ends the process when the caller is on this queue (sync from it would deadlock, for instance).
    void assertNotCurrent(const char* what) const;

    // Queue-specific values: a marker that code can look for to learn which queue it runs on
    // without holding the queue. Keys are compared by address; a null value removes the key.
    void setSpecific(const void* key, void* value);
    // This queue's value for the key, null when it has none.
    void* specific(const void* key) const;
    // The value for the key of the innermost queue the calling code is on that has the key set,
    // null when none has: visible wherever isCurrent() of that queue is true, nested syncs included.
    static void* currentSpecific(const void* key);

    // Runs `hook` on a pool thread each time the last busy thread of the pool runs out of work:
    // the process may be about to sleep. It must be quick and must not wait for a queue. Null
    // removes it.
    static void setWhenPoolGoesIdle(void (*hook)());

  private:
    friend class detail::QueueBase;
    friend std::shared_ptr<Queue> detail::retainQueue(Queue& queue);

    // Set by the platform's own queues, so that telling them apart costs no dynamic_cast (timers
    // and delayed work ask at every creation).
    detail::QueueBase* m_platformQueue = nullptr;
    mutable std::mutex m_specificsMutex;
    std::vector<std::pair<const void*, void*>> m_specifics;  // guarded by m_specificsMutex
};

// A serial queue whose tasks wait while it is suspended. suspend() lets the task that runs finish
// and starts no other (tasks queued before and after wait alike) until each suspend() has been
// matched by a resume(); a resume() without a suspension ends the process. sync() onto a
// suspended queue waits for the resumption.
class SuspendableQueue : public Queue {
  public:
    virtual void suspend() = 0;
    virtual void resume() = 0;
    virtual bool isSuspended() const = 0;
};

// Runs the main queue on the calling (main) thread until stopMainLoop() is called. Under a
// ManualDispatcher it runs ready work and moves the manual clock to the next scheduled task until
// stopMainLoop(), and ends the process when nothing is left that could ever stop it.
void runMainLoop();
// Makes runMainLoop() return once the task now running finishes; callable from any thread. A stop
// requested while no loop runs makes the next runMainLoop() return at once.
void stopMainLoop();

}  // namespace svx::platform
