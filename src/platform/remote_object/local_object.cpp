/*
 * Turns messages from a connection into calls on a target object and runs each on a chosen queue.
 * A message goes from receiveMessage() through one of the enqueue methods to enqueueOn(), and
 * later, on the queue, to perform(). The target pointer, guarded by the mutex, is also the
 * validity flag: portDidBecomeInvalid() clears it, and calls still queued then find nothing to
 * run. ClientEndpoint builds such an object over a client connection and feeds it the connection's
 * messages and errors.
 */
#include "platform/qlm_local_object.h"

#include <variant>

#include "platform/log.h"

namespace svx::platform::qlm {

std::shared_ptr<LocalObject> LocalObject::create(std::shared_ptr<Connection> connection, Protocol incoming,
                                                 Protocol outgoing, std::shared_ptr<InvocationTarget> target,
                                                 Queue& targetQueue, PriorityQueues priorityQueues) {
    return std::make_shared<LocalObject>(Tag{}, std::move(connection), std::move(incoming),
                                         std::move(outgoing), std::move(target), targetQueue,
                                         std::move(priorityQueues));
}

// Members initialise in declaration order, so m_connection has to be declared before
// m_remoteObject: it copies the pointer that the other then moves away.
LocalObject::LocalObject(Tag, std::shared_ptr<Connection> connection, Protocol incoming, Protocol outgoing,
                         std::shared_ptr<InvocationTarget> target, Queue& targetQueue,
                         PriorityQueues priorityQueues)
    : m_connection(connection),
      m_incoming(std::move(incoming)),
      m_remoteObject(RemoteObject::create(std::move(connection), std::move(outgoing))),
      m_targetQueue(targetQueue),
      m_priorityQueues(std::move(priorityQueues)),
      m_target(std::move(target)) {}

Result<Invocation> LocalObject::invocationFromMessage(const Message& message) const {
    return isObjectMessage(message) ? decodeObjectMessage(message, m_incoming)
                                    : decodeInvocation(message, m_incoming);
}

void LocalObject::enqueueInvocation(Invocation invocation) {
    enqueueOn(m_targetQueue, std::move(invocation));
}

// With no lookup function, or a null queue from it, the call goes to the target queue. If the
// lookup knows only 300, a call with priority 7 still runs, just without a queue of its own.
void LocalObject::enqueueInvocationWithPriority(Invocation invocation, std::int64_t priority) {
    Queue* queue = m_priorityQueues ? m_priorityQueues(priority) : nullptr;
    enqueueOn(queue != nullptr ? *queue : m_targetQueue, std::move(invocation));
}

// True means the message decoded and was passed on, not that the call ran: an invalidation before
// perform() still drops it.
bool LocalObject::receiveMessage(const Message& message) {
    if (!isValid()) {
        SVX_LOG_DEBUG("QLM", "Dropping a message for invalid %@", *this);
        return false;
    }
    Result<Invocation> invocation = invocationFromMessage(message);
    if (!invocation) {
        return false;
    }
    // Zero stands for no priority and skips the lookup. Object messages always take that path,
    // whatever they carry.
    const std::int64_t priority = isObjectMessage(message) ? 0 : messagePriority(message);
    if (priority != 0) {
        enqueueInvocationWithPriority(std::move(invocation).value(), priority);
    } else {
        enqueueInvocation(std::move(invocation).value());
    }
    return true;
}

// The queued block holds this object strongly, so the object outlives its pending calls. It does
// not capture the target; perform() looks that up afresh, which is how a later invalidation
// reaches calls already queued.
void LocalObject::enqueueOn(Queue& queue, Invocation invocation) {
    if (!isValid()) {
        SVX_LOG_DEBUG("QLM", "Dropping %@ for invalid %@", invocation, *this);
        return;
    }
    // Set here so that decoded calls and those handed over directly both carry this object and its
    // peer. It has to come before the move into the block.
    invocation.m_context = messageContext();
    // Always async, also when already on `queue`: running inline would overtake calls queued
    // before this one.
    queue.async(
        [self = shared_from_this(), invocation = std::move(invocation)] { self->perform(invocation); });
}

// The target is copied under the lock and called outside it, because a call may itself invalidate
// this object, which locks the same mutex. The copy keeps the target alive until the call returns.
void LocalObject::perform(const Invocation& invocation) {
    std::shared_ptr<InvocationTarget> target;
    {
        std::lock_guard lock(m_mutex);
        target = m_target;
    }
    if (target == nullptr) {
        return;  // invalidated after it was queued
    }
    target->performInvocation(invocation);
}

void LocalObject::portDidBecomeInvalid() {
    std::shared_ptr<InvocationTarget> released;
    {
        std::lock_guard lock(m_mutex);
        // Moving out of a shared_ptr leaves it null, which is what isValid() and perform() test. A
        // second invalidation finds it null already.
        released = std::move(m_target);
    }
    m_remoteObject->invalidate();
    // `released` goes here, outside the lock: the target's destructor may call back in.
}

bool LocalObject::isValid() const {
    std::lock_guard lock(m_mutex);
    return m_target != nullptr;
}

// Refers to this object weakly, so a context kept by a target does not keep the object alive.
MessageContext LocalObject::messageContext() {
    return MessageContext(weak_from_this(), m_connection->peer());
}

std::string LocalObject::description() const {
    return "<LocalObject " + m_incoming.name() + " pid " + std::to_string(m_connection->peer().pid) + ">";
}

Result<std::unique_ptr<ClientEndpoint>> ClientEndpoint::connect(std::string_view serviceName, Queue& queue,
                                                                Setup setup) {
    Result<std::shared_ptr<Connection>> connection = Connection::connect(serviceName, queue);
    if (!connection) {
        return connection.error();
    }
    return create(std::move(connection).value(), std::move(setup));
}

std::unique_ptr<ClientEndpoint> ClientEndpoint::create(std::shared_ptr<Connection> connection, Setup setup) {
    // Without a queue in the setup, callbacks run on the connection's own queue.
    Queue& targetQueue = setup.targetQueue != nullptr ? *setup.targetQueue : connection->queue();
    std::shared_ptr<LocalObject> localObject =
        LocalObject::create(connection, std::move(setup.callbacks), std::move(setup.requests),
                            std::move(setup.target), targetQueue, std::move(setup.priorityQueues));
    // Weak: the connection keeps its handler until it ends, and the endpoint owns the connection.
    std::weak_ptr<LocalObject> weakLocalObject = localObject;
    connection->setEventHandler(
        [weakLocalObject, errorHandler = std::move(setup.errorHandler)](const Event& event) {
            if (const Message* message = std::get_if<Message>(&event)) {
                if (std::shared_ptr<LocalObject> local = weakLocalObject.lock()) {
                    local->receiveMessage(*message);
                }
                return;
            }
            const ErrorEvent error = std::get<ErrorEvent>(event);
            // Other errors leave the local object valid and only reach errorHandler. Here the
            // object is invalidated first, so errorHandler already finds isValid() false.
            if (error == ErrorEvent::ConnectionInvalid) {
                if (std::shared_ptr<LocalObject> local = weakLocalObject.lock()) {
                    local->portDidBecomeInvalid();
                }
            }
            if (errorHandler) {
                errorHandler(error);
            }
        });
    return std::unique_ptr<ClientEndpoint>(new ClientEndpoint(std::move(localObject)));
}

ClientEndpoint::~ClientEndpoint() {
    cancel();
}

void ClientEndpoint::sendWithReply(Message message, Queue& replyQueue, Connection::ReplyHandler handler) {
    m_localObject->connection()->sendWithReply(std::move(message), replyQueue, std::move(handler));
}

// Invalidating first means calls still queued find no target while the connection is being ended.
// The destructor comes through here too, so this can run twice on one endpoint.
void ClientEndpoint::cancel() {
    m_localObject->portDidBecomeInvalid();
    m_localObject->connection()->cancel();
}

}  // namespace svx::platform::qlm
