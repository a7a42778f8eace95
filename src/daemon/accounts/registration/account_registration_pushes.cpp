// The account's side of the profile pushes: the identity server says that a profile's devices (34),
// handles (66) or e-mail addresses (64) changed elsewhere. Each handler decides whether the push
// concerns this account at this moment; the work is the handles, dependent-registration,
// re-registration and alias operations'.
//
// A push dropped here is not remembered, except under the first lock after boot, where a pending
// flag replays it when the lock is left.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_environment.h"
#include "daemon/accounts/registration/account_registration_guard.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/redaction.h"
#include "platform/system_monitor.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";
// A registration this recent already brought the devices and handles up to date.
constexpr double kRecentRegistrationWindow = 10.0;
// E-mail confirmation statuses with a meaning of their own.
constexpr std::int64_t kStatusNewSignature = 5033;
constexpr std::int64_t kStatusNewRegistration = 5034;
constexpr std::int64_t kStatusRevalidateEmail = 5051;
constexpr std::int64_t kStatusRemoveEmail = 5052;

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return lowered(a) == lowered(b);
}

// The push's status as an integer: a number, or the leading digits of a string; 0 otherwise.
std::int64_t statusValue(const std::optional<platform::Value>& status) {
    if (!status)
        return 0;
    if (const std::optional<std::int64_t> number = status->asInt())
        return *number;
    if (const std::string* text = status->asString())
        return std::strtoll(text->c_str(), nullptr, 10);
    return 0;
}

platform::Value optionalValue(const std::optional<std::string>& text) {
    return text ? platform::Value(*text) : platform::Value();
}

// Whether the identity server registered the device so recently that the devices and handles it
// answered then are current; a date ahead of now counts the same way.
bool withinRecentRegistrationWindow(const SVXDAccountEnvironment& environment) {
    const SVXOrvaleSVXRegistrationCenter* center = environment.registrationCenter();
    const std::optional<platform::Date> last = center ? center->dateLastRegistered() : std::nullopt;
    if (!last)
        return false;
    return std::fabs(platform::Clock::now().secondsSinceReferenceDate - last->secondsSinceReferenceDate) <
           kRecentRegistrationWindow;
}

// What the devices and handles pushes check before their profile is matched: a registration this
// recent, a device not set up (named by `pushName` in the log), the first lock (which leaves `pendingCheck`
// for the unlock) and an empty profile ID each stop the push. True when it is to be acted on.
bool profilePushPassesCommonChecks(const SVXDAccountEnvironment& environment, const std::string& uniqueID,
                                   const char* pushName, bool& pendingCheck,
                                   const std::optional<std::string>& profileID) {
    if (withinRecentRegistrationWindow(environment)) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring update - we have recent registration events");
        return false;
    }
    const platform::SystemMonitor* monitor = environment.systemMonitor();
    if (monitor && !monitor->isSetup()) {
        SVX_LOG_DEFAULT(kLogCategory, "System not setup, ignoring %@ push for: %@", std::string(pushName),
                        uniqueID);
        return false;
    }
    if (monitor && monitor->isUnderFirstDataProtectionLock()) {
        SVX_LOG_DEFAULT(kLogCategory, "Device is still under first data protection lock, ignoring for: %@",
                        uniqueID);
        pendingCheck = true;
        return false;
    }
    if (!profileID || profileID->empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "  Empty user ID, ignoring for: %@", uniqueID);
        return false;
    }
    return true;
}

}  // namespace

void SVXDAccount::handlerProfileDeviceUpdated(SVXRegistrationPushHandler&,
                                              const std::optional<std::string>& profileID,
                                              const std::optional<platform::Value::Data>& pushToken,
                                              const std::optional<std::string>& service) {
    if (!SVXDAccountPassesRegistrationGuard(
            *this, "-[SVXDAccount(Registration) handler:profile:deviceUpdated:service:]"))
        return;
    SVX_LOG_DEFAULT(kLogCategory,
                    "Received device updated push for profile: %@   token: %@   service: %@  for: %@",
                    optionalValue(profileID), platform::redactedTokenForLog(pushToken),
                    optionalValue(service), m_uniqueID);
    if (!profilePushPassesCommonChecks(*m_environment, m_uniqueID, "devices updated", m_pendingDependantCheck,
                                       profileID))
        return;
    // The profile of a device may be known by its profile ID or by the user ID it registered with.
    const auto matches = [&](const std::optional<std::string>& own) {
        return own && equalsIgnoringCase(*own, *profileID);
    };
    if (!m_registration || (!matches(m_registration->profileID()) && !matches(m_registration->userID()))) {
        SVX_LOG_DEFAULT(kLogCategory, "  Unknown profile ID ID, not proceeding for: %@", m_uniqueID);
        return;
    }
    if (pushToken && m_registration->hasPushToken() && *pushToken == m_registration->pushToken()) {
        SVX_LOG_DEFAULT(kLogCategory, " => Ignoring a device update from myself for: %@", m_uniqueID);
        return;
    }
    if (!isDeviceRegistered()) {
        SVX_LOG_DEFAULT(kLogCategory, " => Ignoring, we're not registered for: %@", m_uniqueID);
        return;
    }
    // Another device of the profile changed: every registered account's view of the devices and
    // handles may be stale, not only this one's.
    SVX_LOG_DEFAULT(kLogCategory, " => Kicking off device and handles gathering for: %@", m_uniqueID);
    m_environment->issueGetDependentAndGetHandlesRequest();
}

void SVXDAccount::handlerProfileHandlesUpdated(SVXRegistrationPushHandler&,
                                               const std::optional<std::string>& profileID,
                                               const std::optional<platform::Value>& status) {
    if (!SVXDAccountPassesRegistrationGuard(
            *this, "-[SVXDAccount(Registration) handler:profileHandlesUpdated:status:]"))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Received handles updated push for profile: %@   status: %@   for: %@",
                    optionalValue(profileID), status ? *status : platform::Value(), m_uniqueID);
    if (!profilePushPassesCommonChecks(*m_environment, m_uniqueID, "handles update", m_pendingHandlesCheck,
                                       profileID))
        return;
    // Handles belong to the profile itself: the user ID does not stand for it here.
    if (!m_registration || !m_registration->profileID() ||
        !equalsIgnoringCase(*m_registration->profileID(), *profileID)) {
        SVX_LOG_DEFAULT(kLogCategory, "  Unknown profile ID ID, not proceeding for: %@", m_uniqueID);
        return;
    }
    updateHandles(true);
    issueDependantCheck();
}

void SVXDAccount::handlerProfileEmailConfirmed(SVXRegistrationPushHandler&,
                                               const std::optional<std::string>& profileID,
                                               const std::optional<std::string>& email,
                                               const std::optional<platform::Value>& status) {
    if (!SVXDAccountPassesRegistrationGuard(
            *this, "-[SVXDAccount(Registration) handler:profile:emailConfirmed:status:]"))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Received email confirmed push for profile: %@   email: %@   status: %@",
                    optionalValue(profileID), optionalValue(email), status ? *status : platform::Value());
    // No recent-registration window: a confirmation is news whenever it comes.
    const platform::SystemMonitor* monitor = m_environment->systemMonitor();
    if (monitor && !monitor->isSetup()) {
        SVX_LOG_DEFAULT(kLogCategory, "System not setup, ignoring email confirmation push for: %@",
                        m_uniqueID);
        return;
    }
    if (monitor && monitor->isUnderFirstDataProtectionLock()) {
        SVX_LOG_DEFAULT(kLogCategory, "Device is still under first data protection lock, ignoring for: %@",
                        m_uniqueID);
        m_pendingHandlesCheck = true;
        return;
    }
    if (!m_registration)
        return;
    const std::int64_t code = statusValue(status);
    // The server's requests for a new signature or registration hold whatever profile they name.
    if (code == kStatusNewSignature) {
        SVX_LOG_DEFAULT(kLogCategory, " => server requested new signature, starting SMS process for: %@",
                        m_uniqueID);
        reregisterAndReidentify(true);
        return;
    }
    if (code == kStatusNewRegistration) {
        SVX_LOG_DEFAULT(kLogCategory,
                        " => server requested new registration, starting registration process for: %@",
                        m_uniqueID);
        reregisterAndReidentify(false);
        return;
    }
    // Exact: an alias is confirmed for the profile as the server names it, and a record without a
    // profile has none to confirm.
    if (!m_registration->profileID() || m_registration->profileID() != profileID)
        return;
    const std::vector<std::string> aliases = aliasStringsInternal();
    SVX_LOG_DEFAULT(kLogCategory,
                    "Received email confirmed push for profile: %@   email: %@   status: %@   my aliases: %@",
                    optionalValue(profileID), optionalValue(email), status ? *status : platform::Value(),
                    platform::Value(platform::Value::Array(aliases.begin(), aliases.end())));
    const std::string address = email.value_or("");
    const std::string wanted = lowered(address);
    if (std::none_of(aliases.begin(), aliases.end(),
                     [&](const std::string& alias) { return lowered(alias) == wanted; })) {
        SVX_LOG_DEFAULT(kLogCategory, "   email confirmed push was for unknown alias: %@  ignoring", address);
        return;
    }
    switch (code) {
        case kStatusRevalidateEmail:
            SVX_LOG_DEFAULT(kLogCategory, "   => re-validating email: %@", address);
            validateAliasesInternal(std::vector<std::string>{address});
            break;
        case kStatusRemoveEmail:
            SVX_LOG_DEFAULT(kLogCategory, "   => removing email: %@", address);
            removeAliasesInternal(std::vector<std::string>{address});
            break;
        default:
            // A status this device does not know: registering again brings the server's view.
            reregister();
            SVX_LOG_DEFAULT(kLogCategory,
                            "Unknown confirm email push response: %d   (profile: %@   email: %@)", code,
                            optionalValue(profileID), address);
            break;
    }
}

}  // namespace svx
