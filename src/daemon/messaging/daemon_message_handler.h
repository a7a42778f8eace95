// The daemon's message handling: the send and receive paths between clients, the message stores,
// the accounts, the push client and the local link.
//
// The send road: a send with built parameters is checked and stored by data-protection class
// (sendMessageWithSendParameters), then forwarded to the account at once, sent in a local batch
// while the local link has room, or left to the budgeted non-urgent internet batches. Held local
// messages are picked up again when the local link reports room or the admission service reports
// budget. No state is kept between messages except the non-urgent batch timer and last die roll
// (main queue) and the keyed work queue.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/core/data_protection_class.h"
#include "daemon/core/service.h"
#include "daemon/delivery/account_send_collaborators.h"
#include "daemon/delivery/account_send_message_context.h"
#include "daemon/messaging/incoming_local_messages.h"
#include "daemon/messaging/incoming_message_context_keys.h"
#include "daemon/messaging/stored_incoming_replay.h"
#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/file_util.h"
#include "platform/qlm_message_context.h"
#include "platform/send_parameters.h"
#include "platform/value.h"

namespace svx {

class SVXDAccount;
class SVXDMessageStore;
class SVXDMessageStoreMap;
class SVXDOutgoingMessage;
class SVXDaemonPriorityQueueController;
class SVXPeerIDManager;
class SVXPowerEventLog;

namespace platform {
class MultiQueue;
class Queue;
class Timer;
}  // namespace platform

// Response codes of the send road (the error records carry the same code).
inline constexpr std::int64_t kSVXResponseHandedToNonUrgentSender = 0;
inline constexpr std::int64_t kSVXResponseNoAccount = 2;
inline constexpr std::int64_t kSVXResponseInvalidFromID = 7;
inline constexpr std::int64_t kSVXResponseRegistrationInactive = 9;
inline constexpr std::int64_t kSVXResponseAccountSendException = 10;
inline constexpr std::int64_t kSVXResponsePersisted = 11;
inline constexpr std::int64_t kSVXResponseExpired = 12;
inline constexpr std::int64_t kSVXResponseDestinationDeviceUnpaired = 14;
inline constexpr std::int64_t kSVXResponseDataProtectionClassUnavailable = 18;
inline constexpr std::int64_t kSVXResponseDatabaseOverSizeLimit = 19;
inline constexpr std::int64_t kSVXResponseRevisionLockForcedFailure = 20;
inline constexpr std::int64_t kSVXResponseResourcePersistenceFailed = 22;
inline constexpr std::int64_t kSVXResponseDeviceNotActive = 24;
inline constexpr std::int64_t kSVXResponsePendingTimeoutForInactiveDevice = 25;
inline constexpr std::int64_t kSVXResponseAOverCEncryptionFailed = 26;
inline constexpr std::int64_t kSVXResponseClassAKeysUnavailable = 27;
// The most an attached file may hold, as its length and as its data (the link carries its whole
// length, holes read as zeros), and the free space its copy must leave on the daemon's volume.
inline constexpr std::uint64_t kSVXMaxAttachmentBytes = 100ull << 20;
inline constexpr std::uint64_t kSVXAttachmentFreeSpaceReserve = 64ull << 20;
// The client lacks the messaging entitlement for the service: its send is refused.
inline constexpr std::int64_t kSVXResponseNotEntitled = 28;

// Sandbox extension tokens that may come with an attached resource file (no meaning on Linux).
inline constexpr const char* SVXMessageResourceTransferSandboxExtensionKey =
    "SVXMessageResourceTransferSandboxExtensionKey";
inline constexpr const char* SVXMessageResourceTransferOriginalFileSandboxExtensionKey =
    "SVXMessageResourceTransferOriginalFileSandboxExtensionKey";
// The bag key of the non-urgent internet send windows.
inline constexpr const char* kSVXNonUrgentSendWindowsBagKey = "md-low-priority-send-window-constraints";
// How long a non-urgent batch waits for the next, and how close to its end the next may go early.
inline constexpr double kSVXNonUrgentInternetSendInterval = 1800.0;
inline constexpr double kSVXNonUrgentInternetSendBudgetSlack = 60.0;
// The outgoing clean-up: the bag key of the database size limit (MB), its floor and its value when
// absent; the preference (domain "com.orvale.svx") that replaces the pending time-out (s) and that
// time-out's default.
inline constexpr const char* kSVXMaxDatabaseSizeBagKey = "max-svx-database-size";
inline constexpr std::int32_t kSVXMinOutgoingDatabaseSizeMB = 30;
inline constexpr std::int32_t kSVXDefaultOutgoingDatabaseSizeMB = 50;
inline constexpr const char* kSVXDaemonPreferenceDomain = "com.orvale.svx";
inline constexpr const char* kSVXPendingMessageTimeoutPreference = "pendingMessageTimeout";
inline constexpr double kSVXDefaultPendingMessageTimeout = 172800;
// A local batch: at most this many messages and stored bytes (the oldest always goes).
inline constexpr std::uint32_t kSVXLocalDeliveryBatchCount = 10;
inline constexpr std::uint32_t kSVXLocalDeliveryBatchBytes = 2097152;

// One update of a client's outgoing message, as the listener protocol carries it.
struct SVXOutgoingMessageUpdate {
    std::optional<std::string> identifier;
    std::optional<std::string> alternateCallbackID;
    std::optional<std::string> accountUUID;
    std::int64_t responseCode = 0;
    std::optional<platform::Error> error;
    bool lastCall = false;
    platform::Value::Dict context;
};

// One will-send notice of a client's outgoing message.
struct SVXOutgoingMessageWillSend {
    std::optional<std::string> identifier;
    std::optional<std::string> alternateCallbackID;
    std::optional<std::string> accountUUID;
    std::vector<std::string> destinations;
    std::vector<std::string> skippedDestinations;
    SVXRegistrationPropertyMap registrationPropertyToDestinations;
};

class SVXDaemonMessageHandler {
  public:
    // (response code, error or none, last call).
    using ResponseBlock =
        std::function<void(std::int64_t code, const std::optional<platform::Error>& error, bool lastCall)>;
    using AdmissionBlock = std::function<void(bool allowed)>;
    using SendContextPointer = std::shared_ptr<const SVXDAccountSendMessageContext>;

    // What the handler reaches beyond the message stores and the priority queues. The process's
    // are the shared controllers (sharedCollaborators()); tests give the production pieces they run
    // and stand-ins only for the clients and the push connection.
    struct Collaborators {
        // The active paired device's unique ID; none when there is none. Any thread.
        std::function<std::optional<std::string>()> pairedDeviceUniqueID;
        // Main queue: the account registry.
        std::function<std::shared_ptr<SVXDAccount>(const std::string& uniqueID)> accountWithUniqueID;
        std::function<std::vector<std::shared_ptr<SVXDAccount>>(const std::shared_ptr<SVXDService>&)>
            accountsOnService;
        std::function<std::shared_ptr<SVXDAccountSendMessageContext>(const SVXDAccount&)>
            newSendMessageContext;
        // Any thread: the service registry.
        std::function<SVXDService::ServiceList()> allServices;
        std::function<std::shared_ptr<SVXDService>(const std::string& pushTopic)> serviceWithPushTopic;
        // The local delivery controller: room in its queue of the priority for the class, and
        // whether pairing is setting it up.
        std::function<bool(std::int64_t priority, std::uint32_t dataProtectionClass)> hasSpaceForMessages;
        std::function<bool()> localSetupInProgress;
        // The admission interface (answers on `fromQueue`).
        std::function<void(std::vector<std::string> values, std::int64_t priority,
                           const std::optional<std::string>& logString, platform::Queue& fromQueue,
                           std::function<void(bool)> completion)>
            checkAvailability;
        // The account's class-operation send (may throw; callers contain it).
        std::function<void(SVXSendParameters parameters, const std::shared_ptr<SVXDService>& service,
                           SendContextPointer context, SVXDAccountSend::SendWillSendBlock willSend,
                           SVXDAccountSend::SendCompletionBlock completion)>
            sendMessageWithSendParameters;
        // Main queue: the account sends a stored message's fields with `message` or `bulkedPayload`
        // (may throw; the batch contains it).
        std::function<void(
            const std::shared_ptr<SVXDAccount>& account, const std::optional<platform::Value::Dict>& message,
            const std::optional<platform::Value::Array>& bulkedPayload, const SVXDOutgoingMessage& stored,
            SVXDAccountSend::SendCompletionBlock completion)>
            sendStoredMessage;
        // The push connection's state.
        std::function<bool()> pushIsConnected;
        // The messaging bag.
        std::function<platform::Value(const std::string& key)> bagObjectForKey;
        // Uniformly distributed 32-bit numbers.
        std::function<std::uint32_t()> random32;
        // The traffic budget of a requestor for a service: false when over it.
        std::function<bool(const std::string& service, std::uint32_t serviceType,
                           const std::string& requestor)>
            noteOutgoingMessage;
        // The paired device's keys of the class, and the A-over-C envelope for it.
        std::function<bool(const std::string& service, std::uint32_t dataProtectionClass,
                           const std::string& fromDevice)>
            areDataProtectionKeysAvailable;
        std::function<std::optional<platform::Value::Data>(
            const std::optional<platform::Value::Data>& payload, const std::string& toDevice,
            const std::string& service, std::uint32_t dataProtectionClass, std::int64_t encryptionType,
            std::int64_t priority, std::int32_t* error)>
            encryptLocalDeliveryPayload;
        // The requesting client (named by the request's context): false when it is gone.
        std::function<bool(const platform::qlm::MessageContext& request,
                           const SVXOutgoingMessageUpdate& update)>
            updateRequestingClient;
        std::function<void(const platform::qlm::MessageContext& request,
                           const SVXOutgoingMessageWillSend& notice)>
            willSendToRequestingClient;
        // The clients of the topic's service that hold the messaging entitlement and launch on
        // demand for outgoing updates; `reached` runs once with whether any listener was reached.
        std::function<void(const std::string& topic,
                           const std::optional<platform::qlm::MessageContext>& request,
                           const SVXOutgoingMessageUpdate& update, std::function<void(bool reached)> reached)>
            updateLaunchOnDemandClients;
        // Main queue: the accounts of a type, and the account's own send of parameters rebuilt from a
        // stored message (may throw; the replay contains it).
        std::function<std::vector<std::shared_ptr<SVXDAccount>>(std::int64_t type)> accountsWithType;
        std::function<void(const std::shared_ptr<SVXDAccount>& account, SVXSendParameters parameters,
                           SVXDAccountSend::SendCompletionBlock completion)>
            sendMessageOnAccount;
        // Any thread: the service of an account by its unique ID (none without one).
        std::function<std::shared_ptr<SVXDService>(const std::string& accountUniqueID)>
            threadSafeServiceWithAccountUniqueID;
        // The traffic classes the local delivery controller lets through now.
        std::function<std::set<std::string>()> allowedTrafficClasses;
        // A value of the daemon's preference domain "com.orvale.svx" (null when absent).
        std::function<platform::Value(const std::string& key)> daemonPreference;

        template <class Visitor>
        static void forEachHook(const Collaborators& collaborators, Visitor&& visit);
    };

    // The process's collaborators: the shared controllers and the daemon's broadcasts.
    static Collaborators sharedCollaborators();
    // What `sendStoredMessage` does in the process: the account's send of the stored message's
    // fields (not local delivery, no will-send), through `collaborators`.
    static void sendStoredMessageThroughAccount(const std::shared_ptr<SVXDAccount>& account,
                                                const std::optional<platform::Value::Dict>& message,
                                                const std::optional<platform::Value::Array>& bulkedPayload,
                                                const SVXDOutgoingMessage& stored,
                                                SVXDAccountSend::SendCompletionBlock completion,
                                                const SVXDAccountSend::SendCollaborators& collaborators);
    // Every member of Collaborators, by name.
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        Collaborators::forEachHook(collaborators, visit);
    }

    SVXDaemonMessageHandler(SVXDaemonPriorityQueueController& priorityQueues,
                            SVXDMessageStoreMap& messageStores,
                            Collaborators collaborators = sharedCollaborators());
    ~SVXDaemonMessageHandler();
    SVXDaemonMessageHandler(const SVXDaemonMessageHandler&) = delete;
    SVXDaemonMessageHandler& operator=(const SVXDaemonMessageHandler&) = delete;

    // Over the shared priority queues and the shared message store map.
    static SVXDaemonMessageHandler& sharedInstance();

    // Sync priority queue only (asserted): fails stored outgoing messages that expired, those of
    // accounts no longer usable for sending, those of the largest account over the size limit,
    // those pending deletion after a device switch and those for another paired device past the
    // pending time-out.
    void cleanupOutgoingMessageDatabase();
    // Main thread: the size limit of the outgoing databases in MB (the bag's value, at least 30;
    // 50 without one).
    std::int32_t maxOutgoingDatabasesSizeInMB();
    // Any queue: fails each message in order on the main queue (below).
    void failSavedMessagesCleanly(const std::vector<std::shared_ptr<SVXDOutgoingMessage>>& messages,
                                  std::int64_t responseCode);
    // Main thread: the clients of the message's service hear it failed with the code (last call)
    // and it is deleted from every store, on the sync queue; a message whose account or service is
    // gone is left stored. Code 24 on a service that fails silently on a switch tells nobody.
    void failSavedMessageCleanly(const std::shared_ptr<SVXDOutgoingMessage>& message,
                                 std::int64_t responseCode);

    // ----- failing stored messages to the paired device (main thread) ------------------------------
    // The device with that unique ID is being unpaired: every message waiting for it of a
    // local-type service (or of an account that is gone) fails with 14, "Destination device has
    // unpaired", at 300, 200 and 100. Call it before the device is removed, while its ID is known.
    void failMessagesForUnpairedDeviceWithUniqueID(const std::string& deviceUniqueID);
    // The same for the active paired device.
    void processMessagesUponUnpairing();
    // The revision lock: every message waiting for the active paired device of a local-type
    // service whose traffic classes the local delivery controller does not allow fails with 20,
    // "Revision lock forced failure".
    void processDisallowedMessages();
    // One priority of the above: returns at once. Messages of a local-type service with a push
    // topic are told to its clients (boosted at 300) and deleted; those of a gone account are
    // deleted silently. No traffic classes: none is allowed.
    void processDeletingMessagesWithPriority(
        std::int32_t priority, const std::string& reason, std::int64_t responseCode,
        const std::optional<std::set<std::string>>& allowedTrafficClasses,
        const std::optional<std::string>& deviceUniqueID);
    // Replays what the stores hold after a start: postponed deletions, stored incoming messages,
    // outgoing messages marked unsent (class D too when asked), held urgent and local sends.
    void processStoredMessagesIncludingClassD(bool includingClassD);
    // Replays the stored incoming local and remote messages to the clients (also at the first
    // unlock, when the class C store becomes readable).
    void processStoredIncomingMessages();
    // The local road of the messages from the paired device, and the stored incoming replay.
    SVXDaemonIncomingLocalMessages& incomingLocalMessages() { return *m_incomingLocalMessages; }
    SVXDaemonStoredIncomingReplay& storedIncomingReplay() { return *m_storedIncomingReplay; }
    // A message from the local link arrived on `topic` while the daemon's sleep state was
    // `deviceSleepState`: one that arrives in the seconds after a wake (state 2) is written to the
    // power log as what woke the device. `powerLog` none: the process's.
    void noteIncomingLocalMessage(const std::optional<std::string>& topic, std::uint8_t deviceSleepState,
                                  SVXPowerEventLog* powerLog = nullptr);

    // An incoming registration update (peer command 130) from `senderURI` to our `receivingURI` on
    // `service`: the sender's devices changed, so on a service that is not a tunnel service its
    // cached peer tokens are forgotten (the next send looks them up anew). The stored incoming
    // message is deleted either way (`deleteStoredMessage`). `peers` none: the process's.
    void handleIncomingRegistrationUpdate(const std::string& senderURI, const std::string& receivingURI,
                                          const SVXDService& service,
                                          const std::function<void()>& deleteStoredMessage,
                                          SVXPeerIDManager* peers = nullptr);

    // ----- send pipeline ---------------------------------------------------------------------------
    // On the serial queue of the parameters' priority: the client's send after the intake built the
    // parameters and the account's send context. A client without the messaging entitlement for
    // the service hears the refusal (28, last call), and no other client; one over its traffic
    // budget hears nothing; every other outcome reaches it through its update and will-send
    // callbacks (`request` names it).
    void sendMessageWithSendParameters(SVXSendParameters parameters,
                                       const platform::qlm::MessageContext& request,
                                       std::shared_ptr<SVXDAccountSendMessageContext> context);
    // The preparation and store step under the two callbacks (either may be empty).
    void prepareAndStoreMessage(SVXSendParameters parameters, SendContextPointer context,
                                SVXDAccountSend::SendWillSendBlock willSend, ResponseBlock response,
                                const platform::qlm::PeerIdentity& requester);
    // The bulking rule: a message may be bulked unless it is of a local service (ad-hoc type 2
    // or 5) or urgent.
    static bool canBulkMessageWithPriority(std::int64_t priority, std::uint64_t adHocServiceType);
    // Main queue: the same for parameters, the type being that of the account they name (0 for none).
    bool canBulkMessageWithParameters(const SVXSendParameters& parameters);
    // A local service whose context allows proxy delivery sends to the active paired device.
    static bool shouldReplaceLocalDestination(const SVXDAccountSendMessageContext& context);
    // Takes the checked file `source` into `directory` under its own name (a bounded copy, and the
    // source removed); none when the name is taken there, the name no longer holds the checked
    // file, the file is over the attachment limit or the volume's free space, or the copy fails (the
    // source then stays). A refusal is logged with the `client` it came from.
    static std::optional<std::string> moveResourceFileToDirectory(platform::files::HandedOverFile& file,
                                                                  const std::string& source,
                                                                  const std::string& directory,
                                                                  const std::string& client,
                                                                  bool* refused = nullptr);

    // ----- forwarding, local batches and admission -------------------------------------------------
    // Hands a stored message to the account; the last response (or an exception: 10) deletes it.
    void forwardSendMessageToAccount(SVXSendParameters parameters,
                                     const std::shared_ptr<SVXDService>& service, SendContextPointer context,
                                     const std::string& guid, std::uint32_t dataProtectionClass,
                                     SVXDAccountSend::SendWillSendBlock willSend, ResponseBlock response);
    // One local batch of the account's oldest unsent messages of the priority and class for the
    // active paired device, while the local link has room.
    // `includingBudgetBypass` takes the stored messages that bypass the budget as well.
    void sendLocalDeliveryMessagesForAccountUUID(const std::optional<std::string>& accountUUID,
                                                 SendContextPointer context, std::int64_t priority,
                                                 std::uint32_t dataProtectionClass,
                                                 bool includingBudgetBypass = false);
    // On `fromQueue` (asserted): one yes/no answer, at most once, on `fromQueue`.
    void performVennicCheckAndSendForServiceIdentifier(
        const std::string& serviceIdentifier, const std::vector<std::string>& serviceVennicIdentifiers,
        const SVXSendParameters& parameters, const std::optional<std::string>& logString,
        platform::Queue& fromQueue, AdmissionBlock completion);
    void performVennicCheckAndSendForAccount(const SVXDAccount& account, const SVXSendParameters& parameters,
                                             const std::optional<std::string>& logString,
                                             platform::Queue& fromQueue, AdmissionBlock completion);

    // ----- local flow control (main queue) ---------------------------------------------------------
    void deliveryControllerHasSpaceforUrgentMessages(std::uint32_t dataProtectionClass);
    void deliveryControllerHasSpaceforNonUrgentMessages(std::int64_t priority,
                                                        std::uint32_t dataProtectionClass);
    // Resumes held local sends. No priorities stands for 200 and 100, no classes for 1, 0 and 2.
    void resourceAvailabilityChangedForIdentifiers(
        std::optional<std::vector<std::string>> identifiers,
        std::optional<std::vector<std::int64_t>> priorities,
        std::optional<std::vector<std::int64_t>> dataProtectionClasses);
    void resourceAvailabilityChangedForIdentifiers(const std::optional<std::vector<std::string>>& identifiers,
                                                   std::int64_t priority, std::uint32_t dataProtectionClass);
    // No classes stands for 1, 0 and 2; an empty list does nothing.
    void handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClasses(
        const std::optional<std::vector<std::int64_t>>& dataProtectionClasses);
    // Offers again, at priorities 200 and 100, the stored local messages of every account that has
    // unsent ones, those that bypass the budget included (no change of availability offers them).
    void resumeUnsentLocalMessagesAfterStop();
    // One step of an account walk: the first account of the list, then the rest.
    void processLocalMessagesWithAccountUUIDs(std::shared_ptr<std::vector<std::string>> accountUUIDs,
                                              std::int64_t priority, std::uint32_t dataProtectionClass,
                                              bool includingBudgetBypass = false);

    // ----- non-urgent internet sends (main queue) --------------------------------------------------
    // Sends stored non-urgent messages over the internet when the push connection, the budget and
    // the die roll allow.
    void processOutgoingNonUrgentInternetMessages();
    void updateNonUrgentInternetSendTimer();
    bool hasNonUrgentInternetSendingBudget();
    static std::int32_t currentSecondsIntoDay();
    double nonUrgentInternetSendProbabilityForCurrentWindow();
    bool rollDieForNonUrgentInternetSend();
    // Items of one key run one after another in the order added; each ends when it calls its done
    // callback or when its time-out passes.
    void enqueueBlock(std::function<void(std::function<void()> done)> block, double timeout,
                      const std::string& key);
    std::int32_t nonUrgentInternetLastAttempt() const { return m_nonUrgentInternetLastAttempt; }

  private:
    void cleanupOutgoingMessages();
    void cleanupOutgoingQWSMessages();
    void cleanupOutgoingExpiredMessages();
    // The failure of a stored message on `topic`'s clients (with `reason` in the error when given),
    // then its deletion from every store. On the queue the caller is on.
    void broadcastFailureAndDelete(const SVXDOutgoingMessage& message, const std::string& topic,
                                   const std::string& contextTopic, std::int64_t responseCode,
                                   const std::optional<std::string>& reason,
                                   const std::optional<platform::qlm::MessageContext>& request);
    // Resends the stored urgent messages of the local accounts (for the active paired device) or of
    // the internet accounts; each last result is told to the topic's clients and deletes it.
    void processStoredOutgoingUrgentMessagesProcessLocalAccounts(bool processLocalAccounts);
    void urgentReplayCompleted(const std::string& topic, const SVXDOutgoingMessage& message,
                               const SVXSendParameters& parameters, std::int64_t responseCode,
                               const std::optional<platform::Error>& error, bool lastCall);
    void nonUrgentInternetSendTimerFired();
    // The store's answer for a message the pipeline stored.
    struct StoredSend;
    void handleStoreAnswer(const std::shared_ptr<StoredSend>& send, const std::string& guid, bool stored,
                           bool sendNow);
    void sendNonUrgentInternetMessage(const std::shared_ptr<StoredSend>& send, const std::string& guid);
    // `then` (when set) runs on the main queue once the delete has reached the store: news of a
    // finished send that a kill right after could otherwise make untrue.
    void deleteOutgoingMessage(std::uint32_t dataProtectionClass, const std::optional<std::string>& guid,
                               const std::optional<std::string>& alternateGUID,
                               std::function<void()> then = {});
    std::shared_ptr<SVXDMessageStore> storeForClass(std::uint32_t dataProtectionClass);
    static void logContainedException(const std::exception_ptr& exception);
    // Whether the local link has room (no local delivery controller: none).
    bool hasSpace(std::int64_t priority, std::uint32_t dataProtectionClass) const;
    // Removes `destination` when it is a file that a send under `storedGUID` left behind without a
    // stored message (nothing for an empty GUID).
    void removeFileOfSendNeverStored(const std::filesystem::path& destination, const std::string& storedGUID);
    // Moves the attached file into the message's resource directory, files/<storedGUID>, which the
    // store removes with the message; false after responding. `storedGUID`: the GUID the message
    // is stored under (empty: the store makes one, and the file is refused).
    bool persistResourceFile(SVXSendParameters& parameters, const ResponseBlock& response,
                             const platform::qlm::PeerIdentity& requester, const std::string& listenerID,
                             const std::string& storedGUID);
    // Seals the payload for the paired device; false after responding.
    bool encryptForPairedDevice(SVXSendParameters& parameters, const std::string& serviceName,
                                const ResponseBlock& response);

    SVXDaemonPriorityQueueController& m_priorityQueues;
    SVXDMessageStoreMap& m_messageStores;
    // --- incoming local messages ---
    // The local road and the replay of stored incoming messages, over this handler's queues and
    // stores.
    const std::unique_ptr<SVXDaemonIncomingLocalMessages> m_incomingLocalMessages =
        std::make_unique<SVXDaemonIncomingLocalMessages>(
            SVXDaemonIncomingLocalMessages::sharedCollaborators(m_priorityQueues, m_messageStores));
    const std::unique_ptr<SVXDaemonStoredIncomingReplay> m_storedIncomingReplay =
        std::make_unique<SVXDaemonStoredIncomingReplay>(
            SVXDaemonStoredIncomingReplay::collaboratorsFor(*m_incomingLocalMessages));
    // --- end incoming local messages ---
    const Collaborators m_collaborators;
    // Main queue only.
    std::shared_ptr<platform::Timer> m_nonUrgentInternetSendTimer;
    std::int32_t m_nonUrgentInternetLastAttempt = 0;
    std::unique_ptr<platform::MultiQueue> m_incomingMessageMultiQueue;
};

inline constexpr auto kSVXDaemonMessageHandlerHooks = std::tuple{
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, pairedDeviceUniqueID),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, accountWithUniqueID),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, accountsOnService),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, newSendMessageContext),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, allServices),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, serviceWithPushTopic),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, hasSpaceForMessages),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, localSetupInProgress),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, checkAvailability),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, sendMessageWithSendParameters),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, sendStoredMessage),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, pushIsConnected),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, bagObjectForKey),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, random32),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, noteOutgoingMessage),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, areDataProtectionKeysAvailable),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, encryptLocalDeliveryPayload),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, updateRequestingClient),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, willSendToRequestingClient),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, updateLaunchOnDemandClients),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, accountsWithType),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, sendMessageOnAccount),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, threadSafeServiceWithAccountUniqueID),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, allowedTrafficClasses),
    SVX_NAMED_FIELD(SVXDaemonMessageHandler::Collaborators, daemonPreference),
};
static_assert(
    platform::aggregateFieldCount<SVXDaemonMessageHandler::Collaborators> ==
        std::tuple_size_v<decltype(kSVXDaemonMessageHandlerHooks)>,
    "every member of SVXDaemonMessageHandler::Collaborators belongs in kSVXDaemonMessageHandlerHooks");

template <class Visitor>
void SVXDaemonMessageHandler::Collaborators::forEachHook(const Collaborators& collaborators,
                                                         Visitor&& visit) {
    platform::visitNamedFields(collaborators, kSVXDaemonMessageHandlerHooks, visit);
}

}  // namespace svx
