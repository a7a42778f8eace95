// The single sender of identity-server authentication, registration and deregistration requests.
//
// Records wait in two lists (authentications, registrations); a burst of them goes out 3 s after
// the last one as one request, one authentication and one registration request are in flight at a
// time, and more than 100 counted replies in a fixed 1800 s window stop registration traffic until
// the window has passed. Every outcome leaves through one of the result notifications, which take
// the record out of the lists, tell the listeners and ask for the next dequeue pass.
//
// Everything runs on the main queue; nothing is locked. Two notions of "the same record" are used
// on purpose: equality (isEqual) decides what counts as already queued and what the cancels drop,
// object identity what a result removes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/registration/control/registration_error.h"
#include "daemon/registration/control/registration_listener_list.h"
#include "daemon/registration/server/orvale_svx_registration_center_listener.h"
#include "daemon/registration/server/registration_reply_processing.h"
#include "platform/error.h"
#include "platform/message_delivery.h"
#include "platform/power_log.h"
#include "platform/push_handler.h"
#include "platform/push_identity.h"
#include "platform/value.h"

namespace svx {

namespace platform {
class DeviceSupport;
class MobileNetworkManager;
class PasswordManager;
class Preferences;
class PushIdentitySource;
class RegistrationMetricsLogger;
class UserNotificationCenter;
}  // namespace platform

class SVXAuthenticateMessage;
class SVXOrvaleRegistration;
class SVXOrvaleRegistrationController;
class SVXOrvaleRegistrationKeyManager;
class SVXOrvaleRegistrationVelkorStore;
class SVXProfileGetHandlesMessage;
class SVXRegistrationMessage;

inline constexpr const char* kSVXRegistrationCenterUserAgent = "com.orvale.invitation-registration";

class SVXOrvaleSVXRegistrationCenter;

// The registration request for the records about to be sent (none: nothing to send). Given the
// queued records that can register, it leaves in `registrations` the records the request carries.
// The body builder plugs in here, and is the default.
using SVXOrvaleSVXRegistrationCenterRequestBuilder = std::function<std::shared_ptr<SVXRegistrationMessage>(
    SVXOrvaleSVXRegistrationCenter& center,
    std::vector<std::shared_ptr<SVXOrvaleRegistration>>& registrations, bool isDeregister)>;

// What the center calls out to. Each none: the process's own.
struct SVXOrvaleSVXRegistrationCenterCollaborators {
    std::shared_ptr<platform::VroMessageDelivery> httpDelivery;
    platform::PushHandler* pushHandler = nullptr;
    platform::RegistrationMetricsLogger* metrics = nullptr;
    platform::MobileNetworkManager* network = nullptr;
    platform::Preferences* alertPreferences = nullptr;
    platform::UserNotificationCenter* alertNotifications = nullptr;
    // What the reply reading calls out to.
    SVXRegistrationReplyCollaborators reply;
    SVXOrvaleSVXRegistrationCenterRequestBuilder buildRegistrationRequest;
    // What authentication, the hard deregistration and credential validation read. The tester's
    // override of authentication codes is read from `reply.preferences`, the C2K mark and the
    // environment name from `reply`.
    SVXOrvaleRegistrationController* controller = nullptr;
    SVXOrvaleRegistrationKeyManager* keyManager = nullptr;
    SVXOrvaleRegistrationVelkorStore* velkor = nullptr;  // certificates by user ID
    platform::PasswordManager* passwords = nullptr;      // account tokens to forget
    platform::DeviceSupport* deviceSupport = nullptr;
    platform::PushIdentitySource* pushIdentity = nullptr;
    // Takes the hard deregistration's power event; empty: the power log's entry point, looked up
    // once per process (absent on most devices: nothing is reported).
    platform::PowerLog::LogRegisteredEvent powerEvent;

    // --- what the center's queries call out to ---
    // Gives the device heartbeat a user's dependent-registrations expiry (seconds since 1970);
    // empty: the process's updater (setSharedDeviceHeartbeatExpiryUpdater).
    std::function<void(double expiry, const std::string& userID)> updateDeviceHeartbeatExpiry;
    // The profile-server authentication a refused handles query may start; empty: the process's
    // account-profile center.
    std::function<bool(const std::shared_ptr<SVXOrvaleRegistration>& registration, bool forceNewToken)>
        authenticateWithProfileServer;
};

class SVXOrvaleSVXRegistrationCenter : public platform::PushHandlerListener,
                                       public std::enable_shared_from_this<SVXOrvaleSVXRegistrationCenter> {
  public:
    using Registration = std::shared_ptr<SVXOrvaleRegistration>;
    using RegistrationList = std::vector<Registration>;

    using RegistrationRequestBuilder = SVXOrvaleSVXRegistrationCenterRequestBuilder;
    using Collaborators = SVXOrvaleSVXRegistrationCenterCollaborators;

    static constexpr double kDequeueDelay = 2.0;
    static constexpr double kOverLimitRetryDelay = 120.0;
    static constexpr double kDroppedRegistrationRetryDelay = 3.0;
    static constexpr double kSendDelay = 3.0;
    static constexpr double kRateLimitWindow = 1800.0;
    static constexpr std::uint32_t kRateLimit = 100;
    static constexpr double kDeregistrationDelay = 6.0;
    static constexpr double kAuthenticationTimeout = 36000.0;
    static constexpr double kHardDeregistrationTimeout = 36000.0;

    // Set up: the HTTP delivery and the push-token listener. Call on the main queue.
    static std::shared_ptr<SVXOrvaleSVXRegistrationCenter> create(Collaborators collaborators = {});
    static SVXOrvaleSVXRegistrationCenter& sharedInstance();

    explicit SVXOrvaleSVXRegistrationCenter(Collaborators collaborators);
    ~SVXOrvaleSVXRegistrationCenter() override;
    SVXOrvaleSVXRegistrationCenter(const SVXOrvaleSVXRegistrationCenter&) = delete;
    SVXOrvaleSVXRegistrationCenter& operator=(const SVXOrvaleSVXRegistrationCenter&) = delete;

    // --- entry points (main queue); true when the record was queued ---
    bool authenticateRegistration(const Registration& registration);
    bool sendRegistration(const Registration& registration);
    // Drops the record's current and queued registration (equal records).
    void cancelRegisterActionsForRegistrationInfo(const Registration& registration);
    // Drops the record (equal records) from all four lists.
    void cancelActionsForRegistrationInfo(const Registration& registration);
    // The queued registrations followed by the queued authentications; none when both are empty.
    std::optional<RegistrationList> activeRegistrations() const;

    void addListener(const std::shared_ptr<SVXOrvaleSVXRegistrationCenterListener>& listener);
    void removeListener(const SVXOrvaleSVXRegistrationCenterListener* listener);
    bool hasListeners() const { return !m_handlers.snapshot().empty(); }

    std::optional<platform::Date> dateLastRegistered() const { return m_dateLastRegistered; }
    // For tests of what waits on a recent registration.
    void setDateLastRegisteredForTesting(std::optional<platform::Date> date) { m_dateLastRegistered = date; }
    // Writes the state dump to the log.
    void logState();

    // Drops every queued request and deregisters all of the device's registrations; `completion`
    // runs once on the main queue after the reply (or the error that ended the request) was
    // processed.
    void sendHardDeregisterCompletionBlock(std::function<void()> completion);
    // Deregistrations asked for within 6 s of each other go out as one request, 6 s after the
    // last; false, scheduling nothing, for a record without an authentication certificate.
    bool sendDeregistration(const Registration& registration);
    // A one-off credential validation for the record; the reply goes to `completion` only.
    void sendValidateCredential(const Registration& registration,
                                platform::SVXBaseMessage::CompletionBlock completion);
    // Signatures are not recovered through the server: false, doing nothing.
    bool sendSignatureRecovery(const Registration& registration);

    // Sends the deregistration that was asked for; while it has to wait, every dequeue pass
    // tries again.
    void reallySendDeregistration();
    // Hands a ready-made request to the delivery; false, sending nothing, when given none.
    bool sendRequest(const std::shared_ptr<platform::SVXBaseMessage>& message);

    // --- the push handler ---
    void pushHandlerDidReceiveMessage(const std::string&, std::optional<std::int64_t>,
                                      const platform::Value&) override {}
    void pushHandlerPushTokenChanged(const std::optional<platform::Value::Data>& token) override;

    // --- what the other parts of the center use ---
    // The only road of a request to the HTTP delivery.
    void sendMessage(const std::shared_ptr<platform::SVXBaseMessage>& message);
    // Asks for a dequeue pass; passes asked for within 2 s collapse into one.
    void dequeuePendingRequestsIfNecessary();
    bool hasOngoingAuthentications() const;
    // Whether `queue` holds a record with the same push token, main ID, type and service type.
    bool hasRegistrationInQueue(const Registration& registration,
                                const std::optional<RegistrationList>& queue) const;
    // True when over the rate limit; resets the window once it is 1800 s old.
    bool checkOverRegistrations();
    // Over the limit: logs it, looks again later and answers true.
    bool deferWhileOverLimit();
    // Counts one registration reply against the rate limit.
    void noteRegistration();
    std::uint32_t registrationCount() const { return m_registrations; }
    // The push token requests carry; none or empty while the push service has given none.
    std::optional<platform::Value::Data> pushToken() const;
    // The registration alert (not forced) under the title "Registration".
    void postRegistrationAlert(std::string_view message, std::int64_t soundID) const;
    // Drops equal records from the registration in flight and the queued registrations, and
    // asks for nothing else.
    void removeFromRegistrationLists(const Registration& registration);

    // The lists, for the other parts of the center and for tests.
    const std::optional<RegistrationList>& queuedRegistrations() const { return m_queuedRegistrations; }
    const std::optional<RegistrationList>& queuedAuthentications() const { return m_queuedAuthentications; }
    const RegistrationList& currentAuthentications() const { return m_currentAuthentications; }
    const RegistrationList& currentRegistrations() const { return m_currentRegistrations; }
    bool pendingDeregistration() const { return m_pendingDeregistration; }
    void setPendingDeregistration(bool pending) { m_pendingDeregistration = pending; }

    // --- the center's queries (main queue) ---
    // Called with the record, whether the request was delivered without a delivery error (the
    // server's result code does not enter it) and the reply. A refused query calls it at once with
    // false and no reply.
    using QueryCompletionBlock = std::function<void(const Registration& registration, bool delivered,
                                                    const std::optional<platform::Value::Dict>& reply)>;
    // The validated e-mails and the account's own handle; asks for the same user ID while a
    // request is in flight join it. True when sent or joined.
    bool queryValidatedEmailsForRegistration(const Registration& registration, bool allowPasswordPrompt,
                                             QueryCompletionBlock completionBlock = {});
    // The account's other devices and until when that list holds; merged per user ID (letter case
    // ignored). True when sent or joined.
    bool getDependentRegistrations(const Registration& registration,
                                   QueryCompletionBlock completionBlock = {});
    // Passes the client's spam message entries on unchanged; no result, no retry of its own.
    void reportSpamWithMessages(const platform::Value::Array& messages,
                                const std::optional<std::string>& selfURI, const Registration& registration);
    // Whether the record waits among the queued registrations or authentications.
    bool isRegistering(const Registration& registration) const;
    // The process's road to the device heartbeat, set by the program's wiring; centers without an
    // updater of their own use it.
    static void setSharedDeviceHeartbeatExpiryUpdater(
        std::function<void(double, const std::string&)> updater);
    static bool hasSharedDeviceHeartbeatExpiryUpdater();

    // --- result notifications (main queue) ---
    void notifyProvisionFailure(const Registration& registration, std::int32_t responseCode,
                                SVXRegistrationError registrationError,
                                const std::optional<platform::Error>& error, bool fatal,
                                const std::optional<platform::Value::Dict>& info);
    void notifySVXAuthenticationSuccess(const Registration& registration);
    void notifyRegistrationFailure(const Registration& registration, std::int32_t responseCode,
                                   SVXRegistrationError registrationError,
                                   const std::optional<platform::Error>& error,
                                   const std::optional<platform::Value::Dict>& info);
    void notifyRegistrationSuccess(const Registration& registration);
    void notifyAllSuccessfulRegistrations(const std::optional<RegistrationList>& registrations);
    void notifyEmailQueryFailure(const Registration& registration, std::int32_t responseCode,
                                 SVXRegistrationError registrationError,
                                 const std::optional<platform::Error>& error,
                                 const std::optional<platform::Value::Dict>& info);
    void notifyEmailQuerySuccess(const Registration& registration, const platform::Value::Array& emailInfo);

  private:
    // The validated-e-mail query without the auth certificate check.
    bool queryValidatedEmailsForRegistrationInternal(const Registration& registration,
                                                     bool allowPasswordPrompt,
                                                     QueryCompletionBlock completionBlock);
    void handleGetHandlesReply(const std::shared_ptr<SVXProfileGetHandlesMessage>& message,
                               const std::string& userID, bool allowPasswordPrompt,
                               const std::optional<platform::Error>& error, std::int64_t resultCode);
    void processGetHandlesMessage(const SVXProfileGetHandlesMessage& message,
                                  const RegistrationList& registrations,
                                  const std::optional<platform::Error>& deliveredWithError,
                                  std::int32_t resultCode, bool allowPasswordPrompt);
    void handleGetDependentReply(const std::shared_ptr<platform::SVXBaseMessage>& message,
                                 const std::optional<platform::Error>& error, std::int64_t resultCode);

    // The reply reading keeps the center's lists and dates as the center's own code would.
    friend class SVXRegistrationReplyProcessing;

    // A delayed call on the main run loop that its owner can cancel before it runs.
    using DelayedCallToken = std::shared_ptr<bool>;
    DelayedCallToken scheduleDelayedCall(double seconds, void (SVXOrvaleSVXRegistrationCenter::*call)());
    // Cancels the delayed deregistration and registration senders that have not run yet.
    void cancelDelayedRegistrationSends();
    void afterDelay(double seconds, void (SVXOrvaleSVXRegistrationCenter::*call)());

    void reallySendAuthenticateRegistration();
    void reallySendRegistration();
    void runDequeuePass();
    void sendAuthenticateRegistration(const Registration& registration);
    void handleAuthenticationReply(const Registration& registration,
                                   const std::shared_ptr<SVXAuthenticateMessage>& message,
                                   const std::optional<platform::Error>& error, std::int64_t resultCode);
    // The result code after the tester's override, read once per center.
    std::int64_t overriddenAuthenticationResultCode(std::int64_t resultCode);
    void sendDeregistrationAfterDelay(const Registration& registration);
    // Sets the push identity's key and certificate on `message`, each when it can be had.
    void attachPushIdentity(platform::SVXBaseMessage& message);
    SVXOrvaleRegistrationController& controller() const;
    SVXOrvaleRegistrationKeyManager& keyManager() const;
    SVXOrvaleRegistrationVelkorStore& velkor() const;
    platform::DeviceSupport& device() const;
    // Decides whether a registration (or deregistration) request may go now, picks the records,
    // builds the request and sends it; the reply goes to processRegistrationMessage.
    void sendRegistrationAsDeregister(bool isDeregister);
    void processRegistrationMessage(const std::shared_ptr<SVXRegistrationMessage>& message,
                                    const RegistrationList& sentRegistrations, bool isDeregister,
                                    const std::optional<platform::Error>& error, std::int64_t resultCode);
    void dumpState() const;
    std::vector<std::string> stateLines() const;
    std::int64_t connectionType() const;
    void postAlert(const char* message) const;

    platform::PushHandler& pushHandler() const;
    platform::RegistrationMetricsLogger& metrics() const;

    Collaborators m_collaborators;
    std::optional<RegistrationList> m_queuedRegistrations;
    std::optional<RegistrationList> m_queuedAuthentications;
    RegistrationList m_currentAuthentications;
    RegistrationList m_currentRegistrations;
    SVXRegistrationListenerList<SVXOrvaleSVXRegistrationCenterListener> m_handlers;
    bool m_pendingDequeue = false;
    bool m_pendingDeregistration = false;
    std::optional<RegistrationList> m_successfulRegistrations;
    std::optional<platform::Date> m_dateSentLastHTTPMessage;
    std::optional<platform::Date> m_dateLastRegistered;
    std::optional<platform::Date> m_accountingHour;
    std::uint32_t m_registrations = 0;
    std::shared_ptr<platform::VroMessageDelivery> m_httpMessageDelivery;
    // The requests handed to the delivery and not yet answered, oldest first: the delivery does
    // not say which of them is in flight, so the state dump shows the first as in flight.
    std::vector<std::shared_ptr<platform::SVXBaseMessage>> m_messagesOut;
    DelayedCallToken m_pendingSendRegistration;
    std::vector<DelayedCallToken> m_pendingSendAuthentications;
    bool m_registeredWithPushHandler = false;
    // Whether a pass deferred for the missing push token was logged since a pass last had one.
    bool m_loggedDeferringForPushToken = false;
    SVXRegistrationReplyProcessing m_replyProcessing;
    DelayedCallToken m_pendingSendDeregistration;
    std::optional<bool> m_overrideProvisionResponseCode;

    // The queries' waiting records and blocks; each none while empty. Handles: records by user ID,
    // blocks by record GUID. Dependent registrations: records of any user, blocks by record GUID.
    std::optional<std::map<std::string, RegistrationList>> m_currentGetHandlesRegistrations;
    std::optional<std::map<std::string, std::vector<QueryCompletionBlock>>> m_currentGetHandlesBlocks;
    std::optional<RegistrationList> m_currentGetDependentRegistrations;
    std::optional<std::map<std::string, std::vector<QueryCompletionBlock>>>
        m_currentGetDependentRegistrationBlocks;
};

}  // namespace svx
