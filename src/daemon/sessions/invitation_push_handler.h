// The invitation push handler: the pushes that carry the signalling of invitation sessions, read
// by their command number and one-letter keys and handed to listeners as typed values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/value.h"

namespace svx::platform {
class PushHandler;
}

namespace svx {

class SVXInvitationPushHandler;

// What hears decoded invitation pushes. Every operation takes the handler, the conference's
// session token and the push topic, then the push's values in the order of the push format;
// an absent byte, string or map value is none, an absent number 0. A value of another kind than
// its key's reads as absent; a number that cannot be read as a 32-bit integer keeps the push from
// the listener. Every operation is optional: the defaults drop the push.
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

// Decodes the pushes of invitation sessions and hands them to its listeners. It subscribes to the
// process's push handler for its topics and the eight invitation commands while registered. Main
// queue only: pushes arrive there, and no lock is taken.
class SVXInvitationPushHandler {
  public:
    // Where this device's push token comes from when not the push handler's own.
    using PushTokenSource = std::function<std::optional<platform::Value::Data>()>;
    // One command's decoder: the push's topic and payload (from outside).
    using Decoder = std::function<void(SVXInvitationPushHandler&, const std::string& topic,
                                       const platform::Value::Dict& payload)>;

    // Made unregistered. `pushHandler` none: the process's.
    explicit SVXInvitationPushHandler(std::vector<std::string> topics,
                                      platform::PushHandler* pushHandler = nullptr);
    ~SVXInvitationPushHandler();
    SVXInvitationPushHandler(const SVXInvitationPushHandler&) = delete;
    SVXInvitationPushHandler& operator=(const SVXInvitationPushHandler&) = delete;

    // The decoder of each command number (1 to 8), built once for the process.
    static const std::map<std::int64_t, Decoder>& commandToHandlerBlock();

    const std::vector<std::string>& topics() const { return m_topics; }
    // Each listener once (by identity); removing the last one drops the list. Listeners are not
    // owned: a listener removes itself before it dies.
    void addListener(SVXInvitationPushHandlerListener* listener);
    void removeListener(const SVXInvitationPushHandlerListener* listener);
    std::size_t listenerCount() const { return m_handlers ? m_handlers->size() : 0; }
    bool hasListenerList() const { return m_handlers.has_value(); }
    std::vector<SVXInvitationPushHandlerListener*> copyHandlersForEnumerating() const;

    // True: accept pushes (subscribes to the push handler); false: stop (unsubscribes).
    void setRegistered(bool registered);
    bool registered() const { return m_registered; }
    bool isListening() const { return m_listening; }

    // --- push token ---
    void setPushTokenSource(PushTokenSource source) { m_pushTokenSource = std::move(source); }
    // This device's push token while the handler is registered; none otherwise.
    std::optional<platform::Value::Data> pushToken() const;

    // A push as the push handler delivers it: the payload's "c" picks the decoder; without a
    // command of the table the push is ignored. The sender is not used.
    void handlerDidReceiveMessage(const platform::Value& message, const std::string& forTopic);

  private:
    class Subscription;

    void updateListening();
    platform::PushHandler& pushHandler() const;

    const std::vector<std::string> m_topics;
    platform::PushHandler* const m_pushHandler;
    std::optional<std::vector<SVXInvitationPushHandlerListener*>> m_handlers;
    bool m_registered = false;
    bool m_listening = false;
    PushTokenSource m_pushTokenSource;
    // What the push handler holds (weakly) for this handler.
    std::shared_ptr<Subscription> m_subscription;
};

}  // namespace svx
