// The push connection: the device's link to the push service, an MQTT broker. Each device is a
// user of the broker whose name is its push token (32 bytes) in lower-case hex; it receives on
// "svx/<environment>/<token hex>/+" in a persistent session at QoS 1, so messages wait at the
// broker while it is offline. The last level of every topic is the publisher's own user name, which
// the broker's access list enforces: a push for another device goes to
// "svx/<environment>/<recipient hex>/<own hex>", one for the server (user "server") to
// "svx/<environment>/server/<own hex>", and the server answers on "svx/<environment>/<own hex>/server".
// The receiver takes the sender from the topic, never from what the payload says.
//
// The broker is named by kPushConnectionSettingsPath under the root ("Host", "Port", optional
// "CAFile" for TLS, "Username" and "PasswordFile"). With "Username" the device's token is the one
// the broker was provisioned with; without it the device makes its own (for a broker that takes
// anonymous clients). The password comes from "PasswordFile", a file only the daemon's user can
// read, else from the credential-store item kPushBrokerPasswordItemName. Without the settings file
// there is no connection.
//
// A push is acknowledged to the broker only once it is durable: the message callback writes it to
// the connection's spool (push_spool.h) before it returns, and the entry goes once every listener
// has handled it (PushHandler::retainCurrentDelivery). What an earlier run left there is handed on
// again at start.
//
// A push to another device is kept by its sender too, until the receiving device confirms it:
// the broker acknowledges a publish before it has saved it (a broker killed then loses it, and a
// bridge adds a second broker that may), so the broker's acknowledgement alone cannot stand for
// "sent". Each such push carries a random ID (kPushIDKey) and the time it was first sent
// (kPushSentKey); it is written into the sender's outbox (a spool of its own, synced) while the
// publish is on its way, and the send completes once the broker has acknowledged it and the entry
// is on the disk (a send that fails lets its entry go: its caller sends it again). The receiver
// answers every push with an ID, once its spool holds it (taken now, or known from before), with a
// confirmation naming the ID (kPushConfirmsKey) on the sender's topic; the confirmation releases
// the outbox entry, at once or, when it came first, as soon as the entry is written. What is not
// confirmed is sent again, byte for byte, at every new session and after kPushResendDelayMin
// seconds, doubling up to kPushResendDelayMax, until it is confirmed or older than the broker keeps
// an offline device's session; the receiver's spool knows a copy by its digest and hands it on
// only once. What the outbox held at a restart is sent again the same way.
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include "platform/message_delivery_push.h"

#include "platform/queue.h"
#include "platform/value.h"

struct mosquitto;

namespace svx::platform {

class CredentialStore;
class PushHandler;
class PushSpool;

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
inline constexpr const char* kPushIDKey = "svx-push-id";       // a push to a device: its ID (data)
inline constexpr const char* kPushSentKey = "svx-sent";        // and when it was first sent (date)
inline constexpr const char* kPushConfirmsKey = "svx-confirms";  // a confirmation: the push's ID (data)
inline constexpr std::size_t kPushIDSize = 16;
// Seconds before an unconfirmed push is sent again, doubling up to the second.
inline constexpr double kPushResendDelayMin = 10;
inline constexpr double kPushResendDelayMax = 3600;
// The last topic level of what the server publishes, and its user name at the broker.
inline constexpr const char* kPushServerUserName = "server";
// Where the spool of incoming pushes lives, one folder per environment below it.
inline constexpr const char* kPushSpoolDevicePath = "/var/mobile/Library/Sorvex/PushSpool";
// Where sent pushes wait for their receiver's confirmation, one folder per environment below it.
inline constexpr const char* kPushOutboxDevicePath = "/var/mobile/Library/Sorvex/PushOutbox";

struct PushConnectionSettings {
    std::string host;
    int port = 1883;
    std::optional<std::string> caFile;
    // The device's user name at the broker: its push token in lower-case hex.
    std::optional<std::string> username;
    std::optional<std::string> password;  // a secret: never logged

    // The settings file under the current root; none (logged once) when absent, untrusted or
    // malformed, when its user name is not a token's lower-case hex, or when its password file is
    // missing, not a regular file, not this user's or open to others.
    static std::optional<PushConnectionSettings> load(CredentialStore& store);
};

// Whether `name` is a push token as the broker knows it: kPushTokenSize bytes in lower-case hex.
bool isPushTokenUserName(std::string_view name);

class PushConnection : public VroPushTransport, public std::enable_shared_from_this<PushConnection> {
  public:
    enum class State { Disconnected, Connecting, Connected };

    struct Options {
        std::string environment = kDefaultPushEnvironmentName;
        PushHandler* handler = nullptr;    // none: the shared one
        CredentialStore* store = nullptr;  // none: the shared one
        Queue* queue = nullptr;            // where events are handled; none: the main queue
        // Where incoming pushes are kept until handled; none: kPushSpoolDevicePath/<environment>.
        std::optional<std::filesystem::path> spoolDirectory;
        // Where sent pushes wait for confirmation; none: beside spoolDirectory (its name with
        // "-outbox") when that is given, else kPushOutboxDevicePath/<environment>.
        std::optional<std::filesystem::path> outboxDirectory;
        // The first delay before an unconfirmed push is sent again (tests shorten it).
        double resendDelay = kPushResendDelayMin;
        // Tests only: the last topic level this device publishes under, in place of its own name.
        std::optional<std::string> senderLevelForTesting;
        // Tests only: where the outbox's entries are written, in place of a queue of its own.
        std::shared_ptr<Queue> outboxQueueForTesting;
    };

    // A connection to the broker of `settings`; start() connects it. Null when the token can be
    // neither read nor made, or the spool cannot be opened (logged).
    static std::shared_ptr<PushConnection> create(PushConnectionSettings settings, Options options);
    ~PushConnection() override;

    // The daemon's connection, started from the settings file; null without one.
    static std::shared_ptr<PushConnection> startShared();
    static std::shared_ptr<PushConnection> shared();

    // Hands on what the spool kept from an earlier run, then connects on the client's own thread,
    // reconnecting after 1 s, doubling up to 60 s.
    void start();
    // Disconnects and joins the client's thread; sends still waiting fail.
    void stop();

    State state() const;
    bool isConnected() const { return state() == State::Connected; }
    const Value::Data& pushToken() const { return m_token; }
    // The subscription to what is published for this device, from any sender.
    std::string ownTopic() const;
    std::string serverTopic() const;
    // The topic of a push from this device to the device with `token`.
    std::string topicForToken(const Value::Data& token) const;

    // Sends `payload` to the destination token under "t" (one push per token, the fan-out makes
    // them), or to the server when there is none. A push to a device completes when the broker
    // has taken it and the outbox holds it until its receiver confirms it (reply: an empty map
    // when one is wanted; an outbox that cannot keep it fails the send); one to the server when its reply
    // arrives from the server. While disconnected it waits up to `timeout`, then fails with
    // kMessageDeliveryErrorNoServer, as it does when the broker refuses it. Completes exactly once.
    void sendPush(const std::string& topic, Value::Dict payload, bool wantsResponse,
                  Completion completion) override;
    void sendPush(const std::string& topic, Value::Dict payload, bool wantsResponse, double timeout,
                  Completion completion) override;
    bool handlesTimeouts() const override { return true; }

    // The token the broker was provisioned with, from `provisionedUserName` (see
    // isPushTokenUserName), kept in `store` in place of another one; without one, the token in
    // `store`, made and stored when there is none (an unreadable item is moved aside).
    static std::optional<Value::Data> loadOrMakeToken(
        CredentialStore& store, const std::optional<std::string>& provisionedUserName = std::nullopt);

    // How many sent pushes wait for their receiver's confirmation.
    std::size_t unconfirmedCount() const;

  private:
    struct Pending {
        std::uint64_t id = 0;
        std::string mqttTopic;
        Value::Data bytes;
        bool toServer = false;
        bool wantsResponse = false;
        // A request to the server: the random ID its reply must carry.
        std::int64_t replyID = 0;
        int mid = -1;  // once published
        bool acknowledged = false;
        // A push to a device: its ID, and its outbox entry, written while the publish is on its
        // way; the send completes once the broker has acknowledged it and the entry is on the disk.
        Value::Data pushID;
        bool outboxDone = false;
        std::optional<std::uint64_t> outboxSequence;  // once taken
        bool confirmedEarly = false;                  // the receiver confirmed it before that
        Completion completion;
    };
    // A push the broker took and its receiver has not confirmed yet, and its outbox entry (whose
    // bytes are read back for each copy: a receiver away for long may have many waiting).
    struct Unconfirmed {
        std::uint64_t sequence = 0;
        std::string recipient;  // the receiver's user name, the only one that may confirm it
        Date sent;
        double delay = 0;  // before the next copy
    };

    PushConnection(PushConnectionSettings settings, Options options, Value::Data token,
                   std::shared_ptr<PushSpool> spool, std::shared_ptr<PushSpool> outbox);
    Queue& queue() const;
    void publishLocked(Pending& pending);
    void complete(std::uint64_t id, std::optional<Value::Dict> reply, std::optional<Error> error);
    void expire(std::uint64_t id);
    void setState(State state, const char* why);
    void handleConnect(int rc);
    // Connects again after the broker refused the connection, with the client's thread started anew.
    void reconnectAfterRefusal();
    void subscribeLocked();
    void handleSubscribed(int mid, bool refused);
    void handleDisconnect(int rc);
    void handlePublished(int mid, int reasonCode);
    // Writes a push to a device into the outbox (on the outbox's queue); then, with the broker's
    // acknowledgement, finishUnconfirmed completes it.
    void keepUntilConfirmed(std::uint64_t id, std::string mqttTopic, Value::Data bytes);
    void outboxTaken(std::uint64_t id, std::optional<std::uint64_t> sequence);
    // Lock held: the pending push is acknowledged and its entry kept; it waits for its confirmation
    // from now on (or its entry goes into `released`, confirmed already). Returns the call of its
    // completion, to be made without the lock.
    std::function<void()> finishUnconfirmedLocked(std::map<std::uint64_t, Pending>::iterator pending,
                                                  std::vector<std::uint64_t>& released);
    // What the outbox held at start, waiting again for its confirmations.
    void loadOutbox();
    void scheduleResend(const Value::Data& pushID, double delay);
    void resendDue(const Value::Data& pushID);
    void resendAllLocked();
    void publishCopyLocked(const Unconfirmed& unconfirmed);
    // A receiver's confirmation of `pushID`: releases it when `receiver` is the one it was sent to.
    void handleConfirmation(const Value::Data& pushID, const std::string& receiver);
    // Tells the sender of a push this device now keeps that it does.
    void confirm(const Value::Data& pushID, const std::string& sender);
    // A push from the broker: checked, made durable, then handed on. False when it could not be
    // kept, so that its acknowledgement must not leave.
    bool handleMessage(const std::string& topic, const void* data, std::size_t size, bool retained = false);
    // What a push that passed its checks is, and what it carries.
    struct Incoming {
        enum class Kind { Reply, Notice, Message, Confirmation } kind = Kind::Message;
        std::string serviceTopic;
        std::optional<std::int64_t> command;
        Value::Dict payload;
        std::optional<std::string> senderID;  // none: the server
        std::int64_t replyID = 0;
        int notice = 0;  // PushHandler::StorageNotice
        Value::Data pushID;  // a push from a device that wants confirming, or what a confirmation names
    };
    // A push on `topic` checked as outside input: none (logged) when it is to be dropped.
    std::optional<Incoming> check(const std::string& topic, std::span<const std::uint8_t> bytes) const;
    // Whether a reply completed a request waiting for it.
    bool completeReply(Incoming& incoming);
    // Keeps a message's spool entry until every listener is done with it.
    struct Receipt;
    std::shared_ptr<Receipt> spoolReceipt(std::uint64_t sequence) const;
    // Hands a notice or message to the handler.
    void handOn(Incoming incoming, std::shared_ptr<Receipt> receipt);
    // What the spool kept from an earlier run, in order.
    void replaySpool();
    // Runs `delivery` on the connection's queue with its handler, unless the connection has
    // stopped or gone by then.
    void handToHandler(std::function<void(PushHandler&)> delivery);

    friend struct PushConnectionCallbacks;

    const PushConnectionSettings m_settings;
    const Options m_options;
    const Value::Data m_token;
    const std::string m_tokenHex;
    const std::shared_ptr<PushSpool> m_spool;
    const std::shared_ptr<PushSpool> m_outbox;
    // Where outbox entries are written, off the client's thread and the caller's.
    const std::shared_ptr<Queue> m_outboxQueue;

    mutable std::mutex m_mutex;
    mosquitto* m_client = nullptr;
    bool m_started = false;
    bool m_stopping = false;
    bool m_tokenHandedOver = false;
    // The message ID of the subscription to the device's own topic since the last connect.
    int m_subscribeMid = -1;
    // Seconds before a refused subscription is tried again; doubles up to the reconnect's bound.
    unsigned m_subscribeRetryDelay = 0;
    // The broker's last refusal of the connection, logged once until it changes or a connect works.
    int m_lastRefusal = 0;
    // Seconds before a refused connection is tried again; doubles up to the reconnect's bound.
    unsigned m_refusalRetryDelay = 0;
    State m_state = State::Disconnected;
    std::uint64_t m_nextID = 1;
    std::map<std::uint64_t, Pending> m_pending;
    std::map<Value::Data, Unconfirmed> m_unconfirmed;
};

}  // namespace svx::platform
