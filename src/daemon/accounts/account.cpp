#include "daemon/accounts/account.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/registration/server/registration_push_handler.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <utility>

#include "daemon/accounts/account_record_keys.h"
#include "daemon/registration/control/registration_error.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/redaction.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Account";
constexpr const char* kCleanupLogCategory = "AccountCleanup";
constexpr const char* kSyncLogCategory = "AccountSync";
constexpr const char* kUpdateLogCategory = "AccountUpdate";
// The whole-record broadcast follows the first change of a burst by this much.
constexpr double kAccountInfoBroadcastDelay = 2.0;

// Services whose Orvale-ID accounts carry the sentinel alias.
constexpr const char* kSentinelServices[] = {"com.orvale.tesmor", "com.orvale.qev", "com.orvale.private.xqc"};

// Integers and booleans both count: records written by older code hold either for flags.
std::optional<std::int64_t> integerOf(const platform::Value& value) {
    if (auto i = value.asInt())
        return i;
    if (auto b = value.asBool())
        return *b ? 1 : 0;
    return std::nullopt;
}

const platform::Value& lookup(const platform::Value::Dict& dict, std::string_view key) {
    static const platform::Value kNull;
    auto it = dict.find(key);
    return it == dict.end() ? kNull : it->second;
}

// Numbers and booleans are one class of boxed value; every other kind is its own class.
bool sameClass(const platform::Value& a, const platform::Value& b) {
    const auto boxed = [](const platform::Value& v) {
        return v.isNumber() || v.kind() == platform::Value::Kind::Bool;
    };
    return a.kind() == b.kind() || (boxed(a) && boxed(b));
}

// A key changes when it is removed (even when absent), is new, changes class or changes value.
bool valueChanges(const platform::Value::Dict& record, std::string_view key, const platform::Value& value) {
    if (value.isNull())
        return true;
    auto it = record.find(key);
    return it == record.end() || !sameClass(value, it->second) || !(value == it->second);
}

bool isRemoval(const platform::Value& value) {
    const std::string* text = value.asString();
    return value.isNull() || (text && text->empty());
}

template <class Strings>
platform::Value stringArray(const Strings& strings) {
    return platform::Value(platform::Value::Array(strings.begin(), strings.end()));
}

}  // namespace

std::string SVXStringForAccountType(std::int64_t type) {
    switch (type) {
        case SVXAccountTypePhoneNumber:
            return "PhoneNumber";
        case SVXAccountTypeOrvaleID:
            return "OrvaleID";
        case SVXAccountTypeLocal:
            return "Local";
        default:
            return platform::format("Unknown(%lld)", static_cast<long long>(type));
    }
}

SVXDAccount::SVXDAccount(Passkey, std::shared_ptr<SVXDService> service, std::string uniqueID,
                         std::shared_ptr<SVXDAccountEnvironment> environment)
    : m_service(std::move(service)), m_uniqueID(std::move(uniqueID)), m_environment(std::move(environment)) {}

// ----- construction -------------------------------------------------------------------------

std::shared_ptr<SVXDAccount> SVXDAccount::createWithDictionary(
    const platform::Value& storedRecord, std::shared_ptr<SVXDService> service, std::string uniqueID,
    std::shared_ptr<SVXDAccountEnvironment> environment) {
    SVX_LOG_DEBUG(kLogCategory, "SVXDAccount initWithDictionary %@ service %@ uniqueID %@",
                  platform::redactedForLog(storedRecord), service, uniqueID);
    if (uniqueID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Tried to create an account with an empty uniqueID (%@)",
                      platform::redactedForLog(storedRecord));
        return nullptr;
    }
    if (!service) {
        SVX_LOG_ERROR(kLogCategory, "Tried to create an account with an empty service (%@)",
                      platform::redactedForLog(storedRecord));
        return nullptr;
    }
    const platform::Value::Dict* record = storedRecord.asDict();
    if (record == nullptr && !storedRecord.isNull()) {
        SVX_LOG_ERROR(kLogCategory,
                      "Tried to create an account from a stored record that is not a dictionary (%@)",
                      platform::redactedForLog(storedRecord));
        return nullptr;
    }
    const std::int64_t type =
        record ? integerOf(lookup(*record, kSVXServiceDefaultsAccountTypeKey)).value_or(0) : 0;
    if (!SVXIsValidAccountType(type)) {
        SVX_LOG_ERROR(kLogCategory, "Tried to create an account with unknown account type %d", type);
        return nullptr;
    }

    auto account = std::make_shared<SVXDAccount>(Passkey{}, std::move(service), std::move(uniqueID),
                                                 std::move(environment));
    if (record)
        account->m_accountInfo = *record;
    account->filterStoredAliases();
    account->m_accountInfo[kSVXServiceDefaultsPushTopicKey] =
        platform::Value(account->m_service->pushTopic());
    account->m_accountInfo.erase(kSVXServiceDefaultsAuthTokenKey);
    account->setupAccount();
    return account;
}

void SVXDAccount::filterStoredAliases() {
    const std::optional<std::string> phoneNumber = m_environment->telephoneNumber();
    const bool keepVqdIDs = shouldRegisterUsingVqdHandle();
    platform::Value::Array kept;
    bool keptPhoneNumber = false;
    if (const platform::Value::Array* entries =
            lookup(m_accountInfo, kSVXServiceDefaultsAliasesKey).asArray()) {
        for (const platform::Value& entry : *entries) {
            const std::string* alias = entry[kSVXServiceDefaultsAliasKey].asString();
            if (alias && !keepVqdIDs && m_environment->isVqdID(*alias))
                continue;
            if (alias && phoneNumber && *alias == *phoneNumber)
                keptPhoneNumber = true;
            kept.push_back(entry);
        }
    }
    // An Orvale-ID account on a device identified by SMS does not list the device's own number as
    // its only alias: the phone-number account registers that one.
    if (accountType() == SVXAccountTypeOrvaleID && m_environment->supportsSMSIdentification() &&
        keptPhoneNumber && kept.size() == 1)
        kept.clear();
    if (kept.empty())
        m_accountInfo.erase(kSVXServiceDefaultsAliasesKey);
    else
        m_accountInfo[kSVXServiceDefaultsAliasesKey] = platform::Value(std::move(kept));
}

std::shared_ptr<SVXDAccount> SVXDAccount::createWithLoginID(
    std::string_view loginID, std::shared_ptr<SVXDService> service, std::string uniqueID,
    std::int64_t accountType, const platform::Value::Dict& accountConfig,
    std::shared_ptr<SVXDAccountEnvironment> environment) {
    return createAccountWithLoginID(loginID, std::move(service), std::move(uniqueID), accountType,
                                    accountConfig, {}, false, std::move(environment));
}

std::shared_ptr<SVXDAccount> SVXDAccount::createAdHocAccountWithLoginID(
    std::string_view loginID, std::shared_ptr<SVXDService> service, std::string uniqueID,
    std::int64_t accountType, const platform::Value::Dict& accountConfig, std::string_view primaryAccount,
    std::shared_ptr<SVXDAccountEnvironment> environment) {
    return createAccountWithLoginID(loginID, std::move(service), std::move(uniqueID), accountType,
                                    accountConfig, primaryAccount, true, std::move(environment));
}

std::shared_ptr<SVXDAccount> SVXDAccount::createAccountWithLoginID(
    std::string_view loginID, std::shared_ptr<SVXDService> service, std::string uniqueID,
    std::int64_t accountType, const platform::Value::Dict& accountConfig, std::string_view primaryAccount,
    bool isAdHocAccount, std::shared_ptr<SVXDAccountEnvironment> environment) {
    if (accountType != SVXAccountTypeLocal)
        SVX_LOG_DEFAULT(kLogCategory, "SVXDAccount initWithLoginID %@ service %@ uniqueID %@ accountType %d",
                        loginID, service, uniqueID, accountType);
    if (uniqueID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Tried to create an account with an empty uniqueID (%@)", loginID);
        return nullptr;
    }
    if (!SVXIsValidAccountType(accountType)) {
        SVX_LOG_ERROR(kLogCategory, "Tried to create an account with unknown account type %d", accountType);
        return nullptr;
    }
    if (!service) {
        SVX_LOG_ERROR(kLogCategory, "Tried to create an account with an empty service (%@)", loginID);
        return nullptr;
    }
    if (isAdHocAccount && primaryAccount.empty()) {
        SVX_LOG_ERROR(kLogCategory,
                      "Tried to create an ad hoc account (loginID %@   service %@) with no primary account",
                      loginID, service);
        return nullptr;
    }
    if (!isAdHocAccount && service->adHocServiceType() != 0) {
        SVX_LOG_ERROR(kLogCategory, "Tried to create a primary account using an ad hoc service %@", service);
        return nullptr;
    }

    auto account = std::make_shared<SVXDAccount>(Passkey{}, std::move(service), std::move(uniqueID),
                                                 std::move(environment));
    account->m_accountInfo = accountConfig;
    if (!loginID.empty())
        account->setObject(platform::Value(loginID), kSVXServiceDefaultsLoginAsKey);
    account->setObject(platform::Value(account->m_service->identifier()), kSVXServiceDefaultsServiceNameKey);
    account->setObject(platform::Value(account->m_service->pushTopic()), kSVXServiceDefaultsPushTopicKey);
    account->setObject(platform::Value(static_cast<long long>(accountType)),
                       kSVXServiceDefaultsAccountTypeKey);
    if (isAdHocAccount) {
        // A primary account the registry does not know leaves the primary service unset, so the
        // account does not count as ad-hoc until it is repaired.
        const std::shared_ptr<SVXDAccount> primary =
            account->m_environment->accountWithUniqueID(primaryAccount);
        if (primary)
            account->setObject(platform::Value(primary->service()->identifier()),
                               kSVXServiceDefaultsPrimaryServiceNameKey);
        else
            account->m_accountInfo.erase(kSVXServiceDefaultsPrimaryServiceNameKey);
        account->setObject(platform::Value(primaryAccount), kSVXServiceDefaultsPrimaryAccountKey);
    }
    account->setupAccount();
    return account;
}

// ----- life cycle ---------------------------------------------------------------------------

void SVXDAccount::setupAccount() {
    m_isDuringInitialization = true;
    m_createdDuringSetup = false;
    m_registration.reset();
    resetVariables();
    cleanupAliases();
    if (!m_attached) {
        m_environment->attachAccount(*this);
        m_attached = true;
    }
    repairRegistrationError();
    m_isDuringInitialization = false;
}

void SVXDAccount::resetVariables() {
    m_registrationActive = false;
    m_shouldReQueryHandles = false;
    m_issuingDependentCheck = false;
    m_issuingHandlesCheck = false;
    m_pendingDependantCheck = false;
    m_pendingHandlesCheck = false;
    m_pendingReIdentify = false;
    m_pendingAuthenticate = false;
    m_pendingReRegister = false;
}

void SVXDAccount::cleanupAliases() {
    const std::int64_t type = accountType();
    const bool sentinelRepair =
        std::any_of(
            std::begin(kSentinelServices), std::end(kSentinelServices),
            [&](const char* id) { return SVXDServiceEqualsIgnoringCase(m_service->identifier(), id); }) &&
        m_environment->supportsSMSIdentification() && type == SVXAccountTypeOrvaleID;

    std::optional<std::string> phoneNumber;
    for (const auto& registration : m_environment->trackedRegistrations()) {
        if (!registration)
            continue;
        SVX_LOG_DEFAULT(kCleanupLogCategory, " => Checking %@", registration);
        if (registration->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber) {
            SVX_LOG_DEFAULT(kCleanupLogCategory, " => hit!");
            phoneNumber = registration->phoneNumber();
            break;
        }
    }

    bool changed = false;
    bool foundSentinel = false;
    platform::Value::Array kept;
    if (const platform::Value::Array* entries =
            lookup(m_accountInfo, kSVXServiceDefaultsAliasesKey).asArray()) {
        for (const platform::Value& entry : *entries) {
            const std::string* aliasPointer = entry[kSVXServiceDefaultsAliasKey].asString();
            const std::string alias = aliasPointer ? *aliasPointer : std::string();
            const std::int64_t status = integerOf(entry[kSVXServiceDefaultsAliasStatusKey]).value_or(0);
            if (sentinelRepair && SVXDServiceEqualsIgnoringCase(alias, kSVXServiceDefaultsSentinelAlias))
                foundSentinel = true;
            if (status <= 1) {
                SVX_LOG_DEFAULT(kCleanupLogCategory, "  Found unvalidated/failed alias: %@", alias);
                changed = true;
                continue;
            }
            const std::string stripped = m_environment->stripFormattingFromAddress(alias);
            if (!SVXDServiceEqualsIgnoringCase(stripped, alias)) {
                SVX_LOG_DEFAULT(kCleanupLogCategory, "  Found bad alias: %@ => %@", alias, stripped);
                changed = true;
                continue;
            }
            if (type == SVXAccountTypeOrvaleID && phoneNumber && stripped == *phoneNumber) {
                SVX_LOG_DEFAULT(kCleanupLogCategory, "  Found bad alias, it was my phone number: %@ => %@",
                                alias, stripped);
                changed = true;
                continue;
            }
            kept.push_back(entry);
        }
    }

    if (sentinelRepair && !foundSentinel && isRegistered()) {
        SVX_LOG_DEFAULT(kCleanupLogCategory, "Account is missing sentinel alias, repairing...");
        kept.push_back(platform::Value(platform::Value::Dict{
            {kSVXServiceDefaultsAliasKey,
             platform::Value(SVXDServiceLowercased(kSVXServiceDefaultsSentinelAlias))},
            {kSVXServiceDefaultsAliasStatusKey, platform::Value(kSVXServiceDefaultsAliasStatusValidated)},
        }));
        changed = true;
        SVX_LOG_DEFAULT(kCleanupLogCategory, "Indicating that we need to re-register for alias repair");
        m_environment->setAppFlag(kSVXReRegisterForAliasRepairFlag, true);
    }

    if (changed) {
        platform::Value repaired(std::move(kept));
        SVX_LOG_DEFAULT(kCleanupLogCategory, "  Updating with repaired aliases: %@", repaired);
        writeAccountDefaults({{kSVXServiceDefaultsAliasesKey, repaired}}, true);
    }
}

void SVXDAccount::repairRegistrationError() {
    const std::int64_t reason = registrationErrorReason();
    if (registrationError() != kSVXRegistrationErrorNone || reason == -1)
        return;
    const SVXRegistrationError error = SVXRegistrationErrorFromRegistrationErrorReason(reason);
    platform::Value::Dict info = registrationInfo() ? *registrationInfo() : platform::Value::Dict{};
    info[kSVXServiceDefaultsRegistrationInfoInternalErrorCodeKey] =
        platform::Value(static_cast<long long>(error));
    writeAccountDefaults({{kSVXServiceDefaultsRegistrationInfoKey, platform::Value(std::move(info))}}, true);
    SVX_LOG_DEFAULT(kLogCategory, "Setting registration error to %d (%@) from reason %d", error,
                    SVXStringFromRegistrationError(error), reason);
}

void SVXDAccount::cleanupAccount() {
    // The pending flag stays up: the account is going away and must not schedule again.
    cancelAccountInfoBroadcast();
}

SVXDAccount::~SVXDAccount() {
    SVX_LOG_DEFAULT(kLogCategory, "Dealloc SVXAccount: %@", m_uniqueID);
    cancelAccountInfoBroadcast();
    if (m_attached)
        m_environment->detachAccount(*this);
    // The controller, the centers and the heartbeat must not keep driving a record nobody owns.
    stopRegistrationAgent();
    ignoreIncomingPushes();
    m_registration.reset();
}

// ----- changes ------------------------------------------------------------------------------

void SVXDAccount::setObject(const platform::Value& object, std::string_view key) {
    if (object.isNull() || key.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Missing object %@ or key %@ when changing accountInfo", object, key);
        return;
    }
    m_accountInfo[std::string(key)] = object;
}

void SVXDAccount::writeAccountDefaults(const platform::Value::Dict& changes, bool force) {
    Visited visited;
    writeAccountDefaults(changes, force, visited);
}

void SVXDAccount::writeAccountDefaults(const platform::Value::Dict& changes, bool force, Visited& visited) {
    if ((m_isDuringInitialization && !force) || m_isBeingRemoved) {
        SVX_LOG_DEFAULT(kSyncLogCategory, "%s returning because duringInit %d isBeingRemoved %d",
                        "writeAccountDefaults", m_isDuringInitialization ? 1 : 0, m_isBeingRemoved ? 1 : 0);
        return;
    }
    // An ad-hoc relation that leads back here writes each account once.
    if (std::find(visited.begin(), visited.end(), this) != visited.end())
        return;
    visited.push_back(this);

    const bool hasChanges = std::any_of(changes.begin(), changes.end(), [&](const auto& change) {
        return valueChanges(m_accountInfo, change.first, change.second);
    });
    if (!hasChanges)
        return;

    if (accountType() != SVXAccountTypeLocal)
        SVX_LOG_DEFAULT(kLogCategory, "%@ - write account defaults: %@  (has changes: %@)", description(),
                        platform::redactedForLog(changes), "YES");
    // Listeners hear the change set as received, before the record moves.
    notifyListenersWithChanges(changes);

    platform::Value::Dict applied = changes;
    for (const auto& [key, value] : changes) {
        if (isRemoval(value)) {
            applied.erase(key);
            m_accountInfo.erase(key);
        }
    }
    if (isAdHocAccount()) {
        applied[kSVXServiceDefaultsServiceNameKey] = platform::Value(m_service->identifier());
        if (auto primaryName = primaryServiceName())
            applied[kSVXServiceDefaultsPrimaryServiceNameKey] = platform::Value(*primaryName);
        applied[kSVXServiceDefaultsPushTopicKey] = platform::Value(m_service->pushTopic());
        const std::shared_ptr<SVXDAccount> primary = primaryAccount();
        if (primary && primary.get() != this)
            applied[kSVXServiceDefaultsPrimaryAccountKey] = platform::Value(primary->uniqueID());
    }
    for (auto& [key, value] : applied)
        m_accountInfo[key] = std::move(value);

    // One whole-record broadcast per burst: later writes do not move the first one's schedule.
    if (!m_pendingAccountInfoBroadcast) {
        m_pendingAccountInfoBroadcast = true;
        cancelAccountInfoBroadcast();
        std::weak_ptr<SVXDAccount> weak = weak_from_this();
        platform::Timer::Options options;
        options.name = "account info broadcast";
        m_accountInfoBroadcastTimer = platform::Timer::create(
            platform::Queue::main(), kAccountInfoBroadcastDelay, false,
            [weak] {
                if (auto account = weak.lock())
                    account->broadcastAccountInfoChanged();
            },
            std::move(options));
    }

    // Each ad-hoc account compares against its own record.
    if (const auto adHoc = adHocAccounts())
        for (const std::shared_ptr<SVXDAccount>& account : *adHoc)
            if (account)
                account->writeAccountDefaults(changes, force, visited);

    m_environment->delayedSaveSettings();
}

void SVXDAccount::notifyListenersWithChanges(const platform::Value::Dict& changes) {
    // The log line text differs per aspect (spacing included), so each has its own formatter.
    using LogLine = void (*)(const platform::Value&, const std::string&);
    struct Aspect {
        const char* key;
        SVXDAccountBroadcaster broadcaster;
        const char* selector;
        LogLine log;
    };
#define SVX_ASPECT_LOG(text) \
    [](const platform::Value& v, const std::string& who) { SVX_LOG_DEFAULT(kLogCategory, text, v, who); }
    static const Aspect kAspects[] = {
        {kSVXServiceDefaultsRegistrationInfoKey, SVXDAccountBroadcaster::Listeners,
         "account:registrationStatusInfoChanged:",
         SVX_ASPECT_LOG("Broadcasting registration status info changes %@  (%@)")},
        {kSVXServiceDefaultsAliasesKey, SVXDAccountBroadcaster::Listeners,
         "account:aliasesChanged:", SVX_ASPECT_LOG("Broadcasting aliases changes %@   (%@)")},
        {kSVXServiceDefaultsVettedAliasesKey, SVXDAccountBroadcaster::RegistrationListeners,
         "account:vettedAliasesChanged:", SVX_ASPECT_LOG("Broadcasting vetted aliases changes %@  (%@)")},
        {kSVXServiceDefaultsProfileKey, SVXDAccountBroadcaster::RegistrationListeners,
         "account:profileChanged:", SVX_ASPECT_LOG("Broadcasting profile changes %@  (%@)")},
        {kSVXServiceDefaultsLoginAsKey, SVXDAccountBroadcaster::RegistrationListeners,
         "account:loginChanged:", SVX_ASPECT_LOG("Broadcasting loginAs changes %@  (%@)")},
        {kSVXServiceDefaultsDisplayNameKey, SVXDAccountBroadcaster::RegistrationListeners,
         "account:displayNameChanged:", SVX_ASPECT_LOG("Broadcasting displayName changes %@  (%@)")},
    };
#undef SVX_ASPECT_LOG
    for (const Aspect& aspect : kAspects) {
        auto it = changes.find(aspect.key);
        if (it == changes.end())
            continue;
        const platform::Value& value = it->second;
        broadcastAccountMessageBlock([&](SVXDAccount& account) {
            if (account.m_environment->broadcastAccountChange(aspect.broadcaster,
                                                              account.m_service->pushTopic(), aspect.selector,
                                                              account.m_uniqueID, value))
                aspect.log(value, account.smallDescription());
        });
    }
}

void SVXDAccount::broadcastAccountMessageBlock(const std::function<void(SVXDAccount&)>& block) {
    if (!block)
        return;
    for (const std::shared_ptr<SVXDAccount>& account : accountAndAdHocAccounts())
        if (account)
            block(*account);
}

void SVXDAccount::broadcastAccountInfoChanged() {
    SVX_LOG_DEBUG(kLogCategory, "Broadcasting account info changes %@",
                  platform::redactedForLog(m_accountInfo));
    cancelAccountInfoBroadcast();
    m_environment->broadcastAccountChange(SVXDAccountBroadcaster::ListenersIgnoringServiceListener,
                                          m_service->pushTopic(), "account:accountInfoChanged:", m_uniqueID,
                                          platform::Value(accountSetupInfo()));
    m_pendingAccountInfoBroadcast = false;
}

void SVXDAccount::cancelAccountInfoBroadcast() {
    if (m_accountInfoBroadcastTimer) {
        m_accountInfoBroadcastTimer->invalidate();
        m_accountInfoBroadcastTimer.reset();
    }
}

void SVXDAccount::updateAccountWithAccountInfo(const platform::Value::Dict& record) {
    Visited visited;
    updateAccountWithAccountInfo(record, visited);
}

void SVXDAccount::updateAccountWithAccountInfo(const platform::Value::Dict& record, Visited& visited) {
    SVX_LOG_DEFAULT(kLogCategory, "%@ - update account with defaults: %@", description(),
                    platform::redactedForLog(record));
    std::shared_ptr<SVXDAccount> target = std::const_pointer_cast<SVXDAccount>(weak_from_this().lock());
    if (isAdHocAccount() && accountType() != SVXAccountTypeLocal)
        target = primaryAccount();
    if (!target)
        return;
    // Linked services may lead back to an account already updated: each is updated once.
    if (std::find(visited.begin(), visited.end(), target.get()) != visited.end())
        return;
    visited.push_back(target.get());
    if (target.get() != this)
        visited.push_back(this);

    auto aliasesIt = record.find(kSVXServiceDefaultsAliasesKey);
    if (aliasesIt != record.end() && aliasesIt->second.asArray()) {
        std::set<std::string> current;
        if (target->m_registration)
            current.insert(target->m_registration->candidateEmails().begin(),
                           target->m_registration->candidateEmails().end());
        std::set<std::string> wanted;
        for (const platform::Value& entry : *aliasesIt->second.asArray())
            if (const std::string* text = entry[kSVXServiceDefaultsAliasKey].asString())
                wanted.insert(*text);
        std::vector<std::string> toRemove;
        std::vector<std::string> toAdd;
        std::set_difference(current.begin(), current.end(), wanted.begin(), wanted.end(),
                            std::back_inserter(toRemove));
        std::set_difference(wanted.begin(), wanted.end(), current.begin(), current.end(),
                            std::back_inserter(toAdd));
        SVX_LOG_DEFAULT(kUpdateLogCategory, "Current   aliases: %@", stringArray(current));
        SVX_LOG_DEFAULT(kUpdateLogCategory, "Aliases to remove: %@", stringArray(toRemove));
        SVX_LOG_DEFAULT(kUpdateLogCategory, "Aliases to    add: %@", stringArray(toAdd));
        target->removeAliases(toRemove);
        target->addAliases(toAdd);
    }

    Visited writes;
    target->writeAccountDefaults(record, false, writes);

    if (const auto linked = target->linkedAccounts()) {
        // One copy for all: each linked account overwrites its own service keys before its call.
        platform::Value::Dict copy = record;
        for (const std::shared_ptr<SVXDAccount>& account : *linked) {
            if (!account)
                continue;
            SVX_LOG_DEFAULT(kLogCategory, "Calling out to linked account: %@", account->uniqueID());
            copy[kSVXServiceDefaultsServiceNameKey] = platform::Value(account->service()->identifier());
            copy[kSVXServiceDefaultsPushTopicKey] = platform::Value(account->service()->pushTopic());
            account->updateAccountWithAccountInfo(copy, visited);
        }
    }
}

// ----- views --------------------------------------------------------------------------------

std::optional<std::string> SVXDAccount::stringValue(std::string_view key) const {
    if (const std::string* text = lookup(m_accountInfo, key).asString())
        return *text;
    return std::nullopt;
}

const platform::Value::Dict* SVXDAccount::registrationInfo() const {
    return lookup(m_accountInfo, kSVXServiceDefaultsRegistrationInfoKey).asDict();
}

std::int64_t SVXDAccount::registrationInfoInteger(std::string_view key, std::int64_t absent) const {
    const platform::Value::Dict* info = registrationInfo();
    return info ? integerOf(lookup(*info, key)).value_or(absent) : absent;
}

std::optional<std::string> SVXDAccount::loginID() const {
    return stringValue(kSVXServiceDefaultsLoginAsKey);
}
std::optional<std::string> SVXDAccount::displayName() const {
    return stringValue(kSVXServiceDefaultsDisplayNameKey);
}
std::optional<std::string> SVXDAccount::vqdID() const {
    return stringValue(kSVXServiceDefaultsAuthorizationIDKey);
}

std::int64_t SVXDAccount::accountType() const {
    return integerOf(lookup(m_accountInfo, kSVXServiceDefaultsAccountTypeKey))
        .value_or(SVXAccountTypePhoneNumber);
}

bool SVXDAccount::isUserDisabled() const {
    return integerOf(lookup(m_accountInfo, kSVXServiceDefaultsUserDisabled)).value_or(0) != 0;
}

std::int64_t SVXDAccount::registrationStatus() const {
    return registrationInfoInteger(kSVXServiceDefaultsRegistrationInfoStatusKey,
                                   SVXRegistrationStatusUnknown);
}

std::int64_t SVXDAccount::registrationErrorReason() const {
    return registrationInfoInteger(kSVXServiceDefaultsRegistrationInfoErrorCodeKey, -1);
}

std::int64_t SVXDAccount::registrationError() const {
    return registrationInfoInteger(kSVXServiceDefaultsRegistrationInfoInternalErrorCodeKey,
                                   kSVXRegistrationErrorNone);
}

bool SVXDAccount::hasEverRegistered() const {
    return integerOf(lookup(m_accountInfo, kSVXServiceDefaultsHasEverRegistered)).value_or(0) > 0;
}

bool SVXDAccount::isEnabled() const {
    return m_environment->isEnabledAccount(m_uniqueID);
}

std::optional<std::string> SVXDAccount::primaryServiceName() const {
    auto name = stringValue(kSVXServiceDefaultsPrimaryServiceNameKey);
    return name && !name->empty() ? name : std::nullopt;
}

std::optional<std::string> SVXDAccount::primaryAccountUniqueID() const {
    return stringValue(kSVXServiceDefaultsPrimaryAccountKey);
}

std::shared_ptr<SVXDAccount> SVXDAccount::primaryAccount() const {
    if (!isAdHocAccount())
        return std::const_pointer_cast<SVXDAccount>(weak_from_this().lock());
    const auto id = primaryAccountUniqueID();
    std::shared_ptr<SVXDAccount> primary = id ? m_environment->accountWithUniqueID(*id) : nullptr;
    // Stored records are outside input: a primary is one step to an account that is not ad hoc
    // itself. Anything else (the account itself, a chain, a cycle) would be followed for ever.
    if (primary && (primary.get() == this || primary->isAdHocAccount())) {
        if (!m_reportedBadPrimary) {
            m_reportedBadPrimary = true;
            SVX_LOG_ERROR(kLogCategory,
                          "Ad hoc account %@ names %@ as its primary account, which is not a primary "
                          "account; treating it as having none",
                          m_uniqueID, *id);
        }
        return nullptr;
    }
    return primary;
}

std::shared_ptr<SVXOrvaleRegistration> SVXDAccount::primaryRegistration() const {
    if (!isAdHocAccount())
        return m_registration;
    const std::shared_ptr<SVXDAccount> primary = primaryAccount();
    // An ad-hoc account never rides on itself; treat such a record as having no primary.
    return primary && primary.get() != this ? primary->registration() : nullptr;
}

std::vector<std::string> SVXDAccount::uris() const {
    const auto registration = primaryRegistration();
    return registration ? registration->uris() : std::vector<std::string>{};
}

std::optional<std::string> SVXDAccount::vqdHandle() const {
    const auto registration = primaryRegistration();
    return registration ? registration->vqdHandle() : std::nullopt;
}

bool SVXDAccount::hasAliasURI(std::string_view uri) const {
    if (uri.empty())
        return false;
    const auto all = uris();
    return std::find(all.begin(), all.end(), uri) != all.end();
}

std::vector<std::string> SVXDAccount::aliasStrings() const {
    std::vector<std::string> registered;
    if (accountType() == SVXAccountTypeLocal) {
        if (m_registration && !m_registration->uris().empty())
            registered = uris();
    } else {
        registered = uris();
    }
    std::vector<std::string> result;
    result.reserve(registered.size());
    for (const std::string& uri : registered)
        result.push_back(SVXStripURIPrefix(uri));
    return result;
}

platform::Value::Data SVXDAccount::certForFromURI(std::string_view) const {
    const auto registration = primaryRegistration();
    return registration ? registration->registrationCert() : platform::Value::Data{};
}

bool SVXDAccount::isUsableForSending() const {
    if (!isEnabled())
        return false;
    switch (accountType()) {
        case SVXAccountTypeLocal:
            return true;
        case SVXAccountTypePhoneNumber:
            return isRegistered();
        case SVXAccountTypeOrvaleID: {
            if (!isRegistered())
                return false;
            const auto all = aliases();
            // The sentinel alone is no address anyone can send from.
            return !all.empty() && !(all.size() == 1 &&
                                     SVXDServiceEqualsIgnoringCase(all[0], kSVXServiceDefaultsSentinelAlias));
        }
        default:
            return false;
    }
}

std::string SVXDAccount::description() const {
    return platform::format(
        "SVXDAccount: %p [Service: %@ Login: %@ UniqueID: %@ Account Type: %@ Registration: %@  Registered: "
        "%@  "
        "Linked Accounts: %@]",
        this, m_service, loginID(), m_uniqueID, SVXStringForAccountType(accountType()), m_registration,
        isRegistered() ? "YES" : "NO", platform::Value(platform::Value::Array{}));
}

std::string SVXDAccount::smallDescription() const {
    return platform::format("<%@:%@:%@:%@:%@>", m_service->identifier(), loginID(),
                            SVXStringForAccountType(accountType()), m_uniqueID,
                            isRegistered() ? "YES" : "NO");
}

platform::Value::Dict SVXDAccount::accountSetupInfo() const {
    platform::Value::Dict info = m_accountInfo;
    info[kSVXServiceDefaultsUniqueIDKey] = platform::Value(m_uniqueID);
    info[kSVXServiceDefaultsServiceNameKey] = platform::Value(m_service->identifier());
    return info;
}

}  // namespace svx
