#include "daemon/accounts/device_heartbeat_center.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/system_monitor.h"
#include "platform/velkor.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "DeviceHeartbeat";
// The warnings name the component in their text as well.
constexpr const char* kComponent = "DeviceHeartbeat";

constexpr const char* kForceRandomDeviceHeartbeatIntervalKey = "forceRandomDeviceHeartbeatInterval";
constexpr const char* kForceDeviceHeartbeatKey = "forceDeviceHeartbeat";
constexpr const char* kRescueIntervalBagKey = "vc-temporary-get-dependent-interval";

// Where an older version kept the heartbeat date.
constexpr const char* kLegacyHeartbeatService = "com.orvale.svx";
constexpr const char* kLegacyHeartbeatAccount = "DeviceHBI";

constexpr std::int32_t kPowerLogAgent = 13;
constexpr const char* kPowerLogEvent = "SorvexDeviceHeartbeat";

double nowSince1970() {
    return platform::Clock::now().unixTime();
}

platform::Date dateSince1970(double seconds) {
    return platform::Date::fromUnix(seconds);
}

}  // namespace

// Forwards wake-ups; the monitor holds listeners weakly, and the center is not shared-owned.
class SVXDeviceHeartbeatCenter::WakeListener : public platform::SystemMonitorListener {
  public:
    explicit WakeListener(SVXDeviceHeartbeatCenter* center) : m_center(center) {}
    void systemDidWake() override { m_center->systemDidWake(); }

  private:
    SVXDeviceHeartbeatCenter* m_center;
};

SVXDeviceHeartbeatCenter::Collaborators SVXDeviceHeartbeatCenter::sharedCollaborators() {
    Collaborators c;
    c.dependentAccounts = [] {
        std::vector<DependentAccount> out;
        const SVXDAccountController::AccountList snapshot =
            SVXDAccountController::sharedInstance().accounts();
        for (const auto& account : snapshot) {
            if (account->isAdHocAccount() || !account->isEnabled() || !account->isRegistered())
                continue;
            DependentAccount entry{.description = account->smallDescription()};
            if (const auto& registration = account->registration()) {
                entry.userID = registration->svxUserID();
                entry.dependantRegistrationsTTL = registration->dependantRegistrationsTTL();
            }
            out.push_back(std::move(entry));
        }
        return out;
    };
    c.issueGetDependentRequest = [] { SVXDAccountController::sharedInstance().issueGetDependentRequest(); };
    c.updateExpiredDependent = [] { SVXDAccountController::sharedInstance().updateExpiredDependent(); };
    // The rescue interval lives in the bag of type 0.
    c.serverBag = platform::ServerBag::sharedInstanceForBagType(static_cast<platform::ServerBagType>(0));
    c.secureRandom = [] { return platform::secureRandomUInt32(); };
    c.powerEvent = [](std::int32_t agent, std::string_view event, const platform::Value& payload,
                      std::int32_t options) {
        // Absent, no event is written.
        const auto& entry = platform::PowerLog::processLogRegisteredEvent();
        if (entry)
            entry(agent, event, payload, options);
    };
    return c;
}

SVXDeviceHeartbeatCenter& SVXDeviceHeartbeatCenter::sharedInstance() {
    static SVXDeviceHeartbeatCenter* instance = new SVXDeviceHeartbeatCenter(sharedCollaborators());
    return *instance;
}

SVXDeviceHeartbeatCenter::SVXDeviceHeartbeatCenter(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)), m_wakeListener(std::make_shared<WakeListener>(this)) {
    platform::SystemMonitor::shared().addListener(m_wakeListener);
}

SVXDeviceHeartbeatCenter::~SVXDeviceHeartbeatCenter() {
    platform::SystemMonitor::shared().removeListener(m_wakeListener.get());
    invalidateTimer();
}

void SVXDeviceHeartbeatCenter::setup() {
    std::call_once(m_setupOnce, [this] {
        m_isSetup = true;
        accountsChanged();
        printInfo();
        fetchExpiryDatesIfNecessary();
        cleanupVelkor();
    });
}

void SVXDeviceHeartbeatCenter::accountsChanged() {
    if (!m_isSetup) {
        SVX_LOG_DEFAULT(kLogCategory, "Not setup yet, ignoring accounts change...");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Accounts changed, updating expiry map");
    m_usersToHeartbeatDatesMap.clear();
    const std::vector<DependentAccount> accounts = m_collaborators.dependentAccounts
                                                       ? m_collaborators.dependentAccounts()
                                                       : std::vector<DependentAccount>{};
    std::set<std::string> handled;
    for (const auto& account : accounts) {
        if (!account.userID || account.userID->empty()) {
            SVX_LOG_DEFAULT(kLogCategory, "Missing userID for account %@, ignoring...", account.description);
            continue;
        }
        // Accounts of one user share the first date met.
        if (!handled.insert(*account.userID).second)
            continue;
        if (account.dependantRegistrationsTTL)
            updateExpiry(account.dependantRegistrationsTTL->unixTime(), *account.userID);
        else
            SVX_LOG_DEFAULT(kLogCategory, "Did not find existing expiry for user %@", *account.userID);
    }
    if (m_usersToHeartbeatDatesMap.empty())
        invalidateTimer();
}

void SVXDeviceHeartbeatCenter::updateExpiry(double expiry, const std::string& forUser) {
    if (!m_isSetup) {
        SVX_LOG_DEFAULT(kLogCategory, "Not setup yet, ignoring expiry update...");
        return;
    }
    if (forUser.empty()) {
        SVX_LOG_ERROR(kLogCategory, "%@ - UserID is empty (%@), ignoring expiry update...", kComponent,
                      forUser);
        return;
    }
    const double now = nowSince1970();
    // A NaN or infinite expiry from a damaged record would never arm a usable timer.
    if (!std::isfinite(expiry) || expiry < now) {
        SVX_LOG_ERROR(
            kLogCategory,
            "%@ -  updateExpiry failed sanity check. Returning current date + %f seconds expiry was %f",
            kComponent, kPastExpiryDelay, expiry);
        expiry = now + kPastExpiryDelay;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Setting new expiry %@ (seconds %f) for user %@", dateSince1970(expiry),
                    expiry, forUser);
    m_usersToHeartbeatDatesMap[forUser] = expiry;
    heartBeat();
}

void SVXDeviceHeartbeatCenter::printInfo() const {
    SVX_LOG_DEFAULT(kLogCategory, "Expiration dates per user: ");
    for (const auto& [user, expiry] : m_usersToHeartbeatDatesMap)
        SVX_LOG_DEFAULT(kLogCategory, "%@ => %@", user, dateSince1970(expiry));
    const std::optional<double> left = secondsUntilHeartbeat();
    if (left)
        SVX_LOG_DEFAULT(kLogCategory, "Next heartbeat date: %@ (in %.0f seconds)",
                        dateSince1970(nowSince1970() + *left), *left);
    else
        SVX_LOG_DEFAULT(kLogCategory, "Next heartbeat date: %@ (in %.0f seconds)", "(null)", 0.0);
}

void SVXDeviceHeartbeatCenter::invalidateTimer() {
    if (m_getDependantHeartbeatTimer) {
        m_getDependantHeartbeatTimer->invalidate();
        m_getDependantHeartbeatTimer.reset();
    }
}

std::optional<double> SVXDeviceHeartbeatCenter::secondsUntilHeartbeat() const {
    if (!m_getDependantHeartbeatTimer || !m_getDependantHeartbeatTimer->isValid())
        return std::nullopt;
    return m_getDependantHeartbeatTimer->secondsUntilFire();
}

// --- the timer ---

void SVXDeviceHeartbeatCenter::heartBeat() {
    if (scheduleDependantRegistrations())
        return;
    SVX_LOG_DEFAULT(kLogCategory,
                    "Did not find any date to schedule a heart beat, triggering get dependent request");
    scheduleRescueHeartBeat();
    if (m_collaborators.issueGetDependentRequest)
        m_collaborators.issueGetDependentRequest();
}

std::optional<double> SVXDeviceHeartbeatCenter::getNextExpirationDate() const {
    if (SVXConferenceBoolForKey(kForceRandomDeviceHeartbeatIntervalKey)) {
        const std::uint32_t random = m_collaborators.secureRandom ? m_collaborators.secureRandom() : 0;
        const auto interval = SVXRandomHeartbeatOverrideSeconds(random);
        SVX_LOG_ERROR(kLogCategory, "%@ - Using random device heartbeat override value of %d seconds",
                      kComponent, interval);
        return nowSince1970() + interval;
    }
    if (const std::int64_t forced = SVXConferenceIntForKey(kForceDeviceHeartbeatKey); forced != 0) {
        SVX_LOG_ERROR(kLogCategory, "%@ - Using device heartbeat override value of %d seconds", kComponent,
                      static_cast<int>(forced));
        return nowSince1970() + static_cast<double>(forced);
    }
    if (m_usersToHeartbeatDatesMap.empty())
        return std::nullopt;
    return std::ranges::min_element(m_usersToHeartbeatDatesMap, {},
                                    [](const auto& entry) { return entry.second; })
        ->second;
}

bool SVXDeviceHeartbeatCenter::scheduleDependantRegistrations() {
    invalidateTimer();
    const std::optional<double> next = getNextExpirationDate();
    if (!next) {
        SVX_LOG_DEFAULT(kLogCategory, "We did not find any heartbeat to schedule");
        return false;
    }
    // Negative once the date has passed: the timer then fires at once.
    const double left = *next - nowSince1970();
    SVX_LOG_DEFAULT(kLogCategory, "_scheduleDependantRegistrations for %.0f - %@", left,
                    dateSince1970(*next));
    armTimer(left, &SVXDeviceHeartbeatCenter::updateDependantRegistrations);
    return true;
}

double SVXDeviceHeartbeatCenter::rescueInterval() const {
    const platform::Value value = m_collaborators.serverBag
                                      ? m_collaborators.serverBag->objectForKey(kRescueIntervalBagKey)
                                      : platform::Value();
    const double interval = value.asReal().value_or(0.0);
    // Missing, mistyped, too small or NaN: the floor.
    return interval >= kMinimumRescueInterval ? interval : kMinimumRescueInterval;
}

void SVXDeviceHeartbeatCenter::scheduleRescueHeartBeat() {
    invalidateTimer();
    if (m_usersToHeartbeatDatesMap.empty())
        return;
    const double interval = rescueInterval();
    SVX_LOG_DEFAULT(kLogCategory, "_scheduleRescueHeartBeat for %.0f", interval);
    armTimer(interval, &SVXDeviceHeartbeatCenter::heartBeat);
}

void SVXDeviceHeartbeatCenter::armTimer(double seconds, void (SVXDeviceHeartbeatCenter::*action)()) {
    m_getDependantHeartbeatTimer = platform::Timer::create(
        platform::Queue::main(), std::max(seconds, 0.0), false, [this, action] { (this->*action)(); },
        {.name = kSVXDeviceHeartbeatTimerName, .wakesDevice = false});
}

void SVXDeviceHeartbeatCenter::updateDependantRegistrations() {
    scheduleRescueHeartBeat();
    if (m_collaborators.updateExpiredDependent)
        m_collaborators.updateExpiredDependent();
    SVX_LOG_DEFAULT(kLogCategory, "_updateDependantRegistrations fired");
    if (m_collaborators.powerEvent)
        m_collaborators.powerEvent(
            kPowerLogAgent, kPowerLogEvent,
            platform::Value(platform::Value::Dict{{"action", "sending Sorvex Device Heartbeat"}}), 0);
}

// --- set-up ---

bool SVXDeviceHeartbeatCenter::fetchExpiryDatesIfNecessary() {
    if (!m_isSetup) {
        SVX_LOG_DEFAULT(kLogCategory, "Not setup yet, ignoring _fetchExpiryTimeIfNecessary");
        return false;
    }
    const std::vector<DependentAccount> accounts = m_collaborators.dependentAccounts
                                                       ? m_collaborators.dependentAccounts()
                                                       : std::vector<DependentAccount>{};
    if (accounts.empty())
        return false;
    if (std::ranges::any_of(
            accounts, [](const auto& account) { return account.dependantRegistrationsTTL.has_value(); }))
        return false;
    SVX_LOG_DEFAULT(kLogCategory,
                    "There is one or more valid accounts but none of them has an expiry date, refreshing the "
                    "entire list!");
    if (m_collaborators.issueGetDependentRequest)
        m_collaborators.issueGetDependentRequest();
    return true;
}

void SVXDeviceHeartbeatCenter::cleanupVelkor() {
    const std::int32_t status = platform::credentialStatusOf(
        platform::CredentialStore::shared().removeItem(kLegacyHeartbeatService, kLegacyHeartbeatAccount));
    if (status != platform::kCredentialStatusSuccess)
        SVX_LOG_DEFAULT(kLogCategory, "Did not delete the heart beat date from the velkor, error: %d",
                        status);
}

}  // namespace svx
