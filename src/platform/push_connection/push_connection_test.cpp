#include "platform/push_connection.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>

#include "platform/message_conversions.h"
#include "platform/message_delivery.h"
#include "platform/plist.h"
#include "platform/push_handler.h"
#include "platform/scoped_test_root.h"
#include "platform/test_push_broker.h"
#include "platform/velkor.h"

namespace svx::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServiceTopic = "com.orvale.svx.test";

// Records what a push handler hands its listener, and wakes a waiting test.
class RecordingListener : public PushHandlerListener {
  public:
    void pushHandlerDidReceiveMessage(const std::string&, std::optional<std::int64_t>,
                                      const Value&) override {
        ADD_FAILURE() << "the push handler hands the sender ID on";
    }
    void pushHandlerDidReceiveMessageFromID(const std::string& topic, std::optional<std::int64_t> command,
                                            const Value& payload,
                                            const std::optional<std::string>& senderID) override {
        record({topic, command, payload, senderID});
    }
    void pushHandlerReceivedOfflineMessagePending(const std::string& topic) override {
        record({topic, std::nullopt, Value(kPushNoticeOfflineMessagesPending), std::nullopt});
    }
    void pushHandlerReceivedNoStorageResponse(const std::string& topic) override {
        record({topic, std::nullopt, Value(kPushNoticeNoStorage), std::nullopt});
    }
    void pushHandlerPushTokenChanged(const std::optional<Value::Data>& token) override {
        std::lock_guard lock(m_mutex);
        m_tokens.push_back(token);
        m_changed.notify_all();
    }
    struct Message {
        std::string topic;
        std::optional<std::int64_t> command;
        Value payload;  // a notice: its kind
        std::optional<std::string> senderID;
    };
    template <typename Predicate>
    bool waitFor(Predicate predicate, std::chrono::seconds bound = 20s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return predicate(m_messages, m_tokens); });
    }

  private:
    void record(Message message) {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(std::move(message));
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Message> m_messages;
    std::vector<std::optional<Value::Data>> m_tokens;
};

// The completion of one send, waited for.
struct SendResult {
    std::mutex mutex;
    std::condition_variable done;
    int calls = 0;
    std::optional<Value::Dict> reply;
    std::optional<Error> error;

    VroPushTransport::Completion completion() {
        return [this](std::optional<Value::Dict> r, std::optional<Error> e) {
            std::lock_guard lock(mutex);
            ++calls;
            reply = std::move(r);
            error = std::move(e);
            done.notify_all();
        };
    }
    bool wait() {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, 20s, [&] { return calls > 0; });
    }
};

// One device: its credential store under the root, its handler, listener and connection.
struct Device {
    Device(const std::filesystem::path& directory, int port)
        : store(directory),
          queue(Queue::createSerial("push-test")),
          listener(std::make_shared<RecordingListener>()) {
        handler.addListener(listener, {kServiceTopic}, {}, *queue);
        connection = PushConnection::create({.host = "127.0.0.1", .port = port},
                                            {.handler = &handler, .store = &store, .queue = queue.get()});
    }
    ~Device() {
        if (connection)
            connection->stop();
    }
    bool connected() {
        return listener->waitFor([&](auto&, auto& tokens) { return !tokens.empty(); });
    }

    SQLiteCredentialStore store;
    std::shared_ptr<Queue> queue;
    PushHandler handler;
    std::shared_ptr<RecordingListener> listener;
    std::shared_ptr<PushConnection> connection;
};

class PushConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TestPushBroker::installed())
            GTEST_SKIP() << "mosquitto is not installed (scripts/bootstrap installs it)";
        broker = std::make_unique<TestPushBroker>(root.path() / "broker");
        ASSERT_TRUE(broker->start());
    }
    Value::Dict messageTo(const Device& device, std::int64_t number) {
        return {{"t", Value(device.connection->pushToken())},
                {"c", Value(std::int64_t{242})},
                {"n", Value(number)}};
    }
    static std::size_t countNumbered(const std::vector<RecordingListener::Message>& messages,
                                     std::int64_t number) {
        std::size_t count = 0;
        for (const auto& message : messages)
            if (const Value::Dict* map = message.payload.asDict();
                map && map->contains("n") && map->at("n").asIntegral() == number)
                ++count;
        return count;
    }

    ScopedTestRoot root;
    std::unique_ptr<TestPushBroker> broker;
};

TEST_F(PushConnectionTest, TokenMadeOnceKeptAcrossRestartsAndMessagesCrossBetweenDevices) {
    Value::Data firstToken;
    {
        Device device(root.path() / "a", broker->port());
        ASSERT_TRUE(device.connection);
        device.connection->start();
        ASSERT_TRUE(device.connected());
        EXPECT_EQ(device.handler.pushToken(), device.connection->pushToken());
        EXPECT_EQ(device.connection->pushToken().size(), kPushTokenSize);
        EXPECT_TRUE(device.connection->isConnected());
        firstToken = device.connection->pushToken();
    }
    Device again(root.path() / "a", broker->port());
    ASSERT_TRUE(again.connection);
    EXPECT_EQ(again.connection->pushToken(), firstToken);
    Device other(root.path() / "b", broker->port());
    EXPECT_NE(other.connection->pushToken(), firstToken);
    again.connection->start();
    other.connection->start();
    ASSERT_TRUE(again.connected() && other.connected());

    SendResult sent;
    again.connection->sendPush(kServiceTopic, messageTo(other, 1), true, 20, sent.completion());
    ASSERT_TRUE(sent.wait());
    EXPECT_FALSE(sent.error);
    EXPECT_EQ(sent.reply, Value::Dict{});
    ASSERT_TRUE(
        other.listener->waitFor([](auto& messages, auto&) { return countNumbered(messages, 1) == 1; }));
    other.listener->waitFor([&](auto& messages, auto&) {
        EXPECT_EQ(messages.front().topic, kServiceTopic);
        EXPECT_EQ(messages.front().command, 242);
        EXPECT_EQ(messages.front().senderID, VroHexStringFromData(firstToken));
        return true;
    });
}

TEST_F(PushConnectionTest, MessageQueuedWhileTheBrokerIsDownIsDeliveredOnceAfterItRestarts) {
    Device sender(root.path() / "a", broker->port());
    Device receiver(root.path() / "b", broker->port());
    sender.connection->start();
    receiver.connection->start();
    ASSERT_TRUE(sender.connected() && receiver.connected());

    broker->stop(SIGTERM);
    SendResult whileDown;
    sender.connection->sendPush(kServiceTopic, messageTo(receiver, 7), false, 60, whileDown.completion());
    ASSERT_TRUE(broker->start());
    ASSERT_TRUE(whileDown.wait());
    EXPECT_FALSE(whileDown.error);
    EXPECT_EQ(receiver.handler.pushToken(), receiver.connection->pushToken());  // kept while away

    // A later message tells that no copy of the first is still on its way.
    SendResult after;
    sender.connection->sendPush(kServiceTopic, messageTo(receiver, 8), false, 60, after.completion());
    ASSERT_TRUE(
        receiver.listener->waitFor([](auto& messages, auto&) { return countNumbered(messages, 8) == 1; }));
    receiver.listener->waitFor([](auto& messages, auto&) {
        EXPECT_EQ(countNumbered(messages, 7), 1u);
        return true;
    });
    std::lock_guard lock(whileDown.mutex);
    EXPECT_EQ(whileDown.calls, 1);
}

// The test's server: answers each request on the server topic on the sender's own topic.
void answerAsTheServer(mosquitto* client, void*, const mosquitto_message* message) {
    auto request = plist::decode(std::span(static_cast<const std::uint8_t*>(message->payload),
                                           static_cast<std::size_t>(message->payloadlen)));
    ASSERT_TRUE(request && request->asDict());
    const Value::Dict& map = *request->asDict();
    ASSERT_TRUE(map.contains(kPushReplyIDKey) && map.contains(kPushSenderKey));
    const std::string topic = std::string("svx/") + kDefaultPushEnvironmentName + "/" +
                              VroHexStringFromData(*map.at(kPushSenderKey).asData());
    // A stray answer first: a reply ID nobody waits for is no reply.
    for (std::int64_t id : {std::int64_t{999999}, *map.at(kPushReplyIDKey).asIntegral()}) {
        const Value::Data reply =
            *plist::encodeBinary(Value(Value::Dict{{kPushTopicKey, Value(kServiceTopic)},
                                                   {kPushReplyIDKey, Value(id)},
                                                   {"c", Value(std::int64_t{97})},
                                                   {"status", Value(std::int64_t{0})},
                                                   {"answer", Value(id)}}));
        mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(reply.size()), reply.data(), 1,
                          false);
    }
}

TEST_F(PushConnectionTest, AMessageForTheServerCompletesWithItsReplyOnTheDevicesTopic) {
    mosquitto_lib_init();
    mosquitto* server = mosquitto_new("server", true, nullptr);
    mosquitto_message_callback_set(server, &answerAsTheServer);
    ASSERT_EQ(mosquitto_connect(server, "127.0.0.1", broker->port(), 30), MOSQ_ERR_SUCCESS);
    const std::string serverTopic = std::string("svx/") + kDefaultPushEnvironmentName + "/server";
    int subscription = -1;
    ASSERT_EQ(mosquitto_subscribe(server, &subscription, serverTopic.c_str(), 1), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(mosquitto_loop_start(server), MOSQ_ERR_SUCCESS);

    Device device(root.path() / "a", broker->port());
    EXPECT_EQ(device.connection->serverTopic(), serverTopic);
    device.connection->start();
    ASSERT_TRUE(device.connected());
    SendResult result;
    device.connection->sendPush(kServiceTopic, {{"c", Value(std::int64_t{96})}}, true, 20,
                                result.completion());
    ASSERT_TRUE(result.wait());
    EXPECT_FALSE(result.error);
    ASSERT_TRUE(result.reply);
    EXPECT_TRUE(result.reply->contains("answer"));
    EXPECT_NE(result.reply->at("answer"), Value(std::int64_t{999999}));
    EXPECT_FALSE(result.reply->contains(kPushReplyIDKey));

    mosquitto_disconnect(server);
    mosquitto_loop_stop(server, false);
    mosquitto_destroy(server);
}

TEST_F(PushConnectionTest, SendWithoutABrokerFailsWhenItsTimeOutRunsOut) {
    Device device(root.path() / "a", broker->port());
    broker->stop(SIGKILL);
    device.connection->start();
    SendResult result;
    device.connection->sendPush(kServiceTopic, {{"c", Value(std::int64_t{1})}}, true, 0.3,
                                result.completion());
    ASSERT_TRUE(result.wait());
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), kMessageDeliveryErrorNoServer);
    EXPECT_FALSE(device.connection->isConnected());
}

TEST_F(PushConnectionTest, HostilePayloadsAreDroppedAndTheNoticesAndTheNextGoodOneArrive) {
    Device device(root.path() / "a", broker->port());
    device.connection->start();
    ASSERT_TRUE(device.connected());
    auto encoded = [](Value value) { return *plist::encodeBinary(value); };
    const std::vector<std::pair<const char*, Value::Data>> hostile = {
        {"not a property list", Value::Data{'j', 'u', 'n', 'k'}},
        {"empty", Value::Data{}},
        {"an array", encoded(Value(Value::Array{Value(kServiceTopic)}))},
        {"no topic", encoded(Value(Value::Dict{{"n", Value(std::int64_t{1})}}))},
        {"topic of the wrong kind", encoded(Value(Value::Dict{{kPushTopicKey, Value(std::int64_t{3})}}))},
        {"command of the wrong kind",
         encoded(Value(Value::Dict{{kPushTopicKey, Value(kServiceTopic)}, {"c", Value("242")}}))},
        {"reply ID of the wrong kind",
         encoded(Value(Value::Dict{{kPushTopicKey, Value(kServiceTopic)}, {kPushReplyIDKey, Value("1")}}))},
        {"sender of the wrong kind",
         encoded(Value(Value::Dict{{kPushTopicKey, Value(kServiceTopic)}, {kPushSenderKey, Value("me")}}))},
        {"unknown notice",
         encoded(Value(Value::Dict{{kPushTopicKey, Value(kServiceTopic)}, {kPushNoticeKey, Value("flush")}}))},
        {"over 1 MiB", [] {
             Value::Data big(kMaxPushPayloadSize + 1, 'x');
             return *plist::encodeBinary(Value(Value::Dict{{kPushTopicKey, Value(kServiceTopic)}, {"x", Value(big)}}));
         }()},
    };
    mosquitto_lib_init();
    mosquitto* raw = mosquitto_new(nullptr, true, nullptr);
    ASSERT_EQ(mosquitto_connect(raw, "127.0.0.1", broker->port(), 30), MOSQ_ERR_SUCCESS);
    const std::string topic = device.connection->ownTopic();
    for (const auto& [name, bytes] : hostile)
        EXPECT_EQ(mosquitto_publish(raw, nullptr, topic.c_str(), static_cast<int>(bytes.size()), bytes.data(),
                                    1, false),
                  MOSQ_ERR_SUCCESS)
            << name;
    // Then the server's two notices and a good message, in that order.
    for (const char* kind : {kPushNoticeOfflineMessagesPending, kPushNoticeNoStorage}) {
        const Value::Data notice =
            encoded(Value(Value::Dict{{kPushTopicKey, Value(kServiceTopic)}, {kPushNoticeKey, Value(kind)}}));
        mosquitto_publish(raw, nullptr, topic.c_str(), static_cast<int>(notice.size()), notice.data(), 1,
                          false);
    }
    const Value::Data good =
        encoded(Value(Value::Dict{{kPushTopicKey, Value(kServiceTopic)}, {"n", Value(std::int64_t{5})}}));
    mosquitto_publish(raw, nullptr, topic.c_str(), static_cast<int>(good.size()), good.data(), 1, false);
    for (int i = 0; i < 50 && mosquitto_want_write(raw); ++i)
        mosquitto_loop(raw, 100, 1);
    mosquitto_loop(raw, 100, 1);

    ASSERT_TRUE(
        device.listener->waitFor([](auto& messages, auto&) { return countNumbered(messages, 5) == 1; }));
    device.listener->waitFor([](auto& messages, auto&) {
        EXPECT_EQ(messages.size(), 3u);
        if (messages.size() == 3) {
            EXPECT_EQ(messages[0].payload, Value(kPushNoticeOfflineMessagesPending));
            EXPECT_EQ(messages[1].payload, Value(kPushNoticeNoStorage));
            EXPECT_EQ(messages[1].topic, kServiceTopic);
            EXPECT_FALSE(messages[2].senderID);
        }
        return true;
    });
    mosquitto_disconnect(raw);
    mosquitto_destroy(raw);
}

}  // namespace
}  // namespace svx::platform
