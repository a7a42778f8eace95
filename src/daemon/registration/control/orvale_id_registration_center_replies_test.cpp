/*
 * Feeds server replies and ready-made outcomes into a registration center and checks what they do
 * to the record, the listeners, the posted notices, the metrics and the requests sent again. The
 * process calls take a message with its result code and must choose the alert and error
 * themselves; the notify calls start a step later, with the error already given. The overridden
 * request methods only note that they were called, so a re-authentication stops there and its
 * order can be compared. The recorders keep adding to their lists, so table rows that share them
 * clear the lists, move the notice mark or count metrics events from a number taken beforehand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/registration/control/orvale_email_interface.h"
#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/registration_debug_switches.h"
#include "daemon/registration/control/registration_metrics_codes.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/profile_authentication_message.h"
#include "daemon/registration/server/profile_get_default_invitation_context.h"
#include "daemon/registration/server/profile_link_handle_message.h"
#include "daemon/registration/server/profile_unlink_handle_message.h"
#include "daemon/registration/server/profile_validate_handle_message.h"
#include "daemon/registration/server/profile_validate_invitation_context.h"
#include "platform/application_workspace_fake.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/preferences.h"
#include "platform/registration_metrics.h"
#include "platform/user_notification_fake.h"

namespace svx {
namespace {

using platform::Value;
using Kind = platform::RegistrationMetricEvent::Kind;
using Registration = std::shared_ptr<SVXOrvaleRegistration>;

// The token the record holds before a reply arrives. It and the three values below differ from one
// another and none contains another, so a search of the log can tell which of them leaked.
constexpr const char* kAuthToken = "a1b2c3-SECRET-TOKEN";
// The token a login reply carries. Being different from the old one, it shows whether the record
// adopted the reply's token, kept its own or was cleared.
constexpr const char* kNewAuthToken = "d4e5f6-NEW-SECRET-TOKEN";
constexpr const char* kVettingToken = "VETTING-SECRET-789";
constexpr const char* kPassword = "hunter2-SECRET-PASSWORD";

// The center with its reply side opened up, and the request side it re-enters recorded.
class ReplyCenter : public SVXOrvaleIDRegistrationCenter {
  public:
    using SVXOrvaleIDRegistrationCenter::handleServerResponse;
    using SVXOrvaleIDRegistrationCenter::notifyAuthenticationFailure;
    using SVXOrvaleIDRegistrationCenter::notifyAuthenticationSuccess;
    using SVXOrvaleIDRegistrationCenter::notifyEmailConfirmationFailure;
    using SVXOrvaleIDRegistrationCenter::notifyEmailConfirmationSuccess;
    using SVXOrvaleIDRegistrationCenter::notifyEmailValidationRequestFailure;
    using SVXOrvaleIDRegistrationCenter::notifyEmailValidationRequestSuccess;
    using SVXOrvaleIDRegistrationCenter::notifyHandleUnlinkFailure;
    using SVXOrvaleIDRegistrationCenter::notifyHandleUnlinkSuccess;
    using SVXOrvaleIDRegistrationCenter::notifyInitialRegionQuerySuccess;
    using SVXOrvaleIDRegistrationCenter::notifyRegionValidationFailure;
    using SVXOrvaleIDRegistrationCenter::notifyRegionValidationSuccess;
    using SVXOrvaleIDRegistrationCenter::notifyRegistrationRequired;
    using SVXOrvaleIDRegistrationCenter::processAuthenticationMessage;
    using SVXOrvaleIDRegistrationCenter::processDefaultInvitationContextMessage;
    using SVXOrvaleIDRegistrationCenter::processLinkHandleMessage;
    using SVXOrvaleIDRegistrationCenter::processRegionValidationMessage;
    using SVXOrvaleIDRegistrationCenter::processUnlinkHandleMessage;
    using SVXOrvaleIDRegistrationCenter::processValidateHandleRequestMessage;

    // One list shared by all the overrides below, so the order between different kinds of request
    // can be compared, such as a token request coming before the link that is sent again.
    std::vector<std::string> requests;

  protected:
    // Reports success without sending anything. The address is noted as the center passes it,
    // which is how the tests see that the URI scheme was taken off before the request was
    // repeated.
    bool validateEmail(const std::string& emailAddress, const Registration&) override {
        requests.push_back("validateEmail " + emailAddress);
        return true;
    }
    // An absent vetting token is written as (none), so a link repeated without a token reads
    // differently from one repeated with an empty token.
    bool linkHandle(const std::string& handle, const std::optional<std::string>& vettingToken,
                    const Registration&) override {
        requests.push_back("linkHandle " + handle + " " + vettingToken.value_or("(none)"));
        return true;
    }
    // This and the password request below are the two ways a re-authentication can begin. Neither
    // completes here, so the record stays as the reply left it until the test looks at it.
    void renewTokenForRegistrationInfo(const Registration&) override { requests.push_back("renewToken"); }
    void fetchPasswordForRegistrationInfo(const Registration&) override {
        requests.push_back("fetchPassword");
    }
    // Copies the key into an owned string, because a view may not outlive the call. The queue
    // itself is not serviced; the tests compare only which queues were asked for and in what
    // order.
    void serviceQueueForKey(std::string_view key) override {
        requests.push_back("service " + std::string(key));
    }
    // Does not take the record out of the queue. Once a 5000 reply has put a record there it stays
    // under way for that center, so a second such reply through the same center asks for no new
    // token or password.
    void removeRegistrationFromAuthenticationQueue(const Registration&) override {
        requests.push_back("leaveAuthenticationQueue");
    }
};

// Writes every call as one line: the operation, then its arguments after the center and record.
class RecordingListener : public SVXOrvaleIDRegistrationCenterListener {
  public:
    // Successes and failures in the order they were heard, so a reply that gives two notifications
    // can be checked for which came first.
    std::vector<std::string> calls;
    // One entry for each failure and none for a success, so an index here matches an index in
    // calls only while no success has been heard.
    std::vector<std::optional<Value::Dict>> infos;

    void centerNoteRegistrationRequired(SVXOrvaleIDRegistrationCenter&, const Registration&) override {
        calls.push_back("noteRegistrationRequired");
    }
    void centerSucceededAuthentication(SVXOrvaleIDRegistrationCenter&, const Registration&) override {
        calls.push_back("succeededAuthentication");
    }
    void centerSucceededLinkHandlesConfirmation(SVXOrvaleIDRegistrationCenter&, const Registration&,
                                                const std::string& address) override {
        calls.push_back("succeededLinkHandlesConfirmation " + address);
    }
    void centerSucceededUnlinkHandleRequest(SVXOrvaleIDRegistrationCenter&, const Registration&,
                                            const std::string& handle) override {
        calls.push_back("succeededUnlinkHandleRequest " + handle);
    }
    void centerSucceededEmailValidationRequest(SVXOrvaleIDRegistrationCenter&, const Registration&,
                                               const std::string& address) override {
        calls.push_back("succeededEmailValidationRequest " + address);
    }
    void centerSucceededInitialRegionQuery(SVXOrvaleIDRegistrationCenter&, const Registration&) override {
        calls.push_back("succeededInitialRegionQuery");
    }
    // The server context is left out of the line, as its parameter has no name. Missing values are
    // written as (none), and the verified flag ends the line, as in "succeededRegionValidation
    // R:US +15551234 YES".
    void centerSucceededRegionValidation(SVXOrvaleIDRegistrationCenter&, const Registration&,
                                         const std::optional<std::string>& regionID,
                                         const std::optional<std::string>& phoneNumber,
                                         const std::optional<Value::Dict>&, bool verified) override {
        calls.push_back("succeededRegionValidation " + regionID.value_or("(none)") + " " +
                        phoneNumber.value_or("(none)") + (verified ? " YES" : " NO"));
    }
    void centerFailedAuthentication(SVXOrvaleIDRegistrationCenter&, const Registration&,
                                    SVXRegistrationError error,
                                    const std::optional<Value::Dict>& info) override {
        failed("failedAuthentication", "", error, info);
    }
    void centerFailedLinkHandlesConfirmation(SVXOrvaleIDRegistrationCenter&, const Registration&,
                                             const std::string& address, SVXRegistrationError error,
                                             const std::optional<Value::Dict>& info) override {
        failed("failedLinkHandlesConfirmation", address, error, info);
    }
    void centerFailedUnlinkHandleRequest(SVXOrvaleIDRegistrationCenter&, const Registration&,
                                         const std::string& handle, SVXRegistrationError error,
                                         const std::optional<Value::Dict>& info) override {
        failed("failedUnlinkHandleRequest", handle, error, info);
    }
    void centerFailedEmailValidationRequest(SVXOrvaleIDRegistrationCenter&, const Registration&,
                                            const std::string& address, SVXRegistrationError error,
                                            const std::optional<Value::Dict>& info) override {
        failed("failedEmailValidationRequest", address, error, info);
    }
    void centerFailedRegionValidation(SVXOrvaleIDRegistrationCenter&, const Registration&,
                                      SVXRegistrationError error,
                                      const std::optional<Value::Dict>& info) override {
        failed("failedRegionValidation", "", error, info);
    }

  private:
    void failed(const std::string& operation, const std::string& subject, SVXRegistrationError error,
                const std::optional<Value::Dict>& info) {
        calls.push_back(operation + (subject.empty() ? "" : " " + subject) + " error " +
                        std::to_string(error));
        infos.push_back(info);
    }
};

// Throws from the login failure call alone and inherits the rest, so it disturbs a walk over the
// listeners only when an authentication failure is reported.
class ThrowingListener : public SVXOrvaleIDRegistrationCenterListener {
  public:
    void centerFailedAuthentication(SVXOrvaleIDRegistrationCenter&, const Registration&, SVXRegistrationError,
                                    const std::optional<Value::Dict>&) override {
        throw std::runtime_error("listener broke");
    }
};

// The alert that replies carry and that failures are expected to hand to the listeners unchanged.
// It is built afresh on each call, so one test cannot alter the copy another compares with.
Value::Dict serverAlert() {
    return Value::Dict{{"title", Value("Server says")}, {"body", Value("No.")}};
}

// The metrics events a handle reply's listener calls stand for: one per outcome, of the kind of
// the request the outcome reports on, with the code and error the reply gave.
std::vector<std::string> expectedHandleMetrics(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const auto& call : calls)
        out.push_back(std::string(call.find("EmailValidation") != std::string::npos ? "ValidateHandle"
                                                                                    : "LinkHandles") +
                      (call.starts_with("succeeded") ? " success" : " failure"));
    return out;
}
// Turns the logged events into the same wording as expectedHandleMetrics so the two lists can be
// compared directly. Events before from belong to earlier rows and are skipped. A kind that is
// neither of the two handle kinds becomes "other", which no expected list contains, so a stray
// event makes the comparison fail.
std::vector<std::string> handleMetrics(const std::vector<platform::RegistrationMetricEvent>& events,
                                       std::size_t from) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < events.size(); ++i)
        out.push_back(std::string(events[i].kind == Kind::ProfileValidateHandle ? "ValidateHandle"
                                  : events[i].kind == Kind::ProfileLinkHandles  ? "LinkHandles"
                                                                                : "other") +
                      (events[i].success ? " success" : " failure"));
    return out;
}

// Holds one center with its collaborators and one record that is already authenticated. Tests that
// need separate notices, metrics or queues build their own center and borrow the rest from here.
class ProfileRepliesTest : public ::testing::Test {
  protected:
    // Runs after all the members below have been built, so the addresses handed to the center are
    // those of live objects.
    ProfileRepliesTest() {
        (void)preferences.setValue("NotifySMS", Value(true), kSVXConferencePreferencesDomain);
        // The center gets plain pointers to members of the fixture. The two callbacks capture the
        // fixture rather than a value, so a test that sets canIssueTokens later changes the answer
        // of the next call.
        center.setReplyCollaborators({.passwordManager = &world.passwords,
                                      .preferences = &preferences,
                                      .notifications = &notices,
                                      .deviceSupport = &world.device,
                                      .network = &world.network,
                                      .metrics = &metrics,
                                      .emailInterface = &emailInterface,
                                      .workspace = [this] { return workspace; },
                                      .supportsAuthTokenRequests = [this] { return canIssueTokens; }});
        center.addListener(listener);
        // The plus sign and the at sign are there for the settings page test, where both must be
        // percent-encoded when the address becomes part of a query.
        record->setEmail("User.Name+tag@orvale.example");
        record->setServiceType(SVXRegistrationServiceTypeQuillo);
        // Starts as authenticated so that a move to failed is visible, and so that a notification
        // which ought to change nothing can be seen to leave the status alone.
        record->setRegistrationStatus(kSVXDRegistrationStatusAuthenticated);
        record->setProfileID("P:1001");
        record->setVqdHandle("mailto:user@orvale.example");
        record->setAuthenticationToken(std::string(kAuthToken));
    }

    // The texts of the registration alerts posted since the mark, in order.
    std::vector<std::string> alerts() const {
        // Keeps only notices whose identifier and title are both Registration. The account notices
        // have an identifier of their own, such as new-password-needed, and so never appear in
        // this list.
        std::vector<std::string> out;
        const auto posted = notices.posted();
        for (std::size_t i = mark; i < posted.size(); ++i)
            if (posted[i].identifier == "Registration" && posted[i].title == "Registration")
                out.push_back(posted[i].message);
        return out;
    }
    // Later calls of alerts start from here. A loop over rows calls it before each reply,
    // otherwise a row would also see the alerts of the rows before it.
    void markNotices() { mark = notices.posted().size(); }

    // Fills in the request side of the message as well as the reply. The username is read from the
    // fixture's record at the time of the call, and the password is set so that the log checks
    // have something that must not turn up.
    std::shared_ptr<SVXProfileAuthenticationMessage> authReply(Value::Dict reply) {
        auto message = std::make_shared<SVXProfileAuthenticationMessage>();
        message->setUsername(record->email());
        message->setPassword(std::string(kPassword));
        message->handleResponseDictionary(reply);
        return message;
    }
    // Builds a handle message as it stands once its reply has come in. No vetting status means the
    // key is left out of the reply, which is a different case from a status of 0.
    template <class Message>
    std::shared_ptr<Message> handleReply(const std::string& uri, std::optional<std::int64_t> vettingStatus) {
        auto message = std::make_shared<Message>();
        message->setURI(uri);
        Value::Dict reply{{"alert", Value(serverAlert())}};
        if (vettingStatus)
            reply["vetting-status"] = Value(static_cast<long long>(*vettingStatus));
        // For an unlink message this branch is not compiled, so neither the alert nor a vetting
        // status reaches it. Such a message carries its URI alone, and passing a status for it
        // would have no effect.
        if constexpr (!std::is_same_v<Message, SVXProfileUnlinkHandleMessage>)
            message->handleResponseDictionary(reply);
        return message;
    }

    // Must stay ahead of record, whose initializer takes the record from it, since members are
    // built in the order they are declared.
    testing::RecordWorld world;
    platform::InMemoryPreferences preferences;
    platform::RecordingUserNotificationCenter notices;
    platform::RecordingRegistrationMetricsLogger metrics;
    std::shared_ptr<platform::RecordingApplicationWorkspace> workspace =
        std::make_shared<platform::RecordingApplicationWorkspace>();
    SVXOrvaleEmailInterface emailInterface{{}};
    // Chooses how a re-authentication begins: with true the center asks for a new token, with
    // false it fetches the password.
    bool canIssueTokens = false;
    // Index of the first notice that alerts looks at. At 0 it covers everything posted since the
    // test began.
    std::size_t mark = 0;
    // Declared after the collaborators it points to, so it is destroyed before them and never
    // holds a pointer to a member that has already gone.
    ReplyCenter center;
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    Registration record = world.record();
};

// ----- authentication ------------------------------------------------------------------------

TEST_F(ProfileRepliesTest, AFailedLoginGivesItsAlertErrorIdentityAndNotice) {
    // One failed login. The first alert depends on the code, while the closing "Authentication
    // failure" alert is the same in each row and is added by the test itself.
    struct Case {
        std::int64_t code;
        const char* alert;
        SVXRegistrationError error;
        // True when the record is expected to end with the profile ID, handle and token of the
        // reply, false when it must end with none of the three.
        bool keepsIdentity;
        const char* notice;  // "" for none
    };
    // Only 5029 keeps the identity, and its settings page needs the profile ID and token of the
    // reply. A code without an alert of its own, such as 6000, puts the number in the text and
    // gives error 9.
    const Case cases[] = {
        {5000, "Unauthenticated", 18, false, ""},
        {5012, "Invalid name or password", 18, false, ""},
        {5029, "Not authorized", 27, true, "account-not-authorized"},
        {5046, "Account disabled for security reasons", 21, false, ""},
        {5047, "Password change required", 20, false, "new-password-needed"},
        {5048, "Profile Blacklsited", 21, false, ""},
        {6000, "Auth failed: 6000", 9, false, ""},
        // A status past 32 bits is a failure too, never a wrapped-round 0.
        {4294967296LL, "Auth failed: 4294967296", 9, false, ""},
    };
    // Each row has its own world, notices, metrics, center and record, because a row that clears
    // or adopts an identity would otherwise decide what the next one starts from. Only the
    // preferences are shared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        testing::RecordWorld localWorld;
        platform::RecordingUserNotificationCenter localNotices;
        platform::RecordingRegistrationMetricsLogger localMetrics;
        ReplyCenter localCenter;
        localCenter.setReplyCollaborators({.passwordManager = &localWorld.passwords,
                                           .preferences = &preferences,
                                           .notifications = &localNotices,
                                           .network = &localWorld.network,
                                           .metrics = &localMetrics});
        auto localListener = std::make_shared<RecordingListener>();
        localCenter.addListener(localListener);
        // The old values below all differ from those in the reply, so the checks can tell an
        // identity that was kept, one that was replaced and one that was cleared.
        Registration r = localWorld.record();
        r->setEmail("user@orvale.example");
        r->setServiceType(SVXRegistrationServiceTypeQuillo);
        r->setRegistrationStatus(kSVXDRegistrationStatusAuthenticated);
        r->setProfileID("P:1001");
        r->setVqdHandle("mailto:old@orvale.example");
        r->setAuthenticationToken(std::string(kAuthToken));

        // The reply names a new identity even though the login fails. Without it, a row that
        // expects nothing could not show that the center also refuses the identity offered beside
        // a failure.
        auto message =
            authReply({{"profile-id", Value("P:2002")},
                       {"auth-token", Value(kNewAuthToken)},
                       {"self-handle", Value(Value::Dict{{"uri", Value("mailto:new@orvale.example")}})},
                       {"alert", Value(serverAlert())}});
        // No delivery error is passed, so the result code alone makes this a failure.
        localCenter.processAuthenticationMessage(r, message, std::nullopt, c.code, std::nullopt);

        // Puts both kinds of notice in one list so that their order counts. For 5047 it reads
        // "Password change required", "notice new-password-needed", "Authentication failure".
        std::vector<std::string> posted;
        for (const auto& notice : localNotices.posted())
            posted.push_back(notice.identifier == "Registration" ? notice.message
                                                                 : "notice " + notice.identifier);
        std::vector<std::string> expected{c.alert};
        // Looks at the first character, so an empty string adds no expected notice. The account
        // notice belongs between the alert for the code and the closing one.
        if (*c.notice)
            expected.push_back(std::string("notice ") + c.notice);
        expected.push_back("Authentication failure");
        EXPECT_EQ(posted, expected);

        EXPECT_EQ(localListener->calls,
                  std::vector<std::string>{"failedAuthentication error " + std::to_string(c.error)});
        // Stops the row here if the count is wrong, since the next line reads the first entry.
        ASSERT_EQ(localListener->infos.size(), 1u);
        EXPECT_EQ(Value(*localListener->infos[0]), Value(serverAlert()));
        EXPECT_EQ(r->registrationStatus(), kSVXDRegistrationStatusFailed);
        // The record leaves the authentication queue and no other queue is serviced, so requests
        // that wait for a login are not sent after a failed one.
        EXPECT_EQ(localCenter.requests, std::vector<std::string>{"leaveAuthenticationQueue"});
        if (c.keepsIdentity) {
            EXPECT_EQ(r->profileID(), "P:2002");
            EXPECT_EQ(r->vqdHandle(), "mailto:new@orvale.example");
            EXPECT_EQ(r->authenticationToken(), kNewAuthToken);
        } else {
            EXPECT_EQ(r->profileID(), std::nullopt);
            EXPECT_EQ(r->vqdHandle(), std::nullopt);
            EXPECT_EQ(r->authenticationToken(), std::nullopt);
            // Passes both when the store has no entry for the account and when it has one without
            // a token: value_or turns the missing entry into an empty one. The name and service
            // type must match those given to this row's record.
            EXPECT_EQ(localWorld.passwords.authTokenForUsername("user@orvale.example", "Quillo")
                          .value_or(platform::PasswordManager::AuthToken{})
                          .authToken,
                      std::nullopt);
        }
        const auto events = localMetrics.events();
        ASSERT_EQ(events.size(), 1u);
        // Compares the whole event, so fields not listed here must have their default values. With
        // no delivery error the generic code is 0, not absent. The wide result code goes through
        // the same conversion the center is expected to use.
        EXPECT_EQ(events[0], (platform::RegistrationMetricEvent{
                                 .kind = Kind::ProfileAuthenticate,
                                 .success = false,
                                 .connectionType = 1,
                                 .responseCode = SVXQldResponseCodeFromVroResponseCode(c.code),
                                 .registrationError = SVXQldRegistrationErrorFromRegistrationError(c.error),
                                 .genericErrorCode = 0}));
    }
}

// Besides the identity, this pins down two things that are easy to upset: the order in which
// waiting queues are sent, and that a delivery error does not outweigh a result of 0.
TEST_F(ProfileRepliesTest, ASuccessfulLoginAdoptsTheIdentityStoresTheTokenAndSendsTheQueuesInOrder) {
    auto message =
        authReply({{"profile-id", Value("P:2002")},
                   {"auth-token", Value(kNewAuthToken)},
                   {"self-handle", Value(Value::Dict{{"uri", Value("mailto:new@orvale.example")}})}});
    // A delivery error beside result 0 is still a success.
    center.processAuthenticationMessage(record, message, platform::Error(platform::kVroURLErrorDomain, -1001),
                                        0, std::nullopt);

    EXPECT_EQ(record->profileID(), "P:2002");
    EXPECT_EQ(record->vqdHandle(), "mailto:new@orvale.example");
    EXPECT_EQ(record->authenticationToken(), kNewAuthToken);
    EXPECT_EQ(record->registrationStatus(), kSVXDRegistrationStatusAuthenticated);
    EXPECT_EQ(listener->calls, std::vector<std::string>{"succeededAuthentication"});
    // The record must leave the authentication queue before the waiting requests go out, and the
    // five queues follow in this order. The comparison is exact, so a new queue or a different
    // order has to be entered here too.
    EXPECT_EQ(center.requests,
              (std::vector<std::string>{"leaveAuthenticationQueue", "service InitialContextQueue",
                                        "service ValidationQueue", "service ConfirmQueue",
                                        "service UnlinkQueue", "service ProfileValidationQueue"}));
    EXPECT_TRUE(alerts().empty());
    const auto events = metrics.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].success);
    EXPECT_EQ(events[0].kind, Kind::ProfileAuthenticate);
    EXPECT_EQ(events[0].responseCode, SVXQldResponseCodeFromVroResponseCode(0));
    // A success still fills the registration error field, with the converted form of -1, and is
    // not left without a value.
    EXPECT_EQ(events[0].registrationError, SVXQldRegistrationErrorFromRegistrationError(-1));
    // Absent for a success, where a failure without a delivery error gives 0. The URL slot checked
    // next is empty as well, although the reply came with an error from the URL domain.
    EXPECT_EQ(events[0].genericErrorCode, std::nullopt);
    EXPECT_EQ(events[0].urlErrorCode, std::nullopt);
    EXPECT_EQ(events[0].posixErrorCode, std::nullopt);
}

// A late failure must not pull back a record that is registering over HTTP or has registered. From
// failed, unregistered or authenticated it ends as failed.
TEST_F(ProfileRepliesTest, AnAuthenticationFailureMovesOnlyARecordNotYetRegisteringToFailed) {
    const std::pair<SVXDRegistrationStatus, SVXDRegistrationStatus> cases[] = {
        {kSVXDRegistrationStatusFailed, kSVXDRegistrationStatusFailed},
        {kSVXDRegistrationStatusUnregistered, kSVXDRegistrationStatusFailed},
        {kSVXDRegistrationStatusAuthenticated, kSVXDRegistrationStatusFailed},
        {kSVXDRegistrationStatusHTTPRegistering, kSVXDRegistrationStatusHTTPRegistering},
        {kSVXDRegistrationStatusRegistered, kSVXDRegistrationStatusRegistered},
    };
    // The same record is used for all the rows, which works because its status is set anew before
    // each call.
    for (const auto& [before, after] : cases) {
        record->setRegistrationStatus(before);
        center.notifyAuthenticationFailure(record, 5000, 18, std::nullopt, std::nullopt);
        EXPECT_EQ(record->registrationStatus(), after) << before;
    }
}

// Also checks that the page address is fixed when the notice is posted, and that neither tokens
// nor the password reach the log on the way.
TEST_F(ProfileRepliesTest, TheAccountNoticesOpenTheirSettingsPageOnlyOnOK) {
    struct Case {
        std::int64_t code;
        const char* serviceType;
        const char* identifier;
        const char* title;
        // The full address expected after OK. For 5029 it is built from the profile ID and token
        // in the reply, for 5047 from the record's e-mail address.
        std::string page;
    };
    // Values are percent-encoded before they go into the query: P:2002 becomes P%3A2002, and in
    // the e-mail address the plus becomes %2B and the at sign %40, while the dots stay. The
    // service type decides the title and the path segment: MESSAGES for Quillo, VISTRO for Vistro.
    const Case cases[] = {
        {5029, SVXRegistrationServiceTypeQuillo, "account-not-authorized", "Quillo Activation",
         "https://settings.orvale.example/MESSAGES/account/reauthorize?profile-id=P%3A2002&auth-token=" +
             std::string(kNewAuthToken)},
        {5047, SVXRegistrationServiceTypeVistro, "new-password-needed", "Vistro Activation",
         "https://settings.orvale.example/VISTRO/account/"
         "change-password?account=User.Name%2Btag%40orvale.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Runs the case once per button. Each round posts its own notices, so the answer given to
        // index 1 cannot reach the notice of the round before.
        for (const auto response :
             {platform::UserNoticeResponse::Alternate, platform::UserNoticeResponse::Default}) {
            platform::RecordingUserNotificationCenter localNotices;
            auto localWorkspace = std::make_shared<platform::RecordingApplicationWorkspace>();
            auto collaborators = SVXOrvaleIDRegistrationCenterReplyCollaborators{
                .passwordManager = &world.passwords,
                .preferences = &preferences,
                .notifications = &localNotices,
                .network = &world.network,
                .metrics = &metrics,
                .workspace = [localWorkspace] { return localWorkspace; }};
            ReplyCenter localCenter;
            localCenter.setReplyCollaborators(collaborators);
            record->setServiceType(c.serviceType);
            // Both values are put back in every round, because the round before changed the
            // profile ID at its end and the reply itself replaces or clears the token.
            record->setProfileID("P:1001");
            record->setAuthenticationToken(std::string(kAuthToken));

            // Starts before the reply and is read after the answer to the notice, so it covers the
            // posting of the notice and the opening of the page as well.
            platform::CapturedLog log;
            localCenter.processAuthenticationMessage(
                record, authReply({{"profile-id", Value("P:2002")}, {"auth-token", Value(kNewAuthToken)}}),
                std::nullopt, c.code, std::nullopt);
            const auto posted = localNotices.posted();
            // The alert for the code comes first, the account notice second and the closing
            // failure alert third. The checks below and the answer rely on the account notice
            // being at index 1.
            ASSERT_EQ(posted.size(), 3u);
            EXPECT_EQ(posted[1].identifier, c.identifier);
            EXPECT_EQ(posted[1].title, c.title);
            EXPECT_EQ(posted[1].message, "The password for this Orvale ID needs to be updated.");
            EXPECT_EQ(posted[1].defaultButton, "OK");
            EXPECT_EQ(posted[1].alternateButton, "Cancel");
            // The page is chosen when the notice is posted: a later change of the record is not seen.
            record->setProfileID("P:9999");
            localNotices.respond(1, response);
            if (response == platform::UserNoticeResponse::Default) {
                EXPECT_EQ(localWorkspace->opened(), std::vector<std::string>{c.page});
            } else
                EXPECT_TRUE(localWorkspace->opened().empty());
            // The 5029 page has the new token in its query, so a log line that quoted the opened
            // address in full would fail here.
            for (const auto& line : log.records()) {
                EXPECT_EQ(line.message.find(kNewAuthToken), std::string::npos) << line.message;
                EXPECT_EQ(line.message.find(kAuthToken), std::string::npos) << line.message;
                EXPECT_EQ(line.message.find(kPassword), std::string::npos) << line.message;
            }
        }
    }
}

// Two separate reasons not to open a page are tried one after the other, with the same code and
// the same answer, so that only the collaborators differ.
TEST_F(ProfileRepliesTest, WithoutAWorkspaceOrWithAnAddressThatIsNotAWebPageNothingOpens) {
    auto collaborators = SVXOrvaleIDRegistrationCenterReplyCollaborators{
        .passwordManager = &world.passwords,
        .preferences = &preferences,
        .notifications = &notices,
        .network = &world.network,
        .metrics = &metrics,
        .workspace = [] { return std::shared_ptr<platform::ApplicationWorkspace>(); }};
    center.setReplyCollaborators(collaborators);
    // Calling this directly skips the login alerts, so the account notice is the first one posted
    // and has index 0.
    center.handleServerResponse(5047, record);
    notices.respond(0, platform::UserNoticeResponse::Default);  // nothing to open it with

    // A working workspace is put back first. From here on, only the form of the address can keep
    // the page closed.
    collaborators.workspace = [this] { return workspace; };
    // Fills to an address whose scheme is settings instead of a web one. The notice is still
    // posted, as the final count of two shows, but OK must not open it.
    collaborators.changePasswordPageAddressFormat = "settings:%@/%@";
    center.setReplyCollaborators(collaborators);
    center.handleServerResponse(5047, record);
    notices.respond(1, platform::UserNoticeResponse::Default);
    EXPECT_TRUE(workspace->opened().empty());
    // Any other code posts nothing.
    center.handleServerResponse(5012, record);
    EXPECT_EQ(notices.posted().size(), 2u);
}

// ----- handle validation and link ------------------------------------------------------------

struct HandleCase {
    // Taken together with the vetting status below: the validation and link tests use rows of the
    // same shape but expect different outcomes for the same pair.
    std::int64_t code;
    // Empty leaves the status out of the reply. It is shown as -1 in the trace, which keeps it
    // apart from a real 0.
    std::optional<std::int64_t> vettingStatus;
    const char* uri;
    std::vector<std::string> alerts;
    // What the listeners hear, and also the source of the expected metrics events. Empty for a
    // re-authentication, which is not an outcome.
    std::vector<std::string> calls;
    // The requests the center makes by itself in answer to the reply, in order.
    std::vector<std::string> requests;
};

// A vetting status that means something is decided on first; with 0 or none, the result code
// decides. Each failure here posts a specific alert followed by "Email validation request
// failure".
TEST_F(ProfileRepliesTest, AHandleValidationReplyIsDecidedByVettingStatusThenResultCode) {
    // The first row shows the precedence: result 5000 would ask for a login, but vetting status
    // 5052 makes the request a success. With status 0 the same 5000 fetches the password and then
    // sends the validation again. The tel row shows that a scheme other than mailto is also taken
    // off the handle.
    const HandleCase cases[] = {
        // The vetting status row comes before the re-authentication one.
        {5000,
         5052,
         "mailto:new@orvale.example",
         {},
         {"succeededEmailValidationRequest new@orvale.example"},
         {}},
        {0, 5052, "tel:+15551234", {}, {"succeededEmailValidationRequest +15551234"}, {}},
        {5000,
         0,
         "mailto:new@orvale.example",
         {"Need to re-authenticate"},
         {},
         {"fetchPassword", "validateEmail new@orvale.example"}},
        {0,
         5038,
         "mailto:new@orvale.example",
         {"Email in use", "Email validation request failure"},
         {"failedEmailValidationRequest new@orvale.example error 26"},
         {}},
        {0,
         5055,
         "mailto:new@orvale.example",
         {"Email in use", "Email validation request failure"},
         {"failedEmailValidationRequest new@orvale.example error 26"},
         {}},
        {0,
         5036,
         "mailto:new@orvale.example",
         {"Invalid Email", "Email validation request failure"},
         {"failedEmailValidationRequest new@orvale.example error 25"},
         {}},
        {0,
         5088,
         "mailto:new@orvale.example",
         {"Email Legacy Or Inactive Email", "Email validation request failure"},
         {"failedEmailValidationRequest new@orvale.example error 24"},
         {}},
        {5003,
         std::nullopt,
         "mailto:new@orvale.example",
         {"Validation request failed", "Email validation request failure"},
         {"failedEmailValidationRequest new@orvale.example error 9"},
         {}},
        // 5051 and 0 mean the server already counts the address as confirmed.
        {5051,
         0,
         "mailto:new@orvale.example",
         {},
         {"succeededLinkHandlesConfirmation new@orvale.example"},
         {}},
        {0,
         std::nullopt,
         "mailto:new@orvale.example",
         {},
         {"succeededLinkHandlesConfirmation new@orvale.example"},
         {}},
    };
    for (const HandleCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.code << "/" << c.vettingStatus.value_or(-1) << " " << c.uri);
        // A fresh center for each row, so that its queues, listener and notices start empty. The
        // record is shared with the other rows and so is the metrics logger, which is why the
        // event count is taken before the call.
        ReplyCenter localCenter;
        platform::RecordingUserNotificationCenter localNotices;
        SVXOrvaleEmailInterface localEmail{{}};
        localCenter.setReplyCollaborators({.passwordManager = &world.passwords,
                                           .preferences = &preferences,
                                           .notifications = &localNotices,
                                           .network = &world.network,
                                           .metrics = &metrics,
                                           .emailInterface = &localEmail});
        auto localListener = std::make_shared<RecordingListener>();
        localCenter.addListener(localListener);
        const std::size_t eventsBefore = metrics.events().size();
        platform::CapturedLog log;
        localCenter.processValidateHandleRequestMessage(
            record, handleReply<SVXProfileValidateHandleMessage>(c.uri, c.vettingStatus), std::nullopt,
            c.code, std::nullopt);
        // Takes all the messages from this row's own notices, whatever their identifier, so an
        // unexpected account notice would show up here too.
        std::vector<std::string> posted;
        for (const auto& notice : localNotices.posted())
            posted.push_back(notice.message);
        EXPECT_EQ(posted, c.alerts);
        EXPECT_EQ(localListener->calls, c.calls);
        EXPECT_EQ(localCenter.requests, c.requests);
        EXPECT_EQ(handleMetrics(metrics.events(), eventsBefore), expectedHandleMetrics(c.calls));
        // Only a validated e-mail handle is watched for its vetting mail.
        const bool watched = log.contains("Starting search for: ");
        // A missing status does not equal 5052, so the row without one counts as not watched. The
        // tel row has status 5052 but fails the scheme test, and must not start a search either.
        EXPECT_EQ(watched, c.vettingStatus == 5052 && std::string(c.uri).starts_with("mailto:"));
        // Only failures leave an info, so this loop does nothing for the rows that succeed or
        // re-authenticate.
        for (const auto& info : localListener->infos)
            EXPECT_EQ(Value(*info), Value(serverAlert()));
    }
}

// Unlike validation, a link has just one good status, 5051, and a result code of 0 is not enough.
// A failure posts a single alert instead of two.
TEST_F(ProfileRepliesTest, AHandleLinkReplySucceedsOnItsVettingStatusAlone) {
    // Several pairs turn out the other way round from validation: status 5052 is now the failure
    // "Email not vetted", and result 5051 with status 0 fails with "Email confirmation failed:
    // 5051". Status 5036 gives error 23 here, not 25.
    const HandleCase cases[] = {
        {0,
         5051,
         "mailto:new@orvale.example",
         {},
         {"succeededLinkHandlesConfirmation new@orvale.example"},
         {}},
        {5000,
         0,
         "mailto:new@orvale.example",
         {"Need to re-authenticate"},
         {},
         {"renewToken", "linkHandle new@orvale.example " + std::string(kVettingToken)}},
        {0,
         5038,
         "mailto:new@orvale.example",
         {"Email in use"},
         {"failedLinkHandlesConfirmation new@orvale.example error 26"},
         {}},
        {0,
         5055,
         "mailto:new@orvale.example",
         {"Email in use"},
         {"failedLinkHandlesConfirmation new@orvale.example error 26"},
         {}},
        {0,
         5036,
         "mailto:new@orvale.example",
         {"Invalid Email"},
         {"failedLinkHandlesConfirmation new@orvale.example error 23"},
         {}},
        {0,
         5052,
         "mailto:new@orvale.example",
         {"Email not vetted"},
         {"failedLinkHandlesConfirmation new@orvale.example error 23"},
         {}},
        {5051,
         0,
         "mailto:new@orvale.example",
         {"Email confirmation failed: 5051"},
         {"failedLinkHandlesConfirmation new@orvale.example error 9"},
         {}},
        {0,
         std::nullopt,
         "mailto:new@orvale.example",
         {"Email confirmation failed: 0"},
         {"failedLinkHandlesConfirmation new@orvale.example error 9"},
         {}},
    };
    // Makes the 5000 row ask for a new token, so its requests begin with renewToken where the
    // validation test has fetchPassword.
    canIssueTokens = true;
    for (const HandleCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.code << "/" << c.vettingStatus.value_or(-1));
        // These rows share one center, listener and record, so whatever an earlier row could have
        // left behind is reset before the reply is handed in.
        markNotices();
        listener->calls.clear();
        listener->infos.clear();
        center.requests.clear();
        // The 5000 row drops the token, so it is set again for each row. Otherwise the check for a
        // dropped token could pass on what an earlier row did.
        record->setAuthenticationToken(std::string(kAuthToken));
        // A failed row removes this address, so it is added again each time and its presence
        // afterwards says something about this row alone.
        record->addCandidateEmail("new@orvale.example");
        const std::size_t eventsBefore = metrics.events().size();
        platform::CapturedLog log;
        auto message = handleReply<SVXProfileLinkHandleMessage>(c.uri, c.vettingStatus);
        // The vetting token belongs to the request, not the reply. When the link is sent again
        // after a 5000 the same token must go with it, and the expected request of that row
        // contains it.
        message->setAuthenticationData(Value::Dict{{"vetting-token", Value(kVettingToken)}});
        center.processLinkHandleMessage(record, message, std::nullopt, c.code, std::nullopt);
        EXPECT_EQ(alerts(), c.alerts);
        EXPECT_EQ(listener->calls, c.calls);
        EXPECT_EQ(center.requests, c.requests);
        EXPECT_EQ(handleMetrics(metrics.events(), eventsBefore), expectedHandleMetrics(c.calls));
        const auto& candidates = record->candidateEmails();
        const bool candidate =
            std::find(candidates.begin(), candidates.end(), "new@orvale.example") != candidates.end();
        // A failed confirmation drops the address from the candidates; a success keeps it there.
        EXPECT_EQ(candidate, c.calls.empty() || c.calls[0].starts_with("succeeded"));
        if (c.code == 5000) {
            EXPECT_EQ(record->authenticationToken(), std::nullopt);
        }
        // The center handles the vetting token when it repeats the link, but must not write it to
        // any log line.
        for (const auto& line : log.records())
            EXPECT_EQ(line.message.find(kVettingToken), std::string::npos) << line.message;
    }
}

// A 5000 makes the new token request the record's one authentication: the record enters the
// authenticating set, and a record already in it asks for nothing more.
TEST_F(ProfileRepliesTest, A5000ReplyAuthenticatesOnceWhateverIsUnderWay) {
    // A case holds the reply as a function of the center, so the same reply can be given to a
    // center with no login under way and to one that has one.
    struct Case {
        const char* name;
        std::function<void(ReplyCenter&)> reply;
        // What is sent again whether or not a login is already under way. A region reply has
        // nothing here, as only its token request is expected.
        std::vector<std::string> resent;
    };
    const Case cases[] = {
        {"validation",
         [&](ReplyCenter& c) {
             c.processValidateHandleRequestMessage(
                 record, handleReply<SVXProfileValidateHandleMessage>("mailto:new@orvale.example", 0),
                 std::nullopt, 5000, std::nullopt);
         },
         {"validateEmail new@orvale.example"}},
        {"link",
         [&](ReplyCenter& c) {
             // No authentication data is set on this message, so the repeated link is expected to
             // show (none) in place of a vetting token.
             c.processLinkHandleMessage(
                 record, handleReply<SVXProfileLinkHandleMessage>("mailto:new@orvale.example", 0),
                 std::nullopt, 5000, std::nullopt);
         },
         {"linkHandle new@orvale.example (none)"}},
        {"region",
         [&](ReplyCenter& c) {
             auto message = std::make_shared<SVXProfileValidateInvitationContext>();
             c.processRegionValidationMessage(record, message, std::nullopt, 5000, std::nullopt);
         },
         {}},
    };
    for (const Case& c : cases) {
        // The second round starts with the record already in the authentication queue. The first
        // must put it there itself.
        for (const bool underWay : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (underWay ? " under way" : ""));
            ReplyCenter local;
            // A new center per round gives an empty authentication queue, which the fixture's
            // center would not have after the first reply, since the override never takes the
            // record out.
            local.setReplyCollaborators({.passwordManager = &world.passwords,
                                         .preferences = &preferences,
                                         .notifications = &notices,
                                         .metrics = &metrics,
                                         .supportsAuthTokenRequests = [] { return true; }});
            record->setAuthenticationToken(std::string(kAuthToken));
            // Stands for a login begun earlier. Only the record in the entry is filled in, and
            // that is enough for the center to count it as authenticating.
            if (underWay)
                local.queueForKey(kSVXAuthenticationQueue)->push_back({nullptr, record});
            platform::CapturedLog log;
            c.reply(local);
            // A login under way stops only the second token request and not the repeat. The link
            // case expects renewToken and then linkHandle in the first round, and linkHandle alone
            // in the second.
            std::vector<std::string> expected = c.resent;
            if (!underWay)
                expected.insert(expected.begin(), "renewToken");
            EXPECT_EQ(local.requests, expected);
            EXPECT_EQ(log.contains("Not adding this to the queue, we're already trying to authenticate: "),
                      underWay);
            EXPECT_TRUE(local.registrationIsAuthenticating(record));
            // One entry in both rounds: the reply adds the record when the queue is empty, and
            // does not add it twice when it is already there.
            EXPECT_EQ(local.queueForKey(kSVXAuthenticationQueue)->size(), 1u);
            // The token is dropped even when no new one is requested, since the server has just
            // refused it.
            EXPECT_EQ(record->authenticationToken(), std::nullopt);
        }
    }
}

TEST_F(ProfileRepliesTest, OnlyTheValidationReauthenticationAlertIsSilent) {
    (void)preferences.setValue("NotifySounds", Value(true), kSVXConferencePreferencesDomain);
    // Covers both replies, so the count further down also includes any sound the validation reply
    // might have asked for.
    platform::CapturedLog log;
    center.processValidateHandleRequestMessage(
        record, handleReply<SVXProfileValidateHandleMessage>("mailto:new@orvale.example", 0), std::nullopt,
        5000, std::nullopt);
    // The center logs this line when a sound is wanted and there is no tool to play it, so its
    // absence means that no sound was asked for.
    EXPECT_FALSE(log.contains("No sound tool to play sound"));
    auto link = handleReply<SVXProfileLinkHandleMessage>("mailto:new@orvale.example", 0);
    center.processLinkHandleMessage(record, link, std::nullopt, 5000, std::nullopt);
    EXPECT_EQ(log.count("No sound tool to play sound 1073"), 1u);
    // Both alerts are posted with the same text, so the silence of the first concerns the sound
    // and not the notice.
    EXPECT_EQ(alerts(), (std::vector<std::string>{"Need to re-authenticate", "Need to re-authenticate"}));
}

// The first confirmation has to create the list, the second meets a list that already holds the
// address and must leave it as it is, order included.
TEST_F(ProfileRepliesTest, AConfirmedAddressJoinsTheVettedListOnce) {
    center.notifyEmailConfirmationSuccess(record, "new@orvale.example");
    EXPECT_EQ(record->vettedEmails(), std::vector<std::string>{"new@orvale.example"});
    record->setVettedEmails(std::vector<std::string>{"other@orvale.example", "new@orvale.example"});
    // Taken out so that the last check shows the confirmation itself putting the address among the
    // candidates.
    record->removeCandidateEmail("new@orvale.example");
    center.notifyEmailConfirmationSuccess(record, "new@orvale.example");
    EXPECT_EQ(record->vettedEmails(),
              (std::vector<std::string>{"other@orvale.example", "new@orvale.example"}));
    EXPECT_EQ(record->candidateEmails(), std::vector<std::string>{"new@orvale.example"});
}

// A failed unlink removes the handle from the candidates alone, while a successful one also
// removes it from the URIs.
TEST_F(ProfileRepliesTest, AnUnlinkReplyDropsTheHandleFromTheRecordEitherWay) {
    // The second URI has no scheme while the unlink message below names it with mailto, so the
    // handle has to be reduced to its bare form before it can be found here.
    record->setUris(std::vector<std::string>{"mailto:user@orvale.example", "gone@orvale.example"});
    record->addCandidateEmail("gone@orvale.example");
    center.processUnlinkHandleMessage(
        record, handleReply<SVXProfileUnlinkHandleMessage>("mailto:gone@orvale.example", {}), std::nullopt,
        5003, std::nullopt);
    // The first alert includes the result code, the second is the general one for a failed unlink.
    EXPECT_EQ(alerts(), (std::vector<std::string>{"Handle unlink failed: 5003", "Handle unlink failure"}));
    EXPECT_EQ(listener->calls,
              std::vector<std::string>{"failedUnlinkHandleRequest gone@orvale.example error 9"});
    EXPECT_TRUE(record->candidateEmails().empty());
    // Still both, as the server has not let go of the handle.
    EXPECT_EQ(record->uris().size(), 2u);

    // The failed reply has just dropped it, so it must be added again for the next check to mean
    // anything.
    record->addCandidateEmail("gone@orvale.example");
    center.processUnlinkHandleMessage(
        record, handleReply<SVXProfileUnlinkHandleMessage>("mailto:gone@orvale.example", {}), std::nullopt, 0,
        std::nullopt);
    EXPECT_EQ(listener->calls.back(), "succeededUnlinkHandleRequest gone@orvale.example");
    EXPECT_TRUE(record->candidateEmails().empty());
    // The other URI stays as it was, mailto prefix included, so removal takes out the matching
    // handle and not the whole list.
    EXPECT_EQ(record->uris(), std::vector<std::string>{"mailto:user@orvale.example"});
    const auto events = metrics.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::ProfileUnLinkHandles);
    EXPECT_FALSE(events[0].success);
    EXPECT_TRUE(events[1].success);
}

TEST_F(ProfileRepliesTest, TheTestOverrideIsReadOnceAndCanStandInATwoFactorAlert) {
    const Value on(true);
    (void)preferences.setValue(kSVXOverrideEmailValidationResponseCodeKey, on, kSVXRegistrationDebugDomain);
    (void)preferences.setValue(kSVXEmailValidationCodeOverrideKey, Value(5012), kSVXRegistrationDebugDomain);
    // Opened after the preferences have been set, and before the first reply, which is where the
    // override is announced.
    platform::CapturedLog log;
    // The server answers 0, and the override makes the center treat this as 5012. Validation has
    // no error of its own for that result, so the listener hears error 9.
    center.processValidateHandleRequestMessage(
        record, handleReply<SVXProfileValidateHandleMessage>("mailto:new@orvale.example", 0), std::nullopt, 0,
        std::nullopt);
    EXPECT_TRUE(
        log.contains("Overriding response code with: 5012   remove com.orvale.registration: "
                     "overrideEmailValidationResponseCode    to stop this"));
    // Stops the test unless exactly one failure was heard, since the info of that failure is read
    // below.
    ASSERT_EQ(listener->calls,
              std::vector<std::string>{"failedEmailValidationRequest new@orvale.example error 9"});
    // The dictionary that takes the place of the server's alert. It is compared as a whole, so a
    // changed word or a missing key fails the test.
    const Value::Dict twoFactor{
        {"title", Value("Two factor Authentication Failure")},
        {"body",
         Value("You have Qhv enabled for your account. Please use secondary password for authentication. "
               "For more info goto https://account.orvale.example")},
        {"button", Value("Close")},
        {"action", Value(Value::Dict{{"button", Value("More Info")},
                                     {"type", Value(1)},
                                     {"url", Value("https://account.orvale.example")}})}};
    EXPECT_EQ(Value(*listener->infos[0]), Value(twoFactor));

    // Switched off after the first reply: the switch is not read again.
    (void)preferences.setValue(kSVXOverrideEmailValidationResponseCodeKey, Value(false),
                               kSVXRegistrationDebugDomain);
    (void)preferences.setValue(kSVXEmailValidationCodeOverrideKey, Value(5036), kSVXRegistrationDebugDomain);
    // The server again answers 0, so the failure that follows comes from the override, although
    // its switch is now off. This time the listener gets the server's own alert instead of the
    // two-factor one.
    center.processValidateHandleRequestMessage(
        record, handleReply<SVXProfileValidateHandleMessage>("mailto:new@orvale.example", 0), std::nullopt, 0,
        std::nullopt);
    EXPECT_EQ(listener->calls.back(), "failedEmailValidationRequest new@orvale.example error 9");
    EXPECT_EQ(Value(*listener->infos.back()), Value(serverAlert()));
}

// ----- region replies ------------------------------------------------------------------------

TEST_F(ProfileRepliesTest, TheInitialRegionQueryEndsInItsOneNotificationWhateverTheCode) {
    // A complete reply: region, phone number, context and a validated flag of 1, which the
    // listener line ends with as YES. It is used in every row, including the failing ones, to show
    // that a failed query takes nothing from it.
    const Value::Dict reply{{"region-id", Value("R:US")},
                            {"base-phone-number", Value("+15551234")},
                            {"extra", Value(Value::Dict{{"k", Value("v")}})},
                            {"validated", Value(1)}};
    struct Case {
        std::int64_t code;
        std::vector<std::string> alerts;
        std::vector<std::string> calls;
    };
    // A good reply gives two notifications, the region first and the end of the query second. A
    // failing one gives only the second, which keeps whoever waits for the query from waiting
    // forever.
    const Case cases[] = {
        {0, {}, {"succeededRegionValidation R:US +15551234 YES", "succeededInitialRegionQuery"}},
        {5000, {"Need to re-authenticate"}, {"succeededInitialRegionQuery"}},
        {5003, {"Default context query failed"}, {"succeededInitialRegionQuery"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        markNotices();
        listener->calls.clear();
        // The 5000 row clears the token and checks for that, so each row starts with one.
        record->setAuthenticationToken(std::string(kAuthToken));
        auto message = std::make_shared<SVXProfileGetDefaultInvitationContext>();
        message->handleResponseDictionary(reply);
        // The reply goes in twice, once read into the message and once as the dictionary given as
        // the last argument.
        center.processDefaultInvitationContextMessage(record, message, std::nullopt, c.code, reply);
        EXPECT_EQ(alerts(), c.alerts);
        EXPECT_EQ(listener->calls, c.calls);
        // The initial query never asks for a new token or password.
        EXPECT_TRUE(center.requests.empty());
        // The refused token is dropped although nothing new is requested in its place.
        if (c.code == 5000) {
            EXPECT_EQ(record->authenticationToken(), std::nullopt);
        }
    }
    // Set by the first row and still there after the two failing ones, so a failed query does not
    // erase a known region.
    EXPECT_EQ(record->regionID(), "R:US");
}

// A reply that names no region, or an empty one, gives "?": an empty region would have the record
// ask again at every registration.
TEST_F(ProfileRepliesTest, ARegionReplyWithoutARegionOrWithAnEmptyOneGivesTheUnknownRegion) {
    struct Case {
        // Empty leaves the key out of the reply, while an empty string sends the key with no text.
        // Both must come out as "?".
        std::optional<std::string> regionID;
        std::string region;  // what the listeners hear and the record keeps
    };
    const Case cases[] = {{std::nullopt, "?"}, {"", "?"}, {"R:US", "R:US"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.regionID.value_or("(absent)"));
        Value::Dict reply{{"base-phone-number", Value("+15551234")}, {"validated", Value(0)}};
        if (c.regionID)
            reply["region-id"] = Value(*c.regionID);
        // The part of the line both kinds of reply share. NO or YES is added for each, since the
        // same dictionary gives a different verified flag in the two.
        const std::string heard = "succeededRegionValidation " + c.region + " +15551234 ";

        listener->calls.clear();
        // Cleared before each of the two replies, so that a region stored by the one before cannot
        // make the check pass.
        record->setRegionID(std::nullopt);
        auto initial = std::make_shared<SVXProfileGetDefaultInvitationContext>();
        initial->handleResponseDictionary(reply);
        center.processDefaultInvitationContextMessage(record, initial, std::nullopt, 0, reply);
        // The validated flag of 0 in the reply gives NO here. The query goes on to report its end
        // as usual.
        EXPECT_EQ(listener->calls, (std::vector<std::string>{heard + "NO", "succeededInitialRegionQuery"}));
        EXPECT_EQ(record->regionID(), c.region);

        listener->calls.clear();
        record->setRegionID(std::nullopt);
        auto validation = std::make_shared<SVXProfileValidateInvitationContext>();
        validation->handleResponseDictionary(reply);
        center.processRegionValidationMessage(record, validation, std::nullopt, 0, std::nullopt);
        // YES although the same dictionary says validated is 0: a validation that returns result 0
        // counts as verified whatever that flag says.
        EXPECT_EQ(listener->calls, std::vector<std::string>{heard + "YES"});
        EXPECT_EQ(record->regionID(), c.region);
    }
}

// Result codes 5059 to 5062 blame the phone number and share error 28, each with its own alert and
// log line. Another failure such as 5063 gives error 9.
TEST_F(ProfileRepliesTest, ARegionValidationReplyGivesItsAlertAndError) {
    struct Case {
        std::int64_t code;
        std::vector<std::string> alerts;
        std::vector<std::string> calls;
        // Null where no particular log line is expected. Such a row does not check that the log is
        // empty.
        const char* logLine;
    };
    // Each failing row ends with the general "Region Validation failed". The 5063 row has two
    // alerts that differ only in the capital V, the first being the one for the code.
    const Case cases[] = {
        {0, {}, {"succeededRegionValidation ? +15551234 YES"}, nullptr},
        {5000, {"Need to re-authenticate"}, {}, nullptr},
        {5059,
         {"Phone number too short", "Region Validation failed"},
         {"failedRegionValidation error 28"},
         "  Phone number is too short: "},
        {5060,
         {"Phone number too long", "Region Validation failed"},
         {"failedRegionValidation error 28"},
         "  Phone number is too long: "},
        {5061,
         {"Phone number has bad country code", "Region Validation failed"},
         {"failedRegionValidation error 28"},
         "  Phone number has bad country code: "},
        {5062,
         {"Phone number context malformed", "Region Validation failed"},
         {"failedRegionValidation error 28"},
         "  Phone number is malformed: "},
        {5063,
         {"Region validation failed", "Region Validation failed"},
         {"failedRegionValidation error 9"},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        markNotices();
        listener->calls.clear();
        center.requests.clear();
        const std::size_t eventsBefore = metrics.events().size();
        platform::CapturedLog log;
        auto message = std::make_shared<SVXProfileValidateInvitationContext>();
        message->setUserInfo(Value::Dict{{"info", Value(record->guid())}});
        // Leaves out the region on purpose, so the row with result 0 has to fall back to "?".
        message->handleResponseDictionary({{"base-phone-number", Value("+15551234")}});
        center.processRegionValidationMessage(record, message, std::nullopt, c.code, std::nullopt);
        EXPECT_EQ(alerts(), c.alerts);
        EXPECT_EQ(listener->calls, c.calls);
        // The fixture cannot issue tokens unless a test says so, hence the password is fetched.
        // The validation itself is not sent again after a region reply.
        EXPECT_EQ(center.requests,
                  c.code == 5000 ? std::vector<std::string>{"fetchPassword"} : std::vector<std::string>{});
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
        }
        // One event per outcome: none for the re-authentication, which reports nothing.
        const auto events = metrics.events();
        // Must hold before the last event is read below, as that event belongs to this row only if
        // the row logged one.
        ASSERT_EQ(events.size() - eventsBefore, c.calls.size());
        if (!c.calls.empty()) {
            EXPECT_EQ(events.back().kind, Kind::ProfileValidateInvitationContext);
            EXPECT_EQ(events.back().success, c.code == 0);
            EXPECT_EQ(events.back().responseCode, SVXQldResponseCodeFromVroResponseCode(c.code));
        }
    }
    // A missing region ID is stored as "?".
    EXPECT_EQ(record->regionID(), "?");
    // Also stored by the row with result 0. The failing rows after it leave it in place.
    EXPECT_EQ(record->regionBasePhoneNumber(), "+15551234");
}

// ----- the notifications ---------------------------------------------------------------------

TEST_F(ProfileRepliesTest, ADisabledRecordIsOnlyLoggedAbout) {
    // A delivery error is passed to the failures to show that even one of these leaves no metrics
    // event for a disabled record.
    const platform::Error error(platform::kVroPOSIXErrorDomain, 5);
    // Pairs each notification with the start of its log line. The null entry is the region
    // validation failure, which is dropped without a log line.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"Not reflecting back initial region query success, registration is disabled: ",
         [&] { center.notifyInitialRegionQuerySuccess(record); }},
        {"Not reflecting back region validation success, registration is disabled: ",
         [&] { center.notifyRegionValidationSuccess(record, "R", "+1", Value::Dict{}, true); }},
        {nullptr, [&] { center.notifyRegionValidationFailure(record, 5003, 9, error, std::nullopt); }},
        {"Not reflecting back registration required, registration is disabled: ",
         [&] { center.notifyRegistrationRequired(record); }},
        {"Not reflecting back authentication failure, registration is disabled: ",
         [&] { center.notifyAuthenticationFailure(record, 5000, 18, error, std::nullopt); }},
        {"Not reflecting back authentication success, registration is disabled: ",
         [&] { center.notifyAuthenticationSuccess(record); }},
        {"Not reflecting back handle unlink failure, registration is disabled: ",
         [&] { center.notifyHandleUnlinkFailure(record, "a@orvale.example", 5003, 9, error, std::nullopt); }},
        {"Not reflecting back handle unlink success, registration is disabled: ",
         [&] { center.notifyHandleUnlinkSuccess(record, "a@orvale.example"); }},
        {"Not reflecting back email confirmation failure, registration is disabled: ",
         [&] {
             center.notifyEmailConfirmationFailure(record, "a@orvale.example", 5003, 9, error, std::nullopt);
         }},
        {"Not reflecting back email confirmation success, registration is disabled: ",
         [&] { center.notifyEmailConfirmationSuccess(record, "a@orvale.example"); }},
        {"Not reflecting back email validation request failure, registration is disabled: ",
         [&] {
             center.notifyEmailValidationRequestFailure(record, "a@orvale.example", 5003, 9, error,
                                                        std::nullopt);
         }},
        {"Not reflecting back email validation request success, registration is disabled: ",
         [&] { center.notifyEmailValidationRequestSuccess(record, "a@orvale.example"); }},
    };
    // Comes before any of the functions run, since the notifications look at the record at the
    // time of the call and the functions refer to the record itself.
    record->setIsDisabled(true);
    // Gives the unlink notifications something to drop, so that an unchanged list afterwards
    // proves they did nothing.
    record->setUris(std::vector<std::string>{"a@orvale.example"});
    record->addCandidateEmail("a@orvale.example");
    for (const auto& [line, notify] : cases) {
        SCOPED_TRACE(line ? line : "region validation failure");
        // A fresh capture for each notification, so the exact count below concerns this call
        // alone.
        platform::CapturedLog log;
        notify();
        ASSERT_EQ(log.records().size(), line ? 1u : 0u);
        if (line) {
            EXPECT_TRUE(log.records()[0].message.starts_with(line)) << log.records()[0].message;
        }
    }
    EXPECT_TRUE(listener->calls.empty());
    EXPECT_TRUE(metrics.events().empty());
    EXPECT_TRUE(notices.posted().empty());
    EXPECT_TRUE(center.requests.empty());
    // An authentication failure would have moved an enabled record from authenticated to failed.
    EXPECT_EQ(record->registrationStatus(), kSVXDRegistrationStatusAuthenticated);
    EXPECT_EQ(record->regionID(), std::nullopt);
    EXPECT_EQ(record->uris(), std::vector<std::string>{"a@orvale.example"});
    EXPECT_EQ(record->candidateEmails(), std::vector<std::string>{"a@orvale.example"});
    // The confirmation success would have created this list, so it must still be absent and not
    // merely empty.
    EXPECT_EQ(record->vettedEmails(), std::nullopt);
}

// One listener that throws must not keep the others from hearing the outcome, nor the outcome from
// being counted.
TEST_F(ProfileRepliesTest, AThrowingListenerIsLoggedAndTheWalkAndMetricsGoOn) {
    ReplyCenter localCenter;
    localCenter.setReplyCollaborators({.passwordManager = &world.passwords,
                                       .preferences = &preferences,
                                       .notifications = &notices,
                                       .network = &world.network,
                                       .metrics = &metrics});
    // The base class itself, whose inherited calls do nothing visible. It covers a listener that
    // overrides none of them.
    auto silent = std::make_shared<SVXOrvaleIDRegistrationCenterListener>();
    auto throwing = std::make_shared<ThrowingListener>();
    // The throwing listener is placed between the other two, so the recording one is reached only
    // if the walk goes on after the exception.
    localCenter.addListener(silent);
    localCenter.addListener(throwing);
    localCenter.addListener(listener);
    platform::CapturedLog log;
    localCenter.notifyAuthenticationFailure(record, 5000, 18, std::nullopt, std::nullopt);
    EXPECT_TRUE(log.contains("Exception: listener broke in handler: "));
    // The log names the call that failed as well as the text of the exception, which the line
    // above looks for.
    EXPECT_TRUE(log.contains(" while executing: center:failedAuthentication:error:info:"));
    EXPECT_EQ(listener->calls, std::vector<std::string>{"failedAuthentication error 18"});
    // Exactly one event, so the exception neither loses the event nor causes a second one.
    EXPECT_EQ(metrics.events().size(), 1u);
}

TEST_F(ProfileRepliesTest, AFailureFilesTheDeliveryErrorInTheSlotOfItsDomain) {
    struct Case {
        std::optional<platform::Error> error;
        // At most one slot has a value in any row. The other two must be absent, not 0.
        std::optional<std::int64_t> generic, url, posix;
    };
    // The URL and network stack domains share the URL slot, and a domain that is not known goes to
    // the generic one with its code, as 42 does here. No error at all is filed as a generic 0.
    const Case cases[] = {
        {std::nullopt, 0, std::nullopt, std::nullopt},
        {platform::Error(platform::kVroPOSIXErrorDomain, 61), std::nullopt, std::nullopt, 61},
        {platform::Error(platform::kVroURLErrorDomain, -1001), std::nullopt, -1001, std::nullopt},
        {platform::Error(platform::kVroNetworkStackErrorDomain, 7), std::nullopt, 7, std::nullopt},
        {platform::Error("SomeOtherDomain", 42), 42, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error ? c.error->domain() : "no error");
        platform::RecordingRegistrationMetricsLogger localMetrics;
        ReplyCenter localCenter;
        localCenter.setReplyCollaborators({.passwordManager = &world.passwords,
                                           .preferences = &preferences,
                                           .notifications = &notices,
                                           .network = &world.network,
                                           .metrics = &localMetrics});
        // These four calls are matched by position with the kinds and errors listed below, so a
        // call added or moved here needs the same change there.
        localCenter.notifyEmailValidationRequestFailure(record, "a@orvale.example", 5003, 9, c.error,
                                                        std::nullopt);
        localCenter.notifyHandleUnlinkFailure(record, "a@orvale.example", 5003, 9, c.error, std::nullopt);
        localCenter.notifyEmailConfirmationFailure(record, "a@orvale.example", 5003, 23, c.error,
                                                   std::nullopt);
        localCenter.notifyRegionValidationFailure(record, 5059, 28, c.error, std::nullopt);
        const auto events = localMetrics.events();
        // Also keeps the index in the loop below within the two arrays of four.
        ASSERT_EQ(events.size(), 4u);
        const Kind kinds[] = {Kind::ProfileValidateHandle, Kind::ProfileUnLinkHandles,
                              Kind::ProfileLinkHandles, Kind::ProfileValidateInvitationContext};
        const SVXRegistrationError errors[] = {9, 9, 23, 28};
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, kinds[i]);
            EXPECT_FALSE(events[i].success);
            EXPECT_EQ(events[i].registrationError, SVXQldRegistrationErrorFromRegistrationError(errors[i]));
            EXPECT_EQ(events[i].genericErrorCode, c.generic);
            EXPECT_EQ(events[i].urlErrorCode, c.url);
            EXPECT_EQ(events[i].posixErrorCode, c.posix);
        }
    }
}

// Storing the region is the work of the center and not of a listener, so it must happen even when
// nobody is listening.
TEST_F(ProfileRepliesTest, ARegionValidationSuccessIsStoredWithoutAnyListener) {
    center.removeListener(listener.get());
    // The verified flag is false, yet the region, number and context are all stored. The flag does
    // not decide whether the record is updated.
    center.notifyRegionValidationSuccess(record, "R:GB", "+4420", Value::Dict{{"k", Value("v")}}, false);
    EXPECT_EQ(record->regionID(), "R:GB");
    EXPECT_EQ(record->regionBasePhoneNumber(), "+4420");
    EXPECT_EQ(Value(*record->regionServerContext()), Value(Value::Dict{{"k", Value("v")}}));
    // The outcome is counted once, though no listener was there to hear it.
    ASSERT_EQ(metrics.events().size(), 1u);
    EXPECT_EQ(metrics.events()[0].kind, Kind::ProfileValidateInvitationContext);
}

}  // namespace
}  // namespace svx
