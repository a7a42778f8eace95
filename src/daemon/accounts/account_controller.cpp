#include "daemon/accounts/account_controller.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller_daemon_clients.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/device_account_environment.h"
#include "daemon/core/daemon.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service_controller.h"
#include "daemon/pairing/device_properties_state_notifier.h"
// --- devices ---
#include "daemon/identity/peer_id_manager.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
// --- end devices ---
#include "daemon/pairing/pairing_manager.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "platform/data_migration.h"
#include "platform/push_handler.h"
// --- repair ---
#include "daemon/accounts/account_sync.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "platform/velkor.h"
// --- end repair ---
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/password_manager.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/server_bag.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "AccountController";
constexpr const char* kSubServicesLogCategory = "Sub-services";

}  // namespace

// Accounts hold their environment strongly, so this adapter reaches the registry through a plain
// pointer that the registry clears as it dies: the registry owns the accounts, never the reverse.
// Main queue only, like the registry.
class SVXDAccountController::Environment : public SVXDAccountEnvironment {
  public:
    Environment(SVXDAccountController* registry, std::shared_ptr<SVXDAccountEnvironment> device)
        : m_registry(registry), m_device(std::move(device)) {}

    void registryGone() { m_registry = nullptr; }

    std::shared_ptr<SVXDAccount> accountWithUniqueID(std::string_view uniqueID) const override {
        return m_registry ? m_registry->accountWithUniqueID(uniqueID) : nullptr;
    }
    bool isEnabledAccount(std::string_view uniqueID) const override {
        return m_registry && m_registry->isEnabledAccount(uniqueID);
    }
    std::vector<std::shared_ptr<SVXDAccount>> accountsOnService(const SVXDService& service) const override {
        std::vector<std::shared_ptr<SVXDAccount>> out;
        if (m_registry)
            for (const auto& account : m_registry->accounts())
                if (account->service().get() == &service)
                    out.push_back(account);
        return out;
    }
    std::shared_ptr<SVXDAccount> accountOnService(const SVXDService& service,
                                                  std::int64_t type) const override {
        for (const auto& account : accountsOnService(service))
            if (account->accountType() == type && m_registry->isEnabledAccount(account->uniqueID()))
                return account;
        return nullptr;
    }
    void delayedSaveSettings() override {
        if (m_registry)
            m_registry->delayedSaveSettings();
    }
    void enableAccountWithUniqueID(std::string_view uniqueID) override {
        if (m_registry)
            m_registry->enableAccountWithUniqueID(uniqueID);
    }
    std::shared_ptr<SVXDService> serviceWithPushTopic(std::string_view pushTopic) const override {
        return m_device->serviceWithPushTopic(pushTopic);
    }
    bool broadcastAccountChange(SVXDAccountBroadcaster broadcaster, std::string_view pushTopic,
                                std::string_view selector, std::string_view uniqueID,
                                const platform::Value& value) override {
        return m_device->broadcastAccountChange(broadcaster, pushTopic, selector, uniqueID, value);
    }
    std::vector<std::shared_ptr<const SVXOrvaleRegistration>> trackedRegistrations() const override {
        return m_device->trackedRegistrations();
    }
    SVXOrvaleSVXRegistrationCenter* registrationCenter() const override {
        return m_device->registrationCenter();
    }
    platform::PushHandler* registrationPushHandler() const override {
        return m_device->registrationPushHandler();
    }
    SVXOrvaleRegistrationController* registrationController() const override {
        return m_device->registrationController();
    }
    SVXOrvaleHeartbeatCenter* registrationHeartbeatCenter() const override {
        return m_device->registrationHeartbeatCenter();
    }
    void registrationAccountsChanged() override { m_device->registrationAccountsChanged(); }
    platform::SystemMonitor* systemMonitor() const override { return m_device->systemMonitor(); }
    // --- handles and dependent registrations ---
    std::shared_ptr<SVXDService> serviceWithIdentifier(std::string_view identifier) const override {
        return m_device->serviceWithIdentifier(identifier);
    }
    SVXPeerIDManager* peerIDManager() const override { return m_device->peerIDManager(); }
    SVXPublicKeyStorage* publicKeyStorage() const override { return m_device->publicKeyStorage(); }
    SVXOrvaleIDNotificationCenter* orvaleIDNotificationCenter() const override {
        return m_device->orvaleIDNotificationCenter();
    }
    void sendAccountMessage(const SVXSendParameters& parameters) override {
        m_device->sendAccountMessage(parameters);
    }
    SVXOrvaleSMSRegistrationCenter* smsRegistrationCenter() const override {
        return m_device->smsRegistrationCenter();
    }
    SVXOrvaleIDRegistrationCenter* idRegistrationCenter() const override {
        return m_device->idRegistrationCenter();
    }
    SVXOrvaleRegistrationKeyManager* registrationKeyManager() const override {
        return m_device->registrationKeyManager();
    }
    SVXOrvaleRegistrationVelkorManager* registrationVelkorManager() const override {
        return m_device->registrationVelkorManager();
    }
    // The registry's own password manager where there is a registry, so a test's reaches it.
    platform::PasswordManager* registrationPasswordManager() const override {
        return m_registry ? &m_registry->passwordManager() : m_device->registrationPasswordManager();
    }
    SVXOrvaleEmailInterface* registrationEmailInterface() const override {
        return m_device->registrationEmailInterface();
    }
    // --- the registration life cycle ---
    platform::DeviceSupport* registrationDeviceSupport() const override {
        return m_device->registrationDeviceSupport();
    }
    bool supportsRegistrationInfo(const SVXOrvaleRegistration& registration) const override {
        return m_device->supportsRegistrationInfo(registration);
    }
    // --- end the registration life cycle ---
    void updateDeviceIDMap() override {
        if (m_registry)
            m_registry->updateDeviceIDMap();
    }
    void updateDevicePropertiesWithDevices(const std::optional<platform::Value::Array>& devices) override {
        if (m_registry)
            m_registry->updateDevicePropertiesWithDevices(devices);
    }
    void disableAccountWithUniqueID(std::string_view uniqueID) override {
        if (m_registry)
            m_registry->disableAccountWithUniqueID(uniqueID);
    }
    void disablePrimaryAccountWithUniqueID(std::string_view uniqueID) override {
        if (m_registry)
            m_registry->disablePrimaryAccountWithUniqueID(uniqueID);
    }
    void removeAccountWithUniqueID(std::string_view uniqueID) override {
        if (!m_registry)
            return;
        if (auto account = m_registry->accountWithUniqueID(uniqueID))
            m_registry->removeAccount(account);
    }
    void selvaneAccountUpdate(const SVXOrvaleRegistration& registration) override {
        if (m_registry)
            m_registry->selvaneAccountUpdate(registration);
    }
    void updateTopics() override {
        if (m_registry)
            m_registry->updateTopics();
    }
    // --- profile pushes ---
    void issueGetDependentAndGetHandlesRequest() override {
        if (m_registry)
            m_registry->issueGetDependentAndGetHandlesRequest();
    }
    // --- end profile pushes ---
    std::optional<std::string> telephoneNumber() const override { return m_device->telephoneNumber(); }
    bool supportsSMSIdentification() const override { return m_device->supportsSMSIdentification(); }
    bool isVqdID(std::string_view alias) const override { return m_device->isVqdID(alias); }
    std::string stripFormattingFromAddress(std::string_view address) const override {
        return m_device->stripFormattingFromAddress(address);
    }
    std::string canonicalAlias(std::string_view alias) const override {
        return m_device->canonicalAlias(alias);
    }
    std::string environmentDescription() const override { return m_device->environmentDescription(); }
    // The registry decides, from the pairing state, so accounts and registry agree.
    bool isLocalSetupEnabled() const override {
        return m_registry ? m_registry->isLocalSetupEnabled() : m_device->isLocalSetupEnabled();
    }
    // Through the registry's store, where the registry's own flag readers look.
    void setAppFlag(std::string_view name, bool value) override {
        if (!m_registry) {
            m_device->setAppFlag(name, value);
            return;
        }
        if (auto set = m_registry->preferences().setValue(name, platform::Value(value),
                                                          kSVXDaemonAppPreferencesDomain);
            !set)
            SVX_LOG_ERROR(kLogCategory, "Could not set %s: %@", std::string(name).c_str(), set.error());
    }
    void attachAccount(SVXDAccount& account) override { m_device->attachAccount(account); }
    void detachAccount(SVXDAccount& account) override { m_device->detachAccount(account); }
    // --- devices ---
    PairedDevices pairedDevices() const override { return m_device->pairedDevices(); }
    platform::Value::Dict propertiesForDeviceWithUniqueID(std::string_view uniqueID) const override {
        return m_registry ? m_registry->devicePropertiesForUniqueID(uniqueID) : platform::Value::Dict{};
    }
    std::optional<std::string> lockedLurvanePeerID(std::string_view linkUUID) const override {
        return m_device->lockedLurvanePeerID(linkUUID);
    }
    void dependentRegistrationsChanged() override {
        if (m_registry)
            m_registry->updateDeviceIDMap();
    }
    // --- end devices ---

  private:
    SVXDAccountController* m_registry;
    const std::shared_ptr<SVXDAccountEnvironment> m_device;
};

SVXDAccountController::SVXDAccountController(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)), m_alive(std::make_shared<SVXDAccountController*>(this)) {
    if (!m_collaborators.deviceEnvironment)
        m_collaborators.deviceEnvironment =
            std::make_shared<SVXDDeviceAccountEnvironment>(&SVXDaemon::sharedInstance);
    m_environment = std::make_shared<Environment>(this, m_collaborators.deviceEnvironment);
    m_waitingForMigration = true;
    m_fetchedRemoteYrxAccountInfo = false;
    registerAsListeners();
    addAsConnectivityDelegate();
    m_selvaneQueue = platform::Queue::createSerial("svx_selvane");
    m_startupFlagQueue = platform::Queue::createSerial("svx_startup_flags", platform::QoS::Utility);
    registerObservers();
    scheduleRepairTimers();
    loadDeviceProperties();
    registerForPairingStateNotification();
}

SVXDAccountController::~SVXDAccountController() {
    if (m_collaborators.notificationCenter)
        for (auto token : m_observers)
            m_collaborators.notificationCenter->removeObserver(token);
    unregisterAsListeners();
    removeAsConnectivityDelegate();
    if (m_hasPairedDeviceToken && m_collaborators.brimmond)
        (void)m_collaborators.brimmond->cancel(*m_hasPairedDeviceToken);
    if (m_accountCheckTimer)
        m_accountCheckTimer->invalidate();
    if (m_saveTimer)
        m_saveTimer->invalidate();
    storeAccounts();
    writePendingStartupFlags();
    m_environment->registryGone();
    *m_alive = nullptr;
}

void SVXDAccountController::registerObservers() {
    platform::NotificationCenter* center = m_collaborators.notificationCenter;
    if (!center)
        return;
    auto observe = [&](const char* name, const void* object,
                       std::function<void(const platform::NotificationCenter::Notification&)> handler) {
        m_observers.push_back(
            center->addObserver(name, object, &platform::Queue::main(), std::move(handler)));
    };
    auto restrictionsChanged = [this](const platform::NotificationCenter::Notification&) {
        serviceRestrictionsChanged();
    };
    observe(platform::kHqmxManagedPreferencesChangedNotification, platform::kHqmxObjectName,
            restrictionsChanged);
    observe(platform::VistroDeviceRegistrationCapabilityChangedNotification, nullptr, restrictionsChanged);
    observe(platform::VistroDeviceCapabilityChangedNotification, nullptr, restrictionsChanged);
    observe(platform::VistroDeviceRestictionsChangedNotification, nullptr, restrictionsChanged);
    // A reloaded bag changes nothing the registry keeps.
    observe(platform::SVXServerBagFinishedLoadingNotification, nullptr,
            [](const platform::NotificationCenter::Notification&) {});
    observe(kSVXDServiceControllerServicesRemovedNotification, nullptr,
            [this](const platform::NotificationCenter::Notification& notification) {
                static const platform::Value::Dict kEmpty;
                const platform::Value::Dict* info = notification.userInfo.asDict();
                servicesRemoved(info ? *info : kEmpty);
            });
    observe(kSVXDServiceControllerServicesChangedNotification, nullptr,
            [this](const platform::NotificationCenter::Notification&) { servicesChanged(); });
}

void SVXDAccountController::scheduleRepairTimers() {
    std::weak_ptr<SVXDAccountController*> alive = m_alive;
    m_accountCheckTimer = platform::Timer::create(
        platform::Queue::main(), kSVXDAccountControllerRepairInterval, true,
        [alive] {
            if (auto self = alive.lock(); self && *self)
                (*self)->repairTimerHit();
        },
        platform::Timer::Options{.name = "account-check"});

    // A device still under its first lock cannot read what a repair needs; the post-migration
    // repair below comes all the same.
    if (m_collaborators.systemMonitor && !m_collaborators.systemMonitor->isUnderFirstDataProtectionLock()) {
        platform::Queue::main().asyncAfter(kSVXDAccountControllerFirstRepairDelay, [alive] {
            if (auto self = alive.lock(); self && *self) {
                (*self)->repairTimerHit();
                (*self)->setupPhoneNumberRepairTimer();
            }
        });
    }

    platform::Queue::global().async([alive] {
        // Looked up once per process; a missing step is no error.
        static const platform::DataMigrationFunction migrate = platform::lookUpPerformMigrationIfNeeded();
        if (migrate)
            migrate();
        platform::Queue::main().asyncAfter(kSVXDAccountControllerPostMigrationDelay, [alive] {
            if (auto self = alive.lock(); self && *self) {
                (*self)->m_waitingForMigration = false;
                (*self)->repairTimerHit();
                (*self)->setupPhoneNumberRepairTimer();
            }
        });
    });
}

void SVXDAccountController::registerForPairingStateNotification() {
    platform::Brimmond* brimmond = m_collaborators.brimmond;
    if (!brimmond)
        return;
    std::weak_ptr<SVXDAccountController*> alive = m_alive;
    auto token = brimmond->registerDispatch(
        SVXPairingStateChangedNotification, platform::Queue::main(), [alive, brimmond](int token) {
            auto self = alive.lock();
            if (!self || !*self)
                return;
            auto state = brimmond->getState(token);
            if (!state) {
                SVX_LOG_ERROR(kLogCategory, "Could not read the pairing state: %@", state.error());
                return;
            }
            SVX_LOG_DEFAULT(kLogCategory, "Has paired device state update from %llu to %llu",
                            static_cast<unsigned long long>((*self)->m_hasPairedDeviceState),
                            static_cast<unsigned long long>(*state));
            (*self)->m_hasPairedDeviceState = *state;
            (*self)->pairedDeviceStateUpdated();
        });
    if (!token) {
        SVX_LOG_ERROR(kLogCategory, "Could not register for the pairing state: %@", token.error());
        return;
    }
    m_hasPairedDeviceToken = *token;
    if (auto state = brimmond->getState(*token))
        m_hasPairedDeviceState = *state;
}

void SVXDAccountController::serviceRestrictionsChanged() {
    setupPhoneNumberAccounts();
    setupPhoneNumberRepairTimer();
}

namespace {
std::function<void()>& sharedCleanupOutgoingMessageDatabase() {
    static std::function<void()> cleanup;
    return cleanup;
}
}  // namespace

void SVXDAccountController::setCleanupOutgoingMessageDatabase(std::function<void()> cleanup) {
    sharedCleanupOutgoingMessageDatabase() = std::move(cleanup);
}

// Member by member, in the order of the struct; every member is set (a test checks that none is
// left empty), so the daemon never runs on a fallback it did not choose.
SVXDAccountController::Collaborators SVXDAccountController::sharedCollaborators() {
    Collaborators c;
    c.preferences = &platform::Preferences::shared();
    c.allServices = [] { return SVXDServiceController::sharedInstance().allServices(); };
    c.clients = std::make_shared<SVXDAccountControllerDaemonClients>(&SVXDaemon::sharedInstance);
    c.systemSupportsService = [](std::string_view serviceType, std::int64_t type) {
        return SVXOrvaleRegistrationController::systemSupportsService(serviceType, type);
    };
    c.deviceEnvironment = std::make_shared<SVXDDeviceAccountEnvironment>(
        &SVXDaemon::sharedInstance, [] { return &SVXOrvaleSVXRegistrationCenter::sharedInstance(); },
        [] { return &platform::PushHandler::sharedInstance(); });
    c.notificationCenter = &platform::NotificationCenter::defaultCenter();
    c.brimmond = &platform::Brimmond::shared();
    c.systemMonitor = &platform::SystemMonitor::shared();
    c.queueOutgoingMessageDatabaseCleanup = [] {
        if (const auto& cleanup = sharedCleanupOutgoingMessageDatabase())
            SVXDaemonPriorityQueueController::sharedInstance().performBlockSyncPriority(cleanup);
    };
    c.sendHardDeregister = [](std::function<void()> completion) {
        SVXOrvaleSVXRegistrationCenter::sharedInstance().sendHardDeregisterCompletionBlock(
            std::move(completion));
    };
    c.shutdownDaemon = [] {
        if (SVXDaemon* daemon = SVXDaemon::sharedInstance())
            daemon->shutdown();
    };
    // --- devices ---
    c.deliveryController = &SVXUTunDeliveryController::sharedInstance();
    c.setDeviceState = [](std::uint64_t state, std::uint64_t property, const std::string& deviceUniqueID) {
        SVXDevicePropertiesStateNotifier::sharedInstance().setState(state, property, deviceUniqueID);
    };
    c.startIdentityQuery = [](const std::vector<std::string>& uris, const platform::Value::Data& identity,
                              const std::string& fromURI, const std::string& service) {
        (void)SVXPeerIDManager::sharedInstance().startQueryForURIs(uris, identity, fromURI, service,
                                                                   /*forSending=*/false,
                                                                   /*forRefresh=*/false, nullptr);
    };
    // --- end devices ---
    c.setDeviceUniqueIDToHzqUUID = [](const std::map<std::string, std::string>& uniqueIDToLinkUUID) {
        SVXUTunDeliveryController::sharedInstance().setDeviceUniqueIDToHzqUUID(uniqueIDToLinkUUID);
    };
    c.deviceWithUniqueIDUpdatedUUID = [](const std::string& uniqueID, const std::string& linkUUID) {
        SVXUTunDeliveryController::sharedInstance().deviceWithUniqueIDUpdatedUUID(uniqueID, linkUUID);
    };
    c.broadcastLinkUUIDChanged = &broadcastLinkUUIDChangedThroughDaemon;
    c.issueGetDependentRequestForAccount = [](SVXDAccountController& registry,
                                              const std::shared_ptr<SVXDAccount>& account) {
        registry.issueGetDependentRequestForAccount(account);
    };
    // --- repair ---
    c.registrationController = &SVXOrvaleRegistrationController::sharedInstance();
    c.accountStore = &platform::AccountStore::shared();
    c.deleteCredentialItemsForService = [](std::string_view service) {
        if (auto removed = platform::CredentialStore::shared().removeItemsWithService(service); !removed)
            SVX_LOG_ERROR(kLogCategory, "Could not delete the credential items of %@: %@",
                          std::string(service), removed.error());
    };
    c.registrationSupported = [] { return platform::DeviceSupport::shared().registrationSupported(); };
    c.synchronizeAccounts = [] { SVXAccountSync::sharedInstance().synchronizeAccounts(); };
    // --- end repair ---
    c.isCurrentDevicePairedOrPairing = [] {
        return SVXPairingManager::sharedInstance().isCurrentDevicePairedOrPairing();
    };
    c.isPaired = [] { return SVXPairingManager::sharedInstance().isPaired(); };
    c.updateTopics = [] {
        if (SVXDaemon* daemon = SVXDaemon::sharedInstance())
            daemon->updateTopics();
    };
    c.localAccountSetupCompleted = [] {
        SVXUTunDeliveryController::sharedInstance().localAccountSetupCompleted();
    };
    c.synchronizeAccountsWithRemoteInfo = [](const platform::Value::Array& remoteInfo,
                                             const std::string& pushTopic) {
        SVXAccountSync::sharedInstance().synchronizeAccountsWithRemoteInfo(remoteInfo, pushTopic);
    };
    c.passwordManager = &platform::PasswordManager::shared();
    return c;
}

namespace {
std::atomic<SVXDAccountController*> g_sharedRegistry{nullptr};
}  // namespace

SVXDAccountController* SVXDAccountController::sharedInstanceIfCreated() {
    return g_sharedRegistry.load();
}

SVXDAccountController& SVXDAccountController::sharedInstance() {
    // Never destroyed: work on other threads may still reach it while the process exits.
    static SVXDAccountController* instance = [] {
        auto* registry = new SVXDAccountController(sharedCollaborators());
        g_sharedRegistry.store(registry);
        // Before the account sync exists: it sets up the local accounts it is sent through us.
        SVXAccountSync::setSharedSetupLocalAccountForService(
            [registry](const std::shared_ptr<SVXDService>& service) {
                registry->setupLocalAccountForService(service);
            });
        // The other devices read what the registry keeps of each device.
        registry->setDevicePropertiesLookup([registry](std::string_view uniqueID) {
            return registry->propertiesForDeviceWithUniqueID(uniqueID).value_or(platform::Value::Dict{});
        });
        return registry;
    }();
    return *instance;
}

void SVXDAccountController::hardDeregister() {
    SVX_LOG_DEFAULT(kLogCategory, "Hard deregister requested");
    auto done = [shutdown = m_collaborators.shutdownDaemon] {
        SVX_LOG_DEFAULT(kLogCategory, "Hard deregister complete, shutting down daemon");
        if (shutdown)
            shutdown();
    };
    if (m_collaborators.sendHardDeregister)
        m_collaborators.sendHardDeregister(std::move(done));
    else
        done();
}

std::shared_ptr<SVXDAccountEnvironment> SVXDAccountController::accountEnvironment() const {
    return m_environment;
}

platform::Preferences& SVXDAccountController::preferences() const {
    return m_collaborators.preferences ? *m_collaborators.preferences : platform::Preferences::shared();
}

std::string SVXDAccountController::environmentDescription() const {
    return m_collaborators.deviceEnvironment->environmentDescription();
}

// ----- fields ------------------------------------------------------------------------------

const SVXDAccountController::AccountList& SVXDAccountController::accounts() {
    loadStoredAccounts();
    return m_accounts;
}

const std::map<std::string, std::vector<std::string>, std::less<>>&
SVXDAccountController::serviceToAccountsMap() {
    loadStoredAccounts();
    return m_serviceToAccountsMap;
}

const std::set<std::string, std::less<>>& SVXDAccountController::enabledAccounts() {
    loadStoredAccounts();
    return m_enabledAccounts;
}

// ----- client-facing operations ------------------------------------------------------------

void SVXDAccountController::addAccount(const std::shared_ptr<SVXDAccount>& account) {
    SVX_LOG_DEFAULT(kLogCategory, "Client requested add account with unique ID %@ (Environment: %@)",
                    account ? account->uniqueID() : std::string(), environmentDescription());
    addPrimaryAccount(account);
}

void SVXDAccountController::removeAccount(const std::shared_ptr<SVXDAccount>& account) {
    SVX_LOG_DEFAULT(kLogCategory, "Client requested remove account with unique ID %@ (Environment: %@)",
                    account ? account->uniqueID() : std::string(), environmentDescription());
    removePrimaryAccount(account);
}

void SVXDAccountController::enableAccountWithUniqueID(std::string_view uniqueID) {
    SVX_LOG_DEFAULT(kLogCategory, "Client requested enable account with unique ID %@ (Environment: %@)",
                    std::string(uniqueID), environmentDescription());
    enablePrimaryAccountWithUniqueID(uniqueID);
}

void SVXDAccountController::disableAccountWithUniqueID(std::string_view uniqueID) {
    SVX_LOG_DEFAULT(kLogCategory, "Client requested disable account with unique ID %@ (Environment: %@)",
                    std::string(uniqueID), environmentDescription());
    // Whoever disables now owns the choice: an account the restrictions had turned off is no
    // longer theirs to turn back on (they mark it again when they are the ones disabling).
    if (auto account = accountWithUniqueID(uniqueID))
        account->setWasDisabledAutomatically(false);
    disablePrimaryAccountWithUniqueID(uniqueID, true);
}

void SVXDAccountController::disablePrimaryAccountWithUniqueID(std::string_view uniqueID) {
    disablePrimaryAccountWithUniqueID(uniqueID, false);
}

// ----- primary operations ------------------------------------------------------------------

void SVXDAccountController::addPrimaryAccount(const std::shared_ptr<SVXDAccount>& account) {
    if (!account) {
        SVX_LOG_ERROR(kLogCategory, "Tried to add a nil primary account, ignoring...");
        return;
    }
    if (account->isAdHocAccount()) {
        SVX_LOG_ERROR(kLogCategory, "Tried to add ad hoc account directly %@, ignoring...",
                      account->uniqueID());
        return;
    }
    if (std::find(m_accounts.begin(), m_accounts.end(), account) != m_accounts.end()) {
        SVX_LOG_DEFAULT(kLogCategory, "Primary account with unique ID %@ already added, ignoring...",
                        account->uniqueID());
        return;
    }
    // A client chooses the unique ID: one that already names another account neither replaces
    // nor merges into it, whatever the match below would say.
    if (auto other = accountWithUniqueID(account->uniqueID()); other && other != account) {
        SVX_LOG_ERROR(kLogCategory,
                      "Tried to add account with unique ID %@ that belongs to another account, ignoring...",
                      account->uniqueID());
        return;
    }
    if (auto existing =
            existingAccountOnService(account->service(), account->accountType(), account->loginID())) {
        SVX_LOG_DEFAULT(kLogCategory, "  ** Found existing matching account, removing: %@",
                        existing->description());
        if (auto linked = existing->linkedAccounts()) {
            for (const auto& linkedAccount : *linked) {
                SVX_LOG_DEFAULT(kLogCategory, "Removing linked account: %@", linkedAccount->uniqueID());
                removeAccount(linkedAccount);
            }
        }
        // Its ad-hoc accounts stay: they follow the new primary of the same login.
        removeSingleAccount(existing);
    }
    addSingleAccount(account);
    setupAdHocAccountsForPrimaryAccount(account);
}

void SVXDAccountController::removePrimaryAccount(const std::shared_ptr<SVXDAccount>& account) {
    if (!account) {
        SVX_LOG_ERROR(kLogCategory, "Tried to remove a nil account, ignoring...");
        return;
    }
    if (account->isAdHocAccount()) {
        SVX_LOG_ERROR(kLogCategory, "Tried to remove ad hoc account directly %@, ignoring...",
                      account->uniqueID());
        return;
    }
    AccountList list{account};
    for (auto& adHoc : adHocAccountsForPrimaryAccount(*account))
        list.push_back(adHoc);
    for (auto& entry : list)
        removeSingleAccount(entry);
}

void SVXDAccountController::enablePrimaryAccountWithUniqueID(std::string_view uniqueID) {
    if (uniqueID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Tried to enable a primary account with no unique ID, ignoring...");
        return;
    }
    auto account = accountWithUniqueID(uniqueID);
    if (!account) {
        SVX_LOG_ERROR(kLogCategory, "Tried to enable a primary account we don't know about %@, ignoring...",
                      std::string(uniqueID));
        return;
    }
    if (account->isAdHocAccount()) {
        SVX_LOG_ERROR(kLogCategory, "Tried to enable ad hoc account directly %@, ignoring...",
                      std::string(uniqueID));
        return;
    }
    // Only a change of the mark is a record write (and so a save).
    if (account->isUserDisabled())
        account->writeAccountDefaults({{kSVXServiceDefaultsUserDisabled, platform::Value()}}, true);
    AccountList list{account};
    for (auto& adHoc : adHocAccountsForPrimaryAccount(*account))
        list.push_back(adHoc);
    bool allEnabled = true;
    for (auto& entry : list) {
        if (!isEnabledAccount(entry->uniqueID())) {
            allEnabled = false;
            break;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Account with unique ID %@ is already enabled, ignoring...",
                        entry->uniqueID());
    }
    if (allEnabled)
        return;
    for (auto& entry : list)
        enableSingleAccountWithUniqueID(entry->uniqueID());
}

void SVXDAccountController::disablePrimaryAccountWithUniqueID(std::string_view uniqueID, bool userAction) {
    if (uniqueID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Tried to disable a primary account with no unique ID, ignoring...");
        return;
    }
    auto account = accountWithUniqueID(uniqueID);
    if (!account) {
        SVX_LOG_ERROR(kLogCategory, "Tried to disable a primary account we don't know about %@, ignoring...",
                      std::string(uniqueID));
        return;
    }
    if (account->isAdHocAccount()) {
        SVX_LOG_ERROR(kLogCategory, "Tried to disable ad hoc account directly %@, ignoring...",
                      std::string(uniqueID));
        return;
    }
    if (userAction && !account->isUserDisabled())
        account->writeAccountDefaults({{kSVXServiceDefaultsUserDisabled, platform::Value(true)}}, true);
    AccountList list{account};
    for (auto& adHoc : adHocAccountsForPrimaryAccount(*account))
        list.push_back(adHoc);
    bool noneEnabled = true;
    for (auto& entry : list) {
        if (isEnabledAccount(entry->uniqueID())) {
            noneEnabled = false;
            break;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Account with unique ID %@ is already disabled, ignoring...",
                        entry->uniqueID());
    }
    if (noneEnabled)
        return;
    for (auto& entry : list)
        disableSingleAccountWithUniqueID(entry->uniqueID());
}

// ----- single-account operations -----------------------------------------------------------

void SVXDAccountController::insertAccount(const std::shared_ptr<SVXDAccount>& account) {
    m_accounts.push_back(account);
    m_accountIDMap[account->uniqueID()] = account;
    {
        std::lock_guard lock(m_accountUUIDToServiceIDMapLock);
        m_threadSafeAccountUUIDToServiceIDMap[account->uniqueID()] = account->service();
    }
    addAccountToService(account->uniqueID(), account->service()->identifier());
}

void SVXDAccountController::addSingleAccount(const std::shared_ptr<SVXDAccount>& account) {
    if (!account) {
        SVX_LOG_ERROR(kLogCategory, "Tried to add a nil account, ignoring...");
        return;
    }
    if (std::find(m_accounts.begin(), m_accounts.end(), account) != m_accounts.end()) {
        SVX_LOG_DEFAULT(kLogCategory, "Account with unique ID %@ already added, ignoring...",
                        account->uniqueID());
        return;
    }
    if (auto other = accountWithUniqueID(account->uniqueID()); other && other != account) {
        SVX_LOG_ERROR(kLogCategory,
                      "Tried to add account with unique ID %@ that belongs to another account, ignoring...",
                      account->uniqueID());
        return;
    }
    if (account->accountType() != SVXAccountTypeLocal)
        SVX_LOG_DEFAULT(kLogCategory, "Adding account %@", account->description());
    insertAccount(account);
    delayedSaveSettings();
    if (m_collaborators.clients)
        m_collaborators.clients->accountAdded(*account->service(), account->accountSetupInfo());
}

void SVXDAccountController::removeSingleAccount(const std::shared_ptr<SVXDAccount>& account) {
    if (!account)
        return;
    auto it = std::find(m_accounts.begin(), m_accounts.end(), account);
    if (it == m_accounts.end()) {
        SVX_LOG_DEFAULT(kLogCategory, "Account with unique ID %@ already removed, ignoring...",
                        account->uniqueID());
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Removing account %@", account->description());
    account->setIsBeingRemoved(true);
    m_accounts.erase(it);
    account->cleanupAccount();
    // Still found by unique ID here, so an enabled account is disabled and its clients told.
    disableSingleAccountWithUniqueID(account->uniqueID());
    removeAccountFromService(account->uniqueID(), account->service()->identifier());
    m_accountIDMap.erase(account->uniqueID());
    {
        std::lock_guard lock(m_accountUUIDToServiceIDMapLock);
        m_threadSafeAccountUUIDToServiceIDMap.erase(account->uniqueID());
    }
    delayedSaveSettings();
    if (m_collaborators.clients)
        m_collaborators.clients->accountRemoved(*account->service(), account->accountSetupInfo());
}

void SVXDAccountController::enableSingleAccountWithUniqueID(std::string_view uniqueID) {
    if (uniqueID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Tried to enable an account with no unique ID, ignoring...");
        return;
    }
    auto account = accountWithUniqueID(uniqueID);
    if (!account) {
        SVX_LOG_ERROR(kLogCategory, "Tried to enable an account we don't know about, ignoring...");
        return;
    }
    const std::int64_t type = account->accountType();
    const auto& service = account->service();
    if (type != SVXAccountTypeLocal && m_collaborators.systemSupportsService &&
        !m_collaborators.systemSupportsService(account->serviceType(), type)) {
        SVX_LOG_ERROR(
            kLogCategory,
            "Tried to enable an account with unsupported registration service %@ or type %d, ignoring...",
            account->serviceType(), static_cast<int>(type));
        if (m_collaborators.clients)
            m_collaborators.clients->accountDisabled(*service, account->uniqueID());
        return;
    }
    if (isEnabledAccount(uniqueID)) {
        SVX_LOG_DEFAULT(kLogCategory, "Account with unique ID %@ is already enabled, ignoring...",
                        std::string(uniqueID));
        return;
    }
    if (type != SVXAccountTypeLocal)
        SVX_LOG_DEFAULT(kLogCategory,
                        "Enable account with uniqueID %@ login ID %@ service %@ called (Environment: %@) %@",
                        account->uniqueID(), account->loginID().value_or(""), service->identifier(),
                        environmentDescription(), std::string("SVXDAccountController"));
    m_enabledAccounts.insert(account->uniqueID());
    account->activateRegistration();
    if (m_collaborators.clients)
        m_collaborators.clients->accountEnabled(*service, account->uniqueID());

    // At most one enabled account per service and account type.
    std::vector<std::string> similar;
    for (const auto& otherID : m_enabledAccounts) {
        if (equalsIgnoringCase(otherID, uniqueID))
            continue;
        auto other = accountWithUniqueID(otherID);
        if (other && other->accountType() == type && other->service() == service) {
            SVX_LOG_DEFAULT(kLogCategory, " Will disable similar account with accountID: %@", otherID);
            similar.push_back(otherID);
        }
    }
    for (const auto& otherID : similar) {
        SVX_LOG_DEFAULT(kLogCategory, "   Forcing account to disable: %@", otherID);
        disableSingleAccountWithUniqueID(otherID);
    }
}

void SVXDAccountController::disableSingleAccountWithUniqueID(std::string_view uniqueID) {
    if (uniqueID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Tried to disable an account with no unique ID");
        return;
    }
    auto account = accountWithUniqueID(uniqueID);
    if (!account) {
        SVX_LOG_ERROR(kLogCategory, "Tried to disable an account we don't know about, ignoring...");
        return;
    }
    auto it = m_enabledAccounts.find(uniqueID);
    if (it == m_enabledAccounts.end()) {
        SVX_LOG_DEFAULT(kLogCategory, "Account with unique ID %@ is already disabled, ignoring...",
                        std::string(uniqueID));
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "Disable account with uniqueID %@ login ID %@ service %@ called (Environment: %@) %@",
                    account->uniqueID(), account->loginID().value_or(""), account->service()->identifier(),
                    environmentDescription(), std::string("SVXDAccountController"));
    m_enabledAccounts.erase(it);
    account->deactivateRegistration();
    if (m_collaborators.clients)
        m_collaborators.clients->accountDisabled(*account->service(), account->uniqueID());
}

void SVXDAccountController::addAccountToService(const std::string& uniqueID,
                                                const std::string& serviceIdentifier) {
    if (uniqueID.empty() || serviceIdentifier.empty())
        return;
    auto list = m_serviceToAccountsMap[serviceIdentifier];
    list.push_back(uniqueID);
    m_serviceToAccountsMap[serviceIdentifier] = std::move(list);
}

void SVXDAccountController::removeAccountFromService(const std::string& uniqueID,
                                                     const std::string& serviceIdentifier) {
    if (uniqueID.empty() || serviceIdentifier.empty())
        return;
    auto list = m_serviceToAccountsMap[serviceIdentifier];
    std::erase(list, uniqueID);
    m_serviceToAccountsMap[serviceIdentifier] = std::move(list);
}

// ----- storage -----------------------------------------------------------------------------

void SVXDAccountController::loadStoredAccounts() {
    if (m_accountsLoaded)
        return;
    m_accountsLoaded = true;
    m_isLoading = true;
    importLegacyAccounts();

    m_enabledAccounts.clear();
    std::set<std::string> toEnable;
    // Legacy domains read here are cleared only once their accounts are in the service domain.
    std::vector<LegacyDomainRead> legacyReads;
    SVX_LOG_DEFAULT(kLogCategory, "Loaded services:");
    const auto services =
        m_collaborators.allServices ? m_collaborators.allServices() : SVXDService::ServiceList{};
    for (const auto& service : services) {
        if (!service)
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "   %@", service->identifier());
        const std::string domain = service->preferencesDomain();
        if (domain.empty()) {
            SVX_LOG_ERROR(kLogCategory, "Bad preference domain for service: %@", service->identifier());
            continue;
        }
        loadDomain(service, domain, toEnable);
        const std::string legacy = service->legacyPreferencesDomain();
        if (!legacy.empty() && legacy != domain) {
            LegacyDomainRead read{service, legacy, {}, false};
            read.loadedAny = loadDomain(service, legacy, toEnable, &read.keys);
            if (!read.keys.empty())
                legacyReads.push_back(std::move(read));
        }
    }

    SVX_LOG_DEFAULT(kLogCategory, "Loaded accounts: ");
    for (const auto& account : m_accounts)
        SVX_LOG_DEFAULT(kLogCategory, "   %@", account->smallDescription());
    platform::Value::Array enableList;
    for (const auto& id : toEnable)
        enableList.emplace_back(id);
    SVX_LOG_DEFAULT(kLogCategory, "Enabling accounts: %@", platform::Value(enableList));
    for (const auto& id : toEnable)
        enableSingleAccountWithUniqueID(id);
    m_isLoading = false;
    clearLegacyDomains(legacyReads);

    cleanupLegacyLocalAccounts();
    setupPhoneNumberAccounts();
    setupLinkedAccounts();
    setupAdHocAccounts();
    setupForLocalIfNecessary();
    updateDeviceIDMap();
}

bool SVXDAccountController::loadDomain(const std::shared_ptr<SVXDService>& service, const std::string& domain,
                                       std::set<std::string>& toEnable, std::vector<std::string>* keysRead) {
    platform::Preferences& preferences = this->preferences();
    const auto keys = preferences.copyKeyList(domain);
    if (keysRead)
        *keysRead = keys;
    if (keys.empty())
        return false;
    bool loadedAny = false;
    const auto values = preferences.copyMultiple(keys, domain);

    // The file is outside input: a value of the wrong kind reads as absent.
    static const platform::Value::Dict kNoAccounts;
    const platform::Value::Dict* stored = &kNoAccounts;
    if (auto it = values.find(kSVXServiceDefaultsAccounts); it != values.end() && it->second.asDict())
        stored = it->second.asDict();
    std::set<std::string> enabledHere;
    platform::Value::Array enabledForLog;
    if (auto it = values.find(kSVXServiceDefaultsEnabledAccounts);
        it != values.end() && it->second.asArray()) {
        for (const auto& entry : *it->second.asArray()) {
            if (const std::string* id = entry.asString()) {
                enabledHere.insert(*id);
                enabledForLog.emplace_back(*id);
            }
        }
    }
    platform::Value::Array storedIDs;
    for (const auto& [id, record] : *stored)
        storedIDs.emplace_back(id);
    SVX_LOG_DEFAULT(kLogCategory,
                    "Defaults dictionary loaded with accounts: %@   enabled accounts: %@  from domain: %@",
                    platform::Value(storedIDs), platform::Value(enabledForLog), domain);

    for (const auto& [id, record] : *stored) {
        if (record.isNull())
            continue;
        if (auto existing = accountWithUniqueID(id)) {
            // The first record of a unique ID wins; the service domain is read before the legacy one.
            SVX_LOG_ERROR(kLogCategory,
                          "*** We already have an existing account with uniqueID %@, not loading", id);
            SVX_LOG_ERROR(kLogCategory, "Existing accountInfo: %@, newAccountInfo: %@",
                          platform::redactedForLog(existing->accountSetupInfo()),
                          platform::redactedForLog(record));
            continue;
        }
        auto account = SVXDAccount::createWithDictionary(record, service, id, accountEnvironment());
        if (!account) {
            SVX_LOG_ERROR(kLogCategory, "Failed to create account for service: %@ ID: %@ dicitonary: %@",
                          service->identifier(), id, platform::redactedForLog(record));
            continue;
        }
        insertAccount(account);
        loadedAny = true;
        if (enabledHere.contains(id))
            toEnable.insert(id);
    }

    return loadedAny;
}

// A legacy domain is the only copy of its accounts until the service domain holds them: that is
// written first, at once, and a legacy domain whose accounts could not be written stays, so that
// an end of the process at any moment keeps each account in one of the two.
void SVXDAccountController::clearLegacyDomains(const std::vector<LegacyDomainRead>& reads) {
    platform::Preferences& preferences = this->preferences();
    for (const auto& read : reads) {
        if (read.loadedAny && !storeAccountsOfService(read.service)) {
            SVX_LOG_ERROR(kLogCategory, "Not clearing legacy domain %@: its accounts are not stored yet",
                          read.domain);
            continue;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Clearing legacy domain: %@", read.domain);
        if (auto result = preferences.setMultiple({}, read.keys, read.domain); !result)
            SVX_LOG_ERROR(kLogCategory, "Could not clear legacy domain %@: %@", read.domain, result.error());
        (void)preferences.synchronize(read.domain);
    }
}

void SVXDAccountController::delayedSaveSettings() {
    if (m_saveTimer)
        m_saveTimer->invalidate();
    m_saveTimer = platform::Timer::create(
        platform::Queue::main(), kSVXDAccountControllerSaveDelay, false, [this] { storeAccounts(); },
        platform::Timer::Options{.name = "account-store"});
}

void SVXDAccountController::storePendingAccounts() {
    writePendingStartupFlags();
    if (!m_saveTimer || !m_saveTimer->isValid())
        return;
    m_saveTimer->invalidate();
    storeAccounts();
}

void SVXDAccountController::storeAccounts() {
    if (isLoading()) {
        SVX_LOG_DEFAULT(kLogCategory, "Waiting on accounts to load, the account controller isn't ready yet");
        return;
    }
    const auto services =
        m_collaborators.allServices ? m_collaborators.allServices() : SVXDService::ServiceList{};
    for (const auto& service : services)
        if (service)
            storeAccountsOfService(service);
}

bool SVXDAccountController::storeAccountsOfService(const std::shared_ptr<SVXDService>& service) {
    platform::Value::Dict stored;
    platform::Value::Array enabled;
    for (const auto& account : accountsOnService(service)) {
        if (!account->accountInfo().empty() && !account->uniqueID().empty())
            stored[account->uniqueID()] = platform::Value(account->accountInfo());
        if (isEnabledAccount(account->uniqueID()))
            enabled.emplace_back(account->uniqueID());
    }
    const std::string domain = service->preferencesDomain();
    platform::Result<void> result;
    if (!stored.empty()) {
        result = preferences().setMultiple(
            {{kSVXServiceDefaultsAccounts, platform::Value(std::move(stored))},
             {kSVXServiceDefaultsEnabledAccounts, platform::Value(std::move(enabled))}},
            {}, domain);
    } else {
        result = preferences().setMultiple(
            {}, {kSVXServiceDefaultsAccounts, kSVXServiceDefaultsEnabledAccounts}, domain);
    }
    if (!result) {
        SVX_LOG_ERROR(kLogCategory, "Could not store accounts of %@: %@", service->identifier(),
                      result.error());
        return false;
    }
    return true;
}

void SVXDAccountController::servicesRemoved(const platform::Value::Dict& userInfo) {
    const platform::Value::Array* names = nullptr;
    if (auto it = userInfo.find(kSVXDServiceControllerRemovedServicesKey); it != userInfo.end())
        names = it->second.asArray();
    SVX_LOG_DEFAULT(kSubServicesLogCategory, "All services to remove: %@",
                    names ? platform::Value(*names) : platform::Value());
    if (!names || names->empty())
        return;
    for (const auto& name : *names) {
        const std::string* identifier = name.asString();
        if (!identifier)
            continue;
        auto it = m_serviceToAccountsMap.find(*identifier);
        if (it == m_serviceToAccountsMap.end())
            continue;
        const auto ids = it->second;
        for (const auto& id : ids)
            removeSingleAccount(accountWithUniqueID(id));
    }
    // The clean-up runs later on its own queue; the removals do not wait for it.
    if (m_collaborators.queueOutgoingMessageDatabaseCleanup)
        m_collaborators.queueOutgoingMessageDatabaseCleanup();
}

}  // namespace svx
