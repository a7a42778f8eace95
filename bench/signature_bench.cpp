// The certificate collector's signature checks and compact key expansion beside OpenSSL's. Our
// P-256 code works on 32-bit words with a co-Z ladder, so its goal is set against OpenSSL's generic
// prime-field code (a group built from explicit parameters, which OpenSSL does not match to its
// hand-written P-256 code); the ratio to the named curve is printed as well. Ed25519 is measured
// against OpenSSL's own verification.

// The explicit-parameter group is reached through the key functions OpenSSL 3 keeps for
// compatibility only; the provider interface would recognise the curve and take its fast path.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "certcollect/crypto/digest.h"
#include "certcollect/crypto/ec.h"
#include "certcollect/crypto/ed25519.h"
#include "comparison.h"

namespace {

namespace cc = svx::certcollect;
using Bytes = std::vector<std::uint8_t>;

constexpr int kBatch = 200;

template <typename Body>
svxbench::Round timed(Body body) {
    return [body]() -> std::optional<double> {
        const double start = svxbench::now();
        for (int i = 0; i < kBatch; ++i) {
            if (!body())
                return std::nullopt;
        }
        return (svxbench::now() - start) / kBatch;
    };
}

// The P-256 group from its explicit parameters: OpenSSL's generic Montgomery arithmetic.
EC_GROUP* explicitGroup() {
    const EC_GROUP* named = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
    EC_GROUP_get_curve(named, p, a, b, nullptr);
    EC_GROUP* group = EC_GROUP_new_curve_GFp(p, a, b, nullptr);
    // The generator moves over by its encoding: a point belongs to its group's arithmetic.
    std::uint8_t encoded[65];
    EC_POINT_point2oct(named, EC_GROUP_get0_generator(named), POINT_CONVERSION_UNCOMPRESSED, encoded,
                       sizeof encoded, nullptr);
    EC_POINT* generator = EC_POINT_new(group);
    EC_POINT_oct2point(group, generator, encoded, sizeof encoded, nullptr);
    EC_GROUP_set_generator(group, generator, EC_GROUP_get0_order(named), EC_GROUP_get0_cofactor(named));
    EC_POINT_free(generator);
    BN_free(p);
    BN_free(a);
    BN_free(b);
    EC_GROUP_free(const_cast<EC_GROUP*>(named));
    return group;
}

struct P256Case {
    EC_KEY* named_key;
    EC_KEY* explicit_key;
    Bytes public_point;  // uncompressed
    Bytes digest;
    Bytes signature;  // DER
};

P256Case makeP256Case() {
    P256Case c{};
    c.named_key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    EC_KEY_generate_key(c.named_key);
    c.explicit_key = EC_KEY_new();
    EC_GROUP* group = explicitGroup();
    EC_KEY_set_group(c.explicit_key, group);
    c.public_point.resize(65);
    EC_POINT_point2oct(EC_KEY_get0_group(c.named_key), EC_KEY_get0_public_key(c.named_key),
                       POINT_CONVERSION_UNCOMPRESSED, c.public_point.data(), 65, nullptr);
    // The key's point again on the explicit group.
    EC_POINT* point = EC_POINT_new(group);
    EC_POINT_oct2point(group, point, c.public_point.data(), 65, nullptr);
    EC_KEY_set_public_key(c.explicit_key, point);
    EC_POINT_free(point);
    EC_GROUP_free(group);
    c.digest.assign(32, 0x5c);
    c.signature.resize(ECDSA_size(c.named_key));
    unsigned int length = 0;
    ECDSA_sign(0, c.digest.data(), 32, c.signature.data(), &length, c.named_key);
    c.signature.resize(length);
    return c;
}

svxbench::Round opensslVerify(const P256Case& c, EC_KEY* key) {
    return timed([&c, key] {
        return ECDSA_verify(0, c.digest.data(), 32, c.signature.data(), static_cast<int>(c.signature.size()),
                            key) == 1;
    });
}

svxbench::Round opensslCompactImport(const P256Case& c, EC_KEY* key) {
    return timed([&c, key] {
        const EC_GROUP* group = EC_KEY_get0_group(key);
        EC_POINT* point = EC_POINT_new(group);
        BIGNUM* x = BN_bin2bn(c.public_point.data() + 1, 32, nullptr);
        std::uint8_t out[65];
        bool ok =
            EC_POINT_set_compressed_coordinates(group, point, x, 0, nullptr) == 1 &&
            EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out, sizeof out, nullptr) == 65;
        BN_free(x);
        EC_POINT_free(point);
        return ok;
    });
}

void p256() {
    P256Case c = makeP256Case();
    cc::PublicKey key;
    if (cc::ec_import_pub(cc::ec_cp_256(), c.public_point.size(), c.public_point.data(), &key) != 0)
        return;
    auto ours_verify = timed([&c, &key] {
        bool valid = false;
        return cc::ec_verify(&key, 32, c.digest.data(), c.signature.size(), c.signature.data(), &valid) ==
                   0 &&
               valid;
    });
    auto ours_import = timed([&c] {
        cc::PublicKey imported;
        std::uint8_t out[65];
        if (cc::ec_compact_import_pub(cc::ec_cp_256(), 32, c.public_point.data() + 1, &imported) != 0)
            return false;
        cc::ec_export_pub(&imported, out);
        return true;
    });
    svxbench::run({.what = "P-256 ECDSA verification",
                   .reference = "OpenSSL generic prime field",
                   .ours = ours_verify,
                   .theirs = opensslVerify(c, c.explicit_key)});
    svxbench::run({.what = "P-256 ECDSA verification (named curve)",
                   .reference = "OpenSSL P-256",
                   .ours = ours_verify,
                   .theirs = opensslVerify(c, c.named_key)});
    svxbench::run({.what = "P-256 compact key expansion",
                   .reference = "OpenSSL generic prime field",
                   .ours = ours_import,
                   .theirs = opensslCompactImport(c, c.explicit_key)});
    svxbench::run({.what = "P-256 compact key expansion (named curve)",
                   .reference = "OpenSSL P-256",
                   .ours = ours_import,
                   .theirs = opensslCompactImport(c, c.named_key)});
    EC_KEY_free(c.named_key);
    EC_KEY_free(c.explicit_key);
}

void ed25519() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    Bytes message(200, 0x3a), signature(64), pub(32);
    std::size_t length = 64;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, signature.data(), &length, message.data(), message.size());
    EVP_MD_CTX_free(md);
    length = 32;
    EVP_PKEY_get_raw_public_key(key, pub.data(), &length);
    svxbench::run({.what = "Ed25519 verification, 200 B",
                   .reference = "OpenSSL",
                   .ours = timed([&] {
                       return cc::ed25519_verify(cc::sha512_di(), message.size(), message.data(),
                                                 signature.data(), pub.data()) == 0;
                   }),
                   .theirs = timed([&] {
                       // The key made once; each check needs its own verification context.
                       EVP_MD_CTX* v = EVP_MD_CTX_new();
                       bool ok =
                           EVP_DigestVerifyInit(v, nullptr, nullptr, nullptr, key) == 1 &&
                           EVP_DigestVerify(v, signature.data(), 64, message.data(), message.size()) == 1;
                       EVP_MD_CTX_free(v);
                       return ok;
                   })});
    EVP_PKEY_free(key);
}

}  // namespace

int main() {
    p256();
    ed25519();
}
