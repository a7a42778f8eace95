// The account-profile registration center: authenticates account records with the profile server
// and runs their region and handle queries.
//
// This form keeps the center's listeners; its requests are not built yet, so it queues nothing and
// answers that nothing was queued, which its callers treat as a request that did not start.
// Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/registration/control/orvale_id_registration_center_listener.h"
#include "daemon/registration/control/registration_listener_list.h"
#include "platform/error.h"
#include "platform/value.h"

namespace svx {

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

class SVXOrvaleIDRegistrationCenter {
  public:
    SVXOrvaleIDRegistrationCenter() = default;
    // The requests are virtual so that a test can stand in for the profile server.
    virtual ~SVXOrvaleIDRegistrationCenter() = default;
    SVXOrvaleIDRegistrationCenter(const SVXOrvaleIDRegistrationCenter&) = delete;
    SVXOrvaleIDRegistrationCenter& operator=(const SVXOrvaleIDRegistrationCenter&) = delete;

    static SVXOrvaleIDRegistrationCenter& sharedInstance();

    void addListener(const std::shared_ptr<SVXOrvaleIDRegistrationCenterListener>& listener);
    void removeListener(const SVXOrvaleIDRegistrationCenterListener* listener);
    std::vector<std::shared_ptr<SVXOrvaleIDRegistrationCenterListener>> listeners() const {
        return m_listeners.snapshot();
    }

    // Whether a profile-server authentication of the record was queued (with the stored token, or
    // asking for a new one when forced).
    virtual bool authenticateRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                          bool forceNewToken = false);
    // Whether the initial region query of the record was queued.
    virtual bool queryInitialInvitationContextForRegistration(
        const std::shared_ptr<SVXOrvaleRegistration>& registration);
    // Drops the record's queued requests; reports nothing.
    virtual void cancelActionsForRegistrationInfo(const std::shared_ptr<SVXOrvaleRegistration>& registration);

  protected:
    // For the requests to come: every listener, over a snapshot, exceptions logged.
    template <class Call>
    void notifyListeners(std::string_view operation, Call&& call) {
        m_listeners.notify(operation, std::forward<Call>(call));
    }

  private:
    SVXRegistrationListenerList<SVXOrvaleIDRegistrationCenterListener> m_listeners;

    // ----- reply processing -----
    // What each profile reply changes on its record and whom it tells
    // (orvale_id_registration_center_replies.cpp). The request side hands every reply to its
    // kind's processor; the notifications are the only road by which listeners learn outcomes.
  public:
    using Registration = std::shared_ptr<SVXOrvaleRegistration>;
    using ReplyCollaborators = SVXOrvaleIDRegistrationCenterReplyCollaborators;
    using UserNotificationHandler =
        std::function<void(const platform::UserNotice&, platform::UserNoticeResponse)>;

    void setReplyCollaborators(ReplyCollaborators collaborators) {
        m_replyCollaborators = std::move(collaborators);
    }

    // The handle requests a 5000 reply sends again (least forms until the requests are built, in
    // orvale_id_registration_center_request_side.cpp).
    virtual bool validateEmail(const std::string& emailAddress, const Registration& registration);
    virtual bool linkHandle(const std::string& handle, const std::optional<std::string>& vettingToken,
                            const Registration& registration);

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

    // The request side the replies re-enter (least forms until the requests are built, in
    // orvale_id_registration_center_request_side.cpp).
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
    // the password) asked for.
    void reauthenticate(const Registration& registration, std::int64_t alertSoundID = 1073);
    // The result code after the tester's override; may replace the message's alert.
    std::int64_t overriddenEmailValidationCode(SVXProfileValidateHandleMessage& message,
                                               std::int64_t resultCode);

    ReplyCollaborators m_replyCollaborators;
    // Read on the first handle validation reply of the process and kept.
    std::optional<bool> m_overrideEmailValidationResponseCode;
    // ----- end reply processing -----
};

}  // namespace svx
