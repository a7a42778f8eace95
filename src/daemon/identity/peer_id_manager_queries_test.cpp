// The identity-query engine on the manual clock, with a recording channel standing in for the
// identity servers: joining, the in-flight and waiting limits, retries, certificate recovery,
// invalid times, debilitated mode and the answers to starts that cannot go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/service.h"
#include "daemon/core/service_properties.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/identity/peer_id_query_test_support.h"
#include "daemon/registration/control/registration_metrics_codes.h"
#include "daemon/registration/server/id_query_message.h"
#include "daemon/registration/server/request_error_classifiers.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/message_delivery_recording.h"
#include "platform/mobile_network_manager.h"
#include "platform/power_assertion.h"
#include "platform/preferences.h"
#include "platform/registration_metrics.h"
#include "platform/server_bag.h"

namespace svx {
namespace {

using platform::Error;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::FakeNetwork;

constexpr const char* kFrom = "mailto:me@example.com";
constexpr const char* kService = "com.orvale.test";
const Value::Data kIdentity{0xC1, 0xC2};

// One callback's call.
struct Answer {
    std::string fromURI;
    SVXPeerIDManager::QueryResults results;
    std::string service;
    bool success = false;
    std::optional<SVXPeerIDManager::QueryErrors> errors;
    bool entirelyOffline = false;
};

class PeerIDQueryTest : public ::testing::Test, protected testing_support::QueryHarness {
  protected:
    PeerIDQueryTest() : manager(managerCollaborators()) {
        currentCertificate = kIdentity;
        manager.setQueryCollaborators(queryCollaborators());
    }
    SVXPeerIDManager::QueryCompletionBlock recorder(std::vector<Answer>& answers) {
        return [&answers](const std::string& fromURI, const SVXPeerIDManager::QueryResults& results,
                          const std::string& service, bool success,
                          const std::optional<SVXPeerIDManager::QueryErrors>& errors, bool offline) {
            answers.push_back({fromURI, results, service, success, errors, offline});
        };
    }
    bool start(const std::vector<std::string>& uris, std::vector<Answer>* answers = nullptr,
               bool forSending = false, bool forRefresh = false) {
        return manager.startQueryForURIs(uris, kIdentity, kFrom, kService, forSending, forRefresh,
                                         answers ? recorder(*answers) : nullptr);
    }

    std::shared_ptr<SVXIDQueryMessage> sent(std::size_t index) const {
        return std::static_pointer_cast<SVXIDQueryMessage>(channel->messages().at(index));
    }
    std::vector<std::string> urisOf(std::size_t index) const {
        std::vector<std::string> uris;
        for (const Value& uri : sent(index)->uris().value_or(Value::Array{}))
            uris.push_back(*uri.asString());
        return uris;
    }

    static Value identityFor(std::uint8_t token) { return testing_support::queryIdentity(token); }
    // A reply with status `status` and one device for each of `found`.
    static Value::Dict reply(const std::vector<std::string>& found, std::int64_t status = 0) {
        return testing_support::queryReply(found, status);
    }
    bool answer(std::size_t index, const std::optional<Value::Dict>& response,
                const std::optional<Error>& error = std::nullopt) {
        const bool answered = channel->complete(index, response, error);
        dispatcher.runUntilIdle();
        return answered;
    }
    static Error offlineError() {
        return Error(platform::kVroURLErrorDomain, platform::kVroURLErrorNotConnectedToInternet);
    }
    static Error timedOutError() {
        return Error(platform::kVroURLErrorDomain, platform::kVroURLErrorTimedOut);
    }

    SVXPeerIDManager manager;
};

TEST_F(PeerIDQueryTest, StartsForOneURISetAreJoinedIntoOneRequestAndEachCallerIsAnsweredOnce) {
    std::vector<Answer> first, second, extra;
    manager.addCompletionBlock(recorder(extra), "extra");
    EXPECT_FALSE(start({}, &first));
    ASSERT_TRUE(start({"tel:+15550100", "mailto:a@example.com"}, &first));
    // Order, repetition and a token URI of the same peer name the same set.
    ASSERT_TRUE(start({"mailto:a@example.com", "token:0a0b/tel:+15550100", "tel:+15550100"}, &second));
    dispatcher.runUntilIdle();
    ASSERT_EQ(channel->messageCount(), 1u);
    EXPECT_THAT(urisOf(0), ElementsAre("tel:+15550100", "mailto:a@example.com"));
    const auto request = sent(0);
    EXPECT_EQ(request->selfURI(), kFrom);
    EXPECT_EQ(request->IDCertificate(), kIdentity);
    EXPECT_EQ(request->identityPrivateKey(), Value::Data{0x4B});
    EXPECT_EQ(request->pushToken(), Value::Data{0x70});
    EXPECT_EQ(request->timeout(), 60.0);
    EXPECT_EQ(request->subService(), kService);
    // Held while the query runs.
    EXPECT_THAT(platform::PowerAssertion::heldAssertionNames(), ElementsAre("SVXPeerIDLookup"));
    EXPECT_EQ(network.fastDormancyDisableTokens().size(), 1u);

    ASSERT_TRUE(answer(0, reply({"tel:+15550100", "mailto:a@example.com"})));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(extra.size(), 1u);
    for (const Answer* each : {&first[0], &second[0], &extra[0]}) {
        EXPECT_TRUE(each->success);
        EXPECT_EQ(each->fromURI, kFrom);
        EXPECT_EQ(each->service, kService);
        EXPECT_EQ(each->results,
                  (SVXPeerIDManager::QueryResults{{"tel:+15550100", true}, {"mailto:a@example.com", true}}));
        EXPECT_EQ(each->errors, std::nullopt);
        EXPECT_FALSE(each->entirelyOffline);
    }
    EXPECT_THAT(platform::PowerAssertion::heldAssertionNames(), IsEmpty());
    EXPECT_THAT(network.fastDormancyDisableTokens(), IsEmpty());
    ASSERT_EQ(metrics.queryEvents().size(), 1u);
    EXPECT_TRUE(metrics.queryEvents()[0].success);
    EXPECT_TRUE(metrics.queryEvents()[0].hasEmail);
    EXPECT_TRUE(metrics.queryEvents()[0].hasOther);

    // Cached now: a start answers from the cache without a request; a refresh asks again.
    std::vector<Answer> cached;
    ASSERT_TRUE(start({"tel:+15550100"}, &cached));
    dispatcher.runUntilIdle();
    EXPECT_EQ(channel->messageCount(), 1u);
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_TRUE(cached[0].success);
    EXPECT_EQ(cached[0].results, (SVXPeerIDManager::QueryResults{{"tel:+15550100", true}}));
    // The extra callbacks hear only of queries that were sent.
    EXPECT_EQ(extra.size(), 1u);
    ASSERT_TRUE(start({"tel:+15550100"}, &cached, false, /*forRefresh=*/true));
    dispatcher.runUntilIdle();
    EXPECT_EQ(channel->messageCount(), 2u);
}

TEST_F(PeerIDQueryTest, URIsThatMustNotBeAskedAreLeftOut) {
    struct Case {
        const char* uri;
        bool queried;
    } cases[] = {
        {"tel:911", false},
        {"tel:1-1-2", false},
        {"mailto:nobody", false},
        {"fax:+15550100", false},
        {"mailto:sentinel:orvaleaccount@x", false},
        {"tel:+15550100", true},
        {"urn:biz:12", true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.uri);
        const std::size_t before = channel->messageCount();
        std::vector<Answer> answers;
        ASSERT_TRUE(start({each.uri}, &answers));
        dispatcher.runUntilIdle();
        EXPECT_EQ(channel->messageCount(), before + (each.queried ? 1 : 0));
        if (!each.queried) {
            // Nothing left to ask: a success with no result for the skipped URI.
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_TRUE(answers[0].success);
            EXPECT_THAT(answers[0].results, IsEmpty());
        }
    }
    // Over the traffic budget: left out as well.
    withinBudget = false;
    std::vector<Answer> answers;
    ASSERT_TRUE(start({"tel:+15550177"}, &answers));
    dispatcher.runUntilIdle();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].success);
}

TEST_F(PeerIDQueryTest, SixGoAtOnceSixtyOneWaitAndTheNextIsDroppedWithItsWaitingCallersAnswered) {
    std::vector<Answer> answers;
    for (int i = 0; i < 6 + 61; ++i)
        ASSERT_TRUE(start({"tel:+1555" + std::to_string(1000 + i)}));
    dispatcher.runUntilIdle();
    EXPECT_EQ(channel->messageCount(), 6u);
    EXPECT_EQ(manager.inFlightQueryCount(), 6u);
    EXPECT_EQ(manager.waitingQueryCount(), 61u);

    // Dropped: its caller hears at once, with code 2 for its URI, and a later caller is not left
    // waiting behind it.
    std::vector<Answer> dropped;
    ASSERT_TRUE(start({"tel:+15559999"}, &dropped));
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_FALSE(dropped[0].success);
    EXPECT_EQ(dropped[0].results, (SVXPeerIDManager::QueryResults{{"tel:+15559999", false}}));
    ASSERT_TRUE(dropped[0].errors);
    EXPECT_EQ(dropped[0].errors->at("tel:+15559999").domain(), SVXPeerIDManagerErrorDomain);
    EXPECT_EQ(dropped[0].errors->at("tel:+15559999").code(), 2);
    EXPECT_EQ(manager.waitingQueryCount(), 61u);

    // One ends: the oldest waiting one takes its place.
    ASSERT_TRUE(answer(0, reply({"tel:+15551000"})));
    EXPECT_EQ(channel->messageCount(), 7u);
    EXPECT_THAT(urisOf(6), ElementsAre("tel:+15551006"));
    EXPECT_EQ(manager.waitingQueryCount(), 60u);

    // The dropped set was cleared: once there is room, a start for it queries.
    std::vector<Answer> later;
    ASSERT_TRUE(start({"tel:+15559999"}, &later));
    EXPECT_EQ(manager.waitingQueryCount(), 61u);
}

TEST_F(PeerIDQueryTest, StartsThatCannotGoAreAnsweredAtOnceWithCodeTwo) {
    struct Case {
        const char* name;
        std::optional<Value::Data> identity;
        std::string fromURI;
        std::string service;
    } cases[] = {
        {"no from-URI", kIdentity, "", kService},
        {"no from-identity", std::nullopt, kFrom, kService},
        {"empty from-identity", Value::Data{}, kFrom, kService},
        {"no service", kIdentity, kFrom, ""},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        std::vector<Answer> answers;
        ASSERT_TRUE(manager.startQueryForURIs({"tel:+15550100", "tel:+15550101"}, each.identity, each.fromURI,
                                              each.service, false, false, recorder(answers)));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].success);
        EXPECT_EQ(answers[0].results,
                  (SVXPeerIDManager::QueryResults{{"tel:+15550100", false}, {"tel:+15550101", false}}));
        ASSERT_TRUE(answers[0].errors);
        EXPECT_EQ(answers[0].errors->at("tel:+15550101").code(), 2);
        // Its registration went with it: the next start for the set is answered too.
        std::vector<Answer> again;
        ASSERT_TRUE(manager.startQueryForURIs({"tel:+15550100", "tel:+15550101"}, each.identity, each.fromURI,
                                              each.service, false, false, recorder(again)));
        EXPECT_EQ(again.size(), 1u);
    }
    EXPECT_EQ(channel->messageCount(), 0u);
}

TEST_F(PeerIDQueryTest, AStartForTheSameSetFromInsideACallbackRunsInsteadOfBeingLost) {
    std::vector<Answer> inner;
    bool restarted = false;
    ASSERT_TRUE(manager.startQueryForURIs(
        {"tel:+15550100"}, kIdentity, kFrom, kService, false, true,
        [&](const std::string&, const SVXPeerIDManager::QueryResults&, const std::string&, bool,
            const std::optional<SVXPeerIDManager::QueryErrors>&,
            bool) { restarted = start({"tel:+15550100"}, &inner, false, /*forRefresh=*/true); }));
    dispatcher.runUntilIdle();
    ASSERT_TRUE(answer(0, reply({"tel:+15550100"})));
    EXPECT_TRUE(restarted);
    ASSERT_EQ(channel->messageCount(), 2u);
    ASSERT_TRUE(answer(1, reply({"tel:+15550100"})));
    EXPECT_EQ(inner.size(), 1u);
}

// The request names a sub-service only for a known service that is neither primary nor of ad-hoc
// type 5, or for one the registry does not know; the text-messaging service waits 20 seconds.
TEST_F(PeerIDQueryTest, TheRequestNamesItsSubServiceAndTimeOutByTheServiceDefinition) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> adHocType;  // none: no such service
        const char* service;
        bool subService;
        double timeout;
    } cases[] = {
        {"unknown", std::nullopt, kService, true, 60},
        {"primary", 0, kService, false, 60},
        {"ad-hoc type 2", 2, kService, true, 60},
        {"ad-hoc type 5", 5, kService, false, 60},
        {"text messaging", 0, "COM.orvale.Tesmor", false, 20},
    };
    int uri = 0;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        service = nullptr;
        if (each.adHocType) {
            Value::Dict definition{{SVXServicePropertyIdentifier, Value(each.service)},
                                   {SVXServicePropertyPushTopic, Value(each.service)}};
            definition[SVXServicePropertyAdHocServiceType] = Value(*each.adHocType);
            service = SVXDService::create(definition);
            ASSERT_TRUE(service);
        }
        const std::size_t index = channel->messageCount();
        ASSERT_TRUE(manager.startQueryForURIs({"tel:+155506" + std::to_string(10 + uri++)}, kIdentity, kFrom,
                                              each.service, false, false, nullptr));
        dispatcher.runUntilIdle();
        ASSERT_EQ(channel->messageCount(), index + 1);
        EXPECT_EQ(sent(index)->subService(),
                  each.subService ? std::optional<std::string>(each.service) : std::nullopt);
        EXPECT_EQ(sent(index)->service(), std::nullopt);
        EXPECT_EQ(sent(index)->timeout(), each.timeout);
    }
}

// Online a failed query waits 5 + n seconds before retry n and gives up after 15 retries; offline
// 20 + 13.3 n seconds (at most 120) and 6 retries.
TEST_F(PeerIDQueryTest, RetriesWaitLongerEachTimeAndStopAfterTheirLimit) {
    struct Case {
        const char* name;
        Error error;
        int maxRetries;
        double (*interval)(int n);
        bool offline;
    } cases[] = {
        {"online", timedOutError(), 15, [](int n) { return 5.0 + n; }, false},
        {"offline", offlineError(), 6, [](int n) { return std::min(120.0, 20.0 * (n / 15.0 * 10.0 + 1.0)); },
         true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::size_t first = channel->messageCount();
        std::vector<Answer> answers;
        ASSERT_TRUE(start({std::string("tel:+1555010") + (each.offline ? "1" : "0")}, &answers));
        dispatcher.runUntilIdle();
        bool forceCellular = false;
        for (int n = 1; n <= each.maxRetries; ++n) {
            ASSERT_TRUE(answer(first + n - 1, std::nullopt, each.error));
            ASSERT_EQ(channel->messageCount(), first + n);
            dispatcher.advance(each.interval(n) - 0.01);
            ASSERT_EQ(channel->messageCount(), first + n) << "retry " << n << " came early";
            dispatcher.advance(0.02);
            ASSERT_EQ(channel->messageCount(), first + n + 1) << "retry " << n << " did not come";
            // Each retry tries the other radio.
            forceCellular = !forceCellular;
            EXPECT_EQ(sent(first)->forceCellular(), forceCellular);
        }
        ASSERT_TRUE(answer(first + each.maxRetries, std::nullopt, each.error));
        dispatcher.advance(600);
        EXPECT_EQ(channel->messageCount(), first + each.maxRetries + 1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].success);
        EXPECT_EQ(answers[0].entirelyOffline, each.offline);
        ASSERT_TRUE(answers[0].errors);
        EXPECT_EQ(answers[0].errors->begin()->second.code(), each.error.code());
    }
}

TEST_F(PeerIDQueryTest, ABadSignatureIsRetriedOnceWithTheNewCertificate) {
    const Value::Data renewed{0xD1, 0xD2};
    currentCertificate = renewed;
    std::vector<Answer> answers;
    ASSERT_TRUE(start({"tel:+15550100"}, &answers));
    dispatcher.runUntilIdle();
    ASSERT_TRUE(answer(0, Value::Dict{{"status", Value(5032)}}));
    dispatcher.advance(4.9);
    EXPECT_EQ(channel->messageCount(), 1u);
    dispatcher.advance(0.2);
    ASSERT_EQ(channel->messageCount(), 2u);
    EXPECT_EQ(sent(1)->IDCertificate(), renewed);

    // Again refused, with yet another certificate: one recovery per query by default.
    currentCertificate = Value::Data{0xE1};
    ASSERT_TRUE(answer(1, Value::Dict{{"status", Value(5032)}}));
    dispatcher.advance(60);
    EXPECT_EQ(channel->messageCount(), 2u);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].success);

    // The bag may turn the recovery off, and an unchanged certificate is not retried.
    for (bool disabled : {true, false}) {
        SCOPED_TRACE(disabled);
        bag->setObject("id-query-bad-signature-retry-enabled", Value(!disabled));
        currentCertificate = disabled ? Value::Data{0xF1} : kIdentity;
        const std::size_t before = channel->messageCount();
        ASSERT_TRUE(start({"tel:+1555020" + std::to_string(disabled)}));
        dispatcher.runUntilIdle();
        ASSERT_TRUE(answer(before, Value::Dict{{"status", Value(5032)}}));
        dispatcher.advance(60);
        EXPECT_EQ(channel->messageCount(), before + 1);
    }
}

TEST_F(PeerIDQueryTest, ATimeOffResultEndsTheQueryAtOnceWithCodeThree) {
    for (std::int64_t status : {5086, 5087}) {
        SCOPED_TRACE(status);
        const std::size_t before = channel->messageCount();
        std::vector<Answer> answers;
        ASSERT_TRUE(start({"tel:+1555030" + std::to_string(status % 10)}, &answers));
        dispatcher.runUntilIdle();
        // Even a transient error with the code is not retried.
        ASSERT_TRUE(
            answer(before, reply({"tel:+1555030" + std::to_string(status % 10)}, status), timedOutError()));
        dispatcher.advance(600);
        EXPECT_EQ(channel->messageCount(), before + 1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers[0].success);
        ASSERT_TRUE(answers[0].errors);
        EXPECT_EQ(answers[0].errors->begin()->second.domain(), SVXPeerIDManagerErrorDomain);
        EXPECT_EQ(answers[0].errors->begin()->second.code(), 3);
    }
}

TEST_F(PeerIDQueryTest, APartialReplyFailsTheURIsWithoutIdentities) {
    std::vector<Answer> answers;
    ASSERT_TRUE(start({"tel:+15550100", "tel:+15550101"}, &answers));
    dispatcher.runUntilIdle();
    ASSERT_TRUE(answer(0, reply({"tel:+15550100"})));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].success);
    EXPECT_EQ(answers[0].results,
              (SVXPeerIDManager::QueryResults{{"tel:+15550100", true}, {"tel:+15550101", false}}));
    ASSERT_TRUE(answers[0].errors);
    EXPECT_EQ(answers[0].errors->size(), 1u);
    EXPECT_EQ(answers[0].errors->at("tel:+15550101").code(), 3);
}

TEST_F(PeerIDQueryTest, InDebilitatedModeSendsStopEarlyAndOtherQueriesWaitTheReceiverInterval) {
    ASSERT_TRUE(preferences->setValue("DebiliatedMode", Value(true), "com.orvale.svx"));
    struct Case {
        const char* name;
        std::optional<std::int64_t> maxSenderRetries;
        std::optional<std::int64_t> receiverInterval;
        bool forSending;
        int expectedRetries;
        double expectedInterval;
    } cases[] = {
        {"send, no bag value: no retry", std::nullopt, std::nullopt, true, 0, 0},
        {"send, two retries", 2, std::nullopt, true, 2, 6.0},
        {"send, clamped to 15", 40, std::nullopt, true, 15, 0},
        {"receive, default interval", std::nullopt, std::nullopt, false, 3, 300},
        {"receive, bag interval", std::nullopt, 45, false, 3, 45},
    };
    int uri = 0;
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        bag->removeObject("vc-disaster-sender-max-retries");
        bag->removeObject("vc-disaster-receiver-retry-interval");
        if (each.maxSenderRetries)
            bag->setObject("vc-disaster-sender-max-retries", Value(*each.maxSenderRetries));
        if (each.receiverInterval)
            bag->setObject("vc-disaster-receiver-retry-interval", Value(*each.receiverInterval));
        std::vector<Answer> answers;
        const std::size_t first = channel->messageCount();
        ASSERT_TRUE(start({"tel:+155504" + std::to_string(10 + uri++)}, &answers, each.forSending));
        dispatcher.runUntilIdle();
        int retries = 0;
        while (answers.empty() && retries <= 20) {
            const std::size_t last = channel->messageCount() - 1;
            ASSERT_TRUE(answer(last, std::nullopt, timedOutError()));
            if (!answers.empty())
                break;
            if (each.expectedInterval > 0 && retries < 3) {
                dispatcher.advance(each.expectedInterval - 0.01);
                EXPECT_EQ(channel->messageCount(), last + 1);
            }
            dispatcher.advance(each.forSending ? 30 : 1800);
            ASSERT_EQ(channel->messageCount(), last + 2);
            ++retries;
            if (!each.forSending && retries == each.expectedRetries) {
                // Receiving queries go on at that pace; enough seen.
                break;
            }
        }
        if (each.forSending) {
            EXPECT_EQ(retries, each.expectedRetries);
            EXPECT_EQ(channel->messageCount(), first + each.expectedRetries + 1);
        }
    }
}

TEST_F(PeerIDQueryTest, ServerUnreachableFailuresReloadTheBagOnTheFourthAndNinth) {
    std::vector<Answer> answers;
    ASSERT_TRUE(start({"tel:+15550100"}, &answers));
    dispatcher.runUntilIdle();
    const Error unreachable(platform::kVroURLErrorDomain, platform::kVroURLErrorCannotConnectToHost);
    std::vector<int> reloadsAfter;
    for (int attempt = 1; attempt <= 10; ++attempt) {
        ASSERT_TRUE(answer(attempt - 1, std::nullopt, unreachable));
        reloadsAfter.push_back(bagReloads);
        dispatcher.advance(60);
    }
    EXPECT_EQ(reloadsAfter, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1, 2, 2}));
}

TEST_F(PeerIDQueryTest, PreferencesOverrideTheResultCodeOrForceARetry) {
    // The override gives the callers a delivery error of that code, with the from-identity.
    ASSERT_TRUE(preferences->setValue("overrideQueryResponseCode", Value(true), "com.orvale.registration"));
    ASSERT_TRUE(preferences->setValue("queryCodeOverride", Value(6005), "com.orvale.registration"));
    std::vector<Answer> answers;
    ASSERT_TRUE(start({"tel:+15550100"}, &answers));
    dispatcher.runUntilIdle();
    ASSERT_TRUE(answer(0, reply({"tel:+15550100"})));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].success);
    ASSERT_TRUE(answers[0].errors);
    const Error& error = answers[0].errors->at("tel:+15550100");
    EXPECT_EQ(error.domain(), platform::kVroErrorDomain);
    EXPECT_EQ(error.code(), 6005);
    EXPECT_EQ(error.userInfo().at(SVXPeerIDManagerFromIdentityUserInfoKey), Value(kIdentity));
    ASSERT_TRUE(preferences->setValue("overrideQueryResponseCode", Value(false), "com.orvale.registration"));

    // A forced retry turns one good reply into a time-out, once.
    ASSERT_TRUE(preferences->setValue("forceRetry", Value(true), "com.orvale.quillo"));
    std::vector<Answer> forced;
    ASSERT_TRUE(start({"tel:+15550101"}, &forced));
    dispatcher.runUntilIdle();
    ASSERT_TRUE(answer(1, reply({"tel:+15550101"})));
    EXPECT_THAT(forced, IsEmpty());
    EXPECT_EQ(preferences->copyValue("forceRetry", "com.orvale.quillo"), Value(false));
    dispatcher.advance(6);
    ASSERT_EQ(channel->messageCount(), 3u);
    ASSERT_TRUE(answer(2, reply({"tel:+15550101"})));
    ASSERT_EQ(forced.size(), 1u);
    EXPECT_TRUE(forced[0].success);
}

// A reply without "results" leaves what the request read before: each attempt must read only its
// own reply.
TEST_F(PeerIDQueryTest, ARetryDoesNotReadTheIdentitiesOfAnEarlierReply) {
    std::vector<Answer> answers;
    ASSERT_TRUE(start({"tel:+15550100"}, &answers));
    dispatcher.runUntilIdle();
    ASSERT_TRUE(answer(0, reply({"tel:+15550100"}), timedOutError()));
    dispatcher.advance(6);
    ASSERT_EQ(channel->messageCount(), 2u);
    ASSERT_TRUE(answer(1, Value::Dict{{"status", Value(0)}}));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].success);
    EXPECT_EQ(answers[0].results, (SVXPeerIDManager::QueryResults{{"tel:+15550100", false}}));
}

// A manager that goes while its queries run lets go of what they hold, and their late answers
// reach nobody.
TEST_F(PeerIDQueryTest, AManagerThatGoesMidQueryReleasesWhatItsQueriesHold) {
    FakeNetwork ownNetwork;
    auto ownChannel = std::make_shared<platform::RecordingMessageDelivery>();
    std::vector<Answer> answers;
    {
        SVXPeerIDManager gone(SVXPeerIDManager::Collaborators{
            .preferences = [this]() -> platform::Preferences& { return *preferences; },
            .videoCallBag = bag,
        });
        gone.setQueryCollaborators(SVXPeerIDManager::QueryCollaborators{
            .makeQueryMessage = &SVXMakeIDQueryMessage,
            .responseIdentities = &SVXIDQueryMessageResponseIdentities,
            .makeQueryChannel = [ownChannel] { return ownChannel; },
            .network = &ownNetwork,
        });
        ASSERT_TRUE(gone.startQueryForURIs({"tel:+15550100"}, kIdentity, kFrom, kService, false, false,
                                           recorder(answers)));
        dispatcher.runUntilIdle();
        ASSERT_EQ(ownChannel->messageCount(), 1u);
        EXPECT_EQ(ownNetwork.fastDormancyDisableTokens().size(), 1u);
    }
    EXPECT_THAT(ownNetwork.fastDormancyDisableTokens(), IsEmpty());
    EXPECT_THAT(platform::PowerAssertion::heldAssertionNames(), IsEmpty());
    // The channel was invalidated with the manager: the late answer is refused.
    EXPECT_FALSE(ownChannel->complete(0, reply({"tel:+15550100"})));
    dispatcher.runUntilIdle();
    EXPECT_THAT(answers, IsEmpty());
}

TEST_F(PeerIDQueryTest, APoorWiFiLinkAsksForCellularAndNoSessionTokenReachesTheLog) {
    network.linkQuality = platform::kYrxLinkQualityBad;
    platform::CapturedLog log;
    ASSERT_TRUE(start({"tel:+15550100"}));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(sent(0)->forceCellular());
    ASSERT_TRUE(answer(0, reply({"tel:+15550100"})));
    EXPECT_TRUE(log.contains(" ** WiFi link quality is not good, requesting cellular preferred"));
    EXPECT_TRUE(log.contains("    Found identity for: 1/1"));
    // The session token of the reply is <5e01>.
    EXPECT_FALSE(log.contains("5e01"));
    EXPECT_FALSE(log.contains("5E01"));
}

// A peer's push token is a secret of its device: the found-identity lines show its size only.
TEST_F(PeerIDQueryTest, AFoundPeersPushTokenStaysOutOfTheLog) {
    platform::CapturedLog log;
    ASSERT_TRUE(start({"tel:+15550100"}));
    dispatcher.runUntilIdle();
    const Value::Data token(32, 0xAB);
    Value::Dict found = testing_support::queryReply({});
    found["results"] = Value(Value::Dict{
        {"tel:+15550100",
         Value(Value::Dict{{"identities", Value(Value::Array{testing_support::queryIdentity(token)})}})}});
    ASSERT_TRUE(answer(0, found));
    EXPECT_TRUE(log.contains("   device pushToken: <32 bytes>"));
    EXPECT_TRUE(log.contains("   No known public key found for token: <32 bytes>"));
    EXPECT_FALSE(log.contains("abababab"));
    EXPECT_FALSE(log.contains("ABABABAB"));
}

}  // namespace
}  // namespace svx
