// A client of a running daemon, on its own queue, that asks for a grant on two services, for the
// integration tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/daemon_test_support.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::testing {

inline constexpr const char* kEntitledService = "com.orvale.private.zelkin.sms";
inline constexpr const char* kOtherService = "com.orvale.private.xqc";

// A client of the running daemon on its own queue, asking for a grant on two services.
struct GrantedClient {
    // Connects, asks to listen on the entitled service and another, and waits for the setup
    // callback and the reply; false when they did not come.
    bool requestGrant(double seconds = 20) {
        client = daemontest::TestClient::connect(*queue, kSVXDaemonAuthGrantPortName, [&] {
            std::lock_guard lock(mutex);
            ++eventCount;
            changed.notify_all();
        });
        if (!client) {
            return false;
        }
        queue->sync([&] {
            client->requestGrant(listenerID, {{"services", platform::Value(services)},
                                              {"processName", platform::Value("client_grant_test")}});
        });
        {
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                  [&] { return eventCount >= 2; })) {
                return false;
            }
        }
        queue->sync([&] {
            events = client->events();
            if (!client->callbacks().empty()) {
                info = client->callbacks()[0].arguments.at(0);
            }
        });
        return true;
    }

    // The arguments of the first callback `selector` whose first argument is `firstArgument` (any,
    // when none is given), waiting for it at most `seconds`; none when it did not come.
    std::optional<std::vector<platform::Value>> waitForCallback(
        const std::string& selector, const std::optional<std::string>& firstArgument, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            std::size_t seen = 0;
            {
                std::lock_guard lock(mutex);
                seen = eventCount;
            }
            std::optional<std::vector<platform::Value>> found;
            queue->sync([&] {
                for (const auto& callback : client->callbacks()) {
                    if (callback.selector != selector || found)
                        continue;
                    const std::string* first =
                        callback.arguments.empty() ? nullptr : callback.arguments[0].asString();
                    if (!firstArgument || (first && *first == *firstArgument))
                        found = callback.arguments;
                }
            });
            if (found)
                return found;
            std::unique_lock lock(mutex);
            if (!changed.wait_until(lock, deadline, [&] { return eventCount != seen; }))
                return std::nullopt;
        }
    }

    // Waits at most `seconds` until `done` holds for the client's record (read on its queue).
    template <class Done>
    bool waitUntil(Done done, double seconds) {
        return waitForEvents(
            [&] {
                bool met = false;
                queue->sync([&] { met = done(*client); });
                return met;
            },
            seconds);
    }

    // Waits at most `seconds` until `done` (run on the caller's thread) holds, trying again at each
    // event of the client.
    template <class Done>
    bool waitForEvents(Done done, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            std::size_t seen = 0;
            {
                std::lock_guard lock(mutex);
                seen = eventCount;
            }
            if (done())
                return true;
            std::unique_lock lock(mutex);
            if (!changed.wait_until(lock, deadline, [&] { return eventCount != seen; }))
                return false;
        }
    }

    // The listener ID the grant asks for (the daemon keeps one listener per process).
    std::string listenerID = "it-client";
    // The services the grant asks to listen on.
    platform::Value::Array services{platform::Value(kEntitledService), platform::Value(kOtherService)};
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t eventCount = 0;
    std::shared_ptr<platform::Queue> queue = platform::Queue::createSerial("ClientGrantTest");
    std::unique_ptr<daemontest::TestClient> client;
    std::vector<std::string> events;
    platform::Value info;
};

}  // namespace svx::testing
