/*
 * Answers invitation messages from a fixed list of devices, and turns each into a reply for its
 * sender and pushes for other devices. handleMessage() takes the lock, lets answer() work out the
 * outcome, then records payload and outcome side by side. answer() identifies the sender, builds
 * the keys common to all pushes, and lets the command decide who is reached and what the reply
 * holds. Devices and the relay server should be set before the messages that depend on them, since
 * each message is answered from the state at that moment.
 */
#include "invitation_server_stand_in.h"

#include <utility>

#include "daemon/sessions/invitation_message.h"

namespace svx::testing {

namespace {

using platform::Value;

// Status of a message from no known device: not authenticated.
constexpr std::int64_t kUnknownSenderStatus = 5000;
// Relay type of the allocations the stand-in hands out with an accept.
constexpr std::int64_t kInlineRelayType = 1;

// The pointer leads into the map itself, so it is valid only as long as the map is and the entry
// stays.
const Value* entry(const Value::Dict& map, const char* key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// A value of another type counts as absent, so callers handle missing and malformed entries alike.
std::optional<std::string> stringEntry(const Value::Dict& map, const char* key) {
    const Value* value = entry(map, key);
    return value && value->asString() ? std::optional(*value->asString()) : std::nullopt;
}

std::optional<Value::Data> dataEntry(const Value::Dict& map, const char* key) {
    const Value* value = entry(map, key);
    return value && value->asData() ? std::optional(*value->asData()) : std::nullopt;
}

// Unlike the string and data helpers this one does not copy; the array still belongs to the map.
const Value::Array* arrayEntry(const Value::Dict& map, const char* key) {
    const Value* value = entry(map, key);
    return value ? value->asArray() : nullptr;
}

// The one-letter keys of a message are the other device's push; "v" is the delivery's version.
Value::Dict forwardedKeys(const Value::Dict& payload) {
    // For a payload with "c", "s", "v" and "peers", the result holds "c" and "s".
    Value::Dict forwarded;
    for (const auto& [key, value] : payload)
        if (key.size() == 1 && key != "v")
            forwarded.emplace(key, value);
    return forwarded;
}

}  // namespace

void InvitationServerStandIn::addDevice(Device device) {
    std::lock_guard lock(m_mutex);
    // Adding may move the stored devices, so pointers from the lookups hold only while the lock is
    // kept, as handleMessage() does for a whole answer. The order of adding matters too, as
    // lookups take the first match.
    m_devices.push_back(std::move(device));
}

void InvitationServerStandIn::setRelayServer(Value::Data address, std::uint16_t port) {
    std::lock_guard lock(m_mutex);
    m_relayAddress = std::move(address);
    m_relayPort = port;
}

std::vector<Value::Dict> InvitationServerStandIn::messages() const {
    // The copy is made under the lock, so a test can read it while further messages are being
    // handled.
    std::lock_guard lock(m_mutex);
    return m_messages;
}

std::vector<InvitationServerStandIn::Outcome> InvitationServerStandIn::outcomes() const {
    std::lock_guard lock(m_mutex);
    return m_outcomes;
}

// Expects the caller to hold m_mutex, like the other private methods here.
const InvitationServerStandIn::Device* InvitationServerStandIn::deviceWithToken(
    const Value::Data& token) const {
    for (const Device& device : m_devices)
        if (device.pushToken == token)
            return &device;
    return nullptr;
}

const InvitationServerStandIn::Device* InvitationServerStandIn::senderOf(
    const Value::Dict& payload, const std::optional<Value::Data>& senderPushToken) const {
    // A push token settles the matter alone: if it matches no device the sender is unknown, even
    // when the payload's own URI would have matched.
    if (senderPushToken)
        return deviceWithToken(*senderPushToken);
    const std::optional<std::string> uri = stringEntry(payload, kSVXInvitationMessageSelfURIKey);
    for (const Device& device : m_devices)
        if (uri && device.uri == *uri)
            return &device;
    return nullptr;
}

// Makes recognizable bytes that differ from call to call: 0x5A throughout, with the counter in the
// last four, highest byte first. The first call with size 8 gives 5A 5A 5A 5A 00 00 00 01. Sizes
// below 4 keep only the counter's low bytes.
Value::Data InvitationServerStandIn::nextBytes(std::size_t size) {
    ++m_counter;
    Value::Data bytes(size, 0x5A);
    for (std::size_t i = 0; i < 4 && i < size; ++i)
        bytes[size - 1 - i] = static_cast<std::uint8_t>(m_counter >> (8 * i));
    return bytes;
}

InvitationServerStandIn::Outcome InvitationServerStandIn::handleMessage(
    const std::string& topic, const Value::Dict& payload, const std::optional<Value::Data>& senderPushToken) {
    // One lock covers answering and recording, which keeps m_messages and m_outcomes in step by
    // index. answer() must not lock again, as std::mutex is not recursive.
    std::lock_guard lock(m_mutex);
    Outcome outcome = answer(topic, payload, senderPushToken);
    m_messages.push_back(payload);
    m_outcomes.push_back(outcome);
    return outcome;
}

InvitationServerStandIn::Outcome InvitationServerStandIn::answer(
    const std::string& topic, const Value::Dict& payload, const std::optional<Value::Data>& senderPushToken) {
    Outcome outcome;
    const Device* sender = senderOf(payload, senderPushToken);
    const Value* commandValue = entry(payload, "c");
    const std::optional<std::int64_t> command = commandValue ? commandValue->asIntegral() : std::nullopt;
    // Everything below dereferences sender and command. The early return still passes through
    // handleMessage(), so refused messages are recorded as well.
    if (!sender || !command) {
        outcome.reply["status"] = Value(kUnknownSenderStatus);
        return outcome;
    }
    Value::Dict forwarded = forwardedKeys(payload);
    // Assignment, not emplace: an "I" or "W" that the sender put in its payload is overwritten
    // with what the device list says.
    forwarded["I"] = Value(sender->uri);
    forwarded["W"] = Value(sender->displayID);
    // Captures forwarded by reference, so keys set later, such as the session token, reach the
    // pushes made after that. Each push works on its own copy, so one target's extra keys never
    // leak into another's. Extra keys replace forwarded ones, and "i" is set last.
    const auto pushTo = [&](const Device& target, Value::Dict extra = {}) {
        Value::Dict push = forwarded;
        for (auto& [key, value] : extra)
            push[key] = std::move(value);
        push["i"] = Value(target.uri);
        outcome.pushes.push_back(Push{target.pushToken, topic, std::move(push)});
    };
    // The device an accept, reject or relay signal names.
    const auto namedPeer = [&]() -> const Device* {
        // The token is required and picks the device, since several may share a URI. A peer ID may
        // be left out, but one that disagrees with the device's URI yields null.
        const std::optional<Value::Data> token = dataEntry(payload, kSVXInvitationMessagePeerPushTokenKey);
        const Device* device = token ? deviceWithToken(*token) : nullptr;
        const std::optional<std::string> peerID = stringEntry(payload, kSVXInvitationMessagePeerIDKey);
        return device && (!peerID || *peerID == device->uri) ? device : nullptr;
    };

    switch (*command) {
        case kSVXInvitationInitiateCommand: {
            // value_or evaluates its argument either way, so the counter advances even when the
            // message brings its own token.
            const Value::Data token = dataEntry(payload, "s").value_or(nextBytes(16));
            forwarded["s"] = Value(token);
            Value::Array reached;
            if (const Value::Array* peers = arrayEntry(payload, kSVXInvitationMessagePeersKey)) {
                for (const Value& peer : *peers) {
                    const Value::Dict* map = peer.asDict();
                    const std::optional<std::string> uri = map ? stringEntry(*map, "raw-id") : std::nullopt;
                    // An entry without a readable URI is skipped and leaves no trace in the reply.
                    if (!uri)
                        continue;
                    bool any = false;
                    for (const Device& device : m_devices) {
                        // The sender is excluded by identity, not by URI, so other devices under
                        // the sender's own URI are still reached.
                        if (device.uri != *uri || &device == sender)
                            continue;
                        any = true;
                        pushTo(device);
                        reached.emplace_back(Value::Dict{{"id", Value(device.uri)},
                                                         {"push-token", Value(device.pushToken)},
                                                         {"canonical-id", Value(device.uri)},
                                                         {"status", Value(std::int64_t{0})}});
                    }
                    // Also taken when the URI's only device is the sender itself, since it was
                    // passed over above.
                    if (!any)
                        reached.emplace_back(Value::Dict{{"id", Value(*uri)},
                                                         {"canonical-id", Value(*uri)},
                                                         {"status", Value(std::int64_t{1})}});
                }
            }
            outcome.reply["sessionToken"] = Value(token);
            outcome.reply["canonicalizedPeers"] = Value(std::move(reached));
            break;
        }
        case kSVXInvitationAcceptCommand: {
            const Device* target = namedPeer();
            // The allocation depends only on the relay address, so the sender gets one in the
            // reply even if no device was named.
            if (m_relayAddress) {
                // One relay connection on the relay server; each end allocates with a transaction and
                // token of its own.
                const Value connectionID(nextBytes(8));
                const Value address(*m_relayAddress);
                const Value port(std::int64_t{m_relayPort});
                outcome.reply = {{"relayType", Value(kInlineRelayType)},
                                 {"relayConnectionId", connectionID},
                                 {"relayTransactionIdAlloc", Value(nextBytes(12))},
                                 {"relayTokenAllocReq", Value(nextBytes(20))},
                                 {"selfRelayIP", address},
                                 {"selfRelayPort", port},
                                 {"peerRelayIP", address},
                                 {"peerRelayPort", port}};
                if (target)
                    pushTo(*target, {{"t", Value(kInlineRelayType)},
                                     {"k", connectionID},
                                     {"q", Value(nextBytes(12))},
                                     {"r", Value(nextBytes(20))},
                                     {"h", address},
                                     {"o", port},
                                     {"H", address},
                                     {"O", port}});
            } else if (target) {
                pushTo(*target);
            }
            // The sender's session finds whom its inline relay is with by the answer's peer ID.
            if (target)
                outcome.reply["peerID"] = Value(target->uri);
            break;
        }
        case kSVXInvitationRejectCommand:
        case kSVXInvitationRelayInitiateCommand:
        case kSVXInvitationRelayUpdateCommand:
        case kSVXInvitationRelayCancelCommand:
            // If no device matches, nothing is pushed and the reply stays empty, just as it does
            // on success.
            if (const Device* target = namedPeer())
                pushTo(*target);
            break;
        case kSVXInvitationCancelCommand:
        case kSVXInvitationSendMessageCommand:
            if (const Value::Array* peers = arrayEntry(payload, kSVXInvitationMessagePeersKey))
                for (const Value& peer : *peers) {
                    const Value::Dict* map = peer.asDict();
                    const std::optional<Value::Data> token =
                        map ? dataEntry(*map, "push-token") : std::nullopt;
                    // Here the token alone decides, and "id" is not read. Entries with an unknown
                    // token are skipped, and a token listed twice gets two pushes.
                    if (const Device* target = token ? deviceWithToken(*token) : nullptr)
                        pushTo(*target);
                }
            break;
        default:
            // A known sender with an unhandled command gets the same status as an unknown sender,
            // and no push.
            outcome.reply["status"] = Value(kUnknownSenderStatus);
            break;
    }
    return outcome;
}

}  // namespace svx::testing
