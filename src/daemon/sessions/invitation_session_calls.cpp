// The call signals of an invitation session: the initiate, the answer (accept, or reject as declined
// or busy), the cancel and the generic in-call message, each as one push message through the
// controller's delivery after the pre-send checks of its action. Main thread.
#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/sessions/accept_message.h"
#include "daemon/sessions/cancel_message.h"
#include "daemon/sessions/initiate_message.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/reject_message.h"
#include "daemon/sessions/send_message.h"
#include "daemon/sessions/session_controller.h"
#include "daemon/sessions/session_payload_values.h"
#include "platform/device_support.h"
#include "platform/invitation_keys.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/queue.h"
#include "platform/redaction.h"

namespace svx {

namespace {

using platform::Value;
using SVXDSessionPayload::entry;
using SVXDSessionPayload::stringEntry;

constexpr const char* kInvitationCategory = "Invitation";
constexpr const char* kVCCategory = "VC";
constexpr const char* kRegionCategory = "Region";
// A cancel waits this long for an initiate in flight to name the conference's peers.
constexpr double kCancelRetryDelay = 0.2;
constexpr std::uint32_t kSupportedMessageTypes[] = {1000, 1001, 1500};

// Key-exchange data shows only by its length, at any depth; push tokens and other secrets as the
// redaction helper shows them.
Value withKeyExchangeAsLength(const Value& value) {
    if (const Value::Array* array = value.asArray()) {
        Value::Array out;
        for (const Value& each : *array)
            out.push_back(withKeyExchangeAsLength(each));
        return Value(std::move(out));
    }
    if (const Value::Dict* dict = value.asDict()) {
        Value::Dict out;
        for (const auto& [key, each] : *dict) {
            const bool keyExchange =
                key == kSVXInvitationClientInfoKeyExchangeDataKey || key == platform::SVXVCPropertySKEData;
            const Value::Data* bytes = each.asData();
            out.emplace(key, keyExchange && bytes ? Value("<" + std::to_string(bytes->size()) + " bytes>")
                                                  : withKeyExchangeAsLength(each));
        }
        return Value(std::move(out));
    }
    return value;
}

Value forLog(const Value::Dict& map) {
    return platform::redactedForLog(withKeyExchangeAsLength(Value(map)));
}

Value forLog(const std::optional<Value::Dict>& map) {
    return map ? forLog(*map) : Value();
}

const char* presence(const std::optional<Value::Data>& token) {
    return token ? "present" : "(null)";
}

// A map carried as property-list data; an empty one for anything else.
Value::Dict decodedMap(const Value& data) {
    const Value::Data* bytes = data.asData();
    if (!bytes)
        return {};
    auto decoded = platform::plist::decode(*bytes);
    if (!decoded || !decoded->asDict())
        return {};
    return *decoded->asDict();
}

std::optional<Value::Data> dataEntry(const Value::Dict& map, std::string_view key) {
    const Value::Data* bytes = entry(map, key).asData();
    return bytes ? std::optional(*bytes) : std::nullopt;
}

std::optional<std::int64_t> numberEntry(const Value::Dict& map, std::string_view key) {
    return entry(map, key).asIntegral();
}

// A number's unsigned 32-bit value (the client info's form); none when absent.
std::optional<std::uint32_t> word(const Value& value) {
    const auto number = value.asIntegral();
    if (!number) {
        const auto flag = value.asBool();
        return flag ? std::optional<std::uint32_t>(*flag ? 1u : 0u) : std::nullopt;
    }
    return static_cast<std::uint32_t>(*number);
}

void putIfPresent(Value::Dict& map, const char* key, const Value& value) {
    if (!value.isNull())
        map[key] = value;
}

Value orNull(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

}  // namespace

void SVXDInvitationSession::requestVCWithPerson(const std::optional<std::string>& person,
                                                const Value::Dict& properties,
                                                const std::string& conference) {
    SVX_LOG_DEFAULT(kInvitationCategory, "requestVCWithPerson: %@  properties: %@ conference: %@", person,
                    forLog(properties), conference);
    SVX_LOG_DEFAULT(kVCCategory, "Sending invitation to: %@   from: %@", person, callerURI());
    const std::optional<std::string> personURI =
        person ? std::optional(SVXBestGuessURI(*person)) : std::nullopt;
    const Value::Dict conferenceData = decodedMap(entry(properties, platform::SVXVCPropertyConferenceData));
    const std::optional<std::uint32_t> audioOnly = word(entry(properties, platform::SVXVCPropertyAudioOnly));
    const std::optional<std::string> ongoing =
        stringEntry(properties, platform::SVXVCPropertyOngoingConferenceID);
    const bool reinitiate = properties.contains(platform::SVXVCPropertyCallIsReinitiate);
    const Value& sessionID = entry(conferenceData, platform::SVXVCPropertySessionID);
    const SVXInvitationCallType callType =
        audioOnly.value_or(0) ? kSVXInvitationCallTypeAudio : kSVXInvitationCallTypeVideo;

    if (!passesPreSendChecksForAction(kSVXInvitationActionRequest, callType, conference, person, &properties,
                                      personURI))
        return;
    SVX_LOG_DEFAULT(kInvitationCategory, "Sending VC invitation");
    SVX_LOG_DEFAULT(kInvitationCategory, "userID: %@  sessionID: %@ props: %@   call type: %@", userID(),
                    sessionID, forLog(properties), SVXInvitationCallTypeName(callType));

    auto message = std::make_shared<SVXInitiateMessage>();
    message->setSelfNATType(numberEntry(conferenceData, platform::SVXVCPropertyNATType));
    message->setSelfNatIP(dataEntry(conferenceData, platform::SVXVCPropertyNATIP));
    message->setSelfBlob(dataEntry(conferenceData, platform::SVXVCPropertyICEData));
    message->setSelfPushToken(pushToken());
    if (ongoing)
        message->setSessionToken(SVXInvitationDataFromHexString(*ongoing));
    // Each invitee once, however often the list names it.
    std::set<std::string> invitees;
    if (const Value::Array* list = entry(conferenceData, platform::SVXVCPropertyInviteesList).asArray())
        for (const Value& invitee : *list)
            if (const std::string* text = invitee.asString())
                invitees.insert(SVXBestGuessURI(*text));
    if (!invitees.empty()) {
        Value::Array peers;
        for (const std::string& uri : invitees)
            peers.emplace_back(Value::Dict{{"raw-id", Value(uri)}});
        message->setPeers(std::move(peers));
    }
    Value::Dict clientInfo;
    SVXInvitationSetSessionID(word(sessionID), &clientInfo);
    SVXInvitationSetAudioOnly(audioOnly, &clientInfo);
    // Present is what counts: a false flag still marks a re-initiate.
    if (reinitiate)
        SVXInvitationSetReinitiate(1u, &clientInfo);
    SVXInvitationSetKeyExchangeData(dataEntry(conferenceData, platform::SVXVCPropertySKEData), &clientInfo);
    SVXInvitationSetReinitiateCapability(1u, &clientInfo);
    message->setClientInfo(std::move(clientInfo));
    message->setRegionInformation(regionInformation());

    Value::Dict userInfo{{"properties", Value(properties)}, {"conference", Value(conference)}};
    putIfPresent(userInfo, "ID", orNull(person));
    putIfPresent(userInfo, "sessionID", sessionID);
    sendInvitationMessage(message, callType, std::move(userInfo));
}

Value::Dict SVXDInvitationSession::regionInformation() const {
    Value::Dict region = deviceSupport().telephonyNetworkInformation().value_or(Value::Dict{});
    const auto account = this->account();
    if (account && account->accountType() == SVXAccountTypeOrvaleID) {
        putIfPresent(region, "region-id", regionID());
        putIfPresent(region, "extra", regionServerContext());
        Value base = regionBasePhoneNumber();
        if (deviceSupport().isTelephonyDevice()) {
            const std::optional<std::string> own = deviceSupport().telephoneNumber();
            if (own && !own->empty()) {
                SVX_LOG_DEFAULT(kRegionCategory, "Using device number: %@ instead of base number: %@", *own,
                                base);
                base = Value(*own);
            } else {
                SVX_LOG_DEFAULT(kRegionCategory, "No device number present, using base number: %@", base);
            }
        } else {
            SVX_LOG_DEFAULT(kRegionCategory, "This is not a telephony device, just using base number: %@",
                            base);
        }
        putIfPresent(region, "base-phone-number", base);
    } else {
        const Value base = orNull(phoneNumber());
        SVX_LOG_DEFAULT(kRegionCategory, "Using base number: %@", base);
        putIfPresent(region, "base-phone-number", base);
    }
    return region;
}

void SVXDInvitationSession::respondToVCInvitationWithPerson(const std::optional<std::string>& person,
                                                            const Value::Dict& properties,
                                                            const std::string& conference) {
    const SVXInvitationCallType callType = callTypeForConferenceID(conference);
    SVX_LOG_DEFAULT(kInvitationCategory,
                    "respondToVCInvitationWithPerson: %@  properties: %@ conference: %@  callType: %@",
                    person, forLog(properties), conference, SVXInvitationCallTypeName(callType));
    auto& controller = sessionController();
    SVX_LOG_DEFAULT(kInvitationCategory, "All conference maps %@", forLog(controller.conferenceMaps()));
    const std::optional<std::string> peerID = controller.peerIDForDiplayID(m_uniqueID, person, conference);
    const std::optional<Value::Data> peerToken =
        controller.pushTokenForPeerID(m_uniqueID, peerID, conference);
    const Value& response = entry(properties, platform::SVXVCPropertyResponse);
    const Value::Dict responseData = decodedMap(entry(properties, platform::SVXVCPropertyResponseData));
    const Value& sessionID = entry(responseData, platform::SVXVCPropertySessionID);
    SVX_LOG_DEFAULT(kInvitationCategory, "Reponse dictionary: %@", forLog(responseData));

    if (!passesPreSendChecksForAction(kSVXInvitationActionRespond, callType, conference, person, &properties,
                                      peerID))
        return;
    Value::Dict clientInfo;
    SVXInvitationSetSessionID(word(sessionID), &clientInfo);
    if (const auto capability = word(entry(properties, platform::SVXVCPropertyHasReinitiateCapability)))
        SVXInvitationSetReinitiateCapability(capability, &clientInfo);
    SVXInvitationSetKeyExchangeData(dataEntry(responseData, platform::SVXVCPropertySKEData), &clientInfo);

    const std::int64_t answer = response.asIntegral().value_or(0);
    const auto details = [&](const char* what) {
        SVX_LOG_DEFAULT(kInvitationCategory, "%s", what);
        SVX_LOG_DEFAULT(kInvitationCategory, "userID: %@  sessionID: %@ response: %d props: %@", userID(),
                        sessionID, static_cast<int>(answer), forLog(properties));
    };
    if (answer != 0) {
        if (answer == 1) {
            SVX_LOG_DEFAULT(kVCCategory, "Sending decline to: %@  for conference: %@", person, conference);
            details("Declining VC invitation");
        } else {
            SVX_LOG_DEFAULT(kVCCategory, "Sending busy to: %@  for conference: %@", person, conference);
            details("Declining [as BUSY] VC invitation");
        }
        sendRejectToPeerID(peerID, peerToken, SVXInvitationDataFromHexString(conference), callType,
                           static_cast<std::int32_t>(answer), clientInfo);
        return;
    }
    auto message = std::make_shared<SVXAcceptMessage>();
    message->setClientInfo(clientInfo);
    message->setSessionToken(SVXInvitationDataFromHexString(conference));
    message->setSelfPushToken(pushToken());
    message->setSelfBlob(dataEntry(responseData, platform::SVXVCPropertyICEData));
    message->setSelfNATType(numberEntry(responseData, platform::SVXVCPropertyNATType));
    message->setSelfNATIP(dataEntry(responseData, platform::SVXVCPropertyNATIP));
    message->setPeerBlob(dataEntry(responseData, platform::SVXVCPropertyPeerICEData));
    message->setPeerNATType(numberEntry(responseData, platform::SVXVCPropertyPeerNATType));
    message->setPeerNATIP(dataEntry(responseData, platform::SVXVCPropertyPeerNATIP));
    message->setPeerID(peerID);
    message->setPeerPushToken(peerToken);
    SVX_LOG_DEFAULT(kVCCategory, "Sending accept to: %@  for conference: %@", person, conference);
    Value::Dict userInfo{
        {"response", response}, {"properties", Value(properties)}, {"conference", Value(conference)}};
    putIfPresent(userInfo, "ID", orNull(person));
    putIfPresent(userInfo, "sessionID", sessionID);
    sendInvitationMessage(message, callType, std::move(userInfo));
    SVX_LOG_DEFAULT(kInvitationCategory, "Accepting VC invitation");
    SVX_LOG_DEFAULT(kInvitationCategory, "userID: %@  sessionID: %@ response: %d props: %@  client info: %@",
                    userID(), sessionID, static_cast<int>(answer), forLog(properties), forLog(clientInfo));
}

void SVXDInvitationSession::sendRejectToPeerID(const std::optional<std::string>& peerID,
                                               const std::optional<Value::Data>& peerToken,
                                               const std::optional<Value::Data>& sessionToken,
                                               SVXInvitationCallType callType, std::int32_t reason,
                                               const std::optional<Value::Dict>& clientInfo) {
    SVX_LOG_DEFAULT(kInvitationCategory,
                    "peerID: %@  peerToken: %@  sessionToken: %@  reason: %d  clientInfo: %@", peerID,
                    presence(peerToken),
                    sessionToken ? Value(SVXInvitationHexStringFromData(*sessionToken)) : Value(), reason,
                    forLog(clientInfo));
    auto message = std::make_shared<SVXRejectMessage>();
    message->setReason(reason);
    message->setPeerID(peerID);
    message->setClientInfo(clientInfo);
    message->setSessionToken(sessionToken);
    message->setPeerPushToken(peerToken);
    message->setSelfPushToken(pushToken());
    sendInvitationMessage(message, callType, {});
}

void SVXDInvitationSession::cancelVCRequestWithPerson(const std::optional<std::string>& person,
                                                      const Value::Dict& properties,
                                                      const std::string& conference) {
    cancelVCRequestWithPerson(person, properties, conference, std::nullopt, Value());
}

void SVXDInvitationSession::cancelVCRequestWithPerson(const std::optional<std::string>& person,
                                                      const Value::Dict& properties,
                                                      const std::string& conference,
                                                      const std::optional<Value::Array>& pairsToSkip,
                                                      const Value& reason) {
    SVX_LOG_DEFAULT(kInvitationCategory, "cancelVCRequestWithPerson: %@  conference: %@ properties: %@",
                    person, conference, forLog(properties));
    const std::optional<Value::Data> rid = mappedSessionTokenForConferenceID(conference);
    const SVXInvitationCallType callType = callTypeForConferenceID(conference);
    const Value& sessionID = entry(properties, platform::SVXVCPropertySessionID);
    SVX_LOG_DEFAULT(kInvitationCategory, "Cancelling VC invitation");
    SVX_LOG_DEFAULT(kInvitationCategory, "userID: %@  call type: %@  rid: %@ sessionID: %@", userID(),
                    SVXInvitationCallTypeName(callType),
                    rid ? Value(SVXInvitationHexStringFromData(*rid)) : Value(), sessionID);
    if (!passesPreSendChecksForAction(kSVXInvitationActionCancel, callType, conference, person, nullptr))
        return;
    auto& controller = sessionController();
    std::optional<Value::Array> peers =
        controller.peerInfoForDisplayID(m_uniqueID, person, conference, pairsToSkip);
    if (!peers && rid) {
        const std::string named = SVXInvitationHexStringFromData(*rid);
        if (named != conference) {
            SVX_LOG_DEFAULT(kInvitationCategory, "New conference ID %@ for %@, finding peers", named,
                            conference);
            peers = controller.peerInfoForDisplayID(m_uniqueID, person, named, pairsToSkip);
        }
    }
    if (!peers) {
        // The initiate's answer names the peers: until it comes, try again.
        if (hasOutgoingInvitationInFlight()) {
            SVX_LOG_DEFAULT(kInvitationCategory, "Delaying cancel for cid %@", conference);
            platform::Queue::main().asyncAfter(
                kCancelRetryDelay,
                [weak = weak_from_this(), person, properties, conference, pairsToSkip, reason] {
                    if (auto self = weak.lock())
                        self->cancelVCRequestWithPerson(person, properties, conference, pairsToSkip, reason);
                });
        }
        SVX_LOG_DEFAULT(kVCCategory, "No peers to send cancel invitation to, ignoring");
        return;
    }
    auto message = std::make_shared<SVXCancelMessage>();
    Value::Dict clientInfo;
    SVXInvitationSetSessionID(word(sessionID), &clientInfo);
    message->setClientInfo(std::move(clientInfo));
    message->setSessionToken(rid ? rid : SVXInvitationDataFromHexString(conference));
    message->setReason(pairsToSkip && !pairsToSkip->empty() ? reason.asIntegral().value_or(0) : 0);
    message->setPeers(std::move(peers));
    Value::Dict userInfo{{"conference", Value(conference)}};
    putIfPresent(userInfo, "ID", orNull(person));
    SVX_LOG_DEFAULT(kVCCategory, "Sending cancel invitation to: %@", person);
    sendInvitationMessage(message, callType, std::move(userInfo));
}

void SVXDInvitationSession::cancelOtherInvitesForPeerID(const std::optional<std::string>& peerID,
                                                        const std::optional<Value::Array>& skipPairs,
                                                        const Value::Dict& properties,
                                                        const std::string& conference, const Value& reason) {
    const auto pairsForLog = [](const std::optional<Value::Array>& pairs) {
        return pairs ? platform::redactedForLog(Value(*pairs)) : Value();
    };
    SVX_LOG_DEFAULT(kInvitationCategory, "Cancelling other invites for peer ID: %@     ignore pairs: %@",
                    peerID, pairsForLog(skipPairs));
    auto& controller = sessionController();
    const std::optional<Value::Array> pairs =
        controller.peerIDPushTokensPairsForPeerID(m_uniqueID, peerID, conference, skipPairs);
    SVX_LOG_DEFAULT(kInvitationCategory, "         pairs to cancel: %@", pairsForLog(pairs));
    if (!pairs || pairs->empty())
        return;
    cancelVCRequestWithPerson(controller.displayIDForPeerID(m_uniqueID, peerID, conference), properties,
                              conference, skipPairs, reason);
}

void SVXDInvitationSession::sendAVMessageToPerson(const std::optional<std::string>& person,
                                                  std::uint32_t sessionID, std::uint32_t type,
                                                  const std::optional<Value::Dict>& userInfo,
                                                  const std::string& conference) {
    SVX_LOG_DEFAULT(
        kInvitationCategory,
        "Request to send AV Message type: %d   for session ID: %u  for conference: %@  to person: %@  "
        "userInfo: %@",
        static_cast<int>(type), sessionID, conference, person, forLog(userInfo));
    if (std::find(std::begin(kSupportedMessageTypes), std::end(kSupportedMessageTypes), type) ==
        std::end(kSupportedMessageTypes)) {
        SVX_LOG_DEFAULT(kInvitationCategory, " => Not sending, not supported message type: %d",
                        static_cast<int>(type));
        return;
    }
    const std::optional<Value::Data> rid = mappedSessionTokenForConferenceID(conference);
    const SVXInvitationCallType callType = callTypeForConferenceID(conference);
    SVX_LOG_DEFAULT(kInvitationCategory, "Sending AV Message");
    SVX_LOG_DEFAULT(kInvitationCategory, "Sending AV Message type: %d callType: %@ to: %@ userInfo :%@",
                    static_cast<int>(type), SVXInvitationCallTypeName(callType), person, forLog(userInfo));
    if (!passesPreSendChecksForAction(kSVXInvitationActionSendMessage, callType, conference, person, nullptr))
        return;
    auto message = std::make_shared<SVXSendMessage>();
    Value::Dict clientInfo;
    SVXInvitationSetSessionID(sessionID, &clientInfo);
    if (userInfo)
        clientInfo["info"] = Value(*userInfo);
    message->setClientInfo(std::move(clientInfo));
    message->setSessionToken(rid ? rid : SVXInvitationDataFromHexString(conference));
    message->setReason(type);
    message->setPeers(sessionController().peerInfoForDisplayID(m_uniqueID, person, conference, std::nullopt));
    message->setSelfPushToken(pushToken());
    Value::Dict kept{{"conference", Value(conference)}};
    putIfPresent(kept, "ID", orNull(person));
    SVX_LOG_DEFAULT(kVCCategory, "Sending generic message to: %@", person);
    // The generic message is the one the completion does not time.
    sendInvitationMessage(message, callType, std::move(kept), false);
}

}  // namespace svx
