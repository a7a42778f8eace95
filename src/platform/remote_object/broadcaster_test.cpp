#include "platform/qlm_broadcaster.h"

#include <gtest/gtest.h>

#include "platform/manual_dispatcher.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_local_object.h"
#include "platform/remote_object/remote_object_test_support.h"

namespace svx::platform::qlm {
namespace {

using testing::Pipe;
using testing::reachesPipe;
using testing::RecordingTarget;
using testing::testProtocol;

// Four clients connected to one service; the service holds a remote object for each.
class BroadcasterTest : public ::testing::Test {
  protected:
    static constexpr std::size_t kClients = 4;

    void SetUp() override {
        for (std::size_t i = 0; i < kClients; ++i) {
            auto pair = Connection::createPair(*m_clientQueue, *m_serviceQueue);
            ASSERT_TRUE(pair);
            m_targets.push_back(std::make_shared<RecordingTarget>());
            m_endpoints.push_back(ClientEndpoint::create(
                pair->first, {testProtocol(), testProtocol(), m_targets.back(), nullptr, {}, {}}));
            m_endpoints.back()->resume();
            pair->second->setEventHandler([](const Event&) {});
            pair->second->resume();
            m_remotes.push_back(RemoteObject::create(pair->second, testProtocol()));
        }
    }

    // The selectors each client has received so far.
    std::vector<std::vector<std::string>> received() {
        m_dispatcher.runUntilIdle();
        std::vector<std::vector<std::string>> result;
        for (const auto& target : m_targets) {
            result.push_back(target->selectors());
        }
        return result;
    }

    ManualDispatcher m_dispatcher;
    std::shared_ptr<Queue> m_clientQueue = Queue::createSerial("clients");
    std::shared_ptr<Queue> m_serviceQueue = Queue::createSerial("service");
    std::vector<std::shared_ptr<RecordingTarget>> m_targets;
    std::vector<std::unique_ptr<ClientEndpoint>> m_endpoints;
    std::vector<std::shared_ptr<RemoteObject>> m_remotes;
    RemoteObjectBroadcaster m_broadcaster;
};

using Received = std::vector<std::vector<std::string>>;

TEST_F(BroadcasterTest, ReachesEachChosenTargetOnce) {
    const MessageContext context;
    BroadcastProxy proxy = m_broadcaster.broadcastProxyForTargets({m_remotes[0], m_remotes[1], m_remotes[3]},
                                                                  context, testProtocol());
    EXPECT_FALSE(proxy.isNil());
    EXPECT_EQ(proxy.targetCount(), 3u);
    ASSERT_TRUE(proxy.messageContext());

    Result<std::size_t> sent = proxy.call("string:", {Value("hello")});
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 3u);
    EXPECT_EQ(received(), (Received{{"string:"}, {"string:"}, {}, {"string:"}}));
    EXPECT_EQ(m_targets[3]->calls[0].arguments, std::vector<Value>{Value("hello")});

    // A copy of the proxy forwards to the same targets.
    BroadcastProxy copy = proxy;
    ASSERT_TRUE(copy.call("ping", {}));
    EXPECT_EQ(received(), (Received{{"string:", "ping"}, {"string:", "ping"}, {}, {"string:", "ping"}}));
}

TEST_F(BroadcasterTest, NilAndEmptyProxiesDeliverNothing) {
    BroadcastProxy nil;
    EXPECT_TRUE(nil.isNil());
    EXPECT_EQ(nil.targetCount(), 0u);
    Result<std::size_t> nilSent = nil.call("string:", {Value("x")});
    ASSERT_TRUE(nilSent);
    EXPECT_EQ(*nilSent, 0u);
    EXPECT_EQ(nil.sendQLMObject(Message(Value::Dict{{kObjectMessageKey, Value(true)}})), 0u);
    EXPECT_EQ(nil.description(), "<BroadcastProxy nil>");

    BroadcastProxy empty = m_broadcaster.broadcastProxyForTargets({}, std::nullopt, testProtocol());
    EXPECT_FALSE(empty.isNil());
    Result<std::size_t> emptySent = empty.call("ping", {});
    ASSERT_TRUE(emptySent);
    EXPECT_EQ(*emptySent, 0u);
    EXPECT_FALSE(empty.call("nope", {})) << "an empty proxy still checks the protocol";

    EXPECT_EQ(received(), Received(kClients));
}

TEST_F(BroadcasterTest, RefusedCallReachesNobody) {
    BroadcastProxy proxy = m_broadcaster.broadcastProxyForTargets(m_remotes, std::nullopt, testProtocol());
    Result<std::size_t> unknown = proxy.call("nope:", {Value(1)});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), kRemoteObjectErrorUnknownSelector);
    Result<std::size_t> wrongKind = proxy.call("string:", {Value(1)});
    ASSERT_FALSE(wrongKind);
    EXPECT_EQ(wrongKind.error().code(), kRemoteObjectErrorArgumentType);
    EXPECT_EQ(received(), Received(kClients));
}

TEST_F(BroadcasterTest, DescriptorsReachEveryTarget) {
    Pipe pipe;
    BroadcastProxy proxy =
        m_broadcaster.broadcastProxyForTargets({m_remotes[1], m_remotes[2]}, std::nullopt, testProtocol());
    Result<std::size_t> sent = proxy.call("object:", {Value()}, {{0, pipe.writeEnd}});
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 2u);
    Result<Message> objectMessage = makeObjectMessage(pipe.writeEnd, Value("context"));
    ASSERT_TRUE(objectMessage);
    EXPECT_EQ(proxy.sendQLMObject(*objectMessage), 2u);

    EXPECT_EQ(received(),
              (Received{{}, {"object:", kObjectMessageSelector}, {"object:", kObjectMessageSelector}, {}}));
    for (std::size_t client : {1u, 2u}) {
        for (const testing::RecordedCall& call : m_targets[client]->calls) {
            ASSERT_EQ(call.objects.count(0), 1u) << client << " " << call.selector;
            EXPECT_TRUE(reachesPipe(call.objects.at(0)->get(), pipe)) << client << " " << call.selector;
        }
    }
    EXPECT_EQ(m_targets[2]->calls[1].arguments[1], Value("context"));
}

TEST_F(BroadcasterTest, SkipsTargetsThatAreGoneAndSendsOncePerEntry) {
    m_remotes[1]->invalidate();
    m_endpoints[2]->cancel();
    m_dispatcher.runUntilIdle();
    ASSERT_FALSE(m_remotes[2]->isValid());

    BroadcastProxy proxy = m_broadcaster.broadcastProxyForTargets(
        {m_remotes[0], nullptr, m_remotes[1], m_remotes[2], m_remotes[3], m_remotes[3]}, std::nullopt,
        testProtocol());
    Result<std::size_t> sent = proxy.call("ping", {});
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, 3u);
    EXPECT_EQ(received(), (Received{{"ping"}, {}, {}, {"ping", "ping"}}));
}

}  // namespace
}  // namespace svx::platform::qlm
