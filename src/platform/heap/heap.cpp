#include "platform/heap.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace svx::platform {

bool Heap::configureForDaemon() {
    // mallopt answers 1 for a setting it took. M_MMAP_THRESHOLD also ends the threshold's growth.
    bool took = mallopt(M_ARENA_MAX, kArenas) == 1;
    took = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapThreshold)) == 1 && took;
    return mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold)) == 1 && took;
}

Heap::Usage Heap::usage() {
    const struct mallinfo2 info = mallinfo2();
    return Usage{.inUse = info.uordblks + info.hblkhd, .held = info.arena + info.hblkhd};
}

void Heap::releaseFreeMemory() {
    malloc_trim(0);
}

bool Heap::releaseWhenIdle() {
    // The usage walks every free list: under load the pool goes idle between messages, so it is
    // looked at only now and then.
    static std::atomic<std::int64_t> nextLook{0};
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t due = nextLook.load(std::memory_order_relaxed);
    if (now < due ||
        !nextLook.compare_exchange_strong(due, now + static_cast<std::int64_t>(kIdleLookInterval * 1000)))
        return false;
    return releaseWhenHoldingBeyondLive();
}

bool Heap::releaseWhenHoldingBeyondLive() {
    const Usage held = usage();
    if (held.held <= 2 * held.inUse + kIdleSlack)
        return false;
    releaseFreeMemory();
    return true;
}

}  // namespace svx::platform
