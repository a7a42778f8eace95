#include "daemon/registration/server/registration_reply_processing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "daemon/registration/control/registration_debug_switches.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/registration_message.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/message_delivery_recording.h"
#include "platform/preferences.h"
#include "platform/registration_metrics.h"

namespace svx {
namespace {

using platform::Value;
using Registration = std::shared_ptr<SVXOrvaleRegistration>;
using RegistrationList = std::vector<Registration>;

const Value::Data kPushToken{0x01, 0x02, 0x03};
const Value::Data kCert{0xc0, 0xde};

// What the listeners heard, in order: "ok" or the registration error of a failure, and its info.
struct Outcome {
    Registration record;
    std::optional<SVXRegistrationError> error;  // none: success
    std::optional<Value::Dict> info;
};

class OutcomeListener : public SVXOrvaleSVXRegistrationCenterListener {
  public:
    void centerSucceededRegistration(SVXOrvaleSVXRegistrationCenter&, const Registration& r) override {
        outcomes.push_back({r, std::nullopt, std::nullopt});
    }
    void centerFailedRegistration(SVXOrvaleSVXRegistrationCenter&, const Registration& r,
                                  SVXRegistrationError e, const std::optional<Value::Dict>& info) override {
        outcomes.push_back({r, e, info});
    }
    void centerAllSucceededRegistrations(SVXOrvaleSVXRegistrationCenter&,
                                         const RegistrationList& list) override {
        allSucceeded.push_back(list);
    }
    std::vector<Outcome> outcomes;
    std::vector<RegistrationList> allSucceeded;
};

class InternalDevice : public testing::FakeDeviceSupport {
  public:
    bool isInternalInstall() override { return internal; }
    bool internal = false;
};

Value user(std::string id, Value::Dict more = {}) {
    more["user-id"] = Value(std::move(id));
    return Value(std::move(more));
}
Value service(std::string id, Value::Array users) {
    return Value(Value::Dict{
        {"service", Value(std::move(id))}, {"status", Value(0)}, {"users", Value(std::move(users))}});
}
Value uri(std::string text, std::optional<int> status = std::nullopt) {
    Value::Dict d{{"uri", Value(std::move(text))}};
    if (status)
        d["status"] = Value(*status);
    return Value(std::move(d));
}

class ReplyProcessingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pushHandler.setPushToken(kPushToken);
        center = SVXOrvaleSVXRegistrationCenter::create(
            {.httpDelivery = delivery,
             .pushHandler = &pushHandler,
             .metrics = &metrics,
             .network = &world.network,
             .alertPreferences = &preferences,
             .reply = collaborators(),
             .buildRegistrationRequest = [this](SVXOrvaleSVXRegistrationCenter&, const RegistrationList&,
                                                bool isDeregister) {
                 ++(isDeregister ? deregistrationsBuilt : built);
                 auto message = std::make_shared<SVXRegistrationMessage>();
                 message->setPushToken(kPushToken);
                 return message;
             }});
        center->addListener(listener);
        dispatcher.runUntilIdle();
    }

    SVXRegistrationReplyCollaborators collaborators() {
        return {.preferences = &preferences,
                .deviceSupport = &device,
                .didRegisterIdentity = [this] { ++identityRegistrations; },
                .registrationHBI = [] { return 1000.0; },
                .updateHeartbeat = [this] { ++heartbeatUpdates; },
                .registerInfo = [this](const Registration& r) { reRegistered.push_back(r); },
                .pushEnvironmentName = [] { return std::optional<std::string>("sandbox"); }};
    }

    Registration phone(const std::string& number) {
        auto r = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
        r->setMainID(number);
        r->setServiceType("Quillo");
        r->setSvxUserID("P:" + number);
        r->setAuthenticationCert(Value::Data{0xce});
        r->setRegistrationCert(Value::Data{0xaa});
        return r;
    }
    Registration account(const std::string& profileID) {
        auto r = world.record(kSVXOrvaleRegistrationTypeVqdID);
        r->setMainID("someone@example.com");
        r->setServiceType("Vistro");
        r->setSvxUserID("D:" + profileID);
        r->setProfileID(profileID);
        r->setAuthenticationCert(Value::Data{0xce});
        return r;
    }

    // The reply to a request with `records`: a message that read `reply`, handled as the completion would.
    void process(const RegistrationList& records, Value::Dict reply, std::int32_t code = 0,
                 std::optional<platform::Error> error = std::nullopt,
                 std::optional<RegistrationList> sent = std::nullopt, bool useSent = false) {
        message = std::make_shared<SVXRegistrationMessage>();
        message->setPushToken(kPushToken);
        message->handleResponseDictionary(reply);
        processor.processRegistrationMessage(*center,
                                             {.message = message,
                                              .sentRegistrations = useSent ? sent : std::optional(records),
                                              .descriptionString = "registration",
                                              .deliveredWithError = error,
                                              .resultCode = code});
    }
    void processServices(const RegistrationList& records, Value::Array services, Value::Dict top = {}) {
        top["services"] = Value(std::move(services));
        process(records, std::move(top));
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    testing::RecordWorld world;
    InternalDevice device;
    platform::InMemoryPreferences preferences;
    platform::PushHandler pushHandler;
    platform::RecordingRegistrationMetricsLogger metrics;
    std::shared_ptr<platform::RecordingMessageDelivery> delivery =
        std::make_shared<platform::RecordingMessageDelivery>();
    std::shared_ptr<OutcomeListener> listener = std::make_shared<OutcomeListener>();
    std::shared_ptr<SVXOrvaleSVXRegistrationCenter> center;
    SVXRegistrationReplyProcessing processor{collaborators()};
    std::shared_ptr<SVXRegistrationMessage> message;
    int built = 0;
    int deregistrationsBuilt = 0;
    int identityRegistrations = 0;
    int heartbeatUpdates = 0;
    RegistrationList reRegistered;
};

TEST_F(ReplyProcessingTest, OverallResultCodesFailEverySentRecord) {
    struct Case {
        std::int32_t code;
        bool deliveryError;
        SVXRegistrationError error;
        const char* alert;  // none: no alert
        bool clearsAuthenticationCert;
    };
    const Case cases[] = {
        {5068, false, 30, nullptr, false},
        {5033, false, 10, "New Signature Needed, need to send SMS", false},
        {5032, false, 11, "Bad Signature, need to send SMS", false},
        {5000, false, 18, nullptr, false},
        {5092, false, 31, nullptr, false},
        {5006, false, 12, "Bad Push Token, failing", true},
        {1, false, 15, nullptr, false},
        {1, true, 9, nullptr, false},
        {7, false, 9, nullptr, false},
    };
    const Value::Dict alert{{"title", Value("from the server")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        SetUp();
        listener->outcomes.clear();
        log.clear();
        auto a = phone("+15550001"), b = phone("+15550002");
        const std::optional<platform::Error> error =
            c.deliveryError ? std::optional(platform::Error(platform::kVroURLErrorDomain, -1001))
                            : std::nullopt;
        process({a, b}, {{"alert", Value(alert)}}, c.code, error);

        ASSERT_EQ(listener->outcomes.size(), 2u);
        for (const Outcome& o : listener->outcomes) {
            EXPECT_EQ(o.error, c.error);
            EXPECT_EQ(o.info, alert);
        }
        EXPECT_EQ(listener->outcomes[0].record, a);
        EXPECT_EQ(a->authenticationCert().has_value(), !c.clearsAuthenticationCert);
        EXPECT_EQ(log.count("Registration - "), c.alert ? 3u : 2u);  // each failure alerts too
        if (c.alert) {
            EXPECT_EQ(log.count(std::string("Registration - ") + c.alert), 1u);
        }
        EXPECT_EQ(identityRegistrations, 0);
        EXPECT_TRUE(log.contains("Kicking dequeue of pending requests"));
    }
}

TEST_F(ReplyProcessingTest, RateLimitCancelsThePendingRegistrationAndDeregistration) {
    ASSERT_TRUE(center->sendRegistration(phone("+15550003")));
    ASSERT_TRUE(center->sendDeregistration(phone("+15550004")));
    process({phone("+15550001")}, {}, 5068);
    dispatcher.advance(3);
    EXPECT_EQ(built, 0);  // only the dequeue pass sends it again, 3 s after it ran
    dispatcher.advance(3);
    EXPECT_EQ(built, 1);
    // The deregistration's sender, due 6 s after it was asked for, never runs.
    dispatcher.advance(SVXOrvaleSVXRegistrationCenter::kDeregistrationDelay);
    dispatcher.runUntilIdle();
    EXPECT_EQ(log.count("Sending deregistration now..."), 0u);
    EXPECT_FALSE(center->pendingDeregistration());
    EXPECT_EQ(deregistrationsBuilt, 0);
}

TEST_F(ReplyProcessingTest, TheOverrideReplacesEveryReplysCodeOnceSwitchedOnAtTheFirst) {
    ASSERT_TRUE(preferences.setValue(kSVXOverrideRegistrationResponseCodeKey, Value(true),
                                     kSVXRegistrationDebugDomain));
    ASSERT_TRUE(preferences.setValue(kSVXRegisterCodeOverrideKey, Value(5092), kSVXRegistrationDebugDomain));
    auto r = phone("+15550001");
    processServices({r}, {service("com.orvale.tesmor", {user("P:+15550001")})});
    ASSERT_EQ(listener->outcomes.size(), 1u);
    EXPECT_EQ(listener->outcomes[0].error, 31);
    ASSERT_TRUE(listener->outcomes[0].info);
    EXPECT_EQ((*listener->outcomes[0].info)["button"], Value("Close"));
    EXPECT_EQ((*listener->outcomes[0].info)["action"]["button"], Value("Contact Support..."));
    EXPECT_TRUE(log.contains("Overriding response code for registration with: 5092"));

    // The switch was read once: turning it off changes nothing for this processor.
    ASSERT_TRUE(preferences.setValue(kSVXOverrideRegistrationResponseCodeKey, Value(false),
                                     kSVXRegistrationDebugDomain));
    ASSERT_TRUE(preferences.setValue(kSVXRegisterCodeOverrideKey, Value(5000), kSVXRegistrationDebugDomain));
    processServices({r}, {});
    EXPECT_EQ(listener->outcomes.back().error, 18);
}

TEST_F(ReplyProcessingTest, PerUserStatuses) {
    struct Case {
        std::optional<int> status;
        bool cert;
        std::optional<SVXRegistrationError> error;  // none: registered
    };
    const Case cases[] = {
        {std::nullopt, true, std::nullopt},
        {0, false, std::nullopt},
        {5032, true, 11},
        {5033, true, 10},
        {5099, true, 10},
        {5092, true, 31},
        {5034, true, 0},
        {4000, true, std::nullopt},
        {4000, false, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.value_or(-1));
        SetUp();
        listener->outcomes.clear();
        listener->allSucceeded.clear();
        reRegistered.clear();
        auto r = phone("+15550001");
        Value::Dict more{{"uris", Value(Value::Array{uri("tel:+15550001")})}};
        if (c.status)
            more["status"] = Value(*c.status);
        if (c.cert)
            more["cert"] = Value(kCert);
        processServices({r}, {service("com.orvale.tesmor", {user("P:+15550001", more)})});
        ASSERT_EQ(listener->outcomes.size(), 1u);
        EXPECT_EQ(listener->outcomes[0].error, c.error);
        EXPECT_EQ(listener->allSucceeded.empty(), c.error.has_value());
        EXPECT_EQ(r->registrationStatus() == kSVXDRegistrationStatusRegistered, !c.error);
        EXPECT_EQ(heartbeatUpdates, 1);
        if (c.status == 5034) {
            EXPECT_FALSE(r->authenticationCert());
            EXPECT_TRUE(reRegistered.empty());  // not before the reply is over
            dispatcher.runUntilIdle();
            EXPECT_EQ(reRegistered, RegistrationList{r});
        }
        heartbeatUpdates = 0;
    }
}

TEST_F(ReplyProcessingTest, TheFakePhoneChallengeFailsPhoneUsersOnAnInternalInstall) {
    ASSERT_TRUE(preferences.setValue("fakePhoneNumberChallenge", Value(true), kSVXRegistrationDebugDomain));
    auto r = phone("+15550001");
    processServices({r}, {service("com.orvale.tesmor", {user("P:+15550001", {{"cert", Value(kCert)}})})});
    EXPECT_EQ(listener->outcomes.back().error, std::nullopt);  // not an internal install
    device.internal = true;
    processServices({r}, {service("com.orvale.tesmor", {user("P:+15550001", {{"cert", Value(kCert)}})})});
    EXPECT_EQ(listener->outcomes.back().error, 10);
}

// The interval: a top-level "next-hbi" rules; without one, the first user result that has one
// rules for itself and those after it. Below 60 s the heartbeat interval (here 1000 s) stands in.
TEST_F(ReplyProcessingTest, TheNextRegistrationDate) {
    struct Case {
        std::optional<double> top;
        std::optional<double> firstUser, secondUser;
        std::optional<long long> firstAhead, secondAhead;  // none: no next registration date
    };
    const Case cases[] = {
        {30, std::nullopt, std::nullopt, 1000, 1000},
        {60, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {86400, 10, 10, 86400, 86400},
        {std::nullopt, std::nullopt, 7200, 1000, 7200},
        {std::nullopt, 7200, 60, 7200, 7200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.top.value_or(-1));
        auto a = phone("+15550001"), b = phone("+15550002");
        Value::Dict ua{{"cert", Value(kCert)}}, ub{{"cert", Value(kCert)}}, top;
        if (c.firstUser)
            ua["next-hbi"] = Value(*c.firstUser);
        if (c.secondUser)
            ub["next-hbi"] = Value(*c.secondUser);
        if (c.top)
            top["next-hbi"] = Value(*c.top);
        const double now = platform::Clock::now().secondsSinceReferenceDate;
        processServices(
            {a, b}, {service("com.orvale.tesmor", {user("P:+15550001", ua), user("P:+15550002", ub)})}, top);
        const auto ahead = [&](const Registration& r) -> std::optional<long long> {
            if (!r->nextRegistrationDate())
                return std::nullopt;
            return std::llround(r->nextRegistrationDate()->secondsSinceReferenceDate - now);
        };
        EXPECT_EQ(ahead(a), c.firstAhead);
        EXPECT_EQ(ahead(b), c.secondAhead);
    }
}

TEST_F(ReplyProcessingTest, ASuccessStoresTheReplyInTheRecord) {
    auto p = phone("+15550001");
    auto other = phone("+15550009");
    auto a = account("profile-1");
    a->setShouldRegisterUsingVqdHandle(false);
    device.name = "Wrist";
    processServices(
        {p, a, other},
        {service("com.orvale.tesmor",
                 {user("P:+15550001",
                       {{"cert", Value(kCert)},
                        {"uris", Value(Value::Array{uri("tel:+15559999", 6001), uri("tel:+15550077", 0),
                                                    uri("mailto:x@y")})}})}),
         // Matched by profile ID; ignoring the case of the service.
         service("COM.ORVALE.QEV",
                 {user("profile-1", {{"cert", Value(kCert)},
                                     {"uris", Value(Value::Array{uri("mailto:me@example.com")})}})}),
         service("com.orvale.unknown", {user("P:+15550009")})});

    EXPECT_EQ(p->registrationCert(), kCert);
    EXPECT_EQ(p->pushToken(), kPushToken);
    EXPECT_EQ(p->environment(), "sandbox");
    EXPECT_EQ(p->applicationVersion(), Value(platform::SVXQuilloProtocolVersionNumber));
    EXPECT_EQ(a->applicationVersion(), Value(platform::SVXInvitationProtocolVersionNumber));
    EXPECT_EQ(p->identityVersion(), Value(platform::SVXIdentityVersionNumber));
    EXPECT_EQ(p->SVXVersion(), Value(platform::SVXIDProtocolVersionNumber));
    EXPECT_EQ(p->deviceName(), "Wrist");
    EXPECT_EQ(p->isCDMA(), Value(false));
    EXPECT_TRUE(p->registrationDate());
    EXPECT_EQ(p->uris(),
              (std::vector<std::string>{"tel:+15550077", "mailto:x@y"}));  // the refused one left out
    EXPECT_EQ(p->phoneNumber(), "+15550077");
    EXPECT_EQ(a->uris(), std::vector<std::string>{"mailto:me@example.com"});
    const auto stored = world.velkor.registrations();
    EXPECT_NE(std::find(stored.begin(), stored.end(), p), stored.end());
    EXPECT_EQ(center->dateLastRegistered().has_value(), true);

    // The record no service result named is not reported, only logged.
    ASSERT_EQ(listener->outcomes.size(), 2u);
    ASSERT_EQ(listener->allSucceeded.size(), 1u);
    EXPECT_EQ(listener->allSucceeded[0], (RegistrationList{p, a}));
    EXPECT_EQ(other->registrationStatus(), kSVXDRegistrationStatusUnregistered);
    EXPECT_TRUE(log.contains(" *** We have 1 unhandled registrations leftover from this: "));
    EXPECT_TRUE(log.contains("Registration SUCCESS for +15550077 on "));
    EXPECT_FALSE(log.contains("c0de"));
    EXPECT_EQ(identityRegistrations, 1);
}

// An account record whose URIs the server all refused.
TEST_F(ReplyProcessingTest, AnAccountWithoutRegisteredURIs) {
    struct Case {
        bool byHandle;
        std::optional<std::string> handle;
        bool smsIdentification;
        std::optional<std::vector<std::string>> uris;  // none: the record fails with 32
    };
    const Case cases[] = {
        {true, "mailto:me@example.com", false, std::vector<std::string>{"mailto:me@example.com"}},
        {true, std::nullopt, false, std::vector<std::string>{"sentinel:orvaleaccount"}},
        {false, std::nullopt, true, std::vector<std::string>{"sentinel:orvaleaccount"}},
        {false, std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byHandle + 2 * c.smsIdentification);
        listener->outcomes.clear();
        auto a = account("profile-1");
        a->setShouldRegisterUsingVqdHandle(c.byHandle);
        a->setVqdHandle(c.handle);
        world.device.smsIdentification = device.smsIdentification = c.smsIdentification;
        processServices(
            {a}, {service("com.orvale.qev",
                          {user("profile-1",
                                {{"cert", Value(kCert)},
                                 {"uris", Value(Value::Array{uri("mailto:no@example.com", 6003)})}})})});
        ASSERT_EQ(listener->outcomes.size(), 1u);
        EXPECT_EQ(listener->outcomes[0].error,
                  c.uris ? std::nullopt : std::optional<SVXRegistrationError>(32));
        if (c.uris) {
            EXPECT_EQ(a->uris(), *c.uris);
        }
    }
}

// Values of another kind than the layout's count as absent: nothing breaks, nothing is matched
// on a value that is not there.
TEST_F(ReplyProcessingTest, HostileReplies) {
    struct Case {
        const char* name;
        Value services;
        std::optional<SVXRegistrationError> error;  // of the one record; none: registered
        bool reported = true;
    };
    const Case cases[] = {
        {"services not a list", Value("x"), std::nullopt, false},
        {"service not a map", Value(Value::Array{Value(5)}), std::nullopt, false},
        {"users not a list",
         Value(Value::Array{
             Value(Value::Dict{{"service", Value("com.orvale.tesmor")}, {"users", Value("P:+15550001")}})}),
         std::nullopt, false},
        {"service not a string",
         Value(Value::Array{
             Value(Value::Dict{{"service", Value(7)}, {"users", Value(Value::Array{user("P:+15550001")})}})}),
         std::nullopt, false},
        {"user not a map", Value(Value::Array{service("com.orvale.tesmor", {Value("P:+15550001")})}),
         std::nullopt, false},
        {"user ID not a string",
         Value(Value::Array{service("com.orvale.tesmor", {Value(Value::Dict{{"user-id", Value(1)}})})}),
         std::nullopt, false},
        {"cert not bytes",
         Value(Value::Array{service("com.orvale.tesmor", {user("P:+15550001", {{"status", Value(4000)},
                                                                               {"cert", Value("c0de")}})})}),
         9},
        {"status not a number",
         Value(
             Value::Array{service("com.orvale.tesmor", {user("P:+15550001", {{"status", Value("5032")}})})}),
         std::nullopt},
        {"uris entry not a map",
         Value(Value::Array{service(
             "com.orvale.tesmor",
             {user("P:+15550001",
                   {{"uris", Value(Value::Array{Value("tel:+1"), Value(3), uri("tel:+15550042")})}})})}),
         std::nullopt},
        {"alert and next-hbi of other kinds",
         Value(Value::Array{service("com.orvale.tesmor", {user("P:+15550001", {{"status", Value(5032)},
                                                                               {"alert", Value("x")},
                                                                               {"next-hbi", Value("9")}})})}),
         11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        listener->outcomes.clear();
        auto r = phone("+15550001");
        process({r}, {{"services", c.services}});
        ASSERT_EQ(listener->outcomes.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(listener->outcomes[0].error, c.error);
            EXPECT_FALSE(listener->outcomes[0].info);
        }
    }
    // The uris entries that were maps still count.
    EXPECT_TRUE(log.contains("Setting number: +15550042"));
}

TEST_F(ReplyProcessingTest, TheHardDeregistrationsReplyStillMarksTheIdentityRegistered) {
    ASSERT_TRUE(
        preferences.setValue(kSVXRestoredFromBackupKey, Value(true), kSVXConferencePreferencesDomain));
    process({}, {}, 0, std::nullopt, std::nullopt, true);
    EXPECT_EQ(identityRegistrations, 1);
    EXPECT_EQ(preferences.copyValue(kSVXRestoredFromBackupKey, kSVXConferencePreferencesDomain),
              Value(false));
    EXPECT_EQ(heartbeatUpdates, 1);
    EXPECT_EQ(center->registrationCount(), 1u);
    EXPECT_TRUE(log.contains("Kicking dequeue of pending requests"));
    EXPECT_TRUE(log.contains(" All registrations were handled, we're good to go"));
}

}  // namespace
}  // namespace svx
