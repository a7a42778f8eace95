#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "daemon/registration/server/get_dependent_registration_message.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/orvale_svx_registration_center_test_fixture.h"
#include "daemon/registration/server/profile_get_handles_message.h"
#include "daemon/registration/server/report_spam_message.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/message_delivery_recording.h"
#include "platform/preferences.h"
#include "platform/registration_metrics.h"

namespace svx {
namespace {

using platform::Value;
using Registration = SVXOrvaleSVXRegistrationCenter::Registration;

class EmailListener : public SVXOrvaleSVXRegistrationCenterListener {
  public:
    void centerSucceededCurrentEmailsRequest(SVXOrvaleSVXRegistrationCenter&, const Registration& r,
                                             const Value::Array& info) override {
        successes.emplace_back(r, info);
    }
    void centerFailedCurrentEmailsRequest(SVXOrvaleSVXRegistrationCenter&, const Registration& r,
                                          SVXRegistrationError error,
                                          const std::optional<Value::Dict>&) override {
        failures.emplace_back(r, error);
    }
    std::vector<std::pair<Registration, Value::Array>> successes;
    std::vector<std::pair<Registration, SVXRegistrationError>> failures;
};

// What a query's completion block was called with.
struct BlockCall {
    std::string tag;
    Registration record;
    bool delivered;
    std::optional<Value::Dict> reply;
};

class RegistrationCenterQueriesTest : public testing::CenterRequestsTest {
  protected:
    void SetUp() override {
        CenterRequestsTest::SetUp();
        center->addListener(listener);
    }

    // An authenticated account record of `userID`; `service` keeps records of one user apart.
    Registration record(const std::string& userID, const std::string& service = "Quillo") {
        auto r = world.record(kSVXOrvaleRegistrationTypeVqdID);
        r->setMainID("someone@example.com");
        r->setProfileID("P:1");
        r->setServiceType(service);
        r->setSvxUserID(userID);
        r->setAuthenticationCert(Value::Data{0xac, 0x01});
        r->setAuthenticationToken("s3cr3t-token");
        r->setPushToken(Value::Data{0xaa, 0xbb});
        r->setRegistrationCert(Value::Data{0x1d});
        return r;
    }

    SVXOrvaleSVXRegistrationCenter::QueryCompletionBlock block(std::string tag) {
        return [this, tag](const Registration& r, bool delivered, const std::optional<Value::Dict>& reply) {
            calls.push_back({tag, r, delivered, reply});
        };
    }

    std::shared_ptr<EmailListener> listener = std::make_shared<EmailListener>();
    std::vector<BlockCall> calls;
};

TEST_F(RegistrationCenterQueriesTest, TwoAsksForOneUserGiveOneRequestAndEveryBlockIsCalled) {
    auto messaging = record("D:100");
    auto calling = record("D:100", "Calling");
    ASSERT_TRUE(center->queryValidatedEmailsForRegistration(messaging, false, block("messaging")));
    ASSERT_TRUE(center->queryValidatedEmailsForRegistration(calling, false, block("calling")));
    ASSERT_TRUE(center->queryValidatedEmailsForRegistration(messaging, false, block("messaging again")));
    ASSERT_EQ(delivery->messageCount(), 1u);

    auto request = sent<SVXProfileGetHandlesMessage>(0);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->pushToken(), (Value::Data{0xaa, 0xbb}));  // the record's, not the center's
    EXPECT_EQ(request->pushCertificate(), (Value::Data{0xce}));
    ASSERT_EQ(request->authUsers().size(), 1u);
    EXPECT_EQ(request->authUsers()[0].userID, "D:100");
    EXPECT_EQ(request->authUsers()[0].certificate, (Value::Data{0xac, 0x01}));
    EXPECT_EQ(request->authUsers()[0].privateKey, keys->identityPrivateKey());
    EXPECT_TRUE(request->vqdAuthID().value_or("").starts_with("t:"));

    const Value::Dict reply{
        {"status", 0LL},
        {"handles",
         Value::Array{
             Value::Dict{{"uri", "mailto:a@example.com"}, {"status", 5051LL}, {"device-name", "Watch"}},
             Value::Dict{{"uri", "mailto:pending@example.com"}, {"status", 5052LL}}}},
        {"self-handle", Value::Dict{{"uri", "mailto:self@example.com"}}}};
    ASSERT_TRUE(delivery->complete(0, reply));

    for (const auto& r : {messaging, calling}) {
        EXPECT_EQ(r->vettedEmails(), (std::vector<std::string>{"a@example.com"}));
        EXPECT_EQ(r->vqdHandle(), "mailto:self@example.com");
    }
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].tag, "messaging");
    EXPECT_EQ(calls[1].tag, "messaging again");
    EXPECT_EQ(calls[2].tag, "calling");
    for (const auto& call : calls) {
        EXPECT_TRUE(call.delivered);
        EXPECT_EQ(call.reply, reply);
    }
    ASSERT_EQ(listener->successes.size(), 2u);
    EXPECT_EQ(listener->successes[0].second,
              (Value::Array{Value::Dict{{"uri", "a@example.com"}, {"device-name", "Watch"}}}));
    EXPECT_TRUE(log.contains("Processed getHandles queue"));

    // Nothing waits any more: the next ask sends a request of its own.
    ASSERT_TRUE(center->queryValidatedEmailsForRegistration(messaging, false));
    EXPECT_EQ(delivery->messageCount(), 2u);
}

TEST_F(RegistrationCenterQueriesTest, HandlesReplyCodesDecideBetweenReauthenticationAndFailure) {
    struct Case {
        const char* name;
        std::int64_t status;  // 0: no reply, a delivery error
        bool prompt;
        bool clearsToken;
        bool reauthenticates;
        std::optional<SVXRegistrationError> failure;
    };
    const Case cases[] = {
        {"5000 with prompt", 5000, true, true, true, std::nullopt},
        {"5000 without prompt", 5000, false, true, false, kSVXRegistrationErrorNewPasswordNeeded},
        {"another code", 6005, true, false, false, kSVXRegistrationErrorServerError},
        {"delivery error", 0, true, false, false, kSVXRegistrationErrorServerError},
    };
    std::size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        listener->failures.clear();
        profileAuthentications.clear();
        auto r = record("D:" + std::to_string(index));
        ASSERT_TRUE(center->queryValidatedEmailsForRegistration(r, c.prompt, block(c.name)));
        if (c.status == 0)
            ASSERT_TRUE(delivery->complete(
                index++, std::nullopt,
                platform::Error::withDescription(platform::kVroURLErrorDomain, -1009, "offline")));
        else
            ASSERT_TRUE(delivery->complete(index++,
                                           Value::Dict{{"status", Value(static_cast<long long>(c.status))}}));

        EXPECT_EQ(!r->authenticationToken(), c.clearsToken);
        EXPECT_EQ(profileAuthentications.size(), c.reauthenticates ? 1u : 0u);
        if (c.reauthenticates) {
            EXPECT_TRUE(profileAuthentications[0].second);  // a new token is asked for
        }
        if (c.failure) {
            ASSERT_EQ(listener->failures.size(), 1u);
            EXPECT_EQ(listener->failures[0].second, *c.failure);
        } else {
            EXPECT_TRUE(listener->failures.empty());
        }
        EXPECT_TRUE(listener->successes.empty());
        // Delivered means only that the server answered, whatever its code.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().delivered, c.status != 0);
    }
}

TEST_F(RegistrationCenterQueriesTest, QueriesWithoutCredentialsAreRefusedAtOnce) {
    auto noCert = record("D:1");
    noCert->setAuthenticationCert(std::nullopt);
    auto noUser = record("D:2");
    noUser->setSvxUserID(std::nullopt);

    EXPECT_FALSE(center->queryValidatedEmailsForRegistration(noCert, true, block("emails, no cert")));
    EXPECT_FALSE(center->queryValidatedEmailsForRegistration(noUser, true, block("emails, no user")));
    EXPECT_FALSE(center->getDependentRegistrations(noCert, block("dependent, no cert")));
    EXPECT_FALSE(center->getDependentRegistrations(nullptr, block("dependent, none")));

    EXPECT_EQ(delivery->messageCount(), 0u);
    ASSERT_EQ(calls.size(), 4u);
    for (const auto& call : calls) {
        EXPECT_FALSE(call.delivered) << call.tag;
        EXPECT_FALSE(call.reply) << call.tag;
    }
    EXPECT_EQ(calls[1].record, noUser);
    EXPECT_EQ(calls[3].record, nullptr);
}

TEST_F(RegistrationCenterQueriesTest, HostileHandleEntriesAreSkipped) {
    struct Case {
        const char* name;
        Value entry;
        std::optional<Value::Dict> info;  // none: the entry is skipped
    };
    const Case cases[] = {
        {"not a map", Value("mailto:x@example.com"), std::nullopt},
        {"status as text", Value(Value::Dict{{"uri", "mailto:x@example.com"}, {"status", "5051"}}),
         std::nullopt},
        {"no status", Value(Value::Dict{{"uri", "mailto:x@example.com"}}), std::nullopt},
        {"uri of another kind", Value(Value::Dict{{"uri", 7LL}, {"status", 5051LL}}), Value::Dict{}},
        {"device name of another kind",
         Value(Value::Dict{
             {"uri", "mailto:x@example.com"}, {"status", 5051LL}, {"device-name", Value::Array{}}}),
         Value::Dict{{"uri", "x@example.com"}}},
    };
    std::size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        listener->successes.clear();
        auto r = record("D:" + std::to_string(index));
        ASSERT_TRUE(center->queryValidatedEmailsForRegistration(r, false));
        ASSERT_TRUE(delivery->complete(
            index++,
            Value::Dict{{"status", 0LL}, {"handles", Value::Array{c.entry}}, {"self-handle", "not a map"}}));
        ASSERT_EQ(listener->successes.size(), 1u);
        const Value::Array& info = listener->successes[0].second;
        EXPECT_EQ(info, c.info ? Value::Array{*c.info} : Value::Array{});
        // An entry without a readable URI vets no e-mail; a skipped one leaves the list empty.
        const bool vets = c.info && c.info->contains("uri");
        EXPECT_EQ(r->vettedEmails(),
                  vets ? std::vector<std::string>{"x@example.com"} : std::vector<std::string>{});
        EXPECT_FALSE(r->vqdHandle());
    }
}

TEST_F(RegistrationCenterQueriesTest, DependentAsksMergePerUserIgnoringCaseAndFeedTheHeartbeat) {
    auto first = record("D:abc");
    auto second = record("d:ABC", "Calling");
    // Record equality ignores the user ID: another user's record differs in its service.
    auto other = record("D:other", "Zelkin");
    ASSERT_TRUE(center->getDependentRegistrations(first, block("first")));
    ASSERT_TRUE(center->getDependentRegistrations(second, block("second")));
    ASSERT_TRUE(center->getDependentRegistrations(other, block("other")));
    ASSERT_EQ(delivery->messageCount(), 2u);  // one for D:abc in either case, one for D:other
    EXPECT_TRUE(log.contains("We have an outstanding getDependentRegistrations request for userID: d:ABC"));

    auto request = sent<SVXGetDependentRegistrationMessage>(0);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->pushToken(), testing::kCenterPushToken);
    EXPECT_DOUBLE_EQ(request->timeout(), 36000.0);
    ASSERT_EQ(request->authUsers().size(), 1u);
    EXPECT_EQ(request->authUsers()[0].publicKey, keys->identityPublicKey());

    const Value::Dict reply{
        {"status", 0LL}, {"expiry-epoch-milli-sec", 1700000000250LL}, {"registrations", Value::Array{}}};
    ASSERT_TRUE(delivery->complete(0, reply));
    ASSERT_EQ(expiries.size(), 1u);
    EXPECT_EQ(expiries[0].first, "D:abc");
    EXPECT_DOUBLE_EQ(expiries[0].second, 1700000000.25);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tag, "first");
    EXPECT_EQ(calls[1].tag, "second");
    EXPECT_TRUE(calls[1].delivered);
    EXPECT_EQ(calls[1].reply, reply);

    // The other user still waits for its own reply; a delivery error releases it without an expiry.
    ASSERT_TRUE(delivery->complete(
        1, std::nullopt, platform::Error::withDescription(platform::kVroURLErrorDomain, -1001, "timed out")));
    EXPECT_EQ(expiries.size(), 1u);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].record, other);
    EXPECT_FALSE(calls[2].delivered);
    EXPECT_TRUE(log.contains("DeviceHeartbeat - Not updating heartbeat date, device query failed"));

    const auto events = metrics.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, platform::RegistrationMetricEvent::Kind::GetDependentRegistrations);
    EXPECT_TRUE(events[0].success);
    EXPECT_EQ(events[0].genericErrorCode, 0);
    EXPECT_FALSE(events[1].success);
    EXPECT_EQ(events[1].urlErrorCode, -1001);
    EXPECT_FALSE(events[1].genericErrorCode);

    // Both users are answered: a new ask goes out again.
    ASSERT_TRUE(center->getDependentRegistrations(first));
    EXPECT_EQ(delivery->messageCount(), 3u);
}

TEST_F(RegistrationCenterQueriesTest, AnExpiryThatIsMissingOrMistypedReadsAsZero) {
    struct Case {
        const char* name;
        std::optional<Value> expiry;
        double seconds;
    };
    const Case cases[] = {
        {"missing", std::nullopt, 0},
        {"text", Value("1700000000000"), 0},
        {"negative", Value(-5000LL), 0},
        {"fraction", Value(1700000000000.5), 0},
        {"map", Value(Value::Dict{}), 0},
        {"largest unsigned", Value(18446744073709551615ULL), 18446744073709551.615},
    };
    std::size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expiries.clear();
        ASSERT_TRUE(center->getDependentRegistrations(record("D:" + std::to_string(index))));
        Value::Dict reply{{"status", 0LL}};
        if (c.expiry)
            reply["expiry-epoch-milli-sec"] = *c.expiry;
        ASSERT_TRUE(delivery->complete(index++, reply));
        ASSERT_EQ(expiries.size(), 1u);
        EXPECT_DOUBLE_EQ(expiries[0].second, c.seconds);
    }
}

TEST_F(RegistrationCenterQueriesTest, SpamReportPassesTheClientsEntriesOnUnchanged) {
    const Value::Array spam{Value::Dict{{"id", "m-1"}, {"payload", Value::Data{0x01}}}, Value("odd entry")};
    center->reportSpamWithMessages(spam, "mailto:me@example.com", record("D:1"));
    auto request = sent<SVXReportSpamMessage>(0);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->spamMessages(), spam);
    EXPECT_EQ(request->selfURI(), "mailto:me@example.com");
    EXPECT_EQ(request->pushToken(), testing::kCenterPushToken);
    EXPECT_EQ(request->IDCertificate(), (Value::Data{0x1d}));
    EXPECT_EQ(request->identityPrivateKey(), keys->identityPrivateKey());
    EXPECT_FALSE(request->pushCertificate());
    EXPECT_TRUE(request->authUsers().empty());
    ASSERT_TRUE(delivery->complete(0, Value::Dict{{"status", 0LL}}));
    EXPECT_TRUE(log.contains("Sent report spam message"));
}

TEST_F(RegistrationCenterQueriesTest, IsRegisteringLooksAtBothQueues) {
    auto queuedForRegistration = record("D:1");
    auto queuedForAuthentication = record("D:2", "Calling");
    auto idle = record("D:3", "Zelkin");
    queuedForRegistration->setShouldRegisterUsingVqdHandle(true);
    ASSERT_TRUE(center->sendRegistration(queuedForRegistration));
    ASSERT_TRUE(center->authenticateRegistration(queuedForAuthentication));
    EXPECT_TRUE(center->isRegistering(queuedForRegistration));
    EXPECT_TRUE(center->isRegistering(queuedForAuthentication));
    EXPECT_FALSE(center->isRegistering(idle));
    EXPECT_FALSE(center->isRegistering(nullptr));
}

}  // namespace
}  // namespace svx
