// For the process tests over a push broker: a sending device on the production push connection in
// the test's process.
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
#include "platform/test_push_broker.h"
#include "platform/velkor.h"
#include "push_device_root.h"

namespace svx::testing {

using platform::Value;

inline constexpr const char* kConnected = "Push connection connected";
inline constexpr double kTimeout = 30;

// The sending device: the production connection as the root's provisioned user, in this process.
class Sender {
  public:
    Sender(const PushDeviceRoot& root, const platform::TestPushBroker& broker)
        : m_store(root.credentialStore()), m_queue(platform::Queue::createSerial("push-sender")) {
        m_connection = platform::PushConnection::create(
            broker.settingsFor(root.device.credentials),
            {.handler = &m_handler,
             .store = &m_store,
             .queue = m_queue.get(),
             // Its own root's, not the one this process has entered (a daemon's, in use by it).
             .spoolDirectory = root.path / "var/mobile/Library/Sorvex/PushSpool"});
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
