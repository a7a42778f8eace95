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
    // Plain bytes that happen to be a gzip stream are not unpacked.
    const SVXProtobuf unmarked(*VroCopyGzippedData(bytes), 7);
    EXPECT_EQ(SVXProtobuf::initWithDictionary(unmarked.dictionaryRepresentationWithUncompressedData()).data(),
              unmarked.data());
    // A compressed payload past the gunzip limit stays compressed and says so.
    const auto bomb = VroCopyGzippedData(Value::Data(kVroGunzipMaxLength + 1, 0));
    ASSERT_TRUE(bomb);
    const auto kept = SVXProtobuf::initWithDictionary(
        SVXProtobuf(*bomb, 2, false, true).dictionaryRepresentationWithUncompressedData());
    EXPECT_EQ(kept.data(), *bomb);
    EXPECT_TRUE(kept.isCompressed());
    const auto odd = SVXProtobuf::initWithDictionary(
        {{SVXProtobuf::kDataKey, Value("text")}, {SVXProtobuf::kTypeKey, Value("1")}});
    EXPECT_TRUE(odd.data().empty());
    EXPECT_EQ(odd.type(), 0);
}

}  // namespace
}  // namespace svx::platform
