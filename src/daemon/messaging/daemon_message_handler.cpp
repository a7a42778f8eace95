#include "daemon/messaging/daemon_message_handler.h"

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/power_event_log.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/traffic_monitor.h"
#include "daemon/core/vennic_interface.h"
#include "daemon/delivery/account_top_level_send.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/delivery/outgoing_message.h"
#include "daemon/identity/encryption_helpers.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/messaging/send_road_support.h"
#include "daemon/pairing/pairing_manager.h"
#include "platform/log.h"
#include "platform/multi_queue.h"
#include "platform/preferences.h"
#include "platform/push_connection.h"
#include "platform/queue.h"
#include "platform/random_source.h"
#include "platform/server_bag.h"
#include "platform/timer.h"
#include "platform/value.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";

platform::Value errorValue(const std::optional<platform::Error>& error) {
    return error ? error->toValue() : platform::Value();
}

std::vector<platform::Value> updateArguments(const SVXOutgoingMessageUpdate& update) {
    return {sendroad::optionalString(update.identifier),
            sendroad::optionalString(update.alternateCallbackID),
            sendroad::optionalString(update.accountUUID),
            platform::Value(update.responseCode),
            errorValue(update.error),
            platform::Value(update.lastCall),
            platform::Value(update.context)};
}

constexpr const char* kUpdateSelector =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
constexpr const char* kWillSendSelector =
    "messageIdentifier:alternateCallbackID:forAccount:willSendToDestinations:skippedDestinations:"
    "registrationPropertyToDestinations:";

}  // namespace

void SVXDaemonMessageHandler::sendStoredMessageThroughAccount(
    const std::shared_ptr<SVXDAccount>& account, const std::optional<platform::Value::Dict>& message,
    const std::optional<platform::Value::Array>& bulkedPayload, const SVXDOutgoingMessage& stored,
    SVXDAccountSend::SendCompletionBlock completion,
    const SVXDAccountSend::SendCollaborators& collaborators) {
    std::optional<platform::Value> deliveryStatusContext;
    if (auto context = stored.deliveryStatusContext())
        deliveryStatusContext = platform::Value(std::move(*context));
    SVXDAccountSend::sendMessage(account, message, bulkedPayload, stored.fromID().value_or(""),
                                 stored.destinations().value_or(std::vector<std::string>{}),
                                 stored.useDictAsTopLevel(), stored.dataToEncrypt(), stored.encryptPayload(),
                                 stored.wantsResponse(), stored.expirationDate(), stored.command(),
                                 stored.wantsDeliveryStatus(), deliveryStatusContext, stored.messageUUID(),
                                 stored.priority(), false, nullptr, std::move(completion), collaborators);
}

SVXDaemonMessageHandler::Collaborators SVXDaemonMessageHandler::sharedCollaborators() {
    Collaborators c;
    c.pairedDeviceUniqueID = []() -> std::optional<std::string> {
        auto uniqueID = SVXPairingManager::sharedInstance().pairedDeviceUniqueID();
        if (uniqueID && uniqueID->empty())
            return std::nullopt;
        return uniqueID;
    };
    c.accountWithUniqueID = [](const std::string& uniqueID) {
        return SVXDAccountController::sharedInstance().accountWithUniqueID(uniqueID);
    };
    c.accountsOnService = [](const std::shared_ptr<SVXDService>& service) {
        return SVXDAccountController::sharedInstance().accountsOnService(service);
    };
    c.newSendMessageContext = [](const SVXDAccount& account) {
        return SVXDAccountSend::newSendMessageContext(account);
    };
    c.allServices = [] { return SVXDServiceController::sharedInstance().allServices(); };
    c.serviceWithPushTopic = [](const std::string& topic) {
        return SVXDServiceController::sharedInstance().serviceWithPushTopic(topic);
    };
    c.hasSpaceForMessages = [](std::int64_t priority, std::uint32_t dataProtectionClass) {
        return SVXUTunDeliveryController::sharedInstance().hasSpaceForMessagesWithPriority(
            priority, dataProtectionClass);
    };
    c.localSetupInProgress = [] {
        return SVXUTunDeliveryController::sharedInstance().localSetupInProgress();
    };
    c.checkAvailability = [](std::vector<std::string> values, std::int64_t priority,
                             const std::optional<std::string>& logString, platform::Queue& fromQueue,
                             std::function<void(bool)> completion) {
        SVXVennicInterface::sharedInstance().checkAvailabilityForValues(
            std::move(values), priority, logString, fromQueue, std::move(completion));
    };
    c.sendMessageWithSendParameters =
        [](SVXSendParameters parameters, const std::shared_ptr<SVXDService>& service,
           SendContextPointer context, SVXDAccountSend::SendWillSendBlock willSend,
           SVXDAccountSend::SendCompletionBlock completion) {
            SVXDAccountSend::sendMessageWithSendParameters(std::move(parameters), service, std::move(context),
                                                           std::move(willSend), std::move(completion));
        };
    c.sendStoredMessage =
        [](const std::shared_ptr<SVXDAccount>& account, const std::optional<platform::Value::Dict>& message,
           const std::optional<platform::Value::Array>& bulkedPayload, const SVXDOutgoingMessage& stored,
           SVXDAccountSend::SendCompletionBlock completion) {
            sendStoredMessageThroughAccount(account, message, bulkedPayload, stored, std::move(completion),
                                            SVXDAccountSend::sharedSendCollaborators());
        };
    c.pushIsConnected = [] {
        auto connection = platform::PushConnection::shared();
        return connection && connection->isConnected();
    };
    c.bagObjectForKey = [](const std::string& key) {
        auto bag = platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging);
        return bag ? bag->objectForKey(key) : platform::Value();
    };
    c.random32 = [] { return platform::RandomSource::next32(); };
    c.noteOutgoingMessage = [](const std::string& service, std::uint32_t serviceType,
                               const std::string& requestor) {
        return SVXTrafficMonitor::sharedInstance().noteOutgoingMessageForService(service, serviceType,
                                                                                 requestor);
    };
    c.areDataProtectionKeysAvailable = [](const std::string& service, std::uint32_t dataProtectionClass,
                                          const std::string& fromDevice) {
        return SVXEncryptionHelpers::sharedInstance().areDataProtectionKeysAvailableForService(
            service, dataProtectionClass, fromDevice);
    };
    c.encryptLocalDeliveryPayload = [](const std::optional<platform::Value::Data>& payload,
                                       const std::string& toDevice, const std::string& service,
                                       std::uint32_t dataProtectionClass, std::int64_t encryptionType,
                                       std::int64_t priority, std::int32_t* error) {
        return SVXEncryptionHelpers::sharedInstance().encryptLocalDeliveryPayload(
            payload, toDevice, service, dataProtectionClass, encryptionType, priority, error);
    };
    c.updateRequestingClient = [](const platform::qlm::MessageContext& request,
                                  const SVXOutgoingMessageUpdate& update) {
        SVXDaemon* daemon = SVXDaemon::sharedInstance();
        if (!daemon)
            return false;
        auto proxy = daemon->broadcasterForLocalObject(request.localObject().lock(), request);
        if (proxy.isNil())
            return false;
        if (auto sent = proxy.call(kUpdateSelector, updateArguments(update)); !sent)
            SVX_LOG_ERROR(kLogCategory, "Could not send the message update: %@", sent.error());
        return true;
    };
    c.willSendToRequestingClient = [](const platform::qlm::MessageContext& request,
                                      const SVXOutgoingMessageWillSend& notice) {
        SVXDaemon* daemon = SVXDaemon::sharedInstance();
        if (!daemon)
            return;
        auto proxy = daemon->broadcasterForLocalObject(request.localObject().lock(), request);
        if (proxy.isNil())
            return;
        platform::Value::Dict properties;
        for (const auto& [property, destinations] : notice.registrationPropertyToDestinations)
            properties[property] = sendroad::strings(destinations);
        if (auto sent = proxy.call(
                kWillSendSelector,
                {sendroad::optionalString(notice.identifier),
                 sendroad::optionalString(notice.alternateCallbackID),
                 sendroad::optionalString(notice.accountUUID), sendroad::strings(notice.destinations),
                 sendroad::strings(notice.skippedDestinations), platform::Value(std::move(properties))});
            !sent)
            SVX_LOG_ERROR(kLogCategory, "Could not send the will-send notice: %@", sent.error());
    };
    c.updateLaunchOnDemandClients = [](const std::string& topic,
                                       const std::optional<platform::qlm::MessageContext>& request,
                                       const SVXOutgoingMessageUpdate& update,
                                       std::function<void(bool)> reached) {
        SVXDaemon* daemon = SVXDaemon::sharedInstance();
        if (!daemon) {
            if (reached)
                reached(false);
            return;
        }
        daemon->enqueueBroadcast(
            [update, reached](const platform::qlm::BroadcastProxy& proxy) {
                const bool any = !proxy.isNil() && proxy.targetCount() > 0;
                if (any)
                    if (auto sent = proxy.call(kUpdateSelector, updateArguments(update)); !sent)
                        SVX_LOG_ERROR(kLogCategory, "Could not send the message update: %@", sent.error());
                if (reached)
                    reached(any);
            },
            topic, std::string(kSVXMessagingEntitlement), std::nullopt,
            kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates, request);
    };
    c.accountsWithType = [](std::int64_t type) {
        return SVXDAccountController::sharedInstance().accountsWithType(type);
    };
    c.sendMessageOnAccount = [](const std::shared_ptr<SVXDAccount>& account, SVXSendParameters parameters,
                                SVXDAccountSend::SendCompletionBlock completion) {
        SVXDAccountSend::sendMessageWithSendParameters(account, std::move(parameters), nullptr,
                                                       std::move(completion));
    };
    c.threadSafeServiceWithAccountUniqueID = [](const std::string& accountUniqueID) {
        return SVXDAccountController::sharedInstance().threadSafeServiceWithAccountUniqueID(accountUniqueID);
    };
    c.allowedTrafficClasses = [] {
        return SVXUTunDeliveryController::sharedInstance().allowedTrafficClasses();
    };
    c.daemonPreference = [](const std::string& key) {
        return platform::Preferences::shared().copyValue(key, kSVXDaemonPreferenceDomain);
    };
    return c;
}

SVXDaemonMessageHandler::SVXDaemonMessageHandler(SVXDaemonPriorityQueueController& priorityQueues,
                                                 SVXDMessageStoreMap& messageStores,
                                                 Collaborators collaborators)
    : m_priorityQueues(priorityQueues),
      m_messageStores(messageStores),
      m_collaborators(std::move(collaborators)) {}

SVXDaemonMessageHandler::~SVXDaemonMessageHandler() {
    if (m_nonUrgentInternetSendTimer)
        m_nonUrgentInternetSendTimer->invalidate();
}

SVXDaemonMessageHandler& SVXDaemonMessageHandler::sharedInstance() {
    static SVXDaemonMessageHandler* handler = new SVXDaemonMessageHandler(
        SVXDaemonPriorityQueueController::sharedInstance(), SVXDMessageStoreMap::sharedInstance());
    return *handler;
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
    // A local send claimed before a kill died with the link's queue; the reset above made it
    // unsent, but one that bypasses the budget waits for no availability change.
    resumeUnsentLocalMessagesAfterStop();
}

void SVXDaemonMessageHandler::processStoredIncomingMessages() {
    SVX_LOG_DEFAULT(kLogCategory, "Processing stored incoming messages");
    m_storedIncomingReplay->processStoredIncomingMessages();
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
