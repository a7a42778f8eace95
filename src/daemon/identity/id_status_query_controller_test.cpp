#include "daemon/identity/id_status_query_controller.h"

#include "daemon/identity/bag_utilities.h"
#include "daemon/identity/peer_id_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/remote_credential.h"
#include "platform/scoped_test_root.h"
#include "platform/server_bag.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Dict = platform::Value::Dict;
using Controller = SVXIDStatusQueryController;

// The peer ID manager's query side as the controller sees it: the test sees each start and answers
// it, and can play the callback the manager makes after every query.
struct ScriptedQueries {
    struct Start {
        std::vector<std::string> uris;
        platform::Value::Data fromIdentity;
        std::string fromURI;
        std::string service;
        bool forSending = false;
        bool forRefresh = false;
        Controller::QueryCompletion completion;
    };
    std::vector<Start> starts;
    std::map<std::string, Controller::QueryCompletion> completionBlocks;
};

class IDStatusFixture : public ::testing::Test {
  protected:
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    std::shared_ptr<platform::InMemoryServerBag> bag = std::make_shared<platform::InMemoryServerBag>();
    std::shared_ptr<platform::FakeRemoteCredential> credential =
        std::make_shared<platform::FakeRemoteCredential>();
    platform::NotificationCenter center;
    platform::SystemMonitor monitor;
    // The peer cache itself: its caching times and its forgotten tokens.
    SVXPeerIDManager peerCache{SVXPeerIDManager::Collaborators{
        .preferences = []() -> platform::Preferences& { return platform::Preferences::shared(); },
        .messagingBag = bag,
        .videoCallBag = std::make_shared<platform::InMemoryServerBag>(),
        .pushToken = [] { return std::optional<platform::Value::Data>(); },
        .postRegistrationAlert = [](bool, std::string_view, std::string_view, std::int64_t) {},
        .notificationCenter = &center,
        .systemMonitor = &monitor,
    }};
    ScriptedQueries peers;
    std::vector<std::string> requestsNoted;
    std::unique_ptr<Controller> controller = std::make_unique<Controller>(collaborators());

    const std::string from = "mailto:me@example.com";
    const platform::Value::Data identity{1, 2, 3};

    Controller::Collaborators collaborators() {
        Controller::Collaborators c;
        c.startQueryForURIs = [this](const std::vector<std::string>& uris,
                                     const platform::Value::Data& fromIdentity, const std::string& fromURI,
                                     const std::string& service, bool forSending, bool forRefresh,
                                     Controller::QueryCompletion completion) {
            if (uris.empty())
                return false;
            peers.starts.push_back(
                {uris, fromIdentity, fromURI, service, forSending, forRefresh, std::move(completion)});
            return true;
        };
        c.addQueryCompletionBlock = [this](Controller::QueryCompletion block, const std::string& token) {
            peers.completionBlocks[token] = std::move(block);
        };
        c.removeQueryCompletionBlock = [this](const std::string& token) {
            peers.completionBlocks.erase(token);
        };
        c.addPurgeClientDataBlock = [this](Controller::PurgeClientDataBlock block, const std::string& token) {
            peerCache.addPurgeClientDataBlock(std::move(block), token);
        };
        c.removePurgeClientDataBlock = [this](const std::string& token) {
            peerCache.removePurgeClientDataBlockForToken(token);
        };
        c.timeToCacheResultsForIDStatus = [this](SVXIDStatus status, const std::string& service) {
            return SVXBagUtilities::timeToCacheResultsForIDStatus(status, service, bag.get());
        };
        c.timeToCacheURI = [this](const std::string& uri, const std::string& fromURI,
                                  const std::string& service, SVXIDStatus status) {
            return peerCache.timeToCacheURI(uri, fromURI, service, status);
        };
        c.noteQueryRequestForService = [this](const std::string& service, const std::string& requestor) {
            requestsNoted.push_back(service + "/" + requestor);
        };
        c.serverBag = bag;
        c.makeRemoteCredential = [this] { return credential; };
        return c;
    }

    // The process ends and starts again: nothing but the preferences survives.
    void restart() {
        controller.reset();
        controller = std::make_unique<Controller>(collaborators());
    }

    struct Answer {
        platform::Value statuses;
        std::string fromURI;
        std::string service;
        bool success = false;
        std::optional<platform::Error> error;
    };
    // Each request's answers, in order.
    std::vector<std::vector<Answer>> answers;

    // Makes a request and returns the index of its answers.
    std::size_t request(const std::vector<std::string>& ids, bool withIdentity = true, bool allowQuery = true,
                        const std::string& service = "svc") {
        answers.emplace_back();
        const std::size_t index = answers.size() - 1;
        controller->requestIDStatusForIDs(
            ids, withIdentity ? identity : platform::Value::Data{}, from, service, true, allowQuery,
            [this, index](const platform::Value& statuses, const std::string& fromURI,
                          const std::string& service, bool success,
                          const std::optional<platform::Error>& error) {
                answers[index].push_back({statuses, fromURI, service, success, error});
            });
        dispatcher.runUntilIdle();
        return index;
    }

    // The last start answers: `valid` URIs true, the others false, with the given errors.
    void answerLastStart(const Controller::QueryResults& results,
                         const std::optional<Controller::QueryErrors>& errors = std::nullopt,
                         bool success = true) {
        ASSERT_FALSE(peers.starts.empty());
        const auto start = peers.starts.back();
        start.completion(start.fromURI, results, start.service, success, errors, false);
        dispatcher.runUntilIdle();
    }

    static platform::Value statuses(const std::string& service, Dict uris) {
        return platform::Value(Dict{{service, platform::Value(std::move(uris))}});
    }

    SVXIDStatus status(const std::string& id, const std::string& service = "svc") {
        return controller->cachedIDStatusForID(id, from, service);
    }

    Dict storedDomain() {
        auto& preferences = platform::Preferences::shared();
        (void)preferences.synchronize(kSVXIDStatusCacheDomain);
        return preferences.copyDomain(kSVXIDStatusCacheDomain).value();
    }
};

// --- listeners ---

class SVXIDStatusQueryControllerTest : public IDStatusFixture {
  protected:
    std::vector<std::string> calls;  // "<block>:<fromURI>:<service>"

    void add(const std::string& identifier) {
        controller->addCompletionBlock(
            [this, identifier](const platform::Value&, const std::string& fromURI, const std::string& service,
                               bool, const std::optional<platform::Error>&) {
                calls.push_back(identifier + ":" + fromURI + ":" + service);
            },
            identifier);
    }

    void send(const std::string& fromURI = "mailto:a@example.com", const std::string& service = "svc") {
        controller->sendIDStatusChanges(platform::Value(Dict{{"tel:+15550100", 1}}), fromURI, service, true,
                                        std::nullopt);
    }
};

TEST_F(SVXIDStatusQueryControllerTest, RegisteredBlocksReceiveChangesUntilRemoved) {
    platform::Value received;
    std::optional<platform::Error> receivedError;
    bool receivedSuccess = false;
    controller->addCompletionBlock(
        [&](const platform::Value& updates, const std::string&, const std::string&, bool success,
            const std::optional<platform::Error>& error) {
            received = updates;
            receivedSuccess = success;
            receivedError = error;
        },
        "detail");
    add("a");
    add("b");
    // A second block under an identifier replaces the first.
    controller->addCompletionBlock(
        [this](const platform::Value&, const std::string& fromURI, const std::string& service, bool,
               const std::optional<platform::Error>&) { calls.push_back("b2:" + fromURI + ":" + service); },
        "b");

    const platform::Error error("SVXTestErrorDomain", 7);
    controller->sendIDStatusChanges(platform::Value(Dict{{"tel:+15550100", 2}}), "tel:+15550199", "svc",
                                    false, error);
    EXPECT_THAT(calls, ElementsAre("a:tel:+15550199:svc", "b2:tel:+15550199:svc"));
    EXPECT_EQ(received, platform::Value(Dict{{"tel:+15550100", 2}}));
    EXPECT_FALSE(receivedSuccess);
    EXPECT_EQ(receivedError, error);

    calls.clear();
    controller->removeCompletionBlockForUniqueIdentifier("a");
    controller->removeCompletionBlockForUniqueIdentifier("never-added");
    send();
    EXPECT_THAT(calls, ElementsAre("b2:mailto:a@example.com:svc"));
}

TEST_F(SVXIDStatusQueryControllerTest, NothingIsStoredWithoutBlockOrIdentifier) {
    add("");
    controller->addCompletionBlock(nullptr, "empty-block");  // must not be called later
    send();
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_TRUE(log.contains("Empty uniqueID  for adding completion block"));
    EXPECT_TRUE(log.contains("Empty completion block for uniqueID empty-block"));

    controller->removeCompletionBlockForUniqueIdentifier("");
    EXPECT_TRUE(log.contains("Empty uniqueID  for removing completion block"));
}

TEST_F(SVXIDStatusQueryControllerTest, ChangesWithoutServiceOrURIAreNotSent) {
    add("a");
    send("", "svc");
    send("mailto:a@example.com", "");
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_EQ(log.count("Empty service or URI to send ID status changes"), 2u);
}

TEST_F(SVXIDStatusQueryControllerTest, ABlockMayRemoveItselfOrAnotherWhileBeingCalled) {
    int called = 0;
    controller->addCompletionBlock(
        [&](const platform::Value&, const std::string&, const std::string&, bool,
            const std::optional<platform::Error>&) {
            ++called;
            controller->removeCompletionBlockForUniqueIdentifier("once");
            controller->removeCompletionBlockForUniqueIdentifier("z-removed");
        },
        "once");
    add("z-removed");
    send();
    send();
    EXPECT_EQ(called, 1);
    EXPECT_THAT(calls, IsEmpty());
}

// --- the cache ---

class SVXIDStatusCacheTest : public IDStatusFixture {};

TEST_F(SVXIDStatusCacheTest, IDsAreTurnedIntoURIsAndCheckedBeforeUse) {
    struct Case {
        const char* id;
        std::optional<std::string> uri;
        const char* logged;
    };
    const Case cases[] = {
        {"tel:+15550100", "tel:+15550100", nullptr},
        {"+15550100", "tel:+15550100", nullptr},
        {"friend@example.com", "mailto:friend@example.com", nullptr},
        {"MAILTO:friend@example.com", "mailto:friend@example.com", nullptr},
        {"vqd:D:123456", "vqd:D:123456", nullptr},
        {"tel:15550100", std::nullopt, "  => Invalid URI, phone number, with no '+' character: tel:15550100"},
        {"1555+0100", std::nullopt, "  => Invalid URI, phone number, with no '+' character: tel:1555+0100"},
        {"friend@example", std::nullopt,
         "  => Invalid URI, email, with no '@' and '.' characters: mailto:friend@example"},
        {"+1555", std::nullopt, "  => Invalid URI, below our minimum length: tel:+1555"},
        {"a@b.c", std::nullopt, "  => Invalid URI, below our minimum length: mailto:a@b.c"},
        {"", std::nullopt, "  => Invalid URI, empty: "},
        {"just-a-name", std::nullopt, "  => Invalid URI type: -1  URI: just-a-name"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Controller::validURIForID(c.id), c.uri) << c.id;
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.id;
        }
    }

    // An ID that fails the test reads as invalid and is never queried.
    const auto asked = request({"tel:15550100", "+1555", "friend@example"});
    EXPECT_THAT(peers.starts, IsEmpty());
    ASSERT_EQ(answers[asked].size(), 1u);
    EXPECT_EQ(answers[asked][0].statuses,
              statuses("svc", {{"tel:15550100", 2}, {"tel:+1555", 2}, {"mailto:friend@example", 2}}));
}

TEST_F(SVXIDStatusCacheTest, StatusesSetByAProcessAreReadBackPerService) {
    controller->setCachedIDStatus(1, "+15550100", from, "svc");
    controller->setCachedIDStatus(2, "tel:+15550101", from, "svc");
    controller->setCachedIDStatus(1, "tel:+15550102", from, "other");
    // Unknown keeps what is known; other values are no status.
    controller->setCachedIDStatus(0, "tel:+15550100", from, "svc");
    controller->setCachedIDStatus(7, "tel:+15550103", from, "svc");
    // Nothing for bogus IDs, a missing sender or service, or "invalid" for ourselves.
    controller->setCachedIDStatus(1, "bogus", from, "svc");
    controller->setCachedIDStatus(1, "tel:+15550104", "", "svc");
    controller->setCachedIDStatus(1, "tel:+15550105", from, "");
    controller->setCachedIDStatus(2, "MAILTO:me@example.com", from, "svc");
    EXPECT_TRUE(log.contains("Trying to cache Invalid for ourselves, ignoring..."));
    EXPECT_TRUE(log.contains(" => Bogus ID for: bogus   ignoring this"));

    EXPECT_EQ(controller->currentCacheForService("svc"),
              (Dict{{"svc", platform::Value(Dict{{"tel:+15550100", 1}, {"tel:+15550101", 2}})}}));
    EXPECT_EQ(controller->currentCacheForService("empty"), (Dict{{"empty", platform::Value(Dict{})}}));
    EXPECT_EQ(controller->currentCacheForService(""), std::nullopt);
    EXPECT_EQ(controller->currentCache(),
              (Dict{{"svc", platform::Value(Dict{{"tel:+15550100", 1}, {"tel:+15550101", 2}})},
                    {"other", platform::Value(Dict{{"tel:+15550102", 1}})}}));

    EXPECT_EQ(controller->cachedIDStatusForID("+15550100", "tel:+15550199", "svc"), 1u);  // any sender
    EXPECT_EQ(status("tel:+15550102"), 0u);
    EXPECT_EQ(controller->cachedIDStatusForID("tel:+15550100", "", "svc"), 0u);
    EXPECT_EQ(status("tel:15550100"), 2u);

    controller->clearCache();
    EXPECT_EQ(status("tel:+15550100"), 0u);
    EXPECT_EQ(controller->currentCacheForService("svc"), (Dict{{"svc", platform::Value(Dict{})}}));
}

// --- requests ---

TEST_F(SVXIDStatusCacheTest, AValidURIIsAnsweredAtOnceEvenWhenOthersAreDue) {
    controller->setCachedIDStatus(1, "tel:+15550100", from, "svc");
    const auto asked = request({"+15550100", "tel:+15550101", "bogus", ""});
    EXPECT_THAT(peers.starts, IsEmpty());
    ASSERT_EQ(answers[asked].size(), 1u);
    const Answer& answer = answers[asked][0];
    EXPECT_EQ(answer.statuses, statuses("svc", {{"tel:+15550100", 1}, {"tel:+15550101", 0}, {"bogus", 2}}));
    EXPECT_EQ(answer.fromURI, from);
    EXPECT_EQ(answer.service, "svc");
    EXPECT_TRUE(answer.success);
    EXPECT_FALSE(answer.error);
    EXPECT_THAT(requestsNoted, ElementsAre("svc/unknown"));

    // The messaging service asks for what is due all the same.
    controller->setCachedIDStatus(1, "tel:+15550100", from, "com.orvale.tesmor");
    const auto messaging = request({"+15550100", "tel:+15550101"}, true, true, "com.orvale.tesmor");
    ASSERT_EQ(peers.starts.size(), 1u);
    EXPECT_THAT(peers.starts[0].uris, ElementsAre("tel:+15550101"));
    EXPECT_EQ(peers.starts[0].fromIdentity, identity);
    EXPECT_EQ(peers.starts[0].fromURI, from);
    EXPECT_TRUE(peers.starts[0].forSending);
    EXPECT_FALSE(peers.starts[0].forRefresh);
    EXPECT_THAT(answers[messaging], IsEmpty());  // until the query ends
}

TEST_F(SVXIDStatusCacheTest, AQueryAnswersWithEveryURIOfTheRequestAndReachesTheListeners) {
    std::vector<platform::Value> heard;
    controller->addCompletionBlock(
        [&](const platform::Value& updates, const std::string&, const std::string&, bool,
            const std::optional<platform::Error>&) { heard.push_back(updates); },
        "SVXDaemon");
    controller->setCachedIDStatus(2, "tel:+15550109", from, "svc");  // fresh: not asked again
    const auto asked = request({"tel:+15550100", "friend@example.com", "tel:+15550101", "tel:+15550102",
                                "tel:+15550109", "mailto:me@example.com"});
    ASSERT_EQ(peers.starts.size(), 1u);
    EXPECT_THAT(peers.starts[0].uris, ElementsAre("tel:+15550100", "mailto:friend@example.com",
                                                  "tel:+15550101", "tel:+15550102", "mailto:me@example.com"));
    const platform::Error noIdentity("svxpeeridmanagererrordomain", 3);
    const platform::Error offline("VroErrorDomain", -1009);
    answerLastStart({{"tel:+15550100", true},
                     {"mailto:friend@example.com", false},
                     {"tel:+15550101", false},
                     {"tel:+15550102", false},
                     {"mailto:me@example.com", false}},
                    Controller::QueryErrors{{"tel:+15550101", noIdentity}, {"tel:+15550102", offline}},
                    false);
    ASSERT_EQ(answers[asked].size(), 1u);
    const Answer& answer = answers[asked][0];
    // An identity error is invalid, any other error unknown; invalid is never kept for ourselves.
    const auto expected = statuses("svc", {{"tel:+15550100", 1},
                                           {"mailto:friend@example.com", 2},
                                           {"tel:+15550101", 2},
                                           {"tel:+15550102", 0},
                                           {"tel:+15550109", 2},
                                           {"mailto:me@example.com", 0}});
    EXPECT_EQ(answer.statuses, expected);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.error, noIdentity);  // the first met, in URI order
    EXPECT_THAT(heard, ElementsAre(expected));
    EXPECT_TRUE(log.contains("Trying to cache Invalid for ourselves, ignoring..."));

    // The manager's own callback after every query, whoever started it: the listeners hear the
    // query's statuses, and the cache keeps them.
    ASSERT_EQ(peers.completionBlocks.count(kSVXIDStatusQueryControllerToken), 1u);
    heard.clear();
    peers.completionBlocks[kSVXIDStatusQueryControllerToken]("tel:+15550199", {{"tel:+15550102", true}},
                                                             "svc", true, std::nullopt, false);
    EXPECT_THAT(heard, ElementsAre(statuses("svc", {{"tel:+15550102", 1}})));
    EXPECT_EQ(status("tel:+15550102"), 1u);
    EXPECT_EQ(answers[asked].size(), 1u);  // a request is answered once
}

TEST_F(SVXIDStatusCacheTest, QueriesStopAtTheHourlyBudgetUntilTheHourIsOver) {
    bag->setObject(kSVXIDStatusMaxQueriesPerHourBagKey, platform::Value(3));
    request({"tel:+15550100", "tel:+15550101"});
    ASSERT_EQ(peers.starts.size(), 1u);
    EXPECT_EQ(controller->numQueriesThisHour(), 2);
    // Counted by URIs; a start the engine takes is counted even before it ends.
    request({"tel:+15550102", "tel:+15550103"});
    ASSERT_EQ(peers.starts.size(), 2u);
    EXPECT_EQ(controller->numQueriesThisHour(), 4);

    const auto over = request({"tel:+15550104"});
    EXPECT_EQ(peers.starts.size(), 2u);
    EXPECT_TRUE(log.contains("We're at 4 queries for this hour, can't do more"));
    ASSERT_EQ(answers[over].size(), 1u);
    EXPECT_TRUE(answers[over][0].success);
    EXPECT_FALSE(answers[over][0].error);

    // Exactly an hour is not over an hour; past it the window starts again.
    dispatcher.advance(3600);
    request({"tel:+15550105"});
    EXPECT_EQ(peers.starts.size(), 2u);
    dispatcher.advance(1);
    request({"tel:+15550106"});
    ASSERT_EQ(peers.starts.size(), 3u);
    EXPECT_TRUE(log.contains("Over an hour, resetting query per hour count"));
    EXPECT_EQ(controller->numQueriesThisHour(), 1);

    // A request whose URIs are all fresh hands over an empty list, which starts nothing.
    const auto fresh = request({"tel:+15550106"});
    EXPECT_EQ(peers.starts.size(), 3u);
    EXPECT_EQ(controller->numQueriesThisHour(), 1);
    ASSERT_EQ(answers[fresh].size(), 1u);
    EXPECT_TRUE(log.contains("We didn't query anything, returning cached results"));
}

TEST_F(SVXIDStatusCacheTest, CachingTimesDecideWhenAURIIsDueAgain) {
    // Never looked up: status 0 with a lookup date now, before the query ends, so a second
    // request meanwhile does not ask again.
    request({"tel:+15550100"});
    request({"tel:+15550100"});
    ASSERT_EQ(peers.starts.size(), 1u);
    answerLastStart({{"tel:+15550100", false}});
    ASSERT_EQ(status("tel:+15550100"), 2u);

    // Invalid holds for the negative caching time (120 s by default).
    dispatcher.advance(119);
    request({"tel:+15550100"});
    EXPECT_EQ(peers.starts.size(), 1u);
    dispatcher.advance(1);
    request({"tel:+15550100"});
    ASSERT_EQ(peers.starts.size(), 2u);

    // An unknown result keeps invalid and makes the URI due one unknown caching time (60 s) later.
    answerLastStart({{"tel:+15550100", false}},
                    Controller::QueryErrors{{"tel:+15550100", platform::Error("VroErrorDomain", 1)}});
    EXPECT_EQ(status("tel:+15550100"), 2u);
    dispatcher.advance(59);
    request({"tel:+15550100"});
    EXPECT_EQ(peers.starts.size(), 2u);
    dispatcher.advance(1);
    request({"tel:+15550100"});
    ASSERT_EQ(peers.starts.size(), 3u);

    // A push token the peer cache forgets does the same.
    answerLastStart({{"tel:+15550100", false}});
    peerCache.setPeerTokensForURI("tel:+15550100", from, "svc", {{9}});
    peerCache.forgetPeerTokensForURI("tel:+15550100", from, "svc");
    EXPECT_TRUE(
        log.contains("Purging tokens forURI tel:+15550100 fromURI mailto:me@example.com fromService svc"));
    EXPECT_EQ(status("tel:+15550100"), 2u);
    dispatcher.advance(59);
    request({"tel:+15550100"});
    EXPECT_EQ(peers.starts.size(), 3u);
    dispatcher.advance(1);
    request({"tel:+15550100"});
    ASSERT_EQ(peers.starts.size(), 4u);

    // The bag's times count, per service first.
    bag->setObject("md-peer-lookup-negative-cache-time", platform::Value(500));
    bag->setObject("md-peer-lookup-negative-cache-time-svc", platform::Value(300));
    answerLastStart({{"tel:+15550100", false}});
    dispatcher.advance(299);
    request({"tel:+15550100"});
    EXPECT_EQ(peers.starts.size(), 4u);
    dispatcher.advance(1);
    request({"tel:+15550100"});
    EXPECT_EQ(peers.starts.size(), 5u);

    // With queries not allowed nothing is asked, and a new URI gets no entry.
    request({"tel:+15550177"}, true, false);
    EXPECT_EQ(peers.starts.size(), 5u);
    EXPECT_TRUE(log.contains(" => Not looking up, query not allowed... current status: 0"));
}

TEST_F(SVXIDStatusCacheTest, ProxiedAnswersReachOnlyTheRequestCallback) {
    int heard = 0;
    controller->addCompletionBlock([&](const platform::Value&, const std::string&, const std::string&, bool,
                                       const std::optional<platform::Error>&) { ++heard; },
                                   "SVXDaemon");
    answers.emplace_back();
    controller->requestIDStatusForID(
        "+15550100", {}, from, "svc", false, true,
        [this](const platform::Value& statuses, const std::string& fromURI, const std::string& service,
               bool success, const std::optional<platform::Error>& error) {
            answers[0].push_back({statuses, fromURI, service, success, error});
        });
    dispatcher.runUntilIdle();
    EXPECT_THAT(peers.starts, IsEmpty());
    ASSERT_EQ(credential->idStatusRequests.size(), 1u);
    const auto& asked = credential->idStatusRequests[0];
    EXPECT_THAT(asked.uris, ElementsAre("+15550100"));  // as the client gave it
    EXPECT_EQ(asked.service, "svc");
    EXPECT_FALSE(asked.lightQuery);
    EXPECT_TRUE(asked.allowQuery);
    EXPECT_THAT(answers[0], IsEmpty());
    EXPECT_EQ(controller->numQueriesThisHour(), 0);

    const platform::Error error("SVXTestErrorDomain", 4);
    asked.completion({{"tel:+15550100", 1}}, "tel:+15550177", "other", true, error);
    dispatcher.runUntilIdle();
    ASSERT_EQ(answers[0].size(), 1u);
    // Under the request's own from-URI and service.
    EXPECT_EQ(answers[0][0].statuses, statuses("svc", {{"tel:+15550100", 1}}));
    EXPECT_EQ(answers[0][0].fromURI, from);
    EXPECT_EQ(answers[0][0].service, "svc");
    EXPECT_TRUE(answers[0][0].success);
    EXPECT_EQ(answers[0][0].error, error);
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(status("tel:+15550100"), 1u);
    EXPECT_EQ(controller->currentCacheForService("other"), (Dict{{"other", platform::Value(Dict{})}}));
}

TEST_F(SVXIDStatusCacheTest, WithoutAPairedPhoneToAskAProxiedRequestIsStillAnsweredOnce) {
    credential.reset();
    platform::RemoteCredential::setFactory({});
    // The platform's own credential, as production makes it.
    auto collaboratorsWithPlatformCredential = collaborators();
    collaboratorsWithPlatformCredential.makeRemoteCredential = [] {
        return platform::RemoteCredential::create();
    };
    controller = std::make_unique<Controller>(std::move(collaboratorsWithPlatformCredential));
    const auto asked = request({"tel:+15550100"}, false);
    ASSERT_EQ(answers[asked].size(), 1u);
    EXPECT_FALSE(answers[asked][0].success);
    EXPECT_EQ(answers[asked][0].error, platform::Error(platform::kRemoteCredentialErrorDomain,
                                                       platform::kRemoteCredentialErrorNoAgent));
    EXPECT_EQ(answers[asked][0].statuses, statuses("svc", {}));
}

// --- keeping the cache ---

TEST_F(SVXIDStatusCacheTest, TheCacheIsWrittenOnQuietAndARestartKeepsIt) {
    controller->setCachedIDStatus(1, "tel:+15550100", from, "svc");
    controller->setCachedIDStatus(2, "tel:+15550101", from, "other");
    dispatcher.runUntilIdle();
    EXPECT_TRUE(controller->hasPurgeTimer());
    // Every use pushes the write back.
    dispatcher.advance(100);
    EXPECT_EQ(status("tel:+15550100"), 1u);
    dispatcher.advance(100);
    EXPECT_FALSE(storedDomain().contains("svc"));
    dispatcher.advance(20);
    EXPECT_TRUE(log.contains("Forcing save of peer cache"));
    EXPECT_FALSE(controller->hasPurgeTimer());
    const Dict stored = storedDomain();
    EXPECT_EQ(stored.at(kSVXIDStatusCacheVersionKey), platform::Value(1));
    const platform::Value& entry = stored.at("svc")["tel:+15550100"];
    EXPECT_EQ(entry[kSVXIDStatusCacheStatusKey], platform::Value(1));
    EXPECT_EQ(entry[kSVXIDStatusCacheLookupDateKey],
              platform::Value(dispatcher.now().secondsSinceReferenceDate - 220));

    // An update while nothing is in memory first loads, so no stored service is lost.
    restart();
    controller->setCachedIDStatus(2, "tel:+15550102", from, "svc");
    controller->flushIfLoaded();  // as at termination
    restart();
    EXPECT_EQ(controller->currentCache(),
              (Dict{{"svc", platform::Value(Dict{{"tel:+15550100", 1}, {"tel:+15550102", 2}})},
                    {"other", platform::Value(Dict{{"tel:+15550101", 2}})}}));

    // Cleared, every service reads empty after a restart, though its key stays.
    controller->clearCache();
    restart();
    EXPECT_EQ(controller->currentCache(),
              (Dict{{"svc", platform::Value(Dict{})}, {"other", platform::Value(Dict{})}}));
    EXPECT_TRUE(storedDomain().contains("other"));
}

TEST_F(SVXIDStatusCacheTest, AStoredCacheOfNoVersionOrOfTheWrongShapeReadsAsWhatItHolds) {
    auto& preferences = platform::Preferences::shared();
    const Dict entry{{kSVXIDStatusCacheStatusKey, platform::Value(1)},
                     {kSVXIDStatusCacheLookupDateKey, platform::Value(5.0)}};
    ASSERT_TRUE(preferences.setValue("svc", platform::Value(Dict{{"tel:+15550100", platform::Value(entry)}}),
                                     kSVXIDStatusCacheDomain));
    EXPECT_EQ(status("tel:+15550100"), 0u);  // no version: empty

    restart();
    ASSERT_TRUE(preferences.setMultiple(
        {{kSVXIDStatusCacheVersionKey, platform::Value(1)},
         {"text", platform::Value("not a map")},
         {"odd",
          platform::Value(Dict{{"tel:+15550101", platform::Value("x")},
                               {"tel:+15550102", platform::Value(Dict{{kSVXIDStatusCacheStatusKey, "1"}})},
                               {"tel:+15550103", platform::Value(Dict{{kSVXIDStatusCacheStatusKey, 9}})}})}},
        {}, kSVXIDStatusCacheDomain));
    EXPECT_EQ(status("tel:+15550100"), 1u);
    EXPECT_EQ(status("tel:+15550102", "odd"), 0u);
    EXPECT_EQ(status("tel:+15550103", "odd"), 0u);
    EXPECT_EQ(controller->currentCacheForService("text"), (Dict{{"text", platform::Value(Dict{})}}));
    // What it could not read stays in the domain.
    controller->flushIfLoaded();
    EXPECT_EQ(storedDomain().at("text"), platform::Value("not a map"));
}

TEST_F(SVXIDStatusCacheTest, TheControllerLeavesThePeerIDManagerWhenDestroyed) {
    EXPECT_EQ(peers.completionBlocks.count(kSVXIDStatusQueryControllerToken), 1u);
    controller.reset();
    EXPECT_THAT(peers.completionBlocks, IsEmpty());
    // A token forgotten now reaches nobody.
    peerCache.setPeerTokensForURI("tel:+15550100", from, "svc", {{9}});
    peerCache.forgetPeerTokensForURI("tel:+15550100", from, "svc");
    EXPECT_FALSE(log.contains("Purging tokens forURI"));
}

}  // namespace
}  // namespace svx
