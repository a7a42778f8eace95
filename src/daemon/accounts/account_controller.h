// The account registry: the daemon's single owner of every account of every service. It keeps the
// accounts in order of addition, which of them are enabled (at most one per service and account
// type), indexes them by service and unique ID, stores them in each service's preference domain and
// tells the clients of the account's service about every change.
//
// Everything runs on the main queue, except threadSafeServiceWithAccountUniqueID(), which may be
// called from any thread: the map behind it is the only account data other threads read, and it is
// guarded by its own recursive lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/accounts/account_environment.h"
#include "daemon/accounts/account_types.h"
#include "daemon/core/service.h"
#include "platform/brimmond.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/queue.h"
#include "platform/system_monitor.h"
#include "platform/timer.h"
#include "platform/value.h"

namespace svx {

class SVXDAccount;

// The two values a service's preference domain holds for its accounts: unique ID -> account record,
// and the list of the unique IDs that are enabled, in registry order.
inline constexpr const char* kSVXServiceDefaultsAccounts = "Accounts";
inline constexpr const char* kSVXServiceDefaultsEnabledAccounts = "EnabledAccounts";

// Seconds between a change and the write it schedules; later changes push the write back.
inline constexpr double kSVXDAccountControllerSaveDelay = 5.0;
// The repair timer's interval (a week), and the delays of the repairs after construction (once
// the device has been unlocked since boot) and after the data migration.
inline constexpr double kSVXDAccountControllerRepairInterval = 604800.0;
inline constexpr double kSVXDAccountControllerFirstRepairDelay = 15.0;
inline constexpr double kSVXDAccountControllerPostMigrationDelay = 10.0;

// Posted system-wide (brimmond) when a device was paired or unpaired; its state is non-zero while
// a paired device exists.
inline constexpr const char* SVXPairingStateChangedNotification = "com.orvale.svx.pairing-state-changed";

// Where the registry tells the clients of a service about account changes. The daemon's sink sends
// the client callbacks through the service's topic broadcaster; tests record them.
class SVXDAccountControllerClients {
  public:
    virtual ~SVXDAccountControllerClients() = default;
    // accountAdded: / accountRemoved: with the account's setup information.
    virtual void accountAdded(const SVXDService& service, const platform::Value::Dict& setupInfo) = 0;
    virtual void accountRemoved(const SVXDService& service, const platform::Value::Dict& setupInfo) = 0;
    // accountEnabled:onService: / accountDisabled:onService:.
    virtual void accountEnabled(const SVXDService& service, const std::string& uniqueID) = 0;
    virtual void accountDisabled(const SVXDService& service, const std::string& uniqueID) = 0;
};

class SVXDAccountController {
  public:
    using AccountList = std::vector<std::shared_ptr<SVXDAccount>>;

    struct Collaborators {
        // The store of the services' preference domains; must outlive the registry. None: the
        // process's shared store, looked up on every use (a test may replace it).
        platform::Preferences* preferences = nullptr;
        // Every service, in the order load and write visit them.
        std::function<SVXDService::ServiceList()> allServices;
        // Told about every change; none: nobody is told.
        std::shared_ptr<SVXDAccountControllerClients> clients;
        // Whether the device supports registering the service type with the account type; empty:
        // every service is supported.
        std::function<bool(std::string_view serviceType, std::int64_t accountType)> systemSupportsService;
        // Answers what accounts ask of the device and the daemon; the registry answers the
        // questions about itself. Must be set.
        std::shared_ptr<SVXDAccountEnvironment> deviceEnvironment;
        // Where the service registry and the device post what the registry observes (services
        // removed or changed, restrictions and capabilities, the server bag); none: not observed.
        platform::NotificationCenter* notificationCenter = nullptr;
        // Where the pairing-state notice is registered; none: not registered.
        platform::Brimmond* brimmond = nullptr;
        // Says whether the device is still under its first lock; none: treated as locked, so no
        // early repair is made.
        platform::SystemMonitor* systemMonitor = nullptr;
        // Called after the accounts of removed services are gone: queues the outgoing-database
        // clean-up (the shared registry hands it to the sync priority queue) and returns.
        std::function<void()> queueOutgoingMessageDatabaseCleanup;
        // Deregisters the whole device and calls its argument once when that is over; empty:
        // nothing to deregister, done at once.
        std::function<void(std::function<void()> completion)> sendHardDeregister;
        // Ends the daemon (after a hard deregistration); empty: nothing happens.
        std::function<void()> shutdownDaemon;
    };

    explicit SVXDAccountController(Collaborators collaborators);
    // Stores the accounts at once (when loaded) and cuts the accounts' link to the registry.
    ~SVXDAccountController();
    SVXDAccountController(const SVXDAccountController&) = delete;
    SVXDAccountController& operator=(const SVXDAccountController&) = delete;

    // The daemon's registry, on the shared preferences, the service registry and the daemon's
    // broadcasters. Never destroyed.
    static SVXDAccountController& sharedInstance();
    // What the shared registry hands to the sync priority queue after removing the accounts of
    // removed services (the messaging side's clean-up). Set before the first sharedInstance().
    static void setCleanupOutgoingMessageDatabase(std::function<void()> cleanup);

    // The environment to give accounts made for this registry. It reaches the registry without
    // owning it, so accounts never keep the registry alive, and answers "none" once it is gone.
    std::shared_ptr<SVXDAccountEnvironment> accountEnvironment() const;

    // --- fields (each loads the stored accounts first) ---
    const AccountList& accounts();
    const std::map<std::string, std::vector<std::string>, std::less<>>& serviceToAccountsMap();
    const std::set<std::string, std::less<>>& enabledAccounts();

    // --- client-facing operations: refusals are logged and change nothing ---
    // Adds a primary account and sets up its ad-hoc accounts. An existing account of the same
    // service, type and login ID is replaced; a unique ID that already names another account is
    // refused.
    void addAccount(const std::shared_ptr<SVXDAccount>& account);
    // Removes a primary account and its ad-hoc accounts.
    void removeAccount(const std::shared_ptr<SVXDAccount>& account);
    void enableAccountWithUniqueID(std::string_view uniqueID);
    // Marks the account as disabled by its user, then disables it and its ad-hoc accounts.
    void disableAccountWithUniqueID(std::string_view uniqueID);
    // Disables without the user mark: the daemon itself disables (repair does).
    void disablePrimaryAccountWithUniqueID(std::string_view uniqueID);

    // --- repair triggers and the pairing state ---
    // True from construction until the post-migration continuation has run.
    bool waitingForMigration() const { return m_waitingForMigration; }
    // The pairing-state notice's state, as last read or delivered (0: no paired device).
    std::uint64_t hasPairedDeviceState() const { return m_hasPairedDeviceState; }
    // How often a repair pass was started (by the timer, after construction, after migration).
    std::size_t repairTimerHitCount() const { return m_repairTimerHits; }
    // The queue that device-property work runs on.
    platform::Queue& selvaneQueue() { return *m_selvaneQueue; }

    // --- storage ---
    // Loads the stored accounts of every service, once per process: later calls return at once.
    void loadStoredAccounts();
    // Deregisters every registration of the device, then shuts the daemon down. No account is
    // removed or disabled here.
    void hardDeregister();
    // True until the stored accounts are loaded and enabled.
    bool isLoading() const { return !m_accountsLoaded || m_isLoading; }
    bool accountsLoaded() const { return m_accountsLoaded; }
    // Writes every service's accounts kSVXDAccountControllerSaveDelay seconds from now, on the
    // main queue; a write still pending is replaced, so a burst of changes is one write.
    void delayedSaveSettings();
    // Writes every service's accounts now (nothing while loading).
    void storeAccounts();
    // Writes now what a delayedSaveSettings() still holds back, if anything (the process is
    // about to end).
    void storePendingAccounts();
    // Removes the accounts of the services named under "RemovedServices" in a services-removed
    // notification's user info, then queues the outgoing-database clean-up.
    void servicesRemoved(const platform::Value::Dict& userInfo);

    // The accounts whose service is that very service object, in order; enabled or not.
    AccountList accountsOnService(const std::shared_ptr<SVXDService>& service);
    // Those of them that are registered; none for a service of ad-hoc type 5.
    AccountList registeredAccountsOnService(const std::shared_ptr<SVXDService>& service);
    // The same by service identifier (letter case ignored), for callers that hold only the name.
    AccountList registeredAccountsOnService(std::string_view serviceIdentifier);
    // Unique IDs of the accounts whose service has that ad-hoc type (0: the primary services).
    std::vector<std::string> accountsOfAdHocType(std::uint32_t adHocServiceType);

    // --- lookups (none changes the registry but existingAccountOnService) ---
    std::shared_ptr<SVXDAccount> accountWithUniqueID(std::string_view uniqueID) const;
    bool isEnabledAccount(std::string_view uniqueID) const;
    AccountList accountsWithType(std::int64_t type);
    std::vector<std::string> accountUniqueIDsWithType(std::int64_t type);
    // The first enabled account of the service that has the type / matches the login ID (both
    // empty, or equal ignoring case) / has the alias URI.
    std::shared_ptr<SVXDAccount> accountOnServiceWithType(const std::shared_ptr<SVXDService>& service,
                                                          std::int64_t type);
    std::shared_ptr<SVXDAccount> accountOnServiceWithLoginID(const std::shared_ptr<SVXDService>& service,
                                                             std::optional<std::string_view> loginID);
    std::shared_ptr<SVXDAccount> accountOnServiceWithAliasURI(const std::shared_ptr<SVXDService>& service,
                                                              std::string_view aliasURI);
    // Every account of the service with that type, enabled or not; nullopt for no service.
    std::optional<AccountList> accountsOnServiceWithType(const std::shared_ptr<SVXDService>& service,
                                                         std::int64_t type);
    // The first enabled account whose service identifier equals `serviceName` ignoring case and
    // that has the alias / the same e-mail login / matches the my-ID ("P:" login, "D:" authorization
    // ID). None for an empty service name.
    std::shared_ptr<SVXDAccount> accountWithServiceNameAliasURI(std::string_view serviceName,
                                                                std::string_view aliasURI);
    std::shared_ptr<SVXDAccount> accountWithServiceNameLoginID(std::string_view serviceName,
                                                               std::string_view loginID);
    std::shared_ptr<SVXDAccount> accountWithServiceNameMyID(std::string_view serviceName,
                                                            std::string_view myID);
    // A primary account is its own primary; an ad-hoc account's is the account it rides on.
    std::shared_ptr<SVXDAccount> primaryAccountForAdHocAccount(const std::shared_ptr<SVXDAccount>& account);
    // The ad-hoc accounts that ride on `primary`, in registry order.
    AccountList adHocAccountsForPrimaryAccount(const SVXDAccount& primary) const;
    // The kept account of the service and type that the login ID names; removes surplus and
    // mismatched accounts of that service and type while it looks.
    std::shared_ptr<SVXDAccount> existingAccountOnService(const std::shared_ptr<SVXDService>& service,
                                                          std::int64_t type,
                                                          std::optional<std::string_view> loginID);
    // Any thread.
    std::shared_ptr<SVXDService> threadSafeServiceWithAccountUniqueID(std::string_view uniqueID) const;

  private:
    class Environment;

    // Construction steps after the tables exist.
    void registerAsListeners();
    void unregisterAsListeners();
    void addAsConnectivityDelegate();
    void removeAsConnectivityDelegate();
    void registerObservers();
    void scheduleRepairTimers();
    void registerForPairingStateNotification();
    // A restriction, capability or managed preference changed.
    void serviceRestrictionsChanged();
    // The service registry's services changed.
    void servicesChanged();
    void pairedDeviceStateUpdated();
    // Starts a repair pass.
    void repairTimerHit();
    // The set-up that follows the load and each addition, of the accounts derived from others.
    void importLegacyAccounts();
    void cleanupLegacyLocalAccounts();
    void setupPhoneNumberAccounts();
    void setupLinkedAccounts();
    void setupAdHocAccounts();
    void setupForLocalIfNecessary();
    void setupAdHocAccountsForPrimaryAccount(const std::shared_ptr<SVXDAccount>& account);
    void updateDeviceIDMap();
    void loadDeviceProperties();
    // What nothing schedules on this device: the phone-number repair timer.
    void setupPhoneNumberRepairTimer() {}

    void addPrimaryAccount(const std::shared_ptr<SVXDAccount>& account);
    void removePrimaryAccount(const std::shared_ptr<SVXDAccount>& account);
    void enablePrimaryAccountWithUniqueID(std::string_view uniqueID);
    void disablePrimaryAccountWithUniqueID(std::string_view uniqueID, bool userAction);
    void addSingleAccount(const std::shared_ptr<SVXDAccount>& account);
    void removeSingleAccount(const std::shared_ptr<SVXDAccount>& account);
    void enableSingleAccountWithUniqueID(std::string_view uniqueID);
    void disableSingleAccountWithUniqueID(std::string_view uniqueID);
    void addAccountToService(const std::string& uniqueID, const std::string& serviceIdentifier);
    void removeAccountFromService(const std::string& uniqueID, const std::string& serviceIdentifier);
    // Puts the account into the tables, without saving or telling anyone.
    void insertAccount(const std::shared_ptr<SVXDAccount>& account);
    // True when it loaded at least one account.
    bool loadDomain(const std::shared_ptr<SVXDService>& service, const std::string& domain, bool isLegacy,
                    std::set<std::string>& toEnable);
    std::string environmentDescription() const;
    platform::Preferences& preferences() const;
    static bool equalsIgnoringCase(std::string_view a, std::string_view b);

    Collaborators m_collaborators;
    std::shared_ptr<Environment> m_environment;

    AccountList m_accounts;
    std::map<std::string, std::vector<std::string>, std::less<>> m_serviceToAccountsMap;
    std::map<std::string, std::shared_ptr<SVXDAccount>, std::less<>> m_accountIDMap;
    std::set<std::string, std::less<>> m_enabledAccounts;
    std::map<std::string, std::shared_ptr<SVXDService>, std::less<>> m_threadSafeAccountUUIDToServiceIDMap;
    mutable std::recursive_mutex m_accountUUIDToServiceIDMapLock;

    bool m_accountsLoaded = false;
    bool m_isLoading = false;
    std::shared_ptr<platform::Timer> m_saveTimer;
    std::vector<platform::ObserverToken> m_observers;

    // Delayed continuations on the main queue hold this weakly: it dies with the registry.
    std::shared_ptr<SVXDAccountController*> m_alive;
    bool m_waitingForMigration = true;
    bool m_fetchedRemoteYrxAccountInfo = false;
    std::shared_ptr<platform::Timer> m_accountCheckTimer;
    std::size_t m_repairTimerHits = 0;
    std::optional<int> m_hasPairedDeviceToken;
    std::uint64_t m_hasPairedDeviceState = 0;
    std::shared_ptr<platform::Queue> m_selvaneQueue;
};

}  // namespace svx
