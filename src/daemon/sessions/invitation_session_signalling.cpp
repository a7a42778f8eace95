// The relay side of an invitation session: invitations sent and accepted with the connection data
// of the session's relay link, the session's end, and relay parameters between the two key
// vocabularies on their way to and from the link. Main thread; the link calls back there too.
#include <array>
#include <functional>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/links/udp_relay_link.h"
#include "daemon/sessions/accept_message.h"
#include "daemon/sessions/initiate_message.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/session_controller.h"
#include "daemon/sessions/session_payload_values.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/invitation_keys.h"
#include "platform/log.h"
#include "platform/message_delivery.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/queue.h"
#include "platform/redaction.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kInvitationCategory = "Invitation";
constexpr const char* kSendingCategory = "VC.Sending";
constexpr const char* kSettingsDomain = "com.orvale.svx";
constexpr const char* kConnectionBlobKey = "InviteDataConnectionBlob";
// The blob's header byte, then the external IPv4 address as the relay link wrote it.
constexpr std::size_t kExternalAddressEnd = 5;
constexpr std::uint64_t kInvitingNATType = 132;
constexpr std::uint64_t kAcceptingNATType = 257;

// Legacy relay key, relay-link key.
constexpr std::array<std::pair<const char*, const char*>, 21> kRelayKeys{{
    {platform::JqzRelayParameter_RelayBlob, "LvqRelayParameter_ClientData"},
    {platform::JqzRelayParameter_SelfNatType, "LvqRelayParameter_SelfNatType"},
    {platform::JqzRelayParameter_SelfBlob, "LvqRelayParameter_SelfBlob"},
    {platform::JqzRelayParameter_SelfNatIP, "LvqRelayParameter_SelfExternalAddr"},
    {platform::JqzRelayParameter_PeerID, "LvqRelayParameter_PeerID"},
    {platform::JqzRelayParameter_PeerNatType, "LvqRelayParameter_PeerNatType"},
    {platform::JqzRelayParameter_PeerBlob, "LvqRelayParameter_PeerBlob"},
    {platform::JqzRelayParameter_PeerNatIP, "LvqRelayParameter_PeerExternalAddr"},
    {platform::JqzRelayType, "LvqRelayType"},
    {platform::JqzRelayParameter_ConnectionID, "LvqRelayParameter_ConnectionID"},
    {platform::JqzRelayParameter_TransactionID, "LvqRelayParameter_TransactionID"},
    {platform::JqzRelayParameter_Token, "LvqRelayParameter_Token"},
    {platform::JqzRelayParameter_PeerRelayIP, "LvqRelayParameter_PeerRelayIP"},
    {platform::JqzRelayParameter_PeerRelayPort, "LvqRelayParameter_PeerRelayPort"},
    {platform::JqzRelayParameter_SelfRelayIP, "LvqRelayParameter_SelfRelayIP"},
    {platform::JqzRelayParameter_SelfRelayPort, "LvqRelayParameter_SelfRelayPort"},
    {platform::JqzRelayParameter_SelfRelayNatIP, "LvqRelayParameter_SelfRelayNatIP"},
    {platform::JqzRelayParameter_SelfRelayNatPort, "LvqRelayParameter_SelfRelayNatPort"},
    {platform::JqzRelayParameter_PeerRelayNatIP, "LvqRelayParameter_PeerRelayNatIP"},
    {platform::JqzRelayParameter_PeerRelayNatPort, "LvqRelayParameter_PeerRelayNatPort"},
    {platform::JqzRelayParameter_RemotePrimaryId, "LvqRelayParameter_RemotePrimaryId"},
}};

Value::Dict translated(const Value::Dict& parameters, bool toLvq) {
    Value::Dict out;
    for (const auto& [legacy, lvq] : kRelayKeys) {
        const char* from = toLvq ? legacy : lvq;
        const char* to = toLvq ? lvq : legacy;
        if (const auto it = parameters.find(from); it != parameters.end())
            out[to] = it->second;
    }
    return out;
}

// A random call ID: one more than a random 32-bit number, wrapping, kept below 2^32 - 1.
std::uint32_t newCallID() {
    const std::uint32_t plusOne = platform::secureRandomUInt32() + 1u;
    return static_cast<std::uint32_t>(plusOne % 4294967295u);
}

using SVXDSessionPayload::entry;
using SVXDSessionPayload::stringEntry;

void putIfPresent(Value::Dict& map, const char* key, const Value& value) {
    if (!value.isNull())
        map[key] = value;
}

// The invitees map both ends build: this side's connection data and the remote party.
Value::Dict inviteesMap(const std::optional<Value::Data>& blob, std::uint64_t natType,
                        std::uint32_t sessionID, const std::optional<std::string>& remoteParty) {
    Value::Dict invitees;
    if (blob)
        invitees[platform::SVXVCPropertyICEData] = Value(*blob);
    if (auto address = SVXDInvitationSession::externalAddressForSelfConnectionBlob(blob))
        invitees[platform::SVXVCPropertyNATIP] = Value(std::move(*address));
    invitees[platform::SVXVCPropertyNATType] = Value(natType);
    invitees[platform::SVXVCPropertySessionID] = Value(std::uint64_t{sessionID});
    if (remoteParty)
        invitees[platform::SVXVCPropertyInviteesList] = Value(Value::Array{Value(*remoteParty)});
    return invitees;
}

Value plistData(const Value::Dict& map) {
    auto encoded = platform::plist::encodeBinary(Value(map));
    if (!encoded) {
        SVX_LOG_ERROR(kInvitationCategory, "Could not serialize %@: %@", platform::redactedForLog(map),
                      encoded.error());
        return Value();
    }
    return Value(std::move(*encoded));
}

std::optional<Value::Data> connectionBlob(const Value::Dict& connectionData) {
    const Value::Data* bytes = entry(connectionData, kConnectionBlobKey).asData();
    return bytes ? std::optional(*bytes) : std::nullopt;
}

// Asks the link for this side's connection data for the remote party. The answer comes on the
// main queue and reaches the session only while it lives.
void askForConnectionData(SVXUDPRelayLink& link, std::weak_ptr<SVXDInvitationSession> weak,
                          const std::optional<std::string>& remoteParty, const std::uint32_t* callID,
                          std::function<void(SVXDInvitationSession&, const Value::Dict&)> received,
                          std::function<void(const platform::Error&)> failed) {
    // The link reads the call ID at once; its answer whether it started is not needed.
    (void)link.createInviteDataWithParticipantID(
        remoteParty.value_or(std::string()), callID,
        [weak = std::move(weak), received = std::move(received), failed = std::move(failed)](
            Value::Dict connectionData, std::optional<platform::Error> error) {
            auto self = weak.lock();
            if (!self)
                return;
            if (error)
                failed(*error);
            else
                received(*self, connectionData);
        });
}

}  // namespace

Value::Dict SVXInvitationRelayParametersToLvq(const Value::Dict& parameters) {
    return translated(parameters, true);
}

Value::Dict SVXInvitationRelayParametersFromLvq(const Value::Dict& parameters) {
    return translated(parameters, false);
}

std::optional<Value::Data> SVXDInvitationSession::externalAddressForSelfConnectionBlob(
    const std::optional<Value::Data>& blob) {
    // A shorter blob holds no whole address: nothing is read past its end.
    if (!blob || blob->size() < kExternalAddressEnd)
        return std::nullopt;
    const Value::Data& b = *blob;
    return Value::Data{b[4], b[3], b[2], b[1]};
}

std::shared_ptr<SVXUDPRelayLink> SVXDInvitationSession::relayLink() {
    if (!m_svxLink && m_collaborators.makeRelayLink)
        m_svxLink = m_collaborators.makeRelayLink(m_conferenceID);
    if (!m_svxLink)
        SVX_LOG_ERROR(kInvitationCategory, "No relay link for conference %@", m_conferenceID);
    return m_svxLink;
}

void SVXDInvitationSession::sessionWillBecomeInactive() {
    SVX_LOG_DEFAULT(kInvitationCategory, "sessionWillBecomeInactive ...");
    sessionController().purgeMap(m_uniqueID);
    m_completionBlock = nullptr;
    m_inactive = true;
}

void SVXDInvitationSession::sendInvitation(const Value::Dict& invitation) {
    SVX_LOG_DEFAULT(kInvitationCategory, "=== sendInvitation ===");
    const std::optional<std::string> remoteParty = stringEntry(invitation, kSVXInvitationRemotePartyKey);
    m_sessionID = newCallID();
    SVX_LOG_DEFAULT(kInvitationCategory, "Creating connection data");
    const auto link = relayLink();
    if (!link)
        return;
    const auto received = [remoteParty](SVXDInvitationSession& self, const Value::Dict& connectionData) {
        SVX_LOG_DEFAULT(kInvitationCategory, "Got connection data %@",
                        platform::redactedForLog(connectionData));
        const Value::Dict invitees =
            inviteesMap(connectionBlob(connectionData), kInvitingNATType, self.m_sessionID, remoteParty);
        const Value::Dict properties{
            {platform::SVXVCPropertyConferenceData, plistData(invitees)},
            {platform::SVXVCPropertyAudioOnly, Value(false)},
            {platform::SVXVCPropertySessionID, Value(std::uint64_t{self.m_sessionID})}};
        const Value registrationInfo = self.accountInfoValue(kSVXServiceDefaultsRegistrationInfoKey);
        const Value status = registrationInfo.asDict() ? entry(*registrationInfo.asDict(),
                                                               kSVXServiceDefaultsRegistrationInfoStatusKey)
                                                       : Value();
        SVX_LOG_DEFAULT(kInvitationCategory, "Sending VC invite for %@ to service",
                        remoteParty.value_or("(null)"));
        SVX_LOG_DEFAULT(kSendingCategory, "Conference ID: %@     Account: %@", self.m_conferenceID,
                        self.m_uniqueID);
        SVX_LOG_DEFAULT(kSendingCategory, "         Account login status: %@", status);
        SVX_LOG_DEFAULT(kSendingCategory, "                   Properties: %@",
                        platform::redactedForLog(properties));
        SVX_LOG_DEFAULT(kSendingCategory, "                Invitees Info: %@",
                        platform::redactedForLog(invitees));
        self.requestVCWithPerson(remoteParty, properties, self.m_uniqueID);
    };
    askForConnectionData(
        *link, weak_from_this(), remoteParty, &m_sessionID, received, [](const platform::Error& error) {
            SVX_LOG_ERROR(kInvitationCategory, "sendInvitation - failed to get connection data (%@)", error);
        });
}

void SVXDInvitationSession::acceptInvitation() {
    SVX_LOG_DEFAULT(kInvitationCategory, "=== acceptInvitation ===");
    const std::uint32_t callID = newCallID();
    auto& preferences =
        m_collaborators.preferences ? *m_collaborators.preferences : platform::Preferences::shared();
    const Value setting = preferences.copyValue(kSVXInvitationRemotePartyKey, kSettingsDomain);
    const std::optional<std::string> remoteParty =
        setting.asString() ? std::optional(*setting.asString()) : std::nullopt;
    if (!remoteParty)
        SVX_LOG_ERROR(kInvitationCategory, "invalid remoteParty");
    const auto link = relayLink();
    if (!link)
        return;
    const auto received = [remoteParty](SVXDInvitationSession& self, const Value::Dict& connectionData) {
        SVX_LOG_DEFAULT(kInvitationCategory, "Got connection data = %@",
                        platform::redactedForLog(connectionData));
        const Value::Dict& caller = self.m_callerProperties;
        Value::Dict invitees =
            inviteesMap(connectionBlob(connectionData), kAcceptingNATType, self.m_sessionID, remoteParty);
        // What the caller's properties lack stays out.
        putIfPresent(invitees, platform::SVXVCPropertyPeerICEData,
                     entry(caller, platform::SVXVCPropertyICEData));
        putIfPresent(invitees, platform::SVXVCPropertyPeerNATType,
                     entry(caller, platform::SVXVCPropertyNATType));
        putIfPresent(invitees, platform::SVXVCPropertyPeerNATIP, entry(caller, platform::SVXVCPropertyNATIP));
        Value::Dict response = caller;
        response[platform::SVXVCPropertyResponseData] = plistData(invitees);
        response[platform::SVXVCPropertyAudioOnly] = Value(false);
        response[platform::SVXVCPropertySessionID] = Value(std::uint64_t{self.m_sessionID});
        response[platform::SVXVCPropertyResponse] = Value(std::uint64_t{0});
        SVX_LOG_DEFAULT(kSendingCategory, "Conference ID: %@    Account: %@", self.m_conferenceID,
                        self.m_uniqueID);
        SVX_LOG_DEFAULT(kSendingCategory, "                    Response: %@",
                        platform::redactedForLog(response));
        SVX_LOG_DEFAULT(kSendingCategory, "                    Invitees: %@",
                        platform::redactedForLog(invitees));
        self.respondToVCInvitationWithPerson(remoteParty, response, self.m_conferenceID);
    };
    askForConnectionData(*link, weak_from_this(), remoteParty, &callID, received,
                         [](const platform::Error& error) {
                             SVX_LOG_ERROR(kInvitationCategory,
                                           "createInviteDataWithParticipantID failed %@, bailing... ", error);
                         });
}

void SVXDInvitationSession::cancelInvitation() {
    SVX_LOG_DEFAULT(kInvitationCategory, "=== cancelInvitation ===");
}

void SVXDInvitationSession::declineInviation() {
    SVX_LOG_DEFAULT(kInvitationCategory, "=== declineInviation ===");
}

void SVXDInvitationSession::endSession() {
    SVX_LOG_DEFAULT(kInvitationCategory, "Ending session for %@", m_conferenceID);
    const std::shared_ptr<SVXUDPRelayLink> link = m_svxLink;
    sessionWillBecomeInactive();
    if (link)
        link->stopLink();
}

void SVXDInvitationSession::processInlineRelayInitiate(const Value::Dict& relay,
                                                       const Value::Dict& fromPerson) {
    SVX_LOG_DEFAULT(kInvitationCategory, "Received Inline RelayInitiate %@, fromPerson %@",
                    platform::redactedForLog(relay), platform::redactedForLog(fromPerson));
    const Value::Dict parameters = SVXInvitationRelayParametersToLvq(relay);
    SVX_LOG_DEFAULT(kInvitationCategory, "Relay parameters for the link %@",
                    platform::redactedForLog(parameters));
    const auto link = relayLink();
    if (!link)
        return;
    const std::optional<std::string> person = stringEntry(fromPerson, platform::SVXPersonID);
    (void)link->processRelayRequestResponseWithDictionary(
        &parameters,
        [weak = weak_from_this(), person](Value::Dict updated, std::optional<platform::Error> error) {
            if (error) {
                SVX_LOG_ERROR(kInvitationCategory, "processRelayRequestResponseWithDictionary failed");
                return;
            }
            SVX_LOG_DEFAULT(kInvitationCategory, "updatedRquestResponseGK = %@",
                            platform::redactedForLog(updated));
            platform::Queue::main().async([weak, person, updated = std::move(updated)] {
                if (auto self = weak.lock())
                    self->relay(self->m_conferenceID, SVXInvitationRelayParametersFromLvq(updated), person);
            });
        });
}

void SVXDInvitationSession::processRelayUpdate(const Value::Dict& relay, const Value::Dict& fromPerson) {
    SVX_LOG_DEFAULT(kInvitationCategory, "Received RelayUpdate %@, fromPerson %@",
                    platform::redactedForLog(relay), platform::redactedForLog(fromPerson));
    Value::Dict parameters = SVXInvitationRelayParametersToLvq(relay);
    SVX_LOG_DEFAULT(kInvitationCategory, "Relay update for the link %@",
                    platform::redactedForLog(parameters));
    platform::Queue::main().async([weak = weak_from_this(), parameters = std::move(parameters)] {
        auto self = weak.lock();
        if (!self)
            return;
        if (const auto link = self->relayLink())
            (void)link->processRelayUpdateWithDictionary(&parameters);
    });
}

// ----- invitation messages --------------------------------------------------------------------------

std::optional<Value::Data> SVXDInvitationSession::sessionTokenForConferenceID(
    const std::string& conferenceID) const {
    if (auto mapped = mappedSessionTokenForConferenceID(conferenceID))
        return mapped;
    return SVXInvitationDataFromHexString(conferenceID);
}

void SVXDInvitationSession::sendInvitationMessage(const std::shared_ptr<SVXInvitationMessage>& message,
                                                  SVXInvitationCallType callType, Value::Dict userInfo,
                                                  bool stampSendDate) {
    if (stampSendDate)
        userInfo["sendDate"] = Value(platform::Clock::now());
    message->setUserInfo(std::move(userInfo));
    message->setTopic(topicForCallType(callType));
    message->setCompletionBlock(completionBlock());
    message->setTimeout(messageTimeoutTimeForMessage(*message));
    message->setIDCertificate(callerCertForCallType(callType));
    if (const auto key = callerPrivateKey())
        message->setIdentityPrivateKey(key->privateKeyDER());
    message->setSelfURI(callerURI());
    const auto delivery = sessionController().messageDelivery();
    if (!delivery) {
        SVX_LOG_ERROR(kInvitationCategory, "No message delivery to send %@", message->className());
        return;
    }
    (void)delivery->sendMessage(message);
}

}  // namespace svx
