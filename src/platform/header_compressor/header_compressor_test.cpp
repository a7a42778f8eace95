#include "platform/header_compressor.h"

#include <gtest/gtest.h>

namespace svx::platform {
namespace {

TEST(HeaderCompressorTest, ContextsStartFromTheConnectionAndOnlyForTCPAndUDP) {
    struct Case {
        int protocol;
        bool made;
    };
    for (const Case& c : {Case{6, true}, Case{17, true}, Case{0, false}, Case{1, false}, Case{58, false},
                          Case{256 + 6, false}}) {
        SVXHCContextRef context(SVXHC_CreateContext(c.protocol, 0x1234, 1024, 49152, 0xFFFFFFFF, 7));
        ASSERT_EQ(context != nullptr, c.made) << c.protocol;
        if (!context)
            continue;
        EXPECT_EQ(context->protocol, c.protocol);
        EXPECT_EQ(context->cid, 0x1234);
        EXPECT_EQ(context->sourcePort, 1024);
        EXPECT_EQ(context->destinationPort, 49152);
        EXPECT_EQ(context->sequenceNumber, 0xFFFFFFFFu);
        EXPECT_EQ(context->acknowledgementNumber, 7u);
    }
    SVXHC_RemoveContext(nullptr);
}

}  // namespace
}  // namespace svx::platform
