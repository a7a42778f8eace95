// The receiving side of a protocol over a connection: decoded calls are run on a target object,
// on the target's queue (or on a priority queue), with a message context that names this local
// object appended as the call's last argument.
//
// Order: every call is queued with async(), never run inline, also when the caller is already
// on the target queue. Calls handed over from one queue to the same destination queue therefore
// run in the order they were handed over: the calls of one client without priority keep the
// order of its messages, and so do its calls of any one priority. Calls of different priorities
// run on different queues and are not ordered against each other.
//
// ClientEndpoint, at the end of this header, is the client's wiring of one connection: a remote
// object for its requests and a local object for the service's callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_message.h"
#include "platform/qlm_message_context.h"
#include "platform/qlm_protocol.h"
#include "platform/qlm_remote_object.h"
#include "platform/queue.h"

namespace svx::platform::qlm {

// What a local object runs calls on. performInvocation runs on the queue the call was queued to;
// invocation.context() names the local object it came in on.
class InvocationTarget {
  public:
    virtual ~InvocationTarget() = default;
    virtual void performInvocation(const Invocation& invocation) = 0;
};

class LocalObject : public std::enable_shared_from_this<LocalObject> {
  public:
    // The queue for a priority, or nullptr to use the target queue.
    using PriorityQueues = std::function<Queue*(std::int64_t priority)>;

    // `incoming` is what the peer calls here, `outgoing` what remoteObject() calls back over the
    // same connection. The target is held strongly until portDidBecomeInvalid(), which drops it:
    // a target that owns its local objects is not kept alive by them past the connection's end.
    // (A target that outlives its local objects may pass a non-owning pointer.) The queues must
    // outlive the calls queued to them. The connection's event handler is the owner's business
    // (see receiveMessage() and ClientEndpoint).
    static std::shared_ptr<LocalObject> create(std::shared_ptr<Connection> connection, Protocol incoming,
                                               Protocol outgoing, std::shared_ptr<InvocationTarget> target,
                                               Queue& targetQueue, PriorityQueues priorityQueues = {});

    LocalObject(const LocalObject&) = delete;
    LocalObject& operator=(const LocalObject&) = delete;

    // Decodes a request message against the incoming protocol (see decodeInvocation), or an
    // object message into its "qlmObject:objectContext:" call (see decodeObjectMessage).
    Result<Invocation> invocationFromMessage(const Message& message) const;

    // Queues the call on the target queue, with this local object's context.
    void enqueueInvocation(Invocation invocation);
    // Queues the call on priorityQueues(priority), or on the target queue when that gives none.
    void enqueueInvocationWithPriority(Invocation invocation, std::int64_t priority);
    // invocationFromMessage() then enqueueInvocation(), or enqueueInvocationWithPriority() when the
    // message has a "priority" other than 0. Object messages carry no priority. False (with a debug
    // line) when the message is not a call this object takes.
    bool receiveMessage(const Message& message);

    // The connection is gone: no call starts after this returns (one already running on another
    // queue may finish), queued calls are dropped, the target is released and the remote object
    // refuses further sends. Callable from any thread, any number of times.
    void portDidBecomeInvalid();
    bool isValid() const;

    // Calls back to the peer over the same connection.
    const std::shared_ptr<RemoteObject>& remoteObject() const { return m_remoteObject; }
    const std::shared_ptr<Connection>& connection() const { return m_connection; }
    const Protocol& incomingProtocol() const { return m_incoming; }
    // A context naming this local object.
    MessageContext messageContext();

    // "<LocalObject SVXFooProtocol pid 123>" (what %@ prints).
    std::string description() const;

  private:
    struct Tag {};

  public:
    LocalObject(Tag, std::shared_ptr<Connection> connection, Protocol incoming, Protocol outgoing,
                std::shared_ptr<InvocationTarget> target, Queue& targetQueue, PriorityQueues priorityQueues);

  private:
    void enqueueOn(Queue& queue, Invocation invocation);
    void perform(const Invocation& invocation);

    const std::shared_ptr<Connection> m_connection;
    const Protocol m_incoming;
    const std::shared_ptr<RemoteObject> m_remoteObject;
    Queue& m_targetQueue;
    const PriorityQueues m_priorityQueues;

    mutable std::mutex m_mutex;  // guards m_target; never held while a call runs
    std::shared_ptr<InvocationTarget> m_target;
};

// A client's end of a service connection: requests go out through remoteObject() (the service's
// protocol), callbacks come in through localObject() (the client's listener protocol) and run on
// the target. The endpoint sets the connection's event handler: messages go to the local object,
// ConnectionInvalid invalidates it and then reaches the error handler.
class ClientEndpoint {
  public:
    using ErrorHandler = std::function<void(ErrorEvent)>;

    struct Setup {
        Protocol requests;   // what the client calls on the service
        Protocol callbacks;  // what the service calls back on the client
        std::shared_ptr<InvocationTarget> target;
        Queue* targetQueue = nullptr;  // the connection's queue when null
        LocalObject::PriorityQueues priorityQueues;
        ErrorHandler errorHandler;  // on the connection's queue; may be empty
    };

    // Connects to the named service; events arrive on `queue`. Not resumed yet.
    static Result<std::unique_ptr<ClientEndpoint>> connect(std::string_view serviceName, Queue& queue,
                                                           Setup setup);
    // Wires a connection that has not been resumed (one end of a pair, say).
    static std::unique_ptr<ClientEndpoint> create(std::shared_ptr<Connection> connection, Setup setup);

    // Cancels the connection.
    ~ClientEndpoint();
    ClientEndpoint(const ClientEndpoint&) = delete;
    ClientEndpoint& operator=(const ClientEndpoint&) = delete;

    // Starts delivering events: send the service's handshake before or right after.
    void resume() { m_localObject->connection()->resume(); }

    // Sends a message outside the protocol and waits for its reply (handshakes such as a
    // service's setup request, whose contents are the service's business).
    void sendWithReply(Message message, Queue& replyQueue, Connection::ReplyHandler handler);

    RemoteObject& remoteObject() const { return *m_localObject->remoteObject(); }
    const std::shared_ptr<LocalObject>& localObject() const { return m_localObject; }
    Connection& connection() const { return *m_localObject->connection(); }

    // Invalidates the local object and cancels the connection; no callback starts afterwards.
    void cancel();

  private:
    explicit ClientEndpoint(std::shared_ptr<LocalObject> localObject)
        : m_localObject(std::move(localObject)) {}

    std::shared_ptr<LocalObject> m_localObject;
};

}  // namespace svx::platform::qlm
