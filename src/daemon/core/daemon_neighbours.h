// What the daemon object asks of the subsystems around it (accounts, registration, identities,
// delivery, message handling, pairing, the local link, sessions). Those subsystems build on the
// core, so the core reaches them only through this interface; the program supplies the
// implementation that calls their shared instances, and tests supply a fake.
//
// Every operation is called on the main queue, except cleanupOutgoingMessageDatabase (on the sync
// priority queue) and the identity-query completion block (wherever the identity-status query
// controller delivers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"
// --- housekeeping ---
#include "platform/qlm_local_object.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"
// --- end housekeeping ---

namespace svx {

class SVXDaemon;
// --- query ---
class SVXDService;
// --- end query ---

class SVXDaemonNeighbours {
  public:
    // statusUpdates maps each URI to its status number (0 unknown, 1 valid, 2 invalid).
    using IDQueryCompletionBlock = std::function<void(
        const platform::Value& statusUpdates, const std::string& fromURI, const std::string& service,
        bool success, const std::optional<platform::Error>& error)>;

    virtual ~SVXDaemonNeighbours() = default;

    // Plugs in the handlers of the request families that live outside the core; called once,
    // right after the daemon is created and before the main loop turns.
    virtual void installRequestHandlers(SVXDaemon& daemon) { (void)daemon; }

    // Writes out what controllers hold back to coalesce writes; the process ends right after.
    virtual void writePendingPreferences() {}

    // Bringing the controllers up: each creates the shared instance when it does not exist yet.
    virtual void bringUpRestrictions() = 0;
    virtual void bringUpLocalLinkController() = 0;
    virtual void bringUpRegistrationController() = 0;
    virtual void loadStoredAccounts() = 0;
    virtual void setUpDeviceHeartbeat() = 0;
    virtual void bringUpPairingManager() = 0;
    virtual void bringUpEncryptionController() = 0;
    virtual void bringUpSessionController() = 0;
    virtual void bringUpCurrentDevice() = 0;
    virtual void bringUpMessageStoreMigrator() = 0;
    // Starts opening the message stores' databases on their own workers, without waiting, so
    // that the files are ready by the time the migrator and the stored messages need them.
    // `whenPrepared` runs once, on any thread, when every store has opened (or failed to open)
    // its file; by default at once.
    virtual void prepareMessageStores(std::function<void()> whenPrepared) { whenPrepared(); }
    // Starts reading or making the device's unique ID on a worker, without waiting: on a fresh
    // root making it syncs the credential store's new key and database, tens of milliseconds the
    // rest of start-up need not wait for. Whoever asks for the device first (bringUpCurrentDevice,
    // a grant's setup information) waits until the ID is stored. By default nothing.
    virtual void prepareCurrentDevice() {}
    // The accounts are loaded: the restrictions switch off the accounts of restricted services
    // (their first evaluation came before the load, when there were no accounts to act on).
    virtual void updateAccountActivation() {}

    // Makes the daemon the local delivery controller's delegate; the daemon is held weakly.
    virtual void makeDaemonLocalDeliveryDelegate(const std::shared_ptr<SVXDaemon>& daemon) = 0;
    // The identity-status query controller's completion blocks.
    virtual void addIDQueryCompletionBlock(IDQueryCompletionBlock block,
                                           const std::string& uniqueIdentifier) = 0;
    virtual void removeIDQueryCompletionBlock(const std::string& uniqueIdentifier) = 0;

    // State dumps of the information signal, besides the daemon's own and the traffic monitor's.
    virtual void logRegistrationCenterState() = 0;
    virtual void logPublicKeyStorageState() = 0;

    // The identity caches, cleared by the first user signal.
    virtual void clearPeerIDCache() = 0;
    virtual void clearPublicKeyCache() = 0;
    virtual void clearIDStatusCache() = 0;

    // The second user signal's share of reloading settings.
    virtual void reloadLocalLinkSettings() = 0;

    // The local delivery controller's admission policy (main queue).
    virtual void admissionPolicyChangedForTopic(const std::optional<std::string>& topic, bool allowed) = 0;

    // Message handling.
    virtual void cleanupOutgoingMessageDatabase() = 0;
    virtual void processStoredMessagesIncludingClassD(bool includingClassD) = 0;
    virtual void processOutgoingNonUrgentInternetMessages() = 0;
    virtual void resourceAvailabilityChangedForIdentifiers(
        const std::optional<std::vector<std::string>>& identifiers,
        const std::optional<std::vector<std::int64_t>>& priorities,
        const std::optional<std::vector<std::int64_t>>& dataProtectionClasses) = 0;
    // One push message on `topic` from `fromID` for the remote incoming road (nothing by default).
    virtual void processIncomingRemoteMessage(const platform::Value::Dict& message, const std::string& topic,
                                              const std::string& fromID) {
        (void)message, (void)topic, (void)fromID;
    }
    // The push server's notices that it holds stored messages for `topic`, or none (nothing by
    // default).
    virtual void receivedOfflineMessagePendingForTopic(const std::string& topic) { (void)topic; }
    virtual void receivedNoStorageResponseForTopic(const std::string& topic) { (void)topic; }

    // What the client listener table asks. The bodies here do nothing, so that a test's fake
    // overrides only what it watches.
    // The device's own identifier; none when it has none.
    virtual std::optional<std::string> currentDeviceIdentifier() { return std::nullopt; }
    // The unique ID of the active paired device; none when no device is paired and active.
    virtual std::optional<std::string> activePairedDeviceUniqueID() { return std::nullopt; }
    // Whether this device is paired: the active paired device is fully known.
    virtual bool isPaired() { return false; }
    // The unique ID of the paired device with that identifier (its link UUID); none when there is
    // no such device or it has none.
    virtual std::optional<std::string> uniqueIDForPairedDeviceWithLinkUUID(const std::string& linkUUID) {
        (void)linkUUID;
        return std::nullopt;
    }
    // A client went away: its real-time sessions end and its sockets over the local link close.
    virtual void cleanupSessionsForClient(const std::string& listenerID) { (void)listenerID; }
    virtual void cleanupSocketsForClient(const std::string& listenerID) { (void)listenerID; }
    // A client holding the proximity entitlement went away.
    virtual void proximityClientInstancesRemoved() {}

    // What the push topics ask of the accounts and the local link (no accounts, no topics, by
    // default). Whether the service has at least one registered account.
    virtual bool hasRegisteredAccountsOnService(const std::string& serviceIdentifier) {
        (void)serviceIdentifier;
        return false;
    }
    // The service identifiers of the local accounts (those the paired device set up for us).
    virtual std::set<std::string> localAccountServiceIdentifiers() { return {}; }
    // The topics whose messages from the paired device the local delivery controller accepts.
    virtual void setLocalDeliveryTopics(const std::set<std::string>& topics) { (void)topics; }

    // A service's accounts as a client's setup information shows them, in registry order: each
    // account's setup info, the unique IDs of the enabled ones, and the dependent registrations
    // by account unique ID (only accounts that have some).
    struct ServiceAccountsInfo {
        platform::Value::Array setupInfos;
        platform::Value::Array enabledUniqueIDs;
        platform::Value::Dict dependentDevices;
    };
    virtual ServiceAccountsInfo accountsInfoForService(const std::string& serviceIdentifier) {
        (void)serviceIdentifier;
        return {};
    }

    // --- housekeeping ---
    // Client sockets to a paired device over the local link, and the socket a client hands to a
    // real-time session. The bodies here stand for a device without a local link: an open fails
    // (kSVXDaemonNeighboursNoLocalLinkErrorDomain), a close counts nothing, a session socket is
    // dropped.

    // Runs on `queue` once the socket is open or could not be opened: the descriptor (owned by the
    // receiver; invalid on failure) and the error (none on success).
    using OpenSocketCompletion =
        std::function<void(platform::qlm::UniqueFd socket, const std::optional<platform::Error>& error)>;
    // Runs on `queue` with the closed socket's traffic, in this order.
    using CloseSocketCompletion =
        std::function<void(std::uint64_t packetsSent, std::uint64_t bytesSent, std::uint64_t packetsReceived,
                           std::uint64_t bytesReceived)>;
    static constexpr const char* kSVXDaemonNeighboursNoLocalLinkErrorDomain =
        "SVXDaemonNoLocalLinkErrorDomain";

    // `options` names the device under the local-link controller's device key; the rest is the
    // client's, passed on unchanged.
    virtual void openSocketWithOptions(const platform::Value::Dict& options, platform::Queue& queue,
                                       OpenSocketCompletion completion) {
        (void)options;
        queue.async([completion = std::move(completion)]() mutable {
            completion(platform::qlm::UniqueFd(),
                       platform::Error::withDescription(kSVXDaemonNeighboursNoLocalLinkErrorDomain, 1,
                                                        "There is no local link"));
        });
    }
    virtual void closeSocketWithOptions(const platform::Value::Dict& options, platform::Queue& queue,
                                        CloseSocketCompletion completion) {
        (void)options;
        queue.async([completion = std::move(completion)] { completion(0, 0, 0, 0); });
    }

    // The session with `sessionID` starts relaying between the client's socket and its connection,
    // when it exists and the caller (its local object) holds the session entitlement for the
    // session's account. Only a session that takes the socket gets a duplicate of `socket`.
    virtual void startListeningOnClientSocketForSession(
        SVXDaemon& daemon, const std::string& sessionID,
        const std::shared_ptr<platform::qlm::LocalObject>& caller,
        const std::shared_ptr<const platform::qlm::UniqueFd>& socket, bool isRawSocket) {
        (void)daemon, (void)sessionID, (void)caller, (void)socket, (void)isRawSocket;
    }

    // The statistics of the local delivery controller and of the local link; each is none when its
    // source has none.
    struct LocalDeliveryStatistics {
        std::optional<platform::Value> syncMessagesStats;
        std::optional<platform::Value> defaultMessagesStats;
        std::optional<platform::Value> urgentMessagesStats;
        std::optional<platform::Value> sendingMessageStats;
        std::optional<platform::Value> queuedIncomingMessages;
        std::optional<platform::Value> linkStats;
    };
    virtual LocalDeliveryStatistics localDeliveryStatistics() { return {}; }
    // --- end housekeeping ---

    // --- query ---
    // What the identity-status query service asks of the accounts and of the identity-status
    // controller. The bodies here stand for a daemon without accounts and with an empty cache.

    // One account of a service, with what the query service needs to pick it and to query for it.
    struct IDQueryAccount {
        std::string uniqueID;
        std::int64_t accountType = 0;  // 2: local account
        bool isRegistered = false;
        bool isEnabled = false;
        bool isUsableForSending = false;
        // The account's own URI: what the sentinel self alias stands for as a sender address
        // (none when the account has none).
        std::function<std::optional<std::string>()> selfFromURI;
        // The sentinel self alias as a destination becomes the account's Vqd handle (none when it
        // has none); any other URI is returned unchanged.
        std::function<std::optional<std::string>(const std::string& uri)> uriResolvingSelfAlias;
        // The registration certificate to send from `fromURI` (empty when there is none).
        std::function<platform::Value::Data(const std::string& fromURI)> certForFromURI;
    };
    // The service's accounts, in registry order.
    virtual std::vector<IDQueryAccount> accountsForIDQueryOnService(
        const std::shared_ptr<SVXDService>& service) {
        (void)service;
        return {};
    }

    // {serviceName: {URI: status number}} of the cache, or none for an empty name.
    virtual std::optional<platform::Value::Dict> currentIDStatusCacheForService(
        const std::string& serviceName) {
        if (serviceName.empty()) {
            return std::nullopt;
        }
        return platform::Value::Dict{{serviceName, platform::Value(platform::Value::Dict{})}};
    }
    // The cached status of one ID (0 unknown, 1 valid, 2 invalid); never asks the server.
    virtual std::uint32_t cachedIDStatusForID(const std::string& id, const std::string& fromURI,
                                              const std::string& serviceName) {
        (void)id, (void)fromURI, (void)serviceName;
        return 0;
    }
    virtual void setCachedIDStatus(std::uint32_t status, const std::string& id, const std::string& fromURI,
                                   const std::string& serviceName) {
        (void)status, (void)id, (void)fromURI, (void)serviceName;
    }
    // statusUpdates maps each service name to a map from URI to status number. Called at most
    // once per request, on whatever queue the controller answers.
    using IDStatusRequestCompletion = IDQueryCompletionBlock;
    virtual void requestIDStatusForIDs(const std::vector<std::string>& ids,
                                       const platform::Value::Data& fromIdentity, const std::string& fromURI,
                                       const std::string& serviceName, bool lightQuery, bool allowQuery,
                                       IDStatusRequestCompletion completion) {
        (void)ids, (void)fromIdentity, (void)lightQuery, (void)allowQuery;
        if (completion) {
            completion(platform::Value(platform::Value::Dict{}), fromURI, serviceName, true, std::nullopt);
        }
    }
    // --- end query ---

    // --- system events ---
    // What the unlock hooks ask of the accounts, the message stores and the message handling. The
    // bodies here stand for a daemon without accounts and with nothing stored.

    // One account as the deferred device update tells its clients of it.
    struct AccountDevices {
        std::string uniqueID;
        // The push topic of the account's service.
        std::string pushTopic;
        // The account's dependent registrations (its other devices).
        platform::Value::Array dependentRegistrations;
    };
    // The unique IDs of the enabled accounts.
    virtual std::set<std::string> enabledAccountUniqueIDs() { return {}; }
    // The account with that unique ID followed by its ad-hoc accounts; none when no account has it.
    virtual std::optional<std::vector<AccountDevices>> accountAndAdHocAccountsWithUniqueID(
        const std::string& uniqueID) {
        (void)uniqueID;
        return std::nullopt;
    }
    // Replays the stored incoming local and remote messages to the clients.
    virtual void processStoredIncomingMessages() {}
    // The IDs of received messages clients took in earlier runs of the daemon, each with whether
    // it came over the local link; asked once, before the first incoming message is checked.
    // Any thread. None by default.
    virtual std::vector<std::pair<std::string, bool>> incomingMessageIDsTakenEarlier() { return {}; }
    // Bring the class A and the class C message stores up to the current layout.
    virtual void migrateMessageStoreClassA() {}
    virtual void migrateMessageStoreClassC() {}
    // --- end system events ---
};

}  // namespace svx
