/*
 * Sends calls to the peer by encoding them against the outgoing protocol and passing the message
 * to the connection. Both call() forms end in sendMessage(), where an invalidated object refuses
 * to send.
 */
#include "platform/qlm_remote_object.h"

namespace svx::platform::qlm {

std::shared_ptr<RemoteObject> RemoteObject::create(std::shared_ptr<Connection> connection,
                                                   Protocol outgoing) {
    return std::make_shared<RemoteObject>(Tag{}, std::move(connection), std::move(outgoing));
}

Result<void> RemoteObject::call(std::string_view selector, std::vector<Value> arguments,
                                std::int64_t priority) {
    return call(selector, std::move(arguments), ObjectArguments{}, priority);
}

Result<void> RemoteObject::call(std::string_view selector, std::vector<Value> arguments,
                                const ObjectArguments& objects, std::int64_t priority) {
    // Encoding comes before the validity check in sendMessage(), so a call that does not encode
    // reports that error even on an invalidated object.
    Result<Message> message = encodeInvocation(m_protocol, selector, std::move(arguments), objects, priority);
    if (!message) {
        return message.error();
    }
    return sendMessage(std::move(message).value());
}

Result<void> RemoteObject::sendMessage(Message message) {
    if (m_invalidated.load()) {
        return Error::withDescription(kRemoteObjectErrorDomain, kRemoteObjectErrorInvalid,
                                      "The remote object for " + m_protocol.name() + " was invalidated");
    }
    return m_connection->send(std::move(message));
}

// The two conditions are separate: ClientEndpoint::cancel() invalidates this object before it
// cancels the connection.
bool RemoteObject::isValid() const {
    return !m_invalidated.load() && m_connection->isValid();
}

std::string RemoteObject::description() const {
    return "<RemoteObject " + m_protocol.name() + " pid " + std::to_string(m_connection->peer().pid) + ">";
}

}  // namespace svx::platform::qlm
