// The registration controller: drives the device's registration records. It keeps three lists of
// records (tracked: whose service availability it publishes; authenticated: kept for the account
// side; active: being registered and kept registered), tells its listeners how registrations go,
// and publishes which services are available as four named system notifications.
//
// Main queue only, no lock: the listener walk takes a snapshot, so a listener may add or remove
// listeners while it is told.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/registration/control/orvale_id_registration_center_listener.h"
#include "daemon/registration/control/orvale_registration_controller_listener.h"
#include "daemon/registration/control/orvale_sms_registration_center_listener.h"
#include "daemon/registration/control/orvale_svx_registration_center_requests.h"
#include "daemon/registration/control/registration_error.h"
#include "daemon/registration/control/registration_listener_list.h"
#include "platform/aggregate_fields.h"
#include "platform/device_support.h"
#include "platform/entitlement_support.h"
#include "platform/mobile_network_manager.h"
#include "platform/network_support.h"
#include "platform/notification_center.h"
#include "platform/system_monitor.h"
#include "platform/value.h"

namespace svx {

namespace platform {
class Brimmond;
}
class SVXOrvaleIDRegistrationCenter;
class SVXOrvaleSMSRegistrationCenter;

// The availability notifications (state 1 available, 0 not), set and posted on every update.
inline constexpr const char* kQuilloChangedNotification = "kQuilloChangedNotification";
inline constexpr const char* kScreenSharingChangedNotification = "kScreenSharingChangedNotification";
inline constexpr const char* kVistroChangedNotification = "kVistroChangedNotification";
inline constexpr const char* kCallingChangedNotification = "kCallingChangedNotification";

// It listens to the three centers it drives (SMS, profile, SVX) and goes on from their answers.
class SVXOrvaleRegistrationController : public SVXOrvaleSMSRegistrationCenterListener,
                                        public SVXOrvaleIDRegistrationCenterListener,
                                        public SVXOrvaleSVXRegistrationCenterListener {
  public:
    using RegistrationList = std::vector<std::shared_ptr<SVXOrvaleRegistration>>;

    struct Collaborators {
        // Where service availability is published. None outside the daemon: nothing is published.
        platform::Brimmond* brimmond = nullptr;
        // The device's name and information string; none: the process's.
        platform::DeviceSupport* deviceSupport = nullptr;
        // Has the registration heartbeat look at the tracked records again. Empty: nothing.
        std::function<void()> updateHeartbeat;
        // Resets the SMS center's count of sent identifications. Empty: nothing.
        std::function<void()> resetSMSCounter;
        // --- capability checks and system triggers ---
        // The carrier's, the network policy's and the radios' facts; none: the process's.
        platform::EntitlementSupport* entitlementSupport = nullptr;
        platform::NetworkSupport* networkSupport = nullptr;
        platform::MobileNetworkManager* mobileNetworkManager = nullptr;
        // Set-up and first-unlock state, and the first unlock itself; none: the process's.
        platform::SystemMonitor* systemMonitor = nullptr;
        // Where the SIM, technology and telephony-status notices arrive (posted on the main
        // queue); none: the process's.
        platform::NotificationCenter* notificationCenter = nullptr;
        // The SVX registration center's registration and deregistration of a record. Empty:
        // nothing is sent.
        std::function<void(const std::shared_ptr<SVXOrvaleRegistration>&)> sendRegistration;
        std::function<void(const std::shared_ptr<SVXOrvaleRegistration>&)> sendDeregistration;
        // Starts watching the device name, once per process, calling pentavelPrefsChanged() on the
        // shared controller when it changes. Empty: the name is not watched.
        std::function<void()> watchDeviceName;
        // --- end capability checks and system triggers ---
        // The three centers the registration flow drives; the controller joins their listener
        // lists. None: that center's steps are not started.
        SVXOrvaleSMSRegistrationCenter* smsCenter = nullptr;
        SVXOrvaleIDRegistrationCenter* idCenter = nullptr;
        SVXOrvaleSVXRegistrationCenterRequests* svxCenter = nullptr;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, brimmond),
        SVX_NAMED_FIELD(Collaborators, deviceSupport),
        SVX_NAMED_FIELD(Collaborators, updateHeartbeat),
        SVX_NAMED_FIELD(Collaborators, resetSMSCounter),
        SVX_NAMED_FIELD(Collaborators, entitlementSupport),
        SVX_NAMED_FIELD(Collaborators, networkSupport),
        SVX_NAMED_FIELD(Collaborators, mobileNetworkManager),
        SVX_NAMED_FIELD(Collaborators, systemMonitor),
        SVX_NAMED_FIELD(Collaborators, notificationCenter),
        SVX_NAMED_FIELD(Collaborators, sendRegistration),
        SVX_NAMED_FIELD(Collaborators, sendDeregistration),
        SVX_NAMED_FIELD(Collaborators, watchDeviceName),
        SVX_NAMED_FIELD(Collaborators, smsCenter),
        SVX_NAMED_FIELD(Collaborators, idCenter),
        SVX_NAMED_FIELD(Collaborators, svxCenter),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's own: the daemon's named notifications, device and centers.
    static Collaborators sharedCollaborators();
    // The SVX center the shared collaborators hand in, to the flow and to the triggers' sends; the
    // daemon sets it at start, before the controller is made (that center lives in a library
    // above this one).
    static void setSharedSVXCenter(SVXOrvaleSVXRegistrationCenterRequests* center);

    SVXOrvaleRegistrationController() : SVXOrvaleRegistrationController(Collaborators{}) {}
    explicit SVXOrvaleRegistrationController(Collaborators collaborators);
    ~SVXOrvaleRegistrationController();
    SVXOrvaleRegistrationController(const SVXOrvaleRegistrationController&) = delete;
    SVXOrvaleRegistrationController& operator=(const SVXOrvaleRegistrationController&) = delete;

    // Created on first use, after the key manager's keys are set up; never destroyed.
    static SVXOrvaleRegistrationController& sharedInstance();

    // Whether the device can register the registration service type with the registration type
    // (0 phone number, 1 Orvale ID): the type's identification first, then the service's family.
    // A refusal logs why.
    static bool systemSupportsService(std::string_view serviceType, std::int64_t type,
                                      platform::DeviceSupport& device = platform::DeviceSupport::shared());
    // --- capability checks and system triggers ---
    // The same for the record's service and registration type; a refusal also names the record.
    static bool systemSupportsRegistrationInfo(
        const SVXOrvaleRegistration& registration,
        platform::DeviceSupport& device = platform::DeviceSupport::shared());
    // Whether the SIM allows registering now: always on a device that does not identify by SMS;
    // else telephony must say it can register, and a SIM be inserted where the network needs one.
    static bool validSIMStateForRegistration(
        platform::DeviceSupport& device = platform::DeviceSupport::shared(),
        platform::EntitlementSupport& entitlements = platform::EntitlementSupport::shared(),
        platform::MobileNetworkManager& network = platform::MobileNetworkManager::shared());
    // --- end capability checks and system triggers ---

    const std::string& deviceName() const { return m_deviceName; }

    // --- listeners ---
    // Held weakly: a listener removes itself before it goes away. Adding one twice keeps one entry.
    void addListener(const std::shared_ptr<SVXOrvaleRegistrationControllerListener>& listener);
    void removeListener(const SVXOrvaleRegistrationControllerListener* listener);
    // The listeners still alive, in the order they were added.
    std::vector<std::shared_ptr<SVXOrvaleRegistrationControllerListener>> listeners() const {
        return m_listeners.snapshot();
    }

    // --- record lists ---
    // Each list exists only while it holds a record: none rather than an empty list. Adding
    // replaces every equal record with the given object at the end; a nil record is ignored.
    void startTrackingRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    // Removes every equal record.
    void stopTrackingRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    void addAuthenticatedRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    // Removes only that very object.
    void removeAuthenticatedRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    void startTrackingActiveRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    // Removes only that very object.
    void stopTrackingActiveRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration);

    const std::optional<RegistrationList>& trackedRegistrations() const { return m_tracked; }
    const std::optional<RegistrationList>& authenticatedRegistrations() const { return m_authenticated; }
    const std::optional<RegistrationList>& activeRegistrations() const { return m_active; }

    // New lists in active-list order; none while there is no active list.
    // Main IDs compared ignoring case; records without a main ID never match.
    std::optional<RegistrationList> activeRegistrationsMatchingUserID(std::string_view userID) const;
    std::optional<RegistrationList> activeRegistrationsOfType(std::int64_t registrationType) const;
    // The records that can be sent in a registration request now.
    std::optional<RegistrationList> activeRegistrationsToRegister() const;

    // --- the registration flow ---
    // Starts the step the record needs next (identification, profile authentication, SVX
    // authentication or registration); whether one was started. A started record is announced
    // and kept active; a refused one is reported failed.
    bool registerInfo(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    // Takes the record out of the store and unregistered; whether a deregistration was queued
    // (only with both certificates).
    bool unregisterInfo(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    // Withdraws the record from the SVX, profile and SMS centers, in that order.
    void cancelActionsForRegistrationInfo(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    void sendSignatureRecovery(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    void reportSpamWithMessages(const platform::Value::Array& messages, const std::string& uri,
                                const std::shared_ptr<SVXOrvaleRegistration>& registration);

    // The flow's steps, each for one record and each telling whether it started something.
    // The readiness decision: SVX authentication when there is a token but no certificate,
    // registration when there is a certificate, nothing while data is missing.
    bool sendAuthenticationOrRegistrationIfReady(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    // After an authentication: once the account data is complete, authenticated (status 6) and on
    // to the readiness decision.
    bool sendSVXAuthenticationOrRegistrationIfNeeded(
        const std::shared_ptr<SVXOrvaleRegistration>& registration);
    // Asks for the account data still missing (validated e-mails, initial region).
    bool ensureProfileQueriesAreReadyForRegistratration(
        const std::shared_ptr<SVXOrvaleRegistration>& registration);
    bool sendSVXAuthenticationForRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration);

    // --- the centers' answers (main queue) ---
    void centerSucceededIdentification(SVXOrvaleSMSRegistrationCenter& center,
                                       const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                       const std::string& phoneNumber, const std::string& token) override;
    void centerFailedIdentification(SVXOrvaleSMSRegistrationCenter& center,
                                    const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                    SVXRegistrationError error) override;
    void centerNeedsNewIdentification(SVXOrvaleSMSRegistrationCenter& center) override;

    void centerNoteRegistrationRequired(SVXOrvaleIDRegistrationCenter& center,
                                        const std::shared_ptr<SVXOrvaleRegistration>& registration) override;
    void centerSucceededAuthentication(SVXOrvaleIDRegistrationCenter& center,
                                       const std::shared_ptr<SVXOrvaleRegistration>& registration) override;
    void centerSucceededLinkHandlesConfirmation(SVXOrvaleIDRegistrationCenter& center,
                                                const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                                const std::string& emailAddress) override;
    void centerSucceededInitialRegionQuery(
        SVXOrvaleIDRegistrationCenter& center,
        const std::shared_ptr<SVXOrvaleRegistration>& registration) override;
    void centerSucceededRegionValidation(SVXOrvaleIDRegistrationCenter& center,
                                         const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                         const std::optional<std::string>& regionID,
                                         const std::optional<std::string>& phoneNumber,
                                         const std::optional<platform::Value::Dict>& extraContext,
                                         bool verified) override;
    void centerFailedAuthentication(SVXOrvaleIDRegistrationCenter& center,
                                    const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                    SVXRegistrationError error,
                                    const std::optional<platform::Value::Dict>& info) override;

    void centerSucceededSVXAuthentication(SVXOrvaleSVXRegistrationCenter& center,
                                          const Registration& registration) override;
    void centerFailedSVXAuthentication(SVXOrvaleSVXRegistrationCenter& center,
                                       const Registration& registration, SVXRegistrationError error,
                                       const std::optional<platform::Value::Dict>& info) override;
    void centerSucceededRegistration(SVXOrvaleSVXRegistrationCenter& center,
                                     const Registration& registration) override;
    void centerFailedRegistration(SVXOrvaleSVXRegistrationCenter& center, const Registration& registration,
                                  SVXRegistrationError error,
                                  const std::optional<platform::Value::Dict>& info) override;
    void centerAllSucceededRegistrations(SVXOrvaleSVXRegistrationCenter& center,
                                         const std::vector<Registration>& registrations) override;
    void centerSucceededCurrentEmailsRequest(SVXOrvaleSVXRegistrationCenter& center,
                                             const Registration& registration,
                                             const platform::Value::Array& emailInfo) override;
    void centerFailedCurrentEmailsRequest(SVXOrvaleSVXRegistrationCenter& center,
                                          const Registration& registration, SVXRegistrationError error,
                                          const std::optional<platform::Value::Dict>& info) override;

    // The notifications the registration flow sends. A disabled record is not announced (a log
    // line says so) and keeps its status.
    void notifyNeedsNewRegistration();
    void notifyRegistrationUpdated(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    void notifyRegistrationStarting(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    // Sets the status to failed first; an account record also leaves the credential store.
    void notifyRegistrationFailure(const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                   SVXRegistrationError error,
                                   const std::optional<platform::Value::Dict>& info);
    // A phone-number record also resets the SMS counter, after the listeners.
    void notifyRegistrationSuccess(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    // The listeners get the list without its disabled records, also when none is left.
    void notifyAllRegistrationsSucceeded(const RegistrationList& registrations);
    // Announced whether disabled or not.
    void notifyDeregistrationStarting(const std::shared_ptr<SVXOrvaleRegistration>& registration);

    // --- capability checks and system triggers ---
    // Whether the device registers at all (the record is not looked at).
    bool registrationSupportedForRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration);
    // Whether calls may be accepted or made for the record: registration supported, the system
    // set up, and for a phone number on a telephony device a usable SIM. Making calls asks the
    // user to unlock a locked SIM.
    bool validRegistrationStateToAcceptCallsForRegistration(
        const std::shared_ptr<SVXOrvaleRegistration>& registration);
    bool validRegistrationStateToMakeCallsForRegistration(
        const std::shared_ptr<SVXOrvaleRegistration>& registration);

    // The system triggers. Each acts on the tracked records as they are now.
    void registrationStatusChanged();
    void technologyChanged();
    // Re-registers the tracked phone numbers whose CDMA mark differs from the device's.
    void checkTechChange();
    // Re-registers, or deregisters, the tracked phone numbers.
    void SIMInserted();
    void SIMRemoved();
    // Registers again the tracked records that carry another device name; while the device is
    // still locked since boot they wait for the first unlock.
    void pentavelPrefsChanged();
    void systemDidLeaveFirstDataProtectionLock();
    // The records waiting for the first unlock; none when no record waits.
    const std::optional<RegistrationList>& deferredRegistrations() const { return m_deferred; }
    // Creates the process's device-name watch; a handle that cannot be made is logged and the
    // name goes unwatched.
    static void watchDeviceNameOnce();
    // --- end capability checks and system triggers ---

  private:
    platform::DeviceSupport& device() const;
    // Publishes the four services' availability from the tracked records (inside the daemon).
    void updateNotifyState();
    // Joins and leaves the centers' listener lists.
    void listenToCenters();
    void stopListeningToCenters();

    Collaborators m_collaborators;
    std::string m_deviceName;
    SVXRegistrationListenerList<SVXOrvaleRegistrationControllerListener> m_listeners;
    std::optional<RegistrationList> m_tracked;
    std::optional<RegistrationList> m_authenticated;
    std::optional<RegistrationList> m_active;
    // One per availability notification, in the order of the names above; none when not
    // registered.
    std::optional<int> m_quilloToken;
    std::optional<int> m_screenSharingToken;
    std::optional<int> m_vistroToken;
    std::optional<int> m_callingToken;
    // --- capability checks and system triggers ---
    platform::EntitlementSupport& entitlements() const;
    platform::NetworkSupport& networkSupport() const;
    platform::MobileNetworkManager& mobileNetwork() const;
    platform::SystemMonitor& systemMonitor() const;
    bool validSIMStateForCalls(const SVXOrvaleRegistration& registration, bool promptForUnlock);
    void startObservingSystem();
    void stopObservingSystem();
    std::optional<RegistrationList> m_deferred;
    std::vector<platform::ObserverToken> m_noticeTokens;
    // Tells the controller of the first unlock; the monitor holds it weakly.
    std::shared_ptr<platform::SystemMonitorListener> m_systemListener;
    // --- end capability checks and system triggers ---
    // What the centers' weak listener entries and the delayed update hold on to: it lives as long
    // as the controller.
    std::shared_ptr<char> m_lifetime = std::make_shared<char>();
};

// The readiness decision for a record, through the shared controller's centers (the account side
// calls it directly).
bool SVXSendAuthenticationOrRegistrationIfReady(const std::shared_ptr<SVXOrvaleRegistration>& registration);
static_assert(std::tuple_size_v<decltype(SVXOrvaleRegistrationController::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXOrvaleRegistrationController::Collaborators>);

}  // namespace svx
