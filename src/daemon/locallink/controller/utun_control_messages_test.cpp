#include "daemon/locallink/controller/utun_control_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log.h"

namespace svx {
namespace {

using Data = platform::Value::Data;

// Message bytes written out field by field, as a fixture reads best.
struct Bytes {
    Data data;
    Bytes& u8(std::uint8_t value) {
        data.push_back(value);
        return *this;
    }
    Bytes& u16(std::uint16_t value) { return u8(value >> 8).u8(value & 0xFF); }
    Bytes& u32(std::uint32_t value) { return u16(value >> 16).u16(value & 0xFFFF); }
    Bytes& u64(std::uint64_t value) { return u32(value >> 32).u32(value & 0xFFFFFFFF); }
    Bytes& text(std::string_view value) {
        data.insert(data.end(), value.begin(), value.end());
        return *this;
    }
    // A length-prefixed string.
    Bytes& string(std::string_view value) {
        return u16(static_cast<std::uint16_t>(value.size())).text(value);
    }
    // A typed field of the Hello's area.
    Bytes& field(std::uint8_t type, const Data& value) {
        u8(type).u16(static_cast<std::uint16_t>(value.size()));
        data.insert(data.end(), value.begin(), value.end());
        return *this;
    }
    operator Data() const { return data; }
};

// The message without its last byte.
Data chopped(Data message) {
    message.pop_back();
    return message;
}

Data be(std::uint64_t value, int size) {
    Data out;
    for (int i = size - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

const Data kKey = {0xA1, 0xA2, 0xA3};
const std::string kBadUTF8 = "\xC0\xAF";  // an overlong form

// --- builders, byte for byte ---

TEST(UTunControlMessagesTest, BuildersWriteTheLayoutsByteForByte) {
    struct Case {
        const char* name;
        std::optional<Data> built;
        std::optional<Data> expected;
    };
    const Case cases[] = {
        {"first set-up request",
         createSetupChannelMessage(6, 0x1234, 0x0405, "G1", std::nullopt, "acct", "svc", "nm"),
         Bytes{}.u8(2).u8(6).u16(0x1234).u16(0x0405).u16(2).u16(0).u16(4).u16(3).u16(2).text("G1acctsvcnm")},
        {"answering set-up", createSetupChannelMessage(17, 1, 2, "G1", std::string("H22"), "a", "s", "n"),
         Bytes{}.u8(2).u8(17).u16(1).u16(2).u16(2).u16(3).u16(1).u16(1).u16(1).text("G1H22asn")},
        {"encrypted set-up",
         createSetupEncryptedChannelMessage(6, 7, 8, "G", std::nullopt, "a", "s", "n", 0xDEADBEEF, 0xBEEF,
                                            kKey),
         Bytes{}
             .u8(6)
             .u8(6)
             .u16(7)
             .u16(8)
             .u16(1)
             .u16(0)
             .u16(1)
             .u16(1)
             .u16(1)
             .u32(0xDEADBEEF)
             .u16(0xBEEF)
             .u16(3)
             .text("Gasn")
             .u8(0xA1)
             .u8(0xA2)
             .u8(0xA3)},
        {"encrypted set-up without key",
         createSetupEncryptedChannelMessage(6, 7, 8, "G", std::nullopt, "a", "s", "n", 1, 2, {}),
         std::nullopt},
        {"close", createCloseChannelMessage(std::string("S1"), std::string("R"), "a", "s", "n"),
         Bytes{}.u8(3).u16(2).u16(1).u16(1).u16(1).u16(1).text("S1Rasn")},
        {"close without receiver", createCloseChannelMessage(std::string("S1"), std::nullopt, "a", "", "n"),
         Bytes{}.u8(3).u16(2).u16(0).u16(1).u16(0).u16(1).text("S1an")},
        {"close without sender", createCloseChannelMessage(std::nullopt, std::string("R"), "a", "s", "n"),
         std::nullopt},
        {"encrypt: neither", createEncryptControlChannelMessage(false, false), Data{0x0B, 0x00}},
        {"encrypt: paired locally", createEncryptControlChannelMessage(true, false), Data{0x0B, 0x01}},
        {"encrypt: paired remotely", createEncryptControlChannelMessage(false, true), Data{0x0B, 0x02}},
        {"encrypt: both", createEncryptControlChannelMessage(true, true), Data{0x0B, 0x03}},
        {"OTR negotiation", createOTRNegotiationMessage("tok", 0x80000001, Data{9, 8}),
         Bytes{}.u8(10).u8(1).string("tok").u32(0x80000001).u16(2).u8(9).u8(8)},
        {"OTR negotiation, empty data", createOTRNegotiationMessage("t", 5, Data{}),
         Bytes{}.u8(10).u8(1).string("t").u32(5).u16(0)},
        {"OTR negotiation, data too long", createOTRNegotiationMessage("t", 5, Data(65536, 1)), std::nullopt},
        {"set-up with a name too long",
         createSetupChannelMessage(6, 1, 2, "G", std::nullopt, "a", "s", std::string(65536, 'x')),
         std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.built, c.expected) << c.name;
}

TEST(UTunControlMessagesTest, AHelloCarriesItsStringsThenTheFieldsInTheirOrder) {
    SVXUTunHelloMessage hello;
    hello.controlChannelVersion = "3";
    hello.productName = "Watch";
    hello.productVersion = "9.1";
    hello.productBuildVersion = std::nullopt;  // absent: length 0
    hello.model = "W1";
    hello.protocolVersion = 7;
    hello.minCompatibilityVersion = 2;
    hello.maxCompatibilityVersion = 0xFFFFFFFF;
    hello.instanceID = SVXUTunHelloMessage::UUIDBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    hello.deviceUniqueID = SVXUTunHelloMessage::UUIDBytes{};
    hello.capabilityFlags = 0x3F;
    hello.serviceMinCompatibilityVersion = 2;
    const Data expected = Bytes{}
                              .u8(1)
                              .string("3")
                              .string("Watch")
                              .string("9.1")
                              .u16(0)
                              .string("W1")
                              .u32(7)
                              .field(0, be(2, 4))
                              .field(1, be(0xFFFFFFFF, 4))
                              .field(2, Data(hello.instanceID->begin(), hello.instanceID->end()))
                              .field(5, Data(16, 0))
                              .field(3, be(0x3F, 8))
                              .field(4, be(2, 2));
    EXPECT_EQ(writeHelloMessage(hello), expected);

    // Read back, the absent build version stays absent and the rest comes through.
    const auto read = readHelloMessage(expected, "utun3");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->controlChannelVersion, "3");
    EXPECT_EQ(read->productBuildVersion, std::nullopt);
    EXPECT_EQ(read->model, "W1");
    EXPECT_EQ(read->protocolVersion, 7u);
    EXPECT_EQ(read->minCompatibilityVersion, 2u);
    EXPECT_EQ(read->maxCompatibilityVersion, 0xFFFFFFFFu);
    EXPECT_EQ(read->instanceID, hello.instanceID);
    EXPECT_EQ(read->deviceUniqueID, hello.deviceUniqueID);
    EXPECT_EQ(read->capabilityFlags, 0x3Fu);
    EXPECT_EQ(read->serviceMinCompatibilityVersion, 2u);
}

// --- readers ---

TEST(UTunControlMessagesTest, SetupMessagesReadBackAsTheyWereBuilt) {
    const auto plain = readSetupChannelMessage(
        *createSetupChannelMessage(6, 0x1234, 0x0405, "G1", std::string("H"), "acct", "svc", "nm"), "utun1");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->encrypted);
    EXPECT_EQ(plain->protocol, 6);
    EXPECT_EQ(plain->localPort, 0x1234);
    EXPECT_EQ(plain->remotePort, 0x0405);
    EXPECT_EQ(plain->senderGUID, "G1");
    EXPECT_EQ(plain->answeredGUID, "H");
    EXPECT_EQ(plain->account, "acct");
    EXPECT_EQ(plain->service, "svc");
    EXPECT_EQ(plain->name, "nm");

    const auto encrypted =
        readSetupChannelMessage(*createSetupEncryptedChannelMessage(17, 1, 2, "G", std::nullopt, "a", "s",
                                                                    "n", 0xCAFEF00D, 0x0102, kKey),
                                "utun1");
    ASSERT_TRUE(encrypted);
    EXPECT_TRUE(encrypted->encrypted);
    EXPECT_EQ(encrypted->answeredGUID, std::nullopt);
    EXPECT_EQ(encrypted->SSRC, 0xCAFEF00Du);
    EXPECT_EQ(encrypted->startSequenceNumber, 0x0102);
    EXPECT_EQ(encrypted->keyMaterial, kKey);
    EXPECT_EQ(encrypted->name, "n");
}

// A set-up of either type whose sizes or strings are wrong is dropped with its log line.
TEST(UTunControlMessagesTest, SetupMessagesThatDoNotAddUpAreRejected) {
    const auto plain = [](std::uint16_t sender, std::uint16_t answered, std::uint16_t account,
                          std::uint16_t service, std::uint16_t name) {
        return Bytes{}.u8(2).u8(6).u16(1).u16(2).u16(sender).u16(answered).u16(account).u16(service).u16(
            name);
    };
    const auto encrypted = [](std::uint16_t key) {
        return Bytes{}.u8(6).u8(6).u16(1).u16(2).u16(1).u16(0).u16(1).u16(1).u16(1).u32(9).u16(3).u16(key);
    };
    struct Case {
        const char* name;
        Data message;
        const char* log;  // none: accepted
    };
    const Case cases[] = {
        {"answered GUID absent", plain(1, 0, 1, 1, 1).text("gasn"), nullptr},
        {"15 bytes", chopped(plain(1, 0, 1, 1, 1)), "utun1: UTCMType_SetupChannel insufficient header"},
        {"no name", plain(1, 0, 1, 1, 0).text("gas"),
         "utun1: UTCMType_SetupChannel unexpected remoteGUID/account/service/name lengths (1, 1, 1, 0)"},
        {"no sender GUID", plain(0, 1, 1, 1, 1).text("hasn"),
         "utun1: UTCMType_SetupChannel unexpected remoteGUID/account/service/name lengths (0, 1, 1, 1)"},
        {"one byte long", plain(1, 0, 1, 1, 1).text("gasnX"),
         "utun1: UTCMType_SetupChannel unexpected size (21 != 20)"},
        {"one byte short", plain(1, 0, 1, 1, 2).text("gasn"),
         "utun1: UTCMType_SetupChannel unexpected size (20 != 21)"},
        {"sender GUID not UTF-8", plain(2, 0, 1, 1, 1).text(kBadUTF8).text("asn"),
         "utun1: UTCMType_SetupChannel cannot decode remoteConnectionGUID"},
        {"answered GUID not UTF-8", plain(1, 2, 1, 1, 1).text("g").text(kBadUTF8).text("asn"),
         "utun1: UTCMType_SetupChannel cannot decode localConnectionGUID"},
        {"account not UTF-8", plain(1, 0, 2, 1, 1).text("g").text(kBadUTF8).text("sn"),
         "utun1: UTCMType_SetupChannel cannot decode account"},
        {"service not UTF-8", plain(1, 0, 1, 2, 1).text("ga").text(kBadUTF8).text("n"),
         "utun1: UTCMType_SetupChannel cannot decode service"},
        {"name not UTF-8", plain(1, 0, 1, 1, 2).text("gas").text(kBadUTF8),
         "utun1: UTCMType_SetupChannel cannot decode name"},
        {"encrypted, accepted", encrypted(2).text("gasn").u8(1).u8(2), nullptr},
        {"encrypted, 23 bytes", chopped(encrypted(2)), "utun1: SetupEncryptedChannel insufficient header"},
        {"encrypted, no key", encrypted(0).text("gasn"),
         "utun1: SetupEncryptedChannel unexpected remoteGUID/account/service/name/key lengths (1, 1, 1, 1, "
         "0)"},
        {"encrypted, one byte long", encrypted(2).text("gasn").u8(1).u8(2).u8(3),
         "utun1: SetupEncryptedChannel unexpected size (31 != 30)"},
        {"encrypted, one byte short", encrypted(2).text("gasn").u8(1),
         "utun1: SetupEncryptedChannel unexpected size (29 != 30)"},
        {"encrypted, name not UTF-8", encrypted(1).text("gas").u8(0xFF).u8(7),
         "utun1: SetupEncryptedChannel cannot decode name"},
    };
    for (const Case& c : cases) {
        platform::CapturedLog log;
        const auto read = readSetupChannelMessage(c.message, "utun1");
        EXPECT_EQ(read.has_value(), c.log == nullptr) << c.name;
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.name;
        }
    }
}

TEST(UTunControlMessagesTest, CloseMessagesAreCheckedAgainstTheirLengths) {
    const auto header = [](std::uint16_t sender, std::uint16_t receiver, std::uint16_t account,
                           std::uint16_t service, std::uint16_t name) {
        return Bytes{}.u8(3).u16(sender).u16(receiver).u16(account).u16(service).u16(name);
    };
    struct Case {
        const char* name;
        Data message;
        const char* log;
    };
    const Case cases[] = {
        {"10 bytes", Data(10, 0), "utun2: UTCMType_CloseChannel insufficient header"},
        {"one byte long", header(1, 0, 0, 0, 0).text("sX"),
         "utun2: UTCMType_CloseChannel unexpected size (13 != 12)"},
        {"one byte short", header(2, 0, 0, 0, 0).text("s"),
         "utun2: UTCMType_CloseChannel unexpected size (12 != 13)"},
        {"sender not UTF-8", header(2, 0, 0, 0, 0).text(kBadUTF8),
         "utun2: UTCMType_CloseChannel cannot decode remoteConnectionGUID"},
        {"receiver not UTF-8", header(1, 2, 0, 0, 0).text("s").text(kBadUTF8),
         "utun2: UTCMType_CloseChannel cannot decode localConnectionGUID"},
        {"account not UTF-8", header(1, 0, 2, 0, 0).text("s").text(kBadUTF8),
         "utun2: UTCMType_CloseChannel cannot decode account"},
        {"service not UTF-8", header(1, 0, 0, 2, 0).text("s").text(kBadUTF8),
         "utun2: UTCMType_CloseChannel cannot decode service"},
        {"name not UTF-8", header(1, 0, 0, 0, 2).text("s").text(kBadUTF8),
         "utun2: UTCMType_CloseChannel cannot decode name"},
    };
    for (const Case& c : cases) {
        platform::CapturedLog log;
        EXPECT_FALSE(readCloseChannelMessage(c.message, "utun2")) << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name;
    }

    // Empty account, service and name are three empty strings, not absent ones.
    const auto empty = readCloseChannelMessage(Data(header(1, 0, 0, 0, 0).text("s")), "utun2");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->senderGUID, "s");
    EXPECT_EQ(empty->receiverGUID, std::nullopt);
    EXPECT_EQ(empty->account, "");
    EXPECT_EQ(empty->service, "");
    EXPECT_EQ(empty->name, "");
    const auto full = readCloseChannelMessage(
        *createCloseChannelMessage(std::string("S"), std::string("R"), "a", "s", "n"), "utun2");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->receiverGUID, "R");
    EXPECT_EQ(full->name, "n");
}

TEST(UTunControlMessagesTest, TheHandshakeNeedsItsFlagsByte) {
    platform::CapturedLog log;
    EXPECT_EQ(readEncryptControlChannelMessage(Data{11}, "utun0"), std::nullopt);
    EXPECT_TRUE(log.contains("utun0: UTCMType_EncryptControlChannel missing data"));
    EXPECT_EQ(readEncryptControlChannelMessage(Data{11, 3}, "utun0"), 3);
}

TEST(UTunControlMessagesTest, OTRNegotiationMessagesAreCheckedAgainstTheirLengths) {
    struct Case {
        const char* name;
        Data message;
        const char* log;  // none: accepted
        std::optional<std::string> token;
        std::uint32_t count;
        Data data;
    };
    const Case cases[] = {
        {"whole", Bytes{}.u8(10).u8(1).string("tok").u32(0x80000002).u16(2).u8(5).u8(6), nullptr, "tok",
         0x80000002, Data{5, 6}},
        {"empty token: the count follows the length", Bytes{}.u8(10).u8(1).u16(0).u32(7).u16(1).u8(9),
         nullptr, std::nullopt, 7, Data{9}},
        {"version 2", Bytes{}.u8(10).u8(2).string("t").u32(1).u16(0),
         "got control message: invalid OTR version number: 2."},
        {"no version", Data{10}, "got control message: invalid OTR version number"},
        {"token not UTF-8", Bytes{}.u8(10).u8(1).string(kBadUTF8).u32(1).u16(0),
         "control message: OTRNegotiation cannot decode token"},
        {"data one byte past the end", Bytes{}.u8(10).u8(1).string("t").u32(1).u16(3).u8(1).u8(2),
         "control message: OTRNegotiation cannot decode negotiation data"},
        {"no count", Bytes{}.u8(10).u8(1).string("t").u16(0),
         "control message: OTRNegotiation cannot decode negotiation data"},
    };
    for (const Case& c : cases) {
        platform::CapturedLog log;
        const auto read = readOTRNegotiationMessage(c.message);
        ASSERT_EQ(read.has_value(), c.log == nullptr) << c.name;
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.name;
            continue;
        }
        EXPECT_EQ(read->token, c.token) << c.name;
        EXPECT_EQ(read->negotiationCount, c.count) << c.name;
        EXPECT_EQ(read->negotiationData, c.data) << c.name;
    }
}

// The Hello's strings and fields as a peer may send them: short, oddly sized, unknown or broken.
TEST(UTunControlMessagesTest, HelloReadersTakeWhatTheyCanAndRejectBrokenStrings) {
    const auto strings = [](std::string_view model) {
        return Bytes{}.u8(1).string("3").string("P").string("1.0").u16(0).string(model);
    };
    struct Case {
        const char* name;
        Data message;
        const char* log;  // a line that must appear
        bool accepted;
        std::uint32_t protocol, minimum, maximum;
        std::optional<std::uint64_t> flags;
        bool hasInstanceID;
    };
    const Case cases[] = {
        {"ends after the strings", strings("M"), nullptr, true, 0, 0, 0, std::nullopt, false},
        {"flags field of 4 bytes", strings("M").u32(5).field(3, be(9, 4)),
         "getUint64FromBytes, uint64_t should be 8 bytes, not 4 bytes, field: 3", true, 5, 0, 0, 0, false},
        {"minimum of 2 bytes, first", strings("M").u32(5).field(0, be(9, 2)),
         "getUint32FromBytes, uint32_t should be 4 bytes, not 2 bytes, field: 0", true, 5, 0, 0, std::nullopt,
         false},
        {"minimum of 2 bytes after a good one", strings("M").u32(5).field(0, be(4, 4)).field(0, be(9, 2)),
         nullptr, true, 5, 4, 0, std::nullopt, false},
        {"repeats apply in turn", strings("M").u32(5).field(1, be(4, 4)).field(1, be(6, 4)), nullptr, true, 5,
         0, 6, std::nullopt, false},
        {"instance ID of 15 bytes", strings("M").u32(5).field(2, Data(15, 1)), nullptr, true, 5, 0, 0,
         std::nullopt, false},
        {"instance ID of 20 bytes", strings("M").u32(5).field(2, Data(20, 1)), nullptr, true, 5, 0, 0,
         std::nullopt, true},
        {"unknown field skipped", strings("M").u32(5).field(6, Data{1, 2}).field(1, be(8, 4)),
         "Unknown field type: 6", true, 5, 0, 8, std::nullopt, false},
        {"truncated field ends the area", strings("M").u32(5).field(1, be(8, 4)).u8(0).u16(9).u8(1), nullptr,
         true, 5, 0, 8, std::nullopt, false},
        {"model not UTF-8", strings(kBadUTF8), "utun4: control message: hello cannot decode model", false, 0,
         0, 0, std::nullopt, false},
        {"version not UTF-8", Bytes{}.u8(1).string("\xFF"),
         "utun4: control message: hello cannot decode controlChannelVersion", false, 0, 0, 0, std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        platform::CapturedLog log;
        const auto read = readHelloMessage(c.message, "utun4");
        ASSERT_EQ(read.has_value(), c.accepted) << c.name;
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.name;
        }
        if (!read)
            continue;
        EXPECT_EQ(read->productBuildVersion, std::nullopt) << c.name;
        EXPECT_EQ(read->model, "M") << c.name;
        EXPECT_EQ(read->protocolVersion, c.protocol) << c.name;
        EXPECT_EQ(read->minCompatibilityVersion, c.minimum) << c.name;
        EXPECT_EQ(read->maxCompatibilityVersion, c.maximum) << c.name;
        EXPECT_EQ(read->capabilityFlags, c.flags) << c.name;
        EXPECT_EQ(read->instanceID.has_value(), c.hasInstanceID) << c.name;
    }

    // A string whose length runs past the end is absent and consumes nothing: the next string is
    // read from the same bytes.
    const auto overlong = readHelloMessage(Data(Bytes{}.u8(1).string("3").u16(50).u8('x')), "utun4");
    ASSERT_TRUE(overlong);
    EXPECT_EQ(overlong->controlChannelVersion, "3");
    EXPECT_EQ(overlong->productName, std::nullopt);
    EXPECT_EQ(overlong->model, std::nullopt);
    EXPECT_EQ(overlong->protocolVersion, 0u);
    // No version at all.
    EXPECT_EQ(readHelloMessage(Data{1}, "utun4")->controlChannelVersion, std::nullopt);
}

}  // namespace
}  // namespace svx
