/*
 * Serves request and reply frames on a Unix socket, and holds the blocking client side that writes
 * and reads the same frames. checkIn() sets up a shared state and a listener; each accepted socket
 * becomes an UpcallPeer, which fills its frame buffer, adds a trailer to a whole frame, calls the
 * server and sends the answer. When the socket cannot take the whole reply, reading pauses until
 * the writer has finished it, so replies keep the order of their requests. Peers work on the
 * service's queue; the mutex guards the peer set and the cancelled flag, since cancel() may come
 * from another thread.
 */
#include "platform/kernel_upcall.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "platform/fd_watcher.h"
#include "platform/kernel_upcall/frame_buffer.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/qlm.h"
#include "platform/timer.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "KernelUpcall";
constexpr const char* kErrorDomain = "SVXKernelUpcallErrorDomain";
constexpr std::size_t kFrameHeaderSize = 8;

Error failure(std::string description) {
    return Error::withDescription(kErrorDomain, 1, std::move(description));
}

// Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
void put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t get32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// Lays out the 8-byte header, the message and the memory in one block, so that one send can carry
// the whole frame. A 24-byte message with 100 bytes of memory makes 132 bytes.
std::vector<std::uint8_t> encodeFrame(std::span<const std::uint8_t> message,
                                      std::span<const std::uint8_t> outOfLine,
                                      std::uint32_t announcedOutOfLine) {
    std::vector<std::uint8_t> frame(kFrameHeaderSize + message.size() + outOfLine.size());
    put32(frame.data(), static_cast<std::uint32_t>(message.size()));
    // The announced size is written as given and not checked against the memory: with 200
    // announced and 100 following, the receiver goes on waiting for the other 100.
    put32(frame.data() + 4, announcedOutOfLine);
    std::copy(message.begin(), message.end(), frame.begin() + kFrameHeaderSize);
    std::copy(outOfLine.begin(), outOfLine.end(), frame.begin() + kFrameHeaderSize + message.size());
    return frame;
}

}  // namespace

std::uint32_t KernelMessage::word(std::size_t offset) const {
    // The first test keeps the unsigned subtraction from wrapping. In 76 bytes the last readable
    // word is at 72; at 73 only 3 bytes are left and the answer is 0.
    if (offset > bytes.size() || bytes.size() - offset < 4) {
        return 0;
    }
    return get32(bytes.data() + offset);
}

void KernelMessage::setWord(std::size_t offset, std::uint32_t value) {
    if (bytes.size() < offset + 4) {
        bytes.resize(offset + 4);
    }
    put32(bytes.data() + offset, value);
}

// One accepted connection; everything but cancel() runs on the service's queue.
struct UpcallPeer : std::enable_shared_from_this<UpcallPeer> {
    // Weak, because the state owns the peers through its set; a strong pointer back would keep
    // both alive for good.
    std::weak_ptr<KernelUpcall::State> owner;
    Queue* queue = nullptr;
    qlm::UniqueFd socket;
    qlm::PeerIdentity identity;
    // Held for as long as the connection is open; close() lets it go.
    std::shared_ptr<void> admission;
    // In seconds; zero or less means that the connection has no idle timer.
    double idleTimeout = 0;
    std::shared_ptr<FdWatcher> reader;
    // Made only when a reply first fails to go out at once, so it may be null.
    std::shared_ptr<FdWatcher> writer;
    std::shared_ptr<Timer> idleTimer;
    bool closed = false;

    std::optional<detail::UpcallFrameBuffer> in;
    // Counts the messages served on this connection, from 0, and goes into the audit trailer.
    std::uint32_t sequence = 0;

    // A reply is waiting for the socket to take it: nothing more is served until it has.
    bool replying = false;
    std::vector<std::uint8_t> out;
    // How many bytes of `out` the socket has taken; a later sendReply() goes on from there.
    std::size_t sent = 0;
    bool closeAfterReply = false;

    void start(std::uint32_t largestMessage);
    void close(const char* why);
    void onReadable();
    // One read into the buffer; false when there is nothing to read now or the connection ended.
    bool readSome();
    void serve(detail::UpcallFrameBuffer::Frame frame);
    void appendTrailer(KernelMessage& delivered, bool vouched) const;
    // Sends what is left of the reply; false while the socket does not take it (or it closed).
    bool sendReply();
    void onWritable();
    void armIdleTimer();
};

// What the service's handle, its listener and its peers share. The queue, the size limit and the
// server are set before the listener exists and not changed after, so they are read without the
// mutex.
struct KernelUpcall::State : std::enable_shared_from_this<KernelUpcall::State> {
    std::string serviceName;
    // A plain pointer: the queue must outlive the service and its connections.
    Queue* queue = nullptr;
    std::uint32_t maxMessageSize = 0;
    Server server;
    std::mutex mutex;
    bool cancelled = false;
    std::shared_ptr<qlm::Listener> listener;
    // The set keeps the open peers alive; their watchers and timers hold only weak pointers.
    std::set<std::shared_ptr<UpcallPeer>> peers;

    void accepted(qlm::Listener::AcceptedSocket accepted);
    void closeAll();
};

void KernelUpcall::State::accepted(qlm::Listener::AcceptedSocket accepted) {
    auto peer = std::make_shared<UpcallPeer>();
    peer->owner = weak_from_this();
    peer->queue = queue;
    peer->socket = std::move(accepted.socket);
    peer->identity = std::move(accepted.peer);
    peer->admission = std::move(accepted.admission);
    peer->idleTimeout = accepted.idleTimeout;
    {
        std::lock_guard lock(mutex);
        // Tested under the same lock as the insertion: a peer is either in the set before cancel()
        // sets the flag, and closed by closeAll(), or turned away here, its socket going with it.
        if (cancelled) {
            return;
        }
        peers.insert(peer);
    }
    peer->start(maxMessageSize);
}

void KernelUpcall::State::closeAll() {
    std::set<std::shared_ptr<UpcallPeer>> all;
    {
        std::lock_guard lock(mutex);
        // The set is emptied first and the lock released, because close() takes the same mutex and
        // erases from the set, which would deadlock and upset the loop.
        all.swap(peers);
    }
    for (const auto& peer : all) {
        peer->close(nullptr);
    }
}

void UpcallPeer::start(std::uint32_t largestMessage) {
    std::weak_ptr<UpcallPeer> weak = weak_from_this();
    // The buffer must exist before the reader does, as onReadable() uses it without a check.
    in.emplace(largestMessage);
    armIdleTimer();
    // The peer owns its reader, so the handler holds it weakly; locking it keeps the peer alive
    // until the handler returns, even when close() takes it out of the set.
    reader = FdWatcher::create(*queue, socket.get(), FdWatcher::Event::Readable, [weak] {
        if (auto self = weak.lock()) {
            self->onReadable();
        }
    });
}

// Starts the idle time, or starts it afresh. It is called at the start and for each whole frame,
// not for each read, so a peer that sends a frame in tiny pieces does not gain time by it.
void UpcallPeer::armIdleTimer() {
    if (idleTimeout <= 0) {
        return;
    }
    if (idleTimer && idleTimer->isValid()) {
        idleTimer->setNextFire(idleTimeout);
        return;
    }
    std::weak_ptr<UpcallPeer> weak = weak_from_this();
    idleTimer = Timer::create(*queue, idleTimeout, false, [weak] {
        if (auto self = weak.lock()) {
            self->close("it sent no frame for its idle time-out");
        }
    });
}

// Ends the connection once; later calls do nothing. A null `why` marks an ordinary end, which is
// not logged.
void UpcallPeer::close(const char* why) {
    if (closed) {
        return;
    }
    closed = true;
    if (why) {
        SVX_LOG_ERROR(kLogCategory, "Closing the upcall connection of pid %d: %s", identity.pid, why);
    }
    if (reader) {
        reader->cancel();
    }
    if (writer) {
        writer->cancel();
    }
    if (idleTimer) {
        idleTimer->invalidate();
    }
    // The socket is closed after its watchers are cancelled, so that none is left on a descriptor
    // number the system may hand out again.
    socket = qlm::UniqueFd();
    admission.reset();
    if (auto state = owner.lock()) {
        std::lock_guard lock(state->mutex);
        // This may drop the last owning pointer but the caller's, so callers hold the peer through
        // a locked pointer or a copy of the set.
        state->peers.erase(shared_from_this());
    }
}

void UpcallPeer::onReadable() {
    using State = detail::UpcallFrameBuffer::State;
    // Works through the buffer until it needs bytes that are not there. The condition is tested
    // again after each frame, since serving one may close the connection or leave its reply
    // waiting.
    while (!closed && !replying) {
        switch (in->state()) {
            case State::Refused:
                // Sizes below 24 or not a multiple of 4 are refused here too. The formatted text
                // lives until close() has returned.
                close(format("a message of %u bytes (at most %u taken)", in->announcedMessageSize(),
                             in->largestMessage())
                          .c_str());
                return;
            case State::Whole:
                serve(in->take());
                break;
            case State::Incomplete:
                if (!readSome()) {
                    return;
                }
                break;
        }
        // Served, and nothing more came with it: the next frame's bytes wake the reader again, so
        // there is no read here to learn that none are there yet.
        if (in->held() == 0) {
            return;
        }
    }
}

bool UpcallPeer::readSome() {
    // Only an interrupted read goes round again; every other outcome returns. The bound keeps a
    // stream of signals from holding the queue.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::span<std::uint8_t> space = in->space();
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{space.data(), space.size()};
        msghdr header{};
        header.msg_iov = &iov;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket.get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        }
        if (n <= 0) {
            // The space is not empty here, so 0 means that the peer closed its end. Between frames
            // that is a normal goodbye; with bytes held, a frame was cut off.
            close(in->held() == 0 ? nullptr : "it closed in the middle of a frame");
            return false;
        }
        // One read never joins two senders' bytes: these credentials are those of every byte read.
        // They are the connecting process's only while it is still the one sending, with the ids it
        // connected with (one that has since dropped or changed them no longer speaks as that).
        bool fromPeer = false;
        // When no full credentials message comes with the bytes, fromPeer stays false and the
        // frame gets the minimum trailer.
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred credentials;
                // Copied out, since the control data need not be aligned for a ucred.
                std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                fromPeer = credentials.pid == identity.pid && credentials.uid == identity.uid &&
                           credentials.gid == identity.gid;
            }
        }
        in->took(static_cast<std::size_t>(n), fromPeer);
        return true;
    }
    return false;  // interrupted throughout: the reader is woken again
}

void UpcallPeer::appendTrailer(KernelMessage& delivered, bool vouched) const {
    // The trailer starts right after the message: behind 24 bytes, the minimum one ends at 32 and
    // the audit one at 76.
    const std::size_t at = delivered.bytes.size();
    if (!vouched || !identity.established) {
        delivered.setWord(at, 0);
        delivered.setWord(at + 4, kKernelUpcallMinimumTrailerSize);
        return;
    }
    delivered.bytes.resize(at + kKernelUpcallAuditTrailerSize);
    delivered.setWord(at, 0);
    delivered.setWord(at + 4, kKernelUpcallAuditTrailerSize);
    delivered.setWord(at + 8, sequence);
    delivered.setWord(at + 12, identity.uid);
    delivered.setWord(at + 16, identity.gid);
    // A copy, so that clearing a word below leaves the peer's own token as it was.
    qlm::AuditToken::Words words = identity.token.words();
    // Only the kernel sends with process id 0: here, its stand-in, known by its program. Asked of
    // the registry for every message, so that an entry withdrawn takes effect at the next one.
    if (identity.uid == 0 && qlm::EntitlementRegistry::sharedInstance().signingIdentifierForPeer(identity) ==
                                 std::optional<std::string>(kKernelUpcallSandboxSigningIdentifier)) {
        words[5] = 0;
    }
    // The 52 bytes less the offset of 20 leave room for eight words; word 5, the process id, lands
    // at trailer offset 40.
    for (std::size_t i = 0; i < words.size(); ++i) {
        delivered.setWord(at + kKernelUpcallAuditTokenTrailerOffset + 4 * i, words[i]);
    }
}

void UpcallPeer::serve(detail::UpcallFrameBuffer::Frame frame) {
    armIdleTimer();
    KernelMessage delivered;
    delivered.bytes = std::move(frame.message);
    // Replaces whatever size the sender wrote in its header, so the server can rely on this field
    // to find where the trailer begins.
    delivered.setWord(4, frame.messageSize);  // as the kernel does: the size that was sent
    appendTrailer(delivered, frame.vouched);
    ++sequence;
    delivered.outOfLine = std::move(frame.outOfLine);
    // Memory left unread, or a sender no one vouches for: the stream cannot be trusted after this.
    closeAfterReply = !delivered.outOfLine || !frame.vouched;
    std::optional<KernelMessage> reply;
    // Locking the state keeps the server function alive during the call. If the service is already
    // gone there is no reply, and the connection closes below.
    if (auto state = owner.lock()) {
        reply = state->server(delivered);
    }
    if (!reply) {
        close("its message was not answered");
        return;
    }
    std::vector<std::uint8_t> memory;
    // A reply without memory is sent as one with 0 bytes of it.
    if (reply->outOfLine) {
        memory = std::move(*reply->outOfLine);
    }
    out = encodeFrame(reply->bytes, memory, static_cast<std::uint32_t>(memory.size()));
    sent = 0;
    if (!sendReply()) {
        // sendReply() also answers false when it closed the connection, and then there is no
        // reader to pause.
        if (!closed) {
            replying = true;  // the writer carries on; the reader waits for it
            // With the reader paused, further requests stay in the socket. The idle timer runs on,
            // so a peer that does not take its reply within that time is closed.
            reader->suspend();
        }
        return;
    }
    if (closeAfterReply) {
        close(nullptr);
    }
}

bool UpcallPeer::sendReply() {
    while (sent < out.size()) {
        const ssize_t n =
            ::send(socket.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!writer) {
                std::weak_ptr<UpcallPeer> weak = weak_from_this();
                writer = FdWatcher::create(*queue, socket.get(), FdWatcher::Event::Writable, [weak] {
                    if (auto self = weak.lock()) {
                        self->onWritable();
                    }
                });
            } else {
                // The writer of an earlier blocked reply is used again; onWritable() paused it
                // when that reply was out.
                writer->resume();
            }
            return false;
        }
        if (n < 0) {
            close(nullptr);  // the peer went away before its reply
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    out.clear();
    return true;
}

void UpcallPeer::onWritable() {
    // False means that the socket is full again or the connection was closed; in the first case
    // the writer stays on for the rest.
    if (closed || !sendReply()) {
        return;
    }
    // An idle socket is nearly always writable, so the writer must rest while there is nothing to
    // send.
    writer->suspend();
    if (closeAfterReply) {
        close(nullptr);
        return;
    }
    // Cleared before onReadable(), whose loop does not run while it is set. The direct call is
    // needed because frames already in the buffer cause no new event on the socket.
    replying = false;
    reader->resume();
    onReadable();  // frames that came with the last one are served now
}

KernelUpcall::KernelUpcall(std::shared_ptr<State> state) : m_state(std::move(state)) {}

KernelUpcall::~KernelUpcall() {
    cancel();
}

Result<std::shared_ptr<KernelUpcall>> KernelUpcall::checkIn(std::string_view serviceName, Queue& queue,
                                                            std::uint32_t maxMessageSize, Server server) {
    auto state = std::make_shared<State>();
    state->serviceName = std::string(serviceName);
    state->queue = &queue;
    // A caller may ask for less than the general limit but not for more: 4096 becomes 1024.
    state->maxMessageSize = std::min(maxMessageSize, kKernelUpcallMaxMessageSize);
    state->server = std::move(server);
    // The state owns the listener and the listener owns this handler, so a strong pointer in it
    // would close a cycle.
    std::weak_ptr<State> weak = state;
    auto listener =
        qlm::Listener::createForSockets(serviceName, queue, [weak](qlm::Listener::AcceptedSocket s) {
            if (auto self = weak.lock()) {
                self->accepted(std::move(s));
            }
        });
    if (!listener) {
        return listener.error();
    }
    state->listener = std::move(*listener);
    // The constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<KernelUpcall>(new KernelUpcall(std::move(state)));
}

void KernelUpcall::setLimits(const qlm::ListenerLimits& limits) {
    std::shared_ptr<qlm::Listener> listener;
    {
        std::lock_guard lock(m_state->mutex);
        // Copied under the lock and used outside it, so the listener is not called with the mutex
        // held.
        listener = m_state->listener;
    }
    if (listener) {
        listener->setLimits(limits);
    }
}

void KernelUpcall::cancel() {
    std::shared_ptr<qlm::Listener> listener;
    {
        std::lock_guard lock(m_state->mutex);
        // A second call, such as the destructor's after an explicit cancel(), stops here.
        if (m_state->cancelled) {
            return;
        }
        m_state->cancelled = true;
        listener = m_state->listener;
    }
    if (listener) {
        listener->cancel();
    }
    // The connections are the queue's: closed there, never under a handler that is running.
    std::shared_ptr<State> state = m_state;
    if (state->queue->isCurrent()) {
        state->closeAll();
    } else {
        // The task holds the state itself, so it can still close the peers after the KernelUpcall
        // object is gone.
        state->queue->async([state] { state->closeAll(); });
    }
}

Result<qlm::UniqueFd> KernelUpcall::connect(std::string_view serviceName) {
    Result<std::filesystem::path> path = qlm::serviceSocketPath(serviceName);
    if (!path) {
        return path.error();
    }
    qlm::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return failure(format("Cannot create a socket: %s", std::strerror(errno)));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path->c_str(), path->native().size() + 1);  // length checked
    int result;
    // A signal may interrupt the blocking connect, which is then tried again; other errors end the
    // loop.
    do {
        result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return failure(format("Cannot connect to %s: %s", path->native(), std::strerror(errno)));
    }
    return fd;
}

Result<void> KernelUpcall::writeFrame(int socket, std::span<const std::uint8_t> message,
                                      std::span<const std::uint8_t> outOfLine,
                                      std::optional<std::uint32_t> announcedOutOfLine) {
    const std::vector<std::uint8_t> frame = encodeFrame(
        message, outOfLine, announcedOutOfLine.value_or(static_cast<std::uint32_t>(outOfLine.size())));
    std::size_t done = 0;
    while (done < frame.size()) {
        // The socket may take only part of the frame, so the loop sends the remainder from `done`
        // on.
        const ssize_t n = ::send(socket, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return failure(format("Cannot send: %s", std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

namespace {

// The blocking side waits in real time, whatever clock the process's queues run on.
double realMonotonicNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Fills exactly `size` bytes or fails. A size of 0 succeeds at once, even past the deadline, which
// suits a reply without memory.
Result<void> readExactly(int socket, std::uint8_t* into, std::size_t size, double deadline) {
    std::size_t done = 0;
    while (done < size) {
        const double left = deadline - realMonotonicNow();
        if (left <= 0) {
            return failure("No reply in time");
        }
        pollfd p{socket, POLLIN, 0};
        // The added millisecond makes up for the cut to whole ones: 0.25 s waits 251 ms, and
        // 0.0004 s waits 1 ms instead of spinning with 0.
        const int ready = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;  // the deadline decides
        }
        const ssize_t n = ::recv(socket, into + done, size - done, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            return failure("The connection was closed without a reply");
        }
        if (n < 0) {
            return failure(format("Cannot receive: %s", std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Result<KernelMessage> KernelUpcall::readFrame(int socket, double timeout) {
    // One deadline covers header, message and memory, so the time-out bounds the whole frame and
    // not each part.
    const double deadline = realMonotonicNow() + timeout;
    std::uint8_t header[kFrameHeaderSize];
    if (auto read = readExactly(socket, header, sizeof header, deadline); !read) {
        return read.error();
    }
    const std::uint32_t messageSize = get32(header);
    const std::uint32_t outOfLineSize = get32(header + 4);
    // Both sizes are checked before anything is allocated for them. The limit is the general 1024
    // bytes, as a client does not know the smaller one a service may have chosen.
    if (!detail::UpcallFrameBuffer::acceptableMessageSize(messageSize, kKernelUpcallMaxMessageSize) ||
        outOfLineSize > kKernelUpcallMaxOutOfLineSize) {
        return failure(
            format("A frame of a %u-byte message and %u bytes of memory", messageSize, outOfLineSize));
    }
    KernelMessage frame;
    frame.bytes.resize(messageSize);
    frame.outOfLine = std::vector<std::uint8_t>(outOfLineSize);
    if (auto read = readExactly(socket, frame.bytes.data(), messageSize, deadline); !read) {
        return read.error();
    }
    if (auto read = readExactly(socket, frame.outOfLine->data(), outOfLineSize, deadline); !read) {
        return read.error();
    }
    return frame;
}

}  // namespace svx::platform
