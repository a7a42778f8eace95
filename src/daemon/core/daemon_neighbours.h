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
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx {

class SVXDaemon;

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

    // What the client listener table asks. The bodies here do nothing, so that a test's fake
    // overrides only what it watches.
    // The device's own identifier; none when it has none.
    virtual std::optional<std::string> currentDeviceIdentifier() { return std::nullopt; }
    // The unique ID of the active paired device; none when no device is paired and active.
    virtual std::optional<std::string> activePairedDeviceUniqueID() { return std::nullopt; }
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
};

}  // namespace svx
