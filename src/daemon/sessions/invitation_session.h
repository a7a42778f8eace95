// One push-signalled call invitation of an account, kept by the session controller under its
// conference ID. So far it holds only what it was made with; its signalling comes later.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "daemon/sessions/invitation_push_handler.h"
#include "platform/value.h"

namespace svx {

class SVXDInvitationSession {
  public:
    // `conferenceID` is the session's key in the controller; `accountUniqueID` its account.
    SVXDInvitationSession(std::string conferenceID, std::set<std::string> destinations,
                          std::int32_t transportType, std::string accountUniqueID)
        : m_conferenceID(std::move(conferenceID)),
          m_destinations(std::move(destinations)),
          m_transportType(transportType),
          m_uniqueID(std::move(accountUniqueID)) {}
    virtual ~SVXDInvitationSession() = default;
    SVXDInvitationSession(const SVXDInvitationSession&) = delete;
    SVXDInvitationSession& operator=(const SVXDInvitationSession&) = delete;

    const std::string& conferenceID() const { return m_conferenceID; }
    const std::set<std::string>& destinations() const { return m_destinations; }
    std::int32_t transportType() const { return m_transportType; }
    // The account unique ID.
    const std::string& uniqueID() const { return m_uniqueID; }

    // --- invitation pushes, handed on by the session controller ---
    // The values as the push handler decoded them (SVXInvitationPushHandlerListener). The
    // session's push signalling is not built yet: until it is, a push ends here.
    using OptionalData = SVXInvitationPushHandlerListener::OptionalData;
    using OptionalString = SVXInvitationPushHandlerListener::OptionalString;
    using OptionalDict = SVXInvitationPushHandlerListener::OptionalDict;
    virtual void processInitiatePushWithHandler(
        SVXInvitationPushHandler& /*handler*/, const OptionalData& /*sessionInitated*/,
        const std::string& /*topic*/, const OptionalString& /*myID*/, const OptionalString& /*peerID*/,
        const OptionalString& /*peerDisplayID*/, const OptionalString& /*peerCN*/,
        const OptionalData& /*peerPushToken*/, std::int32_t /*peerNATType*/, const OptionalData& /*peerBlob*/,
        const OptionalData& /*peerNatIP*/, const OptionalDict& /*clientInfo*/,
        const OptionalData& /*serviceData*/) {}
    virtual void processAcceptPushWithHandler(
        SVXInvitationPushHandler& /*handler*/, const OptionalData& /*sessionAccepted*/,
        const std::string& /*topic*/, const OptionalString& /*peerID*/, const OptionalString& /*peerCN*/,
        const OptionalData& /*peerPushToken*/, std::int32_t /*peerNATType*/, const OptionalData& /*peerBlob*/,
        const OptionalData& /*peerNatIP*/, std::int32_t /*relayType*/,
        const OptionalData& /*relayConnectionID*/, const OptionalData& /*relayTransactionIDAlloc*/,
        const OptionalData& /*relayTokenAllocReq*/, const OptionalData& /*myRelayIP*/,
        std::int32_t /*myRelayPort*/, const OptionalData& /*peerRelayIP*/, std::int32_t /*peerRelayPort*/,
        const OptionalDict& /*clientInfo*/, const OptionalData& /*serviceData*/) {}
    virtual void processRejectPushWithHandler(SVXInvitationPushHandler& /*handler*/,
                                              const OptionalData& /*sessionRejected*/,
                                              const std::string& /*topic*/, const OptionalString& /*peerID*/,
                                              const OptionalData& /*peerPushToken*/, std::int32_t /*reason*/,
                                              const OptionalDict& /*clientInfo*/,
                                              const OptionalData& /*serviceData*/) {}
    virtual void processCancelPushWithHandler(SVXInvitationPushHandler& /*handler*/,
                                              const OptionalData& /*sessionCancelled*/,
                                              const std::string& /*topic*/, const OptionalString& /*peerID*/,
                                              std::int32_t /*reason*/, const OptionalDict& /*clientInfo*/,
                                              const OptionalData& /*serviceData*/) {}
    virtual void processRelayInitiatePushWithHandler(
        SVXInvitationPushHandler& /*handler*/, const OptionalData& /*relayInitiated*/,
        const std::string& /*topic*/, const OptionalString& /*peerID*/, const OptionalData& /*peerPushToken*/,
        std::int32_t /*relayType*/, const OptionalData& /*relayConnectionID*/,
        const OptionalData& /*relayTransactionIDAlloc*/, const OptionalData& /*relayTokenAllocReq*/,
        const OptionalData& /*myRelayIP*/, std::int32_t /*myRelayPort*/, const OptionalData& /*peerRelayIP*/,
        std::int32_t /*peerRelayPort*/, const OptionalDict& /*clientInfo*/,
        const OptionalData& /*serviceData*/) {}
    virtual void processRelayUpdatePushWithHandler(
        SVXInvitationPushHandler& /*handler*/, const OptionalData& /*relayUpdated*/,
        const std::string& /*topic*/, const OptionalString& /*peerID*/, const OptionalData& /*peerPushToken*/,
        std::int32_t /*relayType*/, const OptionalData& /*relayConnectionID*/,
        const OptionalData& /*relayTransactionIDChannelBind*/, const OptionalData& /*relayTokenChannelBind*/,
        const OptionalData& /*relayBlob*/, const OptionalData& /*peerRelayNATIP*/,
        std::int32_t /*peerRelayNATPort*/, const OptionalDict& /*clientInfo*/,
        const OptionalData& /*serviceData*/) {}
    virtual void processRelayCancelPushWithHandler(
        SVXInvitationPushHandler& /*handler*/, const OptionalData& /*relayCancelled*/,
        const std::string& /*topic*/, const OptionalString& /*peerID*/, std::int32_t /*relayType*/,
        const OptionalData& /*relayTokenAllocReq*/, const OptionalData& /*relayConnectionID*/,
        const OptionalData& /*relayTransactionIDAlloc*/, const OptionalData& /*myRelayIP*/,
        std::int32_t /*myRelayPort*/, const OptionalData& /*peerRelayIP*/, std::int32_t /*peerRelayPort*/,
        const platform::Value& /*reason*/, const OptionalDict& /*clientInfo*/,
        const OptionalData& /*serviceData*/) {}
    virtual void processSendPushWithHandler(SVXInvitationPushHandler& /*handler*/,
                                            const OptionalData& /*incomingMessage*/,
                                            const std::string& /*topic*/, const OptionalString& /*peerID*/,
                                            std::int32_t /*reason*/, const OptionalDict& /*clientInfo*/,
                                            const OptionalData& /*serviceData*/) {}

  private:
    const std::string m_conferenceID;
    const std::set<std::string> m_destinations;
    const std::int32_t m_transportType;
    const std::string m_uniqueID;
};

}  // namespace svx
