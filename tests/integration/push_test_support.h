// For the process tests over a push broker: a device's root with its broker settings, and a
// sending device on the production push connection in the test's process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist.h"
#include "platform/push_connection.h"
#include "platform/push_handler.h"
#include "platform/queue.h"
#include "platform/registration_key_pair.h"
#include "platform/velkor.h"

namespace svx::testing {

using platform::Value;

inline constexpr const char* kConnected = "Push connection connected";
inline constexpr double kTimeout = 30;

// One device's root: its broker settings, and the environment that starts a daemon on it.
struct DeviceRoot {
    DeviceRoot(const std::filesystem::path& directory, int port) : path(directory) {
        std::filesystem::create_directories(path / "etc/sorvex");
        std::filesystem::create_directories(path / "run");
        std::filesystem::permissions(path / "run", std::filesystem::perms::owner_all);
        const Value settings(Value::Dict{{"Host", Value("127.0.0.1")}, {"Port", Value(std::int64_t{port})}});
        std::ofstream(path / "etc/sorvex/push.plist") << platform::plist::encodeXML(settings).value();
    }
    // Debug lines on: the daemon's push intake logs each message it is handed at that level.
    std::vector<std::string> environment() const {
        return {"SORVEX_ROOT=" + path.string(), "SORVEX_RUNTIME_DIR=" + (path / "run").string(),
                "SORVEX_LOG_DEBUG=1"};
    }
    std::filesystem::path credentialStore() const {
        return path / "var/mobile/Library/Sorvex/CredentialStore";
    }
    // The token the daemon made, as a restart reads it.
    std::optional<Value::Data> pushToken() const {
        platform::SQLiteCredentialStore store(credentialStore());
        return store.copyItem(platform::kSVXVelkorServiceName, platform::kPushTokenItemName);
    }
    std::filesystem::path path;
};

inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The sending device: the production connection on the sender's stored token, in this process.
class Sender {
  public:
    Sender(const DeviceRoot& root, int port)
        : m_store(root.credentialStore()), m_queue(platform::Queue::createSerial("push-sender")) {
        m_connection = platform::PushConnection::create(
            {.host = "127.0.0.1", .port = port},
            {.handler = &m_handler, .store = &m_store, .queue = m_queue.get()});
        if (m_connection)
            m_connection->start();
    }
    ~Sender() {
        if (m_connection)
            m_connection->stop();
    }
    const platform::PushConnection* connection() const { return m_connection.get(); }

    // Publishes `payload` on `topic` to `token` and waits until the broker has taken it; its error
    // text, empty when taken.
    std::string send(const Value::Data& token, const std::string& topic, Value::Dict payload) {
        std::mutex mutex;
        std::condition_variable done;
        int calls = 0;
        std::string failure;
        payload["t"] = Value(token);
        m_connection->sendPush(topic, std::move(payload), false, kTimeout,
                               [&](std::optional<Value::Dict>, std::optional<platform::Error> error) {
                                   std::lock_guard lock(mutex);
                                   ++calls;
                                   if (error)
                                       failure = "failed";
                                   done.notify_all();
                               });
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, std::chrono::seconds(static_cast<int>(kTimeout) + 5),
                           [&] { return calls > 0; }))
            return "no completion";
        return failure;
    }

  private:
    platform::SQLiteCredentialStore m_store;
    std::shared_ptr<platform::Queue> m_queue;
    platform::PushHandler m_handler;
    std::shared_ptr<platform::PushConnection> m_connection;
};

}  // namespace svx::testing
