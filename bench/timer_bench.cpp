// Timers are made and dropped all the time (a time-out per request, a retry per send), most of
// them never firing. Creating and invalidating one should cost about what the bookkeeping alone
// costs: an entry inserted in an ordered map under a mutex and erased again.
#include <map>
#include <mutex>
#include <utility>

#include "comparison.h"
#include "platform/queue.h"
#include "platform/timer.h"

namespace {

constexpr int kTimers = 200'000;
constexpr double kInterval = 60;

std::optional<double> timers() {
    auto queue = svx::platform::Queue::createSerial("bench.timers");
    long fired = 0;
    const double start = svxbench::now();
    for (int i = 0; i < kTimers; ++i) {
        auto timer = svx::platform::Timer::create(*queue, kInterval, false, [&fired] { ++fired; });
        timer->invalidate();
    }
    const double elapsed = svxbench::now() - start;
    return fired == 0 ? std::optional(elapsed / kTimers) : std::nullopt;
}

// The reference: a due time and a sequence number as the key of a std::function in a map.
std::optional<double> guardedMap() {
    std::mutex mutex;
    std::map<std::pair<double, unsigned long>, std::function<void()>> entries;
    unsigned long sequence = 0;
    long fired = 0;
    const double start = svxbench::now();
    for (int i = 0; i < kTimers; ++i) {
        std::pair<double, unsigned long> key;
        {
            std::lock_guard lock(mutex);
            key = {svxbench::now() + kInterval, ++sequence};
            entries.emplace(key, [&fired] { ++fired; });
        }
        std::lock_guard lock(mutex);
        entries.erase(key);
    }
    const double elapsed = svxbench::now() - start;
    return fired == 0 && entries.empty() ? std::optional(elapsed / kTimers) : std::nullopt;
}

}  // namespace

int main() {
    svxbench::run({"timer create + invalidate", "map insert + erase under a mutex", timers, guardedMap});
}
