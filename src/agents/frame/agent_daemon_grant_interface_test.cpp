#include "agents/frame/agent_daemon_grant_interface.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "agents/frame/agent_test_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/qlm.h"

namespace svx::agents {
namespace {

namespace qlm = platform::qlm;
using platform::Value;

constexpr const char* kService = "com.example.agent.test";
constexpr const char* kEntitlement = "com.example.agent.entitled";
constexpr const char* kToken = "TestAgentToken";

// Holds each admitted request's reply until the test answers it.
class HoldingGrantInterface : public SVXAgentDaemonGrantInterface {
  public:
    HoldingGrantInterface(SVXAgentEnvironment& environment, platform::Transactions& transactions)
        : SVXAgentDaemonGrantInterface({.className = "HoldingGrantInterface",
                                        .serviceName = kService,
                                        .logCategory = "Test",
                                        .entitlements = {"com.example.other", kEntitlement},
                                        .fastDormancyToken = kToken,
                                        .transactionPerRequest = true},
                                       environment, transactions) {}

    std::vector<std::shared_ptr<Reply>> held;
    int denials = 0;
    bool answerAtOnce = true;

  protected:
    void logDenial(const qlm::Connection&) override { ++denials; }
    Work prepareRequest(const qlm::Message& message) override {
        Value echo = message["value"];
        return [this, echo](std::shared_ptr<Reply> reply) {
            if (answerAtOnce)
                reply->send({{"echo", echo}});
            held.push_back(std::move(reply));
        };
    }
};

class AgentGrantInterfaceTest : public ::testing::Test {
  protected:
    platform::ManualDispatcher dispatcher;
    testing::RecordingEnvironment recording;
    SVXAgentEnvironment environment = recording.environment();
    platform::Transactions transactions;
    std::shared_ptr<HoldingGrantInterface> grants =
        std::make_shared<HoldingGrantInterface>(environment, transactions);
    std::shared_ptr<platform::Queue> clientQueue = platform::Queue::createSerial("client");

    ~AgentGrantInterfaceTest() override {
        grants->held.clear();
        grants->denyIncomingGrantRequests();
    }

    std::shared_ptr<qlm::Connection> connect() {
        auto connection = qlm::Connection::connect(kService, *clientQueue);
        EXPECT_TRUE(connection);
        (*connection)->setEventHandler([](const qlm::Event&) {});
        (*connection)->resume();
        return *connection;
    }

    // The reply (or error) to one request.
    std::optional<platform::Result<qlm::Message>> request(qlm::Connection& connection, Value::Dict body) {
        std::optional<platform::Result<qlm::Message>> answer;
        connection.sendWithReply(
            qlm::Message(std::move(body)), *clientQueue,
            [&answer](platform::Result<qlm::Message> reply) { answer = std::move(reply); });
        for (int round = 0; round < 5 && !answer; ++round)
            dispatcher.runUntilIdle();
        return answer;
    }
};

TEST_F(AgentGrantInterfaceTest, EntitledClientIsAnsweredOnceAndUncounted) {
    testing::grantThisUser({{kEntitlement, Value(true)}});
    grants->acceptIncomingGrantRequests();
    platform::CapturedLog log;
    auto connection = connect();

    auto answer = request(*connection, {{"command", Value(7)}, {"value", Value("secret-value")}});
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((**answer).body(), (Value::Dict{{"echo", Value("secret-value")}}));
    // The second send of the same reply goes nowhere.
    grants->held.at(0)->send({{"echo", Value("again")}});
    dispatcher.runUntilIdle();
    EXPECT_EQ(grants->inFlightCount(), 0);
    EXPECT_FALSE(transactions.anyOpen());
    EXPECT_FALSE(recording.networkManager.fastDormancyDisableTokens().contains(kToken));
    // The message line names the command and the keys, never a value.
    EXPECT_TRUE(log.contains("received message from peer(") &&
                log.contains("{command: 7, keys: [command, value]}"));
    EXPECT_FALSE(log.contains("secret-value"));
}

TEST_F(AgentGrantInterfaceTest, OverlappingRequestsHoldTheTokenUntilTheLastReply) {
    testing::grantThisUser({{kEntitlement, Value(true)}});
    grants->acceptIncomingGrantRequests();
    grants->answerAtOnce = false;
    auto connection = connect();
    int replies = 0;
    for (int i = 0; i < 2; ++i)
        connection->sendWithReply(qlm::Message(Value::Dict{{"value", Value(i)}}), *clientQueue,
                                  [&replies](auto reply) { replies += reply ? 1 : 0; });
    for (int round = 0; round < 5 && grants->held.size() < 2; ++round)
        dispatcher.runUntilIdle();
    ASSERT_EQ(grants->held.size(), 2u);
    EXPECT_EQ(grants->inFlightCount(), 2);
    EXPECT_EQ(transactions.openCount(), 2u);

    grants->held[0]->send({});
    EXPECT_TRUE(recording.networkManager.fastDormancyDisableTokens().contains(kToken));
    grants->held[1]->send({});
    EXPECT_FALSE(recording.networkManager.fastDormancyDisableTokens().contains(kToken));
    EXPECT_EQ(grants->inFlightCount(), 0);
    dispatcher.runUntilIdle();
    EXPECT_EQ(replies, 2);
}

TEST_F(AgentGrantInterfaceTest, UnentitledClientIsCancelledWithoutReply) {
    testing::grantThisUser({{"com.example.unrelated", Value(true)}});
    grants->acceptIncomingGrantRequests();
    auto connection = connect();

    auto answer = request(*connection, {{"value", Value(1)}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    EXPECT_EQ(grants->denials, 1);
    EXPECT_TRUE(grants->held.empty());
    EXPECT_EQ(grants->inFlightCount(), 0);
}

TEST_F(AgentGrantInterfaceTest, EntitlementIsCheckedForEveryMessage) {
    testing::grantThisUser({{kEntitlement, Value(true)}});
    grants->acceptIncomingGrantRequests();
    auto connection = connect();
    ASSERT_TRUE(*request(*connection, {{"value", Value(1)}}));

    testing::grantThisUser({{kEntitlement, Value(false)}});
    auto answer = request(*connection, {{"value", Value(2)}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    EXPECT_EQ(grants->denials, 1);
}

TEST_F(AgentGrantInterfaceTest, DeniedGrantsAdmitNothingAndListenerErrorsAreIgnored) {
    testing::grantThisUser({{kEntitlement, Value(true)}});
    grants->acceptIncomingGrantRequests();
    auto connection = connect();
    dispatcher.runUntilIdle();
    grants->denyIncomingGrantRequests();

    auto answer = request(*connection, {{"value", Value(1)}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(qlm::Connection::connect(kService, *clientQueue));
    EXPECT_FALSE(recording.exitStatus);
}

TEST_F(AgentGrantInterfaceTest, ServiceThatCannotOpenEndsTheProcess) {
    auto holder = qlm::Listener::create(kService, *clientQueue, [](auto) {});
    ASSERT_TRUE(holder);
    platform::CapturedLog log;
    grants->acceptIncomingGrantRequests();
    EXPECT_EQ(recording.exitStatus, -1);
    EXPECT_TRUE(
        log.contains("HoldingGrantInterface: Could not create server with name: com.example.agent.test"));
}

}  // namespace
}  // namespace svx::agents
