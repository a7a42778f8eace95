/*
 * Carries framed messages both ways over a Unix stream socket. Reading goes from the watcher
 * through onReadable, processChunk and dispatch to the event handler or a waiting reply handler.
 * Sending goes through enqueue into the outgoing queue and on to writeLocked, with a writability
 * watcher for what the socket would not take. One mutex guards the shared state, while the read
 * buffer belongs to the connection's queue. The watcher starts once a handler is set and resume()
 * was called. State::close takes effect once, fails the waiting replies and, unless cancelled,
 * leads to ConnectionInvalid.
 */
#include "platform/qlm_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/fd_watcher.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/qlm.h"
#include "platform/qlm/live_peer_table.h"
#include "platform/qlm_frame.h"
#include "platform/timer.h"

namespace svx::platform::qlm {

namespace {

constexpr const char* kLogCategory = "QLM";
// The least free room the read buffer has before each recvmsg; it may have more.
constexpr std::size_t kReadChunk = 64 * 1024;
// A wakeup ends after this many reads even if bytes are left, so a peer that keeps sending cannot
// keep the queue from its other tasks.
constexpr int kReadsPerWakeup = 16;
// Most frames gathered into one sendmsg. The array is on the stack, and the count must stay within
// the system's IOV_MAX.
constexpr std::size_t kMaxIovecs = 64;

// Takes the error as an argument, since formatting the text could change errno. The number is also
// stored under "errno", so callers can tell causes apart without reading the text.
Error systemError(const char* what, int error) {
    return Error(kQLMErrorDomain, kQLMErrorSystem,
                 {{kErrorDescriptionKey, Value(format("%s: %s", what, std::strerror(error)))},
                  {"errno", Value(error)}});
}

// Decides which error senders and waiting replies see: Cancelled when this side ended the
// connection, ConnectionInvalid for every other end.
Error closedError(bool cancelled) {
    return cancelled
               ? Error::withDescription(kQLMErrorDomain, kQLMErrorCancelled, "The connection was cancelled")
               : Error::withDescription(kQLMErrorDomain, kQLMErrorConnectionInvalid,
                                        "The connection is invalid");
}

// Writes the id into bytes 16 to 23, lowest byte first: 0x0102 puts 0x02 at 16, 0x01 at 17 and
// zeros after them. The frame must be at least 24 bytes long, and the offset must follow the frame
// header's layout.
void patchMessageID(Value::Data& frame, std::uint64_t id) {
    for (std::size_t i = 0; i < 8; ++i) {
        frame[16 + i] = static_cast<std::uint8_t>(id >> (8 * i));
    }
}

// Reads the flags first, so that the others already set on the descriptor are kept.
bool setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// There is no default label, so compilers that warn about unhandled enumerators point here when
// one is added. A value outside the enumeration gives "unknown".
const char* errorEventName(ErrorEvent event) {
    switch (event) {
        case ErrorEvent::ConnectionInvalid:
            return "ConnectionInvalid";
        case ErrorEvent::ConnectionInterrupted:
            return "ConnectionInterrupted";
        case ErrorEvent::TerminationImminent:
            return "TerminationImminent";
    }
    return "unknown";
}

struct Connection::State {
    struct OutFrame {
        Value::Data bytes;
        // Bytes the socket has already taken. Above 0, the frame's descriptors have gone as well.
        std::size_t offset = 0;
        std::vector<std::shared_ptr<const UniqueFd>> fds;  // sent with the frame's first byte
        // Counts a fixed overhead on top of the bytes, so that a flood of tiny frames reaches the
        // queue's limit too. It must give the same result when the frame is added and when it is
        // removed.
        std::size_t cost() const { return bytes.size() + kOutgoingFrameOverhead; }
    };
    struct PendingReply {
        // Kept as a plain pointer: the caller's queue must outlive the wait for the reply.
        Queue* queue;
        ReplyHandler handler;
    };

    // Guards everything but the read buffer; never held while client code runs.
    std::mutex mutex;
    // Moved out by close() under the mutex, so code that uses it holds the mutex and checks closed
    // first.
    UniqueFd socket;
    bool resumed = false;
    // Set once by close() and never cleared.
    bool closed = false;
    // Set by cancel() even if the connection is already closed, so that a ConnectionInvalid still
    // on its way is dropped.
    bool cancelled = false;
    // Closed without being cancelled, and the handler has not been told yet. It can stay set for
    // long when no handler is there or resume() has not been called.
    bool invalidToDeliver = false;
    // Sending is over but reading is not: what the peer sent before it went is still read before
    // close().
    bool writeFailed = false;
    // True while the peer is counted in LivePeerTable, so that the constructor's add is matched by
    // one remove.
    bool peerRegistered = false;
    // Shared so that a call in progress keeps its handler alive when that handler is replaced or
    // dropped meanwhile.
    std::shared_ptr<EventHandler> handler;
    std::shared_ptr<FdWatcher> reader;
    std::shared_ptr<FdWatcher> writer;
    // Follows the writer's resumed or suspended state, so that neither call is made twice in a
    // row.
    bool writerActive = false;
    // While the frames of one read are handled, sends only queue their bytes; they are written
    // together when the frames are done (replies to a burst of requests leave in one write).
    bool corked = false;
    // Corked sends past this many bytes are written at once: a handler that sends a lot while
    // corked does not fill the outgoing queue.
    static constexpr std::size_t kCorkedBytes = 16 * 1024;
    std::deque<OutFrame> outgoing;
    // Sum of cost() over outgoing. A partly sent frame counts in full until its last byte has
    // left.
    std::size_t outgoingBytes = 0;
    std::uint64_t nextMessageID = 1;
    // Requests waiting for an answer, by the message id they were sent with. There is no time-out
    // here: an entry leaves when its reply comes or the connection closes.
    std::map<std::uint64_t, PendingReply> pending;
    std::shared_ptr<Timer> stallTimer;
    // Accepted connections only (see guardAsAccepted).
    bool guarded = false;
    // Set while a guarded connection has too much waiting to be sent; see updateReadPauseLocked.
    bool readPaused = false;
    double idleTimeout = 0;
    std::shared_ptr<Timer> idleTimer;
    // Opaque token from the listener, held only so that it is let go when the connection closes.
    std::shared_ptr<void> admission;

    // Read side: touched only on the connection's queue.
    Value::Data in;
    // Bytes from inStart up to inEnd are received but not yet parsed; what lies past inEnd is free
    // room.
    std::size_t inStart = 0;
    std::size_t inEnd = 0;
    std::uint64_t streamOffset = 0;  // stream position of in[inStart]
    double lastFrameAt = 0;          // monotonic time of the last whole frame received
    // Descriptors received, by the stream position of the frame they came with.
    std::map<std::uint64_t, std::vector<UniqueFd>> descriptorsByFrame;
    // Replies of this read posted to the connection's own queue. Their handlers mostly send the
    // next request: for more than one the cork is held until they have run (a task posted behind
    // them lifts it), so a window of requests answered in one read leaves again in one write. A
    // lone reply's request leaves at once.
    std::size_t repliesPostedHere = 0;
    // Set when a read brought more than one reply for this queue: the cork then stays on until the
    // task from postUncork runs.
    bool uncorkPending = false;

    enum class Close { Cancelled, Invalid };

    static void close(Connection& c, Close kind, const std::string& why, bool violation);
    static void startReadingLocked(Connection& c);
    static void postInvalidDelivery(Connection& c);
    static void deliverInvalid(Connection& c);
    static void onReadable(Connection& c, bool drainAll);
    static bool processChunk(Connection& c, std::size_t length, std::vector<UniqueFd> fds);
    static bool dispatch(Connection& c, Frame frame, std::vector<UniqueFd> fds);
    static bool deliver(Connection& c, const Event& event);
    static void updateStallTimer(Connection& c);
    static void onStall(Connection& c);
    static void onIdleCheck(Connection& c);
    static void armIdleTimerLocked(Connection& c, double seconds);
    // Pauses or resumes reading to follow the outgoing queue of a guarded connection.
    static void updateReadPauseLocked(Connection& c);
    static void onWritable(Connection& c);
    // Writes what the socket takes; false (with errno in `error`) when the socket failed.
    static bool writeLocked(Connection& c, int& error);
    // writeLocked(), then watches for writability while bytes are left and follows back-pressure.
    static bool flushLocked(Connection& c, int& error);
    // Writes what is queued, lifting the cork or keeping it on (for the replies' handlers still
    // to run).
    static void flush(Connection& c, bool uncork);
    static void postUncork(Connection& c);
    static void failWrites(Connection& c, int error);
    static Result<void> enqueue(Connection& c, Value::Data bytes,
                                std::vector<std::shared_ptr<const UniqueFd>> fds, Queue* replyQueue,
                                ReplyHandler* handler);
};

// The table entry made here is taken back in close(), which the destructor calls as well, so it
// cannot outlive the object.
Connection::Connection(Tag, UniqueFd socket, Queue& queue, PeerIdentity peer, std::string serviceName)
    : m_queue(&queue), m_peer(std::move(peer)), m_serviceName(std::move(serviceName)), m_state(new State) {
    m_state->socket = std::move(socket);
    LivePeerTable::shared().add(m_peer);
    m_state->peerRegistered = true;
}

// Closes as cancelled, so no ConnectionInvalid is posted: weak_from_this() can no longer give a
// live object at this point. Replies still waiting get the Cancelled error on their own queues.
Connection::~Connection() {
    State::close(*this, State::Close::Cancelled, {}, false);
}

// The common last step of connect, fromSocket and createPair. It owns the socket from the start,
// so each early return closes it.
Result<std::shared_ptr<Connection>> Connection::adopt(UniqueFd socket, Queue& queue,
                                                      std::string serviceName) {
    if (!setNonBlocking(socket.get())) {
        return systemError("Cannot make the socket non-blocking", errno);
    }
    Result<PeerIdentity> peer = PeerIdentity::ofSocketPeer(socket.get());
    if (!peer) {
        return peer.error();
    }
    return std::make_shared<Connection>(Tag{}, std::move(socket), queue, std::move(*peer),
                                        std::move(serviceName));
}

// Must be called before reading starts, because onReadable refuses bytes without a sender as soon
// as guarded is set.
void Connection::guardAsAccepted(double idleTimeout, std::shared_ptr<void> admission) {
    State& s = *m_state;
    // The kernel then names the sender of every read's bytes (and never joins two senders' bytes
    // in one read). A listener's socket has it already, handed down at accept; bytes sent before
    // it was on would arrive with no sender and end the connection.
    int on = 1;
    if (::setsockopt(s.socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        SVX_LOG_ERROR(kLogCategory, "Cannot ask for the senders of pid %d's bytes: %s", m_peer.pid,
                      std::strerror(errno));
        // Called before the lock below is taken, since close() locks the same mutex.
        State::close(*this, State::Close::Invalid, "its senders cannot be checked", true);
        return;
    }
    std::lock_guard lock(s.mutex);
    s.guarded = true;
    s.admission = std::move(admission);
    s.idleTimeout = idleTimeout;
    // Starts the idle count now, so a peer that never sends a frame is closed as well. A time-out
    // of 0 means no idle check.
    s.lastFrameAt = Clock::monotonicNow();
    if (idleTimeout > 0) {
        State::armIdleTimerLocked(*this, idleTimeout);
    }
}

Result<std::shared_ptr<Connection>> Connection::connect(std::string_view serviceName, Queue& queue) {
    Result<std::filesystem::path> path = serviceSocketPath(serviceName);
    if (!path) {
        return path.error();
    }
    // Non-blocking from the start: a listener whose backlog is full refuses at once (EAGAIN)
    // instead of stalling the caller's queue.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return systemError("Cannot create a socket", errno);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The + 1 copies the terminating NUL too; serviceSocketPath has checked that the path fits.
    std::memcpy(address.sun_path, path->c_str(), path->native().size() + 1);
    int result;
    do {
        result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        int error = errno;
        // No socket file, a file nobody listens on, or a full backlog: callers see the same
        // "service unavailable" for all three, with errno telling them apart.
        if (error == ENOENT || error == ECONNREFUSED || error == EAGAIN) {
            return Error(kQLMErrorDomain, kQLMErrorServiceUnavailable,
                         {{kErrorDescriptionKey,
                           Value(format("No listener for service \"%s\"", std::string(serviceName)))},
                          {"errno", Value(error)}});
        }
        return systemError("Cannot connect to the service", error);
    }
    return adopt(std::move(fd), queue, std::string(serviceName));
}

// For a socket made elsewhere. It is owned from here on, so a refused one is closed. The service
// name stays empty.
Result<std::shared_ptr<Connection>> Connection::fromSocket(UniqueFd socket, Queue& queue) {
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
        return systemError("Not a socket", errno);
    }
    length = sizeof type;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        return systemError("Not a socket", errno);
    }
    // Framing relies on a byte stream, and descriptor passing on the Unix family, so any other
    // socket is refused.
    if (domain != AF_UNIX || type != SOCK_STREAM) {
        return Error::withDescription(kQLMErrorDomain, kQLMErrorBadDescriptor, "Not a Unix stream socket");
    }
    // Close-on-exec is the only descriptor flag, so it can be set without reading the old value
    // first.
    if (::fcntl(socket.get(), F_SETFD, FD_CLOEXEC) != 0) {
        return systemError("Cannot set close-on-exec", errno);
    }
    return adopt(std::move(socket), queue, std::string());
}

Result<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> Connection::createPair(
    Queue& firstQueue, Queue& secondQueue) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        return systemError("Cannot create a socket pair", errno);
    }
    // Both ends get an owner before anything can fail, so an error for either one closes both.
    UniqueFd first(fds[0]);
    UniqueFd second(fds[1]);
    Result<std::shared_ptr<Connection>> a = adopt(std::move(first), firstQueue, std::string());
    if (!a) {
        return a.error();
    }
    Result<std::shared_ptr<Connection>> b = adopt(std::move(second), secondQueue, std::string());
    if (!b) {
        return b.error();
    }
    return std::pair{std::move(*a), std::move(*b)};
}

void Connection::setEventHandler(EventHandler handler) {
    // Declared outside the locked block so that the old handler is destroyed after the mutex is
    // released: its captures may run client code that calls back into this connection.
    std::shared_ptr<EventHandler> previous;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled) {
            return;
        }
        previous = std::exchange(m_state->handler, std::make_shared<EventHandler>(std::move(handler)));
        if (m_state->resumed) {
            State::startReadingLocked(*this);
        }
    }
    // The connection may have closed before it had a handler; the event kept back then is sent
    // now.
    State::postInvalidDelivery(*this);
}

// Only the first call has an effect. It may come before or after setEventHandler: whichever is
// second starts the reading.
void Connection::resume() {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->resumed) {
            return;
        }
        m_state->resumed = true;
        if (m_state->handler) {
            State::startReadingLocked(*this);
        }
    }
    State::postInvalidDelivery(*this);
}

// Does nothing if the connection is closed or already being read, so both callers may use it
// freely.
void Connection::State::startReadingLocked(Connection& c) {
    State& s = *c.m_state;
    if (s.closed || s.reader) {
        return;
    }
    // The connection owns the watcher, so a strong reference in its callback would keep both alive
    // for ever.
    std::weak_ptr<Connection> weak = c.weak_from_this();
    s.reader = FdWatcher::create(*c.m_queue, s.socket.get(), FdWatcher::Event::Readable, [weak] {
        if (auto self = weak.lock()) {
            onReadable(*self, false);
        }
    });
    // Sends made before resume() may already have filled the outgoing queue past the pause limit.
    if (s.readPaused) {
        s.reader->suspend();
    }
}

bool Connection::isValid() const {
    std::lock_guard lock(m_state->mutex);
    return !m_state->closed;
}

// The handler often captures the connection itself, so dropping it here also breaks that cycle.
// After this no further event starts; one already running goes on to its end.
void Connection::cancel() {
    std::shared_ptr<Connection> self = weak_from_this().lock();  // the handler may hold the last reference
    std::shared_ptr<EventHandler> handler;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->cancelled = true;
        // Taken out under the lock but destroyed only at the end, once the connection is closed
        // and no lock is held.
        handler = std::move(m_state->handler);
    }
    State::close(*this, State::Close::Cancelled, {}, false);
    handler.reset();
}

// Everything is moved into locals under the lock and taken apart after it, so no client code,
// timer or watcher is called with the mutex held. The closed flag lets only the first caller
// through; later ones return with their reason unused. With violation set the reason is logged as
// an error, otherwise only for debugging, and not at all when empty.
void Connection::State::close(Connection& c, Close kind, const std::string& why, bool violation) {
    State& s = *c.m_state;
    std::shared_ptr<FdWatcher> reader;
    std::shared_ptr<FdWatcher> writer;
    std::shared_ptr<Timer> stallTimer;
    std::shared_ptr<Timer> idleTimer;
    std::shared_ptr<void> admission;
    std::map<std::uint64_t, PendingReply> pending;
    std::deque<OutFrame> outgoing;
    UniqueFd socket;
    bool cancelled;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed) {
            return;
        }
        if (s.corked && !s.writeFailed) {
            // What a handler sent before it closed would have been written at once uncorked.
            int ignored = 0;
            (void)writeLocked(c, ignored);
        }
        s.closed = true;
        reader = std::move(s.reader);
        writer = std::move(s.writer);
        stallTimer = std::move(s.stallTimer);
        idleTimer = std::move(s.idleTimer);
        admission = std::move(s.admission);
        pending = std::move(s.pending);
        outgoing = std::move(s.outgoing);
        s.outgoingBytes = 0;
        socket = std::move(s.socket);
        cancelled = s.cancelled || kind == Close::Cancelled;
        s.invalidToDeliver = !cancelled;
    }
    if (violation) {
        SVX_LOG_ERROR(kLogCategory, "Closing connection with pid %d (%s): %s", c.m_peer.pid,
                      c.m_peer.executablePath, why);
    } else if (!why.empty()) {
        SVX_LOG_DEBUG(kLogCategory, "Connection with pid %d closed: %s", c.m_peer.pid, why);
    }
    // Watchers are cancelled before the socket is closed, because the kernel may give the same
    // descriptor number to the next file opened.
    if (reader) {
        reader->cancel();
    }
    if (writer) {
        writer->cancel();
    }
    if (stallTimer) {
        stallTimer->invalidate();
    }
    if (idleTimer) {
        idleTimer->invalidate();
    }
    socket.reset();
    admission.reset();
    if (s.peerRegistered) {
        s.peerRegistered = false;
        LivePeerTable::shared().remove(c.m_peer);
    }
    // Each waiting request is answered with the error on its own queue, so a handler never runs
    // inside the call that closed the connection.
    Error error = closedError(cancelled);
    for (auto& [id, reply] : pending) {
        reply.queue->async([handler = std::move(reply.handler), error] { handler(error); });
    }
    if (!cancelled) {
        postInvalidDelivery(c);
    }
}

// Called by close(), setEventHandler() and resume(), as any of them may bring the last missing
// condition. More than one task may be posted; deliverInvalid lets one of them through.
void Connection::State::postInvalidDelivery(Connection& c) {
    {
        std::lock_guard lock(c.m_state->mutex);
        if (!c.m_state->invalidToDeliver || !c.m_state->resumed || !c.m_state->handler) {
            return;
        }
    }
    std::weak_ptr<Connection> weak = c.weak_from_this();
    c.m_queue->async([weak] {
        if (auto self = weak.lock()) {
            deliverInvalid(*self);
        }
    });
}

void Connection::State::deliverInvalid(Connection& c) {
    std::shared_ptr<EventHandler> handler;
    {
        std::lock_guard lock(c.m_state->mutex);
        // Checked again because the state may have changed while the task waited: cancelled, or
        // already delivered by an earlier task.
        if (!c.m_state->invalidToDeliver || c.m_state->cancelled || !c.m_state->resumed ||
            !c.m_state->handler) {
            return;
        }
        c.m_state->invalidToDeliver = false;
        // Nothing follows ConnectionInvalid: let go of the handler (and whatever it holds).
        handler = std::move(c.m_state->handler);
    }
    if (*handler) {
        (*handler)(Event(ErrorEvent::ConnectionInvalid));
    }
}

// ---- reading ---------------------------------------------------------------------------------

void Connection::State::onReadable(Connection& c, bool drainAll) {
    State& s = *c.m_state;
    // However the reads end, a cork held for the replies' handlers is lifted behind them.
    struct LiftHeldCork {
        Connection& c;
        ~LiftHeldCork() {
            if (c.m_state->uncorkPending) {
                postUncork(c);
            }
        }
    } liftHeldCork{c};
    std::size_t drained = 0;
    for (int round = 0; drainAll || round < kReadsPerWakeup; ++round) {
        // Unparsed bytes move to the front before the buffer is resized. With 65536 bytes
        // allocated and the unparsed ones at 60000 to 60010, only 5526 are free: the 10 bytes move
        // to 0 and the size becomes 65546.
        if (s.in.size() - s.inEnd < kReadChunk) {
            if (s.inStart > 0) {
                std::copy(s.in.begin() + s.inStart, s.in.begin() + s.inEnd, s.in.begin());
                s.inEnd -= s.inStart;
                s.inStart = 0;
            }
            s.in.resize(s.inEnd + kReadChunk);
        }
        // Room for the sender's credentials and the largest set of descriptors together. The
        // alignment is needed because the space is read as cmsghdr.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
        iovec iov{s.in.data() + s.inEnd, s.in.size() - s.inEnd};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n;
        int error = 0;
        {
            // Held across the call so that close() on another thread cannot take the socket away
            // during the read. MSG_DONTWAIT keeps that time short.
            std::lock_guard lock(s.mutex);
            if (s.closed || (s.readPaused && !drainAll)) {
                return;
            }
            n = ::recvmsg(s.socket.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
            // Saved at once, since later calls may overwrite errno.
            error = errno;
        }
        std::vector<UniqueFd> fds;
        std::optional<pid_t> sender;
        if (n >= 0) {
            for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
                if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_CREDENTIALS &&
                    cmsg->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                    ucred cred;
                    // Copied out because the data after a control header need not be aligned for
                    // the type.
                    std::memcpy(&cred, CMSG_DATA(cmsg), sizeof cred);
                    sender = cred.pid;
                }
                if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_RIGHTS) {
                    std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    const unsigned char* data = CMSG_DATA(cmsg);
                    for (std::size_t i = 0; i < count; ++i) {
                        int fd;
                        std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
                        // Owned from here on, so whichever way this round ends, unused descriptors
                        // are closed.
                        fds.emplace_back(fd);
                    }
                }
            }
        }
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            return;
        }
        if (n < 0 && error == EINTR) {
            continue;
        }
        std::size_t buffered = s.inEnd - s.inStart;
        // A reset means that the peer closed with some of our bytes unread; for the reader it is
        // an end like any other.
        if (n == 0 || (n < 0 && error == ECONNRESET)) {
            if (buffered > 0) {
                // Stays 0 in the message when not even the whole header has arrived, or when it
                // does not parse.
                std::size_t announced = 0;
                if (buffered >= kFrameHeaderSize) {
                    if (auto header = parseFrameHeader({s.in.data() + s.inStart, buffered})) {
                        announced = header->frameSize();
                    }
                }
                close(c, Close::Invalid,
                      format("peer closed the connection in the middle of a frame (%zu of %zu bytes)",
                             buffered, announced),
                      true);
            } else {
                close(c, Close::Invalid, "closed by the peer", false);
            }
            return;
        }
        if (n < 0) {
            close(c, Close::Invalid, format("read failed: %s", std::strerror(error)), true);
            return;
        }
        // The connection was accepted on the strength of the peer's identity, so bytes from
        // another process, such as a forked child that inherited the socket, end it. A pid of 0
        // means the kernel cannot name the sender in this process's pid namespace.
        if (s.guarded && (!sender || *sender <= 0 || *sender != c.m_peer.pid)) {
            close(c, Close::Invalid,
                  sender ? format("bytes sent by pid %d, not by the process that connected", *sender)
                         : std::string("bytes without their sender"),
                  true);
            return;
        }
        // A read that did not fill the buffer took all there was, unless descriptors ended it
        // early; asking again would only hear EAGAIN. The watcher, armed again after this, reports any rest.
        const bool tookAll = static_cast<std::size_t>(n) < iov.iov_len && fds.empty();
        {
            std::lock_guard lock(s.mutex);
            s.corked = true;
        }
        const bool handled = processChunk(c, static_cast<std::size_t>(n), std::move(fds));
        // Counts this read's replies and starts again from 0 for the next. From two on the cork is
        // held, and it stays held through later rounds of this wakeup.
        if (std::exchange(s.repliesPostedHere, 0) > 1) {
            s.uncorkPending = true;
        }
        // Also needed when the cork stays on: what the frames' handlers have queued so far leaves
        // now.
        flush(c, !s.uncorkPending);
        if (!handled) {
            return;
        }
        if (tookAll && !drainAll) {
            return;
        }
        drained += static_cast<std::size_t>(n);
        // A peer that still sends after our writes failed cannot keep this loop going for ever.
        if (drainAll && drained > 2 * kMaxMessageSize) {
            return;
        }
    }
}

// Adds the bytes just read to the unparsed ones and handles each whole frame; an incomplete one
// stays for the next read. It returns false once the connection is closed, and then the caller
// must stop reading.
bool Connection::State::processChunk(Connection& c, std::size_t length, std::vector<UniqueFd> fds) {
    State& s = *c.m_state;
    // Stream position of the first new byte, worked out before inEnd moves.
    const std::uint64_t chunkStart = s.streamOffset + (s.inEnd - s.inStart);
    s.inEnd += length;

    if (!fds.empty()) {
        // A sender attaches descriptors to the first byte of their frame and the kernel ends a
        // read right after the bytes that carried them: they belong to the last frame that
        // starts inside this chunk.
        std::optional<std::uint64_t> owner;
        std::size_t pos = s.inStart;
        std::uint64_t streamPos = s.streamOffset;
        while (pos < s.inEnd) {
            // With 30 bytes of a 100-byte frame buffered at position 500, the chunk starts at 530.
            // The frame at 500 began earlier and is passed over, while the next, at 600, becomes
            // the owner. A header that is only partly there counts too, because its first byte has
            // come.
            if (streamPos >= chunkStart) {
                owner = streamPos;
            }
            if (s.inEnd - pos < kFrameHeaderSize) {
                break;
            }
            Result<FrameHeader> header = parseFrameHeader({s.in.data() + pos, s.inEnd - pos});
            if (!header) {
                break;  // reported below
            }
            pos += header->frameSize();
            streamPos += header->frameSize();
        }
        // Without an owner, the chunk lies wholly inside an older frame; the descriptors are
        // closed when fds goes out of scope.
        if (owner) {
            auto& slot = s.descriptorsByFrame[*owner];
            for (UniqueFd& fd : fds) {
                slot.push_back(std::move(fd));
            }
        } else {
            SVX_LOG_DEBUG(kLogCategory, "Closing %zu descriptors from pid %d sent without a frame",
                          fds.size(), c.m_peer.pid);
        }
    }

    while (s.inEnd - s.inStart >= kFrameHeaderSize) {
        std::span<const std::uint8_t> available(s.in.data() + s.inStart, s.inEnd - s.inStart);
        Result<FrameHeader> header = parseFrameHeader(available);
        if (!header) {
            // Once a header cannot be read, there is no telling where the next frame starts, so
            // the connection cannot go on.
            close(c, Close::Invalid, header.error().localizedDescription(), true);
            return false;
        }
        std::size_t size = header->frameSize();
        if (available.size() < size) {
            break;
        }
        Result<Frame> frame = parseFrame(available.first(size));
        if (!frame) {
            close(c, Close::Invalid, frame.error().localizedDescription(), true);
            return false;
        }
        std::vector<UniqueFd> frameFds;
        // Looked up before streamOffset moves on, since the position of the frame's first byte is
        // the key.
        if (auto it = s.descriptorsByFrame.find(s.streamOffset); it != s.descriptorsByFrame.end()) {
            frameFds = std::move(it->second);
            s.descriptorsByFrame.erase(it);
        }
        // Too few cannot be mended, because the message's keys would have no descriptors behind
        // them. Too many are harmless, and the surplus is closed by the resize below.
        if (frameFds.size() < header->descriptorCount) {
            close(c, Close::Invalid,
                  format("frame announces %u descriptors but brought %zu", header->descriptorCount,
                         frameFds.size()),
                  true);
            return false;
        }
        if (frameFds.size() > header->descriptorCount) {
            SVX_LOG_DEBUG(kLogCategory, "Closing %zu extra descriptors from pid %d",
                          frameFds.size() - header->descriptorCount, c.m_peer.pid);
            frameFds.resize(header->descriptorCount);
        }
        // The frame is counted as consumed before its handler runs, so the positions are right
        // even if the handler closes the connection.
        s.inStart += size;
        s.streamOffset += size;
        if (s.idleTimeout > 0) {
            s.lastFrameAt = Clock::monotonicNow();
        }
        // The handler may have closed or cancelled the connection; the frames behind this one are
        // then not delivered.
        if (!dispatch(c, std::move(*frame), std::move(frameFds))) {
            return false;
        }
    }
    if (s.inStart == s.inEnd) {
        s.inStart = s.inEnd = 0;
        // Above 128 KiB the memory is given back. clear() would keep the capacity, so the buffer
        // is swapped with an empty one.
        if (s.in.capacity() > 2 * kReadChunk) {
            Value::Data().swap(s.in);  // a large frame passed: do not keep its buffer
        }
    }
    updateStallTimer(c);
    return true;
}

// Sorts one whole frame: a control frame becomes TerminationImminent, a reply goes to the handler
// that waits for it, and the rest goes to the event handler. A false result tells processChunk to
// stop.
bool Connection::State::dispatch(Connection& c, Frame frame, std::vector<UniqueFd> fds) {
    if (frame.header.isControl()) {
        return deliver(c, Event(ErrorEvent::TerminationImminent));
    }
    Message message(std::move(frame.body));
    for (std::size_t slot = 0; slot < frame.descriptorKeys.size(); ++slot) {
        // If a key appears twice, the later descriptor replaces the earlier one.
        message.m_descriptors.insert_or_assign(std::move(frame.descriptorKeys[slot]),
                                               std::make_shared<const UniqueFd>(std::move(fds[slot])));
    }
    message.m_messageID = frame.header.messageID;
    message.m_replyToID = frame.header.replyToID;
    message.m_wantsReply = (frame.header.flags & kFrameFlagWantsReply) != 0;

    if (message.isReply()) {
        std::optional<PendingReply> awaiting;
        {
            std::lock_guard lock(c.m_state->mutex);
            if (c.m_state->closed) {
                return false;
            }
            if (auto it = c.m_state->pending.find(message.m_replyToID); it != c.m_state->pending.end()) {
                awaiting = std::move(it->second);
                // Erased together with the lookup, so one request gets at most one answer; a
                // second reply with the same id ends in the log line below.
                c.m_state->pending.erase(it);
            }
        }
        if (!awaiting) {
            SVX_LOG_INFO(kLogCategory, "Dropping a reply from pid %d to unknown request %llu", c.m_peer.pid,
                         message.m_replyToID);
            return true;
        }
        // Only replies for the connection's own queue count, because the task that lifts the cork
        // is ordered behind those alone.
        c.m_state->repliesPostedHere += awaiting->queue == c.m_queue ? 1 : 0;
        awaiting->queue->async([handler = std::move(awaiting->handler),
                                message = std::move(message)]() mutable { handler(std::move(message)); });
        return true;
    }
    return deliver(c, Event(std::move(message)));
}

bool Connection::State::deliver(Connection& c, const Event& event) {
    std::shared_ptr<EventHandler> handler;
    {
        std::lock_guard lock(c.m_state->mutex);
        if (c.m_state->closed || c.m_state->cancelled) {
            return false;
        }
        // Copied under the lock and called without it, so the handler may send, replace itself or
        // cancel the connection.
        handler = c.m_state->handler;
    }
    if (handler && *handler) {
        (*handler)(event);
    }
    std::lock_guard lock(c.m_state->mutex);
    return !c.m_state->closed;
}

// Runs after each chunk. Leftover bytes mean an unfinished frame, whose deadline moves with every
// chunk that arrives, so a slow peer is fine as long as it keeps sending. Once nothing is left
// over, the timer goes.
void Connection::State::updateStallTimer(Connection& c) {
    State& s = *c.m_state;
    std::lock_guard lock(s.mutex);
    if (s.closed) {
        return;
    }
    if (s.inEnd == s.inStart) {
        if (s.stallTimer) {
            s.stallTimer->invalidate();
            s.stallTimer.reset();
        }
        return;
    }
    if (s.stallTimer && s.stallTimer->isValid()) {
        s.stallTimer->setNextFire(kFrameStallTimeout);
        return;
    }
    std::weak_ptr<Connection> weak = c.weak_from_this();
    s.stallTimer = Timer::create(*c.m_queue, kFrameStallTimeout, false, [weak] {
        if (auto self = weak.lock()) {
            onStall(*self);
        }
    });
}

void Connection::State::onStall(Connection& c) {
    State& s = *c.m_state;
    std::size_t buffered = s.inEnd - s.inStart;
    // The frame was completed after all, so there is nothing to complain about.
    if (buffered == 0) {
        return;
    }
    close(c, Close::Invalid,
          format("peer stopped in the middle of a frame (%zu bytes buffered) for %.0f seconds", buffered,
                 kFrameStallTimeout),
          true);
}

void Connection::State::armIdleTimerLocked(Connection& c, double seconds) {
    std::weak_ptr<Connection> weak = c.weak_from_this();
    c.m_state->idleTimer = Timer::create(*c.m_queue, seconds, false, [weak] {
        if (auto self = weak.lock()) {
            onIdleCheck(*self);
        }
    });
}

// The timer is not touched for each frame; it fires, looks at lastFrameAt and is set again for the
// rest. With a time-out of 60, a last frame at 100 and a check at 130, it waits another 30 and
// looks again at 160. Only whole frames count as activity.
void Connection::State::onIdleCheck(Connection& c) {
    State& s = *c.m_state;
    double idle = Clock::monotonicNow() - s.lastFrameAt;
    if (idle < s.idleTimeout) {
        // A frame came meanwhile: look again when the quiet since then would reach the time-out.
        std::lock_guard lock(s.mutex);
        if (!s.closed) {
            armIdleTimerLocked(c, s.idleTimeout - idle);
        }
        return;
    }
    SVX_LOG_INFO(kLogCategory, "Closing connection with pid %d (%s): no frame for %.0f seconds", c.m_peer.pid,
                 c.m_peer.executablePath, s.idleTimeout);
    close(c, Close::Invalid, "idle", false);
}

// ---- writing ---------------------------------------------------------------------------------

Result<void> Connection::send(Message message) {
    std::vector<std::shared_ptr<const UniqueFd>> fds;
    std::vector<std::string> keys;
    // keys and fds are filled in the same order, because the receiver pairs them by position.
    for (const auto& [key, fd] : message.m_descriptors) {
        keys.push_back(key);
        fds.push_back(fd);
    }
    FrameHeader header;
    header.messageID = 1;  // the real id is set once queued
    if (message.isReply()) {
        header.flags = kFrameFlagReply;
        header.replyToID = message.m_replyToID;
    }
    Result<Value::Data> bytes = encodeFrame(header, std::move(message.m_body), keys);
    if (!bytes) {
        return bytes.error();
    }
    // Success means queued, not received. A write that fails later shows up as the connection
    // closing.
    return State::enqueue(*this, std::move(*bytes), std::move(fds), nullptr, nullptr);
}

// The handler runs on replyQueue in each case, failures found right here included, and never
// inside this call. Once the request is queued, it gets either the reply or the error that close()
// hands out.
void Connection::sendWithReply(Message message, Queue& replyQueue, ReplyHandler handler) {
    auto fail = [&](Error error) {
        replyQueue.async([handler = std::move(handler), error] { handler(error); });
    };
    if (message.isReply()) {
        fail(Error::withDescription(kQLMErrorDomain, kQLMErrorInvalidMessage,
                                    "A reply cannot wait for a reply"));
        return;
    }
    std::vector<std::shared_ptr<const UniqueFd>> fds;
    std::vector<std::string> keys;
    for (const auto& [key, fd] : message.m_descriptors) {
        keys.push_back(key);
        fds.push_back(fd);
    }
    FrameHeader header;
    header.flags = kFrameFlagWantsReply;
    header.messageID = 1;
    Result<Value::Data> bytes = encodeFrame(header, std::move(message.m_body), keys);
    if (!bytes) {
        fail(bytes.error());
        return;
    }
    Result<void> queued = State::enqueue(*this, std::move(*bytes), std::move(fds), &replyQueue, &handler);
    // enqueue() takes the handler only when it queues the frame. After a refusal it is still here
    // and must hear of the error, while one already taken must not be called twice.
    if (!queued && handler) {
        fail(queued.error());
    }
}

Result<void> Connection::sendTerminationImminent() {
    return State::enqueue(*this, encodeTerminationImminentFrame(), {}, nullptr, nullptr);
}

// The one way into the outgoing queue. Taking the id, noting the waiting reply and adding the
// frame happen under one lock, so frames leave in the order of their ids and a reply cannot arrive
// before its entry exists.
Result<void> Connection::State::enqueue(Connection& c, Value::Data bytes,
                                        std::vector<std::shared_ptr<const UniqueFd>> fds, Queue* replyQueue,
                                        ReplyHandler* handler) {
    State& s = *c.m_state;
    int error = 0;
    bool failed = false;
    std::size_t queued = 0;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed || s.writeFailed) {
            return closedError(s.cancelled);
        }
        // The new frame is counted with its overhead before it is added, so the queue never goes
        // past the limit.
        if (s.outgoingBytes + bytes.size() + kOutgoingFrameOverhead > kMaxOutgoingBytes) {
            queued = s.outgoingBytes;
        } else {
            std::uint64_t id = s.nextMessageID++;
            // A control frame is just a header and carries no message id, so its bytes are left as
            // they are, though a number is used up.
            bool isControl = bytes.size() == kFrameHeaderSize;
            if (!isControl) {
                patchMessageID(bytes, id);
            }
            if (replyQueue != nullptr) {
                s.pending.emplace(id, PendingReply{replyQueue, std::move(*handler)});
            }
            s.outgoing.push_back(OutFrame{std::move(bytes), 0, std::move(fds)});
            s.outgoingBytes += s.outgoing.back().cost();
            if (s.corked && s.outgoingBytes <= kCorkedBytes) {
                // Nothing is written now, but the queue has grown, so a guarded connection may
                // have to stop reading.
                updateReadPauseLocked(c);
            } else {
                failed = !flushLocked(c, error);
            }
        }
    }
    // Done after the lock is released, because close() takes the same mutex. The same goes for
    // failWrites below.
    if (queued > 0) {
        close(c, Close::Invalid, format("outgoing queue of %zu bytes is full", queued), true);
        return Error::withDescription(kQLMErrorDomain, kQLMErrorConnectionInvalid,
                                      "The peer does not read: outgoing queue full");
    }
    if (failed) {
        failWrites(c, error);
    }
    return {};
}

// Called after each read's frames and by the task from postUncork. Lifting the cork and writing
// share one lock, so a send from another thread either is written here or finds the cork off.
void Connection::State::flush(Connection& c, bool uncork) {
    State& s = *c.m_state;
    int error = 0;
    bool failed = false;
    {
        std::lock_guard lock(s.mutex);
        if (uncork) {
            s.corked = false;
        }
        if (s.closed || s.writeFailed || s.outgoing.empty()) {
            return;
        }
        failed = !flushLocked(c, error);
    }
    if (failed) {
        failWrites(c, error);
    }
}

// Posted behind the reply handlers already waiting on the same queue, so their sends are collected
// first and then written together.
void Connection::State::postUncork(Connection& c) {
    c.m_state->uncorkPending = false;
    std::weak_ptr<Connection> weak = c.weak_from_this();
    c.m_queue->async([weak] {
        if (auto self = weak.lock()) {
            flush(*self, true);
        }
    });
}

// Loops until the queue is empty or the socket takes no more; a full socket is not a failure, and
// the rest stays queued. The caller holds the mutex and decides what happens with the rest.
bool Connection::State::writeLocked(Connection& c, int& error) {
    State& s = *c.m_state;
    while (!s.outgoing.empty()) {
        iovec iov[kMaxIovecs];
        std::size_t iovCount = 0;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
        msghdr msg{};
        OutFrame& front = s.outgoing.front();
        if (front.offset == 0 && !front.fds.empty()) {
            // Descriptors go with their frame's first byte, in a write of that frame alone, so
            // that the reader can tell which frame they belong to.
            iov[iovCount++] = {front.bytes.data(), front.bytes.size()};
            msg.msg_control = control;
            // The buffer has room for kMaxDescriptors, so a frame must not carry more than that.
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * front.fds.size());
            cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int) * front.fds.size());
            for (std::size_t i = 0; i < front.fds.size(); ++i) {
                int fd = front.fds[i]->get();
                std::memcpy(CMSG_DATA(cmsg) + i * sizeof(int), &fd, sizeof(int));
            }
        } else {
            for (OutFrame& frame : s.outgoing) {
                // A frame that still has descriptors to send ends the batch, and the next round
                // sends it alone.
                if (iovCount == kMaxIovecs || (iovCount > 0 && frame.offset == 0 && !frame.fds.empty())) {
                    break;
                }
                iov[iovCount++] = {frame.bytes.data() + frame.offset, frame.bytes.size() - frame.offset};
            }
        }
        msg.msg_iov = iov;
        msg.msg_iovlen = iovCount;
        ssize_t n = ::sendmsg(s.socket.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            error = errno;
            return false;
        }
        std::size_t sent = static_cast<std::size_t>(n);
        // Done even if only part of the frame was taken: the descriptors went with the first byte,
        // and offset is above 0 from now on, so they are not sent twice.
        front.fds.clear();  // the kernel holds them now
        // Shares the count out over the frames from the front. If 120 bytes of frames of 100 and
        // 50 were sent, the first is removed and the second stays with offset 20.
        while (sent > 0) {
            OutFrame& frame = s.outgoing.front();
            std::size_t take = std::min(sent, frame.bytes.size() - frame.offset);
            frame.offset += take;
            sent -= take;
            if (frame.offset == frame.bytes.size()) {
                s.outgoingBytes -= frame.cost();
                s.outgoing.pop_front();
            }
        }
    }
    return true;
}

bool Connection::State::flushLocked(Connection& c, int& error) {
    State& s = *c.m_state;
    if (!writeLocked(c, error)) {
        return false;
    }
    updateReadPauseLocked(c);
    // The watcher is made only when the socket first refuses bytes, and suspended once the queue
    // is empty: a socket with room is writable all the time and would keep waking the queue.
    bool wantWritable = !s.outgoing.empty();
    if (wantWritable && !s.writer) {
        std::weak_ptr<Connection> weak = c.weak_from_this();
        s.writer = FdWatcher::create(*c.m_queue, s.socket.get(), FdWatcher::Event::Writable, [weak] {
            if (auto self = weak.lock()) {
                onWritable(*self);
            }
        });
        s.writerActive = true;
    } else if (s.writer && wantWritable != s.writerActive) {
        s.writerActive = wantWritable;
        wantWritable ? s.writer->resume() : s.writer->suspend();
    }
    return true;
}

// Keeps a peer that sends requests but does not read the answers from filling our memory. It
// applies to guarded connections only.
void Connection::State::updateReadPauseLocked(Connection& c) {
    State& s = *c.m_state;
    if (!s.guarded) {
        return;
    }
    // Two thresholds stop it from flipping with every frame. If the limit were 100, reading would
    // pause at 101 and go on only at 50 or less.
    bool pause = s.readPaused ? s.outgoingBytes > kReadPauseOutgoingBytes / 2
                              : s.outgoingBytes > kReadPauseOutgoingBytes;
    if (pause == s.readPaused) {
        return;
    }
    s.readPaused = pause;
    if (pause) {
        SVX_LOG_DEBUG(kLogCategory, "Not reading pid %d until it reads its replies (%zu bytes queued)",
                      c.m_peer.pid, s.outgoingBytes);
    }
    // Without a reader yet, the flag alone is kept, and startReadingLocked acts on it.
    if (s.reader) {
        pause ? s.reader->suspend() : s.reader->resume();
    }
}

// The socket has room again. The state is checked because the connection may have been closed, or
// its writes may have failed, before this task ran.
void Connection::State::onWritable(Connection& c) {
    int error = 0;
    bool failed;
    {
        std::lock_guard lock(c.m_state->mutex);
        if (c.m_state->closed || c.m_state->writeFailed) {
            return;
        }
        failed = !flushLocked(c, error);
    }
    if (failed) {
        failWrites(c, error);
    }
}

// Drops what is unsent but does not fail the waiting requests yet, since their replies may already
// lie in the socket. Those left over get their error from close(). A second call finds writeFailed
// set and returns.
void Connection::State::failWrites(Connection& c, int error) {
    State& s = *c.m_state;
    bool reading;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed || s.writeFailed) {
            return;
        }
        s.writeFailed = true;
        s.outgoing.clear();
        s.outgoingBytes = 0;
        s.readPaused = false;  // what the peer sent before it went is still to be read
        if (s.writer) {
            s.writer->suspend();
            s.writerActive = false;
        }
        reading = s.reader != nullptr;
    }
    std::string why = format("write failed: %s", std::strerror(error));
    // With no handler set or no resume() yet, there is nobody to read for, so the connection
    // closes at once.
    if (!reading) {
        close(c, Close::Invalid, why, false);
        return;
    }
    // The peer is gone, but what it sent before going (a reply, say) is still to be read.
    std::weak_ptr<Connection> weak = c.weak_from_this();
    // Posted because the failure may come from a send on another thread, or from inside a frame's
    // handler, while the read buffer may be touched only on the connection's queue and by one read
    // at a time.
    c.m_queue->async([weak, why] {
        if (auto self = weak.lock()) {
            onReadable(*self, true);
            // Has no effect if the drain has already met the end of the stream and closed the
            // connection.
            close(*self, Close::Invalid, why, false);
        }
    });
}

}  // namespace svx::platform::qlm
