// The messages that travel on a local connection's socket, one class per socket-pair command.
//
// Wire form (both devices use this one):
//   header  5 bytes: command (1 byte), body length (4 bytes, big-endian, 0 allowed)
//   body    fields in ascending tag order, each: tag (1 byte), value length (4 bytes, big-endian),
//           value. Integers are big-endian of the field's width, dates the IEEE 754 bit pattern of
//           seconds since the reference date, strings UTF-8, metadata a binary property list.
// Which fields a command carries, and which of them must be there, is one table (the shapes in
// socket_pair_message.cpp); the classes below differ only in their initialisers. A class that has
// no field for an attribute does not answer it: its getter gives none and its setter refuses.
// Parsing is strict (known tags of the command only, each once, in order, of their exact width,
// lengths inside the buffer), so an accepted body serializes back to the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/protobuf.h"
#include "platform/value.h"

namespace svx {

class SVXLocalDeliveryMessage;

using SVXSocketPairCommand = std::uint8_t;

inline constexpr SVXSocketPairCommand kSVXSocketPairCommandData = 0;
inline constexpr SVXSocketPairCommand kSVXSocketPairCommandAck = 1;
inline constexpr SVXSocketPairCommand kSVXSocketPairCommandProtobuf = 3;
inline constexpr SVXSocketPairCommand kSVXSocketPairCommandHandshake = 4;
inline constexpr SVXSocketPairCommand kSVXSocketPairCommandEncrypted = 5;
inline constexpr SVXSocketPairCommand kSVXSocketPairCommandDictionary = 6;
inline constexpr SVXSocketPairCommand kSVXSocketPairCommandAppAck = 7;
inline constexpr SVXSocketPairCommand kSVXSocketPairCommandFragmentedMessage = 21;
inline constexpr SVXSocketPairCommand kSVXSocketPairCommandResourceTransfer = 22;
inline constexpr SVXSocketPairCommand kSVXSocketPairCommandOTREncrypted = 23;
inline constexpr SVXSocketPairCommand kSVXSocketPairCommandOTR = 24;
inline constexpr SVXSocketPairCommand kSVXSocketPairCommandExpiredAck = 37;
inline constexpr SVXSocketPairCommand kSVXSocketPairCommandError = 38;
inline constexpr SVXSocketPairCommand kSVXSocketPairCommandServiceMap = 39;
// One past the last command; also what a server command without a socket-pair form maps to.
inline constexpr SVXSocketPairCommand kSVXSocketPairCommandCount = 40;

class SVXSocketPairMessage {
  public:
    using Data = platform::Value::Data;
    using Bytes = std::span<const std::uint8_t>;

    // The header as the socket reads it first: command and body length.
    static constexpr std::size_t headerDataSize() { return 5; }
    // The body length a header announces; none for a header of another size.
    static std::optional<std::uint32_t> dataLengthFromHeaderData(Bytes headerData);
    // A message from its header and body (or from its whole serialized bytes); none when the bytes
    // do not form a message of a known command.
    static std::shared_ptr<SVXSocketPairMessage> messageWithHeaderData(Bytes headerData, Bytes data);
    static std::shared_ptr<SVXSocketPairMessage> messageWithData(Bytes data);
    // An empty message of the class that carries the command; none for a command without a class.
    static std::shared_ptr<SVXSocketPairMessage> emptyMessageWithCommand(SVXSocketPairCommand command);
    // The message of a data-style command (the commands a local message's payload travels in, the
    // protobuf, app-ack and resource-transfer commands apart); none for any other command.
    static std::shared_ptr<SVXSocketPairMessage> dataStyleMessageWithCommand(
        SVXSocketPairCommand command, std::uint32_t sequenceNumber, std::uint16_t streamID,
        bool expectsPeerResponse, bool wantsAppAck, bool compressed,
        std::optional<std::string> peerResponseIdentifier, std::optional<std::string> messageUUID,
        std::optional<Data> data, std::optional<platform::Date> expiryDate);

    virtual ~SVXSocketPairMessage();
    SVXSocketPairMessage(const SVXSocketPairMessage&) = delete;
    SVXSocketPairMessage& operator=(const SVXSocketPairMessage&) = delete;

    SVXSocketPairCommand command() const { return m_command; }

    // Attributes a class may lack (none: not answered).
    std::optional<std::uint32_t> sequenceNumber() const;
    bool setSequenceNumber(std::uint32_t sequenceNumber);
    std::optional<std::uint16_t> streamID() const;
    bool setStreamID(std::uint16_t streamID);
    std::optional<bool> expectsPeerResponse() const;
    std::optional<bool> wantsAppAck() const;
    std::optional<bool> compressed() const;
    const std::optional<std::string>& peerResponseIdentifier() const { return m_peerResponseIdentifier; }
    const std::optional<std::string>& messageUUID() const { return m_messageUUID; }
    const std::optional<platform::Date>& expiryDate() const { return m_expiryDate; }
    // The payload (none when the message carries none).
    const std::optional<Data>& data() const { return m_data; }

    // Command-specific attributes: handshake and OTR version; protobuf type and response mark;
    // service map; OTR flags, class and priority; fragment numbering; resource-transfer piece.
    std::optional<std::uint32_t> versionNumber() const;
    std::optional<std::uint16_t> type() const;
    std::optional<bool> isResponse() const;
    std::optional<std::uint8_t> reason() const;
    std::optional<std::uint16_t> mappedStreamID() const;
    const std::optional<std::string>& serviceName() const { return m_serviceName; }
    std::optional<bool> encrypted() const;
    std::optional<bool> shouldEncrypt() const;
    std::optional<bool> fileXfer() const;
    std::optional<std::uint32_t> protectionClass() const;
    std::optional<std::int32_t> priority() const;
    std::optional<std::uint32_t> fragmentedMessageID() const;
    std::optional<std::uint32_t> fragmentIndex() const;
    std::optional<std::uint32_t> totalFragmentCount() const;
    std::optional<std::uint8_t> transferType() const;
    std::optional<std::uint64_t> byteOffset() const;
    std::optional<std::uint8_t> cancelReason() const;
    const std::optional<std::uint64_t>& totalSize() const { return m_totalSize; }
    const std::optional<platform::Value::Dict>& metadata() const { return m_metadata; }

    // The service name; it goes on the wire only while useDynamicServiceName is set (and only for
    // a command that can carry it). A parsed message that carried one has the flag set.
    const std::optional<std::string>& topic() const { return m_topic; }
    void setTopic(std::optional<std::string> topic) { m_topic = std::move(topic); }
    bool useDynamicServiceName() const { return m_useDynamicServiceName; }
    void setUseDynamicServiceName(bool use) { m_useDynamicServiceName = use; }

    // In memory only: the local message this one was built from.
    const std::shared_ptr<SVXLocalDeliveryMessage>& context() const { return m_context; }
    void setContext(std::shared_ptr<SVXLocalDeliveryMessage> context) { m_context = std::move(context); }
    bool cancelled() const { return m_cancelled; }
    void setCancelled(bool cancelled) { m_cancelled = cancelled; }

    // The whole serialized message, header included, as it stands now.
    Data underlyingData() const;
    std::size_t underlyingDataLength() const;

    // "<SVXSocketPairMessage command 0 sequenceNumber 5 streamID 7 data 12 bytes>".
    std::string description() const;

  protected:
    explicit SVXSocketPairMessage(SVXSocketPairCommand command) : m_command(command) {}

    // Flag bits of the wire's flags field.
    enum Flag : std::uint8_t {
        kFlagExpectsPeerResponse = 0x01,
        kFlagWantsAppAck = 0x02,
        kFlagCompressed = 0x04,
        kFlagEncrypted = 0x08,
        kFlagShouldEncrypt = 0x10,
        kFlagFileXfer = 0x20,
        kFlagIsResponse = 0x40,
    };
    bool answersFlag(std::uint8_t flag) const;
    // The fields every message built from a local message has.
    void setAddressing(std::uint32_t sequenceNumber, std::uint16_t streamID, bool expectsPeerResponse,
                       bool wantsAppAck, bool compressed, std::optional<std::string> peerResponseIdentifier,
                       std::optional<std::string> messageUUID);
    std::optional<bool> flag(std::uint8_t flag) const;
    void setFlag(std::uint8_t flag, bool on);

    // Field storage shared by every class; the command's shape says which of them it has.
    std::uint32_t m_sequenceNumber = 0;
    std::uint16_t m_streamID = 0;
    std::uint8_t m_flags = 0;
    std::optional<std::string> m_peerResponseIdentifier;
    std::optional<std::string> m_messageUUID;
    std::optional<platform::Date> m_expiryDate;
    std::optional<Data> m_data;
    std::uint32_t m_versionNumber = 0;
    std::uint16_t m_type = 0;
    std::uint8_t m_reason = 0;
    std::uint16_t m_mappedStreamID = 0;
    std::optional<std::string> m_serviceName;
    std::uint32_t m_protectionClass = 0;
    std::int32_t m_priority = 0;
    std::uint32_t m_fragmentedMessageID = 0;
    std::uint32_t m_fragmentIndex = 0;
    std::uint32_t m_totalFragmentCount = 0;
    std::uint8_t m_transferType = 0;
    std::uint64_t m_byteOffset = 0;
    std::uint8_t m_cancelReason = 0;
    std::optional<std::uint64_t> m_totalSize;
    std::optional<platform::Value::Dict> m_metadata;

  private:
    void appendBody(Data& out) const;
    bool readBody(Bytes body);

    const SVXSocketPairCommand m_command;
    std::optional<std::string> m_topic;
    bool m_useDynamicServiceName = false;
    std::shared_ptr<SVXLocalDeliveryMessage> m_context;
    bool m_cancelled = false;
};

// Commands whose payload is a local message's data (0 data, 6 dictionary, 8 to 20, 25 to 36, 38).
template <SVXSocketPairCommand Command>
class SVXSocketPairDataStyleMessage final : public SVXSocketPairMessage {
  public:
    SVXSocketPairDataStyleMessage() : SVXSocketPairMessage(Command) {}
    static std::shared_ptr<SVXSocketPairMessage> initWithSequenceNumber(
        std::uint32_t sequenceNumber, std::uint16_t streamID, bool expectsPeerResponse, bool wantsAppAck,
        bool compressed, std::optional<std::string> peerResponseIdentifier,
        std::optional<std::string> messageUUID, std::optional<Data> data,
        std::optional<platform::Date> expiryDate) {
        return dataStyleMessageWithCommand(Command, sequenceNumber, streamID, expectsPeerResponse,
                                           wantsAppAck, compressed, std::move(peerResponseIdentifier),
                                           std::move(messageUUID), std::move(data), expiryDate);
    }
};

using SVXSocketPairDataMessage = SVXSocketPairDataStyleMessage<0>;
using SVXSocketPairDictionaryMessage = SVXSocketPairDataStyleMessage<6>;
using SVXSocketPairSessionInvitationMessage = SVXSocketPairDataStyleMessage<8>;
using SVXSocketPairSessionAcceptMessage = SVXSocketPairDataStyleMessage<9>;
using SVXSocketPairSessionDeclineMessage = SVXSocketPairDataStyleMessage<10>;
using SVXSocketPairSessionCancelMessage = SVXSocketPairDataStyleMessage<11>;
using SVXSocketPairSessionMessage = SVXSocketPairDataStyleMessage<12>;
using SVXSocketPairSessionEndMessage = SVXSocketPairDataStyleMessage<13>;
using SVXSocketPairSMSTextMessage = SVXSocketPairDataStyleMessage<14>;
using SVXSocketPairSMSTextDownloadMessage = SVXSocketPairDataStyleMessage<15>;
using SVXSocketPairSMSOutgoing = SVXSocketPairDataStyleMessage<16>;
using SVXSocketPairSMSDownloadOutgoing = SVXSocketPairDataStyleMessage<17>;
using SVXSocketPairSMSDeliveryReceipt = SVXSocketPairDataStyleMessage<18>;
using SVXSocketPairSMSReadReceipt = SVXSocketPairDataStyleMessage<19>;
using SVXSocketPairSMSFailure = SVXSocketPairDataStyleMessage<20>;
using SVXSocketPairProxyOutgoingNiceMessage = SVXSocketPairDataStyleMessage<25>;
using SVXSocketPairProxyIncomingNiceMessage = SVXSocketPairDataStyleMessage<26>;
using SVXSocketPairTextMessage = SVXSocketPairDataStyleMessage<27>;
using SVXSocketPairDeliveryReceipt = SVXSocketPairDataStyleMessage<28>;
using SVXSocketPairReadReceipt = SVXSocketPairDataStyleMessage<29>;
using SVXSocketPairAttachmentMessage = SVXSocketPairDataStyleMessage<30>;
using SVXSocketPairPlayedReceipt = SVXSocketPairDataStyleMessage<31>;
using SVXSocketPairSavedReceipt = SVXSocketPairDataStyleMessage<32>;
using SVXSocketPairReflectedDeliveryReceipt = SVXSocketPairDataStyleMessage<33>;
using SVXSocketPairGenericCommandMessage = SVXSocketPairDataStyleMessage<34>;
using SVXSocketPairGenericGroupMessageCommand = SVXSocketPairDataStyleMessage<35>;
using SVXSocketPairLocationShareOfferCommand = SVXSocketPairDataStyleMessage<36>;
using SVXSocketPairErrorMessage = SVXSocketPairDataStyleMessage<38>;

// Acknowledgements (1 ack, 37 expired ack): only the acknowledged sequence number.
template <SVXSocketPairCommand Command>
class SVXSocketPairAcknowledgement final : public SVXSocketPairMessage {
  public:
    SVXSocketPairAcknowledgement() : SVXSocketPairMessage(Command) {}
    static std::shared_ptr<SVXSocketPairAcknowledgement> initWithSequenceNumber(
        std::uint32_t sequenceNumber) {
        auto message = std::make_shared<SVXSocketPairAcknowledgement>();
        message->setSequenceNumber(sequenceNumber);
        return message;
    }
};

using SVXSocketPairAckMessage = SVXSocketPairAcknowledgement<1>;
using SVXSocketPairExpiredAckMessage = SVXSocketPairAcknowledgement<37>;

class SVXSocketPairProtobufMessage final : public SVXSocketPairMessage {
  public:
    SVXSocketPairProtobufMessage() : SVXSocketPairMessage(kSVXSocketPairCommandProtobuf) {}
    // No protobuf: the message carries no body, type 0.
    static std::shared_ptr<SVXSocketPairProtobufMessage> initWithSequenceNumber(
        std::uint32_t sequenceNumber, std::uint16_t streamID, bool expectsPeerResponse, bool wantsAppAck,
        bool compressed, std::optional<std::string> peerResponseIdentifier,
        std::optional<std::string> messageUUID, std::optional<platform::Date> expiryDate,
        const std::optional<SVXProtobuf>& protobuf);
};

class SVXSocketPairAppAckMessage final : public SVXSocketPairMessage {
  public:
    SVXSocketPairAppAckMessage() : SVXSocketPairMessage(kSVXSocketPairCommandAppAck) {}
    static std::shared_ptr<SVXSocketPairAppAckMessage> initWithSequenceNumber(
        std::uint32_t sequenceNumber, std::uint16_t streamID,
        std::optional<std::string> peerResponseIdentifier);
};

class SVXSocketPairHandshake final : public SVXSocketPairMessage {
  public:
    SVXSocketPairHandshake() : SVXSocketPairMessage(kSVXSocketPairCommandHandshake) {}
    static std::shared_ptr<SVXSocketPairHandshake> initWithVersionNumber(std::uint32_t versionNumber);
};

// Public-key protected envelope: the ciphertext of a whole serialized message.
class SVXSocketPairEncryptedMessage final : public SVXSocketPairMessage {
  public:
    SVXSocketPairEncryptedMessage() : SVXSocketPairMessage(kSVXSocketPairCommandEncrypted) {}
    static std::shared_ptr<SVXSocketPairEncryptedMessage> initWithData(Data data);
};

// Per-topic OTR envelope.
class SVXSocketPairOTREncryptedMessage final : public SVXSocketPairMessage {
  public:
    SVXSocketPairOTREncryptedMessage() : SVXSocketPairMessage(kSVXSocketPairCommandOTREncrypted) {}
    static std::shared_ptr<SVXSocketPairOTREncryptedMessage> initWithVersion(
        std::uint32_t version, bool encrypted, std::uint16_t streamID, std::int32_t priority,
        std::uint32_t sequenceNumber, bool fileXfer, Data data);
};

// Shared OTR envelope (one session per priority and protection class).
class SVXSocketPairOTRMessage final : public SVXSocketPairMessage {
  public:
    SVXSocketPairOTRMessage() : SVXSocketPairMessage(kSVXSocketPairCommandOTR) {}
    static std::shared_ptr<SVXSocketPairOTRMessage> initWithVersion(
        std::uint32_t version, bool encrypted, bool shouldEncrypt, std::uint32_t protectionClass,
        std::uint16_t streamID, std::int32_t priority, std::uint32_t sequenceNumber, Data data);
};

// One piece of a message too large to go in one write.
class SVXSocketPairFragmentedMessage final : public SVXSocketPairMessage {
  public:
    SVXSocketPairFragmentedMessage() : SVXSocketPairMessage(kSVXSocketPairCommandFragmentedMessage) {}

    // Splits the original's serialized bytes (an OTR message's inner data) into pieces of at most
    // fragmentSize bytes; empty for a fragment size of 0.
    static std::vector<std::shared_ptr<SVXSocketPairFragmentedMessage>>
    createMessageFragmentsFromOriginalMessage(const SVXSocketPairMessage& original,
                                              std::uint32_t fragmentedMessageID, std::uint32_t fragmentSize);
    // The original back from all its fragments (any order); none unless they are one complete set
    // of one ID, each index once, and their bytes parse as a message that is not itself a fragment.
    static std::shared_ptr<SVXSocketPairMessage> createOriginalMessageFromFragmentedMessages(
        const std::vector<std::shared_ptr<SVXSocketPairMessage>>& fragments);
};

class SVXSocketPairServiceMapMessage final : public SVXSocketPairMessage {
  public:
    SVXSocketPairServiceMapMessage() : SVXSocketPairMessage(kSVXSocketPairCommandServiceMap) {}
    static std::shared_ptr<SVXSocketPairServiceMapMessage> initWithReason(std::uint8_t reason,
                                                                          std::uint16_t mappedStreamID,
                                                                          std::string serviceName);
};

// One piece of a resource transfer (types 0 piece, 1 first piece, 2 resume, 3 cancel).
class SVXSocketPairResourceTransferMessage final : public SVXSocketPairMessage {
  public:
    static constexpr std::uint8_t kTypePiece = 0;
    static constexpr std::uint8_t kTypeFirstPiece = 1;
    static constexpr std::uint8_t kTypeResume = 2;
    static constexpr std::uint8_t kTypeCancel = 3;

    SVXSocketPairResourceTransferMessage() : SVXSocketPairMessage(kSVXSocketPairCommandResourceTransfer) {}
    static std::shared_ptr<SVXSocketPairResourceTransferMessage> resumeMessageWithSequenceNumber(
        std::uint32_t sequenceNumber, std::uint16_t streamID, std::string messageUUID,
        std::uint64_t nextByteOffset);
    static std::shared_ptr<SVXSocketPairResourceTransferMessage> cancelMessageWithSequenceNumber(
        std::uint32_t sequenceNumber, std::uint16_t streamID, std::string messageUUID,
        std::uint8_t cancelReason);

  private:
    friend class SVXSocketPairResourceTransferSender;
    static std::shared_ptr<SVXSocketPairResourceTransferMessage> controlMessage(std::uint8_t type,
                                                                                std::uint32_t sequenceNumber,
                                                                                std::uint16_t streamID,
                                                                                std::string messageUUID);
};

}  // namespace svx
