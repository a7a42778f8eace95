// The process's collaborators of the local incoming road.
#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/traffic_monitor.h"
#include "daemon/delivery/account_top_level_send.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/delivery/received_message_history.h"
#include "daemon/identity/current_device.h"
#include "daemon/identity/encryption_helpers.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/messaging/incoming_local_messages.h"
#include "daemon/messaging/incoming_remote_messages.h"
#include "daemon/pairing/pairing_manager.h"
#include "platform/address_format.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/system_monitor.h"

namespace svx {

namespace {
using ServicePtr = std::shared_ptr<SVXDService>;

// Public-key protection, the class A envelope's priority, account types 1 (the service's) and 2
// (local).
constexpr std::int64_t kEncryptionTypePublicKey = 1;
// The priority handed to every class A open in decryptLocalDeliveryPayload below, whatever
// priority the message itself arrived with.
constexpr std::int64_t kClassAEnvelopePriority = 300;
constexpr std::uint32_t kClassA = 1;
// The class numbers do not follow the alphabet: A is 1, D is 2, and class C counts as 0. Class D
// names the store that can still be written before the first unlock, which is when a class C
// message has to wait.
constexpr std::uint32_t kClassD = 2;
}  // namespace

namespace {
using QueuesSource = std::function<SVXDaemonPriorityQueueController&()>;
using StoresSource = std::function<SVXDMessageStoreMap&()>;

// The queue, thread and time hooks over the queues `source` gives when they are called.
void setQueueHooksFrom(SVXDIncomingLocalCollaborators& collaborators, const QueuesSource& source) {
    // The hook keeps its own copy of `source`, so it does not depend on the caller's function
    // object. It asks for the controller again on each call, which lets the hooks exist before any
    // queue does.
    collaborators.perform = [source](std::optional<std::int64_t> priority,
                                     SVXDIncomingLocalCollaborators::Block block) {
        // A missing priority, or one SVXIsValidMessagePriority rejects, does not drop the block:
        // it runs on the main queue instead. With 200 the block runs on the queue of priority 200.
        if (priority && SVXIsValidMessagePriority(*priority))
            source().performBlockWithPriority(std::move(block), *priority);
        else
            source().performBlockMainQueue(std::move(block));
    };
    collaborators.performAfter = [source](std::optional<std::int64_t> priority, double seconds,
                                          SVXDIncomingLocalCollaborators::Block block) {
        // The same choice of queue as in `perform`, so an immediate and a delayed block given the
        // same priority run on the same queue.
        platform::Queue& queue = priority && SVXIsValidMessagePriority(*priority)
                                     ? source().queueForPriority(*priority)
                                     : platform::Queue::main();
        queue.asyncAfter(seconds, std::move(block));
    };
    collaborators.isMainThread = [] { return platform::Queue::main().isCurrent(); };
    // Seconds since the reference date, not Unix time. A relayed message's forwarded time is
    // compared on this scale: with the threshold of 300, one forwarded at now - 299 is still fresh
    // and one at now - 300 counts as coming from storage.
    collaborators.now = [] { return platform::Clock::now().secondsSinceReferenceDate; };
}

// Declared ahead because both sharedCollaborators overloads call it before its definition further
// down.
SVXDIncomingLocalCollaborators collaboratorsFrom(const QueuesSource& queues, const StoresSource& stores);
}  // namespace

// Replaces `perform`, `performAfter`, `isMainThread` and `now`, and leaves the other hooks as they
// are. Call it before the collaborators go to the road, which keeps them const from then on.
void SVXDaemonIncomingLocalMessages::setQueueHooks(SVXDIncomingLocalCollaborators& collaborators,
                                                   SVXDaemonPriorityQueueController& queues) {
    // The return type has to be spelled out: a deduced one would be by value and ask for a copy of
    // the controller.
    setQueueHooksFrom(collaborators, [&queues]() -> SVXDaemonPriorityQueueController& { return queues; });
}

// The process's queues and stores are made when a hook first needs them.
SVXDIncomingLocalCollaborators SVXDaemonIncomingLocalMessages::sharedCollaborators() {
    return collaboratorsFrom(
        []() -> SVXDaemonPriorityQueueController& {
            return SVXDaemonPriorityQueueController::sharedInstance();
        },
        []() -> SVXDMessageStoreMap& { return SVXDMessageStoreMap::sharedInstance(); });
}

// Only the queues and stores are replaced. The remaining hooks still reach the process's shared
// objects, so a caller that wants those replaced too assigns them on the result, as the tests do.
SVXDIncomingLocalCollaborators SVXDaemonIncomingLocalMessages::sharedCollaborators(
    SVXDaemonPriorityQueueController& queues, SVXDMessageStoreMap& stores) {
    return collaboratorsFrom([&queues]() -> SVXDaemonPriorityQueueController& { return queues; },
                             [&stores]() -> SVXDMessageStoreMap& { return stores; });
}

namespace {
SVXDIncomingLocalCollaborators collaboratorsFrom(const QueuesSource& queues, const StoresSource& stores) {
    // Designated initializers must follow the order in which the struct declares its fields, so a
    // new hook goes at the matching place here. The queue, thread and time hooks are left out and
    // filled in at the end.
    SVXDIncomingLocalCollaborators collaborators{
        .serviceWithPushTopic =
            [](std::string_view topic) {
                return SVXDServiceController::sharedInstance().serviceWithPushTopic(topic);
            },
        .noteIncomingLocalMessageForService =
            [](const std::string& service) {
                SVXTrafficMonitor::sharedInstance().noteIncomingLocalMessageForService(service);
            },
        .noteIncomingLocalMessage =
            [](const std::string& topic) {
                SVXDaemon* daemon = SVXDaemon::sharedInstance();
                // Without a daemon there is no sleep state to report, so the note is skipped.
                if (daemon)
                    SVXDaemonMessageHandler::sharedInstance().noteIncomingLocalMessage(
                        topic, daemon->deviceIsAsleep());
            },
        .receivingIdentifier = [](const ServicePtr& service) -> std::optional<std::string> {
            const auto account = SVXDAccountController::sharedInstance().accountOnServiceWithType(service, 1);
            // An account that exists but is not registered counts as having no receiving
            // identifier.
            if (!account || !account->isRegistered())
                return std::nullopt;
            const auto uris = account->uris();
            // The first URI stands for the account. The empty check comes first because front() on
            // an empty vector is undefined.
            return uris.empty() ? std::nullopt : std::optional<std::string>(uris.front());
        },
        .sendingIdentifier = [](const ServicePtr& service, const std::string& hzquuid,
                                std::int64_t accountType) -> std::optional<std::string> {
            // The account's own ID for `hzquuid` wins. A missing account and an account that knows
            // no such ID both fall through to the paired device below.
            if (const auto account =
                    SVXDAccountController::sharedInstance().accountOnServiceWithType(service, accountType))
                if (auto id = account->fromIDForHzqUUID(hzquuid))
                    return id;
            // This fallback does not look at `hzquuid`: it builds the ID from the paired device's
            // unique ID, and gives none when no device is paired.
            const auto device = SVXPairingManager::sharedInstance().pairedDeviceUniqueID();
            return device ? std::optional<std::string>(SVXCopyIDForDeviceUniqueID(*device)) : std::nullopt;
        },
        .ownLocalIdentifier = [](const ServicePtr& service) -> std::optional<std::string> {
            const auto account = SVXDAccountController::sharedInstance().accountOnServiceWithType(service, 2);
            const auto login = account ? account->loginID() : std::nullopt;
            // Covers both a missing local account and one without a login.
            if (!login)
                return std::nullopt;
            // The login is brought to canonical form before the prefix goes on, so differently
            // formatted spellings of a number can compare equal. A canonical +15550100 gives
            // tel:+15550100.
            return "tel:" +
                   platform::YrxCanonicalizeFormattedString(*login, platform::kYrxPhoneFormatCanonical);
        },
        .pairedDeviceUniqueID = [] { return SVXPairingManager::sharedInstance().pairedDeviceUniqueID(); },
        .pairedDevicePushToken = [] { return SVXPairingManager::sharedInstance().pairedDevicePushToken(); },
        .isUnderFirstDataProtectionLock =
            [] { return platform::SystemMonitor::shared().isUnderFirstDataProtectionLock(); },
        .areDataProtectionKeysAvailable =
            [](const std::string& topic, std::uint32_t dataProtectionClass, const std::string& device) {
                return SVXEncryptionHelpers::sharedInstance().areDataProtectionKeysAvailableForService(
                    topic, dataProtectionClass, device);
            },
        .hasCurrentDeviceClassAKey =
            [] { return SVXCurrentDevice::sharedInstance().encryptionClassAKey().has_value(); },
        .decryptLocalDeliveryPayload =
            [](const platform::Value::Data& envelope, const std::string& topic, const std::string& device,
               std::int32_t* error) {
                // The class is fixed to A, so this opens class A envelopes only. On failure the
                // result is none and `error` holds the code; the road then passes a data payload
                // on as it came.
                return SVXEncryptionHelpers::sharedInstance().decryptLocalDeliveryPayload(
                    envelope, topic, kClassA, device, kEncryptionTypePublicKey, kClassAEnvelopePriority,
                    error);
            },
        .storeIncomingLocalMessage =
            [stores](const platform::Value::Dict& record, const std::string& topic, const std::string& fromID,
                     SVXDIncomingLocalCollaborators::StoreCompletion completion) {
                const auto store = stores().getOrCreateMessageStoreForDataProtectionClass(kClassD);
                if (!store) {
                    // The completion still runs when there is no store, and asynchronously, so the
                    // caller never sees it run inside its own call. The false keeps the message
                    // from being acknowledged, and its sender keeps the copy.
                    platform::Queue::main().async([completion] { completion("", false); });
                    return;
                }
                // The true marks the row as a local message; push messages are stored with false.
                // Replay relies on this to read the two kinds apart.
                store->storeIncomingMessage(
                    record, topic, fromID, true,
                    [completion](const std::string& guid, bool stored, bool) { completion(guid, stored); });
            },
        .deleteIncomingMessageWithGUID =
            [stores](const std::optional<std::string>& guid) {
                // As for pushes: the stored copy goes only after the note that clients took it.
                SVXReceivedMessageHistoryRunAfterNotesWritten(
                    [stores, guid] { SVXDMessageStore::deleteIncomingMessageWithGUID(stores(), guid); });
            },
        .incomingMessagesUpToLimit =
            [stores](std::uint32_t limit, std::uint8_t transport) {
                // `transport` picks the kind of message: 1 reads the local ones.
                return SVXDMessageStore::incomingMessagesUpToLimit(stores(), limit, transport);
            },
        .checkIfDupeAndNoteGuid =
            [](const std::optional<std::string>& guid, const std::string& topic) {
                SVXDaemon* daemon = SVXDaemon::sharedInstance();
                // Asking also records the GUID, so ask once for each arriving copy: a second call
                // with the same GUID answers that it is a duplicate. Without a daemon nothing
                // counts as one.
                return daemon && daemon->checkIfDupeAndNoteGuid(guid, true, topic);
            },
        .noteTakenByClients =
            [](const std::string& guid, const std::string& service,
               SVXDIncomingLocalCollaborators::Block written) {
                // `written` runs once the note is stored, and the broadcast to clients waits for
                // it. A kill right after a client saw the message therefore still finds the note
                // at the next start.
                SVXReceivedMessageHistoryNoteTaken(guid, service, true,
                                                   platform::Clock::now().secondsSinceReferenceDate,
                                                   std::move(written));
            },
        .forgetTakenByClients = [](const std::string& guid) { SVXReceivedMessageHistoryForget(guid); },
        .deferUntilTakenNotesWritten =
            [](SVXDIncomingLocalCollaborators::Block then) {
                // Lets an acknowledgement wait for the notes queued before it. If it left first
                // and the daemon were killed, the sender would drop its copy while no note said
                // that clients took the message.
                return SVXReceivedMessageHistoryDeferUntilNotesWritten(std::move(then));
            },
        .takenByClientsEarlier =
            [](const std::string& guid) {
                SVXDaemon* daemon = SVXDaemon::sharedInstance();
                // Answers only for earlier runs; what clients took in this run is tracked by the
                // road's HeldMessages. Without a daemon the answer is false, which gives no ground
                // to acknowledge a copy.
                return daemon && daemon->wasTakenByClientsInAnEarlierRun(guid, true);
            },
        .processNonMessagingPayload =
            [](std::int64_t command, const platform::Value::Dict& payload, const std::string& topic,
               const std::optional<std::string>& toID, const std::optional<std::string>& fromID,
               const ServicePtr&) {
                // Goes through the remote road's handler, so relayed payloads get the same
                // treatment as pushed ones. Missing identifiers are passed as empty strings.
                return SVXDaemonIncomingRemoteMessages::sharedInstance()
                    .nonMessagingPayloads()
                    .processNonMessagingPayloadWithCommand(command, payload, std::nullopt, topic,
                                                           toID.value_or(""), fromID.value_or(""),
                                                           std::nullopt, true);
            },
        .sendThroughPhoneNumberAccount =
            [](const ServicePtr& service, platform::SVXSendParameters parameters) {
                const auto account =
                    SVXDAccountController::sharedInstance().accountOnServiceWithType(service, 0);
                // Without an account of type 0 the send ends here, and nothing is reported to the
                // paired device.
                if (!account)
                    return;
                // Overwrites whatever account the paired device named, since the send leaves
                // through this device's account. It must come before the parameters are moved away
                // below.
                parameters.accountUniqueID = account->uniqueID();
                SVXDAccountSend::sendMessageWithSendParameters(
                    account, std::move(parameters),
                    [](const std::vector<std::string>&, const std::vector<std::string>&, const auto&) {
                        SVX_LOG_DEFAULT("IncomingLocal", "Will Send Block After Send");
                    },
                    [](std::int64_t, const std::optional<platform::Error>&, bool) {
                        // Both callbacks only log, so the outcome of the send goes no further than
                        // this.
                        SVX_LOG_DEFAULT("IncomingLocal", "Message Send After Transposing");
                    });
            },
        .copyPeerWithID =
            [](const std::string& deviceID) {
                // The result can be null for an unknown device; the acknowledgement is then only
                // logged as not sent.
                return SVXUTunDeliveryController::sharedInstance().copyPeerWithID(deviceID);
            },
        .enqueueBroadcast =
            [](SVXIncomingMessageBroadcastBlock block, SVXDIncomingLocalBroadcast broadcast) {
                SVXDaemon* daemon = SVXDaemon::sharedInstance();
                if (!daemon) {
                    // The block must run even without a daemon, because it is how the road learns
                    // what became of the message. An empty proxy means that no client took it, so
                    // a later copy is not acknowledged on its account.
                    block(platform::qlm::BroadcastProxy());
                    return;
                }
                // `broadcast.command` may be none, as for an application-level acknowledgement
                // (244), which is broadcast without a command.
                daemon->enqueueIncomingMessageBroadcast(std::move(block), broadcast.record, broadcast.topic,
                                                        kSVXMessagingEntitlement, broadcast.command,
                                                        broadcast.capabilities, std::nullopt);
            },
        .redirectQueuedAcknowledgement =
            [](const std::string& messageUUID, const std::string& service, std::int64_t priority,
               std::uint32_t sequenceNumber, const std::string& deviceID) {
                SVXDaemon* daemon = SVXDaemon::sharedInstance();
                // Points the record still waiting for a client at the newer copy. If the first
                // copy came with sequence number 1 and the second with 2, the record ends up with
                // 2, and the client's acknowledgement then answers the copy the sender is waiting
                // on. False means no such record is queued.
                return daemon && daemon->redirectAcknowledgementOfQueuedBroadcast(
                                     messageUUID, service, priority, sequenceNumber, deviceID);
            },
    };
    // Fills the four hooks the initializer left out; the road cannot change queues without them.
    setQueueHooksFrom(collaborators, queues);
    return collaborators;
}
}  // namespace

// The shared message handler owns the road, so callers must not keep this reference past the
// handler's life.
SVXDaemonIncomingLocalMessages& SVXDaemonIncomingLocalMessages::sharedInstance() {
    return SVXDaemonMessageHandler::sharedInstance().incomingLocalMessages();
}

}  // namespace svx
