// The account's aliases and their validation.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/accounts/registration/account_registration_handles.h"
#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "platform/address_format.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/system_monitor.h"
#include "platform/text.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";

constexpr const char* kValidateAliasesMethod =
    "-[SVXDAccount(Registration) _validateAliases:validateAlreadyValid:]";
constexpr const char* kValidateAliasesShortMethod = "-[SVXDAccount(Registration) _validateAliases:]";
constexpr const char* kValidateAliasesPublicMethod = "-[SVXDAccount(Registration) validateAliases:]";
constexpr const char* kUnvalidateAliasesMethod = "-[SVXDAccount(Registration) _unvalidateAliases:]";
constexpr const char* kValidateProfileMethod = "-[SVXDAccount(Registration) validateProfile]";

// The handles query just told us what the server vouches for: within this window the local
// vetting state is trusted.
constexpr double kRecentHandlesCheckWindow = 60.0;

std::string trimmedLowercase(std::string_view alias) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!alias.empty() && isSpace(alias.front()))
        alias.remove_prefix(1);
    while (!alias.empty() && isSpace(alias.back()))
        alias.remove_suffix(1);
    std::string out(alias);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string canonicalPhoneForm(std::string_view alias) {
    if (platform::isPhoneNumberAddress(alias))
        return platform::YrxCanonicalizeFormattedString(alias, platform::kYrxPhoneFormatCanonical);
    return std::string(alias);
}

bool contains(const std::vector<std::string>& strings, std::string_view string) {
    return std::find(strings.begin(), strings.end(), string) != strings.end();
}

platform::Value stringsValue(const std::vector<std::string>& strings) {
    return platform::Value(platform::Value::Array(strings.begin(), strings.end()));
}

// The stored alias dictionaries that carry an alias string.
platform::Value::Array aliasEntries(const platform::Value::Dict& accountInfo) {
    platform::Value::Array entries;
    if (auto it = accountInfo.find(kSVXServiceDefaultsAliasesKey);
        it != accountInfo.end() && it->second.asArray())
        for (const platform::Value& entry : *it->second.asArray())
            if (entry.asDict() && entry[kSVXServiceDefaultsAliasKey].asString())
                entries.push_back(entry);
    return entries;
}

std::string recordForLog(const std::shared_ptr<SVXOrvaleRegistration>& record) {
    return record ? record->description() : std::string("(null)");
}

}  // namespace

bool SVXDAccount::aliasOperationAllowed(const char* operation) const {
    if (!m_registrationActive) {
        SVX_LOG_ERROR(kLogCategory, "Registration is not active on account %@, ignoring...", m_uniqueID);
        return false;
    }
    if (isAdHocAccount()) {
        SVX_LOG_ERROR(kLogCategory, "Ad hoc account %@, can't call %s, ignoring...", m_uniqueID, operation);
        return false;
    }
    if (accountType() == SVXAccountTypeLocal) {
        SVX_LOG_ERROR(kLogCategory, "Local account %@, can't call %s, ignoring...", m_uniqueID, operation);
        return false;
    }
    return true;
}

// ----- reading ---------------------------------------------------------------------------------

std::vector<std::string> SVXDAccount::aliases() const {
    return aliasStringsInternal();
}

std::vector<std::string> SVXDAccount::aliasStringsInternal() const {
    std::vector<std::string> result;
    for (const platform::Value& entry : aliasEntries(m_accountInfo)) {
        const std::string* alias = entry[kSVXServiceDefaultsAliasKey].asString();
        if (!alias->empty())
            result.push_back(canonicalPhoneForm(*alias));
    }
    return result;
}

std::vector<std::string> SVXDAccount::vettedAliases() const {
    std::vector<std::string> result;
    auto it = m_accountInfo.find(kSVXServiceDefaultsVettedAliasesKey);
    if (it == m_accountInfo.end() || !it->second.asArray())
        return result;
    for (const platform::Value& alias : *it->second.asArray())
        if (const std::string* text = alias.asString())
            result.push_back(*text);
    return result;
}

std::int64_t SVXDAccount::validationStatusForAlias(std::string_view alias) const {
    return validationStatusForAliasInternal(alias);
}

std::int64_t SVXDAccount::validationStatusForAliasInternal(std::string_view alias) const {
    if (contains(vettedAliases(), alias))
        return kSVXAliasValidationStatusValidated;
    if (platform::equalsIgnoringCase(alias, kSVXServiceDefaultsSentinelAlias))
        return kSVXAliasValidationStatusValidated;
    if (alias.empty())
        return kSVXAliasValidationStatusAdded;
    for (const platform::Value& entry : aliasEntries(m_accountInfo))
        if (*entry[kSVXServiceDefaultsAliasKey].asString() == alias)
            return entry[kSVXServiceDefaultsAliasStatusKey].asInt().value_or(kSVXAliasValidationStatusAdded);
    return kSVXAliasValidationStatusAdded;
}

std::string SVXDAccount::normalizedAlias(std::string_view alias) const {
    return canonicalPhoneForm(trimmedLowercase(alias));
}

// ----- writing ---------------------------------------------------------------------------------

void SVXDAccount::setValidationStatus(std::int64_t status, std::int64_t error, std::string_view alias,
                                      const std::optional<platform::Value::Dict>& info,
                                      bool addToCurrentHandlesIfNeeded, bool forceAdd) {
    if (alias.empty())
        return;
    // The sentinel stands for the account itself: always validated.
    if (platform::equalsIgnoringCase(alias, kSVXServiceDefaultsSentinelAlias)) {
        status = kSVXAliasValidationStatusValidated;
        error = -1;
    }
    platform::Value::Array entries = aliasEntries(m_accountInfo);
    auto found = std::find_if(entries.begin(), entries.end(), [&](const platform::Value& entry) {
        return *entry[kSVXServiceDefaultsAliasKey].asString() == alias;
    });
    const bool known = found != entries.end();
    if (!known && !(status == kSVXAliasValidationStatusValidated && addToCurrentHandlesIfNeeded) && !forceAdd)
        return;
    platform::Value::Dict entry = known ? *found->asDict() : platform::Value::Dict{};
    entry[kSVXServiceDefaultsAliasStatusKey] = platform::Value(static_cast<long long>(status));
    entry[kSVXServiceDefaultsAliasKey] = platform::Value(std::string(alias));
    if (status == kSVXAliasValidationStatusFailed && error != -1)
        entry[kSVXServiceDefaultsAliasValidationErrorCodeKey] =
            platform::Value(static_cast<long long>(error));
    else
        entry.erase(std::string(kSVXServiceDefaultsAliasValidationErrorCodeKey));
    if (known)
        *found = platform::Value(std::move(entry));
    else
        entries.push_back(platform::Value(std::move(entry)));
    platform::Value::Dict changes{{kSVXServiceDefaultsAliasesKey, platform::Value(std::move(entries))}};
    // No info leaves the last one stored as it was.
    if (info)
        changes[kSVXServiceDefaultsAliasValidationAlertInfoKey] = platform::Value(*info);
    writeAccountDefaults(changes, false);
}

// ----- adding and removing ---------------------------------------------------------------------

void SVXDAccount::addAliases(const std::vector<std::string>& aliases) {
    SVX_LOG_DEFAULT(kLogCategory, "Client request to add aliases: %@  account: %@", stringsValue(aliases),
                    m_uniqueID);
    addAliasesInternal(aliases);
}

void SVXDAccount::addAliasesInternal(const std::vector<std::string>& aliases) {
    SVX_LOG_DEFAULT(kLogCategory, " => Add aliases: %@", stringsValue(aliases));
    if (aliases.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty alias, ignoring");
        return;
    }
    // The device's own number is the phone-number record's, never an alias of another account.
    const std::optional<std::string> ownNumber =
        SVXPhoneNumberOfTrackedRegistrations(m_environment->trackedRegistrations());
    const std::vector<std::string> current = aliasStringsInternal();
    SVX_LOG_DEFAULT(kLogCategory, "Request to add aliases: %@", stringsValue(aliases));
    SVX_LOG_DEFAULT(kLogCategory, " => Found my phone number: %@",
                    ownNumber ? platform::Value(*ownNumber) : platform::Value());
    SVX_LOG_DEFAULT(kLogCategory, " => Current aliases: %@", stringsValue(current));

    std::vector<std::string> added;
    for (const std::string& alias : aliases) {
        const std::string plain = trimmedLowercase(alias);
        if (!m_environment->supportsSMSIdentification() &&
            platform::equalsIgnoringCase(plain, kSVXServiceDefaultsSentinelAlias))
            continue;
        if (ownNumber && plain == *ownNumber)
            continue;
        if (contains(current, plain))
            continue;
        const std::string normal = canonicalPhoneForm(plain);
        if (normal.empty() || contains(added, normal))
            continue;
        added.push_back(normal);
    }

    writeAccountDefaults({{kSVXServiceDefaultsAliasesKey, platform::Value(aliasEntries(m_accountInfo))}},
                         false);
    const std::vector<std::string> vetted = vettedAliases();
    SVX_LOG_DEFAULT(kLogCategory, " => Vetted aliases: %@", stringsValue(vetted));
    for (const std::string& alias : added) {
        SVX_LOG_DEFAULT(kLogCategory, " => Adding alias: %@  (and as candidate)", alias);
        if (m_registration)
            m_registration->addCandidateEmail(alias);
        setValidationStatus(
            contains(vetted, alias) ? kSVXAliasValidationStatusValidated : kSVXAliasValidationStatusAdded, -1,
            alias, std::nullopt, true, true);
    }
}

void SVXDAccount::removeAliases(const std::vector<std::string>& aliases) {
    SVX_LOG_DEFAULT(kLogCategory, "Client request to remove aliases: %@", stringsValue(aliases));
    removeAliasesInternal(aliases);
}

void SVXDAccount::removeAliasesInternal(const std::vector<std::string>& aliases) {
    SVX_LOG_DEFAULT(kLogCategory, " => Remove aliases: %@   for: %@", stringsValue(aliases), m_uniqueID);
    std::vector<std::string> normal;
    for (const std::string& alias : aliases)
        normal.push_back(normalizedAlias(alias));
    SVX_LOG_DEFAULT(kLogCategory, "Request to remove aliases: %@", stringsValue(normal));
    if (normal.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty aliases, ignoring");
        return;
    }
    auto it = m_accountInfo.find(kSVXServiceDefaultsAliasesKey);
    const bool hadAliases = it != m_accountInfo.end() && it->second.asArray();
    platform::Value::Array entries = hadAliases ? *it->second.asArray() : platform::Value::Array{};
    bool needsReregister = false;
    for (std::size_t i = entries.size(); i-- > 0;) {
        const std::string* text = entries[i][kSVXServiceDefaultsAliasKey].asString();
        // An entry stored as it was given (a vetted alias is) is matched in its normal form too.
        if (!text || !contains(normal, normalizedAlias(*text)))
            continue;
        const std::string alias = *text;
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        if (!m_registrationActive || !m_registration)
            continue;
        if (contains(m_registration->candidateEmails(), alias)) {
            m_registration->removeCandidateEmail(alias);
            SVX_LOG_DEFAULT(kLogCategory, "Removing candidate email: %@", alias);
            needsReregister = true;
        }
        const auto confirmed = m_registration->confirmedEmails();
        if (confirmed && contains(*confirmed, alias)) {
            SVX_LOG_DEFAULT(kLogCategory, "Removing confirmed email: %@", alias);
            if (isDeviceRegistered()) {
                const std::string uri = SVXBestGuessURI(alias);
                std::vector<std::string> uris = m_registration->uris();
                if (contains(uris, uri)) {
                    SVX_LOG_DEFAULT(kLogCategory, "Alias is registered, needs re-register for: %@", alias);
                    uris.erase(std::remove(uris.begin(), uris.end(), uri), uris.end());
                    m_registration->setUris(std::move(uris));
                    needsReregister = true;
                } else {
                    SVX_LOG_DEFAULT(kLogCategory, "Alias wasn't registered, moving along: %@", alias);
                }
            }
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "Email was unconfirmed, just removing: %@", alias);
        }
    }
    if (hadAliases)
        writeAccountDefaults({{kSVXServiceDefaultsAliasesKey, platform::Value(std::move(entries))}}, false);
    // However many registered aliases went, one re-registration carries them all away.
    if (needsReregister) {
        SVX_LOG_DEFAULT(kLogCategory, "Removed aliases the record carried, registering again: %@",
                        m_uniqueID);
        reregisterInternal();
    }
}

// ----- validating ------------------------------------------------------------------------------

void SVXDAccount::validateAliases(const std::vector<std::string>& aliases) {
    SVX_LOG_DEFAULT(kLogCategory, "Client request to validate: %@  account: %@", stringsValue(aliases),
                    m_uniqueID);
    if (!aliasOperationAllowed(kValidateAliasesPublicMethod))
        return;
    validateAliasesInternal(aliases);
}

void SVXDAccount::validateAliasesInternal(const std::vector<std::string>& aliases) {
    if (!aliasOperationAllowed(kValidateAliasesShortMethod))
        return;
    bool validateAlreadyValid = true;
    if (m_dateOfLastHandlesCheck &&
        std::fabs(platform::Clock::now().secondsSinceReferenceDate -
                  m_dateOfLastHandlesCheck->secondsSinceReferenceDate) < kRecentHandlesCheckWindow) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "We've recently queried the vetted handles on the account, we'll use the local "
                        "vetting status (%@)",
                        platform::Value(*m_dateOfLastHandlesCheck));
        validateAlreadyValid = false;
    } else {
        m_dateOfLastHandlesCheck.reset();
    }
    validateAliasesInternal(aliases, validateAlreadyValid);
}

// The flag says whether the vetted handles are stale; the steps below treat both cases alike, so
// an alias that reads as validated is never sent for validation again.
void SVXDAccount::validateAliasesInternal(const std::vector<std::string>& aliases,
                                          bool /*validateAlreadyValid*/) {
    if (!aliasOperationAllowed(kValidateAliasesMethod))
        return;
    const std::vector<std::string> current = aliasStringsInternal();
    const std::vector<std::string> registered = aliasStrings();
    std::vector<std::string> requested;
    for (const std::string& alias : aliases)
        if (std::string normal = normalizedAlias(alias);
            contains(current, normal) && !contains(requested, normal))
            requested.push_back(std::move(normal));
    SVX_LOG_DEFAULT(kLogCategory, "Request to validate aliases: %@", stringsValue(requested));
    SVX_LOG_DEFAULT(kLogCategory, " => Current aliases: %@", stringsValue(current));
    if (requested.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty aliases, ignoring");
        return;
    }
    for (const std::string& alias : requested) {
        const bool validated = validationStatusForAliasInternal(alias) == kSVXAliasValidationStatusValidated;
        SVX_LOG_DEFAULT(kLogCategory, "%@ is already validated %@", alias,
                        std::string(validated ? "YES" : "NO"));
        if (!validated)
            setValidationStatus(kSVXAliasValidationStatusPending, -1, alias, std::nullopt, false, false);
    }
    if (!isDeviceAuthenticated()) {
        SVX_LOG_DEFAULT(kLogCategory, "Request to validate aliases: %@, but device is not authenticated",
                        stringsValue(requested));
        return;
    }
    std::vector<std::string> toValidate;
    std::vector<std::string> toRegister;
    for (const std::string& alias : requested) {
        if (validationStatusForAliasInternal(alias) != kSVXAliasValidationStatusValidated) {
            SVX_LOG_DEFAULT(kLogCategory, "%@ needs to be validated", alias);
            toValidate.push_back(alias);
        } else if (!contains(registered, alias)) {
            SVX_LOG_DEFAULT(kLogCategory, "%@ should be registered", alias);
            toRegister.push_back(alias);
        }
    }
    if (toValidate.empty() && toRegister.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Alias all already validated, registered, returning");
        return;
    }
    // The user's request is not kept for later: the next validation after the lock asks again.
    if (const auto* monitor = m_environment->systemMonitor();
        monitor && monitor->isUnderFirstDataProtectionLock()) {
        SVX_LOG_DEFAULT(kLogCategory, "We're under first lock, not validating aliases: %@",
                        platform::Value(aliasEntries(m_accountInfo)));
        return;
    }
    if (!toValidate.empty()) {
        SVXOrvaleIDRegistrationCenter* profile = m_environment->idRegistrationCenter();
        for (const platform::Value& entry : aliasEntries(m_accountInfo)) {
            const std::string& alias = *entry[kSVXServiceDefaultsAliasKey].asString();
            if (!contains(toValidate, alias))
                continue;
            SVX_LOG_DEFAULT(kLogCategory, "Found matching alias, starting validation");
            if (!profile || !profile->validateEmail(alias, m_registration))
                SVX_LOG_DEFAULT(kLogCategory,
                                "Failed to start email validation for aliases: %@  (Registration: %@)",
                                stringsValue(toValidate), recordForLog(m_registration));
        }
    }
    if (!toRegister.empty())
        registerAccountInternal();
}

void SVXDAccount::unvalidateAliasesInternal(const std::vector<std::string>& aliases) {
    if (!aliasOperationAllowed(kUnvalidateAliasesMethod))
        return;
    std::optional<std::string> login;
    if (accountType() == SVXAccountTypeOrvaleID)
        if (const std::optional<std::string> id = loginID())
            login = trimmedLowercase(*id);
    // The login e-mail is what the profile is known by: it cannot be unlinked from it.
    std::vector<std::string> requested;
    for (const std::string& alias : aliases) {
        std::string plain = trimmedLowercase(alias);
        if (login && platform::YrxStringIsEmail(plain) &&
            platform::YrxAreEmailsLogicallyTheSame(plain, *login))
            continue;
        requested.push_back(std::move(plain));
    }
    SVX_LOG_DEFAULT(kLogCategory, "Request to unlink aliases: %@", stringsValue(requested));
    if (requested.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Empty aliases, ignoring");
        return;
    }
    if (!isDeviceAuthenticated()) {
        SVX_LOG_DEFAULT(kLogCategory, "Request to unvalidate aliases: %@, but device is not authenticated",
                        stringsValue(requested));
        return;
    }
    const std::vector<std::string> vetted = vettedAliases();
    if (const auto* monitor = m_environment->systemMonitor();
        monitor && monitor->isUnderFirstDataProtectionLock()) {
        SVX_LOG_DEFAULT(kLogCategory, "We're under first unlock, not unvalidating aliases: %@",
                        stringsValue(requested));
    } else {
        SVXOrvaleIDRegistrationCenter* profile = m_environment->idRegistrationCenter();
        for (const std::string& alias : vetted) {
            if (!contains(requested, alias))
                continue;
            SVX_LOG_DEFAULT(kLogCategory, "Found matching alias, removing it");
            if (!profile || !profile->unlinkHandle(alias, m_registration))
                SVX_LOG_DEFAULT(kLogCategory,
                                "Failed to start handle unlinke for handles: %@  (Registration: %@)",
                                stringsValue(requested), recordForLog(m_registration));
        }
    }
    removeAliasesInternal(requested);
    SVX_LOG_DEFAULT(kLogCategory, "Updating vetted handles to remove: %@", stringsValue(requested));
    std::vector<std::string> remaining;
    for (const std::string& alias : vetted)
        if (!contains(requested, alias))
            remaining.push_back(alias);
    SVX_LOG_DEFAULT(kLogCategory, " => Final: %@", stringsValue(remaining));
    updateVettedAliases(remaining, platform::Value(), false);
}

void SVXDAccount::refreshVettedAliases() {
    SVX_LOG_DEFAULT(kLogCategory, "Client request to refresh valid aliases");
    if (!isDeviceAuthenticated()) {
        SVX_LOG_DEFAULT(kLogCategory, "Request to refresh valid aliases, but device is not authenticated");
        return;
    }
    // The answer comes back through the center's listener callbacks.
    if (SVXOrvaleSVXRegistrationCenter* center = m_environment->registrationCenter())
        center->queryValidatedEmailsForRegistration(m_registration, true);
}

void SVXDAccount::validateProfileInternal() {
    if (!aliasOperationAllowed(kValidateProfileMethod))
        return;
    const platform::Value profile = m_accountInfo.contains(kSVXServiceDefaultsProfileKey)
                                        ? m_accountInfo.at(kSVXServiceDefaultsProfileKey)
                                        : platform::Value();
    SVX_LOG_DEFAULT(kLogCategory, "Client request to validate profile info: %@   account: %@", profile,
                    m_uniqueID);
    const std::string* regionID = profile[kSVXServiceDefaultsProfileRegionIDKey].asString();
    const std::string* baseNumber = profile[kSVXServiceDefaultsProfileBaseNumberKey].asString();
    SVXOrvaleIDRegistrationCenter* center = m_environment->idRegistrationCenter();
    if (!center || !center->validateRegion(regionID ? *regionID : std::string(),
                                           baseNumber ? *baseNumber : std::string(), m_registration))
        return;
    // The server context belongs to the validation that is now replaced.
    platform::Value::Dict next;
    if (regionID)
        next[kSVXServiceDefaultsProfileRegionIDKey] = platform::Value(*regionID);
    if (baseNumber)
        next[kSVXServiceDefaultsProfileBaseNumberKey] = platform::Value(*baseNumber);
    next[kSVXServiceDefaultsProfileValdationStatusKey] = platform::Value(2);
    next[kSVXServiceDefaultsProfileValdationErrorCodeKey] = platform::Value(-1);
    writeAccountDefaults({{kSVXServiceDefaultsProfileKey, platform::Value(std::move(next))}}, false);
}

}  // namespace svx
