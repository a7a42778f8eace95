// One push round trip through the broker: a device's push connection sends to another device's
// topic until that device's push handler has the message. The reference is the broker's own
// client pair on the same broker: a long-lived mosquitto_pub reading lines (-l) and a long-lived
// mosquitto_sub printing them, both at QoS 1, timed from the line written to the line read. Every
// client is a user provisioned on the broker, as the shipped configuration requires.
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "child_process.h"
#include "comparison.h"
#include "platform/push_connection.h"
#include "platform/push_handler.h"
#include "platform/test_push_broker.h"
#include "platform/velkor.h"

using namespace svx::platform;

namespace {

constexpr int kTripsPerRound = 200;
constexpr const char* kTopic = "com.orvale.svx.bench";

// Counts the messages a device's handler hands over, and wakes the sender.
class Counter : public PushHandlerListener {
  public:
    void pushHandlerDidReceiveMessage(const std::string&, std::optional<std::int64_t>,
                                      const Value&) override {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    void pushHandlerPushTokenChanged(const std::optional<Value::Data>&) override {
        std::lock_guard lock(m_mutex);
        m_hasToken = true;
        m_changed.notify_all();
    }
    bool waitForCount(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_count >= count; });
    }
    bool waitForToken() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_hasToken; });
    }
    int count() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
    bool m_hasToken = false;
};

struct Device {
    // A device provisioned on `broker`, its spool in `spool`; one whose connection fails without a
    // broker. Each device has a spool of its own: a spool is one connection's, locked while open.
    Device(TestPushBroker* broker, const std::filesystem::path& spool)
        : queue(Queue::createSerial("push-bench")), counter(std::make_shared<Counter>()) {
        handler.addListener(counter, {kTopic}, {}, *queue);
        PushConnectionSettings settings{.host = "127.0.0.1", .port = 0};
        if (broker)
            settings = broker->settingsFor(broker->provisionDevice().credentials);
        connection =
            PushConnection::create(settings, {.handler = &handler, .store = &store, .queue = queue.get(), .spoolDirectory = spool});
        if (connection)
            connection->start();
    }
    ~Device() {
        if (connection)
            connection->stop();
    }
    InMemoryCredentialStore store;
    std::shared_ptr<Queue> queue;
    PushHandler handler;
    std::shared_ptr<Counter> counter;
    std::shared_ptr<PushConnection> connection;
};

}  // namespace

int main() {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("svx-push-bench-" + std::to_string(::getpid()));
    std::optional<TestPushBroker> broker;
    if (TestPushBroker::installed()) {
        broker.emplace(directory);
        broker->start();
    }
    const int port = broker ? broker->port() : 0;

    Device sender(broker ? &*broker : nullptr, directory / "sender-spool"),
        receiver(broker ? &*broker : nullptr, directory / "receiver-spool");
    const bool ready = sender.connection && receiver.connection && sender.counter->waitForToken() &&
                       receiver.counter->waitForToken();
    // Two users of their own, on a topic the ACL lets the one read and the other write. Their
    // passwords are on the command lines: they open nothing but this broker, which goes with the run.
    const std::string portText = std::to_string(port);
    const auto reader = broker ? broker->provision("bench-reader") : TestPushBroker::Credentials{};
    const auto writer = broker ? broker->provision("bench-writer") : TestPushBroker::Credentials{};
    const std::string referenceTopic = "svx/bench/" + reader.username + "/" + writer.username;
    svxbench::ChildProcess subscriber("/usr/bin/mosquitto_sub",
                                      {"-h", "127.0.0.1", "-p", portText, "-u", reader.username, "-P",
                                       reader.password, "-q", "1", "-t", referenceTopic});
    svxbench::ChildProcess publisher("/usr/bin/mosquitto_pub",
                                     {"-h", "127.0.0.1", "-p", portText, "-u", writer.username, "-P",
                                      writer.password, "-q", "1", "-t", referenceTopic, "-l"});
    // The subscriber is ready when a line gets through.
    bool referenceReady = subscriber.started() && publisher.started() && publisher.writeLine("ready") &&
                          subscriber.readLine() == "ready";

    // Each push carries a number of its own, as the daemon's carry their message's identifier: the
    // receiving spool takes a push whose bytes it has seen as a copy the broker sent again.
    std::int64_t pushes = 0;
    const auto payload = [&] {
        return Value::Dict{{"t", Value(receiver.connection->pushToken())},
                           {"c", Value(std::int64_t{242})},
                           {"i", Value(++pushes)},
                           {"P", Value(Value::Data(200, 0x5a))}};
    };
    const std::string line(200 + 80, 'x');  // about the size of our encoded message

    svxbench::run({
        .what = "push round trip through the broker",
        .reference = "mosquitto_pub -l / mosquitto_sub",
        .ours = [&]() -> std::optional<double> {
            if (!ready)
                return std::nullopt;
            const double begin = svxbench::now();
            for (int i = 0; i < kTripsPerRound; ++i) {
                const int expected = receiver.counter->count() + 1;
                sender.connection->sendPush(kTopic, payload(), false, 10, [](auto, auto) {});
                if (!receiver.counter->waitForCount(expected))
                    return std::nullopt;
            }
            return (svxbench::now() - begin) / kTripsPerRound;
        },
        .theirs = [&]() -> std::optional<double> {
            if (!referenceReady)
                return std::nullopt;
            const double begin = svxbench::now();
            for (int i = 0; i < kTripsPerRound; ++i)
                if (!publisher.writeLine(line) || subscriber.readLine() != line)
                    return std::nullopt;
            return (svxbench::now() - begin) / kTripsPerRound;
        },
    });
    publisher.stop();
    subscriber.stop();
    broker.reset();
    std::filesystem::remove_all(directory);
    return 0;
}
