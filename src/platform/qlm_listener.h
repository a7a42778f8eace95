// The listening end of a named service.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fd_watcher.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"

namespace svx::platform::qlm {

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    // Receives each accepted connection on the listener's queue, not yet resumed: set its event
    // handler and resume it, or drop it to close it. Its events arrive on the listener's queue.
    using ConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

    // Listens on serviceSocketPath(serviceName) and starts accepting at once. A socket file left by
    // a dead listener is replaced; one that still has a listener gives kQLMErrorServiceInUse.
    // Anyone may connect (mode 0666): what a peer may do is decided by its entitlements.
    static Result<std::shared_ptr<Listener>> create(std::string_view serviceName, Queue& queue,
                                                    ConnectionHandler onConnection);

    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Called once on the listener's queue when accepting fails for good (the listening socket is
    // unusable); the listener is then cancelled. Transient failures (out of descriptors, say) are
    // logged and retried.
    void setInvalidationHandler(std::function<void(const Error&)> handler);

    // Stops accepting and removes the socket file (when it is still this listener's). Connections
    // already accepted stay open. Callable from any thread, any number of times.
    void cancel();

    const std::string& serviceName() const { return m_serviceName; }
    const std::filesystem::path& socketPath() const { return m_socketPath; }

  private:
    struct Tag {};

  public:
    Listener(Tag, std::string serviceName, std::filesystem::path socketPath, UniqueFd socket, Queue& queue,
             ConnectionHandler onConnection);

  private:
    void start();
    bool hungUp();
    void acceptReady();
    void fail(const Error& error);

    const std::string m_serviceName;
    const std::filesystem::path m_socketPath;
    Queue* m_queue;
    ConnectionHandler m_onConnection;

    mutable std::mutex m_mutex;
    UniqueFd m_socket;
    ino_t m_socketInode = 0;  // of the socket file this listener created
    dev_t m_socketDevice = 0;
    std::shared_ptr<FdWatcher> m_watcher;
    std::function<void(const Error&)> m_invalidationHandler;
    bool m_cancelled = false;
};

}  // namespace svx::platform::qlm
