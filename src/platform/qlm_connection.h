// One end of a connection of the inter-process message service.
//
// Life of a connection: made by Connection::connect(), by a Listener on accept, or as a pair for
// tests; nothing is read until the owner has set an event handler and called resume(). Events
// (messages and error events) then arrive on the connection's queue, which must be serial and
// outlive the connection; the socket is read on that queue too, so replies also wait for resume().
// Sends may come from any thread: they never block, the bytes wait in an outgoing queue until the
// socket takes them. ConnectionInterrupted is never sent today: a Unix socket does not come back.
//
// The connection ends with ConnectionInvalid, delivered once, when the peer closes, when a frame
// breaks the protocol (logged under "QLM" with what was wrong) or when the outgoing queue would
// pass kMaxOutgoingBytes; the event handler is released right after it. cancel() ends it from this
// side without any event. Either way every reply still awaited is answered with an error.
//
// A connection a Listener accepted also guards the service against its peer: it stops reading
// while more than kReadPauseOutgoingBytes wait to be sent to the peer (so a peer that does not
// read its replies cannot make this process queue them without end) and reads again once half of
// that is sent; it ends when the peer has sent no frame for the listener's idle time-out; and it
// ends when bytes arrive that the kernel says another process sent (the identity is the connecting
// process's, so a socket handed to a child or kept across an exec carries no one's rights).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/error.h"
#include "platform/qlm_message.h"
#include "platform/qlm_peer_identity.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"

namespace svx::platform::qlm {

// Bytes a connection queues for a peer that does not read before it gives the connection up,
// counting each queued frame's bookkeeping (kOutgoingFrameOverhead) beside its bytes.
inline constexpr std::size_t kMaxOutgoingBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kOutgoingFrameOverhead = 128;
// Queued bytes (counted as above) past which an accepted connection stops reading its peer.
inline constexpr std::size_t kReadPauseOutgoingBytes = 1024 * 1024;
// Seconds a peer may leave a frame half sent before the connection is closed.
inline constexpr double kFrameStallTimeout = 30.0;

enum class ErrorEvent {
    ConnectionInvalid,      // closed for good: the peer went away or broke the protocol
    ConnectionInterrupted,  // reserved: a service that went away and may come back
    TerminationImminent,    // the peer announced that its process is shutting down
};
const char* errorEventName(ErrorEvent event);

using Event = std::variant<Message, ErrorEvent>;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    using EventHandler = std::function<void(const Event&)>;
    // Called exactly once, on the reply queue: with the reply, or with an error in kQLMErrorDomain
    // (kQLMErrorConnectionInvalid, kQLMErrorCancelled, or why the request could not be sent).
    using ReplyHandler = std::function<void(Result<Message>)>;

    // Connects to the named service (see serviceSocketPath in platform/qlm.h).
    static Result<std::shared_ptr<Connection>> connect(std::string_view serviceName, Queue& queue);
    // Adopts a connected Unix stream socket (one end of a pair, a descriptor received in a message).
    static Result<std::shared_ptr<Connection>> fromSocket(UniqueFd socket, Queue& queue);
    // Two connected ends, for tests and for handing one end to another process.
    static Result<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> createPair(
        Queue& firstQueue, Queue& secondQueue);

    // Dropping the last reference acts as cancel().
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Set it before resume(); it runs on queue(). A handler that holds the connection keeps it
    // alive until ConnectionInvalid or cancel(), which release the handler.
    void setEventHandler(EventHandler handler);
    // Starts reading and delivering events (and replies). Later calls do nothing.
    void resume();

    // Queues a message (a request without reply, or a reply made by Message::createReply()).
    // Fails at once for a message that cannot be encoded or a connection that is no longer valid;
    // an outgoing queue overflow fails the send and ends the connection with ConnectionInvalid.
    Result<void> send(Message message);
    // Sends a request and calls `handler` once on `replyQueue`, which must outlive the connection's
    // pending replies. A reply message passed here is refused (through the handler).
    void sendWithReply(Message message, Queue& replyQueue, ReplyHandler handler);
    // Tells the peer this process is shutting down (the peer sees TerminationImminent).
    Result<void> sendTerminationImminent();

    // Ends the connection from this side: no event handler call starts after cancel() returns
    // (one already running on another thread may finish), awaited replies get kQLMErrorCancelled,
    // the socket closes. Callable from any thread, any number of times.
    void cancel();
    bool isValid() const;

    const PeerIdentity& peer() const { return m_peer; }
    // The service this end connected to or accepted on; empty for pairs and adopted sockets.
    const std::string& serviceName() const { return m_serviceName; }
    Queue& queue() const { return *m_queue; }

  private:
    struct Tag {};
    struct State;
    friend class Listener;

    // Wraps a connected socket: reads the peer's identity and enters its token in the table of
    // live peers (see EntitlementRegistry).
    static Result<std::shared_ptr<Connection>> adopt(UniqueFd socket, Queue& queue, std::string serviceName);
    // For a Listener, before the connection is handed out: the guards described above, with an
    // idle time-out in seconds (0: none) and a ticket held until the connection closes.
    void guardAsAccepted(double idleTimeout, std::shared_ptr<void> admission);

  public:
    Connection(Tag, UniqueFd socket, Queue& queue, PeerIdentity peer, std::string serviceName);

  private:
    std::shared_ptr<Queue> m_ownQueue;  // a queue made for this connection alone, see Listener
    Queue* m_queue;
    PeerIdentity m_peer;
    std::string m_serviceName;
    std::unique_ptr<State> m_state;
};

}  // namespace svx::platform::qlm
