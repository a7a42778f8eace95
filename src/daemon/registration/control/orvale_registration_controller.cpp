#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_heartbeat_center.h"
#include "daemon/registration/control/orvale_id_registration_center.h"

#include <algorithm>
#include <cctype>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/orvale_sms_registration_center.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/brimmond.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";

using RegistrationList = SVXOrvaleRegistrationController::RegistrationList;

SVXOrvaleSVXRegistrationCenterRequests*& sharedSVXCenter() {
    static SVXOrvaleSVXRegistrationCenterRequests* center = nullptr;
    return center;
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool contains(const std::optional<RegistrationList>& list, const SVXOrvaleRegistration& registration) {
    return list && std::ranges::any_of(*list, [&](const auto& each) { return each->isEqual(&registration); });
}

// Adds by equality: every equal record makes way for the given object, which goes to the end.
// Whether none was there before.
bool addReplacingEqual(std::optional<RegistrationList>& list,
                       const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    const bool isNew = !contains(list, *registration);
    if (isNew)
        SVX_LOG_DEFAULT(kLogCategory, "  => Adding registration: %@", registration);
    if (!list)
        list.emplace();
    std::erase_if(*list, [&](const auto& each) { return each->isEqual(registration.get()); });
    list->push_back(registration);
    return isNew;
}

// A list that loses its last record is dropped, so that readers see none rather than empty.
void dropIfEmpty(std::optional<RegistrationList>& list) {
    if (list && list->empty())
        list.reset();
}

std::optional<RegistrationList> filtered(const std::optional<RegistrationList>& list,
                                         const std::function<bool(const SVXOrvaleRegistration&)>& keep) {
    if (!list)
        return std::nullopt;
    RegistrationList out;
    for (const auto& each : *list)
        if (keep(*each))
            out.push_back(each);
    return out;
}

// An account record that carries only the placeholder alias is registered for its own sake and
// offers no service to anyone.
bool onlyPlaceholderAlias(const SVXOrvaleRegistration& registration) {
    if (registration.registrationType() != kSVXOrvaleRegistrationTypeVqdID)
        return false;
    const auto& uris = registration.uris();
    return uris.size() == 1 && lowercased(uris.front()) == lowercased(kSVXServiceDefaultsSentinelAlias);
}
}  // namespace

SVXOrvaleRegistrationController::Collaborators SVXOrvaleRegistrationController::sharedCollaborators() {
    Collaborators c;
    c.brimmond = &platform::Brimmond::shared();
    c.deviceSupport = &platform::DeviceSupport::shared();
    c.updateHeartbeat = [] { SVXOrvaleHeartbeatCenter::sharedInstance().updateHeartbeat(); };
    c.resetSMSCounter = [] { SVXOrvaleSMSRegistrationCenter::sharedInstance().resetSMSCounter(); };
    c.smsCenter = &SVXOrvaleSMSRegistrationCenter::sharedInstance();
    c.idCenter = &SVXOrvaleIDRegistrationCenter::sharedInstance();
    c.svxCenter = sharedSVXCenter();
    c.entitlementSupport = &platform::EntitlementSupport::shared();
    c.networkSupport = &platform::NetworkSupport::shared();
    c.mobileNetworkManager = &platform::MobileNetworkManager::shared();
    c.systemMonitor = &platform::SystemMonitor::shared();
    c.notificationCenter = &platform::NotificationCenter::defaultCenter();
    // The triggers take the same road to the SVX center as the flow, looked up at each call.
    c.sendRegistration = [](const std::shared_ptr<SVXOrvaleRegistration>& registration) {
        if (SVXOrvaleSVXRegistrationCenterRequests* center = sharedSVXCenter())
            (void)center->sendRegistration(registration);
    };
    c.sendDeregistration = [](const std::shared_ptr<SVXOrvaleRegistration>& registration) {
        if (SVXOrvaleSVXRegistrationCenterRequests* center = sharedSVXCenter())
            (void)center->sendDeregistration(registration);
    };
    c.watchDeviceName = [] { watchDeviceNameOnce(); };
    return c;
}

void SVXOrvaleRegistrationController::setSharedSVXCenter(SVXOrvaleSVXRegistrationCenterRequests* center) {
    sharedSVXCenter() = center;
}

SVXOrvaleRegistrationController& SVXOrvaleRegistrationController::sharedInstance() {
    static SVXOrvaleRegistrationController* instance = [] {
        // The keys the registration needs start loading before the first controller exists.
        SVXOrvaleRegistrationKeyManager::setupKeys();
        return new SVXOrvaleRegistrationController(sharedCollaborators());
    }();
    return *instance;
}

SVXOrvaleRegistrationController::SVXOrvaleRegistrationController(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {
    m_deviceName = device().deviceName();
    SVX_LOG_DEFAULT(kLogCategory, "Registration controller starting up (%@)",
                    device().deviceInformationString());
    if (m_collaborators.watchDeviceName)
        m_collaborators.watchDeviceName();
    startObservingSystem();
    // Only the daemon publishes availability; the order of registering is the designed one.
    if (platform::Brimmond* brimmond = m_collaborators.brimmond) {
        const auto tokenFor = [brimmond](const char* name) -> std::optional<int> {
            auto token = brimmond->registerCheck(name);
            return token ? std::optional<int>(*token) : std::nullopt;
        };
        m_screenSharingToken = tokenFor(kScreenSharingChangedNotification);
        m_quilloToken = tokenFor(kQuilloChangedNotification);
        m_vistroToken = tokenFor(kVistroChangedNotification);
        m_callingToken = tokenFor(kCallingChangedNotification);
        updateNotifyState();
    }
    listenToCenters();
}

// The tokens are kept for the process's life, as the notifications' states must outlive us.
SVXOrvaleRegistrationController::~SVXOrvaleRegistrationController() {
    stopListeningToCenters();
    stopObservingSystem();
}

platform::DeviceSupport& SVXOrvaleRegistrationController::device() const {
    return m_collaborators.deviceSupport ? *m_collaborators.deviceSupport : platform::DeviceSupport::shared();
}

// --- listeners ---

void SVXOrvaleRegistrationController::addListener(
    const std::shared_ptr<SVXOrvaleRegistrationControllerListener>& listener) {
    m_listeners.add(listener);
}

void SVXOrvaleRegistrationController::removeListener(
    const SVXOrvaleRegistrationControllerListener* listener) {
    m_listeners.remove(listener);
}

// --- record lists ---

void SVXOrvaleRegistrationController::startTrackingRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "Adding registration to list of tracked registrations: %@", registration);
    if (!registration)
        return;
    if (!contains(m_tracked, *registration)) {
        SVX_LOG_DEFAULT(kLogCategory, "  => Adding registration: %@", registration);
        if (m_collaborators.updateHeartbeat)
            m_collaborators.updateHeartbeat();
    }
    if (!m_tracked)
        m_tracked.emplace();
    std::erase_if(*m_tracked, [&](const auto& each) { return each->isEqual(registration.get()); });
    m_tracked->push_back(registration);
    updateNotifyState();
}

void SVXOrvaleRegistrationController::stopTrackingRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    if (!registration || !contains(m_tracked, *registration))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Removing registration from list of tracked registrations: %@",
                    registration);
    std::erase_if(*m_tracked, [&](const auto& each) { return each->isEqual(registration.get()); });
    dropIfEmpty(m_tracked);
    updateNotifyState();
    if (m_collaborators.updateHeartbeat)
        m_collaborators.updateHeartbeat();
}

void SVXOrvaleRegistrationController::addAuthenticatedRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "Adding registration to list of authenticated registrations: %@",
                    registration);
    if (registration)
        addReplacingEqual(m_authenticated, registration);
}

namespace {
// Removes by identity: an equal record that is another object stays.
bool removeIdentical(std::optional<RegistrationList>& list,
                     const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    if (!registration || !list || std::ranges::find(*list, registration) == list->end())
        return false;
    std::erase(*list, registration);
    dropIfEmpty(list);
    return true;
}
}  // namespace

void SVXOrvaleRegistrationController::removeAuthenticatedRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    if (m_authenticated && registration &&
        std::ranges::find(*m_authenticated, registration) != m_authenticated->end())
        SVX_LOG_DEFAULT(kLogCategory, "Removing registration from list of authenticated registrations: %@",
                        registration);
    removeIdentical(m_authenticated, registration);
}

void SVXOrvaleRegistrationController::startTrackingActiveRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    SVX_LOG_DEFAULT(kLogCategory, "Adding registration to list of active registrations: %@", registration);
    if (registration)
        addReplacingEqual(m_active, registration);
}

void SVXOrvaleRegistrationController::stopTrackingActiveRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    if (m_active && registration && std::ranges::find(*m_active, registration) != m_active->end())
        SVX_LOG_DEFAULT(kLogCategory, "Removing registration from list of active registrations: %@",
                        registration);
    removeIdentical(m_active, registration);
}

std::optional<RegistrationList> SVXOrvaleRegistrationController::activeRegistrationsMatchingUserID(
    std::string_view userID) const {
    const std::string wanted = lowercased(userID);
    return filtered(m_active, [&](const SVXOrvaleRegistration& each) {
        return each.mainID() && lowercased(*each.mainID()) == wanted;
    });
}

std::optional<RegistrationList> SVXOrvaleRegistrationController::activeRegistrationsOfType(
    std::int64_t registrationType) const {
    return filtered(m_active, [&](const SVXOrvaleRegistration& each) {
        return each.registrationType() == registrationType;
    });
}

std::optional<RegistrationList> SVXOrvaleRegistrationController::activeRegistrationsToRegister() const {
    return filtered(m_active, [](const SVXOrvaleRegistration& each) { return each.canSendRegistration(); });
}

// --- the registration flow ---

void SVXOrvaleRegistrationController::notifyNeedsNewRegistration() {
    m_listeners.notify("registrationControllerNeedsNewRegistration:", [this](auto& listener) {
        listener.registrationControllerNeedsNewRegistration(*this);
    });
}

void SVXOrvaleRegistrationController::notifyRegistrationUpdated(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring registration updated, registration is disabled: %@",
                        registration);
        return;
    }
    m_listeners.notify("registrationController:registrationUpdated:", [&](auto& listener) {
        listener.registrationControllerRegistrationUpdated(*this, registration);
    });
}

void SVXOrvaleRegistrationController::notifyRegistrationStarting(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring registration starting, registration is disabled: %@",
                        registration);
        return;
    }
    m_listeners.notify("registrationController:registrationWillStart:", [&](auto& listener) {
        listener.registrationControllerRegistrationWillStart(*this, registration);
    });
}

void SVXOrvaleRegistrationController::notifyRegistrationFailure(
    const std::shared_ptr<SVXOrvaleRegistration>& registration, SVXRegistrationError error,
    const std::optional<platform::Value::Dict>& info) {
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring registration failure, registration is disabled: %@",
                        registration);
        return;
    }
    registration->setRegistrationStatus(kSVXDRegistrationStatusFailed);
    // A failed account registration must not come back from the store at the next start; a
    // phone number keeps its entry, whose signature is still good.
    if (registration->registrationType() == kSVXOrvaleRegistrationTypeVqdID) {
        SVX_LOG_DEFAULT(kLogCategory, "Removing registration info from velkor");
        registration->removeFromVelkor();
    }
    m_listeners.notify("registrationController:registrationFailed:error:info:", [&](auto& listener) {
        listener.registrationControllerRegistrationFailed(*this, registration, error, info);
    });
}

void SVXOrvaleRegistrationController::notifyRegistrationSuccess(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    if (registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring registration success, registration is disabled: %@",
                        registration);
        return;
    }
    m_listeners.notify("registrationController:registrationSucceeded:", [&](auto& listener) {
        listener.registrationControllerRegistrationSucceeded(*this, registration);
    });
    if (registration->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber &&
        m_collaborators.resetSMSCounter)
        m_collaborators.resetSMSCounter();
}

void SVXOrvaleRegistrationController::notifyAllRegistrationsSucceeded(const RegistrationList& registrations) {
    RegistrationList succeeded = registrations;
    for (const auto& each : registrations) {
        if (!each->isDisabled())
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring succeeded registration, registration is disabled: %@", each);
        std::erase_if(succeeded, [&](const auto& other) { return other->isEqual(each.get()); });
    }
    m_listeners.notify("registrationController:allRegistrationsSucceeded:", [&](auto& listener) {
        listener.registrationControllerAllRegistrationsSucceeded(*this, succeeded);
    });
}

void SVXOrvaleRegistrationController::notifyDeregistrationStarting(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    m_listeners.notify("registrationController:deregistrationWillStart:", [&](auto& listener) {
        listener.registrationControllerDeregistrationWillStart(*this, registration);
    });
}

// --- availability ---

void SVXOrvaleRegistrationController::updateNotifyState() {
    platform::Brimmond* brimmond = m_collaborators.brimmond;
    if (!brimmond)
        return;
    bool quillo = false, screenSharing = false, vistro = false, calling = false;
    platform::Value::Array serviceTypes;
    if (m_tracked)
        for (const auto& each : *m_tracked)
            serviceTypes.emplace_back(each->serviceType());
    SVX_LOG_DEFAULT(kLogCategory,
                    "ServiceAvailability - Updating notify state using tracked registrations %@",
                    platform::Value(serviceTypes));
    if (m_tracked) {
        for (const auto& each : *m_tracked) {
            if (onlyPlaceholderAlias(*each))
                continue;
            const std::string& type = each->serviceType();
            quillo = quillo || SVXIsQuilloRegistrationServiceType(type);
            screenSharing = screenSharing || SVXIsScreenSharingRegistrationServiceType(type);
            vistro = vistro || SVXIsVistroRegistrationServiceType(type);
            calling = calling || SVXIsCallingRegistrationServiceType(type);
        }
    }
    const auto state = [](bool available) { return std::string(available ? "available" : "unavailable"); };
    SVX_LOG_DEFAULT(kLogCategory, "ServiceAvailability - Notifying that Quillo became %@", state(quillo));
    SVX_LOG_DEFAULT(kLogCategory, "ServiceAvailability - Notifying that Screen sharing became %@",
                    state(screenSharing));
    SVX_LOG_DEFAULT(kLogCategory, "ServiceAvailability - Notifying that Vistro became %@", state(vistro));
    SVX_LOG_DEFAULT(kLogCategory, "ServiceAvailability - Notifying that Calling became %@", state(calling));
    // One batch: each name's state and post are one write, all under one lock. The platform's
    // failures are not ours to act on: observers read whatever state is there.
    const platform::Brimmond::Publication publications[] = {
        {m_quilloToken, quillo ? 1u : 0u, kQuilloChangedNotification},
        {m_screenSharingToken, screenSharing ? 1u : 0u, kScreenSharingChangedNotification},
        {m_vistroToken, vistro ? 1u : 0u, kVistroChangedNotification},
        {m_callingToken, calling ? 1u : 0u, kCallingChangedNotification},
    };
    (void)brimmond->publish(publications);
}

}  // namespace svx
