// The invitation session's side of incoming invitation pushes: which concern this device, this
// account and this conference, and what each one does. Pushes come from the network, so every
// value may be missing; each check below ends the push with its log line. Main thread.
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_types.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/session_controller.h"
#include "platform/address_format.h"
#include "platform/invitation_keys.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/metrics.h"
#include "platform/plist.h"
#include "platform/power_assertion.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/system_monitor.h"

namespace svx {

namespace {

using platform::Value;
using OptionalData = SVXDInvitationSession::OptionalData;
using OptionalString = SVXDInvitationSession::OptionalString;
using OptionalDict = SVXDInvitationSession::OptionalDict;

constexpr const char* kLogCategory = "Vistro";
constexpr const char* kCallLogCategory = "CallLog";

// How long a push waits while this device's own initiate is still on its way to the server,
// whose answer brings the conference's peers.
constexpr double kDeferralSeconds = 0.2;
// Rejects of these reasons leave the person's other devices invited.
constexpr std::int32_t kRejectReasonsKeepingOthers[] = {4, 5, 11};
constexpr std::int32_t kCancelReasonAnswered = 8;
constexpr std::int32_t kCancelReasonDeclined = 10;
constexpr std::int32_t kSelfInviteRejectReason = 1;
constexpr std::int64_t kValidatedAliasStatus = kSVXServiceDefaultsAliasStatusValidated;
constexpr const char* kRemotePrimaryIdentifierKey = "remotePrimaryIdentifier";
constexpr const char* kMessageInfoKey = "info";

std::string conferenceIDOf(const OptionalData& sessionToken) {
    return sessionToken ? SVXInvitationHexStringFromData(*sessionToken) : std::string();
}

SVXInvitationCallType callTypeOf(const std::string& topic) {
    return SVXInvitationIsAudioTopic(topic) ? kSVXInvitationCallTypeAudio : kSVXInvitationCallTypeVideo;
}

const char* presence(const OptionalData& token) {
    return token ? "present" : "(null)";
}

Value valueOf(const OptionalData& data) {
    return data ? Value(*data) : Value();
}
Value valueOf(const OptionalString& text) {
    return text ? Value(*text) : Value();
}
Value valueOf(const std::optional<std::uint32_t>& number) {
    return number ? Value(std::uint64_t{*number}) : Value();
}
// Numbers decoded from a push are 0 when the push had none.
Value numberOrAbsent(std::int32_t number) {
    return number != 0 ? Value(static_cast<std::int64_t>(number)) : Value();
}

// The entries whose value is present.
Value::Dict presentEntries(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value::Dict out;
    for (const auto& [key, value] : entries)
        if (!value.isNull())
            out.emplace(key, value);
    return out;
}

Value::Dict clientInfoOf(const OptionalDict& clientInfo) {
    return clientInfo ? *clientInfo : Value::Dict();
}

bool isReinitiate(const OptionalDict& clientInfo) {
    return clientInfo && SVXInvitationIsReinitiate(*clientInfo);
}

// The peer's primary identifier, sent as Base64 text; none when empty or unreadable.
Value remotePrimaryIdentifier(const OptionalDict& clientInfo) {
    if (!clientInfo)
        return Value();
    const auto it = clientInfo->find(kRemotePrimaryIdentifierKey);
    const std::string* text = it == clientInfo->end() ? nullptr : it->second.asString();
    if (!text || text->empty())
        return Value();
    const auto bytes = platform::VroDataFromBase64String(*text);
    return bytes && !bytes->empty() ? Value(*bytes) : Value();
}

// The conference's peer list from the first account's map that holds it.
std::optional<Value::Array> peersOfConference(const SVXDSessionController& controller,
                                              const std::string& conferenceID) {
    for (const auto& [account, map] : controller.conferenceMaps()) {
        const Value::Dict* conferences = map.asDict();
        if (!conferences)
            continue;
        const auto it = conferences->find(conferenceID);
        if (it == conferences->end())
            continue;
        if (const Value::Array* peers = it->second.asArray())
            return *peers;
    }
    return std::nullopt;
}

// While no map holds the conference and this device's own initiate is still on its way, the push
// is handed to the controller again after a short wait: the server's answer to the initiate
// brings the peers the push is checked against. `again` routes it afresh.
bool deferred(const SVXDInvitationSession& session, const std::string& conferenceID,
              std::function<void(SVXDSessionController&, SVXInvitationPushHandler&)> again) {
    if (peersOfConference(session.sessionController(), conferenceID) ||
        !session.hasOutgoingInvitationInFlight())
        return false;
    SVXDSessionController* controller = &session.sessionController();
    platform::Queue::main().asyncAfter(kDeferralSeconds, [controller, again = std::move(again)] {
        // The handler that received the push; none once relay-test mode went off meanwhile.
        if (SVXInvitationPushHandler* handler = controller->invPushHandler())
            again(*controller, *handler);
    });
    return true;
}

// The tokens of the conference's pairs.
std::optional<std::vector<Value::Data>> conferenceTokens(const SVXDInvitationSession& session,
                                                         const std::string& conferenceID) {
    const auto pairs =
        session.sessionController().peerIDPushTokenPairsForConferenceID(session.uniqueID(), conferenceID);
    if (!pairs)
        return std::nullopt;
    std::vector<Value::Data> tokens;
    for (const Value& pair : *pairs)
        if (const Value::Data* token = pair[kSVXInvitationPeerPushTokenKey].asData())
            tokens.push_back(*token);
    return tokens;
}

// The push's token must be one of the peer's tokens in the conference; the peer of a re-initiated
// call, which may have none yet, needs one of the conference's.
bool tokenCheckPasses(const SVXDInvitationSession& session, const OptionalString& peerID,
                      const OptionalData& peerPushToken, const std::string& conferenceID,
                      bool reinitiate = false) {
    auto tokens = session.sessionController().pushTokensForPeerID(session.uniqueID(), peerID, conferenceID);
    if (!tokens && reinitiate)
        tokens = conferenceTokens(session, conferenceID);
    if (peerPushToken && tokens && std::find(tokens->begin(), tokens->end(), *peerPushToken) != tokens->end())
        return true;
    Value::Array shown;
    if (tokens)
        shown.assign(tokens->size(), Value("present"));
    SVX_LOG_DEFAULT(kLogCategory, "Response from token (%@) not in this conference set: %@ (%@)",
                    presence(peerPushToken), tokens ? Value(std::move(shown)) : Value(), peerID);
    return false;
}

// The person's other devices, all but the one that sent the push, no longer ring.
void cancelOtherDevices(SVXDInvitationSession& session, const OptionalString& peerID,
                        const OptionalData& peerPushToken, const OptionalDict& clientInfo,
                        const std::string& conferenceID, std::int32_t reason) {
    const Value::Dict properties =
        presentEntries({{platform::SVXVCPropertySessionID,
                         valueOf(SVXInvitationSessionIDFromClientInfo(clientInfoOf(clientInfo)))}});
    session.cancelOtherInvitesForPeerID(peerID, SVXInvitationPeerList(peerID, peerPushToken), properties,
                                        conferenceID, Value(static_cast<std::int64_t>(reason)));
}

// The account's addressee form of an initiate: the profile ID of an account of type 1, the
// login in type-0 form otherwise.
std::optional<std::string> addresseeOf(const SVXDInvitationSession& session,
                                       const std::shared_ptr<SVXDAccount>& account) {
    if (account && account->accountType() == SVXAccountTypeOrvaleID) {
        const Value profile = session.profileID();
        return profile.asString() ? std::optional(*profile.asString()) : std::nullopt;
    }
    const auto phone = session.phoneNumber();
    return phone ? std::optional(SVXBestGuessURI(*phone)) : std::nullopt;
}

bool hasValidatedAlias(const SVXDAccount& account) {
    const auto aliases = account.aliases();
    return std::any_of(aliases.begin(), aliases.end(), [&](const std::string& alias) {
        return account.validationStatusForAlias(alias) == kValidatedAliasStatus;
    });
}

// Relay-test mode answers an initiate on its own, so only the session's configured remote party
// may start one: any other device could otherwise make this one open a relay connection.
bool isRemoteParty(const SVXDInvitationSession& session, const std::optional<std::string>& displayID) {
    if (!displayID || displayID->empty())
        return false;
    const auto& destinations = session.destinations();
    return std::any_of(destinations.begin(), destinations.end(), [&](const std::string& destination) {
        return platform::YrxURIWithoutPrefix(destination) == *displayID;
    });
}

Value plistData(const Value::Dict& map) {
    auto encoded = platform::plist::encodeBinary(Value(map));
    if (!encoded) {
        SVX_LOG_ERROR(kLogCategory, "Could not serialize %@: %@", SVXInvitationValueForLog(Value(map)),
                      encoded.error());
        return Value();
    }
    return Value(std::move(*encoded));
}

}  // namespace

bool SVXDInvitationSession::checkBadPushToken(const OptionalData& peerPushToken) const {
    const auto own = pushToken();
    if (peerPushToken && own && *peerPushToken == *own) {
        SVX_LOG_DEFAULT(kLogCategory, "Received push to myself, from myself - ignoring");
        return false;
    }
    return true;
}

void SVXDInvitationSession::processInitiatePushWithHandler(
    SVXInvitationPushHandler& /*handler*/, const OptionalData& sessionInitated, const std::string& topic,
    const OptionalString& myID, const OptionalString& peerID, const OptionalString& peerDisplayID,
    const OptionalString& peerCN, const OptionalData& peerPushToken, std::int32_t peerNATType,
    const OptionalData& peerBlob, const OptionalData& peerNatIP, const OptionalDict& clientInfo,
    const OptionalData& serviceData) {
    SVX_LOG_DEFAULT(
        kLogCategory,
        "processInitiatePushWithHandler: sessionToken %@ topic %@ myID %@ peerID %@ peerDisplayID %@ "
        "peerCN %@",
        valueOf(sessionInitated), topic, myID, peerID, peerDisplayID, peerCN);
    const SVXInvitationCallType callType = callTypeOf(topic);
    const auto account = this->account();
    const auto mine = addresseeOf(*this, account);
    if (!myID || !mine || *myID != *mine) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Ignoring this invite, it is not to me, but instead to: %@  (mine is: %@)", myID,
                        userID());
        return;
    }
    // Without a session token the push names no conference: nothing may take its place.
    if (!sessionInitated) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring this invite, it has no session token");
        return;
    }
    const std::string conferenceID = conferenceIDOf(sessionInitated);
    setCallType(callType, conferenceID);
    if (deferred(*this, conferenceID,
                 [=](SVXDSessionController& controller, SVXInvitationPushHandler& handler) {
                     controller.handlerSessionInitated(handler, sessionInitated, topic, myID, peerID,
                                                       peerDisplayID, peerCN, peerPushToken, peerNATType,
                                                       peerBlob, peerNatIP, clientInfo, serviceData);
                 })) {
        SVX_LOG_DEFAULT(kLogCategory, "Delaying initiate for conference ID: %@  (token: %@)", conferenceID,
                        valueOf(sessionInitated));
        return;
    }
    const bool reinitiate = isReinitiate(clientInfo);
    const OptionalString& shownID = peerDisplayID && !peerDisplayID->empty() ? peerDisplayID : peerID;
    const OptionalString displayID =
        shownID ? OptionalString(platform::YrxURIWithoutPrefix(*shownID)) : std::nullopt;
    if (account && account->accountType() == SVXAccountTypeOrvaleID && !hasValidatedAlias(*account)) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring this invite, we don't have any validated aliases");
        return;
    }
    if (systemMonitor().isFastUserSwitched()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring this invite, we're fast user switched out");
        return;
    }
    const auto peers = peersOfConference(sessionController(), conferenceID);
    SVX_LOG_DEFAULT(kLogCategory, "Peers for this call %@",
                    peers ? SVXInvitationValueForLog(Value(*peers)) : Value());
    SVX_LOG_DEFAULT(kLogCategory, "Is reinitiate: %@", reinitiate ? "YES" : "NO");
    // A conference this device already has peers for is one it sent out itself.
    if (!reinitiate && peers && !peers->empty()) {
        if (peers->size() > 1) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "We're inviting ourselves but we have other peers that can receive this invite, "
                            "ignoring it");
            return;
        }
        SVX_LOG_DEFAULT(kLogCategory,
                        "We're inviting ourselves and we are the only peer, let's reject this (matching "
                        "conference IDs: %@)",
                        conferenceID);
        sendRejectToPeerID(peerID, peerPushToken, sessionInitated, callType, kSelfInviteRejectReason,
                           clientInfo);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Received invite push from: %@ (%@)  type: %@", displayID, peerID,
                    SVXInvitationCallTypeName(callType));
    SVX_LOG_DEFAULT(kLogCategory, "Conference ID: %@", conferenceID);
    if (!allowedAsChild()) {
        SVX_LOG_DEFAULT(kLogCategory, "Managed configuration has disabled Vistro, we're ignoring this");
        return;
    }
    if (!validRegistrationStateToAcceptCalls()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring invite due to reg agent state");
        SVX_LOG_DEFAULT(kCallLogCategory, "Ignoring this invite, we're not in a good state to recieve calls");
        return;
    }
    if (!isDeviceRegistered()) {
        SVX_LOG_DEFAULT(kLogCategory, "Device is not registered, not showing invite");
        return;
    }
    if (!isRemoteParty(*this, displayID)) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring this invite, %@ is not the remote party of this session",
                        displayID);
        return;
    }
    const auto assertion = platform::PowerAssertion::create("IncomingVistroCall", 10.0);
    const Value::Dict info = clientInfoOf(clientInfo);
    const auto flagOf = [&](const char* key, bool value) { return info.count(key) ? Value(value) : Value(); };
    const Value::Dict conference = presentEntries({
        {platform::SVXVCPropertyTargetAddress, valueOf(myID)},
        {platform::SVXVCPropertyICEData, valueOf(peerBlob)},
        {platform::SVXVCPropertyCN, valueOf(peerCN)},
        {platform::SVXVCPropertyNATType, Value(static_cast<std::int64_t>(peerNATType))},
        {platform::SVXVCPropertyNATIP, valueOf(peerNatIP)},
        {platform::SVXVCPropertySessionID, valueOf(SVXInvitationSessionIDFromClientInfo(info))},
        {platform::SVXVCPropertyAudioOnly, valueOf(SVXInvitationAudioOnlyFromClientInfo(info))},
        {platform::SVXVCPropertyCallIsReinitiate,
         flagOf(kSVXInvitationClientInfoReinitiateKey, SVXInvitationIsReinitiate(info))},
        {platform::SVXVCPropertyHasReinitiateCapability,
         flagOf(kSVXInvitationClientInfoReinitiateCapabilityKey, SVXInvitationHasReinitiateCapability(info))},
        {platform::SVXVCPropertySKEData, valueOf(SVXInvitationKeyExchangeDataFromClientInfo(info))},
    });
    SVX_LOG_DEFAULT(kLogCategory, "ConferenceDictionary: %@", SVXInvitationValueForLog(Value(conference)));
    Value::Dict caller{{platform::SVXVCProtocolVersion, Value(std::int64_t{4})},
                       {platform::SVXVCPropertyConferenceData, plistData(conference)},
                       {platform::SVXVCPropertyPeerMayRequireCTBreak, Value(false)}};
    for (const auto& [key, value] : conference)
        caller[key] = value;
    SVX_LOG_DEFAULT(kLogCategory, "Generated Properties: %@", SVXInvitationValueForLog(Value(caller)));
    setRemoteBlob(peerBlob);
    setSessionID(SVXInvitationSessionIDFromClientInfo(info).value_or(0));
    setConferenceID(conferenceID);
    setCallerProperties(std::move(caller));
    acceptInvitation();
    sessionController().retargetPeerID(m_uniqueID, peerID, displayID, peerPushToken, conferenceID);
}

void SVXDInvitationSession::processAcceptPushWithHandler(
    SVXInvitationPushHandler& /*handler*/, const OptionalData& sessionAccepted, const std::string& topic,
    const OptionalString& peerID, const OptionalString& peerCN, const OptionalData& peerPushToken,
    std::int32_t peerNATType, const OptionalData& peerBlob, const OptionalData& peerNatIP,
    std::int32_t relayType, const OptionalData& relayConnectionID,
    const OptionalData& relayTransactionIDAlloc, const OptionalData& relayTokenAllocReq,
    const OptionalData& myRelayIP, std::int32_t myRelayPort, const OptionalData& peerRelayIP,
    std::int32_t peerRelayPort, const OptionalDict& clientInfo, const OptionalData& serviceData) {
    if (!checkBadPushToken(peerPushToken))
        return;
    const std::string conferenceID = conferenceIDOf(sessionAccepted);
    SVX_LOG_DEFAULT(kLogCategory, "=== processAcceptPushWithHandler ===");
    if (deferred(
            *this, conferenceID, [=](SVXDSessionController& controller, SVXInvitationPushHandler& handler) {
                controller.handlerSessionAccepted(
                    handler, sessionAccepted, topic, peerID, peerCN, peerPushToken, peerNATType, peerBlob,
                    peerNatIP, relayType, relayConnectionID, relayTransactionIDAlloc, relayTokenAllocReq,
                    myRelayIP, myRelayPort, peerRelayIP, peerRelayPort, clientInfo, serviceData);
            })) {
        SVX_LOG_DEFAULT(kLogCategory, "Delaying accept for conference ID: %@  (token: %@)", conferenceID,
                        valueOf(sessionAccepted));
        return;
    }
    // A re-initiated call may come from a device the conference has no entry for yet.
    const bool reinitiate = isReinitiate(clientInfo);
    if (!reinitiate && !sessionController().hasPeersForPeerID(m_uniqueID, peerID, conferenceID)) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring this accept, no peers with peerID %@ in conferenceID %@",
                        peerID, conferenceID);
        return;
    }
    const auto displayID = sessionController().displayIDForPeerID(m_uniqueID, peerID, conferenceID);
    const SVXInvitationCallType callType = callTypeOf(topic);
    SVX_LOG_DEFAULT(kLogCategory, "Received accept push from: %@ (%@)   %@", displayID, peerID,
                    SVXInvitationCallTypeName(callType));
    if (!tokenCheckPasses(*this, peerID, peerPushToken, conferenceID, reinitiate))
        return;
    platform::VroQldLogCallAcceptReceived(0, 1, callType == kSVXInvitationCallTypeVideo, 0);
    if (relayType != 0) {
        SVX_LOG_DEFAULT(kLogCategory, "Accept also had inline relay request for relay type: %@", relayType);
        const Value::Dict relay = presentEntries({
            {platform::JqzRelayType, numberOrAbsent(relayType)},
            {platform::JqzRelayParameter_ConnectionID, valueOf(relayConnectionID)},
            {platform::JqzRelayParameter_TransactionID, valueOf(relayTransactionIDAlloc)},
            {platform::JqzRelayParameter_Token, valueOf(relayTokenAllocReq)},
            {platform::JqzRelayParameter_PeerID, valueOf(peerID)},
            {platform::JqzRelayParameter_PeerRelayIP, valueOf(peerRelayIP)},
            {platform::JqzRelayParameter_PeerRelayPort, numberOrAbsent(peerRelayPort)},
            {platform::JqzRelayParameter_SelfRelayIP, valueOf(myRelayIP)},
            {platform::JqzRelayParameter_SelfRelayPort, numberOrAbsent(myRelayPort)},
        });
        processInlineRelayInitiate(relay, SVXInvitationPersonDictionary(displayID));
    }
    cancelOtherDevices(*this, peerID, peerPushToken, clientInfo, conferenceID, kCancelReasonAnswered);
    sessionController().retargetPeerID(m_uniqueID, peerID, std::nullopt, peerPushToken, conferenceID);
}

void SVXDInvitationSession::processRejectPushWithHandler(
    SVXInvitationPushHandler& /*handler*/, const OptionalData& sessionRejected, const std::string& topic,
    const OptionalString& peerID, const OptionalData& peerPushToken, std::int32_t reason,
    const OptionalDict& clientInfo, const OptionalData& serviceData) {
    const std::string conferenceID = conferenceIDOf(sessionRejected);
    if (deferred(*this, conferenceID,
                 [=](SVXDSessionController& controller, SVXInvitationPushHandler& handler) {
                     controller.handlerSessionRejected(handler, sessionRejected, topic, peerID, peerPushToken,
                                                       reason, clientInfo, serviceData);
                 }))
        return;
    if (!sessionController().hasPeersForPeerID(m_uniqueID, peerID, conferenceID)) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring this reject, no peers with peerID %@ conferenceID %@", peerID,
                        conferenceID);
        return;
    }
    const auto displayID = sessionController().displayIDForPeerID(m_uniqueID, peerID, conferenceID);
    SVX_LOG_DEFAULT(kLogCategory, "Received reject push from: %@  (%@)", displayID, peerID);
    if (!tokenCheckPasses(*this, peerID, peerPushToken, conferenceID))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Reject response: %@   from peer: %@   token: %@", reason, displayID,
                    presence(peerPushToken));
    // Some answers (this device busy elsewhere and the like) leave the person's other devices free
    // to take the call.
    if (std::find(std::begin(kRejectReasonsKeepingOthers), std::end(kRejectReasonsKeepingOthers), reason) !=
        std::end(kRejectReasonsKeepingOthers))
        return;
    cancelOtherDevices(*this, peerID, peerPushToken, clientInfo, conferenceID, kCancelReasonDeclined);
}

void SVXDInvitationSession::processCancelPushWithHandler(
    SVXInvitationPushHandler& /*handler*/, const OptionalData& sessionCancelled, const std::string& /*topic*/,
    const OptionalString& peerID, std::int32_t /*reason*/, const OptionalDict& /*clientInfo*/,
    const OptionalData& /*serviceData*/) {
    const std::string conferenceID = conferenceIDOf(sessionCancelled);
    if (!sessionController().hasPeersForPeerID(m_uniqueID, peerID, conferenceID)) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring this cancel, no peers with peerID %@ conferenceID %@", peerID,
                        conferenceID);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Received cancel push from: %@ (%@)",
                    sessionController().displayIDForPeerID(m_uniqueID, peerID, conferenceID), peerID);
}

void SVXDInvitationSession::processSendPushWithHandler(SVXInvitationPushHandler& /*handler*/,
                                                       const OptionalData& incomingMessage,
                                                       const std::string& /*topic*/,
                                                       const OptionalString& peerID, std::int32_t reason,
                                                       const OptionalDict& clientInfo,
                                                       const OptionalData& /*serviceData*/) {
    const std::string conferenceID = conferenceIDOf(incomingMessage);
    if (!sessionController().hasPeersForPeerID(m_uniqueID, peerID, conferenceID)) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring this message, no peers with peerID %@ conferenceID %@",
                        peerID, conferenceID);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Received generic message push from: %@ (%@)",
                    sessionController().displayIDForPeerID(m_uniqueID, peerID, conferenceID), peerID);
    const Value::Dict info = clientInfoOf(clientInfo);
    const auto it = info.find(kMessageInfoKey);
    SVX_LOG_DEFAULT(kLogCategory, "Incoming message type: %d   info: %@", reason,
                    it == info.end() ? Value() : SVXInvitationValueForLog(it->second));
}

void SVXDInvitationSession::processRelayInitiatePushWithHandler(
    SVXInvitationPushHandler& /*handler*/, const OptionalData& relayInitiated, const std::string& topic,
    const OptionalString& peerID, const OptionalData& peerPushToken, std::int32_t /*relayType*/,
    const OptionalData& /*relayConnectionID*/, const OptionalData& /*relayTransactionIDAlloc*/,
    const OptionalData& /*relayTokenAllocReq*/, const OptionalData& /*myRelayIP*/,
    std::int32_t /*myRelayPort*/, const OptionalData& /*peerRelayIP*/, std::int32_t /*peerRelayPort*/,
    const OptionalDict& /*clientInfo*/, const OptionalData& /*serviceData*/) {
    if (!checkBadPushToken(peerPushToken))
        return;
    const std::string conferenceID = conferenceIDOf(relayInitiated);
    if (!sessionController().hasPeersForPeerID(m_uniqueID, peerID, conferenceID)) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Ignoring this relay initiate, no peers with peerID %@ in conferenceID %@", peerID,
                        conferenceID);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Received relay initate push from: %@ (%@)",
                    sessionController().displayIDForPeerID(m_uniqueID, peerID, conferenceID), peerID);
    if (!tokenCheckPasses(*this, peerID, peerPushToken, conferenceID))
        return;
    const auto& initiated = initiatedConferences();
    platform::VroQldLogCallRelayInitiateReceived(
        0, std::find(initiated.begin(), initiated.end(), conferenceID) != initiated.end(),
        callTypeOf(topic) == kSVXInvitationCallTypeVideo, systemMonitor().isSystemLocked());
    // The relay link takes relay parameters from relay updates only: this push's go nowhere.
    sessionController().retargetPeerID(m_uniqueID, peerID, std::nullopt, peerPushToken, conferenceID);
}

void SVXDInvitationSession::processRelayUpdatePushWithHandler(
    SVXInvitationPushHandler& /*handler*/, const OptionalData& relayUpdated, const std::string& topic,
    const OptionalString& peerID, const OptionalData& peerPushToken, std::int32_t relayType,
    const OptionalData& relayConnectionID, const OptionalData& relayTransactionIDChannelBind,
    const OptionalData& relayTokenChannelBind, const OptionalData& relayBlob,
    const OptionalData& peerRelayNATIP, std::int32_t peerRelayNATPort, const OptionalDict& clientInfo,
    const OptionalData& /*serviceData*/) {
    if (!checkBadPushToken(peerPushToken))
        return;
    const std::string conferenceID = conferenceIDOf(relayUpdated);
    if (!sessionController().hasPeersForPeerID(m_uniqueID, peerID, conferenceID)) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Ignoring this relay update, no peers with peerID %@ in conferenceID %@", peerID,
                        conferenceID);
        return;
    }
    const auto displayID = sessionController().displayIDForPeerID(m_uniqueID, peerID, conferenceID);
    SVX_LOG_DEFAULT(kLogCategory, "Received relay update push from: %@ (%@)", displayID, peerID);
    if (!tokenCheckPasses(*this, peerID, peerPushToken, conferenceID))
        return;
    const auto& initiated = initiatedConferences();
    platform::VroQldLogCallRelayUpdatedReceived(
        0, std::find(initiated.begin(), initiated.end(), conferenceID) != initiated.end(),
        callTypeOf(topic) == kSVXInvitationCallTypeVideo, 0);
    const Value::Dict relay = presentEntries({
        {platform::JqzRelayType, numberOrAbsent(relayType)},
        {platform::JqzRelayParameter_ConnectionID, valueOf(relayConnectionID)},
        {platform::JqzRelayParameter_TransactionID, valueOf(relayTransactionIDChannelBind)},
        {platform::JqzRelayParameter_Token, valueOf(relayTokenChannelBind)},
        {platform::JqzRelayParameter_PeerID, valueOf(peerID)},
        {platform::JqzRelayParameter_PeerRelayNatIP, valueOf(peerRelayNATIP)},
        {platform::JqzRelayParameter_PeerRelayNatPort, numberOrAbsent(peerRelayNATPort)},
        {platform::JqzRelayParameter_RelayBlob, valueOf(relayBlob)},
        {platform::JqzRelayParameter_RemotePrimaryId, remotePrimaryIdentifier(clientInfo)},
    });
    processRelayUpdate(relay, SVXInvitationPersonDictionary(displayID));
    sessionController().retargetPeerID(m_uniqueID, peerID, std::nullopt, peerPushToken, conferenceID);
}

void SVXDInvitationSession::processRelayCancelPushWithHandler(
    SVXInvitationPushHandler& /*handler*/, const OptionalData& relayCancelled, const std::string& /*topic*/,
    const OptionalString& peerID, std::int32_t /*relayType*/, const OptionalData& /*relayTokenAllocReq*/,
    const OptionalData& /*relayConnectionID*/, const OptionalData& /*relayTransactionIDAlloc*/,
    const OptionalData& /*myRelayIP*/, std::int32_t /*myRelayPort*/, const OptionalData& /*peerRelayIP*/,
    std::int32_t /*peerRelayPort*/, const Value& /*reason*/, const OptionalDict& /*clientInfo*/,
    const OptionalData& /*serviceData*/) {
    const std::string conferenceID = conferenceIDOf(relayCancelled);
    if (!sessionController().hasPeersForPeerID(m_uniqueID, peerID, conferenceID)) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Ignoring this relay cancel, no peers with peerID %@ in conferenceID %@", peerID,
                        conferenceID);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Received relay cancel push from: %@ (%@)",
                    sessionController().displayIDForPeerID(m_uniqueID, peerID, conferenceID), peerID);
}

}  // namespace svx
