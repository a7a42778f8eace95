/*
 * Hands blocks and socket readiness handlers to one serial queue and lets both be called off.
 * Blocks share an atomic flag with the object, while sockets are kept in a map of watcher pairs
 * under a mutex. Adding, removing and cancelling change the map under the lock, but cancel the
 * watchers they took out only after releasing it. Cancelling is final, since nothing clears the
 * flag.
 */
#include "platform/transport_thread.h"

#include <utility>
#include <vector>

namespace svx::platform {

TransportThread::TransportThread(std::shared_ptr<Queue> queue)
    : m_queue(std::move(queue)), m_cancelled(std::make_shared<std::atomic<bool>>(false)) {}

TransportThread::~TransportThread() {
    // Blocks still queued run after the object is gone and are told they were cancelled; they hold
    // the flag themselves.
    cancel();
}

std::shared_ptr<TransportThread> TransportThread::init(std::string label) {
    auto queue = Queue::createSerial(std::move(label), QoS::UserInitiated);
    if (!queue)
        return nullptr;
    return std::make_shared<TransportThread>(std::move(queue));
}

void TransportThread::addBlock(Block block) {
    if (!block)
        return;
    // The flag is read when the block runs, not when it is queued, so a later cancel() still
    // reaches it. The block captures the flag and not this object.
    m_queue->async([cancelled = m_cancelled, block = std::move(block)] { block(cancelled->load()); });
}

void TransportThread::addSyncBlock(const std::function<void()>& block) {
    if (block)
        m_queue->sync(block);
}

void TransportThread::addSocket(int fd, SocketHandler readHandler, SocketHandler writeHandler) {
    Socket socket;
    if (readHandler)
        socket.reader = FdWatcher::create(*m_queue, fd, FdWatcher::Event::Readable, std::move(readHandler));
    if (writeHandler)
        socket.writer = FdWatcher::create(*m_queue, fd, FdWatcher::Event::Writable, std::move(writeHandler));
    Socket replaced;
    {
        std::lock_guard lock(m_mutex);
        // Checked under the lock that cancel() takes. An add either lands in the map before
        // cancel() empties it, or sees the flag and cancels its own new watchers.
        if (m_cancelled->load()) {
            replaced = std::move(socket);
        } else {
            auto& entry = m_sockets[fd];
            replaced = std::exchange(entry, std::move(socket));
        }
    }
    // Cancelled outside the lock: a handler that is running may be the one adding.
    for (auto* watcher : {&replaced.reader, &replaced.writer})
        if (*watcher)
            (*watcher)->cancel();
}

void TransportThread::removeSocket(int fd) {
    Socket removed;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_sockets.find(fd);
        if (it == m_sockets.end())
            return;
        // Moved out before the erase, so the watchers can be cancelled without the lock. Removing
        // an unknown socket does nothing.
        removed = std::move(it->second);
        m_sockets.erase(it);
    }
    for (auto* watcher : {&removed.reader, &removed.writer})
        if (*watcher)
            (*watcher)->cancel();
}

std::shared_ptr<FdWatcher> TransportThread::watcher(int fd, int direction) const {
    // The returned reference keeps the watcher alive if the socket is removed once the lock is
    // released.
    std::lock_guard lock(m_mutex);
    auto it = m_sockets.find(fd);
    if (it == m_sockets.end())
        return nullptr;
    if (direction == kDirectionRead)
        return it->second.reader;
    if (direction == kDirectionWrite)
        return it->second.writer;
    return nullptr;
}

void TransportThread::suspendSocket(int fd, int direction) {
    if (auto found = watcher(fd, direction))
        found->suspend();
}

void TransportThread::resumeSocket(int fd, int direction) {
    if (auto found = watcher(fd, direction))
        found->resume();
}

bool TransportThread::hasSocket(int fd) const {
    std::lock_guard lock(m_mutex);
    return m_sockets.count(fd) != 0;
}

void TransportThread::cancel() {
    std::map<int, Socket> sockets;
    {
        std::lock_guard lock(m_mutex);
        m_cancelled->store(true);
        // Leaves the map empty, so a second cancel() finds nothing to do.
        sockets.swap(m_sockets);
    }
    for (auto& [fd, socket] : sockets)
        for (auto* watcher : {&socket.reader, &socket.writer})
            if (*watcher)
                (*watcher)->cancel();
}

}  // namespace svx::platform
