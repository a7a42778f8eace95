// The SMS center's identification: its state machine, heartbeat, results and the phone-number
// check. Construction, the telephony connection and the notices are in
// orvale_sms_registration_center_events.cpp.
#include "daemon/registration/control/orvale_sms_registration_center.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/registration_debug_switches.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/clock.h"
#include "platform/device_support.h"
#include "platform/dunmara.h"
#include "platform/entitlement_support.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/mobile_network_manager.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/queue.h"
#include "platform/system_monitor.h"
#include "platform/timer.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";
constexpr const char* kTotalSMSAttemptsKey = "TotalSMSAttempts";
constexpr std::uint32_t kMaxSMS = 20;
constexpr std::uint32_t kMaxSMSRetries = 20;
constexpr double kDeliveryHoldSeconds = 360;
constexpr double kResponseWatchSeconds = 1800;
constexpr double kShortHeartbeatSeconds = 5;
constexpr double kLongHeartbeatSeconds = 20;
constexpr const char* kSMSDeliveryTimerName = "com.orvale.sorvex.sms-delivery-hbi";
constexpr const char* kOverrideSMSTimeoutKey = "overrideSMSTimeout";
constexpr const char* kSMSTimeoutKey = "smsTimeout";
constexpr const char* kCarrierDomain = "com.orvale.carrier";
constexpr const char* kRegistrationOptInRequiredKey = "RegistrationOptInRequired";
constexpr const char* kLocalizationTable = "SVXLocalizable";

const char* statusName(SVXSMSIdentificationStatus status) {
    switch (status) {
        case SVXSMSIdentificationStatusIdle:
            return "SVXSMSIdentificationStatusIdle";
        case SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification:
            return "SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification";
        case SVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery:
            return "SVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery";
        case SVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse:
            return "SVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse";
        default:
            return "Unknown";
    }
}

std::string removingPlus(std::string text) {
    std::erase(text, '+');
    return text;
}

// A phone-number ID without its scheme: the number as a typed ID, then with its prefix stripped.
std::string plainPhoneID(const std::string& id) {
    std::string plain = id;
    for (const char* scheme : {"tel:", "mailto:", "P:"})
        if (plain.starts_with(scheme)) {
            plain.erase(0, std::char_traits<char>::length(scheme));
            break;
        }
    return plain;
}

bool idsEquivalent(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}
}  // namespace

// --- listeners and records ---

void SVXOrvaleSMSRegistrationCenter::addListener(
    const std::shared_ptr<SVXOrvaleSMSRegistrationCenterListener>& listener) {
    m_listeners.add(listener);
}

void SVXOrvaleSMSRegistrationCenter::removeListener(const SVXOrvaleSMSRegistrationCenterListener* listener) {
    m_listeners.remove(listener);
}

void SVXOrvaleSMSRegistrationCenter::sendRegistration(const Registration& registration) {
    if (!registration)
        return;
    if (std::find(m_registrations.begin(), m_registrations.end(), registration) == m_registrations.end()) {
        m_registrations.push_back(registration);
        registration->setPushToken(pushHandler().pushToken());
        SVX_LOG_DEFAULT(kLogCategory, "Starting SMS identification for: %@", registration->guid());
    }
    if (!m_registrations.empty())
        tryToSendSMSIdentification();
}

void SVXOrvaleSMSRegistrationCenter::cancelActionsForRegistrationInfo(const Registration& registration) {
    if (registration) {
        if (auto it = std::find(m_registrations.begin(), m_registrations.end(), registration);
            it != m_registrations.end()) {
            m_registrations.erase(it);
            notifyFailureWithError(kSVXRegistrationErrorCancelled, registration);
        }
    }
    if (m_registrations.empty())
        setStatus(SVXSMSIdentificationStatusIdle, 13);
}

void SVXOrvaleSMSRegistrationCenter::resetSMSCounter() {
    if (m_numberOfSMSSent != 0) {
        SVX_LOG_DEFAULT(kLogCategory, "Resetting Phone Number Validation Attempt counter from %d to 0",
                        static_cast<int>(m_numberOfSMSSent));
        m_numberOfSMSSent = 0;
    }
    if (auto stored =
            preferences().setValue(kTotalSMSAttemptsKey, platform::Value(0), kSVXConferencePreferencesDomain);
        !stored)
        SVX_LOG_ERROR(kLogCategory, "Could not store the SMS counter: %@", stored.error());
}

// --- gates ---

void SVXOrvaleSMSRegistrationCenter::setStatus(SVXSMSIdentificationStatus status, int site) {
    m_status = status;
    SVX_LOG_DEFAULT(kLogCategory, "%d. Setting SMS status to: %@", site, std::string(statusName(status)));
}

void SVXOrvaleSMSRegistrationCenter::waitFor(const char* reason, double delay) {
    SVX_LOG_DEFAULT(kLogCategory, "     ==> %@, waiting...", std::string(reason));
    scheduleHeartbeat(delay);
}

bool SVXOrvaleSMSRegistrationCenter::validSIMState() {
    return SVXOrvaleRegistrationController::validSIMStateForRegistration(deviceSupport(), entitlements(),
                                                                         mobileNetwork());
}

bool SVXOrvaleSMSRegistrationCenter::isSetup() {
    return systemMonitor().isSetup();
}

bool SVXOrvaleSMSRegistrationCenter::deviceCanRegisterPresently() {
    if (mobileNetwork().isAirplaneModeEnabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Airplane mode is enabled, we shouldn't even bother trying");
        return false;
    }
    if (validSIMState() &&
        !SVXRegistrationDebugSwitchIsOn(kSVXFakeBadSIMSwitch, deviceSupport(), preferences()))
        return true;
    SVX_LOG_DEFAULT(kLogCategory, "SIM is not ready to proceed with registration");
    return false;
}

bool SVXOrvaleSMSRegistrationCenter::failIfRegistrationIsNotSupported() {
    if (m_balliskDead) {
        // Without the telephony daemon the device cannot tell; waiting for it beats giving up.
        SVX_LOG_DEFAULT(kLogCategory, "Ballisk is dead, saying registration is supported");
        return true;
    }
    if (deviceSupport().supportsSMSIdentification())
        return true;
    SVX_LOG_DEFAULT(kLogCategory, "Registration is not supported on this device");
    return false;
}

bool SVXOrvaleSMSRegistrationCenter::carrierSupportsShortCode() {
    if (m_carrierShortcodeSupported < 0) {
        const bool optInRequired =
            preferences().copyValue(kRegistrationOptInRequiredKey, kCarrierDomain).asBool().value_or(false);
        m_carrierShortcodeSupported = optInRequired ? 0 : 1;
    }
    return m_carrierShortcodeSupported > 0;
}

// --- heartbeat ---

void SVXOrvaleSMSRegistrationCenter::scheduleHeartbeat(double delay) {
    if (m_heartbeatTimer) {
        m_heartbeatTimer->invalidate();
        m_heartbeatTimer.reset();
    }
    if (!(delay > 0))
        return;
    if (m_status == SVXSMSIdentificationStatusIdle && !m_needsToCheckPhoneNumberState)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Scheduling heartbeat in %f seconds", delay);
    std::weak_ptr<SVXOrvaleSMSRegistrationCenter*> alive = m_alive;
    m_heartbeatTimer = platform::Timer::create(platform::Queue::main(), delay, false, [alive] {
        if (auto center = alive.lock())
            (*center)->heartbeat();
    });
}

void SVXOrvaleSMSRegistrationCenter::heartbeat() {
    SVX_LOG_DEFAULT(kLogCategory, "Heartbeat");
    scheduleHeartbeat(-1);
    switch (m_status) {
        case SVXSMSIdentificationStatusIdle:
            SVX_LOG_DEFAULT(kLogCategory, "    State: Idle");
            break;
        case SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification:
            SVX_LOG_DEFAULT(
                kLogCategory,
                "    State: Waiting to begin Phone Number Validation request identity verification");
            break;
        case SVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery:
            SVX_LOG_DEFAULT(kLogCategory,
                            "    State: Waiting for Phone Number Validation request identity delivery");
            break;
        case SVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse:
            SVX_LOG_DEFAULT(kLogCategory,
                            "    State: Waiting for Phone Number Validation request identity response");
            break;
        default:
            SVX_LOG_DEFAULT(kLogCategory, "    State: Unknown: %d", m_status);
            break;
    }
    if (m_status == SVXSMSIdentificationStatusIdle && !m_needsToCheckPhoneNumberState) {
        SVX_LOG_DEFAULT(kLogCategory, "     ==> We're idle, ending this heartbeat madness now");
        return;
    }
    if (m_status == SVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse)
        return waitFor("Waiting for identity response");
    if (const char* blocker = presentBlocker())
        return waitFor(blocker);
    if (!failIfRegistrationIsNotSupported()) {
        SVX_LOG_DEFAULT(kLogCategory, "     ==> Registration is not supported, skipping heartbeat");
        return;
    }
    if (m_status == SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification) {
        SVX_LOG_DEFAULT(kLogCategory, "     ==> Waiting to begin SMS, starting now");
        m_needsToCheckPhoneNumberState = false;
        tryToSendSMSIdentification();
    } else if (m_needsToCheckPhoneNumberState) {
        SVX_LOG_DEFAULT(kLogCategory, "     ==> Checking phone number state of affairs");
        checkRegistrationStatus();
    }
}

// What keeps the device from an identification right now, in the order it is checked; none when
// nothing does.
const char* SVXOrvaleSMSRegistrationCenter::presentBlocker() {
    if (m_balliskDead)
        return "Ballisk is dead";
    if (!deviceCanRegisterPresently())
        return "Device can't register now";
    if (!validSIMState())
        return "SIM is not ready to register";
    if (!isSetup())
        return "Restoring right now";
    return nullptr;
}

// --- an attempt ---

void SVXOrvaleSMSRegistrationCenter::tryToSendSMSIdentification() {
    SVX_LOG_DEFAULT(kLogCategory, "_tryToSendSMSIdentification   state: %d", m_status);
    if (m_status == SVXSMSIdentificationStatusIdle)
        setStatus(SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification, 7);
    if (!failIfRegistrationIsNotSupported())
        return;
    if (m_status != SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification)
        return waitFor(
            "We're not in the right state to being Phone Number Validation request identification");
    if (const char* blocker = presentBlocker())
        return waitFor(blocker);

    if (!m_hasAcceptedSMSRequest) {
        const bool shortCode = carrierSupportsShortCode();
        const bool warningNeeded = !shortCode || SVXRegistrationDebugSwitchIsOn(
                                                     kSVXFakeSMSChargeSwitch, deviceSupport(), preferences());
        if (warningNeeded) {
            if (m_isSMSWarningUp) {
                SVX_LOG_DEFAULT(kLogCategory, "Phone Number Validation Request Notification request is up");
                return;
            }
            m_isSMSWarningUp = true;
            SVX_LOG_DEFAULT(kLogCategory,
                            "Should notify about Phone Number Validation requests for this carrier");
            showSMSWarning();
            return;
        }
    }

    if (!canDeliverSMSNow())
        return waitFor("Can't send Phone Number Validation requests right now, need to wait for timeout");
    if (m_numberOfSMSSent >= kMaxSMS) {
        SVX_LOG_ERROR(kLogCategory, "Already sent max number of SMSs: %d, deactivating service",
                      static_cast<int>(kMaxSMS));
        notifyFailureWithError(kSVXRegistrationErrorDeliveredTooManySMS, nullptr);
        resetSMSCounter();
        return;
    }

    std::int32_t raw = 0;
    std::int32_t bars = 0;
    std::int32_t strength = 0;
    platform::DqtServerConnection* connection = dqtServer();
    if (dunmara().getSignalStrength(connection, raw, bars, strength).domain != platform::kDqtErrorDomainNone)
        return waitFor("Failed to get signal strength", kLongHeartbeatSeconds);
    SVX_LOG_DEFAULT(kLogCategory, "   Signal strength: %d", static_cast<int>(strength));
    if (strength < 1)
        return waitFor("Signal strength too low", kLongHeartbeatSeconds);

    if (!m_phoneNumberValidationStartDate)
        m_phoneNumberValidationStartDate = platform::Clock::monotonicNow();
    setStatus(SVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery, 8);
    postAlert("Registration attempt",
              platform::format("Trying to send Phone Number Validation request #%d for registration",
                               static_cast<int>(m_numberOfSMSSent + 1)),
              0);
    SVX_LOG_DEFAULT(kLogCategory, "Sending Phone Number Verification");
    sendSMSVerification();
}

void SVXOrvaleSMSRegistrationCenter::sendSMSVerification() {
    if (!canDeliverSMSNow()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Still waiting on timeout to clear for next Phone Number Validation "
                        "request to be delivered, waiting");
        return;
    }
    const std::optional<platform::Value::Data> pushToken = pushHandler().pushToken();
    if (!pushToken) {
        setStatus(SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification, 4);
        return waitFor("We have no push token, bailing", kLongHeartbeatSeconds);
    }
    const platform::Value::Dict request{
        {platform::kDqtPhoneNumberRegistrationTokenKey, platform::Value(*pushToken)},
        {platform::kDqtPhoneNumberRegistrationAttemptCountKey,
         platform::Value(static_cast<long long>(m_numberOfSMSSent))},
    };
    const platform::DqtError error = dunmara().sendPhoneNumberRegistrationRequest(dqtServer(), request);
    SVX_LOG_DEFAULT(kLogCategory, "Sent phone number registration request (attempt count %d)",
                    static_cast<int>(m_numberOfSMSSent));
    if (error.domain == platform::kDqtErrorDomainDaemonGone)
        m_balliskDead = true;
    if (m_balliskDead) {
        // Nothing went out and nothing will come back: back to waiting to begin, so that the
        // heartbeat after the daemon's return starts the next attempt.
        SVX_LOG_DEFAULT(kLogCategory, "Ballisk is dead, not sending Phone Number Validation request");
        setStatus(SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification, 5);
        return;
    }
    if (error.domain == platform::kDqtErrorDomainService &&
        error.code == platform::kDqtErrorNoMoreRegistrationRequests) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "****** Dqt instructed us to stop Phone Number Validations (Attempts so far: %d)",
                        static_cast<int>(m_numberOfSMSSent));
        notifyFailureWithError(kSVXRegistrationErrorDeliveredTooManySMS, nullptr);
        resetSMSCounter();
        return;
    }
    m_smsSendDate = platform::Clock::monotonicNow();
    if (error.domain != platform::kDqtErrorDomainNone) {
        SVX_LOG_ERROR(kLogCategory, "Error sending phone number registration request: (%ld:%ld)",
                      static_cast<long>(error.domain), static_cast<long>(error.code));
        setStatus(SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification, 5);
    } else {
        setStatus(SVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery, 6);
    }
    SVX_LOG_DEFAULT(kLogCategory, "Setting watch for Phone Number Validation request timeout");
    setResponseWatch(kResponseWatchSeconds);
    clearSMSDeliveryTimeout();
    setSMSDeliveryTimeout(kDeliveryHoldSeconds);
}

// --- delivery hold and response watches ---

void SVXOrvaleSMSRegistrationCenter::setSMSDeliveryTimeout(double seconds) {
    if (m_lastSendSMSTimer)
        return;
    if (!m_overrideSMSTimeout)
        m_overrideSMSTimeout = preferences()
                                   .copyValue(kOverrideSMSTimeoutKey, kSVXRegistrationDebugDomain)
                                   .asBool()
                                   .value_or(false);
    if (*m_overrideSMSTimeout) {
        seconds = static_cast<double>(
            preferences().copyValue(kSMSTimeoutKey, kSVXRegistrationDebugDomain).asInt().value_or(0));
        SVX_LOG_ERROR(kLogCategory,
                      "Overriding Phone Number Validation Request timeout for registration with: %f   "
                      "remove %@: %@    to stop this",
                      seconds, std::string(kSVXRegistrationDebugDomain), std::string(kOverrideSMSTimeoutKey));
    }
    std::weak_ptr<SVXOrvaleSMSRegistrationCenter*> alive = m_alive;
    m_lastSendSMSTimer = platform::Timer::create(
        platform::Queue::main(), seconds, false,
        [alive] {
            if (auto center = alive.lock())
                (*center)->smsDeliveryClear();
        },
        platform::Timer::Options{.name = kSMSDeliveryTimerName, .wakesDevice = true});
}

void SVXOrvaleSMSRegistrationCenter::clearSMSDeliveryTimeout() {
    if (m_lastSendSMSTimer) {
        m_lastSendSMSTimer->invalidate();
        m_lastSendSMSTimer.reset();
    }
}

void SVXOrvaleSMSRegistrationCenter::smsDeliveryClear() {
    SVX_LOG_DEFAULT(kLogCategory, "Phone Number Validation Request Delivery clear timer fired");
    clearSMSDeliveryTimeout();
    if (m_status == SVXSMSIdentificationStatusIdle && !m_needsToCheckPhoneNumberState) {
        SVX_LOG_DEFAULT(kLogCategory, "We're idle, bailing");
        return;
    }
    if (validSIMState())
        waitFor("We're in a good SIM State, checking heartbeat", kShortHeartbeatSeconds);
}

void SVXOrvaleSMSRegistrationCenter::setResponseWatch(double seconds) {
    std::weak_ptr<SVXOrvaleSMSRegistrationCenter*> alive = m_alive;
    m_responseWatches.push_back(platform::Timer::create(platform::Queue::main(), seconds, false, [alive] {
        if (auto center = alive.lock())
            (*center)->timedOutWaitingForSMS();
    }));
}

void SVXOrvaleSMSRegistrationCenter::cancelResponseWatches() {
    for (const auto& watch : m_responseWatches)
        watch->invalidate();
    m_responseWatches.clear();
}

std::size_t SVXOrvaleSMSRegistrationCenter::pendingResponseWatches() const {
    return static_cast<std::size_t>(std::count_if(m_responseWatches.begin(), m_responseWatches.end(),
                                                  [](const auto& watch) { return watch->isValid(); }));
}

// --- telephony results ---

void SVXOrvaleSMSRegistrationCenter::handleRegistrationSMSSuccessfullyDelivered(const platform::Value& info) {
    cancelResponseWatches();
    SVX_LOG_DEFAULT(kLogCategory, "Registration request successfully delivered");
    if (m_registrations.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No registration info - we must have been cancelled");
        notifyFailureWithError(kSVXRegistrationErrorCancelled, nullptr);
        resetSMSCounter();
        return;
    }
    ++m_numberOfSMSSent;
    if (auto stored = preferences().setValue(kTotalSMSAttemptsKey, platform::Value(m_numberOfSMSSent),
                                             kSVXConferencePreferencesDomain);
        !stored)
        SVX_LOG_ERROR(kLogCategory, "Could not store the SMS counter: %@", stored.error());
    postAlert("Phone Number Validation Sending",
              platform::format("Succeeded sending registration Phone Number Validation request #%d",
                               static_cast<int>(m_numberOfSMSSent)),
              1004);
    setStatus(SVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse, 11);
    m_SMSRetries = 0;
    double watch = kResponseWatchSeconds;
    const platform::Value& given = info[platform::kDqtPhoneNumberRegistrationResponseTimeout];
    if (auto seconds = given.asReal()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "    ** kDqtPhoneNumberRegistrationResponseTimeout was present and defined as: %@",
                        given);
        // A time the service cannot mean (negative, not a number) leaves the usual watch.
        if (std::isfinite(*seconds) && *seconds >= 0)
            watch = *seconds;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Setting timeout for Phone Number Validation Request to be %f seconds",
                    watch);
    setResponseWatch(watch);
}

void SVXOrvaleSMSRegistrationCenter::handleRegistrationSMSDeliveryFailed(const platform::Value& /*info*/) {
    cancelResponseWatches();
    SVX_LOG_DEFAULT(kLogCategory, "Registration request failed delivery");
    SVX_LOG_DEFAULT(kLogCategory, "                           Dqt Retries so far: %d",
                    static_cast<int>(m_SMSRetries));
    SVX_LOG_DEFAULT(kLogCategory, "     Phone Number Validation Attempts so far: %d",
                    static_cast<int>(m_numberOfSMSSent));
    if (m_registrations.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No registration info - we must have been cancelled");
        notifyFailureWithError(kSVXRegistrationErrorCancelled, nullptr);
        return;
    }
    if (m_SMSRetries >= kMaxSMSRetries) {
        SVX_LOG_DEFAULT(kLogCategory, "   Already retried, marking as a fail");
        setStatus(SVXSMSIdentificationStatusIdle, 10);
        m_SMSRetries = 0;
        postAlert(
            "Failed Phone Number Validation",
            platform::format("Failed sending registration Phone Number Validation request #%d, giving up",
                             static_cast<int>(m_numberOfSMSSent)),
            1073);
        notifyFailureWithError(kSVXRegistrationErrorTooManySMSDeliveryFailures, nullptr);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "   Retrying");
    postAlert(
        "Failed Sending Phone Number Validation",
        platform::format("Failed sending registration Phone Number Validation request #%d, trying again",
                         static_cast<int>(m_numberOfSMSSent)),
        1073);
    ++m_SMSRetries;
    setStatus(SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification, 9);
    scheduleHeartbeat(kLongHeartbeatSeconds);
}

void SVXOrvaleSMSRegistrationCenter::timedOutWaitingForSMS() {
    SVX_LOG_DEFAULT(kLogCategory, "Timed out waiting for Phone Number Validation response");
    SVX_LOG_DEFAULT(kLogCategory, "Sending another");
    postAlert("Phone Number Validation Timeout",
              platform::format("Timed out waiting for Phone Number Validation request #%d",
                               static_cast<int>(m_numberOfSMSSent)),
              1073);
    handleRegistrationSMSDeliveryFailed(platform::Value());
}

void SVXOrvaleSMSRegistrationCenter::handleIncomingSMSForPhoneNumber(const platform::Value& phoneNumber,
                                                                     const platform::Value& signature) {
    cancelResponseWatches();
    // The signature is a secret: only its kind is logged.
    SVX_LOG_DEFAULT(kLogCategory, "Received registration request response SMS (number: %@, signature: %@)",
                    phoneNumber.kindName(), signature.kindName());
    postAlert("Registration SMS", "Received registration SMS", 1007);
    const double sinceSend = m_smsSendDate ? platform::Clock::monotonicNow() - *m_smsSendDate : 0;
    SVX_LOG_DEBUG("Metrics", "Phone number registration received SMS after %f seconds", sinceSend);
    m_smsSendDate.reset();
    if (m_status != SVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Discarding registration request response, because we are not in the "
                        "correct state to accept it");
        return;
    }
    std::weak_ptr<SVXOrvaleSMSRegistrationCenter*> alive = m_alive;
    const std::string* number = phoneNumber.asString();
    if (!number) {
        platform::Queue::main().async([alive, phoneNumber] {
            if (auto center = alive.lock()) {
                SVX_LOG_DEFAULT(kLogCategory, "Invalid number provided: %@   Class: %@", phoneNumber,
                                phoneNumber.kindName());
                (*center)->notifyFailureWithError(kSVXRegistrationErrorGarbagePhoneNumber, nullptr);
            }
        });
        return;
    }
    const platform::Value::Data* bytes = signature.asData();
    if (!bytes) {
        const std::string kind = signature.kindName();
        platform::Queue::main().async([alive, kind] {
            if (auto center = alive.lock()) {
                SVX_LOG_DEFAULT(kLogCategory, "Invalid signature provided, Class: %@", kind);
                (*center)->notifyFailureWithError(kSVXRegistrationErrorGarbageSignature, nullptr);
            }
        });
        return;
    }
    setStatus(SVXSMSIdentificationStatusIdle, 12);
    platform::Queue::main().async([alive, number = *number, token = platform::VroStringFromBaseData(*bytes)] {
        auto center = alive.lock();
        if (!center)
            return;
        SVXOrvaleSMSRegistrationCenter& self = **center;
        for (const auto& registration : self.m_registrations) {
            registration->setAuthenticationCert(std::nullopt);
            registration->setMainID(number);
            registration->setAuthenticationToken(token);
            registration->setRegistrationCert(std::nullopt);
            registration->setUris(std::nullopt);
            SVX_LOG_DEFAULT(kLogCategory, "Identified registration: %@", registration->guid());
        }
        if (self.m_registrations.empty())
            SVX_LOG_DEFAULT(kLogCategory, "No registration info present, we must have been cancelled");
        self.notifySuccess(number, token);
    });
}

// --- results ---

void SVXOrvaleSMSRegistrationCenter::notifySuccess(const std::string& phoneNumber, const std::string& token) {
    if (m_registrations.empty()) {
        m_listeners.notify("center:succeededIdentification:phoneNumber:token:",
                           [&](SVXOrvaleSMSRegistrationCenterListener& listener) {
                               listener.centerSucceededIdentification(*this, nullptr, phoneNumber, token);
                           });
        return;
    }
    setStatus(SVXSMSIdentificationStatusIdle, 3);
    m_hasAcceptedSMSRequest = false;
    scheduleHeartbeat(0);
    // Records that listeners hand in while they are told join the new list.
    const RegistrationList taken = std::exchange(m_registrations, {});
    for (const auto& registration : taken) {
        if (registration->isDisabled()) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Not reflecting back succeeded identification, registration is disabled: %@",
                            registration->guid());
            continue;
        }
        if (registration->registrationStatus() < kSVXDRegistrationStatusAuthenticated)
            registration->setRegistrationStatus(kSVXDRegistrationStatusAuthenticated);
        m_listeners.notify("center:succeededIdentification:phoneNumber:token:",
                           [&](SVXOrvaleSMSRegistrationCenterListener& listener) {
                               listener.centerSucceededIdentification(*this, registration, phoneNumber,
                                                                      token);
                           });
    }
    logValidationFinished(kSVXRegistrationErrorNone);
}

void SVXOrvaleSMSRegistrationCenter::notifyFailureWithError(SVXRegistrationError error,
                                                            const Registration& registration) {
    // A record failed alone is withdrawn first; one still waiting is not this call's to fail.
    if (registration &&
        std::find(m_registrations.begin(), m_registrations.end(), registration) != m_registrations.end())
        return;
    setStatus(SVXSMSIdentificationStatusIdle, 2);
    m_hasAcceptedSMSRequest = false;
    scheduleHeartbeat(0);
    const RegistrationList failed =
        registration ? RegistrationList{registration} : std::exchange(m_registrations, {});
    for (const auto& each : failed) {
        each->setRegistrationStatus(kSVXDRegistrationStatusFailed);
        m_listeners.notify("center:failedIdentification:error:",
                           [&](SVXOrvaleSMSRegistrationCenterListener& listener) {
                               listener.centerFailedIdentification(*this, each, error);
                           });
    }
    logValidationFinished(error);
}

void SVXOrvaleSMSRegistrationCenter::notifyNeedsNewIdentification(const Registration& registration) {
    if (registration && registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Not reflecting back need for new identification, registration is disabled: %@",
                        registration->guid());
        return;
    }
    m_listeners.notify("centerNeedsNewIdentification:",
                       [&](SVXOrvaleSMSRegistrationCenterListener& listener) {
                           listener.centerNeedsNewIdentification(*this);
                       });
}

void SVXOrvaleSMSRegistrationCenter::logValidationFinished(SVXRegistrationError error) {
    const double sinceStart = m_phoneNumberValidationStartDate
                                  ? platform::Clock::monotonicNow() - *m_phoneNumberValidationStartDate
                                  : 0;
    SVX_LOG_DEBUG("Metrics", "Phone number validation finished: error %d after %f seconds, %u SMS",
                  static_cast<int>(error), sinceStart, static_cast<unsigned>(m_numberOfSMSSent));
    m_phoneNumberValidationStartDate.reset();
}

void SVXOrvaleSMSRegistrationCenter::postAlert(std::string_view title, std::string_view message,
                                               std::int64_t sound) {
    SVXPostRegistrationAlert(false, title, message, sound, &preferences(), &userNotifications(),
                             &deviceSupport());
}

// --- the carrier-charge warning ---

void SVXOrvaleSMSRegistrationCenter::showSMSWarning() {
    const auto text = [](const char* key, const char* comment) {
        return platform::localizedString(key, kLocalizationTable, comment);
    };
    std::string titleKey = "Quillo";
    std::string bodyKey = "Your carrier may charge for SMS messages used to activate Quillo.";
    if (!m_registrations.empty()) {
        const std::string& first = m_registrations.front()->serviceType();
        const std::string& last = m_registrations.back()->serviceType();
        if (first != last) {
            titleKey = "Vistro and Quillo";
            bodyKey = "Your carrier may charge for SMS messages used to activate Vistro and Quillo.";
        } else if (SVXIsVistroRegistrationServiceType(first)) {
            titleKey = "Vistro";
            bodyKey = "Your carrier may charge for SMS messages used to activate Vistro.";
        }
    }
    platform::UserNotice notice;
    notice.identifier = "Registration";
    notice.title = text(titleKey.c_str(), ("SMS Registration alert title: " + titleKey).c_str());
    notice.message = text(bodyKey.c_str(), ("SMS Registration alert body: " + bodyKey).c_str());
    notice.defaultButton = text("OK", "OK Button Title");
    notice.alternateButton = text("Cancel", "Cancel Button Title");
    std::weak_ptr<SVXOrvaleSMSRegistrationCenter*> alive = m_alive;
    userNotifications().post(notice, [alive](platform::UserNoticeResponse response) {
        if (auto center = alive.lock())
            (*center)->userNotificationDidFinish(response);
    });
}

void SVXOrvaleSMSRegistrationCenter::userNotificationDidFinish(platform::UserNoticeResponse response) {
    m_isSMSWarningUp = false;
    if (response == platform::UserNoticeResponse::Default) {
        SVX_LOG_DEFAULT(kLogCategory, "User notification allowed Phone Number Validation delivery, sending");
        m_hasAcceptedSMSRequest = true;
        tryToSendSMSIdentification();
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "User notification denied Phone Number Validation delivery, not sending");
    m_hasAcceptedSMSRequest = false;
    notifyFailureWithError(kSVXRegistrationErrorDeniedByUser, nullptr);
}

// --- the phone-number check ---

void SVXOrvaleSMSRegistrationCenter::checkRegistrationStatus() {
    if (!deviceCanRegisterPresently()) {
        SVX_LOG_DEFAULT(kLogCategory, "****** Device isn't in a state that can register right now, bailing");
        return;
    }
    if (m_balliskDead) {
        SVX_LOG_DEFAULT(kLogCategory, "****** Ballisk is dead, bailing");
        return;
    }
    if (!isSetup()) {
        SVX_LOG_DEFAULT(kLogCategory, "****** Device is not configured yet, bailing");
        return;
    }
    if (m_collaborators.requiresVelkorMigration && m_collaborators.requiresVelkorMigration()) {
        SVX_LOG_DEFAULT(kLogCategory, "****** Under first lock and velkor upgrade pending, bailing");
        return;
    }
    m_needsToCheckPhoneNumberState = false;
    if (m_status == SVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery ||
        m_status == SVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "****** We're not idle, so we're currently mid Phone Number Validation "
                        "round trip, we'll just ignore this");
        return;
    }

    const auto lastPhoneNumberRecord = [](const std::optional<RegistrationList>& list) -> Registration {
        if (!list)
            return nullptr;
        for (auto it = list->rbegin(); it != list->rend(); ++it)
            if (*it && (*it)->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber)
                return *it;
        return nullptr;
    };
    Registration registration;
    if (m_collaborators.trackedRegistrations)
        registration = lastPhoneNumberRecord(m_collaborators.trackedRegistrations());
    if (!registration && m_collaborators.activeRegistrations)
        registration = lastPhoneNumberRecord(m_collaborators.activeRegistrations());
    if (!registration) {
        SVX_LOG_DEFAULT(kLogCategory, "** Found no tracked Phone Number registration");
        return;
    }

    const std::optional<std::string> oldNumber = registration->phoneNumber();
    std::optional<std::string> newNumber;
    const platform::Value::Dict state = entitlements().registrationState();
    if (auto entry = state.find(platform::VroDqtRegistrationStatusPhoneNumberKey); entry != state.end())
        if (const std::string* text = entry->second.asString())
            newNumber = text->starts_with('+') ? removingPlus(*text) : *text;

    bool needed = false;
    if (!oldNumber || oldNumber->empty() || !newNumber || newNumber->empty()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "** Will re-register via SMS, we had no old phone number, or no new number");
        needed = true;
    } else {
        std::string oldPlain = plainPhoneID(*oldNumber);
        if (oldPlain.starts_with('+'))
            oldPlain = removingPlus(oldPlain);
        const std::string newPlain = plainPhoneID(*newNumber);
        bool equivalent = idsEquivalent(newPlain, oldPlain);
        SVX_LOG_DEFAULT(kLogCategory, "** Equivalent: %@    (%@ compared to %@)",
                        std::string(yesNo(equivalent)), newPlain, oldPlain);
        if (!equivalent) {
            equivalent = idsEquivalent(oldPlain, newPlain);
            SVX_LOG_DEFAULT(kLogCategory, "** Equivalent 2: %@    (%@ compared to %@)",
                            std::string(yesNo(equivalent)), oldPlain, newPlain);
        }
        if (!equivalent) {
            equivalent = oldPlain.find(newPlain) != std::string::npos;
            SVX_LOG_DEFAULT(kLogCategory, "** Equivalent 3: %@    (%@ contains %@)",
                            std::string(yesNo(equivalent)), oldPlain, newPlain);
        }
        if (!equivalent) {
            equivalent = newPlain.find(oldPlain) != std::string::npos;
            SVX_LOG_DEFAULT(kLogCategory, "** Equivalent 4: %@    (%@ contains %@)",
                            std::string(yesNo(equivalent)), newPlain, oldPlain);
        }
        needed = !equivalent;
    }

    if (needed) {
        SVX_LOG_ERROR(kLogCategory, "** Dispatching request to re-register via SMS");
        notifyNeedsNewIdentification(registration);
        if (m_collaborators.checkHeartbeat)
            m_collaborators.checkHeartbeat();
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "** NOT dispatching request to re-register via SMS");
    if (const char* blocker = presentBlocker())
        return waitFor(blocker);
    scheduleHeartbeat(kLongHeartbeatSeconds);
    if (m_collaborators.checkHeartbeat)
        m_collaborators.checkHeartbeat();
}

}  // namespace svx
