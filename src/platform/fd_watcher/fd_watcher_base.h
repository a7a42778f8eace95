// Internal: the state machine both dispatchers' descriptor watchers share. A watcher is "armed"
// (the backend should report readiness) while it is neither cancelled, suspended nor waiting for
// or running its handler; the backend reports readiness through onReady() and is told about
// changes through setArmedLocked().
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/fd_watcher.h"
#include "platform/queue/dispatcher.h"

namespace svx::platform::detail {

class FdWatcherBase : public FdWatcher, public std::enable_shared_from_this<FdWatcherBase> {
  public:
    FdWatcherBase(std::shared_ptr<Queue> queue, int fd, Event event, std::function<void()> handler);

    void suspend() override;
    void resume() override;
    void cancel() override;
    int fd() const override { return m_fd; }
    Event event() const { return m_event; }

    bool isArmed() const;
    // The backend saw the descriptor ready and has stopped reporting it (one-shot). Posts the
    // handler if the watcher is armed; ignored otherwise. `runHere`: the calling thread may run it
    // at once when its queue is idle (see QueueBase::asyncOrRunHere).
    void onReady(bool runHere = false);

  protected:
    // Arms the watcher for the first time; the backend calls it once it can take setArmedLocked().
    void start();
    // Called with the watcher's lock held when the armed state changes.
    virtual void setArmedLocked(bool armed) = 0;
    // Called once, with the watcher's lock held, when the watcher is cancelled. A final class
    // calls cancel() from its destructor.
    virtual void cancelLocked() = 0;

  private:
    void runHandler();
    void updateArmedLocked();

    const std::shared_ptr<Queue> m_queue;
    QueueBase* const m_ourQueue;  // m_queue when it is one of ours, else null
    const int m_fd;
    const Event m_event;
    mutable std::mutex m_mutex;
    std::shared_ptr<const std::function<void()>> m_handler;
    bool m_cancelled = false;
    bool m_suspended = false;
    bool m_pending = false;
    bool m_armed = false;
};

}  // namespace svx::platform::detail
