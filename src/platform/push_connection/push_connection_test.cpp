/*
 * Runs the push connection against a real mosquitto broker started for each fixture test, covering
 * delivery, requests to the server, access between accounts, spooling on receipt and resending
 * until confirmed. A Device bundles a connection with its store, queue, handler and listener;
 * sendPush() goes out through the connection, crosses the broker, and comes back through the other
 * device's handler into a RecordingListener. RawClient and the bare mosquitto clients stand beside
 * it to send or read what a Device would not. Callbacks arrive on other threads, so the helpers
 * keep results under a mutex and tests wait on conditions with a bound. Devices are created, then
 * started, and connected() is awaited where a test relies on the session.
 */
#include "platform/push_connection.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <utility>

#include "platform/log.h"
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

// The push topic travels inside the payload and is what a Device's listener registers for. It is
// separate from the MQTT topic, which deviceTopic() builds from the environment, the recipient and
// the sender.
constexpr const char* kServiceTopic = "com.orvale.svx.test";

// Records what a push handler hands its listener, and wakes a waiting test.
class RecordingListener : public PushHandlerListener {
  public:
    void pushHandlerDidReceiveMessage(const std::string&, std::optional<std::int64_t>,
                                      const Value&) override {
        // Failing here names the cause. If this overload did nothing, a message handed on without
        // its sender ID would show up only as a 20 s time-out in some waitFor().
        ADD_FAILURE() << "the push handler hands the sender ID on";
    }
    void pushHandlerDidReceiveMessageFromID(const std::string& topic, std::optional<std::int64_t> command,
                                            const Value& payload,
                                            const std::optional<std::string>& senderID) override {
        record({topic, command, payload, senderID});
    }
    // Notices go into the same list as messages, with their kind as a string payload, so a test
    // can check their order relative to pushes. countNumbered() passes over them because a string
    // payload is not a dictionary.
    void pushHandlerReceivedOfflineMessagePending(const std::string& topic) override {
        record({topic, std::nullopt, Value(kPushNoticeOfflineMessagesPending), std::nullopt});
    }
    void pushHandlerReceivedNoStorageResponse(const std::string& topic) override {
        record({topic, std::nullopt, Value(kPushNoticeNoStorage), std::nullopt});
    }
    // Each report is kept, including one without a token. The list is never cleared, and
    // connected() relies on that.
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
    // The predicate runs under the lock with direct access to both lists, so it must not call back
    // into this listener. It is tried before any waiting, so a predicate that returns true at once
    // serves as a locked look at the lists: its expectations run exactly once. On a time-out the
    // result is that of one last try.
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
    // Guards both lists. The handler's callbacks write them on the device's queue while the test
    // thread reads them.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Message> m_messages;
    std::vector<std::optional<Value::Data>> m_tokens;
};

// The completion of one send, waited for.
struct SendResult {
    std::mutex mutex;
    std::condition_variable done;
    // A count instead of a flag lets a test tell a completion that ran twice from one that ran
    // once, and check that none has run yet.
    int calls = 0;
    std::optional<Value::Dict> reply;
    std::optional<Error> error;

    // The callback holds a bare pointer to this object, so the object has to stay in place until
    // the callback has run. Reply and error are both stored as given; a test checks which of the
    // two is set.
    VroPushTransport::Completion completion() {
        return [this](std::optional<Value::Dict> r, std::optional<Error> e) {
            std::lock_guard lock(mutex);
            ++calls;
            reply = std::move(r);
            error = std::move(e);
            done.notify_all();
        };
    }
    // Returns at once if the completion has already run, since the count is checked before
    // waiting. False means that 20 s passed without it, which callers assert on before reading
    // reply or error.
    bool wait() {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, 20s, [&] { return calls > 0; });
    }
};

// One device: its credential store and spool under its directory, its broker account, handler,
// listener and connection.
struct Device {
    // Options come in by value so that a test can preset a resend delay or a testing hook; the
    // handler, store, queue and spool directory are then overwritten with this device's own. Two
    // Devices made one after the other on the same directory share the stored token and spool,
    // which is how tests play a restart.
    Device(const std::filesystem::path& directory, const TestPushBroker& broker,
           const TestPushBroker::Device& account, PushConnection::Options options = {})
        : store(directory),
          queue(Queue::createSerial("push-test")),
          listener(std::make_shared<RecordingListener>()) {
        handler.addListener(listener, {kServiceTopic}, {}, *queue);
        options.handler = &handler;
        options.store = &store;
        options.queue = queue.get();
        options.spoolDirectory = directory / "PushSpool";
        connection = PushConnection::create(broker.settingsFor(account.credentials), std::move(options));
    }
    ~Device() {
        if (connection)
            connection->stop();
    }
    // The handler reports a token once the connection is up, so the first report stands for being
    // connected. It stays true after the connection drops, because reports are never removed; for
    // the present state a test asks connection->isConnected().
    bool connected() {
        return listener->waitFor([&](auto&, auto& tokens) { return !tokens.empty(); });
    }

    SQLiteCredentialStore store;
    std::shared_ptr<Queue> queue;
    PushHandler handler;
    std::shared_ptr<RecordingListener> listener;
    // Declared last, so this reference is dropped first, while the store, queue and handler that
    // the connection was given pointers to are still there. The destructor has called stop() by
    // then.
    std::shared_ptr<PushConnection> connection;
};

// A plain MQTT 5 client of the broker, as another program on the machine would be one.
class RawClient {
  public:
    // Callbacks are all set before the connect and before the loop thread starts, so no early
    // answer is missed. Protocol version 5 is needed because only there does a PUBACK carry a
    // reason code, which publish() returns. A null client ID is accepted by mosquitto_new only
    // together with a clean session, hence the true.
    RawClient(int port, const std::optional<TestPushBroker::Credentials>& credentials,
              const char* clientID = nullptr) {
        mosquitto_lib_init();
        if (credentials)
            m_userName = credentials->username;
        m_client = mosquitto_new(clientID, true, this);
        mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        if (credentials)
            mosquitto_username_pw_set(m_client, credentials->username.c_str(), credentials->password.c_str());
        mosquitto_connect_v5_callback_set(
            m_client, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
                static_cast<RawClient*>(self)->note([&](RawClient& c) { c.m_connack = rc; });
            });
        mosquitto_disconnect_v5_callback_set(
            m_client, [](mosquitto*, void* self, int, const mosquitto_property*) {
                // The flag stays set for the life of the client. It ends the wait in publish()
                // when the broker answers a publish by closing the connection instead of sending a
                // PUBACK.
                static_cast<RawClient*>(self)->note([&](RawClient& c) { c.m_disconnected = true; });
            });
        mosquitto_subscribe_v5_callback_set(m_client, [](mosquitto*, void* self, int, int count,
                                                         const int* granted, const mosquitto_property*) {
            // With no result in the SUBACK the answer is recorded as 0x80, the first of the MQTT
            // failure codes, so the caller sees a refusal and not a granted QoS.
            static_cast<RawClient*>(self)->note(
                [&](RawClient& c) { c.m_granted = count > 0 ? granted[0] : 0x80; });
        });
        mosquitto_publish_v5_callback_set(
            m_client, [](mosquitto*, void* self, int, int reason, const mosquitto_property*) {
                static_cast<RawClient*>(self)->note([&](RawClient& c) { c.m_published.push_back(reason); });
            });
        mosquitto_message_v5_callback_set(
            m_client,
            [](mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*) {
                static_cast<RawClient*>(self)->note([&](RawClient& c) {
                    c.m_received.push_back(message->topic);
                    const auto* bytes = static_cast<const std::uint8_t*>(message->payload);
                    // An empty message has length 0 and gives an empty range, so it is kept as an
                    // empty payload and still counts in received(). The bytes are copied because
                    // the message belongs to the library once the callback returns.
                    c.m_payloads.emplace_back(bytes, bytes + std::max(message->payloadlen, 0));
                });
            });
        mosquitto_connect_bind_v5(m_client, "127.0.0.1", port, 30, nullptr, nullptr);
        mosquitto_loop_start(m_client);
    }
    // The loop thread calls back into this object, so it has to be gone before the client is
    // destroyed. The forced stop does not wait for the thread to finish by itself, which keeps a
    // client the broker refused from holding up the test.
    ~RawClient() {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, true);
        mosquitto_destroy(m_client);
    }
    // The broker's answer to the connect: 0 when it took the client.
    int connack() {
        wait([&] { return m_connack.has_value(); });
        std::lock_guard lock(m_mutex);
        return m_connack.value_or(-1);
    }
    // The granted QoS, or the refusal's reason code.
    int subscribe(const std::string& filter) {
        mosquitto_subscribe_v5(m_client, nullptr, filter.c_str(), 1, 0, nullptr);
        wait([&] { return m_granted.has_value(); });
        std::lock_guard lock(m_mutex);
        // The answer is taken out as it is read, so that the next call waits for its own SUBACK.
        // Without that, the second of several filters in a row would return the first one's result
        // at once. -1 means no answer came within 20 s.
        return std::exchange(m_granted, std::nullopt).value_or(-1);
    }
    // The PUBACK's reason code; -1 when the broker cut the connection instead.
    int publish(const std::string& topic, const Value::Dict& payload, bool retain = false) {
        const Value::Data bytes = *plist::encodeBinary(Value(payload));
        // The number of PUBACKs seen so far is also the index of the next one. With two publishes
        // already answered, before is 2, the wait ends at size 3, and m_published[2] is this
        // call's code. That holds as long as one thread publishes at a time and waits for each
        // answer. It is read before sending because the answer may come on the loop thread
        // straight away.
        std::size_t before = 0;
        {
            std::lock_guard lock(m_mutex);
            before = m_published.size();
        }
        mosquitto_publish_v5(m_client, nullptr, topic.c_str(), static_cast<int>(bytes.size()), bytes.data(),
                             1, retain, nullptr);
        wait([&] { return m_published.size() > before || m_disconnected; });
        std::lock_guard lock(m_mutex);
        return m_published.size() > before ? m_published[before] : -1;
    }
    std::size_t received() {
        std::lock_guard lock(m_mutex);
        return m_received.size();
    }
    // What arrived, decoded (a null value for what is not a property list).
    std::vector<Value> payloads() {
        std::lock_guard lock(m_mutex);
        std::vector<Value> decoded;
        for (const Value::Data& bytes : m_payloads)
            decoded.push_back(plist::decode(bytes).valueOr(Value()));
        return decoded;
    }
    // Unlike wait(), the predicate gets a decoded copy of the payloads, so it may take its time
    // and look inside the values without touching the members.
    template <typename Predicate>
    bool waitForPayloads(Predicate predicate, std::chrono::seconds bound) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] {
            // payloads() takes the same mutex, which is not recursive, so the lock is given up
            // around the call. It has to be held again on return, as the condition variable
            // expects when it goes back to waiting.
            lock.unlock();
            const bool met = predicate(payloads());
            lock.lock();
            return met;
        });
    }
    // Empty for an anonymous client. For a provisioned one it is the topic level under which the
    // broker lets the client publish, so tests pass it to deviceTopic() as the sender.
    const std::string& userName() const { return m_userName; }

  private:
    template <typename Change>
    void note(Change change) {
        std::lock_guard lock(m_mutex);
        change(*this);
        m_changed.notify_all();
    }
    // The outcome of the wait is not returned: each caller locks again and looks at the members
    // itself, turning a missing answer into -1. The predicate runs under the lock and reads the
    // members directly.
    template <typename Predicate>
    void wait(Predicate predicate) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 20s, predicate);
    }
    mosquitto* m_client = nullptr;
    std::string m_userName;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Optional, because 0 is a real answer here, meaning the connection was accepted, or QoS 0
    // granted for the subscription below. An empty value means that nothing has been heard yet.
    std::optional<int> m_connack;
    std::optional<int> m_granted;
    bool m_disconnected = false;
    std::vector<int> m_published;
    std::vector<std::string> m_received;
    std::vector<Value::Data> m_payloads;
};

// Builds svx/<environment>/<recipient's token in hex>/<sender level>. The last level says who sent
// the push: a device's user name, or the server's name. A "+" in its place makes a filter for
// pushes from anyone to that recipient.
std::string deviceTopic(const Value::Data& recipient, const std::string& senderLevel) {
    return std::string("svx/") + kDefaultPushEnvironmentName + "/" + VroHexStringFromData(recipient) + "/" +
           senderLevel;
}

class PushConnectionTest : public ::testing::Test {
  protected:
    // A skip or a failed assertion in SetUp keeps the test body from running, so bodies may use
    // broker without checking it for null.
    void SetUp() override {
        if (!TestPushBroker::installed())
            GTEST_SKIP() << "mosquitto is not installed (scripts/bootstrap installs it)";
        broker = std::make_unique<TestPushBroker>(root.path() / "broker");
        ASSERT_TRUE(broker->start());
    }
    // "t" names the recipient by its token; a push sent without it goes to the server topic
    // instead, as the request test does. "c" comes out at the listener as the command, 242, and
    // "n" is the number countNumbered() looks for, so each push in a test gets its own.
    Value::Dict messageTo(const Device& device, std::int64_t number) {
        return {{"t", Value(device.connection->pushToken())},
                {"c", Value(std::int64_t{242})},
                {"n", Value(number)}};
    }
    // Counts copies, so that a test can tell a push delivered twice from one delivered once.
    // Payloads that are not dictionaries, have no "n", or hold something other than an integer
    // there count as no match.
    static std::size_t countNumbered(const std::vector<RecordingListener::Message>& messages,
                                     std::int64_t number) {
        std::size_t count = 0;
        for (const auto& message : messages)
            if (const Value::Dict* map = message.payload.asDict();
                map && map->contains("n") && map->at("n").asIntegral() == number)
                ++count;
        return count;
    }

    // Declared before broker, so the broker object goes first and its directory's owner after it.
    ScopedTestRoot root;
    std::unique_ptr<TestPushBroker> broker;
};

TEST_F(PushConnectionTest, TheTokenIsTheProvisionedOneAndMessagesCrossBetweenDevices) {
    const TestPushBroker::Device accountA = broker->provisionDevice();
    const TestPushBroker::Device accountB = broker->provisionDevice();
    {
        // A token the device made for itself before it was provisioned gives way to the broker's.
        SQLiteCredentialStore earlier(root.path() / "a");
        // The store is opened and closed in a scope of its own, so that the token is on disk and
        // the database released before the Device below opens the same directory.
        ASSERT_TRUE(PushConnection::loadOrMakeToken(earlier));
    }
    Device again(root.path() / "a", *broker, accountA);
    ASSERT_TRUE(again.connection);
    EXPECT_EQ(again.connection->pushToken(), accountA.token);
    EXPECT_EQ(PushConnection::loadOrMakeToken(again.store), accountA.token);  // as a restart reads it
    Device other(root.path() / "b", *broker, accountB);
    again.connection->start();
    other.connection->start();
    ASSERT_TRUE(again.connected() && other.connected());
    EXPECT_EQ(again.handler.pushToken(), accountA.token);

    SendResult sent;
    again.connection->sendPush(kServiceTopic, messageTo(other, 1), true, 20, sent.completion());
    ASSERT_TRUE(sent.wait());
    EXPECT_FALSE(sent.error);
    // For a push to another device success is a reply that is present but empty. Only a request to
    // the server gets contents back.
    EXPECT_EQ(sent.reply, Value::Dict{});
    ASSERT_TRUE(
        other.listener->waitFor([](auto& messages, auto&) { return countNumbered(messages, 1) == 1; }));
    // The predicate returns true whatever it finds, so this does not wait; it runs the checks
    // under the listener's lock. The message was built without any sender, so the ID compared here
    // is one the connection supplied.
    other.listener->waitFor([&](auto& messages, auto&) {
        EXPECT_EQ(messages.front().topic, kServiceTopic);
        EXPECT_EQ(messages.front().command, 242);
        EXPECT_EQ(messages.front().senderID, VroHexStringFromData(accountA.token));
        return true;
    });
}

TEST(PushConnectionSettingsTest, AUserNameOrPasswordFileThatCannotBeTrustedMeansNoConnection) {
    ScopedTestRoot root;
    // 64 hex digits, a token of 32 bytes. The refused names below stay close to it: 62 digits is
    // still a whole number of bytes but too few, and 63 digits plus a "g" has the right length
    // with one wrong character.
    const std::string hex(64, 'a');
    const std::filesystem::path settingsPath = root.path() / "etc/sorvex/push.plist";
    const std::filesystem::path passwordPath = root.path() / "etc/sorvex/push-password";
    std::filesystem::create_directories(settingsPath.parent_path());
    struct Case {
        const char* name;
        Value userName;
        std::optional<mode_t> passwordMode;  // none: no password file
        bool passwordIsALink = false;
        bool connects = false;
    };
    // The first row is the one that loads, and each other row changes a single thing in it. A row
    // that stops being refused therefore points to the one check that was lost. Rows leave out the
    // last fields where they are false.
    const Case cases[] = {
        {"provisioned", Value(hex), 0600, false, true},
        {"upper case", Value(std::string(64, 'A')), 0600},
        {"too short", Value(std::string(62, 'a')), 0600},
        {"not hex", Value(std::string(63, 'a') + "g"), 0600},
        {"the server's name", Value("server"), 0600},
        {"not a string", Value(std::int64_t{1}), 0600},
        {"password file missing", Value(hex), std::nullopt},
        {"password file readable by others", Value(hex), 0644},
        {"password file behind a link", Value(hex), 0600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the row before left behind. A leftover password file would give the
        // "missing" row a password, and a leftover link would make create_symlink fail. Removing a
        // path that is not there is no error.
        std::filesystem::remove(passwordPath);
        std::filesystem::remove(root.path() / "etc/sorvex/elsewhere");
        if (c.passwordMode) {
            const std::filesystem::path real =
                c.passwordIsALink ? root.path() / "etc/sorvex/elsewhere" : passwordPath;
            // The temporary stream closes at the end of the statement, so the text is on disk
            // before the mode changes. The mode is set explicitly because the one at creation
            // depends on the umask. The newline is there to be stripped: the loaded password is
            // expected as "hunter2".
            std::ofstream(real) << "hunter2\n";
            std::filesystem::permissions(real, static_cast<std::filesystem::perms>(*c.passwordMode));
            if (c.passwordIsALink)
                std::filesystem::create_symlink(real, passwordPath);
        }
        // The PasswordFile path is absolute, yet the file was written below the test root: the
        // first row loads only if such paths are looked up inside that root. No broker runs in
        // this test, since load() is all that is called, so nothing has to answer on the port.
        std::ofstream(settingsPath) << *plist::encodeXML(
            Value(Value::Dict{{"Host", Value("127.0.0.1")},
                              {"Port", Value(std::int64_t{1883})},
                              {"Username", c.userName},
                              {"PasswordFile", Value("/etc/sorvex/push-password")}}));
        SQLiteCredentialStore store(root.path() / "store");
        const std::optional<PushConnectionSettings> settings = PushConnectionSettings::load(store);
        EXPECT_EQ(settings.has_value(), c.connects);
        if (settings) {
            EXPECT_EQ(settings->username, hex);
            EXPECT_EQ(settings->password, "hunter2");
        }
    }
}

TEST_F(PushConnectionTest, MessageQueuedWhileTheBrokerIsDownIsDeliveredOnceAfterItRestarts) {
    Device sender(root.path() / "a", *broker, broker->provisionDevice());
    Device receiver(root.path() / "b", *broker, broker->provisionDevice());
    sender.connection->start();
    receiver.connection->start();
    ASSERT_TRUE(sender.connected() && receiver.connected());

    // SIGTERM lets mosquitto shut down in order and keep its sessions, unlike the SIGKILL used
    // where a test wants them lost.
    broker->stop(SIGTERM);
    SendResult whileDown;
    sender.connection->sendPush(kServiceTopic, messageTo(receiver, 7), false, 60, whileDown.completion());
    // Both devices keep the settings they were created with, so the restarted broker has to answer
    // on the same port. The send has 60 s to run, long enough for the client to reconnect and
    // deliver the queued push.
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
    // Checked after push 8 has arrived, so a second completion caused by the reconnect would have
    // had time to show. The lock is needed because the completion writes the count from another
    // thread.
    std::lock_guard lock(whileDown.mutex);
    EXPECT_EQ(whileDown.calls, 1);
}

// The test's server: keeps each request that reaches the server topic.
struct ServerRequests {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::string, Value::Dict>> requests;  // (topic, payload)

    // Static, since the library takes a plain function; self is the object passed to
    // mosquitto_new. Decoding is done before the lock is taken, so the test thread is held up only
    // for the append.
    static void received(mosquitto*, void* self, const mosquitto_message* message) {
        auto* requests = static_cast<ServerRequests*>(self);
        auto decoded = plist::decode(std::span(static_cast<const std::uint8_t*>(message->payload),
                                               static_cast<std::size_t>(message->payloadlen)));
        std::lock_guard lock(requests->mutex);
        // A payload that cannot be decoded is kept as an empty dictionary. The test then stops at
        // the missing reply ID, not at a time-out that would suggest nothing came.
        requests->requests.emplace_back(message->topic,
                                        decoded && decoded->asDict() ? *decoded->asDict() : Value::Dict{});
        requests->arrived.notify_all();
    }
};

TEST_F(PushConnectionTest, OnlyTheServersReplyWithTheRequestsIDCompletesARequest) {
    const TestPushBroker::Credentials serverAccount = broker->provision(kPushServerUserName);
    ServerRequests requests;
    mosquitto_lib_init();
    mosquitto* server = mosquitto_new(nullptr, true, &requests);
    mosquitto_username_pw_set(server, serverAccount.username.c_str(), serverAccount.password.c_str());
    mosquitto_message_callback_set(server, &ServerRequests::received);
    ASSERT_EQ(mosquitto_connect(server, "127.0.0.1", broker->port(), 30), MOSQ_ERR_SUCCESS);
    const std::string serverTopics = std::string("svx/") + kDefaultPushEnvironmentName + "/server/+";
    ASSERT_EQ(mosquitto_subscribe(server, nullptr, serverTopics.c_str(), 1), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(mosquitto_loop_start(server), MOSQ_ERR_SUCCESS);

    const TestPushBroker::Device account = broker->provisionDevice();
    Device device(root.path() / "a", *broker, account);
    EXPECT_EQ(device.connection->serverTopic(), std::string("svx/") + kDefaultPushEnvironmentName +
                                                    "/server/" + VroHexStringFromData(account.token));
    device.connection->start();
    ASSERT_TRUE(device.connected());
    SendResult result;
    device.connection->sendPush(kServiceTopic, {{"c", Value(std::int64_t{96})}}, true, 20,
                                result.completion());
    // The ID is made by the connection, not by the test, so it is read from the request as the
    // server received it and then used for the real reply and the two false ones.
    std::int64_t replyID = 0;
    {
        std::unique_lock lock(requests.mutex);
        ASSERT_TRUE(requests.arrived.wait_for(lock, 20s, [&] { return !requests.requests.empty(); }));
        const auto& [topic, payload] = requests.requests.front();
        EXPECT_EQ(topic, device.connection->serverTopic());
        ASSERT_TRUE(payload.contains(kPushReplyIDKey));
        replyID = *payload.at(kPushReplyIDKey).asIntegral();
    }
    auto reply = [&](std::int64_t id, const char* answer) {
        return Value::Dict{{kPushTopicKey, Value(kServiceTopic)},
                           {kPushReplyIDKey, Value(id)},
                           {"c", Value(std::int64_t{97})},
                           {"answer", Value(answer)}};
    };
    // Another device that learnt the ID, and the server with an ID nobody waits for, answer first:
    // neither is the reply (both reach the listener as plain messages).
    RawClient other(broker->port(), broker->provisionDevice().credentials);
    ASSERT_EQ(other.connack(), 0);
    ASSERT_EQ(other.publish(deviceTopic(account.token, other.userName()), reply(replyID, "forged")), 0);
    RawClient serverAgain(broker->port(), serverAccount);
    ASSERT_EQ(serverAgain.connack(), 0);
    ASSERT_EQ(
        serverAgain.publish(deviceTopic(account.token, kPushServerUserName), reply(replyID + 1, "stray")), 0);
    // Both false answers have now gone through the connection to the listener, so the zero checked
    // next means that they were handled and turned down, not that they are still on their way.
    ASSERT_TRUE(device.listener->waitFor([](auto& messages, auto&) { return messages.size() == 2; }));
    {
        // The block ends the lock before the true reply is published. The completion takes the
        // same mutex and could not finish while the test held it.
        std::lock_guard lock(result.mutex);
        EXPECT_EQ(result.calls, 0);
    }
    ASSERT_EQ(serverAgain.publish(deviceTopic(account.token, kPushServerUserName), reply(replyID, "answer")),
              0);
    ASSERT_TRUE(result.wait());
    EXPECT_FALSE(result.error);
    ASSERT_TRUE(result.reply);
    EXPECT_EQ(result.reply->at("answer"), Value("answer"));
    // The reply ID belongs to the transport, so the caller gets the server's answer without it.
    EXPECT_FALSE(result.reply->contains(kPushReplyIDKey));

    // The order matters: an unforced mosquitto_loop_stop waits for the thread to end, which it
    // does only after a disconnect, and the client may be destroyed only once the thread is gone.
    mosquitto_disconnect(server);
    mosquitto_loop_stop(server, false);
    mosquitto_destroy(server);
}

TEST_F(PushConnectionTest, NoOtherClientOfTheBrokerReadsADevicesPushesSpeaksForItOrTakesItsSession) {
    const TestPushBroker::Device victimAccount = broker->provisionDevice();
    const TestPushBroker::Device senderAccount = broker->provisionDevice();
    const TestPushBroker::Device thiefAccount = broker->provisionDevice();
    Device victim(root.path() / "v", *broker, victimAccount);
    Device sender(root.path() / "s", *broker, senderAccount);
    victim.connection->start();
    sender.connection->start();
    ASSERT_TRUE(victim.connected() && sender.connected());
    const std::string victimHex = VroHexStringFromData(victimAccount.token);

    RawClient anonymous(broker->port(), std::nullopt);
    EXPECT_NE(anonymous.connack(), 0) << "an anonymous client is refused";
    // Only the password differs from the victim's real account. The refusal therefore rests on the
    // password and not on the name or client ID, which are both right.
    TestPushBroker::Credentials wrongPassword = victimAccount.credentials;
    wrongPassword.password += "x";
    RawClient guesser(broker->port(), wrongPassword, victimHex.c_str());
    EXPECT_NE(guesser.connack(), 0) << "the device's name without its password is refused";

    // The thief takes the victim's token as its client ID and asks for its topics.
    RawClient thief(broker->port(), thiefAccount.credentials, victimHex.c_str());
    ASSERT_EQ(thief.connack(), 0);
    // The results are not checked, because a broker may grant a filter and still deliver nothing
    // on it. What counts is that the thief has received no message by the end of the test.
    for (const std::string& filter : {deviceTopic(victimAccount.token, "+"), std::string("svx/#"),
                                      std::string("svx/") + kDefaultPushEnvironmentName + "/server/+"})
        thief.subscribe(filter);
    // It cannot speak as the sender, in the topic or in the payload.
    const Value::Dict forged{{kPushTopicKey, Value(kServiceTopic)},
                             {"n", Value(std::int64_t{66})},
                             {"c", Value(std::int64_t{242})}};
    // MQTT 5 reason codes from 0x80 up are failures. This publish uses the sender's name as its
    // last topic level while logged in as the thief, so the broker itself turns it down.
    EXPECT_GE(
        thief.publish(deviceTopic(victimAccount.token, VroHexStringFromData(senderAccount.token)), forged),
        0x80);
    Value::Dict lyingPayload = forged;
    lyingPayload["n"] = Value(std::int64_t{67});
    lyingPayload[kPushSenderKey] = Value(senderAccount.token);
    // Here the topic is honest and only the payload claims another sender, so the broker accepts
    // it with 0. Dropping it is left to the victim's connection, which is why push 67 is looked
    // for at the listener below.
    EXPECT_EQ(thief.publish(deviceTopic(victimAccount.token, thief.userName()), lyingPayload), 0);

    SendResult sent;
    sender.connection->sendPush(kServiceTopic, messageTo(victim, 1), false, 20, sent.completion());
    ASSERT_TRUE(sent.wait());
    ASSERT_TRUE(
        victim.listener->waitFor([](auto& messages, auto&) { return countNumbered(messages, 1) == 1; }));
    victim.listener->waitFor([&](auto& messages, auto&) {
        EXPECT_EQ(countNumbered(messages, 66), 0u);
        EXPECT_EQ(countNumbered(messages, 67), 0u);
        EXPECT_EQ(messages.back().senderID, VroHexStringFromData(senderAccount.token));
        return true;
    });
    EXPECT_EQ(thief.received(), 0u);
    // In MQTT a client that connects under an ID already in use pushes out the earlier one. The
    // thief used the victim's token as its ID, so the victim still being connected shows that the
    // clash did not reach it.
    EXPECT_TRUE(victim.connection->isConnected());
}

TEST_F(PushConnectionTest, ARefusedConnectionIsLoggedOnceAndRetriedWithBackOff) {
    TestPushBroker::Device account = broker->provisionDevice();
    account.credentials.password += "-wrong";
    CapturedLog log;
    Device device(root.path() / "a", *broker, account);
    device.connection->start();
    // The client's loop tries again after 1 s, then 2 s: by the third attempt the line is still one,
    // and it names the broker.
    const std::string refused = "The push broker at 127.0.0.1:" + std::to_string(broker->port()) +
                                " refused the connection: ";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && !log.contains(refused))
        std::this_thread::yield();
    // The wait is expected to run its full length. Retries after 1 s and then 2 s put the third
    // attempt about 3 s after the first, so 4 s takes it in, and the count below then shows that
    // repeats added no line.
    EXPECT_FALSE(device.listener->waitFor([](auto&, auto& tokens) { return !tokens.empty(); }, 4s));
    EXPECT_EQ(log.count(refused), 1u);
    EXPECT_FALSE(device.connection->isConnected());
}

TEST_F(PushConnectionTest, APublishTheBrokerRefusesFailsItsSend) {
    const TestPushBroker::Device receiverAccount = broker->provisionDevice();
    Device receiver(root.path() / "r", *broker, receiverAccount);
    // This device publishes under another's name, which the broker's access list refuses.
    Device liar(root.path() / "l", *broker, broker->provisionDevice(),
                {.senderLevelForTesting = VroHexStringFromData(receiverAccount.token)});
    receiver.connection->start();
    liar.connection->start();
    // The liar connects like any other device, because its credentials are its own. Only the
    // sender level in its publish topic is false, so the failure tested here is that of a publish
    // and not of a login.
    ASSERT_TRUE(receiver.connected() && liar.connected());
    SendResult sent;
    liar.connection->sendPush(kServiceTopic, messageTo(receiver, 1), true, 20, sent.completion());
    ASSERT_TRUE(sent.wait());
    ASSERT_TRUE(sent.error);
    // The refusal arrives as the PUBACK's reason code and ends the send with the same error code
    // as a send that runs out of time without a broker.
    EXPECT_EQ(sent.error->code(), kMessageDeliveryErrorNoServer);
    EXPECT_FALSE(sent.reply);
}

// Holds a queue until released, as a busy main queue does.
struct HeldQueue {
    // The queue is serial and runs one block at a time, so the block parked here keeps back
    // everything queued behind it until release(). Blocks queued earlier still run first.
    explicit HeldQueue(Queue& queue) {
        queue.async([this] {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return open; });
        });
    }
    // Frees the queue even when a failed assertion leaves the test early. In the test the object
    // is declared after the Device, so it lets go before that Device is torn down. A second
    // release() changes nothing.
    ~HeldQueue() { release(); }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        released.notify_all();
    }
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
};

TEST_F(PushConnectionTest, APushTheBrokerCountsAsDeliveredIsHandedOnOnceAfterARestart) {
    const TestPushBroker::Device receiverAccount = broker->provisionDevice();
    Device sender(root.path() / "s", *broker, broker->provisionDevice());
    sender.connection->start();
    ASSERT_TRUE(sender.connected());
    {
        Device receiver(root.path() / "r", *broker, receiverAccount);
        receiver.connection->start();
        ASSERT_TRUE(receiver.connected());
        // The receiver's queue is busy when the push comes: the process ends before it is handled.
        HeldQueue held(*receiver.queue);
        SendResult sent;
        sender.connection->sendPush(kServiceTopic, messageTo(receiver, 1), false, 20, sent.completion());
        // The send completes once the broker has taken the push. It does not depend on the
        // receiver, whose queue is held at this point.
        ASSERT_TRUE(sent.wait());
        ASSERT_FALSE(sent.error);
        SendResult second;
        sender.connection->sendPush(kServiceTopic, messageTo(receiver, 2), false, 20, second.completion());
        ASSERT_TRUE(second.wait());
        // Both taken by the receiver's client, hence acknowledged to the broker.
        const auto spooled = [&] {
            std::size_t count = 0;
            for (const auto& entry : std::filesystem::directory_iterator(root.path() / "r" / "PushSpool"))
                count += entry.path().extension() == ".push";
            return count;
        };
        // Polls, because the spool is a directory with nothing to signal a change. Two files must
        // be there before the stop, or the restarted device would be tested with pushes the broker
        // still had and not with spooled ones.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (spooled() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_EQ(spooled(), 2u);
        // Stop comes before release on purpose. Once freed, the queue finds a stopped connection
        // and hands nothing on, so both pushes stay in the spool; the other way round the listener
        // could get them before the restart.
        receiver.connection->stop();
        held.release();
        EXPECT_FALSE(receiver.listener->waitFor([](auto& messages, auto&) { return !messages.empty(); }, 1s));
    }
    // The same directory and account as the receiver above, so it opens the spool that one left.
    // Its listener is new and empty, so any push counted here was handed on after the restart.
    Device restarted(root.path() / "r", *broker, receiverAccount);
    restarted.connection->start();
    ASSERT_TRUE(restarted.listener->waitFor([](auto& messages, auto&) {
        return countNumbered(messages, 1) == 1 && countNumbered(messages, 2) == 1;
    }));
    // Nothing arrives a second time, whatever the broker still had.
    SendResult after;
    sender.connection->sendPush(kServiceTopic, messageTo(restarted, 3), false, 20, after.completion());
    ASSERT_TRUE(
        restarted.listener->waitFor([](auto& messages, auto&) { return countNumbered(messages, 3) == 1; }));
    restarted.listener->waitFor([](auto& messages, auto&) {
        EXPECT_EQ(countNumbered(messages, 1), 1u);
        EXPECT_EQ(countNumbered(messages, 2), 1u);
        return true;
    });
}

TEST_F(PushConnectionTest, APushTheSpoolCannotKeepStaysWithTheBrokerUntilItCan) {
    const TestPushBroker::Device receiverAccount = broker->provisionDevice();
    Device sender(root.path() / "s", *broker, broker->provisionDevice());
    Device receiver(root.path() / "r", *broker, receiverAccount);
    sender.connection->start();
    receiver.connection->start();
    ASSERT_TRUE(sender.connected() && receiver.connected());
    // The names the spool's next entries would take are taken, as a full disk would refuse them.
    const std::filesystem::path spool = root.path() / "r" / "PushSpool";
    std::vector<std::filesystem::path> obstacles;
    // Ten names are blocked so that the test does not depend on which number the spool has
    // reached. Each becomes a directory with another inside it, so neither creating a file of that
    // name nor renaming one over it can succeed.
    for (int sequence = 0; sequence < 10; ++sequence) {
        char name[32];
        // Pads the number to 20 digits: sequence 3 gives nineteen zeros, a 3 and ".push". That is
        // 25 characters and a terminator, which fits the 32 bytes.
        std::snprintf(name, sizeof name, "%020d.push", sequence);
        obstacles.push_back(spool / name / "inside");
        std::filesystem::create_directories(obstacles.back());
    }
    SendResult sent;
    sender.connection->sendPush(kServiceTopic, messageTo(receiver, 1), false, 20, sent.completion());
    ASSERT_TRUE(sent.wait());
    // The sender has already been told of success, since the broker took the push. Nothing may
    // reach the listener in these 2 s, because a push that was not spooled must not be handed on
    // either.
    EXPECT_FALSE(receiver.listener->waitFor([](auto& messages, auto&) { return !messages.empty(); }, 2s));
    // Each entry is the inner directory, so its parent is the blocked name, and removing that
    // takes both away and lets the spool write again.
    for (const auto& obstacle : obstacles)
        std::filesystem::remove_all(obstacle.parent_path());
    // The broker sends it again to the session the connection makes anew.
    ASSERT_TRUE(receiver.listener->waitFor(
        [](auto& messages, auto&) { return countNumbered(messages, 1) == 1; }, 90s));
}

TEST_F(PushConnectionTest, SendWithoutABrokerFailsWhenItsTimeOutRunsOut) {
    Device device(root.path() / "a", *broker, broker->provisionDevice());
    // Killed before the device starts, so no session ever exists and the push can only wait. The
    // 0.3 s given to sendPush() runs out long before the 20 s bound of wait(), so the completion
    // has to come from the time-out.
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
    const TestPushBroker::Device account = broker->provisionDevice();
    Device device(root.path() / "a", *broker, account);
    device.connection->start();
    ASSERT_TRUE(device.connected());
    auto encoded = [](Value value) { return *plist::encodeBinary(value); };
    // From the command row on, most rows carry a valid topic and one bad field, so each reaches
    // the check it is meant for and is not dropped earlier for lack of a topic. All are published
    // on a topic the device really reads.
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
        {"push ID of the wrong size",
         encoded(Value(Value::Dict{{kPushTopicKey, Value(kServiceTopic)}, {kPushIDKey, Value(Value::Data(3))}}))},
        {"sent time of the wrong kind",
         encoded(Value(Value::Dict{{kPushTopicKey, Value(kServiceTopic)}, {kPushSentKey, Value("today")}}))},
        // Only a device confirms, and only the push it was sent.
        {"a confirmation from the server",
         encoded(Value(Value::Dict{{kPushTopicKey, Value(std::string())},
                                   {kPushConfirmsKey, Value(Value::Data(kPushIDSize))}}))},
        {"unknown notice",
         encoded(Value(Value::Dict{{kPushTopicKey, Value(kServiceTopic)}, {kPushNoticeKey, Value("flush")}}))},
        {"over 1 MiB", [] {
             // The data alone is one byte over the limit, so the encoded payload is over it
             // whatever the property list adds around it.
             Value::Data big(kMaxPushPayloadSize + 1, 'x');
             return *plist::encodeBinary(Value(Value::Dict{{kPushTopicKey, Value(kServiceTopic)}, {"x", Value(big)}}));
         }()},
    };
    // A device may write to this device's topics under its own name only, and sends no notices.
    RawClient device2(broker->port(), broker->provisionDevice().credentials);
    ASSERT_EQ(device2.connack(), 0);
    // The broker accepts both, as the topic carries the device's own name, so the connection has
    // to drop them. If it did not, the listener would end up with five entries instead of three.
    for (const char* kind : {kPushNoticeOfflineMessagesPending, kPushNoticeNoStorage})
        EXPECT_EQ(device2.publish(deviceTopic(account.token, device2.userName()),
                                  {{kPushTopicKey, Value(kServiceTopic)}, {kPushNoticeKey, Value(kind)}}),
                  0);
    mosquitto_lib_init();
    // The server sends them all, as it sends the notices.
    const TestPushBroker::Credentials server = broker->provision(kPushServerUserName);
    // This client has no loop thread. Nothing is read from the network until mosquitto_loop is
    // called further down, so the messages are queued in the order of the code.
    mosquitto* raw = mosquitto_new(nullptr, true, nullptr);
    mosquitto_username_pw_set(raw, server.username.c_str(), server.password.c_str());
    ASSERT_EQ(mosquitto_connect(raw, "127.0.0.1", broker->port(), 30), MOSQ_ERR_SUCCESS);
    const std::string topic = deviceTopic(account.token, kPushServerUserName);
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
    // Drives the client by hand until nothing is left to write. Each round waits at most 100 ms
    // for the socket, so 50 rounds bound it at about 5 s. The extra round after it gives the
    // client a chance to read further answers.
    for (int i = 0; i < 50 && mosquitto_want_write(raw); ++i)
        mosquitto_loop(raw, 100, 1);
    mosquitto_loop(raw, 100, 1);

    // The good push is the last one published on the server's topic, and messages on one topic
    // keep their order. Once it is here the bad ones before it have been dealt with, so the total
    // of three can be checked without a further wait.
    ASSERT_TRUE(
        device.listener->waitFor([](auto& messages, auto&) { return countNumbered(messages, 5) == 1; }));
    device.listener->waitFor([](auto& messages, auto&) {
        EXPECT_EQ(messages.size(), 3u);
        // The size was only expected, not asserted, so this guard keeps the lookups below within
        // the list when the count is wrong.
        if (messages.size() == 3) {
            EXPECT_EQ(messages[0].payload, Value(kPushNoticeOfflineMessagesPending));
            EXPECT_EQ(messages[1].payload, Value(kPushNoticeNoStorage));
            EXPECT_EQ(messages[1].topic, kServiceTopic);
            // A push from the server comes without a sender ID, which is how a listener tells it
            // from a device's push.
            EXPECT_FALSE(messages[2].senderID);
        }
        return true;
    });
    mosquitto_disconnect(raw);
    mosquitto_destroy(raw);
}

// A retained message comes again with every subscribe, so every reconnect: the shipped broker
// keeps none (a device cannot fill its memory and disk with them: the client library stops setting
// the flag once the broker says so, and a raw client that sets it is cut off), and where a broker
// keeps one anyway the connection drops it with one line at each subscribe rather than handing
// the same push on again.
TEST_F(PushConnectionTest, ARetainedPushIsKeptByNoBrokerShippedAndDroppedByTheConnection) {
    const Value::Dict retained{{kPushTopicKey, Value(kServiceTopic)}, {"n", Value(std::int64_t{9})}};
    // A second broker that differs in one setting: its retain_available line is replaced, so it
    // stores retained messages. It needs a directory of its own beside the fixture's broker.
    TestPushBroker keeping(root.path() / "keeping", {{"retain_available", "retain_available true"}});
    ASSERT_TRUE(keeping.start());
    struct Case {
        const char* name;
        TestPushBroker& broker;
        std::size_t dropped;  // per connection
    } const cases[] = {{"the shipped broker", *broker, 0}, {"a broker that keeps them", keeping, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestPushBroker::Device victimAccount = c.broker.provisionDevice();
        {
            // The result of the retained publish is not checked, since the two brokers differ
            // there: one cuts the client off, which gives -1, and the other takes the message. The
            // push is stored, or not, before the victim first connects.
            RawClient stranger(c.broker.port(), c.broker.provisionDevice().credentials);
            ASSERT_EQ(stranger.connack(), 0);
            stranger.publish(deviceTopic(victimAccount.token, stranger.userName()), retained, true);
        }
        CapturedLog log;
        Device sender(root.path() / c.name / "s", c.broker, c.broker.provisionDevice());
        sender.connection->start();
        ASSERT_TRUE(sender.connected());
        for (int run = 0; run < 2; ++run) {
            // The same account connecting again, from a root of its own each time: the first run's
            // connection may still hold its spool while it winds down.
            Device victim(root.path() / c.name / ("v" + std::to_string(run)), c.broker, victimAccount);
            ASSERT_NE(victim.connection, nullptr);
            victim.connection->start();
            ASSERT_TRUE(victim.connected());
            SendResult sent;
            // Run 0 sends push 1 and run 1 sends push 2. Its arrival shows that the victim is
            // subscribed and working, so the absence of push 9, the retained one, means that it
            // was dropped.
            sender.connection->sendPush(kServiceTopic, messageTo(victim, 1 + run), false, 20,
                                        sent.completion());
            ASSERT_TRUE(sent.wait());
            ASSERT_TRUE(victim.listener->waitFor(
                [&](auto& messages, auto&) { return countNumbered(messages, 1 + run) == 1; }));
            victim.listener->waitFor([](auto& messages, auto&) {
                EXPECT_EQ(countNumbered(messages, 9), 0u);
                return true;
            });
            // The log is captured across both runs, so the count adds up: 1 and then 2 for the
            // broker that keeps the push, 0 both times for the shipped one.
            EXPECT_EQ(log.count("Dropping a retained push message of"), c.dropped * (run + 1));
            victim.connection->stop();
        }
    }
}

}  // namespace
}  // namespace svx::platform

namespace svx::platform {
namespace {

std::size_t outboxEntries(const std::filesystem::path& spool) {
    std::filesystem::path outbox = spool;
    // += appends to the name without a separator, so "PushSpool" becomes its neighbour
    // "PushSpool-outbox". With /= this would look for a directory inside the spool.
    outbox += "-outbox";
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(outbox))
        count += entry.path().extension() == ".push";
    return count;
}

// For state that has nothing to wait on, such as files or a connection's counter; it looks every
// 20 ms. The predicate is always tried at least once, and the deadline is checked only after it
// has failed.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::seconds bound = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST_F(PushConnectionTest, APushTheBrokerLosesComesAgainUntilItsReceiverHasItOnceEvenAcrossTheSendersRestart) {
    const TestPushBroker::Device senderAccount = broker->provisionDevice();
    const TestPushBroker::Device receiverAccount = broker->provisionDevice();
    // The short delay brings the resends within the test's bounds. The sleep near the end is
    // measured against it and has to grow if this does.
    const PushConnection::Options quick{.resendDelay = 1};
    auto sender = std::make_unique<Device>(root.path() / "s", *broker, senderAccount, quick);
    sender->connection->start();
    Value::Data receiverToken;
    {
        // The receiver has a session at the broker, and is away when the pushes come.
        Device receiver(root.path() / "r", *broker, receiverAccount);
        receiver.connection->start();
        ASSERT_TRUE(sender->connected() && receiver.connected());
        receiverToken = receiver.connection->pushToken();
    }
    // Uses the saved token instead of messageTo(), because the receiving Device no longer exists
    // when these pushes are sent.
    const auto to = [&](std::int64_t number) {
        return Value::Dict{{"t", Value(receiverToken)}, {"c", Value(std::int64_t{242})}, {"n", Value(number)}};
    };
    for (std::int64_t number = 1; number <= 3; ++number) {
        SendResult sent;
        sender->connection->sendPush(kServiceTopic, to(number), false, 20, sent.completion());
        ASSERT_TRUE(sent.wait());
        ASSERT_FALSE(sent.error);
    }
    // All three sends completed without error although nobody received them: success means that
    // the broker has the push. The sender counts each as unconfirmed and keeps one file for it
    // until the receiver answers.
    EXPECT_EQ(sender->connection->unconfirmedCount(), 3u);
    EXPECT_EQ(outboxEntries(root.path() / "s" / "PushSpool"), 3u);
    // Killed before its next save: the broker's copies, and the receiver's session, are gone.
    broker->stop(SIGKILL);
    // The sender is killed too; what it was told was sent is in its outbox.
    sender.reset();
    ASSERT_TRUE(broker->start());
    sender = std::make_unique<Device>(root.path() / "s", *broker, senderAccount, quick);
    // Creating the connection leaves the count at zero. The three files are taken up by start(),
    // so the 3 seen afterwards comes from the outbox on disk and not from memory.
    EXPECT_EQ(sender->connection->unconfirmedCount(), 0u);  // until it starts
    sender->connection->start();
    ASSERT_TRUE(sender->connected());
    EXPECT_EQ(sender->connection->unconfirmedCount(), 3u);

    Device receiver(root.path() / "r", *broker, receiverAccount);
    receiver.connection->start();
    // Asks for at least one copy of each, not exactly one. A duplicate would make an exact count
    // fail as a time-out; this way it is reported further down, with the push's number.
    ASSERT_TRUE(receiver.listener->waitFor(
        [](auto& messages, auto&) {
            return countNumbered(messages, 1) && countNumbered(messages, 2) && countNumbered(messages, 3);
        },
        30s));
    // The count falls only through the receiver's confirmations, which arrive as pushes of their
    // own and may come some time after the listener has the message.
    ASSERT_TRUE(eventually([&] { return sender->connection->unconfirmedCount() == 0; }));
    // Copies still on their way are dropped by the receiver; none is handed on twice.
    SendResult later;
    sender->connection->sendPush(kServiceTopic, to(4), false, 20, later.completion());
    ASSERT_TRUE(
        receiver.listener->waitFor([](auto& messages, auto&) { return countNumbered(messages, 4) == 1; }));
    ASSERT_TRUE(eventually([&] { return sender->connection->unconfirmedCount() == 0; }));
    std::this_thread::sleep_for(2500ms);  // past the next resend, had one been due
    receiver.listener->waitFor([](auto& messages, auto&) {
        for (std::int64_t number = 1; number <= 4; ++number)
            EXPECT_EQ(countNumbered(messages, number), 1u) << number;
        for (const auto& message : messages)
            if (const Value::Dict* map = message.payload.asDict()) {
                EXPECT_FALSE(map->contains(kPushIDKey));  // the transport's own keys stay with it
                EXPECT_FALSE(map->contains(kPushSentKey));
            }
        return true;
    });
    // As a restart reads it: nothing left to send again.
    EXPECT_EQ(outboxEntries(root.path() / "s" / "PushSpool"), 0u);
}

// Connects `client` and subscribes it to what is published for `account`.
bool listensFor(RawClient& client, const TestPushBroker::Device& account) {
    // connack() waits for the login, so the subscription is made on a live session. The result
    // must be 1, the QoS asked for: a refusal is 0x80 or more, and no answer is -1. The first "+"
    // leaves the environment open and the last one the sender.
    return client.connack() == 0 && client.subscribe("svx/+/" + account.credentials.username + "/+") == 1;
}

TEST_F(PushConnectionTest, OnlyThePushsReceiverConfirmsItAndUntilItDoesTheSenderSendsItAgain) {
    const TestPushBroker::Device receiverAccount = broker->provisionDevice();
    const TestPushBroker::Device strangerAccount = broker->provisionDevice();
    Device sender(root.path() / "s", *broker, broker->provisionDevice(), {.resendDelay = 1});
    sender.connection->start();
    ASSERT_TRUE(sender.connected());
    // A raw client never confirms by itself, so the test decides when a confirmation is sent and
    // what it names. A Device would answer as soon as it had the push.
    RawClient receiver(broker->port(), receiverAccount.credentials);
    ASSERT_TRUE(listensFor(receiver, receiverAccount));
    const std::string receiverHex = receiverAccount.credentials.username;
    RawClient stranger(broker->port(), strangerAccount.credentials);
    ASSERT_EQ(stranger.connack(), 0);

    SendResult sent;
    sender.connection->sendPush(kServiceTopic,
                                {{"t", Value(receiverAccount.token)}, {"c", Value(std::int64_t{242})}}, false,
                                20, sent.completion());
    ASSERT_TRUE(sent.wait());
    ASSERT_FALSE(sent.error);
    // A receiver that does not confirm gets the same bytes again.
    ASSERT_TRUE(receiver.waitForPayloads([](const std::vector<Value>& got) { return got.size() >= 2; }, 20s));
    const std::vector<Value> copies = receiver.payloads();
    ASSERT_TRUE(copies[0].asDict() && copies[0].asDict()->contains(kPushIDKey));
    // Equal payloads mean that the push ID is the same in each copy, which is what lets a receiver
    // recognise a repeat.
    EXPECT_EQ(copies[0], copies[1]);
    const Value pushID = copies[0].asDict()->at(kPushIDKey);
    const Value::Dict confirmation{{kPushTopicKey, Value(std::string())}, {kPushConfirmsKey, pushID}};

    // Another device naming the ID, or the receiver naming another ID, releases nothing.
    EXPECT_EQ(stranger.publish(deviceTopic(sender.connection->pushToken(), strangerAccount.credentials.username),
                               confirmation),
              0);
    // Flips the lowest bit of the first byte. The ID keeps its size, so it is turned down for
    // naming no known push and not for being malformed.
    Value::Data otherID = *pushID.asData();
    otherID[0] ^= 1;
    EXPECT_EQ(receiver.publish(deviceTopic(sender.connection->pushToken(), receiverHex),
                               {{kPushTopicKey, Value(std::string())}, {kPushConfirmsKey, Value(otherID)}}),
              0);
    // Counted after both false confirmations were accepted by the broker. A further copy shows
    // that the sender goes on resending in spite of them, and the unconfirmed count stays at 1.
    const std::size_t before = receiver.payloads().size();
    ASSERT_TRUE(receiver.waitForPayloads([&](const std::vector<Value>& got) { return got.size() > before; }, 20s));
    EXPECT_EQ(sender.connection->unconfirmedCount(), 1u);

    EXPECT_EQ(receiver.publish(deviceTopic(sender.connection->pushToken(), receiverHex), confirmation), 0);
    ASSERT_TRUE(eventually([&] { return sender.connection->unconfirmedCount() == 0; }));
    EXPECT_EQ(outboxEntries(root.path() / "s" / "PushSpool"), 0u);
    const std::size_t confirmed = receiver.payloads().size();
    std::this_thread::sleep_for(3s);  // past the next resend, had one been due
    EXPECT_LE(receiver.payloads().size(), confirmed + 1);  // at most the copy already on its way
}

// The outbox's entry is written while the publish is on its way, so the receiver may confirm a
// push before its sender has kept it: the send still completes once the entry is written, and the
// entry goes at once, never waiting for a copy to be sent again.
TEST_F(PushConnectionTest, AConfirmationBeforeTheOutboxHasThePushReleasesItOnceItIsWritten) {
    const TestPushBroker::Device receiverAccount = broker->provisionDevice();
    const std::shared_ptr<SuspendableQueue> outbox = Queue::createSuspendable("push-test-outbox");
    // Suspended before the Device exists, so that the very first outbox write is held. Publishing
    // does not go through this queue, so the push still leaves.
    outbox->suspend();
    Device sender(root.path() / "s", *broker, broker->provisionDevice(),
                  {.resendDelay = 1, .outboxQueueForTesting = outbox});
    sender.connection->start();
    ASSERT_TRUE(sender.connected());
    RawClient receiver(broker->port(), receiverAccount.credentials);
    ASSERT_TRUE(listensFor(receiver, receiverAccount));
    const std::string receiverHex = receiverAccount.credentials.username;

    SendResult sent;
    sender.connection->sendPush(kServiceTopic,
                                {{"t", Value(receiverAccount.token)}, {"c", Value(std::int64_t{242})}}, false,
                                20, sent.completion());
    // The receiver already has the push while its outbox entry cannot have been written. This is
    // the order of events the test is after, and it would be rare if left to chance.
    ASSERT_TRUE(receiver.waitForPayloads([](const std::vector<Value>& got) { return !got.empty(); }, 20s));
    const Value pushID = receiver.payloads()[0].asDict()->at(kPushIDKey);
    const std::string toSender = deviceTopic(sender.connection->pushToken(), receiverHex);
    EXPECT_EQ(receiver.publish(toSender, {{kPushTopicKey, Value(std::string())}, {kPushConfirmsKey, pushID}}), 0);
    // A push behind the confirmation on the same session: once it is handed on, the confirmation was
    // handled.
    EXPECT_EQ(receiver.publish(toSender, {{kPushTopicKey, Value(std::string(kServiceTopic))},
                                          {"c", Value(std::int64_t{242})}}),
              0);
    ASSERT_TRUE(sender.listener->waitFor([](auto& messages, auto&) { return messages.size() == 1; }));
    {
        // The confirmation has been handled by now, and still the send has not completed. Telling
        // the caller of success waits for the entry on disk, so that a sender that dies after
        // reporting success still has the push.
        std::lock_guard lock(sent.mutex);
        EXPECT_EQ(sent.calls, 0) << "complete before its outbox entry was written";
    }

    outbox->resume();
    ASSERT_TRUE(sent.wait());
    EXPECT_FALSE(sent.error);
    // The early confirmation was remembered, so the count is already zero when the completion has
    // run. The file may go a moment later, which is why the next check polls.
    EXPECT_EQ(sender.connection->unconfirmedCount(), 0u);
    ASSERT_TRUE(eventually([&] { return outboxEntries(root.path() / "s" / "PushSpool") == 0; }));
    // An exact comparison holds here, where the test before allows one copy more. The push was
    // confirmed before its entry was written, so no resend should ever have been due, and 2 s is
    // twice the delay.
    const std::size_t copies = receiver.payloads().size();
    std::this_thread::sleep_for(2s);  // past the first resend, had one been due
    EXPECT_EQ(receiver.payloads().size(), copies);
}

}  // namespace
}  // namespace svx::platform
