#include "daemon/messaging/push_storage_intake.h"

#include <algorithm>

#include "daemon/core/daemon.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/server_storage_state_machine.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/messaging/incoming_remote_messages.h"
#include "platform/crypto.h"
#include "platform/dictionary_encoding.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/push_handler.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/system_monitor.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "PushIntake";
constexpr std::uint32_t kFromStorage = 1u << 0;
constexpr std::uint32_t kLastFromStorage = 1u << 1;
constexpr std::uint32_t kClassC = 0;
constexpr std::uint32_t kClassD = 2;

using platform::Value;

// A message for the log: its keys and the byte counts of its buffers, never its content.
std::string messageSummary(const Value::Dict& message) {
    std::string out = "{";
    for (const auto& [key, value] : message) {
        if (out.size() > 1)
            out += ", ";
        out += key;
        if (const auto* data = value.asData())
            out += platform::format(": <%zu bytes>", data->size());
    }
    return out + "}";
}

std::uint32_t storageFlags(const Value::Dict& message) {
    const auto found = message.find("H");
    if (found == message.end())
        return 0;
    return static_cast<std::uint32_t>(found->second.asIntegral().value_or(0));
}
}  // namespace

SVXDaemonPushStorageIntake::~SVXDaemonPushStorageIntake() {
    if (m_storageTimer)
        m_storageTimer->invalidate();
}

void SVXDaemonPushStorageIntake::didReceiveMessage(const Dict& message, const std::string& topic,
                                                   const std::string& fromID) {
    SVX_LOG_DEFAULT(kLogCategory, "handler %@ didReceiveMessage: %@ fromID: %@ forTopic: %@ context: %p",
                    "SVXPushHandler", messageSummary(message), platform::redactedURIForLog(fromID), topic,
                    static_cast<const void*>(nullptr));
    // The push connection keeps its durable copy until this is let go: once stored, when stored.
    std::shared_ptr<void> receipt = platform::PushHandler::retainCurrentDelivery();
    // Only a push with a durable copy can come again after a kill; it is stored under its content's
    // GUID so that the second coming finds the first's row.
    const std::optional<std::string> keptGUID =
        receipt ? storageGUIDForPush(message, topic, fromID) : std::nullopt;
    const std::uint32_t flags = storageFlags(message);
    const bool last = (flags & kLastFromStorage) != 0;
    if (last)
        m_collaborators.receivedLastMessageFromStorageForTopic(topic);
    const auto service = m_collaborators.serviceWithPushTopic(topic);
    const std::uint32_t dataProtectionClass = service ? service->dataProtectionClass() : kClassC;
    if (m_collaborators.isUnderFirstDataProtectionLock() && dataProtectionClass == kClassC) {
        SVX_LOG_DEFAULT(kLogCategory,
                        " => Deferring message, service wants messages after first unlock only");
        m_collaborators.storeIncomingMessage(kClassD, message, topic, fromID, keptGUID,
                                             [receipt](const std::string&, bool, bool) {}, {});
        return;
    }
    if (!isBulkingStorageMessages() && (flags & (kFromStorage | kLastFromStorage)) == 0) {
        if (!keptGUID) {
            m_collaborators.processIncomingRemoteMessage(message, topic, fromID, std::nullopt);
            return;
        }
        // Stored first, so that the remote road works from the row. The road starts as soon as the
        // row is written; the push's durable copy stays until the row is on the disk, so a kill
        // before that hands the push on again at the next start (the client's note of what it took
        // keeps it from being handed over twice).
        m_collaborators.storeIncomingMessage(
            dataProtectionClass, message, topic, fromID, keptGUID,
            [this, message, topic, fromID](const std::string& guid, bool stored, bool written) {
                if (!written) {
                    // The start-up replay, which runs before pushes are handed on, took its row.
                    SVX_LOG_DEFAULT(kLogCategory, "Push %@ was stored before the restart, not taken again",
                                    guid);
                    return;
                }
                m_collaborators.processIncomingRemoteMessage(message, topic, fromID,
                                                             stored ? std::optional(guid) : std::nullopt);
            },
            [receipt](bool) {});
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Message is from server storage %@", messageSummary(message));
    m_collaborators.storeIncomingMessage(
        dataProtectionClass, message, topic, fromID, keptGUID,
        [this, message, topic, fromID, last, receipt](const std::string& guid, bool stored, bool written) {
            if (!written) {
                SVX_LOG_DEFAULT(kLogCategory, "Push %@ was stored before the restart, not taken again", guid);
                return;
            }
            SVX_LOG_DEFAULT(kLogCategory, "Storing item from server storage %@  (%@)", guid,
                            messageSummary(message));
            if (!stored) {
                // The replay would find no row for it: it is processed now, as a message that is
                // not stored, so that it is not lost.
                SVX_LOG_ERROR(kLogCategory, "Persisting failed for message %@  (%@)", guid,
                              messageSummary(message));
                m_collaborators.processIncomingRemoteMessage(message, topic, fromID, std::nullopt);
                return;
            }
            noteItemFromStorage(guid, last);
        },
        {});
}

std::optional<std::string> SVXDaemonPushStorageIntake::storageGUIDForPush(const Dict& message,
                                                                          const std::string& topic,
                                                                          const std::string& fromID) {
    std::optional<Value::Data> named = platform::ZqwEncodeDictionary(message);
    if (!named)
        return std::nullopt;
    // Each part is followed by a NUL so that no two different triples give the same bytes.
    named->push_back(0);
    named->insert(named->end(), topic.begin(), topic.end());
    named->push_back(0);
    named->insert(named->end(), fromID.begin(), fromID.end());
    const Value::Data digest = platform::sha256(*named);
    if (digest.size() < 16)
        return std::nullopt;
    platform::UUID::Bytes bytes{};
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    // A name-based UUID: version 5, RFC 4122 variant.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return platform::UUID(bytes).string();
}

void SVXDaemonPushStorageIntake::noteItemFromStorage(const std::string& guid, bool last) {
    if (last)
        SVX_LOG_DEFAULT(kLogCategory, "Noting last item from storage (%@)", guid);
    else
        SVX_LOG_DEFAULT(kLogCategory, "Noting item from storage (%@)", guid);
    if (!m_messagesReceivedDuringStorage)
        m_messagesReceivedDuringStorage.emplace();
    m_messagesReceivedDuringStorage->insert(guid);
    updateStorageTimerWithInterval(last ? kSVXStorageLastItemInterval : kSVXStorageItemInterval);
}

void SVXDaemonPushStorageIntake::updateStorageTimerWithInterval(double interval) {
    if (!(interval > 0))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Scheduling a storage invalidation timer in: %f", interval);
    if (m_storageTimer)
        m_storageTimer->invalidate();
    m_storageTimer =
        platform::Timer::create(platform::Queue::main(), interval, false, [this] { storageTimerFired(); });
}

void SVXDaemonPushStorageIntake::storageTimerFired() {
    if (m_storageTimer)
        m_storageTimer->invalidate();
    m_storageTimer.reset();
    auto guids = std::move(m_messagesReceivedDuringStorage);
    m_messagesReceivedDuringStorage.reset();
    Value::Array listed;
    if (guids)
        listed.assign(guids->begin(), guids->end());
    SVX_LOG_DEFAULT(kLogCategory, "Storage timer fired, guids we need to process: %@",
                    guids ? Value(std::move(listed)) : Value());
    m_collaborators.processStoredIncomingRemoteMessagesWithGUIDs(guids);
}

void SVXDaemonPushStorageIntake::receivedOfflineMessagePendingForTopic(const std::string& topic) {
    SVX_LOG_DEFAULT(kLogCategory, "receivedOfflineMessagePendingForTopic: %@", topic);
    updateStorageTimerWithInterval(kSVXStorageItemInterval);
    m_collaborators.incomingStorageRequestForTopic(topic);
}

void SVXDaemonPushStorageIntake::receivedNoStorageResponseForTopic(const std::string& topic) {
    m_collaborators.receivedNoStorageResponseForTopic(topic);
}

SVXDPushStorageIntakeCollaborators SVXDaemonPushStorageIntake::sharedCollaborators() {
    return SVXDPushStorageIntakeCollaborators{
        .serviceWithPushTopic =
            [](std::string_view topic) {
                return SVXDServiceController::sharedInstance().serviceWithPushTopic(topic);
            },
        .isUnderFirstDataProtectionLock =
            [] { return platform::SystemMonitor::shared().isUnderFirstDataProtectionLock(); },
        .storeIncomingMessage =
            [](std::uint32_t dataProtectionClass, const Dict& message, const std::string& topic,
               const std::string& fromID, const std::optional<std::string>& guid,
               SVXDPushStorageIntakeCollaborators::StoreCompletion completion,
               std::function<void(bool durable)> whenDurable) {
                const auto store =
                    SVXDMessageStore::sharedInstanceForDataProtectionClass(dataProtectionClass);
                if (!store) {
                    if (completion)
                        platform::Queue::main().async([completion] { completion("", false, true); });
                    if (whenDurable)
                        whenDurable(false);
                    return;
                }
                auto stored = [completion](const std::string& guid, bool stored, bool written) {
                    if (completion)
                        completion(guid, stored, written);
                };
                if (guid && whenDurable)
                    store->storeIncomingMessageUnlessKept(*guid, message, topic, fromID, std::move(stored),
                                                          std::move(whenDurable));
                else if (guid)
                    store->storeIncomingMessageUnlessKept(*guid, message, topic, fromID, std::move(stored));
                else
                    store->storeIncomingMessage(message, topic, fromID, std::move(stored));
            },
        .receivedLastMessageFromStorageForTopic =
            [](const std::string& topic) {
                SVXServerStorageStateMachine::sharedInstance().recievedLastMessageFromStorageForTopic(topic);
            },
        .incomingStorageRequestForTopic =
            [](const std::string& topic) {
                SVXServerStorageStateMachine::sharedInstance().incomingStorageRequestForTopic(topic, Value());
            },
        .receivedNoStorageResponseForTopic =
            [](const std::string& topic) {
                SVXServerStorageStateMachine::sharedInstance().recievedNoStorageResponseForTopic(topic,
                                                                                                 Value());
            },
        .processIncomingRemoteMessage =
            [](const Dict& message, const std::string& topic, const std::string& fromID,
               const std::optional<std::string>& storedGUID) {
                SVXDaemonIncomingRemoteMessages::sharedInstance().processIncomingRemoteMessage(
                    message, topic, fromID, storedGUID);
            },
        .processStoredIncomingRemoteMessagesWithGUIDs =
            [](const std::optional<std::set<std::string>>& guids) {
                SVXDaemonMessageHandler::sharedInstance()
                    .storedIncomingReplay()
                    .processStoredIncomingRemoteMessagesWithGUIDs(guids);
            },
    };
}

SVXDaemonPushStorageIntake& SVXDaemonPushStorageIntake::sharedInstance() {
    static auto* instance = new SVXDaemonPushStorageIntake(sharedCollaborators());
    return *instance;
}

}  // namespace svx
