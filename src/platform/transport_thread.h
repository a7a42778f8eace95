// The transport thread: the one serial queue on which every link socket, every link and all
// local-link state live, with the readiness handlers of those sockets.
//
// Work comes as a block that is handed a cancelled flag (set once the thread was cancelled: the
// block then does nothing) or as a waited block. Socket readiness is level-triggered: a handler
// runs again while its socket stays readable or writable and the handler did not consume that,
// and switching a direction back on reports a condition that still holds.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fd_watcher.h"
#include "platform/queue.h"

namespace svx::platform {

class TransportThread {
  public:
    using Block = std::function<void(bool cancelled)>;
    using SocketHandler = std::function<void()>;
    // The directions of a socket's readiness events.
    static constexpr int kDirectionRead = 1;
    static constexpr int kDirectionWrite = 2;

    // Runs on `queue`, which it takes the place of: nothing else should be its owner's serial
    // queue for link work.
    explicit TransportThread(std::shared_ptr<Queue> queue);
    ~TransportThread();
    TransportThread(const TransportThread&) = delete;
    TransportThread& operator=(const TransportThread&) = delete;

    // A transport thread on a new serial queue of that label; none when the queue cannot be made.
    static std::shared_ptr<TransportThread> init(std::string label);

    Queue& queue() const { return *m_queue; }
    const std::shared_ptr<Queue>& sharedQueue() const { return m_queue; }
    bool isCurrent() const { return m_queue->isCurrent(); }

    // Queues the block and returns at once.
    void addBlock(Block block);
    // Runs the block on the thread and returns once it has run (inline when already there).
    void addSyncBlock(const std::function<void()>& block);

    // From now on the handlers (either may be empty) run on the thread while the socket is ready.
    // The socket stays the caller's. A socket added again replaces its handlers.
    void addSocket(int fd, SocketHandler readHandler, SocketHandler writeHandler);
    // No handler of that socket is called after this returns (except one running now, which may be
    // the caller). The caller closes the descriptor itself.
    void removeSocket(int fd);
    void suspendSocket(int fd, int direction);
    void resumeSocket(int fd, int direction);
    bool hasSocket(int fd) const;

    // Every block still queued, and every one added later, is handed the cancelled flag; every
    // socket is removed.
    void cancel();

  private:
    struct Socket {
        std::shared_ptr<FdWatcher> reader;
        std::shared_ptr<FdWatcher> writer;
    };
    // The socket's watcher of that direction, or none.
    std::shared_ptr<FdWatcher> watcher(int fd, int direction) const;

    const std::shared_ptr<Queue> m_queue;
    const std::shared_ptr<std::atomic<bool>> m_cancelled;
    mutable std::mutex m_mutex;
    std::map<int, Socket> m_sockets;  // guarded by m_mutex
};

}  // namespace svx::platform
