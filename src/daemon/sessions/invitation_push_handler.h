// The listener of call-invitation pushes on the invitation topics. It does not subscribe yet:
// registering it only records that the controller wants its pushes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/value.h"

namespace svx {

class SVXInvitationPushHandler;

// What hears decoded invitation pushes. Every operation takes the handler, the conference's
// session token and the push topic, then the push's values in the order of the push format;
// an absent byte, string or map value is none, an absent number 0. Every operation is optional:
// the defaults drop the push.
class SVXInvitationPushHandlerListener {
  public:
    using OptionalData = std::optional<platform::Value::Data>;
    using OptionalString = std::optional<std::string>;
    using OptionalDict = std::optional<platform::Value::Dict>;

    virtual ~SVXInvitationPushHandlerListener() = default;

    // --- invitation pushes (commands 1 to 8) ---
    virtual void handlerSessionInitated(SVXInvitationPushHandler& /*handler*/,
                                        const OptionalData& /*sessionInitated*/, const std::string& /*topic*/,
                                        const OptionalString& /*myID*/, const OptionalString& /*peerID*/,
                                        const OptionalString& /*peerDisplayID*/,
                                        const OptionalString& /*peerCN*/,
                                        const OptionalData& /*peerPushToken*/, std::int32_t /*peerNATType*/,
                                        const OptionalData& /*peerBlob*/, const OptionalData& /*peerNatIP*/,
                                        const OptionalDict& /*clientInfo*/,
                                        const OptionalData& /*serviceData*/) {}
    virtual void handlerSessionAccepted(
        SVXInvitationPushHandler& /*handler*/, const OptionalData& /*sessionAccepted*/,
        const std::string& /*topic*/, const OptionalString& /*peerID*/, const OptionalString& /*peerCN*/,
        const OptionalData& /*peerPushToken*/, std::int32_t /*peerNATType*/, const OptionalData& /*peerBlob*/,
        const OptionalData& /*peerNatIP*/, std::int32_t /*relayType*/,
        const OptionalData& /*relayConnectionID*/, const OptionalData& /*relayTransactionIDAlloc*/,
        const OptionalData& /*relayTokenAllocReq*/, const OptionalData& /*myRelayIP*/,
        std::int32_t /*myRelayPort*/, const OptionalData& /*peerRelayIP*/, std::int32_t /*peerRelayPort*/,
        const OptionalDict& /*clientInfo*/, const OptionalData& /*serviceData*/) {}
    virtual void handlerSessionRejected(SVXInvitationPushHandler& /*handler*/,
                                        const OptionalData& /*sessionRejected*/, const std::string& /*topic*/,
                                        const OptionalString& /*peerID*/,
                                        const OptionalData& /*peerPushToken*/, std::int32_t /*reason*/,
                                        const OptionalDict& /*clientInfo*/,
                                        const OptionalData& /*serviceData*/) {}
    virtual void handlerSessionCancelled(SVXInvitationPushHandler& /*handler*/,
                                         const OptionalData& /*sessionCancelled*/,
                                         const std::string& /*topic*/, const OptionalString& /*peerID*/,
                                         std::int32_t /*reason*/, const OptionalDict& /*clientInfo*/,
                                         const OptionalData& /*serviceData*/) {}
    virtual void handlerRelayInitiated(
        SVXInvitationPushHandler& /*handler*/, const OptionalData& /*relayInitiated*/,
        const std::string& /*topic*/, const OptionalString& /*peerID*/, const OptionalData& /*peerPushToken*/,
        std::int32_t /*relayType*/, const OptionalData& /*relayConnectionID*/,
        const OptionalData& /*relayTransactionIDAlloc*/, const OptionalData& /*relayTokenAllocReq*/,
        const OptionalData& /*myRelayIP*/, std::int32_t /*myRelayPort*/, const OptionalData& /*peerRelayIP*/,
        std::int32_t /*peerRelayPort*/, const OptionalDict& /*clientInfo*/,
        const OptionalData& /*serviceData*/) {}
    virtual void handlerRelayUpdated(SVXInvitationPushHandler& /*handler*/,
                                     const OptionalData& /*relayUpdated*/, const std::string& /*topic*/,
                                     const OptionalString& /*peerID*/, const OptionalData& /*peerPushToken*/,
                                     std::int32_t /*relayType*/, const OptionalData& /*relayConnectionID*/,
                                     const OptionalData& /*relayTransactionIDChannelBind*/,
                                     const OptionalData& /*relayTokenChannelBind*/,
                                     const OptionalData& /*relayBlob*/,
                                     const OptionalData& /*peerRelayNATIP*/,
                                     std::int32_t /*peerRelayNATPort*/, const OptionalDict& /*clientInfo*/,
                                     const OptionalData& /*serviceData*/) {}
    // `reason` is passed on as the push carried it, of whatever kind.
    virtual void handlerRelayCancelled(SVXInvitationPushHandler& /*handler*/,
                                       const OptionalData& /*relayCancelled*/, const std::string& /*topic*/,
                                       const OptionalString& /*peerID*/, std::int32_t /*relayType*/,
                                       const OptionalData& /*relayTokenAllocReq*/,
                                       const OptionalData& /*relayConnectionID*/,
                                       const OptionalData& /*relayTransactionIDAlloc*/,
                                       const OptionalData& /*myRelayIP*/, std::int32_t /*myRelayPort*/,
                                       const OptionalData& /*peerRelayIP*/, std::int32_t /*peerRelayPort*/,
                                       const platform::Value& /*reason*/, const OptionalDict& /*clientInfo*/,
                                       const OptionalData& /*serviceData*/) {}
    virtual void handlerIncomingMessage(SVXInvitationPushHandler& /*handler*/,
                                        const OptionalData& /*incomingMessage*/, const std::string& /*topic*/,
                                        const OptionalString& /*peerID*/, std::int32_t /*reason*/,
                                        const OptionalDict& /*clientInfo*/,
                                        const OptionalData& /*serviceData*/) {}
};

class SVXInvitationPushHandler {
  public:
    // Where this device's push token comes from: the daemon's push handler.
    using PushTokenSource = std::function<std::optional<platform::Value::Data>()>;

    explicit SVXInvitationPushHandler(std::vector<std::string> topics) : m_topics(std::move(topics)) {}
    SVXInvitationPushHandler(const SVXInvitationPushHandler&) = delete;
    SVXInvitationPushHandler& operator=(const SVXInvitationPushHandler&) = delete;

    const std::vector<std::string>& topics() const { return m_topics; }
    // A listener removes itself before it dies.
    void addListener(SVXInvitationPushHandlerListener* listener) { m_listeners.push_back(listener); }
    void removeListener(const SVXInvitationPushHandlerListener* listener) {
        std::erase(m_listeners, listener);
    }
    std::size_t listenerCount() const { return m_listeners.size(); }
    bool registered() const { return m_registered; }
    void setRegistered(bool registered) { m_registered = registered; }

    // --- push token ---
    void setPushTokenSource(PushTokenSource source) { m_pushTokenSource = std::move(source); }
    // This device's push token while the handler is registered; none otherwise.
    std::optional<platform::Value::Data> pushToken() const {
        if (!m_registered || !m_pushTokenSource)
            return std::nullopt;
        return m_pushTokenSource();
    }

  private:
    const std::vector<std::string> m_topics;
    std::vector<SVXInvitationPushHandlerListener*> m_listeners;
    bool m_registered = false;
    PushTokenSource m_pushTokenSource;
};

}  // namespace svx
