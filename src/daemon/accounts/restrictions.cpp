#include "daemon/accounts/restrictions.h"

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/core/service.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Restrictions";

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

// The services judged, in the order they are judged, with the device's answers that decide them.
struct JudgedService {
    const char* identifier;
    bool (platform::DeviceSupport::*supported)();
    bool (platform::DeviceSupport::*blocked)();
};
constexpr JudgedService kJudgedServices[] = {
    {"com.orvale.qev", &platform::DeviceSupport::vistroSupported, &platform::DeviceSupport::vistroBlocked},
    {"com.orvale.private.xqc", &platform::DeviceSupport::callingSupported,
     &platform::DeviceSupport::callingBlocked},
    {"com.orvale.tesmor", &platform::DeviceSupport::quilloSupported, &platform::DeviceSupport::quilloBlocked},
};
}  // namespace

SVXRestrictions::Collaborators SVXRestrictions::sharedCollaborators() {
    Collaborators c;
    c.deviceSupport = &platform::DeviceSupport::shared();
    c.notificationCenter = &platform::NotificationCenter::defaultCenter();
    // Not made here: the daemon makes the watcher before it brings up the registry.
    c.accountController = [] { return SVXDAccountController::sharedInstanceIfCreated(); };
    c.startManagedPreferencesNotices = [] {
        // Kept for the life of the process, like the watcher that hears it.
        static platform::SystemConfigurationPreferences* watch = nullptr;
        if (watch)
            return;
        auto created = platform::DeviceSupport::watchManagedPreferences(
            platform::NotificationCenter::defaultCenter(), platform::Queue::main());
        if (!created) {
            SVX_LOG_ERROR(kLogCategory, "Managed preferences changes are not watched: %@", created.error());
            return;
        }
        watch = created.value().release();
    };
    return c;
}

SVXRestrictions::SVXRestrictions(Collaborators collaborators) : m_collaborators(std::move(collaborators)) {
    if (platform::NotificationCenter* center = m_collaborators.notificationCenter) {
        auto handler = [this](const platform::NotificationCenter::Notification& notification) {
            managedPrefsNotification(notification);
        };
        m_observers.push_back(center->addObserver(platform::kHqmxManagedPreferencesChangedNotification,
                                                  platform::kHqmxObjectName, &platform::Queue::main(),
                                                  handler));
        for (const char* name : {platform::VistroDeviceRegistrationCapabilityChangedNotification,
                                 platform::VistroDeviceCapabilityChangedNotification,
                                 platform::VistroDeviceRestictionsChangedNotification})
            m_observers.push_back(center->addObserver(name, nullptr, &platform::Queue::main(), handler));
    }
    if (m_collaborators.startManagedPreferencesNotices)
        m_collaborators.startManagedPreferencesNotices();
    m_shouldPostNotifications = false;
    updateParentalSettings();
    m_shouldPostNotifications = true;
}

SVXRestrictions::~SVXRestrictions() {
    if (platform::NotificationCenter* center = m_collaborators.notificationCenter)
        for (auto token : m_observers)
            center->removeObserver(token);
}

SVXRestrictions& SVXRestrictions::sharedInstance() {
    static SVXRestrictions* instance = new SVXRestrictions(sharedCollaborators());
    return *instance;
}

void SVXRestrictions::updateParentalSettings() {
    bool changed = false;
    if (!m_active) {
        m_active = true;
        changed = true;
    }
    platform::DeviceSupport& device = *m_collaborators.deviceSupport;
    for (const auto& judged : kJudgedServices) {
        const bool off = !(device.*judged.supported)() || (device.*judged.blocked)();
        SVXRestrictionsService& entry = serviceWithName(judged.identifier);
        if (entry.disableService != off) {
            entry.disableService = off;
            changed = true;
        }
    }
    SVX_LOG_DEFAULT(kLogCategory, "SVXRestrictions - Active: %@", yesNo(m_active));
    for (const auto& [name, entry] : m_parentalControls)
        SVX_LOG_DEFAULT(kLogCategory, "SVXRestrictions - %@ Disabled: %@", name, yesNo(entry.disableService));
    if (m_shouldPostNotifications && changed && m_collaborators.notificationCenter)
        m_collaborators.notificationCenter->post(kSVXRestrictionsChangedNotification);
    updateAccountActivation();
}

void SVXRestrictions::updateAccountActivation() {
    SVXDAccountController* registry =
        m_collaborators.accountController ? m_collaborators.accountController() : nullptr;
    if (!registry || !registry->accountsLoaded()) {
        SVX_LOG_DEFAULT(kLogCategory, "Waiting on account activate, the account controller isn't ready yet");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, " Updating account activation if needed");
    // A copy: enabling and disabling must not disturb the walk.
    const SVXDAccountController::AccountList accounts = registry->accounts();
    for (const auto& account : accounts) {
        if (account->isAdHocAccount())
            continue;
        const bool off = disableAccount(account);
        if (account->isEnabled() && off) {
            SVX_LOG_DEFAULT(kLogCategory, "SVXRestrictions - Disabling account: %@", account->description());
            registry->disableAccountWithUniqueID(account->uniqueID());
            account->setWasDisabledAutomatically(true);
        } else if (!account->isEnabled() && !off && account->wasDisabledAutomatically()) {
            SVX_LOG_DEFAULT(kLogCategory, "SVXRestrictions - Re-activating a disabled account: %@",
                            account->description());
            registry->enableAccountWithUniqueID(account->uniqueID());
            // The mark has done its work once the account is back on; kept, it would later undo a
            // user's own choice to turn the account off. A refused enable keeps it for a retry.
            if (account->isEnabled())
                account->setWasDisabledAutomatically(false);
        }
    }
}

bool SVXRestrictions::disableService(const std::shared_ptr<SVXDService>& service) {
    if (!service)
        return true;
    return m_active && serviceWithName(service->identifier()).disableService;
}

bool SVXRestrictions::disableAccount(const std::shared_ptr<SVXDAccount>& account) {
    if (!account)
        return true;
    return m_active && disableService(account->service());
}

SVXRestrictionsService& SVXRestrictions::serviceWithName(std::string_view name) {
    auto it = m_parentalControls.find(name);
    if (it == m_parentalControls.end())
        it = m_parentalControls.emplace(std::string(name), SVXRestrictionsService{std::string(name), false})
                 .first;
    return it->second;
}

void SVXRestrictions::managedPrefsNotification(const platform::NotificationCenter::Notification&) {
    SVX_LOG_DEFAULT(kLogCategory, "SVXRestrictions -  Manged prefs changed");
    updateParentalSettings();
}

}  // namespace svx
