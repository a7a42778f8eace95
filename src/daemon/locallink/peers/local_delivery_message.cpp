#include "daemon/locallink/peers/local_delivery_message.h"

#include <atomic>
#include <utility>

#include "daemon/locallink/socketpair/socket_pair_resource_transfer_sender.h"
#include "platform/format.h"
#include "platform/queue.h"

namespace svx {

namespace {

// Server command to socket-pair command; every other server command has no socket-pair form.
constexpr std::pair<std::int64_t, SVXSocketPairCommand> kNiceToSocketCommands[] = {
    {242, 0},  {243, 3},  {227, 6},  {244, 7},  {232, 8},  {233, 9},  {234, 10}, {235, 11},
    {236, 12}, {237, 13}, {140, 14}, {141, 15}, {143, 16}, {144, 17}, {146, 18}, {147, 19},
    {149, 20}, {245, 22}, {228, 25}, {229, 26}, {100, 27}, {101, 28}, {102, 29}, {104, 30},
    {105, 31}, {106, 32}, {107, 33}, {180, 34}, {190, 35}, {195, 36}, {120, 38},
};

}  // namespace

SVXSocketPairCommand SVXLocalDeliveryMessage::niceToSocketCommand(std::int64_t command) {
    for (const auto& [nice, socket] : kNiceToSocketCommands)
        if (nice == command)
            return socket;
    return kSVXSocketPairCommandCount;
}

std::shared_ptr<SVXSocketPairMessage> SVXLocalDeliveryMessage::socketPairMessageWithCommand(
    std::int64_t command, std::uint16_t streamID, std::uint32_t sequenceNumber, std::uint32_t /*messageID*/,
    bool expectsPeerResponse, bool wantsAppAck, bool compressPayload, bool compressed,
    std::optional<std::string> peerResponseIdentifier, std::optional<std::string> messageUUID,
    std::optional<Data> payload, const std::optional<SVXProtobuf>& protobuf,
    std::optional<std::string> resourcePath, std::optional<platform::Value::Dict> resourceMetadata,
    std::optional<platform::Date> expiryDate) {
    const SVXSocketPairCommand socketCommand = niceToSocketCommand(command);
    switch (socketCommand) {
        case kSVXSocketPairCommandProtobuf:
            return SVXSocketPairProtobufMessage::initWithSequenceNumber(
                sequenceNumber, streamID, expectsPeerResponse, wantsAppAck, compressed,
                std::move(peerResponseIdentifier), std::move(messageUUID), expiryDate, protobuf);
        case kSVXSocketPairCommandAppAck:
            return SVXSocketPairAppAckMessage::initWithSequenceNumber(sequenceNumber, streamID,
                                                                      std::move(peerResponseIdentifier));
        case kSVXSocketPairCommandResourceTransfer:
            // The only class that takes the compress-payload wish; it carries no expiry date.
            return SVXSocketPairResourceTransferSender::initWithResourceAtPath(
                resourcePath.value_or(std::string()), std::move(resourceMetadata), sequenceNumber, streamID,
                expectsPeerResponse, wantsAppAck, compressPayload, compressed,
                std::move(peerResponseIdentifier), std::move(messageUUID));
        default:
            // None for 40 (and any command without a data-style class).
            return SVXSocketPairMessage::dataStyleMessageWithCommand(
                socketCommand, sequenceNumber, streamID, expectsPeerResponse, wantsAppAck, compressed,
                std::move(peerResponseIdentifier), std::move(messageUUID), std::move(payload), expiryDate);
    }
}

void SVXLocalDeliveryMessage::completeOnMainQueue(std::int64_t responseCode) const {
    if (!m_completionBlock)
        return;
    platform::Queue::main().async(
        [completion = m_completionBlock, responseCode, deviceID = m_toDeviceID.value_or(std::string())] {
            completion(responseCode, deviceID);
        });
}

void SVXLocalDeliveryMessage::setCompletionBlock(CompletionBlock completion) {
    if (!completion) {
        m_completionBlock = nullptr;
        return;
    }
    // The flag belongs to this record's wrapper (and to copies of it), not to the callback.
    auto called = std::make_shared<std::atomic<bool>>(false);
    m_completionBlock = [called, completion = std::move(completion)](std::int64_t responseCode,
                                                                     const std::string& deviceID) {
        if (!called->exchange(true))
            completion(responseCode, deviceID);
    };
}

std::shared_ptr<SVXSocketPairMessage> SVXLocalDeliveryMessage::socketPairMessage() {
    m_isSending = true;
    if (!m_underlyingSocketPairMessage) {
        const std::optional<platform::Date> expiryDate =
            m_shouldEnforceRemoteTimeout ? m_expirationDate : std::optional<platform::Date>();
        m_underlyingSocketPairMessage = socketPairMessageWithCommand(
            m_command.value_or(0), m_domainHash.value_or(0), m_messageID, m_messageID, m_expectsPeerResponse,
            m_wantsAppAck, m_compressPayload, m_compressed, m_peerResponseIdentifier, m_messageUUID,
            m_payload, m_protobuf, m_resourcePath, m_resourceMetadata, expiryDate);
        if (!m_underlyingSocketPairMessage)
            return nullptr;
    }
    m_underlyingSocketPairMessage->setContext(weak_from_this().lock());
    return m_underlyingSocketPairMessage;
}

void SVXLocalDeliveryMessage::processAckForSocketPairMessage(const std::shared_ptr<SVXSocketPairMessage>&) {
    m_fullyAckd = true;
}

std::string SVXLocalDeliveryMessage::description() const {
    return platform::format(
        "<SVXLocalDeliveryMessage messageID %u topic %@ guid %@ command %lld priority %d>", m_messageID,
        m_topic.value_or("(none)"), m_messageUUID.value_or("(none)"),
        static_cast<long long>(m_command.value_or(-1)), m_priority);
}

}  // namespace svx
