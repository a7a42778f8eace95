// The profile center's request side: the order of credential attempts, the queues that hold
// requests while a record authenticates, and what each request carries.
#include "daemon/registration/control/orvale_id_registration_center.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/profile_authentication_message.h"
#include "daemon/registration/server/profile_get_default_invitation_context.h"
#include "daemon/registration/server/profile_link_handle_message.h"
#include "daemon/registration/server/profile_unlink_handle_message.h"
#include "daemon/registration/server/profile_validate_handle_message.h"
#include "daemon/registration/server/profile_validate_invitation_context.h"
#include "daemon/registration/server/request_class_table.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery_recording.h"
#include "platform/push_identity.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using platform::PasswordManager;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using TokenReply = PasswordManager::TokenReply;
using PasswordReply = PasswordManager::PasswordReply;

// A password manager whose answers the test gives: every call is noted and its completion kept.
class FakePasswords : public PasswordManager {
  public:
    using PasswordManager::fetchAuthTokenForUsername;
    using PasswordManager::PasswordManager;

    bool supportsAuthTokenRequests() const override { return issuesTokens; }
    void fetchAuthTokenForUsername(std::string_view username, std::string_view,
                                   std::optional<std::string_view>,
                                   TokenReplyCompletion completion) override {
        calls.push_back("fetch token " + std::string(username));
        tokenFetches.push_back(std::move(completion));
    }
    void requestAuthTokenForUsername(std::string_view username, std::string_view, bool, bool,
                                     TokenReplyCompletion completion) override {
        calls.push_back("request token " + std::string(username));
        tokenRequests.push_back(std::move(completion));
    }
    void fetchPasswordForUsername(std::string_view username, std::string_view,
                                  PasswordReplyCompletion completion) override {
        calls.push_back("fetch password " + std::string(username));
        passwordFetches.push_back(std::move(completion));
    }
    void requestPasswordForUsername(std::string_view username, std::string_view service, bool, bool,
                                    bool remember, PasswordReplyCompletion completion) override {
        calls.push_back("prompt " + std::string(username) + " (" + std::string(service) + ")" +
                        (remember ? " remember" : ""));
        prompts.push_back(std::move(completion));
    }

    template <class Completion, class Reply>
    static bool answer(std::deque<Completion>& pending, const Reply& reply) {
        if (pending.empty())
            return false;
        Completion completion = std::move(pending.front());
        pending.pop_front();
        completion(reply);
        return true;
    }

    bool issuesTokens = false;
    std::vector<std::string> calls;
    std::deque<TokenReplyCompletion> tokenFetches;
    std::deque<TokenReplyCompletion> tokenRequests;
    std::deque<PasswordReplyCompletion> passwordFetches;
    std::deque<PasswordReplyCompletion> prompts;
};

class FakePushIdentity : public platform::PushIdentitySource {
  public:
    std::optional<platform::PushIdentity> copyIdentity() override { return identity; }
    std::optional<platform::PushIdentity> identity;
};

// Notes what the center tells, one line per call.
class Recorder : public SVXOrvaleIDRegistrationCenterListener {
  public:
    void centerNoteRegistrationRequired(SVXOrvaleIDRegistrationCenter&,
                                        const std::shared_ptr<SVXOrvaleRegistration>& r) override {
        events.push_back("registration required " + r->email().value_or(""));
    }
    void centerSucceededAuthentication(SVXOrvaleIDRegistrationCenter&,
                                       const std::shared_ptr<SVXOrvaleRegistration>& r) override {
        events.push_back("authenticated " + r->email().value_or(""));
    }
    void centerSucceededLinkHandlesConfirmation(SVXOrvaleIDRegistrationCenter&,
                                                const std::shared_ptr<SVXOrvaleRegistration>&,
                                                const std::string& email) override {
        events.push_back("confirmed " + email);
    }
    void centerFailedAuthentication(SVXOrvaleIDRegistrationCenter&,
                                    const std::shared_ptr<SVXOrvaleRegistration>& r,
                                    SVXRegistrationError error, const std::optional<Value::Dict>&) override {
        events.push_back("failed " + r->email().value_or("") + " " + std::to_string(error));
    }
    std::vector<std::string> events;
};

class ProfileCenterTest : public ::testing::Test {
  protected:
    SVXOrvaleIDRegistrationCenter::Collaborators collaborators() {
        return {.delivery = delivery,
                .makeRequest = &SVXMakeRequestOfClass,
                .passwords = &passwords,
                .pushIdentity = &pushIdentity,
                .deviceSupport = &world.device,
                .emailInterface = nullptr,
                .setTemporaryPassword = [this](const std::string& password, const std::string& service,
                                               const std::string& username) {
                    temporaryPasswords.push_back(service + " " + username + " " + password);
                }};
    }

    std::shared_ptr<SVXOrvaleRegistration> account(const std::string& email) {
        auto r = world.record(kSVXOrvaleRegistrationTypeVqdID);
        r->setServiceType("Quillo");
        r->setMainID(email);
        r->setPushToken(Value::Data{1, 2, 3});
        return r;
    }
    std::shared_ptr<SVXOrvaleRegistration> authenticated(const std::string& email) {
        auto r = account(email);
        r->setProfileID("P:" + email);
        r->setAuthenticationToken("TOKEN-" + email);
        return r;
    }

    // The kind of each request sent, in order, with the credentials it carried.
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& message : delivery->messages()) {
            auto* profile = dynamic_cast<SVXProfileMessage*>(message.get());
            out.push_back(message->className() + " " + profile->profileID().value_or("-") + " " +
                          profile->authToken().value_or("-"));
        }
        return out;
    }
    template <class Message>
    std::shared_ptr<Message> sentAt(std::size_t index) const {
        return std::dynamic_pointer_cast<Message>(delivery->messages().at(index));
    }

    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    testing::RecordWorld world;
    FakePasswords passwords{&world.credentials};
    FakePushIdentity pushIdentity;
    std::shared_ptr<platform::RecordingMessageDelivery> delivery =
        std::make_shared<platform::RecordingMessageDelivery>();
    std::vector<std::string> temporaryPasswords;
    SVXOrvaleIDRegistrationCenter center{collaborators()};
    std::shared_ptr<Recorder> recorder = [this] {
        auto r = std::make_shared<Recorder>();
        center.addListener(r);
        return r;
    }();
};

// ----- the order of attempts -------------------------------------------------------------------

TokenReply token(std::optional<std::string> authToken, std::optional<std::string> profileID = "P:9") {
    TokenReply reply;
    reply.username = "me@example.com";
    reply.authToken = std::move(authToken);
    reply.profileID = std::move(profileID);
    return reply;
}
TokenReply noToken(std::optional<std::int64_t> resultCode = std::nullopt, bool withUsername = true) {
    TokenReply reply;
    if (withUsername)
        reply.username = "me@example.com";
    reply.resultCode = resultCode;
    return reply;
}
TokenReply cancelledToken() {
    TokenReply reply;
    reply.cancelled = true;
    return reply;
}
PasswordReply password(std::optional<std::string> value, bool cancelled = false) {
    PasswordReply reply;
    reply.username = "Me@Example.com";
    reply.password = std::move(value);
    reply.cancelled = cancelled;
    return reply;
}

TEST_F(ProfileCenterTest, CredentialsAreTriedInTheOrderTheManagerAndTheForceFlagGive) {
    struct Case {
        const char* name;
        bool issuesTokens;
        bool force;
        // What the manager answers, each to the first call of its kind.
        std::optional<TokenReply> fetched;
        std::optional<TokenReply> requested;
        std::optional<PasswordReply> kept;
        std::optional<PasswordReply> typed;
        std::vector<std::string> calls;
        // What the listeners hear, and "login" when a login request went out.
        std::vector<std::string> outcome;
    };
    const std::string fetch = "fetch token me@example.com";
    const std::string request = "request token me@example.com";
    const std::string fetchPassword = "fetch password me@example.com";
    const std::string prompt = "prompt me@example.com (Quillo) remember";
    const Case cases[] = {
        {"issuing, forced: a new token at once",
         true,
         true,
         {},
         token("T1"),
         {},
         {},
         {request},
         {"authenticated me@example.com"}},
        {"issuing, forced, cancelled",
         true,
         true,
         {},
         cancelledToken(),
         {},
         {},
         {request},
         {"failed me@example.com 0"}},
        {"issuing, forced, 5100",
         true,
         true,
         {},
         noToken(5100),
         {},
         {},
         {request},
         {"failed me@example.com 33"}},
        {"issuing, forced, 5103",
         true,
         true,
         {},
         noToken(5103),
         {},
         {},
         {request},
         {"failed me@example.com 34"}},
        {"issuing, forced, no token",
         true,
         true,
         {},
         noToken(),
         {},
         {},
         {request},
         {"failed me@example.com 17"}},
        {"issuing: the stored token",
         true,
         false,
         token("T1"),
         {},
         {},
         {},
         {fetch},
         {"authenticated me@example.com"}},
        {"issuing: none stored, a new one",
         true,
         false,
         noToken(),
         token("T2"),
         {},
         {},
         {fetch, request},
         {"authenticated me@example.com"}},
        {"issuing: stored fetch 5100",
         true,
         false,
         noToken(5100),
         {},
         {},
         {},
         {fetch},
         {"failed me@example.com 33"}},
        {"issuing: stored fetch 5103",
         true,
         false,
         noToken(5103),
         {},
         {},
         {},
         {fetch},
         {"failed me@example.com 34"}},
        {"issuing: another code reports nothing", true, false, noToken(42), {}, {}, {}, {fetch}, {}},
        {"issuing: no user name reports nothing",
         true,
         false,
         noToken(std::nullopt, false),
         {},
         {},
         {},
         {fetch},
         {}},
        {"not issuing, forced: the flag changes nothing",
         false,
         true,
         token("T1"),
         {},
         {},
         {},
         {fetch},
         {"authenticated me@example.com"}},
        {"not issuing: the stored password logs in",
         false,
         false,
         noToken(),
         {},
         password("pw-1"),
         {},
         {fetch, fetchPassword},
         {"login"}},
        {"not issuing: the typed password logs in",
         false,
         false,
         noToken(),
         {},
         password(std::nullopt),
         password("pw-2"),
         {fetch, fetchPassword, prompt},
         {"login"}},
        {"not issuing: the prompt cancelled",
         false,
         false,
         noToken(),
         {},
         password(""),
         password(std::nullopt, true),
         {fetch, fetchPassword, prompt},
         {"failed me@example.com 0"}},
        {"not issuing: the prompt gives nothing",
         false,
         false,
         noToken(),
         {},
         password(std::nullopt),
         password(""),
         {fetch, fetchPassword, prompt},
         {"failed me@example.com 17"}},
        {"not issuing: 5100 reported, the password path runs too",
         false,
         false,
         noToken(5100),
         {},
         password("pw-3"),
         {},
         {fetch, fetchPassword},
         {"failed me@example.com 33", "login"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        passwords.calls.clear();
        recorder->events.clear();
        const std::size_t before = delivery->messageCount();
        passwords.issuesTokens = c.issuesTokens;
        auto record = account("me@example.com");

        EXPECT_TRUE(center.authenticateRegistration(record, c.force));
        EXPECT_EQ(record->registrationStatus(), kSVXDRegistrationStatusWaitingForAuthenticationResponse);
        if (c.fetched) {
            EXPECT_TRUE(FakePasswords::answer(passwords.tokenFetches, *c.fetched));
        }
        if (c.requested) {
            EXPECT_TRUE(FakePasswords::answer(passwords.tokenRequests, *c.requested));
        }
        if (c.kept) {
            EXPECT_TRUE(FakePasswords::answer(passwords.passwordFetches, *c.kept));
        }
        if (c.typed) {
            EXPECT_TRUE(FakePasswords::answer(passwords.prompts, *c.typed));
        }

        std::vector<std::string> outcome = recorder->events;
        if (delivery->messageCount() > before) {
            auto login = sentAt<SVXProfileAuthenticationMessage>(before);
            ASSERT_TRUE(login);
            EXPECT_EQ(login->username(), record->email());
            EXPECT_EQ(login->password(), c.typed ? c.typed->password : c.kept->password);
            outcome.push_back("login");
        }
        EXPECT_THAT(passwords.calls, ElementsAreArray(c.calls));
        EXPECT_THAT(outcome, ElementsAreArray(c.outcome));
        EXPECT_TRUE(passwords.tokenFetches.empty() && passwords.tokenRequests.empty() &&
                    passwords.passwordFetches.empty() && passwords.prompts.empty());
        // A token that came back belongs to the record; only a typed password is kept aside.
        if (c.outcome == std::vector<std::string>{"authenticated me@example.com"}) {
            EXPECT_EQ(record->profileID(), "P:9");
            EXPECT_FALSE(center.registrationIsAuthenticating(record));
        }
        center.cancelActionsForRegistrationInfo(record);
        passwords
            .setAuthTokenForUsername("me@example.com", "Quillo", std::nullopt, std::nullopt, std::nullopt, 0)
            .ok();
    }
    EXPECT_THAT(temporaryPasswords, ElementsAre("Quillo me@example.com pw-2"));
}

TEST_F(ProfileCenterTest, ASecondAuthenticationOfAnEqualRecordAsksNothingAndARecordWithoutEmailFails) {
    platform::CapturedLog log;
    auto record = account("me@example.com");
    auto equal = account("me@example.com");
    ASSERT_TRUE(*record == *equal);
    EXPECT_TRUE(center.authenticateRegistration(record));
    EXPECT_TRUE(center.authenticateRegistration(equal));
    EXPECT_THAT(passwords.calls, ElementsAre("fetch token me@example.com"));
    EXPECT_TRUE(log.contains("Not adding this to the queue, we're already trying to authenticate:"));
    EXPECT_TRUE(center.registrationIsAuthenticating(equal));

    auto noEmail = account("");
    EXPECT_FALSE(center.authenticateRegistration(noEmail));
    // Raised to waiting, then failed by the report.
    EXPECT_EQ(noEmail->registrationStatus(), kSVXDRegistrationStatusFailed);
    EXPECT_THAT(recorder->events, ElementsAre("failed  16"));
    EXPECT_THAT(passwords.calls, ElementsAre("fetch token me@example.com"));
}

// ----- the queues ------------------------------------------------------------------------------

TEST_F(ProfileCenterTest, WaitingRequestsLeaveQueueByQueueInOrderWithTheNewCredentials) {
    passwords.issuesTokens = true;
    auto a = account("a@example.com");
    auto b = account("b@example.com");
    // Added against the order in which the queues are taken.
    EXPECT_TRUE(center.validateRegion("R:US", "+1", a));
    EXPECT_TRUE(center.unlinkHandle("old@example.com", a));
    EXPECT_TRUE(center.linkHandle("new@example.com", std::string("VET"), a));
    EXPECT_TRUE(center.validateEmail("first@example.com", a));
    EXPECT_TRUE(center.validateEmail("second@example.com", a));
    EXPECT_TRUE(center.queryInitialInvitationContextForRegistration(a));
    EXPECT_TRUE(center.validateEmail("b@example.com", b));
    EXPECT_EQ(delivery->messageCount(), 0u);
    // One authentication per record, however many requests wait.
    EXPECT_THAT(passwords.calls, ElementsAre("fetch token a@example.com", "fetch token b@example.com"));
    for (const char* key : kSVXProfileMessageQueues)
        EXPECT_TRUE(center.haveQueuedMessageForRegistration(a, key)) << key;

    // None kept: a new token is asked for and comes back.
    TokenReply none = noToken();
    none.username = "a@example.com";
    ASSERT_TRUE(FakePasswords::answer(passwords.tokenFetches, none));
    TokenReply fresh = token("NEW-TOKEN", "P:A");
    fresh.selfHandle = "mailto:a@example.com";
    ASSERT_TRUE(FakePasswords::answer(passwords.tokenRequests, fresh));

    EXPECT_EQ(a->authenticationToken(), "NEW-TOKEN");
    EXPECT_EQ(a->vqdHandle(), "mailto:a@example.com");
    EXPECT_THAT(recorder->events, ElementsAre("authenticated a@example.com"));
    // B's request goes too, with what B has now.
    EXPECT_THAT(sent(), ElementsAre("SVXProfileGetDefaultInvitationContext P:A NEW-TOKEN",
                                    "SVXProfileValidateHandleMessage P:A NEW-TOKEN",
                                    "SVXProfileValidateHandleMessage P:A NEW-TOKEN",
                                    "SVXProfileValidateHandleMessage - -",
                                    "SVXProfileLinkHandleMessage P:A NEW-TOKEN",
                                    "SVXProfileUnlinkHandleMessage P:A NEW-TOKEN",
                                    "SVXProfileValidateInvitationContext P:A NEW-TOKEN"));
    EXPECT_EQ(sentAt<SVXProfileValidateHandleMessage>(1)->URI(), "mailto:first@example.com");
    EXPECT_EQ(sentAt<SVXProfileValidateHandleMessage>(2)->URI(), "mailto:second@example.com");
    EXPECT_EQ(sentAt<SVXProfileValidateHandleMessage>(3)->URI(), "mailto:b@example.com");
    for (const char* key : kSVXProfileMessageQueues)
        EXPECT_FALSE(center.haveQueuedMessageForRegistration(b, key)) << key;
    // B still authenticates: its own token has not come.
    EXPECT_TRUE(center.registrationIsAuthenticating(b));
    EXPECT_FALSE(center.registrationIsAuthenticating(a));

    // With its credentials, A's next request goes at once.
    EXPECT_TRUE(center.validateRegion("R:FR", "+33", a));
    EXPECT_EQ(sent().back(), "SVXProfileValidateInvitationContext P:A NEW-TOKEN");
}

TEST_F(ProfileCenterTest, CancellingTakesOnlyThatRecordsRequestsByIdentityOrEquality) {
    auto a = account("a@example.com");
    auto equalToA = account("a@example.com");
    auto b = account("b@example.com");
    center.queryInitialInvitationContextForRegistration(a);
    center.validateEmail("x@example.com", equalToA);
    center.linkHandle("x@example.com", std::string("VET"), a);
    center.unlinkHandle("y@example.com", a);
    center.validateRegion("R:US", "+1", a);
    center.validateEmail("z@example.com", b);
    center.unlinkHandle("w@example.com", b);

    center.cancelActionsForRegistrationInfo(nullptr);
    EXPECT_TRUE(center.haveQueuedMessageForRegistration(a, kSVXValidationQueue));
    center.cancelActionsForRegistrationInfo(equalToA);
    for (const char* key : kSVXProfileMessageQueues)
        EXPECT_FALSE(center.haveQueuedMessageForRegistration(a, key)) << key;
    EXPECT_FALSE(center.registrationIsAuthenticating(a));
    EXPECT_TRUE(center.registrationIsAuthenticating(b));
    EXPECT_EQ(center.queueForKey(kSVXValidationQueue)->size(), 1u);
    EXPECT_EQ(center.queueForKey(kSVXUnlinkQueue)->size(), 1u);

    // A's login still finishing sends only B's requests.
    ASSERT_FALSE(passwords.tokenFetches.empty());
    center.noteSuccessfulToken(std::string("T"), std::string("P:A"), std::nullopt, a, false);
    EXPECT_THAT(sent(),
                ElementsAre("SVXProfileValidateHandleMessage - -", "SVXProfileUnlinkHandleMessage - -"));
}

TEST_F(ProfileCenterTest, RequestsOfARecordWithCredentialsOrOfAPhoneRecordGoAtOnce) {
    auto ready = authenticated("me@example.com");
    // Even while an authentication of the record runs.
    center.authenticateRegistration(ready, false);
    ASSERT_TRUE(center.registrationIsAuthenticating(ready));
    center.validateEmail("other@example.com", ready);
    auto phone = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
    phone->setMainID("+15550100");
    center.queryInitialInvitationContextForRegistration(phone);
    EXPECT_THAT(sent(), ElementsAre("SVXProfileValidateHandleMessage P:me@example.com TOKEN-me@example.com",
                                    "SVXProfileGetDefaultInvitationContext - -"));
    EXPECT_THAT(passwords.calls, ElementsAre("fetch token me@example.com"));

    auto validation = sentAt<SVXProfileValidateHandleMessage>(0);
    EXPECT_EQ(validation->deviceName(), "Test Watch");
    EXPECT_EQ(validation->pushToken(), (Value::Data{1, 2, 3}));
    EXPECT_EQ(validation->vqdAuthID(), SVXVqdAuthID(*ready));
    EXPECT_EQ(validation->userInfo(), (Value::Dict{{"info", Value(ready->guid())}}));
}

// ----- noting a token --------------------------------------------------------------------------

TEST_F(ProfileCenterTest, ANotedTokenIsWrittenOnlyWhenNewAndABogusProfileIDIsNotKept) {
    platform::CapturedLog log;
    auto record = account("me@example.com");
    center.validateEmail("x@example.com", record);
    // From the store: already kept there, so not written back.
    center.noteSuccessfulToken(std::string("STORED"), std::string("bogus@profile"),
                               std::string("mailto:me@x"), record, true);
    EXPECT_EQ(record->profileID(), std::nullopt);
    EXPECT_EQ(record->authenticationToken(), std::nullopt);
    EXPECT_EQ(record->vqdHandle(), "mailto:me@x");
    EXPECT_TRUE(log.contains("About to insert bogus profile ID: bogus@profile  ignoring"));
    EXPECT_THAT(recorder->events, ElementsAre("authenticated me@example.com"));
    EXPECT_EQ(delivery->messageCount(), 1u);

    center.noteSuccessfulToken(std::string("RENEWED"), std::string("P:1"), std::nullopt, record, false);
    EXPECT_EQ(record->profileID(), "P:1");
    EXPECT_EQ(record->authenticationToken(), "RENEWED");
    EXPECT_EQ(record->vqdHandle(), "mailto:me@x");
    EXPECT_TRUE(log.contains("wasFetched: NO"));
    EXPECT_FALSE(log.contains("RENEWED"));
    EXPECT_FALSE(log.contains("STORED"));
}

// ----- the link request and its push identity --------------------------------------------------

TEST_F(ProfileCenterTest, ALinkCarriesTheVettingTokenByHandleKindAndThePushIdentityWhenThereIsOne) {
    platform::CapturedLog log;
    auto record = authenticated("me@example.com");
    pushIdentity.identity = platform::PushIdentity{Value::Data{7, 7}, Value::Data{8, 8}};
    center.linkHandle("x@example.com", std::string("VETTING-SECRET"), record);
    pushIdentity.identity.reset();
    center.linkHandle("+15550100", platform::VroBase64StringFromData(Value::Data{0xab, 0xcd}), record);
    pushIdentity.identity = platform::PushIdentity{std::nullopt, Value::Data{}};
    center.unlinkHandle("x@example.com", record);
    center.linkHandle("y@example.com", std::nullopt, record);

    auto email = sentAt<SVXProfileLinkHandleMessage>(0);
    EXPECT_EQ(email->URI(), "mailto:x@example.com");
    EXPECT_EQ(email->authenticationData(), (Value::Dict{{"vetting-token", Value("VETTING-SECRET")}}));
    EXPECT_EQ(email->pushPrivateKey(), (Value::Data{7, 7}));
    EXPECT_EQ(email->pushCertificate(), (Value::Data{8, 8}));

    auto phone = sentAt<SVXProfileLinkHandleMessage>(1);
    EXPECT_EQ(phone->URI(), "tel:+15550100");
    EXPECT_EQ(phone->authenticationData(), (Value::Dict{{"sig", Value(Value::Data{0xab, 0xcd})},
                                                        {"validation-data", Value(Value::Data{})}}));
    EXPECT_EQ(phone->pushCertificate(), std::nullopt);
    EXPECT_TRUE(log.contains("  Missing push identity"));
    EXPECT_TRUE(log.contains("Trying to link phone number based ID: +15550100"));

    auto unlink = sentAt<SVXProfileUnlinkHandleMessage>(2);
    EXPECT_EQ(unlink->URI(), "mailto:x@example.com");
    EXPECT_EQ(unlink->pushPrivateKey(), std::nullopt);
    EXPECT_TRUE(log.contains("Failed to copy private key: -1"));
    EXPECT_TRUE(log.contains("Failed to copy certificate: -1"));

    EXPECT_EQ(sentAt<SVXProfileLinkHandleMessage>(3)->authenticationData(), Value::Dict{});
    EXPECT_TRUE(log.contains("Warning, missing vetting-token in"));
    EXPECT_FALSE(log.contains("VETTING-SECRET"));
}

// ----- the sentinel, removing an address, the listener list ------------------------------------

TEST_F(ProfileCenterTest, TheSentinelIsConfirmedWithoutARequest) {
    auto record = account("me@example.com");
    EXPECT_TRUE(center.validateEmail("sentinel:orvaleaccount", record));
    EXPECT_EQ(delivery->messageCount(), 0u);
    EXPECT_THAT(passwords.calls, IsEmpty());
    EXPECT_THAT(recorder->events, ElementsAre("confirmed sentinel:orvaleaccount"));
    EXPECT_TRUE(record->hasCandidateEmails());
}

TEST_F(ProfileCenterTest, RemovingAnAddressReauthenticatesOrReportsThatRegistrationIsRequired) {
    auto withToken = authenticated("me@example.com");
    withToken->setUris(std::vector<std::string>{"mailto:a@x", "mailto:b@x"});
    EXPECT_TRUE(center.removeEmail("mailto:a@x", withToken));
    EXPECT_EQ(withToken->uris(), std::vector<std::string>{"mailto:b@x"});
    EXPECT_THAT(recorder->events, ElementsAre("registration required me@example.com"));
    EXPECT_THAT(passwords.calls, IsEmpty());

    auto withoutToken = account("other@example.com");
    EXPECT_TRUE(center.removeEmail("mailto:b@x", withoutToken));
    EXPECT_THAT(passwords.calls, ElementsAre("fetch token other@example.com"));
}

TEST_F(ProfileCenterTest, ListenersAreHeldOnceAndWeaklyAndQueuesNeedANameAndAnAnswer) {
    center.addListener(recorder);
    EXPECT_EQ(center.listeners().size(), 1u);
    {
        auto transient = std::make_shared<Recorder>();
        center.addListener(transient);
        EXPECT_EQ(center.listeners().size(), 2u);
    }
    EXPECT_EQ(center.listeners().size(), 1u);
    center.removeListener(recorder.get());
    EXPECT_THAT(center.listeners(), IsEmpty());

    EXPECT_EQ(center.queueForKey(""), nullptr);
    center.setQueueForKey(SVXOrvaleIDRegistrationCenter::Queue{}, "");
    EXPECT_FALSE(center.haveQueuedMessageForRegistration(account("a@x"), ""));
    EXPECT_FALSE(center.haveQueuedMessageForRegistration(nullptr, kSVXValidationQueue));
    ASSERT_NE(center.queueForKey(kSVXValidationQueue), nullptr);
    center.setQueueForKey(std::nullopt, kSVXValidationQueue);
    EXPECT_TRUE(center.queueForKey(kSVXValidationQueue)->empty());
}

}  // namespace
}  // namespace svx
