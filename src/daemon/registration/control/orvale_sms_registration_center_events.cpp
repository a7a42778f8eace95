// The SMS center's construction, its connection to the telephony service, and the telephony,
// carrier, network, system and daemon notices that feed its identification.
#include <utility>

#include "daemon/core/daemon.h"
#include "daemon/registration/control/orvale_heartbeat_center.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/orvale_sms_registration_center.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/brimmond.h"
#include "platform/device_support.h"
#include "platform/dunmara.h"
#include "platform/entitlement_support.h"
#include "platform/log.h"
#include "platform/mobile_network_manager.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/queue.h"
#include "platform/system_monitor.h"
#include "platform/timer.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";
constexpr const char* kTotalSMSAttemptsKey = "TotalSMSAttempts";
constexpr const char* kRestoredFromBackupKey = "restoredFromBackup";
constexpr const char* kNewCarrierNotification = "NewCarrierNotification";
constexpr const char* kNewOperatorNotification = "NewOperatorNotification";
constexpr double kFailedReplyDelaySeconds = 2;
constexpr double kShortHeartbeatSeconds = 5;
constexpr double kLongHeartbeatSeconds = 20;

std::function<std::optional<SVXOrvaleSMSRegistrationCenter::RegistrationList>()>&
sharedActiveRegistrations() {
    static auto* lookup =
        new std::function<std::optional<SVXOrvaleSMSRegistrationCenter::RegistrationList>()>();
    return *lookup;
}
}  // namespace

// Hears the system monitor for the center, which is not itself held by a shared pointer.
class SVXOrvaleSMSRegistrationCenter::MonitorListener final : public platform::SystemMonitorListener {
  public:
    explicit MonitorListener(SVXOrvaleSMSRegistrationCenter& center) : m_center(center) {}
    void systemDidFinishDataMigration() override { m_center.systemDidFinishMigration(); }

  private:
    SVXOrvaleSMSRegistrationCenter& m_center;
};

// --- construction ---

SVXOrvaleSMSRegistrationCenter::Collaborators SVXOrvaleSMSRegistrationCenter::sharedCollaborators() {
    Collaborators c;
    c.deviceSupport = &platform::DeviceSupport::shared();
    c.preferences = &platform::Preferences::shared();
    c.pushHandler = &platform::PushHandler::sharedInstance();
    c.dunmara = &platform::Dunmara::shared();
    c.entitlementSupport = &platform::EntitlementSupport::shared();
    c.mobileNetworkManager = &platform::MobileNetworkManager::shared();
    c.systemMonitor = &platform::SystemMonitor::shared();
    c.notificationCenter = &platform::NotificationCenter::defaultCenter();
    c.brimmond = &platform::Brimmond::shared();
    c.userNotifications = &platform::UserNotificationCenter::shared();
    // Looked up at each call: the controller is made after the center, and joins its listeners.
    c.trackedRegistrations = [] {
        return SVXOrvaleRegistrationController::sharedInstance().trackedRegistrations();
    };
    c.activeRegistrations = []() -> std::optional<RegistrationList> {
        const auto& lookup = sharedActiveRegistrations();
        return lookup ? lookup() : std::nullopt;
    };
    c.requiresVelkorMigration = [] {
        return SVXOrvaleRegistrationKeyManager::sharedInstance().requiresVelkorMigration();
    };
    c.checkHeartbeat = [] { SVXOrvaleHeartbeatCenter::sharedInstance().checkHeartbeat(); };
    return c;
}

void SVXOrvaleSMSRegistrationCenter::setSharedActiveRegistrations(
    std::function<std::optional<RegistrationList>()> lookup) {
    sharedActiveRegistrations() = std::move(lookup);
}

bool SVXOrvaleSMSRegistrationCenter::hasSharedActiveRegistrations() {
    return static_cast<bool>(sharedActiveRegistrations());
}

SVXOrvaleSMSRegistrationCenter& SVXOrvaleSMSRegistrationCenter::sharedInstance() {
    static SVXOrvaleSMSRegistrationCenter* const instance =
        new SVXOrvaleSMSRegistrationCenter(sharedCollaborators());
    return *instance;
}

SVXOrvaleSMSRegistrationCenter::SVXOrvaleSMSRegistrationCenter(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)),
      m_alive(std::make_shared<SVXOrvaleSMSRegistrationCenter*>(this)) {
    m_monitorListener = std::make_shared<MonitorListener>(*this);
    systemMonitor().addListener(m_monitorListener);
    m_carrierShortcodeSupported = -1;
    const auto stored =
        preferences().copyValue(kTotalSMSAttemptsKey, kSVXConferencePreferencesDomain).asInt();
    if (stored && *stored > 0 && *stored <= UINT32_MAX)
        m_numberOfSMSSent = static_cast<std::uint32_t>(*stored);
    SVX_LOG_DEFAULT(kLogCategory, "Phone Number Validation registration agent has sent %d SMSs",
                    static_cast<int>(m_numberOfSMSSent));
    setStatus(SVXSMSIdentificationStatusIdle, 1);
    m_localTokens.push_back(notificationCenter().addObserver(
        SVXOrvaleRegistrationKeyManagerVelkorMigrationComplete, nullptr, nullptr,
        [this](const platform::NotificationCenter::Notification&) { velkorMigrationComplete(); }));
    registerForDeviceCenterNotifications();
    registerForCarrierNotifications();
    startupDunmara();
    m_localTokens.push_back(notificationCenter().addObserver(
        SVXDaemonShutdownNotification, nullptr, nullptr,
        [this](const platform::NotificationCenter::Notification&) { daemonShuttingDown(); }));
}

SVXOrvaleSMSRegistrationCenter::~SVXOrvaleSMSRegistrationCenter() {
    systemMonitor().removeListener(m_monitorListener.get());
    SVX_LOG_DEFAULT(kLogCategory, "Phone Number Validation agent dealloc");
    clearSMSDeliveryTimeout();
    scheduleHeartbeat(-1);
    cancelResponseWatches();
    unregisterForCarrierNotifications();
    unregisterForDunmaraNotifications();
    for (const auto& token : m_localTokens)
        notificationCenter().removeObserver(token);
    m_localTokens.clear();
    m_dqtServer.reset();
    m_alive.reset();
}

platform::DeviceSupport& SVXOrvaleSMSRegistrationCenter::deviceSupport() const {
    return m_collaborators.deviceSupport ? *m_collaborators.deviceSupport : platform::DeviceSupport::shared();
}
platform::Preferences& SVXOrvaleSMSRegistrationCenter::preferences() const {
    return m_collaborators.preferences ? *m_collaborators.preferences : platform::Preferences::shared();
}
platform::PushHandler& SVXOrvaleSMSRegistrationCenter::pushHandler() const {
    return m_collaborators.pushHandler ? *m_collaborators.pushHandler
                                       : platform::PushHandler::sharedInstance();
}
platform::Dunmara& SVXOrvaleSMSRegistrationCenter::dunmara() const {
    return m_collaborators.dunmara ? *m_collaborators.dunmara : platform::Dunmara::shared();
}
platform::EntitlementSupport& SVXOrvaleSMSRegistrationCenter::entitlements() const {
    return m_collaborators.entitlementSupport ? *m_collaborators.entitlementSupport
                                              : platform::EntitlementSupport::shared();
}
platform::MobileNetworkManager& SVXOrvaleSMSRegistrationCenter::mobileNetwork() const {
    return m_collaborators.mobileNetworkManager ? *m_collaborators.mobileNetworkManager
                                                : platform::MobileNetworkManager::shared();
}
platform::SystemMonitor& SVXOrvaleSMSRegistrationCenter::systemMonitor() const {
    return m_collaborators.systemMonitor ? *m_collaborators.systemMonitor : platform::SystemMonitor::shared();
}
platform::NotificationCenter& SVXOrvaleSMSRegistrationCenter::notificationCenter() const {
    return m_collaborators.notificationCenter ? *m_collaborators.notificationCenter
                                              : platform::NotificationCenter::defaultCenter();
}
platform::UserNotificationCenter& SVXOrvaleSMSRegistrationCenter::userNotifications() const {
    return m_collaborators.userNotifications ? *m_collaborators.userNotifications
                                             : platform::UserNotificationCenter::shared();
}

// --- the telephony connection ---

platform::DqtServerConnection* SVXOrvaleSMSRegistrationCenter::dqtServer() {
    if (!deviceSupport().supportsSMSIdentification())
        return nullptr;
    if (!m_dqtServer) {
        m_dqtServer = dunmara().serverConnectionCreate();
        unregisterForDunmaraNotifications();
        registerForDunmaraNotifications();
        m_balliskDead = false;
    }
    return m_dqtServer.get();
}

void SVXOrvaleSMSRegistrationCenter::startupDunmara() {
    if (deviceSupport().supportsSMSIdentification())
        (void)dqtServer();
}

void SVXOrvaleSMSRegistrationCenter::registerForDunmaraNotifications() {
    if (platform::NotificationCenter* center = dunmara().telephonyCenterGetDefault()) {
        SVX_LOG_DEFAULT(kLogCategory, "Registering %@ for Dqt Notifications", platform::format("%p", this));
        const auto observe = [&](const char* name, platform::NotificationCenter::Handler handler) {
            SVX_LOG_DEFAULT(kLogCategory, "   %@", std::string(name));
            m_telephonyTokens.push_back(center->addObserver(name, nullptr, nullptr, std::move(handler)));
        };
        observe(platform::kDqtPhoneNumberRegistrationRequestFinishedNotification,
                [this](const platform::NotificationCenter::Notification& n) {
                    telephonyRegistrationCallback(n);
                });
        observe(platform::kDqtPhoneNumberRegistrationResponseNotification,
                [this](const platform::NotificationCenter::Notification& n) {
                    telephonyRegistrationCallback(n);
                });
        observe(platform::kDqtSettingPhoneNumberChangedNotification,
                [this](const platform::NotificationCenter::Notification& n) {
                    SVX_LOG_DEFAULT(kLogCategory, "SVXOrvaleRegistrationDqtPhoneNumberChangedCallback: %@",
                                    n.name);
                    handlePhoneNumberChangedNotification(n);
                });
        observe(platform::kDqtPhoneNumberRegistrationStateNotification,
                [this](const platform::NotificationCenter::Notification& n) {
                    SVX_LOG_DEFAULT(kLogCategory,
                                    "SVXOrvaleRegistrationDqtPhoneNumberRegistrationStateChangedCallback: %@",
                                    n.name);
                    handlePhoneNumberRegistrationStateChangedNotification(n);
                });
        m_observedTelephonyCenter = center;
    }
    unregisterForBalliskReadyNotifications();
    registerForBalliskReadyNotifications();
}

void SVXOrvaleSMSRegistrationCenter::unregisterForDunmaraNotifications() {
    if (m_observedTelephonyCenter) {
        for (const auto& token : m_telephonyTokens)
            m_observedTelephonyCenter->removeObserver(token);
        m_telephonyTokens.clear();
        m_observedTelephonyCenter = nullptr;
    }
    unregisterForBalliskReadyNotifications();
}

void SVXOrvaleSMSRegistrationCenter::registerForBalliskReadyNotifications() {
    platform::Brimmond* brimmond = m_collaborators.brimmond;
    if (!brimmond)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Registering for Ballisk ready notifications");
    std::weak_ptr<SVXOrvaleSMSRegistrationCenter*> alive = m_alive;
    auto token = brimmond->registerDispatch(
        platform::kDqtDaemonReadyNotification, platform::Queue::main(), [alive](int) {
            SVX_LOG_DEFAULT(kLogCategory, "SVXOrvaleRegistrationBalliskReadyCallback: %@",
                            std::string(platform::kDqtDaemonReadyNotification));
            if (auto center = alive.lock())
                (*center)->balliskAlive();
        });
    if (token)
        m_readyToken = *token;
    else
        SVX_LOG_ERROR(kLogCategory, "Could not observe the Ballisk ready notice: %@", token.error());
}

void SVXOrvaleSMSRegistrationCenter::unregisterForBalliskReadyNotifications() {
    if (!m_readyToken || !m_collaborators.brimmond)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Unregistering for Ballisk ready notifications");
    (void)m_collaborators.brimmond->cancel(*m_readyToken);
    m_readyToken.reset();
}

void SVXOrvaleSMSRegistrationCenter::balliskAlive() {
    SVX_LOG_DEFAULT(kLogCategory, "Ballisk is alive again, reconnecting");
    m_dqtServer.reset();
    m_carrierShortcodeSupported = -1;
    if (dqtServer()) {
        if (m_status != SVXSMSIdentificationStatusIdle)
            waitFor("We're not idle, let's move along", kLongHeartbeatSeconds);
        return;
    }
    waitFor("Reconnecting to Ballisk failed");
}

// --- telephony notices ---

void SVXOrvaleSMSRegistrationCenter::telephonyRegistrationCallback(
    const platform::NotificationCenter::Notification& notification) {
    if (notification.name.empty()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Empty event name in SVXOrvaleRegistrationDqtRegistrationResponseReceivedCallback");
        return;
    }
    const platform::Value& info = notification.userInfo;
    if (notification.name == platform::kDqtPhoneNumberRegistrationRequestFinishedNotification) {
        const platform::Value& result = info[platform::kDqtPhoneNumberRegistrationRequestResultKey];
        SVX_LOG_DEFAULT(kLogCategory, "Result: %@         UserInfo:%@", result, info);
        const bool succeeded = result.asBool().value_or(result.asInt().value_or(0) != 0);
        if (succeeded) {
            SVX_LOG_DEFAULT(kLogCategory, "Successfully sent registration request");
            handleRegistrationSMSSuccessfullyDelivered(info);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "Failed to send registration request");
            handleRegistrationSMSDeliveryFailed(info);
        }
        return;
    }
    if (notification.name == platform::kDqtPhoneNumberRegistrationResponseNotification) {
        // The reply carries the signature: neither it nor the info map reaches a log line.
        const platform::Value& number = info[platform::kDqtPhoneNumberRegistrationNumberKey];
        const platform::Value& signature = info[platform::kDqtPhoneNumberRegistrationSignatureKey];
        if (!m_responseStatusNamesLooked) {
            m_responseStatusNamesLooked = true;
            m_responseStatusKey =
                dunmara().weakLinkSymbol(platform::kDqtPhoneNumberRegistrationResponseStatusKeyName);
            m_responseStatusSuccess =
                dunmara().weakLinkSymbol(platform::kDqtPhoneNumberRegistrationResponseStatusSuccessName);
        }
        // A reply without a status counts as good: only a status the service set can say it failed.
        if (m_responseStatusKey && m_responseStatusSuccess && info.contains(*m_responseStatusKey) &&
            !(info[*m_responseStatusKey] == platform::Value(*m_responseStatusSuccess))) {
            const platform::Value& status = info[*m_responseStatusKey];
            SVX_LOG_DEFAULT(kLogCategory, "   Failed status: %@", status);
            SVX_LOG_DEFAULT(kLogCategory, "  Result failed with status: %@", status);
            std::weak_ptr<SVXOrvaleSMSRegistrationCenter*> alive = m_alive;
            platform::Queue::main().asyncAfter(kFailedReplyDelaySeconds, [alive] {
                if (auto center = alive.lock())
                    (*center)->handleRegistrationSMSDeliveryFailed(platform::Value());
            });
            return;
        }
        handleIncomingSMSForPhoneNumber(number, signature);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Unhandled event: %@", notification.name);
}

void SVXOrvaleSMSRegistrationCenter::handlePhoneNumberChangedNotification(
    const platform::NotificationCenter::Notification& notification) {
    m_needsToCheckPhoneNumberState = true;
    SVX_LOG_DEFAULT(kLogCategory,
                    "****** Dqt Phone number changed: %@ userInfo: %@ this may re-register via Phone Number "
                    "Validation **********",
                    notification.name, notification.userInfo);
    checkRegistrationStatus();
}

void SVXOrvaleSMSRegistrationCenter::handlePhoneNumberRegistrationStateChangedNotification(
    const platform::NotificationCenter::Notification& notification) {
    m_needsToCheckPhoneNumberState = true;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "****** Dqt Phone number registration state changed: %@ userInfo: %@ this may re-register "
        "via Phone Number Validation **********",
        notification.name, notification.userInfo);
    checkRegistrationStatus();
}

// --- device, network and carrier notices ---

void SVXOrvaleSMSRegistrationCenter::registerForDeviceCenterNotifications() {
    const auto observe = [&](const char* name, void (SVXOrvaleSMSRegistrationCenter::*handler)()) {
        m_localTokens.push_back(notificationCenter().addObserver(
            name, nullptr, nullptr,
            [this, handler](const platform::NotificationCenter::Notification&) { (this->*handler)(); }));
    };
    observe(platform::VistroDeviceRegistrationStateChangedNotification,
            &SVXOrvaleSMSRegistrationCenter::deviceIDChangedNotification);
    observe(platform::VroDqtRegistrationStatusChangedNotification,
            &SVXOrvaleSMSRegistrationCenter::registrationStateChangedNotification);
    observe(platform::YrxMobileNetworkManagerAirplaneModeChangedNotification,
            &SVXOrvaleSMSRegistrationCenter::airplaneModeChangedNotification);
}

void SVXOrvaleSMSRegistrationCenter::registerForCarrierNotifications() {
    platform::Brimmond* brimmond = m_collaborators.brimmond;
    if (!brimmond)
        return;
    std::weak_ptr<SVXOrvaleSMSRegistrationCenter*> alive = m_alive;
    for (const char* name : {kNewCarrierNotification, kNewOperatorNotification}) {
        auto token = brimmond->registerDispatch(name, platform::Queue::main(), [alive, name](int) {
            if (name == kNewCarrierNotification)
                SVX_LOG_DEFAULT(kLogCategory, "Carrier Changed");
            else
                SVX_LOG_DEFAULT(kLogCategory, "Operator Changed");
            if (auto center = alive.lock())
                (*center)->carrierSettingsChanged(name);
        });
        if (token)
            m_carrierTokens.push_back(*token);
        else
            SVX_LOG_ERROR(kLogCategory, "Could not observe %@: %@", std::string(name), token.error());
    }
}

void SVXOrvaleSMSRegistrationCenter::unregisterForCarrierNotifications() {
    if (m_collaborators.brimmond)
        for (int token : m_carrierTokens)
            (void)m_collaborators.brimmond->cancel(token);
    m_carrierTokens.clear();
}

void SVXOrvaleSMSRegistrationCenter::carrierSettingsChanged(const std::string& name) {
    SVX_LOG_DEFAULT(kLogCategory, "Carrier settings changed: %@", name);
    m_carrierShortcodeSupported = -1;
    // The device's own view of the telephony service follows the carrier too.
    deviceSupport().updateCapabilities();
    SVX_LOG_DEFAULT(kLogCategory, "Supports registration: %@",
                    std::string(deviceSupport().supportsSMSIdentification() ? "YES" : "NO"));
    if (!failIfRegistrationIsNotSupported())
        return;
    if (m_status == SVXSMSIdentificationStatusIdle) {
        SVX_LOG_DEFAULT(kLogCategory, "   Registration is supported, but we're idle...");
        return;
    }
    if (m_balliskDead)
        return waitFor("Ballisk is dead");
    if (!deviceCanRegisterPresently())
        return waitFor("Device can't register now");
    if (!validSIMState())
        return waitFor("SIM is not ready to register");
    if (!isSetup())
        return waitFor("Restoring right now");
    SVX_LOG_DEFAULT(kLogCategory,
                    "   Registration is supported, let's get started on this Phone Number Validation here");
    if (!m_registrations.empty())
        tryToSendSMSIdentification();
}

void SVXOrvaleSMSRegistrationCenter::airplaneModeChangedNotification() {
    SVX_LOG_DEFAULT(kLogCategory, "Airplane mode changed");
    if (!mobileNetwork().isAirplaneModeEnabled())
        waitFor("Airplane mode is disabled, good to go", kShortHeartbeatSeconds);
}

void SVXOrvaleSMSRegistrationCenter::registrationStateChangedNotification() {
    SVX_LOG_DEFAULT(kLogCategory, "Registration State Changed");
    if (validSIMState())
        waitFor("We're in a good SIM State, checking heartbeat", kShortHeartbeatSeconds);
}

void SVXOrvaleSMSRegistrationCenter::deviceIDChangedNotification() {
    SVX_LOG_DEFAULT(kLogCategory, "Device ID Changed");
    if (validSIMState())
        waitFor("We're in a good SIM State, checking heartbeat", kShortHeartbeatSeconds);
}

// --- system, key manager and daemon ---

void SVXOrvaleSMSRegistrationCenter::systemDidFinishMigration() {
    const bool restored = preferences()
                              .copyValue(kRestoredFromBackupKey, kSVXConferencePreferencesDomain)
                              .asBool()
                              .value_or(false);
    SVX_LOG_DEFAULT(kLogCategory, "Checking to see if we restored from backup: %@",
                    std::string(restored ? "YES" : "NO"));
    if (restored)
        waitFor("Restored from backup, and we need to re-register here", kLongHeartbeatSeconds);
}

void SVXOrvaleSMSRegistrationCenter::systemDidStopBackup() {
    if (isSetup())
        waitFor("System backup complete", kShortHeartbeatSeconds);
}

void SVXOrvaleSMSRegistrationCenter::systemRestoreStateDidChange() {
    if (isSetup())
        waitFor("System restore state changed", kShortHeartbeatSeconds);
}

void SVXOrvaleSMSRegistrationCenter::velkorMigrationComplete() {
    if (!m_collaborators.requiresVelkorMigration || !m_collaborators.requiresVelkorMigration())
        waitFor("Velkor migration complete", kLongHeartbeatSeconds);
}

void SVXOrvaleSMSRegistrationCenter::daemonShuttingDown() {
    // Records, timers and the connection stay as they are: the process is about to end.
    SVX_LOG_DEFAULT(kLogCategory, "Daemon shutting down");
}

}  // namespace svx
