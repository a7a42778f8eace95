#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "platform/qlm_invocation.h"

namespace svx {
namespace {

using daemontest::DaemonHarness;
using daemontest::TestClient;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kServiceA = "com.example.service-a";
constexpr const char* kServiceB = "com.example.service-b";

class GrantTest : public ::testing::Test {
  protected:
    GrantTest() { harness.start(); }

    std::unique_ptr<TestClient> connect() {
        auto client = TestClient::connect(platform::Queue::main());
        EXPECT_TRUE(client);
        return client;
    }

    // Runs until the client has its grant reply and, when granted, its setup callback.
    bool waitForGrant(TestClient& client, bool expectCallback = true) {
        return harness.runUntil(
            [&] { return !client.replies().empty() && (!expectCallback || !client.callbacks().empty()); });
    }

    std::size_t rowCount() {
        std::lock_guard lock(harness.daemon->listenerLock());
        return harness.daemon->listenerRecords().size();
    }

    DaemonHarness harness{
        {daemontest::serviceDefinition(kServiceA), daemontest::serviceDefinition(kServiceB)}};
};

TEST_F(GrantTest, AnEmptyPortNameIsRefusedYetAnsweredWithAnEmptyReply) {
    auto client = connect();
    client->requestGrant("", {{"services", Value(Value::Array{Value(kServiceA)})}});
    ASSERT_TRUE(waitForGrant(*client, false));

    ASSERT_TRUE(client->replies()[0]) << client->replies()[0].error().description();
    EXPECT_THAT(client->replies()[0].value().body(), IsEmpty());
    EXPECT_THAT(client->events(), ElementsAre("reply"));
    EXPECT_EQ(rowCount(), 0u);
    EXPECT_TRUE(harness.log.contains("Tried to set up listener (port: ) with empty ID"));
    EXPECT_TRUE(harness.log.contains("granted: NO"));
}

TEST_F(GrantTest, AClientWithoutEntitlementsIsGrantedAndHearsOfNoServiceBeforeItsReply) {
    harness.neighbours.deviceIdentifier = "DEVICE-1";
    harness.neighbours.activeDeviceUniqueID = "PAIRED-1";
    auto client = connect();
    // What a client says about itself never adds to its entitlements.
    client->requestGrant("client-1",
                         {{"services", Value(Value::Array{Value(kServiceA), Value(kServiceB)})},
                          {"entitlements", Value(Value::Dict{{kSVXMessagingEntitlement, Value(true)}})}});
    ASSERT_TRUE(waitForGrant(*client));

    EXPECT_THAT(client->events(), ElementsAre("setupCompleteWithInfo:", "reply"));
    ASSERT_TRUE(client->replies()[0]);
    EXPECT_THAT(client->replies()[0].value().body(), IsEmpty());
    const Value& info = client->callbacks()[0].arguments.at(0);
    EXPECT_EQ(info, Value(Value::Dict{{"serviceInfo", Value(Value::Dict{})},
                                      {"enabledAccountsInfo", Value(Value::Dict{})},
                                      {"dependentDevices", Value(Value::Dict{})},
                                      {"deviceIdentifier", Value("DEVICE-1")},
                                      {"activeDeviceUniqueID", Value("PAIRED-1")}}));
    {
        std::lock_guard lock(harness.daemon->listenerLock());
        ASSERT_EQ(harness.daemon->listenerRecords().size(), 1u);
        EXPECT_THAT(harness.daemon->listenerRecords()[0].entitlements, IsEmpty());
        EXPECT_EQ(harness.daemon->listenerRecords()[0].listenerID, "client-1");
    }
    EXPECT_TRUE(harness.log.contains("Granting access 1 to listener: client-1"));
    EXPECT_TRUE(harness.log.contains("Port name request for: client-1 from pid: "));
}

TEST_F(GrantTest, AMessagingEntitlementForOneServiceShowsOnlyThatService) {
    daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(Value::Array{Value(kServiceA)})},
                                  {"com.example.not-a-client-entitlement", Value(true)}});
    auto client = connect();
    client->requestGrant("client-1", {{"services", Value(Value::Array{Value(kServiceA), Value(kServiceB)})}});
    ASSERT_TRUE(waitForGrant(*client));

    const Value& info = client->callbacks()[0].arguments.at(0);
    EXPECT_EQ(info["serviceInfo"], Value(Value::Dict{{kServiceA, Value(Value::Array{})}}));
    EXPECT_EQ(info["enabledAccountsInfo"], Value(Value::Dict{{kServiceA, Value(Value::Array{})}}));
    EXPECT_TRUE(info["deviceIdentifier"].isNull());
    std::lock_guard lock(harness.daemon->listenerLock());
    ASSERT_EQ(harness.daemon->listenerRecords().size(), 1u);
    EXPECT_EQ(harness.daemon->listenerRecords()[0].entitlements,
              (Value::Dict{{kSVXMessagingEntitlement, Value(Value::Array{Value(kServiceA)})}}));
}

// A completed identity query reaches every connected client as its listener callback.
TEST_F(GrantTest, ACompletedIdentityQueryReachesAConnectedEntitledClient) {
    daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(Value::Array{Value(kServiceA)})}});
    auto client = connect();
    client->requestGrant("client-1", {{"services", Value(Value::Array{Value(kServiceA)})}});
    ASSERT_TRUE(waitForGrant(*client));
    ASSERT_TRUE(harness.neighbours.idQueryCompletionBlock);

    const Value updates(Value::Dict{{"mailto:a@example.com", Value(1)}});
    harness.neighbours.idQueryCompletionBlock(updates, "mailto:me@example.com", kServiceA, false,
                                              platform::Error("SVXTestDomain", 7, {}));
    ASSERT_TRUE(harness.runUntil([&] { return client->callbacks().size() >= 2; }));
    const auto& callback = client->callbacks()[1];
    EXPECT_EQ(callback.selector, "IDQueryCompletedWithFromURI:idStatusUpdates:service:success:error:");
    ASSERT_EQ(callback.arguments.size(), 5u);
    EXPECT_EQ(callback.arguments[0], Value("mailto:me@example.com"));
    EXPECT_EQ(callback.arguments[1], updates);
    EXPECT_EQ(callback.arguments[2], Value(kServiceA));
    EXPECT_EQ(callback.arguments[3], Value(false));
    const auto error = platform::Error::fromValue(callback.arguments[4]);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "SVXTestDomain");
    EXPECT_EQ(error->code(), 7);
}

TEST_F(GrantTest, AnEntitledServiceShowsItsOwnAccountsAndNoneOfAnotherService) {
    const Value::Dict accountA1{{"uniqueID", Value("A-1")}, {"LoginAs", Value("a1@example.com")}};
    const Value::Dict accountA2{{"uniqueID", Value("A-2")}};
    harness.neighbours.accountsInfo[kServiceA] = {
        .setupInfos = {Value(accountA1), Value(accountA2)},
        .enabledUniqueIDs = {Value("A-2")},
        .dependentDevices = {{"A-2", Value(Value::Array{Value("DEPENDENT-1")})}},
    };
    harness.neighbours.accountsInfo[kServiceB] = {
        .setupInfos = {Value(Value::Dict{{"uniqueID", Value("B-1")}})},
        .enabledUniqueIDs = {Value("B-1")},
        .dependentDevices = {{"B-1", Value(Value::Array{Value("DEPENDENT-2")})}},
    };
    daemontest::grantThisProgram({{kSVXRegistrationEntitlement, Value(Value::Array{Value(kServiceA)})}});
    auto client = connect();
    client->requestGrant("client-1", {{"services", Value(Value::Array{Value(kServiceA), Value(kServiceB)})}});
    ASSERT_TRUE(waitForGrant(*client));

    const Value& info = client->callbacks()[0].arguments.at(0);
    EXPECT_EQ(info["serviceInfo"],
              Value(Value::Dict{{kServiceA, Value(Value::Array{Value(accountA1), Value(accountA2)})}}));
    EXPECT_EQ(info["enabledAccountsInfo"],
              Value(Value::Dict{{kServiceA, Value(Value::Array{Value("A-2")})}}));
    EXPECT_EQ(info["dependentDevices"],
              Value(Value::Dict{{"A-2", Value(Value::Array{Value("DEPENDENT-1")})}}));
}

// Notes the queue each request ran on.
struct QueueRecorder : SVXDaemonRequestHandler {
    explicit QueueRecorder(DaemonHarness& harness) : harness(harness) {}
    void handleRequest(const platform::qlm::Invocation& invocation) override {
        std::string queue = "other";
        if (platform::Queue::main().isCurrent()) {
            queue = "main";
        }
        for (std::int64_t priority :
             {kSVXMessagePrioritySync, kSVXMessagePriorityDefault, kSVXMessagePriorityUrgent}) {
            if (harness.priorityQueues.queueForPriority(priority).isCurrent()) {
                queue = std::to_string(priority);
            }
        }
        ran.push_back(queue);
        namedCaller.push_back(!invocation.context().isNull());
    }
    DaemonHarness& harness;
    std::vector<std::string> ran;
    std::vector<bool> namedCaller;
};

struct PriorityCase {
    std::int64_t priority;
    const char* queue;
    bool warns;
    friend void PrintTo(const PriorityCase& c, std::ostream* os) { *os << "priority " << c.priority; }
};

class GrantRequestPriorityTest : public GrantTest, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(GrantRequestPriorityTest, RequestsRunOnTheQueueOfTheirPriority) {
    auto recorder = std::make_shared<QueueRecorder>(harness);
    harness.daemon->setRequestHandler(SVXDaemonRequestFamily::LocalSetup, recorder);
    auto client = connect();
    // Sent before the grant: nothing decodes it, there is no local object yet.
    ASSERT_TRUE(client->call("startLocalSetup", {}, GetParam().priority));
    client->requestGrant("client-1");
    ASSERT_TRUE(waitForGrant(*client));
    ASSERT_TRUE(client->call("startLocalSetup", {}, GetParam().priority));
    ASSERT_TRUE(harness.runUntil([&] { return !recorder->ran.empty(); }));

    EXPECT_THAT(recorder->ran, ElementsAre(GetParam().queue));
    EXPECT_THAT(recorder->namedCaller, ElementsAre(true));
    EXPECT_EQ(harness.log.contains("Request with unknown priority"), GetParam().warns);
}

INSTANTIATE_TEST_SUITE_P(Priorities, GrantRequestPriorityTest,
                         ::testing::Values(PriorityCase{0, "main", false}, PriorityCase{300, "300", false},
                                           PriorityCase{100, "100", false}, PriorityCase{200, "200", false},
                                           PriorityCase{250, "200", true}, PriorityCase{-1, "200", true}),
                         [](const auto& info) {
                             const auto p = info.param.priority;
                             return p < 0 ? "minus" + std::to_string(-p) : std::to_string(p);
                         });

// Notes the selectors it is handed.
struct SelectorRecorder : SVXDaemonRequestHandler {
    void handleRequest(const platform::qlm::Invocation& invocation) override {
        selectors.push_back(invocation.selector());
        objects.push_back(invocation.object(0) != nullptr);
    }
    std::vector<std::string> selectors;
    std::vector<bool> objects;
};

TEST_F(GrantTest, AnObjectMessageWithoutADescriptorReachesTheDaemonOnlyOnceGranted) {
    auto recorder = std::make_shared<SelectorRecorder>();
    harness.daemon->setRequestHandler(
        *SVXDaemonRequestFamilyForSelector(platform::qlm::kObjectMessageSelector), recorder);
    auto client = connect();
    auto objectMessage = [] {
        auto message = platform::qlm::makeObjectMessage(
                           nullptr, Value(Value::Dict{{"object-type", Value("device-socket")}}))
                           .value();
        message.set(platform::qlm::kObjectMessageObjectKey, Value("not a descriptor"));
        return message;
    };
    ASSERT_TRUE(client->endpoint().connection().send(objectMessage()));
    client->requestGrant("client-1");
    ASSERT_TRUE(waitForGrant(*client));
    ASSERT_TRUE(client->endpoint().connection().send(objectMessage()));
    ASSERT_TRUE(harness.runUntil([&] { return !recorder->selectors.empty(); }));

    EXPECT_THAT(recorder->selectors, ElementsAre(platform::qlm::kObjectMessageSelector));
    EXPECT_THAT(recorder->objects, ElementsAre(false));
    EXPECT_EQ(harness.log.count("Incoming file descriptor request"), 2u);
}

// Until the message stores are open the daemon answers grants at once but holds what else its
// clients send; then it serves it all, in the order it was sent.
TEST(StartupHoldTest, RequestsSentDuringStartUpAreServedAfterItInOrderAndNoneIsLost) {
    DaemonHarness harness{{daemontest::serviceDefinition(kServiceA)}};
    harness.neighbours.holdStorePreparation = true;
    harness.start();
    ASSERT_TRUE(harness.neighbours.pendingStorePreparation);

    struct Recorder : SVXDaemonRequestHandler {
        explicit Recorder(const bool& migratorUp) : migratorUp(migratorUp) {}
        void handleRequest(const platform::qlm::Invocation& invocation) override {
            ran.push_back(invocation.selector() + (migratorUp ? " after start-up" : " during start-up"));
        }
        const bool& migratorUp;
        std::vector<std::string> ran;
    };
    auto recorder = std::make_shared<Recorder>(harness.neighbours.migratorUp);
    harness.daemon->setRequestHandler(SVXDaemonRequestFamily::LocalSetup, recorder);

    auto client = TestClient::connect(platform::Queue::main());
    ASSERT_TRUE(client);
    client->requestGrant("client-1");
    ASSERT_TRUE(client->call("startLocalSetup", {}));
    ASSERT_TRUE(client->call("stopLocalSetup", {}));
    ASSERT_TRUE(client->call("startLocalSetup", {}));

    ASSERT_TRUE(
        harness.runUntil([&] { return client->replies().size() == 1 && !client->callbacks().empty(); }));
    for (int i = 0; i < 20; ++i) {
        harness.dispatcher.runUntilIdle();
    }
    EXPECT_THAT(recorder->ran, IsEmpty());
    EXPECT_FALSE(harness.neighbours.migratorUp);

    harness.neighbours.pendingStorePreparation();
    ASSERT_TRUE(harness.runUntil([&] { return recorder->ran.size() == 3; }));
    EXPECT_THAT(recorder->ran, ElementsAre("startLocalSetup after start-up", "stopLocalSetup after start-up",
                                           "startLocalSetup after start-up"));

    // Once started, nothing is held.
    ASSERT_TRUE(client->call("stopLocalSetup", {}));
    ASSERT_TRUE(harness.runUntil([&] { return recorder->ran.size() == 4; }));
    EXPECT_EQ(client->replies().size(), 1u);
}

TEST_F(GrantTest, AcceptOpensOnceAndDenyClosesForGood) {
    harness.grantInterface.acceptIncomingGrantRequests();
    EXPECT_EQ(harness.log.count("Accepting Incoming Grant Requests"), 1u);
    auto token = harness.brimmond->registerCheck(kSVXDaemonRunningNotifyToken).value();
    EXPECT_EQ(harness.brimmond->getState(token).valueOr(99), 1u);

    harness.grantInterface.denyIncomingGrantRequests();
    harness.grantInterface.acceptIncomingGrantRequests();
    EXPECT_EQ(harness.brimmond->getState(token).valueOr(99), 0u);
    EXPECT_EQ(harness.log.count("Accepting Incoming Grant Requests"), 1u);
    EXPECT_EQ(TestClient::connect(platform::Queue::main()), nullptr);
    EXPECT_THAT(harness.exitStatuses, IsEmpty());
}

}  // namespace
}  // namespace svx
