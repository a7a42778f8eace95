#include "daemon/messaging/daemon_message_handler.h"

#include "daemon/core/power_event_log.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/identity/peer_id_manager.h"
#include "platform/log.h"
#include "platform/value.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";

template <class T>
platform::Value describe(const std::optional<std::vector<T>>& list) {
    if (!list) {
        return {};
    }
    platform::Value::Array array;
    for (const auto& item : *list) {
        array.emplace_back(item);
    }
    return platform::Value(std::move(array));
}

}  // namespace

SVXDaemonMessageHandler::SVXDaemonMessageHandler(SVXDaemonPriorityQueueController& priorityQueues,
                                                 SVXDMessageStoreMap& messageStores)
    : m_priorityQueues(priorityQueues), m_messageStores(messageStores) {}

SVXDaemonMessageHandler& SVXDaemonMessageHandler::sharedInstance() {
    static SVXDaemonMessageHandler* handler = new SVXDaemonMessageHandler(
        SVXDaemonPriorityQueueController::sharedInstance(), SVXDMessageStoreMap::sharedInstance());
    return *handler;
}

void SVXDaemonMessageHandler::cleanupOutgoingMessageDatabase() {
    m_priorityQueues.assertRunningWithPriority(kSVXMessagePrioritySync);
    cleanupOutgoingMessages();
    cleanupOutgoingQWSMessages();
    cleanupOutgoingExpiredMessages();
}

void SVXDaemonMessageHandler::cleanupOutgoingMessages() {
    SVX_LOG_DEBUG(kLogCategory, "Cleaning up outgoing messages over the size limit: none stored");
}

void SVXDaemonMessageHandler::cleanupOutgoingQWSMessages() {
    SVX_LOG_DEBUG(kLogCategory,
                  "Cleaning up outgoing messages pending deletion after a device switch: none stored");
}

void SVXDaemonMessageHandler::cleanupOutgoingExpiredMessages() {
    SVX_LOG_DEBUG(kLogCategory, "Cleaning up expired outgoing messages: none stored");
}

void SVXDaemonMessageHandler::processStoredMessagesIncludingClassD(bool includingClassD) {
    // The deletions are queued on each class's worker ahead of the unsent reset below.
    SVXDMessageStore::deletePostponedMessages(m_messageStores);
    processStoredIncomingMessages();
    SVXDMessageStore::markOutgoingMessagesAsUnsentIncludingClassD(m_messageStores, includingClassD);
    processStoredOutgoingUrgentMessagesProcessLocalAccounts(false);
    handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClasses(std::nullopt);
    updateNonUrgentInternetSendTimer();
    resourceAvailabilityChangedForIdentifiers(std::nullopt, std::nullopt, std::nullopt);
}

void SVXDaemonMessageHandler::processStoredIncomingMessages() {
    SVX_LOG_DEBUG(kLogCategory, "Processing stored incoming messages: none stored");
}

void SVXDaemonMessageHandler::noteIncomingLocalMessage(const std::optional<std::string>& topic,
                                                       std::uint8_t deviceSleepState,
                                                       SVXPowerEventLog* powerLog) {
    // The daemon's sleep state 2: woken less than 5 s ago.
    constexpr std::uint8_t kRecentlyWoken = 2;
    if (deviceSleepState != kRecentlyWoken)
        return;
    SVXPowerEventLog& log = powerLog ? *powerLog : SVXPowerEventLog::sharedInstance();
    log.logPowerEvent(
        "SVX Local Message Received",
        platform::Value(platform::Value::Dict{
            {"SVXDeviceWokenUpByLocalTopic", topic ? platform::Value(*topic) : platform::Value()}}));
}

void SVXDaemonMessageHandler::processStoredOutgoingUrgentMessagesProcessLocalAccounts(
    bool processLocalAccounts) {
    SVX_LOG_DEBUG(kLogCategory,
                  "Processing stored urgent outgoing messages (local accounts: %@): none stored",
                  processLocalAccounts ? "YES" : "NO");
}

void SVXDaemonMessageHandler::handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClasses(
    const std::optional<std::vector<std::int64_t>>& dataProtectionClasses) {
    SVX_LOG_DEBUG(kLogCategory, "Space available for urgent local messages of classes %@: none held",
                  describe(dataProtectionClasses));
}

void SVXDaemonMessageHandler::updateNonUrgentInternetSendTimer() {
    SVX_LOG_DEBUG(kLogCategory, "No stored non-urgent internet messages: no send timer needed");
}

void SVXDaemonMessageHandler::processOutgoingNonUrgentInternetMessages() {
    // Nothing connects to the push service yet.
    SVX_LOG_DEFAULT(kLogCategory, "Push is not connected - skipping send attempt.");
}

void SVXDaemonMessageHandler::resourceAvailabilityChangedForIdentifiers(
    std::optional<std::vector<std::string>> identifiers, std::optional<std::vector<std::int64_t>> priorities,
    std::optional<std::vector<std::int64_t>> dataProtectionClasses) {
    SVX_LOG_DEFAULT(kLogCategory, "Resource availability changed, identifiers: %@ priorities %@",
                    describe(identifiers), describe(priorities));
    // Held local sends are resumed here once the local delivery queues exist.
    (void)dataProtectionClasses;
}

void SVXDaemonMessageHandler::handleIncomingRegistrationUpdate(
    const std::string& senderURI, const std::string& receivingURI, const SVXDService& service,
    const std::function<void()>& deleteStoredMessage, SVXPeerIDManager* peers) {
    if (service.tunnelService()) {
        SVX_LOG_DEFAULT(kLogCategory, "Received registration update message on tunnel service, ignoring...");
    } else {
        const std::string queryService = service.queryService();
        SVX_LOG_DEFAULT(kLogCategory, " => Purging Peer ID Cache for: %@   caller URI: %@   service: %@",
                        senderURI, receivingURI, queryService);
        (peers ? *peers : SVXPeerIDManager::sharedInstance())
            .forgetPeerTokensForURI(senderURI, receivingURI, queryService);
    }
    if (deleteStoredMessage)
        deleteStoredMessage();
}

}  // namespace svx
