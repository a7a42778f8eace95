// The account's registration side, in its least form: the requests are checked and logged as
// designed and recorded as request state; the registration itself is driven elsewhere.
#include <algorithm>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/registration/account_registration_listener.h"
#include "daemon/accounts/registration/account_registration_owner.h"
#include "daemon/registration/control/registration_error.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/registration_push_handler.h"
#include "daemon/registration/server/validate_credentials_message.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";
// The one push topic whose accounts of type 0 and 1 also register the local ad-hoc services.
constexpr const char* kLocalAdHocPushTopic = "com.orvale.private.zelkin.pavrolin";

// The account as the owner its registration side sees; it holds the account weakly, since the
// account owns it.
class AccountRegistrationOwner final : public SVXDAccountRegistrationOwner {
  public:
    AccountRegistrationOwner(std::weak_ptr<SVXDAccount> account,
                             std::shared_ptr<SVXDAccountEnvironment> environment)
        : m_account(std::move(account)),
          m_environment(std::move(environment)),
          m_uniqueID(m_account.lock()->uniqueID()) {}

    const std::string& registrationOwnerID() const override { return m_uniqueID; }
    std::shared_ptr<SVXOrvaleRegistration> ownRegistration() const override {
        auto account = m_account.lock();
        return account ? account->registration() : nullptr;
    }
    bool ownerRegistrationActive() const override {
        auto account = m_account.lock();
        return account && account->isRegistrationActive();
    }
    bool takesEmailResults() const override {
        auto account = m_account.lock();
        return account && !account->isAdHocAccount() && account->accountType() != SVXAccountTypeLocal;
    }
    void publishRegistrationStatus(std::int64_t status, std::int64_t error,
                                   const platform::Value::Dict& alertInfo) override {
        if (auto account = m_account.lock())
            account->setRegistrationStatus(status, error, alertInfo);
    }

    SVXOrvaleRegistrationController* statusRegistrationController() const override {
        return m_environment->registrationController();
    }
    SVXOrvaleHeartbeatCenter* statusHeartbeatCenter() const override {
        return m_environment->registrationHeartbeatCenter();
    }
    void registrationAccountsChanged() override { m_environment->registrationAccountsChanged(); }

  private:
    std::weak_ptr<SVXDAccount> m_account;
    const std::shared_ptr<SVXDAccountEnvironment> m_environment;
    std::string m_uniqueID;
};

}  // namespace

void SVXDAccount::registerAccount() {
    SVX_LOG_DEFAULT(kLogCategory, "Client requested re-register: %@ (Environment: %@)", m_uniqueID,
                    m_environment->environmentDescription());
    if (!m_registrationActive) {
        SVX_LOG_ERROR(kLogCategory, "Registration is not active on account %@, ignoring...", m_uniqueID);
        return;
    }
    if (accountType() == SVXAccountTypeLocal) {
        SVX_LOG_ERROR(kLogCategory, "Local account %@, can't call %s, ignoring...", m_uniqueID,
                      "registerAccount");
        return;
    }
    if (isAdHocAccount()) {
        // An ad-hoc service registers together with its primary account's registration.
        const std::shared_ptr<SVXDAccount> primary = primaryAccount();
        if (primary && primary.get() != this)
            primary->registerAccount();
        return;
    }
    m_pendingReRegister = true;
}

void SVXDAccount::unregisterAccount() {
    SVX_LOG_DEFAULT(kLogCategory, "Client requested de-register (Environment: %@)",
                    m_environment->environmentDescription());
    if (!m_registrationActive) {
        SVX_LOG_ERROR(kLogCategory, "Registration is not active on account %@, ignoring...", m_uniqueID);
        return;
    }
    if (isAdHocAccount()) {
        SVX_LOG_ERROR(kLogCategory, "Ad hoc account %@, can't call %s, ignoring...", m_uniqueID,
                      "unregisterAccount");
        return;
    }
    if (accountType() == SVXAccountTypeLocal) {
        SVX_LOG_ERROR(kLogCategory, "Local account %@, can't call %s, ignoring...", m_uniqueID,
                      "unregisterAccount");
        return;
    }
    m_pendingReRegister = false;
    m_pendingDeregister = true;
}

namespace {

// The account's side of its registration push handler. What the account makes of these pushes
// (bag reloads, confirmed e-mails, changed handles and devices, a new token) comes with the rest
// of its registration; for now each is noted.
class AccountPushListener final : public SVXRegistrationPushHandlerListener {
  public:
    explicit AccountPushListener(std::string uniqueID) : m_uniqueID(std::move(uniqueID)) {}

    void handlerReloadBag(SVXRegistrationPushHandler&, const std::optional<std::string>& service) override {
        SVX_LOG_DEFAULT("Registration", "Account %@ heard a bag reload push for service: %@", m_uniqueID,
                        service.value_or("(none)"));
    }
    void handlerProfileEmailConfirmed(SVXRegistrationPushHandler&,
                                      const std::optional<std::string>& profileID,
                                      const std::optional<std::string>&,
                                      const std::optional<platform::Value>&) override {
        SVX_LOG_DEFAULT("Registration", "Account %@ heard an e-mail confirmation push for profile: %@",
                        m_uniqueID, profileID.value_or("(none)"));
    }
    void handlerProfileHandlesUpdated(SVXRegistrationPushHandler&,
                                      const std::optional<std::string>& profileID,
                                      const std::optional<platform::Value>&) override {
        SVX_LOG_DEFAULT("Registration", "Account %@ heard a handles update push for profile: %@", m_uniqueID,
                        profileID.value_or("(none)"));
    }
    void handlerProfileDeviceUpdated(SVXRegistrationPushHandler&, const std::optional<std::string>& profileID,
                                     const std::optional<platform::Value::Data>& pushToken,
                                     const std::optional<std::string>&) override {
        SVX_LOG_DEFAULT("Registration", "Account %@ heard a devices update push for profile: %@ token: %@",
                        m_uniqueID, profileID.value_or("(none)"), pushToken ? "present" : "absent");
    }
    void handlerPushTokenChanged(SVXRegistrationPushHandler&,
                                 const std::optional<platform::Value::Data>& token) override {
        SVX_LOG_DEFAULT("Registration", "Account %@ heard of a push token change: %@", m_uniqueID,
                        token ? "present" : "absent");
    }

  private:
    const std::string m_uniqueID;
};

}  // namespace

void SVXDAccount::activateRegistration() {
    m_registrationActive = true;
    if (!m_registrationPushHandler) {
        if (platform::PushHandler* push = m_environment->registrationPushHandler()) {
            m_registrationPushHandler = std::make_unique<SVXRegistrationPushHandler>(push);
            m_pushListener = std::make_shared<AccountPushListener>(m_uniqueID);
            m_registrationPushHandler->addListener(m_pushListener);
            m_registrationPushHandler->setRegistered(true);
        }
    }
    if (m_centerListener)
        return;
    SVXOrvaleSVXRegistrationCenter* center = m_environment->registrationCenter();
    if (!center)
        return;
    m_registrationOwner = std::make_shared<AccountRegistrationOwner>(weak_from_this(), m_environment);
    m_centerListener = std::make_shared<SVXDAccountRegistrationListener>(m_registrationOwner);
    center->addListener(m_centerListener);
}

void SVXDAccount::deactivateRegistration() {
    if (m_registrationPushHandler) {
        m_registrationPushHandler->removeListener(m_pushListener.get());
        m_registrationPushHandler.reset();
        m_pushListener.reset();
    }
    if (m_centerListener) {
        if (SVXOrvaleSVXRegistrationCenter* center = m_environment->registrationCenter())
            center->removeListener(m_centerListener.get());
        m_centerListener.reset();
        m_registrationOwner.reset();
    }
    m_registrationActive = false;
    m_pendingReRegister = false;
    m_pendingReIdentify = false;
    m_pendingDeregister = false;
}

void SVXDAccount::reregister() {
    if (m_registrationActive && accountType() != SVXAccountTypeLocal)
        m_pendingReRegister = true;
}

void SVXDAccount::reIdentify() {
    if (m_registrationActive && accountType() != SVXAccountTypeLocal) {
        m_pendingReIdentify = true;
        m_pendingReRegister = true;
    }
}

void SVXDAccount::setRegistrationStatus(std::int64_t status, std::int64_t error,
                                        const platform::Value::Dict& alertInfo) {
    platform::Value::Dict info{
        {kSVXServiceDefaultsRegistrationInfoStatusKey, platform::Value(static_cast<long long>(status))},
        {kSVXServiceDefaultsRegistrationInfoErrorCodeKey,
         platform::Value(static_cast<long long>(SVXRegistrationErrorReasonFromRegistrationError(error)))},
        {kSVXServiceDefaultsRegistrationInfoInternalErrorCodeKey,
         platform::Value(static_cast<long long>(error))},
    };
    if (!alertInfo.empty())
        info[kSVXServiceDefaultsRegistrationInfoAlertInfoKey] = platform::Value(alertInfo);
    platform::Value::Dict changes{{kSVXServiceDefaultsRegistrationInfoKey, platform::Value(std::move(info))}};
    if (status == SVXRegistrationStatusRegistered)
        changes[kSVXServiceDefaultsHasEverRegistered] = platform::Value(true);
    writeAccountDefaults(changes, true);
    if (status == SVXRegistrationStatusRegistered || status == SVXRegistrationStatusFailed) {
        // Taken first: a handler may set the account up again and store a new one.
        std::vector<SetupHandler> handlers = std::move(m_setupHandlers);
        m_setupHandlers.clear();
        // Newest first: a later set-up builds on what the earlier ones expect to find.
        for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
            SVX_LOG_DEFAULT(kLogCategory, "Calling account setup handler %p", static_cast<const void*>(&*it));
            (*it)(shared_from_this());
        }
    }
}

void SVXDAccount::validateAliases(const std::vector<std::string>& aliases) {
    // A validated alias carries status 3; the others wait for the registration center, which
    // validates what it is handed.
    std::vector<std::string> pending;
    auto it = m_accountInfo.find(kSVXServiceDefaultsAliasesKey);
    for (const std::string& alias : aliases) {
        bool validated = false;
        if (it != m_accountInfo.end() && it->second.asArray())
            for (const platform::Value& entry : *it->second.asArray())
                if (const std::string* text = entry[kSVXServiceDefaultsAliasKey].asString();
                    text && SVXDServiceEqualsIgnoringCase(*text, alias))
                    validated = entry[kSVXServiceDefaultsAliasStatusKey].asInt().value_or(0) == 3;
        if (!validated && !alias.empty())
            pending.push_back(alias);
    }
    if (pending.empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Validating aliases %@ on account %@",
                    platform::Value(platform::Value::Array(pending.begin(), pending.end())), m_uniqueID);
}

bool SVXDAccount::isDeviceRegistered() const {
    const auto registration = primaryRegistration();
    return registration && registration->registrationStatus() == kSVXDRegistrationStatusRegistered &&
           !registration->registrationCert().empty();
}

std::string SVXDAccount::serviceType() const {
    if (auto primary = primaryServiceName())
        return *primary;
    return m_service->identifier();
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
                !SVXDServiceEqualsIgnoringCase(m_service->pushTopic(), kLocalAdHocPushTopic))
                continue;
            names.push_back(service->identifier());
        }
    }
    SVX_LOG_DEFAULT(kLogCategory, "Adding ad hoc service names %@ to %@",
                    platform::Value(platform::Value::Array(names.begin(), names.end())), m_registration);
    m_registration->setAdHocServiceNames(std::move(names));
}

std::vector<std::string> SVXDAccount::aliases() const {
    std::vector<std::string> result;
    auto it = m_accountInfo.find(kSVXServiceDefaultsAliasesKey);
    if (it == m_accountInfo.end() || !it->second.asArray())
        return result;
    for (const platform::Value& entry : *it->second.asArray()) {
        const std::string* alias = entry[kSVXServiceDefaultsAliasKey].asString();
        if (alias && !alias->empty())
            result.push_back(m_environment->canonicalAlias(*alias));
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

void SVXDAccount::addAliases(const std::vector<std::string>& aliases) {
    if (aliases.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No aliases to add to account %@, ignoring", m_uniqueID);
        return;
    }
    auto it = m_accountInfo.find(kSVXServiceDefaultsAliasesKey);
    platform::Value::Array entries;
    if (it != m_accountInfo.end() && it->second.asArray())
        entries = *it->second.asArray();
    const std::vector<std::string> existing = this->aliases();
    bool changed = false;
    for (const std::string& alias : aliases) {
        const bool known = std::any_of(existing.begin(), existing.end(), [&](const std::string& have) {
            return SVXDServiceEqualsIgnoringCase(have, m_environment->canonicalAlias(alias));
        });
        if (alias.empty() || known)
            continue;
        // A new alias is a candidate until its validation says otherwise.
        entries.push_back(platform::Value(platform::Value::Dict{
            {kSVXServiceDefaultsAliasKey, platform::Value(alias)},
            {kSVXServiceDefaultsAliasStatusKey, platform::Value(0)},
        }));
        changed = true;
    }
    if (changed)
        writeAccountDefaults({{kSVXServiceDefaultsAliasesKey, platform::Value(std::move(entries))}}, false);
}

void SVXDAccount::removeAliases(const std::vector<std::string>& aliases) {
    if (aliases.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No aliases to remove from account %@, ignoring", m_uniqueID);
        return;
    }
    auto it = m_accountInfo.find(kSVXServiceDefaultsAliasesKey);
    if (it == m_accountInfo.end() || !it->second.asArray())
        return;
    platform::Value::Array kept;
    for (const platform::Value& entry : *it->second.asArray()) {
        const std::string* alias = entry[kSVXServiceDefaultsAliasKey].asString();
        const bool removed =
            alias && std::any_of(aliases.begin(), aliases.end(), [&](const std::string& gone) {
                return SVXDServiceEqualsIgnoringCase(*alias, gone);
            });
        if (!removed)
            kept.push_back(entry);
    }
    if (kept.size() != it->second.asArray()->size())
        writeAccountDefaults({{kSVXServiceDefaultsAliasesKey, platform::Value(std::move(kept))}}, false);
}

void SVXDAccount::validateCredentialsWithDeliveryCompletionBlock(ValidateCredentialsCompletion completion) {
    if (!completion)
        return;
    SVXOrvaleSVXRegistrationCenter* center = m_environment->registrationCenter();
    if (!center || !m_registration) {
        completion(nullptr);
        return;
    }
    center->sendValidateCredential(
        m_registration,
        [completion = std::move(completion)](const std::shared_ptr<platform::SVXBaseMessage>& message,
                                             const std::optional<platform::Error>&, std::int64_t) {
            completion(std::dynamic_pointer_cast<const SVXValidateCredentialsMessage>(message));
        });
}

void SVXDAccount::setRegistration(std::shared_ptr<SVXOrvaleRegistration> registration) {
    m_registration = std::move(registration);
}

}  // namespace svx
