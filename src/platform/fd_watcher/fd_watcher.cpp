/*
 * Creates watchers through the current dispatcher and runs the state machine they share. A
 * readiness report disarms the watcher and posts a task; once the handler returns, the watcher is
 * armed again unless it was suspended or cancelled meanwhile. The flags change only under the
 * mutex, but the handler runs without it, so it may call suspend(), resume() or cancel() itself.
 */
#include "platform/fd_watcher.h"

#include "platform/fd_watcher/fd_watcher_base.h"
#include "platform/queue/dispatcher.h"

namespace svx::platform {

std::shared_ptr<FdWatcher> FdWatcher::create(Queue& queue, int fd, Event event,
                                             std::function<void()> handler) {
    return detail::currentDispatcher()->createFdWatcher(queue, fd, event, std::move(handler));
}

namespace detail {

// An empty handler is replaced by one that does nothing, so runHandler() can call it unchecked.
FdWatcherBase::FdWatcherBase(std::shared_ptr<Queue> queue, int fd, Event event, std::function<void()> handler)
    : m_queue(std::move(queue)),
      m_ourQueue(dynamic_cast<QueueBase*>(m_queue.get())),
      m_fd(fd),
      m_event(event),
      m_handler(std::make_shared<const std::function<void()>>(handler ? std::move(handler) : [] {})) {}

void FdWatcherBase::start() {
    std::lock_guard lock(m_mutex);
    updateArmedLocked();
}

void FdWatcherBase::updateArmedLocked() {
    bool wanted = !m_cancelled && !m_suspended && !m_pending;
    // The backend hears only of real changes, so a second suspend() or resume() does not reach it.
    if (wanted != m_armed) {
        m_armed = wanted;
        setArmedLocked(wanted);
    }
}

bool FdWatcherBase::isArmed() const {
    std::lock_guard lock(m_mutex);
    return m_armed;
}

void FdWatcherBase::suspend() {
    std::lock_guard lock(m_mutex);
    m_suspended = true;
    updateArmedLocked();
}

void FdWatcherBase::resume() {
    std::lock_guard lock(m_mutex);
    m_suspended = false;
    updateArmedLocked();
}

void FdWatcherBase::cancel() {
    std::shared_ptr<const std::function<void()>> released;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled) {
            return;
        }
        m_cancelled = true;
        // Cleared directly because cancelLocked() tells the backend, in place of
        // setArmedLocked(false).
        m_armed = false;
        cancelLocked();
        released = std::move(m_handler);
    }
    // What the handler captured goes away here, outside the lock: its destructors may call back.
}

void FdWatcherBase::onReady(bool runHere) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_armed) {
            return;
        }
        // The backend has stopped reporting on its own; only the state changes.
        m_armed = false;
        m_pending = true;
    }
    // The weak pointer keeps a queued task from prolonging the watcher's life; if the watcher is
    // gone, the task does nothing.
    auto task = [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->runHandler();
        }
    };
    if (runHere && m_ourQueue != nullptr) {
        m_ourQueue->asyncOrRunHere(std::move(task));
    } else {
        m_queue->async(std::move(task));
    }
}

void FdWatcherBase::runHandler() {
    std::shared_ptr<const std::function<void()>> handler;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled) {
            return;
        }
        // Clearing the pending flag here lets a later resume() arm the watcher again; left set, it
        // would block arming for good.
        if (m_suspended) {
            m_pending = false;
            updateArmedLocked();
            return;
        }
        // This copy keeps the handler alive while it runs, even if it calls cancel(), which gives
        // up the member's reference.
        handler = m_handler;
    }
    (*handler)();
    std::lock_guard lock(m_mutex);
    m_pending = false;
    updateArmedLocked();
}

}  // namespace detail
}  // namespace svx::platform
