// Failing stored outgoing messages cleanly: the outgoing database clean-up (expired messages,
// unusable accounts, the size limit, messages pending delete after a device switch, messages for
// another paired device past the pending time-out) and the failures of the messages waiting for
// the paired device when it is unpaired or its revision lock drops disallowed traffic.
#include <cfloat>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/core/traffic_classes.h"
#include "daemon/delivery/account_send_collaborators.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/outgoing_message.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/messaging/send_road_support.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {

// Takes stored outgoing messages that can no longer be delivered out of the store and tells the
// clients concerned. Both roads, the periodic rules and the paired device failures, select
// messages on a priority queue, resolve accounts on the main queue and return to a priority queue
// to report and delete. The rules go through failSavedMessagesCleanly, the paired device road
// through processDeletingMessagesWithPriority. Both report through broadcastFailureAndDelete, and
// both have a case where a message is deleted without notice. Accounts are looked up only on the
// main queue, so what crosses between queues is copied or moved into the blocks.
constexpr const char* kLogCategory = "SVXDaemon";
// Per clean-up run: messages failed per rule, and account GUIDs examined for usability.
constexpr std::int64_t kSVXCleanupMessageLimit = 2500;
constexpr std::int64_t kSVXCleanupAccountLimit = 5000;
// The most messages of one priority failed by one unpairing or revision lock.
constexpr std::uint32_t kSVXPairedDeviceFailureLimit = 10000;
// This text and the next reach clients in the error's info under "Reason"; the clean-up rules send
// no reason.
constexpr const char* kSVXUnpairedReason = "Destination device has unpaired";
constexpr const char* kSVXRevisionLockReason = "Revision lock forced failure";

// The empty string covers a null account, an account without a service and a service whose topic
// is empty, so callers need a single test for "nobody to address".
std::string pushTopicOf(const std::shared_ptr<SVXDAccount>& account) {
    return account && account->service() ? account->service()->pushTopic() : std::string();
}

}  // namespace

// ----- outgoing database clean-up ---------------------------------------------------------------

void SVXDaemonMessageHandler::cleanupOutgoingMessageDatabase() {
    m_priorityQueues.assertRunningWithPriority(kSVXMessagePrioritySync);
    cleanupOutgoingMessages();
    cleanupOutgoingQWSMessages();
    cleanupOutgoingExpiredMessages();
}

// Applies three rules in order: expired messages, messages of unusable accounts, then the size
// limit. The work goes from the sync queue to the main queue and back, because the store and the
// account registry are used on different queues.
void SVXDaemonMessageHandler::cleanupOutgoingMessages() {
    m_priorityQueues.assertRunningWithPriority(kSVXMessagePrioritySync);
    SVX_LOG_DEFAULT(kLogCategory, "Beginning cleanup of outgoing message database");
    failSavedMessagesCleanly(
        SVXDMessageStore::allExpiredOutgoingMessages(m_messageStores, kSVXCleanupMessageLimit),
        kSVXResponseExpired);
    // Only the GUIDs are collected here, since whether an account is usable can be judged only on
    // the main queue.
    std::vector<std::string> accountGUIDs = SVXDMessageStore::uniqueAccountGUIDsForUnsentOutgoingMessages(
        m_messageStores, kSVXCleanupAccountLimit);
    // The account registry lives on the main queue; the store is asked again on the sync queue.
    m_priorityQueues.performBlockMainQueue([this, accountGUIDs = std::move(accountGUIDs)] {
        // Read during the stop on the main queue because maxOutgoingDatabasesSizeInMB asserts that
        // queue; the number is then carried back to the sync queue.
        const std::int32_t sizeLimit = maxOutgoingDatabasesSizeInMB();
        std::vector<std::string> unusable;
        for (const std::string& guid : accountGUIDs) {
            const auto account = m_collaborators.accountWithUniqueID(guid);
            // An account missing from the registry is treated like one that exists but cannot
            // send: its unsent messages are failed as registration inactive.
            if (!account || !account->isUsableForSending())
                unusable.push_back(guid);
        }
        m_priorityQueues.performBlockSyncPriority([this, sizeLimit, unusable = std::move(unusable)] {
            const auto pairedDevice = m_collaborators.pairedDeviceUniqueID();
            failSavedMessagesCleanly(SVXDMessageStore::allUnsentOutgoingMessagesForAccounts(
                                         m_messageStores, unusable, pairedDevice, kSVXCleanupMessageLimit),
                                     kSVXResponseRegistrationInactive);
            // At most one account is handled per run, the one with the largest payload, even if
            // the database stays above the limit afterwards. Unlike the other rules, this query
            // takes no message limit.
            if (SVXDMessageStore::databaseSizeBiggerThanThreshold(m_messageStores, sizeLimit)) {
                const std::optional<std::string> largest =
                    SVXDMessageStore::largestPayloadSizeAccountUUID(m_messageStores);
                if (largest) {
                    const auto service = m_collaborators.threadSafeServiceWithAccountUniqueID(*largest);
                    // A device is passed to the query only for ad hoc type 2. A missing service,
                    // any other type, or having no paired device leaves it empty.
                    const std::optional<std::string> device =
                        service && service->adHocServiceType() == 2 ? pairedDevice : std::nullopt;
                    auto messages =
                        SVXDMessageStore::allOutgoingMessagesOnAccountGUID(m_messageStores, *largest, device);
                    SVX_LOG_DEFAULT(kLogCategory,
                                    "SVX outgoing DB past threshold size %d MB, largest payload size account "
                                    "UUID: %@",
                                    sizeLimit, *largest);
                    failSavedMessagesCleanly(messages, kSVXResponseDatabaseOverSizeLimit);
                }
            }
            SVX_LOG_DEFAULT(kLogCategory, "Ending cleanup of outgoing message database");
        });
    });
}

// Gives the size limit in MB. An absent bag value gives the default, while a present one that is
// zero, negative, not a whole number or below the floor gives the floor.
std::int32_t SVXDaemonMessageHandler::maxOutgoingDatabasesSizeInMB() {
    m_priorityQueues.assertRunningOnMain();
    const platform::Value value = m_collaborators.bagObjectForKey(kSVXMaxDatabaseSizeBagKey);
    if (value.isNull())
        return kSVXDefaultOutgoingDatabaseSizeMB;
    // The bag is outside input: a value that is no whole number counts as the floor.
    const std::int64_t megabytes = value.asIntegral().value_or(0);
    // The clamp comes before the narrowing cast, so an oversized value cannot wrap: 3000000000
    // becomes 2147483647 rather than a negative limit that any database would exceed.
    return megabytes > kSVXMinOutgoingDatabaseSizeMB
               ? static_cast<std::int32_t>(std::min<std::int64_t>(megabytes, INT32_MAX))
               : kSVXMinOutgoingDatabaseSizeMB;
}

void SVXDaemonMessageHandler::cleanupOutgoingQWSMessages() {
    m_priorityQueues.assertRunningWithPriority(kSVXMessagePrioritySync);
    SVX_LOG_DEFAULT(kLogCategory,
                    "Beginning cleanup of outgoing message database for quickswitched messages");
    // The response code matters beyond the report: failSavedMessageCleanly tests for exactly this
    // one when it decides whether a service's messages are dropped silently.
    failSavedMessagesCleanly(
        SVXDMessageStore::allOutgoingMessagesPendingDeleteWithLimit(m_messageStores, kSVXCleanupMessageLimit),
        kSVXResponseDeviceNotActive);
    SVX_LOG_DEFAULT(kLogCategory, "Ending cleanup of outgoing message database for quickswitched messages");
}

void SVXDaemonMessageHandler::cleanupOutgoingExpiredMessages() {
    m_priorityQueues.assertRunningWithPriority(kSVXMessagePrioritySync);
    SVX_LOG_DEFAULT(kLogCategory,
                    "Beginning cleanup of outgoing message database for messages older than 2 days past "
                    "enqueue date");
    const double now = platform::Clock::now().secondsSinceReferenceDate;
    // The cutoff is a point in time, not a duration: with now at 700000000 and a time-out of 3600
    // seconds it is 699996400, and messages enqueued before that are selected.
    double cutoff = now - kSVXDefaultPendingMessageTimeout;
    // An integer preference; what is not a whole number reads as 0, like an absent one.
    const double timeout = static_cast<double>(
        m_collaborators.daemonPreference(kSVXPendingMessageTimeoutPreference).asIntegral().value_or(0));
    // Absent, zero and negative preferences keep the default time-out. The preference is a whole
    // number, so the smallest one that takes effect is 1 second.
    if (timeout > DBL_EPSILON)
        cutoff = now - timeout;
    SVX_LOG_DEFAULT(kLogCategory, "Using Time Interval %f", cutoff);
    auto messages = SVXDMessageStore::outgoingMessagesWithEnqueueDateOlderThan(
        m_messageStores, static_cast<std::int64_t>(cutoff),
        m_collaborators.pairedDeviceUniqueID().value_or(""), kSVXCleanupMessageLimit);
    // The store records "no device" as the empty string, which its query counts as another device;
    // a message for no device waits for no device and is not failed here.
    std::erase_if(messages, [](const auto& message) {
        const auto device = message->localDestinationDeviceUUID();
        return !device || device->empty();
    });
    failSavedMessagesCleanly(messages, kSVXResponsePendingTimeoutForInactiveDevice);
    SVX_LOG_DEFAULT(kLogCategory,
                    "Ending cleanup of outgoing message database for older than 2 days past enqueue date");
}

// Hands the list to the main queue, where accounts can be resolved. The block copies the vector
// and so shares ownership of the messages, which lets the caller's list go out of scope.
void SVXDaemonMessageHandler::failSavedMessagesCleanly(
    const std::vector<std::shared_ptr<SVXDOutgoingMessage>>& messages, std::int64_t responseCode) {
    if (messages.empty())
        return;
    m_priorityQueues.performBlockMainQueue([this, messages, responseCode] {
        for (const auto& message : messages)
            failSavedMessageCleanly(message, responseCode);
    });
}

// Fails one message in two steps: the topics are resolved here on the main queue, then the store
// and the clients are dealt with on the sync queue. A null message is ignored.
void SVXDaemonMessageHandler::failSavedMessageCleanly(const std::shared_ptr<SVXDOutgoingMessage>& message,
                                                      std::int64_t responseCode) {
    m_priorityQueues.assertRunningOnMain();
    if (!message)
        return;
    const auto accountGUID = message->accountGUID();
    const auto mainAccountGUID = message->mainAccountGuid();
    // Two topics are needed: the main account's decides which clients are told, and the message's
    // own account's names the service in the update's context.
    const std::string topic =
        pushTopicOf(accountGUID ? m_collaborators.accountWithUniqueID(*accountGUID) : nullptr);
    std::string mainTopic =
        pushTopicOf(mainAccountGUID ? m_collaborators.accountWithUniqueID(*mainAccountGUID) : nullptr);
    // Without its main account the message is told to its own account's clients, never to every
    // client (which is what a broadcast without a topic would reach).
    if (mainTopic.empty())
        mainTopic = topic;
    // Only the topic strings travel on, so the sync queue never has to touch an account.
    m_priorityQueues.performBlockSyncPriority([this, message, topic, mainTopic, responseCode] {
        // The account or its service is gone: kept, and picked again by a later run.
        if (topic.empty())
            return;
        const auto service = m_collaborators.serviceWithPushTopic(topic);
        // Silence needs both the device switch code and a service that asks for it. With any other
        // code, or when no service is found for the topic, the failure is broadcast.
        if (responseCode == kSVXResponseDeviceNotActive && service &&
            service->shouldSilentlyFailMessagesOnSwitch()) {
            SVX_LOG_DEFAULT(kLogCategory, "Silently failing %@ messages due to watch switch", topic);
            // This path returns before broadcastFailureAndDelete, so it has to delete the message
            // itself.
            SVXDMessageStore::deleteOutgoingMessageWithGUID(m_messageStores, message->guid(),
                                                            message->alternateGUID());
            return;
        }
        SVX_LOG_DEFAULT(kLogCategory,
                        "Broadcasting failure of outgoing message %@ that never got processed through the "
                        "database",
                        sendroad::optionalString(message->guid()));
        // Argument order matters, as both topics are plain strings: first whom to tell, then which
        // service the message belonged to.
        broadcastFailureAndDelete(*message, mainTopic, topic, responseCode, std::nullopt,
                                  platform::qlm::MessageContext());
    });
}

// Sends one final failure update to the clients of topic and removes the message from the store.
// contextTopic only labels the update and does not affect who receives it.
void SVXDaemonMessageHandler::broadcastFailureAndDelete(
    const SVXDOutgoingMessage& message, const std::string& topic, const std::string& contextTopic,
    std::int64_t responseCode, const std::optional<std::string>& reason,
    const std::optional<platform::qlm::MessageContext>& request) {
    platform::Value::Dict info;
    if (reason)
        info["Reason"] = platform::Value(*reason);
    // The response code is given twice, as a plain field and as the code of the error. The account
    // named is the main account, not the one the message was stored under.
    SVXOutgoingMessageUpdate update{
        .identifier = message.guid(),
        .alternateCallbackID = message.alternateGUID(),
        .accountUUID = message.mainAccountGuid(),
        .responseCode = responseCode,
        .error = platform::Error(SVXDAccountSend::SVXSendErrorDomain, responseCode, std::move(info)),
        .lastCall = true};
    update.context[SVXMessageContextServiceIdentifierKey] = platform::Value(contextTopic);
    // An absent and an empty device id both mean no particular destination, so the key is left out
    // instead of being sent empty.
    if (const auto device = message.localDestinationDeviceUUID(); device && !device->empty())
        update.context[SVXMessageContextOriginalDestinationDeviceKey] = platform::Value(*device);
    // The update is issued before the delete. If the process stops between the two, the message is
    // still stored and can be failed again, instead of vanishing unreported.
    m_collaborators.updateLaunchOnDemandClients(topic, request, update, nullptr);
    SVXDMessageStore::deleteOutgoingMessageWithGUID(m_messageStores, message.guid(), message.alternateGUID());
}

// ----- failing stored messages to the paired device ---------------------------------------------

void SVXDaemonMessageHandler::failMessagesForUnpairedDeviceWithUniqueID(const std::string& deviceUniqueID) {
    m_priorityQueues.assertRunningOnMain();
    // An empty id becomes "no device", so that the store is not asked for a device whose id is the
    // empty string.
    const std::optional<std::string> device =
        deviceUniqueID.empty() ? std::nullopt : std::optional<std::string>(deviceUniqueID);
    // Each priority is its own pass on its own queue, so the limit of 10000 applies three times,
    // allowing up to 30000 messages for one unpairing. Passing no traffic classes means none are
    // spared.
    for (const std::int32_t priority :
         {kSVXMessagePriorityUrgent, kSVXMessagePriorityDefault, kSVXMessagePrioritySync})
        processDeletingMessagesWithPriority(priority, kSVXUnpairedReason,
                                            kSVXResponseDestinationDeviceUnpaired, std::nullopt, device);
}

void SVXDaemonMessageHandler::processMessagesUponUnpairing() {
    // The id is read at this moment, so call this while the collaborators still report the device
    // that is being unpaired.
    failMessagesForUnpairedDeviceWithUniqueID(m_collaborators.pairedDeviceUniqueID().value_or(""));
}

void SVXDaemonMessageHandler::processDisallowedMessages() {
    m_priorityQueues.assertRunningOnMain();
    // Read once, so that all three priorities are judged by the same set. An empty set is still a
    // set and is checked against each service, whereas passing none skips the check.
    const std::set<std::string> allowed = m_collaborators.allowedTrafficClasses();
    const auto device = m_collaborators.pairedDeviceUniqueID();
    for (const std::int32_t priority :
         {kSVXMessagePriorityUrgent, kSVXMessagePriorityDefault, kSVXMessagePrioritySync})
        processDeletingMessagesWithPriority(priority, kSVXRevisionLockReason,
                                            kSVXResponseRevisionLockForcedFailure, allowed, device);
}

// Selects on the queue of the given priority, sorts on the main queue, then reports and deletes on
// the priority queue again.
void SVXDaemonMessageHandler::processDeletingMessagesWithPriority(
    std::int32_t priority, const std::string& reason, std::int64_t responseCode,
    const std::optional<std::set<std::string>>& allowedTrafficClasses,
    const std::optional<std::string>& deviceUniqueID) {
    m_priorityQueues.assertRunningOnMain();
    // The reference parameters are captured by copy. This is required: the callers pass string
    // literals as the reason, and the temporary strings made from them end with the call.
    m_priorityQueues.performBlockWithPriority(
        [this, priority, reason, responseCode, allowedTrafficClasses, deviceUniqueID] {
            auto messages = SVXDMessageStore::unsentOutgoingMessagesUpToLimit(
                m_messageStores, kSVXPairedDeviceFailureLimit, priority, false, deviceUniqueID);
            platform::qlm::MessageContext request;
            // Only the urgent pass asks for a boost, and this one context serves every broadcast
            // of the pass.
            request.setShouldBoost(priority == kSVXMessagePriorityUrgent);
            // The count is logged here because the list is moved into the next block.
            SVX_LOG_DEFAULT(kLogCategory,
                            "Processing stored %lu outgoing messages due to unpairing. Priority %@",
                            static_cast<unsigned long>(messages.size()), sendroad::priorityName(priority));
            m_priorityQueues.performBlockMainQueue([this, priority, reason, responseCode,
                                                    allowedTrafficClasses, request,
                                                    messages = std::move(messages)] {
                // The messages are split by whether anyone can be told. Those that are to stay
                // stored go into neither list.
                std::vector<std::pair<std::string, std::shared_ptr<SVXDOutgoingMessage>>> notify;
                std::vector<std::shared_ptr<SVXDOutgoingMessage>> silent;
                for (const auto& message : messages) {
                    const auto accountGUID = message->accountGUID();
                    const auto account =
                        accountGUID ? m_collaborators.accountWithUniqueID(*accountGUID) : nullptr;
                    if (!account)
                        SVX_LOG_DEFAULT(kLogCategory,
                                        "Found stored outgoing message from account with guid %@ which no "
                                        "longer exists or is not local type.",
                                        sendroad::optionalString(accountGUID));
                    const auto& service = account ? account->service() : nullptr;
                    // A message without an account counts as local, so it is cleared out. An
                    // account without a service does not, so its messages stay.
                    const bool local =
                        !account || (service && sendroad::isLocalAdHocType(service->adHocServiceType()));
                    // True only when a set was given, the service is known and its traffic classes
                    // pass. Upon unpairing no set is given, so this is always false.
                    const bool allowed =
                        allowedTrafficClasses && service &&
                        SVXIsTrafficAllowed(*allowedTrafficClasses, service->allowedTrafficClasses());
                    // For example, a message of a local service with allowed traffic stays stored
                    // under the revision lock but is failed upon unpairing.
                    if (!local || allowed)
                        continue;
                    const std::string topic = pushTopicOf(account);
                    // Without a topic a broadcast would reach every client, so these messages are
                    // deleted without notice. The clean-up differs here: it keeps messages whose
                    // topic is empty.
                    if (topic.empty())
                        silent.push_back(message);
                    else
                        notify.emplace_back(topic, message);
                }
                m_priorityQueues.performBlockWithPriority(
                    [this, reason, responseCode, request, notify = std::move(notify),
                     silent = std::move(silent)] {
                        for (const auto& message : silent)
                            SVXDMessageStore::deleteOutgoingMessageWithGUID(m_messageStores, message->guid(),
                                                                            message->alternateGUID());
                        for (const auto& [topic, message] : notify) {
                            SVX_LOG_DEFAULT(kLogCategory,
                                            "Broadcasting with %@ failure of outgoing message that never got "
                                            "processed through the database %@",
                                            topic, sendroad::optionalString(message->guid()));
                            // The message's own topic fills both places here, so its own account's
                            // clients are told, not the main account's as in the clean-up.
                            broadcastFailureAndDelete(*message, topic, topic, responseCode, reason, request);
                        }
                    },
                    priority);
            });
            SVX_LOG_DEFAULT(kLogCategory,
                            "Finished processing stored outgoing messages due to unpairing. Priority %@",
                            sendroad::priorityName(priority));
        },
        priority);
}

}  // namespace svx
