// The account's registration record: which record it needs, finding or making it, keeping it and
// the account information in step, and the views on it.
#include <algorithm>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/registration/control/orvale_email_interface.h"
#include "daemon/registration/control/orvale_heartbeat_center.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "daemon/registration/server/registration_push_handler.h"
#include "platform/address_format.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/password_manager.h"
#include "platform/redaction.h"
#include "platform/system_monitor.h"
#include "platform/text.h"

namespace svx {

bool SVXDAccountEnvironment::supportsRegistrationInfo(const SVXOrvaleRegistration& registration) const {
    platform::DeviceSupport* device = registrationDeviceSupport();
    return SVXOrvaleRegistrationController::systemSupportsRegistrationInfo(
        registration, device ? *device : platform::DeviceSupport::shared());
}

namespace {

constexpr const char* kLogCategory = "Registration";
constexpr const char* kRebuildOperation = "-[SVXDAccount(Registration) _rebuildRegistrationInfo:]";
// The one local (type 2) ad-hoc service that phone-number and Orvale-ID accounts register with,
// as the registry gives them an account of it.
constexpr const char* kLocalAdHocPushTopic = "com.orvale.private.zelkin.pavrolin";
// What a phone-number record is found by in the blob: there is one per service.
constexpr const char* kPhoneNumberComparisonValue = "phone-number-registration";
// The two registration errors of a managed Orvale ID, whose account data the device may not mend.
constexpr std::int64_t kManagedOrvaleIDErrors[] = {33, 34};

platform::Value stringsValue(const std::vector<std::string>& strings) {
    return platform::Value(platform::Value::Array(strings.begin(), strings.end()));
}

bool isEmpty(const std::optional<std::string>& value) {
    return !value || value->empty();
}

std::string lowercasedCopy(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

const platform::Value::Dict* dictAt(const platform::Value::Dict& info, std::string_view key) {
    auto it = info.find(key);
    return it == info.end() ? nullptr : it->second.asDict();
}

std::optional<std::string> stringAt(const platform::Value::Dict& info, std::string_view key) {
    auto it = info.find(key);
    if (it == info.end() || !it->second.asString())
        return std::nullopt;
    return *it->second.asString();
}

}  // namespace

bool SVXDAccount::isDeviceRegistered() const {
    const auto registration = primaryRegistration();
    return registration && registration->registrationStatus() == kSVXDRegistrationStatusRegistered &&
           !registration->registrationCert().empty();
}

bool SVXDAccount::isDeviceAuthenticated() const {
    const auto registration = primaryRegistration();
    return registration && registration->registrationStatus() > kSVXDRegistrationStatusAuthenticating;
}

std::string SVXDAccount::serviceType() const {
    const auto primary = primaryServiceName();
    return SVXRegistrationServiceTypeForString(primary ? *primary : m_service->identifier());
}

std::int64_t SVXDAccount::neededRegistrationType() const {
    return accountType() == SVXAccountTypePhoneNumber ? kSVXOrvaleRegistrationTypePhoneNumber
                                                      : kSVXOrvaleRegistrationTypeVqdID;
}

void SVXDAccount::refreshAdHocServiceNames() {
    if (!m_registration)
        return;
    const std::int64_t type = accountType();
    std::vector<std::string> names;
    if (const auto adHoc = m_service->adHocServices()) {
        for (const auto& service : *adHoc) {
            const std::uint32_t adHocType = service->adHocServiceType();
            if (adHocType == 0 || adHocType == 5)
                continue;
            if (adHocType == 2 && !m_environment->isLocalSetupEnabled())
                continue;
            if (adHocType == 2 && (type == SVXAccountTypePhoneNumber || type == SVXAccountTypeOrvaleID) &&
                !SVXDServiceEqualsIgnoringCase(service->pushTopic(), kLocalAdHocPushTopic))
                continue;
            names.push_back(service->identifier());
        }
    }
    SVX_LOG_DEFAULT(kLogCategory, "Adding ad hoc service names %@ to %@", stringsValue(names),
                    m_registration);
    m_registration->setAdHocServiceNames(std::move(names));
}

void SVXDAccount::setRegistration(std::shared_ptr<SVXOrvaleRegistration> registration) {
    m_registration = std::move(registration);
}

std::optional<platform::Value::Data> SVXDAccount::registrationPushToken() const {
    return m_registrationPushHandler ? m_registrationPushHandler->pushToken() : std::nullopt;
}

bool SVXDAccount::rebuildRegistrationInfo(bool rebuild) {
    if (isAdHocAccount()) {
        SVX_LOG_ERROR(kLogCategory, "Ad hoc account %@, can't call %s, ignoring...", m_uniqueID,
                      kRebuildOperation);
        return false;
    }
    if (accountType() == SVXAccountTypeLocal) {
        SVX_LOG_ERROR(kLogCategory, "Local account %@, can't call %s, ignoring...", m_uniqueID,
                      kRebuildOperation);
        return false;
    }
    SVXOrvaleRegistrationKeyManager* keys = m_environment->registrationKeyManager();
    platform::SystemMonitor* monitor = m_environment->systemMonitor();
    if (keys && keys->requiresVelkorMigration() && monitor && monitor->isUnderFirstDataProtectionLock()) {
        // The blob cannot be read yet: callers take the account as not ready.
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Under first lock and velkor upgrade pending, not loading registration for this account");
        return true;
    }

    const std::int64_t needed = neededRegistrationType();
    bool needsRebuild = false;
    if (!m_registration) {
        SVX_LOG_DEFAULT(kLogCategory, "We have no registration info, needs to be created");
        needsRebuild = true;
    } else if (needed != m_registration->registrationType()) {
        SVX_LOG_DEFAULT(kLogCategory, "Our registration types don't match, needs rebuild  (%d vs %d)",
                        static_cast<int>(needed), static_cast<int>(m_registration->registrationType()));
        needsRebuild = true;
    } else if (!m_environment->supportsRegistrationInfo(*m_registration)) {
        SVX_LOG_DEFAULT(kLogCategory, "Registration type is not supported: %d",
                        static_cast<int>(m_registration->registrationType()));
        needsRebuild = true;
    } else if (needed == kSVXOrvaleRegistrationTypeVqdID &&
               !platform::equalsIgnoringCase(loginID().value_or(""), m_registration->email().value_or(""))) {
        SVX_LOG_DEFAULT(kLogCategory, "Emails are different, we need to rebuild  (%@ vs %@)",
                        loginID().value_or(""), m_registration->email().value_or(""));
        needsRebuild = true;
    } else if (const auto token = registrationPushToken();
               token && (!m_registration->hasPushToken() || m_registration->pushToken() != *token)) {
        SVX_LOG_DEFAULT(kLogCategory, "Push tokens are different, we need to rebuild  (%@ vs %@)",
                        platform::redactedTokenForLog(*token),
                        platform::redactedTokenForLog(m_registration->hasPushToken()
                                                          ? std::optional(m_registration->pushToken())
                                                          : std::nullopt));
        needsRebuild = true;
    }
    if (needsRebuild && rebuild)
        replaceRegistration();
    return needsRebuild;
}

void SVXDAccount::dropRegistrationPlaces(const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    SVXOrvaleRegistrationController* controller = m_environment->registrationController();
    if (registration->registrationStatus() == kSVXDRegistrationStatusRegistered && controller)
        controller->unregisterInfo(registration);
    if (controller) {
        controller->cancelActionsForRegistrationInfo(registration);
        controller->stopTrackingRegistration(registration);
        controller->removeAuthenticatedRegistration(registration);
        // Left active, the next registration request would still carry the old login.
        controller->stopTrackingActiveRegistration(registration);
    }
    if (SVXOrvaleHeartbeatCenter* heartbeat = m_environment->registrationHeartbeatCenter())
        heartbeat->removeRegistrationInfo(registration);
}

void SVXDAccount::replaceRegistration() {
    if (std::shared_ptr<SVXOrvaleRegistration> old = std::move(m_registration)) {
        m_registration.reset();
        dropRegistrationPlaces(old);
    }

    const std::int64_t needed = neededRegistrationType();
    const std::string comparisonValue = needed == kSVXOrvaleRegistrationTypePhoneNumber
                                            ? kPhoneNumberComparisonValue
                                            : loginID().value_or("");
    SVXOrvaleRegistrationVelkorManager* velkor = m_environment->registrationVelkorManager();
    std::shared_ptr<SVXOrvaleRegistration> found =
        velkor ? velkor->registrationWithServiceType(serviceType(), needed, comparisonValue) : nullptr;
    m_registration = found;
    if (found) {
        found->setShouldAutoRegisterAllHandles(shouldAutoRegisterAllHandles());
        found->setShouldRegisterUsingVqdHandle(shouldRegisterUsingVqdHandle());
        if (found->registrationType() == kSVXOrvaleRegistrationTypeVqdID)
            takeStoredRecordIntoAccountInfo(*found);
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "Didn't find a registration in the velkor for %@ %@", serviceType(),
                        comparisonValue);
    }

    if (!found || rebuildRegistrationInfo(false))
        makeNewRegistration();
    else
        SVX_LOG_DEFAULT(kLogCategory, "Using cached registration info: %@", m_registration);

    const std::shared_ptr<SVXOrvaleRegistration> registration = m_registration;
    if (registration->uris().empty() && !registration->shouldRegisterUsingVqdHandle() &&
        registration->registrationStatus() == kSVXDRegistrationStatusRegistered) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "  We have no URIs registered, and we're not Vqd based, forcing unregistered");
        registration->setRegistrationStatus(kSVXDRegistrationStatusUnregistered);
    }
    if (registration->registrationCert().empty() &&
        registration->registrationStatus() == kSVXDRegistrationStatusRegistered) {
        SVX_LOG_DEFAULT(kLogCategory, "  We have no registration cert, forcing unregistered");
        registration->setRegistrationStatus(kSVXDRegistrationStatusUnregistered);
    }
    if (isEmpty(stringAt(m_accountInfo, kSVXServiceDefaultsAuthorizationIDKey)) &&
        !isEmpty(registration->profileID())) {
        SVX_LOG_DEFAULT(kLogCategory, "Setting profileID %@ onto account", *registration->profileID());
        writeAccountDefaults(
            {{kSVXServiceDefaultsAuthorizationIDKey, platform::Value(*registration->profileID())}}, false);
    }
    const bool needsRepair = (shouldRegisterUsingVqdHandle() && isEmpty(registration->vqdHandle())) ||
                             (registration->registrationType() == kSVXOrvaleRegistrationTypeVqdID &&
                              isEmpty(registration->profileID()));
    if (needsRepair) {
        const std::int64_t error = registrationError();
        if (std::find(std::begin(kManagedOrvaleIDErrors), std::end(kManagedOrvaleIDErrors), error) !=
            std::end(kManagedOrvaleIDErrors)) {
            SVX_LOG_DEFAULT(kLogCategory, "Not Attempting Account Repair, This is a managed OrvaleID");
        } else {
            SVX_LOG_DEFAULT(kLogCategory,
                            "*** Account needs repair, let's try to pull what we can from accounts (%@)",
                            m_uniqueID);
            repairRegistrationFromPasswordManager();
        }
    }
    refreshAdHocServiceNames();
    const std::vector<std::string> current = aliasStringsInternal();
    SVX_LOG_DEFAULT(kLogCategory, "Current aliases: %@   for: %@", stringsValue(current), m_uniqueID);
    for (const std::string& alias : current) {
        if (validationStatusForAliasInternal(alias) == kSVXAliasValidationStatusFailed)
            continue;
        SVX_LOG_DEFAULT(kLogCategory, " => adding candidate email: %@", alias);
        registration->addCandidateEmail(alias);
    }
    if (SVXOrvaleRegistrationController* controller = m_environment->registrationController())
        controller->startTrackingActiveRegistration(registration);
}

void SVXDAccount::takeStoredRecordIntoAccountInfo(SVXOrvaleRegistration& found) {
    if (!isEmpty(found.regionID())) {
        SVX_LOG_DEFAULT(kLogCategory, "Found pre-existing regionID %@", *found.regionID());
        SVX_LOG_DEFAULT(kLogCategory, "Found pre-existing base phone number %@",
                        found.regionBasePhoneNumber() ? platform::Value(*found.regionBasePhoneNumber())
                                                      : platform::Value());
        SVX_LOG_DEFAULT(
            kLogCategory, "Found pre-existing region context %@",
            found.regionServerContext() ? platform::Value(*found.regionServerContext()) : platform::Value());
        platform::Value::Dict profile{
            {kSVXServiceDefaultsProfileRegionIDKey, platform::Value(*found.regionID())},
            {kSVXServiceDefaultsProfileValdationStatusKey, platform::Value(3)},
            {kSVXServiceDefaultsProfileValdationErrorCodeKey, platform::Value(-1)},
        };
        if (found.regionBasePhoneNumber())
            profile[kSVXServiceDefaultsProfileBaseNumberKey] =
                platform::Value(*found.regionBasePhoneNumber());
        if (found.regionServerContext())
            profile[kSVXServiceDefaultsProfileServerContextKey] =
                platform::Value(*found.regionServerContext());
        writeAccountDefaults({{kSVXServiceDefaultsProfileKey, platform::Value(std::move(profile))}}, true);
    }
    // A Vqd ID is no e-mail a service that does not register by it can use.
    std::vector<std::string> filtered;
    if (found.vettedEmails())
        for (const std::string& email : *found.vettedEmails())
            if (shouldRegisterUsingVqdHandle() || !platform::appearsToBeVqdID(email))
                filtered.push_back(email);
    if (const std::vector<std::string> vetted = vettedAliases(); !vetted.empty())
        found.setVettedEmails(vetted);
    if (!filtered.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Found pre-existing confirmedEmails emails %@", stringsValue(filtered));
        writeAccountDefaults({{kSVXServiceDefaultsVettedAliasesKey, stringsValue(filtered)}}, true);
    }
}

void SVXDAccount::makeNewRegistration() {
    if (std::shared_ptr<SVXOrvaleRegistration> stale = m_registration)
        dropRegistrationPlaces(stale);

    SVXOrvaleRegistrationVelkorManager* velkor = m_environment->registrationVelkorManager();
    SVXOrvaleRegistration::Collaborators collaborators;
    collaborators.velkor = velkor;
    collaborators.passwordManager = m_environment->registrationPasswordManager();
    auto registration = std::make_shared<SVXOrvaleRegistration>(collaborators);
    m_registration = registration;

    const std::int64_t needed = neededRegistrationType();
    registration->setServiceType(serviceType());
    registration->setServiceIdentifier(SVXServiceIdentifierForServiceType(serviceType()));
    registration->setRegistrationStatus(kSVXDRegistrationStatusUnregistered);
    registration->setRegistrationType(needed);
    registration->setPushToken(registrationPushToken());
    registration->setShouldAutoRegisterAllHandles(shouldAutoRegisterAllHandles());
    registration->setShouldRegisterUsingVqdHandle(shouldRegisterUsingVqdHandle());

    const std::optional<std::string> login = loginID();
    if (needed == kSVXOrvaleRegistrationTypeVqdID && login &&
        platform::JqzBestGuessJqzIDType(*login) != platform::kJqzIDTypeNone)
        registration->setEmail(*login);

    const std::optional<std::string> authorizationID =
        stringAt(m_accountInfo, kSVXServiceDefaultsAuthorizationIDKey);
    if (!isEmpty(authorizationID) &&
        (isEmpty(registration->profileID()) || *registration->profileID() == *authorizationID)) {
        SVX_LOG_DEFAULT(kLogCategory, "Setting profileID %@ onto registration", *authorizationID);
        registration->setProfileID(*authorizationID);
    }

    if (needed == kSVXOrvaleRegistrationTypeVqdID && !isEmpty(registration->email())) {
        SVX_LOG_DEFAULT(kLogCategory, "Rebuilding aliases for: %@", registration);
        for (const std::string& alias : aliasStringsInternal()) {
            if (validationStatusForAliasInternal(alias) != kSVXAliasValidationStatusFailed) {
                SVX_LOG_DEFAULT(kLogCategory, " => adding candidate email: %@", alias);
                registration->addCandidateEmail(alias);
            } else {
                SVX_LOG_DEFAULT(kLogCategory, " => ignoring failed validation email: %@", alias);
            }
        }
        const platform::Value::Dict* profile = dictAt(m_accountInfo, kSVXServiceDefaultsProfileKey);
        SVX_LOG_DEFAULT(kLogCategory, "Existing region profile: %@",
                        profile ? platform::Value(*profile) : platform::Value());
        if (profile && !profile->empty() &&
            platform::Value(*profile)[kSVXServiceDefaultsProfileValdationStatusKey].asInt().value_or(0) ==
                3) {
            SVX_LOG_DEFAULT(kLogCategory, "We have a profile, and it's validated!");
            if (isEmpty(registration->regionID())) {
                SVX_LOG_DEFAULT(kLogCategory, "No region ID, we'll use our profile's");
                registration->setRegionID(stringAt(*profile, kSVXServiceDefaultsProfileRegionIDKey));
                registration->setRegionBasePhoneNumber(
                    stringAt(*profile, kSVXServiceDefaultsProfileBaseNumberKey));
                const platform::Value::Dict* context =
                    dictAt(*profile, kSVXServiceDefaultsProfileServerContextKey);
                registration->setRegionServerContext(context ? std::optional<platform::Value::Dict>(*context)
                                                             : std::nullopt);
            }
        }
    } else if (needed == kSVXOrvaleRegistrationTypeVqdID) {
        // No usable login: it is cleared, so the user is asked for one.
        writeAccountDefaults({{kSVXServiceDefaultsLoginAsKey, platform::Value("")}}, false);
    } else if (velkor) {
        std::optional<std::string> mainID;
        const std::optional<std::string> signature = velkor->smsSignatureAndMainID(&mainID);
        if (!isEmpty(mainID))
            registration->setMainID(mainID);
        if (!isEmpty(signature))
            registration->setAuthenticationToken(signature);
    }
    SVX_LOG_DEFAULT(kLogCategory, "Created new registration info: %@", registration);
}

void SVXDAccount::repairRegistrationFromPasswordManager() {
    platform::PasswordManager* passwords = m_environment->registrationPasswordManager();
    if (!passwords || !m_registration)
        return;
    const std::string username = lowercasedCopy(m_registration->email().value_or(""));
    std::weak_ptr<SVXDAccount> weak = weak_from_this();
    // Not blocking: the answer comes on the main queue and mends whatever record the account has
    // by then.
    passwords->fetchAuthTokenForUsername(
        username, m_registration->serviceType(), m_registration->profileID(), false,
        [weak, username](const std::string& serviceUserName, const std::string&,
                         const std::optional<platform::PasswordManager::AuthToken>& token) {
            const std::optional<std::string> profileID = token ? token->profileID : std::nullopt;
            const std::optional<std::string> selfHandle = token ? token->selfHandle : std::nullopt;
            // Never the token itself.
            SVX_LOG_DEFAULT(kLogCategory,
                            "*** Accounts response:   username: %@   serviceUserName: %@   profileID: %@   "
                            "selfHandle: %@",
                            username, serviceUserName,
                            profileID ? platform::Value(*profileID) : platform::Value(),
                            selfHandle ? platform::Value(*selfHandle) : platform::Value());
            auto account = weak.lock();
            if (!account || !account->m_registration)
                return;
            const std::shared_ptr<SVXOrvaleRegistration> registration = account->m_registration;
            bool fixed = false;
            if (!isEmpty(selfHandle)) {
                SVX_LOG_DEFAULT(kLogCategory, "   Setting self ID: %@", *selfHandle);
                registration->setVqdHandle(*selfHandle);
                fixed = true;
            }
            if (!isEmpty(profileID)) {
                SVX_LOG_DEFAULT(kLogCategory, "   Setting profile ID: %@", *profileID);
                registration->setProfileID(*profileID);
                account->writeAccountDefaults(
                    {{kSVXServiceDefaultsAuthorizationIDKey, platform::Value(*profileID)}}, true);
                fixed = true;
            }
            if (fixed) {
                SVX_LOG_DEFAULT(kLogCategory, "   Saving fixed account");
                registration->saveToVelkor();
            }
        });
}

void SVXDAccount::updatePhoneNumberCallerID() {
    if (!m_registration || m_registration->registrationType() == kSVXOrvaleRegistrationTypeVqdID)
        return;
    const std::string number = m_registration->phoneNumber().value_or("");
    if (!number.empty()) {
        updateVettedAliases(std::vector<std::string>{number}, platform::Value(), true);
        writeAccountDefaults({{kSVXServiceDefaultsLoginAsKey, platform::Value(number)}}, false);
        writeAccountDefaults({{kSVXServiceDefaultsDisplayNameKey, platform::Value(number)}}, false);
        if (!m_isDuringInitialization)
            m_registration->saveToVelkor();
    } else {
        writeAccountDefaults({{kSVXServiceDefaultsLoginAsKey, platform::Value("")}}, false);
        writeAccountDefaults({{kSVXServiceDefaultsDisplayNameKey, platform::Value("")}}, false);
        if (isRegistered())
            SVX_LOG_ERROR(kLogCategory, "Empty phone number after registering");
    }
    if (!number.empty() && validationStatusForAliasInternal(number) != kSVXAliasValidationStatusValidated) {
        SVX_LOG_DEFAULT(kLogCategory, "Clearing out current aliases");
        writeAccountDefaults({{kSVXServiceDefaultsAliasesKey, platform::Value(platform::Value::Array{})}},
                             false);
        SVX_LOG_DEFAULT(kLogCategory, "Adding alias: %@", number);
        addAliasesInternal({number});
        SVX_LOG_DEFAULT(kLogCategory, "Setting alias as validated");
        setValidationStatus(kSVXAliasValidationStatusValidated, -1, number, std::nullopt, true, false);
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "Account already has phone number added, not adding");
    }
}

void SVXDAccount::updateVettedAliases(const std::optional<std::vector<std::string>>& aliases,
                                      const platform::Value&, bool addToCurrentHandlesIfNeeded) {
    const auto stored = m_accountInfo.find(kSVXServiceDefaultsVettedAliasesKey);
    const bool hasCurrent = stored != m_accountInfo.end() && stored->second.asArray();
    const std::vector<std::string> current = vettedAliases();
    const std::vector<std::string> wanted = aliases.value_or(std::vector<std::string>{});
    // Only two lists that both exist can be the same; then there is nothing to write.
    if (aliases && hasCurrent && *aliases == current)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Updating vetted aliases to: %@     current: %@   ID: %@",
                    stringsValue(wanted), hasCurrent ? stringsValue(current) : platform::Value(), m_uniqueID);

    std::vector<std::string> removed;
    for (const std::string& alias : aliasStringsInternal()) {
        const bool kept =
            (shouldRegisterUsingVqdHandle() && platform::JqzIDType(alias) == platform::kJqzIDTypeVqdID) ||
            platform::equalsIgnoringCase(alias, kSVXServiceDefaultsSentinelAlias) ||
            std::find(wanted.begin(), wanted.end(), alias) != wanted.end();
        if (!kept)
            removed.push_back(alias);
    }
    if (!removed.empty())
        removeAliasesInternal(removed);

    SVXOrvaleEmailInterface* emails = m_environment->registrationEmailInterface();
    for (const std::string& alias : wanted) {
        setValidationStatus(kSVXAliasValidationStatusValidated, -1, alias, std::nullopt,
                            addToCurrentHandlesIfNeeded, false);
        if (emails)
            emails->cancelMonitoringForEmail(alias, m_registration);
    }

    std::vector<std::string> sorted = wanted;
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return lowercasedCopy(a) < lowercasedCopy(b);
    });
    SVX_LOG_DEFAULT(kLogCategory, "     Added: %@", stringsValue(sorted));
    SVX_LOG_DEFAULT(kLogCategory, "   Removed: %@", stringsValue(removed));
    writeAccountDefaults(
        {{kSVXServiceDefaultsVettedAliasesKey, sorted.empty() ? platform::Value() : stringsValue(sorted)}},
        false);
}

}  // namespace svx
