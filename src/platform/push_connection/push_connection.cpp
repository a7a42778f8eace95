#include "platform/push_connection.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <utility>

#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery.h"
#include "platform/plist.h"
#include "platform/push_handler.h"
#include "platform/registration_key_pair.h"
#include "platform/roots.h"
#include "platform/server_bag.h"
#include "platform/velkor.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "PushConnection";
constexpr int kKeepAliveSeconds = 60;
constexpr unsigned kReconnectDelayMin = 1;
constexpr unsigned kReconnectDelayMax = 60;
// The broker keeps an offline device's session (and the messages waiting for it) this long.
constexpr std::uint32_t kSessionExpirySeconds = 30U * 24 * 3600;
// Room for the topic and the packet's header beside the largest payload.
constexpr std::uint32_t kMaxPacketSize = kMaxPushPayloadSize + 1024;

// Sorted keys of a map from outside, for a log line that shows nothing of its values.
Value keysOf(const Value::Dict& map) {
    Value::Array keys;
    for (const auto& [key, value] : map)
        keys.emplace_back(key);
    return Value(std::move(keys));
}

Error noConnectionError(const char* description) {
    return Error::withDescription(kMessageDeliveryErrorDomain, kMessageDeliveryErrorNoServer, description);
}

// A name the environment part of a topic may carry: no MQTT wildcard or level separator.
bool isPlainTopicLevel(const std::string& text) {
    if (text.empty() || text.size() > 64)
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.'))
            return false;
    return true;
}

// Never destroyed: the client's thread must not be joined while the process exits.
std::mutex& sharedLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::shared_ptr<PushConnection>& sharedConnection() {
    static auto* connection = new std::shared_ptr<PushConnection>;
    return *connection;
}

}  // namespace

std::optional<PushConnectionSettings> PushConnectionSettings::load(CredentialStore& store) {
    auto path = Roots::devicePath(kPushConnectionSettingsPath);
    std::error_code ec;
    if (!path || !std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
        SVX_LOG_DEFAULT(kLogCategory, "No push broker configured (%s), running without a push connection",
                        path ? path->string() : std::string(kPushConnectionSettingsPath));
        return std::nullopt;
    }
    const Value::Dict file = DeviceSupport::privateSettings(kPushConnectionSettingsPath);
    PushConnectionSettings settings;
    const Value* host = file.contains("Host") ? &file.at("Host") : nullptr;
    const Value* port = file.contains("Port") ? &file.at("Port") : nullptr;
    const std::optional<std::int64_t> portNumber = port ? port->asIntegral() : std::nullopt;
    if (!host || !host->asString() || host->asString()->empty() || !portNumber || *portNumber <= 0 ||
        *portNumber > 65535) {
        SVX_LOG_ERROR(kLogCategory,
                      "Ignoring %s: it needs a \"Host\" string and a \"Port\" number (keys: %@)",
                      path->string(), keysOf(file));
        return std::nullopt;
    }
    settings.host = *host->asString();
    settings.port = static_cast<int>(*portNumber);
    if (auto it = file.find("CAFile"); it != file.end() && it->second.asString())
        settings.caFile = *it->second.asString();
    if (auto it = file.find("Username"); it != file.end() && it->second.asString()) {
        settings.username = *it->second.asString();
        if (std::optional<Value::Data> secret =
                store.copyItem(kSVXVelkorServiceName, kPushBrokerPasswordItemName)) {
            settings.password = std::string(secret->begin(), secret->end());
            OPENSSL_cleanse(secret->data(), secret->size());
        }
    }
    return settings;
}

std::optional<Value::Data> PushConnection::loadOrMakeToken(CredentialStore& store) {
    CredentialRead stored = store.readItem(kSVXVelkorServiceName, kPushTokenItemName);
    if (stored.data && stored.data->size() == kPushTokenSize)
        return stored.data;
    if (stored.data) {
        // Not one of ours; kept where it can still be looked at.
        SVX_LOG_ERROR(kLogCategory, "The stored push token has %zu bytes, moving it aside",
                      stored.data->size());
        if (auto moved = store.setItem(kSVXVelkorServiceName, std::string(kPushTokenItemName) + "-unreadable",
                                       *stored.data);
            !moved) {
            SVX_LOG_ERROR(kLogCategory, "Could not move the push token aside: %@", moved.error());
            return std::nullopt;
        }
    } else if (stored.status != kCredentialStatusItemNotFound) {
        SVX_LOG_ERROR(kLogCategory, "Could not read the push token (error: %d)", stored.status);
        return std::nullopt;
    }
    Value::Data token(kPushTokenSize);
    if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1) {
        SVX_LOG_ERROR(kLogCategory, "Could not make a push token: no random bytes");
        return std::nullopt;
    }
    if (auto kept = store.setItem(kSVXVelkorServiceName, kPushTokenItemName, token); !kept) {
        // Another token at every start would strand the device's registrations: no connection.
        SVX_LOG_ERROR(kLogCategory, "Could not store the push token: %@", kept.error());
        return std::nullopt;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Made the device's push token");
    return token;
}

// The client's callbacks, on the client's thread.
struct PushConnectionCallbacks {
    static void onConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
        static_cast<PushConnection*>(self)->handleConnect(rc);
    }
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
        static_cast<PushConnection*>(self)->handleDisconnect(rc);
    }
    static void onSubscribe(mosquitto*, void* self, int mid, int, const int*, const mosquitto_property*) {
        static_cast<PushConnection*>(self)->handleSubscribed(mid);
    }
    static void onPublish(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
        static_cast<PushConnection*>(self)->handlePublished(mid);
    }
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message,
                          const mosquitto_property*) {
        if (message && message->topic)
            static_cast<PushConnection*>(self)->handleMessage(
                message->topic, message->payload,
                message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0);
    }
};

std::shared_ptr<PushConnection> PushConnection::create(PushConnectionSettings settings, Options options) {
    CredentialStore& store = options.store ? *options.store : CredentialStore::shared();
    std::optional<Value::Data> token = loadOrMakeToken(store);
    if (!token)
        return nullptr;
    if (!isPlainTopicLevel(options.environment)) {
        SVX_LOG_ERROR(kLogCategory, "Push environment name is not a plain word, using %s",
                      kDefaultPushEnvironmentName);
        options.environment = kDefaultPushEnvironmentName;
    }
    return std::shared_ptr<PushConnection>(
        new PushConnection(std::move(settings), std::move(options), std::move(*token)));
}

PushConnection::PushConnection(PushConnectionSettings settings, Options options, Value::Data token)
    : m_settings(std::move(settings)),
      m_options(std::move(options)),
      m_token(std::move(token)),
      m_tokenHex(VroHexStringFromData(m_token)) {}

PushConnection::~PushConnection() {
    stop();
}

std::shared_ptr<PushConnection> PushConnection::startShared() {
    std::lock_guard lock(sharedLock());
    std::shared_ptr<PushConnection>& shared = sharedConnection();
    if (shared)
        return shared;
    std::optional<PushConnectionSettings> settings = PushConnectionSettings::load(CredentialStore::shared());
    if (!settings)
        return nullptr;
    Options options;
    const Value bagName =
        ServerBag::sharedInstanceForBagType(ServerBagType::Messaging)->objectForKey(kPushEnvironmentBagKey);
    if (const std::string* name = bagName.asString())
        options.environment = *name;
    shared = create(std::move(*settings), std::move(options));
    if (shared)
        shared->start();
    return shared;
}

std::shared_ptr<PushConnection> PushConnection::shared() {
    std::lock_guard lock(sharedLock());
    return sharedConnection();
}

Queue& PushConnection::queue() const {
    return m_options.queue ? *m_options.queue : Queue::main();
}

std::string PushConnection::topicForToken(const Value::Data& token) const {
    return "svx/" + m_options.environment + "/" + VroHexStringFromData(token);
}

std::string PushConnection::ownTopic() const {
    return topicForToken(m_token);
}

std::string PushConnection::serverTopic() const {
    return "svx/" + m_options.environment + "/server";
}

PushConnection::State PushConnection::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

void PushConnection::start() {
    static std::once_flag initialised;
    std::call_once(initialised, [] { mosquitto_lib_init(); });
    std::lock_guard lock(m_mutex);
    if (m_started)
        return;
    m_client = mosquitto_new(m_tokenHex.c_str(), false, this);
    if (!m_client) {
        SVX_LOG_ERROR(kLogCategory, "Could not make the push client");
        return;
    }
    m_started = true;
    mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(m_client, &PushConnectionCallbacks::onConnect);
    mosquitto_disconnect_v5_callback_set(m_client, &PushConnectionCallbacks::onDisconnect);
    mosquitto_publish_v5_callback_set(m_client, &PushConnectionCallbacks::onPublish);
    mosquitto_subscribe_v5_callback_set(m_client, &PushConnectionCallbacks::onSubscribe);
    mosquitto_message_v5_callback_set(m_client, &PushConnectionCallbacks::onMessage);
    mosquitto_reconnect_delay_set(m_client, kReconnectDelayMin, kReconnectDelayMax, true);
    if (m_settings.username)
        mosquitto_username_pw_set(m_client, m_settings.username->c_str(),
                                  m_settings.password ? m_settings.password->c_str() : nullptr);
    if (m_settings.caFile)
        if (int rc =
                mosquitto_tls_set(m_client, m_settings.caFile->c_str(), nullptr, nullptr, nullptr, nullptr);
            rc != MOSQ_ERR_SUCCESS)
            SVX_LOG_ERROR(kLogCategory, "Could not use the push broker's CA file: %s",
                          mosquitto_strerror(rc));

    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, kSessionExpirySeconds);
    mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, kMaxPacketSize);
    m_state = State::Connecting;
    SVX_LOG_DEFAULT(kLogCategory, "Connecting to the push broker %s:%d", m_settings.host, m_settings.port);
    // A broker that is not there yet is retried by the client's loop.
    const int rc = mosquitto_connect_bind_v5(m_client, m_settings.host.c_str(), m_settings.port,
                                             kKeepAliveSeconds, nullptr, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS)
        SVX_LOG_DEFAULT(kLogCategory, "Push broker not reachable yet (%s), retrying", mosquitto_strerror(rc));
    if (int loop = mosquitto_loop_start(m_client); loop != MOSQ_ERR_SUCCESS)
        SVX_LOG_ERROR(kLogCategory, "Could not start the push client's thread: %s", mosquitto_strerror(loop));
}

void PushConnection::stop() {
    mosquitto* client = nullptr;
    std::vector<Completion> failed;
    {
        std::lock_guard lock(m_mutex);
        if (!m_started || m_stopping)
            return;
        m_stopping = true;
        client = m_client;
    }
    mosquitto_disconnect_v5(client, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    mosquitto_loop_stop(client, false);
    {
        std::lock_guard lock(m_mutex);
        for (auto& [id, pending] : m_pending)
            if (pending.completion)
                failed.push_back(std::move(pending.completion));
        m_pending.clear();
        m_client = nullptr;
        m_state = State::Disconnected;
    }
    mosquitto_destroy(client);
    for (Completion& completion : failed)
        completion(std::nullopt, noConnectionError("The push connection was closed"));
}

void PushConnection::setState(State state, const char* why) {
    // Lock held.
    if (m_state == state)
        return;
    m_state = state;
    static constexpr const char* kNames[] = {"disconnected", "connecting", "connected"};
    SVX_LOG_DEFAULT(kLogCategory, "Push connection %s (%s)", kNames[static_cast<int>(state)], why);
}

void PushConnection::sendPush(const std::string& topic, Value::Dict payload, bool wantsResponse,
                              Completion completion) {
    sendPush(topic, std::move(payload), wantsResponse, 60.0, std::move(completion));
}

void PushConnection::sendPush(const std::string& topic, Value::Dict payload, bool wantsResponse,
                              double timeout, Completion completion) {
    Pending pending;
    if (auto it = payload.find("t");
        it != payload.end() && it->second.asData() && it->second.asData()->size() == kPushTokenSize) {
        pending.mqttTopic = topicForToken(*it->second.asData());
    } else {
        pending.mqttTopic = serverTopic();
        pending.toServer = true;
    }
    pending.wantsResponse = wantsResponse;
    pending.completion = std::move(completion);
    payload[kPushTopicKey] = Value(topic);
    payload[kPushSenderKey] = Value(m_token);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        id = m_nextID++;
    }
    pending.id = id;
    if (pending.toServer)
        payload[kPushReplyIDKey] = Value(static_cast<std::int64_t>(id));
    Result<Value::Data> bytes = plist::encodeBinary(Value(std::move(payload)));
    if (!bytes || bytes->size() > kMaxPushPayloadSize) {
        Completion failed = std::move(pending.completion);
        failed(std::nullopt,
               bytes ? Error::withDescription(kMessageDeliveryErrorDomain, kMessageDeliveryErrorNoServer,
                                              "The push message is too large")
                     : bytes.error());
        return;
    }
    pending.bytes = std::move(*bytes);
    {
        std::lock_guard lock(m_mutex);
        auto [it, inserted] = m_pending.emplace(id, std::move(pending));
        if (m_state == State::Connected)
            publishLocked(it->second);
    }
    std::weak_ptr<PushConnection> weakSelf = weak_from_this();
    queue().asyncAfter(timeout, [weakSelf, id] {
        if (auto self = weakSelf.lock())
            self->expire(id);
    });
}

void PushConnection::publishLocked(Pending& pending) {
    if (!m_client || pending.mid >= 0)
        return;
    int mid = -1;
    const int rc =
        mosquitto_publish_v5(m_client, &mid, pending.mqttTopic.c_str(),
                             static_cast<int>(pending.bytes.size()), pending.bytes.data(), 1, false, nullptr);
    // Once the client has it, it resends it after a reconnect until the broker acknowledges it.
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN)
        pending.mid = mid;
    else
        SVX_LOG_ERROR(kLogCategory, "Could not hand a push message to the client: %s",
                      mosquitto_strerror(rc));
}

void PushConnection::complete(std::uint64_t id, std::optional<Value::Dict> reply,
                              std::optional<Error> error) {
    Completion completion;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_pending.find(id);
        if (it == m_pending.end())
            return;
        completion = std::move(it->second.completion);
        m_pending.erase(it);
    }
    if (completion)
        completion(std::move(reply), std::move(error));
}

void PushConnection::expire(std::uint64_t id) {
    bool published = false;
    bool toServer = false;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_pending.find(id);
        if (it == m_pending.end())
            return;
        // The broker has it: its acknowledgement is what completes it.
        if (it->second.acknowledged && !it->second.toServer)
            return;
        published = it->second.acknowledged;
        toServer = it->second.toServer;
    }
    complete(id, std::nullopt,
             published && toServer ? Error::withDescription(kVroURLErrorDomain, kVroURLErrorTimedOut,
                                                            "The push server did not answer in time")
                                   : noConnectionError("The push service did not take the message in time"));
}

void PushConnection::handleConnect(int rc) {
    std::lock_guard lock(m_mutex);
    if (rc != 0) {
        setState(State::Connecting, mosquitto_reason_string(rc));
        return;
    }
    // The session counts as up once the device's own topic is subscribed: before that, a message
    // to this device or the server's reply to a request would find no subscription on a new session.
    m_subscribeMid = -1;
    const int subscribed =
        m_client ? mosquitto_subscribe_v5(m_client, &m_subscribeMid, ownTopic().c_str(), 1, 0, nullptr)
                 : MOSQ_ERR_INVAL;
    // Only a lost connection makes this fail; its reconnect subscribes again.
    if (subscribed != MOSQ_ERR_SUCCESS)
        SVX_LOG_ERROR(kLogCategory, "Could not subscribe to the device's topic: %s",
                      mosquitto_strerror(subscribed));
}

void PushConnection::handleSubscribed(int mid) {
    bool handOver = false;
    {
        std::lock_guard lock(m_mutex);
        if (mid != m_subscribeMid)
            return;
        setState(State::Connected, "broker accepted the session");
        for (auto& [id, pending] : m_pending)
            publishLocked(pending);
        handOver = !m_tokenHandedOver;
        m_tokenHandedOver = true;
    }
    if (handOver) {
        handToHandler(
            [token = m_token](PushHandler& handler) mutable { handler.setPushToken(std::move(token)); });
    }
}

void PushConnection::handleDisconnect(int rc) {
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        setState(State::Disconnected, "closed");
    else
        setState(State::Connecting, rc == 0 ? "closed by the broker" : mosquitto_strerror(rc));
}

void PushConnection::handlePublished(int mid) {
    std::uint64_t done = 0;
    bool wantsResponse = false;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [id, pending] : m_pending) {
            if (pending.mid != mid || pending.acknowledged)
                continue;
            pending.acknowledged = true;
            if (!pending.toServer) {
                done = id;
                wantsResponse = pending.wantsResponse;
            }
            break;
        }
    }
    // No server stands between two devices: the broker's acknowledgement is the service's answer.
    if (done)
        complete(done, wantsResponse ? std::optional<Value::Dict>(Value::Dict{}) : std::nullopt,
                 std::nullopt);
}

void PushConnection::handleMessage(const std::string& topic, const void* data, std::size_t size) {
    if (topic != ownTopic())
        return;
    if (size > kMaxPushPayloadSize) {
        SVX_LOG_ERROR(kLogCategory, "Dropping a push message of %zu bytes: larger than %zu", size,
                      kMaxPushPayloadSize);
        return;
    }
    Result<Value> decoded = plist::decode(std::span(static_cast<const std::uint8_t*>(data), size));
    const Value::Dict* map = decoded ? decoded->asDict() : nullptr;
    if (!map) {
        SVX_LOG_ERROR(kLogCategory, "Dropping a push message of %zu bytes: not a property-list map", size);
        return;
    }
    Value::Dict payload = *map;
    const Value replyID = payload.contains(kPushReplyIDKey) ? payload[kPushReplyIDKey] : Value();
    const Value serviceTopic = payload.contains(kPushTopicKey) ? payload[kPushTopicKey] : Value();
    const Value command = payload.contains("c") ? payload["c"] : Value();
    const Value sender = payload.contains(kPushSenderKey) ? payload[kPushSenderKey] : Value();
    const Value notice = payload.contains(kPushNoticeKey) ? payload[kPushNoticeKey] : Value();
    std::optional<PushHandler::StorageNotice> storageNotice;
    if (const std::string* kind = notice.asString()) {
        if (*kind == kPushNoticeOfflineMessagesPending)
            storageNotice = PushHandler::StorageNotice::OfflineMessagesPending;
        else if (*kind == kPushNoticeNoStorage)
            storageNotice = PushHandler::StorageNotice::NoStorage;
    }
    if ((!replyID.isNull() && !replyID.asIntegral()) || !serviceTopic.asString() ||
        (!command.isNull() && !command.asIntegral()) ||
        (!sender.isNull() && (!sender.asData() || sender.asData()->size() != kPushTokenSize)) ||
        (!notice.isNull() && !storageNotice)) {
        SVX_LOG_ERROR(kLogCategory,
                      "Dropping a push message of %zu bytes with keys %@: a topic, command, sender or notice "
                      "of the wrong kind",
                      size, keysOf(payload));
        return;
    }
    if (std::optional<std::int64_t> id = replyID.asIntegral()) {
        bool waiting = false;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_pending.find(static_cast<std::uint64_t>(*id));
            waiting = it != m_pending.end() && it->second.toServer;
        }
        if (waiting) {
            payload.erase(kPushReplyIDKey);
            complete(static_cast<std::uint64_t>(*id), std::move(payload), std::nullopt);
            return;
        }
    }
    std::string name = *serviceTopic.asString();
    if (storageNotice) {
        handToHandler([name = std::move(name), notice = *storageNotice](PushHandler& handler) {
            handler.deliverStorageNotice(name, notice);
        });
        return;
    }
    std::optional<std::string> senderID;
    if (const Value::Data* token = sender.asData())
        senderID = VroHexStringFromData(*token);
    handToHandler([name = std::move(name), command = command.asIntegral(), payload = std::move(payload),
                   senderID = std::move(senderID)](PushHandler& handler) mutable {
        handler.deliverIncomingMessage(name, command, Value(std::move(payload)), std::move(senderID));
    });
}

void PushConnection::handToHandler(std::function<void(PushHandler&)> delivery) {
    std::weak_ptr<PushConnection> weakSelf = weak_from_this();
    queue().async([weakSelf, delivery = std::move(delivery)]() mutable {
        // Once the connection is stopped or gone, so may be the handler it was made for.
        std::shared_ptr<PushConnection> self = weakSelf.lock();
        if (!self)
            return;
        {
            std::lock_guard lock(self->m_mutex);
            if (self->m_stopping)
                return;
        }
        delivery(self->m_options.handler ? *self->m_options.handler : PushHandler::sharedInstance());
    });
}

}  // namespace svx::platform
