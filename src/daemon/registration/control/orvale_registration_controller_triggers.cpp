// The controller's view of the device: whether the device, its SIM and a record's service allow
// registration, and how the tracked records follow the device when its SIM, radio technology,
// telephony status or name change, or when it is first unlocked.
#include "daemon/registration/control/orvale_registration_controller.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/dunmara.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/system_configuration_preferences.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";
constexpr const char* kPreferencesName = "com.orvale.SVXOrvaleRegistrationController";

using RegistrationList = SVXOrvaleRegistrationController::RegistrationList;

// The integer a stored number stands for; anything else (or nothing) counts as 0.
std::int64_t integerValue(const std::optional<platform::Value>& value) {
    if (!value)
        return 0;
    if (auto i = value->asInt())
        return *i;
    if (auto b = value->asBool())
        return *b ? 1 : 0;
    if (auto r = value->asReal(); r && std::isfinite(*r) && std::fabs(*r) < 9.2e18)
        return static_cast<std::int64_t>(*r);
    return 0;
}

bool isPhoneNumber(const SVXOrvaleRegistration& registration) {
    return registration.registrationType() == kSVXOrvaleRegistrationTypePhoneNumber;
}

std::size_t countOf(const std::optional<RegistrationList>& list) {
    return list ? list->size() : 0;
}

// Forwards the first unlock to the controller, which is not itself shared.
class FirstUnlockListener final : public platform::SystemMonitorListener {
  public:
    explicit FirstUnlockListener(SVXOrvaleRegistrationController& controller) : m_controller(controller) {}
    void systemDidLeaveFirstDataProtectionLock() override {
        m_controller.systemDidLeaveFirstDataProtectionLock();
    }

  private:
    SVXOrvaleRegistrationController& m_controller;
};
}  // namespace

platform::EntitlementSupport& SVXOrvaleRegistrationController::entitlements() const {
    return m_collaborators.entitlementSupport ? *m_collaborators.entitlementSupport
                                              : platform::EntitlementSupport::shared();
}

platform::NetworkSupport& SVXOrvaleRegistrationController::networkSupport() const {
    return m_collaborators.networkSupport ? *m_collaborators.networkSupport
                                          : platform::NetworkSupport::shared();
}

platform::MobileNetworkManager& SVXOrvaleRegistrationController::mobileNetwork() const {
    return m_collaborators.mobileNetworkManager ? *m_collaborators.mobileNetworkManager
                                                : platform::MobileNetworkManager::shared();
}

platform::SystemMonitor& SVXOrvaleRegistrationController::systemMonitor() const {
    return m_collaborators.systemMonitor ? *m_collaborators.systemMonitor : platform::SystemMonitor::shared();
}

// --- capability checks ---

bool SVXOrvaleRegistrationController::validSIMStateForRegistration(platform::DeviceSupport& device,
                                                                   platform::EntitlementSupport& entitlements,
                                                                   platform::MobileNetworkManager& network) {
    if (!device.supportsSMSIdentification())
        return true;
    const platform::Value::Dict state = entitlements.registrationState();
    const auto entry = state.find(platform::VroDqtRegistrationStatusCanRegisterKey);
    if (integerValue(entry == state.end() ? std::nullopt : std::optional(entry->second)) == 0) {
        SVX_LOG_DEFAULT(kLogCategory, " SIM State says cannot register, registration State: %@",
                        platform::Value(state));
        return false;
    }
    if (device.SIMInserted() || !network.requiresSIMInserted())
        return true;
    SVX_LOG_DEFAULT(kLogCategory, " SIM is not inserted, cannot register");
    return false;
}

bool SVXOrvaleRegistrationController::systemSupportsService(std::string_view serviceType, std::int64_t type,
                                                            platform::DeviceSupport& device) {
    switch (type) {
        case kSVXOrvaleRegistrationTypePhoneNumber:
            if (!device.supportsSMSIdentification()) {
                SVX_LOG_DEFAULT(kLogCategory, "System does not support SMS identification");
                return false;
            }
            break;
        case kSVXOrvaleRegistrationTypeVqdID:
            if (!device.supportsOrvaleIDIdentification()) {
                SVX_LOG_DEFAULT(kLogCategory, "System does not support Orvale ID identification");
                return false;
            }
            break;
        default:
            SVX_LOG_ERROR(kLogCategory, "We don't support this unknown registration type (%d)",
                          static_cast<int>(type));
            return false;
    }
    // Accounts name their service by its identifier: the family is that of the registration
    // service type it stands for. The first family that claims it decides.
    const std::string service = SVXRegistrationServiceTypeForString(serviceType);
    if (SVXIsVistroRegistrationServiceType(service)) {
        if (!device.vistroSupported()) {
            SVX_LOG_DEFAULT(kLogCategory, "System does not support Vistro");
            return false;
        }
    } else if (SVXIsCallingRegistrationServiceType(service)) {
        if (!device.callingSupported()) {
            SVX_LOG_DEFAULT(kLogCategory, "System does not support Calling");
            return false;
        }
    } else if (SVXIsQuilloRegistrationServiceType(service)) {
        if (!device.quilloSupported()) {
            SVX_LOG_DEFAULT(kLogCategory, "System does not support Quillo");
            return false;
        }
    } else if (SVXIsZelkinRegistrationServiceType(service)) {
        if (!device.sorvexSupported()) {
            SVX_LOG_DEFAULT(kLogCategory, "System does not support identity services");
            return false;
        }
    } else {
        SVX_LOG_ERROR(kLogCategory, "We don't support this unknown registration service type (%@)",
                      std::string(serviceType));
        return false;
    }
    return true;
}

bool SVXOrvaleRegistrationController::systemSupportsRegistrationInfo(
    const SVXOrvaleRegistration& registration, platform::DeviceSupport& device) {
    if (systemSupportsService(registration.serviceType(), registration.registrationType(), device))
        return true;
    SVX_LOG_DEFAULT(kLogCategory, "We can't register this: %@", registration);
    return false;
}

bool SVXOrvaleRegistrationController::registrationSupportedForRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& /*registration*/) {
    const bool supported = device().registrationSupported();
    SVX_LOG_DEFAULT(kLogCategory, "Returning device support registration supported: %@",
                    std::string(supported ? "YES" : "NO"));
    return supported;
}

bool SVXOrvaleRegistrationController::validSIMStateForCalls(const SVXOrvaleRegistration& registration,
                                                            bool promptForUnlock) {
    // Only a phone number on a telephony device depends on its SIM.
    if (!isPhoneNumber(registration) || !device().isTelephonyDevice())
        return true;
    if (networkSupport().allowAnyNetwork() || mobileNetwork().isAirplaneModeEnabled())
        return true;
    const bool locked = mobileNetwork().isSIMLocked();
    if (locked && promptForUnlock)
        mobileNetwork().showSIMUnlock();
    return mobileNetwork().inValidSIMState() && !locked;
}

bool SVXOrvaleRegistrationController::validRegistrationStateToAcceptCallsForRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    if (!registrationSupportedForRegistration(registration)) {
        SVX_LOG_DEFAULT(kLogCategory, "Registration is not supported, we cannot accept calls");
        return false;
    }
    if (!systemMonitor().isSetup()) {
        SVX_LOG_DEFAULT(kLogCategory, "We're not restored from backup yet, we cannot accept calls");
        return false;
    }
    if (registration && !validSIMStateForCalls(*registration, false)) {
        SVX_LOG_DEFAULT(kLogCategory, "Not a valid sim state, we cannot accept calls");
        return false;
    }
    return true;
}

bool SVXOrvaleRegistrationController::validRegistrationStateToMakeCallsForRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    if (!systemMonitor().isSetup()) {
        SVX_LOG_DEFAULT(kLogCategory, "We're not restored from backup yet, we cannot make calls");
        return false;
    }
    if (!registrationSupportedForRegistration(registration)) {
        SVX_LOG_DEFAULT(kLogCategory, "Registration is not supported, we cannot make calls");
        return false;
    }
    if (registration && !validSIMStateForCalls(*registration, true)) {
        SVX_LOG_DEFAULT(kLogCategory, "Not a valid sim state, we cannot make calls");
        return false;
    }
    return true;
}

// --- system triggers ---

void SVXOrvaleRegistrationController::startObservingSystem() {
    platform::NotificationCenter& center = m_collaborators.notificationCenter
                                               ? *m_collaborators.notificationCenter
                                               : platform::NotificationCenter::defaultCenter();
    const auto observe = [&](const char* name, void (SVXOrvaleRegistrationController::*handler)()) {
        m_noticeTokens.push_back(center.addObserver(
            name, nullptr, nullptr,
            [this, handler](const platform::NotificationCenter::Notification&) { (this->*handler)(); }));
    };
    observe(platform::VroDqtRegistrationStatusChangedNotification,
            &SVXOrvaleRegistrationController::registrationStatusChanged);
    observe(platform::VistroDeviceTechnologyChangedNotification,
            &SVXOrvaleRegistrationController::technologyChanged);
    observe(platform::VistroDeviceSIMInsertedNotification, &SVXOrvaleRegistrationController::SIMInserted);
    observe(platform::VistroDeviceSIMRemovedNotification, &SVXOrvaleRegistrationController::SIMRemoved);
    m_systemListener = std::make_shared<FirstUnlockListener>(*this);
    systemMonitor().addListener(m_systemListener);
}

void SVXOrvaleRegistrationController::stopObservingSystem() {
    platform::NotificationCenter& center = m_collaborators.notificationCenter
                                               ? *m_collaborators.notificationCenter
                                               : platform::NotificationCenter::defaultCenter();
    for (const auto& token : m_noticeTokens)
        center.removeObserver(token);
    m_noticeTokens.clear();
    if (m_systemListener)
        systemMonitor().removeListener(m_systemListener.get());
    m_systemListener.reset();
}

void SVXOrvaleRegistrationController::registrationStatusChanged() {
    SVX_LOG_DEFAULT(kLogCategory, "Registration Status change, seeing if we need to re-register");
    checkTechChange();
}

void SVXOrvaleRegistrationController::technologyChanged() {
    SVX_LOG_DEFAULT(kLogCategory, "Technology change, seeing if we need to re-register");
    checkTechChange();
}

void SVXOrvaleRegistrationController::checkTechChange() {
    if (!validSIMStateForRegistration(device(), entitlements(), mobileNetwork())) {
        SVX_LOG_DEFAULT(kLogCategory, "SIM Is not ready for registration, ignoring this.");
        return;
    }
    if (!entitlements().vistroNonWiFiEntitled()) {
        SVX_LOG_DEFAULT(kLogCategory, "  => Device is not entitled for this, ignoring tech change");
        return;
    }
    const std::int64_t deviceIsCDMA = device().isC2KEquipment() ? 1 : 0;
    SVX_LOG_DEFAULT(kLogCategory, "  => Is CDMA: %@", std::string(deviceIsCDMA ? "YES" : "NO"));
    if (!m_tracked) {
        SVX_LOG_DEFAULT(kLogCategory, "  => No registrations active");
        return;
    }
    const RegistrationList tracked = *m_tracked;  // a send may change the list
    SVX_LOG_DEFAULT(kLogCategory, "  => Tracking %d registration(s)", static_cast<int>(tracked.size()));
    for (const auto& each : tracked) {
        if (!isPhoneNumber(*each))
            continue;
        if (integerValue(each->isCDMA()) != deviceIsCDMA) {
            SVX_LOG_DEFAULT(kLogCategory, "  => Re-HTTP registering registration: %@", each);
            if (m_collaborators.sendRegistration)
                m_collaborators.sendRegistration(each);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "  => Registration matches, not re-registering: %@", each);
        }
    }
}

void SVXOrvaleRegistrationController::SIMInserted() {
    SVX_LOG_DEFAULT(kLogCategory, "SIM Inserted. Checking to see if we need to re-register due to SIM swap.");
    if (!m_tracked) {
        SVX_LOG_DEFAULT(kLogCategory, "  => No registrations active");
        return;
    }
    const RegistrationList tracked = *m_tracked;
    SVX_LOG_DEFAULT(kLogCategory, "  => Tracking %d registration(s)", static_cast<int>(tracked.size()));
    for (const auto& each : tracked) {
        if (!isPhoneNumber(*each))
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "  => Re-sending HTTP registration for SMS registration: %@", each);
        if (m_collaborators.sendRegistration)
            m_collaborators.sendRegistration(each);
    }
}

void SVXOrvaleRegistrationController::SIMRemoved() {
    SVX_LOG_DEFAULT(kLogCategory,
                    "SIM Removed. Checking to see if we need to re-register due to SIM removal.");
    if (!m_tracked) {
        SVX_LOG_DEFAULT(kLogCategory, "  => No registrations active");
        return;
    }
    // The records stay tracked: the center's answer comes back through the registration flow.
    const RegistrationList tracked = *m_tracked;
    SVX_LOG_DEFAULT(kLogCategory, "  => Tracking %d registration(s)", static_cast<int>(tracked.size()));
    for (const auto& each : tracked) {
        if (!isPhoneNumber(*each))
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "  => Sending HTTP *deregistration* for SMS registration: %@", each);
        if (m_collaborators.sendDeregistration)
            m_collaborators.sendDeregistration(each);
    }
}

void SVXOrvaleRegistrationController::pentavelPrefsChanged() {
    const std::string current = device().deviceName();
    if (current != m_deviceName) {
        SVX_LOG_DEFAULT(kLogCategory, "Device name changed from %@ to %@", m_deviceName, current);
        m_deviceName = current;
    }
    if (!m_tracked)
        return;
    const RegistrationList tracked = *m_tracked;  // registerInfo may change the list
    for (const auto& each : tracked) {
        if (each->deviceName() == current)
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "Device name was updated from %@ to %@  (Registration: %@)",
                        each->deviceName().value_or("(none)"), current, each);
        // Until the first unlock the record's secrets are sealed: it registers once they are not.
        if (systemMonitor().isUnderFirstDataProtectionLock()) {
            SVX_LOG_DEFAULT(kLogCategory, "  => Deferring registration for device name change, we're locked");
            if (!m_deferred)
                m_deferred.emplace();
            if (std::ranges::none_of(*m_deferred,
                                     [&](const auto& other) { return other->isEqual(each.get()); }))
                m_deferred->push_back(each);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "  => Sending registration for device name change");
            registerInfo(each);
        }
    }
}

void SVXOrvaleRegistrationController::systemDidLeaveFirstDataProtectionLock() {
    SVX_LOG_DEFAULT(kLogCategory, "First unlock, checking deferred registrations: %d",
                    static_cast<int>(countOf(m_deferred)));
    // A snapshot: the walk must not see the set change under it.
    const std::optional<RegistrationList> deferred = std::move(m_deferred);
    m_deferred.reset();
    if (!deferred)
        return;
    for (const auto& each : *deferred) {
        SVX_LOG_DEFAULT(kLogCategory, "  => Sending deferred registration: %@", each);
        registerInfo(each);
    }
}

void SVXOrvaleRegistrationController::watchDeviceNameOnce() {
    // The handle lives as long as the process; failing to make it costs only the name's tracking.
    static std::unique_ptr<platform::SystemConfigurationPreferences>* handle = [] {
        auto* slot = new std::unique_ptr<platform::SystemConfigurationPreferences>();
        auto created = platform::SystemConfigurationPreferences::create(kPreferencesName);
        if (!created) {
            SVX_LOG_ERROR(kLogCategory, "%s: Unable to create preferences handle: %s", "watchDeviceNameOnce",
                          created.error().localizedDescription());
            return slot;
        }
        *slot = std::move(created.value());
        (*slot)->setCallback(
            [](platform::SystemConfigurationPreferences& preferences, std::uint32_t notification) {
                if (!(notification & platform::SystemConfigurationPreferences::kNotificationApply))
                    return;
                preferences.synchronize();
                SVXOrvaleRegistrationController::sharedInstance().pentavelPrefsChanged();
            });
        (*slot)->setDispatchQueue(platform::Queue::main());
        return slot;
    }();
    (void)handle;
}

}  // namespace svx
