/*
 * Turns STUN-style messages into bytes and back: a header, then type-length-value attributes
 * padded to four bytes. formOfType decides how a value is laid out, and writing, checking and
 * decoding all follow it. The request and response builders set the transaction ID, append records
 * to m_attributes and finish in write. They do not clear records already in the list, so those go
 * out too. read validates a whole packet before it stores any attribute. The two integrity
 * functions work on finished bytes instead: one extends what write produced, the other checks
 * bytes as they arrived.
 */
#include "daemon/links/stun_message.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "daemon/links/sock_addr_functions.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/sock_addr_wrapper.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "StunMsg";

// How an attribute's value is laid out on the wire. None marks a type without a known layout: read
// keeps just its type and length, and write leaves it out.
enum class Form { None, UInt16, UInt32, UInt64, Binary, ErrorCode, UnknownList, XorAddress };

// A new attribute type needs a case here, or write skips it and read stores it without a value.
// Whoever adds a record must fill the field this form reads, because write goes by the type alone
// and ignores the record's valueType and len.
Form formOfType(std::uint16_t type) {
    switch (type) {
        case kSVXStunAttributeUserName:
        case kSVXStunAttributeMessageIntegrity:
        case kSVXStunAttributeTvlRelaySessionToken:
        case kSVXStunAttributeTvlRelaySessionID:
        case kSVXStunAttributeTvlData:
        case kSVXStunAttributeTvlRequestHMAC:
        case kSVXStunAttributeTimeStamp:
            return Form::Binary;
        case kSVXStunAttributeErrorCode:
            return Form::ErrorCode;
        case kSVXStunAttributeUnknownAttributes:
            return Form::UnknownList;
        case kSVXStunAttributeChannelNumber:
        case kSVXStunAttributeLifetime:
        case kSVXStunAttributeRequestedTransport:
        case kSVXStunAttributeNominateCount:
            return Form::UInt32;
        case kSVXStunAttributeXorPeerAddress:
        case kSVXStunAttributeXorRelayedAddress:
        case kSVXStunAttributeXorMappedAddress:
            return Form::XorAddress;
        case kSVXStunAttributeReservationToken:
        case kSVXStunAttributeTvlRequestNonce:
            return Form::UInt64;
        case kSVXStunAttributeTvlInternalRelaySessionID:
            return Form::UInt16;
        default:
            return Form::None;
    }
}

// Rounds up to a multiple of four: 5 gives 8, while 0 and 8 stay as they are. The length field on
// the wire holds the unpadded size, so writer and readers must both apply this to find the next
// attribute.
std::size_t padded(std::size_t length) {
    return (length + 3) & ~std::size_t{3};
}

// Most significant byte first, whatever the host's own order: 0x0102 goes out as 01 02. Setting
// single bytes also means `at` needs no alignment.
void put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

void put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint16_t get16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

std::uint32_t get32(const std::uint8_t* at) {
    // The shifted bytes are widened to unsigned first; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

// The 16 bytes an IPv6 address is masked with: the cookie, then the transaction ID.
std::array<std::uint8_t, 16> ipv6Mask(const SVXStunTransactionID& transactionID) {
    std::array<std::uint8_t, 16> mask{};
    put32(mask.data(), kSVXStunMagicCookie);
    // Four cookie bytes are already in place, so the transaction ID must be exactly 12 bytes long
    // to fill the mask without running past it.
    std::copy(transactionID.begin(), transactionID.end(), mask.begin() + 4);
    return mask;
}

// True for ::ffff:a.b.c.d, an IPv4 address held in IPv6 form: ten zero bytes, then FF FF, with the
// IPv4 address in the last four bytes. It reads 12 bytes from the start of the address, not of the
// socket address.
bool isIPv4Mapped(const std::uint8_t* address16) {
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(address16, prefix, sizeof prefix) == 0;
}

// The value bytes of one record (without its 4-byte header and pad); 0 when the record cannot be
// written, with `ok` cleared.
std::size_t valueLength(const SVXStunAttribute& attribute, Form form, bool& ok) {
    // The result sizes the room that write reserves, so it has to agree with what writeValue puts
    // down for the same record.
    ok = true;
    switch (form) {
        case Form::UInt16:
            return 2;
        case Form::UInt32:
            return 4;
        case Form::UInt64:
            return 8;
        case Form::Binary:
            // The stored length is signed. A negative one has to be refused before the cast, which
            // would turn it into a huge size.
            ok = attribute.binaryData.len >= 0 && attribute.binaryData.len <= kSVXStunMaxBinaryLength;
            return ok ? static_cast<std::size_t>(attribute.binaryData.len) : 0;
        case Form::ErrorCode:
            ok = attribute.errorCode.len >= 0 && attribute.errorCode.len <= kSVXStunMaxReasonLength;
            return ok ? 4 + static_cast<std::size_t>(attribute.errorCode.len) : 0;
        case Form::UnknownList:
            ok = attribute.unknownAttribute.count >= 0 &&
                 attribute.unknownAttribute.count <= kSVXStunMaxUnknownAttributes;
            return ok ? 2 * static_cast<std::size_t>(attribute.unknownAttribute.count) : 0;
        case Form::XorAddress:
            // An address takes 4 bytes of family and port plus the address itself: 4 + 16 = 20 for
            // IPv6, 4 + 4 = 8 for IPv4. A mapped address counts as IPv4 and takes 8, although its
            // stored family is IPv6.
            if (attribute.ss.family() == platform::kSVXAddressFamilyIPv6 &&
                !isIPv4Mapped(attribute.ss.bytes + 8))
                return 20;
            return 8;
        case Form::None:
            break;
    }
    return 0;
}

// Writes the value without its header or pad and does no bounds checks. The caller must first have
// had valueLength accept the record and have made sure that many bytes are free at `at`.
void writeValue(const SVXStunAttribute& attribute, Form form, const SVXStunTransactionID& transactionID,
                std::uint8_t* at) {
    switch (form) {
        case Form::UInt16:
            put16(at, attribute.u16);
            break;
        case Form::UInt32:
            put32(at, attribute.u32);
            break;
        case Form::UInt64:
            // Least significant byte first in both directions.
            for (int i = 0; i < 8; ++i)
                at[i] = static_cast<std::uint8_t>(attribute.u64 >> (8 * i));
            break;
        case Form::Binary:
            std::memcpy(at, attribute.binaryData.data, static_cast<std::size_t>(attribute.binaryData.len));
            break;
        case Form::ErrorCode:
            at[0] = 0;
            at[1] = 0;
            // STUN splits an error code into its hundreds and the rest: 438 travels as class 4 and
            // number 38. The two bytes before them are zero, and the reason text follows without a
            // terminator.
            at[2] = static_cast<std::uint8_t>(attribute.errorCode.errorClass);
            at[3] = static_cast<std::uint8_t>(attribute.errorCode.errorNumber);
            std::memcpy(at + 4, attribute.errorCode.errorReason,
                        static_cast<std::size_t>(attribute.errorCode.len));
            break;
        case Form::UnknownList:
            for (int i = 0; i < attribute.unknownAttribute.count; ++i)
                put16(at + 2 * i, attribute.unknownAttribute.unknowAttributes[i]);
            break;
        case Form::XorAddress: {
            // The stored bytes are a socket address: size, family, then the port in network order
            // at 2. An IPv4 address starts at 4, an IPv6 address at 8.
            const std::uint8_t* ss = attribute.ss.bytes;
            at[0] = 0;
            // The port is masked with the upper half of the STUN cookie, 0x2112. Port 0x1234 goes
            // out as 33 26, and applying the same XOR again in readValue restores it.
            at[2] = static_cast<std::uint8_t>(ss[2] ^ 0x21);
            at[3] = static_cast<std::uint8_t>(ss[3] ^ 0x12);
            std::uint8_t cookie[4];
            put32(cookie, kSVXStunMagicCookie);
            // This must stay the same test as in valueLength. If the two differed, 20 bytes could
            // be written where 8 were reserved.
            if (attribute.ss.family() == platform::kSVXAddressFamilyIPv6 && !isIPv4Mapped(ss + 8)) {
                at[1] = 2;
                const auto mask = ipv6Mask(transactionID);
                for (int i = 0; i < 16; ++i)
                    at[4 + i] = static_cast<std::uint8_t>(ss[8 + i] ^ mask[i]);
            } else {
                at[1] = 1;
                // In a mapped address the IPv4 part comes after the 12 prefix bytes, at 8 + 12 =
                // 20. It is masked with the cookie alone, so the transaction ID plays no part for
                // IPv4.
                const std::uint8_t* address =
                    attribute.ss.family() == platform::kSVXAddressFamilyIPv6 ? ss + 20 : ss + 4;
                for (int i = 0; i < 4; ++i)
                    at[4 + i] = static_cast<std::uint8_t>(address[i] ^ cookie[i]);
            }
            break;
        }
        case Form::None:
            break;
    }
}

// Decodes one value whose length is already checked against its form.
void readValue(SVXStunAttribute& record, Form form, const std::uint8_t* value, std::size_t length,
               const SVXStunTransactionID& transactionID) {
    // valueType is set along with the value, so a user of the record can tell which field was
    // filled. The bytes read here rely on valueLengthFits having passed for the same form and
    // length.
    switch (form) {
        case Form::UInt16:
            record.valueType = kSVXStunAttributeValueTypeUInt16;
            record.u16 = get16(value);
            break;
        case Form::UInt32:
            record.valueType = kSVXStunAttributeValueTypeUInt32;
            record.u32 = get32(value);
            break;
        case Form::UInt64:
            record.valueType = kSVXStunAttributeValueTypeUInt64;
            record.u64 = 0;
            for (int i = 0; i < 8; ++i)
                record.u64 |= std::uint64_t{value[i]} << (8 * i);
            break;
        case Form::Binary:
            record.valueType = kSVXStunAttributeValueTypeBinary;
            record.binaryData.len = static_cast<std::int32_t>(length);
            std::memcpy(record.binaryData.data, value, length);
            break;
        case Form::ErrorCode:
            record.valueType = kSVXStunAttributeValueTypeErrorCode;
            record.errorCode.errorClass = value[2];
            record.errorCode.errorNumber = value[3];
            // The four leading bytes are not part of the reason text. The subtraction cannot wrap,
            // because shorter values have been refused by then.
            record.errorCode.len = static_cast<std::int32_t>(length - 4);
            std::memcpy(record.errorCode.errorReason, value + 4, length - 4);
            break;
        case Form::UnknownList:
            record.valueType = kSVXStunAttributeValueTypeUnknownAttribute;
            record.unknownAttribute.count = static_cast<std::int32_t>(length / 2);
            for (std::size_t i = 0; i < length / 2; ++i)
                record.unknownAttribute.unknowAttributes[i] = get16(value + 2 * i);
            break;
        case Form::XorAddress: {
            record.valueType = kSVXStunAttributeValueTypeAddress;
            std::uint8_t* ss = record.ss.bytes;
            // Clears the bytes that are not set below, such as the four between port and address
            // in the IPv6 layout, so they hold nothing from an earlier use of the record.
            std::memset(ss, 0, sizeof record.ss.bytes);
            ss[2] = static_cast<std::uint8_t>(value[2] ^ 0x21);
            ss[3] = static_cast<std::uint8_t>(value[3] ^ 0x12);
            if (value[1] == 2) {
                // 28 is the size of an IPv6 socket address, and 16 below that of an IPv4 one. The
                // address sits at offset 8 here and at 4 there, matching what writeValue reads.
                ss[0] = 28;
                ss[1] = platform::kSVXAddressFamilyIPv6;
                const auto mask = ipv6Mask(transactionID);
                for (int i = 0; i < 16; ++i)
                    ss[8 + i] = static_cast<std::uint8_t>(value[4 + i] ^ mask[i]);
            } else {
                ss[0] = 16;
                ss[1] = platform::kSVXAddressFamilyIPv4;
                std::uint8_t cookie[4];
                put32(cookie, kSVXStunMagicCookie);
                for (int i = 0; i < 4; ++i)
                    ss[4 + i] = static_cast<std::uint8_t>(value[4 + i] ^ cookie[i]);
            }
            break;
        }
        case Form::None:
            break;
    }
}

// Whether a value of this length fits its form and the record's field. Fixed forms take exactly
// their size; an address its family's size.
bool valueLengthFits(Form form, const std::uint8_t* value, std::size_t length) {
    // Besides the wire format this guards the record's fixed arrays: readValue copies as many
    // bytes as the packet says, so whatever passes here must fit them.
    switch (form) {
        case Form::UInt16:
            return length == 2;
        case Form::UInt32:
            return length == 4;
        case Form::UInt64:
            return length == 8;
        case Form::Binary:
            return length <= kSVXStunMaxBinaryLength;
        case Form::ErrorCode:
            // The first test has to come first. With a length below 4, the unsigned subtraction
            // would wrap to a huge number.
            return length >= 4 && length - 4 <= kSVXStunMaxReasonLength;
        case Form::UnknownList:
            return length % 2 == 0 && length / 2 <= kSVXStunMaxUnknownAttributes;
        case Form::XorAddress:
            // The family byte is read only once two bytes are known to be there; an empty value at
            // the end of the packet has none. Family 2 then needs 20 bytes, and any other family
            // 8.
            return length >= 2 && length == (value[1] == 2 ? 20u : 8u);
        case Form::None:
            // A type without a known layout may have any length, so a packet that carries one is
            // still accepted.
            return true;
    }
    return false;
}

// Needs both keys: the address as exactly 4 data bytes in network order, the port as an integral
// value. `out` is untouched when it returns false.
bool dictionaryIPv4(const platform::Value::Dict& dictionary, const char* addressKey, const char* portKey,
                    platform::SVXSockAddrStorage& out) {
    const auto address = dictionary.find(addressKey);
    const auto port = dictionary.find(portKey);
    if (address == dictionary.end() || port == dictionary.end())
        return false;
    const platform::Value::Data* bytes = address->second.asData();
    const auto portNumber = port->second.asIntegral();
    if (!bytes || bytes->size() != 4 || !portNumber)
        return false;
    SVXSockAddrInMake(get32(bytes->data()), static_cast<std::uint16_t>(*portNumber), &out, nullptr);
    return true;
}

// Null when the key is missing, the value is not data or it is shorter than `minimum`, so one test
// by the caller covers all three. The pointer refers into the dictionary and is good only as long
// as that entry lives.
const platform::Value::Data* dictionaryData(const platform::Value::Dict& dictionary, const char* key,
                                            std::size_t minimum) {
    const auto found = dictionary.find(key);
    if (found == dictionary.end())
        return nullptr;
    const platform::Value::Data* bytes = found->second.asData();
    return bytes && bytes->size() >= minimum ? bytes : nullptr;
}

// Accepts null so that a dictionaryData result can be passed straight in. The size must match
// exactly, and `out` keeps its old value on failure.
bool takeTransactionID(const platform::Value::Data* bytes, SVXStunTransactionID& out) {
    if (!bytes || bytes->size() != kSVXStunTransactionIDLength)
        return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

// Fills in just the descriptive fields; the caller still has to set the value that belongs to
// valueType.
SVXStunAttribute recordOf(std::uint16_t type, std::uint16_t length, std::uint16_t valueType) {
    SVXStunAttribute record;
    record.type = type;
    record.len = length;
    record.valueType = valueType;
    return record;
}

}  // namespace

SVXStunMessage::SVXStunMessage(std::uint16_t type) : m_type(type) {}

// Stores a copy, so the caller's record may be a local. Duplicates of a type are not checked for:
// they go out in the order added, and getAttribute finds the first.
bool SVXStunMessage::addAttribute(const SVXStunAttribute* attribute) {
    if (!attribute)
        return false;
    if (m_numAttribute >= kSVXStunMaxAttributes) {
        SVX_LOG_DEFAULT(kLogCategory, "addAttribute: no room for attribute %04X", attribute->type);
        return false;
    }
    m_attributes[m_numAttribute++] = *attribute;
    return true;
}

bool SVXStunMessage::hasAttribute(std::uint16_t type) const {
    return std::any_of(m_attributes.begin(), m_attributes.begin() + m_numAttribute,
                       [type](const SVXStunAttribute& record) { return record.type == type; });
}

// The first record of the type wins. A null `attribute` makes this a mere presence check, and on
// false the caller's record is unchanged.
bool SVXStunMessage::getAttribute(std::uint16_t type, SVXStunAttribute* attribute) const {
    for (int i = 0; i < m_numAttribute; ++i) {
        if (m_attributes[i].type == type) {
            if (attribute)
                *attribute = m_attributes[i];
            return true;
        }
    }
    return false;
}

// Compares the transaction IDs and nothing else. Whether `other` is a response, and of which type,
// is for the caller to check.
bool SVXStunMessage::isMatchingResponse(const SVXStunMessage* other) const {
    return other && other->m_transactionID == m_transactionID;
}

// The type must be one that formOfType maps to UInt16; for another form, write would take its
// bytes from a different field than u16. The same goes for the other typed helpers below and their
// forms.
bool SVXStunMessage::addUInt16Attribute(std::uint16_t type, std::uint16_t value) {
    SVXStunAttribute record = recordOf(type, 2, kSVXStunAttributeValueTypeUInt16);
    record.u16 = value;
    return addAttribute(&record);
}

bool SVXStunMessage::addUInt32Attribute(std::uint16_t type, std::uint32_t value) {
    SVXStunAttribute record = recordOf(type, 4, kSVXStunAttributeValueTypeUInt32);
    record.u32 = value;
    return addAttribute(&record);
}

bool SVXStunMessage::addUInt64Attribute(std::uint16_t type, std::uint64_t value) {
    SVXStunAttribute record = recordOf(type, 8, kSVXStunAttributeValueTypeUInt64);
    record.u64 = value;
    return addAttribute(&record);
}

bool SVXStunMessage::addBinaryDataAttribute(std::uint16_t type, const std::uint8_t* bytes,
                                            std::size_t length) {
    if (length > static_cast<std::size_t>(kSVXStunMaxBinaryLength)) {
        SVX_LOG_DEFAULT(kLogCategory, "addBinaryDataAttribute: %04X value of %zu bytes is too long", type,
                        length);
        return false;
    }
    SVXStunAttribute record =
        recordOf(type, static_cast<std::uint16_t>(length), kSVXStunAttributeValueTypeBinary);
    record.binaryData.len = static_cast<std::int32_t>(length);
    // With a length of zero the copy is skipped, so `bytes` may then be null and the attribute
    // goes out as a bare header.
    if (length)
        std::memcpy(record.binaryData.data, bytes, length);
    return addAttribute(&record);
}

bool SVXStunMessage::addBinaryDataAttribute(std::uint16_t type, const platform::Value::Data* value) {
    // A missing value counts as success with nothing added, so an optional entry does not make the
    // caller fail. False is left for a value that is too long or a full list.
    if (!value)
        return true;
    return addBinaryDataAttribute(type, value->data(), value->size());
}

bool SVXStunMessage::addAddressAttribute(std::uint16_t type, const platform::SVXSockAddrStorage& address) {
    SVXStunAttribute record = recordOf(type, 0, kSVXStunAttributeValueTypeAddress);
    record.ss = address;
    bool ok = false;
    // The size depends on the stored family, 8 or 20, so it is worked out after the address has
    // been copied in.
    record.len = static_cast<std::uint16_t>(valueLength(record, Form::XorAddress, ok));
    return addAttribute(&record);
}

// Lays out the optional lead byte, the header and then the attributes in list order. The outputs
// m_len and *outputLength are set only at the end; on a false return both keep their old values,
// while the buffer may be partly filled.
bool SVXStunMessage::write(std::uint8_t* buffer, std::size_t capacity, std::int32_t* outputLength,
                           bool internal) {
    if (!buffer || !outputLength) {
        SVX_LOG_DEFAULT(kLogCategory, "write: invalid outBuf %p %p", static_cast<void*>(buffer),
                        static_cast<void*>(outputLength));
        return false;
    }
    const std::size_t lead = internal ? 1 : 0;
    std::size_t at = lead + kSVXStunHeaderLength;
    if (capacity < at) {
        SVX_LOG_DEFAULT(kLogCategory, "write: buffer too small (%zu < %zu)", capacity, at);
        return false;
    }
    if (internal)
        buffer[0] = kSVXStunInternalLeadByte;
    put16(buffer + lead, static_cast<std::uint16_t>(m_type));
    put32(buffer + lead + 4, kSVXStunMagicCookie);
    std::copy(m_transactionID.begin(), m_transactionID.end(), buffer + lead + 8);
    for (int i = 0; i < m_numAttribute; ++i) {
        const SVXStunAttribute& record = m_attributes[i];
        const Form form = formOfType(record.type);
        // Records that read kept without a value end up here when a message is written again, and
        // are dropped. XorMappedAddress is dropped as well, although it can be decoded and has a
        // form.
        if (form == Form::None || record.type == kSVXStunAttributeXorMappedAddress) {
            SVX_LOG_DEFAULT(kLogCategory, "write: unknown attribute %04X", record.type);
            continue;
        }
        bool ok = false;
        const std::size_t length = valueLength(record, form, ok);
        if (!ok) {
            SVX_LOG_DEFAULT(kLogCategory, "write: attribute %04X does not fit its form", record.type);
            return false;
        }
        const std::size_t total = 4 + padded(length);
        // `at` stays within `capacity` throughout, so the subtraction cannot wrap. The pad is part
        // of the check because it is written too.
        if (capacity - at < total) {
            SVX_LOG_DEFAULT(kLogCategory, "write: buffer too small (%zu < %zu)", capacity, at + total);
            return false;
        }
        put16(buffer + at, record.type);
        put16(buffer + at + 2, static_cast<std::uint16_t>(length));
        writeValue(record, form, m_transactionID, buffer + at + 4);
        std::fill(buffer + at + 4 + length, buffer + at + total, std::uint8_t{0});
        at += total;
    }
    // The header's length field can be filled only now that the skipped records are known. It
    // counts neither the header nor the lead byte: an internal message with one UInt32 attribute
    // takes 1 + 20 + 8 = 29 bytes, and the field says 8.
    m_len = static_cast<std::uint16_t>(at - lead - kSVXStunHeaderLength);
    put16(buffer + lead + 2, m_len);
    *outputLength = static_cast<std::int32_t>(at);
    return true;
}

bool SVXStunMessage::read(const std::uint8_t* bytes, std::int32_t inputLength, bool internal) {
    const std::size_t lead = internal ? 1 : 0;
    if (!bytes || inputLength < 0 || static_cast<std::size_t>(inputLength) < lead + kSVXStunHeaderLength) {
        SVX_LOG_DEFAULT(kLogCategory, "read: short packet (%d < %d)", inputLength - static_cast<int>(lead),
                        static_cast<int>(kSVXStunHeaderLength));
        return false;
    }
    const std::uint8_t* message = bytes + lead;
    // From here on offsets count from the header, so the rest works alike with and without the
    // lead byte.
    const std::size_t length = static_cast<std::size_t>(inputLength) - lead;
    // Type and length are taken before the later checks, so after a false return they may already
    // be those of the refused packet.
    m_type = get16(message);
    m_len = get16(message + 2);
    // Only a body shorter than the header claims is refused; a longer input goes on.
    if (length < kSVXStunHeaderLength + m_len) {
        SVX_LOG_DEFAULT(kLogCategory, "read: short packet (%d < %d)", static_cast<int>(length),
                        static_cast<int>(kSVXStunHeaderLength + m_len));
        return false;
    }
    const std::uint32_t cookie = get32(message + 4);
    if (cookie != kSVXStunMagicCookie) {
        SVX_LOG_DEFAULT(kLogCategory, "read - invalid magic cookie %08X", cookie);
        return false;
    }
    // The new ID must be in the member before the storing pass, since IPv6 addresses are unmasked
    // with it. The swap leaves the old ID in the local variable for the failure path.
    SVXStunTransactionID transactionID;
    std::copy(message + 8, message + kSVXStunHeaderLength, transactionID.begin());
    // Check every attribute before any record changes, so a refused message leaves the list as it was.
    std::swap(transactionID, m_transactionID);
    if (!readAttributes(message, length, kSVXStunHeaderLength, false)) {
        // Puts the previous ID back, so that it still belongs to the attributes that were kept.
        std::swap(transactionID, m_transactionID);
        return false;
    }
    // The result needs no test: the first pass accepted the same bytes, and this one makes the
    // same checks.
    readAttributes(message, length, kSVXStunHeaderLength, true);
    return true;
}

// Walks the attributes from `cursor`, an offset from the start of the header. With `store` false
// it only checks; with true it also fills m_attributes from the front and sets the count. Once
// kSVXStunMaxAttributes have been taken, the walk ends with success and the rest is not looked at.
bool SVXStunMessage::readAttributes(const std::uint8_t* bytes, std::size_t length, std::size_t cursor,
                                    bool store) {
    int count = 0;
    // Bytes past the header's body length but inside the input are read as attributes too.
    while (cursor < length && count < kSVXStunMaxAttributes) {
        if (length - cursor < 4) {
            SVX_LOG_DEFAULT(kLogCategory, "read: attribute header runs past the packet at %zu", cursor);
            return false;
        }
        const std::uint16_t type = get16(bytes + cursor);
        const std::uint16_t valueLen = get16(bytes + cursor + 2);
        const std::uint8_t* value = bytes + cursor + 4;
        // The four header bytes were checked above, so the subtraction cannot wrap. The pad is not
        // asked for, so a last attribute may end the packet without it.
        if (length - cursor - 4 < valueLen) {
            SVX_LOG_DEFAULT(kLogCategory, "read: attribute %04X of %u bytes runs past the packet", type,
                            valueLen);
            return false;
        }
        const Form form = formOfType(type);
        if (!valueLengthFits(form, value, valueLen)) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "read: attribute %04X has a value of %u bytes that its form cannot hold", type,
                            valueLen);
            return false;
        }
        if (store) {
            SVXStunAttribute& record = m_attributes[count];
            // The slot may still hold a record of an earlier message; starting from an empty one
            // keeps its values from showing through.
            record = SVXStunAttribute{};
            record.type = type;
            record.len = valueLen;
            // The type and length set above remain, so hasAttribute finds the record, but it has
            // no decoded value.
            if (form == Form::None)
                SVX_LOG_DEFAULT(kLogCategory, "read: unknown attribute %04X", type);
            else
                readValue(record, form, value, valueLen, m_transactionID);
        }
        ++count;
        // After an unpadded last value this may land past the end, which simply ends the loop: a
        // 5-byte value moves the cursor by 4 + 8 = 12.
        cursor += 4 + padded(valueLen);
    }
    if (store)
        m_numAttribute = count;
    return true;
}

// Builds the request from a dictionary that must hold the transaction ID, connection ID, token and
// peer relay address. `lifeTime` goes out in the lifetime attribute, and the message type is the
// one given to the constructor.
bool SVXStunMessage::allocationRequestWithDictionaryToBuffer(const platform::Value::Dict* dictionary,
                                                             std::uint8_t* outputBuffer, std::size_t capacity,
                                                             std::int32_t* outputLength,
                                                             std::int32_t lifeTime) {
    platform::SVXSockAddrStorage relay;
    const platform::Value::Data* connectionID = nullptr;
    const platform::Value::Data* token = nullptr;
    // The order matters: the pointers are tested before the dictionary is used. The minimum sizes
    // 8 and 20 are what the loop and the token copy below rely on. The transaction ID is stored on
    // the way, so it may have changed even when a later entry is refused.
    if (!outputBuffer || !outputLength || !dictionary ||
        !takeTransactionID(dictionaryData(*dictionary, kLvqRelayParameterTransactionID, 0),
                           m_transactionID) ||
        !(connectionID = dictionaryData(*dictionary, kLvqRelayParameterConnectionID, 8)) ||
        !(token = dictionaryData(*dictionary, kLvqRelayParameterToken, 20)) ||
        !dictionaryIPv4(*dictionary, kLvqRelayParameterPeerRelayIP, kLvqRelayParameterPeerRelayPort, relay)) {
        SVX_LOG_DEFAULT(kLogCategory, "allocationRequestToPacketBuffer - invalid parameter.");
        return false;
    }
    addUInt32Attribute(kSVXStunAttributeRequestedTransport, 0x11000000);
    // The connection ID's bytes go out in their given order: the value is written least significant
    // byte first.
    std::uint64_t reservation = 0;
    for (int i = 0; i < 8; ++i)
        reservation |= std::uint64_t{(*connectionID)[i]} << (8 * i);
    addUInt64Attribute(kSVXStunAttributeReservationToken, reservation);
    addAddressAttribute(kSVXStunAttributeXorRelayedAddress, relay);
    addUInt32Attribute(kSVXStunAttributeLifetime, static_cast<std::uint32_t>(lifeTime));
    // The first 20 bytes of the token are sent unchanged as the value; no HMAC is computed here.
    addBinaryDataAttribute(kSVXStunAttributeMessageIntegrity, token->data(), 20);
    return write(outputBuffer, capacity, outputLength, true);
}

bool SVXStunMessage::channelBindRequestWithDictionaryToBuffer(const platform::Value::Dict* dictionary,
                                                              std::uint8_t* outputBuffer,
                                                              std::size_t capacity,
                                                              std::int32_t* outputLength,
                                                              std::uint16_t channelNumber) {
    platform::SVXSockAddrStorage peer;
    const platform::Value::Data* token = nullptr;
    if (!outputBuffer || !outputLength || !dictionary ||
        !takeTransactionID(dictionaryData(*dictionary, kLvqRelayParameterTransactionID, 0),
                           m_transactionID) ||
        !(token = dictionaryData(*dictionary, kLvqRelayParameterToken, 20)) ||
        !dictionaryIPv4(*dictionary, kLvqRelayParameterPeerRelayNatIP, kLvqRelayParameterPeerRelayNatPort,
                        peer)) {
        SVX_LOG_DEFAULT(kLogCategory, "channelBindRequestToBufferWithDictionary - invalid parameter.");
        return false;
    }
    char text[128];
    // dictionaryIPv4 has built `peer` as an IPv4 address, so the port can be read back at offset 2
    // and the address at 4, both in network order.
    SVX_LOG_DEFAULT(kLogCategory, "channelBindRequestWithDictionaryToBuffer - Peer NAT address %@:%u.",
                    platform::Value(std::string(SVXIPv4AddressToString(text, get32(peer.bytes + 4)))),
                    static_cast<unsigned>(get16(peer.bytes + 2)));
    // The channel number fills the upper half, so it goes out first and two zero bytes follow:
    // 0x4001 becomes 40 01 00 00.
    addUInt32Attribute(kSVXStunAttributeChannelNumber, std::uint32_t{channelNumber} << 16);
    addAddressAttribute(kSVXStunAttributeXorPeerAddress, peer);
    addBinaryDataAttribute(kSVXStunAttributeMessageIntegrity, token->data(), 20);
    return write(outputBuffer, capacity, outputLength, true);
}

bool SVXStunMessage::refreshRequestToBuffer(std::uint8_t* buffer, std::size_t capacity,
                                            std::int32_t* outputLength, std::int32_t lifeTime) {
    if (!buffer || !outputLength) {
        SVX_LOG_DEFAULT(kLogCategory, "refreshRequestToBuffer - invalid parameter.");
        return false;
    }
    // Each call draws a new ID. A reply is matched against m_transactionID, so the message has to
    // be kept until the reply is in.
    m_transactionID = randomTransactionID();
    addUInt32Attribute(kSVXStunAttributeLifetime, static_cast<std::uint32_t>(lifeTime));
    return write(buffer, capacity, outputLength, true);
}

bool SVXStunMessage::bindingRequestToBuffer(std::uint8_t* buffer, std::size_t capacity,
                                            std::int32_t* outputLength, const std::uint8_t* transactionID,
                                            std::int32_t nominateCount, const std::uint8_t* userName,
                                            std::int32_t usernameLen, std::uint16_t sendTime) {
    // Nominate count and user name go out together or not at all. Without a name, or with a count
    // of zero or less, the request is a plain one and the name's length is not checked.
    const bool nominates = nominateCount > 0 && userName && usernameLen > 0;
    if (!buffer || !outputLength || (nominates && usernameLen > kSVXStunMaxBinaryLength)) {
        SVX_LOG_DEFAULT(kLogCategory, "refreshRequestToBuffer - invalid parameter.");
        return false;
    }
    // A caller's ID must point to kSVXStunTransactionIDLength bytes, which are copied. Passing
    // null asks for a random one.
    if (transactionID)
        std::copy(transactionID, transactionID + kSVXStunTransactionIDLength, m_transactionID.begin());
    else
        m_transactionID = randomTransactionID();
    if (nominates) {
        addUInt32Attribute(kSVXStunAttributeNominateCount, static_cast<std::uint32_t>(nominateCount));
        addBinaryDataAttribute(kSVXStunAttributeUserName, userName, static_cast<std::size_t>(usernameLen));
    }
    // Zero means no time stamp. Otherwise the time takes the first two bytes and the last two stay
    // zero; bindingResponseToBuffer uses that second half for the delay.
    if (sendTime != 0) {
        std::uint8_t stamp[4] = {};
        put16(stamp, sendTime);
        addBinaryDataAttribute(kSVXStunAttributeTimeStamp, stamp, sizeof stamp);
    }
    return write(buffer, capacity, outputLength, true);
}

bool SVXStunMessage::bindingResponseToBuffer(std::uint8_t* buffer, std::size_t capacity,
                                             std::int32_t* outputLength,
                                             const SVXStunTransactionID& transactionID,
                                             std::int32_t nominateCount, std::uint16_t echoTime,
                                             std::uint16_t delay) {
    if (!buffer || !outputLength) {
        SVX_LOG_DEFAULT(kLogCategory, "refreshRequestToBuffer - invalid parameter.");
        return false;
    }
    // Taking over the request's ID is what lets the other side pair the two with
    // isMatchingResponse.
    m_transactionID = transactionID;
    if (nominateCount > 0)
        addUInt32Attribute(kSVXStunAttributeNominateCount, static_cast<std::uint32_t>(nominateCount));
    // The stamp has the layout of the request's, with the delay in the second half: echo time
    // 0x1234 and delay 5 give 12 34 00 05. An echo time of zero leaves the attribute out, and the
    // delay with it.
    if (echoTime != 0) {
        std::uint8_t stamp[4];
        put16(stamp, echoTime);
        put16(stamp + 2, delay);
        addBinaryDataAttribute(kSVXStunAttributeTimeStamp, stamp, sizeof stamp);
    }
    return write(buffer, capacity, outputLength, true);
}

// Builds a message without the lead byte from whichever known keys the dictionary holds.
// Attributes go out in the dictionary's iteration order, so a receiver should not count on a fixed
// one.
bool SVXStunMessage::quarnetStunMessageToBuffer(std::uint8_t* buffer, std::size_t capacity,
                                                std::int32_t* outputLength,
                                                const platform::Value::Dict* stunMessageDictionary) {
    if (!buffer || !outputLength || !stunMessageDictionary) {
        SVX_LOG_DEFAULT(kLogCategory, "quarnetStunMessageToBuffer - invalid parameter.");
        return false;
    }
    // A missing ID, or one of the wrong size, is replaced by a random one and is not an error.
    if (!takeTransactionID(dictionaryData(*stunMessageDictionary, SVXStunMessageTransactionIDKey, 0),
                           m_transactionID))
        m_transactionID = randomTransactionID();
    static constexpr std::pair<const char*, std::uint16_t> binaryKeys[] = {
        {SVXStunAttributeTvlRelaySessionTokenKey, kSVXStunAttributeTvlRelaySessionToken},
        {SVXStunAttributeTvlRelaySessionIDKey, kSVXStunAttributeTvlRelaySessionID},
        {SVXStunAttributeTvlDataKey, kSVXStunAttributeTvlData},
        {SVXStunAttributeTvlRequestHMACKey, kSVXStunAttributeTvlRequestHMAC},
    };
    for (const auto& [key, value] : *stunMessageDictionary) {
        // Stays true for keys that match nothing below, the transaction ID's own key among them,
        // so those are passed over without failing.
        bool added = true;
        if (key == SVXStunAttributeTvlInternalRelaySessionIDKey) {
            // Keeps the low 16 bits and their pattern: -1 goes out as FF FF. A value that is not
            // integral is skipped, not refused.
            if (const auto number = value.asIntegral())
                added = addUInt16Attribute(kSVXStunAttributeTvlInternalRelaySessionID,
                                           static_cast<std::uint16_t>(static_cast<std::int16_t>(*number)));
        } else if (key == SVXStunAttributeTvlRequestNonceKey) {
            // Keeps the low 32 bits and extends their sign to 64: -1 fills all eight bytes with
            // FF, and 0x80000000 becomes 0xFFFFFFFF80000000.
            if (const auto number = value.asIntegral())
                added = addUInt64Attribute(
                    kSVXStunAttributeTvlRequestNonce,
                    static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(*number)}));
        } else {
            for (const auto& [binaryKey, type] : binaryKeys)
                if (key == binaryKey)
                    added = addBinaryDataAttribute(type, value.asData());
        }
        // Reached when the attribute list is full or a binary value is too long; a value that is
        // not data gives null and counts as added.
        if (!added) {
            SVX_LOG_DEFAULT(kLogCategory, "quarnetStunMessageToBuffer - invalid parameter.");
            return false;
        }
    }
    return write(buffer, capacity, outputLength, false);
}

// Builds 12 bytes from three random words, least significant byte first. The mask clears each
// word's top bit, so bytes 3, 7 and 11 are below 0x80 and 93 bits are random.
SVXStunTransactionID SVXStunMessage::randomTransactionID() {
    SVXStunTransactionID id{};
    for (int word = 0; word < 3; ++word) {
        const std::uint32_t value = platform::secureRandomUInt32() & 0x7FFFFFFF;
        for (int i = 0; i < 4; ++i)
            id[4 * word + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return id;
}

namespace {

constexpr std::size_t kIntegrityAttributeLength = 4 + kSVXStunMessageIntegrityLength;

// The HMAC of the `offset` bytes of `message` before the attribute, as the header reads with a body
// that ends with the attribute.
bool integrityOf(const std::uint8_t* message, std::size_t offset, std::span<const std::uint8_t> key,
                 std::uint8_t (&out)[kSVXStunMessageIntegrityLength]) {
    // `message` must start at the header, without the lead byte. An empty key gives no MAC, so
    // neither signing nor checking can succeed with one.
    if (key.empty() || offset < kSVXStunHeaderLength)
        return false;
    // Works on a copy because the length field has to change for the calculation, while the
    // checking side is given bytes it may not modify.
    std::vector<std::uint8_t> covered(message, message + offset);
    // The length counts the integrity attribute itself but nothing behind it. With a 20-byte
    // header and 8 bytes of attributes, `offset` is 28 and the field reads 28 - 20 + 24 = 32.
    put16(covered.data() + 2,
          static_cast<std::uint16_t>(offset - kSVXStunHeaderLength + kIntegrityAttributeLength));
    unsigned int length = 0;
    return HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), covered.data(), covered.size(), out,
                &length) != nullptr &&
           length == kSVXStunMessageIntegrityLength;
}

}  // namespace

// Call it after write, with the same `internal` flag and the length write returned. The MAC covers
// what is in the buffer at that moment, so other attributes have to be added before. On a false
// return, buffer and length are unchanged.
bool SVXStunAppendMessageIntegrity(std::uint8_t* buffer, std::size_t capacity, std::int32_t* length,
                                   std::span<const std::uint8_t> key, bool internal) {
    const std::size_t lead = internal ? 1 : 0;
    if (!buffer || !length || *length < 0)
        return false;
    const auto total = static_cast<std::size_t>(*length);
    // The first test keeps the later subtraction from wrapping. The last one keeps the new body
    // length within the header's 16-bit field.
    if (total < lead + kSVXStunHeaderLength || capacity < total + kIntegrityAttributeLength ||
        total - lead - kSVXStunHeaderLength + kIntegrityAttributeLength > 0xFFFF)
        return false;
    std::uint8_t* message = buffer + lead;
    const std::size_t offset = total - lead;
    std::uint8_t mac[kSVXStunMessageIntegrityLength];
    if (!integrityOf(message, offset, key, mac))
        return false;
    put16(message + offset, kSVXStunAttributeMessageIntegrity);
    put16(message + offset + 2, static_cast<std::uint16_t>(kSVXStunMessageIntegrityLength));
    std::copy(mac, mac + kSVXStunMessageIntegrityLength, message + offset + 4);
    // Now the real header gets the length that the MAC was computed with; without this the check
    // on the other side would not see the attribute. For the 29-byte internal message, the field
    // goes from 8 to 32 and *length to 53.
    put16(message + 2, static_cast<std::uint16_t>(offset + kIntegrityAttributeLength - kSVXStunHeaderLength));
    *length += static_cast<std::int32_t>(kIntegrityAttributeLength);
    return true;
}

// Works on the bytes as received, since the MAC depends on their exact order and padding. The
// result is false when no integrity attribute is found, and the first one found decides.
bool SVXStunHasValidMessageIntegrity(const std::uint8_t* bytes, std::int32_t length,
                                     std::span<const std::uint8_t> key, bool internal) {
    const std::size_t lead = internal ? 1 : 0;
    if (!bytes || length < 0 || static_cast<std::size_t>(length) < lead + kSVXStunHeaderLength || key.empty())
        return false;
    const std::uint8_t* message = bytes + lead;
    // The walk ends at the body length the header gives, or at the end of the input if that comes
    // first, so no read goes past either.
    const std::size_t end =
        std::min(static_cast<std::size_t>(length) - lead, kSVXStunHeaderLength + get16(message + 2));
    for (std::size_t at = kSVXStunHeaderLength; at < end && end - at >= 4;) {
        const std::uint16_t type = get16(message + at);
        const std::uint16_t valueLength = get16(message + at + 2);
        if (type == kSVXStunAttributeMessageIntegrity) {
            std::uint8_t expected[kSVXStunMessageIntegrityLength];
            // The size tests come first, so the 20 MAC bytes are known to be present before they
            // are read. CRYPTO_memcmp takes the same time wherever the bytes differ, so timing
            // does not show how much of a MAC was right.
            return valueLength == kSVXStunMessageIntegrityLength && end - at >= kIntegrityAttributeLength &&
                   integrityOf(message, at, key, expected) &&
                   CRYPTO_memcmp(expected, message + at + 4, kSVXStunMessageIntegrityLength) == 0;
        }
        // Moves on by at least 4, so even empty values cannot stall the loop. A length that leads
        // past `end` stops it, because `at < end` is tested before the subtraction.
        at += 4 + padded(valueLength);
    }
    return false;
}

}  // namespace svx
