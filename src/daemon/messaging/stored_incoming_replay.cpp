#include "daemon/messaging/stored_incoming_replay.h"

#include <algorithm>

#include "daemon/core/service.h"
#include "daemon/delivery/incoming_message.h"
#include "daemon/delivery/message_store.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/messaging/incoming_local_messages.h"
#include "daemon/messaging/incoming_remote_messages.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "IncomingReplay";
constexpr std::uint8_t kRemoteTransport = 2;
constexpr std::uint32_t kClassC = 0;

using platform::Value;

// Numbers by value, dates by time, strings by their bytes; values of different kinds compare as
// equal, so that neither comes first.
bool enqueueValueLess(const Value& a, const Value& b) {
    if (a.isNumber() && b.isNumber())
        return *a.asReal() < *b.asReal();
    if (a.asDate() && b.asDate())
        return a.asDate()->secondsSinceReferenceDate < b.asDate()->secondsSinceReferenceDate;
    if (a.asString() && b.asString())
        return *a.asString() < *b.asString();
    return false;
}

Value enqueueValue(const SVXDIncomingMessage& message) {
    const auto map = message.message();
    if (!map)
        return Value();
    const auto found = map->find("e");
    return found == map->end() ? Value() : found->second;
}
}  // namespace

void SVXDaemonStoredIncomingReplay::sortByEnqueueValue(
    std::vector<std::shared_ptr<SVXDIncomingMessage>>& messages) {
    std::vector<std::pair<Value, std::shared_ptr<SVXDIncomingMessage>>> keyed;
    keyed.reserve(messages.size());
    for (auto& message : messages)
        keyed.emplace_back(message ? enqueueValue(*message) : Value(), std::move(message));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first.isNull() || b.first.isNull())
            return !a.first.isNull() && b.first.isNull();
        return enqueueValueLess(a.first, b.first);
    });
    messages.clear();
    for (auto& [key, message] : keyed)
        messages.push_back(std::move(message));
}

std::optional<Value::Dict> SVXDaemonStoredIncomingReplay::openedResultOf(const Value::Dict& storedMessage) {
    const auto found = storedMessage.find(kSVXStoredIncomingOpenedResultKey);
    if (found == storedMessage.end() || !found->second.asDict())
        return std::nullopt;
    return *found->second.asDict();
}

void SVXDaemonStoredIncomingReplay::processStoredIncomingMessages() {
    m_collaborators.processStoredIncomingLocalMessages();
    processStoredIncomingRemoteMessagesWithGUIDs(std::nullopt);
}

void SVXDaemonStoredIncomingReplay::processStoredIncomingRemoteMessagesWithGUIDs(
    const std::optional<std::set<std::string>>& guids) {
    SVX_LOG_DEFAULT(kLogCategory, "%s: GUIDs count %d", "_processStoredIncomingRemoteMessagesWithGUIDs",
                    static_cast<int>(guids ? guids->size() : 0));
    auto messages =
        m_collaborators.incomingMessagesUpToLimit(kSVXStoredIncomingReplayLimit, kRemoteTransport);
    sortByEnqueueValue(messages);
    SVX_LOG_DEFAULT(kLogCategory, "Processing %lu stored incoming remote messages",
                    static_cast<unsigned long>(messages.size()));
    for (const auto& message : messages) {
        if (!message)
            continue;
        const auto topic = message->topic();
        const auto guid = message->guid();
        if (m_collaborators.isUnderFirstDataProtectionLock()) {
            const auto service = topic ? m_collaborators.serviceWithPushTopic(*topic) : nullptr;
            if (service && service->dataProtectionClass() == kClassC) {
                SVX_LOG_DEFAULT(kLogCategory,
                                " => Deferring message, service wants messages after first unlock only");
                continue;
            }
        }
        if (guids && (!guid || !guids->count(*guid))) {
            SVX_LOG_DEFAULT(kLogCategory, "Filtering message with guid %@", guid ? Value(*guid) : Value());
            continue;
        }
        m_collaborators.processIncomingRemoteMessage(message->message().value_or(Value::Dict{}), topic,
                                                     message->fromID().value_or(std::string()), guid);
    }
    SVX_LOG_DEFAULT(kLogCategory, "Finished processing stored incoming messages");
}

SVXDStoredIncomingReplayCollaborators SVXDaemonStoredIncomingReplay::collaboratorsFor(
    SVXDaemonIncomingLocalMessages& localRoad) {
    const auto& local = localRoad.collaborators();
    return SVXDStoredIncomingReplayCollaborators{
        .incomingMessagesUpToLimit = local.incomingMessagesUpToLimit,
        .serviceWithPushTopic = local.serviceWithPushTopic,
        .isUnderFirstDataProtectionLock = local.isUnderFirstDataProtectionLock,
        .processIncomingRemoteMessage =
            [](const Value::Dict& message, const std::optional<std::string>& topic, const std::string& fromID,
               const std::optional<std::string>& storedGUID) {
                SVXDaemonIncomingRemoteMessages::sharedInstance().processIncomingRemoteMessage(
                    message, topic, fromID, storedGUID, openedResultOf(message));
            },
        .processStoredIncomingLocalMessages =
            [&localRoad] { localRoad.processStoredIncomingLocalMessages(); },
    };
}

SVXDaemonStoredIncomingReplay& SVXDaemonStoredIncomingReplay::sharedInstance() {
    return SVXDaemonMessageHandler::sharedInstance().storedIncomingReplay();
}

}  // namespace svx
