// Every request, reply and timer fire of the daemon is a task on a serial queue, so posting one
// must cost about what the plainest thread-safe queue costs: a deque under a mutex with a
// condition variable and one consumer thread. One thread posts a million small tasks; the time
// runs until the last of them has run.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "comparison.h"
#include "platform/queue.h"

namespace {

constexpr int kTasks = 1'000'000;

struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    void signal() {
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return done; });
    }
};

std::optional<double> serialQueue() {
    auto queue = svx::platform::Queue::createSerial("bench.serial");
    long counter = 0;
    Done done;
    const double start = svxbench::now();
    for (int i = 0; i < kTasks - 1; ++i)
        queue->async([&counter] { ++counter; });
    queue->async([&] {
        ++counter;
        done.signal();
    });
    done.wait();
    const double elapsed = svxbench::now() - start;
    return counter == kTasks ? std::optional(elapsed / kTasks) : std::nullopt;
}

// The reference: std::function tasks in a deque guarded by a mutex, one consumer thread.
class MutexQueue {
  public:
    MutexQueue() : m_thread([this] { consume(); }) {}
    ~MutexQueue() {
        post({});
        m_thread.join();
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_cv.notify_one();
    }

  private:
    void consume() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [this] { return !m_tasks.empty(); });
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            if (!task)
                return;
            task();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    std::thread m_thread;
};

std::optional<double> mutexQueue() {
    MutexQueue queue;
    long counter = 0;
    Done done;
    const double start = svxbench::now();
    for (int i = 0; i < kTasks - 1; ++i)
        queue.post([&counter] { ++counter; });
    queue.post([&] {
        ++counter;
        done.signal();
    });
    done.wait();
    const double elapsed = svxbench::now() - start;
    return counter == kTasks ? std::optional(elapsed / kTasks) : std::nullopt;
}

}  // namespace

int main() {
    svxbench::run({"1e6 tasks posted to a serial queue (per task)", "mutex + condition-variable queue",
                   serialQueue, mutexQueue});
}
