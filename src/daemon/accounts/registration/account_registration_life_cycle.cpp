// The account's registration life cycle: turning registration on and off, and the register,
// deregister and re-identify requests.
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
    void updateRegistrationStatusWithError(std::int64_t error,
                                           const std::optional<platform::Value::Dict>& info) override {
        if (auto account = m_account.lock())
            account->updateRegistrationStatusWithError(error, info);
    }

    void ownerSucceededCurrentEmailsRequest(SVXOrvaleSVXRegistrationCenter& center,
                                            const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                            const platform::Value::Array& emailInfo) override {
        if (auto account = m_account.lock())
            account->centerSucceededCurrentEmailsRequest(center, registration, emailInfo);
    }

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

// Least forms until the life cycle is built.
void SVXDAccount::registerAccountInternal() {}
void SVXDAccount::retryRegister() {}
bool SVXDAccount::migrateRegistrationIfNeeded() {
    return false;
}
void SVXDAccount::unregisterAccountInternal() {}
void SVXDAccount::authenticateAccountInternal() {}
void SVXDAccount::reregisterInternal() {}
bool SVXDAccount::stopRegistrationAgent() {
    return true;
}
void SVXDAccount::refreshRegistration() {}
void SVXDAccount::acceptIncomingPushes() {}
void SVXDAccount::ignoreIncomingPushes() {}

}  // namespace svx
