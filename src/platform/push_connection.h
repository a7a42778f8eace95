// The push connection: the device's link to the push service, an MQTT broker. The device holds a
// push token (32 random bytes, made once and kept in the credential store) and receives on
// "svx/<environment>/<token hex>" with the token hex as its client ID, in a persistent session at
// QoS 1, so messages wait at the broker while it is offline. A push for another device is
// published to that device's topic; one for the server goes to "svx/<environment>/server", and the
// server's reply comes back on the device's own topic.
//
// The broker is named by kPushConnectionSettingsPath under the root ("Host", "Port", optional
// "CAFile" for TLS and "Username"; the password, when there is one, is the credential-store item
// kPushBrokerPasswordItemName). Without that file there is no connection.
//
// Wire format (docs/architecture.md): every message is a binary property list of a map, at most
// kMaxPushPayloadSize bytes: the push delivery's payload plus the envelope keys below. The client
// runs on its own thread; everything it hears is handed to the queue given at creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <functional>
#include "platform/message_delivery_push.h"

#include "platform/queue.h"
#include "platform/value.h"

struct mosquitto;

namespace svx::platform {

class CredentialStore;
class PushHandler;

inline constexpr const char* kPushConnectionSettingsPath = "/etc/sorvex/push.plist";
// Credential-store items (in the registration's service) of the token and the broker password.
inline constexpr const char* kPushTokenItemName = "push-token";
inline constexpr const char* kPushBrokerPasswordItemName = "push-broker-password";
inline constexpr std::size_t kPushTokenSize = 32;
// Largest message accepted from the broker; larger ones are dropped, and the broker is told not
// to send them.
inline constexpr std::size_t kMaxPushPayloadSize = 1024 * 1024;
// The server bag key of the push environment's name; kDefaultPushEnvironmentName without one.
inline constexpr const char* kPushEnvironmentBagKey = "push-environment";
inline constexpr const char* kDefaultPushEnvironmentName = "production";

// Envelope keys, added to the push delivery's payload.
inline constexpr const char* kPushTopicKey = "svx-topic";       // service topic (string)
inline constexpr const char* kPushSenderKey = "svx-sender";     // sender's push token (data)
inline constexpr const char* kPushReplyIDKey = "svx-reply-id";  // server request / its reply (integer)
inline constexpr const char* kPushNoticeKey = "svx-notice";     // server notice kind (string), one of
inline constexpr const char* kPushNoticeOfflineMessagesPending = "offline-messages-pending";
inline constexpr const char* kPushNoticeNoStorage = "no-storage";

struct PushConnectionSettings {
    std::string host;
    int port = 1883;
    std::optional<std::string> caFile;
    std::optional<std::string> username;
    std::optional<std::string> password;  // a secret: never logged

    // The settings file under the current root; none (logged once) when absent, untrusted or
    // malformed.
    static std::optional<PushConnectionSettings> load(CredentialStore& store);
};

class PushConnection : public VroPushTransport, public std::enable_shared_from_this<PushConnection> {
  public:
    enum class State { Disconnected, Connecting, Connected };

    struct Options {
        std::string environment = kDefaultPushEnvironmentName;
        PushHandler* handler = nullptr;    // none: the shared one
        CredentialStore* store = nullptr;  // none: the shared one
        Queue* queue = nullptr;            // where events are handled; none: the main queue
    };

    // A connection to the broker of `settings`; start() connects it. Null when the token can be
    // neither read nor made (logged).
    static std::shared_ptr<PushConnection> create(PushConnectionSettings settings, Options options);
    ~PushConnection() override;

    // The daemon's connection, started from the settings file; null without one.
    static std::shared_ptr<PushConnection> startShared();
    static std::shared_ptr<PushConnection> shared();

    // Connects on the client's own thread, reconnecting after 1 s, doubling up to 60 s.
    void start();
    // Disconnects and joins the client's thread; sends still waiting fail.
    void stop();

    State state() const;
    bool isConnected() const { return state() == State::Connected; }
    const Value::Data& pushToken() const { return m_token; }
    std::string ownTopic() const;
    std::string serverTopic() const;
    // The topic of the device with `token`.
    std::string topicForToken(const Value::Data& token) const;

    // Sends `payload` to the destination token under "t" (one push per token, the fan-out makes
    // them), or to the server when there is none. A push to a device completes when the broker
    // has taken it (reply: an empty map when one is wanted); one to the server when its reply
    // arrives. While disconnected it waits up to `timeout`, then fails with
    // kMessageDeliveryErrorNoServer. Completes exactly once.
    void sendPush(const std::string& topic, Value::Dict payload, bool wantsResponse,
                  Completion completion) override;
    void sendPush(const std::string& topic, Value::Dict payload, bool wantsResponse, double timeout,
                  Completion completion) override;
    bool handlesTimeouts() const override { return true; }

    // The token in `store`, made and stored when there is none (an unreadable item is moved aside).
    static std::optional<Value::Data> loadOrMakeToken(CredentialStore& store);

  private:
    struct Pending {
        std::uint64_t id = 0;
        std::string mqttTopic;
        Value::Data bytes;
        bool toServer = false;
        bool wantsResponse = false;
        int mid = -1;  // once published
        bool acknowledged = false;
        Completion completion;
    };

    PushConnection(PushConnectionSettings settings, Options options, Value::Data token);
    Queue& queue() const;
    void publishLocked(Pending& pending);
    void complete(std::uint64_t id, std::optional<Value::Dict> reply, std::optional<Error> error);
    void expire(std::uint64_t id);
    void setState(State state, const char* why);
    void handleConnect(int rc);
    void handleSubscribed(int mid);
    void handleDisconnect(int rc);
    void handlePublished(int mid);
    void handleMessage(const std::string& topic, const void* data, std::size_t size);
    // Runs `delivery` on the connection's queue with its handler, unless the connection has
    // stopped or gone by then.
    void handToHandler(std::function<void(PushHandler&)> delivery);

    friend struct PushConnectionCallbacks;

    const PushConnectionSettings m_settings;
    const Options m_options;
    const Value::Data m_token;
    const std::string m_tokenHex;

    mutable std::mutex m_mutex;
    mosquitto* m_client = nullptr;
    bool m_started = false;
    bool m_stopping = false;
    bool m_tokenHandedOver = false;
    // The message ID of the subscription to the device's own topic since the last connect.
    int m_subscribeMid = -1;
    State m_state = State::Disconnected;
    std::uint64_t m_nextID = 1;
    std::map<std::uint64_t, Pending> m_pending;
};

}  // namespace svx::platform
