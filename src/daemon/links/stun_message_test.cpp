/*
 * Pins the wire form byte for byte: messages are built through the add methods or the request
 * builders and compared with fixed hex text, and fixed hex is fed to the reader and checked
 * against the decoded records. The hex helpers turn spaced text into bytes and back, and a fixed
 * transaction ID keeps the expected headers constant. Table tests build a new message per case, so
 * no attributes carry over. Refusal tests also look at the captured log and check that lengths and
 * attribute lists keep what they held. The later tests cover the address helpers and the keyed
 * integrity attribute.
 */
#include "daemon/links/stun_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon/links/sock_addr_functions.h"
#include "platform/log.h"
#include "platform/sock_addr_wrapper.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Only spaces are dropped, so other separators must not appear in the text. Digits are taken in
// pairs and an odd last digit is ignored: "0f 0101" gives 0f 01 01.
Bytes hex(std::string text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const std::uint8_t* bytes, std::size_t length) {
    std::string out;
    // Two hex digits and the terminating null that snprintf writes.
    char pair[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        out += pair;
    }
    return out;
}

std::string squeeze(std::string text) {
    std::erase(text, ' ');
    return text;
}

// Distinct bytes show up any swap or shift in the header and in the IPv6 mask, which uses the ID
// as well.
const SVXStunTransactionID kID = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The cookie and kID as they follow the type and length fields. The lead byte is not part of it,
// so plain messages use it too.
constexpr const char* kInternalHeaderID = "2112a442 000102030405060708090a0b";

// The wrapper is dereferenced unchecked, so the text must be an address it can parse. The record
// is returned by value and outlives the wrapper.
platform::SVXSockAddrStorage address(const char* text, std::uint16_t port) {
    return platform::SVXSockAddrWrapper::wrapperWithAddressString(text, port)->record();
}

// EXPECT is used because ASSERT cannot return from a function with a result. A failed write leaves
// the length at 0 and yields an empty string, which then fails the caller's comparison.
std::string written(SVXStunMessage& message, bool internal = true) {
    std::uint8_t buffer[2048];
    std::int32_t length = 0;
    EXPECT_TRUE(message.write(buffer, sizeof buffer, &length, internal));
    return toHex(buffer, static_cast<std::size_t>(length));
}

// Runs each case through write, read and write again. The second write must give the same bytes,
// which shows that the reader kept what the writer needs without checking every record by hand.
TEST(SVXStunMessage, WritesEachAttributeFormAndReadsItBackToTheSameBytes) {
    // The body holds only the expected attributes; the loop derives the header in front of it,
    // including the length field.
    struct Case {
        const char* name;
        std::function<void(SVXStunMessage&)> fill;
        const char* body;
    };
    const Case cases[] = {
        {"no attributes", [](SVXStunMessage&) {}, ""},
        {"16-bit with two pad bytes", [](SVXStunMessage& m) { m.addUInt16Attribute(0x4202, 0x1234); },
         "4202 0002 1234 0000"},
        {"64-bit least significant byte first", [](SVXStunMessage& m) { m.addUInt64Attribute(0x0022, 1); },
         "0022 0008 0100000000000000"},
        {"5-byte user name padded to 12, next one after it",
         [](SVXStunMessage& m) {
             // The length field says 5, without padding, but the attribute takes 4 + 5 + 3 = 12
             // bytes. The lifetime after it shows that the writer moves on by the padded size; 600
             // is 0x258.
             m.addBinaryDataAttribute(kSVXStunAttributeUserName,
                                      reinterpret_cast<const std::uint8_t*>("abcde"), 5);
             m.addUInt32Attribute(kSVXStunAttributeLifetime, 600);
         },
         "0006 0005 6162636465 000000 000d 0004 00000258"},
        {"IPv4 XOR address",
         [](SVXStunMessage& m) {
             // The port is masked with the cookie's upper half, 0x0D96 ^ 0x2112 = 0x2C84, and the
             // address with the whole cookie, 0xC0000201 ^ 0x2112A442 = 0xE112A643.
             m.addAddressAttribute(kSVXStunAttributeXorPeerAddress, address("192.0.2.1", 3478));
         },
         "0012 0008 0001 2c84 e112a643"},
        {"IPv4-mapped IPv6 written as IPv4",
         [](SVXStunMessage& m) {
             m.addAddressAttribute(kSVXStunAttributeXorPeerAddress, address("::ffff:192.0.2.1", 3478));
         },
         "0012 0008 0001 2c84 e112a643"},
        {"IPv6 XOR address masked with cookie and ID",
         [](SVXStunMessage& m) {
             // The first four address bytes are masked with the cookie and the other twelve with
             // the transaction ID: fe80 ^ 2112 = df92, and the last byte is 01 ^ 0b = 0a. The
             // expected bytes therefore hold only for kID.
             m.addAddressAttribute(kSVXStunAttributeXorRelayedAddress, address("fe80::1", 5000));
         },
         "0016 0014 0002 329a df92a442 00010203 04050607 08090a0a"},
        {"error code",
         [](SVXStunMessage& m) {
             // The record's own len stays 0, so the writer must take the length from the value: 4
             // bytes of code plus 3 of reason give 7, and one pad byte follows. Class 4 and number
             // 1 become 0401.
             SVXStunAttribute a;
             a.type = kSVXStunAttributeErrorCode;
             a.errorCode.errorClass = 4;
             a.errorCode.errorNumber = 1;
             std::memcpy(a.errorCode.errorReason, "Bad", 3);
             a.errorCode.len = 3;
             m.addAttribute(&a);
         },
         "0009 0007 00000401 426164 00"},
        {"unknown-attribute list",
         [](SVXStunMessage& m) {
             SVXStunAttribute a;
             a.type = kSVXStunAttributeUnknownAttributes;
             // Three 16-bit entries make 6 bytes, so two pad bytes are needed to reach a multiple
             // of 4.
             a.unknownAttribute.count = 3;
             a.unknownAttribute.unknowAttributes[0] = 0x0007;
             a.unknownAttribute.unknowAttributes[1] = 0x0030;
             a.unknownAttribute.unknowAttributes[2] = 0x8000;
             m.addAttribute(&a);
         },
         "000a 0006 0007 0030 8000 0000"},
        {"a type the codec does not write is left out",
         [](SVXStunMessage& m) {
             // Both records are held by the message, yet write succeeds and gives an empty body:
             // an unsupported type is skipped and does not make the write fail.
             m.addAddressAttribute(kSVXStunAttributeXorMappedAddress, address("192.0.2.1", 1));
             m.addUInt32Attribute(0x0007, 5);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SVXStunMessage message(0x0001);
        message.setTransactionID(kID);
        c.fill(message);
        const std::string body = squeeze(c.body);
        char length[20];
        // The field counts body bytes only, without lead byte or header, and two hex digits make a
        // byte. The user name case has 12 + 8 = 20 bytes, written as 0014.
        std::snprintf(length, sizeof length, "%04zx", body.size() / 2);
        const std::string expected = "0f0001" + std::string(length) + squeeze(kInternalHeaderID) + body;
        EXPECT_EQ(written(message), expected);
        // Must come after written(): the length starts at 0 and is set by the write.
        EXPECT_EQ(message.len(), body.size() / 2);

        const Bytes bytes = hex(expected);
        SVXStunMessage read(0);
        ASSERT_TRUE(read.read(bytes.data(), static_cast<std::int32_t>(bytes.size())));
        EXPECT_EQ(read.type(), 0x0001);
        EXPECT_TRUE(read.isMatchingResponse(&message));
        EXPECT_EQ(written(read), expected);
    }
}

TEST(SVXStunMessage, DecodesValuesIntoTheirRecords) {
    SVXStunMessage source(0x0101);
    source.setTransactionID(kID);
    source.addUInt64Attribute(kSVXStunAttributeReservationToken, 1);
    source.addAddressAttribute(kSVXStunAttributeXorRelayedAddress, address("fe80::1", 5000));
    // A mapped address goes out as IPv4, so it has to come back as a plain IPv4 record and print
    // without brackets.
    source.addAddressAttribute(kSVXStunAttributeXorPeerAddress, address("::ffff:10.0.0.1", 16384));
    const Bytes bytes = hex(written(source));
    SVXStunMessage message(0);
    ASSERT_TRUE(message.read(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    ASSERT_EQ(message.numAttribute(), 3);

    SVXStunAttribute a;
    ASSERT_TRUE(message.getAttribute(kSVXStunAttributeReservationToken, &a));
    EXPECT_EQ(a.valueType, kSVXStunAttributeValueTypeUInt64);
    EXPECT_EQ(a.u64, 1u);
    char text[128];
    ASSERT_TRUE(message.getAttribute(kSVXStunAttributeXorRelayedAddress, &a));
    EXPECT_EQ(a.valueType, kSVXStunAttributeValueTypeAddress);
    EXPECT_STREQ(SVXSockAddrToString(text, a.ss), "[fe80::1]:5000");
    ASSERT_TRUE(message.getAttribute(kSVXStunAttributeXorPeerAddress, &a));
    // 16 is the record length of an IPv4 address, the same first byte that SVXSockAddrInMake
    // stores.
    EXPECT_EQ(a.ss.bytes[0], 16);
    EXPECT_STREQ(SVXSockAddrToString(text, a.ss), "10.0.0.1:16384");
}

TEST(SVXStunMessage, ReadsWhatTheWireHoldsWithinItsLimits) {
    // The length field is 0 although attributes follow in the inputs built from it, so these reads
    // depend on the reader going by the input's length.
    const std::string header = std::string("0f 0101 0000 ") + kInternalHeaderID;
    std::string twentyOne;
    for (int i = 0; i < 21; ++i)
        twentyOne += "000d 0004 0000000" + std::to_string(i % 10);

    // 21 attributes on the wire give 20 records.
    Bytes bytes = hex(header + twentyOne);
    SVXStunMessage message(0);
    // A surplus attribute is dropped and does not fail the read.
    ASSERT_TRUE(message.read(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    EXPECT_EQ(message.numAttribute(), 20);

    // An unknown type keeps its record without a value; the next one starts 8 bytes later. A
    // 16-bit value advances 8 bytes in all. The first of two user names is the one found. Bytes
    // past the body length in the header are read too.
    platform::CapturedLog log;
    bytes = hex(header + "0007 0003 aabbcc 00 4202 0002 1234 0000 0006 0001 61 000000 0006 0001 62 000000");
    // The same message is read into again. Four records, not twenty, show that a successful read
    // replaces the list instead of appending to it.
    ASSERT_TRUE(message.read(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    ASSERT_EQ(message.numAttribute(), 4);
    EXPECT_EQ(message.attributeAtIndex(0).type, 0x0007);
    EXPECT_EQ(message.attributeAtIndex(0).len, 3);
    EXPECT_EQ(message.attributeAtIndex(0).valueType, kSVXStunAttributeValueTypeNone);
    EXPECT_TRUE(log.contains("read: unknown attribute 0007"));
    EXPECT_EQ(message.attributeAtIndex(1).u16, 0x1234);
    SVXStunAttribute a;
    ASSERT_TRUE(message.getAttribute(kSVXStunAttributeUserName, &a));
    EXPECT_EQ(a.binaryData.len, 1);
    EXPECT_EQ(a.binaryData.data[0], 'a');

    // A quick-relay reply has no lead byte.
    bytes = hex("2004 0008 2112a442 000102030405060708090a0b 4203 0003 010203 00");
    // With the internal flag off, the type is expected at the first byte; with it on, the reader
    // would look for the header one byte later.
    ASSERT_TRUE(message.read(bytes.data(), static_cast<std::int32_t>(bytes.size()), false));
    EXPECT_EQ(message.type(), 0x2004);
    ASSERT_TRUE(message.getAttribute(kSVXStunAttributeTvlData, &a));
    EXPECT_EQ(a.binaryData.len, 3);
}

// Each case starts from a message that already holds one attribute, so a failed read that cleared
// or changed the list would be noticed.
TEST(SVXStunMessage, RefusesMalformedInputAndKeepsItsAttributes) {
    const std::string header = std::string("0f 0101 0000 ") + kInternalHeaderID;
    // 0x05C4 is 1476, four bytes over the record's 1472. All the bytes are supplied, so the
    // refusal comes from the record's size and not from the input's end.
    std::string longBinary = "0006 05c4";
    longBinary += std::string(1476 * 2, '0');
    // 0x0088 is 136: 4 bytes of code and 132 of reason, against room for 128.
    std::string longReason = "0009 0088 00000401";
    longReason += std::string(132 * 2, '0');
    // 0x002A is 42 bytes, or 21 entries where the record holds 20. The last two bytes are padding.
    std::string longList = "000a 002a";
    longList += std::string(42 * 2, '0') + "0000";
    struct Case {
        const char* name;
        std::string input;
        const char* logged;
    };
    // The logged sizes leave out the lead byte: an input of 21 bytes is reported as 20, and a
    // claimed body of 8 makes 28 necessary.
    const Case cases[] = {
        {"header under 20 bytes", "0f 0101 0000 2112a442 0001020304", "read: short packet"},
        {"20 bytes claiming a body of 8", std::string("0f 0101 0008 ") + kInternalHeaderID,
         "read: short packet (20 < 28)"},
        {"wrong cookie", "0f 0101 0000 2112a443 000102030405060708090a0b",
         "read - invalid magic cookie 2112A443"},
        {"value runs past the input", header + "0006 0010 6162", "runs past"},
        {"a partial attribute header", header + "0006", "runs past"},
        {"32-bit value of 2 bytes", header + "000d 0002 0001 0000", "cannot hold"},
        {"64-bit value of 4 bytes", header + "0022 0004 00000001", "cannot hold"},
        {"IPv6 address of 8 bytes", header + "0012 0008 0002 2c84 e112a643", "cannot hold"},
        {"error code of 2 bytes", header + "0009 0002 0000 0000", "cannot hold"},
        {"binary over 1472 bytes", header + longBinary, "cannot hold"},
        {"reason over 128 bytes", header + longReason, "cannot hold"},
        {"21 unknown-attribute entries", header + longList, "cannot hold"},
    };
    const Bytes good = hex(header + "000d 0004 00000258");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SVXStunMessage message(0);
        ASSERT_TRUE(message.read(good.data(), static_cast<std::int32_t>(good.size())));
        platform::CapturedLog log;
        const Bytes bytes = hex(c.input);
        EXPECT_FALSE(message.read(bytes.data(), static_cast<std::int32_t>(bytes.size())));
        EXPECT_TRUE(log.contains(c.logged));
        ASSERT_EQ(message.numAttribute(), 1);
        EXPECT_EQ(message.attributeAtIndex(0).u32, 600u);
    }
    SVXStunMessage message(0);
    EXPECT_FALSE(message.read(nullptr, 0));
}

TEST(SVXStunMessage, RefusesWhatItCannotWriteOrHold) {
    SVXStunMessage message(0x0001);
    std::uint8_t buffer[64];
    // A value no successful write can produce, so the last check shows that none of the failed
    // writes touched it.
    std::int32_t length = -1;
    {
        platform::CapturedLog log;
        EXPECT_FALSE(message.write(nullptr, 64, &length));
        EXPECT_FALSE(message.write(buffer, sizeof buffer, nullptr));
        EXPECT_EQ(log.count("write: invalid outBuf"), 2u);
    }
    // Even an empty message needs 21 bytes here, the lead byte and the 20-byte header, so 20 is
    // one short.
    EXPECT_FALSE(message.write(buffer, 20, &length));
    const Bytes big(kSVXStunMaxBinaryLength + 1, 0);
    EXPECT_FALSE(message.addBinaryDataAttribute(kSVXStunAttributeUserName, &big));
    // With two arguments the call picks the overload taking a Data pointer. The count below shows
    // that neither the oversized value nor the null one left a record.
    EXPECT_TRUE(message.addBinaryDataAttribute(kSVXStunAttributeUserName, nullptr));
    EXPECT_EQ(message.numAttribute(), 0);
    EXPECT_FALSE(message.addAttribute(nullptr));
    for (int i = 0; i < kSVXStunMaxAttributes; ++i)
        EXPECT_TRUE(message.addUInt32Attribute(kSVXStunAttributeLifetime, static_cast<std::uint32_t>(i)));
    // The list is full at 20, so the next one is refused and the earlier records stay.
    EXPECT_FALSE(message.addUInt32Attribute(kSVXStunAttributeLifetime, 99));
    // 20 attributes of 8 bytes do not fit 64 bytes.
    EXPECT_FALSE(message.write(buffer, sizeof buffer, &length));
    EXPECT_EQ(length, -1);
}

TEST(SVXStunMessage, BuildersWriteTheirAttributesInOrder) {
    std::uint8_t buffer[256];
    std::int32_t length = 0;
    const Bytes name = {'p', 'e', 'e', 'r'};
    // The builders take no message type, so it comes from the constructor. In the expected text
    // "..." marks where the cookie and transaction ID belong; without it they are added at the
    // end.
    struct Case {
        const char* name;
        std::uint16_t type;
        std::function<bool(SVXStunMessage&)> build;
        std::string expected;
    };
    const platform::Value::Data id(kID.begin(), kID.end());
    const platform::Value::Dict relay = {
        {kLvqRelayParameterTransactionID, platform::Value(id)},
        {kLvqRelayParameterConnectionID, platform::Value(platform::Value::Data{1, 2, 3, 4, 5, 6, 7, 8})},
        {kLvqRelayParameterPeerRelayIP, platform::Value(platform::Value::Data{192, 0, 2, 1})},
        {kLvqRelayParameterPeerRelayPort, platform::Value(std::int64_t{3478})},
        {kLvqRelayParameterPeerRelayNatIP, platform::Value(platform::Value::Data{192, 0, 2, 1})},
        {kLvqRelayParameterPeerRelayNatPort, platform::Value(std::int64_t{3478})},
        {kLvqRelayParameterToken, platform::Value(platform::Value::Data(24, 0xAA))},
    };
    // The expected attributes follow the order of the key names (data, internal session ID,
    // nonce), not the order listed here. The transaction ID goes into the header, and the unknown
    // key adds nothing. A nonce of -1 becomes eight ff bytes.
    const platform::Value::Dict quick = {
        {SVXStunMessageTransactionIDKey, platform::Value(id)},
        {SVXStunAttributeTvlInternalRelaySessionIDKey, platform::Value(std::int64_t{0x1234})},
        {SVXStunAttributeTvlRequestNonceKey, platform::Value(std::int64_t{-1})},
        {SVXStunAttributeTvlDataKey, platform::Value(platform::Value::Data{9})},
        {"other", platform::Value(std::int64_t{1})},
    };
    // The dictionary's token has 24 bytes but only 20 go out: length 0x0014 and 40 hex digits of
    // 0xAA.
    const std::string token = "0008 0014 " + std::string(40, 'a');
    const Case cases[] = {
        {"binding request ignores a user name without a nominate count", 0x0001,
         [&](SVXStunMessage& m) {
             // Nominate count and send time are both 0, so neither they nor the user name are
             // written and the body is empty.
             return m.bindingRequestToBuffer(buffer, sizeof buffer, &length, kID.data(), 0, name.data(), 4,
                                             0);
         },
         "0f 0001 0000"},
        {"nominating binding request with a send time", 0x0001,
         [&](SVXStunMessage& m) {
             // The send time fills the upper half of the 32-bit time stamp and the lower half
             // stays 0; in a response that half carries the delay.
             return m.bindingRequestToBuffer(buffer, sizeof buffer, &length, kID.data(), 3, name.data(), 4,
                                             0xABCD);
         },
         "0f 0001 0018 ... 0025 0004 00000003 0006 0004 70656572 8005 0004 abcd 0000"},
        {"binding response echoing the time and its delay", 0x0101,
         [&](SVXStunMessage& m) {
             return m.bindingResponseToBuffer(buffer, sizeof buffer, &length, kID, 1, 7, 2);
         },
         "0f 0101 0010 ... 0025 0004 00000001 8005 0004 0007 0002"},
        {"allocate", 0x0003,
         [&](SVXStunMessage& m) {
             return m.allocationRequestWithDictionaryToBuffer(&relay, buffer, sizeof buffer, &length, 600);
         },
         "0f 0003 0040 ... 0019 0004 11000000 0022 0008 0102030405060708 0016 0008 0001 2c84 e112a643 "
         "000d 0004 00000258 " +
             token},
        {"channel bind", 0x0009,
         [&](SVXStunMessage& m) {
             // The channel number sits in the upper 16 bits of a 4-byte value, so 0x4001 is
             // written as 40010000.
             return m.channelBindRequestWithDictionaryToBuffer(&relay, buffer, sizeof buffer, &length,
                                                               0x4001);
         },
         "0f 0009 002c ... 000c 0004 40010000 0012 0008 0001 2c84 e112a643 " + token},
        {"quick relay in the dictionary's order without a lead byte", 0x2001,
         [&](SVXStunMessage& m) {
             return m.quarnetStunMessageToBuffer(buffer, sizeof buffer, &length, &quick);
         },
         "2001 001c ... 4203 0001 09 000000 4202 0002 1234 0000 4210 0008 ffffffffffffffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SVXStunMessage message(c.type);
        // The buffer and length are shared by all the cases through the lambdas' captures, so the
        // length is reset before each build.
        length = 0;
        ASSERT_TRUE(c.build(message));
        std::string expected = squeeze(c.expected);
        const auto dots = expected.find("...");
        if (dots != std::string::npos)
            expected.replace(dots, 3, squeeze(kInternalHeaderID));
        else
            expected += squeeze(kInternalHeaderID);
        EXPECT_EQ(toHex(buffer, static_cast<std::size_t>(length)), expected);
    }

    // Refused parameters write nothing.
    platform::CapturedLog log;
    SVXStunMessage message(0x0003);
    platform::Value::Dict shortToken = relay;
    // One byte short of the 20 that the request writes.
    shortToken[kLvqRelayParameterToken] = platform::Value(platform::Value::Data(19, 0));
    EXPECT_FALSE(
        message.allocationRequestWithDictionaryToBuffer(&shortToken, buffer, sizeof buffer, &length, 1));
    EXPECT_FALSE(message.allocationRequestWithDictionaryToBuffer(nullptr, buffer, sizeof buffer, &length, 1));
    EXPECT_EQ(log.count("allocationRequestToPacketBuffer - invalid parameter."), 2u);
    EXPECT_FALSE(message.channelBindRequestWithDictionaryToBuffer(&relay, nullptr, 0, &length, 1));
    EXPECT_TRUE(log.contains("channelBindRequestToBufferWithDictionary - invalid parameter."));
    EXPECT_FALSE(message.quarnetStunMessageToBuffer(buffer, sizeof buffer, &length, nullptr));
    EXPECT_TRUE(log.contains("quarnetStunMessageToBuffer - invalid parameter."));
    // Parameters are checked before anything is added, so the refused calls leave no partial
    // attribute list behind.
    EXPECT_EQ(message.numAttribute(), 0);
}

TEST(SVXStunMessage, RandomTransactionIDsKeepTheTopBitOfEachWordClear) {
    const SVXStunTransactionID a = SVXStunMessage::randomTransactionID();
    const SVXStunTransactionID b = SVXStunMessage::randomTransactionID();
    EXPECT_NE(a, b);
    // Each 31-bit value is stored least significant byte first, so its clear top bit lands in the
    // last byte of its word, at index 3, 7 or 11.
    for (int i : {3, 7, 11})
        EXPECT_EQ(a[i] & 0x80, 0) << i;
    std::uint8_t buffer[64];
    std::int32_t length = 0;
    SVXStunMessage refresh(0x0004);
    ASSERT_TRUE(refresh.refreshRequestToBuffer(buffer, sizeof buffer, &length, 0));
    // Skips the lead byte and the 20-byte header, whose ID is not compared. A lifetime of 0 is
    // still written out as an attribute.
    EXPECT_EQ(toHex(buffer + 21, 8), "000d000400000000");
}

TEST(SVXSockAddrFunctions, PrintCompareAndBuildAddresses) {
    // The printer shortens the first zero group it meets, even a single one, and not the longest
    // run: 1:0:2::3 prints as 1::2:0:0:0:0:3. An address counts as set only when both address and
    // port are non-zero.
    const struct {
        const char* address;
        std::uint16_t port;
        const char* text;
        bool isSet;
    } cases[] = {
        {"::1", 1, "[::1]:1", true},
        {"fe80::1", 5000, "[fe80::1]:5000", true},
        {"1:0:2::3", 2, "[1::2:0:0:0:0:3]:2", true},
        {"1:2:3:4:5:6:7:0", 3, "[1:2:3:4:5:6:7::]:3", true},
        {"::", 9, "[::]:9", false},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535",
         true},
        {"10.0.0.1", 16384, "10.0.0.1:16384", true},
        {"0.0.0.0", 80, "0.0.0.0:80", false},
        {"10.0.0.1", 0, "10.0.0.1:0", false},
    };
    char text[128];
    for (const auto& c : cases) {
        const platform::SVXSockAddrStorage a = address(c.address, c.port);
        EXPECT_STREQ(SVXSockAddrToString(text, a), c.text) << c.address;
        EXPECT_EQ(SVXSockAddrIsSet(a), c.isSet) << c.address;
    }
    // The address is passed in host order, so the highest byte, 0xC0, prints first as 192.
    EXPECT_STREQ(SVXIPv4AddressToString(text, 0xC0000201), "192.0.2.1");
    EXPECT_EQ(SVXIPv4AddressToString(nullptr, 1), nullptr);

    platform::SVXSockAddrStorage scoped = address("fe80::1", 5000);
    // In a sockaddr_in6 the scope ID starts at byte 24, after the 16 address bytes. The comparison
    // ignores it.
    scoped.bytes[24] = 3;
    EXPECT_TRUE(SVXSockAddrIsEqual(scoped, address("fe80::1", 5000)));
    EXPECT_FALSE(SVXSockAddrIsEqual(address("fe80::1", 5001), address("fe80::1", 5000)));
    // A mapped address does not equal its plain IPv4 form here, although the message writer gives
    // both the same bytes.
    EXPECT_FALSE(SVXSockAddrIsEqual(address("10.0.0.1", 1), address("::ffff:10.0.0.1", 1)));
    EXPECT_TRUE(SVXSockAddrIsEqual(address("10.0.0.1", 1), address("10.0.0.1", 1)));

    platform::SVXSockAddrStorage made;
    // A marker that shows whether the refused call wrote into the record.
    made.bytes[0] = 0x77;
    // The length is the room available on entry and the size used on return. 12 is less than the
    // 16 an IPv4 record needs, so the call returns null and changes neither record nor length.
    std::uint32_t length = 12;
    EXPECT_EQ(SVXSockAddrInMake(0x0A000001, 16384, &made, &length), nullptr);
    EXPECT_EQ(made.bytes[0], 0x77);
    EXPECT_EQ(length, 12u);
    length = 128;
    ASSERT_EQ(SVXSockAddrInMake(0x0A000001, 16384, &made, &length), &made);
    EXPECT_EQ(length, 16u);
    EXPECT_TRUE(SVXSockAddrIsEqual(made, address("10.0.0.1", 16384)));
    EXPECT_EQ(made.bytes[0], 16);
}

// The attribute covers the whole message before it, with the header's length counting it: any
// change to what it covers, another key, or an attribute outside the declared body fails; the
// request still reads, with the attribute as the last one.
TEST(SVXStunMessage, MessageIntegrityCoversTheMessageAndOnlyItsKeyMatches) {
    const std::vector<std::uint8_t> key = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const std::uint8_t party[] = {'p', 'h', 'o', 'n', 'e'};
    for (const bool internal : {true, false}) {
        SCOPED_TRACE(internal ? "internal" : "plain");
        const std::size_t lead = internal ? 1 : 0;
        SVXStunMessage request(0x0001);
        std::vector<std::uint8_t> bytes(256);
        std::int32_t length = 0;
        ASSERT_TRUE(request.bindingRequestToBuffer(bytes.data(), bytes.size(), &length, nullptr, 1, party,
                                                   sizeof party, 0x1234));
        // The builder writes internal messages only, so the plain form is made by removing the
        // lead byte. The length has to shrink with it.
        if (!internal) {
            bytes.erase(bytes.begin());
            --length;
        }
        const std::int32_t unkeyed = length;
        EXPECT_FALSE(SVXStunHasValidMessageIntegrity(bytes.data(), length, key, internal));
        // The attribute takes 24 bytes, 4 of header and 20 of HMAC, so room for 23 is one too few.
        EXPECT_FALSE(SVXStunAppendMessageIntegrity(bytes.data(), static_cast<std::size_t>(length) + 23,
                                                   &length, key, internal));
        EXPECT_FALSE(SVXStunAppendMessageIntegrity(bytes.data(), bytes.size(), &length, {}, internal));
        ASSERT_EQ(length, unkeyed);
        ASSERT_TRUE(SVXStunAppendMessageIntegrity(bytes.data(), bytes.size(), &length, key, internal));
        ASSERT_EQ(length, unkeyed + 24);
        EXPECT_TRUE(SVXStunHasValidMessageIntegrity(bytes.data(), length, key, internal));
        SVXStunMessage read(0);
        ASSERT_TRUE(read.read(bytes.data(), length, internal));
        SVXStunAttribute integrity;
        ASSERT_TRUE(read.getAttribute(kSVXStunAttributeMessageIntegrity, &integrity));
        EXPECT_EQ(integrity.binaryData.len, 20);

        std::vector<std::uint8_t> otherKey = key;
        otherKey[0] ^= 1;
        EXPECT_FALSE(SVXStunHasValidMessageIntegrity(bytes.data(), length, otherKey, internal));
        // One byte less than the header declares, so the body no longer fits the given input.
        EXPECT_FALSE(SVXStunHasValidMessageIntegrity(bytes.data(), length - 1, key, internal));
        // The offsets hit the type, the first byte of the transaction ID, the first attribute and
        // the last byte of the HMAC, so both the covered bytes and the HMAC itself are tried.
        for (const std::size_t at : {lead + 1, lead + 8, lead + 20, static_cast<std::size_t>(length) - 1}) {
            std::vector<std::uint8_t> changed(bytes.begin(), bytes.begin() + length);
            changed[at] ^= 0x40;
            EXPECT_FALSE(SVXStunHasValidMessageIntegrity(changed.data(), length, key, internal)) << at;
        }
        // A header that does not count the attribute leaves it outside the message.
        std::vector<std::uint8_t> shortened(bytes.begin(), bytes.begin() + length);
        // Lowers the low byte of the body length. The body is 8 + 12 + 8 = 28 bytes, 52 with the
        // attribute, so subtracting 24 gives 28 again without a borrow from the high byte.
        shortened[lead + 3] = static_cast<std::uint8_t>(shortened[lead + 3] - 24);
        EXPECT_FALSE(SVXStunHasValidMessageIntegrity(shortened.data(), length, key, internal));
    }
}

}  // namespace
}  // namespace svx
