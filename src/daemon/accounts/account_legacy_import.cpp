// Accounts of older releases: imported once into the service domains, and the accounts that no
// longer belong cleaned up at every start, with the two checks that follow 60 s later.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "platform/address_format.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/redaction.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "AccountController";
constexpr const char* kCleanupLogCategory = "InternalCleanup";

// The daemon's own preference domain, which holds its one-time flags.
constexpr const char* kAppFlagsDomain = kSVXDaemonAppPreferencesDomain;
constexpr const char* kImportedLegacyAccountsFlag = "ImportedLegacyYrxAccounts";
constexpr const char* kMigratedToNewDisabledStateFlag = "MigratedToNewDisabledState";
constexpr const char* kRelayRepairRequestMadeFlag = "GDRRequestMadeForRelayRepair";
// The forced re-registration of version 13.
constexpr const char* kReRegisteredForDevicesFlag = "ReRegisteredForDevicesv13";

// What the older framework stored per service.
constexpr const char* kLegacyAccountsKey = "Accounts";
constexpr const char* kLegacyActiveAccountsKey = "ActiveAccounts";
constexpr const char* kLegacyAuthTokenKey = "AuthToken";
// The older framework's login key; the same text as ours, so an imported record keeps its login.
constexpr const char* kJqzServiceDefaultsLoginAsKey = "LoginAs";

constexpr double kStartupCheckDelay = 60.0;
constexpr const char* kRelayPhoneNumberService = "com.orvale.tesmor";
constexpr const char* kRelayOrvaleIDService = "com.orvale.qev";
constexpr const char* kHomeAutomationPushTopic = "com.orvale.private.zelkin.mardune";

// The legacy domain of a service, or nothing.
const char* legacyDomainForService(std::string_view identifier) {
    if (SVXDServiceEqualsIgnoringCase(identifier, "com.orvale.tesmor"))
        return "com.orvale.imservice.Quillo";
    if (SVXDServiceEqualsIgnoringCase(identifier, "com.orvale.qev"))
        return "com.orvale.imservice.Vistro";
    return nullptr;
}

// ID kinds of the older framework; only the e-mail kind matters here.
constexpr int kLegacyIDKindPhoneNumber = 0;
constexpr int kLegacyIDKindEmail = 1;
constexpr int kLegacyIDKindOther = 2;

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           SVXDServiceEqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

int legacyIDKind(std::string_view login) {
    if (startsWithIgnoringCase(login, "mailto:"))
        return kLegacyIDKindEmail;
    if (startsWithIgnoringCase(login, "tel:"))
        return kLegacyIDKindPhoneNumber;
    if (login.find('@') != std::string_view::npos)
        return kLegacyIDKindEmail;
    return platform::isPhoneNumberAddress(login) ? kLegacyIDKindPhoneNumber : kLegacyIDKindOther;
}

// The ID without its type prefix ("mailto:", "tel:").
std::string stripLegacyIDPrefix(std::string_view login) {
    for (std::string_view prefix : {std::string_view("mailto:"), std::string_view("tel:")})
        if (startsWithIgnoringCase(login, prefix))
            return std::string(login.substr(prefix.size()));
    return std::string(login);
}

Value stringList(const std::vector<std::string>& strings) {
    return Value(Value::Array(strings.begin(), strings.end()));
}

bool holdsEntries(const Value& value) {
    if (const Value::Dict* dict = value.asDict())
        return !dict->empty();
    if (const Value::Array* array = value.asArray())
        return !array->empty();
    return false;
}

}  // namespace

// ----- flags ---------------------------------------------------------------------------------

bool SVXDAccountController::appBoolForKey(std::string_view key) {
    const Value value = preferences().copyValue(key, kAppFlagsDomain);
    if (auto flag = value.asBool())
        return *flag;
    if (auto number = value.asInt())
        return *number != 0;
    return false;
}

void SVXDAccountController::setAppBoolForKey(std::string_view key, bool value) {
    if (auto set = preferences().setValue(key, Value(value), kAppFlagsDomain); !set)
        SVX_LOG_ERROR(kLogCategory, "Could not set %s: %@", std::string(key).c_str(), set.error());
}

bool SVXDAccountController::hasForcedReRegistered() {
    return appBoolForKey(kReRegisteredForDevicesFlag) && !appBoolForKey(kSVXReRegisterForAliasRepairFlag);
}

// ----- the import ----------------------------------------------------------------------------

void SVXDAccountController::importLegacyAccounts() {
    if (appBoolForKey(kImportedLegacyAccountsFlag)) {
        SVX_LOG_DEFAULT(kLogCategory, "Not importing legacy accounts, we've already done this");
        return;
    }
    // Set before the first account is imported: an import that stops half-way is not repeated.
    // When there is nothing to import (a fresh root), the start-up clean-up stores the flag with
    // its own, in one synced write instead of two.
    bool flagStored = false;

    platform::Preferences& preferences = this->preferences();
    const auto services =
        m_collaborators.allServices ? m_collaborators.allServices() : SVXDService::ServiceList{};
    for (const auto& service : services) {
        if (!service)
            continue;
        const char* legacyDomain = legacyDomainForService(service->identifier());
        if (!legacyDomain)
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "Importing from domain %@ => %@", std::string(legacyDomain),
                        service->identifier());

        const std::string domain = service->preferencesDomain();
        const Value::Dict current = preferences.copyMultiple(preferences.copyKeyList(domain), domain);
        if (auto it = current.find(kLegacyAccountsKey); it != current.end() && holdsEntries(it->second)) {
            SVX_LOG_DEFAULT(kLogCategory, "Skipping service import: %@, we already have accounts: %@",
                            service->identifier(), platform::redactedForLog(current));
            continue;
        }

        const auto legacyKeys = preferences.copyKeyList(legacyDomain);
        SVX_LOG_DEFAULT(kLogCategory, "Legacy Keys: %@", stringList(legacyKeys));
        if (legacyKeys.empty())
            continue;
        const Value::Dict legacy = preferences.copyMultiple(legacyKeys, legacyDomain);
        SVX_LOG_DEFAULT(kLogCategory, "Legacy Preferences: %@", platform::redactedForLog(legacy));
        // The old file is outside input: a value of the wrong kind reads as absent.
        const Value::Dict* legacyAccounts = nullptr;
        if (auto it = legacy.find(kLegacyAccountsKey); it != legacy.end())
            legacyAccounts = it->second.asDict();
        if (!legacyAccounts || legacyAccounts->empty()) {
            SVX_LOG_DEFAULT(kLogCategory, "  => Nothing interesting in the accounts, moving along");
            continue;
        }

        if (!flagStored) {
            setAppBoolForKey(kImportedLegacyAccountsFlag, true);
            flagStored = true;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Importing accounts...");
        Value::Dict imported;
        for (const auto& [legacyID, legacyInfo] : *legacyAccounts) {
            SVX_LOG_DEFAULT(kLogCategory, "Importing account: %@", platform::redactedForLog(legacyInfo));
            const Value::Dict* info = legacyInfo.asDict();
            if (!info) {
                SVX_LOG_ERROR(kLogCategory, "Skipping legacy account %@: its record is not a dictionary",
                              legacyID);
                continue;
            }
            Value::Dict record = *info;
            const std::string* oldLogin = nullptr;
            if (auto it = record.find(kJqzServiceDefaultsLoginAsKey); it != record.end())
                oldLogin = it->second.asString();
            const std::string oldLoginText = oldLogin ? *oldLogin : std::string();
            const std::optional<std::string> newLogin =
                oldLogin ? std::optional<std::string>(stripLegacyIDPrefix(*oldLogin)) : std::nullopt;
            SVX_LOG_DEFAULT(kLogCategory, "Login ID: %@, new login: %@",
                            oldLogin ? Value(*oldLogin) : Value(), newLogin ? Value(*newLogin) : Value());
            const bool isEmail = oldLogin && legacyIDKind(oldLoginText) == kLegacyIDKindEmail;
            record[kSVXServiceDefaultsAccountTypeKey] = Value(static_cast<std::int64_t>(isEmail ? 1 : 0));
            record.erase(kLegacyAuthTokenKey);
            if (newLogin)
                record[kJqzServiceDefaultsLoginAsKey] = Value(*newLogin);
            imported[legacyID] = Value(std::move(record));
        }

        Value::Dict toSet{{kSVXServiceDefaultsAccounts, Value(std::move(imported))}};
        if (auto it = legacy.find(kLegacyActiveAccountsKey); it != legacy.end()) {
            if (const Value::Array* active = it->second.asArray()) {
                Value::Array ids;
                for (const auto& id : *active)
                    if (id.asString())
                        ids.push_back(id);
                toSet[kSVXServiceDefaultsEnabledAccounts] = Value(std::move(ids));
            } else {
                SVX_LOG_ERROR(kLogCategory, "Ignoring legacy active accounts of %@: not a list",
                              std::string(legacyDomain));
            }
        }
        if (auto written = preferences.setMultiple(toSet, {}, domain); !written)
            SVX_LOG_ERROR(kLogCategory, "Could not import legacy accounts into %@: %@", domain,
                          written.error());
        (void)preferences.synchronize(domain);
    }
}

// ----- the start-up clean-up -----------------------------------------------------------------

void SVXDAccountController::writePendingStartupFlags() {
    std::lock_guard lock(m_startupFlagsMutex);
    if (!m_pendingStartupFlags)
        return;
    if (auto set = preferences().setMultiple(*m_pendingStartupFlags, {}, kAppFlagsDomain); !set)
        SVX_LOG_ERROR(kLogCategory, "Could not set the start-up flags: %@", set.error());
    m_pendingStartupFlags.reset();
}

void SVXDAccountController::cleanupLegacyLocalAccounts() {
    SVX_LOG_DEFAULT(kLogCategory, "SU cleanup");
    const bool migratedDisabledState = appBoolForKey(kMigratedToNewDisabledStateFlag);

    AccountList toRemove;
    const AccountList snapshot = accounts();
    for (const auto& account : snapshot) {
        const auto& service = account->service();
        if (account->accountType() == SVXAccountTypePhoneNumber &&
            SVXDServiceEqualsIgnoringCase(service->pushTopic(), kHomeAutomationPushTopic))
            toRemove.push_back(account);
        if (!migratedDisabledState && !account->isAdHocAccount() && !isEnabledAccount(account->uniqueID()))
            account->setIsUserDisabled(true);
        if (service->adHocServiceType() == 5 && account->accountType() != SVXAccountTypeLocal)
            toRemove.push_back(account);
    }
    // With the import's flag when the import had nothing to do (see importLegacyAccounts).
    Value::Dict flags;
    if (!migratedDisabledState)
        flags.emplace(kMigratedToNewDisabledStateFlag, Value(true));
    if (!appBoolForKey(kImportedLegacyAccountsFlag))
        flags.emplace(kImportedLegacyAccountsFlag, Value(true));
    if (!flags.empty()) {
        // A synced write here would hold every later start-up step on the main queue behind it;
        // only the next start reads these flags, and a start cut short before the write only
        // repeats this clean-up, which finds nothing more to do.
        {
            std::lock_guard lock(m_startupFlagsMutex);
            m_pendingStartupFlags = std::move(flags);
        }
        std::weak_ptr<SVXDAccountController*> owner = m_alive;
        m_startupFlagQueue->async([owner] {
            if (auto self = owner.lock(); self && *self)
                (*self)->writePendingStartupFlags();
        });
    }

    for (const auto& account : toRemove) {
        SVX_LOG_DEFAULT(kCleanupLogCategory, "Removing account %@", account->smallDescription());
        removeSingleAccount(account);
    }

    std::weak_ptr<SVXDAccountController*> alive = m_alive;
    if (!hasForcedReRegistered()) {
        SVX_LOG_DEFAULT(kLogCategory, "Scheduling a re-register in %d seconds",
                        static_cast<int>(kStartupCheckDelay));
        platform::Queue::main().asyncAfter(kStartupCheckDelay, [alive] {
            if (auto self = alive.lock(); self && *self)
                (*self)->reRegisterTimerHit();
        });
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "We've already re-registered, ignoring...");
    }
    platform::Queue::main().asyncAfter(kStartupCheckDelay, [alive] {
        if (auto self = alive.lock(); self && *self)
            (*self)->relayRepairTimerHit();
    });
}

void SVXDAccountController::reRegisterTimerHit() {
    SVX_LOG_DEFAULT(kLogCategory, "Re-register timer hit");
    if (hasForcedReRegistered())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "We still need to re-register, triggering it now...");
    const AccountList snapshot = accounts();
    for (const auto& account : snapshot) {
        if (!account->isAdHocAccount() && account->isRegistered() && account->isEnabled()) {
            SVX_LOG_DEFAULT(kLogCategory, "We picked %@ to re-register", account);
            account->registerAccount();
            return;
        }
    }
}

void SVXDAccountController::relayRepairTimerHit() {
    if (!m_collaborators.deviceEnvironment->supportsSMSIdentification() &&
        !appBoolForKey(kRelayRepairRequestMadeFlag)) {
        const auto services =
            m_collaborators.allServices ? m_collaborators.allServices() : SVXDService::ServiceList{};
        auto serviceWithIdentifier = [&](std::string_view identifier) -> std::shared_ptr<SVXDService> {
            for (const auto& service : services)
                if (service && SVXDServiceEqualsIgnoringCase(service->identifier(), identifier))
                    return service;
            return nullptr;
        };
        // The text-messaging service first, then the video-calling one.
        for (const char* identifier : {kRelayPhoneNumberService, kRelayOrvaleIDService}) {
            auto service = serviceWithIdentifier(identifier);
            if (!service)
                continue;
            for (const auto& account : accountsOnService(service)) {
                if (account->accountType() != SVXAccountTypeOrvaleID)
                    continue;
                for (const auto& alias : account->aliasStrings()) {
                    if (!platform::isPhoneNumberAddress(alias))
                        continue;
                    if (std::string_view(identifier) == kRelayPhoneNumberService)
                        SVX_LOG_DEFAULT(kLogCategory,
                                        "We found a phone number alias on the Quillo account, triggering GDR "
                                        "request for %@",
                                        account);
                    else
                        SVX_LOG_DEFAULT(kLogCategory,
                                        "We found a phone number alias on the Vistro account, triggering GDR "
                                        "request for %@",
                                        account);
                    if (m_collaborators.issueGetDependentRequestForAccount)
                        m_collaborators.issueGetDependentRequestForAccount(*this, account);
                    break;
                }
            }
        }
    }
    setAppBoolForKey(kRelayRepairRequestMadeFlag, true);
}

}  // namespace svx
