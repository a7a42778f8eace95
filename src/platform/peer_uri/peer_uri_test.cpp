#include "platform/peer_uri.h"

#include <gtest/gtest.h>

namespace svx::platform {
namespace {

TEST(PeerURITest, ATokenURISplitsIntoItsPlainURIAndTokenAndOtherIDsStayWhole) {
    std::optional<Value::Data> token;
    EXPECT_EQ(SVXPlainURI(SVXTokenURIForToken({0xab, 0x01}, "mailto:a@x"), &token), "mailto:a@x");
    EXPECT_EQ(token, (Value::Data{0xab, 0x01}));
    for (const char* plain : {"mailto:a@x", "token:abc/mailto:a@x", "token:zz/tel:+1", "tel:+1"}) {
        EXPECT_EQ(SVXPlainURI(plain, &token), plain);
        EXPECT_FALSE(token) << plain;
    }
    EXPECT_EQ(SVXPlainURI("TOKEN:0A/tel:+1", &token), "tel:+1");
    EXPECT_EQ(token, (Value::Data{0x0a}));
}

TEST(PeerURITest, TheNormalFormIsLowerCaseWithoutSurroundingSpace) {
    EXPECT_EQ(SVXNormalizedURI("  MailTo:A@Example.COM\t\n"), "mailto:a@example.com");
    EXPECT_EQ(SVXNormalizedURI("tel:+1 555"), "tel:+1 555");
    EXPECT_EQ(SVXNormalizedURI(" \t "), "");
}

}  // namespace
}  // namespace svx::platform
