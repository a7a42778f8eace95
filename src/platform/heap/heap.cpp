#include "platform/heap.h"

#include <malloc.h>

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

}  // namespace svx::platform
