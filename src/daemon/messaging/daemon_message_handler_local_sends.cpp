// The send road's admission check, the forwarding of a stored message to its account, the local
// batches to the paired device and the local flow control that resumes them.
#include <algorithm>
#include <exception>
#include <set>

#include "daemon/accounts/account.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/delivery/outgoing_message.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/messaging/send_road_support.h"
#include "platform/crash_report.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/redaction.h"

namespace svx {

using namespace sendroad;

namespace {

constexpr const char* kLogCategory = "SVXDaemon";
// The accounts a resume after a stop walks at most.
constexpr std::int64_t kSVXLocalResumeAccountLimit = 1000;

// Rethrowing is the standard way to look inside an exception_ptr. The pointer must not be null;
// the callers in this file take it from current_exception inside a catch block.
std::string exceptionText(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // Something thrown that does not derive from std::exception has no text to read.
        return "unknown exception";
    }
}

}  // namespace

// Logs what escaped the account's send path and the report a crash would have written.
void SVXDaemonMessageHandler::logContainedException(const std::exception_ptr& exception) {
    // The process goes on after this; the callers still have to finish the message, because
    // logging alone would leave its sender without an answer.
    const std::string text = exceptionText(exception);
    SVX_LOG_ERROR(kLogCategory, "Exception caught forwarding to account: %@", text);
    platform::CrashReport::logBacktrace(kLogCategory);
    platform::CrashReport::logSimulatedCrash(kLogCategory, text);
}

// Creates the store on first use. The result can be null, and the callers here check it before
// use.
std::shared_ptr<SVXDMessageStore> SVXDaemonMessageHandler::storeForClass(std::uint32_t dataProtectionClass) {
    return m_messageStores.getOrCreateMessageStoreForDataProtectionClass(dataProtectionClass);
}

// Removes the stored copy and, when `then` is given, runs it on the main queue after the store
// reports back. The send paths rely on that order to announce the end of a send after its copy is
// gone.
void SVXDaemonMessageHandler::deleteOutgoingMessage(std::uint32_t dataProtectionClass,
                                                    const std::optional<std::string>& guid,
                                                    const std::optional<std::string>& alternateGUID,
                                                    std::function<void()> then) {
    auto store = storeForClass(dataProtectionClass);
    // Without a follow-up the deletion is simply handed to the store, and a missing store leaves
    // nothing to do.
    if (!then) {
        if (store)
            store->deleteOutgoingMessageWithGUID(guid, alternateGUID);
        return;
    }
    // Posts `then` instead of running it in place, so it runs on main whichever thread the store
    // answers on, and not inside the caller's own call.
    auto onMain = [then = std::move(then)] { platform::Queue::main().async(then); };
    // Without a store there is nothing to delete, but `then` is still posted; otherwise the client
    // waiting for its last response would not hear the end of the send.
    if (store)
        store->deleteOutgoingMessageWithGUID(guid, alternateGUID, std::move(onMain));
    else
        onMain();
}

// A collaborator that is not set counts as no space, so messages stay in the store instead of
// being sent.
bool SVXDaemonMessageHandler::hasSpace(std::int64_t priority, std::uint32_t dataProtectionClass) const {
    return m_collaborators.hasSpaceForMessages &&
           m_collaborators.hasSpaceForMessages(priority, dataProtectionClass);
}

// ----- admission and bulking -------------------------------------------------------------------------

void SVXDaemonMessageHandler::performVennicCheckAndSendForServiceIdentifier(
    const std::string& serviceIdentifier, const std::vector<std::string>& serviceVennicIdentifiers,
    const SVXSendParameters& parameters, const std::optional<std::string>& logString,
    platform::Queue& fromQueue, AdmissionBlock completion) {
    // The caller must already be on the queue it passes in, as the bypass and urgent answers below
    // are given right here, without a hop.
    fromQueue.assertCurrent("performVennicCheckAndSendForServiceIdentifier");
    // An override that is present but empty is ignored and the service's own identifiers are used.
    // With the override {"x"} and the service's {"a", "b"}, just "x" is checked.
    const std::vector<std::string>& values =
        parameters.vennicIdentifiersOverride && !parameters.vennicIdentifiersOverride->empty()
            ? *parameters.vennicIdentifiersOverride
            : serviceVennicIdentifiers;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Performing vennic check for priority %@ for account %@ serviceIdentifier %@ vennicIdentifiers "
        "%@ bypassVennic %@  logString: %@",
        parameters.priority == 300 ? "URGENT" : "non-urgent", parameters.accountUniqueID, serviceIdentifier,
        platform::namesForLog(strings(values)), yesNo(parameters.bypassVennic), optionalString(logString));
    // Answers yes at once and skips the availability check altogether, unlike an urgent send,
    // which still goes through it.
    if (parameters.bypassVennic) {
        if (completion)
            completion(true);
        return;
    }
    if (parameters.priority == 300) {
        // Urgent sends never wait for the budget; the service still hears of them.
        if (completion)
            completion(true);
        // Cleared because the block has been answered. If it were passed on as well, it could run
        // a second time and send the same message or batch twice.
        completion = nullptr;
    }
    // For a non-urgent send the answer comes through this block, so what happens next must be in
    // the completion and not after the call.
    m_collaborators.checkAvailability(values, parameters.priority, logString, fromQueue,
                                      std::move(completion));
}

// Reads the identifiers off the account's service. An account without a service is checked with an
// empty name and an empty list, which still lets a bypassing or urgent send through.
void SVXDaemonMessageHandler::performVennicCheckAndSendForAccount(const SVXDAccount& account,
                                                                  const SVXSendParameters& parameters,
                                                                  const std::optional<std::string>& logString,
                                                                  platform::Queue& fromQueue,
                                                                  AdmissionBlock completion) {
    const auto& service = account.service();
    performVennicCheckAndSendForServiceIdentifier(
        service ? service->identifier() : std::string(),
        service ? service->vennicIdentifiers() : std::vector<std::string>{}, parameters, logString, fromQueue,
        std::move(completion));
}

// Both conditions must hold: a message of priority 200 on a service that is not local can be
// bulked, while the same service at 300, or a local one at 200, cannot.
bool SVXDaemonMessageHandler::canBulkMessageWithPriority(std::int64_t priority,
                                                         std::uint64_t adHocServiceType) {
    return !isLocalAdHocType(adHocServiceType) && priority != 300;
}

bool SVXDaemonMessageHandler::canBulkMessageWithParameters(const SVXSendParameters& parameters) {
    auto account = m_collaborators.accountWithUniqueID(parameters.accountUniqueID);
    // An unknown account or one without a service is judged as ad hoc type 0.
    const std::uint64_t type = account && account->service() ? account->service()->adHocServiceType() : 0;
    return canBulkMessageWithPriority(parameters.priority, type);
}

// ----- forwarding to the account ------------------------------------------------------------------------

void SVXDaemonMessageHandler::forwardSendMessageToAccount(SVXSendParameters parameters,
                                                          const std::shared_ptr<SVXDService>& service,
                                                          SendContextPointer context, const std::string& guid,
                                                          std::uint32_t dataProtectionClass,
                                                          SVXDAccountSend::SendWillSendBlock willSend,
                                                          ResponseBlock response) {
    // Logs the size of raw data rather than its content; a message in dictionary form goes through
    // describeMessage instead.
    if (parameters.data)
        SVX_LOG_DEBUG(
            kLogCategory, "account %@ sendMessage with data size: %d to: %@ identifier: %@ guid: %@",
            parameters.accountUniqueID, static_cast<int>(dataSize(parameters)),
            platform::urisForLog(parameters.destinations), optionalString(parameters.identifier), guid);
    else
        SVX_LOG_DEBUG(kLogCategory, "account %@ sendMessage: %@ to: %@ identifier: %@ guid: %@",
                      parameters.accountUniqueID, describeMessage(parameters.message),
                      platform::urisForLog(parameters.destinations), optionalString(parameters.identifier),
                      guid);
    // Copied now because `parameters` is moved into the send below, while the deletion needs this
    // value later, on the normal path and after an exception.
    const auto alternateGUID = parameters.alternateCallbackID;
    // Stands between the account and the caller's response. Interim answers go straight through,
    // but the last one is held back until the stored message is deleted. It captures by value
    // because the answer can come after this method has returned.
    auto forwarded = [this, response, guid, alternateGUID, dataProtectionClass](
                         std::int64_t code, const std::optional<platform::Error>& error, bool lastCall) {
        // The last answer is left out here; passing it on at this point would report the end
        // twice.
        if (!lastCall && response)
            response(code, error, lastCall);
        SVX_LOG_DEFAULT(kLogCategory, "Deleting sent outgoing message with guid %@? %@", guid,
                        yesNo(lastCall));
        if (!lastCall)
            return;
        // The client hears the send finished once its stored copy is gone, so that a kill right
        // after the news does not send it again.
        deleteOutgoingMessage(dataProtectionClass, guid, alternateGUID, [response, code, error] {
            if (response)
                response(code, error, true);
        });
    };
    // An exception from the account must not leave the caller without a last response, so it is
    // turned into one.
    try {
        m_collaborators.sendMessageWithSendParameters(std::move(parameters), service, std::move(context),
                                                      std::move(willSend), std::move(forwarded));
    } catch (...) {
        logContainedException(std::current_exception());
        SVX_LOG_DEFAULT(kLogCategory, "Deleting sent outgoing message with guid %@ after exception", guid);
        // The stored copy is removed here too, so a message that made the account throw is not
        // picked up and tried again. The client gets the exception code, without an error object,
        // as its last call.
        deleteOutgoingMessage(dataProtectionClass, guid, alternateGUID, [response] {
            if (response)
                response(kSVXResponseAccountSendException, std::nullopt, true);
        });
    }
}

// ----- local batches --------------------------------------------------------------------------------------

void SVXDaemonMessageHandler::sendLocalDeliveryMessagesForAccountUUID(
    const std::optional<std::string>& accountUUID, SendContextPointer context, std::int64_t priority,
    std::uint32_t dataProtectionClass, bool includingBudgetBypass) {
    // The query below works for one account, so a call without an ID has nothing to look for.
    if (!accountUUID || accountUUID->empty()) {
        SVX_LOG_ERROR(kLogCategory, "_sendLocalDeliveryMessagesForAccountUUID called with no accountUUID.");
        return;
    }
    // Checked before the store is read or anything is marked. The messages stay unsent in the
    // store, and news of free space starts another walk that comes back here.
    if (!hasSpace(priority, dataProtectionClass)) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "No space in local delivery queues for messages with priority %@ dataProtectionClass %@, "
            "bailing.",
            priorityName(priority), className(dataProtectionClass));
        return;
    }
    // Read for this batch and not cached, so a change of the paired device counts from the next
    // batch on.
    const std::optional<std::string> device = m_collaborators.pairedDeviceUniqueID();
    SVX_LOG_DEFAULT(
        kLogCategory, "Performing query for account UUID %@ priority %@ class %@ Local Device ID %@ ",
        *accountUUID, priorityName(priority), className(dataProtectionClass), optionalString(device));
    // The query that follows is given a byte limit and a count limit, so one call need not empty
    // the account's backlog.
    auto store = storeForClass(dataProtectionClass);
    if (!store)
        return;
    // A device that is not there matches no stored message (they record one).
    auto messages = store->unsentNonUrgentMessagesForAccountUUID(
        accountUUID, static_cast<std::int32_t>(priority), kSVXLocalDeliveryBatchBytes,
        kSVXLocalDeliveryBatchCount, device.value_or(""), includingBudgetBypass);
    SVX_LOG_DEFAULT(kLogCategory, "Got %lu query messages",
                    static_cast<unsigned long>(messages ? messages->size() : 0));
    // A null result is treated like an empty one.
    if (!messages)
        return;
    // A null context is tolerated: topic and names stay empty, the messages are still sent, and
    // with an empty topic no client is told of the result.
    const std::string accountDescription = context ? context->accountDescription : std::string();
    const std::string topic = context ? context->servicePushTopic : std::string();
    const bool silentlyFail = context && context->silentlyFailMessagesOnSwitch;
    std::string serviceName;
    // The sub-service's name goes before the context's own identifier, so an account that sends
    // through its super account is reported under its own service.
    if (context)
        serviceName = context->subService && !context->subService->empty() ? *context->subService
                                                                           : context->serviceIdentifier;
    for (const auto& message : *messages) {
        const auto guid = message->guid();
        const auto alternateGUID = message->alternateGUID();
        // Marked before the hand-over, so that another walk starting while this send is under way
        // does not take the same message from the unsent ones again.
        store->markOutgoingMessageWithGUID(guid, true);
        SVXSendParameters parameters = message->copySendParameters();
        if (parameters.data)
            SVX_LOG_DEBUG(
                kLogCategory,
                "account %@ _sendLocalDeliveryMessagesForAccountUUID with data size: %d to: %@ identifier: "
                "%@ guid: %@",
                accountDescription, static_cast<int>(dataSize(parameters)),
                platform::redactedURIsForLog(parameters.destinations), optionalString(parameters.identifier),
                optionalString(guid));
        else
            SVX_LOG_DEBUG(
                kLogCategory,
                "account %@ _sendLocalDeliveryMessagesForAccountUUID: %@ to: %@ identifier: %@ guid: %@",
                accountDescription, describeMessage(parameters.message),
                platform::redactedURIsForLog(parameters.destinations), optionalString(parameters.identifier),
                optionalString(guid));

        // Filled before the send, since `parameters` is moved away there. The fields that depend
        // on the result follow in the feedback.
        SVXOutgoingMessageUpdate update;
        update.identifier = parameters.identifier;
        update.alternateCallbackID = parameters.alternateCallbackID;
        update.accountUUID = parameters.mainAccountUUID;
        if (!serviceName.empty())
            update.context[SVXMessageContextServiceIdentifierKey] = platform::Value(serviceName);
        // Lets the client see which device the message was meant for, even if another one is
        // paired when the result arrives.
        if (parameters.localDestinationDeviceUUID)
            update.context[SVXMessageContextOriginalDestinationDeviceKey] =
                platform::Value(*parameters.localDestinationDeviceUUID);
        // Holds copies of all it needs, because the answer can arrive long after this loop has
        // moved on. It is mutable as it completes its own copy of the update with the result.
        auto feedback = [this, update, topic, silentlyFail, serviceName, guid, alternateGUID,
                         dataProtectionClass](std::int64_t code, const std::optional<platform::Error>& error,
                                              bool lastCall) mutable {
            // Interim answers are dropped; in this path the clients hear just the end, unlike in
            // forwardSendMessageToAccount, which passes them on.
            if (!lastCall)
                return;
            SVX_LOG_DEFAULT(kLogCategory, "Deleting sent outgoing non-urgent local message with guid %@? %@",
                            optionalString(guid), yesNo(lastCall));
            // These must be set before the deletion call, because its block takes a copy of
            // `update` at that point.
            update.responseCode = code;
            update.error = error;
            update.lastCall = lastCall;
            // The clients hear the send finished once its stored copy is gone, so that a kill right
            // after the news does not send it again.
            deleteOutgoingMessage(
                dataProtectionClass, guid, alternateGUID, [this, update, topic, silentlyFail, serviceName] {
                    // Without a topic there is nobody to address. The stored copy is gone already,
                    // so leaving here loses nothing but the news.
                    if (topic.empty())
                        return;
                    // Needs all three: an error object, its code for an inactive device, and a
                    // service that asked for silence. The code passed alone, without an error
                    // object, does not silence the update.
                    if (update.error && update.error->code() == kSVXResponseDeviceNotActive && silentlyFail) {
                        SVX_LOG_DEFAULT(kLogCategory, "Silently failing %@ messages due to watch switch",
                                        serviceName);
                        return;
                    }
                    // No request context goes along, as the result of a non-urgent message has
                    // nothing of the kind to pass on. The block given here merely logs whether a
                    // client was reached.
                    m_collaborators.updateLaunchOnDemandClients(
                        topic, std::nullopt, update, [topic](bool reached) {
                            if (reached)
                                SVX_LOG_DEFAULT(
                                    kLogCategory,
                                    "Broadcasting on %@ to launch on demand clients for non-urgent message "
                                    "feedback",
                                    topic);
                        });
                });
        };
        // Without a topic the send still goes ahead, with a null service.
        auto service = topic.empty() ? nullptr : m_collaborators.serviceWithPushTopic(topic);
        try {
            // `feedback` is passed without a move because the catch block below may still need it.
            // No will-send block is given.
            m_collaborators.sendMessageWithSendParameters(std::move(parameters), service, context, nullptr,
                                                          feedback);
        } catch (...) {
            logContainedException(std::current_exception());
            // Uses the same road as a normal answer, so the stored copy is deleted and the clients
            // are told. The loop then goes on, and one message that throws does not hold up the
            // rest of the batch.
            feedback(kSVXResponseAccountSendException, std::nullopt, true);
        }
    }
}

// ----- local flow control ------------------------------------------------------------------------------

void SVXDaemonMessageHandler::deliveryControllerHasSpaceforUrgentMessages(std::uint32_t dataProtectionClass) {
    SVX_LOG_DEFAULT(kLogCategory,
                    "Alerted that local delivery controller now has space for %@ messages at class %@.",
                    "URGENT", className(dataProtectionClass));
    // Urgent messages have their own road: the store is asked for urgent accounts of this class,
    // and no identifiers or priorities take part.
    handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClasses(
        std::vector<std::int64_t>{dataProtectionClass});
}

void SVXDaemonMessageHandler::deliveryControllerHasSpaceforNonUrgentMessages(
    std::int64_t priority, std::uint32_t dataProtectionClass) {
    SVX_LOG_DEFAULT(kLogCategory, "Alerted that local delivery controller now has space for %@ messages.",
                    priorityName(priority));
    // No identifiers are given, so the accounts come from the store alone, for just the priority
    // and class that have room again.
    resourceAvailabilityChangedForIdentifiers(std::nullopt, std::vector<std::int64_t>{priority},
                                              std::vector<std::int64_t>{dataProtectionClass});
}

void SVXDaemonMessageHandler::resourceAvailabilityChangedForIdentifiers(
    std::optional<std::vector<std::string>> identifiers, std::optional<std::vector<std::int64_t>> priorities,
    std::optional<std::vector<std::int64_t>> dataProtectionClasses) {
    SVX_LOG_DEFAULT(kLogCategory, "Resource availability changed, identifiers: %@ priorities %@",
                    identifiers ? strings(*identifiers) : platform::Value(),
                    priorities
                        ? platform::Value(platform::Value::Array(priorities->begin(), priorities->end()))
                        : platform::Value());
    // An absent and an empty list mean the same here: 200 before 100. Priority 300 is not among
    // the defaults, since urgent messages resume through their own method.
    if (!priorities || priorities->empty())
        priorities = std::vector<std::int64_t>{200, 100};
    // Absent or empty stands for the three classes in this fixed order.
    if (!dataProtectionClasses || dataProtectionClasses->empty())
        dataProtectionClasses = std::vector<std::int64_t>{1, 0, 2};
    // Starts a separate walk per pair, up to 2 x 3 = 6 with the defaults, and those of priority
    // 200 are queued before those of 100.
    for (const std::int64_t priority : *priorities)
        for (const std::int64_t c : *dataProtectionClasses)
            resourceAvailabilityChangedForIdentifiers(identifiers, priority, static_cast<std::uint32_t>(c));
}

// Handles one priority and one class in three stages: it collects the accounts of matching
// services on main, asks for space and for held accounts on the priority's queue, then returns to
// main for the walk.
void SVXDaemonMessageHandler::resourceAvailabilityChangedForIdentifiers(
    const std::optional<std::vector<std::string>>& identifiers, std::int64_t priority,
    std::uint32_t dataProtectionClass) {
    // The services and accounts are looked up directly below, so the call has to be on main.
    m_priorityQueues.assertRunningOnMain();
    // A set, because an account can be found both through its service and in the store, and should
    // be walked once.
    std::set<std::string> accountUUIDs;
    // An empty list counts as not given, in line with the defaults of the other overload.
    const bool identifiersGiven = identifiers && !identifiers->empty();
    if (identifiersGiven) {
        for (const auto& service : m_collaborators.allServices()) {
            if (!service)
                continue;
            const auto serviceIdentifiers = service->vennicIdentifiers();
            // One shared identifier is enough: {"a", "b"} matches a service with {"b", "c"}.
            const bool matches =
                std::any_of(identifiers->begin(), identifiers->end(), [&](const std::string& id) {
                    return std::find(serviceIdentifiers.begin(), serviceIdentifiers.end(), id) !=
                           serviceIdentifiers.end();
                });
            if (!matches)
                continue;
            for (const auto& account : m_collaborators.accountsOnService(service))
                if (account)
                    accountUUIDs.insert(account->uniqueID());
        }
    }
    // The store query is kept off the main queue. The set is moved into the block, as this method
    // has no further use for it.
    m_priorityQueues.performBlockWithPriority(
        [this, accountUUIDs = std::move(accountUUIDs), priority, dataProtectionClass,
         identifiersGiven]() mutable {
            // Saves the query and the walk when nothing could be sent;
            // sendLocalDeliveryMessagesForAccountUUID checks again, as the space can be gone by
            // the time an account's turn comes.
            if (!hasSpace(priority, dataProtectionClass)) {
                SVX_LOG_DEFAULT(kLogCategory, "No space in local delivery queues for these messages.");
                return;
            }
            // Adds the accounts the store knows of to those found by service. When no identifiers
            // were given the set is empty up to here, so this result is the whole list.
            if (auto held = SVXDMessageStore::unsentNonUrgentAccountUUIDsRequiringVennicOverrides(
                    m_messageStores, identifiersGiven, static_cast<std::int32_t>(priority),
                    dataProtectionClass))
                accountUUIDs.insert(held->begin(), held->end());
            // Shared, because the walk removes accounts from it step by step across several blocks
            // on main.
            auto list = std::make_shared<std::vector<std::string>>(accountUUIDs.begin(), accountUUIDs.end());
            SVX_LOG_DEFAULT(kLogCategory, "AccountUUIDs with pending %@ messages %@", priorityName(priority),
                            strings(*list));
            m_priorityQueues.performBlockMainQueue([this, list, priority, dataProtectionClass] {
                processLocalMessagesWithAccountUUIDs(list, priority, dataProtectionClass);
            });
        },
        priority);
}

void SVXDaemonMessageHandler::handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClasses(
    const std::optional<std::vector<std::int64_t>>& dataProtectionClasses) {
    m_priorityQueues.assertRunningOnMain();
    SVX_LOG_DEFAULT(kLogCategory, "Handling Space Becoming available for urgent local messages");
    // The defaults replace just an absent list here. An empty one runs no class at all, unlike in
    // the non-urgent method.
    const std::vector<std::int64_t> classes =
        dataProtectionClasses.value_or(std::vector<std::int64_t>{1, 0, 2});
    for (const std::int64_t c : classes) {
        const auto dataProtectionClass = static_cast<std::uint32_t>(c);
        // A new list for every class, since the walk uses up the one it is given.
        auto list = std::make_shared<std::vector<std::string>>();
        if (auto held = SVXDMessageStore::unsentUrgentAccountUUIDsWithDataProtectionClass(
                m_messageStores, dataProtectionClass))
            for (const auto& uniqueID : *held) {
                auto account = m_collaborators.accountWithUniqueID(uniqueID);
                // Unknown accounts and those whose service is not local are left out before the
                // walk, which checks the same again when an account's turn comes.
                if (account && account->service() && isLocalAdHocType(account->service()->adHocServiceType()))
                    list->push_back(uniqueID);
            }
        // An empty list is fine: the walk logs that nothing is pending and returns. At 300 the
        // budget check answers yes at once, so the walk does not wait for it.
        processLocalMessagesWithAccountUUIDs(list, 300, dataProtectionClass);
    }
}

// Restarts local sending for accounts with unsent messages, up to the account limit, by starting a
// walk for each non-urgent priority and class.
void SVXDaemonMessageHandler::resumeUnsentLocalMessagesAfterStop() {
    m_priorityQueues.assertRunningOnMain();
    // Queued on each store's worker behind the unsent reset; the walk skips accounts that are not
    // local and finds nothing more for one whose messages already went.
    std::vector<std::string> accounts = SVXDMessageStore::uniqueAccountGUIDsForUnsentOutgoingMessages(
        m_messageStores, kSVXLocalResumeAccountLimit);
    // std::unique removes just neighbouring duplicates, so the sort has to come first: {"b", "a",
    // "b"} becomes {"a", "b", "b"} and then {"a", "b"}. Without it an account could be walked more
    // than once.
    std::sort(accounts.begin(), accounts.end());
    accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
    if (accounts.empty())
        return;
    // Up to six walks are started. Each gets its own copy of the list, because a shared one would
    // be emptied by the first steps and accounts would miss some of the classes. The final true
    // includes the messages that bypass the budget.
    for (const std::int64_t priority : {200, 100})
        for (const std::uint32_t dataProtectionClass : {1u, 0u, 2u})
            processLocalMessagesWithAccountUUIDs(std::make_shared<std::vector<std::string>>(accounts),
                                                 priority, dataProtectionClass, true);
}

void SVXDaemonMessageHandler::processLocalMessagesWithAccountUUIDs(
    std::shared_ptr<std::vector<std::string>> accountUUIDs, std::int64_t priority,
    std::uint32_t dataProtectionClass, bool includingBudgetBypass) {
    // The list is changed without a lock, so each step has to run on the main queue.
    m_priorityQueues.assertRunningOnMain();
    // A null list is taken as an empty one and ends the walk below.
    if (!accountUUIDs)
        accountUUIDs = std::make_shared<std::vector<std::string>>();
    SVX_LOG_DEFAULT(
        kLogCategory,
        "_processLocalMessagesWithAccountUUIDs with number of accountUUIDs %d priority %@ class %@",
        static_cast<int>(accountUUIDs->size()), priorityName(priority), className(dataProtectionClass));
    SVX_LOG_DEBUG(kLogCategory, "_processLocalMessagesWithAccountUUIDs accountUUIDs %@ priority %@ class %@",
                  strings(*accountUUIDs), priorityName(priority), className(dataProtectionClass));
    // The end of the walk: each step removes one account and posts the next step, until a step
    // finds nothing left.
    if (accountUUIDs->empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No pending non-urgent local messages to send, returning");
        return;
    }
    // Copied before the erase, which would leave a reference to the first element pointing at the
    // wrong account. With {"a", "b"} this step handles "a" and the next one finds {"b"}.
    const std::string uniqueID = accountUUIDs->front();
    accountUUIDs->erase(accountUUIDs->begin());
    // Exactly once per step, always later on the main queue.
    auto next = [this, accountUUIDs, priority, dataProtectionClass, includingBudgetBypass] {
        // Posting the next step instead of calling it keeps the stack flat for a long list and
        // lets other work on main run between two accounts.
        m_priorityQueues.performBlockMainQueue(
            [this, accountUUIDs, priority, dataProtectionClass, includingBudgetBypass] {
                processLocalMessagesWithAccountUUIDs(accountUUIDs, priority, dataProtectionClass,
                                                     includingBudgetBypass);
            });
    };
    auto account = m_collaborators.accountWithUniqueID(uniqueID);
    // The account may have gone or changed since the list was made. It is skipped through next(),
    // as a bare return would strand the accounts behind it.
    if (!account || !account->service() || !isLocalAdHocType(account->service()->adHocServiceType())) {
        SVX_LOG_DEFAULT(kLogCategory, "Skipping invalid accountUUID %@ for account %@", uniqueID,
                        account ? platform::Value(account->smallDescription()) : platform::Value());
        next();
        return;
    }
    // Made just for the budget check, so it holds the priority and the account but no message. The
    // real parameters come from the stored messages later.
    SVXSendParameters parameters;
    parameters.priority = priority;
    parameters.accountUniqueID = uniqueID;
    std::shared_ptr<SVXDAccountSendMessageContext> context;
    // An account below another one sends through that super account. The context is made from the
    // super account, and the sub-service is set to this account's push topic so that results can
    // be put down to the right service.
    if (auto superAccount = account->superAccount()) {
        context = m_collaborators.newSendMessageContext(*superAccount);
        if (context)
            context->setSubService(account->service()->pushTopic());
    } else {
        context = m_collaborators.newSendMessageContext(*account);
    }
    // Without a context the account is passed over, and the walk still goes on.
    if (!context) {
        next();
        return;
    }
    // The budget is asked for under the sub-service when there is one, and under the context's own
    // service otherwise.
    const std::string serviceIdentifier = context->subService && !context->subService->empty()
                                              ? *context->subService
                                              : context->serviceIdentifier;
    // The queue of the same priority as the block below, which the check needs: it asserts that it
    // runs on the queue it is given.
    platform::Queue& queue = m_priorityQueues.queueForPriority(priority);
    SendContextPointer shared = context;
    m_priorityQueues.performBlockWithPriority(
        [this, serviceIdentifier, parameters, shared, uniqueID, priority, dataProtectionClass, next, &queue,
         includingBudgetBypass] {
            // The walk goes on from the completion alone. Each way through it has to end in next()
            // exactly once: left out, the remaining accounts are not reached; called twice, two
            // walks would share one list.
            performVennicCheckAndSendForServiceIdentifier(
                serviceIdentifier, shared->serviceVennicIdentifiers, parameters, std::nullopt, queue,
                [this, parameters, shared, uniqueID, priority, dataProtectionClass, next, &queue,
                 includingBudgetBypass](bool allowed) {
                    if (allowed) {
                        // Uses the account's own ID, not the super account's, because the messages
                        // are stored under it.
                        sendLocalDeliveryMessagesForAccountUUID(uniqueID, shared, priority,
                                                                dataProtectionClass, includingBudgetBypass);
                        next();
                        return;
                    }
                    auto store = storeForClass(shared->dataProtectionClass);
                    const std::set<std::string> overrides =
                        store ? store->vennicIdentifiersOverrideForAccountWithGUID(
                                    uniqueID, static_cast<std::int32_t>(priority))
                              : std::set<std::string>{};
                    // No stored message brings its own identifiers, so the refusal stands. The
                    // messages stay in the store for a later resume.
                    if (overrides.empty()) {
                        next();
                        return;
                    }
                    // Asks a second time with the identifiers that the account's stored messages
                    // carry. The list is not empty here, so the check uses it in place of the
                    // service's own.
                    SVXSendParameters overridden = parameters;
                    overridden.vennicIdentifiersOverride =
                        std::vector<std::string>(overrides.begin(), overrides.end());
                    performVennicCheckAndSendForServiceIdentifier(
                        shared->serviceIdentifier, shared->serviceVennicIdentifiers, overridden, std::nullopt,
                        queue,
                        [this, shared, uniqueID, priority, dataProtectionClass, next,
                         includingBudgetBypass](bool allowedByOverride) {
                            // A second refusal sends nothing and simply moves on, so the override
                            // is tried once per account and step.
                            if (allowedByOverride)
                                sendLocalDeliveryMessagesForAccountUUID(
                                    uniqueID, shared, priority, dataProtectionClass, includingBudgetBypass);
                            // Outside the condition, so the walk continues whether or not the
                            // override let the batch through.
                            next();
                        });
                });
        },
        priority);
}

}  // namespace svx
