#include <gtest/gtest.h>

#include <string>

#include "platform/obrelle.h"

namespace svx::platform::obrelle {
namespace {

FullIdentityRef makeIdentity() {
    auto made = createFullIdentity(CredentialProtectionClass::AfterFirstUnlock);
    EXPECT_TRUE(made);
    return *made;
}

PublicIdentityRef publicOf(const FullIdentityRef& identity) {
    auto copied = copyPublicIdentity(*identity);
    EXPECT_TRUE(copied);
    return *copied;
}

class MessageProtectionTest : public ::testing::Test {
  protected:
    FullIdentityRef sender = makeIdentity();
    FullIdentityRef recipient = makeIdentity();
    FullIdentityRef stranger = makeIdentity();
    Value::Data message{'p', 'a', 'y', 'l', 'o', 'a', 'd'};

    Value::Data protect(const Value::Data& plain) {
        auto sealed = ObrSignAndProtectMessage(plain, *sender, *publicOf(recipient));
        EXPECT_TRUE(sealed);
        return sealed ? *sealed : Value::Data();
    }
};

TEST_F(MessageProtectionTest, TheRecipientOpensWhatTheSenderProtected) {
    for (const Value::Data& plain : {message, Value::Data(), Value::Data(100000, 0xab)}) {
        const Value::Data sealed = protect(plain);
        auto opened = ObrVerifyAndExposeMessage(sealed, *publicOf(sender), *recipient);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }
    // Every protection is fresh: the same message twice gives different bytes.
    EXPECT_NE(protect(message), protect(message));
    // Through the table the key manager holds.
    const Library library = Library::linked();
    auto sealed = library.signAndProtectMessage(message, *sender, *publicOf(recipient));
    ASSERT_TRUE(sealed);
    auto opened = library.verifyAndExposeMessage(*sealed, *publicOf(sender), *recipient);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, message);
}

TEST_F(MessageProtectionTest, TheWrongKeysAndAlteredBytesAreRefused) {
    const Value::Data sealed = protect(message);
    // Not the recipient, or not the sender it claims.
    auto wrongRecipient = ObrVerifyAndExposeMessage(sealed, *publicOf(sender), *stranger);
    ASSERT_FALSE(wrongRecipient);
    EXPECT_EQ(wrongRecipient.error().code(), kObrelleErrorAuthentication);
    auto wrongSender = ObrVerifyAndExposeMessage(sealed, *publicOf(stranger), *recipient);
    ASSERT_FALSE(wrongSender);
    EXPECT_EQ(wrongSender.error().code(), kObrelleErrorAuthentication);
    // Any byte changed.
    for (std::size_t i = 0; i < sealed.size(); i += 3) {
        Value::Data tampered = sealed;
        tampered[i] ^= 0x04;
        EXPECT_FALSE(ObrVerifyAndExposeMessage(tampered, *publicOf(sender), *recipient)) << i;
    }
    // An ephemeral point moved off the curve (its last coordinate byte, at the end of the header)
    // is refused before any key agreement.
    Value::Data offCurve = sealed;
    offCurve[4 + 1 + 64] ^= 0x01;
    EXPECT_EQ(ObrVerifyAndExposeMessage(offCurve, *publicOf(sender), *recipient).error().code(),
              kObrelleErrorMalformed);
    // Cut short, empty, or not ours at all.
    EXPECT_FALSE(
        ObrVerifyAndExposeMessage(std::span(sealed).first(sealed.size() - 1), *publicOf(sender), *recipient));
    EXPECT_EQ(ObrVerifyAndExposeMessage({}, *publicOf(sender), *recipient).error().code(),
              kObrelleErrorMalformed);
    EXPECT_EQ(ObrVerifyAndExposeMessage(message, *publicOf(sender), *recipient).error().code(),
              kObrelleErrorMalformed);
}

TEST_F(MessageProtectionTest, TheHashNamesTheProtectedBytes) {
    const Value::Data sealed = protect(message);
    auto first = ObrCopyProtectedMsgHash(sealed, *recipient);
    auto again = ObrCopyProtectedMsgHash(sealed, *stranger);
    ASSERT_TRUE(first);
    ASSERT_TRUE(again);
    EXPECT_EQ(first->size(), 32u);
    // The same bytes give the same hash whoever asks; another protection of the same message not.
    EXPECT_EQ(*first, *again);
    auto other = ObrCopyProtectedMsgHash(protect(message), *recipient);
    ASSERT_TRUE(other);
    EXPECT_NE(*first, *other);
    EXPECT_FALSE(ObrCopyProtectedMsgHash(message, *recipient));
    EXPECT_FALSE(ObrCopyProtectedMsgHash({}, *recipient));
}

}  // namespace
}  // namespace svx::platform::obrelle
