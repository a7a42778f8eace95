// The account's answers to the registration centers' results: the SMS center's proven phone
// number, the profile center's login, handle and region results, and the identity-server center's
// list of vetted handles.
//
// Each center tells every listener about every record, so each callback (but the SMS one) first
// picks out the account's own record, by identity: an equal record of another account is not ours.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/registration/account_registration_callback_guard.h"
#include "daemon/accounts/registration/account_registration_center_adapters.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_error.h"
#include "platform/address_format.h"
#include "platform/log.h"
#include "platform/password_manager.h"

namespace svx {

namespace {

using platform::Value;
using Registration = std::shared_ptr<SVXOrvaleRegistration>;

constexpr const char* kLogCategory = "Registration";

// The registration errors the profile center reports for a refused e-mail handle, and the alias
// validation errors they are kept as.
constexpr SVXRegistrationError kErrorUnconfirmedAlias = 23;
constexpr SVXRegistrationError kErrorAliasNotActive = 24;
constexpr SVXRegistrationError kErrorAliasNotAvailable = 25;
constexpr SVXRegistrationError kErrorAliasInUse = 26;
// A refused password: a registered account keeps its login state for it.
constexpr SVXRegistrationError kErrorInvalidPassword = 17;

constexpr std::int64_t kAliasStatusFailed = -1;
constexpr std::int64_t kAliasStatusPending = 1;
constexpr std::int64_t kAliasStatusAwaitingConfirmation = 2;
constexpr std::int64_t kAliasStatusValidated = 3;
constexpr std::int64_t kAliasErrorOther = 1;
constexpr std::int64_t kAliasErrorUnlinked = 3;

constexpr long long kProfileStatusFailed = -1;
constexpr long long kProfileStatusAnswered = 1;
constexpr long long kProfileStatusVerified = 3;
constexpr long long kProfileErrorNone = -1;
constexpr long long kProfileErrorFailed = 2;

// Clients see the server's alert beside an unchanged status; an empty alert leaves the status be.
void keepAlert(SVXDAccount& account, const std::optional<Value::Dict>& info) {
    if (!info || info->empty())
        return;
    account.setRegistrationStatus(account.registrationStatus(), account.registrationError(), *info);
}

void publish(SVXDAccount& account) {
    account.updateRegistrationStatusWithError(-1, std::nullopt);
}

std::vector<std::string> withAlias(std::vector<std::string> aliases, const std::string& alias) {
    aliases.push_back(alias);
    return aliases;
}

std::vector<std::string> withoutAlias(std::vector<std::string> aliases, const std::string& alias) {
    std::erase(aliases, alias);
    return aliases;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::int64_t SVXDAccount::aliasValidationErrorForRegistrationError(std::int64_t error) {
    switch (error) {
        case kErrorUnconfirmedAlias:
            return 3;
        case kErrorAliasNotActive:
            return 5;
        case kErrorAliasNotAvailable:
            return 2;
        case kErrorAliasInUse:
            return 4;
        default:
            return kAliasErrorOther;
    }
}

// ----- SMS identification ----------------------------------------------------------------------

void SVXDAccount::centerSucceededIdentification(SVXOrvaleSMSRegistrationCenter&,
                                                const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                                const std::string& phoneNumber, const std::string& token) {
    // The center proves the device's one number, whichever record asked: a phone-number account
    // takes it into its own record.
    if (!m_registration || m_registration->registrationType() != kSVXOrvaleRegistrationTypePhoneNumber)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "SMS identification succeeded for: %@  phoneNumber: %@", registration,
                    phoneNumber);
    m_registration->setPhoneNumber(phoneNumber);
    m_registration->setMainID(phoneNumber);
    // The signature goes with the record's stored credentials, never to a log line.
    m_registration->setAuthenticationToken(token);
    SVX_LOG_DEFAULT(kLogCategory, "Updating caller ID to phone number: %@", phoneNumber);
    updatePhoneNumberCallerID();
}

// ----- profile login ---------------------------------------------------------------------------

void SVXDAccount::centerStartedAuthenticating(SVXOrvaleIDRegistrationCenter&,
                                              const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    if (!SVXDAccountAcceptsRegistrationCallback(*this, registration,
                                                "-[SVXDAccount(Registration) center:startedAuthenticating:]"))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Started authenticating for info: %@", registration);
    publish(*this);
}

void SVXDAccount::centerSucceededAuthentication(SVXOrvaleIDRegistrationCenter&,
                                                const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    if (!SVXDAccountAcceptsRegistrationCallback(
            *this, registration, "-[SVXDAccount(Registration) center:succeededAuthentication:]"))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Succeeded authentication for info: %@", registration);
    SVX_LOG_DEFAULT(kLogCategory, "Updating profileID: %@", registration->profileID());
    if (auto token = registration->authenticationToken()) {
        const std::string login = platform::YrxCanonicalFormForEmail(loginID().value_or(""));
        if (!platform::YrxSetVelkorAuthToken(*token, platform::SVXServiceKey, login))
            SVX_LOG_ERROR(kLogCategory, "Could not keep the auth token of account %@", m_uniqueID);
    }
    if (const auto& profileID = registration->profileID())
        writeAccountDefaults({{kSVXServiceDefaultsAuthorizationIDKey, Value(*profileID)}});
    publish(*this);
}

void SVXDAccount::centerFailedAuthentication(SVXOrvaleIDRegistrationCenter&,
                                             const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                             std::int64_t error,
                                             const std::optional<platform::Value::Dict>& info) {
    if (!SVXDAccountAcceptsRegistrationCallback(
            *this, registration, "-[SVXDAccount(Registration) center:failedAuthentication:error:info:]"))
        return;
    SVX_LOG_ERROR(kLogCategory, "Authentication failed for info %@    with error code: %d", registration,
                  error);
    // A registered account whose password alone was refused keeps its profile ID, token and alert.
    if (registration->registrationType() == kSVXOrvaleRegistrationTypeVqdID &&
        registration->registrationStatus() == kSVXDRegistrationStatusRegistered &&
        error == kErrorInvalidPassword) {
        SVX_LOG_DEFAULT(kLogCategory, "Auth failed but we're registered, ignoring...");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Removing profileID");
    if (!platform::YrxRemoveVelkorAuthToken(serviceType(), loginID().value_or("")))
        SVX_LOG_ERROR(kLogCategory, "Could not remove the auth token of account %@", m_uniqueID);
    writeAccountDefaults({{kSVXServiceDefaultsAuthorizationIDKey, Value()}});
    keepAlert(*this, info);
}

// ----- e-mail handles --------------------------------------------------------------------------

void SVXDAccount::centerSucceededLinkHandlesConfirmation(
    SVXOrvaleIDRegistrationCenter&, const std::shared_ptr<SVXOrvaleRegistration>& registration,
    const std::string& emailAddress) {
    if (!SVXDAccountAcceptsRegistrationCallback(
            *this, registration,
            "-[SVXDAccount(Registration) center:succeededLinkHandlesConfirmation:emailAddress:]"))
        return;
    const std::vector<std::string> vetted = vettedAliases();
    if (!contains(vetted, emailAddress)) {
        SVX_LOG_DEFAULT(kLogCategory, "Updating vetted handles to include: %@", emailAddress);
        updateVettedAliases(withAlias(vetted, emailAddress), Value(),
                            platform::isPhoneNumberAddress(emailAddress));
    }
    SVX_LOG_DEFAULT(kLogCategory, "Successfully confirmed email address: %@", emailAddress);
    setValidationStatus(kAliasStatusValidated, -1, emailAddress, std::nullopt, true, false);
}

void SVXDAccount::centerFailedLinkHandlesConfirmation(
    SVXOrvaleIDRegistrationCenter&, const std::shared_ptr<SVXOrvaleRegistration>& registration,
    const std::string& emailAddress, std::int64_t error, const std::optional<platform::Value::Dict>& info) {
    if (!SVXDAccountAcceptsRegistrationCallback(
            *this, registration,
            "-[SVXDAccount(Registration) center:failedLinkHandlesConfirmation:emailAddress:error:info:]"))
        return;
    SVX_LOG_ERROR(kLogCategory, "Failed email confirmation for address: %@", emailAddress);
    setValidationStatus(kAliasStatusFailed, aliasValidationErrorForRegistrationError(error), emailAddress,
                        std::nullopt, true, false);
    // Without its certificates the record cannot prove itself to the profile server again.
    if (!m_registration->authenticationCert() || !m_registration->hasRegistrationCert()) {
        SVX_LOG_ERROR(kLogCategory, "Need to authenticate: %@, re-registering", m_registration);
        reregister();
    }
    keepAlert(*this, info);
}

void SVXDAccount::centerSucceededEmailValidationRequest(
    SVXOrvaleIDRegistrationCenter&, const std::shared_ptr<SVXOrvaleRegistration>& registration,
    const std::string& emailAddress) {
    if (!SVXDAccountAcceptsRegistrationCallback(
            *this, registration,
            "-[SVXDAccount(Registration) center:succeededEmailValidationRequest:emailAddress:]"))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Successfully requested validation for email address: %@", emailAddress);
    setValidationStatus(kAliasStatusAwaitingConfirmation, -1, emailAddress, std::nullopt, false, false);
}

void SVXDAccount::centerFailedEmailValidationRequest(
    SVXOrvaleIDRegistrationCenter&, const std::shared_ptr<SVXOrvaleRegistration>& registration,
    const std::string& emailAddress, std::int64_t error, const std::optional<platform::Value::Dict>& info) {
    if (!SVXDAccountAcceptsRegistrationCallback(
            *this, registration,
            "-[SVXDAccount(Registration) center:failedEmailValidationRequest:emailAddress:error:info:]"))
        return;
    SVX_LOG_ERROR(kLogCategory, "Failed email validation request for address: %@  error: %d", emailAddress,
                  error);
    setValidationStatus(kAliasStatusFailed, aliasValidationErrorForRegistrationError(error), emailAddress,
                        info, true, false);
    keepAlert(*this, info);
}

void SVXDAccount::centerSucceededUnlinkHandleRequest(
    SVXOrvaleIDRegistrationCenter&, const std::shared_ptr<SVXOrvaleRegistration>& registration,
    const std::string& handle) {
    if (!SVXDAccountAcceptsRegistrationCallback(
            *this, registration, "-[SVXDAccount(Registration) center:succeededUnlinkHandleRequest:handle:]"))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Succeeded email unlink for handle: %@", handle);
    const std::vector<std::string> vetted = vettedAliases();
    if (contains(vetted, handle)) {
        SVX_LOG_DEFAULT(kLogCategory, "Updating vetted handles to remove: %@", handle);
        updateVettedAliases(withoutAlias(vetted, handle), Value(), true);
    }
    setValidationStatus(kAliasStatusPending, kAliasErrorUnlinked, handle, std::nullopt, true, false);
}

void SVXDAccount::centerFailedUnlinkHandleRequest(SVXOrvaleIDRegistrationCenter&,
                                                  const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                                  const std::string& handle, std::int64_t,
                                                  const std::optional<platform::Value::Dict>&) {
    if (!SVXDAccountAcceptsRegistrationCallback(
            *this, registration,
            "-[SVXDAccount(Registration) center:failedUnlinkHandleRequest:handle:error:info:]"))
        return;
    // The handle stays linked as it was; there is nothing to show.
    SVX_LOG_DEFAULT(kLogCategory, "Failed email unlink for handle: %@", handle);
}

// ----- phone-number region ---------------------------------------------------------------------

void SVXDAccount::centerSucceededRegionValidation(SVXOrvaleIDRegistrationCenter&,
                                                  const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                                  const std::optional<std::string>& regionID,
                                                  const std::optional<std::string>& phoneNumber,
                                                  const std::optional<platform::Value::Dict>& extraContext,
                                                  bool verified) {
    if (!SVXDAccountAcceptsRegistrationCallback(
            *this, registration,
            "-[SVXDAccount(Registration) center:succeededRegionValidation:regionID:phoneNumber:extraContext:"
            "verified:]"))
        return;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Succeeded region validation with region ID: %@  phoneNumber: %@  context: %@  verified: %@",
        regionID, phoneNumber, extraContext, verified ? "YES" : "NO");
    Value::Dict profile{{kSVXServiceDefaultsProfileValdationStatusKey,
                         Value(verified ? kProfileStatusVerified : kProfileStatusAnswered)},
                        {kSVXServiceDefaultsProfileValdationErrorCodeKey, Value(kProfileErrorNone)}};
    if (regionID)
        profile[kSVXServiceDefaultsProfileRegionIDKey] = Value(*regionID);
    if (phoneNumber)
        profile[kSVXServiceDefaultsProfileBaseNumberKey] = Value(*phoneNumber);
    if (extraContext)
        profile[kSVXServiceDefaultsProfileServerContextKey] = Value(*extraContext);
    writeAccountDefaults({{kSVXServiceDefaultsProfileKey, Value(std::move(profile))}});

    m_registration->setRegionID(regionID);
    m_registration->setRegionBasePhoneNumber(phoneNumber);
    m_registration->setRegionServerContext(extraContext);
    const bool registered = isDeviceRegistered();
    if (registered)
        m_registration->saveToVelkor();
    if (registered || isDeviceAuthenticated())
        publish(*this);
    SVX_LOG_DEFAULT(kLogCategory, "Resulting registration info: %@", m_registration);
}

void SVXDAccount::centerFailedRegionValidation(SVXOrvaleIDRegistrationCenter&,
                                               const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                               std::int64_t error,
                                               const std::optional<platform::Value::Dict>& info) {
    if (!SVXDAccountAcceptsRegistrationCallback(
            *this, registration, "-[SVXDAccount(Registration) center:failedRegionValidation:error:info:]"))
        return;
    SVX_LOG_ERROR(kLogCategory,
                  "Failed region validation for registration info: %@      error: %@   info: %@",
                  registration, SVXStringFromRegistrationError(error), info);
    // Whatever the server said, the profile only records that validation failed.
    Value::Dict profile{{kSVXServiceDefaultsProfileValdationStatusKey, Value(kProfileStatusFailed)},
                        {kSVXServiceDefaultsProfileValdationErrorCodeKey, Value(kProfileErrorFailed)}};
    m_registration->setRegionID(std::nullopt);
    m_registration->setRegionBasePhoneNumber(std::nullopt);
    m_registration->setRegionServerContext(std::nullopt);
    if (isDeviceRegistered())
        m_registration->saveToVelkor();
    writeAccountDefaults({{kSVXServiceDefaultsProfileKey, Value(std::move(profile))}});
    keepAlert(*this, info);
}

// ----- vetted handles --------------------------------------------------------------------------

void SVXDAccount::centerSucceededCurrentEmailsRequest(
    SVXOrvaleSVXRegistrationCenter&, const std::shared_ptr<SVXOrvaleRegistration>& registration,
    const platform::Value::Array& emailInfo) {
    if (!SVXDAccountAcceptsRegistrationCallback(
            *this, registration,
            "-[SVXDAccount(Registration) center:succeededCurrentEmailsRequest:emailInfo:]"))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Succeeded Validated Email Query info: %@    Emails: %@  (Session: %@)",
                    registration, emailInfo, m_uniqueID);
    // The server's reply is outside input: an entry without a "uri" string names no handle.
    std::vector<std::string> uris;
    for (const Value& entry : emailInfo)
        if (const std::string* uri = entry["uri"].asString())
            uris.push_back(*uri);
    updateVettedAliases(uris, Value(emailInfo), false);
}

// ----- the adapters the centers hold -----------------------------------------------------------

namespace {

class AccountSMSCenterListener final : public SVXOrvaleSMSRegistrationCenterListener {
  public:
    explicit AccountSMSCenterListener(std::weak_ptr<SVXDAccount> account) : m_account(std::move(account)) {}

    void centerSucceededIdentification(SVXOrvaleSMSRegistrationCenter& center,
                                       const Registration& registration, const std::string& phoneNumber,
                                       const std::string& token) override {
        if (auto account = m_account.lock())
            account->centerSucceededIdentification(center, registration, phoneNumber, token);
    }

  private:
    std::weak_ptr<SVXDAccount> m_account;
};

// The region query and the registration-required notice are the registration controller's.
class AccountProfileCenterListener final : public SVXOrvaleIDRegistrationCenterListener {
  public:
    explicit AccountProfileCenterListener(std::weak_ptr<SVXDAccount> account)
        : m_account(std::move(account)) {}

    void centerStartedAuthenticating(SVXOrvaleIDRegistrationCenter& center,
                                     const Registration& registration) override {
        if (auto account = m_account.lock())
            account->centerStartedAuthenticating(center, registration);
    }
    void centerSucceededAuthentication(SVXOrvaleIDRegistrationCenter& center,
                                       const Registration& registration) override {
        if (auto account = m_account.lock())
            account->centerSucceededAuthentication(center, registration);
    }
    void centerFailedAuthentication(SVXOrvaleIDRegistrationCenter& center, const Registration& registration,
                                    SVXRegistrationError error,
                                    const std::optional<Value::Dict>& info) override {
        if (auto account = m_account.lock())
            account->centerFailedAuthentication(center, registration, error, info);
    }
    void centerSucceededLinkHandlesConfirmation(SVXOrvaleIDRegistrationCenter& center,
                                                const Registration& registration,
                                                const std::string& emailAddress) override {
        if (auto account = m_account.lock())
            account->centerSucceededLinkHandlesConfirmation(center, registration, emailAddress);
    }
    void centerFailedLinkHandlesConfirmation(SVXOrvaleIDRegistrationCenter& center,
                                             const Registration& registration,
                                             const std::string& emailAddress, SVXRegistrationError error,
                                             const std::optional<Value::Dict>& info) override {
        if (auto account = m_account.lock())
            account->centerFailedLinkHandlesConfirmation(center, registration, emailAddress, error, info);
    }
    void centerSucceededEmailValidationRequest(SVXOrvaleIDRegistrationCenter& center,
                                               const Registration& registration,
                                               const std::string& emailAddress) override {
        if (auto account = m_account.lock())
            account->centerSucceededEmailValidationRequest(center, registration, emailAddress);
    }
    void centerFailedEmailValidationRequest(SVXOrvaleIDRegistrationCenter& center,
                                            const Registration& registration, const std::string& emailAddress,
                                            SVXRegistrationError error,
                                            const std::optional<Value::Dict>& info) override {
        if (auto account = m_account.lock())
            account->centerFailedEmailValidationRequest(center, registration, emailAddress, error, info);
    }
    void centerSucceededUnlinkHandleRequest(SVXOrvaleIDRegistrationCenter& center,
                                            const Registration& registration,
                                            const std::string& handle) override {
        if (auto account = m_account.lock())
            account->centerSucceededUnlinkHandleRequest(center, registration, handle);
    }
    void centerFailedUnlinkHandleRequest(SVXOrvaleIDRegistrationCenter& center,
                                         const Registration& registration, const std::string& handle,
                                         SVXRegistrationError error,
                                         const std::optional<Value::Dict>& info) override {
        if (auto account = m_account.lock())
            account->centerFailedUnlinkHandleRequest(center, registration, handle, error, info);
    }
    void centerSucceededRegionValidation(SVXOrvaleIDRegistrationCenter& center,
                                         const Registration& registration,
                                         const std::optional<std::string>& regionID,
                                         const std::optional<std::string>& phoneNumber,
                                         const std::optional<Value::Dict>& extraContext,
                                         bool verified) override {
        if (auto account = m_account.lock())
            account->centerSucceededRegionValidation(center, registration, regionID, phoneNumber,
                                                     extraContext, verified);
    }
    void centerFailedRegionValidation(SVXOrvaleIDRegistrationCenter& center, const Registration& registration,
                                      SVXRegistrationError error,
                                      const std::optional<Value::Dict>& info) override {
        if (auto account = m_account.lock())
            account->centerFailedRegionValidation(center, registration, error, info);
    }

  private:
    std::weak_ptr<SVXDAccount> m_account;
};

}  // namespace

std::shared_ptr<SVXOrvaleSMSRegistrationCenterListener> SVXDMakeAccountSMSCenterListener(
    std::weak_ptr<SVXDAccount> account) {
    return std::make_shared<AccountSMSCenterListener>(std::move(account));
}

std::shared_ptr<SVXOrvaleIDRegistrationCenterListener> SVXDMakeAccountProfileCenterListener(
    std::weak_ptr<SVXDAccount> account) {
    return std::make_shared<AccountProfileCenterListener>(std::move(account));
}

}  // namespace svx
