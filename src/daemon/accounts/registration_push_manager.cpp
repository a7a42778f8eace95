#include "daemon/accounts/registration_push_manager.h"

#include <cmath>
#include <utility>

#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_types.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/validate_credentials_message.h"
#include "platform/log.h"
#include "platform/system_monitor.h"
#include "platform/text.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";

// The integer value of a number from outside; none for anything else.
std::optional<std::int64_t> integerValue(const std::optional<platform::Value>& value) {
    if (!value)
        return std::nullopt;
    if (std::optional<std::int64_t> integer = value->asInt())
        return integer;
    if (std::optional<double> real = value->asReal(); real && std::isfinite(*real) && std::fabs(*real) < 1e15)
        return static_cast<std::int64_t>(*real);
    return std::nullopt;
}

platform::Value describe(const std::optional<std::string>& text) {
    return text ? platform::Value(*text) : platform::Value();
}

platform::Value describe(const std::optional<platform::Value>& value) {
    return value ? *value : platform::Value();
}

}  // namespace

SVXDRegistrationPushManager::SVXDRegistrationPushManager(Passkey, Collaborators collaborators,
                                                         platform::PushHandler* pushHandler)
    : m_collaborators(std::move(collaborators)), m_pushHandler(pushHandler) {}

std::shared_ptr<SVXDRegistrationPushManager> SVXDRegistrationPushManager::create(
    Collaborators collaborators, platform::PushHandler* pushHandler) {
    auto manager =
        std::make_shared<SVXDRegistrationPushManager>(Passkey{}, std::move(collaborators), pushHandler);
    manager->m_pushHandler.addListener(manager);
    manager->m_pushHandler.setRegistered(true);
    return manager;
}

SVXDRegistrationPushManager::~SVXDRegistrationPushManager() {
    m_pushHandler.setRegistered(false);
    m_pushHandler.removeListener(this);
}

SVXDRegistrationPushManager::Collaborators SVXDRegistrationPushManager::sharedCollaborators() {
    return {
        .isSystemSetup = [] { return platform::SystemMonitor::shared().isSetup(); },
        .serviceWithName =
            [](std::string_view name) {
                return SVXDServiceController::sharedInstance().serviceWithName(name);
            },
        .accountsOnService =
            [](const std::shared_ptr<SVXDService>& service) {
                return SVXDAccountController::sharedInstance().accountsOnService(service);
            },
        .allAccounts = [] { return SVXDAccountController::sharedInstance().accounts(); },
        .removeAuthToken =
            [](SVXOrvaleRegistration& registration) { SVXRemoveAuthTokenForRegistration(&registration); },
        .validateCredentials =
            [](SVXDAccount& account, SVXDAccount::ValidateCredentialsCompletion completion) {
                account.validateCredentialsWithDeliveryCompletionBlock(std::move(completion));
            },
    };
}

SVXDRegistrationPushManager& SVXDRegistrationPushManager::sharedInstance() {
    // Held for the life of the process: pushes may arrive until it ends.
    static auto* manager = new std::shared_ptr<SVXDRegistrationPushManager>(create(sharedCollaborators()));
    return **manager;
}

void SVXDRegistrationPushManager::handlerReregisterUserID(SVXRegistrationPushHandler& /*handler*/,
                                                          const std::optional<std::string>& userID,
                                                          const std::optional<platform::Value>& style,
                                                          const std::optional<std::string>& service) {
    reregisterUserID(userID, style, service);
}

void SVXDRegistrationPushManager::fakeIncomingPushForUserID(const std::optional<std::string>& userID,
                                                            const std::optional<platform::Value>& style,
                                                            const std::optional<std::string>& service) {
    reregisterUserID(userID, style, service);
}

void SVXDRegistrationPushManager::reregisterUserID(const std::optional<std::string>& userID,
                                                   const std::optional<platform::Value>& style,
                                                   const std::optional<std::string>& service) {
    SVX_LOG_DEFAULT(kLogCategory, "Received register push for: %@   style: %@  service: %@", describe(userID),
                    describe(style), describe(service));
    if (!m_collaborators.isSystemSetup || !m_collaborators.isSystemSetup()) {
        SVX_LOG_DEFAULT(kLogCategory, "System not setup, ignoring re-register push");
        return;
    }
    const bool anyUser = !userID || userID->empty();
    for (const std::shared_ptr<SVXDAccount>& account : accountsWithService(service)) {
        if (!account || !shouldReRegisterAccount(*account))
            continue;
        bool matches = anyUser;
        if (!matches) {
            if (const auto& registration = account->registration()) {
                const std::optional<std::string> recordUserID = registration->userID();
                const std::optional<std::string>& profileID = registration->profileID();
                matches = (recordUserID && platform::equalsIgnoringCase(*userID, *recordUserID)) ||
                          (profileID && platform::equalsIgnoringCase(*userID, *profileID));
            }
        }
        if (matches)
            handleResponseForPushID(account, style);
    }
}

SVXDRegistrationPushManager::AccountList SVXDRegistrationPushManager::accountsWithService(
    const std::optional<std::string>& service) const {
    if (!service || service->empty())
        return m_collaborators.allAccounts ? m_collaborators.allAccounts() : AccountList{};
    std::shared_ptr<SVXDService> found =
        m_collaborators.serviceWithName ? m_collaborators.serviceWithName(*service) : nullptr;
    if (!found || !m_collaborators.accountsOnService)
        return {};
    return m_collaborators.accountsOnService(found);
}

bool SVXDRegistrationPushManager::shouldReRegisterAccount(const SVXDAccount& account) const {
    switch (account.accountType()) {
        case SVXAccountTypeOrvaleID:
            SVX_LOG_DEFAULT(kLogCategory, "Account is OrvaleID %@", account.smallDescription());
            return true;
        case SVXAccountTypePhoneNumber:
            SVX_LOG_DEFAULT(kLogCategory, "Account is Phone Number %@", account.smallDescription());
            return true;
        default:
            break;
    }
    // Other accounts ride on a service of their own: they take part when it is a primary one.
    // They refuse registration requests anyway, so this only decides whether an action is tried.
    const bool onPrimaryService = account.service() && account.service()->adHocServiceType() == 0;
    if (onPrimaryService)
        SVX_LOG_DEFAULT(kLogCategory, "Account is an ad hoc service account on a primary service %@",
                        account.smallDescription());
    else
        SVX_LOG_DEFAULT(kLogCategory, "Account is an ad hoc service account, not taking part %@",
                        account.smallDescription());
    return onPrimaryService;
}

void SVXDRegistrationPushManager::handleResponseForPushID(const std::shared_ptr<SVXDAccount>& account,
                                                          const std::optional<platform::Value>& style) {
    const std::optional<std::int64_t> value = integerValue(style);
    if (!value)
        return;
    switch (*value) {
        case kSVXRegistrationPushStyleNone:
            SVX_LOG_DEFAULT(kLogCategory, "  => No action is needed (-1)");
            break;
        case kSVXRegistrationPushStyleReIdentify:
            SVX_LOG_DEFAULT(kLogCategory, "  => Registration needs to start from ground (0)");
            handleReIdentifyActionForAccount(*account);
            break;
        case kSVXRegistrationPushStyleReProvision:
            SVX_LOG_DEFAULT(kLogCategory, "  => Registration needs to start at SVX Authentication (1)");
            handleReProvisionActionForAccount(*account);
            break;
        case kSVXRegistrationPushStyleReRegister:
            SVX_LOG_DEFAULT(kLogCategory, "  => Registration needs to start at register (2)");
            handleReRegisterActionForAccount(*account);
            break;
        case kSVXRegistrationPushStyleValidateCredentials:
            SVX_LOG_DEFAULT(kLogCategory, "  => Server would like us verify our credentials (3)");
            handleValidateCredentialsActionForAccount(account);
            break;
        default:
            break;
    }
}

void SVXDRegistrationPushManager::handleReIdentifyActionForAccount(SVXDAccount& account) {
    SVX_LOG_DEFAULT(kLogCategory, "  => Registration needs to start from ground 0");
    if (const std::shared_ptr<SVXOrvaleRegistration>& registration = account.registration()) {
        registration->setRegistrationStatus(kSVXDRegistrationStatusUnregistered);
        registration->setAuthenticationToken(std::nullopt);
        if (m_collaborators.removeAuthToken)
            m_collaborators.removeAuthToken(*registration);
        (void)registration->saveToVelkor();
    }
    account.reIdentify();
}

void SVXDRegistrationPushManager::handleReProvisionActionForAccount(SVXDAccount& account) {
    SVX_LOG_DEFAULT(kLogCategory, "  => Registration needs to start at SVX Authentication");
    if (const std::shared_ptr<SVXOrvaleRegistration>& registration = account.registration()) {
        registration->setAuthenticationCert(std::nullopt);
        registration->setUris(std::nullopt);
        registration->setRegistrationCert(std::nullopt);
    }
    account.reregister();
}

void SVXDRegistrationPushManager::handleReRegisterActionForAccount(SVXDAccount& account) {
    SVX_LOG_DEFAULT(kLogCategory, "  => Registration needs to start at register");
    account.reregister();
}

void SVXDRegistrationPushManager::handleValidateCredentialsActionForAccount(
    const std::shared_ptr<SVXDAccount>& account) {
    if (!m_collaborators.validateCredentials)
        return;
    std::weak_ptr<SVXDRegistrationPushManager> weakSelf = weak_from_this();
    std::weak_ptr<SVXDAccount> weakAccount = account;
    m_collaborators.validateCredentials(
        *account,
        [weakSelf, weakAccount](const std::shared_ptr<const SVXValidateCredentialsMessage>& message) {
            std::optional<std::string> responseMessage;
            std::optional<std::string> responseUserID;
            std::optional<platform::Value> responseStatus;
            std::optional<platform::Value> responseOrigin;
            if (message) {
                responseMessage = message->responseMessage();
                responseUserID = message->responseUserID();
                responseStatus = message->responseStatus();
                responseOrigin = message->responseOrigin();
            }
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Response for ValidateCred Message: Respone Message: %@ UserID: %@  ResponseStatus: "
                "%@ Origin %@",
                describe(responseMessage), describe(responseUserID), describe(responseStatus),
                describe(responseOrigin));
            const std::optional<std::int64_t> status = integerValue(responseStatus);
            if (!status || *status != 0) {
                SVX_LOG_DEFAULT(kLogCategory,
                                "An error has occured with the Validate Credentials Message: %@",
                                describe(responseMessage));
                return;
            }
            const auto self = weakSelf.lock();
            const auto target = weakAccount.lock();
            if (self && target)
                self->handleResponseForPushID(target, responseOrigin);
        });
}

}  // namespace svx
