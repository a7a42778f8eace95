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
    void bringUpRestrictions() override;
    void bringUpLocalLinkController() override;
    void bringUpRegistrationController() override;
    void loadStoredAccounts() override;
    void setUpDeviceHeartbeat() override;
    void bringUpPairingManager() override;
    void bringUpEncryptionController() override;
    void bringUpSessionController() override;
    void bringUpCurrentDevice() override;
    void bringUpMessageStoreMigrator() override;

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
    void cleanupSessionsForClient(const std::string& listenerID) override;
    void cleanupSocketsForClient(const std::string& listenerID) override;
    void proximityClientInstancesRemoved() override;

    bool hasRegisteredAccountsOnService(const std::string& serviceIdentifier) override;
    std::set<std::string> localAccountServiceIdentifiers() override;
    void setLocalDeliveryTopics(const std::set<std::string>& topics) override;
    ServiceAccountsInfo accountsInfoForService(const std::string& serviceIdentifier) override;

  private:
    // The controller holds its delegate weakly: this keeps it.
    std::shared_ptr<SVXDaemonLocalDeliveryDelegate> m_localDeliveryDelegate;
};

}  // namespace svx
