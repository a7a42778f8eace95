#include "daemon/registration/server/orvale_registration_velkor_manager.h"

#include "daemon/registration/control/orvale_registration.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "VelkorManager";
constexpr const char* kPhoneNumberRegistrationValue = "phone-number-registration";

// A secret in a log line shows only whether it is there.
const char* presence(const std::optional<std::string>& text) {
    return text && !text->empty() ? "<present>" : "(null)";
}

}  // namespace

SVXOrvaleRegistrationVelkorManager& SVXOrvaleRegistrationVelkorManager::sharedInstance() {
    static SVXOrvaleRegistrationVelkorManager* const instance = new SVXOrvaleRegistrationVelkorManager();
    return *instance;
}

std::optional<std::string> SVXOrvaleRegistrationVelkorManager::comparisonValue(
    const SVXOrvaleRegistration& registration) {
    if (registration.registrationType() == kSVXOrvaleRegistrationTypePhoneNumber)
        return kPhoneNumberRegistrationValue;
    if (registration.registrationType() == kSVXOrvaleRegistrationTypeVqdID)
        return registration.email();
    return std::nullopt;
}

bool SVXOrvaleRegistrationVelkorManager::isSameEntry(const SVXOrvaleRegistration& a,
                                                     const SVXOrvaleRegistration& b) {
    if (a.isEqual(&b))
        return true;
    const auto value = comparisonValue(a);
    return value && a.serviceType() == b.serviceType() && a.registrationType() == b.registrationType() &&
           value == comparisonValue(b);
}

std::vector<std::shared_ptr<SVXOrvaleRegistration>> SVXOrvaleRegistrationVelkorManager::registrations()
    const {
    std::lock_guard lock(m_lock);
    return m_registrationData;
}

bool SVXOrvaleRegistrationVelkorManager::addRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    if (!registration)
        return false;
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT(kLogCategory, "Adding registration : %@", registration->description());
    // Checked once, before the add: the list may hold one more than the maximum afterwards.
    if (m_registrationData.size() > kMaxEntries) {
        SVX_LOG_DEFAULT(kLogCategory, " => Removing first velkor entry, we're over max of %d entries",
                        kMaxEntries);
        m_registrationData.erase(m_registrationData.begin());
    }
    for (auto it = m_registrationData.begin(); it != m_registrationData.end(); ++it) {
        if (isSameEntry(**it, *registration)) {
            m_registrationData.erase(it);
            break;
        }
    }
    m_registrationData.push_back(registration);
    return true;
}

bool SVXOrvaleRegistrationVelkorManager::removeRegistration(const SVXOrvaleRegistration& registration) {
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT(kLogCategory, "Removing registration : %@", registration.description());
    for (auto it = m_registrationData.begin(); it != m_registrationData.end(); ++it) {
        if (isSameEntry(**it, registration)) {
            m_registrationData.erase(it);
            return true;
        }
    }
    SVX_LOG_DEFAULT(kLogCategory, "  => No matching registration found to remove");
    return false;
}

std::optional<platform::Value::Data> SVXOrvaleRegistrationVelkorManager::authenticationCertForID(
    std::string_view userID) {
    if (userID.empty())
        return std::nullopt;
    std::lock_guard lock(m_lock);
    auto it = m_authenticationCerts.find(userID);
    if (it == m_authenticationCerts.end())
        return std::nullopt;
    return it->second;
}

void SVXOrvaleRegistrationVelkorManager::setAuthenticationCert(
    const std::optional<platform::Value::Data>& cert, std::string_view userID) {
    if (userID.empty())
        return;
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT(kLogCategory, "Setting SVX auth cert: %@   for ID: %@", cert ? "<present>" : "(null)",
                    std::string(userID));
    if (cert)
        m_authenticationCerts.insert_or_assign(std::string(userID), *cert);
    else if (auto it = m_authenticationCerts.find(userID); it != m_authenticationCerts.end())
        m_authenticationCerts.erase(it);
}

std::optional<std::string> SVXOrvaleRegistrationVelkorManager::smsSignatureAndMainID(
    std::optional<std::string>* outMainID) {
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT(kLogCategory, "Returning SMS main ID: %@   signature: %@", m_smsMainID,
                    presence(m_smsSignature));
    if (outMainID && m_smsSignature && !m_smsSignature->empty())
        *outMainID = m_smsMainID;
    return m_smsSignature;
}

void SVXOrvaleRegistrationVelkorManager::setSMSSignature(const std::optional<std::string>& signature,
                                                         const std::optional<std::string>& mainID) {
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT(kLogCategory, "Setting SMS main ID: %@   signature: %@", mainID, presence(signature));
    if (signature && !signature->empty() && mainID && !mainID->empty()) {
        m_smsSignature = signature;
        m_smsMainID = mainID;
    } else {
        m_smsSignature.reset();
        m_smsMainID.reset();
    }
}

}  // namespace svx
