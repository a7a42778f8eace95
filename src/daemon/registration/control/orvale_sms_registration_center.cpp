#include "daemon/registration/control/orvale_sms_registration_center.h"

#include <algorithm>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";
constexpr const char* kTotalSMSAttemptsKey = "TotalSMSAttempts";
}  // namespace

SVXOrvaleSMSRegistrationCenter::SVXOrvaleSMSRegistrationCenter(Collaborators collaborators)
    : m_collaborators(collaborators) {
    const auto stored =
        preferences().copyValue(kTotalSMSAttemptsKey, kSVXConferencePreferencesDomain).asInt();
    if (stored && *stored > 0 && *stored <= UINT32_MAX)
        m_numberOfSMSSent = static_cast<std::uint32_t>(*stored);
}

SVXOrvaleSMSRegistrationCenter& SVXOrvaleSMSRegistrationCenter::sharedInstance() {
    static SVXOrvaleSMSRegistrationCenter* const instance =
        new SVXOrvaleSMSRegistrationCenter(Collaborators{});
    return *instance;
}

platform::DeviceSupport& SVXOrvaleSMSRegistrationCenter::deviceSupport() const {
    return m_collaborators.deviceSupport ? *m_collaborators.deviceSupport : platform::DeviceSupport::shared();
}

platform::Preferences& SVXOrvaleSMSRegistrationCenter::preferences() const {
    return m_collaborators.preferences ? *m_collaborators.preferences : platform::Preferences::shared();
}

void SVXOrvaleSMSRegistrationCenter::addListener(
    const std::shared_ptr<SVXOrvaleSMSRegistrationCenterListener>& listener) {
    m_listeners.add(listener);
}

void SVXOrvaleSMSRegistrationCenter::removeListener(const SVXOrvaleSMSRegistrationCenterListener* listener) {
    m_listeners.remove(listener);
}

void SVXOrvaleSMSRegistrationCenter::sendRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    if (!registration)
        return;
    if (std::find(m_registrations.begin(), m_registrations.end(), registration) == m_registrations.end()) {
        m_registrations.push_back(registration);
        platform::PushHandler& push = m_collaborators.pushHandler ? *m_collaborators.pushHandler
                                                                  : platform::PushHandler::sharedInstance();
        registration->setPushToken(push.pushToken());
        SVX_LOG_DEFAULT(kLogCategory, "Starting SMS identification for: %@", registration->guid());
    }
    // The telephony side of the identification is not built here; without SMS identification the
    // device can never identify, so the record fails as not supported.
    if (!deviceSupport().supportsSMSIdentification()) {
        SVX_LOG_DEFAULT(kLogCategory, "Registration is not supported on this device");
        failRegistration(registration, kSVXRegistrationErrorNotSupported);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "No telephony service to send the identification SMS, waiting");
}

void SVXOrvaleSMSRegistrationCenter::cancelActionsForRegistrationInfo(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    if (!registration ||
        std::find(m_registrations.begin(), m_registrations.end(), registration) == m_registrations.end())
        return;
    failRegistration(registration, kSVXRegistrationErrorCancelled);
}

void SVXOrvaleSMSRegistrationCenter::resetSMSCounter() {
    m_numberOfSMSSent = 0;
    if (auto stored =
            preferences().setValue(kTotalSMSAttemptsKey, platform::Value(0), kSVXConferencePreferencesDomain);
        !stored)
        SVX_LOG_ERROR(kLogCategory, "Could not store the SMS counter: %@", stored.error());
}

void SVXOrvaleSMSRegistrationCenter::failRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& registration, SVXRegistrationError error) {
    std::erase(m_registrations, registration);
    registration->setRegistrationStatus(kSVXDRegistrationStatusFailed);
    m_listeners.notify("center:failedIdentification:error:",
                       [&](SVXOrvaleSMSRegistrationCenterListener& listener) {
                           listener.centerFailedIdentification(*this, registration, error);
                       });
}

}  // namespace svx
