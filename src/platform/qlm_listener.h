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
#include "platform/qlm_peer_identity.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"

namespace svx::platform::qlm {

// What a listener allows its peers. The defaults come from the environment, like the roots:
//   SORVEX_QLM_MAX_CONNECTIONS_PER_USER   connections one user may hold open (default 64)
//   SORVEX_QLM_IDLE_TIMEOUT               seconds a connection may go without sending a frame
//                                         before it is closed (default 600; 0: never)
struct ListenerLimits {
    std::size_t maxConnectionsPerUser = 64;
    double idleTimeout = 600;

    // Read once per process; a value that is not a number in range is logged and the default kept.
    static ListenerLimits fromEnvironment();
};

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    // Receives each accepted connection on the listener's queue, not yet resumed: set its event
    // handler and resume it, or drop it to close it. Its events arrive on the listener's queue.
    using ConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

    // Listens on serviceSocketPath(serviceName) and starts accepting at once: on the socket checked
    // in for the service (Launch::takeServiceSocket) when there is one, else on one it binds. A socket file
    // left by a dead listener is replaced; one that still has a listener gives kQLMErrorServiceInUse. Anyone
    // may connect (mode 0666): what a peer may do is decided by its entitlements.
    //
    // What one local user can take is bounded: its connections, across every listener of the
    // process, are capped at maxConnectionsPerUser (a peer the entitlement registry entitles counts
    // apart, so a user's unentitled processes cannot crowd out its entitled programs); the next is
    // closed at once, with one log line for a burst of refusals. Each accepted connection carries
    // the guards of Connection::guardAsAccepted. Accepting also keeps kDescriptorHeadroom
    // descriptors free for the rest of the process: past that, and when the process or the system
    // is out of descriptors, it pauses with one log line and tries again shortly.
    static Result<std::shared_ptr<Listener>> create(std::string_view serviceName, Queue& queue,
                                                    ConnectionHandler onConnection);

    // Like create(), for a concurrent queue: the listener accepts on a serial queue of its own over
    // it, and each accepted connection gets a serial queue of its own (kept alive by the
    // connection), so that one connection's events come one at a time and in order while those of
    // different connections run in parallel. The connection handler runs on the accepting queue.
    static Result<std::shared_ptr<Listener>> createWithQueuePerConnection(std::string_view serviceName,
                                                                          Queue& concurrentQueue,
                                                                          ConnectionHandler onConnection);

    // A connection handed out as its bare socket, for a service whose peers speak other frames than
    // this layer's: non-blocking, passing its senders' credentials on every read, with the peer's
    // identity, the idle time-out of the limits (the owner enforces it) and the ticket that counts
    // it against its user's connections until it is dropped.
    struct AcceptedSocket {
        UniqueFd socket;
        PeerIdentity peer;
        double idleTimeout = 0;
        std::shared_ptr<void> admission;
    };
    using SocketHandler = std::function<void(AcceptedSocket)>;
    // Like create(), with the same caps per user, handing out sockets instead of connections.
    static Result<std::shared_ptr<Listener>> createForSockets(std::string_view serviceName, Queue& queue,
                                                              SocketHandler onSocket);

    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Called once on the listener's queue when accepting fails for good (the listening socket is
    // unusable); the listener is then cancelled. Transient failures (out of descriptors, say) are
    // logged and retried.
    void setInvalidationHandler(std::function<void(const Error&)> handler);

    // Replaces the limits (from the environment until then) for connections accepted from now on.
    void setLimits(const ListenerLimits& limits);

    static constexpr int kDescriptorHeadroom = 32;

    // Stops accepting and removes the socket file (when this listener bound it and it is still
    // there; a checked-in socket's file stays). Connections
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
    static Result<std::shared_ptr<Listener>> createOn(std::string_view serviceName, Queue& queue,
                                                      Queue* connectionsOver, ConnectionHandler onConnection,
                                                      std::shared_ptr<Queue> ownQueue = nullptr,
                                                      SocketHandler onSocket = nullptr);
    void start();
    bool hungUp();
    void acceptReady();
    void acceptSocket(UniqueFd socket);
    // The ticket of an accepted peer, or nothing (the peer refused) when its user has the most
    // connections open already; `limits` receives the limits in force.
    std::shared_ptr<void> admit(const PeerIdentity& peer, ListenerLimits& limits);
    void fail(const Error& error);
    void backOff(int error);
    void refuse(uid_t uid, std::size_t open);

    const std::string m_serviceName;
    const std::filesystem::path m_socketPath;
    std::shared_ptr<Queue> m_ownQueue;  // m_queue when the listener made it
    Queue* m_queue;
    Queue* m_connectionsOver = nullptr;  // the concurrent queue of createWithQueuePerConnection
    ConnectionHandler m_onConnection;
    SocketHandler m_onSocket;  // set instead of m_onConnection by createForSockets

    mutable std::mutex m_mutex;
    UniqueFd m_socket;
    ino_t m_socketInode = 0;  // of the socket file this listener created; 0 for a checked-in socket
    dev_t m_socketDevice = 0;
    std::shared_ptr<FdWatcher> m_watcher;
    std::function<void(const Error&)> m_invalidationHandler;
    bool m_cancelled = false;
    ListenerLimits m_limits;

    // Touched on the listener's queue only.
    bool m_outOfDescriptors = false;
    double m_lastRefusalReport = -1;
    std::size_t m_refusedSinceReport = 0;
};

}  // namespace svx::platform::qlm
