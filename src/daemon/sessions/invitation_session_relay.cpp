// The relay signals of an invitation session: relay initiate, update and cancel, each for the
// person's peer in the conference and built from a relay map (legacy keys). Main thread; a relay
// cancel waiting for a relay initiate to leave the delivery is retried on the main queue.
#include <utility>

#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/relay_cancel_message.h"
#include "daemon/sessions/relay_initiate_message.h"
#include "daemon/sessions/relay_update_message.h"
#include "daemon/sessions/session_controller.h"
#include "platform/invitation_keys.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery.h"
#include "platform/queue.h"
#include "platform/redaction.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kInvitationCategory = "Invitation";
constexpr const char* kVCCategory = "VC";
constexpr double kRelayCancelRetryInterval = 0.2;

std::optional<Value::Data> dataIn(const Value::Dict& map, const char* key) {
    const auto it = map.find(key);
    return it != map.end() && it->second.asData() ? std::optional(*it->second.asData()) : std::nullopt;
}

std::optional<std::int64_t> numberIn(const Value::Dict& map, const char* key) {
    const auto it = map.find(key);
    return it != map.end() ? it->second.asIntegral() : std::nullopt;
}

// The peer's relay address: its NAT address when the map has one.
std::optional<Value::Data> peerRelayAddress(const Value::Dict& relay) {
    if (auto nat = dataIn(relay, platform::JqzRelayParameter_PeerRelayNatIP))
        return nat;
    return dataIn(relay, platform::JqzRelayParameter_PeerRelayIP);
}

// {"remotePrimaryIdentifier": Base64 text} only when the map names the remote primary identifier.
std::optional<Value::Dict> relayClientInfo(const Value::Dict& relay) {
    const auto identifier = dataIn(relay, platform::JqzRelayParameter_RemotePrimaryId);
    if (!identifier)
        return std::nullopt;
    return Value::Dict{{"remotePrimaryIdentifier", Value(platform::VroBase64StringFromData(*identifier))}};
}

// What every relay signal carries of the relay connection.
void setRelayConnection(SVXInvitationMessage& message, const Value::Dict& relay) {
    message.setRelayType(numberIn(relay, platform::JqzRelayType));
    message.setRelayConnectionId(dataIn(relay, platform::JqzRelayParameter_ConnectionID));
    message.setSelfRelayIP(dataIn(relay, platform::JqzRelayParameter_SelfRelayIP));
    message.setSelfRelayPort(numberIn(relay, platform::JqzRelayParameter_SelfRelayPort));
    message.setPeerRelayIP(peerRelayAddress(relay));
    message.setPeerRelayPort(numberIn(relay, platform::JqzRelayParameter_PeerRelayPort));
}

}  // namespace

void SVXDInvitationSession::relay(const std::string& conferenceID, const Value::Dict& sendUpdate,
                                  const std::optional<std::string>& toPerson) {
    sendRelaySignal(RelaySignal::Update, conferenceID, sendUpdate, toPerson);
}

void SVXDInvitationSession::relaySendInitateRequest(const std::string& conferenceID,
                                                    const Value::Dict& relayMap,
                                                    const std::optional<std::string>& toPerson) {
    sendRelaySignal(RelaySignal::Initiate, conferenceID, relayMap, toPerson);
}

void SVXDInvitationSession::relaySendCancel(const std::string& conferenceID, const Value::Dict& relayMap,
                                            const std::optional<std::string>& toPerson) {
    sendRelaySignal(RelaySignal::Cancel, conferenceID, relayMap, toPerson);
}

bool SVXDInvitationSession::hasOutgoingRelayInitiateInFlight() const {
    const auto delivery = sessionController().messageDelivery();
    if (!delivery)
        return false;
    if (std::dynamic_pointer_cast<SVXRelayInitiateMessage>(delivery->currentMessage()))
        return true;
    for (const auto& message : delivery->allMessages())
        if (std::dynamic_pointer_cast<SVXRelayInitiateMessage>(message))
            return true;
    return false;
}

void SVXDInvitationSession::sendRelaySignal(RelaySignal signal, const std::string& conferenceID,
                                            const Value::Dict& relayMap,
                                            const std::optional<std::string>& toPerson) {
    static constexpr std::int32_t kActions[] = {kSVXInvitationActionRelayInitiate, kSVXInvitationActionRelayUpdate,
                                                kSVXInvitationActionRelayCancel};
    const auto index = static_cast<std::size_t>(signal);
    const std::string person = toPerson.value_or("(null)");
    const Value shownRelay = platform::redactedForLog(relayMap);
    if (signal == RelaySignal::Initiate)
        SVX_LOG_DEFAULT(kInvitationCategory, "sendRelayInitateRequestTo: %@ relayID: %@  userInfo: %@",
                        person, conferenceID, shownRelay);
    else if (signal == RelaySignal::Update)
        SVX_LOG_DEFAULT(kInvitationCategory, "sendRelayUpdateTo: %@ relayID: %@  userInfo: %@", person,
                        conferenceID, shownRelay);
    else
        SVX_LOG_DEFAULT(kInvitationCategory, "sendRelayCancelTo: %@ relayID: %@  userInfo: %@", person,
                        conferenceID, shownRelay);

    if (signal == RelaySignal::Cancel && hasOutgoingRelayInitiateInFlight()) {
        // The cancel would overtake the initiate it withdraws: try again once that has left. The
        // retry keeps the session until it runs.
        platform::Queue::main().asyncAfter(kRelayCancelRetryInterval,
                                           [self = shared_from_this(), conferenceID, relayMap, toPerson] {
                                               self->relaySendCancel(conferenceID, relayMap, toPerson);
                                           });
        return;
    }

    const std::optional<Value::Data> mappedToken = mappedSessionTokenForConferenceID(conferenceID);
    const std::optional<std::string> peerID =
        sessionController().peerIDForDiplayID(m_uniqueID, toPerson, conferenceID);
    const std::optional<Value::Data> peerToken =
        sessionController().pushTokenForPeerID(m_uniqueID, peerID, conferenceID);
    const SVXInvitationCallType callType = callTypeForConferenceID(conferenceID);
    const std::string callTypeName = SVXInvitationCallTypeName(callType);
    if (signal == RelaySignal::Initiate)
        SVX_LOG_DEFAULT(kVCCategory, "Sending relay initate to: %@  callType: %@", person, callTypeName);
    else if (signal == RelaySignal::Update)
        SVX_LOG_DEFAULT(kVCCategory, "Sending relay update to: %@   callType: %@", person, callTypeName);
    else
        SVX_LOG_DEFAULT(kVCCategory, "Sending relay cancel to: %@  callType: %@", person, callTypeName);

    const std::int32_t action = kActions[index];
    if (!passesPreSendChecksForAction(action, callType, conferenceID, toPerson, nullptr, peerID))
        return;

    std::shared_ptr<SVXInvitationMessage> message;
    Value::Dict userInfo{{"conference", Value(conferenceID)}};
    if (toPerson)
        userInfo["ID"] = Value(*toPerson);
    switch (signal) {
        case RelaySignal::Initiate: {
            auto initiate = std::make_shared<SVXRelayInitiateMessage>();
            initiate->setSelfPushToken(pushToken());
            initiate->setSelfNatType(numberIn(relayMap, platform::JqzRelayParameter_SelfNatType));
            initiate->setSelfNATIP(dataIn(relayMap, platform::JqzRelayParameter_SelfNatIP));
            initiate->setPeerNatType(numberIn(relayMap, platform::JqzRelayParameter_PeerNatType));
            initiate->setPeerNATIP(dataIn(relayMap, platform::JqzRelayParameter_PeerNatIP));
            initiate->setClientInfo(relayClientInfo(relayMap));
            message = std::move(initiate);
            break;
        }
        case RelaySignal::Update: {
            auto update = std::make_shared<SVXRelayUpdateMessage>();
            setRelayConnection(*update, relayMap);
            update->setRelayTransactionIdAlloc(dataIn(relayMap, platform::JqzRelayParameter_TransactionID));
            update->setRelayTokenAllocRes(dataIn(relayMap, platform::JqzRelayParameter_Token));
            update->setSelfPushToken(pushToken());
            update->setSelfRelayNATIP(dataIn(relayMap, platform::JqzRelayParameter_SelfRelayNatIP));
            update->setSelfRelayNATPort(numberIn(relayMap, platform::JqzRelayParameter_SelfRelayNatPort));
            update->setSelfRelayBlob(dataIn(relayMap, platform::JqzRelayParameter_RelayBlob));
            update->setClientInfo(relayClientInfo(relayMap));
            message = std::move(update);
            break;
        }
        case RelaySignal::Cancel: {
            auto cancel = std::make_shared<SVXRelayCancelMessage>();
            setRelayConnection(*cancel, relayMap);
            cancel->setReason(0);
            message = std::move(cancel);
            break;
        }
    }
    message->setSessionToken(sessionTokenForConferenceID(conferenceID));
    message->setPeerID(peerID);
    message->setPeerPushToken(peerToken);
    sendInvitationMessage(message, callType, std::move(userInfo));
}

}  // namespace svx
