#include "daemon/locallink/controller/utun_compression_messages.h"

#include <gtest/gtest.h>

#include "platform/log.h"

namespace svx {
namespace {

using Data = platform::Value::Data;

const SVXUTunCompressionStrings kStrings{"G1", "G22", "acct", "svc", "nm"};

TEST(CompressionMessagesTest, RequestAndResponseBytes) {
    const Data request = *createCompressionRequestMessage({0x0102, 0x0304, 0x05060708, 0x090A0B0C, kStrings});
    const Data expectedRequest = {4,    0,    2,    0,    3,    0,    4,    0,    3,    0,    2,   0x01, 0x02,
                                  0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 'G', '1',  'G',
                                  '2',  '2',  'a',  'c',  'c',  't',  's',  'v',  'c',  'n',  'm'};
    EXPECT_EQ(request, expectedRequest);
    const Data response = *createCompressionResponseMessage({0xFFFE, kStrings});
    const Data expectedResponse = {5,   0,   2,   0,   3,   0,   4,   0,   3,   0,   2,   0xFF, 0xFE, 'G',
                                   '1', 'G', '2', '2', 'a', 'c', 'c', 't', 's', 'v', 'c', 'n',  'm'};
    EXPECT_EQ(response, expectedResponse);

    const auto readRequest = readCompressionRequestMessage(request, "utun3");
    ASSERT_TRUE(readRequest);
    EXPECT_EQ(readRequest->requestCount, 0x0102);
    EXPECT_EQ(readRequest->localCID, 0x0304);
    EXPECT_EQ(readRequest->lastSentSeq, 0x05060708u);
    EXPECT_EQ(readRequest->lastSentAck, 0x090A0B0Cu);
    EXPECT_EQ(readRequest->strings.senderGUID, "G1");
    EXPECT_EQ(readRequest->strings.receiverGUID, "G22");
    EXPECT_EQ(readRequest->strings.name, "nm");
    const auto readResponse = readCompressionResponseMessage(response, "utun3");
    ASSERT_TRUE(readResponse);
    EXPECT_EQ(readResponse->requestCount, 0xFFFE);
    EXPECT_EQ(readResponse->strings.account, "acct");

    // Every string may be empty.
    const Data empty = *createCompressionResponseMessage({1, {}});
    EXPECT_EQ(empty.size(), 13u);
    ASSERT_TRUE(readCompressionResponseMessage(empty, "utun3"));
    EXPECT_EQ(readCompressionResponseMessage(empty, "utun3")->strings.senderGUID, "");
}

TEST(CompressionMessagesTest, RejectedMessagesSayWhy) {
    const Data request = *createCompressionRequestMessage({1, 2, 3, 4, kStrings});
    const Data response = *createCompressionResponseMessage({1, kStrings});
    auto withByte = [](Data bytes, std::size_t index, std::uint8_t value) {
        bytes[index] = value;
        return bytes;
    };
    auto resized = [](Data bytes, std::size_t size) {
        bytes.resize(size, 'x');
        return bytes;
    };
    struct Case {
        bool isRequest;
        Data bytes;
        const char* log;
    };
    const Case cases[] = {
        {true, Data(10, 0), "utun3: UTCMType_CompressionRequest has invalid header length (10)"},
        {true, Data{}, "utun3: UTCMType_CompressionRequest has invalid header length (0)"},
        {true, resized(request, request.size() + 1),
         "utun3: invalid message size for UTCMType_CompressionRequest (38 != 37)"},
        {true, resized(request, request.size() - 1),
         "utun3: invalid message size for UTCMType_CompressionRequest (36 != 37)"},
        // Only the lengths and the type byte: too short for its 14 string bytes and its numbers.
        {true, resized(request, 11),
         "utun3: invalid message size for UTCMType_CompressionRequest (11 != 37)"},
        // A length that reaches past the end is a size mismatch, not a read past it.
        {true, withByte(request, 9, 0xFF),
         "invalid message size for UTCMType_CompressionRequest (37 != 65317)"},
        {true, withByte(request, 23, 0xFF),
         "utun3: UTCMType_CompressionRequest cannot decode remoteConnectionGUID"},
        {true, withByte(request, 26, 0xC0),
         "utun3: UTCMType_CompressionRequest cannot decode localConnectionGUID"},
        {true, withByte(request, 28, 0x80), "utun3: UTCMType_CompressionRequest cannot decode account"},
        {true, withByte(request, 33, 0xED), "utun3: UTCMType_CompressionRequest cannot decode service"},
        {true, withByte(request, 36, 0xFE), "utun3: UTCMType_CompressionRequest cannot decode name"},
        {false, Data(7, 0), "utun3: UTCMType_CompressionResponse has invalid header length (7)"},
        {false, resized(response, response.size() + 1),
         "invalid message size for UTCMType_CompressionResponse (28 != 27)"},
        {false, request, "invalid message size for UTCMType_CompressionResponse (37 != 27)"},
        {false, withByte(response, 13, 0xFF),
         "utun3: UTCMType_CompressionResponse cannot decode remoteConnectionGUID"},
        {false, withByte(response, 26, 0xF8), "utun3: UTCMType_CompressionResponse cannot decode name"},
    };
    for (const Case& c : cases) {
        platform::CapturedLog log;
        const bool accepted = c.isRequest ? readCompressionRequestMessage(c.bytes, "utun3").has_value()
                                          : readCompressionResponseMessage(c.bytes, "utun3").has_value();
        EXPECT_FALSE(accepted) << c.log;
        EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
}

}  // namespace
}  // namespace svx
