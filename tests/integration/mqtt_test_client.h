// For the push broker tests: one MQTT client of a broker on libmosquitto's thread, as a device,
// a server or an attacker would connect.
#pragma once

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/test_push_broker.h"

namespace svx::testing {

using platform::TestPushBroker;

inline constexpr auto kMqttTimeout = std::chrono::seconds(10);

// One client of the broker on libmosquitto's thread. A persistent one keeps its session as the
// daemon's connection does (MQTT 3.1.1, no clean session); the others speak MQTT 5, whose
// acknowledgements carry the broker's reason.
class MqttClient {
  public:
    struct Options {
        const TestPushBroker::Credentials* credentials = nullptr;  // none: anonymous
        std::string clientID;                                      // empty: its user name
        bool persistent = false;
        // TLS with this authority (and this client key and certificate, when given).
        std::string caFile, certFile, keyFile;
    };
    MqttClient(int port, const Options& options) {
        const std::string id = !options.clientID.empty() ? options.clientID
                               : options.credentials     ? options.credentials->username
                                                         : std::string();
        m_client = mosquitto_new(id.empty() ? nullptr : id.c_str(), !options.persistent, this);
        if (!options.persistent)
            mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        if (options.credentials)
            mosquitto_username_pw_set(m_client, options.credentials->username.c_str(),
                                      options.credentials->password.c_str());
        mosquitto_connect_v5_callback_set(
            m_client, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
                static_cast<MqttClient*>(self)->note([&](MqttClient& client) { client.m_connack = rc; });
            });
        mosquitto_disconnect_callback_set(m_client, [](mosquitto*, void* self, int) {
            static_cast<MqttClient*>(self)->note([](MqttClient& client) { ++client.m_disconnects; });
        });
        mosquitto_subscribe_callback_set(m_client, [](mosquitto*, void* self, int mid, int, const int*) {
            static_cast<MqttClient*>(self)->note([&](MqttClient& client) { client.m_acknowledged[mid] = 0; });
        });
        mosquitto_publish_v5_callback_set(m_client, [](mosquitto*, void* self, int mid, int reason,
                                                       const mosquitto_property*) {
            static_cast<MqttClient*>(self)->note([&](MqttClient& client) { client.m_acknowledged[mid] = reason; });
        });
        mosquitto_message_callback_set(
            m_client, [](mosquitto*, void* self, const mosquitto_message* message) {
                const std::string text(static_cast<const char*>(message->payload),
                                       static_cast<std::size_t>(message->payloadlen));
                static_cast<MqttClient*>(self)->note(
                    [&](MqttClient& client) { client.m_messages.emplace_back(message->topic, text); });
            });
        if (!options.caFile.empty()) {
            mosquitto_tls_set(m_client, options.caFile.c_str(), nullptr,
                              options.certFile.empty() ? nullptr : options.certFile.c_str(),
                              options.keyFile.empty() ? nullptr : options.keyFile.c_str(), nullptr);
            mosquitto_tls_opts_set(m_client, 1, "tlsv1.2", nullptr);
        }
        m_started = mosquitto_connect(m_client, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
                    mosquitto_loop_start(m_client) == MOSQ_ERR_SUCCESS;
    }
    ~MqttClient() {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, false);
        mosquitto_destroy(m_client);
    }
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // The broker's answer to the connection: 0 when taken, its refusal otherwise; -1 without one.
    int connack() {
        std::unique_lock lock(m_mutex);
        if (m_started)
            m_changed.wait_for(lock, kMqttTimeout, [&] { return m_connack.has_value() || m_disconnects > 0; });
        return m_connack.value_or(-1);
    }
    bool subscribe(const std::string& filter) {
        int mid = 0;
        return connack() == 0 && mosquitto_subscribe(m_client, &mid, filter.c_str(), 1) == MOSQ_ERR_SUCCESS &&
               acknowledgement(mid) == 0;
    }
    // Publishes `text` at QoS 1: the reason code of the broker's acknowledgement (0: taken), or -1.
    int publish(const std::string& topic, const std::string& text) {
        int mid = 0;
        if (connack() != 0 || mosquitto_publish(m_client, &mid, topic.c_str(), static_cast<int>(text.size()),
                                                text.data(), 1, false) != MOSQ_ERR_SUCCESS)
            return -1;
        return acknowledgement(mid);
    }
    // What it received (topic and text each) once one of the messages is `text`, or the time ran out.
    std::vector<std::pair<std::string, std::string>> messagesUntil(
        const std::string& text, std::chrono::milliseconds bound = kMqttTimeout) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, bound, [&] {
            return std::any_of(m_messages.begin(), m_messages.end(),
                               [&](const auto& message) { return message.second == text; });
        });
        return m_messages;
    }
    // Everything it received so far, in order.
    std::vector<std::pair<std::string, std::string>> messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    int disconnects() {
        std::lock_guard lock(m_mutex);
        return m_disconnects;
    }

  private:
    void note(const std::function<void(MqttClient&)>& change) {
        std::lock_guard lock(m_mutex);
        change(*this);
        m_changed.notify_all();
    }
    int acknowledgement(int mid) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, kMqttTimeout, [&] { return m_acknowledged.count(mid) > 0; });
        return m_acknowledged.count(mid) ? m_acknowledged[mid] : -1;
    }

    mosquitto* m_client = nullptr;
    bool m_started = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<int> m_connack;
    int m_disconnects = 0;
    std::map<int, int> m_acknowledged;
    std::vector<std::pair<std::string, std::string>> m_messages;
};

}  // namespace svx::testing
