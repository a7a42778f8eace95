// What the account's registration does on the device's and the key manager's notices: a change of
// the device's ability to register, a rebuilt or regenerated identity, and the end of the
// credential store's move to its protected classes.
#include "daemon/accounts/account.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/orvale_sms_registration_center.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/queue.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";

}  // namespace

void SVXDAccount::registerForDeviceCenterNotifications() {
    // The device support posts its notice only once it exists.
    (void)platform::DeviceSupport::shared();
    deregisterDeviceCenterNotifications();
    auto& center = platform::NotificationCenter::defaultCenter();
    const std::weak_ptr<SVXDAccount> weak = weak_from_this();
    // Handlers run on the main queue, where all of the account's registration work runs, whatever
    // thread posted the notice.
    const auto observe = [&](const char* name, void (*handler)(SVXDAccount&)) {
        m_deviceCenterObservers.push_back(
            center.addObserver(name, nullptr, &platform::Queue::main(),
                               [weak, handler](const platform::NotificationCenter::Notification&) {
                                   if (auto account = weak.lock())
                                       handler(*account);
                               }));
    };
    observe(platform::VistroDeviceRegistrationStateChangedNotification, [](SVXDAccount& account) {
        SVX_LOG_DEFAULT(kLogCategory, "Device Controller says I should maybe try to re-register now: %@",
                        account.uniqueID());
        account.rebuildRegistrationInfo(true);
        if (!account.isDeviceRegistered()) {
            SVX_LOG_DEFAULT(kLogCategory, "This indeed necessitated a re-register, kicking it off: %@",
                            account.uniqueID());
            account.registerAccountInternal();
        }
    });
    observe(SVXOrvaleRegistrationKeyManagerPrivateIdentityRebuiltNotification, [](SVXDAccount& account) {
        SVX_LOG_ERROR(kLogCategory, "***** Identity reloaded: purge, and reregister myself: %@",
                      account.smallDescription());
        if (SVXOrvaleRegistrationKeyManager* keys = account.m_environment->registrationKeyManager())
            keys->purgeObrelleIdentity();
        account.reregister();
    });
    observe(SVXOrvaleRegistrationKeyManagerPrivateIdentityRegeneratedNotification, [](SVXDAccount& account) {
        SVX_LOG_ERROR(kLogCategory, "***** Identity regenerated, reregistering myself: %@",
                      account.smallDescription());
        account.reregister();
    });
    observe(SVXOrvaleRegistrationKeyManagerVelkorMigrationComplete,
            [](SVXDAccount& account) { account.velkorMigrationComplete(); });
}

void SVXDAccount::deregisterDeviceCenterNotifications() {
    auto& center = platform::NotificationCenter::defaultCenter();
    for (const platform::ObserverToken& token : m_deviceCenterObservers)
        center.removeObserver(token);
    m_deviceCenterObservers.clear();
}

void SVXDAccount::velkorMigrationComplete() {
    SVX_LOG_ERROR(kLogCategory, "***** Velkor migration completed");
    if (!isEnabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Account %@ is disabled, ignoring...", smallDescription());
        return;
    }
    rebuildRegistrationInfo(true);
    m_registrationActive = true;
    if (m_registration)
        m_registration->setIsDisabled(false);
    if (SVXOrvaleRegistrationController* controller = m_environment->registrationController();
        controller && m_registration)
        controller->startTrackingActiveRegistration(m_registration);
    updateRegistrationStatusWithError(-1, std::nullopt);
    if (m_registration && m_registration->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber)
        if (SVXOrvaleSMSRegistrationCenter* sms = m_environment->smsRegistrationCenter())
            sms->resetSMSCounter();
    registerOrCheckActiveRegistration(smallDescription());
}

}  // namespace svx
