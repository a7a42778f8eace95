// Ed25519 verification on the published vectors and on keys and signatures made by OpenSSL.
#include "certcollect/crypto/ed25519.h"

#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certcollect/crypto/digest.h"
#include "certcollect/crypto/test_bignum.h"

namespace svx::certcollect {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes publicKeyOf(EVP_PKEY* key) {
    Bytes pub(32);
    std::size_t length = pub.size();
    EVP_PKEY_get_raw_public_key(key, pub.data(), &length);
    return pub;
}

Bytes opensslSign(EVP_PKEY* key, const Bytes& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    Bytes sig(64);
    std::size_t length = sig.size();
    EVP_DigestSign(ctx, sig.data(), &length, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
}

bool opensslVerifies(const Bytes& pub, const Bytes& message, const Bytes& sig) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
    if (!key) {
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get());
    bool ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

int verify(const Bytes& pub, const Bytes& message, const Bytes& sig) {
    return ed25519_verify(sha512_di(), message.size(), message.data(), sig.data(), pub.data());
}

struct Vector {
    const char* secret;
    const char* pub;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aee"
     "b00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed28d"
     "c027beceea1ec40a"},
};

TEST(Ed25519Test, PublishedVectorsVerifyAndEveryFlippedBitFails) {
    for (const auto& v : kVectors) {
        Bytes pub = fromHex(v.pub), message = fromHex(v.message), sig = fromHex(v.signature);
        // The vectors as OpenSSL makes them from the secret keys.
        Bytes secret = fromHex(v.secret);
        Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()));
        ASSERT_EQ(publicKeyOf(key.get()), pub);
        ASSERT_EQ(opensslSign(key.get(), message), sig);
        EXPECT_EQ(verify(pub, message, sig), 0) << v.pub;
        for (Bytes* target : {&message, &sig, &pub}) {
            for (std::size_t bit = 0; bit < 8 * target->size(); ++bit) {
                (*target)[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
                ASSERT_EQ(verify(pub, message, sig), -1) << "bit " << bit << " of " << v.pub;
                (*target)[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            }
        }
    }
}

TEST(Ed25519Test, AgreesWithOpenSSLOnItsSignaturesAndTheirMutations) {
    std::mt19937 rng(112);
    for (int round = 0; round < 30; ++round) {
        EVP_PKEY* raw = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &raw);
        EVP_PKEY_CTX_free(ctx);
        Pkey key(raw);
        Bytes message(rng() % 300);
        for (auto& b : message) {
            b = static_cast<std::uint8_t>(rng());
        }
        Bytes pub = publicKeyOf(key.get());
        Bytes sig = opensslSign(key.get(), message);
        ASSERT_EQ(verify(pub, message, sig), 0);
        for (int flip = 0; flip < 6; ++flip) {
            Bytes m2 = message, s2 = sig, p2 = pub;
            Bytes* target = flip % 3 == 0 && !m2.empty() ? &m2 : (flip % 3 == 1 ? &s2 : &p2);
            std::size_t bit = rng() % (8 * target->size());
            (*target)[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            EXPECT_EQ(verify(p2, m2, s2) == 0, opensslVerifies(p2, m2, s2)) << "bit " << bit;
        }
    }
}

// s + L, little-endian, for an S below L (it stays below 2^256).
Bytes plusOrder(const Bytes& s) {
    const Bytes order = fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    Bytes out(32);
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned sum = s[i] + order[i] + carry;
        out[i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    return out;
}

TEST(Ed25519Test, RefusesSAtOrAboveTheOrderAndKeysThatAreNoPoint) {
    const Vector& v = kVectors[1];
    Bytes pub = fromHex(v.pub), message = fromHex(v.message), sig = fromHex(v.signature);
    Bytes s(sig.begin() + 32, sig.end());
    // S + L passes the group equation; RFC 8032 refuses it, and so does OpenSSL.
    Bytes malleable(sig.begin(), sig.begin() + 32);
    Bytes big = plusOrder(s);
    malleable.insert(malleable.end(), big.begin(), big.end());
    EXPECT_EQ(verify(pub, message, malleable), -1);
    EXPECT_FALSE(opensslVerifies(pub, message, malleable));
    Bytes at_order(sig.begin(), sig.begin() + 32);
    Bytes order = plusOrder(Bytes(32, 0));
    at_order.insert(at_order.end(), order.begin(), order.end());
    EXPECT_EQ(verify(pub, message, at_order), -1);
    // y = 2 has no x on the curve: refused before the message is digested.
    Bytes no_point(32, 0);
    no_point[0] = 2;
    DigestDescriptor watched = *sha512_di();
    static bool finished;
    watched.final = [](const DigestDescriptor* di, DigestContext* ctx, std::uint8_t* out) {
        finished = true;
        sha512_final(di, ctx, out);
    };
    finished = false;
    EXPECT_EQ(ed25519_verify(&watched, message.size(), message.data(), sig.data(), no_point.data()), -1);
    EXPECT_FALSE(finished);
    EXPECT_EQ(ed25519_verify(&watched, message.size(), message.data(), sig.data(), pub.data()), 0);
    EXPECT_TRUE(finished);
    // y = p is no canonical encoding.
    Bytes y_is_p = fromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    GeExtended point;
    EXPECT_EQ(ge_frombytes_negate_vartime(&point, y_is_p.data()), -1);
    Bytes y_is_one(32, 0);
    y_is_one[0] = 1;
    EXPECT_EQ(ge_frombytes_negate_vartime(&point, y_is_one.data()), 0);
    y_is_one[31] = 0x80;  // x = 0 with its sign bit set
    EXPECT_EQ(ge_frombytes_negate_vartime(&point, y_is_one.data()), -1);
}

TEST(Ed25519Test, ScalarReductionAgreesWithTheReference) {
    std::mt19937 rng(8032);
    const auto order =
        test::TestBignum::fromHex("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
    for (int round = 0; round < 200; ++round) {
        Bytes wide(64);
        for (auto& b : wide) {
            b = static_cast<std::uint8_t>(round == 0 ? 0xff : rng());
        }
        Bytes big_endian(wide.rbegin(), wide.rend());
        Bytes expected = (test::TestBignum::fromBytes(big_endian.data(), 64) % order).bytes(32);
        sc_reduce(wide.data());
        ASSERT_EQ(Bytes(wide.rbegin() + 32, wide.rend()), expected);
    }
    Bytes a(32, 7), b(32, 7);
    EXPECT_EQ(crypto_verify_32(a.data(), b.data()), 0);
    b[31] = 8;
    EXPECT_EQ(crypto_verify_32(a.data(), b.data()), -1);
}

}  // namespace
}  // namespace svx::certcollect
