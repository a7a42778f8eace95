#include "platform/qlm_broadcaster.h"

#include "platform/log.h"

namespace svx::platform::qlm {

BroadcastProxy RemoteObjectBroadcaster::broadcastProxyForTargets(
    std::vector<std::shared_ptr<RemoteObject>> targets, std::optional<MessageContext> context,
    const Protocol& protocol) const {
    return BroadcastProxy(std::move(targets), std::move(context), protocol);
}

Result<std::size_t> BroadcastProxy::call(std::string_view selector, std::vector<Value> arguments,
                                         const ObjectArguments& objects) const {
    if (isNil()) {
        return std::size_t{0};
    }
    Result<Message> message = encodeInvocation(*m_protocol, selector, std::move(arguments), objects);
    if (!message) {
        SVX_LOG_ERROR("QLM", "Not broadcasting %s: %@", std::string(selector), message.error());
        return message.error();
    }
    return sendToTargets(*message, selector);
}

std::size_t BroadcastProxy::sendQLMObject(const Message& message) const {
    return isNil() ? 0 : sendToTargets(message, "an object message");
}

std::size_t BroadcastProxy::sendToTargets(const Message& message, std::string_view what) const {
    std::size_t sent = 0;
    for (const std::shared_ptr<RemoteObject>& target : m_targets) {
        if (target == nullptr || !target->isValid()) {
            continue;
        }
        // Copies of a message share its descriptors; each send passes them on anew.
        if (Result<void> result = target->sendMessage(message); !result) {
            SVX_LOG_DEBUG("QLM", "Broadcast of %s to %@ failed: %@", std::string(what), *target,
                          result.error());
            continue;
        }
        ++sent;
    }
    SVX_LOG_DEBUG("QLM", "Broadcast %s to %zu of %zu targets (context %@)", std::string(what), sent,
                  m_targets.size(), m_context);
    return sent;
}

std::string BroadcastProxy::description() const {
    if (isNil()) {
        return "<BroadcastProxy nil>";
    }
    return "<BroadcastProxy " + m_protocol->name() + " " + std::to_string(m_targets.size()) +
           " targets context " + (m_context ? m_context->description() : std::string("none")) + ">";
}

}  // namespace svx::platform::qlm
