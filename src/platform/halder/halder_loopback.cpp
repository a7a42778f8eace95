/*
 * Stands Unix stream sockets in for Bluetooth pipes: it listens, connects or does both, and hands
 * each connection to the attached pipe manager once the other side has named itself. The
 * constructor opens the listener and then starts one thread, whose poll loop does the accepting,
 * connecting, identifier exchange and hang-up detection. A descriptor passes the peer check, waits
 * among the handshakes under a deadline, and then becomes a pipe with a duplicate descriptor
 * watched for its end. The manager and the connection list are shared with callers under a mutex;
 * the handshakes and the refusal counters belong to the loop thread and have no lock.
 */
#include "platform/halder_loopback.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/file_util.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {
constexpr const char* kLogCategory = "BTLinkManager";
constexpr const char* kDomain = "com.orvale.svx";
constexpr const char* kSocketFolder = "pipe";
// Counted without the newline. Both sides read with this limit, so a longer PipeLoopbackIdentifier
// makes the other side drop the connection.
constexpr std::size_t kMaxIdentifierLength = 128;
constexpr auto kRetryInterval = std::chrono::milliseconds(500);
constexpr auto kRefusalReportInterval = std::chrono::seconds(60);

// An unset key, a value that is not a string and an empty string all come back as nothing, so
// callers treat them alike.
std::optional<std::string> stringSetting(const char* key) {
    const Value value = Preferences::shared().copyValue(key, kDomain);
    if (const std::string* text = value.asString(); text && !text->empty())
        return *text;
    return std::nullopt;
}

// False when the path does not fit together with its terminating zero, which the memset supplies.
// With Linux's 108-byte sun_path, 107 bytes pass and 108 are refused.
bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return true;
}

// Why `dir` would let another user reach a socket in it; nothing when it is this user's alone.
std::optional<std::string> whyNotPrivate(const std::filesystem::path& dir) {
    // stat() follows symbolic links, so it is the directory a link leads to that is judged.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return format("%s cannot be examined (errno %d)", dir.string(), errno);
    if (!S_ISDIR(st.st_mode))
        return format("%s is not a directory", dir.string());
    if (st.st_uid != ::geteuid())
        return format("%s is owned by user %u, not this daemon's", dir.string(),
                      static_cast<unsigned>(st.st_uid));
    // Any group or other bit is enough to refuse: 0700 & 077 is 0 and passes, 0750 & 077 is 050
    // and does not.
    if ((st.st_mode & 077) != 0)
        return format("%s is open to other users (mode %04o)", dir.string(),
                      static_cast<unsigned>(st.st_mode & 07777));
    return std::nullopt;
}

// Makes the directory the socket is to lie in, when it is ours to make; what is wrong otherwise.
std::optional<std::string> preparePrivateDirectory(const std::filesystem::path& dir, bool ours) {
    // With the error_code overload, a failing exists() returns false instead of throwing, so a
    // path that cannot be looked up goes on to makeDirectory() and its error is reported.
    std::error_code ec;
    // A directory someone else chose is never re-moded: it may well be the runtime directory or
    // /tmp, which others must keep using.
    if (ours || !std::filesystem::exists(dir, ec)) {
        if (auto made = Roots::makeDirectory(dir, Roots::kPrivateDirectoryMode); !made)
            return made.error().description();
    }
    // Checked even when the directory was just made, so both ways in end with the same owner and
    // mode test.
    return whyNotPrivate(dir);
}

// The other side's identifier line, as far as it has come: done, still coming, or wrong (closed,
// too long, or an error).
enum class LineState { Done, Waiting, Failed };
// Needs a non-blocking descriptor, as an empty queue must show up as EAGAIN rather than stall the
// loop. Nothing is consumed until the newline is there, so a later call sees a partial line again
// from its start.
LineState readIdentifier(int fd, std::string& identifier) {
    char buffer[kMaxIdentifierLength + 1];
    // Peeked, so that what the other side sent after its line stays for the pipe.
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_PEEK);
    if (count < 0)
        return errno == EAGAIN || errno == EINTR ? LineState::Waiting : LineState::Failed;
    if (count == 0)
        return LineState::Failed;
    const auto* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(count)));
    // The buffer holds the longest identifier plus its newline, 129 bytes. If it is full without a
    // newline, the line is too long; with fewer bytes the rest may still come.
    if (end == nullptr)
        return static_cast<std::size_t>(count) == sizeof buffer ? LineState::Failed : LineState::Waiting;
    const std::size_t length = static_cast<std::size_t>(end - buffer);
    // Takes the line and its newline, nothing after it: for "PROMPT\n" the newline is at index 6,
    // so 7 bytes are read and the identifier is the first 6.
    if (::recv(fd, buffer, length + 1, 0) != static_cast<ssize_t>(length + 1))
        return LineState::Failed;
    identifier.assign(buffer, length);
    return LineState::Done;
}
}  // namespace

std::optional<HalderLoopback::Settings> HalderLoopback::settingsFromPreferences() {
    Settings settings;
    if (auto listen = stringSetting("PipeLoopbackSocket")) {
        std::filesystem::path path(*listen);
        // A relative value such as "svx-pipe.sock" becomes "pipe/svx-pipe.sock" under the runtime
        // directory. The connect path below gets no such treatment and is used as written.
        settings.listenPath = path.is_absolute() ? path : Roots::runtimeDir() / kSocketFolder / path;
    }
    if (auto connect = stringSetting("PipeLoopbackConnect"))
        settings.connectPath = std::filesystem::path(*connect);
    if (!settings.listenPath && !settings.connectPath)
        return std::nullopt;
    settings.identifier = stringSetting("PipeLoopbackIdentifier").value_or("unknown");
    return settings;
}

HalderLoopback::HalderLoopback(Settings settings) : m_settings(std::move(settings)) {
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
    if (m_settings.listenPath)
        listen();
    // Started last, because the loop reads m_listenFd and m_wake without a lock and so needs them
    // settled first.
    m_thread = std::thread([this] { run(); });
}

// A failure here is only logged. m_listenFd then stays or returns to -1, and the object carries on
// without a listener, still connecting out if so configured.
void HalderLoopback::listen() {
    const std::filesystem::path& path = *m_settings.listenPath;
    const std::filesystem::path dir = path.parent_path();
    // A plain name lies in our own folder of the runtime directory, which we may put right.
    const bool ours = dir == Roots::runtimeDir() / kSocketFolder;
    // A name like ".." would also have our folder as its parent path, so the parent comparison
    // alone does not show that the socket lands inside it.
    if (ours && !files::isPlainPathComponent(path.filename().native())) {
        SVX_LOG_ERROR(kLogCategory, "pipe loopback will not listen on %s: not a plain file name",
                      path.c_str());
        return;
    }
    if (auto why = preparePrivateDirectory(dir, ours)) {
        SVX_LOG_ERROR(kLogCategory, "pipe loopback will not listen on %s: %s", path.c_str(), *why);
        return;
    }
    // bind() fails on a path that already exists, and the destructor leaves the socket file in
    // place, so whatever an earlier run left is removed first.
    sockaddr_un address;
    ::unlink(path.c_str());
    // The order of the chain below matters: the mode is set between bind() and listen(), and until
    // listen() nobody can connect, so no connection is made under the umask's mode.
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The socket's own mode is set too, whatever the umask gave it.
    if (m_listenFd < 0 || !fillAddress(path, address) ||
        ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(m_listenFd, 16) != 0) {
        SVX_LOG_ERROR(kLogCategory, "pipe loopback cannot listen on %s (errno %d)", path.c_str(), errno);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        // The loop and the destructor both take -1 as "no listener"; a stale number here would be
        // polled and closed a second time.
        m_listenFd = -1;
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "pipe loopback listening on %s", path.c_str());
}

HalderLoopback::~HalderLoopback() {
    // Set before the wake-up byte is written, so that the loop, roused from a poll() that may have
    // no timeout, finds the flag when it tests it again.
    m_stop = true;
    if (m_wake[1] >= 0)
        (void)!::write(m_wake[1], "x", 1);
    // Joined before anything is closed, since the loop still polls these descriptors and changes
    // both lists until it returns.
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : {m_wake[0], m_wake[1], m_listenFd})
        if (fd >= 0)
            ::close(fd);
    for (auto& connection : m_connections)
        ::close(connection.watchFd);
    // Unfinished handshakes have no pipe yet, so their sockets are closed here directly.
    for (auto& handshake : m_handshakes)
        ::close(handshake.fd);
}

// Null before attach() and once the manager is gone; otherwise the returned pointer keeps it alive
// for the caller's use. It takes m_mutex itself, so it must not be called with that lock held.
std::shared_ptr<HzqScalablePipeManager> HalderLoopback::manager() const {
    std::lock_guard lock(m_mutex);
    return m_manager.lock();
}

void HalderLoopback::attach(const std::shared_ptr<HzqScalablePipeManager>& manager) {
    std::vector<HzqScalablePipePtr> pipes;
    {
        std::lock_guard lock(m_mutex);
        m_manager = manager;
        for (const auto& connection : m_connections)
            pipes.push_back(connection.pipe);
    }
    // The calls into the manager come after the lock is released, and the powered-on state goes
    // first, before any pipe is handed over.
    manager->setState(kHzqManagerStatePoweredOn);
    for (auto& pipe : pipes)
        manager->connectPipe(pipe);
}

// Asks the kernel for the peer's credentials instead of believing anything sent. The getsockopt()
// result is tested first: if it fails, the zeroed uid would otherwise read as root.
bool HalderLoopback::peerIsTrusted(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
        (peer.uid == ::geteuid() || peer.uid == 0))
        return true;
    // Anyone who can reach the socket can repeat this: one line a minute says how many there were.
    const auto now = std::chrono::steady_clock::now();
    // The first refusal is logged at once. With others at 10, 20 and 61 seconds after it, the
    // middle two are only counted and the last logs "2 more refused".
    if (m_lastRefusalReport && now - *m_lastRefusalReport < kRefusalReportInterval) {
        ++m_refusedSinceReport;
        return false;
    }
    SVX_LOG_ERROR(
        kLogCategory,
        "pipe loopback refuses a connection of user %u (pid %d): neither this daemon's user nor root "
        "(%zu more refused since the last report)",
        static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid), m_refusedSinceReport);
    m_lastRefusalReport = now;
    m_refusedSinceReport = 0;
    return false;
}

// Takes over the descriptor: it is either closed here or kept in m_handshakes. Used for both
// directions, so a listener is checked just as a client is.
bool HalderLoopback::beginHandshake(int fd, bool outgoing) {
    if (!peerIsTrusted(fd)) {
        ::close(fd);
        return false;
    }
    const std::string line = m_settings.identifier + "\n";
    // A short send counts as a failure, as nothing here would send the rest. MSG_NOSIGNAL turns a
    // peer that has already gone into an error instead of a SIGPIPE.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return false;
    }
    // The deadline is fixed once and not moved by arriving bytes, so trickling out a line gains no
    // time.
    m_handshakes.push_back({fd, std::chrono::steady_clock::now() + kHandshakeTimeout, outgoing});
    return true;
}

void HalderLoopback::addConnection(int fd, std::string identifier, bool outgoing) {
    // The pipe's users expect the socket as a connection gives it.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    SVX_LOG_DEFAULT(kLogCategory, "pipe loopback connected to %@", identifier);
    Connection connection;
    // The descriptor itself goes to the pipe; this class watches and closes only the duplicate,
    // which stays valid for poll() whatever the pipe does with its own.
    connection.watchFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    connection.outgoing = outgoing;
    connection.pipe = std::make_shared<HzqScalablePipe>("com.orvale.svx",
                                                        std::make_shared<HzqPeer>(std::move(identifier)), fd);
    {
        // Stored before the manager is looked up, so the pipe cannot slip between the two: an
        // earlier attach() is seen by manager(), a later one finds the pipe in the list.
        std::lock_guard lock(m_mutex);
        m_connections.push_back(connection);
    }
    if (auto current = manager())
        current->connectPipe(connection.pipe);
}

// Each turn makes an outgoing attempt if one is due, rebuilds the poll set, sleeps until an event
// or the nearest deadline, then handles the listener, the handshakes and the hang-ups in that
// order.
void HalderLoopback::run() {
    Outgoing outgoing = Outgoing::Idle;
    auto nextAttempt = std::chrono::steady_clock::now();
    while (!m_stop) {
        auto now = std::chrono::steady_clock::now();
        if (m_settings.connectPath && outgoing == Outgoing::Idle && now >= nextAttempt) {
            sockaddr_un address;
            // Not blocking: a listener whose queue is full is tried again rather than waited for.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd >= 0 && fillAddress(*m_settings.connectPath, address) &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                if (beginHandshake(fd, true))
                    outgoing = Outgoing::Handshaking;
            } else if (fd >= 0) {
                ::close(fd);
            }
            // Still Idle means the connect failed or the handshake could not begin; either way the
            // next try waits half a second.
            if (outgoing == Outgoing::Idle)
                nextAttempt = now + kRetryInterval;
        }

        // Results are found by position: wake pipe, listener if there is one, handshakes,
        // connections. With a listener and two handshakes, firstHandshake is 2 and firstConnection
        // is 4.
        std::vector<pollfd> entries{{m_wake[0], POLLIN, 0}};
        if (m_listenFd >= 0)
            entries.push_back({m_listenFd, POLLIN, 0});
        const std::size_t firstHandshake = entries.size();
        std::optional<TimePoint> wakeAt;
        for (const auto& handshake : m_handshakes) {
            entries.push_back({handshake.fd, POLLIN, 0});
            wakeAt = wakeAt ? std::min(*wakeAt, handshake.deadline) : handshake.deadline;
        }
        if (m_settings.connectPath && outgoing == Outgoing::Idle)
            wakeAt = wakeAt ? std::min(*wakeAt, nextAttempt) : nextAttempt;
        const std::size_t firstConnection = entries.size();
        // A copy, so that the lock is not held during poll() and the indexes below keep matching
        // the entries while m_connections changes.
        std::vector<Connection> connections;
        {
            std::lock_guard lock(m_mutex);
            connections = m_connections;
        }
        // Only the hang-up is asked for: incoming data belongs to the pipe's users and must not
        // wake this loop. POLLHUP and POLLERR are reported unasked.
        for (const auto& connection : connections)
            entries.push_back({connection.watchFd, POLLRDHUP, 0});
        int timeout = -1;
        if (wakeAt) {
            // Rounded up, so that 0.3 ms left becomes 1 ms rather than a zero timeout that spins
            // until the deadline. A time already past gives 0, and with nothing scheduled the
            // timeout stays -1, without limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
            timeout = static_cast<int>(std::max<std::int64_t>(left, 0));
        }
        if (::poll(entries.data(), entries.size(), timeout) < 0 && errno != EINTR)
            return;
        if (entries[0].revents)
            continue;
        now = std::chrono::steady_clock::now();

        if (m_listenFd >= 0 && (entries[1].revents & POLLIN)) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0)
                beginHandshake(fd, false);
        }

        // The hand-shakes polled above; one begun just now is looked at on the next turn.
        std::vector<Handshake> waiting;
        // The bound is the number of handshakes polled, not the list's present size, since the
        // accept above may have appended one that has no entry.
        for (std::size_t i = 0; i < firstConnection - firstHandshake; ++i) {
            const Handshake handshake = m_handshakes[i];
            std::string identifier;
            LineState state = LineState::Waiting;
            if (entries[firstHandshake + i].revents)
                state = readIdentifier(handshake.fd, identifier);
            // Tested after the read, so a line that is complete by now still counts even if the
            // deadline has just passed.
            if (state == LineState::Waiting && now >= handshake.deadline)
                state = LineState::Failed;
            if (state == LineState::Waiting) {
                waiting.push_back(handshake);
                continue;
            }
            if (state == LineState::Done) {
                addConnection(handshake.fd, std::move(identifier), handshake.outgoing);
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "pipe loopback: no identifier from the other side, closing");
                ::close(handshake.fd);
            }
            if (handshake.outgoing) {
                outgoing = state == LineState::Done ? Outgoing::Connected : Outgoing::Idle;
                nextAttempt = now + kRetryInterval;
            }
        }
        // Carries over the handshake accepted in this turn, which would be lost, its socket left
        // open, when the list is replaced.
        waiting.insert(waiting.end(),
                       m_handshakes.begin() + static_cast<std::ptrdiff_t>(firstConnection - firstHandshake),
                       m_handshakes.end());
        m_handshakes = std::move(waiting);

        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (!(entries[firstConnection + i].revents & (POLLRDHUP | POLLHUP | POLLERR)))
                continue;
            SVX_LOG_DEFAULT(kLogCategory, "pipe loopback: the other side closed %@", connections[i].pipe);
            {
                std::lock_guard lock(m_mutex);
                // Matched by descriptor, which is unique while open. The entry goes before the
                // close, after which the number could be given to another socket.
                std::erase_if(m_connections,
                              [&](const Connection& c) { return c.watchFd == connections[i].watchFd; });
            }
            ::close(connections[i].watchFd);
            if (connections[i].pipe == nullptr)
                continue;
            if (auto current = manager())
                current->disconnectPipe(connections[i].pipe);
            // Gone after the exchange: straight back to the other side.
            if (connections[i].outgoing) {
                // Unlike a failed handshake, which waits out the retry interval, a finished
                // connection that ends is retried on the very next turn.
                outgoing = Outgoing::Idle;
                nextAttempt = now;
            }
        }
    }
}

}  // namespace svx::platform
