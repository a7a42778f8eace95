#include "daemon/core/daemon_grant_query_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/service_properties.h"
#include "platform/qlm.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Account = SVXDaemonNeighbours::IDQueryAccount;

constexpr const char* kServiceA = "com.example.service-a";
constexpr const char* kServiceB = "com.example.service-b";
constexpr const char* kQueryNameA = "query-a";
constexpr const char* kSelfAlias = "self:alias";

Account account(std::string uniqueID, std::int64_t type, bool registered, bool enabled, bool usable,
                std::optional<std::string> self) {
    return Account{
        .uniqueID = std::move(uniqueID),
        .accountType = type,
        .isRegistered = registered,
        .isEnabled = enabled,
        .isUsableForSending = usable,
        .selfFromURI = [self] { return self; },
        .uriResolvingSelfAlias = [](const std::string& uri) -> std::optional<std::string> {
            return uri == kSelfAlias ? std::optional<std::string>("vqd:me") : uri;
        },
        .certForFromURI =
            [](const std::string& fromURI) { return Value::Data(fromURI.begin(), fromURI.end()); },
    };
}

// Accounts and statuses as the test sets them; every call is noted, live requests are kept for
// the test to answer.
class QueryNeighbours : public daemontest::QuietNeighbours {
  public:
    struct Request {
        std::vector<std::string> ids;
        Value::Data fromIdentity;
        std::string fromURI;
        std::string serviceName;
        bool lightQuery;
        bool allowQuery;
        IDStatusRequestCompletion completion;
    };

    std::vector<IDQueryAccount> accountsForIDQueryOnService(
        const std::shared_ptr<SVXDService>& service) override {
        auto it = accounts.find(service->identifier());
        return it == accounts.end() ? std::vector<IDQueryAccount>{} : it->second;
    }
    std::optional<Value::Dict> currentIDStatusCacheForService(const std::string& serviceName) override {
        calls.push_back("currentCache " + serviceName);
        return Value::Dict{{serviceName, Value(Value::Dict{{"tel:+15550100", 1}})}};
    }
    std::uint32_t cachedIDStatusForID(const std::string& id, const std::string& fromURI,
                                      const std::string& serviceName) override {
        calls.push_back("cached " + id + " " + fromURI + " " + serviceName);
        auto it = statuses.find(id);
        return it == statuses.end() ? 0 : it->second;
    }
    void setCachedIDStatus(std::uint32_t status, const std::string& id, const std::string& fromURI,
                           const std::string& serviceName) override {
        calls.push_back("set " + std::to_string(status) + " " + id + " " + fromURI + " " + serviceName);
    }
    void requestIDStatusForIDs(const std::vector<std::string>& ids, const Value::Data& fromIdentity,
                               const std::string& fromURI, const std::string& serviceName, bool lightQuery,
                               bool allowQuery, IDStatusRequestCompletion completion) override {
        requests.push_back(
            {ids, fromIdentity, fromURI, serviceName, lightQuery, allowQuery, std::move(completion)});
    }

    std::map<std::string, std::vector<IDQueryAccount>> accounts;
    std::map<std::string, std::uint32_t> statuses;
    std::vector<std::string> calls;
    std::vector<Request> requests;
};

class GrantQueryInterfaceTest : public ::testing::Test {
  protected:
    GrantQueryInterfaceTest() {
        interface.acceptIncomingGrantRequests();
        client = connect();
    }

    std::shared_ptr<platform::qlm::Connection> connect() {
        auto connection =
            platform::qlm::Connection::connect(kSVXDaemonQueryAuthGrantPortName, platform::Queue::main());
        EXPECT_TRUE(connection) << connection.error().description();
        auto made = connection.value();
        made->setEventHandler([this](const platform::qlm::Event& event) {
            if (const auto* error = std::get_if<platform::qlm::ErrorEvent>(&event)) {
                clientErrors.push_back(platform::qlm::errorEventName(*error));
            }
        });
        made->resume();
        return made;
    }

    void ask(Value::Dict body) {
        client->sendWithReply(platform::qlm::Message(std::move(body)), platform::Queue::main(),
                              [this](platform::Result<platform::qlm::Message> reply) {
                                  replies.push_back(reply ? reply.value().body() : Value::Dict{{"error", 1}});
                              });
    }
    // Asks and waits for the answer.
    Value::Dict answer(Value::Dict body) {
        const std::size_t before = replies.size();
        ask(std::move(body));
        EXPECT_TRUE(runUntil([&] { return replies.size() > before; }));
        return replies.size() > before ? replies.back() : Value::Dict{{"no reply", true}};
    }

    bool runUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) {
            dispatcher.runUntilIdle();
        }
        return done();
    }

    static Value::Dict liveQuery(const std::string& transactionID,
                                 Value::Array destinations = {Value("tel:+15550100")}) {
        return {{kSVXQueryIDStatusQueryKey, true},
                {kSVXQueryServiceKey, kServiceA},
                {kSVXQueryTransactionIDKey, transactionID},
                {kSVXQueryDestinationsKey, Value(std::move(destinations))}};
    }

    static Value::Dict serviceWithQueryName() {
        auto definition = daemontest::serviceDefinition(kServiceA);
        definition[SVXServicePropertyQueryServiceName] = Value(kQueryNameA);
        return definition;
    }

    platform::ScopedTestRoot root;
    platform::CapturedLog log;
    platform::InMemoryPreferences preferences;
    platform::NotificationCenter serviceNotifications;
    SVXDServiceController serviceController{
        {serviceWithQueryName(), daemontest::serviceDefinition(kServiceB)},
        preferences,
        serviceNotifications,
        {}};
    platform::NotificationCenter callNotifications;
    platform::CallMonitor callMonitor{callNotifications};
    platform::MobileNetworkManager networkManager;
    std::shared_ptr<platform::InMemoryServerBag> bag = std::make_shared<platform::InMemoryServerBag>();
    QueryNeighbours neighbours;
    std::vector<int> exitStatuses;

    platform::ManualDispatcher dispatcher;
    SVXDaemonGrantQueryInterface interface {
        kSVXDaemonQueryAuthGrantPortName, [this](int status) { exitStatuses.push_back(status); }, {
            .neighbours = &neighbours, .serviceController = &serviceController, .callMonitor = &callMonitor,
            .networkManager = &networkManager, .notificationCenter = &callNotifications, .serverBag = bag
        }
    };
    std::shared_ptr<platform::qlm::Connection> client;
    std::vector<Value::Dict> replies;
    std::vector<std::string> clientErrors;
};

TEST_F(GrantQueryInterfaceTest, CacheRequestAnswersTheQueryServiceCacheToEntitledCallersOnly) {
    const Value::Dict request{{kSVXQueryServiceCacheRequestKey, true},
                              {kSVXQueryServiceKey, kServiceA},
                              {kSVXQueryTransactionIDKey, "t1"}};
    EXPECT_THAT(answer(request), IsEmpty());
    EXPECT_TRUE(log.contains("Incoming cache query, but "));
    EXPECT_TRUE(log.contains(" is not entitled to access the cache"));
    EXPECT_THAT(neighbours.calls, IsEmpty());

    // A messaging entitlement for some service is enough.
    daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(Value::Array{Value(kServiceB)})}});
    EXPECT_EQ(answer(request),
              (Value::Dict{{kSVXQueryServiceKey, kServiceA},
                           {kSVXQueryTransactionIDKey, "t1"},
                           {kSVXQueryCacheKey,
                            Value(Value::Dict{{kQueryNameA, Value(Value::Dict{{"tel:+15550100", 1}})}})}}));
    EXPECT_THAT(neighbours.calls, ElementsAre("currentCache query-a"));

    // An unknown service has no cache.
    EXPECT_EQ(answer({{kSVXQueryServiceCacheRequestKey, true},
                      {kSVXQueryServiceKey, "com.example.unknown"},
                      {kSVXQueryTransactionIDKey, "t2"}}),
              (Value::Dict{{kSVXQueryServiceKey, "com.example.unknown"}, {kSVXQueryTransactionIDKey, "t2"}}));
    EXPECT_THAT(exitStatuses, IsEmpty());
}

TEST_F(GrantQueryInterfaceTest, CachedQueryAnswersFromTheCacheForTheRegisteredOrLocalAccount) {
    // A disabled phone-number account is passed over for the enabled local one.
    neighbours.accounts[kServiceA] = {account("phone", 0, true, false, false, "tel:+15550199"),
                                      account("local", 2, false, true, false, "local:login")};
    neighbours.statuses["tel:+15550100"] = 1;
    const Value::Dict request{
        {kSVXQueryCachedIDStatusQueryKey, true},
        {kSVXQueryServiceKey, kServiceA},
        {kSVXQueryTransactionIDKey, "t1"},
        {kSVXQueryDestinationsKey, Value(Value::Array{Value("tel:+15550100"), Value(kSelfAlias), Value(7)})}};
    EXPECT_EQ(
        answer(request),
        (Value::Dict{
            {kSVXQueryServiceKey, kServiceA},
            {kSVXQueryTransactionIDKey, "t1"},
            {kSVXQueryDestinationsKey,
             Value(Value::Dict{{kServiceA, Value(Value::Dict{{"tel:+15550100", 1}, {"vqd:me", 0}})}})}}));
    EXPECT_THAT(neighbours.calls,
                ElementsAre("cached tel:+15550100 local:login query-a", "cached vqd:me local:login query-a"));
    EXPECT_TRUE(log.contains("Found local account local"));
    EXPECT_TRUE(neighbours.requests.empty());

    // A registered, enabled account wins over a local one met before it.
    neighbours.calls.clear();
    neighbours.accounts[kServiceA].push_back(account("mine", 1, true, true, false, "mailto:me@example.com"));
    answer(request);
    EXPECT_THAT(neighbours.calls, ElementsAre("cached tel:+15550100 mailto:me@example.com query-a",
                                              "cached vqd:me mailto:me@example.com query-a"));

    // An account without a URI of its own answers an empty result.
    neighbours.accounts[kServiceA] = {account("nouri", 1, true, true, true, std::nullopt)};
    EXPECT_EQ(answer(request)[kSVXQueryDestinationsKey], Value(Value::Dict{}));
    EXPECT_TRUE(log.contains("No fromURI for account nouri"));

    // A service without a usable account gets the empty reply.
    auto other = request;
    other[kSVXQueryServiceKey] = Value(kServiceB);
    EXPECT_THAT(answer(other), IsEmpty());
    EXPECT_TRUE(log.contains("No registered account for service com.example.service-b, bailing..."));
}

TEST_F(GrantQueryInterfaceTest, LiveQueryIsAnsweredOnceByTheControllersFirstCompletion) {
    // The cached rule would take "registered"; the live rule wants an account that can send.
    neighbours.accounts[kServiceA] = {account("registered", 1, true, true, false, "mailto:r@example.com"),
                                      account("sender", 0, true, true, true, "tel:+15550199")};
    ask(liveQuery("t1", {Value("tel:+15550100"), Value(kSelfAlias)}));
    ASSERT_TRUE(runUntil([&] { return !neighbours.requests.empty(); }));
    const auto& request = neighbours.requests[0];
    EXPECT_THAT(request.ids, ElementsAre("tel:+15550100", "vqd:me"));
    EXPECT_EQ(request.fromURI, "tel:+15550199");
    EXPECT_EQ(request.fromIdentity, Value::Data(request.fromURI.begin(), request.fromURI.end()));
    EXPECT_EQ(request.serviceName, kQueryNameA);
    EXPECT_TRUE(request.lightQuery);
    EXPECT_TRUE(request.allowQuery);
    EXPECT_THAT(bag->keysRead(), IsEmpty());
    EXPECT_TRUE(replies.empty());

    const Value updates(Value::Dict{{kQueryNameA, Value(Value::Dict{{"tel:+15550100", 1}})}});
    request.completion(updates, request.fromURI, kQueryNameA, true, std::nullopt);
    request.completion(updates, request.fromURI, kQueryNameA, true, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return !replies.empty(); }));
    dispatcher.runUntilIdle();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0],
              (Value::Dict{{kSVXQueryServiceKey, kServiceA},
                           {kSVXQueryTransactionIDKey, "t1"},
                           {kSVXQueryDestinationsKey,
                            Value(Value::Dict{{kServiceA, Value(Value::Dict{{"tel:+15550100", 1}})}})}}));
    EXPECT_TRUE(log.contains("- replyMessage? NO"));

    // Updates without the query service's entry answer without destinations.
    ask(liveQuery("t2"));
    ASSERT_TRUE(runUntil([&] { return neighbours.requests.size() == 2; }));
    neighbours.requests[1].completion(Value(Value::Dict{}), "tel:+15550199", kQueryNameA, false,
                                      std::nullopt);
    ASSERT_TRUE(runUntil([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies[1], (Value::Dict{{kSVXQueryServiceKey, kServiceA}, {kSVXQueryTransactionIDKey, "t2"}}));

    // No account: the reply carries the request's service and transaction only.
    neighbours.accounts.clear();
    EXPECT_EQ(answer(liveQuery("t3")),
              (Value::Dict{{kSVXQueryServiceKey, kServiceA}, {kSVXQueryTransactionIDKey, "t3"}}));
    EXPECT_TRUE(log.contains("No registered account for service after if com.example.service-a, bailing..."));
}

TEST_F(GrantQueryInterfaceTest, HarrowinQueriesStayInTheCacheWhenTheBagSaysSo) {
    neighbours.accounts[kServiceA] = {account("sender", 0, true, true, true, "tel:+15550199")};
    bag->setObject(kSVXQueryDisableHarrowinQueriesBagKey, Value(true));
    auto harrowin = liveQuery("t1");
    harrowin[kSVXQueryIsHarrowinKey] = Value(true);
    ask(harrowin);
    ask(liveQuery("t2"));
    ASSERT_TRUE(runUntil([&] { return neighbours.requests.size() == 2; }));
    EXPECT_FALSE(neighbours.requests[0].allowQuery);
    EXPECT_TRUE(neighbours.requests[1].allowQuery);
    EXPECT_THAT(bag->keysRead(), ElementsAre(kSVXQueryDisableHarrowinQueriesBagKey));
}

TEST_F(GrantQueryInterfaceTest, SetIDStatusNeedsTheUpdateEntitlementAndIsNeverAnswered) {
    const Value::Dict update{{kSVXQuerySetIDStatusKey, true},
                             {kSVXQueryServiceKey, kServiceA},
                             {kSVXQueryDestinationKey, "tel:+15550100"},
                             {kSVXQueryStatusKey, 2}};
    // A cached query after each update: its answer means the update has been handled.
    const Value::Dict probe{{kSVXQueryCachedIDStatusQueryKey, true}, {kSVXQueryServiceKey, kServiceB}};

    ASSERT_TRUE(client->send(platform::qlm::Message(update)));
    answer(probe);
    EXPECT_THAT(neighbours.calls, IsEmpty());
    EXPECT_TRUE(log.contains("*** Incoming ID status update, from un-entitled proess: "));

    daemontest::grantThisProgram({{kSVXIDQueryCacheUpdateEntitlement, true}});
    ask(update);  // waits for a reply that is never sent
    auto malformed = update;
    malformed[kSVXQueryStatusKey] = Value("2");
    ASSERT_TRUE(client->send(platform::qlm::Message(malformed)));
    answer(probe);
    // The service is passed as written, not as its query service name.
    EXPECT_THAT(neighbours.calls, ElementsAre("set 2 tel:+15550100 email:myself com.example.service-a"));
    EXPECT_EQ(replies.size(), 2u);  // the two probes
    EXPECT_TRUE(log.contains("Dropping ID status update from peer("));
}

TEST_F(GrantQueryInterfaceTest, QueriesHeldDuringACallRunInOrderWhenItEnds) {
    neighbours.accounts[kServiceA] = {account("sender", 0, true, true, true, "tel:+15550199")};
    callMonitor.setOnCall(true);
    ask(liveQuery("t1"));
    ask(liveQuery("t2"));
    ASSERT_TRUE(runUntil(
        [&] { return interface.statusQueryQueue() && interface.statusQueryQueue()->heldQueryCount() == 2; }));
    EXPECT_TRUE(neighbours.requests.empty());

    // A change that leaves the call on runs nothing, though Wi-Fi came meanwhile; a query asked now
    // runs at once.
    networkManager.setWiFiUsable(true);
    callNotifications.post(platform::YrxCallMonitorCallStatusChanged);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(neighbours.requests.empty());
    ask(liveQuery("t3"));
    ASSERT_TRUE(runUntil([&] { return neighbours.requests.size() == 1; }));
    networkManager.setWiFiUsable(false);

    callMonitor.setOnCall(false);
    dispatcher.runUntilIdle();
    ASSERT_EQ(neighbours.requests.size(), 3u);
    EXPECT_EQ(interface.statusQueryQueue()->heldQueryCount(), 0u);
    EXPECT_TRUE(log.contains("_callStateChanged - no longer on a call, processing 2 pending queries!"));
    for (auto& request : neighbours.requests) {
        request.completion(Value(Value::Dict{}), request.fromURI, kQueryNameA, true, std::nullopt);
    }
    ASSERT_TRUE(runUntil([&] { return replies.size() == 3; }));
    std::vector<std::string> order;
    for (const auto& reply : replies) {
        order.push_back(*reply.at(kSVXQueryTransactionIDKey).asString());
    }
    EXPECT_THAT(order, ElementsAre("t3", "t1", "t2"));
}

TEST_F(GrantQueryInterfaceTest, AQueryThatFindsTheHeldListFullIsAnsweredAtOnce) {
    neighbours.accounts[kServiceA] = {account("sender", 0, true, true, true, "tel:+15550199")};
    callMonitor.setOnCall(true);
    for (std::size_t i = 0; i <= SVXStatusQueryQueue::kMaxHeldQueries; ++i) {
        ask(liveQuery("t" + std::to_string(i)));
    }
    ASSERT_TRUE(runUntil([&] { return !replies.empty(); }));
    EXPECT_EQ(replies[0],
              (Value::Dict{{kSVXQueryServiceKey, kServiceA}, {kSVXQueryTransactionIDKey, "t200"}}));
    EXPECT_EQ(interface.statusQueryQueue()->heldQueryCount(), SVXStatusQueryQueue::kMaxHeldQueries);
    EXPECT_TRUE(log.contains("SVXStatusQueryQueue - too many enqueued queries, dropping this one"));

    callMonitor.setOnCall(false);
    dispatcher.runUntilIdle();
    ASSERT_EQ(neighbours.requests.size(), SVXStatusQueryQueue::kMaxHeldQueries);
    EXPECT_EQ(replies.size(),
              1u);  // the held ones wait for their completions, the dropped one is not asked again
}

TEST_F(GrantQueryInterfaceTest, MalformedRequestsAreAnsweredOrDroppedAndUnknownOnesCloseTheConnection) {
    daemontest::grantThisProgram(
        {{kSVXIDQueryCacheEntitlement, true}, {kSVXIDQueryCacheUpdateEntitlement, true}});
    neighbours.accounts[kServiceA] = {account("sender", 0, true, true, true, "tel:+15550199")};

    // Keys of the wrong kind read as absent.
    EXPECT_THAT(answer({{kSVXQueryServiceCacheRequestKey, true},
                        {kSVXQueryServiceKey, 5},
                        {kSVXQueryTransactionIDKey, Value::Array{}}}),
                IsEmpty());
    EXPECT_EQ(answer({{kSVXQueryCachedIDStatusQueryKey, true},
                      {kSVXQueryServiceKey, kServiceA},
                      {kSVXQueryDestinationsKey, "tel:+15550100"}})[kSVXQueryDestinationsKey],
              Value(Value::Dict{{kServiceA, Value(Value::Dict{})}}));

    // Both a live query and a status update: the live query only.
    auto both = liveQuery("t1");
    both[kSVXQuerySetIDStatusKey] = Value(true);
    both[kSVXQueryDestinationKey] = Value("tel:+15550100");
    both[kSVXQueryStatusKey] = Value(1);
    ask(both);
    ASSERT_TRUE(runUntil([&] { return neighbours.requests.size() == 1; }));
    EXPECT_THAT(neighbours.calls, IsEmpty());

    // A query sent without waiting for a reply cannot be answered and is dropped.
    ASSERT_TRUE(client->send(platform::qlm::Message(Value::Dict{{kSVXQueryCachedIDStatusQueryKey, true}})));
    ASSERT_TRUE(
        runUntil([&] { return log.contains("Could not create reply message for cached id status query"); }));

    // A request type that is not a true boolean is no request: the connection is closed.
    ask({{kSVXQueryIDStatusQueryKey, "yes"}});
    ASSERT_TRUE(runUntil([&] { return !clientErrors.empty(); }));
    EXPECT_THAT(clientErrors, ElementsAre("ConnectionInvalid"));
    EXPECT_TRUE(log.contains("Unknown message from peer: ("));

    // Other peers are unaffected.
    client = connect();
    EXPECT_THAT(answer({{kSVXQueryCachedIDStatusQueryKey, true}, {kSVXQueryServiceKey, kServiceB}}),
                IsEmpty());
    EXPECT_THAT(exitStatuses, IsEmpty());
}

TEST_F(GrantQueryInterfaceTest, DenyClosesTheServiceForGood) {
    interface.denyIncomingGrantRequests();
    dispatcher.runUntilIdle();
    EXPECT_THAT(exitStatuses, IsEmpty());
    interface.acceptIncomingGrantRequests();
    EXPECT_FALSE(
        platform::qlm::Connection::connect(kSVXDaemonQueryAuthGrantPortName, platform::Queue::main()));
}

}  // namespace
}  // namespace svx
