// Values of a push message taken as bytes or Base64 text; anything else counts as absent.
#include "daemon/messaging/incoming_push_message.h"

#include <gtest/gtest.h>

#include "platform/dictionary_encoding.h"
#include "platform/gzip.h"
#include "platform/message_conversions.h"

namespace svx {
namespace {

using platform::Value;
using Data = Value::Data;

TEST(IncomingPushMessageTest, BytesAndBase64AreOneValueAndOtherKindsAreAbsent) {
    const Data uuid{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                    0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
    const std::string text = "11223344-5566-7788-99AA-BBCCDDEEF001";
    struct Case {
        const char* name;
        Value value;
        std::optional<std::string> guid;
    };
    const Case cases[] = {
        {"bytes", Value(uuid), text},
        {"base64", Value(platform::VroBase64StringFromData(uuid)), text},
        {"bad base64", Value("not base64!"), std::nullopt},
        {"too short", Value(Data{1, 2, 3}), std::nullopt},
        {"a number", Value(7), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SVXDIncomingPushMessage({{SVXUUIDKey, c.value}}).guid(), c.guid);
    }
    EXPECT_FALSE(SVXDIncomingPushMessage({{"c", Value("100")}}).command());
    EXPECT_FALSE(SVXDIncomingPushMessage({{SVXReceivingURIKey, Value(5)}}).receivingURI());
}

TEST(IncomingPushMessageTest, CompressedPayloadsAreUnpackedAndOthersTakenAsTheyAre) {
    const Value::Dict map{{"k", Value("v")}};
    const Data plain = platform::ZqwEncodeDictionary(map).value();
    const Data gzipped = platform::VroCopyGzippedData(plain).value();
    EXPECT_EQ(SVXDIncomingPushMessage::payloadFromDecryptedData(Value(gzipped)), map);
    EXPECT_EQ(SVXDIncomingPushMessage::payloadFromDecryptedData(Value(plain)), map);
    EXPECT_EQ(SVXDIncomingPushMessage::payloadFromDecryptedData(Value(map)), map);
    EXPECT_FALSE(SVXDIncomingPushMessage::payloadFromDecryptedData(Value("text")));
    // Bytes that only look like a gzip stream stay as they are.
    const Data fake{0x1f, 0x8b, 0x00};
    EXPECT_EQ(SVXDIncomingPushMessage::optionallyDecompress(fake), fake);
}

}  // namespace
}  // namespace svx
