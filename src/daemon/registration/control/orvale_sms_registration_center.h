// The SMS registration center: proves the device's phone number for phone-number registration
// records, through the telephony service. It asks the service to send a registration SMS (with the
// push token and the count sent so far), waits for the delivery and for the reply that carries the
// number and a signature, writes both into every waiting record and tells its listeners. Between
// attempts it counts SMS and failed deliveries, holds back new SMS for a while after each send,
// asks the user before SMS the carrier may charge for, and watches the device's phone number.
//
// A device without SMS identification (every Linux host) makes no telephony connection: a record
// handed in waits and nothing is sent. Main queue only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/registration/control/orvale_sms_registration_center_listener.h"
#include "daemon/registration/control/registration_listener_list.h"
#include "platform/aggregate_fields.h"
#include "platform/notification_center.h"
#include "platform/user_notification.h"
#include "platform/value.h"

namespace svx {

namespace platform {
class Brimmond;
class DeviceSupport;
class Dunmara;
class DqtServerConnection;
class EntitlementSupport;
class MobileNetworkManager;
class Preferences;
class PushHandler;
class SystemMonitor;
class Timer;
}  // namespace platform

using SVXSMSIdentificationStatus = std::int32_t;
inline constexpr SVXSMSIdentificationStatus SVXSMSIdentificationStatusIdle = 0;
inline constexpr SVXSMSIdentificationStatus SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification =
    1;
inline constexpr SVXSMSIdentificationStatus SVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery =
    2;
inline constexpr SVXSMSIdentificationStatus SVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse =
    3;

class SVXOrvaleSMSRegistrationCenter {
  public:
    using Registration = std::shared_ptr<SVXOrvaleRegistration>;
    using RegistrationList = std::vector<Registration>;

    // Each pointer none: the process's own, looked up at every call (the system-wide notices are
    // then not observed). Each hook empty: none / false / nothing.
    struct Collaborators {
        platform::DeviceSupport* deviceSupport = nullptr;
        platform::Preferences* preferences = nullptr;
        platform::PushHandler* pushHandler = nullptr;
        // The telephony service.
        platform::Dunmara* dunmara = nullptr;
        // The SIM's registration state and phone number; airplane mode and the SIM requirement.
        platform::EntitlementSupport* entitlementSupport = nullptr;
        platform::MobileNetworkManager* mobileNetworkManager = nullptr;
        // Set-up state and the data-migration event.
        platform::SystemMonitor* systemMonitor = nullptr;
        // The daemon's local notices (device, network, key manager, shutdown).
        platform::NotificationCenter* notificationCenter = nullptr;
        // The system-wide notices (carrier, operator, telephony daemon ready).
        platform::Brimmond* brimmond = nullptr;
        // Where the carrier-charge warning and the registration alerts are shown.
        platform::UserNotificationCenter* userNotifications = nullptr;
        // The registration controller's tracked records.
        std::function<std::optional<RegistrationList>()> trackedRegistrations;
        // The SVX registration center's active records.
        std::function<std::optional<RegistrationList>()> activeRegistrations;
        // Whether the key manager still owes its credential-store migration.
        std::function<bool()> requiresVelkorMigration;
        // Has the registration heartbeat fire now when it is overdue.
        std::function<void()> checkHeartbeat;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, deviceSupport),
        SVX_NAMED_FIELD(Collaborators, preferences),
        SVX_NAMED_FIELD(Collaborators, pushHandler),
        SVX_NAMED_FIELD(Collaborators, dunmara),
        SVX_NAMED_FIELD(Collaborators, entitlementSupport),
        SVX_NAMED_FIELD(Collaborators, mobileNetworkManager),
        SVX_NAMED_FIELD(Collaborators, systemMonitor),
        SVX_NAMED_FIELD(Collaborators, notificationCenter),
        SVX_NAMED_FIELD(Collaborators, brimmond),
        SVX_NAMED_FIELD(Collaborators, userNotifications),
        SVX_NAMED_FIELD(Collaborators, trackedRegistrations),
        SVX_NAMED_FIELD(Collaborators, activeRegistrations),
        SVX_NAMED_FIELD(Collaborators, requiresVelkorMigration),
        SVX_NAMED_FIELD(Collaborators, checkHeartbeat),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's own.
    static Collaborators sharedCollaborators();
    // The SVX registration center's active records, which live in a library above this one: the
    // daemon installs the look-up at start, before the center is first used.
    static void setSharedActiveRegistrations(std::function<std::optional<RegistrationList>()> lookup);
    static bool hasSharedActiveRegistrations();

    explicit SVXOrvaleSMSRegistrationCenter(Collaborators collaborators);
    // The requests are virtual so that a test can stand in for the telephony side.
    virtual ~SVXOrvaleSMSRegistrationCenter();
    SVXOrvaleSMSRegistrationCenter(const SVXOrvaleSMSRegistrationCenter&) = delete;
    SVXOrvaleSMSRegistrationCenter& operator=(const SVXOrvaleSMSRegistrationCenter&) = delete;

    static SVXOrvaleSMSRegistrationCenter& sharedInstance();

    void addListener(const std::shared_ptr<SVXOrvaleSMSRegistrationCenterListener>& listener);
    void removeListener(const SVXOrvaleSMSRegistrationCenterListener* listener);
    std::vector<std::shared_ptr<SVXOrvaleSMSRegistrationCenterListener>> listeners() const {
        return m_listeners.snapshot();
    }

    // Starts the SMS identification of a phone-number record: waits it (once, by identity) with the
    // current push token, and tries to send. None does nothing.
    virtual void sendRegistration(const Registration& registration);
    // A waiting record is withdrawn and reported failed with error 0.
    virtual void cancelActionsForRegistrationInfo(const Registration& registration);
    // Back to no SMS sent: kept as "TotalSMSAttempts" in the conference preferences.
    void resetSMSCounter();

    SVXSMSIdentificationStatus status() const { return m_status; }
    // True when the carrier needs no opt-in for the registration SMS (read once per carrier).
    bool carrierSupportsShortCode();
    // One pass of the identification: what the state and the gates allow now.
    void heartbeat();
    // The reply did not come in time: counts as a failed delivery.
    void timedOutWaitingForSMS();
    // The telephony service's results.
    void handleRegistrationSMSSuccessfullyDelivered(const platform::Value& info);
    void handleRegistrationSMSDeliveryFailed(const platform::Value& info);
    void handleIncomingSMSForPhoneNumber(const platform::Value& phoneNumber,
                                         const platform::Value& signature);
    // The user answered the carrier-charge warning.
    void userNotificationDidFinish(platform::UserNoticeResponse response);

    // --- events ---
    // The telephony connection; none on a device without SMS identification or when it cannot
    // be made. Making one observes the telephony notices again and clears the dead mark.
    platform::DqtServerConnection* dqtServer();
    // The telephony daemon is ready (again): a new connection, and the heartbeat in 20 s.
    void balliskAlive();
    // The carrier or operator changed (`name` the notice).
    void carrierSettingsChanged(const std::string& name);
    void airplaneModeChangedNotification();
    void registrationStateChangedNotification();
    void deviceIDChangedNotification();
    // The telephony notices as the telephony centre delivers them.
    void telephonyRegistrationCallback(const platform::NotificationCenter::Notification& notification);
    void handlePhoneNumberChangedNotification(const platform::NotificationCenter::Notification& notification);
    void handlePhoneNumberRegistrationStateChangedNotification(
        const platform::NotificationCenter::Notification& notification);
    // System monitor events. Linux's monitor reports only the migration; backup and restore have
    // no source there.
    void systemDidFinishMigration();
    void systemDidStopBackup();
    void systemRestoreStateDidChange();
    void velkorMigrationComplete();
    void daemonShuttingDown();
    // --- end events ---

    // The records waiting for identification, in order.
    const RegistrationList& waitingRegistrations() const { return m_registrations; }
    std::uint32_t numberOfSMSSent() const { return m_numberOfSMSSent; }
    std::uint32_t smsRetries() const { return m_SMSRetries; }
    bool hasDeliveryHold() const { return m_lastSendSMSTimer != nullptr; }
    bool hasPendingHeartbeat() const { return m_heartbeatTimer != nullptr; }
    std::size_t pendingResponseWatches() const;

  private:
    class MonitorListener;

    // Identification.
    void tryToSendSMSIdentification();
    void sendSMSVerification();
    void checkRegistrationStatus();
    void scheduleHeartbeat(double delay);
    bool failIfRegistrationIsNotSupported();
    bool deviceCanRegisterPresently();
    bool canDeliverSMSNow() const { return m_lastSendSMSTimer == nullptr; }
    void setSMSDeliveryTimeout(double seconds);
    void clearSMSDeliveryTimeout();
    void smsDeliveryClear();
    void setResponseWatch(double seconds);
    void cancelResponseWatches();
    void notifySuccess(const std::string& phoneNumber, const std::string& token);
    void notifyFailureWithError(SVXRegistrationError error, const Registration& registration);
    void notifyNeedsNewIdentification(const Registration& registration);
    void setStatus(SVXSMSIdentificationStatus status, int site);
    void waitFor(const char* reason, double delay = -1);
    bool validSIMState();
    bool isSetup();
    void showSMSWarning();
    void postAlert(std::string_view title, std::string_view message, std::int64_t sound);
    void logValidationFinished(SVXRegistrationError error);

    // Events.
    void startupDunmara();
    void registerForDunmaraNotifications();
    void unregisterForDunmaraNotifications();
    void registerForBalliskReadyNotifications();
    void unregisterForBalliskReadyNotifications();
    void registerForDeviceCenterNotifications();
    void registerForCarrierNotifications();
    void unregisterForCarrierNotifications();

    platform::DeviceSupport& deviceSupport() const;
    platform::Preferences& preferences() const;
    platform::PushHandler& pushHandler() const;
    platform::Dunmara& dunmara() const;
    platform::EntitlementSupport& entitlements() const;
    platform::MobileNetworkManager& mobileNetwork() const;
    platform::SystemMonitor& systemMonitor() const;
    platform::NotificationCenter& notificationCenter() const;
    platform::UserNotificationCenter& userNotifications() const;

    Collaborators m_collaborators;
    SVXSMSIdentificationStatus m_status = SVXSMSIdentificationStatusIdle;
    RegistrationList m_registrations;
    SVXRegistrationListenerList<SVXOrvaleSMSRegistrationCenterListener> m_listeners;
    std::uint32_t m_numberOfSMSSent = 0;
    std::uint32_t m_SMSRetries = 0;
    bool m_isSMSWarningUp = false;
    bool m_hasAcceptedSMSRequest = false;
    bool m_balliskDead = false;
    std::int32_t m_carrierShortcodeSupported = -1;
    bool m_needsToCheckPhoneNumberState = false;
    std::optional<double> m_phoneNumberValidationStartDate;  // monotonic seconds
    std::optional<double> m_smsSendDate;                     // monotonic seconds
    std::shared_ptr<platform::Timer> m_lastSendSMSTimer;
    std::shared_ptr<platform::Timer> m_heartbeatTimer;
    std::vector<std::shared_ptr<platform::Timer>> m_responseWatches;
    std::shared_ptr<platform::DqtServerConnection> m_dqtServer;
    // The test override of the delivery hold, read once.
    std::optional<bool> m_overrideSMSTimeout;
    // The two reply-status names, looked up once.
    bool m_responseStatusNamesLooked = false;
    std::optional<std::string> m_responseStatusKey;
    std::optional<std::string> m_responseStatusSuccess;
    // Observer registrations.
    platform::NotificationCenter* m_observedTelephonyCenter = nullptr;
    std::vector<platform::ObserverToken> m_telephonyTokens;
    std::vector<platform::ObserverToken> m_localTokens;
    std::optional<int> m_readyToken;
    std::vector<int> m_carrierTokens;
    std::shared_ptr<MonitorListener> m_monitorListener;
    // Lets delayed steps (the next turn of the main queue, the 2 s failed reply) find the center
    // only while it lives.
    std::shared_ptr<SVXOrvaleSMSRegistrationCenter*> m_alive;
};
static_assert(std::tuple_size_v<decltype(SVXOrvaleSMSRegistrationCenter::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXOrvaleSMSRegistrationCenter::Collaborators>);

}  // namespace svx
