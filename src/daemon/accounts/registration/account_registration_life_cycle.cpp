// The account's registration life cycle: turning registration on and off, the register,
// deregister, authenticate and re-identify requests with the conditions that refuse, forward or
// defer them, and the broadcast that tells clients to read the registration again.
//
// All of it runs on the main queue. The waits are: the device's set-up after an upgrade or restore
// (a 60 s retry timer, at most one), the push token (taken up again when it arrives) and the first
// unlock after boot (pending flags, replayed when the lock is left).
#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/accounts/registration/account_registration_center_adapters.h"
#include "daemon/accounts/registration/account_registration_listener.h"
#include "daemon/accounts/registration/account_registration_owner.h"
#include "daemon/registration/control/orvale_heartbeat_center.h"
#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_registration_controller_listener.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/orvale_sms_registration_center.h"
#include "daemon/registration/control/registration_error.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/registration_push_handler.h"
#include "daemon/registration/server/validate_credentials_message.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/server_bag.h"
#include "platform/system_monitor.h"
#include "platform/timer.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";
constexpr const char* kWarningLogCategory = "Warning";
constexpr const char* kFoundationLogCategory = "Foundation";
constexpr const char* kForcePurgeRegistrationDataKey = "ForcePurgeRegistrationData";
constexpr const char* kRestoreTimerName = "com.orvale.sorvexd-backup-check";
constexpr double kRestoreRetryInterval = 60.0;
constexpr const char* kNubraPairingService = "com.orvale.private.zelkin.nubrapairing";

// A refusal or an oddity: to the registration log and to the warning log.
void warn(const std::string& text) {
    SVX_LOG_ERROR(kLogCategory, "%s", text);
    SVX_LOG_ERROR(kWarningLogCategory, "%s", text);
}

// The tests most registration operations begin with, each refusing with its warning.
enum class Guard { Active, AdHoc, Local };

bool passesGuards(const SVXDAccount& account, std::initializer_list<Guard> order, const char* operation) {
    for (const Guard guard : order) {
        switch (guard) {
            case Guard::Active:
                if (!account.isRegistrationActive()) {
                    warn(platform::format("Registration is not active on account %@, ignoring...",
                                          account.uniqueID()));
                    return false;
                }
                break;
            case Guard::AdHoc:
                if (account.isAdHocAccount()) {
                    warn(platform::format("Ad hoc account %@, can't call %s, ignoring...", account.uniqueID(),
                                          operation));
                    return false;
                }
                break;
            case Guard::Local:
                if (account.accountType() == SVXAccountTypeLocal) {
                    warn(platform::format("Local account %@, can't call %s, ignoring...", account.uniqueID(),
                                          operation));
                    return false;
                }
                break;
        }
    }
    return true;
}

// The primary account an ad-hoc account's request goes to; none (and nothing to do) when it has
// none of its own.
std::shared_ptr<SVXDAccount> forwardingPrimary(const SVXDAccount& account) {
    std::shared_ptr<SVXDAccount> primary = account.primaryAccount();
    if (!primary || primary.get() == &account)
        return nullptr;
    SVX_LOG_DEFAULT(kLogCategory, " => Forwarding to Primary: %@", primary->description());
    return primary;
}

const char* typeName(const std::shared_ptr<SVXOrvaleRegistration>& record) {
    return record && record->registrationType() == 1 ? "OrvaleID" : "Phone Number";
}

// The host and port of an http(s) URL; the port is the scheme's when the URL names none.
struct ServerAddress {
    std::string host;
    long long port = 0;
};

std::optional<ServerAddress> serverAddress(std::string_view url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos)
        return std::nullopt;
    const bool https = url.substr(0, schemeEnd) == "https";
    std::string_view authority = url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    ServerAddress address{.host = {}, .port = https ? 443 : 80};
    std::string_view host = authority;
    if (!authority.empty() && authority.front() == '[') {  // an IPv6 literal
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        authority = authority.substr(close + 1);
        if (!authority.empty() && authority.front() != ':')
            return std::nullopt;
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        authority = authority.substr(colon);
    } else {
        authority = {};
    }
    if (authority.size() > 1) {
        const std::string digits(authority.substr(1));
        if (digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        address.port = std::atoll(digits.c_str());
        if (address.port <= 0 || address.port > 65535)
            return std::nullopt;
    }
    if (host.empty())
        return std::nullopt;
    address.host = std::string(host);
    return address;
}

// Whether the platform would take the login for an address of a known kind (an e-mail address or a
// phone number): only such a login can stand as the record's e-mail.
bool loginHasKnownIDType(std::string_view login) {
    const std::string uri = SVXBestGuessURI(login);
    return uri.rfind("mailto:", 0) == 0 || uri.rfind("tel:", 0) == 0;
}

// The account as the owner its registration side sees; it holds the account weakly, since the
// account owns it.
class AccountRegistrationOwner final : public SVXDAccountRegistrationOwner {
  public:
    AccountRegistrationOwner(std::weak_ptr<SVXDAccount> account,
                             std::shared_ptr<SVXDAccountEnvironment> environment)
        : m_account(std::move(account)),
          m_environment(std::move(environment)),
          m_uniqueID(m_account.lock()->uniqueID()) {}

    const std::string& registrationOwnerID() const override { return m_uniqueID; }
    std::shared_ptr<SVXOrvaleRegistration> ownRegistration() const override {
        auto account = m_account.lock();
        return account ? account->registration() : nullptr;
    }
    bool ownerRegistrationActive() const override {
        auto account = m_account.lock();
        return account && account->isRegistrationActive();
    }
    bool takesEmailResults() const override {
        auto account = m_account.lock();
        return account && !account->isAdHocAccount() && account->accountType() != SVXAccountTypeLocal;
    }
    void updateRegistrationStatusWithError(std::int64_t error,
                                           const std::optional<platform::Value::Dict>& info) override {
        if (auto account = m_account.lock())
            account->updateRegistrationStatusWithError(error, info);
    }

    void ownerSucceededCurrentEmailsRequest(SVXOrvaleSVXRegistrationCenter& center,
                                            const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                            const platform::Value::Array& emailInfo) override {
        if (auto account = m_account.lock())
            account->centerSucceededCurrentEmailsRequest(center, registration, emailInfo);
    }

  private:
    std::weak_ptr<SVXDAccount> m_account;
    const std::shared_ptr<SVXDAccountEnvironment> m_environment;
    std::string m_uniqueID;
};

// The account's side of its registration push handler: each push reaches the account's own
// answer. Holds the account weakly; the account owns it.
class AccountPushListener final : public SVXRegistrationPushHandlerListener {
  public:
    explicit AccountPushListener(std::weak_ptr<SVXDAccount> account) : m_account(std::move(account)) {}

    void handlerReloadBag(SVXRegistrationPushHandler& handler,
                          const std::optional<std::string>& service) override {
        if (auto account = m_account.lock())
            account->handlerReloadBag(handler, service);
    }
    void handlerProfileEmailConfirmed(SVXRegistrationPushHandler& handler,
                                      const std::optional<std::string>& profileID,
                                      const std::optional<std::string>& email,
                                      const std::optional<platform::Value>& status) override {
        if (auto account = m_account.lock())
            account->handlerProfileEmailConfirmed(handler, profileID, email, status);
    }
    void handlerProfileHandlesUpdated(SVXRegistrationPushHandler& handler,
                                      const std::optional<std::string>& profileID,
                                      const std::optional<platform::Value>& status) override {
        if (auto account = m_account.lock())
            account->handlerProfileHandlesUpdated(handler, profileID, status);
    }
    void handlerProfileDeviceUpdated(SVXRegistrationPushHandler& handler,
                                     const std::optional<std::string>& profileID,
                                     const std::optional<platform::Value::Data>& pushToken,
                                     const std::optional<std::string>& service) override {
        if (auto account = m_account.lock())
            account->handlerProfileDeviceUpdated(handler, profileID, pushToken, service);
    }
    void handlerPushTokenChanged(SVXRegistrationPushHandler& handler,
                                 const std::optional<platform::Value::Data>& token) override {
        if (auto account = m_account.lock())
            account->handlerPushTokenChanged(handler, token);
    }

  private:
    std::weak_ptr<SVXDAccount> m_account;
};

// The account's ear on the registration controller: the controller's events reach the account's
// own answers. Holds the account weakly; the account owns it.
class AccountControllerListener final : public SVXOrvaleRegistrationControllerListener {
  public:
    explicit AccountControllerListener(std::weak_ptr<SVXDAccount> account) : m_account(std::move(account)) {}

    void registrationControllerNeedsNewRegistration(SVXOrvaleRegistrationController& controller) override {
        if (auto account = m_account.lock())
            account->registrationControllerNeedsNewRegistration(controller);
    }
    void registrationControllerRegistrationWillStart(
        SVXOrvaleRegistrationController& controller,
        const std::shared_ptr<SVXOrvaleRegistration>& registration) override {
        if (auto account = m_account.lock())
            account->registrationControllerRegistrationWillStart(controller, registration);
    }
    void registrationControllerRegistrationUpdated(
        SVXOrvaleRegistrationController& controller,
        const std::shared_ptr<SVXOrvaleRegistration>& registration) override {
        if (auto account = m_account.lock())
            account->registrationControllerRegistrationUpdated(controller, registration);
    }
    void registrationControllerRegistrationSucceeded(
        SVXOrvaleRegistrationController& controller,
        const std::shared_ptr<SVXOrvaleRegistration>& registration) override {
        if (auto account = m_account.lock())
            account->registrationControllerRegistrationSucceeded(controller, registration);
    }
    void registrationControllerRegistrationFailed(SVXOrvaleRegistrationController& controller,
                                                  const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                                  SVXRegistrationError error,
                                                  const std::optional<platform::Value::Dict>& info) override {
        if (auto account = m_account.lock())
            account->registrationControllerRegistrationFailed(controller, registration,
                                                              static_cast<std::int64_t>(error), info);
    }
    void registrationControllerDeregistrationWillStart(
        SVXOrvaleRegistrationController& controller,
        const std::shared_ptr<SVXOrvaleRegistration>& registration) override {
        if (auto account = m_account.lock())
            account->registrationControllerDeregistrationWillStart(controller, registration);
    }

  private:
    std::weak_ptr<SVXDAccount> m_account;
};

// The account's ears on the system monitor: the events the account answers reach its own
// answers. Holds the account weakly; the account owns it.
class AccountSystemMonitorListener final : public platform::SystemMonitorListener {
  public:
    explicit AccountSystemMonitorListener(std::weak_ptr<SVXDAccount> account)
        : m_account(std::move(account)) {}

    void systemDidFinishDataMigration() override {
        if (auto account = m_account.lock())
            account->systemDidFinishMigration();
    }
    void systemDidStartBackup() override {
        if (auto account = m_account.lock())
            account->systemDidStartBackup();
    }
    void systemRestoreStateDidChange() override {
        if (auto account = m_account.lock())
            account->systemRestoreStateDidChange();
    }
    void systemDidLeaveFirstDataProtectionLock() override {
        if (auto account = m_account.lock())
            account->systemDidLeaveFirstDataProtectionLock();
    }

  private:
    std::weak_ptr<SVXDAccount> m_account;
};

}  // namespace

// ----- turning registration on and off ------------------------------------------------------

void SVXDAccount::activateRegistration() {
    // Ad-hoc and local accounts ride on another account's registration: no listeners, push
    // handler or record of their own.
    if (isAdHocAccount() || accountType() == SVXAccountTypeLocal) {
        m_registrationActive = true;
        return;
    }
    if (m_registrationActive)
        return;

    registerForDeviceCenterNotifications();

    const std::weak_ptr<SVXDAccount> weakSelf = weak_from_this();
    if (platform::SystemMonitor* monitor = m_environment->systemMonitor()) {
        if (!m_systemMonitorListener)
            m_systemMonitorListener = std::make_shared<AccountSystemMonitorListener>(weakSelf);
        monitor->addListener(m_systemMonitorListener);
    }
    if (SVXOrvaleRegistrationController* controller = m_environment->registrationController()) {
        if (!m_controllerListener)
            m_controllerListener = std::make_shared<AccountControllerListener>(weakSelf);
        controller->addListener(m_controllerListener);
    }
    if (SVXOrvaleSMSRegistrationCenter* sms = m_environment->smsRegistrationCenter()) {
        if (!m_smsListener)
            m_smsListener = SVXDMakeAccountSMSCenterListener(weakSelf);
        sms->addListener(m_smsListener);
    }
    if (SVXOrvaleIDRegistrationCenter* profile = m_environment->idRegistrationCenter()) {
        if (!m_profileListener)
            m_profileListener = SVXDMakeAccountProfileCenterListener(weakSelf);
        profile->addListener(m_profileListener);
    }
    if (SVXOrvaleSVXRegistrationCenter* center = m_environment->registrationCenter()) {
        if (!m_centerListener) {
            m_registrationOwner = std::make_shared<AccountRegistrationOwner>(weakSelf, m_environment);
            m_centerListener = std::make_shared<SVXDAccountRegistrationListener>(m_registrationOwner);
        }
        center->addListener(m_centerListener);
    }

    // Without the platform's push handler there are no pushes to hear and no token to wait for.
    if (!m_registrationPushHandler && m_environment->registrationPushHandler()) {
        m_registrationPushHandler =
            std::make_unique<SVXRegistrationPushHandler>(m_environment->registrationPushHandler());
        m_pushListener = std::make_shared<AccountPushListener>(weakSelf);
        m_registrationPushHandler->addListener(m_pushListener);
    }
    acceptIncomingPushes();

    if (SVXConferenceBoolForKey(kForcePurgeRegistrationDataKey)) {
        warn("****** Purged velkor data ******");
        if (SVXOrvaleRegistrationVelkorManager* velkor = m_environment->registrationVelkorManager())
            velkor->removeAllRegistrations();
        (void)platform::Preferences::shared().setValue(kForcePurgeRegistrationDataKey, platform::Value(false),
                                                       kSVXConferencePreferencesDomain);
    }

    rebuildRegistrationInfo(true);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "*** Activating registration: %@   Login: %@   Service: %@   Type: %@   Environment: %@   "
        "Registration: %@",
        m_uniqueID, loginID(), m_service->identifier(), typeName(m_registration),
        m_environment->environmentDescription(), m_registration);

    if (m_registration && !m_environment->supportsRegistrationInfo(*m_registration)) {
        warn(platform::format("Registration info is not supported on this device, disabling: %@",
                              m_registration));
        warn("   ** Failed enabling registration, disabling... **");
        m_environment->disableAccountWithUniqueID(m_uniqueID);
        return;
    }

    m_registrationActive = true;
    if (m_registration) {
        m_registration->setIsDisabled(false);
        if (SVXOrvaleRegistrationController* controller = m_environment->registrationController())
            controller->startTrackingActiveRegistration(m_registration);
    }

    const std::shared_ptr<platform::ServerBag> bag =
        platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging);
    const std::optional<std::string> bagURL = bag ? bag->bagURL() : std::nullopt;
    if (const std::optional<ServerAddress> server = bagURL ? serverAddress(*bagURL) : std::nullopt) {
        writeAccountDefaults({{kSVXServiceDefaultsServerHostKey, platform::Value(server->host)},
                              {kSVXServiceDefaultsServerPortKey, platform::Value(server->port)}},
                             true);
        SVX_LOG_DEFAULT(kLogCategory, "Using server: %@:%@", server->host, server->port);
    } else {
        SVX_LOG_DEFAULT(kFoundationLogCategory, "Couldn't get bag url");
    }
    SVX_LOG_DEFAULT(kLogCategory, "Priming Server bag");
    // Taking the shared bag is what starts its load.
    (void)platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging);
    SVX_LOG_DEFAULT(kLogCategory, "...done");

    updateRegistrationStatusWithError(-1, std::nullopt);
    if (m_registration && m_registration->registrationType() == 0)
        if (SVXOrvaleSMSRegistrationCenter* sms = m_environment->smsRegistrationCenter())
            sms->resetSMSCounter();

    registerOrCheckActiveRegistration(description());
}

// Once active: a record that needs migration or is not registered is registered, a registered one
// is checked; either way the registration is refreshed.
void SVXDAccount::registerOrCheckActiveRegistration(const std::string& accountDescription) {
    const bool wasRegistered = isDeviceRegistered();
    if (m_registration && m_registration->needsMigration()) {
        SVX_LOG_DEFAULT(kLogCategory, "****** Forcing Registration, needs migration ******");
        m_shouldReQueryHandles = true;
        registerAccountInternal();
    } else if (wasRegistered) {
        checkRegistration();
    } else if (!m_registration || m_registration->canRegister()) {
        m_shouldReQueryHandles = m_registration && m_registration->hasRegistrationCert();
        SVX_LOG_DEFAULT(kLogCategory,
                        "****** Forcing Registration, we were active, but unregistered: %@ ******",
                        accountDescription);
        registerAccountInternal();
    } else {
        SVX_LOG_DEFAULT(kLogCategory,
                        "****** NOT Forcing Registration, we were active, but unregistered, however there's "
                        "nothing to register: %@ ******",
                        m_registration);
    }
    refreshRegistration();
}

void SVXDAccount::deactivateRegistration() {
    if (isAdHocAccount() || accountType() == SVXAccountTypeLocal) {
        m_registrationActive = false;
        return;
    }
    if (!m_registrationActive)
        return;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "*** Deactivating registration: %@   Login: %@   Service: %@   Type: %@   Environment: %@   "
        "Registration: %@",
        m_uniqueID, loginID(), m_service->identifier(), typeName(m_registration),
        m_environment->environmentDescription(), m_registration);

    if (m_registration) {
        if (SVXOrvaleRegistrationController* controller = m_environment->registrationController())
            controller->stopTrackingActiveRegistration(m_registration);
        m_registration->setVettedEmails(std::nullopt);
        m_registration->saveToVelkor();
    }
    if (isDeviceRegistered()) {
        SVX_LOG_DEFAULT(kLogCategory, "*** simply marking account as unregistered: %@", m_registration);
        unregisterAccountInternal();
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "*** removing registration from velkor: %@", m_registration);
        if (m_registration)
            m_registration->removeFromVelkor();
    }

    stopRegistrationAgent();
    ignoreIncomingPushes();
    m_registrationActive = false;
    if (m_registration)
        m_registration->setIsDisabled(true);
    refreshRegistration();

    if (m_controllerListener)
        if (SVXOrvaleRegistrationController* controller = m_environment->registrationController())
            controller->removeListener(m_controllerListener.get());
    if (m_smsListener)
        if (SVXOrvaleSMSRegistrationCenter* sms = m_environment->smsRegistrationCenter())
            sms->removeListener(m_smsListener.get());
    if (m_profileListener)
        if (SVXOrvaleIDRegistrationCenter* profile = m_environment->idRegistrationCenter())
            profile->removeListener(m_profileListener.get());
    if (m_centerListener)
        if (SVXOrvaleSVXRegistrationCenter* center = m_environment->registrationCenter())
            center->removeListener(m_centerListener.get());
    if (m_systemMonitorListener)
        if (platform::SystemMonitor* monitor = m_environment->systemMonitor())
            monitor->removeListener(m_systemMonitorListener.get());
    m_controllerListener.reset();
    m_smsListener.reset();
    m_profileListener.reset();
    m_centerListener.reset();
    m_registrationOwner.reset();
    m_systemMonitorListener.reset();
    deregisterDeviceCenterNotifications();

    if (m_restoreTimer) {
        m_restoreTimer->invalidate();
        m_restoreTimer.reset();
    }
    if (m_registrationPushHandler) {
        m_registrationPushHandler->removeListener(m_pushListener.get());
        m_registrationPushHandler.reset();
        m_pushListener.reset();
    }
    m_registration.reset();
    m_setupHandlers.clear();
    resetVariables();
}

bool SVXDAccount::stopRegistrationAgent() {
    SVX_LOG_DEFAULT(kLogCategory, "  Stop Registration Agent for: %@", m_registration);
    if (!m_registration)
        return true;
    if (SVXOrvaleRegistrationController* controller = m_environment->registrationController()) {
        controller->cancelActionsForRegistrationInfo(m_registration);
        controller->stopTrackingRegistration(m_registration);
        controller->removeAuthenticatedRegistration(m_registration);
    }
    if (SVXOrvaleHeartbeatCenter* heartbeat = m_environment->registrationHeartbeatCenter())
        heartbeat->removeRegistrationInfo(m_registration);
    if (SVXDServiceEqualsIgnoringCase(m_service->identifier(), kNubraPairingService))
        m_environment->updateDevicePropertiesWithDevices(std::nullopt);
    return true;
}

void SVXDAccount::acceptIncomingPushes() {
    if (m_registrationPushHandler)
        m_registrationPushHandler->setRegistered(true);
}

void SVXDAccount::ignoreIncomingPushes() {
    if (m_registrationPushHandler)
        m_registrationPushHandler->setRegistered(false);
}

// ----- registering --------------------------------------------------------------------------

void SVXDAccount::registerAccount() {
    SVX_LOG_DEFAULT(kLogCategory, "Client requested re-register: %@ (Environment: %@)", m_uniqueID,
                    m_environment->environmentDescription());
    if (!passesGuards(*this, {Guard::Active, Guard::Local}, "-[SVXDAccount(Registration) registerAccount]"))
        return;
    registerAccountInternal();
}

void SVXDAccount::registerAccountInternal() {
    SVX_LOG_DEFAULT(kLogCategory, "Re-register called (Environment: %@) %@",
                    m_environment->environmentDescription(), description());
    if (!passesGuards(*this, {Guard::Active, Guard::Local}, "-[SVXDAccount(Registration) _registerAccount]"))
        return;
    if (isAdHocAccount()) {
        if (const std::shared_ptr<SVXDAccount> primary = forwardingPrimary(*this))
            primary->registerAccountInternal();
        return;
    }

    platform::SystemMonitor* monitor = m_environment->systemMonitor();
    if (monitor && !monitor->isSetup()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Asked to register, but haven't completed upgrade/restore, current state: %@", "NO");
        if (m_registration)
            m_registration->setRegistrationStatus(kSVXDRegistrationStatusWaitingForRestore);
        updateRegistrationStatusWithError(-1, std::nullopt);
        // A running timer is kept, so at most one retry is pending.
        if (!m_restoreTimer) {
            const std::weak_ptr<SVXDAccount> weakSelf = weak_from_this();
            m_restoreTimer = platform::Timer::create(
                platform::Queue::main(), kRestoreRetryInterval, false,
                [weakSelf] {
                    if (auto account = weakSelf.lock())
                        account->retryRegister();
                },
                platform::Timer::Options{.leeway = 0, .name = kRestoreTimerName, .wakesDevice = false});
        }
        return;
    }
    if (m_restoreTimer) {
        m_restoreTimer->invalidate();
        m_restoreTimer.reset();
    }
    migrateRegistrationIfNeeded();

    const std::optional<platform::Value::Data> token =
        m_registrationPushHandler ? m_registrationPushHandler->pushToken() : std::nullopt;
    if (!token) {
        // Asked again on every deferral pass: one line until the token changes.
        if (!m_loggedWaitingForPushToken)
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Asked to register, but haven't received push token yet, waiting... (Mine: %@  ZrpD: %@  "
                "Env: %@  Use Accounts: %@)",
                m_registration && m_registration->hasPushToken()
                    ? platform::redactedForLog(platform::Value(m_registration->pushToken()))
                    : platform::Value(),
                platform::Value(), m_environment->environmentDescription(), "NO");
        m_loggedWaitingForPushToken = true;
        if (m_registration && m_registration->registrationStatus() == kSVXDRegistrationStatusUnregistered) {
            m_registration->setRegistrationStatus(kSVXDRegistrationStatusWaitingForPushToken);
            updateRegistrationStatusWithError(-1, std::nullopt);
        }
        return;
    }

    m_loggedWaitingForPushToken = false;
    if (m_registration) {
        m_registration->setPushToken(*token);
        if (m_registration->registrationStatus() < kSVXDRegistrationStatusAuthenticated)
            m_registration->setVettedEmails(std::nullopt);
        m_registration->setUserInfo(
            platform::Value::Dict{{"service", platform::Value(m_service->identifier())}});
        m_registration->setNeedsMigration(false);
    }

    if (monitor && monitor->isUnderFirstDataProtectionLock()) {
        SVX_LOG_DEFAULT(kLogCategory, "Device is still under first data protection lock, deferring request");
        m_pendingReRegister = true;
        return;
    }
    if (!m_registration)
        return;

    // The account's own aliases (its stored entries), not the addresses registered so far: a
    // validated one the record lost must go out again.
    const std::optional<std::vector<std::string>> confirmed = m_registration->confirmedEmails();
    for (const std::string& alias : aliases()) {
        if (validationStatusForAlias(alias) != kSVXServiceDefaultsAliasStatusValidated)
            continue;
        const auto has = [&](const std::vector<std::string>& list) {
            return std::any_of(list.begin(), list.end(), [&](const std::string& email) {
                return SVXDServiceEqualsIgnoringCase(email, alias);
            });
        };
        if (has(m_registration->candidateEmails()) || (confirmed && has(*confirmed)))
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "We were missing candidate alias: %@, adding it", alias);
        m_registration->addCandidateEmail(alias);
    }

    // What follows (identification, authentication, registration, failures) comes back through
    // the controller's and the centers' callbacks, so the answer is not looked at.
    if (SVXOrvaleRegistrationController* controller = m_environment->registrationController())
        (void)controller->registerInfo(m_registration);
}

void SVXDAccount::retryRegister() {
    if (m_restoreTimer) {
        m_restoreTimer->invalidate();
        m_restoreTimer.reset();
    }
    SVX_LOG_DEFAULT(kLogCategory, "Retrying registration, to check for backup state");
    registerAccountInternal();
}

bool SVXDAccount::migrateRegistrationIfNeeded() {
    if (!m_registration || m_registration->registrationType() != 1 || !m_registration->migrationContext())
        return false;
    SVX_LOG_DEFAULT(kLogCategory, "Migrating Orvale ID based registration info: %@", m_registration);
    bool rebuilt = false;
    const std::optional<std::string> login = loginID();
    if (login && loginHasKnownIDType(*login)) {
        m_registration->setEmail(*login);
        SVX_LOG_DEFAULT(kLogCategory, "Rebuilding aliases for: %@ (%@)", m_registration, *login);
        for (const std::string& alias : aliases()) {
            if (validationStatusForAlias(alias) != -1) {
                SVX_LOG_DEFAULT(kLogCategory, " => adding candidate email: %@", alias);
                m_registration->addCandidateEmail(alias);
            } else {
                SVX_LOG_DEFAULT(kLogCategory, " => ignoring failed validation email: %@", alias);
            }
        }
        const platform::Value profile = [&] {
            auto it = m_accountInfo.find(kSVXServiceDefaultsProfileKey);
            return it == m_accountInfo.end() ? platform::Value() : it->second;
        }();
        SVX_LOG_DEFAULT(kLogCategory, "Existing region profile: %@", profile);
        if (const platform::Value::Dict* entries = profile.asDict();
            entries && !entries->empty() &&
            profile[kSVXServiceDefaultsProfileValdationStatusKey].asInt().value_or(0) == 3) {
            SVX_LOG_DEFAULT(kLogCategory, "We have a profile, and it's validated!");
            if (!m_registration->regionID()) {
                SVX_LOG_DEFAULT(kLogCategory, "No region ID, we'll use our profile's");
                const auto text = [&](const char* key) -> std::optional<std::string> {
                    const std::string* value = profile[key].asString();
                    return value ? std::optional<std::string>(*value) : std::nullopt;
                };
                m_registration->setRegionID(text(kSVXServiceDefaultsProfileRegionIDKey));
                m_registration->setRegionBasePhoneNumber(text(kSVXServiceDefaultsProfileBaseNumberKey));
                const platform::Value::Dict* context =
                    profile[kSVXServiceDefaultsProfileServerContextKey].asDict();
                m_registration->setRegionServerContext(
                    context ? std::optional<platform::Value::Dict>(*context) : std::nullopt);
            }
        }
        rebuilt = true;
    }
    m_registration->setMigrationContext(std::nullopt);
    return rebuilt;
}

// ----- deregistering, authenticating, re-registering -----------------------------------------

void SVXDAccount::unregisterAccount() {
    SVX_LOG_DEFAULT(kLogCategory, "Client requested de-register (Environment: %@)",
                    m_environment->environmentDescription());
    if (!passesGuards(*this, {Guard::Active, Guard::AdHoc, Guard::Local},
                      "-[SVXDAccount(Registration) unregisterAccount]"))
        return;
    unregisterAccountInternal();
}

void SVXDAccount::unregisterAccountInternal() {
    SVX_LOG_DEFAULT(kLogCategory, " => Deregister: %@ (Environment: %@)", m_uniqueID,
                    m_environment->environmentDescription());
    if (!passesGuards(*this, {Guard::Active, Guard::AdHoc, Guard::Local},
                      "-[SVXDAccount(Registration) _unregisterAccount]"))
        return;
    if (m_registration) {
        if (SVXOrvaleRegistrationController* controller = m_environment->registrationController()) {
            controller->unregisterInfo(m_registration);
            controller->stopTrackingRegistration(m_registration);
        }
        if (m_registration->registrationType() == 0) {
            m_registration->setAuthenticationToken(std::nullopt);
            SVXRemoveAuthTokenForRegistration(m_registration.get());
        }
        m_registration->setDependantRegistrations(std::nullopt);
        m_registration->saveToVelkor();
    }
    // The devices this account knew may have gone with its record.
    m_environment->updateDeviceIDMap();
}

void SVXDAccount::authenticateAccount() {
    SVX_LOG_DEFAULT(kLogCategory, "Client requested re-authenticate (Environment: %@)",
                    m_environment->environmentDescription());
    if (!passesGuards(*this, {Guard::Active, Guard::AdHoc, Guard::Local},
                      "-[SVXDAccount(Registration) authenticateAccount]"))
        return;
    authenticateAccountInternal();
}

void SVXDAccount::authenticateAccountInternal() {
    SVX_LOG_DEFAULT(kLogCategory, " => Authenticate (Environment: %@) %@",
                    m_environment->environmentDescription(), description());
    if (!passesGuards(*this, {Guard::Active, Guard::AdHoc, Guard::Local},
                      "-[SVXDAccount(Registration) _authenticateAccount]"))
        return;
    if (!m_registration || m_registration->registrationType() == 0) {
        warn("*** Not authenticating SMS account");
        return;
    }
    const std::optional<platform::Value::Data> token =
        m_registrationPushHandler ? m_registrationPushHandler->pushToken() : std::nullopt;
    if (!token) {
        // Asked again on every retry: one line until the token changes.
        if (!m_loggedWaitingForPushTokenToAuthenticate)
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Asked to authenticate, but haven't received push token yet, waiting... (Mine: %@  ZrpD: %@)",
                m_registration->hasPushToken()
                    ? platform::redactedForLog(platform::Value(m_registration->pushToken()))
                    : platform::Value(),
                platform::Value());
        m_loggedWaitingForPushTokenToAuthenticate = true;
        return;
    }
    m_loggedWaitingForPushTokenToAuthenticate = false;
    SVX_LOG_DEFAULT(kLogCategory, "Starting auth for: %@", m_registration);
    m_registration->setPushToken(*token);
    m_registration->setRunningSimpleAuthentication(true);
    if (m_registration->registrationStatus() <= kSVXDRegistrationStatusAuthenticated) {
        m_registration->setVettedEmails(std::nullopt);
        m_registration->setRegistrationStatus(kSVXDRegistrationStatusAuthenticating);
    }
    updateRegistrationStatusWithError(-1, std::nullopt);
    if (SVXOrvaleIDRegistrationCenter* profile = m_environment->idRegistrationCenter())
        (void)profile->authenticateRegistration(m_registration);
}

void SVXDAccount::reregister() {
    reregisterAndReidentify(false);
}

void SVXDAccount::reregisterInternal() {
    reregisterAndReidentify(false);
}

void SVXDAccount::reIdentify() {
    reregisterAndReidentify(true);
}

void SVXDAccount::reregisterAndReidentify(bool reidentify) {
    SVX_LOG_DEFAULT(kLogCategory, "%s",
                    reidentify ? "  ** Re-identifying from beginning **" : "  ** Re-registering **");
    if (!passesGuards(*this, {Guard::Active, Guard::Local},
                      "-[SVXDAccount(Registration) _reregisterAndReidentify:]"))
        return;
    if (isAdHocAccount()) {
        if (const std::shared_ptr<SVXDAccount> primary = forwardingPrimary(*this))
            primary->reregisterAndReidentify(reidentify);
        return;
    }
    if (platform::SystemMonitor* monitor = m_environment->systemMonitor();
        monitor && monitor->isUnderFirstDataProtectionLock()) {
        SVX_LOG_DEFAULT(kLogCategory, "Device is still under first data protection lock, deferring request");
        if (reidentify)
            m_pendingReIdentify = true;
        else
            m_pendingReRegister = true;
        return;
    }
    if (reidentify && m_registration) {
        // Everything that identifies the device to the server goes, so the next registration
        // starts from identification.
        m_registration->setAuthenticationCert(std::nullopt);
        if (m_registration->registrationType() == 0)
            m_registration->setMainID(std::nullopt);
        m_registration->setRegistrationCert(std::nullopt);
        m_registration->setUris(std::nullopt);
        m_registration->setAuthenticationToken(std::nullopt);
        SVXRemoveAuthTokenForRegistration(m_registration.get());
        m_registration->saveToVelkor();
    }
    registerAccountInternal();
}

void SVXDAccount::deactivateAndPurgeIdentify() {
    warn("***** Request to deactivate and purge my identity");
    if (!passesGuards(*this, {Guard::Active, Guard::AdHoc, Guard::Local},
                      "-[SVXDAccount(Registration) deactivateAndPurgeIdentify]"))
        return;
    warn(" => Unregistering");
    unregisterAccountInternal();
    warn(" => Purging my message protection identity");
    if (SVXOrvaleRegistrationKeyManager* keys = m_environment->registrationKeyManager())
        keys->purgeObrelleIdentity();
}

// ----- telling clients ----------------------------------------------------------------------

void SVXDAccount::refreshRegistration() {
    const std::string self = smallDescription();
    broadcastAccountMessageBlock([&](SVXDAccount& account) {
        if (m_environment->broadcastAccountChange(
                SVXDAccountBroadcaster::RegistrationListeners, account.service()->pushTopic(),
                "refreshRegistrationForAccount:", account.uniqueID(), platform::Value()))
            SVX_LOG_DEFAULT(kLogCategory, "Broadcasting refresh registration for account %@", self);
    });
    m_environment->updateTopics();
}

void SVXDAccount::validateCredentialsWithDeliveryCompletionBlock(ValidateCredentialsCompletion completion) {
    if (!completion)
        return;
    SVXOrvaleSVXRegistrationCenter* center = m_environment->registrationCenter();
    if (!center || !m_registration) {
        completion(nullptr);
        return;
    }
    center->sendValidateCredential(
        m_registration,
        [completion = std::move(completion)](const std::shared_ptr<platform::SVXBaseMessage>& message,
                                             const std::optional<platform::Error>&, std::int64_t) {
            completion(std::dynamic_pointer_cast<const SVXValidateCredentialsMessage>(message));
        });
}

}  // namespace svx
