// The delivery controller: sends messages to other devices through the push service. A send
// becomes a peer message that waits in a queue (keyed by its destination set and service) until
// the peer ID cache knows the destinations' devices; URIs it does not know are queried first.
// Then the key's queue is flushed into the per-token fan-out, which sends one copy per push
// token. A send whose query failed only because the device was offline, and which has time left,
// is kept and replayed 10 s after the push connection returns.
//
// Main queue only; no locks. Session tokens and message contents never reach a log line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/delivery/registration_properties.h"
#include "daemon/identity/encryption_controller.h"
#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/message_delivery.h"
#include "platform/mobile_network_manager.h"
#include "platform/queue.h"
#include "platform/server_bag.h"
#include "platform/svx_base_message.h"
#include "platform/transfer_services.h"
#include "platform/value.h"

namespace svx {

class SVXPeerIDManager;
class SVXPeerMessage;

inline constexpr const char* SVXSendErrorDomainName = "SVXSendErrorDomain";
// Nothing could be sent (no token passed, or the identity query failed).
inline constexpr std::int64_t kSVXSendErrorNothingSent = 1;
// The message expired while its query ran; a push send the server did not accept.
inline constexpr std::int64_t kSVXSendErrorExpiredOrRefused = 2;
inline constexpr std::int64_t kSVXSendErrorEncryptionFailed = 3;
inline constexpr std::int64_t kSVXSendErrorAttachmentUploadFailed = 4;
// An accessory did not get the message.
inline constexpr std::int64_t kSVXSendErrorAccessory = 21;

// The key of a message dictionary whose value becomes the message's wants-delivery-status.
inline constexpr const char* SVXWantsDeliveryStatusKey = "SVXWantsDeliveryStatusKey";
// The longest time-out a message may carry to the server as an expiration date (30 days).
inline constexpr double SVXMaxMessageTimeout = 30.0 * 24 * 3600;
// The fast-dormancy token held while sends are queued.
inline constexpr const char* kSVXDeliveryFastDormancyToken = "SVXDeliveryManager";

class SVXDeliveryController {
  public:
    // (controller, destination URIs or none, result code (0 success), error, last call).
    using SendCompletionBlock = std::function<void(
        SVXDeliveryController& controller, const std::optional<std::vector<std::string>>& uris,
        std::int64_t result, const std::optional<platform::Error>& error, bool lastCall)>;
    // (controller, token URIs sent to, token URIs filtered out, property map).
    using WillSendBlock = std::function<void(
        SVXDeliveryController& controller, const std::vector<std::string>& sent,
        const std::vector<std::string>& filtered, const SVXRegistrationPropertyMap& properties)>;
    using AckBlock = std::function<void()>;

    // One queued send.
    struct QueueEntry {
        std::shared_ptr<SVXPeerMessage> message;
        std::optional<platform::Value::Data> dataToEncrypt;
        SendCompletionBlock block;
        WillSendBlock willSendBlock;
        std::string from;
        std::optional<platform::Value::Data> fromIdentity;
        std::optional<std::string> to;
        std::vector<std::string> originalURIs;
        std::string service;
        bool useLargeSize = false;
        bool onePerToken = false;
        std::shared_ptr<const SVXRegistrationProperties> registrationProperties;
        bool fakeMessage = false;
    };
    // The destination set and the service: order and repetition of the URIs do not matter.
    using QueueKey = std::pair<std::set<std::string>, std::string>;

    // What a send names, beyond the message itself.
    struct DictionarySend {
        platform::Value::Dict messageDictionary;
        std::optional<std::string> messageID;
        std::optional<platform::Value::Data> dataToEncrypt;
        std::string service;
        bool wantsResponse = false;
        std::optional<platform::Date> expirationDate;
        bool enforceRemoteTimeouts = false;
        bool canUseLargePayload = false;
        bool sendOnePerToken = false;
        bool allowPartialSendsToSucceed = false;
        // 100, 200 or 300; 300 is high priority.
        std::int64_t priority = 200;
        bool fireAndForget = false;
        std::string fromID;
        std::optional<platform::Value::Data> fromIdentity;
        std::vector<std::string> toPeople;
        std::optional<platform::Value::Data> accessToken;
        std::string topic;
        std::shared_ptr<const SVXRegistrationProperties> registrationProperties;
        bool fakeMessage = false;
        AckBlock ackBlock;
        WillSendBlock willSendBlock;
        SendCompletionBlock sendCompletionBlock;
    };

    struct Collaborators {
        // The peer ID cache and its identity queries.
        SVXPeerIDManager* peers = nullptr;
        // The shared push message delivery.
        platform::VroMessageDelivery* messageDelivery = nullptr;
        // The messaging bag (type 1): the per-service time-out cap.
        std::shared_ptr<platform::ServerBag> messagingBag;
        // Holds the fast-dormancy token while sends are queued.
        platform::MobileNetworkManager* network = nullptr;
        // Whether the push connection is up, asked when a replay pass runs.
        std::function<bool()> isPushConnected;
        // Where the replay pass is scheduled.
        platform::Queue* mainQueue = nullptr;
        // Uploads attachment files to the content storage.
        platform::YrxTransferServicesController* transferServices = nullptr;
        // Protects an attachment's storage descriptor for the destination device (the encryption
        // controller's asynchronous peer protection; its completion runs on the main queue).
        std::function<void(const std::optional<platform::Value::Data>& data, const std::string& myURI,
                           const std::optional<platform::Value::Data>& myIdentity, const std::string& toURI,
                           const std::optional<platform::Value::Data>& toToken, const std::string& service,
                           std::int64_t priority, SVXEncryptionCompletion completion)>
            encryptMessageData;
        // The private directory attachment files are written to before their upload.
        std::function<std::filesystem::path()> temporaryDirectory;
    };
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, peers),
        SVX_NAMED_FIELD(Collaborators, messageDelivery),
        SVX_NAMED_FIELD(Collaborators, messagingBag),
        SVX_NAMED_FIELD(Collaborators, network),
        SVX_NAMED_FIELD(Collaborators, isPushConnected),
        SVX_NAMED_FIELD(Collaborators, mainQueue),
        SVX_NAMED_FIELD(Collaborators, transferServices),
        SVX_NAMED_FIELD(Collaborators, encryptMessageData),
        SVX_NAMED_FIELD(Collaborators, temporaryDirectory),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's: the shared peer cache, push delivery, messaging bag and network manager; the
    // push connection is down on Linux (there is none for outgoing messages).
    static Collaborators sharedCollaborators();

    explicit SVXDeliveryController(Collaborators collaborators);
    ~SVXDeliveryController();
    SVXDeliveryController(const SVXDeliveryController&) = delete;
    SVXDeliveryController& operator=(const SVXDeliveryController&) = delete;

    static SVXDeliveryController& sharedInstance();

    // The flush of a queue key, filled by the per-token fan-out: (controller, destinations,
    // original destinations, service). It takes the key's entries with takeMessagesForURIs().
    // While it is empty a flush fails the key's sends (result 1): nothing could be sent.
    using FlushHook =
        std::function<void(SVXDeliveryController& controller, const std::vector<std::string>& uris,
                           const std::vector<std::string>& originalURIs, const std::string& service)>;
    FlushHook handleMessagesForURIsHook;

    // --- public sends (main queue) ---
    void sendMessageDictionary(DictionarySend send);
    // A push-only message of the message-delivery framework; the completion gets (controller,
    // none, delivery result, error, YES).
    void sendSVXMessage(const std::shared_ptr<platform::SVXBaseMessage>& message,
                        const std::optional<std::string>& service, const std::string& topic,
                        SendCompletionBlock completion);
    // A protected payload too large for a push message, for one destination token: written to a
    // temporary file, uploaded, and announced to the device by a command-104 message carrying the
    // storage descriptor protected for it. A failed write or upload reports (4) and a failed upload
    // also tells the server (command 155); a failed protection reports (3) and tells the device
    // (command 120). The temporary file is removed on every path. The completion gets (controller,
    // none, result, error, last call); the attachment message's acknowledgement goes to `ackBlock`.
    void sendAttachmentWithGuid(const std::string& guid, const std::string& service, const std::string& topic,
                                const std::optional<platform::Value>& originalCommand,
                                const platform::Value::Dict& additionalDictionary,
                                const platform::Value::Data& encryptedData,
                                const platform::Value::Data& toToken, const std::string& toID,
                                const std::string& fromID,
                                const std::optional<platform::Value::Data>& fromIdentity,
                                bool canUseLargePayload, AckBlock ackBlock,
                                SendCompletionBlock completionBlock);
    // Sends `dictionary` to the one device of (token, URI) only.
    void sendErrorDictionary(const platform::Value::Dict& dictionary, const std::string& service,
                             const std::string& fromID,
                             const std::optional<platform::Value::Data>& fromIdentity,
                             const std::string& toID, const platform::Value::Data& toToken,
                             const std::string& topic, SendCompletionBlock sendCompletionBlock);
    // The push handler's connection state changed.
    void handlerIsConnectedChanged(bool connected);

    // --- used by the fan-out and attachments ---
    // The peer message the dictionary send builds (without sending it); for a single destination
    // URI `toID`.
    std::shared_ptr<SVXPeerMessage> makePeerMessage(const DictionarySend& send, bool highPriority,
                                                    const std::optional<std::string>& toID) const;
    void sendMessageDictionaryInternal(const DictionarySend& send, bool highPriority,
                                       const std::optional<std::string>& toID);
    // Removes and returns the entries of the key of (URIs, service); the key disappears.
    std::vector<QueueEntry> takeMessagesForURIs(const std::vector<std::string>& uris,
                                                const std::string& service);
    void emptyMessagesForURIs(const std::vector<std::string>& uris, const std::string& service);
    void discardMessage(const std::shared_ptr<SVXPeerMessage>& message, const std::vector<std::string>& uris,
                        const std::string& service);
    void checkFastDormancy();
    // One push send; the completion gets (controller, toPeople, delivery result, error, YES).
    void sendVroMessage(const std::shared_ptr<platform::SVXBaseMessage>& message,
                        const std::optional<std::string>& service, const std::optional<std::string>& fromID,
                        const std::optional<std::string>& toID,
                        const std::optional<platform::Value::Data>& toToken,
                        const std::optional<platform::Value::Data>& toSessionToken,
                        const std::optional<std::vector<std::string>>& toPeople,
                        const std::optional<platform::Value::Data>& fromIdentity,
                        SendCompletionBlock completion);
    static std::string tokenURIForToken(const platform::Value::Data& token, const std::string& uri);
    // The delivery result of a server result code: 0 for 0, 1, 1002 and 1003; 2 otherwise.
    static std::int64_t deliveryResultForResultCode(std::int64_t resultCode);

    // For tests and the fan-out.
    std::size_t queuedKeyCount() const { return m_queue.size(); }
    std::size_t queuedEntryCount() const;
    std::size_t pendingOfflineSendCount() const { return m_pendingOfflineSends.size(); }
    SVXPeerIDManager& peers() { return *m_collaborators.peers; }
    platform::VroMessageDelivery& messageDelivery() { return *m_collaborators.messageDelivery; }

  private:
    // A stored call of the send with token check.
    struct DeferredSend {
        std::shared_ptr<SVXPeerMessage> message;
        std::optional<platform::Value::Data> dataToEncrypt;
        std::string service;
        std::string fromID;
        std::optional<platform::Value::Data> fromIdentity;
        std::optional<std::string> toID;
        std::vector<std::string> toPeople;
        bool canUseLargePayload = false;
        bool sendOnePerToken = false;
        bool allowPartialSendsToSucceed = false;
        std::shared_ptr<const SVXRegistrationProperties> registrationProperties;
        bool fakeMessage = false;
        WillSendBlock willSendBlock;
        SendCompletionBlock completionBlock;
        platform::Date firstAttemptDate;
    };

    void sendMessageWithTokenCheck(DeferredSend send);
    void queryCompleted(const DeferredSend& send, bool success,
                        const std::optional<std::map<std::string, platform::Error>>& errors,
                        bool entirelyOffline);
    void queueMessage(const DeferredSend& send, const std::vector<std::string>& toPeople,
                      const std::vector<std::string>& originallyToPeople);
    void handleMessagesForURIs(const std::vector<std::string>& uris,
                               const std::vector<std::string>& originalURIs, const std::string& service);
    void handleAccessoryMessage(const std::vector<std::string>& toPeople,
                                const std::shared_ptr<SVXPeerMessage>& message, const std::string& service,
                                const std::string& fromID,
                                const std::optional<platform::Value::Data>& fromIdentity,
                                SendCompletionBlock completion);
    void processMessageResponse(const std::shared_ptr<platform::SVXBaseMessage>& message,
                                std::int64_t resultCode, const std::string& toURI, const std::string& fromURI,
                                const std::string& service,
                                const std::optional<platform::Value::Data>& fromIdentity);
    void replayPendingOfflineSends(std::vector<DeferredSend> taken);
    static QueueKey keyForURIs(const std::vector<std::string>& uris, const std::string& service);

    Collaborators m_collaborators;
    std::map<QueueKey, std::vector<QueueEntry>> m_queue;
    std::vector<DeferredSend> m_pendingOfflineSends;
    // Replay passes check it, so a pass scheduled before teardown does nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
static_assert(std::tuple_size_v<decltype(SVXDeliveryController::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXDeliveryController::Collaborators>);

}  // namespace svx
