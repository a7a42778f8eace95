// One message on its way to one paired device over the local link: what the delivery controller
// fills in, what the connection stamps on it, and its socket-pair form, built once and cached.
//
// The record has no lock: it is made on its priority's queue and the connection of that priority
// serialises every later use. The cached socket-pair form holds the record as its context (the
// connections find the record again that way), so the two keep each other alive until
// clearSocketPairMessage drops the cache; the queue and the connections do so when they are done
// with a message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/locallink/socketpair/socket_pair_message.h"
#include "platform/protobuf.h"
#include "platform/value.h"

namespace svx {

class SVXLocalDeliveryMessage : public std::enable_shared_from_this<SVXLocalDeliveryMessage> {
  public:
    // (response code, device ID): 0 acknowledged, anything else the way the message ended.
    using CompletionBlock = std::function<void(std::int64_t responseCode, const std::string& deviceID)>;
    // (destination URI, device ID): the message is given up to delivery through the servers.
    using FallbackBlock = std::function<void(const std::string& destinationURI, const std::string& deviceID)>;
    using Data = platform::Value::Data;

    SVXLocalDeliveryMessage() = default;
    SVXLocalDeliveryMessage(const SVXLocalDeliveryMessage&) = delete;
    SVXLocalDeliveryMessage& operator=(const SVXLocalDeliveryMessage&) = delete;

    // Server command to socket-pair command; kSVXSocketPairCommandCount (40) for a command that
    // has no socket-pair form.
    static SVXSocketPairCommand niceToSocketCommand(std::int64_t command);
    // The socket-pair form of a server command; none when the command has none. The message ID
    // is not used: it reaches the wire as the sequence number.
    static std::shared_ptr<SVXSocketPairMessage> socketPairMessageWithCommand(
        std::int64_t command, std::uint16_t streamID, std::uint32_t sequenceNumber, std::uint32_t messageID,
        bool expectsPeerResponse, bool wantsAppAck, bool compressPayload, bool compressed,
        std::optional<std::string> peerResponseIdentifier, std::optional<std::string> messageUUID,
        std::optional<Data> payload, const std::optional<SVXProtobuf>& protobuf,
        std::optional<std::string> resourcePath, std::optional<platform::Value::Dict> resourceMetadata,
        std::optional<platform::Date> expiryDate);

    const std::optional<Data>& payload() const { return m_payload; }
    void setPayload(std::optional<Data> payload) { m_payload = std::move(payload); }
    const std::optional<std::string>& fromID() const { return m_fromID; }
    void setFromID(std::optional<std::string> fromID) { m_fromID = std::move(fromID); }
    const std::optional<std::string>& topic() const { return m_topic; }
    void setTopic(std::optional<std::string> topic) { m_topic = std::move(topic); }
    const std::optional<std::string>& qldTopic() const { return m_qldTopic; }
    void setQldTopic(std::optional<std::string> qldTopic) { m_qldTopic = std::move(qldTopic); }
    const std::optional<std::string>& messageUUID() const { return m_messageUUID; }
    void setMessageUUID(std::optional<std::string> messageUUID) { m_messageUUID = std::move(messageUUID); }
    const std::optional<std::uint16_t>& domainHash() const { return m_domainHash; }
    void setDomainHash(std::optional<std::uint16_t> domainHash) { m_domainHash = domainHash; }
    const std::optional<std::int64_t>& command() const { return m_command; }
    void setCommand(std::optional<std::int64_t> command) { m_command = command; }
    const std::optional<std::string>& toDeviceID() const { return m_toDeviceID; }
    void setToDeviceID(std::optional<std::string> toDeviceID) { m_toDeviceID = std::move(toDeviceID); }
    const std::optional<std::string>& toURI() const { return m_toURI; }
    void setToURI(std::optional<std::string> toURI) { m_toURI = std::move(toURI); }
    const std::optional<platform::Date>& expirationDate() const { return m_expirationDate; }
    void setExpirationDate(std::optional<platform::Date> date) { m_expirationDate = date; }

    // The stored callback runs at most once, whichever ending reaches it first; each record wraps
    // the callback it is given separately, so one callback shared by the records of a send runs
    // once per device. None clears it.
    const CompletionBlock& completionBlock() const { return m_completionBlock; }
    void setCompletionBlock(CompletionBlock completion);
    // Calls the completion (if any) with the code and the destination device, on the main queue.
    void completeOnMainQueue(std::int64_t responseCode) const;
    const FallbackBlock& fallbackBlock() const { return m_fallbackBlock; }
    void setFallbackBlock(FallbackBlock fallback) { m_fallbackBlock = std::move(fallback); }

    std::uint32_t messageID() const { return m_messageID; }
    void setMessageID(std::uint32_t messageID) { m_messageID = messageID; }
    double timeEnqueued() const { return m_timeEnqueued; }
    void setTimeEnqueued(double seconds) { m_timeEnqueued = seconds; }
    double timeSent() const { return m_timeSent; }
    void setTimeSent(double seconds) { m_timeSent = seconds; }
    std::int32_t priority() const { return m_priority; }
    void setPriority(std::int32_t priority) { m_priority = priority; }
    std::uint32_t dataProtectionClass() const { return m_dataProtectionClass; }
    void setDataProtectionClass(std::uint32_t dataProtectionClass) {
        m_dataProtectionClass = dataProtectionClass;
    }
    bool expectsPeerResponse() const { return m_expectsPeerResponse; }
    void setExpectsPeerResponse(bool expects) { m_expectsPeerResponse = expects; }
    bool wantsAppAck() const { return m_wantsAppAck; }
    void setWantsAppAck(bool wants) { m_wantsAppAck = wants; }
    bool nonWaking() const { return m_nonWaking; }
    void setNonWaking(bool nonWaking) { m_nonWaking = nonWaking; }
    bool requireBluetooth() const { return m_requireBluetooth; }
    void setRequireBluetooth(bool require) { m_requireBluetooth = require; }
    bool compressPayload() const { return m_compressPayload; }
    void setCompressPayload(bool compress) { m_compressPayload = compress; }
    bool compressed() const { return m_compressed; }
    void setCompressed(bool compressed) { m_compressed = compressed; }
    const std::optional<std::string>& peerResponseIdentifier() const { return m_peerResponseIdentifier; }
    void setPeerResponseIdentifier(std::optional<std::string> identifier) {
        m_peerResponseIdentifier = std::move(identifier);
    }
    const std::optional<std::string>& queueOneIdentifier() const { return m_queueOneIdentifier; }
    void setQueueOneIdentifier(std::optional<std::string> identifier) {
        m_queueOneIdentifier = std::move(identifier);
    }
    const std::optional<SVXProtobuf>& protobuf() const { return m_protobuf; }
    void setProtobuf(std::optional<SVXProtobuf> protobuf) { m_protobuf = std::move(protobuf); }
    std::uint32_t sentMessageDataSize() const { return m_sentMessageDataSize; }
    void setSentMessageDataSize(std::uint32_t size) { m_sentMessageDataSize = size; }
    bool didFallback() const { return m_didFallback; }
    void setDidFallback(bool didFallback) { m_didFallback = didFallback; }
    const std::optional<std::string>& resourcePath() const { return m_resourcePath; }
    void setResourcePath(std::optional<std::string> path) { m_resourcePath = std::move(path); }
    const std::optional<platform::Value::Dict>& resourceMetadata() const { return m_resourceMetadata; }
    void setResourceMetadata(std::optional<platform::Value::Dict> metadata) {
        m_resourceMetadata = std::move(metadata);
    }
    bool manualQueueRemoval() const { return m_manualQueueRemoval; }
    void setManualQueueRemoval(bool manual) { m_manualQueueRemoval = manual; }
    bool deniedToSend() const { return m_deniedToSend; }
    void setDeniedToSend(bool denied) { m_deniedToSend = denied; }
    bool shouldEnforceRemoteTimeout() const { return m_shouldEnforceRemoteTimeout; }
    void setShouldEnforceRemoteTimeout(bool enforce) { m_shouldEnforceRemoteTimeout = enforce; }
    const std::optional<std::vector<std::string>>& vennicIdentifiersOverride() const {
        return m_vennicIdentifiersOverride;
    }
    void setVennicIdentifiersOverride(std::optional<std::vector<std::string>> identifiers) {
        m_vennicIdentifiersOverride = std::move(identifiers);
    }
    bool bypassVennic() const { return m_bypassVennic; }
    void setBypassVennic(bool bypass) { m_bypassVennic = bypass; }
    std::uint32_t minCompatibilityVersion() const { return m_minCompatibilityVersion; }
    void setMinCompatibilityVersion(std::uint32_t version) { m_minCompatibilityVersion = version; }

    // The socket-pair form: built on the first call (and after clearSocketPairMessage), cached,
    // and given this record as its context; none, and nothing cached, when the command has no
    // socket-pair form.
    std::shared_ptr<SVXSocketPairMessage> socketPairMessage();
    void clearSocketPairMessage() { m_underlyingSocketPairMessage.reset(); }
    // Whether the socket-pair form has been asked for.
    bool isSending() const { return m_isSending; }

    // The other device acknowledged the message (whatever socket-pair message is given).
    void processAckForSocketPairMessage(const std::shared_ptr<SVXSocketPairMessage>& message);
    bool isDoneSending() const { return m_fullyAckd; }

    // "<SVXLocalDeliveryMessage messageID 4 topic com.example guid G command 242 priority 200>".
    std::string description() const;

  private:
    std::optional<Data> m_payload;
    std::optional<std::string> m_fromID;
    std::optional<std::string> m_topic;
    std::optional<std::string> m_qldTopic;
    std::optional<std::string> m_messageUUID;
    std::optional<std::uint16_t> m_domainHash;
    std::optional<std::int64_t> m_command;
    std::optional<std::string> m_toDeviceID;
    std::optional<std::string> m_toURI;
    std::optional<platform::Date> m_expirationDate;
    CompletionBlock m_completionBlock;
    FallbackBlock m_fallbackBlock;
    std::uint32_t m_messageID = 0;
    double m_timeEnqueued = 0;
    double m_timeSent = 0;
    std::int32_t m_priority = 0;
    std::uint32_t m_dataProtectionClass = 0;
    bool m_expectsPeerResponse = false;
    bool m_wantsAppAck = false;
    bool m_nonWaking = false;
    bool m_requireBluetooth = false;
    bool m_compressPayload = false;
    bool m_compressed = false;
    std::optional<std::string> m_peerResponseIdentifier;
    std::optional<std::string> m_queueOneIdentifier;
    std::shared_ptr<SVXSocketPairMessage> m_underlyingSocketPairMessage;
    bool m_isSending = false;
    bool m_fullyAckd = false;
    std::optional<SVXProtobuf> m_protobuf;
    std::uint32_t m_sentMessageDataSize = 0;
    bool m_didFallback = false;
    std::optional<std::string> m_resourcePath;
    std::optional<platform::Value::Dict> m_resourceMetadata;
    bool m_manualQueueRemoval = false;
    bool m_deniedToSend = false;
    bool m_shouldEnforceRemoteTimeout = false;
    std::optional<std::vector<std::string>> m_vennicIdentifiersOverride;
    bool m_bypassVennic = false;
    std::uint32_t m_minCompatibilityVersion = 0;
};

}  // namespace svx
