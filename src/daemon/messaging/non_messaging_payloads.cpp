#include "daemon/messaging/non_messaging_payloads.h"

#include "daemon/core/entitlements.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/messaging/incoming_push_message.h"
#include "daemon/sessions/session.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/peer_uri.h"
#include "platform/redaction.h"
#include "platform/session_message_keys.h"

#include <vector>

namespace svx {

namespace {

using platform::Value;
constexpr const char* kLogCategory = "SVXDaemon";
constexpr const char* kDevicePrefix = "device:";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && platform::SVXNormalizedURI(a) == platform::SVXNormalizedURI(b);
}

// The log lines of one session command (233 to 237) and the session operation it calls.
struct SessionCommand {
    std::int64_t command;
    const char* noSessionID;
    const char* noSession;
    const char* handingOn;
    void (SVXDSession::*operation)(const platform::Value::Dict&, const std::optional<std::string>&);
};

// One of the table's lines, at the verbose level.
void logRow(const char* format, std::vector<Value> arguments) {
    const platform::Result<std::string> text = platform::formatRuntime(format, arguments);
    SVX_LOG_INFO(kLogCategory, "%s", text ? text->c_str() : format);
}

}  // namespace

std::optional<std::string> SVXDaemonNonMessagingPayloads::sessionSender(
    const std::optional<Data>& senderToken, const std::string& fromID, bool fromLocalLink) const {
    const bool noToken = !senderToken || senderToken->empty();
    if (noToken && fromLocalLink) {
        bool fromPairedDevice = false;
        if (fromID.size() > std::string_view(kDevicePrefix).size() &&
            equalsIgnoringCase(std::string_view(fromID).substr(0, 7), kDevicePrefix))
            if (const std::optional<std::string> paired = m_collaborators.pairedDeviceUniqueID())
                fromPairedDevice = equalsIgnoringCase(std::string_view(fromID).substr(7), *paired);
        if (equalsIgnoringCase(fromID, SVXDefaultPairedDevice) || fromPairedDevice)
            return fromID;
    }
    if (!noToken && !fromID.empty())
        return platform::SVXTokenURIForToken(*senderToken, fromID);
    return std::nullopt;
}

bool SVXDaemonNonMessagingPayloads::processNonMessagingPayloadWithCommand(
    std::optional<std::int64_t> command, const std::optional<Dict>& dictionaryPayload,
    const std::optional<Data>& senderToken, const std::string& topic, const std::string& toIdentifier,
    const std::string& fromID, const std::optional<std::string>& peerResponseIdentifier,
    bool fromLocalLink) const {
    if (!command)
        return false;
    const Dict payload = dictionaryPayload.value_or(Dict{});
    static const SessionCommand kSessionCommands[] = {
        {233, "No session ID provided in the accept, bailing...",
         "Couldn't find session with ID %@ to accept, bailing...",
         "Received accept response fromID %@, processing message %@", &SVXDSession::receivedAcceptMessage},
        {234, "No session ID provided in the decline, bailing...",
         "Couldn't find session with ID %@ to decline, bailing...",
         "Received decline response fromID %@, processing message %@", &SVXDSession::receivedDeclineMessage},
        {235, "No session ID provided in the cancel, bailing...",
         "Couldn't find session with ID %@ to cancel, bailing...",
         "Received cancel response fromID %@, processing message %@", &SVXDSession::receivedCancelMessage},
        {236, "No session ID provided in the session message, bailing...",
         "Couldn't find session with ID %@ to forward the session message to, bailing...",
         "Received session message fromID %@, processing message %@", &SVXDSession::receivedSessionMessage},
        {237, "No session ID provided in the session end, bailing...",
         "Couldn't find session with ID %@ to forward the session end to, bailing...",
         "Received session end message fromID %@, processing message %@", &SVXDSession::receivedEndMessage},
    };

    switch (*command) {
        case 232:
            m_collaborators.processIncomingInvitation(payload, topic, senderToken, fromID, toIdentifier,
                                                      fromLocalLink);
            return true;
        case 233:
        case 234:
        case 235:
        case 236:
        case 237: {
            const SessionCommand& row = kSessionCommands[*command - 233];
            const std::string sessionID =
                platform::VroStringForKey(payload, platform::SVXDSessionMessageSessionID).value_or("");
            if (sessionID.empty()) {
                logRow(row.noSessionID, {});
                return true;
            }
            const std::shared_ptr<SVXDSession> session = m_collaborators.sessionWithUniqueID(sessionID);
            if (!session) {
                logRow(row.noSession, {Value(sessionID)});
                return true;
            }
            const std::optional<std::string> sender = sessionSender(senderToken, fromID, fromLocalLink);
            // The payload came from the other end: its keys and size only.
            logRow(row.handingOn, {sender ? Value(platform::redactedURIForLog(*sender)) : Value(),
                                   SVXDIncomingPushMessage::describe(payload)});
            ((*session).*(row.operation))(payload, sender);
            return true;
        }
        case 244:
            m_collaborators.enqueueBroadcast(
                [peerResponseIdentifier, topic, toIdentifier](const platform::qlm::BroadcastProxy& proxy) {
                    SVX_LOG_DEFAULT(
                        kLogCategory,
                        "Broadcasting %@ for received SVX app-level ack with peerResponseIdentifier %@",
                        proxy.description(),
                        peerResponseIdentifier ? Value(*peerResponseIdentifier) : Value());
                    if (proxy.isNil())
                        return;
                    (void)proxy.call("messageIdentifier:forTopic:toIdentifier:hasBeenDeliveredWithContext:",
                                     {peerResponseIdentifier ? Value(*peerResponseIdentifier) : Value(),
                                      Value(topic), Value(toIdentifier), Value()});
                },
                topic, kSVXMessagingEntitlement, std::nullopt,
                kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates);
            return true;
        default:
            return false;
    }
}

}  // namespace svx
