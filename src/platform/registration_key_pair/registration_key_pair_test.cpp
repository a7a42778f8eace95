#include "platform/registration_key_pair.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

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

// The private DER of `pair` with one component taken from `other`.
Value::Data mixedKeyDER(const RSAKeyPair& pair, const RSAKeyPair& other, const char* swapped) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> numbers;
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
          OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
          OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        BIGNUM* number = nullptr;
        const EVP_PKEY* from = std::string_view(name) == swapped ? other.key() : pair.key();
        EXPECT_EQ(EVP_PKEY_get_bn_param(from, name, &number), 1) << name;
        OSSL_PARAM_BLD_push_BN(build, name, number);
        numbers.push_back(number);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* mixed = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(context), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(context, &mixed, EVP_PKEY_KEYPAIR, params), 1);
    unsigned char* raw = nullptr;
    const int length = i2d_PrivateKey(mixed, &raw);
    Value::Data der(raw, raw + std::max(length, 0));
    OPENSSL_free(raw);
    EVP_PKEY_free(mixed);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    for (BIGNUM* number : numbers)
        BN_free(number);
    return der;
}

// A stored key whose public half is not the private half's is refused, whichever component differs.
TEST(RegistrationKeyPairDERTest, AKeyWhoseHalvesDoNotMatchIsRefused) {
    auto pair = *RSAKeyPair::generate();
    auto other = *RSAKeyPair::generate();
    EXPECT_TRUE(RSAKeyPair::fromPrivateKeyDER(mixedKeyDER(*pair, *other, "")));
    for (const char* swapped : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1}) {
        SCOPED_TRACE(swapped);
        const Value::Data der = mixedKeyDER(*pair, *other, swapped);
        ASSERT_FALSE(der.empty());
        EXPECT_FALSE(RSAKeyPair::fromPrivateKeyDER(der));
    }
}

TEST(RegistrationVelkorItemNameTest, AnIdentifierPrefixesTheName) {
    EXPECT_EQ(registrationVelkorItemName(std::nullopt, "blob"), "blob");
    EXPECT_EQ(registrationVelkorItemName(std::string("id"), "blob"), "id-blob");
}

}  // namespace
}  // namespace svx::platform
