/*
 * Binds a Unix stream socket for a named service, accepts its peers and passes each admitted one
 * to the owner's handler, as a connection or as a bare socket. The factories lead into one routine
 * that takes a socket from the service manager or binds a new one, then starts a readability
 * watcher on the listener's queue. Each wakeup accepts a bounded batch; a shortage of descriptors
 * pauses the watcher, while a fatal error cancels the listener and tells the invalidation handler.
 * The listener's mutex covers its socket, watcher, limits and cancelled flag. The per-user counts
 * are shared across the process under a mutex of their own.
 */
#include "platform/qlm_listener.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "platform/clock.h"
#include "platform/format.h"
#include "platform/launch.h"
#include "platform/log.h"
#include "platform/qlm.h"
#include "platform/qlm_entitlement_registry.h"
#include "platform/roots.h"

namespace svx::platform::qlm {

namespace {

constexpr const char* kLogCategory = "QLM";
// Bounds how long one wakeup holds the queue. Connections past this number stay in the backlog,
// which keeps the socket readable, so a later wakeup takes them.
constexpr int kAcceptsPerWakeup = 64;
constexpr double kAcceptRetryDelay = 0.25;
constexpr double kRefusalReportInterval = 60;

// Open accepted connections of the whole process, by user and by whether the registry entitles
// the peer.
struct UserConnections {
    std::mutex mutex;
    // Guarded by `mutex`. An entry is erased when its count falls to zero, so users who have gone
    // do not pile up here.
    std::map<std::pair<uid_t, bool>, std::size_t> open;
};

UserConnections& userConnections() {
    static UserConnections* table = new UserConnections;  // never destroyed: connections may close at exit
    return *table;
}

// Held by an accepted connection until it closes.
struct Admission {
    // Counts nothing itself: Listener::admit has already raised the entry for this pair, and the
    // destructor lowers it. Copying is deleted because a copy would give the same place back
    // twice.
    Admission(uid_t uid, bool entitled) : uid(uid), entitled(entitled) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    const uid_t uid;
    const bool entitled;
    // With {1000, true} at 2, the first close leaves 1, and the second reaches 0 and erases the
    // entry.
    ~Admission() {
        UserConnections& table = userConnections();
        std::lock_guard lock(table.mutex);
        auto it = table.open.find({uid, entitled});
        if (it != table.open.end() && --it->second == 0) {
            table.open.erase(it);
        }
    }
};

// A number from the environment within [low, high], or nothing (logged when set but unusable).
std::optional<double> numberSetting(const char* name, double low, double high) {
    // A variable set to the empty string counts as unset, so it is not logged as an error.
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // The whole text must be the number: "600" passes, "600s" leaves `end` on the s, and "abc"
    // leaves it at the start. The finite check is needed beside the range because NaN compares
    // false with both bounds.
    if (end == text || *end != '\0' || !std::isfinite(value) || value < low || value > high) {
        SVX_LOG_ERROR(kLogCategory, "Ignoring %s=\"%s\": not a number from %.0f to %.0f", name, text, low,
                      high);
        return std::nullopt;
    }
    return value;
}

// Takes the error number as a value, so a caller that has to clean up first can save errno and
// pass it on afterwards. The number is also kept under "errno" for code that needs more than the
// text.
Error systemError(const std::string& what, int error) {
    return Error(kQLMErrorDomain, kQLMErrorSystem,
                 {{kErrorDescriptionKey, Value(format("%s: %s", what, std::strerror(error)))},
                  {"errno", Value(error)}});
}

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(),
                path.native().size() + 1);  // length checked by serviceSocketPath
    return address;
}

// Whether a process still accepts connections on the socket file at `path`.
bool someoneListens(const sockaddr_un& address) {
    // Non-blocking, so that a live listener with a full backlog answers EAGAIN at once instead of
    // holding up the caller.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) {
        return true;  // cannot tell: do not remove what may be alive
    }
    // A successful probe is a real connection to the other listener; it closes again when `probe`
    // goes out of scope.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    // ECONNREFUSED means a socket file with nobody listening behind it, ENOENT a file that has
    // gone since it was seen. Any other error, such as EAGAIN from a full backlog, counts as
    // alive.
    return errno != ECONNREFUSED && errno != ENOENT;
}

}  // namespace

ListenerLimits ListenerLimits::fromEnvironment() {
    // Read once per process by the first caller; later changes to the environment have no effect.
    // A setting that is absent or unusable leaves the default in place.
    static const ListenerLimits limits = [] {
        ListenerLimits read;
        if (auto max = numberSetting("SORVEX_QLM_MAX_CONNECTIONS_PER_USER", 1, 1000000)) {
            // The cast drops a fraction, so 2.9 gives 2. The lower bound of 1 keeps the result
            // from becoming 0.
            read.maxConnectionsPerUser = static_cast<std::size_t>(*max);
        }
        if (auto idle = numberSetting("SORVEX_QLM_IDLE_TIMEOUT", 0, 31536000)) {
            read.idleTimeout = *idle;
        }
        return read;
    }();
    return limits;
}

// Only stores its arguments. Watching begins in start(), because weak_from_this() yields nothing
// useful until a shared_ptr owns the object. The queue is kept by address, so it has to outlive
// the listener unless m_ownQueue holds it.
Listener::Listener(Tag, std::string serviceName, std::filesystem::path socketPath, UniqueFd socket,
                   Queue& queue, ConnectionHandler onConnection)
    : m_serviceName(std::move(serviceName)),
      m_socketPath(std::move(socketPath)),
      m_queue(&queue),
      m_onConnection(std::move(onConnection)),
      m_socket(std::move(socket)),
      m_limits(ListenerLimits::fromEnvironment()) {}

// Covers a listener that is dropped without cancel(); after an earlier cancel() this does nothing.
Listener::~Listener() {
    cancel();
}

Result<std::shared_ptr<Listener>> Listener::create(std::string_view serviceName, Queue& queue,
                                                   ConnectionHandler onConnection) {
    return createOn(serviceName, queue, nullptr, std::move(onConnection));
}

Result<std::shared_ptr<Listener>> Listener::createWithQueuePerConnection(std::string_view serviceName,
                                                                         Queue& concurrentQueue,
                                                                         ConnectionHandler onConnection) {
    // Accepting needs a serial queue, since the accept path changes fields such as
    // m_outOfDescriptors without a lock. The queue is passed twice below: by reference to run on,
    // and as a shared_ptr so that the listener keeps it alive.
    std::shared_ptr<Queue> acceptQueue =
        Queue::createSerial(concurrentQueue.label() + ".accept", concurrentQueue.qos());
    return createOn(serviceName, *acceptQueue, &concurrentQueue, std::move(onConnection), acceptQueue);
}

Result<std::shared_ptr<Listener>> Listener::createForSockets(std::string_view serviceName, Queue& queue,
                                                             SocketHandler onSocket) {
    // The connection handler stays empty here; acceptReady chooses the bare-socket path because
    // m_onSocket is set.
    return createOn(serviceName, queue, nullptr, nullptr, nullptr, std::move(onSocket));
}

// The order of steps is part of the contract. The name is turned into a path first, so a bad name
// fails before anything is created. The new socket is bound, opened to other users and set to pass
// credentials before it listens, so no peer can connect to one that is half prepared. A failure
// after bind removes the file again, and UniqueFd closes the descriptor.
Result<std::shared_ptr<Listener>> Listener::createOn(std::string_view serviceName, Queue& queue,
                                                     Queue* connectionsOver, ConnectionHandler onConnection,
                                                     std::shared_ptr<Queue> ownQueue,
                                                     SocketHandler onSocket) {
    Result<std::filesystem::path> path = serviceSocketPath(serviceName);
    if (!path) {
        return path.error();
    }
    // Handed by the service manager, checked and prepared at check-in: its file is the socket
    // unit's, which stays when this listener ends so that the next client starts the program again.
    if (UniqueFd handed = Launch::takeServiceSocket(serviceName)) {
        auto listener = std::make_shared<Listener>(Tag{}, std::string(serviceName), std::move(*path),
                                                   std::move(handed), queue, std::move(onConnection));
        // These fields are filled in before start(), since the watcher may fire on another thread
        // as soon as it exists.
        listener->m_ownQueue = std::move(ownQueue);
        listener->m_connectionsOver = connectionsOver;
        listener->m_onSocket = std::move(onSocket);
        listener->start();
        return listener;
    }
    // Other users reach the socket through this directory; none but its owner may bind or remove one.
    if (auto made = Roots::makeDirectory(path->parent_path(), Roots::kSharedDirectoryMode); !made) {
        return systemError("Cannot create " + path->parent_path().native(),
                           static_cast<int>(made.error().code()));
    }
    sockaddr_un address = addressOf(*path);

    struct stat existing {};
    // lstat does not follow links, so a symbolic link at this path counts as "not a socket" and is
    // left in place.
    if (::lstat(path->c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            return Error::withDescription(kQLMErrorDomain, kQLMErrorServiceInUse,
                                          format("%s exists and is not a socket", path->native()));
        }
        if (someoneListens(address)) {
            return Error::withDescription(
                kQLMErrorDomain, kQLMErrorServiceInUse,
                format("Service \"%s\" already has a listener", std::string(serviceName)));
        }
        // Left by a listener that died without cleaning up.
        if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
            return systemError("Cannot remove the stale socket " + path->native(), errno);
        }
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return systemError("Cannot create a socket", errno);
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The file can appear between the check above and bind, when another process claims the
        // same name. That is reported as a service in use, not as a system error.
        if (errno == EADDRINUSE) {
            return Error::withDescription(
                kQLMErrorDomain, kQLMErrorServiceInUse,
                format("Service \"%s\" already has a listener", std::string(serviceName)));
        }
        return systemError("Cannot bind " + path->native(), errno);
    }
    struct stat bound {};
    // The umask trims the mode that bind gives the file, and connecting needs write permission on
    // it, hence the chmod. The lstat records the identity that cancel() compares before it removes
    // the file.
    if (::chmod(path->c_str(), 0666) != 0 || ::lstat(path->c_str(), &bound) != 0) {
        // Saved first, because unlink may overwrite errno.
        int error = errno;
        ::unlink(path->c_str());
        return systemError("Cannot prepare " + path->native(), error);
    }
    // Accepted sockets inherit it at accept, so that every byte a peer sends after it connected
    // names its sender (see Connection::guardAsAccepted); set later, bytes sent in between would
    // arrive without one.
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        int error = errno;
        ::unlink(path->c_str());
        return systemError("Cannot prepare " + path->native(), error);
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        int error = errno;
        ::unlink(path->c_str());
        return systemError("Cannot listen on " + path->native(), error);
    }
    auto listener = std::make_shared<Listener>(Tag{}, std::string(serviceName), std::move(*path),
                                               std::move(fd), queue, std::move(onConnection));
    listener->m_ownQueue = std::move(ownQueue);
    listener->m_connectionsOver = connectionsOver;
    listener->m_onSocket = std::move(onSocket);
    listener->m_socketInode = bound.st_ino;
    listener->m_socketDevice = bound.st_dev;
    listener->start();
    return listener;
}

void Listener::start() {
    // The listener owns the watcher, so a strong reference in the callback would form a cycle and
    // the destructor would not run. While the callback runs, `self` keeps the listener alive even
    // if a handler drops the last outside reference.
    std::weak_ptr<Listener> weak = weak_from_this();
    std::lock_guard lock(m_mutex);
    m_watcher = FdWatcher::create(*m_queue, m_socket.get(), FdWatcher::Event::Readable, [weak] {
        if (auto self = weak.lock()) {
            self->acceptReady();
        }
    });
}

// The handler runs at most once, from fail(), which moves it out. A plain cancel() does not call
// it.
void Listener::setInvalidationHandler(std::function<void(const Error&)> handler) {
    std::lock_guard lock(m_mutex);
    m_invalidationHandler = std::move(handler);
}

// Takes effect at the next admission. Connections already open keep their places, even when they
// outnumber a lowered limit.
void Listener::setLimits(const ListenerLimits& limits) {
    std::lock_guard lock(m_mutex);
    m_limits = limits;
}

bool Listener::hungUp() {
    std::lock_guard lock(m_mutex);
    if (m_cancelled) {
        return false;
    }
    // A zero timeout only samples the state. poll reports POLLHUP and POLLERR without being asked,
    // so requesting POLLIN is enough. The lock keeps cancel() from taking the descriptor away
    // during the call.
    pollfd p{m_socket.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

void Listener::acceptReady() {
    for (int round = 0; round < kAcceptsPerWakeup; ++round) {
        int fd;
        int error;
        {
            // Taken anew each round and released before any handler runs: a handler may call
            // cancel(), which needs this mutex, and the next round then sees m_cancelled.
            std::lock_guard lock(m_mutex);
            if (m_cancelled) {
                return;
            }
            fd = ::accept4(m_socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            error = errno;
        }
        if (fd < 0) {
            switch (error) {
                case EAGAIN:
#if EWOULDBLOCK != EAGAIN
                case EWOULDBLOCK:
#endif
                    // A listening socket that was shut down stays "ready" with nothing to accept;
                    // treat the hang-up as the end of the service instead of waking for ever.
                    if (hungUp()) {
                        fail(systemError("Service \"" + m_serviceName + "\" stopped listening", EPIPE));
                    }
                    return;
                // These errors concern one connection or an interrupted call, not the listening
                // socket, so the loop goes on. Each still uses up a round.
                case EINTR:
                case ECONNABORTED:
                case EPROTO:
                    continue;
                case EMFILE:
                case ENFILE:
                case ENOBUFS:
                case ENOMEM:
                    // The waiting connection keeps the socket readable, so returning without a
                    // pause would wake the listener again at once.
                    backOff(error);
                    return;
                default:
                    fail(systemError("Service \"" + m_serviceName + "\" cannot accept connections", error));
                    return;
            }
        }
        // accept() gives the lowest free descriptor: one this high means the process is nearly out,
        // and what is left is for the work it already has (replies, files, its own checks).
        struct rlimit limit {};
        // If the headroom were 64 under a soft limit of 1024, descriptor 959 would be kept and 960
        // closed. This connection has already left the backlog, so it is closed rather than left
        // waiting.
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            static_cast<rlim_t>(fd) + kDescriptorHeadroom >= limit.rlim_cur) {
            ::close(fd);
            backOff(EMFILE);
            return;
        }
        if (m_outOfDescriptors) {
            m_outOfDescriptors = false;
            SVX_LOG_DEFAULT(kLogCategory, "Service \"%s\" accepts connections again", m_serviceName);
        }
        if (m_onSocket) {
            acceptSocket(UniqueFd(fd));
            continue;
        }
        // Each connection's events keep their order on a serial queue of its own, while those of
        // different connections run side by side on the concurrent queue's threads.
        std::shared_ptr<Queue> connectionQueue;
        if (m_connectionsOver) {
            connectionQueue =
                Queue::createSerial(m_connectionsOver->label() + ".connection", m_connectionsOver->qos());
        }
        Result<std::shared_ptr<Connection>> connection =
            Connection::adopt(UniqueFd(fd), connectionQueue ? *connectionQueue : *m_queue, m_serviceName);
        // The connection has to own its serial queue: the local pointer is released at the end of
        // this round.
        if (connection && connectionQueue) {
            (*connection)->m_ownQueue = std::move(connectionQueue);
        }
        if (!connection) {
            SVX_LOG_ERROR(kLogCategory, "Service \"%s\" dropped a connection: %@", m_serviceName,
                          connection.error());
            continue;
        }
        // A reference into the connection, so its last use has to come before the connection is
        // moved to the handler.
        const PeerIdentity& peer = (*connection)->peer();
        ListenerLimits limits;
        std::shared_ptr<void> admission = admit(peer, limits);
        if (!admission) {
            (*connection)->cancel();
            continue;
        }
        (*connection)->guardAsAccepted(limits.idleTimeout, std::move(admission));
        // guardAsAccepted can leave the connection invalid; such a connection does not reach the
        // handler.
        if (!(*connection)->isValid()) {
            continue;
        }
        SVX_LOG_DEBUG(kLogCategory, "Service \"%s\" accepted pid %d (%s)", m_serviceName, peer.pid,
                      peer.executablePath);
        if (m_onConnection) {
            m_onConnection(std::move(*connection));
        }
    }
}

// Reserves a place for the peer and copies out the limits it was judged by. Check and increment
// share one lock, so two listeners cannot both give away the last place. Entitled peers are
// counted apart from the others: with a limit of 3, one user may hold 3 of each kind, and the
// unentitled ones cannot use up the places of the entitled.
std::shared_ptr<void> Listener::admit(const PeerIdentity& peer, ListenerLimits& limits) {
    {
        std::lock_guard lock(m_mutex);
        limits = m_limits;
    }
    bool entitled = !EntitlementRegistry::sharedInstance().entitlementsForPeer(peer).empty();
    // Carries the count out of the locked block, so that refuse() logs without holding up the
    // process-wide table.
    std::optional<std::size_t> full;
    {
        UserConnections& table = userConnections();
        std::lock_guard lock(table.mutex);
        std::size_t& open = table.open[{peer.uid, entitled}];
        if (open >= limits.maxConnectionsPerUser) {
            full = open;
        } else {
            ++open;
        }
    }
    if (full) {
        refuse(peer.uid, *full);
        return nullptr;
    }
    // The shared_ptr<void> still remembers how to destroy an Admission, so the place is given back
    // when its last holder lets go.
    return std::make_shared<Admission>(peer.uid, entitled);
}

// Applies the same admission as for a Connection, but passes the idle time-out on as a value for
// the receiver to use. On an early return UniqueFd closes the socket.
void Listener::acceptSocket(UniqueFd socket) {
    // Set on the listening socket already (accepted sockets inherit it); set here too for a socket
    // whose listener was bound without it.
    int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        SVX_LOG_ERROR(kLogCategory, "Service \"%s\" dropped a connection: its senders cannot be checked: %s",
                      m_serviceName, std::strerror(errno));
        return;
    }
    Result<PeerIdentity> peer = PeerIdentity::ofSocketPeer(socket.get());
    if (!peer) {
        SVX_LOG_ERROR(kLogCategory, "Service \"%s\" dropped a connection: %@", m_serviceName, peer.error());
        return;
    }
    ListenerLimits limits;
    std::shared_ptr<void> admission = admit(*peer, limits);
    if (!admission) {
        return;
    }
    SVX_LOG_DEBUG(kLogCategory, "Service \"%s\" accepted pid %d (%s)", m_serviceName, peer->pid,
                  peer->executablePath);
    // The admission travels with the socket, and the place stays taken for as long as the receiver
    // keeps it.
    m_onSocket(AcceptedSocket{std::move(socket), std::move(*peer), limits.idleTimeout, std::move(admission)});
}

void Listener::backOff(int error) {
    // Once per shortage, not at every retry: the connections wait in the backlog meanwhile.
    if (!m_outOfDescriptors) {
        m_outOfDescriptors = true;
        SVX_LOG_ERROR(kLogCategory,
                      "Service \"%s\" cannot accept a connection: %s; trying again every %.2f s",
                      m_serviceName, std::strerror(error), kAcceptRetryDelay);
    }
    std::weak_ptr<Listener> weak = weak_from_this();
    {
        std::lock_guard lock(m_mutex);
        if (m_watcher) {
            m_watcher->suspend();
        }
    }
    // The weak reference lets the listener end during the delay. cancel() may also have run by
    // then and taken the watcher away, hence the second check under the lock.
    m_queue->asyncAfter(kAcceptRetryDelay, [weak] {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->m_mutex);
            if (!self->m_cancelled && self->m_watcher) {
                self->m_watcher->resume();
            }
        }
    });
}

// A refusal at second 100 is logged, those at 110 and 159 are only counted, and one at 160 logs "2
// more refused" and restarts the count. A negative m_lastRefusalReport means nothing has been
// reported yet. The interval belongs to the listener, not to each user.
void Listener::refuse(uid_t uid, std::size_t open) {
    double now = Clock::monotonicNow();
    if (m_lastRefusalReport >= 0 && now - m_lastRefusalReport < kRefusalReportInterval) {
        ++m_refusedSinceReport;
        return;
    }
    SVX_LOG_ERROR(kLogCategory,
                  "Service \"%s\" refuses a connection of uid %u: it has %zu open, the most one user may "
                  "(%zu more refused since the last report)",
                  m_serviceName, uid, open, m_refusedSinceReport);
    m_lastRefusalReport = now;
    m_refusedSinceReport = 0;
}

// Moving the handler out under the lock makes it run at most once. It is called after cancel() and
// without the mutex, so it finds the listener already ended and may call back into it.
void Listener::fail(const Error& error) {
    SVX_LOG_ERROR(kLogCategory, "%@", error);
    std::function<void(const Error&)> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = std::move(m_invalidationHandler);
    }
    cancel();
    if (handler) {
        handler(error);
    }
}

// The first call does the work and later ones return early, so fail(), the owner and the
// destructor may all call it.
void Listener::cancel() {
    std::shared_ptr<FdWatcher> watcher;
    UniqueFd socket;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled) {
            return;
        }
        m_cancelled = true;
        // Moved into locals so that the watcher is cancelled without the mutex held. The
        // descriptor closes on return, after the watcher has let go; closed sooner, its number
        // could be reused while still being watched.
        watcher = std::move(m_watcher);
        socket = std::move(m_socket);
    }
    if (watcher) {
        watcher->cancel();
    }
    // Remove the file only when it is still ours: a newer listener may have replaced it, and a
    // handed socket's (no inode noted) is not ours.
    struct stat current {};
    // Both numbers are compared because an inode number is unique only within its own file system.
    if (m_socketInode != 0 && ::lstat(m_socketPath.c_str(), &current) == 0 &&
        current.st_ino == m_socketInode && current.st_dev == m_socketDevice) {
        ::unlink(m_socketPath.c_str());
    }
}

}  // namespace svx::platform::qlm
