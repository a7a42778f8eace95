// The C library's allocator, set up for a daemon of many threads under a sustained load. Left as
// it is, it gives each thread that allocates an arena of its own (up to eight per core); each
// keeps the memory freed in it for its own later use, and the threshold above which freed memory
// goes back to the system grows with the largest block freed so far. A message that crosses a
// chain of queues is allocated on one thread and freed on others, so every arena ends up holding
// its own high-water mark and the resident memory climbs far above what is live.
#pragma once

#include <cstddef>

namespace svx::platform {

class Heap {
  public:
    // What the allocator holds: bytes in use (its mapped blocks included) and bytes it took from
    // the system (arenas and mapped blocks).
    struct Usage {
        std::size_t inUse = 0;
        std::size_t held = 0;
    };

    // Two arenas: enough that threads seldom wait on each other's allocations (each thread's cache
    // serves most small ones without a lock), few enough that freed memory is shared.
    static constexpr int kArenas = 2;
    // Blocks from here up are mapped on their own and given back when freed; fixed, so that one
    // large block freed does not raise it (and with it the trim threshold) for the process's life.
    static constexpr std::size_t kMapThreshold = 256 * 1024;
    // Free memory at an arena's top beyond this goes back to the system at once.
    static constexpr std::size_t kTrimThreshold = 1024 * 1024;

    // Sets the allocator up as above; to be called at start, before the process starts threads
    // (an arena once made stays). False when the allocator took none of it (another allocator).
    static bool configureForDaemon();
    // What the allocator holds now (takes each arena's lock in turn).
    static Usage usage();
    // Gives the free memory the allocator holds, in every arena, back to the system: when the
    // system is short of memory.
    static void releaseFreeMemory();

    // Free memory held beyond the live heap plus this is given back when the daemon goes idle.
    static constexpr std::size_t kIdleSlack = 4 << 20;
    // Looks at most once in kIdleLookInterval seconds.
    static constexpr double kIdleLookInterval = 1.0;
    // For the moment the daemon's pool runs out of work (Queue::setWhenPoolGoesIdle): the memory
    // freed by a burst of work stays with the arenas that freed it, and the top-of-arena trim
    // cannot reach what lies between live blocks, so after a backlog drains the allocator would
    // hold several times the live heap for as long as the daemon sleeps. Gives the free memory
    // back when it exceeds the live heap by more than kIdleSlack; true when it did.
    static bool releaseWhenIdle();
    // That look itself, whenever it was last made.
    static bool releaseWhenHoldingBeyondLive();
};

}  // namespace svx::platform
