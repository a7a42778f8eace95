#include "daemon/registration/server/orvale_svx_registration_center.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/server/message_delivery_factory.h"
#include "daemon/registration/server/registration_message.h"
#include "daemon/registration/server/registration_request_body.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/message_delivery_http.h"
#include "platform/message_delivery_recording.h"
#include "platform/message_delivery_test_server.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/registration_metrics.h"
#include "platform/server_bag.h"

namespace svx {
namespace {

using platform::Value;
using Kind = platform::RegistrationMetricEvent::Kind;
using RegistrationList = SVXOrvaleSVXRegistrationCenter::RegistrationList;

const Value::Data kPushToken{0x01, 0x02, 0x03};

// Records each listener operation by name; optionally throws from every one.
class RecordingListener : public SVXOrvaleSVXRegistrationCenterListener {
  public:
    explicit RecordingListener(bool throws = false) : m_throws(throws) {}

    void centerSucceededSVXAuthentication(SVXOrvaleSVXRegistrationCenter&, const Registration&) override {
        note("center:succeededSVXAuthentication:");
    }
    void centerFailedSVXAuthentication(SVXOrvaleSVXRegistrationCenter&, const Registration&,
                                       SVXRegistrationError e, const std::optional<Value::Dict>&) override {
        errors.push_back(e);
        note("center:failedSVXAuthentication:error:info:");
    }
    void centerSucceededRegistration(SVXOrvaleSVXRegistrationCenter&, const Registration&) override {
        note("center:succeededRegistration:");
    }
    void centerFailedRegistration(SVXOrvaleSVXRegistrationCenter&, const Registration&,
                                  SVXRegistrationError e, const std::optional<Value::Dict>&) override {
        errors.push_back(e);
        note("center:failedRegistration:error:info:");
    }
    void centerAllSucceededRegistrations(SVXOrvaleSVXRegistrationCenter&,
                                         const std::vector<Registration>&) override {
        note("center:allSucceededRegistrations:");
    }
    void centerSucceededCurrentEmailsRequest(SVXOrvaleSVXRegistrationCenter&, const Registration&,
                                             const Value::Array&) override {
        note("center:succeededCurrentEmailsRequest:emailInfo:");
    }
    void centerFailedCurrentEmailsRequest(SVXOrvaleSVXRegistrationCenter&, const Registration&,
                                          SVXRegistrationError e,
                                          const std::optional<Value::Dict>&) override {
        errors.push_back(e);
        note("center:failedCurrentEmailsRequest:error:info:");
    }

    std::vector<std::string> calls;
    std::vector<SVXRegistrationError> errors;

  private:
    void note(const char* name) {
        calls.emplace_back(name);
        if (m_throws)
            throw std::runtime_error("listener broke");
    }
    bool m_throws;
};

class RegistrationCenterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pushHandler.setPushToken(kPushToken);
        center = SVXOrvaleSVXRegistrationCenter::create(
            {.httpDelivery = delivery,
             .pushHandler = &pushHandler,
             .metrics = &metrics,
             .network = &world.network,
             .alertPreferences = &preferences,
             .reply = {.preferences = &preferences,
                       .deviceSupport = &world.device,
                       .didRegisterIdentity = [] {},
                       .registerInfo = [](const auto&) {}},
             .buildRegistrationRequest = [this](SVXOrvaleSVXRegistrationCenter&,
                                                const RegistrationList& records, bool isDeregister) {
                 built.push_back({platform::Clock::monotonicNow(), records, isDeregister});
                 auto message = std::make_shared<SVXRegistrationMessage>();
                 message->setPushToken(kPushToken);
                 return message;
             }});
        dispatcher.runUntilIdle();
    }

    // A phone-number record that may authenticate and register.
    std::shared_ptr<SVXOrvaleRegistration> record(const std::string& number) {
        auto r = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
        r->setMainID(number);
        r->setServiceType("Quillo");
        r->setSvxUserID("U:" + number);
        r->setAuthenticationCert(Value::Data{0xce, 0x01});
        r->setAuthenticationToken("s3cr3t-token");
        r->setUris(std::vector<std::string>{"tel:" + number});
        r->setRegistrationCert(Value::Data{0xaa});
        return r;
    }

    // Answers the request at `index` as the server would: status 0, or `status` with an error.
    void answer(std::size_t index, std::int64_t status = 0) {
        Value::Dict reply{{"status", Value(static_cast<long long>(status))}};
        ASSERT_TRUE(delivery->complete(index, reply));
    }

    struct Built {
        double at;
        RegistrationList records;
        bool isDeregister;
    };

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    testing::RecordWorld world;
    platform::InMemoryPreferences preferences;
    platform::PushHandler pushHandler;
    platform::RecordingRegistrationMetricsLogger metrics;
    std::shared_ptr<platform::RecordingMessageDelivery> delivery =
        std::make_shared<platform::RecordingMessageDelivery>();
    std::vector<Built> built;
    std::shared_ptr<SVXOrvaleSVXRegistrationCenter> center;
};

TEST_F(RegistrationCenterTest, DequeueAsksWithinTwoSecondsGiveOnePass) {
    for (int i = 0; i < 5; ++i) {
        center->dequeuePendingRequestsIfNecessary();
        dispatcher.advance(0.4);
    }
    EXPECT_EQ(log.count("Kicking dequeue of pending requests"), 1u);
    EXPECT_EQ(log.count(" No pending authentication"), 1u);  // the pass ran at 2 s
    dispatcher.advance(10);
    EXPECT_EQ(log.count(" No pending authentication"), 1u);

    // A new token asks for a pass; an empty one does not.
    pushHandler.setPushToken(Value::Data{});
    dispatcher.advance(5);
    EXPECT_EQ(log.count("Kicking dequeue of pending requests"), 1u);
    pushHandler.setPushToken(Value::Data{0x09});
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("Token changed, _dequeuePendingRequestsIfNecessary"));
    EXPECT_EQ(log.count("Kicking dequeue of pending requests"), 2u);
}

TEST_F(RegistrationCenterTest, ABurstOfRegistrationsIsBuiltOnceThreeSecondsAfterItsLast) {
    auto a = record("+15550001"), b = record("+15550002"), c = record("+15550003");
    b->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
    const double start = platform::Clock::monotonicNow();
    ASSERT_TRUE(center->sendRegistration(a));
    dispatcher.advance(1);
    ASSERT_TRUE(center->sendRegistration(b));
    dispatcher.advance(1);
    ASSERT_TRUE(center->sendRegistration(c));
    EXPECT_EQ(a->registrationStatus(), kSVXDRegistrationStatusHTTPRegistering);
    EXPECT_EQ(b->registrationStatus(),
              kSVXDRegistrationStatusRegistered);  // keeps 8 while it registers again
    dispatcher.advance(2.9);
    EXPECT_TRUE(built.empty());
    dispatcher.advance(0.1);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_DOUBLE_EQ(built[0].at - start, 5.0);
    EXPECT_EQ(built[0].records, (RegistrationList{a, b, c}));
    EXPECT_FALSE(built[0].isDeregister);
    EXPECT_EQ(delivery->messageCount(), 1u);
    EXPECT_EQ(center->currentRegistrations(), (RegistrationList{a, b, c}));
    EXPECT_FALSE(center->queuedRegistrations());
    dispatcher.advance(60);
    EXPECT_EQ(built.size(), 1u);
}

TEST_F(RegistrationCenterTest, OneRegistrationRequestIsInFlightAtATime) {
    auto first = record("+15550001"), second = record("+15550002");
    auto listener = std::make_shared<RecordingListener>();
    center->addListener(listener);
    center->sendRegistration(first);
    dispatcher.advance(3);
    ASSERT_EQ(delivery->messageCount(), 1u);

    center->sendRegistration(second);
    dispatcher.advance(30);  // its send and the passes it asks for meet the request in flight
    EXPECT_EQ(delivery->messageCount(), 1u);
    EXPECT_EQ(built.size(), 1u);
    EXPECT_TRUE(log.contains("*** We have current (de)registrations, deferring ("));

    ASSERT_TRUE(delivery->complete(
        0, Value::Dict{{"status", Value(0)},
                       {"services", Value(Value::Array{Value(Value::Dict{
                                        {"service", Value("com.orvale.tesmor")},
                                        {"users", Value(Value::Array{Value(Value::Dict{
                                                      {"user-id", Value("U:+15550001")}})})}})})}}));
    EXPECT_EQ(first->registrationStatus(), kSVXDRegistrationStatusRegistered);
    EXPECT_EQ(listener->calls, (std::vector<std::string>{"center:succeededRegistration:",
                                                         "center:allSucceededRegistrations:"}));
    dispatcher.advance(2 + 3);  // the pass re-queues the waiting record, sent 3 s later
    ASSERT_EQ(delivery->messageCount(), 2u);
    EXPECT_EQ(built.back().records, (RegistrationList{second}));
    EXPECT_EQ(center->registrationCount(), 1u);

    // A failed reply reports every sent record and leaves the center free again.
    answer(1, 5001);
    EXPECT_TRUE(center->currentRegistrations().empty());
    EXPECT_EQ(listener->calls.back(), "center:failedRegistration:error:info:");
}

TEST_F(RegistrationCenterTest, TheHundredAndFirstCountedReplyStopsTrafficUntilTheWindowHasPassed) {
    const double start = platform::Clock::monotonicNow();
    for (int i = 0; i < 100; ++i)
        center->noteRegistration();
    EXPECT_FALSE(center->checkOverRegistrations());  // 100 is still allowed
    center->noteRegistration();
    EXPECT_TRUE(center->checkOverRegistrations());

    // Over the limit: no pass and no request, only a new check every 120 s.
    center->sendRegistration(record("+15550001"));
    dispatcher.advance(3 + 2);
    EXPECT_TRUE(built.empty());
    EXPECT_EQ(log.count("Kicking dequeue of pending requests"), 0u);
    EXPECT_TRUE(log.contains(
        " *** Too many registrations this last while, we need to come back to try later  (101 of 100)"));

    dispatcher.advance(start + 1799 - platform::Clock::monotonicNow());
    EXPECT_TRUE(built.empty());
    EXPECT_FALSE(log.contains("Forcing a reset"));
    dispatcher.advance(start + 1800 - platform::Clock::monotonicNow());
    EXPECT_FALSE(center->checkOverRegistrations());
    EXPECT_TRUE(
        log.contains("  * Forcing a reset on the registration count, enough time has passed   101 -> 0"));
    EXPECT_EQ(center->registrationCount(), 0u);
    dispatcher.advance(130 + 2 + 3);  // the next 120 s check finds the window gone and the record goes out
    EXPECT_EQ(built.size(), 1u);
}

TEST_F(RegistrationCenterTest, AuthenticationsGoOutOneAtATimeMostRecentFirst) {
    auto a = record("+15550001"), b = record("+15550002");
    ASSERT_TRUE(center->authenticateRegistration(a));
    ASSERT_TRUE(center->authenticateRegistration(b));
    dispatcher.advance(3);
    ASSERT_EQ(delivery->messageCount(), 1u);
    EXPECT_EQ(center->currentAuthentications(), (RegistrationList{b}));
    answer(0);
    EXPECT_EQ(center->queuedAuthentications(), (RegistrationList{a}));
    dispatcher.advance(2);
    ASSERT_EQ(delivery->messageCount(), 2u);
    EXPECT_EQ(center->currentAuthentications(), (RegistrationList{a}));
    answer(1);
    EXPECT_FALSE(center->queuedAuthentications());  // none once the last one succeeded
    EXPECT_FALSE(center->activeRegistrations());
}

TEST_F(RegistrationCenterTest, RegistrationsWaitWhileAnAuthenticationIsQueuedOrInFlight) {
    auto authenticating = record("+15550001"), registering = record("+15550002");
    center->authenticateRegistration(authenticating);
    center->sendRegistration(registering);
    dispatcher.advance(3);
    EXPECT_EQ(delivery->messageCount(), 1u);  // the authentication only
    EXPECT_TRUE(built.empty());
    EXPECT_TRUE(log.contains("*** We have an ongoing authentication, deferring register"));
    answer(0);
    // Each pass that finds the record restarts its 3 s delay; it goes out once the passes stop.
    dispatcher.advance(30);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].records, (RegistrationList{registering}));

    // A cancel of nothing asks for no pass.
    log.clear();
    center->cancelActionsForRegistrationInfo(nullptr);
    EXPECT_FALSE(log.contains("Kicking dequeue of pending requests"));
}

TEST_F(RegistrationCenterTest, EntryPointsRefuseRecordsThatCannotGo) {
    auto noCert = record("+15550001");
    noCert->setSvxUserID(std::nullopt);
    auto noMainID = record("+15550002");
    noMainID->setMainID(std::nullopt);
    EXPECT_FALSE(center->sendRegistration(nullptr));
    EXPECT_FALSE(center->sendRegistration(noCert));
    EXPECT_TRUE(log.contains("Not registering, we have no cert for: "));
    EXPECT_FALSE(center->authenticateRegistration(nullptr));
    EXPECT_FALSE(center->authenticateRegistration(noMainID));
    EXPECT_TRUE(log.contains("Not sending SVX authentication, we have no main ID for registration: "));
    EXPECT_FALSE(center->activeRegistrations());
}

// An account with nothing to register fails once the server's vetted handles are known to be
// none, with the reason its client hears; one whose handles are not known yet only waits.
TEST_F(RegistrationCenterTest, AnAccountWithNoVettedHandleFailsWithNoAliasesSet) {
    const struct {
        const char* name;
        std::optional<std::vector<std::string>> vetted;
        std::vector<SVXRegistrationError> errors;
    } cases[] = {
        {"server named none", std::vector<std::string>{}, {kSVXRegistrationErrorNoAliasesSet}},
        {"not answered yet", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = std::make_shared<RecordingListener>();
        center->addListener(listener);
        auto r = world.record(kSVXOrvaleRegistrationTypeVqdID);
        r->setMainID(std::string("it@example.com"));
        r->setServiceType("Vistro");
        r->setSvxUserID("U:it");
        r->setAuthenticationCert(Value::Data{0xce, 0x01});
        r->setRegionID(std::string("R:1"));
        r->setRegionBasePhoneNumber(std::string("+1555"));
        r->setVettedEmails(c.vetted);
        EXPECT_FALSE(center->sendRegistration(r));
        dispatcher.runUntilIdle();
        EXPECT_TRUE(log.contains("Not registering, not able to register: "));
        EXPECT_EQ(listener->errors, c.errors);
        EXPECT_TRUE(built.empty());
        center->removeListener(listener.get());
    }
}

TEST_F(RegistrationCenterTest, QueuesAnswerByEqualityResultsByIdentity) {
    auto queued = record("+15550001"), auth = record("+15550009");
    center->sendRegistration(queued);
    center->authenticateRegistration(auth);
    EXPECT_EQ(center->activeRegistrations(), (RegistrationList{queued, auth}));

    // An equal record (not the same object) matches the queue and cancels it; a result for it does not.
    auto twin = record("+15550001");
    EXPECT_TRUE(center->hasRegistrationInQueue(twin, center->queuedRegistrations()));
    center->notifyRegistrationSuccess(twin);
    EXPECT_EQ(center->queuedRegistrations(), (RegistrationList{queued}));
    center->cancelActionsForRegistrationInfo(twin);
    EXPECT_FALSE(center->queuedRegistrations() && !center->queuedRegistrations()->empty());
    EXPECT_TRUE(log.contains("Cancelling queued registration"));

    // Push tokens missing on both sides agree; missing on one side only does not.
    auto withoutToken = record("+15550009");
    EXPECT_TRUE(center->hasRegistrationInQueue(withoutToken, center->queuedAuthentications()));
    withoutToken->setPushToken(kPushToken);
    EXPECT_FALSE(center->hasRegistrationInQueue(withoutToken, center->queuedAuthentications()));

    auto listener = std::make_shared<RecordingListener>();
    center->addListener(listener);
    center->addListener(listener);
    EXPECT_TRUE(center->hasListeners());
    center->notifyAllSuccessfulRegistrations(RegistrationList{queued});
    EXPECT_EQ(listener->calls.size(), 1u);
    center->removeListener(listener.get());
    EXPECT_FALSE(center->hasListeners());
}

// The seven result notifications: what each does to the lists, the record, the alert, the
// listeners, the metrics and the dequeue pass.
TEST_F(RegistrationCenterTest, ResultNotifications) {
    using Center = SVXOrvaleSVXRegistrationCenter;
    struct Case {
        const char* name;
        std::function<void(Center&, const std::shared_ptr<SVXOrvaleRegistration>&)> notify;
        bool leavesQueuedAuthentication;
        bool leavesQueuedRegistration;
        SVXDRegistrationStatus status;  // the record starts at 5
        bool clearsCredentials;
        const char* alert;  // none: no alert
        const char* listenerOperation;
        std::optional<Kind> metric;
        bool success;
        bool dequeues;
    };
    const platform::Error urlError(platform::kVroURLErrorDomain, -1001);
    const Case cases[] = {
        {"fatal authentication failure",
         [&](Center& c, const auto& r) {
             c.notifyProvisionFailure(r, 6001, 16, urlError, true, std::nullopt);
         },
         true, true, kSVXDRegistrationStatusFailed, false, "SVX Authentication failure",
         "center:failedSVXAuthentication:error:info:", Kind::Authenticate, false, true},
        {"authentication failure",
         [&](Center& c, const auto& r) {
             c.notifyProvisionFailure(r, 6001, 16, urlError, false, std::nullopt);
         },
         true, true, kSVXDRegistrationStatusAuthenticating, false, "SVX Authentication failure",
         "center:failedSVXAuthentication:error:info:", Kind::Authenticate, false, true},
        {"authentication success", [](Center& c, const auto& r) { c.notifySVXAuthenticationSuccess(r); },
         true, false, kSVXDRegistrationStatusAuthenticating, false, nullptr,
         "center:succeededSVXAuthentication:", Kind::Authenticate, true, true},
        {"registration failure",
         [&](Center& c, const auto& r) { c.notifyRegistrationFailure(r, 6001, 16, urlError, std::nullopt); },
         true, true, kSVXDRegistrationStatusAuthenticating, true, "SVX registration failure",
         "center:failedRegistration:error:info:", Kind::Register, false, true},
        {"registration success", [](Center& c, const auto& r) { c.notifyRegistrationSuccess(r); }, false,
         true, kSVXDRegistrationStatusRegistered, false, nullptr,
         "center:succeededRegistration:", Kind::Register, true, true},
        {"all registered",
         [](Center& c, const auto& r) { c.notifyAllSuccessfulRegistrations(RegistrationList{r}); }, false,
         false, kSVXDRegistrationStatusAuthenticating, false, nullptr,
         "center:allSucceededRegistrations:", std::nullopt, true, false},
        {"e-mail query failure",
         [&](Center& c, const auto& r) { c.notifyEmailQueryFailure(r, 6001, 16, urlError, std::nullopt); },
         false, false, kSVXDRegistrationStatusAuthenticating, false, "Email query failure",
         "center:failedCurrentEmailsRequest:error:info:", Kind::GetHandles, false, false},
        {"e-mail query success", [](Center& c, const auto& r) { c.notifyEmailQuerySuccess(r, {}); }, false,
         false, kSVXDRegistrationStatusAuthenticating, false, nullptr,
         "center:succeededCurrentEmailsRequest:emailInfo:", Kind::GetHandles, true, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        SetUp();  // a fresh center, lists and log for each case
        log.clear();
        auto r = record("+15550001");
        ASSERT_TRUE(center->sendRegistration(r));
        ASSERT_TRUE(center->authenticateRegistration(r));
        r->setRegistrationStatus(kSVXDRegistrationStatusAuthenticating);
        auto broken = std::make_shared<RecordingListener>(true);
        auto listener = std::make_shared<RecordingListener>();
        center->addListener(broken);
        center->addListener(listener);
        const std::size_t metricsBefore = metrics.events().size();

        tc.notify(*center, r);

        const auto inList = [&](const std::optional<RegistrationList>& list) {
            return list && std::find(list->begin(), list->end(), r) != list->end();
        };
        EXPECT_EQ(inList(center->queuedAuthentications()), !tc.leavesQueuedAuthentication);
        EXPECT_EQ(inList(center->queuedRegistrations()), !tc.leavesQueuedRegistration);
        EXPECT_EQ(r->registrationStatus(), tc.status);
        EXPECT_EQ(r->hasRegistrationCert(), !tc.clearsCredentials);
        EXPECT_EQ(r->hasUris(), !tc.clearsCredentials);
        EXPECT_EQ(r->mainID().has_value(),
                  !tc.clearsCredentials);  // a phone record needs a new identification
        EXPECT_EQ(log.contains("Registration - "), tc.alert != nullptr);
        if (tc.alert) {
            EXPECT_TRUE(log.contains(std::string("Registration - ") + tc.alert));
        }
        // Each listener hears exactly its operation, the one after a throwing one too.
        EXPECT_EQ(broken->calls, std::vector<std::string>{tc.listenerOperation});
        EXPECT_EQ(listener->calls, std::vector<std::string>{tc.listenerOperation});
        EXPECT_TRUE(log.contains(std::string("Exception: listener broke in handler: ")));
        EXPECT_TRUE(log.contains(std::string("while executing: ") + tc.listenerOperation));
        if (!tc.success) {
            EXPECT_EQ(listener->errors, std::vector<SVXRegistrationError>{16});
        }
        const auto events = metrics.events();
        ASSERT_EQ(events.size() - metricsBefore, tc.metric ? 1u : 0u);
        if (tc.metric) {
            const auto& event = events.back();
            EXPECT_EQ(event.kind, *tc.metric);
            EXPECT_EQ(event.success, tc.success);
            EXPECT_EQ(event.connectionType, 1);
            EXPECT_EQ(event.urlErrorCode, tc.success ? std::nullopt : std::optional<std::int64_t>(-1001));
            EXPECT_FALSE(event.genericErrorCode);
            EXPECT_FALSE(event.posixErrorCode);
            EXPECT_EQ(event.isPhoneNumber, *tc.metric == Kind::Authenticate);
        }
        EXPECT_EQ(log.contains("Kicking dequeue of pending requests"), tc.dequeues);
        center.reset();
        dispatcher.runUntilIdle();
    }
}

TEST_F(RegistrationCenterTest, DisabledRecordsGetNoEmailResults) {
    auto r = record("+15550001");
    r->setIsDisabled(true);
    auto listener = std::make_shared<RecordingListener>();
    center->addListener(listener);
    center->notifyEmailQuerySuccess(r, {});
    center->notifyEmailQueryFailure(r, 1, 2, std::nullopt, std::nullopt);
    EXPECT_TRUE(listener->calls.empty());
    EXPECT_TRUE(metrics.events().empty());
    EXPECT_TRUE(log.contains("Not reflecting back email query success, registration is disabled: "));
    EXPECT_TRUE(log.contains("Not reflecting back email query failure, registration is disabled: "));
}

TEST_F(RegistrationCenterTest, StateDumpShowsSecretsOnlyAsPresent) {
    auto r = record("+15550001");
    center->sendRegistration(r);
    dispatcher.advance(3);
    center->logState();
    EXPECT_TRUE(log.contains("======= Registration State ======="));
    EXPECT_TRUE(log.contains("           Current Reg: ( "));
    EXPECT_TRUE(log.contains("  Recent Registrations: 0"));
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find("s3cr3t"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("<010203>"), std::string::npos) << record.message;
    }
}

// Through the daemon's real HTTP delivery: a request without the device's push identity fails its
// prerequisites, and the records are reported failed instead of holding the center.
TEST_F(RegistrationCenterTest, ARequestWithoutAPushIdentityFailsItsRecordsAndFreesTheCenter) {
    auto real = SVXOrvaleSVXRegistrationCenter::create(
        {.httpDelivery =
             SVXCreateHTTPMessageDelivery(kSVXRegistrationCenterUserAgent, platform::Queue::main()),
         .pushHandler = &pushHandler,
         .metrics = &metrics,
         .alertPreferences = &preferences,
         .buildRegistrationRequest =
             SVXMakeRegistrationRequestBuilder({.registrationsToRegister = [] { return std::nullopt; },
                                                .deviceValues = [] { return SVXRegistrationDeviceValues{}; },
                                                .keys = [] { return SVXRegistrationKeyValues{}; },
                                                .pushIdentity = [] { return std::nullopt; }})});
    auto listener = std::make_shared<RecordingListener>();
    real->addListener(listener);
    auto r = record("+15550001");
    ASSERT_TRUE(real->sendRegistration(r));
    dispatcher.advance(3);
    dispatcher.runUntilIdle();
    EXPECT_EQ(listener->calls, std::vector<std::string>{"center:failedRegistration:error:info:"});
    EXPECT_TRUE(real->currentRegistrations().empty());
    EXPECT_FALSE(real->queuedRegistrations());
    EXPECT_EQ(real->registrationCount(), 1u);

    // The next registration goes out again: nothing stayed in flight. (The pass the failure asked
    // for takes it up at 2 s and sends it 3 s later.)
    ASSERT_TRUE(real->sendRegistration(record("+15550002")));
    dispatcher.advance(5);
    dispatcher.runUntilIdle();
    EXPECT_EQ(listener->calls.size(), 2u);
    EXPECT_EQ(real->registrationCount(), 2u);
}

// Two records with certificates go out in one registration request through the real HTTP
// delivery to an identity server on loopback; its reply registers both, saves them in the blob and
// tells the listeners.
TEST_F(RegistrationCenterTest, TwoRecordsAreRegisteredInOneRequestAgainstALoopbackServer) {
    platform::IdentityServer server;
    ASSERT_TRUE(server.bound());
    auto bag = std::make_shared<platform::InMemoryServerBag>();
    bag->setObject("id-register", Value(server.url("/register")));
    auto http = std::make_shared<platform::VroHTTPMessageDelivery>(
        platform::VroHTTPMessageDelivery::Configuration{.userAgent = kSVXRegistrationCenterUserAgent,
                                                        .completionQueue = &platform::Queue::main(),
                                                        .bag = bag});
    const platform::TestIdentity& identity = platform::TestIdentity::shared();
    auto real = SVXOrvaleSVXRegistrationCenter::create(
        {.httpDelivery = http,
         .pushHandler = &pushHandler,
         .metrics = &metrics,
         .network = &world.network,
         .alertPreferences = &preferences,
         .reply = {.preferences = &preferences,
                   .deviceSupport = &world.device,
                   .didRegisterIdentity = [] {},
                   .registerInfo = [](const auto&) {}},
         .buildRegistrationRequest = SVXMakeRegistrationRequestBuilder(
             {.registrationsToRegister = [] { return std::nullopt; },
              .deviceValues = [] { return SVXRegistrationDeviceValues{}; },
              .keys =
                  [&] {
                      return SVXRegistrationKeyValues{.publicData = Value::Data{0x01},
                                                      .keyPairSignature = "signature",
                                                      .identityPrivateKey = identity.privateKey,
                                                      .identityPublicKey = identity.certificate};
                  },
              .pushIdentity =
                  [&] {
                      return std::optional<platform::PushIdentity>(
                          platform::PushIdentity{identity.privateKey, identity.certificate});
                  }})});
    auto listener = std::make_shared<RecordingListener>();
    real->addListener(listener);

    const auto user = [](const std::string& number) {
        return Value(
            Value::Dict{{"user-id", Value("U:" + number)},
                        {"status", Value(0)},
                        {"cert", Value(Value::Data{0xc0, 0xde})},
                        {"uris", Value(Value::Array{Value(Value::Dict{{"uri", Value("tel:" + number)}})})}});
    };
    const Value reply(Value::Dict{
        {"status", Value(0)},
        {"services",
         Value(Value::Array{Value(Value::Dict{{"service", Value("com.orvale.tesmor")},
                                              {"users", Value(Value::Array{user("+15550001")})}}),
                            Value(Value::Dict{{"service", Value("com.orvale.qev")},
                                              {"users", Value(Value::Array{user("+15550002")})}})})}});
    const auto bytes = platform::plist::encodeBinary(reply).value();
    server.reply(200, std::string(bytes.begin(), bytes.end()));

    auto first = record("+15550001");
    auto second = record("+15550002");
    second->setServiceType("Vistro");  // the blob keeps one phone-number record per service
    ASSERT_TRUE(real->sendRegistration(first));
    ASSERT_TRUE(real->sendRegistration(second));
    dispatcher.advance(3);
    for (int i = 0; i < 200 && listener->calls.size() < 3; ++i)
        dispatcher.runUntilIdle();

    EXPECT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(first->registrationStatus(), kSVXDRegistrationStatusRegistered);
    EXPECT_EQ(second->registrationStatus(), kSVXDRegistrationStatusRegistered);
    EXPECT_EQ(first->registrationCert(), (Value::Data{0xc0, 0xde}));
    EXPECT_EQ(world.velkor.registrations().size(), 2u);
    EXPECT_EQ(listener->calls,
              (std::vector<std::string>{"center:succeededRegistration:", "center:succeededRegistration:",
                                        "center:allSucceededRegistrations:"}));
    EXPECT_TRUE(real->currentRegistrations().empty());
}

TEST_F(RegistrationCenterTest, HardDeregistrationCompletesOnceAfterItsReply) {
    int completions = 0;
    center->sendHardDeregisterCompletionBlock([&] { ++completions; });
    EXPECT_EQ(completions, 0);  // never inside the call
    dispatcher.runUntilIdle();
    EXPECT_EQ(completions, 0);
    ASSERT_EQ(delivery->messageCount(), 1u);
    answer(0);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(log.contains("Sending hard deregistration now..."));
}

}  // namespace
}  // namespace svx
