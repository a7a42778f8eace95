#include "platform/registration_key_pair.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/plist.h"

namespace svx::platform {
namespace {

constexpr const char* kDomain = "com.orvale.svx.daemon";

class RegistrationKeyPairTest : public ::testing::Test {
  protected:
    std::optional<Value::Data> stored() {
        return store.copyItem(kSVXVelkorServiceName, kRegistrationKeyPairItemName);
    }

    SystemMonitor monitor;
    InMemoryCredentialStore store{&monitor};
    InMemoryPreferences preferences;
    RegistrationKeyPairProvider provider{store, preferences, kDomain};
};

TEST_F(RegistrationKeyPairTest, ThePairIsMadeOnceKeptWithItsSignatureAndRenewedOnlyWhenAskedFor) {
    CapturedLog log;
    const RegistrationKeyPairRead first = provider.copyKeyPair();
    ASSERT_TRUE(first.keys);
    EXPECT_EQ(first.signature, sha1HexString(first.keys->publicKeyDER()));
    EXPECT_FALSE(first.needsMigration);
    EXPECT_TRUE(stored());

    const RegistrationKeyPairRead again =
        RegistrationKeyPairProvider(store, preferences, kDomain).copyKeyPair();
    ASSERT_TRUE(again.keys);
    EXPECT_EQ(again.keys->privateKeyDER(), first.keys->privateKeyDER());
    EXPECT_EQ(again.signature, first.signature);

    ASSERT_TRUE(preferences.setValue(kRegenerateRegistrationIdentityKey, Value(true), kDomain));
    const RegistrationKeyPairRead renewed = provider.copyKeyPair();
    ASSERT_TRUE(renewed.keys);
    EXPECT_NE(renewed.keys->publicKeyDER(), first.keys->publicKeyDER());
    EXPECT_NE(renewed.signature, first.signature);
    EXPECT_TRUE(preferences.copyValue(kRegenerateRegistrationIdentityKey, kDomain).isNull());
    EXPECT_EQ(provider.copyKeyPair().keys->publicKeyDER(), renewed.keys->publicKeyDER());
    EXPECT_FALSE(log.contains(Value(first.keys->privateKeyDER()).description()));
}

TEST_F(RegistrationKeyPairTest, StoreFaultsMakeNothingAndAnUndecodableItemIsMovedAside) {
    ASSERT_TRUE(provider.copyKeyPair().keys);
    const Value::Data kept = *stored();
    struct Case {
        std::int32_t status;
        bool needsMigration;
    };
    for (const Case& c : {Case{kCredentialStatusNeedsMigration, true}, Case{kCredentialStatusFailed, false},
                          Case{kCredentialStatusNotAvailable, false}}) {
        SCOPED_TRACE(c.status);
        store.injectStatus(InMemoryCredentialStore::Operation::Read, kRegistrationKeyPairItemName, c.status);
        const RegistrationKeyPairRead read = provider.copyKeyPair();
        EXPECT_FALSE(read.keys);
        EXPECT_EQ(read.needsMigration, c.needsMigration);
    }
    store.injectStatus(InMemoryCredentialStore::Operation::Read, kRegistrationKeyPairItemName,
                       kCredentialStatusSuccess);
    EXPECT_EQ(stored(), kept);
    EXPECT_EQ(store.writeCount(), 1u);

    const Value::Data notAPair = *plist::encodeBinary(
        Value(Value::Dict{{"private-key", Value(Value::Data{1, 2, 3})}, {"signature", Value("x")}}));
    ASSERT_TRUE(store.setItem(kSVXVelkorServiceName, kRegistrationKeyPairItemName, notAPair));
    const RegistrationKeyPairRead fresh = provider.copyKeyPair();
    ASSERT_TRUE(fresh.keys);
    EXPECT_EQ(
        store.copyItem(kSVXVelkorServiceName, std::string(kRegistrationKeyPairItemName) + "-unreadable"),
        notAPair);
    EXPECT_NE(*stored(), notAPair);
}

TEST(RegistrationKeyPairDERTest, OnlyWholeRSAKeysOfFullSizeAreAccepted) {
    auto pair = *RSAKeyPair::generate();
    Value::Data der = pair->privateKeyDER();
    EXPECT_TRUE(RSAKeyPair::fromPrivateKeyDER(der));
    Value::Data longer = der;
    longer.push_back(0);
    EXPECT_FALSE(RSAKeyPair::fromPrivateKeyDER(longer));
    EXPECT_FALSE(RSAKeyPair::fromPrivateKeyDER(Value::Data(der.begin(), der.end() - 1)));
    EXPECT_FALSE(RSAKeyPair::fromPrivateKeyDER((*RSAKeyPair::generate(1024))->privateKeyDER()));
    EXPECT_FALSE(RSAKeyPair::fromPrivateKeyDER(Value::Data{}));
}

TEST(RegistrationVelkorItemNameTest, AnIdentifierPrefixesTheName) {
    EXPECT_EQ(registrationVelkorItemName(std::nullopt, "blob"), "blob");
    EXPECT_EQ(registrationVelkorItemName(std::string("id"), "blob"), "id-blob");
}

}  // namespace
}  // namespace svx::platform
