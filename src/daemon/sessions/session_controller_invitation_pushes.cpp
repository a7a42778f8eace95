// The session controller as the listener of its invitation push handler: each push goes, as it
// was decoded, to the invitation session of its conference. Main thread.
#include "daemon/sessions/session.h"
#include "daemon/sessions/session_controller.h"
#include "platform/address_format.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/queue.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "InvitationPush";

// Conference IDs are the hex text of the conference's session token; a push without one names
// no conference.
std::string conferenceIDOf(const std::optional<platform::Value::Data>& sessionToken) {
    return sessionToken ? platform::VroHexStringFromData(*sessionToken) : std::string();
}

// Whether the initiate's sender (its display ID, else its ID, as the invitation server names it)
// is the remote party: the one device that may start a session here.
bool namesRemoteParty(const std::optional<std::string>& peerDisplayID,
                      const std::optional<std::string>& peerID, const std::string& remoteParty) {
    const std::optional<std::string>& shown =
        peerDisplayID && !peerDisplayID->empty() ? peerDisplayID : peerID;
    return shown && !shown->empty() &&
           platform::YrxURIWithoutPrefix(*shown) == platform::YrxURIWithoutPrefix(remoteParty);
}

}  // namespace

std::shared_ptr<SVXDInvitationSession> SVXDSessionController::invitationSessionForPush(
    const std::string& conferenceID, bool relayCancel) const {
    auto session = invitationSessionWithConferenceID(conferenceID);
    if (!session) {
        if (relayCancel)
            SVX_LOG_DEFAULT(kLogCategory, "No existing session found for %@, bail...", conferenceID);
        else
            SVX_LOG_DEFAULT(kLogCategory, "No existing session found for ID [%@], bail...", conferenceID);
    }
    return session;
}

void SVXDSessionController::handlerSessionInitated(
    SVXInvitationPushHandler& handler, const OptionalData& sessionInitated, const std::string& topic,
    const OptionalString& myID, const OptionalString& peerID, const OptionalString& peerDisplayID,
    const OptionalString& peerCN, const OptionalData& peerPushToken, std::int32_t peerNATType,
    const OptionalData& peerBlob, const OptionalData& peerNatIP, const OptionalDict& clientInfo,
    const OptionalData& serviceData) {
    const std::string conferenceID = conferenceIDOf(sessionInitated);
    SVX_LOG_DEFAULT(kLogCategory, "Received InitiatePush for Conference %@, topic %@ myID %@ peerID %@.",
                    conferenceID, topic, myID, peerDisplayID);
    // Only an account of this device may take a call: the push names it by topic and "my ID".
    const auto accountUniqueID = m_collaborators.accountWithServiceNameMyID
                                     ? m_collaborators.accountWithServiceNameMyID(topic, myID.value_or(""))
                                     : std::nullopt;
    if (!accountUniqueID) {
        SVX_LOG_DEFAULT(kLogCategory, "No SVXDAccount matches topic %@ myID %@, bailing...", topic, myID);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "SVXDAccount %@ matches incoming InitiatePush topic %@ myID %@",
                    *accountUniqueID, topic, myID);
    auto session = invitationSessionWithConferenceID(conferenceID);
    const bool made = !session;
    if (!session) {
        std::set<std::string> destinations;
        const platform::Value remoteParty = m_collaborators.preferences->copyValue(
            kSVXInvitationRemotePartyKey, kSVXSessionPreferencesDomain);
        if (const std::string* party = remoteParty.asString()) {
            // Checked before any session is made: an initiate from anyone else leaves nothing.
            if (!namesRemoteParty(peerDisplayID, peerID, *party)) {
                SVX_LOG_DEFAULT(kLogCategory,
                                "Ignoring this invite, %@ is not the remote party of this session",
                                peerDisplayID && !peerDisplayID->empty() ? peerDisplayID : peerID);
                return;
            }
            destinations.insert(*party);
        }
        session = setupNewInvitationSessionWithAccount(conferenceID, destinations, *accountUniqueID);
        if (!session)
            return;
    }
    session->processInitiatePushWithHandler(handler, sessionInitated, topic, myID, peerID, peerDisplayID,
                                            peerCN, peerPushToken, peerNATType, peerBlob, peerNatIP,
                                            clientInfo, serviceData);
    if (made)
        releasePushedSessionUnlessAccepted(conferenceID, session);
}

void SVXDSessionController::releasePushedSessionUnlessAccepted(
    const std::string& conferenceID, const std::shared_ptr<SVXDInvitationSession>& session) {
    platform::Queue::main().asyncAfter(
        kSVXDSessionDefaultInviteTimeout,
        [this, alive = lifetime(), conferenceID, pushed = std::weak_ptr<SVXDInvitationSession>(session)] {
            const auto living = alive.lock();
            if (!living || !*living)
                return;
            const auto current = invitationSessionWithConferenceID(conferenceID);
            // Another session under the ID, or one that took a call (or sent its own initiate),
            // is left alone.
            if (!current || current != pushed.lock() || !current->callerProperties().empty() ||
                current->hasOutgoingInvitationInFlight())
                return;
            SVX_LOG_DEFAULT(kLogCategory,
                            "Releasing the session of conference %@: its initiate was never accepted",
                            conferenceID);
            removeInvitationSessionWithConferenceID(conferenceID);
        });
}

void SVXDSessionController::handlerSessionAccepted(
    SVXInvitationPushHandler& handler, const OptionalData& sessionAccepted, const std::string& topic,
    const OptionalString& peerID, const OptionalString& peerCN, const OptionalData& peerPushToken,
    std::int32_t peerNATType, const OptionalData& peerBlob, const OptionalData& peerNatIP,
    std::int32_t relayType, const OptionalData& relayConnectionID,
    const OptionalData& relayTransactionIDAlloc, const OptionalData& relayTokenAllocReq,
    const OptionalData& myRelayIP, std::int32_t myRelayPort, const OptionalData& peerRelayIP,
    std::int32_t peerRelayPort, const OptionalDict& clientInfo, const OptionalData& serviceData) {
    const std::string conferenceID = conferenceIDOf(sessionAccepted);
    SVX_LOG_DEFAULT(kLogCategory, "Received AcceptPush for Conference %@ topic %@ peerID %@ peerCN %@.",
                    conferenceID, topic, peerID, peerCN);
    if (auto session = invitationSessionForPush(conferenceID, false))
        session->processAcceptPushWithHandler(
            handler, sessionAccepted, topic, peerID, peerCN, peerPushToken, peerNATType, peerBlob, peerNatIP,
            relayType, relayConnectionID, relayTransactionIDAlloc, relayTokenAllocReq, myRelayIP, myRelayPort,
            peerRelayIP, peerRelayPort, clientInfo, serviceData);
}

void SVXDSessionController::handlerSessionRejected(SVXInvitationPushHandler& handler,
                                                   const OptionalData& sessionRejected,
                                                   const std::string& topic, const OptionalString& peerID,
                                                   const OptionalData& peerPushToken, std::int32_t reason,
                                                   const OptionalDict& clientInfo,
                                                   const OptionalData& serviceData) {
    const std::string conferenceID = conferenceIDOf(sessionRejected);
    SVX_LOG_DEFAULT(kLogCategory, "Received RejectPush for conference %@ topic %@ peerID %@ reason %@",
                    conferenceID, topic, peerID, reason);
    if (auto session = invitationSessionForPush(conferenceID, false))
        session->processRejectPushWithHandler(handler, sessionRejected, topic, peerID, peerPushToken, reason,
                                              clientInfo, serviceData);
}

void SVXDSessionController::handlerSessionCancelled(SVXInvitationPushHandler& handler,
                                                    const OptionalData& sessionCancelled,
                                                    const std::string& topic, const OptionalString& peerID,
                                                    std::int32_t reason, const OptionalDict& clientInfo,
                                                    const OptionalData& serviceData) {
    const std::string conferenceID = conferenceIDOf(sessionCancelled);
    SVX_LOG_DEFAULT(kLogCategory, "Received CancelPush conference %@ topic %@ peerID %@.", conferenceID,
                    topic, peerID);
    if (auto session = invitationSessionForPush(conferenceID, false))
        session->processCancelPushWithHandler(handler, sessionCancelled, topic, peerID, reason, clientInfo,
                                              serviceData);
}

void SVXDSessionController::handlerRelayInitiated(
    SVXInvitationPushHandler& handler, const OptionalData& relayInitiated, const std::string& topic,
    const OptionalString& peerID, const OptionalData& peerPushToken, std::int32_t relayType,
    const OptionalData& relayConnectionID, const OptionalData& relayTransactionIDAlloc,
    const OptionalData& relayTokenAllocReq, const OptionalData& myRelayIP, std::int32_t myRelayPort,
    const OptionalData& peerRelayIP, std::int32_t peerRelayPort, const OptionalDict& clientInfo,
    const OptionalData& serviceData) {
    const std::string conferenceID = conferenceIDOf(relayInitiated);
    SVX_LOG_DEFAULT(kLogCategory, "Received RelayInitiatePush for conference %@ topic %@ peerID %@.",
                    conferenceID, topic, peerID);
    if (auto session = invitationSessionForPush(conferenceID, false))
        session->processRelayInitiatePushWithHandler(handler, relayInitiated, topic, peerID, peerPushToken,
                                                     relayType, relayConnectionID, relayTransactionIDAlloc,
                                                     relayTokenAllocReq, myRelayIP, myRelayPort, peerRelayIP,
                                                     peerRelayPort, clientInfo, serviceData);
}

void SVXDSessionController::handlerRelayUpdated(
    SVXInvitationPushHandler& handler, const OptionalData& relayUpdated, const std::string& topic,
    const OptionalString& peerID, const OptionalData& peerPushToken, std::int32_t relayType,
    const OptionalData& relayConnectionID, const OptionalData& relayTransactionIDChannelBind,
    const OptionalData& relayTokenChannelBind, const OptionalData& relayBlob,
    const OptionalData& peerRelayNATIP, std::int32_t peerRelayNATPort, const OptionalDict& clientInfo,
    const OptionalData& serviceData) {
    const std::string conferenceID = conferenceIDOf(relayUpdated);
    SVX_LOG_DEFAULT(kLogCategory, "Received RelayUpdatePush for %@ topic %@ peerID %@.", conferenceID, topic,
                    peerID);
    if (auto session = invitationSessionForPush(conferenceID, false))
        session->processRelayUpdatePushWithHandler(
            handler, relayUpdated, topic, peerID, peerPushToken, relayType, relayConnectionID,
            relayTransactionIDChannelBind, relayTokenChannelBind, relayBlob, peerRelayNATIP, peerRelayNATPort,
            clientInfo, serviceData);
}

void SVXDSessionController::handlerRelayCancelled(
    SVXInvitationPushHandler& handler, const OptionalData& relayCancelled, const std::string& topic,
    const OptionalString& peerID, std::int32_t relayType, const OptionalData& relayTokenAllocReq,
    const OptionalData& relayConnectionID, const OptionalData& relayTransactionIDAlloc,
    const OptionalData& myRelayIP, std::int32_t myRelayPort, const OptionalData& peerRelayIP,
    std::int32_t peerRelayPort, const platform::Value& reason, const OptionalDict& clientInfo,
    const OptionalData& serviceData) {
    const std::string conferenceID = conferenceIDOf(relayCancelled);
    SVX_LOG_DEFAULT(kLogCategory, "Received RelayCancelPush conference %@ topic %@ peerID %@.", conferenceID,
                    topic, peerID);
    if (auto session = invitationSessionForPush(conferenceID, true))
        session->processRelayCancelPushWithHandler(
            handler, relayCancelled, topic, peerID, relayType, relayTokenAllocReq, relayConnectionID,
            relayTransactionIDAlloc, myRelayIP, myRelayPort, peerRelayIP, peerRelayPort, reason, clientInfo,
            serviceData);
}

void SVXDSessionController::handlerIncomingMessage(SVXInvitationPushHandler& handler,
                                                   const OptionalData& incomingMessage,
                                                   const std::string& topic, const OptionalString& peerID,
                                                   std::int32_t reason, const OptionalDict& clientInfo,
                                                   const OptionalData& serviceData) {
    const std::string conferenceID = conferenceIDOf(incomingMessage);
    SVX_LOG_DEFAULT(kLogCategory, "Received SendPush conference %@ topic %@ peerID %@.", conferenceID, topic,
                    peerID);
    if (auto session = invitationSessionForPush(conferenceID, false))
        session->processSendPushWithHandler(handler, incomingMessage, topic, peerID, reason, clientInfo,
                                            serviceData);
}

}  // namespace svx
