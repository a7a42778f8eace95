// The account's registration record and the views on it.
#include "daemon/accounts/account.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";
// The one push topic whose accounts of type 0 and 1 also register the local ad-hoc services.
constexpr const char* kLocalAdHocPushTopic = "com.orvale.private.zelkin.pavrolin";

}  // namespace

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

void SVXDAccount::setRegistration(std::shared_ptr<SVXOrvaleRegistration> registration) {
    m_registration = std::move(registration);
}

// Least forms until the rebuild is built: nothing needs a rebuild yet.
bool SVXDAccount::rebuildRegistrationInfo(bool) {
    return false;
}

std::int64_t SVXDAccount::neededRegistrationType() const {
    return accountType() == SVXAccountTypePhoneNumber ? 0 : 1;
}

void SVXDAccount::updatePhoneNumberCallerID() {}

void SVXDAccount::updateVettedAliases(const std::optional<std::vector<std::string>>&, const platform::Value&,
                                      bool) {}

bool SVXDAccount::isDeviceAuthenticated() const {
    const auto registration = primaryRegistration();
    return registration && registration->registrationStatus() > kSVXDRegistrationStatusAuthenticating;
}

}  // namespace svx
