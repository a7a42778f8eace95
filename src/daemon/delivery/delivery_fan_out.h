// The per-token fan-out: the flush of one queue key of the delivery controller. Every send of the
// key goes to each push token the peer cache lists for the destinations (the sender's own device
// left out), once per token, after the registration-property filters. A payload to protect is
// encrypted for each token separately; a payload too large for a push message goes as an
// attachment. The acknowledgements and send results of all tokens of a send are counted and
// reported to the send's completion.
//
// Main queue only. Push tokens and URIs may be logged; session tokens and payloads never are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/delivery/delivery_controller.h"
#include "platform/aggregate_fields.h"
#include "platform/message_delivery.h"
#include "platform/value.h"

namespace svx {

class SVXPeerMessage;

// Keys of a peer message's body that the fan-out reads.
using platform::SVXCommandKey;
using platform::SVXPayloadKey;
inline constexpr const char* SVXBulkedPayloadKey = "bP";
// The command of an attachment message, which must never itself become an attachment.
inline constexpr std::int64_t kSVXAttachmentCommand = 104;
// Every token's payload is encrypted at this priority, whatever the send's priority.
inline constexpr std::int64_t kSVXFanOutEncryptionPriority = 300;

class SVXDeliveryFanOut {
  public:
    using Data = platform::Value::Data;
    // (push token or none, encryption type, success, protected data or none, error; 0 on success).
    using EncryptionCompletion =
        std::function<void(const std::optional<Data>& token, std::int64_t encryptionType, bool success,
                           const std::optional<Data>& result, std::int32_t error)>;
    // (payload, my URI, my identity, to URI, to token, service, priority, completion): the peer
    // encryption, which completes on the main queue.
    using EncryptHook = std::function<void(const std::optional<Data>& data, const std::string& myURI,
                                           const std::optional<Data>& myIdentity, const std::string& toURI,
                                           const std::optional<Data>& toToken, const std::string& service,
                                           std::int64_t priority, EncryptionCompletion completion)>;
    // What one attachment send is given: it reports through `completion` (the fan-out's send-done
    // step) and calls `ackBlock` on the server's acknowledgement.
    struct AttachmentSend {
        std::string messageGUID;
        std::string service;
        std::optional<std::string> topic;
        std::optional<platform::Value> originalCommand;
        platform::Value::Dict additionalDictionary;
        Data encryptedData;
        Data toToken;
        std::string toID;
        std::string fromID;
        std::optional<Data> fromIdentity;
        bool canUseLargePayload = false;
        std::function<void(const std::shared_ptr<platform::SVXBaseMessage>& message)> ackBlock;
        SVXDeliveryController::SendCompletionBlock completionBlock;
    };
    using AttachmentHook = std::function<void(SVXDeliveryController& controller, AttachmentSend send)>;

    struct Collaborators {
        EncryptHook encrypt;
        // The large-payload attachment send.
        AttachmentHook sendAttachment;
        // The "ForceAttachmentMessage" default: every protected payload goes as an attachment.
        std::function<bool()> forceAttachment;
    };
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, encrypt),
        SVX_NAMED_FIELD(Collaborators, sendAttachment),
        SVX_NAMED_FIELD(Collaborators, forceAttachment),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's: the shared encryption controller and the stored default.
    static Collaborators sharedCollaborators();

    explicit SVXDeliveryFanOut(Collaborators collaborators);

    // The delivery controller's flush hook running this fan-out; the fan-out must outlive it.
    SVXDeliveryController::FlushHook flushHook();

    // Flushes the key of (original URIs, service) and starts every send of it to the devices of
    // `uris`.
    void handleMessagesForURIs(SVXDeliveryController& controller, const std::vector<std::string>& uris,
                               const std::vector<std::string>& originalURIs, const std::string& service);

    // The largest payload sent inline: a margin below the push limits.
    static std::int64_t effectiveMaxPayloadSize(const platform::VroMessageDelivery& delivery,
                                                bool canUseLargePayload);

  private:
    struct SendState;
    void sendEntry(SVXDeliveryController& controller, const SVXDeliveryController::QueueEntry& entry,
                   const std::vector<std::string>& uris);

    Collaborators m_collaborators;
};
static_assert(std::tuple_size_v<decltype(SVXDeliveryFanOut::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXDeliveryFanOut::Collaborators>);

}  // namespace svx
