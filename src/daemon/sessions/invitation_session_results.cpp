// The delivery results of an invitation session's messages: what the server's answer to each
// signal means for the session (its conference ID, the devices reached, inline relay), the
// failure codes that make the account register again, and the error record of a failed signal.
// Main thread: the delivery completes there.
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/links/udp_relay_link.h"
#include "daemon/sessions/accept_message.h"
#include "daemon/sessions/cancel_message.h"
#include "daemon/sessions/initiate_message.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/relay_initiate_message.h"
#include "daemon/sessions/session_controller.h"
#include "platform/clock.h"
#include "platform/invitation_keys.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_delivery.h"
#include "platform/redaction.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kInvitationCategory = "Invitation";
constexpr const char* kVCCategory = "VC";
constexpr const char* kRelayCategory = "Relay";
constexpr const char* kQueueCategory = "Queue";
constexpr const char* kAVErrorDomain = "JqzAVErrorDomain";

// Forgiven: a peer too old for an in-call message, and 5020 on any message.
constexpr std::int64_t kPeerTooOldCode = 5058;
constexpr std::int64_t kForgivenCode = 5020;
constexpr std::int64_t kNoPeerResponseCode = 5030;

// A failure code's two log texts and what follows from it.
enum class Reaction { None, Reregister, VroError };
struct FailureRow {
    std::int64_t code;
    const char* vcText;
    const char* invitationText;
    Reaction reaction;
};
constexpr FailureRow kFailureRows[] = {
    {5000, "Not authenticated - needs re-register", "  Unauthenticated", Reaction::Reregister},
    {5002, "Version mismatch", "  Version Mismatch", Reaction::Reregister},
    {5004, "Server Busy", "  Server too busy", Reaction::None},
    {5006, "Bad push token - will re-register", "  Bad push token", Reaction::Reregister},
    {5029, "Not authorized - needs re-register", "  Not authorized", Reaction::Reregister},
    {5032, "Bad signature - will re-register", "  Bad signature", Reaction::Reregister},
    {5033, "New signature required - will re-register", "  Requires new signature", Reaction::Reregister},
    {5034, "New registration required - will re-register", "  Requires new registration",
     Reaction::Reregister},
    {5057, "Self version is too old", "  Self version is too old", Reaction::VroError},
    {5058, "Peer version is too old", "  Peer verion is too old", Reaction::VroError},
    {5063, "Invitation region context needs update", "  Invitation region context needs update",
     Reaction::VroError},
    {5064, "Incomplete phone number", "  Incomplete phone number", Reaction::VroError},
};

// The error code of a failed signal's record, by message class; none for a class that no
// invitation session sends.
std::optional<std::int64_t> errorCodeForClass(const std::string& className) {
    static const std::pair<const char*, std::int64_t> kCodes[] = {
        {"SVXInitiateMessage", 1},    {"SVXCancelMessage", 3},        {"SVXAcceptMessage", 4},
        {"SVXRejectMessage", 4},      {"SVXRelayInitiateMessage", 7}, {"SVXRelayUpdateMessage", 8},
        {"SVXRelayCancelMessage", 9},
    };
    for (const auto& [name, code] : kCodes)
        if (className == name)
            return code;
    return std::nullopt;
}

std::optional<std::string> stringIn(const Value::Dict& map, const char* key) {
    const auto it = map.find(key);
    return it != map.end() && it->second.asString() ? std::optional(*it->second.asString()) : std::nullopt;
}

bool nonEmpty(const Value& value) {
    if (const auto* text = value.asString())
        return !text->empty();
    if (const auto* dict = value.asDict())
        return !dict->empty();
    if (const auto* array = value.asArray())
        return !array->empty();
    return !value.isNull();
}

std::optional<std::string> hexOf(const std::optional<Value::Data>& token) {
    return token ? std::optional(SVXInvitationHexStringFromData(*token)) : std::nullopt;
}

std::string textOrNull(const std::optional<std::string>& text) {
    return text.value_or("(null)");
}

// The relay allocation of the server's answer, each entry only when the answer has it.
Value::Dict relayMapOfAnswer(const SVXInvitationMessage& message) {
    Value::Dict map;
    const auto putData = [&map](const char* key, const std::optional<Value::Data>& value) {
        if (value)
            map[key] = Value(*value);
    };
    const auto putNumber = [&map](const char* key, const std::optional<std::int64_t>& value) {
        if (value)
            map[key] = Value(*value);
    };
    putNumber(platform::JqzRelayType, message.relayType());
    putData(platform::JqzRelayParameter_ConnectionID, message.relayConnectionId());
    putData(platform::JqzRelayParameter_TransactionID, message.relayTransactionIdAlloc());
    putData(platform::JqzRelayParameter_Token, message.relayTokenAllocReq());
    putData(platform::JqzRelayParameter_PeerRelayIP, message.peerRelayIP());
    putNumber(platform::JqzRelayParameter_PeerRelayPort, message.peerRelayPort());
    putData(platform::JqzRelayParameter_SelfRelayIP, message.selfRelayIP());
    putNumber(platform::JqzRelayParameter_SelfRelayPort, message.selfRelayPort());
    return map;
}

// What is logged of a failed signal: where it was going, what it carried and the delivery's
// error.
Value::Dict errorInfo(const platform::SVXBaseMessage& message, const SVXInvitationMessage* invitation,
                      const platform::Error& error) {
    const Value::Dict userInfo = message.userInfo().value_or(Value::Dict{});
    const std::string className = message.className();
    Value::Dict info;
    const auto entry = [&userInfo](const char* key) {
        const auto it = userInfo.find(key);
        return it == userInfo.end() ? Value() : it->second;
    };
    Value conference = entry("conference");
    if (invitation)
        if (const auto token = invitation->sessionToken())
            conference = Value(SVXInvitationHexStringFromData(*token));
    if (nonEmpty(conference))
        info["conference"] = conference;
    if (const Value id = entry("ID"); nonEmpty(id))
        info["ID"] = id;
    if (const Value properties = entry("properties"); !properties.isNull())
        info["properties"] = properties;
    if (invitation) {
        if (const auto reason = invitation->reason();
            reason && (className == "SVXRejectMessage" || className == "SVXCancelMessage"))
            info["reason"] = Value(*reason);
        if (const auto peers = invitation->peers()) {
            if (className == "SVXCancelMessage")
                info["peers"] = Value(*peers);
            else if (className == "SVXInitiateMessage")
                info["receivers"] = Value(*peers);
        }
    }
    if (!error.domain().empty())
        info["internalErrorDomain"] = Value(error.domain());
    if (!error.userInfo().empty())
        info["internalUserInfo"] = Value(error.userInfo());
    info["internalCode"] = Value(error.code());
    if (message.responseDictionary())
        if (const auto result =
                platform::VroMessageDelivery::resultCodeForReply(*message.responseDictionary()))
            info["result"] = Value(*result);
    if (const auto body = message.messageBody())
        info["messageBody"] = Value(*body);
    if (const auto bagKey = message.bagKey())
        info["bagKey"] = Value(*bagKey);
    return info;
}

}  // namespace

void SVXDInvitationSession::deliveryCompleted(const std::weak_ptr<SVXDInvitationSession>& weak,
                                              const std::shared_ptr<platform::SVXBaseMessage>& message,
                                              std::optional<platform::Error> error, std::int64_t code) {
    if (!message)
        return;
    const std::optional<std::string> topic = message->topic();
    const SVXInvitationCallType callType = topic && SVXInvitationIsAudioTopic(*topic)
                                               ? kSVXInvitationCallTypeAudio
                                               : kSVXInvitationCallTypeVideo;
    double deliveryTime = 0;
    if (const auto userInfo = message->userInfo())
        if (const auto it = userInfo->find("sendDate"); it != userInfo->end())
            if (const auto sent = it->second.asDate())
                deliveryTime =
                    platform::Clock::now().secondsSinceReferenceDate - sent->secondsSinceReferenceDate;
    const auto response = message->responseDictionary();
    SVX_LOG_DEFAULT(kInvitationCategory,
                    "Message class: %@  delivered with error: %@  code: %d result: %@  call type: %@   "
                    "message delivery time: %fs",
                    message->className(), error ? error->description() : std::string("(null)"),
                    static_cast<int>(code),
                    response ? platform::redactedForLog(*response) : Value(std::string("(null)")),
                    SVXInvitationCallTypeName(callType), deliveryTime);
    // A session released meanwhile has nothing left to update.
    if (auto self = weak.lock())
        self->processDeliveryResult(*message, std::move(error), code, callType);
}

void SVXDInvitationSession::processDeliveryResult(platform::SVXBaseMessage& message,
                                                  std::optional<platform::Error> error, std::int64_t code,
                                                  SVXInvitationCallType callType) {
    const std::string className = message.className();
    if (code == kPeerTooOldCode && className == "SVXSendMessage") {
        SVX_LOG_DEFAULT(kInvitationCategory,
                        "  Peer claimed it was too old to receive a signal, that's ok!  (Message: %@)",
                        className);
        code = 0;
        error.reset();
    } else if (code == kForgivenCode) {
        code = 0;
        error.reset();
    }

    auto* invitation = dynamic_cast<SVXInvitationMessage*>(&message);
    const bool isInitiate = dynamic_cast<SVXInitiateMessage*>(&message) != nullptr;
    if (isInitiate)
        processInitiateAnswer(*invitation, code, callType);

    if (code == 0 && invitation) {
        const std::optional<std::string> conferenceID = hexOf(invitation->sessionToken());
        if (isInitiate) {
            const Value::Dict userInfo = message.userInfo().value_or(Value::Dict{});
            const bool reached =
                SVXInvitationProcessPeers(*this, invitation->canonicalizedPeers().value_or(Value::Array{}),
                                          conferenceID.value_or(std::string()), stringIn(userInfo, "ID"));
            if (reached) {
                if (conferenceID)
                    SVXInvitationFixQueuedCancelPeers(*this, sessionController().messageDelivery().get(),
                                                      *conferenceID);
            } else {
                code = kNoPeerResponseCode;
                error = platform::Error(platform::kVroErrorDomain, kNoPeerResponseCode);
                SVX_LOG_ERROR(kInvitationCategory, "No peer response in initiate");
                SVX_LOG_ERROR(kVCCategory, "No peer response in initiate");
            }
            const bool breakBeforeMake = sessionController().anyPeersForConferenceIDMayRequireBreakBeforeMake(
                m_uniqueID, conferenceID);
            SVX_LOG_DEFAULT(kInvitationCategory, "Conference may require break before make: %@",
                            breakBeforeMake ? "YES" : "NO");
        } else if (dynamic_cast<SVXRelayInitiateMessage*>(&message)) {
            const Value::Dict relay = relayMapOfAnswer(*invitation);
            SVX_LOG_DEFAULT(kInvitationCategory, "  Response to relay request %@    parameters: %@",
                            textOrNull(conferenceID), platform::redactedForLog(relay));
            SVX_LOG_DEFAULT(kRelayCategory, "  Response to relay request %@    parameters: %@",
                            textOrNull(conferenceID), platform::redactedForLog(relay));
        } else if (const auto* accept = dynamic_cast<SVXAcceptMessage*>(&message);
                   accept && invitation->relayType()) {
            const Value::Dict relay = relayMapOfAnswer(*invitation);
            SVX_LOG_DEFAULT(kInvitationCategory, "  Inline request to relay %@    parameters: %@",
                            textOrNull(conferenceID), platform::redactedForLog(relay));
            // The peer the answer names, else the one the accept went to.
            const std::optional<std::string> peerID =
                invitation->peerID() ? invitation->peerID() : accept->peerID();
            const std::optional<std::string> displayID =
                sessionController().displayIDForPeerID(m_uniqueID, peerID, conferenceID);
            processInlineRelayInitiate(relay, SVXInvitationPersonDictionary(displayID));
        }
    }

    if (code != 0) {
        SVX_LOG_ERROR(kVCCategory, "Failed delivering message with code: %d", static_cast<int>(code));
        SVX_LOG_ERROR(kInvitationCategory, "  Message delivery failed with code: %d", static_cast<int>(code));
        // The session's own account registers again, not the one chosen for the call type.
        const std::shared_ptr<SVXDAccount> account = this->account();
        for (const FailureRow& row : kFailureRows) {
            if (row.code != code)
                continue;
            SVX_LOG_ERROR(kVCCategory, "%s", row.vcText);
            SVX_LOG_ERROR(kInvitationCategory, "%s", row.invitationText);
            if (row.reaction == Reaction::Reregister && account)
                account->reregister();
            else if (row.reaction == Reaction::VroError)
                error = platform::Error(platform::kVroErrorDomain, code);
        }
    }

    if (!error)
        return;
    SVX_LOG_ERROR(kInvitationCategory, "  Message delivery failed with error: %@", error->description());
    const Value::Dict info = errorInfo(message, invitation, *error);
    std::int64_t recordCode = 0;
    if (const auto classCode = errorCodeForClass(className))
        recordCode = *classCode;
    else
        SVX_LOG_ERROR(kInvitationCategory, "Unexpected message class being delivered: %@", className);
    // Logged with the push tokens and key-exchange data of what it carried (its body too) redacted.
    const Value shownInfo = SVXInvitationValueForLog(Value(info));
    const std::string shown =
        platform::Error(kAVErrorDomain, recordCode, shownInfo.asDict() ? *shownInfo.asDict() : Value::Dict{})
            .description();
    // Withdrawals that failed are of no further interest to anyone.
    if (className == "SVXCancelMessage" || className == "SVXRelayCancelMessage") {
        SVX_LOG_DEFAULT(kQueueCategory, "Not reporting error: %@", shown);
        SVX_LOG_DEFAULT(kInvitationCategory, "Not reporting error: %@", shown);
    } else {
        SVX_LOG_DEFAULT(kQueueCategory, "Posting error: %@", shown);
        SVX_LOG_DEFAULT(kInvitationCategory, "Posting error: %@", shown);
    }
}

void SVXDInvitationSession::processInitiateAnswer(SVXInvitationMessage& message, std::int64_t code,
                                                  SVXInvitationCallType callType) {
    const Value::Dict userInfo = message.userInfo().value_or(Value::Dict{});
    const std::optional<std::string> oldID = stringIn(userInfo, "conference");
    const std::optional<Value::Data> token = message.sessionToken();
    const std::optional<std::string> newID = hexOf(token);
    const bool delivered = code == 0;
    if (delivered && newID) {
        setInitiatedConference(newID);
        setCallType(callType, *newID);
    }
    if (oldID == newID)
        return;
    SVX_LOG_DEFAULT(kInvitationCategory, "  Initiate processed!   CID changed from %@ to %@",
                    textOrNull(oldID), textOrNull(newID));
    SVX_LOG_DEFAULT(kVCCategory, "Conference ID: %@", textOrNull(newID));
    if (delivered)
        setConferenceIDMap(oldID, token);
    // Without the server's token there is nothing to re-key with: every conference ID stays.
    if (!token)
        return;
    if (const auto delivery = sessionController().messageDelivery()) {
        for (const auto& queued : delivery->queuedMessages()) {
            auto* queuedInvitation = dynamic_cast<SVXInvitationMessage*>(queued.get());
            if (!queuedInvitation)
                continue;
            const std::optional<std::string> queuedConference =
                stringIn(queuedInvitation->userInfo().value_or(Value::Dict{}), "conference");
            SVX_LOG_DEFAULT(kInvitationCategory, "  Found queued message: %@   (%@: %@)",
                            queuedInvitation->className(), textOrNull(queuedConference),
                            textOrNull(hexOf(queuedInvitation->sessionToken())));
            if (queuedConference != oldID)
                continue;
            SVX_LOG_DEFAULT(kInvitationCategory, "  Fixing conference ID: %@ => %@", textOrNull(oldID),
                            *newID);
            queuedInvitation->setSessionToken(token);
        }
    }
    sessionController().updateInvitationSession(m_conferenceID, *newID);
    if (m_svxLink)
        m_svxLink->setConferenceID(*newID);
    m_conferenceID = *newID;
}

}  // namespace svx
