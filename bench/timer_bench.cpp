// Timers are made and dropped all the time (a time-out per request, a retry per send), most of
// them never firing. Creating and invalidating one should cost about what the bookkeeping alone
// costs: an entry inserted in an ordered map under a mutex and erased again. The second row does
// the same on several threads at once (each with a queue of its own, as the daemon's queues each
// make their own time-outs), beside one such map shared by as many threads.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "comparison.h"
#include "platform/queue.h"
#include "platform/timer.h"

namespace {

constexpr int kTimers = 200'000;
constexpr int kThreads = 4;
constexpr double kInterval = 60;

// Runs `body(thread)` on `threads` threads started together; the seconds from the start to the
// last one's end.
template <typename Body>
double onThreads(int threads, Body body) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> ends(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            body(t);
            ends[static_cast<std::size_t>(t)] = svxbench::now();
        });
    }
    while (ready.load() < threads) {
        std::this_thread::yield();
    }
    const double start = svxbench::now();
    go.store(true);
    for (auto& worker : workers) {
        worker.join();
    }
    double last = start;
    for (double end : ends) {
        last = std::max(last, end);
    }
    return last - start;
}

std::optional<double> timers(int threads) {
    std::vector<std::shared_ptr<svx::platform::Queue>> queues;
    for (int t = 0; t < threads; ++t) {
        queues.push_back(svx::platform::Queue::createSerial("bench.timers"));
    }
    std::atomic<long> fired{0};
    const int each = kTimers / threads;
    const double elapsed = onThreads(threads, [&](int t) {
        auto& queue = *queues[static_cast<std::size_t>(t)];
        for (int i = 0; i < each; ++i) {
            auto timer = svx::platform::Timer::create(queue, kInterval, false, [&fired] { ++fired; });
            timer->invalidate();
        }
    });
    return fired == 0 ? std::optional(elapsed / (each * threads)) : std::nullopt;
}

// The reference: a due time and a sequence number as the key of a std::function in a map.
std::optional<double> guardedMap(int threads) {
    std::mutex mutex;
    std::map<std::pair<double, unsigned long>, std::function<void()>> entries;
    unsigned long sequence = 0;
    std::atomic<long> fired{0};
    const int each = kTimers / threads;
    const double elapsed = onThreads(threads, [&](int) {
        for (int i = 0; i < each; ++i) {
            std::pair<double, unsigned long> key;
            {
                std::lock_guard lock(mutex);
                key = {svxbench::now() + kInterval, ++sequence};
                entries.emplace(key, [&fired] { ++fired; });
            }
            std::lock_guard lock(mutex);
            entries.erase(key);
        }
    });
    return fired == 0 && entries.empty() ? std::optional(elapsed / (each * threads)) : std::nullopt;
}

}  // namespace

int main() {
    svxbench::run({"timer create + invalidate", "map insert + erase under a mutex", [] { return timers(1); },
                   [] { return guardedMap(1); }});
    svxbench::run({"timer create + invalidate, 4 threads", "one map under a mutex, 4 threads",
                   [] { return timers(kThreads); }, [] { return guardedMap(kThreads); }});
}
