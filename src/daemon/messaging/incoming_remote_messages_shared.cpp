// The process's collaborators of the remote incoming road.
#include <algorithm>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/core/daemon.h"
#include "daemon/core/qld_logging.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/traffic_monitor.h"
#include "daemon/delivery/account_remote_send.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/delivery/received_message_history.h"
#include "daemon/identity/encryption_controller.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/messaging/daemon_error_message_sender.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/messaging/incoming_remote_messages.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/sessions/session_controller.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/peer_uri.h"
#include "platform/preferences.h"
#include "platform/queue.h"
#include "platform/transfer_services.h"

namespace svx {

namespace {

// Connects the remote incoming road to the daemon's process-wide objects. sharedCollaborators
// fills a struct with callables, and sharedInstance hands that struct to the road's constructor
// when the road is first asked for. The callables capture nothing from their surroundings and look
// their target up when they run, so building the struct touches no store, account or session.
// Beyond plain forwarding, some of them adapt the road's needs to the callee: they reduce repeated
// results to one answer, order a deletion after a note, or answer for a store or daemon that is
// not there.
constexpr const char* kLogCategory = "SVXDaemon";
// The block list: the handles, in the settings of the daemon's domain, whose messages are dropped.
constexpr const char* kSVXBlockListKey = "BlockedHandles";
// Passed to copyValue together with the key, so a list written under another domain is not seen by
// the road.
constexpr const char* kSVXBlockListDomain = "com.orvale.svx";

// The list is read again on each call rather than kept, so there is no cached copy here to refresh
// when the setting changes. A handle matches when its normalized form equals that of any entry,
// which lets two spellings of one address meet.
bool isBlockedHandle(const std::string& handle) {
    // The copy has to stay in this local: the array pointer taken from it below points into it and
    // would dangle if the value were a temporary.
    const platform::Value list =
        platform::Preferences::shared().copyValue(kSVXBlockListKey, kSVXBlockListDomain);
    const platform::Value::Array* handles = list.asArray();
    // An absent setting and one that is not an array are treated alike: nobody is blocked.
    if (!handles)
        return false;
    // Normalized once before the scan, while each entry is normalized as it is compared, so the
    // stored list may hold handles in whatever form they were entered.
    const std::string wanted = platform::SVXNormalizedURI(handle);
    return std::any_of(handles->begin(), handles->end(), [&wanted](const platform::Value& entry) {
        // An entry that is not a string yields null and counts as no match, so one odd element
        // does not stop the rest of the list from working.
        const std::string* text = entry.asString();
        return text && platform::SVXNormalizedURI(*text) == wanted;
    });
}

}  // namespace

// Returns a new struct on each call, but the targets behind it are shared by the process. The test
// fixture fills the same members with its own recorders, so a member added here needs a
// counterpart there.
SVXDIncomingRemoteCollaborators SVXDaemonIncomingRemoteMessages::sharedCollaborators() {
    using Data = platform::Value::Data;
    using Dict = platform::Value::Dict;
    using AccountPtr = std::shared_ptr<SVXDAccount>;
    using ServicePtr = std::shared_ptr<SVXDService>;
    // Designated initializers must follow the order in which the struct declares its members. A
    // new collaborator therefore goes at its declared place in this list, not simply at the end.
    return SVXDIncomingRemoteCollaborators{
        .serviceWithPushTopic =
            [](std::string_view topic) {
                return SVXDServiceController::sharedInstance().serviceWithPushTopic(topic);
            },
        .serviceWithName =
            [](std::string_view name) {
                return SVXDServiceController::sharedInstance().serviceWithName(name);
            },
        .noteIncomingMessageForService =
            [](const std::string& service) {
                SVXTrafficMonitor::sharedInstance().noteIncomingMessageForService(service);
            },
        .accountsOnService =
            [](const ServicePtr& service) {
                return SVXDAccountController::sharedInstance().accountsOnService(service);
            },
        .accountOnServiceWithAliasURI =
            [](const ServicePtr& service, const std::string& alias) {
                return SVXDAccountController::sharedInstance().accountOnServiceWithAliasURI(service, alias);
            },
        .decryptMessageData =
            [](const AccountPtr& account, const std::optional<Data>& data, const std::string& myURI,
               const std::string& fromURI, const std::optional<Data>& token, std::int64_t type,
               SVXEncryptionCompletion completion) {
                // The account is dereferenced here, so the road must pass a non-null one. The
                // road's own URI comes before the sender's; both are strings, so a swap would
                // still compile.
                SVXDAccountSend::decryptMessageData(*account, SVXEncryptionController::sharedInstance(), data,
                                                    myURI, fromURI, token, type, std::move(completion));
            },
        .issueDependantCheck = [](const AccountPtr& account) { account->issueDependantCheck(); },
        .sendErrorMessage =
            [](const AccountPtr& account, const Dict& message, const std::string& fromID,
               const std::vector<std::string>& destinations, std::int64_t command, std::int64_t priority,
               SVXDIncomingRemoteCollaborators::SendCompletion completion) {
                // Made for the first report and then used for all later ones. It is never deleted,
                // so an answer that arrives while the process is shutting down does not meet a
                // destroyed sender.
                static SVXDaemonErrorMessageSender* sender = new SVXDaemonErrorMessageSender();
                // Lives on the heap because the callback below outlives this call and may run
                // several times; each copy of the callback has to see the same flag.
                auto answered = std::make_shared<bool>(false);
                // The sender may report more than one result for a send, while the road expects a
                // single answer. For results flagged lastCall false, true, true, the first is
                // ignored, the second reaches the completion and the third is stopped by the flag.
                // An empty completion is accepted and simply not called.
                sender->sendErrorMessage(
                    message, fromID, destinations, account->uniqueID(), true, std::nullopt, true, -1.0,
                    command, priority,
                    [completion, answered](std::int64_t resultCode,
                                           const std::optional<platform::Error>& error, bool lastCall) {
                        // The report's send is complete with its last result.
                        if (!lastCall || *answered || !completion)
                            return;
                        *answered = true;
                        // The flag is already set at this point, so a further last result that
                        // arrives from within the completion is dropped too.
                        completion(resultCode, error);
                    });
            },
        .notePeerToken =
            [](const Data& token, const std::string& uri, const std::string& fromURI,
               const std::string& service) {
                SVXPeerIDManager::sharedInstance().notePeerToken(token, uri, fromURI, service);
            },
        .forgetPeerTokensForURI =
            [](const std::string& uri, const std::string& fromURI, const std::string& service) {
                // The two URIs have the same type and differ only by position; exchanging them
                // would compile and clear tokens for the wrong pair.
                SVXPeerIDManager::sharedInstance().forgetPeerTokensForURI(uri, fromURI, service);
            },
        .shouldShowPeerErrorsFor =
            [](const std::string& uri, const Data& token, const std::string& fromURI,
               const std::string& service) {
                return SVXPeerIDManager::sharedInstance().shouldShowPeerErrorsFor(uri, token, fromURI,
                                                                                  service);
            },
        .noteRemoteDecryptionError =
            [](const std::optional<Data>& token, const std::string& forURI, const std::string& fromURI,
               const std::string& service, std::int64_t type) {
                SVXEncryptionController::sharedInstance().noteRemoteDecryptionErrorForToken(
                    token, forURI, fromURI, service, std::nullopt, type);
            },
        .handleIncomingRegistrationUpdate =
            [](const std::string& senderID, const std::string& receivingURI, const SVXDService& service,
               const std::function<void()>& deleteStoredMessage) {
                SVXDaemonMessageHandler::sharedInstance().handleIncomingRegistrationUpdate(
                    senderID, receivingURI, service, deleteStoredMessage);
            },
        .storeIncomingMessage =
            [](std::uint32_t dataProtectionClass, const Dict& message, const std::string& topic,
               const std::string& fromID, SVXDIncomingRemoteCollaborators::StoreCompletion completion) {
                // The data protection class selects the store, so the same topic can be kept in
                // different stores depending on its service. The lookup can come back null, which
                // the next step handles.
                const auto store =
                    SVXDMessageStore::sharedInstanceForDataProtectionClass(dataProtectionClass);
                // The empty GUID and the false flag tell the road that no copy was kept. The
                // answer is posted to the main queue instead of being given inline, so the
                // completion does not run before this call has returned, and the road is not left
                // waiting for an answer.
                if (!store) {
                    // The class's store is not there (its data is locked away): processing goes on.
                    platform::Queue::main().async([completion] { completion("", false); });
                    return;
                }
                // The store reports three values, and the road's completion takes the first two:
                // the GUID of the stored row and whether it was stored. The last flag is dropped
                // on purpose of the narrower signature.
                store->storeIncomingMessage(
                    message, topic, fromID,
                    [completion](const std::string& guid, bool stored, bool) { completion(guid, stored); });
            },
        .deleteIncomingMessageWithGUID =
            [](const std::string& guid) {
                // The stored copy goes only after the note that clients took it: a copy the push
                // service brings again after a kill in between is then known as taken.
                SVXReceivedMessageHistoryRunAfterNotesWritten([guid] {
                    // The road knows only the GUID and not the class it was stored under, so the
                    // whole store map is handed over rather than a single store. The GUID is
                    // captured by value because this block can run after the caller's reference
                    // has gone.
                    SVXDMessageStore::deleteIncomingMessageWithGUID(SVXDMessageStoreMap::sharedInstance(),
                                                                    guid);
                });
            },
        .keepOpenedIncomingMessage =
            [](const std::string& guid, const platform::Value::Dict& message,
               const platform::Value::Dict& opened) {
                // As with the deletion, no class is at hand here, so the map is passed. The opened
                // result is kept beside the message because a replay after a restart cannot open
                // the payload a second time.
                SVXDMessageStore::keepOpenedIncomingMessage(SVXDMessageStoreMap::sharedInstance(), guid,
                                                            message, opened);
            },
        .isBlocked = &isBlockedHandle,
        .checkIfDupeAndNoteGuid =
            [](const std::string& guid, const std::string& topic) {
                // The pointer can be null. The message then counts as not seen before and goes on,
                // so the lack of a daemon object never causes a message to be dropped as a
                // duplicate.
                SVXDaemon* daemon = SVXDaemon::sharedInstance();
                return daemon && daemon->checkIfDupeAndNoteGuid(guid, false, topic);
            },
        .noteTakenByClients =
            [](const std::string& guid, const std::string& service) {
                // The time comes from secondsSinceReferenceDate, not from the unixTime that the
                // now member answers, so values from the two must not be mixed.
                SVXReceivedMessageHistoryNoteTaken(guid, service, false,
                                                   platform::Clock::now().secondsSinceReferenceDate);
            },
        .cancelMessageID =
            [](const std::string& guid, const std::string& topic) {
                SVXUTunDeliveryController::sharedInstance().cancelMessageID(guid, topic);
            },
        .noteDefaultDeviceActivity =
            [] {
                // Writes a debug line and changes no state.
                SVX_LOG_DEBUG(kLogCategory, "Activity of the default paired device over the push service");
            },
        .pairedDeviceUniqueID = [] { return SVXPairingManager::sharedInstance().pairedDeviceUniqueID(); },
        .messageDeliveredForService =
            [](const std::string& service) {
                SVXQldLogging::sharedInstance().messageDeliveredForService(service, true, 0, 4, 0, 0, 0);
            },
        .messageReceivedForService =
            [](const std::string& service, std::uint64_t size) {
                SVXQldLogging::sharedInstance().messageReceivedForService(service, true, size, 4);
            },
        .messageLogEvent =
            [](const std::string& event) { SVX_LOG_DEFAULT("MessageLog", "%s", event.c_str()); },
        .receivedMessageMetric =
            [](std::int64_t event, std::int64_t errorCode) {
                // The casts match the %lld conversions: std::int64_t is long on some platforms and
                // long long on others.
                SVX_LOG_DEFAULT("Metrics", "Received message event %lld error %lld",
                                static_cast<long long>(event), static_cast<long long>(errorCode));
            },
        .sessionWithUniqueID =
            [](const std::string& sessionID) {
                return SVXDSessionController::sharedInstance().sessionWithUniqueID(sessionID);
            },
        .processIncomingInvitation =
            [](const Dict& payload, const std::string& topic, const std::optional<Data>& token,
               const std::string& fromID, const std::string& toID, bool fromLocalLink) {
                SVXDSessionController::sharedInstance().processIncomingInvitationWithPayload(
                    payload, topic, token, fromID, toID, fromLocalLink, std::nullopt);
            },
        .randomTemporaryPath =
            [] { return platform::YrxRandomTemporaryPath(platform::YrxTemporaryDirectory()); },
        .receiveFileTransfer =
            [](const std::string& transferID, const std::string& topic, const std::string& path,
               const std::string& url, const std::string& ownerID, const Data& signature,
               platform::YrxTransferServicesController::ProgressBlock progress,
               platform::YrxTransferServicesController::ReceiveCompletionBlock completion) {
                platform::YrxTransferServicesController::sharedInstance().receiveFileTransfer(
                    transferID, topic, path, url, ownerID, signature, std::nullopt, 0, std::move(progress),
                    std::move(completion));
            },
        .enqueueBroadcast =
            [](SVXIncomingMessageBroadcastBlock block, const std::string& topic,
               const std::string& entitlement, std::optional<std::int64_t> command,
               std::uint32_t capabilities) {
                SVXDaemon* daemon = SVXDaemon::sharedInstance();
                // The block must run even without a daemon, because the road finishes its handling
                // of the message there. An empty proxy stands for no reachable client, the case in
                // which the road deletes the stored copy.
                if (!daemon) {
                    block(platform::qlm::BroadcastProxy());
                    return;
                }
                daemon->enqueueBroadcast(std::move(block), topic, entitlement, command, capabilities,
                                         std::nullopt);
            },
        .enqueueBlock =
            [](SVXDIncomingRemoteCollaborators::WorkBlock block, double timeout, const std::string& key) {
                SVXDaemonMessageHandler::sharedInstance().enqueueBlock(std::move(block), timeout, key);
            },
        .dispatchAfter =
            [](double seconds, std::function<void()> block) {
                // Uses the main queue, as the answer for an absent store does, so delayed work is
                // run on the same queue.
                platform::Queue::main().asyncAfter(seconds, std::move(block));
            },
        .now = [] { return platform::Clock::now().unixTime(); },
    };
}

SVXDaemonIncomingRemoteMessages& SVXDaemonIncomingRemoteMessages::sharedInstance() {
    // Built once, on the first call, even if several threads ask together. It is never destroyed,
    // so blocks still queued at exit do not reach a dead object.
    static auto* instance = new SVXDaemonIncomingRemoteMessages(sharedCollaborators());
    return *instance;
}

}  // namespace svx
