// The replay's resend of stored urgent messages through their accounts, with the feedback of each
// last result to the topic's clients.
#include <exception>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_types.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/outgoing_message.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/messaging/send_road_support.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/redaction.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";
// The most stored urgent messages one replay resends.
constexpr std::int64_t kSVXUrgentReplayHardLimit = 10000;

}  // namespace

// Gathers the account IDs of one group, local or not, loads their unsent urgent messages, and
// sends each through its own account. Results come back through `urgentReplayCompleted`, which
// also removes the stored copy. A message that can't be tied to a push topic is deleted here
// instead.
void SVXDaemonMessageHandler::processStoredOutgoingUrgentMessagesProcessLocalAccounts(
    bool processLocalAccounts) {
    SVX_LOG_DEFAULT(kLogCategory, "Processing stored outgoing urgent messages LocalOnly: %@",
                    sendroad::yesNo(processLocalAccounts));
    std::vector<std::shared_ptr<SVXDAccount>> accounts;
    // Stays empty for the non-local group, so the query gets a device ID only when local accounts
    // are replayed.
    std::optional<std::string> device;
    if (processLocalAccounts) {
        accounts = m_collaborators.accountsWithType(SVXAccountTypeLocal);
        device = m_collaborators.pairedDeviceUniqueID();
    } else {
        accounts = m_collaborators.accountsWithType(SVXAccountTypeOrvaleID);
        for (auto& account : m_collaborators.accountsWithType(SVXAccountTypePhoneNumber))
            accounts.push_back(std::move(account));
    }
    // Null accounts and those with an empty unique ID are left out, so the list can be shorter
    // than `accounts`, or empty.
    std::vector<std::string> accountIDs;
    for (const auto& account : accounts)
        if (account && !account->uniqueID().empty())
            accountIDs.push_back(account->uniqueID());

    // With their payloads: each is sent again as it was stored, not only counted.
    const auto messages = SVXDMessageStore::allUnsentOutgoingMessagesForAccounts(
        m_messageStores, accountIDs, device, kSVXMessagePriorityUrgent, kSVXUrgentReplayHardLimit, true);
    SVX_LOG_DEFAULT(kLogCategory, "Processing stored %lu outgoing urgent priority messages",
                    static_cast<unsigned long>(messages.size()));
    for (const std::shared_ptr<SVXDOutgoingMessage>& message : messages) {
        const auto accountGUID = message->accountGUID();
        // The account is looked up afresh by the message's own GUID, as the query returns messages
        // without saying which account matched. A message without a GUID ends up with a null
        // account.
        const auto account = accountGUID ? m_collaborators.accountWithUniqueID(*accountGUID) : nullptr;
        if (!account)
            SVX_LOG_DEFAULT(kLogCategory,
                            "Found stored outgoing message from account with guid %@ which no longer exists.",
                            sendroad::optionalString(accountGUID));
        const std::string topic =
            account && account->service() ? account->service()->pushTopic() : std::string();
        // An empty topic stands for three cases: no account, an account without a service, or a
        // service with no topic. For a message whose account is gone, `topic` is "", so its row is
        // deleted and the loop moves on. Past this check `account` is non-null, which the logging
        // and the send below rely on.
        if (topic.empty()) {
            SVX_LOG_DEFAULT(kLogCategory, "Old outgoing message %@ has no relevant account, cleaning up.",
                            sendroad::optionalString(message->guid()));
            SVXDMessageStore::deleteOutgoingMessageWithGUID(m_messageStores, message->guid(),
                                                            message->alternateGUID());
            continue;
        }
        SVXSendParameters parameters = message->copySendParameters();
        // The branch affects only the debug line; both kinds of message are sent the same way.
        if (parameters.data)
            SVX_LOG_DEBUG(
                kLogCategory,
                "account %@ _processStoredOutgoingUrgentMessagesProcessLocalAccounts for with data size: "
                "%d to: %@ identifier: %@ guid: %@",
                account->smallDescription(), static_cast<int>(sendroad::dataSize(parameters)),
                platform::redactedURIsForLog(parameters.destinations),
                sendroad::optionalString(parameters.identifier), sendroad::optionalString(message->guid()));
        else
            SVX_LOG_DEBUG(
                kLogCategory,
                "account %@ _processStoredOutgoingUrgentMessagesProcessLocalAccounts for message: %@ to: "
                "%@ identifier: %@ guid: %@",
                account->smallDescription(), sendroad::describeMessage(parameters.message),
                platform::redactedURIsForLog(parameters.destinations),
                sendroad::optionalString(parameters.identifier), sendroad::optionalString(message->guid()));
        // The message pointer, topic and parameters are captured by value, so they remain valid if
        // the result arrives after this loop has ended. `this` is a plain pointer, so the handler
        // must outlive its pending sends.
        const auto completion = [this, topic, message = message, parameters](
                                    std::int64_t code, const std::optional<platform::Error>& error,
                                    bool lastCall) {
            urgentReplayCompleted(topic, *message, parameters, code, error, lastCall);
        };
        try {
            m_collaborators.sendMessageOnAccount(account, parameters, completion);
        } catch (...) {
            // The exception stops here so that one failing send doesn't keep the remaining
            // messages from being replayed.
            logContainedException(std::current_exception());
            // Reports the throw as a last result with no error object, so it takes the ordinary
            // path: the stored copy is deleted and the clients get this response code.
            completion(kSVXResponseAccountSendException, std::nullopt, true);
        }
    }
    SVX_LOG_DEFAULT(kLogCategory, "Finished processing stored outgoing messages");
}

// Handles the last result of one resend, success or failure: the stored copy is deleted whatever
// the response code, and then, except for a silent device switch, the topic's clients are told.
void SVXDaemonMessageHandler::urgentReplayCompleted(
    const std::string& topic, const SVXDOutgoingMessage& message, const SVXSendParameters& parameters,
    std::int64_t responseCode, const std::optional<platform::Error>& error, bool lastCall) {
    // Earlier, partial results are ignored, so the stored copy stays until the final one arrives.
    if (!lastCall)
        return;
    const auto deleteMessage = [this, guid = message.guid(),
                                alternateGUID = message.alternateGUID()](std::function<void()> then) {
        SVX_LOG_DEFAULT(kLogCategory, "Deleting sent outgoing urgent message with guid %@? %@",
                        sendroad::optionalString(guid), "YES");
        // A given follow-up is posted to the main queue rather than run inside the store's
        // callback. A null one becomes an empty function, so nothing is posted.
        SVXDMessageStore::deleteOutgoingMessageWithGUID(
            m_messageStores, guid, alternateGUID,
            then ? std::function<void()>([then = std::move(then)] { platform::Queue::main().async(then); })
                 : std::function<void()>());
    };
    const auto service = m_collaborators.serviceWithPushTopic(topic);
    // All conditions must hold for silence. If the topic no longer resolves to a service, or the
    // service doesn't opt in, a device-not-active error is broadcast like any other result.
    if (error && error->code() == kSVXResponseDeviceNotActive && service &&
        service->shouldSilentlyFailMessagesOnSwitch()) {
        SVX_LOG_DEFAULT(kLogCategory, "Silently failing %@ messages due to watch switch", topic);
        deleteMessage(nullptr);
        return;
    }
    // `lastCall` can be fixed to true because earlier results have already returned above.
    SVXOutgoingMessageUpdate update{.identifier = parameters.identifier,
                                    .alternateCallbackID = parameters.alternateCallbackID,
                                    .accountUUID = parameters.mainAccountUUID,
                                    .responseCode = responseCode,
                                    .error = error,
                                    .lastCall = true};
    update.context[SVXMessageContextServiceIdentifierKey] = platform::Value(topic);
    // The device key is added only when the send named a local destination, so its absence means
    // that none was given.
    if (parameters.localDestinationDeviceUUID)
        update.context[SVXMessageContextOriginalDestinationDeviceKey] =
            platform::Value(*parameters.localDestinationDeviceUUID);
    // The clients hear the send finished once its stored copy is gone, so that a kill right after
    // the news does not send it again.
    deleteMessage([this, topic, update] {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Broadcasting on %@ to launch on demand clients for urgent message feedback", topic);
        // The outcome of reaching the clients is ignored: by now the stored copy has been deleted,
        // so nothing is left here to retry from.
        m_collaborators.updateLaunchOnDemandClients(topic, std::nullopt, update, [](bool /*reached*/) {});
    });
}

}  // namespace svx
