/*
 * Carries push messages over MQTT 5 between this device, other devices and a push server, across
 * restarts and dropped connections. A send waits in m_pending: a request ends with the server's
 * reply, a push to a device with the broker's acknowledgement plus an outbox entry, which stays
 * until the receiver confirms it or its lifetime runs out. Incoming messages are checked, spooled,
 * confirmed to their sender and then delivered on queue(). m_mutex guards what the client's
 * thread, the queues and callers share, and completions run after it is released. An object is
 * started once; stop() ends the client's thread before clearing the rest.
 */
#include "platform/push_connection.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/clock.h"
#include "platform/device_support.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery.h"
#include "platform/plist.h"
#include "platform/push_handler.h"
#include "platform/push_spool.h"
#include "platform/registration_key_pair.h"
#include "platform/roots.h"
#include "platform/server_bag.h"
#include "platform/velkor.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "PushConnection";
constexpr int kKeepAliveSeconds = 60;
// In seconds. The retries this class makes itself, after a refused connection or a refused
// subscription, start at the minimum and double up to the maximum: 1, 2, 4, 8, 16, 32, then 60
// instead of 64.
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

// Failures to get a message through share this one code, so a caller can tell them apart only by
// the description.
Error noConnectionError(const char* description) {
    return Error::withDescription(kMessageDeliveryErrorDomain, kMessageDeliveryErrorNoServer, description);
}

// A name the environment part of a topic may carry: no MQTT wildcard or level separator.
bool isPlainTopicLevel(const std::string& text) {
    // A slash would add a level to the topic and shift the recipient and sender that recipientOf()
    // and senderLevelOf() look for. A name of 64 characters still passes, one of 65 does not, and
    // "a/b" or "+" is refused.
    if (text.empty() || text.size() > 64)
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.'))
            return false;
    return true;
}

// The password in the file a push.plist names: only this user may read or change it. Largest
// accepted: a password, not a document.
constexpr std::size_t kMaxPasswordFileSize = 4096;

// Opens the file first and judges it through the descriptor, so the owner, mode and size belong to
// the very file that is read. Each refusal goes through one exit that closes the descriptor, wipes
// what was read and returns an error naming the path and the reason.
Result<std::string> readPasswordFile(const std::string& devicePath) {
    auto fail = [&](const std::string& why) {
        return Error::withDescription(files::kFileErrorDomain, EACCES,
                                      format("the password file %s %s", devicePath, why));
    };
    Result<std::filesystem::path> path = Roots::devicePath(devicePath);
    if (!path)
        return fail("is not a device path");
    // O_NOFOLLOW makes a symbolic link in the last place fail to open. O_NONBLOCK keeps a FIFO put
    // there from blocking the open until a writer comes; the regular-file test below then refuses
    // it.
    const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(errno == ENOENT ? "is missing" : format("cannot be opened (errno %d)", errno));
    struct stat st {};
    std::string password;
    std::optional<std::string> refused;
    // Any group or other permission bit refuses the file: 0600 & 077 is 0 and passes, while 0640 &
    // 077 is 040 and does not. A size of exactly 4096 bytes is still accepted.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        refused = "is not a regular file";
    else if (st.st_uid != ::geteuid())
        refused = format("is owned by user %u, not this one", static_cast<unsigned>(st.st_uid));
    else if ((st.st_mode & 077) != 0)
        refused = format("is open to other users (mode 0%o)", static_cast<unsigned>(st.st_mode & 0777));
    else if (st.st_size > static_cast<off_t>(kMaxPasswordFileSize))
        refused = "is too large";
    if (!refused) {
        password.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < password.size()) {
            const ssize_t n = ::read(fd, password.data() + got, password.size() - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        password.resize(got);
        // Line ends after the password are not part of it: "abc\r\n" gives "abc". Spaces and line
        // ends further inside stay. A file of nothing but line ends becomes empty and is refused.
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
            password.pop_back();
        if (password.empty())
            refused = "is empty";
    }
    ::close(fd);
    if (refused) {
        OPENSSL_cleanse(password.data(), password.size());
        return fail(*refused);
    }
    return password;
}

// The sender a topic of this device names in its last level: a device's user name, or the server.
std::optional<std::string> senderLevelOf(const std::string& topic, const std::string& prefix) {
    // The prefix ends in a slash, so what remains is the last level. With the prefix
    // "svx/test/<own name>/", a topic ending in "<own name>/<hex name>" gives the hex name. A
    // remainder with a further slash fails both comparisons and gives nothing.
    if (!topic.starts_with(prefix))
        return std::nullopt;
    std::string level = topic.substr(prefix.size());
    if (level == kPushServerUserName || isPushTokenUserName(level))
        return level;
    return std::nullopt;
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

// Returns settings only if they can be used as a whole: a wrong host, port, user name or password
// file gives none, rather than a connection with part of them. A missing file is the ordinary case
// of a device without a broker and is logged as such, not as an error.
std::optional<PushConnectionSettings> PushConnectionSettings::load(CredentialStore& store) {
    auto path = Roots::devicePath(kPushConnectionSettingsPath);
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as a configured
    // broker and goes on to the checks below instead of being reported as no configuration.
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
    // Host and Port are both required. Ports 1 to 65535 pass; 0, negative numbers and 65536 are
    // refused, which also makes the narrowing to int below lossless.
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
    // The user name is optional, but it doubles as the device's push token, so one of the wrong
    // form stops the connection. Without a user name neither password source is looked at.
    if (auto it = file.find("Username"); it != file.end()) {
        const std::string* name = it->second.asString();
        if (!name || !isPushTokenUserName(*name)) {
            SVX_LOG_ERROR(
                kLogCategory,
                "Ignoring %s: its \"Username\" must be the device's push token as %zu lower-case hex "
                "digits; not connecting",
                path->string(), kPushTokenSize * 2);
            return std::nullopt;
        }
        settings.username = *name;
        // A named password file takes precedence over the stored item. If it cannot be used the
        // load fails; it does not fall back to the credential store, which could hold a password
        // for something else.
        if (auto named = file.find("PasswordFile"); named != file.end()) {
            const std::string* passwordPath = named->second.asString();
            Result<std::string> password =
                passwordPath ? readPasswordFile(*passwordPath)
                             : Result<std::string>(Error::withDescription(
                                   files::kFileErrorDomain, EINVAL, "its \"PasswordFile\" is not a string"));
            if (!password) {
                SVX_LOG_ERROR(kLogCategory, "Ignoring %s: %s; not connecting", path->string(),
                              password.error().description());
                return std::nullopt;
            }
            settings.password = std::move(*password);
        } else if (std::optional<Value::Data> secret =
                       store.copyItem(kSVXVelkorServiceName, kPushBrokerPasswordItemName)) {
            settings.password = std::string(secret->begin(), secret->end());
            // Wipes the buffer the store returned. The copy in the settings has to live on, as
            // start() hands it to the client.
            OPENSSL_cleanse(secret->data(), secret->size());
        }
    }
    return settings;
}

// Upper-case hex is refused on purpose: names are compared as text with the output of
// VroHexStringFromData and with topic levels, so a token must have a single spelling.
bool isPushTokenUserName(std::string_view name) {
    if (name.size() != kPushTokenSize * 2)
        return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Settles the identity the connection uses: the provisioned user name if there is one, else the
// stored token, else a new random one. Nothing is returned when the stored token cannot be read or
// a new one cannot be stored, because a token that changed at each start would leave other devices
// addressing one nobody listens on.
std::optional<Value::Data> PushConnection::loadOrMakeToken(
    CredentialStore& store, const std::optional<std::string>& provisionedUserName) {
    CredentialRead stored = store.readItem(kSVXVelkorServiceName, kPushTokenItemName);
    if (provisionedUserName) {
        std::optional<Value::Data> token = isPushTokenUserName(*provisionedUserName)
                                               ? VroDataFromHexString(*provisionedUserName)
                                               : std::nullopt;
        if (!token || token->size() != kPushTokenSize) {
            SVX_LOG_ERROR(kLogCategory, "The push broker's user name is not a push token");
            return std::nullopt;
        }
        // Already stored, so no write. Otherwise the provisioned token replaces the stored one,
        // and it is returned even if that write fails: the settings file supplies it again at the
        // next start.
        if (stored.data == token)
            return token;
        // The broker knows the device by this token alone: the accounts register again with it
        // once the connection hands it to the push handler.
        if (auto kept = store.setItem(kSVXVelkorServiceName, kPushTokenItemName, *token); !kept)
            SVX_LOG_ERROR(kLogCategory, "Could not keep the provisioned push token: %@", kept.error());
        else
            SVX_LOG_DEFAULT(kLogCategory, "%s",
                            stored.data
                                ? "The device's push token is now the one the broker was provisioned with"
                                : "Took the device's push token from the broker's provisioning");
        return token;
    }
    // Only a token of the right size is used as it is. One of another size is copied aside below
    // and then replaced by a new one.
    if (stored.data && stored.data->size() == kPushTokenSize)
        return stored.data;
    if (stored.data) {
        // Not one of ours; kept where it can still be looked at.
        SVX_LOG_ERROR(kLogCategory, "The stored push token has %zu bytes, moving it aside",
                      stored.data->size());
        // This copy has to succeed before the new token is written under the original name, or the
        // only record of the old value would be overwritten.
        if (auto moved = store.setItem(kSVXVelkorServiceName, std::string(kPushTokenItemName) + "-unreadable",
                                       *stored.data);
            !moved) {
            SVX_LOG_ERROR(kLogCategory, "Could not move the push token aside: %@", moved.error());
            return std::nullopt;
        }
    } else if (stored.status != kCredentialStatusItemNotFound) {
        // Only "not found" allows a new token to be made. Any other status means a token may exist
        // that cannot be read just now, and making one would replace it.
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
    // These functions get back the raw pointer that start() gave to mosquitto_new. It holds no
    // reference, so the client's thread must have ended before the PushConnection goes, which
    // stop() sees to by joining it.
    static void onConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
        static_cast<PushConnection*>(self)->handleConnect(rc);
    }
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
        static_cast<PushConnection*>(self)->handleDisconnect(rc);
    }
    static void onSubscribeGranted(mosquitto*, void* self, int mid, int count, const int* granted,
                                   const mosquitto_property*) {
        // A reason code of 0x80 or above in place of a granted QoS is a refusal.
        const bool refused = count < 1 || !granted || granted[0] >= 0x80;
        static_cast<PushConnection*>(self)->handleSubscribed(mid, refused);
    }
    static void onPublish(mosquitto*, void* self, int mid, int reasonCode, const mosquitto_property*) {
        static_cast<PushConnection*>(self)->handlePublished(mid, reasonCode);
    }
    // The result of handleMessage decides whether the broker may forget the message. A payload
    // length of zero or below is passed on as an empty payload, so the cast to an unsigned size
    // cannot turn a negative length into a huge one.
    static void onMessage(mosquitto* client, void* self, const mosquitto_message* message,
                          const mosquitto_property*) {
        if (!message || !message->topic)
            return;
        const bool kept = static_cast<PushConnection*>(self)->handleMessage(
            message->topic, message->payload,
            message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0, message->retain);
        // The library acknowledges the message once this returns; a push that is not durable must
        // stay with the broker, which sends it again to the next session. Cutting the socket is
        // the one way to keep the acknowledgement from leaving.
        if (!kept)
            ::shutdown(mosquitto_socket(client), SHUT_RDWR);
    }
};

// Settles everything that can fail before an object exists: the token, then the environment name,
// then the two stores. Null means that the device runs without a push connection. The environment
// comes before the directories because it is the last part of their default paths.
std::shared_ptr<PushConnection> PushConnection::create(PushConnectionSettings settings, Options options) {
    CredentialStore& store = options.store ? *options.store : CredentialStore::shared();
    std::optional<Value::Data> token = loadOrMakeToken(store, settings.username);
    if (!token)
        return nullptr;
    if (!isPlainTopicLevel(options.environment)) {
        SVX_LOG_ERROR(kLogCategory, "Push environment name is not a plain word, using %s",
                      kDefaultPushEnvironmentName);
        options.environment = kDefaultPushEnvironmentName;
    }
    std::filesystem::path spoolDirectory;
    std::filesystem::path outboxDirectory;
    if (options.spoolDirectory) {
        spoolDirectory = *options.spoolDirectory;
        outboxDirectory = spoolDirectory;
        // This appends to the last path component and adds no separator: "/tmp/spool" gives
        // "/tmp/spool-outbox", a sibling of the spool and not a directory inside it. An outbox
        // directory set in the options overrides it below.
        outboxDirectory += "-outbox";
    } else if (Result<std::filesystem::path> base = Roots::devicePath(kPushSpoolDevicePath)) {
        spoolDirectory = *base / options.environment;
        if (Result<std::filesystem::path> outboxBase = Roots::devicePath(kPushOutboxDevicePath))
            outboxDirectory = *outboxBase / options.environment;
    }
    if (options.outboxDirectory)
        outboxDirectory = *options.outboxDirectory;
    // An empty path means that no device path could be formed above. It becomes an ordinary error
    // here, so that both stores fail through the same branch as one that cannot be opened.
    const auto openIn = [](const std::filesystem::path& directory) {
        return directory.empty() ? Result<std::unique_ptr<PushSpool>>(Error::withDescription(
                                       files::kFileErrorDomain, EINVAL, "no place for it under the root"))
                                 : PushSpool::open(directory);
    };
    Result<std::unique_ptr<PushSpool>> spool = openIn(spoolDirectory);
    if (!spool) {
        // A push acknowledged without being kept could be lost: no connection rather than that.
        SVX_LOG_ERROR(kLogCategory,
                      "Could not open the spool of incoming pushes, running without a push "
                      "connection: %@",
                      spool.error());
        return nullptr;
    }
    Result<std::unique_ptr<PushSpool>> outbox = openIn(outboxDirectory);
    if (!outbox) {
        // A push the broker loses before its receiver has it would be gone for good.
        SVX_LOG_ERROR(kLogCategory,
                      "Could not open the outbox of sent pushes, running without a push connection: %@",
                      outbox.error());
        return nullptr;
    }
    return std::shared_ptr<PushConnection>(new PushConnection(std::move(settings), std::move(options),
                                                              std::move(*token), std::move(*spool),
                                                              std::move(*outbox)));
}

// m_tokenHex is computed from m_token and m_outboxQueue from m_options, so the class must declare
// those sources first: members are initialised in the order of declaration, not in the order of
// this list.
PushConnection::PushConnection(PushConnectionSettings settings, Options options, Value::Data token,
                               std::shared_ptr<PushSpool> spool, std::shared_ptr<PushSpool> outbox)
    : m_settings(std::move(settings)),
      m_options(std::move(options)),
      m_token(std::move(token)),
      m_tokenHex(VroHexStringFromData(m_token)),
      m_spool(std::move(spool)),
      m_outbox(std::move(outbox)),
      m_outboxQueue(m_options.outboxQueueForTesting ? m_options.outboxQueueForTesting
                                                    : Queue::createSerial("PushConnection-outbox")) {}

// Work still queued holds only weak pointers and finds nothing from here on. stop() returns at
// once if it has already run or if start() never succeeded.
PushConnection::~PushConnection() {
    stop();
}

// The shared lock is held from the test to the assignment, so two callers at the same time cannot
// make two connections with the same client ID, of which an MQTT broker would keep only one. When
// settings or create() give nothing, the shared pointer stays null and a later call tries again.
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

// Only looks: the result is null until startShared() has succeeded.
std::shared_ptr<PushConnection> PushConnection::shared() {
    std::lock_guard lock(sharedLock());
    return sharedConnection();
}

// Deliveries to the handler, send timeouts, resends and connection retries run here, on the main
// queue unless the options name another.
Queue& PushConnection::queue() const {
    return m_options.queue ? *m_options.queue : Queue::main();
}

namespace {
// The one place that lays out a topic: svx/<environment>/<recipient>/<sender>. recipientOf() and
// senderLevelOf() take it apart again and have to change along with it.
std::string topicFrom(const std::string& environment, const std::string& recipient,
                      const std::string& sender) {
    return "svx/" + environment + "/" + recipient + "/" + sender;
}
}  // namespace

// The recipient level is the other device and the sender level is this one, which lets the
// receiver's check() learn the sender from the topic alone.
std::string PushConnection::topicForToken(const Value::Data& token) const {
    return topicFrom(m_options.environment, VroHexStringFromData(token),
                     m_options.senderLevelForTesting.value_or(m_tokenHex));
}

// "+" matches exactly one level, so one subscription covers each sender, devices and server alike,
// in this device's own environment.
std::string PushConnection::ownTopic() const {
    return topicFrom(m_options.environment, m_tokenHex, "+");
}

std::string PushConnection::serverTopic() const {
    return topicFrom(m_options.environment, kPushServerUserName,
                     m_options.senderLevelForTesting.value_or(m_tokenHex));
}

PushConnection::State PushConnection::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

// The lock is held to the end, so a callback on the new thread waits until the setup is complete.
// If the client cannot be made, m_started stays false and start() may be called again; after
// stop() it stays true, so a stopped connection is not started anew.
void PushConnection::start() {
    // The library's initialisation is process-wide and must not run concurrently, hence one flag
    // for all instances.
    static std::once_flag initialised;
    std::call_once(initialised, [] { mosquitto_lib_init(); });
    std::lock_guard lock(m_mutex);
    if (m_started)
        return;
    // The token is the client ID and the clean-start flag is false, so the broker finds this
    // device's session again after a reconnect, with its subscription and the messages queued for
    // it.
    m_client = mosquitto_new(m_tokenHex.c_str(), false, this);
    if (!m_client) {
        SVX_LOG_ERROR(kLogCategory, "Could not make the push client");
        return;
    }
    m_started = true;
    // Before the session: what an earlier run kept goes on ahead of what the broker sends now.
    replaySpool();
    loadOutbox();
    // The protocol version must be set before connecting: the session expiry and packet size
    // properties below, and the reason codes the callbacks read, exist only in MQTT 5.
    mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Each push, acknowledgement and confirmation is a small packet of its own, and one often
    // follows another at once (an acknowledgement, then the confirmation): with Nagle's algorithm
    // the second would wait for the broker's delayed ACK of the first.
    mosquitto_int_option(m_client, MOSQ_OPT_TCP_NODELAY, 1);
    // The callbacks go in before the connection is attempted, so that the first answer from the
    // broker is not missed.
    mosquitto_connect_v5_callback_set(m_client, &PushConnectionCallbacks::onConnect);
    mosquitto_disconnect_v5_callback_set(m_client, &PushConnectionCallbacks::onDisconnect);
    mosquitto_publish_v5_callback_set(m_client, &PushConnectionCallbacks::onPublish);
    mosquitto_subscribe_v5_callback_set(m_client, &PushConnectionCallbacks::onSubscribeGranted);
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

    // The property list stays owned by this function, since the library copies what it needs, so
    // it is freed right after the call whether or not that succeeded. Without the expiry interval
    // an MQTT 5 session would end with the connection, and the messages waiting for the device
    // with it.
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
    // Started even when the connect above failed, because the loop on this thread is what makes
    // the further attempts.
    if (int loop = mosquitto_loop_start(m_client); loop != MOSQ_ERR_SUCCESS)
        SVX_LOG_ERROR(kLogCategory, "Could not start the push client's thread: %s", mosquitto_strerror(loop));
}

// Ends the connection in a fixed order: mark it as stopping, disconnect, join the thread, take the
// waiting sends, destroy the client, and only then report the failures. A second call returns at
// once. The lock is not held while joining, because a callback still running may be waiting for
// it.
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
    // The disconnect has to come first: stopping the loop without force waits for the thread to
    // end by itself, which it does once a disconnect has been asked for.
    mosquitto_disconnect_v5(client, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    mosquitto_loop_stop(client, false);
    std::vector<std::uint64_t> unsent;
    {
        // The client's thread is gone by now, but the queues and callers may still be at work.
        // Clearing m_client under the lock is what keeps them from using it once it is destroyed
        // below. An outbox write that finishes later finds no pending entry, and outboxTaken()
        // releases it.
        std::lock_guard lock(m_mutex);
        for (auto& [id, pending] : m_pending) {
            if (pending.completion)
                failed.push_back(std::move(pending.completion));
            if (pending.outboxSequence)
                unsent.push_back(*pending.outboxSequence);
        }
        m_pending.clear();
        m_client = nullptr;
        m_state = State::Disconnected;
    }
    // Their callers send them again.
    for (std::uint64_t sequence : unsent)
        m_outbox->release(sequence);
    mosquitto_destroy(client);
    // Run last and without the lock, so a completion may call back into this object.
    for (Completion& completion : failed)
        completion(std::nullopt, noConnectionError("The push connection was closed"));
}

// Repeating the current state does nothing, so a run of failed attempts does not fill the log with
// the same line.
void PushConnection::setState(State state, const char* why) {
    // Lock held.
    if (m_state == state)
        return;
    m_state = state;
    // Indexed by the numeric value of State, so the names must stay in the order of that enum.
    static constexpr const char* kNames[] = {"disconnected", "connecting", "connected"};
    SVX_LOG_DEFAULT(kLogCategory, "Push connection %s (%s)", kNames[static_cast<int>(state)], why);
}

void PushConnection::sendPush(const std::string& topic, Value::Dict payload, bool wantsResponse,
                              Completion completion) {
    sendPush(topic, std::move(payload), wantsResponse, 60.0, std::move(completion));
}

// The completion is called at most once. If random bytes or the encoding fail, that happens on the
// calling thread before this returns; otherwise it comes later from another path. While no session
// is up the message just waits in m_pending, and handleSubscribed() publishes it.
void PushConnection::sendPush(const std::string& topic, Value::Dict payload, bool wantsResponse,
                              double timeout, Completion completion) {
    Pending pending;
    // A "t" entry holding data of exactly the token size makes this a push to that device. Without
    // one, or with one of another type or size, the message goes to the server as a request.
    if (auto it = payload.find("t");
        it != payload.end() && it->second.asData() && it->second.asData()->size() == kPushTokenSize) {
        pending.mqttTopic = topicForToken(*it->second.asData());
    } else {
        pending.mqttTopic = serverTopic();
        pending.toServer = true;
    }
    pending.wantsResponse = wantsResponse;
    pending.completion = std::move(completion);
    // Both keys are overwritten even if the caller set them. The receiver drops a message whose
    // sender key disagrees with the topic it was published on.
    payload[kPushTopicKey] = Value(topic);
    payload[kPushSenderKey] = Value(m_token);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        id = m_nextID++;
    }
    pending.id = id;
    if (pending.toServer) {
        // Random, so that no other client of the broker can answer in the server's place by guessing.
        std::uint64_t replyID = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&replyID), sizeof replyID) != 1) {
            Completion failed = std::move(pending.completion);
            failed(std::nullopt, noConnectionError("No random bytes for the request's reply ID"));
            return;
        }
        pending.replyID = static_cast<std::int64_t>(replyID);
        payload[kPushReplyIDKey] = Value(pending.replyID);
    } else {
        // The push ID ties the outbox entry, the copies sent again and the receiver's confirmation
        // together. Requests carry none: the server's reply is their confirmation.
        pending.pushID.resize(kPushIDSize);
        if (RAND_bytes(pending.pushID.data(), static_cast<int>(pending.pushID.size())) != 1) {
            Completion failed = std::move(pending.completion);
            failed(std::nullopt, noConnectionError("No random bytes for the push's ID"));
            return;
        }
        payload[kPushIDKey] = Value(pending.pushID);
        payload[kPushSentKey] = Value(Clock::now());
    }
    Result<Value::Data> bytes = plist::encodeBinary(Value(std::move(payload)));
    // The limit applies to the encoded bytes, with the added keys included, and is the one check()
    // applies on the receiving side. A payload exactly at the limit is sent.
    if (!bytes || bytes->size() > kMaxPushPayloadSize) {
        Completion failed = std::move(pending.completion);
        failed(std::nullopt,
               bytes ? Error::withDescription(kMessageDeliveryErrorDomain, kMessageDeliveryErrorNoServer,
                                              "The push message is too large")
                     : bytes.error());
        return;
    }
    pending.bytes = std::move(*bytes);
    // These values are taken out before pending is moved into the map. Once the lock is released,
    // the entry may already be gone.
    const bool toDevice = !pending.toServer;
    std::string mqttTopic = toDevice ? pending.mqttTopic : std::string();
    Value::Data kept = toDevice ? pending.bytes : Value::Data();
    {
        std::lock_guard lock(m_mutex);
        // Storing and publishing happen under one lock. handleSubscribed() changes the state and
        // publishes what waits under the same lock, so an entry is either published here or found
        // there and cannot fall between the two.
        auto [it, inserted] = m_pending.emplace(id, std::move(pending));
        if (m_state == State::Connected)
            publishLocked(it->second);
    }
    // Sent means kept until the receiver has it, as the broker may still lose it: the entry is
    // written while the publish is on its way.
    if (toDevice)
        keepUntilConfirmed(id, std::move(mqttTopic), std::move(kept));
    std::weak_ptr<PushConnection> weakSelf = weak_from_this();
    // The timer is not cancelled when the send ends earlier: expire() then finds no entry for the
    // ID and returns.
    queue().asyncAfter(timeout, [weakSelf, id] {
        if (auto self = weakSelf.lock())
            self->expire(id);
    });
}

// Lock held. A message ID of zero or above means that the client already has the message, so
// publishing again after a reconnect would send it twice. With the lock held, an acknowledgement
// that arrives at once waits in handlePublished() until the ID is stored. On failure the ID stays
// negative, and the next session tries again unless the send has expired.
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

// Whoever erases the entry first wins, so a reply, a timeout and a refusal that race each other
// lead to one call of the completion. It runs without the lock and may therefore send again. The
// outbox entry is released only on an error, so that a send the caller repeats is not repeated by
// the outbox as well.
void PushConnection::complete(std::uint64_t id, std::optional<Value::Dict> reply,
                              std::optional<Error> error) {
    Completion completion;
    std::optional<std::uint64_t> unsent;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_pending.find(id);
        if (it == m_pending.end())
            return;
        completion = std::move(it->second.completion);
        // A send that failed is sent again by its caller, not by the outbox.
        if (error)
            unsent = it->second.outboxSequence;
        m_pending.erase(it);
    }
    if (unsent)
        m_outbox->release(*unsent);
    if (completion)
        completion(std::move(reply), std::move(error));
}

// What the timeout means depends on how far the message came. A push to a device that was
// acknowledged is left alone, as only its outbox write is still due and outboxTaken() ends it. An
// acknowledged request fails as timed out, because the server stayed silent. One without an
// acknowledgement fails as not taken by the service.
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

// An accepted connection is not yet reported as connected: it only leads to the subscription, and
// handleSubscribed() changes the state. It also resets the refusal memory, so a later refusal is
// logged again and starts from the shortest delay.
void PushConnection::handleConnect(int rc) {
    std::lock_guard lock(m_mutex);
    if (rc != 0) {
        // One line for each new refusal, not one a try. The client's thread ends on a refusal (the
        // library counts an MQTT 5 refusal as a protocol error), so the connection tries again
        // itself, backing off as the library's reconnect does.
        if (rc != m_lastRefusal)
            SVX_LOG_ERROR(kLogCategory, "The push broker at %s:%d refused the connection: %s",
                          m_settings.host.c_str(), m_settings.port, mosquitto_reason_string(rc));
        m_lastRefusal = rc;
        setState(State::Connecting, mosquitto_reason_string(rc));
        // Zero means that there was no refusal since the last accepted connection. The first one
        // waits 1 second, the next 2, then 4, up to 60.
        m_refusalRetryDelay =
            m_refusalRetryDelay == 0 ? kReconnectDelayMin : std::min(m_refusalRetryDelay * 2, kReconnectDelayMax);
        std::weak_ptr<PushConnection> weakSelf = weak_from_this();
        // This callback runs on the client's thread, which reconnectAfterRefusal() joins. A thread
        // cannot join itself, so the retry has to run on the queue.
        queue().asyncAfter(m_refusalRetryDelay, [weakSelf] {
            if (auto self = weakSelf.lock())
                self->reconnectAfterRefusal();
        });
        return;
    }
    m_lastRefusal = 0;
    m_refusalRetryDelay = 0;
    subscribeLocked();
}

void PushConnection::reconnectAfterRefusal() {
    // Under the lock, so that stop() either comes first (and nothing is started) or finds the new
    // thread to end. The old thread returned right after the refusal's callback: joining it waits
    // for nothing, and no callback of it wants the lock.
    std::lock_guard lock(m_mutex);
    if (!m_started || m_stopping || !m_client || m_state == State::Connected)
        return;
    // The finished thread must be joined before a new one can be started for the same client.
    mosquitto_loop_stop(m_client, false);
    if (const int rc = mosquitto_reconnect_async(m_client); rc != MOSQ_ERR_SUCCESS)
        SVX_LOG_DEFAULT(kLogCategory, "Push broker not reachable yet (%s), retrying", mosquitto_strerror(rc));
    if (const int loop = mosquitto_loop_start(m_client); loop != MOSQ_ERR_SUCCESS)
        SVX_LOG_ERROR(kLogCategory, "Could not start the push client's thread: %s", mosquitto_strerror(loop));
}

void PushConnection::subscribeLocked() {
    // The session counts as up once the device's own topic is subscribed: before that, a message
    // to this device or the server's reply to a request would find no subscription on a new session.
    m_subscribeMid = -1;
    // Lock held. Quality of service 1 makes the broker keep messages for this topic while the
    // device is offline. m_subscribeMid is set before the lock is released, so the broker's answer
    // is compared with the ID of this request.
    const int subscribed =
        m_client ? mosquitto_subscribe_v5(m_client, &m_subscribeMid, ownTopic().c_str(), 1, 0, nullptr)
                 : MOSQ_ERR_INVAL;
    // Only a lost connection makes this fail; its reconnect subscribes again.
    if (subscribed != MOSQ_ERR_SUCCESS)
        SVX_LOG_ERROR(kLogCategory, "Could not subscribe to the device's topic: %s",
                      mosquitto_strerror(subscribed));
}

// The point at which a session becomes usable. On success the state changes first, then waiting
// sends go out, then the unconfirmed pushes. A push is in m_pending or in m_unconfirmed, not in
// both, so this pass does not send one twice.
void PushConnection::handleSubscribed(int mid, bool refused) {
    bool handOver = false;
    {
        std::lock_guard lock(m_mutex);
        // An answer to an earlier subscription. A retry or reconnect has replaced the ID since, or
        // set it to -1, and only the latest request counts.
        if (mid != m_subscribeMid)
            return;
        if (refused) {
            // Tried again later on the connection's queue, backing off as a reconnect does.
            m_subscribeRetryDelay = m_subscribeRetryDelay == 0
                                        ? kReconnectDelayMin
                                        : std::min(m_subscribeRetryDelay * 2, kReconnectDelayMax);
            SVX_LOG_ERROR(kLogCategory,
                          "The push broker refused the subscription to the device's topic, trying "
                          "again in %u s",
                          m_subscribeRetryDelay);
            m_subscribeMid = -1;
            std::weak_ptr<PushConnection> weakSelf = weak_from_this();
            queue().asyncAfter(m_subscribeRetryDelay, [weakSelf] {
                if (auto self = weakSelf.lock()) {
                    std::lock_guard lock(self->m_mutex);
                    if (!self->m_stopping && self->m_state != State::Connected)
                        self->subscribeLocked();
                }
            });
            return;
        }
        m_subscribeRetryDelay = 0;
        setState(State::Connected, "broker accepted the session");
        for (auto& [id, pending] : m_pending)
            publishLocked(pending);
        // The broker may have lost what it acknowledged before the connection dropped.
        resendAllLocked();
        // The token goes to the handler at the first successful subscription of this object, not
        // at each reconnect. By then a message sent to the token would reach this device.
        handOver = !m_tokenHandedOver;
        m_tokenHandedOver = true;
    }
    if (handOver) {
        handToHandler(
            [token = m_token](PushHandler& handler) mutable { handler.setPushToken(std::move(token)); });
    }
}

// The entries in m_pending are left as they are: the client sends again those it has already
// taken, and the others are published at the next subscription. The library's loop makes the
// reconnect.
void PushConnection::handleDisconnect(int rc) {
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        setState(State::Disconnected, "closed");
    else
        setState(State::Connecting, rc == 0 ? "closed by the broker" : mosquitto_strerror(rc));
}

// A broker's acknowledgement is found by its message ID. For a request it is only noted, since the
// reply is what ends it. For a push to a device it ends the send if the outbox write is done.
// Confirmations and copies sent again have no entry in m_pending.
void PushConnection::handlePublished(int mid, int reasonCode) {
    std::uint64_t refusedID = 0;
    // Reason codes below 0x80 are successes in MQTT 5. That includes 0x10, no matching
    // subscribers: the push then depends on the copies sent from the outbox.
    const bool refused = reasonCode >= 0x80;
    std::function<void()> finish;
    std::vector<std::uint64_t> released;
    {
        std::lock_guard lock(m_mutex);
        // finishUnconfirmedLocked() erases the entry that the iterator points to, so the loop must
        // be left right after a match and not advanced.
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            Pending& pending = it->second;
            if (pending.mid != mid || pending.acknowledged)
                continue;
            pending.acknowledged = true;
            if (refused)
                refusedID = it->first;
            // No server stands between two devices: the broker's acknowledgement is the service's
            // answer, once the outbox keeps the push (else its write completes it).
            else if (!pending.toServer && pending.outboxDone)
                finish = finishUnconfirmedLocked(it, released);
            break;
        }
    }
    for (std::uint64_t sequence : released)
        m_outbox->release(sequence);
    if (finish)
        finish();
    if (refusedID) {
        SVX_LOG_ERROR(kLogCategory, "The push broker refused a message: %s (reason %d)",
                      mosquitto_reason_string(reasonCode), reasonCode);
        complete(refusedID, std::nullopt, noConnectionError("The push service refused the message"));
    }
}

// Turns a topic and raw bytes into a typed message, or into nothing if any check fails. The sender
// is taken from the topic, and the payload may only agree with it. It takes no lock, which
// replaySpool() needs because start() holds the mutex, and kept messages pass the same checks
// there.
std::optional<PushConnection::Incoming> PushConnection::check(const std::string& topic,
                                                              std::span<const std::uint8_t> bytes) const {
    const std::optional<std::string> senderLevel =
        senderLevelOf(topic, topicFrom(m_options.environment, m_tokenHex, ""));
    if (!senderLevel) {
        SVX_LOG_ERROR(kLogCategory, "Dropping a push message on a topic that is not this device's");
        return std::nullopt;
    }
    if (bytes.size() > kMaxPushPayloadSize) {
        SVX_LOG_ERROR(kLogCategory, "Dropping a push message of %zu bytes: larger than %zu", bytes.size(),
                      kMaxPushPayloadSize);
        return std::nullopt;
    }
    Result<Value> decoded = plist::decode(bytes);
    const Value::Dict* map = decoded ? decoded->asDict() : nullptr;
    if (!map) {
        SVX_LOG_ERROR(kLogCategory, "Dropping a push message of %zu bytes: not a property-list map",
                      bytes.size());
        return std::nullopt;
    }
    Incoming incoming;
    incoming.payload = *map;
    Value::Dict& payload = incoming.payload;
    // The values are copies, so they stay valid when keys are erased from the payload below. Each
    // key is looked up first because indexing a missing one would add it to the map.
    const Value replyID = payload.contains(kPushReplyIDKey) ? payload[kPushReplyIDKey] : Value();
    const Value serviceTopic = payload.contains(kPushTopicKey) ? payload[kPushTopicKey] : Value();
    const Value command = payload.contains("c") ? payload["c"] : Value();
    const Value sender = payload.contains(kPushSenderKey) ? payload[kPushSenderKey] : Value();
    const Value notice = payload.contains(kPushNoticeKey) ? payload[kPushNoticeKey] : Value();
    const Value pushID = payload.contains(kPushIDKey) ? payload[kPushIDKey] : Value();
    const Value sent = payload.contains(kPushSentKey) ? payload[kPushSentKey] : Value();
    const Value confirms = payload.contains(kPushConfirmsKey) ? payload[kPushConfirmsKey] : Value();
    auto isPushID = [](const Value& value) {
        return value.isNull() || (value.asData() && value.asData()->size() == kPushIDSize);
    };
    std::optional<PushHandler::StorageNotice> storageNotice;
    // A notice of another name leaves storageNotice empty, and the type test below then drops the
    // whole message.
    if (const std::string* kind = notice.asString()) {
        if (*kind == kPushNoticeOfflineMessagesPending)
            storageNotice = PushHandler::StorageNotice::OfflineMessagesPending;
        else if (*kind == kPushNoticeNoStorage)
            storageNotice = PushHandler::StorageNotice::NoStorage;
    }
    // The service topic is the only key that must be present. The others may be missing, but if
    // present must have the right type, and tokens and push IDs also the right size.
    if ((!replyID.isNull() && !replyID.asIntegral()) || !serviceTopic.asString() ||
        (!command.isNull() && !command.asIntegral()) ||
        (!sender.isNull() && (!sender.asData() || sender.asData()->size() != kPushTokenSize)) ||
        (!notice.isNull() && !storageNotice) || !isPushID(pushID) || !isPushID(confirms) ||
        (!sent.isNull() && !sent.asDate())) {
        SVX_LOG_ERROR(kLogCategory,
                      "Dropping a push message of %zu bytes with keys %@: a topic, command, sender or notice "
                      "of the wrong kind",
                      bytes.size(), keysOf(payload));
        return std::nullopt;
    }
    // The broker vouches for the topic's last level alone; a payload that names another sender lies.
    if (*senderLevel != kPushServerUserName)
        incoming.senderID = *senderLevel;
    // A sender key on a message from the server fails here too, since senderID is empty then: only
    // a device may name itself as the sender, and only by its own token.
    if (const Value::Data* named = sender.asData();
        named && (!incoming.senderID || VroHexStringFromData(*named) != *incoming.senderID)) {
        SVX_LOG_ERROR(kLogCategory,
                      "Dropping a push message whose sender is not the publisher the broker names");
        return std::nullopt;
    }
    // Storage notices restart the storage timer and start storage requests: only the server's.
    if (storageNotice && incoming.senderID) {
        SVX_LOG_ERROR(kLogCategory, "Dropping a storage notice from a device: only the server sends them");
        return std::nullopt;
    }
    // Confirmations pass between devices only, and say nothing else.
    if (!confirms.isNull() && (!incoming.senderID || !pushID.isNull() || storageNotice || !replyID.isNull())) {
        SVX_LOG_ERROR(kLogCategory, "Dropping a push confirmation that is not one device's alone");
        return std::nullopt;
    }
    // The ID and time are the transport's own: what is handed on never sees them.
    if (const Value::Data* id = pushID.asData(); id && incoming.senderID)
        incoming.pushID = *id;
    // incoming.pushID was filled above only for a message from a device, so a push ID sent by the
    // server is removed here without leading to a confirmation.
    payload.erase(kPushIDKey);
    payload.erase(kPushSentKey);
    // Filled in from the topic, so the handler finds the sender even if the payload left it out.
    // The conversion cannot fail: senderLevelOf() let through only full-length hex for a device.
    if (incoming.senderID)
        payload[kPushSenderKey] = Value(*VroDataFromHexString(*incoming.senderID));
    incoming.serviceTopic = *serviceTopic.asString();
    incoming.command = command.asIntegral();
    // The order decides when several keys are present: a reply ID comes before a notice, and a
    // notice before a confirmation. The rest keep the kind that Incoming starts with.
    if (std::optional<std::int64_t> id = replyID.asIntegral()) {
        incoming.kind = Incoming::Kind::Reply;
        incoming.replyID = *id;
    } else if (storageNotice) {
        incoming.kind = Incoming::Kind::Notice;
        incoming.notice = static_cast<int>(*storageNotice);
    } else if (const Value::Data* confirmed = confirms.asData()) {
        incoming.kind = Incoming::Kind::Confirmation;
        // For a confirmation this field holds the ID of the push being confirmed, not an ID of the
        // message itself, which was required to have none.
        incoming.pushID = *confirmed;
    }
    return incoming;
}

// Returns false when no request waits for this ID, for example because it has expired, or when a
// device sent the reply ID. handleMessage() then treats the message as an ordinary push. A reply
// may also arrive before the broker's acknowledgement of the request; that later finds no entry.
bool PushConnection::completeReply(Incoming& incoming) {
    std::uint64_t waiting = 0;
    {
        std::lock_guard lock(m_mutex);
        // Only the server answers a request, and only with the ID the request carried.
        for (const auto& [id, pending] : m_pending)
            if (pending.toServer && pending.replyID == incoming.replyID && !incoming.senderID) {
                waiting = id;
                break;
            }
    }
    // Zero stands for no match, so it must not be used as the ID of a pending send.
    if (!waiting)
        return false;
    incoming.payload.erase(kPushReplyIDKey);
    complete(waiting, std::move(incoming.payload), std::nullopt);
    return true;
}

// Returns whether the broker may forget the message. True covers messages dropped on purpose, as
// another delivery would fail the same checks. Only a push that the spool could not store returns
// false, and onMessage() then cuts the connection before the acknowledgement leaves.
bool PushConnection::handleMessage(const std::string& topic, const void* data, std::size_t size,
                                   bool retained) {
    // A retained message is the broker's copy of an old publish, sent again at every subscribe:
    // nobody sends pushes so, and taking one would hand the same push on at every reconnect.
    if (retained) {
        SVX_LOG_ERROR(kLogCategory, "Dropping a retained push message of %zu bytes", size);
        return true;
    }
    const std::span bytes(static_cast<const std::uint8_t*>(data), size);
    std::optional<Incoming> incoming = check(topic, bytes);
    if (!incoming)
        return true;
    if (incoming->kind == Incoming::Kind::Reply && completeReply(*incoming))
        return true;
    if (incoming->kind == Incoming::Kind::Notice) {
        // A notice is not spooled and has no receipt: if the process ends before it is delivered,
        // it is lost.
        handOn(std::move(*incoming), nullptr);
        return true;
    }
    if (incoming->kind == Incoming::Kind::Confirmation) {
        handleConfirmation(incoming->pushID, *incoming->senderID);
        return true;
    }
    // The push has to be in the spool before it is confirmed or acknowledged. Both make the other
    // side drop its copy, and after that the spool holds the only one.
    const PushSpool::Take taken = m_spool->take(topic, bytes);
    switch (taken.outcome) {
        case PushSpool::Outcome::Failed:
            return false;
        case PushSpool::Outcome::Duplicate:
            // Sent again because an acknowledgement or a confirmation never arrived: handed on
            // once already, and its sender still waits to hear so.
            SVX_LOG_DEFAULT(kLogCategory, "Dropping a push message the spool has already taken");
            if (!incoming->pushID.empty())
                confirm(incoming->pushID, *incoming->senderID);
            return true;
        case PushSpool::Outcome::Taken:
            break;
    }
    // A push ID is present only if the topic named a device as the sender, so senderID can be read
    // without a test.
    if (!incoming->pushID.empty())
        confirm(incoming->pushID, *incoming->senderID);
    // The receipt travels with the message and releases the spool entry when its last holder drops
    // it.
    handOn(std::move(*incoming), spoolReceipt(taken.sequence));
    return true;
}

// A push's spool entry goes when the last holder lets go of this (the listeners, and what they
// keep it for), once it was handed to the handler: a push the connection never handed on, being
// stopped, stays for the next start.
struct PushConnection::Receipt {
    // Shares ownership of the spool, so a receipt that a listener holds longer than the connection
    // lives can still release its entry.
    Receipt(std::shared_ptr<PushSpool> spool, std::uint64_t sequence)
        : spool(std::move(spool)), sequence(sequence) {}
    ~Receipt() {
        if (handedOn)
            spool->release(sequence);
    }
    // A copy would release the same entry a second time. Holders share one receipt through a
    // shared_ptr instead.
    Receipt(const Receipt&) = delete;
    Receipt& operator=(const Receipt&) = delete;

    const std::shared_ptr<PushSpool> spool;
    const std::uint64_t sequence;
    // Set on the delivery queue just before the handler gets the message. While it is false,
    // dropping the receipt leaves the entry in the spool.
    bool handedOn = false;
};

std::shared_ptr<PushConnection::Receipt> PushConnection::spoolReceipt(std::uint64_t sequence) const {
    return std::make_shared<Receipt>(m_spool, sequence);
}

// Called by start() with the lock held, so nothing here may take it; handOn() only queues work. No
// confirmation is sent from here: if an earlier run ended before sending one, the sender's next
// copy is found to be a duplicate and is confirmed then.
void PushConnection::replaySpool() {
    for (PushSpool::Entry& entry : m_spool->pendingAtOpen()) {
        std::optional<Incoming> incoming = check(entry.topic, entry.payload);
        // A notice is never kept; nor is what no longer passes the checks.
        if (!incoming || incoming->kind == Incoming::Kind::Notice) {
            m_spool->release(entry.sequence);
            continue;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Handing on a push message kept from before the restart");
        handOn(std::move(*incoming), spoolReceipt(entry.sequence));
    }
}

// The closures move their captured values out when they run, so each can deliver only once. A
// replayed message takes the same way as a fresh one.
void PushConnection::handOn(Incoming incoming, std::shared_ptr<Receipt> receipt) {
    if (incoming.kind == Incoming::Kind::Notice) {
        handToHandler([name = std::move(incoming.serviceTopic),
                       notice = static_cast<PushHandler::StorageNotice>(incoming.notice)](
                          PushHandler& handler) { handler.deliverStorageNotice(name, notice); });
        return;
    }
    handToHandler([name = std::move(incoming.serviceTopic), command = incoming.command,
                   payload = std::move(incoming.payload), senderID = std::move(incoming.senderID),
                   receipt = std::move(receipt)](PushHandler& handler) mutable {
        if (receipt)
            receipt->handedOn = true;
        handler.deliverIncomingMessage(name, command, Value(std::move(payload)), std::move(senderID),
                                       std::move(receipt));
    });
}

// A connection that is gone or stopping leads to the delivery being destroyed without running. The
// receipt inside it then goes with handedOn still false, and the push is handed on after the next
// start.
void PushConnection::handToHandler(std::function<void(PushHandler&)> delivery) {
    std::weak_ptr<PushConnection> weakSelf = weak_from_this();
    queue().async([weakSelf, delivery = std::move(delivery)]() mutable {
        // Once the connection is stopped or gone, so may be the handler it was made for.
        std::shared_ptr<PushConnection> self = weakSelf.lock();
        if (!self)
            return;
        {
            // The lock covers only this test and is released before the handler runs, so the
            // handler may send pushes from within the delivery.
            std::lock_guard lock(self->m_mutex);
            if (self->m_stopping)
                return;
        }
        delivery(self->m_options.handler ? *self->m_options.handler : PushHandler::sharedInstance());
    });
}

}  // namespace svx::platform

namespace svx::platform {

namespace {
// Beyond the broker's keeping of an offline device's session, a push has no one left to reach.
constexpr double kUnconfirmedLifetime = kSessionExpirySeconds;

// The user name a device topic "svx/<environment>/<recipient>/<sender>" is addressed to.
std::optional<std::string> recipientOf(const std::string& topic) {
    // "svx/" takes positions 0 to 3, so the search starts at 4. In "svx/test/<recipient>/<sender>"
    // it finds the slash at 8, and the recipient runs from 9 up to the next slash.
    const std::size_t environmentEnd = topic.starts_with("svx/") ? topic.find('/', 4) : std::string::npos;
    if (environmentEnd == std::string::npos)
        return std::nullopt;
    const std::size_t recipientEnd = topic.find('/', environmentEnd + 1);
    if (recipientEnd == std::string::npos)
        return std::nullopt;
    std::string recipient = topic.substr(environmentEnd + 1, recipientEnd - environmentEnd - 1);
    if (!isPushTokenUserName(recipient))
        return std::nullopt;
    return recipient;
}
}  // namespace

std::size_t PushConnection::unconfirmedCount() const {
    std::lock_guard lock(m_mutex);
    return m_unconfirmed.size();
}

// Writes on the serial outbox queue, so the sender does not wait for the storage and the pushes
// are stored in the order they were sent. Success or failure is reported to outboxTaken(), which
// the pending send needs in order to end.
void PushConnection::keepUntilConfirmed(std::uint64_t id, std::string mqttTopic, Value::Data bytes) {
    std::weak_ptr<PushConnection> weakSelf = weak_from_this();
    m_outboxQueue->async([weakSelf, id, mqttTopic = std::move(mqttTopic), bytes = std::move(bytes)] {
        std::shared_ptr<PushConnection> self = weakSelf.lock();
        if (!self)
            return;
        std::optional<std::uint64_t> sequence;
        // Only a topic addressed to a device is kept, since a confirmation is matched by its
        // recipient. Each payload has a fresh random push ID, so an outcome other than Taken is
        // treated as not kept.
        if (recipientOf(mqttTopic)) {
            const PushSpool::Take taken = self->m_outbox->take(mqttTopic, bytes);
            if (taken.outcome == PushSpool::Outcome::Taken)
                sequence = taken.sequence;
        }
        if (!sequence)
            SVX_LOG_ERROR(kLogCategory, "Could not keep a sent push message until its receiver confirms it");
        self->outboxTaken(id, sequence);
    });
}

// One of two events that end a push to a device, in either order. If the acknowledgement came
// first, the send is finished here; if the write came first, handlePublished() finishes it. If the
// write failed, the completion gets an error even if the broker took the push, because nothing
// would send it again.
void PushConnection::outboxTaken(std::uint64_t id, std::optional<std::uint64_t> sequence) {
    std::function<void()> finish;
    std::vector<std::uint64_t> released;
    bool failed = false;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_pending.find(id);
        if (it == m_pending.end()) {
            // Its send failed meanwhile (or the connection stopped): its caller sends it again.
            if (sequence)
                released.push_back(*sequence);
        } else {
            it->second.outboxDone = true;
            it->second.outboxSequence = sequence;
            if (!sequence)
                failed = true;
            else if (it->second.acknowledged)
                finish = finishUnconfirmedLocked(it, released);
        }
    }
    for (std::uint64_t entry : released)
        m_outbox->release(entry);
    if (finish)
        finish();
    if (failed)
        complete(id, std::nullopt,
                 noConnectionError("The push message could not be kept until it is confirmed"));
}

// Lock held. The outbox sequence must be set, as it is read without a test. The entry is erased
// and the iterator is invalid afterwards. The returned function calls the completion and, like the
// sequences added to released, is for the caller to deal with after unlocking.
std::function<void()> PushConnection::finishUnconfirmedLocked(std::map<std::uint64_t, Pending>::iterator it,
                                                              std::vector<std::uint64_t>& released) {
    Pending& pending = it->second;
    // The receiver's confirmation came before this point, so there is nothing left to wait for and
    // the outbox entry can go.
    if (pending.confirmedEarly) {
        released.push_back(*pending.outboxSequence);
    } else {
        // The time counts from now for a push of this run. After a restart loadOutbox() takes the
        // time of sending from the payload instead.
        m_unconfirmed.insert_or_assign(pending.pushID,
                                       Unconfirmed{.sequence = *pending.outboxSequence,
                                                   .recipient = recipientOf(pending.mqttTopic).value_or(""),
                                                   .sent = Clock::now(),
                                                   .delay = m_options.resendDelay});
        scheduleResend(pending.pushID, m_options.resendDelay);
    }
    Completion completion = std::move(pending.completion);
    const bool wantsResponse = pending.wantsResponse;
    m_pending.erase(it);
    // No peer answers a push to a device, so a caller that wants a response gets an empty
    // dictionary and one that does not gets no value. Both come without an error.
    return [completion = std::move(completion), wantsResponse] {
        if (completion)
            completion(wantsResponse ? std::optional<Value::Dict>(Value::Dict{}) : std::nullopt, std::nullopt);
    };
}

void PushConnection::loadOutbox() {
    // Lock held (start).
    std::size_t loaded = 0;
    // The outbox keeps a topic, bytes and a sequence number. The push ID and the time of sending
    // are read back from the payload, and an entry without them could be neither confirmed nor
    // expired, so it is released.
    for (PushSpool::Entry& entry : m_outbox->pendingAtOpen()) {
        std::optional<std::string> recipient = recipientOf(entry.topic);
        Result<Value> decoded = plist::decode(entry.payload);
        const Value::Dict* map = decoded ? decoded->asDict() : nullptr;
        const Value* id = map && map->contains(kPushIDKey) ? &map->at(kPushIDKey) : nullptr;
        const Value* sent = map && map->contains(kPushSentKey) ? &map->at(kPushSentKey) : nullptr;
        if (!recipient || !id || !id->asData() || id->asData()->size() != kPushIDSize || !sent ||
            !sent->asDate()) {
            SVX_LOG_ERROR(kLogCategory, "Dropping a kept sent push message that is not one this device sends");
            m_outbox->release(entry.sequence);
            continue;
        }
        m_unconfirmed.insert_or_assign(*id->asData(), Unconfirmed{.sequence = entry.sequence,
                                                                  .recipient = std::move(*recipient),
                                                                  .sent = *sent->asDate(),
                                                                  .delay = m_options.resendDelay});
        ++loaded;
    }
    if (loaded)
        SVX_LOG_DEFAULT(kLogCategory, "%zu sent push messages from before the restart wait for confirmation",
                        loaded);
    // The timers start now, before there is a session. The first subscription sends these pushes
    // at once through resendAllLocked(), and the timers carry on from there.
    for (const auto& [id, unconfirmed] : m_unconfirmed)
        scheduleResend(id, unconfirmed.delay);
}

// Starts one timer for one push. resendDue() starts the next, so the chain ends when it finds the
// push confirmed, given up or the connection stopping.
void PushConnection::scheduleResend(const Value::Data& pushID, double delay) {
    std::weak_ptr<PushConnection> weakSelf = weak_from_this();
    queue().asyncAfter(delay, [weakSelf, pushID] {
        if (auto self = weakSelf.lock())
            self->resendDue(pushID);
    });
}

// Runs on the queue. The delay doubles on each round, also while disconnected: a first delay of d
// is followed by 2d and 4d, up to kPushResendDelayMax. A new session sends unconfirmed pushes
// whatever their delay.
void PushConnection::resendDue(const Value::Data& pushID) {
    std::optional<std::uint64_t> expired;
    double next = 0;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_unconfirmed.find(pushID);
        if (m_stopping || it == m_unconfirmed.end())
            return;
        Unconfirmed& unconfirmed = it->second;
        // The lifetime is 30 * 24 * 3600 = 2592000 seconds, as long as the broker keeps an offline
        // session. It is tested before sending, so an expired push does not go out once more.
        if (Clock::now().secondsSinceReferenceDate - unconfirmed.sent.secondsSinceReferenceDate >
            kUnconfirmedLifetime) {
            expired = unconfirmed.sequence;
            m_unconfirmed.erase(it);
        } else {
            // While disconnected the next session sends it.
            if (m_state == State::Connected)
                publishCopyLocked(unconfirmed);
            unconfirmed.delay = std::min(unconfirmed.delay * 2, kPushResendDelayMax);
            next = unconfirmed.delay;
        }
    }
    if (expired) {
        SVX_LOG_ERROR(kLogCategory,
                      "Giving up a sent push message its receiver has not confirmed in %.0f days",
                      kUnconfirmedLifetime / 86400);
        m_outbox->release(*expired);
        return;
    }
    scheduleResend(pushID, next);
}

// Lock held. The timers are not moved, so a push may go out again soon after this. The receiver's
// spool recognises such a copy, and the receiver drops it but confirms it again.
void PushConnection::resendAllLocked() {
    if (m_unconfirmed.empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Sending %zu push messages again that their receivers have not confirmed",
                    m_unconfirmed.size());
    for (const auto& [id, unconfirmed] : m_unconfirmed)
        publishCopyLocked(unconfirmed);
}

// Lock held. The topic and the bytes are the stored ones, unchanged. The receiver's spool is given
// nothing else to recognise a copy by, so the payload must not be encoded anew or get a new time
// here.
void PushConnection::publishCopyLocked(const Unconfirmed& unconfirmed) {
    if (!m_client)
        return;
    const std::optional<PushSpool::Entry> entry = m_outbox->pendingEntry(unconfirmed.sequence);
    if (!entry) {
        SVX_LOG_ERROR(kLogCategory, "A sent push message waiting for confirmation can no longer be read");
        return;
    }
    // Its acknowledgement completes nothing: the confirmation does.
    const int rc = mosquitto_publish_v5(m_client, nullptr, entry->topic.c_str(),
                                        static_cast<int>(entry->payload.size()), entry->payload.data(), 1,
                                        false, nullptr);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        SVX_LOG_ERROR(kLogCategory, "Could not send an unconfirmed push message again: %s",
                      mosquitto_strerror(rc));
}

// Runs on the client's thread. The receiver comes from the topic of the confirmation, not from its
// payload, so a device can confirm only pushes that were addressed to it.
void PushConnection::handleConfirmation(const Value::Data& pushID, const std::string& receiver) {
    std::uint64_t sequence = 0;
    {
        // Beside a late outbox write, the search of m_pending also covers a confirmation that
        // overtakes the broker's acknowledgement. The mark stays on the entry until
        // finishUnconfirmedLocked() sees it and releases the outbox entry instead of scheduling
        // copies.
        std::lock_guard lock(m_mutex);
        auto it = m_unconfirmed.find(pushID);
        if (it == m_unconfirmed.end()) {
            // A receiver may confirm before the sender's outbox has written the push: the entry
            // goes as soon as it is there.
            for (auto& [id, pending] : m_pending)
                if (!pending.toServer && pending.pushID == pushID && recipientOf(pending.mqttTopic) == receiver)
                    pending.confirmedEarly = true;
            return;
        }
        // Only the device it went to speaks for it; another one's word, or a second one, is nothing.
        if (it->second.recipient != receiver)
            return;
        sequence = it->second.sequence;
        m_unconfirmed.erase(it);
    }
    m_outbox->release(sequence);
}

// Publishes to the sender's own topic, with this device as the sender level. It is not put in
// m_pending and has no timeout.
void PushConnection::confirm(const Value::Data& pushID, const std::string& sender) {
    std::optional<Value::Data> token = VroDataFromHexString(sender);
    if (!token)
        return;
    // The service topic is there because check() drops a message without one. There is no push ID,
    // so the other side does not confirm the confirmation, which would go on without end.
    const Value::Dict payload{{kPushTopicKey, Value(std::string())}, {kPushConfirmsKey, Value(pushID)}};
    Result<Value::Data> bytes = plist::encodeBinary(Value(payload));
    // Taken only after the encoding. It guards m_client, which stop() clears before it destroys
    // the client.
    std::lock_guard lock(m_mutex);
    if (!bytes || !m_client)
        return;
    // Not kept: a confirmation lost on the way brings the push again, and this one again.
    const std::string topic = topicForToken(*token);
    const int rc = mosquitto_publish_v5(m_client, nullptr, topic.c_str(), static_cast<int>(bytes->size()),
                                        bytes->data(), 1, false, nullptr);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        SVX_LOG_ERROR(kLogCategory, "Could not confirm a push message to its sender: %s", mosquitto_strerror(rc));
}

}  // namespace svx::platform
