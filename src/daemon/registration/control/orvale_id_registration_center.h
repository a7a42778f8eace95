// The account-profile registration center: gets each account record its profile ID and auth token
// (a stored token, a new one, or a profile login with a stored or typed password) and sends the
// record's five kinds of profile request: the initial region query, region validation, handle
// validation, handle link and unlink.
//
// A request of a record that still lacks its credentials waits in its kind's queue while the record
// authenticates (once, however many wait); a noted token sends every waiting request with its
// record's current credentials. The center keeps no credential itself, and none reaches a log line.
// Main queue only: the password manager's and the delivery's completions come back there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/registration/control/orvale_email_interface_listener.h"
#include "daemon/registration/control/orvale_id_registration_center_listener.h"
#include "daemon/registration/control/registration_error.h"
#include "daemon/registration/control/registration_listener_list.h"
#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/value.h"

namespace svx {

namespace platform {
class PushIdentitySource;
class SVXBaseMessage;
class VroMessageDelivery;
}  // namespace platform

class SVXOrvaleRegistration;
class SVXProfileMessage;

// ----- reply processing -----
namespace platform {
class ApplicationWorkspace;
class DeviceSupport;
class MobileNetworkManager;
class PasswordManager;
class Preferences;
class RegistrationMetricsLogger;
class UserNotificationCenter;
struct UserNotice;
enum class UserNoticeResponse : int;
}  // namespace platform
class SVXOrvaleEmailInterface;
class SVXProfileAuthenticationMessage;
class SVXProfileGetDefaultInvitationContext;
class SVXProfileLinkHandleMessage;
class SVXProfileUnlinkHandleMessage;
class SVXProfileValidateHandleMessage;
class SVXProfileValidateInvitationContext;

// The addresses the account notices open: the settings application's account pages, each "%@"
// filled in order (the service section word, then the URL-escaped account name; or the section
// word, the escaped profile ID and the escaped auth token), and the account web page that the
// tester's two-factor alert names.
inline constexpr const char* kSVXChangePasswordPageAddressFormat =
    "https://settings.orvale.example/%@/account/change-password?account=%@";
inline constexpr const char* kSVXReauthorizePageAddressFormat =
    "https://settings.orvale.example/%@/account/reauthorize?profile-id=%@&auth-token=%@";
inline constexpr const char* kSVXAccountWebPageAddress = "https://account.orvale.example";

// The tester's override of the handle validation reply, in the registration settings domain.
inline constexpr const char* kSVXOverrideEmailValidationResponseCodeKey =
    "overrideEmailValidationResponseCode";
inline constexpr const char* kSVXEmailValidationCodeOverrideKey = "emailValidationCodeOverride";

// The user notices of two authentication results.
inline constexpr const char* kSVXAccountNotAuthorizedNotificationIdentifier = "account-not-authorized";
inline constexpr const char* kSVXNewPasswordNeededNotificationIdentifier = "new-password-needed";

// What the reply side calls out to. Each none or empty: the process's own, looked up at each call.
struct SVXOrvaleIDRegistrationCenterReplyCollaborators {
    // Stores a returned token; forgets a refused one.
    platform::PasswordManager* passwordManager = nullptr;
    // The tester's override and the alert switches.
    platform::Preferences* preferences = nullptr;
    // Registration alerts and the account notices.
    platform::UserNotificationCenter* notifications = nullptr;
    // The device information string of the login reply's log line; the alerts' sound tool.
    platform::DeviceSupport* deviceSupport = nullptr;
    // Wi-Fi usability, the metrics' connection type.
    platform::MobileNetworkManager* network = nullptr;
    platform::RegistrationMetricsLogger* metrics = nullptr;
    // The e-mail vetting watcher a validated e-mail handle is handed to.
    SVXOrvaleEmailInterface* emailInterface = nullptr;
    // The application workspace, looked up when a notice is answered; empty: the system's (none on
    // a device without one).
    std::function<std::shared_ptr<platform::ApplicationWorkspace>()> workspace;
    // Whether the password manager can issue new auth tokens; empty: it cannot.
    std::function<bool()> supportsAuthTokenRequests;
    std::string changePasswordPageAddressFormat = kSVXChangePasswordPageAddressFormat;
    std::string reauthorizePageAddressFormat = kSVXReauthorizePageAddressFormat;
    std::string accountWebPageAddress = kSVXAccountWebPageAddress;
};
// ----- end reply processing -----

// The delivery's user agent.
inline constexpr const char* kSVXProfileCenterUserAgent = "com.orvale.invitation-registration";

// The queues; the first five hold requests and are always taken in this order.
inline constexpr const char* kSVXInitialContextQueue = "InitialContextQueue";
inline constexpr const char* kSVXValidationQueue = "ValidationQueue";
inline constexpr const char* kSVXConfirmQueue = "ConfirmQueue";
inline constexpr const char* kSVXUnlinkQueue = "UnlinkQueue";
inline constexpr const char* kSVXProfileValidationQueue = "ProfileValidationQueue";
// The records whose authentication is under way (membership by record equality).
inline constexpr const char* kSVXAuthenticationQueue = "AuthenticationQueue";
inline constexpr const char* kSVXProfileMessageQueues[] = {kSVXInitialContextQueue, kSVXValidationQueue,
                                                           kSVXConfirmQueue, kSVXUnlinkQueue,
                                                           kSVXProfileValidationQueue};

// The password manager's result codes that end an authentication, and the registration errors the
// center reports for them (beyond the named range; they pass through unchanged).
inline constexpr std::int64_t kSVXPasswordManagerResultCode5100 = 5100;
inline constexpr std::int64_t kSVXPasswordManagerResultCode5103 = 5103;
inline constexpr SVXRegistrationError kSVXRegistrationErrorPasswordManager5100 = 33;
inline constexpr SVXRegistrationError kSVXRegistrationErrorPasswordManager5103 = 34;

class SVXOrvaleIDRegistrationCenter : public SVXOrvaleEmailInterfaceListener {
  public:
    using Registration = std::shared_ptr<SVXOrvaleRegistration>;

    // One entry of a queue: a waiting request and the record it was made for (the authentication
    // queue holds records alone).
    struct QueueEntry {
        std::shared_ptr<SVXProfileMessage> message;
        Registration registration;
    };
    using Queue = std::vector<QueueEntry>;

    // Makes a plainly constructed request of the named profile class (none when it cannot). The
    // request classes live in the library above this one, so the program installs the maker.
    using RequestMaker = std::function<std::shared_ptr<platform::SVXBaseMessage>(std::string_view className)>;
    // Makes the HTTP delivery of the requests, completing on the main queue.
    using DeliveryMaker = std::function<std::shared_ptr<platform::VroMessageDelivery>()>;

    struct Collaborators {
        // Sends every request. None: the center sends nothing (logged).
        std::shared_ptr<platform::VroMessageDelivery> delivery;
        // Makes each request. Empty: the center makes none (logged).
        RequestMaker makeRequest;
        // Tokens and passwords. Null: the process's.
        platform::PasswordManager* passwords = nullptr;
        // The push identity of link and unlink requests. Null: the process's.
        platform::PushIdentitySource* pushIdentity = nullptr;
        // Device name and log line. Null: the process's.
        platform::DeviceSupport* deviceSupport = nullptr;
        // The vetting-mail watcher the center listens to. Null: listens to none.
        SVXOrvaleEmailInterface* emailInterface = nullptr;
        // Keeps a password typed into the prompt for the credential store (password, service type,
        // lower-cased address). Empty: YrxSetTemporaryVelkorPassword.
        std::function<void(const std::string& password, const std::string& serviceType,
                           const std::string& username)>
            setTemporaryPassword;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, delivery),
        SVX_NAMED_FIELD(Collaborators, makeRequest),
        SVX_NAMED_FIELD(Collaborators, passwords),
        SVX_NAMED_FIELD(Collaborators, pushIdentity),
        SVX_NAMED_FIELD(Collaborators, deviceSupport),
        SVX_NAMED_FIELD(Collaborators, emailInterface),
        SVX_NAMED_FIELD(Collaborators, setTemporaryPassword),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's own: the delivery and request maker installed below, the shared password
    // manager, push identity, device support and vetting-mail watcher.
    static Collaborators sharedCollaborators();
    // The program installs these before the shared center is first used. Without a delivery
    // maker the platform's plain HTTP delivery is used.
    static void setSharedRequestMakers(RequestMaker makeRequest, DeliveryMaker makeDelivery);

    // A center with nothing wired: requests have nowhere to go. For stand-ins in tests, which
    // override the virtual operations.
    SVXOrvaleIDRegistrationCenter();
    // Joins the vetting-mail watcher's listeners.
    explicit SVXOrvaleIDRegistrationCenter(Collaborators collaborators);
    // Abandons what the delivery holds: no completion runs after the center is gone.
    ~SVXOrvaleIDRegistrationCenter() override;
    SVXOrvaleIDRegistrationCenter(const SVXOrvaleIDRegistrationCenter&) = delete;
    SVXOrvaleIDRegistrationCenter& operator=(const SVXOrvaleIDRegistrationCenter&) = delete;

    // The process's center, made on first use and never destroyed.
    static SVXOrvaleIDRegistrationCenter& sharedInstance();

    void addListener(const std::shared_ptr<SVXOrvaleIDRegistrationCenterListener>& listener);
    void removeListener(const SVXOrvaleIDRegistrationCenterListener* listener);
    std::vector<std::shared_ptr<SVXOrvaleIDRegistrationCenterListener>> listeners() const {
        return m_handlers.snapshot();
    }

    // --- public operations; each answers true unless it says otherwise ---
    // False only when the record has no e-mail (reported as a failure).
    virtual bool authenticateRegistration(const Registration& registration, bool forceNewToken = false);
    virtual bool queryInitialInvitationContextForRegistration(const Registration& registration);
    virtual bool validateRegion(const std::string& regionID, const std::string& phoneNumber,
                                const Registration& registration);
    // The sentinel alias is confirmed at once, without a request.
    virtual bool validateEmail(const std::string& email, const Registration& registration);
    virtual bool linkHandle(const std::string& email, const std::optional<std::string>& vettingToken,
                            const Registration& registration);
    virtual bool unlinkHandle(const std::string& handle, const Registration& registration);
    // Drops the address, then re-authenticates, or reports that registration is required when the
    // record still has its token.
    bool removeEmail(const std::string& email, const Registration& registration);
    // Drops the record's waiting requests (identity or equality) and its place in the
    // authenticating set; what was handed over already still completes.
    virtual void cancelActionsForRegistrationInfo(const Registration& registration);

    // The vetting-mail watcher found a token: link the handle with it.
    void centerFoundEmail(SVXOrvaleEmailInterface& center, const std::string& email,
                          const std::optional<std::string>& vettingToken,
                          const Registration& registration) override;

    // --- internal operations, shared with the reply side ---
    // None for an empty name; otherwise the queue of that name, made on first use.
    Queue* queueForKey(std::string_view key);
    // Empty name: nothing; none: removes the queue.
    void setQueueForKey(std::optional<Queue> queue, std::string_view key);
    bool haveQueuedMessageForRegistration(const Registration& registration, std::string_view key) const;
    void removeMessageForRegistration(const Registration& registration, std::string_view key);
    bool sendAuthenticationRequest(const Registration& registration, bool forceNew);
    bool registrationIsAuthenticating(const Registration& registration) const;
    bool registrationNeedsAuthentication(const Registration& registration) const;
    void fetchTokenForRegistrationInfo(const Registration& registration, std::function<void()> failureBlock);
    // The password goes into one login request and nowhere else.
    bool reallySendAuthentication(const Registration& registration,
                                  const std::optional<std::string>& password);
    void noteSuccessfulToken(const std::optional<std::string>& token,
                             const std::optional<std::string>& profileID,
                             const std::optional<std::string>& selfID, const Registration& registration,
                             bool wasFetched);
    std::string displayStringForSVXRegistrationServiceType(const std::string& serviceType) const;
    bool queryInitialInvitationContextForRegistrationInternal(const Registration& registration);
    bool validateRegionID(const std::string& regionID, const std::string& phoneNumber,
                          const Registration& registration);
    bool sendValidationForEmail(const std::string& email, const Registration& registration);
    bool sendConfirmationForEmail(const std::string& email, const std::optional<std::string>& vettingToken,
                                  const Registration& registration);
    bool sendUnlinkForHandle(const std::string& handle, const Registration& registration);

    // ----- reply processing -----
    // What each profile reply changes on its record and whom it tells
    // (orvale_id_registration_center_replies.cpp). The request side hands every reply to its
    // kind's processor; the notifications are the only road by which listeners learn outcomes.
  public:
    using ReplyCollaborators = SVXOrvaleIDRegistrationCenterReplyCollaborators;
    using UserNotificationHandler =
        std::function<void(const platform::UserNotice&, platform::UserNoticeResponse)>;

    void setReplyCollaborators(ReplyCollaborators collaborators) {
        m_replyCollaborators = std::move(collaborators);
    }

    // The handle requests a 5000 reply sends again are the public validateEmail() and linkHandle().

  protected:
    // The reply processors: the record the request was made for (its user info names the record
    // by GUID, as a map holds no objects: the request's completion holds the record itself), the
    // request with its reply read, the delivery error (none when the server answered), the
    // server's result code and the decoded reply. A code is kept whole: a hostile 64-bit status
    // must not wrap to 0.
    void processAuthenticationMessage(const Registration& registration,
                                      const std::shared_ptr<SVXProfileAuthenticationMessage>& message,
                                      const std::optional<platform::Error>& deliveredWithError,
                                      std::int64_t resultCode,
                                      const std::optional<platform::Value::Dict>& resultDictionary);
    void processValidateHandleRequestMessage(const Registration& registration,
                                             const std::shared_ptr<SVXProfileValidateHandleMessage>& message,
                                             const std::optional<platform::Error>& deliveredWithError,
                                             std::int64_t resultCode,
                                             const std::optional<platform::Value::Dict>& resultDictionary);
    void processUnlinkHandleMessage(const Registration& registration,
                                    const std::shared_ptr<SVXProfileUnlinkHandleMessage>& message,
                                    const std::optional<platform::Error>& deliveredWithError,
                                    std::int64_t resultCode,
                                    const std::optional<platform::Value::Dict>& resultDictionary);
    void processLinkHandleMessage(const Registration& registration,
                                  const std::shared_ptr<SVXProfileLinkHandleMessage>& message,
                                  const std::optional<platform::Error>& deliveredWithError,
                                  std::int64_t resultCode,
                                  const std::optional<platform::Value::Dict>& resultDictionary);
    void processDefaultInvitationContextMessage(
        const Registration& registration,
        const std::shared_ptr<SVXProfileGetDefaultInvitationContext>& message,
        const std::optional<platform::Error>& deliveredWithError, std::int64_t resultCode,
        const std::optional<platform::Value::Dict>& resultDictionary);
    void processRegionValidationMessage(const Registration& registration,
                                        const std::shared_ptr<SVXProfileValidateInvitationContext>& message,
                                        const std::optional<platform::Error>& deliveredWithError,
                                        std::int64_t resultCode,
                                        const std::optional<platform::Value::Dict>& resultDictionary);

    // The notifications. A disabled record is only logged about (the region validation failure
    // not even that): no record change, alert, listener call or metrics event.
    void notifyInitialRegionQuerySuccess(const Registration& registration);
    void notifyRegionValidationSuccess(const Registration& registration,
                                       const std::optional<std::string>& regionID,
                                       const std::optional<std::string>& phoneNumber,
                                       const std::optional<platform::Value::Dict>& context, bool verified);
    void notifyRegionValidationFailure(const Registration& registration, std::int64_t responseCode,
                                       SVXRegistrationError registrationError,
                                       const std::optional<platform::Error>& error,
                                       const std::optional<platform::Value::Dict>& info);
    void notifyRegistrationRequired(const Registration& registration);
    void notifyAuthenticationFailure(const Registration& registration, std::int64_t responseCode,
                                     SVXRegistrationError registrationError,
                                     const std::optional<platform::Error>& error,
                                     const std::optional<platform::Value::Dict>& info);
    void notifyAuthenticationSuccess(const Registration& registration);
    void notifyHandleUnlinkFailure(const Registration& registration, const std::string& handle,
                                   std::int64_t responseCode, SVXRegistrationError registrationError,
                                   const std::optional<platform::Error>& error,
                                   const std::optional<platform::Value::Dict>& info);
    void notifyHandleUnlinkSuccess(const Registration& registration, const std::string& handle);
    void notifyEmailConfirmationFailure(const Registration& registration, const std::string& emailAddress,
                                        std::int64_t responseCode, SVXRegistrationError registrationError,
                                        const std::optional<platform::Error>& error,
                                        const std::optional<platform::Value::Dict>& info);
    void notifyEmailConfirmationSuccess(const Registration& registration, const std::string& emailAddress);
    void notifyEmailValidationRequestFailure(const Registration& registration,
                                             const std::string& emailAddress, std::int64_t responseCode,
                                             SVXRegistrationError registrationError,
                                             const std::optional<platform::Error>& error,
                                             const std::optional<platform::Value::Dict>& info);
    void notifyEmailValidationRequestSuccess(const Registration& registration,
                                             const std::string& emailAddress);

    // Shows a notice with "OK" and "Cancel"; `completionHandler` hears the user's answer.
    void postUserNotificationWithTitle(const std::string& title, const std::string& message,
                                       const std::string& identifier,
                                       UserNotificationHandler completionHandler);
    // The account notices of results 5029 and 5047; nothing else for any other code.
    void handleServerResponse(std::int64_t responseCode, const Registration& registration);

    // The request side the replies re-enter (orvale_id_registration_center_requests.cpp).
    virtual void renewTokenForRegistrationInfo(const Registration& registration);
    virtual void fetchPasswordForRegistrationInfo(const Registration& registration);
    virtual void serviceQueueForKey(std::string_view key);
    // Takes the record, and every record equal to it, out of "AuthenticationQueue".
    virtual void removeRegistrationFromAuthenticationQueue(const Registration& registration);

  private:
    platform::PasswordManager& replyPasswordManager() const;
    platform::Preferences& replyPreferences() const;
    platform::RegistrationMetricsLogger& replyMetrics() const;
    std::int64_t replyConnectionType() const;
    void postReplyAlert(std::string_view text, std::int64_t soundID = 1073) const;
    // Re-authentication after a 5000 reply: the alert, then the token is dropped and a new one (or
    // the password) asked for, unless the record is authenticating already.
    void reauthenticate(const Registration& registration, std::int64_t alertSoundID = 1073);
    // The result code after the tester's override; may replace the message's alert.
    std::int64_t overriddenEmailValidationCode(SVXProfileValidateHandleMessage& message,
                                               std::int64_t resultCode);

    ReplyCollaborators m_replyCollaborators;
    // Read on the first handle validation reply of the process and kept.
    std::optional<bool> m_overrideEmailValidationResponseCode;
    // ----- end reply processing -----

  protected:
    // Every listener, over a snapshot, exceptions logged.
    template <class Call>
    void notifyListeners(std::string_view operation, Call&& call) {
        m_handlers.notify(operation, std::forward<Call>(call));
    }

  private:
    platform::PasswordManager& passwords() const;
    platform::DeviceSupport& deviceSupport() const;
    // Adds the record to "AuthenticationQueue"; false (logged) when it is already there, so that
    // a record never has two authentications under way.
    bool enterAuthenticatingSet(const Registration& registration);
    // Sets the record's vqd auth ID, push token, profile ID and auth token on the request, with the
    // record named in its user information.
    void prepareRequest(SVXProfileMessage& message, const Registration& registration) const;
    // Queues the request while the record authenticates (starting that once), else sends it.
    void sendOrQueue(const std::shared_ptr<SVXProfileMessage>& message, const Registration& registration,
                     std::string_view queueKey, const std::function<void()>& logSend);
    void attachPushIdentity(SVXProfileMessage& message);
    // A new request of `className`, which must be `Message`'s; none when it cannot be made.
    template <class Message>
    std::shared_ptr<Message> makeRequest(const char* className) const;
    void send(const std::shared_ptr<SVXProfileMessage>& message);

    // Lets completions that outlive the center do nothing; owns the watcher's handle on us.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
    Collaborators m_collaborators;
    std::optional<std::map<std::string, Queue, std::less<>>> m_queues;
    SVXRegistrationListenerList<SVXOrvaleIDRegistrationCenterListener> m_handlers;
};
static_assert(std::tuple_size_v<decltype(SVXOrvaleIDRegistrationCenter::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXOrvaleIDRegistrationCenter::Collaborators>);

}  // namespace svx
