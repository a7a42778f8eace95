// The registration flow against driveable fakes of its three centers: every request a center is
// asked for lands in one shared call log, so a test sees the steps and their order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_sms_registration_center.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery_recording.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/registration_metrics.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Registration = std::shared_ptr<SVXOrvaleRegistration>;
using Calls = std::vector<std::string>;

const Value::Data kPushToken{0x01, 0x02, 0x03};
const Value::Data kCert{0xce, 0x01};

// Waits records as the real center does (the device can identify by SMS); `onSend` may answer.
class FakeSMSCenter final : public SVXOrvaleSMSRegistrationCenter {
  public:
    FakeSMSCenter(Collaborators collaborators, Calls& calls)
        : SVXOrvaleSMSRegistrationCenter(collaborators), m_calls(calls) {}
    void sendRegistration(const Registration& registration) override {
        m_calls.emplace_back("sms.send");
        SVXOrvaleSMSRegistrationCenter::sendRegistration(registration);
        if (onSend)
            onSend(registration);
    }
    void cancelActionsForRegistrationInfo(const Registration& registration) override {
        m_calls.emplace_back("sms.cancel");
        SVXOrvaleSMSRegistrationCenter::cancelActionsForRegistrationInfo(registration);
    }
    std::function<void(const Registration&)> onSend;

  private:
    Calls& m_calls;
};

class FakeIDCenter final : public SVXOrvaleIDRegistrationCenter {
  public:
    explicit FakeIDCenter(Calls& calls) : m_calls(calls) {}
    bool authenticateRegistration(const Registration&, bool forceNewToken) override {
        m_calls.emplace_back(forceNewToken ? "id.auth(new token)" : "id.auth");
        return true;
    }
    bool queryInitialInvitationContextForRegistration(const Registration&) override {
        m_calls.emplace_back("id.region");
        return true;
    }
    void cancelActionsForRegistrationInfo(const Registration&) override { m_calls.emplace_back("id.cancel"); }

  private:
    Calls& m_calls;
};

class FakeSVXCenter final : public SVXOrvaleSVXRegistrationCenterRequests {
  public:
    explicit FakeSVXCenter(Calls& calls) : m_calls(calls) {}
    bool authenticateRegistration(const Registration&) override { return note("svx.auth"); }
    bool sendRegistration(const Registration&) override { return note("svx.register"); }
    bool sendDeregistration(const Registration&) override { return note("svx.deregister"); }
    bool sendSignatureRecovery(const Registration&) override { return note("svx.recover"); }
    bool queryValidatedEmailsForRegistration(const Registration&, bool allowPasswordPrompt) override {
        return note(allowPasswordPrompt ? "svx.emails(prompt)" : "svx.emails");
    }
    void reportSpamWithMessages(const Value::Array&, const std::string&, const Registration&) override {
        note("svx.spam");
    }
    void cancelActionsForRegistrationInfo(const Registration&) override { note("svx.cancel"); }
    void addListener(const std::shared_ptr<SVXOrvaleSVXRegistrationCenterListener>& listener) override {
        listeners.push_back(listener);
    }
    void removeListener(const SVXOrvaleSVXRegistrationCenterListener*) override {}

    bool accepts = true;
    std::vector<std::weak_ptr<SVXOrvaleSVXRegistrationCenterListener>> listeners;

  private:
    bool note(const char* call) {
        m_calls.emplace_back(call);
        return accepts;
    }
    Calls& m_calls;
};

class Listener final : public SVXOrvaleRegistrationControllerListener {
  public:
    void registrationControllerNeedsNewRegistration(SVXOrvaleRegistrationController&) override {
        heard.emplace_back("needsNew");
    }
    void registrationControllerRegistrationWillStart(SVXOrvaleRegistrationController&,
                                                     const Registration&) override {
        heard.emplace_back("willStart");
    }
    void registrationControllerRegistrationUpdated(SVXOrvaleRegistrationController&,
                                                   const Registration&) override {
        heard.emplace_back("updated");
    }
    void registrationControllerRegistrationSucceeded(SVXOrvaleRegistrationController&,
                                                     const Registration&) override {
        heard.emplace_back("succeeded");
    }
    void registrationControllerRegistrationFailed(SVXOrvaleRegistrationController&, const Registration& r,
                                                  SVXRegistrationError e,
                                                  const std::optional<Value::Dict>& i) override {
        heard.emplace_back("failed");
        error = e;
        info = i;
        if (onFailure)
            onFailure(r);
    }
    void registrationControllerDeregistrationWillStart(SVXOrvaleRegistrationController&,
                                                       const Registration&) override {
        heard.emplace_back("deregistering");
    }
    Calls heard;
    std::optional<SVXRegistrationError> error;
    std::optional<Value::Dict> info;
    std::function<void(const Registration&)> onFailure;
};

class RegistrationFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        world.device.smsIdentification = true;
        controller.addListener(listener);
        pushHandler.setPushToken(kPushToken);
        // Only the argument the callbacks are given; the flow talks to the fake.
        center = SVXOrvaleSVXRegistrationCenter::create(
            {.httpDelivery = std::make_shared<platform::RecordingMessageDelivery>(),
             .pushHandler = &pushHandler,
             .metrics = &metrics,
             .network = &world.network,
             .alertPreferences = &preferences,
             .reply = {.preferences = &preferences,
                       .deviceSupport = &world.device,
                       .didRegisterIdentity = [] {},
                       .registerInfo = [](const auto&) {}}});
    }

    Registration phone() {
        auto r = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
        r->setServiceType("Quillo");
        r->setPushToken(kPushToken);
        r->setMainID(std::string("+15550001"));
        r->setSvxUserID(nextUserID());
        return r;
    }
    // An account record with every piece of account data; no token, no certificate.
    // Tokens are stored by login: without one given, each record has its own.
    Registration account(std::optional<std::string> login = std::nullopt) {
        if (!login)
            login = "user" + std::to_string(m_users + 1) + "@example.com";
        auto r = world.record(kSVXOrvaleRegistrationTypeVqdID);
        r->setServiceType("Vistro");
        r->setPushToken(kPushToken);
        r->setMainID(*login);
        r->setSvxUserID(nextUserID());
        r->setProfileID("P:" + *login);
        r->setRegionID(std::string("R:1"));
        r->setRegionBasePhoneNumber(std::string("+1555"));
        r->setVettedEmails(std::vector<std::string>{*login});
        return r;
    }
    // Certificates are stored by user ID: each record has its own.
    std::string nextUserID() { return "U:" + std::to_string(++m_users); }
    bool isActive(const Registration& r) const {
        const auto& active = controller.activeRegistrations();
        return active && std::ranges::find(*active, r) != active->end();
    }

    platform::ManualDispatcher dispatcher;
    testing::RecordWorld world;
    platform::InMemoryPreferences preferences;
    platform::PushHandler pushHandler;
    platform::RecordingRegistrationMetricsLogger metrics;
    Calls calls;
    FakeSMSCenter sms{
        {.deviceSupport = &world.device, .preferences = &preferences, .pushHandler = &pushHandler}, calls};
    FakeIDCenter id{calls};
    FakeSVXCenter svx{calls};
    SVXOrvaleRegistrationController controller{{.deviceSupport = &world.device,
                                                .systemMonitor = &world.monitor,
                                                .smsCenter = &sms,
                                                .idCenter = &id,
                                                .svxCenter = &svx}};
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    std::shared_ptr<SVXOrvaleSVXRegistrationCenter> center;

  private:
    int m_users = 0;
};

TEST_F(RegistrationFlowTest, RegisteringPicksTheNextStepByRecordKindAndState) {
    const Value::Data signature{0x51, 0x67};
    struct Case {
        const char* name;
        std::function<Registration()> make;
        bool svxAccepts;
        bool result;
        Calls calls;
        SVXDRegistrationStatus status;
        std::optional<SVXRegistrationError> error;
    };
    const auto with = [](Registration r, std::function<void(SVXOrvaleRegistration&)> change) {
        change(*r);
        return r;
    };
    const Case cases[] = {
        {"no push token is refused before the type is looked at",
         [&] { return with(world.record(7), [](auto& r) { r.setPushToken(std::nullopt); }); },
         true,
         false,
         {},
         kSVXDRegistrationStatusFailed,
         kSVXRegistrationErrorNoPushToken},
        {"an unknown type is not supported",
         [&] { return with(phone(), [](auto& r) { r.setRegistrationType(2); }); },
         true,
         false,
         {},
         kSVXDRegistrationStatusFailed,
         kSVXRegistrationErrorNotSupported},
        {"a phone number without a signature is identified by SMS",
         [&] { return phone(); },
         true,
         true,
         {"sms.send"},
         kSVXDRegistrationStatusWaitingForAuthenticationResponse,
         std::nullopt},
        {"a phone number with an empty main ID is identified even with a token",
         [&] {
             return with(phone(), [](auto& r) {
                 r.setMainID(std::string());
                 r.setAuthenticationToken("token");
             });
         },
         true,
         true,
         {"sms.send"},
         kSVXDRegistrationStatusWaitingForAuthenticationResponse,
         std::nullopt},
        {"a migrated signature becomes the token and goes to SVX authentication",
         [&] {
             return with(phone(), [&](auto& r) {
                 r.setMigrationContext(Value(Value::Dict{{"signature", Value(signature)}}));
             });
         },
         true,
         true,
         {"svx.auth"},
         kSVXDRegistrationStatusAuthenticated,
         std::nullopt},
        {"an identified phone number with a certificate registers",
         [&] {
             return with(phone(), [](auto& r) {
                 r.setAuthenticationToken("token");
                 r.setAuthenticationCert(kCert);
             });
         },
         true,
         true,
         {"svx.register"},
         kSVXDRegistrationStatusAuthenticated,
         std::nullopt},
        {"a refused registration starts nothing",
         [&] {
             return with(phone(), [](auto& r) {
                 r.setAuthenticationToken("token");
                 r.setAuthenticationCert(kCert);
             });
         },
         false,
         false,
         {"svx.register"},
         kSVXDRegistrationStatusAuthenticated,
         std::nullopt},
        {"an account without a profile ID authenticates with the profile server",
         [&] { return with(account(), [](auto& r) { r.setProfileID(std::nullopt); }); },
         true,
         true,
         {"id.auth"},
         kSVXDRegistrationStatusUnregistered,
         std::nullopt},
        {"an account with a token only is SVX authenticated",
         [&] { return with(account(), [](auto& r) { r.setAuthenticationToken("token"); }); },
         true,
         true,
         {"svx.auth"},
         kSVXDRegistrationStatusUnregistered,
         std::nullopt},
        {"a complete account with token and certificate registers",
         [&] {
             return with(account(), [](auto& r) {
                 r.setAuthenticationToken("token");
                 r.setAuthenticationCert(kCert);
             });
         },
         true,
         true,
         {"svx.register"},
         kSVXDRegistrationStatusAuthenticated,
         std::nullopt},
        {"an account without vetted e-mails asks for them and registers",
         [&] {
             return with(account(), [](auto& r) {
                 r.setAuthenticationToken("token");
                 r.setAuthenticationCert(kCert);
                 r.setVettedEmails(std::nullopt);
             });
         },
         true,
         true,
         {"svx.emails(prompt)", "svx.register"},
         kSVXDRegistrationStatusUnregistered,
         std::nullopt},
        {"an account with a certificate but no token registers straight away",
         [&] { return with(account(), [](auto& r) { r.setAuthenticationCert(kCert); }); },
         true,
         true,
         {"svx.register"},
         kSVXDRegistrationStatusUnregistered,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        listener->heard.clear();
        svx.accepts = c.svxAccepts;
        const Registration r = c.make();
        EXPECT_EQ(controller.registerInfo(r), c.result);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(r->registrationStatus(), c.status);
        EXPECT_EQ(isActive(r), c.result);
        if (c.error) {
            EXPECT_THAT(listener->heard, ElementsAre("failed"));
            EXPECT_EQ(listener->error, *c.error);
        } else {
            EXPECT_EQ(listener->heard, c.result ? Calls{"willStart"} : Calls{});
        }
        if (r->migrationContext()) {
            EXPECT_EQ(r->authenticationToken(), platform::VroStringFromBaseData(signature));
        }
        controller.stopTrackingActiveRegistration(r);
    }
}

TEST_F(RegistrationFlowTest, AnAuthenticatedAccountMissingRegionDataTakesItFromTheLastTrackedDonor) {
    const auto r = account();
    r->setAuthenticationCert(kCert);
    r->setRegionBasePhoneNumber(std::nullopt);
    const auto first = account("first@example.com");
    const auto second = account("second@example.com");
    second->setRegionID(std::string("R:2"));
    second->setRegionBasePhoneNumber(std::string("+1666"));
    const auto halfDonor = account("half@example.com");
    halfDonor->setRegionBasePhoneNumber(std::nullopt);
    for (const auto& each : {first, r, second, halfDonor})
        controller.startTrackingRegistration(each);

    EXPECT_TRUE(controller.registerInfo(r));
    EXPECT_EQ(r->regionID(), "R:2");
    EXPECT_EQ(r->regionBasePhoneNumber(), "+1666");
    EXPECT_THAT(calls, ElementsAre("svx.register"));
}

// The account path from SVX authentication: both answers are awaited, then the record becomes
// authenticated (the listeners hear of it a second later) and registers. A later e-mail answer for
// a registered record starts nothing.
TEST_F(RegistrationFlowTest, AnAccountRegistersOnceItsEmailsAndRegionHaveBothAnswered) {
    const auto r = account();
    r->setAuthenticationToken("token");
    r->setAuthenticationCert(kCert);
    r->setVettedEmails(std::nullopt);
    r->setRegionID(std::nullopt);

    platform::CapturedLog log;
    controller.centerSucceededSVXAuthentication(*center, r);
    EXPECT_THAT(calls, ElementsAre("svx.emails(prompt)", "id.region"));
    EXPECT_EQ(log.count("We still have no vetted email response for: "), 1u);
    EXPECT_EQ(log.count("We still have no default profile response for: "), 1u);

    calls.clear();
    controller.centerSucceededCurrentEmailsRequest(*center, r, {});
    EXPECT_EQ(r->vettedEmails(), std::vector<std::string>{});
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_EQ(log.count("We still have no vetted email response for: "), 1u);
    EXPECT_EQ(log.count("We still have no default profile response for: "), 2u);

    // No region found: "?" counts as an answer.
    controller.centerSucceededInitialRegionQuery(id, r);
    EXPECT_EQ(r->regionID(), "?");
    EXPECT_EQ(r->registrationStatus(), kSVXDRegistrationStatusAuthenticated);
    EXPECT_THAT(calls, ElementsAre("svx.register"));
    EXPECT_THAT(listener->heard, IsEmpty());
    dispatcher.advance(1.0);
    EXPECT_THAT(listener->heard, ElementsAre("updated"));

    calls.clear();
    r->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
    controller.centerSucceededCurrentEmailsRequest(*center, r, {});
    EXPECT_THAT(calls, IsEmpty());

    // Registered without vetted e-mails: they are asked for, without a password prompt.
    r->setVettedEmails(std::nullopt);
    controller.centerSucceededRegistration(*center, r);
    EXPECT_THAT(calls, ElementsAre("svx.emails"));
    EXPECT_THAT(listener->heard, ElementsAre("updated", "succeeded"));
}

// An empty region is no region: the record asks for it once, and an answer that leaves it empty
// (the query failed, or the server named none) counts as "?", so the record registers and asks
// no more.
TEST_F(RegistrationFlowTest, AnEmptyRegionIsAskedForOnceAndAnEmptyAnswerCountsAsNone) {
    const auto r = account();
    r->setAuthenticationToken("token");
    r->setAuthenticationCert(kCert);
    r->setRegionID(std::string());

    EXPECT_FALSE(controller.registerInfo(r));
    EXPECT_THAT(calls, ElementsAre("id.region"));

    calls.clear();
    controller.centerSucceededInitialRegionQuery(id, r);
    EXPECT_EQ(r->regionID(), "?");
    EXPECT_THAT(calls, ElementsAre("svx.register"));

    calls.clear();
    EXPECT_TRUE(controller.registerInfo(r));
    EXPECT_THAT(calls, ElementsAre("svx.register"));
}

// An authenticated phone number always queues its registration; a simple authentication skips
// only the readiness decision's copy of it.
TEST_F(RegistrationFlowTest, AnAuthenticatedPhoneNumberRegistersAlsoAfterASimpleAuthentication) {
    for (const bool simple : {false, true}) {
        SCOPED_TRACE(simple ? "simple authentication" : "registration");
        calls.clear();
        const auto r = phone();
        r->setAuthenticationToken("token");
        r->setAuthenticationCert(kCert);
        r->setRegistrationStatus(kSVXDRegistrationStatusWaitingForAuthenticationResponse);
        r->setRunningSimpleAuthentication(simple);
        controller.centerSucceededSVXAuthentication(*center, r);
        EXPECT_EQ(r->registrationStatus(), kSVXDRegistrationStatusAuthenticated);
        EXPECT_EQ(calls, (simple ? Calls{"svx.register"} : Calls{"svx.register", "svx.register"}));
    }
}

// Errors 10, 11 and 18 of SVX authentication retry three times; profile login failures four
// times. The shared counter is reset when a limit is reached.
TEST_F(RegistrationFlowTest, BothRetryLimitsReportTheLastFailureAndResetTheCounter) {
    struct Case {
        const char* name;
        std::function<void(const Registration&)> fail;
        int retries;
        SVXRegistrationError error;
    };
    const Case cases[] = {
        {"SVX authentication, login failed",
         [&](const Registration& r) {
             controller.centerFailedSVXAuthentication(*center, r, kSVXRegistrationErrorLoginFailed,
                                                      std::nullopt);
         },
         3, kSVXRegistrationErrorLoginFailed},
        {"SVX authentication, bad signature",
         [&](const Registration& r) {
             r->setAuthenticationToken(std::nullopt);
             controller.centerFailedSVXAuthentication(*center, r, kSVXRegistrationErrorBadSignature,
                                                      std::nullopt);
         },
         3, kSVXRegistrationErrorBadSignature},
        {"profile login",
         [&](const Registration& r) {
             controller.centerFailedAuthentication(id, r, kSVXRegistrationErrorLoginFailed,
                                                   Value::Dict{{"reason", Value("login")}});
         },
         4, kSVXRegistrationErrorLoginFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        listener->heard.clear();
        const auto r = account();
        r->setAuthenticationToken("token");
        r->setRegistrationCert(kCert);
        for (int attempt = 1; attempt <= c.retries; ++attempt) {
            calls.clear();
            c.fail(r);
            EXPECT_EQ(r->retries(), attempt);
            EXPECT_THAT(calls, ElementsAre("id.auth(new token)"));
            EXPECT_EQ(r->registrationStatus(), kSVXDRegistrationStatusWaitingForAuthentication);
        }
        EXPECT_THAT(listener->heard, IsEmpty());
        calls.clear();
        c.fail(r);
        EXPECT_EQ(r->retries(), 0);
        EXPECT_THAT(calls, IsEmpty());
        EXPECT_THAT(listener->heard, ElementsAre("failed"));
        EXPECT_EQ(listener->error, c.error);
        EXPECT_EQ(r->registrationStatus(), kSVXDRegistrationStatusFailed);
    }
}

TEST_F(RegistrationFlowTest, SVXAuthenticationFailuresRetryWhereTheyCanAndReportTheRest) {
    struct Case {
        const char* name;
        std::function<Registration()> make;
        SVXRegistrationError error;
        Calls calls;
        bool reported;
        std::vector<std::string> candidates;
    };
    const auto authenticatedAccount = [&] {
        auto r = account();
        r->setAuthenticationToken("token");
        r->setAuthenticationCert(kCert);
        r->setUris(std::vector<std::string>{"mailto:me@example.com"});
        r->setRegistrationStatus(kSVXDRegistrationStatusAuthenticated);
        return r;
    };
    const Case cases[] = {
        {"phone, new signature",
         [&] { return phone(); },
         kSVXRegistrationErrorNewSignatureRequired,
         {"sms.send"},
         false,
         {}},
        {"phone, login failed",
         [&] { return phone(); },
         kSVXRegistrationErrorLoginFailed,
         {"sms.send"},
         false,
         {}},
        {"account, new signature: confirmed e-mails become candidates",
         authenticatedAccount,
         kSVXRegistrationErrorNewSignatureRequired,
         {"svx.register"},
         false,
         {"me@example.com"}},
        {"account, bad signature: no candidates",
         authenticatedAccount,
         kSVXRegistrationErrorBadSignature,
         {"svx.register"},
         false,
         {}},
        {"account, bad signature while not yet authenticated",
         [&] {
             auto r = authenticatedAccount();
             r->setRegistrationStatus(kSVXDRegistrationStatusWaitingForAuthenticationResponse);
             return r;
         },
         kSVXRegistrationErrorBadSignature,
         {},
         true,
         {}},
        {"another error", [&] { return phone(); }, kSVXRegistrationErrorServerError, {}, true, {}},
        {"a disabled record",
         [&] {
             auto r = phone();
             r->setIsDisabled(true);
             return r;
         },
         kSVXRegistrationErrorServerError,
         {},
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        listener->heard.clear();
        const Registration r = c.make();
        const auto statusBefore = r->registrationStatus();
        controller.centerFailedSVXAuthentication(*center, r, c.error, Value::Dict{{"x", Value(1)}});
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(listener->heard, c.reported ? Calls{"failed"} : Calls{});
        if (c.reported) {
            EXPECT_EQ(listener->error, c.error);
            EXPECT_EQ(listener->info, std::nullopt);
        } else if (c.calls.empty()) {
            EXPECT_EQ(r->registrationStatus(), statusBefore);
        }
        EXPECT_EQ(r->candidateEmails(), c.candidates);
        sms.cancelActionsForRegistrationInfo(r);  // out of the SMS center's waiting list
    }
}

TEST_F(RegistrationFlowTest, AProfileFailureBeforeSetUpIsDroppedAndOneAfterRegistrationUnregisters) {
    const auto r = account();
    r->setAuthenticationCert(kCert);
    r->setRegistrationCert(kCert);
    r->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
    world.monitor.setSetupForTesting(false);
    controller.centerFailedAuthentication(id, r, kSVXRegistrationErrorServerError, std::nullopt);
    world.monitor.setSetupForTesting(true);
    EXPECT_THAT(listener->heard, IsEmpty());
    EXPECT_EQ(r->registrationStatus(), kSVXDRegistrationStatusRegistered);

    // A listener that puts the record back to registered makes the failure unregister it.
    listener->onFailure = [](const Registration& failed) {
        failed->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
    };
    const Value::Dict info{{"why", Value("blocked")}};
    controller.centerFailedAuthentication(id, r, kSVXRegistrationErrorPermanentlyBlocked, info);
    EXPECT_THAT(listener->heard, ElementsAre("failed", "deregistering"));
    EXPECT_EQ(listener->info, info);
    EXPECT_THAT(calls, ElementsAre("svx.deregister"));
    EXPECT_EQ(r->registrationStatus(), kSVXDRegistrationStatusUnregistered);
}

TEST_F(RegistrationFlowTest, UnregisteringNeedsBothCertificatesButAlwaysLeavesTheStore) {
    const auto r = phone();
    r->setAuthenticationToken("token");
    r->setAuthenticationCert(kCert);
    r->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
    r->setRunningSimpleAuthentication(true);
    ASSERT_TRUE(r->saveToVelkor());
    controller.startTrackingActiveRegistration(r);

    EXPECT_FALSE(controller.unregisterInfo(r));
    EXPECT_EQ(r->registrationStatus(), kSVXDRegistrationStatusUnregistered);
    EXPECT_FALSE(r->runningSimpleAuthentication());
    EXPECT_THAT(world.velkor.registrations(), IsEmpty());
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_TRUE(isActive(r));

    r->setRegistrationCert(kCert);
    EXPECT_TRUE(controller.unregisterInfo(r));
    EXPECT_FALSE(r->hasRegistrationCert());
    EXPECT_FALSE(isActive(r));
    EXPECT_THAT(calls, ElementsAre("svx.deregister"));
    EXPECT_THAT(listener->heard, ElementsAre("deregistering"));
}

TEST_F(RegistrationFlowTest, CancellingARecordWaitingForSMSEndsInACancelledFailure) {
    const auto r = phone();
    ASSERT_TRUE(controller.registerInfo(r));
    ASSERT_THAT(sms.waitingRegistrations(), ElementsAre(r));
    r->setRunningSimpleAuthentication(true);
    calls.clear();

    controller.cancelActionsForRegistrationInfo(r);
    EXPECT_THAT(calls, ElementsAre("svx.cancel", "id.cancel", "sms.cancel"));
    EXPECT_THAT(listener->heard, ElementsAre("willStart", "failed"));
    EXPECT_EQ(listener->error, kSVXRegistrationErrorCancelled);
    EXPECT_FALSE(r->runningSimpleAuthentication());
    EXPECT_THAT(sms.waitingRegistrations(), IsEmpty());
}

// What the SMS and profile centers report reaches the listeners; a disabled record is ignored.
TEST_F(RegistrationFlowTest, CenterAnswersLeadOnOrAreIgnoredForADisabledRecord) {
    const auto r = account();
    r->setAuthenticationToken("token");
    controller.centerSucceededAuthentication(id, r);
    controller.centerNoteRegistrationRequired(id, r);
    controller.centerSucceededLinkHandlesConfirmation(id, r, "me@example.com");
    EXPECT_THAT(calls, ElementsAre("svx.auth", "svx.auth", "svx.auth"));

    controller.centerNeedsNewIdentification(sms);
    controller.centerFailedIdentification(sms, phone(), kSVXRegistrationErrorDeliveredTooManySMS);
    controller.centerFailedRegistration(*center, r, kSVXRegistrationErrorServerError,
                                        Value::Dict{{"a", Value(1)}});
    EXPECT_THAT(listener->heard, ElementsAre("needsNew", "failed", "failed"));
    EXPECT_EQ(listener->info, (Value::Dict{{"a", Value(1)}}));

    calls.clear();
    listener->heard.clear();
    const auto disabled = account();
    disabled->setAuthenticationToken("token");
    disabled->setAuthenticationCert(kCert);
    disabled->setIsDisabled(true);
    controller.centerSucceededAuthentication(id, disabled);
    controller.centerSucceededSVXAuthentication(*center, disabled);
    controller.centerSucceededRegistration(*center, disabled);
    controller.centerFailedAuthentication(id, disabled, kSVXRegistrationErrorServerError, std::nullopt);
    controller.centerSucceededInitialRegionQuery(id, disabled);
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_THAT(listener->heard, IsEmpty());
    EXPECT_EQ(disabled->registrationStatus(), kSVXDRegistrationStatusUnregistered);
}

TEST_F(RegistrationFlowTest, TheControllerListensToTheCentersItIsGivenAndLeavesThemWhenItGoes) {
    EXPECT_EQ(sms.listeners().size(), 1u);
    EXPECT_EQ(id.listeners().size(), 1u);
    ASSERT_EQ(svx.listeners.size(), 1u);
    EXPECT_FALSE(svx.listeners[0].expired());
    {
        SVXOrvaleRegistrationController other{{.smsCenter = &sms, .idCenter = &id, .svxCenter = &svx}};
        EXPECT_EQ(sms.listeners().size(), 2u);
    }
    EXPECT_EQ(sms.listeners().size(), 1u);
    EXPECT_EQ(id.listeners().size(), 1u);
    EXPECT_TRUE(svx.listeners[1].expired());
}

}  // namespace
}  // namespace svx
