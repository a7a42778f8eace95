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
#include <tuple>
#include <vector>

#include "daemon/accounts/account_environment.h"
#include "daemon/accounts/account_types.h"
#include "daemon/core/service.h"
#include "platform/aggregate_fields.h"
#include "platform/brimmond.h"
#include "platform/device_properties.h"
// --- repair ---
#include "platform/account_store.h"
// --- end repair ---
#include "platform/notification_center.h"
// --- cloud ---
#include "platform/password_manager.h"
// --- end cloud ---
#include "platform/preferences.h"
// --- derived ---
#include "platform/remote_credential.h"
// --- end derived ---
#include "platform/queue.h"
#include "platform/system_monitor.h"
#include "platform/timer.h"
#include "platform/value.h"

namespace svx {

class SVXDAccount;
// --- devices ---
class SVXUTunDeliveryController;
// --- end devices ---
// --- repair ---
class SVXOrvaleRegistration;
class SVXOrvaleRegistrationController;
// --- end repair ---

// The two values a service's preference domain holds for its accounts: unique ID -> account record,
// and the list of the unique IDs that are enabled, in registry order.
inline constexpr const char* kSVXServiceDefaultsAccounts = "Accounts";
inline constexpr const char* kSVXServiceDefaultsEnabledAccounts = "EnabledAccounts";

// The daemon's own preference domain: the one-time flags of migrations and repairs (absent reads
// as false).
inline constexpr const char* kSVXDaemonAppPreferencesDomain = "com.orvale.svx.daemon";

// Seconds between a change and the write it schedules; later changes push the write back.
inline constexpr double kSVXDAccountControllerSaveDelay = 5.0;
// The repair timer's interval (a week), and the delays of the repairs after construction (once
// the device has been unlocked since boot) and after the data migration.
inline constexpr double kSVXDAccountControllerRepairInterval = 604800.0;
inline constexpr double kSVXDAccountControllerFirstRepairDelay = 15.0;
inline constexpr double kSVXDAccountControllerPostMigrationDelay = 10.0;

// Posted system-wide (brimmond) when a device was paired or unpaired; its state is non-zero while
// a paired device exists.
using platform::SVXPairingStateChangedNotification;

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
        // --- devices ---
        // Where the registry hears of the paired devices' connectivity; none: it does not.
        SVXUTunDeliveryController* deliveryController = nullptr;
        // Sets the bits of `property` to `state` for a device on the device-state notifier;
        // empty: the change is only logged.
        std::function<void(std::uint64_t state, std::uint64_t property, const std::string& deviceUniqueID)>
            setDeviceState{};
        // Starts an identity query for `uris` from `fromURI` with `identity` (the account's
        // certificate) on `service`, not for sending and not a refresh; empty: none is started.
        std::function<void(const std::vector<std::string>& uris, const platform::Value::Data& identity,
                           const std::string& fromURI, const std::string& service)>
            startIdentityQuery{};
        // --- end devices ---
        // --- legacyprops ---
        // The local delivery controller's peers learn the devices' link UUIDs: all at once at
        // start-up (device unique ID -> link UUID), then one device per change. Empty: nobody.
        std::function<void(const std::map<std::string, std::string>& uniqueIDToLinkUUID)>
            setDeviceUniqueIDToHzqUUID;
        std::function<void(const std::string& uniqueID, const std::string& linkUUID)>
            deviceWithUniqueIDUpdatedUUID;
        // Sends device:linkUUIDChanged: (device unique ID, link UUID or nothing) to the clients of
        // the push topic. Empty: nobody is told.
        std::function<void(const std::string& pushTopic, const std::string& uniqueID,
                           const std::optional<std::string>& linkUUID)>
            broadcastLinkUUIDChanged;
        // Asks the identity servers for the account's other devices (the device map's request).
        // Empty: no request is made.
        std::function<void(SVXDAccountController& registry, const std::shared_ptr<SVXDAccount>& account)>
            issueGetDependentRequestForAccount;
        // --- end legacyprops ---
        // --- repair ---
        // Whose successful registrations the registry hears of; none: the process's controller.
        SVXOrvaleRegistrationController* registrationController = nullptr;
        // Where the signed-in cloud account is read; none: the process's store.
        platform::AccountStore* accountStore = nullptr;
        // Deletes every credential-store item of the service name; empty: nothing is deleted.
        std::function<void(std::string_view service)> deleteCredentialItemsForService;
        // Whether the device supports registration at all; empty: it does.
        std::function<bool()> registrationSupported;
        // Sends the accounts to the paired device after registrations succeeded; empty: nothing
        // is sent.
        std::function<void()> synchronizeAccounts;
        // --- end repair ---
        // --- derived ---
        // Whether a device is paired or still pairing / paired (not only pairing). Empty: the
        // process's pairing manager.
        std::function<bool()> isCurrentDevicePairedOrPairing;
        std::function<bool()> isPaired;
        // Recomputes the daemon's push topics (the local topics follow the local accounts). Empty:
        // nothing is recomputed.
        std::function<void()> updateTopics;
        // Tells the local delivery controller that the local accounts are set up. Empty: nobody.
        std::function<void()> localAccountSetupCompleted;
        // Hands the paired device's accounts of one push topic to the account sync. Empty: they
        // are dropped with a log line.
        std::function<void(const platform::Value::Array& remoteInfo, const std::string& pushTopic)>
            synchronizeAccountsWithRemoteInfo;
        // --- end derived ---
        // --- cloud ---
        // Where sign-in keeps the user's password or token; none: the process's manager.
        platform::PasswordManager* passwordManager = nullptr;
        // --- end cloud ---
    };

    // Every member of Collaborators, by name; a member added there must be added here too (the
    // static_assert after the class counts them), so a wiring check can visit them all.
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, preferences),
        SVX_NAMED_FIELD(Collaborators, allServices),
        SVX_NAMED_FIELD(Collaborators, clients),
        SVX_NAMED_FIELD(Collaborators, systemSupportsService),
        SVX_NAMED_FIELD(Collaborators, deviceEnvironment),
        SVX_NAMED_FIELD(Collaborators, notificationCenter),
        SVX_NAMED_FIELD(Collaborators, brimmond),
        SVX_NAMED_FIELD(Collaborators, systemMonitor),
        SVX_NAMED_FIELD(Collaborators, queueOutgoingMessageDatabaseCleanup),
        SVX_NAMED_FIELD(Collaborators, sendHardDeregister),
        SVX_NAMED_FIELD(Collaborators, shutdownDaemon),
        SVX_NAMED_FIELD(Collaborators, deliveryController),
        SVX_NAMED_FIELD(Collaborators, setDeviceState),
        SVX_NAMED_FIELD(Collaborators, startIdentityQuery),
        SVX_NAMED_FIELD(Collaborators, setDeviceUniqueIDToHzqUUID),
        SVX_NAMED_FIELD(Collaborators, deviceWithUniqueIDUpdatedUUID),
        SVX_NAMED_FIELD(Collaborators, broadcastLinkUUIDChanged),
        SVX_NAMED_FIELD(Collaborators, issueGetDependentRequestForAccount),
        SVX_NAMED_FIELD(Collaborators, registrationController),
        SVX_NAMED_FIELD(Collaborators, accountStore),
        SVX_NAMED_FIELD(Collaborators, deleteCredentialItemsForService),
        SVX_NAMED_FIELD(Collaborators, registrationSupported),
        SVX_NAMED_FIELD(Collaborators, synchronizeAccounts),
        SVX_NAMED_FIELD(Collaborators, isCurrentDevicePairedOrPairing),
        SVX_NAMED_FIELD(Collaborators, isPaired),
        SVX_NAMED_FIELD(Collaborators, updateTopics),
        SVX_NAMED_FIELD(Collaborators, localAccountSetupCompleted),
        SVX_NAMED_FIELD(Collaborators, synchronizeAccountsWithRemoteInfo),
        SVX_NAMED_FIELD(Collaborators, passwordManager),
    };
    // Calls visit(name, member) for every member of `collaborators`.
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }

    explicit SVXDAccountController(Collaborators collaborators);
    // Stores the accounts at once (when loaded) and cuts the accounts' link to the registry.
    ~SVXDAccountController();
    SVXDAccountController(const SVXDAccountController&) = delete;
    SVXDAccountController& operator=(const SVXDAccountController&) = delete;

    // The daemon's registry, on the shared preferences, the service registry and the daemon's
    // broadcasters. Never destroyed.
    static SVXDAccountController& sharedInstance();
    // The shared registry when sharedInstance() has made it; none before (nothing is made here).
    static SVXDAccountController* sharedInstanceIfCreated();
    // What the shared registry works with: the process's stores, services and daemon.
    static Collaborators sharedCollaborators();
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
    // Writes now what a delayedSaveSettings() still holds back, if anything, and the
    // start-up flags still pending (the process is about to end).
    void storePendingAccounts();
    // Writes the start-up flags the clean-up left to m_startupFlagQueue, if still pending.
    void writePendingStartupFlags();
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

    // --- devices ---
    // Identity queries for the own URIs of every account that is primary, enabled and registered
    // (the eligible ones). Main queue.
    void issueDependentIDQueries();
    // Ask the eligible accounts (all, those whose list has expired or is about to, one, all with
    // their handles too) to fetch their lists of other devices.
    void issueGetDependentRequest();
    void updateExpiredDependent();
    void issueGetDependentRequestForAccount(const std::shared_ptr<SVXDAccount>& account);
    void issueGetDependentAndGetHandlesRequest();
    // The device unique ID of a push token from the map as last rebuilt. Any thread.
    std::optional<std::string> threadSafeDeviceIDForPushToken(const platform::Value::Data& pushToken) const;
    // The same, and the reverse (device ID letter case ignored), read from the accounts' lists
    // now. Main queue.
    std::optional<std::string> deviceIDForPushToken(const platform::Value::Data& pushToken) const;
    std::optional<platform::Value::Data> pushTokenForDeviceID(std::string_view deviceID) const;
    // The registration certificate of the account of the service that holds the URI (its primary
    // account's for an ad-hoc account).
    std::optional<platform::Value::Data> deviceCertificateForService(std::string_view serviceName,
                                                                     std::string_view uri);
    // The local link's connectivity changes of a paired device, passed on to the device state.
    void deliveryControllerUniqueIDIsConnected(const std::string& uniqueID, bool isConnected);
    void deliveryControllerUniqueIDIsNearby(const std::string& uniqueID, bool isNearby);
    // Whether the sender ID (default-paired ID, token URI or "device:" ID) names the default paired
    // device of the account; the service name only labels the log lines. The static form asks the
    // shared registry.
    bool defaultPairedDeviceMatchesFromID(std::string_view fromID, std::string_view accountUniqueID,
                                          std::string_view serviceName) const;
    static bool isDefaultPairedDeviceFromID(std::string_view fromID, std::string_view accountUniqueID,
                                            std::string_view serviceName);
    // Where the accounts read the stored properties of a device; until set, every device has none.
    void setDevicePropertiesLookup(std::function<platform::Value::Dict(std::string_view uniqueID)> lookup);
    platform::Value::Dict devicePropertiesForUniqueID(std::string_view uniqueID) const;
    // --- end devices ---

    // --- legacyprops ---
    // True once the forced re-registration of this release has succeeded and no alias repair
    // asks for another (both flags of the daemon's own preferences).
    bool hasForcedReRegistered();
    // --- device properties: a small record per device of the user, kept in its own domain ---
    // The device's properties, or nothing for an empty ID or an unknown device.
    std::optional<platform::Value::Dict> propertiesForDeviceWithUniqueID(std::string_view uniqueID) const;
    // The device's link UUID, or nothing.
    std::optional<std::string> cloudPairedIDForDeviceID(std::string_view uniqueID) const;
    // Sets (or, with nothing, clears) a device's link UUID, stores the records and tells the
    // local delivery controller and every service's clients.
    void setLinkUUID(const std::optional<std::string>& linkUUID, std::string_view onDeviceWithUniqueID);
    // Forgets the devices that the list (device maps) does not name; nothing: forgets them all.
    void updateDevicePropertiesWithDevices(const std::optional<platform::Value::Array>& devices);
    // Stores the records after removing `oldKeys` from the domain; every removed device reaches
    // every service's clients as a cleared link UUID.
    void saveDevicePropertiesWithOldKeys(const std::vector<std::string>& oldKeys);
    // Tells the account framework the registration's directory ID, on selvaneQueue().
    void selvaneAccountUpdate(const SVXOrvaleRegistration& registration);
    // Drops every device record while the cloud pairing service is loaded but has no account
    // (after registrations succeeded).
    void updateDeviceProperties();
    // --- end legacyprops ---

    // --- repair ---
    // The device was unlocked for the first time since boot: a repair pass 10 s later.
    void systemDidLeaveFirstDataProtectionLock();
    // The registration controller's report of successful registrations: kicks the accounts
    // that depend on them and marks the device as re-registered.
    void registrationControllerAllRegistrationsSucceeded(
        const std::vector<std::shared_ptr<SVXOrvaleRegistration>>& registrations);
    // Keeps the Orvale-ID accounts of the cloud-based services in step with the cloud account
    // signed in on the device.
    void repairNubraBasedAccounts();
    // Enables and registers (later, on the main queue) the phone-number accounts that should be
    // registered and are not.
    void repairPhoneNumberAccounts();
    // Whether a cloud account is signed in as the device's primary one; its user name goes to
    // `userName` when given.
    bool isNubraSignedIn(std::string* userName = nullptr);
    // "Active": enabled, not ad-hoc, and registered (phone number) or at least authenticating
    // (Orvale ID). The first such account in registry order.
    bool hasActiveSMSAccount();
    bool hasActiveOrvaleIDBasedAccountOnService(const std::shared_ptr<SVXDService>& service);
    std::shared_ptr<SVXDAccount> activeOrvaleIDAccount();
    // --- end repair ---
    // --- derived ---
    // Local set-up runs while a device is paired or still pairing.
    bool isLocalSetupEnabled() const;
    // A paired device was added / local pairing stopped: creates / removes the local accounts.
    void startLocalSetup();
    void stopLocalSetup();
    // Makes sure the service has its one local account (and enables a new one).
    void setupLocalAccountForService(const std::shared_ptr<SVXDService>& service);
    // A copy of the record without what belongs to this device only: the account type, the
    // ever-registered mark, the registration info and the unique ID.
    static platform::Value::Dict strippedAccountInfo(const platform::Value::Dict& accountInfo);
    // Whether the record's registration info says registered (status 5).
    static bool isAccountInfoRegistered(const platform::Value::Dict& accountInfo);
    // Set once the paired device's accounts have arrived; they are fetched once per process.
    bool fetchedRemoteAccountInfo() const { return m_fetchedRemoteYrxAccountInfo; }
    // --- end derived ---
    // --- cloud ---
    // The cloud account's sign-in, update and sign-out, as the account requests hand them on
    // (main queue, the client already checked). They act on the Orvale-ID accounts of every
    // cloud-based primary service and of its linked services. Credentials go to the password
    // manager, never into an account record or a log line. Refusals are logged.
    //
    // Makes sure the user has an account on each of those services, gives it the account info,
    // enables it and registers it unless its registration is done or failed. Keeps the token
    // when there is one, else the password, else (status absent, 0, 5100 or 5103) the status.
    void NubraSignInWithUserName(std::string_view userName, std::optional<std::string_view> authToken,
                                 std::optional<std::string_view> password,
                                 const platform::Value::Dict& accountInfo,
                                 std::optional<std::int64_t> accountStatus);
    // The same with only a password and no account info; an existing account is taken as it is.
    void NubraSignInHackWithUserName(std::string_view userName, std::optional<std::string_view> password);
    // Gives every such account the account info, when the user is the device's signed-in
    // primary cloud account (user name letter case ignored).
    void NubraUpdateForUserName(std::string_view userName, const platform::Value::Dict& accountInfo);
    // Removes every such account with its linked accounts / only the first enabled one per service.
    void NubraSignOut();
    void NubraSignOutHack();
    // --- end cloud ---

  private:
    class Environment;
    // --- sync ---
    // Adds and enables the paired device's accounts as primary accounts, without a client's request.
    friend class SVXAccountSync;
    // --- end sync ---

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
    // What the load read from a service's legacy domain, to clear once its accounts are stored.
    struct LegacyDomainRead {
        std::shared_ptr<SVXDService> service;
        std::string domain;
        std::vector<std::string> keys;
        bool loadedAny = false;
    };
    // Loads the accounts of one domain; true when any was created. `keysRead` receives the keys.
    bool loadDomain(const std::shared_ptr<SVXDService>& service, const std::string& domain,
                    std::set<std::string>& toEnable, std::vector<std::string>* keysRead = nullptr);
    void clearLegacyDomains(const std::vector<LegacyDomainRead>& reads);
    // Writes the service's two values now; false when the store refused.
    bool storeAccountsOfService(const std::shared_ptr<SVXDService>& service);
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
    // The start-up flags are written on their own queue, off the main queue (see
    // cleanupLegacyLocalAccounts), or at the latest when the controller or the process ends.
    std::shared_ptr<platform::Queue> m_startupFlagQueue;
    std::mutex m_startupFlagsMutex;
    std::optional<platform::Value::Dict> m_pendingStartupFlags;
    // --- devices ---
    class ConnectivityDelegate;
    std::shared_ptr<ConnectivityDelegate> m_connectivityDelegate;
    // Push token -> device unique ID; absent until the first rebuild. Guarded by its lock.
    std::optional<std::map<platform::Value::Data, std::string>> m_pushTokenToDeviceIDMap;
    mutable std::recursive_mutex m_pushTokenToDeviceIDMapLock;
    std::function<platform::Value::Dict(std::string_view)> m_devicePropertiesLookup;
    static bool isEligibleForDependentRequests(const SVXDAccount& account);
    void setDeviceState(bool on, std::uint64_t property, const std::string& uniqueID);
    // --- end devices ---
    // --- legacyprops ---
    // The two start-up checks, 60 s after the clean-up.
    void reRegisterTimerHit();
    void relayRepairTimerHit();
    // Flags of the daemon's own preferences; absent reads as false.
    bool appBoolForKey(std::string_view key);
    void setAppBoolForKey(std::string_view key, bool value);
    void broadcastLinkUUIDChanged(const std::string& uniqueID, const std::optional<std::string>& linkUUID);
    // The shared registry's broadcastLinkUUIDChanged: through the daemon's broadcaster for the
    // topic, nobody while there is no daemon.
    static void broadcastLinkUUIDChangedThroughDaemon(const std::string& pushTopic,
                                                      const std::string& uniqueID,
                                                      const std::optional<std::string>& linkUUID);
    // Absent after a drop (reads as empty) until the next load, set or trim.
    std::optional<platform::Value::Dict> m_deviceProperties;
    // --- end legacyprops ---
    // --- repair ---
    class RepairListener;
    // The repair pass itself (repairTimerHit() checks when it may run).
    void checkAccounts();
    // Applies the decision tables to one enabled account of a service that is not cloud-based.
    void repairEnabledAccount(const std::shared_ptr<SVXDAccount>& account);
    void enableAndRegister(const std::shared_ptr<SVXDAccount>& account);
    // Nothing to do on this device before a pass.
    void recertifyDevice() {}
    // The services the cloud-based and phone-number repairs visit, in service order.
    SVXDService::ServiceList repairableServices();
    void repairAccountsWithSuccessfulPhoneNumberRegistration();
    void repairAccountsWithSuccessfullOrvaleIDRegistrationForVqdID(
        std::string_view vqdID, const std::shared_ptr<SVXDService>& service);
    std::shared_ptr<RepairListener> m_repairListener;
    // --- end repair ---
    // --- derived ---
    void setupForLocal();
    void setupLocalAccounts();
    void refreshLocalAccounts();
    void cleanupLocalAccounts();
    // Fetches the paired device's accounts 5 s from now (each call schedules one fetch).
    void setupUsingRemoteInfo();
    void fetchRemoteAccountInfo();
    void receivedRemoteAccountInfo(const platform::Value::Dict& accountsByTopic);
    void updateTopics();
    // Takes the account out of the tables only: not disabled, cleaned up, announced or saved.
    void dropAccountFromTables(const std::shared_ptr<SVXDAccount>& account);
    std::shared_ptr<platform::RemoteCredential> m_remoteCredential;
    // --- end derived ---
    // --- cloud ---
    // The services sign-in and sign-out visit: cloud-based and primary, in service order.
    SVXDService::ServiceList nubraBasedPrimaryServices() const;
    platform::PasswordManager& passwordManager() const;
    // The user's Orvale-ID account of the service, given the account info, or made with it,
    // logged (as a linked account when `isLinked`) and added. Nothing when none can be made there.
    std::shared_ptr<SVXDAccount> nubraAccountOnService(const std::shared_ptr<SVXDService>& service,
                                                       std::string_view userName,
                                                       const platform::Value::Dict& accountInfo,
                                                       bool isLinked);
    // Enables the account and its linked accounts, then registers them while the account's own
    // registration is neither done nor failed.
    void enableAndRegisterNubraAccount(const std::shared_ptr<SVXDAccount>& account);
    // Removes the account, then its linked accounts.
    void removeNubraAccount(const std::shared_ptr<SVXDAccount>& account);
    // --- end cloud ---
};

static_assert(platform::aggregateFieldCount<SVXDAccountController::Collaborators> ==
                  std::tuple_size_v<decltype(SVXDAccountController::kCollaboratorHooks)>,
              "every member of SVXDAccountController::Collaborators belongs in kCollaboratorHooks");

}  // namespace svx
