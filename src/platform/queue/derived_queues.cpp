// Queues built on the dispatcher's own: a concurrent queue with a label of its own over a global
// queue, and a serial queue that can be suspended over a plain serial one. Both work alike under
// the real and the manual dispatcher, since they only post to queues either one makes.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/queue.h"
#include "platform/queue/dispatcher.h"

namespace svx::platform {
namespace {

class ConcurrentQueue final : public detail::QueueBase, public std::enable_shared_from_this<ConcurrentQueue> {
  public:
    ConcurrentQueue(std::string label, QoS qos)
        : QueueBase(std::move(label), qos), m_global(Queue::global(qos)) {}

    std::shared_ptr<Queue> retain() override { return shared_from_this(); }

    void async(Task task) override {
        if (task) {
            m_global.async(wrap(std::move(task)));
        }
    }

    void asyncAfter(double seconds, Task task) override {
        if (task) {
            m_global.asyncAfter(seconds, wrap(std::move(task)));
        }
    }

    // Nothing to wait for on a concurrent queue.
    void sync(const Task& task) override {
        detail::CurrentQueueScope scope(this);
        task();
    }

  private:
    Task wrap(Task task) {
        return [self = shared_from_this(), task = std::move(task)] {
            detail::CurrentQueueScope scope(self.get());
            task();
        };
    }

    Queue& m_global;
};

// Keeps its own FIFO and feeds it to a serial queue one pump at a time, so that a suspension also
// holds back tasks that were queued before it.
class SuspendableSerialQueue final : public SuspendableQueue,
                                     public std::enable_shared_from_this<SuspendableSerialQueue> {
  public:
    SuspendableSerialQueue(std::string label, QoS qos)
        : m_label(std::move(label)), m_qos(qos), m_inner(Queue::createSerial(m_label, qos)) {}

    const std::string& label() const override { return m_label; }
    QoS qos() const override { return m_qos; }
    bool isCurrent() const override { return detail::CurrentQueueScope::contains(this); }

    void async(Task task) override {
        if (!task) {
            return;
        }
        bool schedule = false;
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
            schedule = startPumpLocked();
        }
        if (schedule) {
            pumpLater();
        }
    }

    void asyncAfter(double seconds, Task task) override {
        if (!task) {
            return;
        }
        m_inner->asyncAfter(seconds, [self = shared_from_this(), task = std::move(task)]() mutable {
            self->async(std::move(task));
        });
    }

    void sync(const Task& task) override {
        if (isCurrent()) {
            task();
            return;
        }
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        async([&] {
            task();
            std::lock_guard lock(mutex);
            finished = true;
            done.notify_one();
        });
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
    }

    void suspend() override {
        std::lock_guard lock(m_mutex);
        ++m_suspensions;
    }

    void resume() override {
        bool schedule = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_suspensions == 0) {
                detail::fatal("queue '%s' resumed more often than it was suspended", m_label.c_str());
            }
            --m_suspensions;
            schedule = startPumpLocked();
        }
        if (schedule) {
            pumpLater();
        }
    }

    bool isSuspended() const override {
        std::lock_guard lock(m_mutex);
        return m_suspensions > 0;
    }

  private:
    static constexpr int kTasksPerPump = 64;

    bool startPumpLocked() {
        if (m_suspensions > 0 || m_pumping || m_tasks.empty()) {
            return false;
        }
        m_pumping = true;
        return true;
    }

    void pumpLater() {
        m_inner->async([self = shared_from_this()] { self->pump(); });
    }

    void pump() {
        for (int ran = 0;; ++ran) {
            Task task;
            {
                std::lock_guard lock(m_mutex);
                if (m_suspensions > 0 || m_tasks.empty()) {
                    m_pumping = false;
                    return;
                }
                if (ran == kTasksPerPump) {
                    break;  // other queues' work gets a turn; the pump goes on in a new task
                }
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            detail::CurrentQueueScope scope(this);
            task();
        }
        pumpLater();
    }

    const std::string m_label;
    const QoS m_qos;
    const std::shared_ptr<Queue> m_inner;
    mutable std::mutex m_mutex;
    std::deque<Task> m_tasks;  // guarded by m_mutex, as are the two below
    unsigned m_suspensions = 0;
    bool m_pumping = false;
};

}  // namespace

std::shared_ptr<Queue> Queue::createConcurrent(std::string label, QoS qos) {
    return std::make_shared<ConcurrentQueue>(std::move(label), qos);
}

std::shared_ptr<SuspendableQueue> Queue::createSuspendable(std::string label, QoS qos) {
    return std::make_shared<SuspendableSerialQueue>(std::move(label), qos);
}

}  // namespace svx::platform
