#include "platform/gzip.h"

#include <gtest/gtest.h>

namespace svx::platform {
namespace {

TEST(Gzip, RoundTripsAndRejectsWhatIsNotAWholeStream) {
    for (const Value::Data& input : {Value::Data{}, Value::Data(5000, 'a'), Value::Data{1, 2, 3, 255, 0}}) {
        const auto gz = VroCopyGzippedData(input);
        ASSERT_TRUE(gz);
        ASSERT_GE(gz->size(), 2u);
        EXPECT_EQ((*gz)[0], 0x1f);  // the gzip magic, not a bare zlib stream
        EXPECT_EQ((*gz)[1], 0x8b);
        EXPECT_EQ(VroCopyGunzippedData(*gz), input);
        Value::Data truncated(gz->begin(), gz->end() - 4);
        EXPECT_FALSE(VroCopyGunzippedData(truncated));
        Value::Data trailing = *gz;
        trailing.push_back(0);
        EXPECT_FALSE(VroCopyGunzippedData(trailing));
    }
    EXPECT_FALSE(VroCopyGunzippedData(Value::Data{'n', 'o', 't'}));
}

// A small stream that stands for far more than the caller takes is refused, at the exact limit too.
TEST(Gzip, AStreamThatExpandsPastTheLimitIsRefused) {
    const Value::Data large(1 << 20, 0);
    const auto gz = VroCopyGzippedData(large);
    ASSERT_TRUE(gz);
    ASSERT_LT(gz->size(), 4096u);
    EXPECT_EQ(VroCopyGunzippedData(*gz, large.size()), large);
    EXPECT_FALSE(VroCopyGunzippedData(*gz, large.size() - 1));
    EXPECT_FALSE(VroCopyGunzippedData(*gz, 0));
}

}  // namespace
}  // namespace svx::platform
