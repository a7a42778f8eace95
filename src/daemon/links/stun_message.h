// The one writer and reader of STUN and TURN messages for the UDP links: a type, a 12-byte
// transaction ID and up to 20 decoded attributes, written into a caller's buffer and read back from
// received bytes. Internal messages carry a lead byte 0x0F so that they can share a socket with
// other packets; quick-relay messages are plain STUN.
//
// A message is a fixed-size value: records are copied in and out, values never allocate, and
// writing is one pass into the caller's buffer with only the body length patched afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/link_packet_buffer.h"
#include "platform/value.h"

namespace svx {

enum SVXStunAttributeValueType : std::uint16_t {
    kSVXStunAttributeValueTypeNone = 0,
    kSVXStunAttributeValueTypeAddress = 2,
    kSVXStunAttributeValueTypeUInt32 = 3,
    kSVXStunAttributeValueTypeUInt64 = 4,
    kSVXStunAttributeValueTypeBinary = 5,
    kSVXStunAttributeValueTypeErrorCode = 6,
    kSVXStunAttributeValueTypeUInt16 = 7,
    kSVXStunAttributeValueTypeUnknownAttribute = 8,
};

inline constexpr std::uint16_t kSVXStunAttributeUserName = 0x0006;
inline constexpr std::uint16_t kSVXStunAttributeMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kSVXStunAttributeErrorCode = 0x0009;
inline constexpr std::uint16_t kSVXStunAttributeUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kSVXStunAttributeChannelNumber = 0x000C;
inline constexpr std::uint16_t kSVXStunAttributeLifetime = 0x000D;
inline constexpr std::uint16_t kSVXStunAttributeXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kSVXStunAttributeXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kSVXStunAttributeRequestedTransport = 0x0019;
inline constexpr std::uint16_t kSVXStunAttributeXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kSVXStunAttributeReservationToken = 0x0022;
inline constexpr std::uint16_t kSVXStunAttributeNominateCount = 0x0025;
inline constexpr std::uint16_t kSVXStunAttributeTvlRelaySessionToken = 0x4200;
inline constexpr std::uint16_t kSVXStunAttributeTvlRelaySessionID = 0x4201;
inline constexpr std::uint16_t kSVXStunAttributeTvlInternalRelaySessionID = 0x4202;
inline constexpr std::uint16_t kSVXStunAttributeTvlData = 0x4203;
inline constexpr std::uint16_t kSVXStunAttributeTvlRequestNonce = 0x4210;
inline constexpr std::uint16_t kSVXStunAttributeTvlRequestHMAC = 0x4211;
inline constexpr std::uint16_t kSVXStunAttributeTimeStamp = 0x8005;

inline constexpr std::uint8_t kSVXStunInternalLeadByte = 0x0F;
inline constexpr std::uint32_t kSVXStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kSVXStunHeaderLength = 20;
inline constexpr std::size_t kSVXStunTransactionIDLength = 12;
inline constexpr int kSVXStunMaxAttributes = 20;
inline constexpr int kSVXStunMaxBinaryLength = 1472;
inline constexpr int kSVXStunMaxReasonLength = 128;
inline constexpr int kSVXStunMaxUnknownAttributes = 20;

// Keys of the relay parameters dictionary.
inline constexpr const char* kLvqRelayParameterTransactionID = "LvqRelayParameter_TransactionID";
inline constexpr const char* kLvqRelayParameterConnectionID = "LvqRelayParameter_ConnectionID";
inline constexpr const char* kLvqRelayParameterPeerRelayIP = "LvqRelayParameter_PeerRelayIP";
inline constexpr const char* kLvqRelayParameterPeerRelayPort = "LvqRelayParameter_PeerRelayPort";
inline constexpr const char* kLvqRelayParameterPeerRelayNatIP = "LvqRelayParameter_PeerRelayNatIP";
inline constexpr const char* kLvqRelayParameterPeerRelayNatPort = "LvqRelayParameter_PeerRelayNatPort";
inline constexpr const char* kLvqRelayParameterToken = "LvqRelayParameter_Token";

// Keys of the quick-relay dictionary.
inline constexpr const char* SVXStunMessageTransactionIDKey = "SVXStunMessageTransactionIDKey";
inline constexpr const char* SVXStunAttributeTvlRelaySessionTokenKey =
    "SVXStunAttributeTvlRelaySessionTokenKey";
inline constexpr const char* SVXStunAttributeTvlRelaySessionIDKey = "SVXStunAttributeTvlRelaySessionIDKey";
inline constexpr const char* SVXStunAttributeTvlInternalRelaySessionIDKey =
    "SVXStunAttributeTvlInternalRelaySessionIDKey";
inline constexpr const char* SVXStunAttributeTvlDataKey = "SVXStunAttributeTvlDataKey";
inline constexpr const char* SVXStunAttributeTvlRequestNonceKey = "SVXStunAttributeTvlRequestNonceKey";
inline constexpr const char* SVXStunAttributeTvlRequestHMACKey = "SVXStunAttributeTvlRequestHMACKey";

struct StunBinaryData {
    std::int32_t len;
    std::uint8_t data[kSVXStunMaxBinaryLength];
};

struct StunErrorCode {
    std::int32_t errorClass;
    std::int32_t errorNumber;
    char errorReason[kSVXStunMaxReasonLength];
    std::int32_t len;
};

struct StunUnknownAttribute {
    std::int32_t count;
    std::uint16_t unknowAttributes[kSVXStunMaxUnknownAttributes];
};

struct SVXStunAttribute {
    SVXStunAttribute() : raw{} {}

    std::uint16_t type = 0;
    // The value's length on the wire, without padding.
    std::uint16_t len = 0;
    // What the reader decoded; the writer goes by the type.
    std::uint16_t valueType = kSVXStunAttributeValueTypeNone;
    union {
        // Port and address in network order (the link layer's record form).
        platform::SVXSockAddrStorage ss;
        std::uint16_t u16;
        std::uint32_t u32;
        std::uint64_t u64;
        StunBinaryData binaryData;
        StunErrorCode errorCode;
        StunUnknownAttribute unknownAttribute;
        std::uint8_t raw[sizeof(StunBinaryData)];
    };
};

using SVXStunTransactionID = std::array<std::uint8_t, kSVXStunTransactionIDLength>;

class SVXStunMessage {
  public:
    explicit SVXStunMessage(std::uint16_t type);

    // Appends a copy; NO for a null record or when 20 records are held.
    bool addAttribute(const SVXStunAttribute* attribute);
    bool hasAttribute(std::uint16_t type) const;
    // Copies the first record of that type; NO when there is none.
    bool getAttribute(std::uint16_t type, SVXStunAttribute* attribute) const;
    // Transaction IDs equal byte for byte; types are not compared.
    bool isMatchingResponse(const SVXStunMessage* other) const;

    std::int32_t type() const { return m_type; }
    std::uint16_t len() const { return m_len; }
    const SVXStunTransactionID& transactionID() const { return m_transactionID; }
    void setTransactionID(const SVXStunTransactionID& transactionID) { m_transactionID = transactionID; }
    int numAttribute() const { return m_numAttribute; }
    const SVXStunAttribute& attributeAtIndex(int index) const { return m_attributes[index]; }

    bool addUInt16Attribute(std::uint16_t type, std::uint16_t value);
    bool addUInt32Attribute(std::uint16_t type, std::uint32_t value);
    bool addUInt64Attribute(std::uint16_t type, std::uint64_t value);
    // None adds nothing (YES); more than 1472 bytes is refused.
    bool addBinaryDataAttribute(std::uint16_t type, const std::uint8_t* bytes, std::size_t length);
    bool addBinaryDataAttribute(std::uint16_t type, const platform::Value::Data* value);
    bool addAddressAttribute(std::uint16_t type, const platform::SVXSockAddrStorage& address);

    // Writes at most `capacity` bytes; on YES `outputLength` is the total written, lead byte
    // included. NO for a null buffer or length, a record the wire form cannot hold, or a buffer too
    // small (then the buffer's content is undefined).
    bool write(std::uint8_t* buffer, std::size_t capacity, std::int32_t* outputLength, bool internal = true);
    // NO for input shorter than its header or body, a wrong cookie, or an attribute that runs past
    // the input, is shorter than its form or longer than its record field; the attribute list then
    // keeps what it held.
    bool read(const std::uint8_t* bytes, std::int32_t inputLength, bool internal = true);

    // The TURN requests of the relay link (internal messages).
    bool allocationRequestWithDictionaryToBuffer(const platform::Value::Dict* dictionary,
                                                 std::uint8_t* outputBuffer, std::size_t capacity,
                                                 std::int32_t* outputLength, std::int32_t lifeTime);
    bool channelBindRequestWithDictionaryToBuffer(const platform::Value::Dict* dictionary,
                                                  std::uint8_t* outputBuffer, std::size_t capacity,
                                                  std::int32_t* outputLength, std::uint16_t channelNumber);
    bool refreshRequestToBuffer(std::uint8_t* buffer, std::size_t capacity, std::int32_t* outputLength,
                                std::int32_t lifeTime);
    // The connectivity checks (internal messages). A null transaction ID picks a random one.
    bool bindingRequestToBuffer(std::uint8_t* buffer, std::size_t capacity, std::int32_t* outputLength,
                                const std::uint8_t* transactionID, std::int32_t nominateCount,
                                const std::uint8_t* userName, std::int32_t usernameLen,
                                std::uint16_t sendTime);
    bool bindingResponseToBuffer(std::uint8_t* buffer, std::size_t capacity, std::int32_t* outputLength,
                                 const SVXStunTransactionID& transactionID, std::int32_t nominateCount,
                                 std::uint16_t echoTime, std::uint16_t delay);
    // A quick-relay message (no lead byte) from a dictionary of attribute values.
    bool quarnetStunMessageToBuffer(std::uint8_t* buffer, std::size_t capacity, std::int32_t* outputLength,
                                    const platform::Value::Dict* stunMessageDictionary);

    // Three 31-bit values from the strong random source, each least significant byte first.
    static SVXStunTransactionID randomTransactionID();

  private:
    // Walks the attributes of a body; stores them only when `store` is set. NO on a bad attribute.
    bool readAttributes(const std::uint8_t* bytes, std::size_t length, std::size_t cursor, bool store);

    std::int32_t m_type;
    std::uint16_t m_len = 0;
    SVXStunTransactionID m_transactionID{};
    std::array<SVXStunAttribute, kSVXStunMaxAttributes> m_attributes{};
    int m_numAttribute = 0;
};

// The message-integrity attribute of connectivity checks: HMAC-SHA1 (20 bytes) keyed by a secret
// both ends share, over the message up to the attribute with the header's length counting it.
inline constexpr std::size_t kSVXStunMessageIntegrityLength = 20;
// Appends the attribute to the message of `*length` bytes in `buffer` (with the lead byte when
// `internal`); NO, with nothing changed, when it does not fit or the key is empty.
bool SVXStunAppendMessageIntegrity(std::uint8_t* buffer, std::size_t capacity, std::int32_t* length,
                                   std::span<const std::uint8_t> key, bool internal = true);
// Whether the message carries the attribute, inside its declared body, and it matches `key`.
bool SVXStunHasValidMessageIntegrity(const std::uint8_t* bytes, std::int32_t length,
                                     std::span<const std::uint8_t> key, bool internal = true);

}  // namespace svx
