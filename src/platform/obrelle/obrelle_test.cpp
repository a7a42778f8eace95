#include "platform/obrelle.h"

#include <gtest/gtest.h>

#include <string>

namespace svx::platform::obrelle {
namespace {

Value::Data serialize(const FullIdentity& identity) {
    Value::Data bytes;
    EXPECT_TRUE(appendSerialization(identity, bytes));
    return bytes;
}

Value::Data publicData(const FullIdentity& identity) {
    auto publicIdentity = copyPublicIdentity(identity);
    EXPECT_TRUE(publicIdentity);
    Value::Data bytes;
    EXPECT_TRUE(appendPublicSerialization(**publicIdentity, bytes));
    return bytes;
}

TEST(ObrelleTest, AFullIdentityRoundTripsWithItsClassAndItsPublicHalf) {
    for (auto protection : {CredentialProtectionClass::WhenUnlocked,
                            CredentialProtectionClass::AfterFirstUnlock, CredentialProtectionClass::Always}) {
        auto made = createFullIdentity(protection);
        ASSERT_TRUE(made);
        const Value::Data bytes = serialize(**made);
        auto decoded = fullIdentityFromData(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ((*decoded)->protectionClass(), protection);
        EXPECT_EQ(*protectionClassOfData(bytes), protection);
        EXPECT_EQ(serialize(**decoded), bytes);
        EXPECT_EQ(publicData(**decoded), publicData(**made));
        // The public data decodes and holds no private half.
        const Value::Data pub = publicData(**made);
        EXPECT_TRUE(publicIdentityFromData(pub));
        EXPECT_EQ(pub.size() < bytes.size(), true);
        // Its description shows nothing of the keys.
        EXPECT_EQ((*made)->description().find("OBFI"), std::string::npos);
    }
    auto first = createFullIdentity(CredentialProtectionClass::Always);
    auto second = createFullIdentity(CredentialProtectionClass::Always);
    EXPECT_NE(publicData(**first), publicData(**second));
}

TEST(ObrelleTest, TheProtectionClassCanBeChangedAndIsSerialized) {
    auto made = *createFullIdentity(CredentialProtectionClass::Always);
    ASSERT_TRUE(updateProtectionClass(*made, CredentialProtectionClass::WhenUnlocked));
    EXPECT_EQ(*copyProtectionClass(*made), CredentialProtectionClass::WhenUnlocked);
    EXPECT_EQ((*fullIdentityFromData(serialize(*made)))->protectionClass(),
              CredentialProtectionClass::WhenUnlocked);
    EXPECT_TRUE(purgeFromStore(*made));
}

TEST(ObrelleTest, MalformedSerializationsAreRefused) {
    const Value::Data good = serialize(**createFullIdentity(CredentialProtectionClass::Always));
    // Every truncation, and every single-byte change to the header and lengths.
    for (std::size_t size = 0; size < good.size(); ++size) {
        Value::Data cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(fullIdentityFromData(cut)) << size;
    }
    Value::Data longer = good;
    longer.push_back(0);
    EXPECT_FALSE(fullIdentityFromData(longer));
    struct Change {
        const char* name;
        std::size_t offset;
        std::uint8_t value;
    };
    for (const Change& c : {Change{"magic", 0, 'X'}, Change{"version", 4, 2}, Change{"class", 5, 0},
                            Change{"class", 5, 2}, Change{"length", 6, 0xff}, Change{"length", 7, 0}}) {
        SCOPED_TRACE(c.name);
        Value::Data changed = good;
        changed[c.offset] = c.value;
        auto decoded = fullIdentityFromData(changed);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().code(), kObrelleErrorMalformed);
        // The header alone tells only of a bad header.
        EXPECT_EQ(!protectionClassOfData(changed), c.offset < 6);
    }
    EXPECT_FALSE(protectionClassOfData(Value::Data(good.begin(), good.begin() + 5)));
    // A public identity is not a full one, and the other way round.
    const Value::Data pub = publicData(**fullIdentityFromData(good));
    EXPECT_FALSE(fullIdentityFromData(pub));
    EXPECT_FALSE(publicIdentityFromData(good));
}

// A peer's published key bytes are outside input: every truncation, a trailing byte, a changed
// header or length, and a key that is not a point of the curve are refused through the table's
// entry as well.
TEST(ObrelleTest, HostilePublicIdentityBytesAreRefused) {
    const auto create = Library::linked().publicIdentityCreateFromData;
    ASSERT_TRUE(create);
    const Value::Data good = publicData(**createFullIdentity(CredentialProtectionClass::Always));
    ASSERT_TRUE(create(good));
    // The same bytes again give the identity decoded then; whatever differs from them is decoded
    // and checked afresh below.
    EXPECT_EQ(create(good)->get(), create(good)->get());
    for (std::size_t size = 0; size < good.size(); ++size) {
        Value::Data cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(create(cut)) << size;
    }
    Value::Data longer = good;
    longer.push_back(0);
    EXPECT_FALSE(create(longer));
    // Offsets: magic, version, the first length's two bytes, and the signing key's last byte (a
    // coordinate of its point, which then lies off the curve).
    const std::size_t firstLength = (std::size_t{good[5]} << 8) | good[6];
    for (std::size_t offset :
         {std::size_t{0}, std::size_t{4}, std::size_t{5}, std::size_t{6}, std::size_t{6} + firstLength}) {
        Value::Data changed = good;
        changed[offset] ^= 0x01;
        auto decoded = create(changed);
        ASSERT_FALSE(decoded) << offset;
        EXPECT_EQ(decoded.error().code(), kObrelleErrorMalformed) << offset;
    }
}

}  // namespace
}  // namespace svx::platform::obrelle
