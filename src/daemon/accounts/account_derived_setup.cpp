// The accounts the registry derives from others: phone-number, ad-hoc, linked and local accounts,
// and the one-time fetch of the paired device's accounts.
#include <algorithm>
#include <set>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/pairing/pairing_manager.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "AccountController";
constexpr const char* kSyncLogCategory = "AccountSync";
// The one local (type 2) ad-hoc service that phone-number and Orvale-ID accounts get.
constexpr const char* kLocalAdHocPushTopic = "com.orvale.private.zelkin.pavrolin";
// The paired device's accounts are asked for this long after local set-up or pairing.
constexpr double kRemoteInfoFetchDelay = 5.0;

std::string newUniqueID() {
    return platform::UUID::random().string();
}

bool isNonEmpty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

platform::Value namesValue(const std::optional<std::vector<std::string>>& names) {
    if (!names)
        return platform::Value();
    return platform::Value(platform::Value::Array(names->begin(), names->end()));
}

}  // namespace

// ----- local set-up ------------------------------------------------------------------------

bool SVXDAccountController::isLocalSetupEnabled() const {
    if (m_collaborators.isCurrentDevicePairedOrPairing)
        return m_collaborators.isCurrentDevicePairedOrPairing();
    return SVXPairingManager::sharedInstance().isCurrentDevicePairedOrPairing();
}

void SVXDAccountController::updateTopics() {
    if (m_collaborators.updateTopics)
        m_collaborators.updateTopics();
}

void SVXDAccountController::setupForLocal() {
    setupLocalAccounts();
    setupUsingRemoteInfo();
}

void SVXDAccountController::setupForLocalIfNecessary() {
    if (isLocalSetupEnabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Setting up local");
        setupForLocal();
        updateTopics();
        if (m_collaborators.localAccountSetupCompleted)
            m_collaborators.localAccountSetupCompleted();
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "Not setting up local");
        cleanupLocalAccounts();
    }
}

void SVXDAccountController::startLocalSetup() {
    SVX_LOG_DEFAULT(kLogCategory, "Starting local setup");
    setupForLocal();
    setupAdHocAccounts();
    updateTopics();
    if (m_collaborators.localAccountSetupCompleted)
        m_collaborators.localAccountSetupCompleted();
}

void SVXDAccountController::stopLocalSetup() {
    SVX_LOG_DEFAULT(kLogCategory, "Stopping local setup");
    cleanupLocalAccounts();
    updateTopics();
}

void SVXDAccountController::servicesChanged() {
    if (isLocalSetupEnabled())
        refreshLocalAccounts();
}

void SVXDAccountController::pairedDeviceStateUpdated() {
    if (m_hasPairedDeviceState == 0)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "We're paired, let's kick pairing dependent tasks");
    setupUsingRemoteInfo();
}

// ----- the paired device's accounts --------------------------------------------------------

void SVXDAccountController::setupUsingRemoteInfo() {
    std::weak_ptr<SVXDAccountController*> alive = m_alive;
    platform::Queue::main().asyncAfter(kRemoteInfoFetchDelay, [alive] {
        if (auto self = alive.lock(); self && *self)
            (*self)->fetchRemoteAccountInfo();
    });
}

void SVXDAccountController::fetchRemoteAccountInfo() {
    if (!m_remoteCredential)
        m_remoteCredential = platform::RemoteCredential::create();
    if (m_fetchedRemoteYrxAccountInfo)
        return;
    const bool paired = m_collaborators.isPaired ? m_collaborators.isPaired()
                                                 : SVXPairingManager::sharedInstance().isPaired();
    if (!paired) {
        SVX_LOG_DEFAULT(kSyncLogCategory, "Not fetching remote account info, we're not paired yet");
        return;
    }
    SVX_LOG_DEFAULT(kSyncLogCategory, "Fetching remote account info");
    std::set<std::string> topics;
    const auto services =
        m_collaborators.allServices ? m_collaborators.allServices() : SVXDService::ServiceList{};
    for (const auto& service : services)
        if (service && service->shouldSyncAccounts())
            topics.insert(service->pushTopic());
    std::vector<std::string> list(topics.begin(), topics.end());
    SVX_LOG_DEFAULT(kSyncLogCategory, "We will fetch information for the following push topics %@",
                    platform::Value(platform::Value::Array(list.begin(), list.end())));
    if (!m_remoteCredential)
        return;
    std::weak_ptr<SVXDAccountController*> alive = m_alive;
    m_remoteCredential->fetchRemoteAccountsOfServiceTypes(
        list, [alive](const platform::Value::Dict& accountsByTopic) {
            if (auto self = alive.lock(); self && *self)
                (*self)->receivedRemoteAccountInfo(accountsByTopic);
        });
}

void SVXDAccountController::receivedRemoteAccountInfo(const platform::Value::Dict& accountsByTopic) {
    SVX_LOG_DEFAULT(kSyncLogCategory, "Received remote account information %@",
                    platform::Value(accountsByTopic));
    static const platform::Value::Array kNone;
    for (const auto& [topic, value] : accountsByTopic) {
        const platform::Value::Array* infos = value.asArray();
        if (m_collaborators.synchronizeAccountsWithRemoteInfo)
            m_collaborators.synchronizeAccountsWithRemoteInfo(infos ? *infos : kNone, topic);
        else
            SVX_LOG_DEFAULT(kSyncLogCategory, "No account sync, dropping remote account information for %@",
                            topic);
    }
    m_fetchedRemoteYrxAccountInfo = true;
}

// ----- phone-number accounts ---------------------------------------------------------------

void SVXDAccountController::dropAccountFromTables(const std::shared_ptr<SVXDAccount>& account) {
    if (!account)
        return;
    std::erase(m_accounts, account);
    m_accountIDMap.erase(account->uniqueID());
    {
        std::lock_guard lock(m_accountUUIDToServiceIDMapLock);
        m_threadSafeAccountUUIDToServiceIDMap.erase(account->uniqueID());
    }
    removeAccountFromService(account->uniqueID(), account->service()->identifier());
}

void SVXDAccountController::setupPhoneNumberAccounts() {
    if (isLoading()) {
        SVX_LOG_DEFAULT(kLogCategory, "Waiting on accounts to load, the account controller isn't ready yet");
        return;
    }
    const bool registrationSupported =
        !m_collaborators.registrationSupported || m_collaborators.registrationSupported();
    if (!registrationSupported || !m_collaborators.deviceEnvironment->supportsSMSIdentification())
        return;
    const bool hasActiveSMS = hasActiveSMSAccount();

    const auto services =
        m_collaborators.allServices ? m_collaborators.allServices() : SVXDService::ServiceList{};
    for (const auto& service : services) {
        if (!service || service->adHocServiceType() != 0)
            continue;
        const std::string& identifier = service->identifier();
        SVX_LOG_DEFAULT(kLogCategory, "* %@", identifier);
        std::shared_ptr<SVXDAccount> phoneAccount;
        AccountList extras;
        std::vector<std::string> ids;
        if (auto it = m_serviceToAccountsMap.find(identifier); it != m_serviceToAccountsMap.end())
            ids = it->second;
        for (const auto& id : ids) {
            auto account = accountWithUniqueID(id);
            if (!account || account->accountType() != SVXAccountTypePhoneNumber)
                continue;
            if (phoneAccount) {
                extras.push_back(account);
                SVX_LOG_DEFAULT(kLogCategory,
                                "Found **extra** phone number account %@ for service %@, deleting",
                                account->smallDescription(), identifier);
                continue;
            }
            phoneAccount = account;
            SVX_LOG_DEFAULT(kLogCategory,
                            "Found phone number account %@ for service %@   (Has active SMS based: %@)",
                            account->smallDescription(), identifier, yesNo(hasActiveSMS));
            const bool needsRegistration =
                !account->isRegistered() &&
                account->registrationStatus() != SVXRegistrationStatusUnregistered &&
                (isEnabledAccount(account->uniqueID()) || hasActiveSMS);
            if (needsRegistration) {
                SVX_LOG_DEFAULT(kLogCategory, " => Sending registration for account: %@",
                                account->smallDescription());
                // After the walk: the registration must not change the tables being walked.
                std::weak_ptr<SVXDAccountController*> alive = m_alive;
                std::weak_ptr<SVXDAccount> weakAccount = account;
                platform::Queue::main().async([alive, weakAccount, uniqueID = account->uniqueID()] {
                    auto self = alive.lock();
                    if (!self || !*self)
                        return;
                    (*self)->enableAccountWithUniqueID(uniqueID);
                    if (auto registering = weakAccount.lock())
                        registering->registerAccount();
                });
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "Account is in a stable state, not registering");
            }
        }

        if (!phoneAccount && service->wantsPhoneNumberAccount()) {
            SVX_LOG_DEFAULT(kLogCategory, " => Creating an account for auto registration");
            auto account = SVXDAccount::createWithLoginID(
                "?", service, newUniqueID(), SVXAccountTypePhoneNumber, {}, accountEnvironment());
            addAccount(account);
            enableAccountWithUniqueID(account ? account->uniqueID() : std::string());
            if (account)
                account->registerAccount();
        }

        for (const auto& extra : extras) {
            SVX_LOG_DEFAULT(kLogCategory, " => Cleaning up EXTRA phone account: %@",
                            extra->smallDescription());
            if (auto adHoc = extra->adHocAccounts()) {
                for (const auto& account : *adHoc) {
                    SVX_LOG_DEFAULT(kLogCategory, " => Cleaning up EXTRA ad hoc phone account: %@",
                                    account->smallDescription());
                    dropAccountFromTables(account);
                }
            }
            dropAccountFromTables(extra);
        }
    }
}

// ----- ad-hoc accounts ---------------------------------------------------------------------

void SVXDAccountController::setupAdHocAccountsForPrimaryAccount(const std::shared_ptr<SVXDAccount>& primary) {
    if (!primary)
        return;
    if (primary->isAdHocAccount()) {
        SVX_LOG_DEFAULT(kLogCategory, " * Tried to setup ad hoc account directly %@, ignoring...",
                        primary->uniqueID());
        return;
    }
    const auto& primaryService = primary->service();
    const SVXDService::ServiceList adHocServices =
        primaryService->adHocServices().value_or(SVXDService::ServiceList{});
    if (adHocServices.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, " * No adhoc services for %@, ignoring...",
                        primaryService->identifier());
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, " * Setting up adhoc accounts for %@", primary->smallDescription());
    const std::optional<std::string> primaryLogin = primary->loginID();
    const std::int64_t primaryType = primary->accountType();
    const std::optional<std::vector<std::string>> namesBefore =
        primary->registration() ? primary->registration()->adHocServiceNames() : std::nullopt;
    const bool identifiedPrimary =
        primaryType == SVXAccountTypePhoneNumber || primaryType == SVXAccountTypeOrvaleID;

    for (const auto& service : adHocServices) {
        if (!service)
            continue;
        const std::uint32_t adHocType = service->adHocServiceType();
        if ((adHocType == 2 || adHocType == 5) && !isLocalSetupEnabled()) {
            SVX_LOG_DEFAULT(kLogCategory, " => Ignoring %@, local setup not enabled", service->identifier());
            continue;
        }
        if (primaryType == SVXAccountTypePhoneNumber && !service->wantsPhoneNumberAccount())
            continue;
        if (identifiedPrimary &&
            (adHocType == 5 ||
             (adHocType == 2 && !SVXDServiceEqualsIgnoringCase(service->pushTopic(), kLocalAdHocPushTopic))))
            continue;

        std::shared_ptr<SVXDAccount> chosen;
        AccountList toRemove;
        for (const auto& account : accountsOnServiceWithType(service, primaryType).value_or(AccountList{})) {
            if (chosen) {
                SVX_LOG_DEFAULT(kLogCategory, "  => Found **extra** adhoc account %@, deleting...",
                                account->smallDescription());
                toRemove.push_back(account);
                continue;
            }
            if (primaryType != SVXAccountTypeLocal) {
                const std::optional<std::string> login = account->loginID();
                const bool same = login && primaryLogin && equalsIgnoringCase(*login, *primaryLogin);
                if ((isNonEmpty(login) || isNonEmpty(primaryLogin)) && !same) {
                    SVX_LOG_DEFAULT(kLogCategory,
                                    "  => Found **mismatched** adhoc account %@ primary ID %@, deleting...",
                                    account->smallDescription(), primaryLogin.value_or(""));
                    toRemove.push_back(account);
                    continue;
                }
            }
            SVX_LOG_INFO(kLogCategory, "  => Found existing adhoc account %@", account->smallDescription());
            chosen = account;
        }

        if (chosen) {
            const std::optional<std::string> pointsAt = chosen->primaryAccountUniqueID();
            const bool pointsAtPrimary = chosen->primaryAccount() == primary && pointsAt &&
                                         equalsIgnoringCase(*pointsAt, primary->uniqueID());
            if (!pointsAtPrimary) {
                chosen->setObject(platform::Value(primaryService->identifier()),
                                  kSVXServiceDefaultsPrimaryServiceNameKey);
                chosen->setObject(platform::Value(primary->uniqueID()), kSVXServiceDefaultsPrimaryAccountKey);
                SVX_LOG_DEFAULT(kLogCategory, "  => Updating primary account info for %@",
                                chosen->smallDescription());
                delayedSaveSettings();
            }
        } else {
            chosen = SVXDAccount::createAdHocAccountWithLoginID(
                primaryLogin.value_or(""), service, newUniqueID(), primaryType, primary->accountInfo(),
                primary->uniqueID(), accountEnvironment());
            SVX_LOG_DEFAULT(kLogCategory, "  => Created ad hoc account %@",
                            chosen ? chosen->smallDescription() : std::string("(none)"));
            addSingleAccount(chosen);
        }

        for (const auto& account : toRemove)
            removeSingleAccount(account);

        if (chosen && chosen->isEnabled() != primary->isEnabled()) {
            if (primary->isEnabled()) {
                SVX_LOG_DEFAULT(kLogCategory, "  * Enabling account: %@", chosen->smallDescription());
                enableSingleAccountWithUniqueID(chosen->uniqueID());
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "  * Disabling account: %@", chosen->smallDescription());
                disableSingleAccountWithUniqueID(chosen->uniqueID());
            }
        }
    }

    primary->refreshAdHocServiceNames();
    const std::optional<std::vector<std::string>> namesNow =
        primary->registration() ? primary->registration()->adHocServiceNames() : std::nullopt;
    if ((!namesBefore || namesBefore != namesNow) && primary->isRegistered()) {
        SVX_LOG_DEFAULT(kLogCategory, "  => Triggering a re-register for primary account");
        SVX_LOG_DEFAULT(kLogCategory, " current service names %@ new service names %@",
                        namesValue(namesBefore), namesValue(namesNow));
        primary->registerAccount();
    }
}

void SVXDAccountController::setupAdHocAccounts() {
    SVX_LOG_DEFAULT(kLogCategory, "Setting up ad hoc accounts");
    const AccountList snapshot = accounts();
    for (const auto& account : snapshot)
        if (!account->isAdHocAccount())
            setupAdHocAccountsForPrimaryAccount(account);
    SVX_LOG_DEFAULT(kLogCategory, " => Done setting up ad hoc accounts");
}

// ----- linked accounts ---------------------------------------------------------------------

void SVXDAccountController::setupLinkedAccounts() {
    SVX_LOG_DEFAULT(kLogCategory, "Setting up linked accounts, if necessary");
    const AccountList snapshot = accounts();
    for (const auto& account : snapshot) {
        const auto linkedServices = account->service()->linkedServices();
        if (!linkedServices || linkedServices->empty())
            continue;
        platform::Value::Array names;
        for (const auto& service : *linkedServices)
            names.emplace_back(service->identifier());
        SVX_LOG_DEFAULT(kLogCategory, " Service: %@  has linked services: %@",
                        account->service()->identifier(), platform::Value(names));
        const AccountList linked = account->linkedAccounts().value_or(AccountList{});

        // Aligns the first linked account's enabled state with the account's.
        auto align = [&](bool withRegistration) {
            SVX_LOG_DEFAULT(kLogCategory,
                            " We already have linked accounts, let's just double check the activation");
            const auto& first = linked.front();
            if (first->isEnabled() == account->isEnabled())
                return;
            SVX_LOG_DEFAULT(kLogCategory, " * They're not the same, let's fix that");
            if (account->isEnabled()) {
                SVX_LOG_DEFAULT(kLogCategory, " * Enabling account: %@", first->smallDescription());
                enableAccountWithUniqueID(first->uniqueID());
                if (withRegistration)
                    first->registerAccount();
            } else {
                SVX_LOG_DEFAULT(kLogCategory, " * Disabling account: %@", first->smallDescription());
                disableAccountWithUniqueID(first->uniqueID());
            }
        };

        switch (account->accountType()) {
            case SVXAccountTypeOrvaleID:
                if (!linked.empty()) {
                    align(true);
                    break;
                }
                for (const auto& service : *linkedServices) {
                    auto created = SVXDAccount::createWithLoginID(
                        account->loginID().value_or(""), service, newUniqueID(), account->accountType(),
                        account->accountInfo(), accountEnvironment());
                    SVX_LOG_DEFAULT(kLogCategory, "  Creating a linked account: %@",
                                    created ? created->smallDescription() : std::string("(none)"));
                    addAccount(created);
                    if (created && account->isEnabled()) {
                        SVX_LOG_DEFAULT(kLogCategory, "  ... and enabling it");
                        enableAccountWithUniqueID(created->uniqueID());
                        created->registerAccount();
                    }
                }
                break;
            case SVXAccountTypePhoneNumber:
            case SVXAccountTypeLocal: {
                const bool local = account->accountType() == SVXAccountTypeLocal;
                if (local)
                    SVX_LOG_DEFAULT(kLogCategory, " Account is a local account, just checking enabled: %@",
                                    account->smallDescription());
                else
                    SVX_LOG_DEFAULT(kLogCategory,
                                    " Account is a phone number account, just checking enabled: %@",
                                    account->smallDescription());
                if (!linked.empty())
                    align(!local);
                else
                    SVX_LOG_DEFAULT(
                        kLogCategory,
                        " * No linked accounts, but this should be resolved by the service activation");
                break;
            }
            default:
                break;
        }
    }
    SVX_LOG_DEFAULT(kLogCategory, " => Done setting up linked accounts");
}

}  // namespace svx
