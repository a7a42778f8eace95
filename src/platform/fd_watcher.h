// Readiness of a file descriptor (socket, pipe, inotify), reported on a queue.
//
// With the real dispatcher poller threads watch every descriptor; the one that hears of a ready
// descriptor runs the handler on its queue itself when that queue is idle, and posts it otherwise. Under a
// ManualDispatcher the descriptors are polled without blocking inside runUntilIdle() and advance(), so a test
// that writes to one end of a socket pair sees the reader's handler run on its next runUntilIdle().
#pragma once

#include <functional>
#include <memory>

#include "platform/queue.h"

namespace svx::platform {

class FdWatcher {
  public:
    // Priority: urgent data (POLLPRI), which is how a kernel pressure-stall trigger reports.
    enum class Event { Readable, Writable, Priority };

    virtual ~FdWatcher() = default;

    // The handler runs on `queue` whenever `fd` is ready for the event (level-triggered: it runs
    // again while the condition holds and the handler did not consume it). At most one call is
    // pending or running at a time: the descriptor is not watched again until the handler has
    // returned, so a busy queue is not flooded. Hang-up and error conditions count as ready (the
    // handler finds them when it reads or writes). Several watchers may watch one descriptor
    // (a reader and a writer). The descriptor stays owned by the caller; cancel() (or dropping
    // the watcher) before closing it. A descriptor that cannot be watched (invalid, or a regular
    // file) gives an error log line and a watcher that never fires.
    static std::shared_ptr<FdWatcher> create(Queue& queue, int fd, Event event,
                                             std::function<void()> handler);

    // Pauses and resumes delivery without dropping the watcher (a writer waits for Writable only
    // while it has bytes queued). A call already posted when suspend() is called is skipped.
    virtual void suspend() = 0;
    virtual void resume() = 0;
    // After cancel() returns the handler is not called again, except for a call already running.
    // Cancelling releases the handler; it may be called from inside the handler.
    virtual void cancel() = 0;
    virtual int fd() const = 0;
};

}  // namespace svx::platform
