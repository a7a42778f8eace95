#include "platform/protobuf.h"

#include <gtest/gtest.h>

#include "platform/gzip.h"

namespace svx::platform {
namespace {

TEST(SVXProtobuf, MapFormRoundTripsAndUncompressedFormGunzips) {
    const Value::Data bytes(300, 'x');
    SVXProtobuf compressed(*VroCopyGzippedData(bytes), 7, true, true);
    const auto back = SVXProtobuf::initWithDictionary(compressed.dictionaryRepresentation());
    EXPECT_EQ(back.data(), compressed.data());
    EXPECT_EQ(back.type(), 7);
    EXPECT_TRUE(back.isResponse());
    EXPECT_TRUE(back.isCompressed());

    const auto plain =
        SVXProtobuf::initWithDictionary(compressed.dictionaryRepresentationWithUncompressedData());
    EXPECT_EQ(plain.data(), bytes);
    EXPECT_FALSE(plain.isCompressed());
    EXPECT_EQ(plain.type(), 7);

    // Bytes that are no gzip stream are kept as they are; hostile kinds are taken as absent.
    SVXProtobuf raw(Value::Data{1, 2, 3}, 1);
    EXPECT_EQ(SVXProtobuf::initWithDictionary(raw.dictionaryRepresentationWithUncompressedData()).data(),
              raw.data());
    const auto odd = SVXProtobuf::initWithDictionary(
        {{SVXProtobuf::kDataKey, Value("text")}, {SVXProtobuf::kTypeKey, Value("1")}});
    EXPECT_TRUE(odd.data().empty());
    EXPECT_EQ(odd.type(), 0);
}

}  // namespace
}  // namespace svx::platform
