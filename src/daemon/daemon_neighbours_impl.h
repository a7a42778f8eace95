// The program's answer to what the daemon object asks of the subsystems around it: each operation
// calls the shared instance of the subsystem's class.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "daemon/core/daemon_neighbours.h"

namespace svx {

class SVXDaemonLocalDeliveryDelegate;

class SVXDaemonNeighboursImpl final : public SVXDaemonNeighbours {
  public:
    // Also gives the shared service registry its pairing facts (the shared pairing manager's),
    // which it needs when the daemon first asks for it.
    SVXDaemonNeighboursImpl();
    ~SVXDaemonNeighboursImpl() override;

    void installRequestHandlers(SVXDaemon& daemon) override;
    void writePendingPreferences() override;
    void bringUpRestrictions() override;
    void bringUpLocalLinkController() override;
    void bringUpRegistrationController() override;
    void loadStoredAccounts() override;
    void setUpDeviceHeartbeat() override;
    void bringUpPairingManager() override;
    void bringUpEncryptionController() override;
    void bringUpSessionController() override;
    void bringUpCurrentDevice() override;
    void prepareCurrentDevice() override;
    void bringUpMessageStoreMigrator() override;
    void prepareMessageStores(std::function<void()> whenPrepared) override;
    void updateAccountActivation() override;

    void makeDaemonLocalDeliveryDelegate(const std::shared_ptr<SVXDaemon>& daemon) override;
    void addIDQueryCompletionBlock(IDQueryCompletionBlock block,
                                   const std::string& uniqueIdentifier) override;
    void removeIDQueryCompletionBlock(const std::string& uniqueIdentifier) override;

    void logRegistrationCenterState() override;
    void logPublicKeyStorageState() override;

    void clearPeerIDCache() override;
    void clearPublicKeyCache() override;
    void clearIDStatusCache() override;

    void reloadLocalLinkSettings() override;
    void admissionPolicyChangedForTopic(const std::optional<std::string>& topic, bool allowed) override;

    void cleanupOutgoingMessageDatabase() override;
    void processStoredMessagesIncludingClassD(bool includingClassD) override;
    void processOutgoingNonUrgentInternetMessages() override;
    void resourceAvailabilityChangedForIdentifiers(
        const std::optional<std::vector<std::string>>& identifiers,
        const std::optional<std::vector<std::int64_t>>& priorities,
        const std::optional<std::vector<std::int64_t>>& dataProtectionClasses) override;

    std::optional<std::string> currentDeviceIdentifier() override;
    std::optional<std::string> activePairedDeviceUniqueID() override;
    bool isPaired() override;
    std::optional<std::string> uniqueIDForPairedDeviceWithLinkUUID(const std::string& linkUUID) override;
    void cleanupSessionsForClient(const std::string& listenerID) override;
    void cleanupSocketsForClient(const std::string& listenerID) override;
    void proximityClientInstancesRemoved() override;

    bool hasRegisteredAccountsOnService(const std::string& serviceIdentifier) override;
    std::set<std::string> localAccountServiceIdentifiers() override;
    void setLocalDeliveryTopics(const std::set<std::string>& topics) override;
    ServiceAccountsInfo accountsInfoForService(const std::string& serviceIdentifier) override;

    // --- housekeeping ---
    void openSocketWithOptions(const platform::Value::Dict& options, platform::Queue& queue,
                               OpenSocketCompletion completion) override;
    void closeSocketWithOptions(const platform::Value::Dict& options, platform::Queue& queue,
                                CloseSocketCompletion completion) override;
    void startListeningOnClientSocketForSession(SVXDaemon& daemon, const std::string& sessionID,
                                                const std::shared_ptr<platform::qlm::LocalObject>& caller,
                                                const std::shared_ptr<const platform::qlm::UniqueFd>& socket,
                                                bool isRawSocket) override;
    LocalDeliveryStatistics localDeliveryStatistics() override;
    // --- end housekeeping ---

    // --- query ---
    std::vector<IDQueryAccount> accountsForIDQueryOnService(
        const std::shared_ptr<SVXDService>& service) override;
    std::optional<platform::Value::Dict> currentIDStatusCacheForService(
        const std::string& serviceName) override;
    std::uint32_t cachedIDStatusForID(const std::string& id, const std::string& fromURI,
                                      const std::string& serviceName) override;
    void setCachedIDStatus(std::uint32_t status, const std::string& id, const std::string& fromURI,
                           const std::string& serviceName) override;
    void requestIDStatusForIDs(const std::vector<std::string>& ids, const platform::Value::Data& fromIdentity,
                               const std::string& fromURI, const std::string& serviceName, bool lightQuery,
                               bool allowQuery, IDStatusRequestCompletion completion) override;
    // --- end query ---

    // --- system events ---
    std::set<std::string> enabledAccountUniqueIDs() override;
    std::optional<std::vector<AccountDevices>> accountAndAdHocAccountsWithUniqueID(
        const std::string& uniqueID) override;
    void processStoredIncomingMessages() override;
    std::vector<std::pair<std::string, bool>> incomingMessageIDsTakenEarlier() override;
    void processIncomingRemoteMessage(const platform::Value::Dict& message, const std::string& topic,
                                      const std::string& fromID) override;
    void receivedOfflineMessagePendingForTopic(const std::string& topic) override;
    void receivedNoStorageResponseForTopic(const std::string& topic) override;
    void migrateMessageStoreClassA() override;
    void migrateMessageStoreClassC() override;
    // --- end system events ---

  private:
    // The controller holds its delegate weakly: this keeps it.
    std::shared_ptr<SVXDaemonLocalDeliveryDelegate> m_localDeliveryDelegate;
};

}  // namespace svx
