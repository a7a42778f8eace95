#include "daemon/sessions/invitation_message.h"

namespace svx {

namespace {

using platform::Value;

const Value* find(const Value::Dict& map, const char* key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

template <class Setter>
void readData(const Value::Dict& map, const char* key, Setter set) {
    if (const Value* value = find(map, key); value && value->asData())
        set(*value->asData());
}

template <class Setter>
void readNumber(const Value::Dict& map, const char* key, Setter set) {
    if (const Value* value = find(map, key))
        if (const auto number = value->asIntegral())
            set(*number);
}

// The rows of the eight classes: push-only, each under its command and waiting for the server's
// reply, which carries the answer fields.
platform::MessageClassTraits row(const char* className, std::int64_t command) {
    return {.className = className,
            .base = platform::MessageBaseKind::SVXMessage,
            .command = command,
            .wantsResponse = true};
}

const platform::MessageClassTraits* traitsForCommand(std::int64_t command) {
    static const platform::MessageClassTraits rows[] = {
        row("SVXInitiateMessage", kSVXInvitationInitiateCommand),
        row("SVXAcceptMessage", kSVXInvitationAcceptCommand),
        row("SVXRejectMessage", kSVXInvitationRejectCommand),
        row("SVXCancelMessage", kSVXInvitationCancelCommand),
        row("SVXRelayInitiateMessage", kSVXInvitationRelayInitiateCommand),
        row("SVXRelayUpdateMessage", kSVXInvitationRelayUpdateCommand),
        row("SVXRelayCancelMessage", kSVXInvitationRelayCancelCommand),
        row("SVXSendMessage", kSVXInvitationSendMessageCommand),
    };
    for (const platform::MessageClassTraits& each : rows)
        if (each.command == command)
            return &each;
    return nullptr;
}

}  // namespace

SVXInvitationMessage::SVXInvitationMessage(std::int64_t command)
    : platform::SVXMessage(traitsForCommand(command)) {}

Value::Dict SVXInvitationMessage::commonBody() const {
    Value::Dict body;
    put(body, "s", sessionToken());
    put(body, "x", clientInfo());
    put(body, "P", selfPushToken());
    put(body, kSVXInvitationMessageSelfURIKey, selfURI());
    // The server checks the sender by its certificate; the private key stays on this device.
    put(body, "cert", IDCertificate());
    return body;
}

void SVXInvitationMessage::putPeer(Value::Dict& body, const std::optional<std::string>& peerID,
                                   const std::optional<Value::Data>& peerPushToken) {
    put(body, kSVXInvitationMessagePeerIDKey, peerID);
    put(body, kSVXInvitationMessagePeerPushTokenKey, peerPushToken);
}

void SVXInvitationMessage::handleResponseDictionary(const Value::Dict& response) {
    platform::SVXMessage::handleResponseDictionary(response);
    readData(response, "sessionToken", [this](Value::Data v) { setSessionToken(std::move(v)); });
    if (const Value* peers = find(response, "canonicalizedPeers"); peers && peers->asArray())
        setCanonicalizedPeers(*peers->asArray());
    if (const Value* peerID = find(response, "peerID"); peerID && peerID->asString())
        setPeerID(*peerID->asString());
    readNumber(response, "reason", [this](std::int64_t v) { setReason(v); });
    readNumber(response, "relayType", [this](std::int64_t v) { setRelayType(v); });
    readData(response, "relayConnectionId", [this](Value::Data v) { setRelayConnectionId(std::move(v)); });
    readData(response, "relayTransactionIdAlloc",
             [this](Value::Data v) { setRelayTransactionIdAlloc(std::move(v)); });
    readData(response, "relayTokenAllocReq", [this](Value::Data v) { setRelayTokenAllocReq(std::move(v)); });
    readData(response, "peerRelayIP", [this](Value::Data v) { setPeerRelayIP(std::move(v)); });
    readNumber(response, "peerRelayPort", [this](std::int64_t v) { setPeerRelayPort(v); });
    readData(response, "selfRelayIP", [this](Value::Data v) { setSelfRelayIP(std::move(v)); });
    readNumber(response, "selfRelayPort", [this](std::int64_t v) { setSelfRelayPort(v); });
}

}  // namespace svx
