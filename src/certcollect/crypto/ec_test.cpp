// P-256 key import and ECDSA verification against OpenSSL's keys, points and signatures.
#include "certcollect/crypto/ec.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certcollect/crypto/test_bignum.h"

namespace svx::certcollect {
namespace {

using Big = test::TestBignum;
using Bytes = std::vector<std::uint8_t>;

// p is the prime of the coordinate field and n the order of the base point G: coordinates are
// reduced modulo kP and scalars modulo kN. The two share their top 32 bits but are not
// interchangeable.
const Big kP = Big::fromHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
const Big kN = Big::fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

// Deleters that let unique_ptr own OpenSSL objects, so an ASSERT that returns early from a test
// still releases them. unique_ptr skips the deleter for a null pointer.
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The group is built on the first call and kept until the program ends. The pointer is borrowed,
// so callers must not free it.
EC_GROUP* group() {
    static std::unique_ptr<EC_GROUP, GroupFree> g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    return g.get();
}

// The uncompressed encoding of d G.
Bytes publicPoint(const Big& d) {
    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group()));
    // OpenSSL computes n G + m Q here; with Q and m null only the generator term d G remains.
    EC_POINT_mul(group(), point.get(), d.get(), nullptr, nullptr, nullptr);
    // 1 form byte, 32 bytes of x and 32 bytes of y.
    Bytes out(65);
    // d must not be a multiple of n: OpenSSL encodes infinity as a single zero byte, not as 65
    // bytes. Tests that can reach a zero scalar therefore compare with the word "infinity" instead
    // of calling this.
    EC_POINT_point2oct(group(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    return out;
}

// An OpenSSL key from its encoded public point and, for signing, its private scalar; null when
// OpenSSL refuses the point.
std::unique_ptr<EVP_PKEY, PkeyFree> opensslKey(const Bytes& pub, const Big* priv) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    if (priv != nullptr) {
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv->get());
    }
    // The builder refers to the pushed data until this call gathers it into the parameter array,
    // so pub and priv have to stay alive up to here.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    // The selection has to match what was pushed: a key pair when there is a private scalar,
    // otherwise the public part alone. When OpenSSL rejects the data, key stays null, and that
    // null is what the caller sees.
    EVP_PKEY_fromdata(ctx.get(), &key, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// Signs the digest bytes as they are, with no hashing step, and returns the DER encoded signature.
// ECDSA draws a fresh nonce from OpenSSL, so signatures differ between runs even though the test's
// own generator is seeded.
Bytes sign(EVP_PKEY* key, const Bytes& digest) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_sign_init(ctx.get());
    std::size_t length = 0;
    // With a null output OpenSSL only reports the largest possible size. The DER form of a given
    // signature can be shorter, since its integers drop leading zero bytes, so the second call
    // updates length and the buffer is cut to it.
    EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size());
    Bytes sig(length);
    EVP_PKEY_sign(ctx.get(), sig.data(), &length, digest.data(), digest.size());
    sig.resize(length);
    return sig;
}

// Folds every kind of refusal into false, so that the result can be compared directly with
// oursVerifies, whichever step of either library turns the input down.
bool opensslVerifies(const Bytes& pub, const Bytes& digest, const Bytes& sig) {
    auto key = opensslKey(pub, nullptr);
    if (!key) {
        return false;
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    EVP_PKEY_verify_init(ctx.get());
    // EVP_PKEY_verify gives 1 for a good signature, 0 for a wrong one and a negative value for an
    // error such as undecodable DER. Comparing with 1 keeps a negative value from counting as
    // true.
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

// Runs import and verification as a caller would and gives true only when both succeed. An import
// failure is a plain false, just as opensslVerifies treats a refused key.
bool oursVerifies(const Bytes& pub, const Bytes& digest, const Bytes& sig) {
    PublicKey key;
    if (ec_import_pub(ec_cp_256(), pub.size(), pub.data(), &key) != 0) {
        return false;
    }
    // Starts as true so that a failing path in ec_verify that forgets to clear the flag is caught
    // by the check below.
    bool valid = true;
    int status = ec_verify(&key, digest.size(), digest.data(), sig.size(), sig.data(), &valid);
    EXPECT_TRUE(status == 0 || !valid) << "a failure never leaves the flag set";
    // Both parts are needed: a wrong signature is a status of 0 with the flag false, so the status
    // alone does not mean that the signature checks.
    return status == 0 && valid;
}

Bytes randomBytes(std::mt19937& rng, std::size_t size) {
    Bytes out(size);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

Big randomScalar(std::mt19937& rng) {
    Bytes bytes = randomBytes(rng, 32);
    // Reducing modulo n - 1 gives 0 to n - 2, and adding 1 shifts that to 1 to n - 1, the range of
    // valid private keys. A draw equal to n - 1 becomes 0 and then 1; a draw of n - 2 becomes n -
    // 1.
    return Big::fromBytes(bytes.data(), bytes.size()) % (kN - Big(1)) + Big(1);
}

// The uncompressed encoding of a projective point, or "infinity".
std::string encodePoint(const ProjectivePoint& p) {
    const CurveParameters* cp = ec_cp_256();
    AffinePoint a;
    // A point at infinity has no affine form, so a nonzero status is read as infinity. Comparing
    // affine encodings also makes two projective points equal when they differ only in Z.
    if (ec_affinify(cp, &a, &p) != 0) {
        return "infinity";
    }
    PublicKey key{cp, {}};
    // Coordinates are packed at the curve's own width, not at kBnMaxWords: x is in words 0 to 7
    // and y in words 8 to 15, so one copy of 16 words moves both.
    std::memcpy(key.point.xyz, a.xy, 16 * sizeof(bn_word));
    Bytes out(65);
    ec_export_pub(&key, out.data());
    return test::hex(out);
}

// Computes the expected result of a compact import independently. A given x belongs to the two
// points (x, y) and (x, p - y); the form byte and x are kept and the smaller of the two roots is
// put behind them. With a toy p of 7 and y = 5 the roots are 5 and 2, and 2 is taken.
Bytes expectedCompactExpansion(const Bytes& uncompressed) {
    Big y = Big::fromBytes(uncompressed.data() + 33, 32);
    Big other = kP - y;
    Bytes out(uncompressed.begin(), uncompressed.begin() + 33);
    Bytes smaller = (other < y ? other : y).bytes(32);
    out.insert(out.end(), smaller.begin(), smaller.end());
    return out;
}

// On failure the returned bytes are 65 zeros and mean nothing; the caller has to look at status
// first.
Bytes compactExpansion(const Bytes& x, int* status) {
    PublicKey key;
    Bytes out(65);
    *status = ec_compact_import_pub(ec_cp_256(), x.size(), x.data(), &key);
    if (*status == 0) {
        ec_export_pub(&key, out.data());
    }
    return out;
}

TEST(P256Test, FieldReductionIsMontgomeryMultiplicationModuloP) {
    std::mt19937 rng(256);
    const ModulusRecord* zp = &ec_cp_256()->field;
    // Montgomery multiplication returns a b / R mod p with R = 2^256, so the expected value needs
    // the inverse of R.
    Big r_inverse = *Big::pow2(256).inverseMod(kP);
    const Big edges[] = {Big(0), Big(1), kP - Big(1), kP - Big(2), Big::pow2(255)};
    for (int round = 0; round < 400; ++round) {
        Bytes ab = randomBytes(rng, 32), bb = randomBytes(rng, 32);
        // The first five rounds pair each edge value with p - 1 and the others use random
        // operands, all reduced below p. In round 2 both are p - 1, that is -1 times -1, so the
        // product is 1 and the expected result is the inverse of R itself.
        Big a = round < 5 ? edges[round] : Big::fromBytes(ab.data(), 32) % kP;
        Big b = round < 5 ? kP - Big(1) : Big::fromBytes(bb.data(), 32) % kP;
        test::Words r(8), sq(8);
        zp_mul(zp, r.data(), a.words(8).data(), b.words(8).data());
        zp_sqr(zp, sq.data(), a.words(8).data());
        ASSERT_EQ(test::hex(r), (a * b * r_inverse % kP).hexWords(8))
            << a.hexBytes(32) << " " << b.hexBytes(32);
        ASSERT_EQ(test::hex(sq), (a * a * r_inverse % kP).hexWords(8));
    }
}

TEST(P256Test, CurveRecordHoldsTheStandardValuesInTheirForms) {
    const CurveParameters* cp = ec_cp_256();
    auto words = [](const bn_word* w, std::size_t n) { return test::hex(test::Words(w, w + n)); };
    const Big b = Big::fromHex("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b");
    EXPECT_EQ(words(cp->field.modulus, 8), kP.hexWords(8));
    // The field constant is R^2 mod p. A Montgomery multiplication by it takes a plain x to x R^2
    // / R = x R, its Montgomery form. The remainder fits in eight words, so the ninth must be
    // zero.
    EXPECT_EQ(words(cp->field.constant, 9), (Big::pow2(512) % kP).hexWords(9));
    EXPECT_EQ(words(cp->b, 8), (b * Big::pow2(256) % kP).hexWords(8));
    EXPECT_EQ(words(cp->order.modulus, 8), kN.hexWords(8));
    // The Barrett constant is the quotient floor(2^512 / n). As n is below 2^256 the quotient is
    // above 2^256, which is why nine words are compared here.
    EXPECT_EQ(words(cp->order.constant, 9), (Big::pow2(512) / kN).hexWords(9));
    Bytes g = publicPoint(Big(1));
    EXPECT_EQ(words(cp->gx, 8), Big::fromBytes(g.data() + 1, 32).hexWords(8));
    EXPECT_EQ(words(cp->gy, 8), Big::fromBytes(g.data() + 33, 32).hexWords(8));
}

// Deterministic bytes whose first byte is the number of the call, so that a one-bit draw
// alternates.
struct CountingSource {
    RandomSource source{[](RandomSource* self, std::size_t count, std::uint8_t* out) {
        // The cast from the source back to its owner holds only while source is the first member
        // of CountingSource. A captureless lambda is needed for the plain function pointer, so the
        // state has to be reached through self.
        auto* counting = reinterpret_cast<CountingSource*>(self);
        for (std::size_t i = 0; i < count; ++i) {
            // Call 1 yields 1, 38, 75 and so on, call 2 yields 2, 39, 76, each modulo 256.
            out[i] = static_cast<std::uint8_t>(counting->calls + 37 * i);
        }
        ++counting->calls;
        return 0;
    }};
    unsigned calls = 1;
};

TEST(P256Test, RandomizedProjectiveFormIsTheSamePoint) {
    const CurveParameters* cp = ec_cp_256();
    AffinePoint g, back;
    std::memcpy(g.xy, cp->gx, 8 * sizeof(bn_word));
    std::memcpy(g.xy + 8, cp->gy, 8 * sizeof(bn_word));
    CountingSource random;
    ProjectivePoint p;
    ASSERT_EQ(ec_projectify(cp, &p, &g, &random.source), 0);
    EXPECT_EQ(ec_is_point_projective(cp, &p), 1);
    ASSERT_EQ(ec_affinify(cp, &back, &p), 0);
    // Only the affine coordinates can be compared: (X, Y, Z) and (t^2 X, t^3 Y, t Z) are the same
    // point for a nonzero t, so the projective words depend on the random draw.
    EXPECT_EQ(test::hex(test::Words(back.xy, back.xy + 16)), test::hex(test::Words(g.xy, g.xy + 16)));
    // Whichever register roles the source picks, the ladder gives the same multiple.
    bn_word k[8] = {0x12345679, 0x9abcdef0, 7, 0, 0, 0, 0, 0x40000000};
    ProjectivePoint plain, randomized;
    AffinePoint a1, a2;
    ASSERT_EQ(ec_mult(cp, &plain, k, &p, nullptr), 0);
    // The source keeps its counter across the runs instead of restarting, so the runs do not all
    // repeat the same draws.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(ec_mult(cp, &randomized, k, &p, &random.source), 0);
        ASSERT_EQ(ec_affinify(cp, &a1, &plain), 0);
        ASSERT_EQ(ec_affinify(cp, &a2, &randomized), 0);
        EXPECT_EQ(test::hex(test::Words(a1.xy, a1.xy + 16)), test::hex(test::Words(a2.xy, a2.xy + 16)));
    }
}

TEST(P256Test, CompactImportOfRandomKeysGivesOpenSSLPointWithTheSmallerRoot) {
    std::mt19937 rng(111);
    for (int round = 0; round < 40; ++round) {
        Bytes pub = publicPoint(randomScalar(rng));
        int status = -9;
        // Bytes 1 to 32 of the uncompressed form are x; the form byte and y are dropped, so the
        // import has to recover y from the curve equation.
        Bytes expanded = compactExpansion(Bytes(pub.begin() + 1, pub.begin() + 33), &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(test::hex(expanded), test::hex(expectedCompactExpansion(pub)));
    }
    // The base point itself.
    Bytes g = publicPoint(Big(1));
    int status = -9;
    EXPECT_EQ(test::hex(compactExpansion(Bytes(g.begin() + 1, g.begin() + 33), &status)),
              test::hex(expectedCompactExpansion(g)));
}

TEST(P256Test, CompactImportRefusesWrongLengthsFieldOverflowAndNonPoints) {
    std::mt19937 rng(2);
    Bytes g = publicPoint(Big(1));
    Bytes gx(g.begin() + 1, g.begin() + 33);
    int status = 0;
    compactExpansion(Bytes(gx.begin(), gx.end() - 1), &status);
    EXPECT_EQ(status, -1) << "31 bytes";
    Bytes longer = gx;
    // The leading zero leaves the value of x unchanged, so the refusal can only come from the
    // length. The X9.63 import differs here and takes zero-padded coordinates.
    longer.insert(longer.begin(), 0);
    compactExpansion(longer, &status);
    EXPECT_EQ(status, -1) << "33 bytes";
    // p is congruent to 0, so an import that merely reduced x would treat it as x = 0. It has to
    // be refused as out of range.
    compactExpansion(kP.bytes(32), &status);
    EXPECT_EQ(status, -1) << "x = p";
    // An x that OpenSSL finds no point for is refused here too; one it finds, accepted.
    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group()));
    int refused = 0;
    for (int round = 0; round < 40; ++round) {
        Bytes x = randomBytes(rng, 32);
        Big xb = Big::fromBytes(x.data(), x.size());
        // The last number picks which of the two roots OpenSSL returns. It does not matter here,
        // because either both roots exist or neither does.
        bool has_point = EC_POINT_set_compressed_coordinates(group(), point.get(), xb.get(), 0, nullptr) == 1;
        compactExpansion(x, &status);
        EXPECT_EQ(status, has_point ? 0 : -1);
        refused += !has_point;
    }
    // About half of all x values have no point, so 40 draws should contain some. Without this
    // check the loop could pass without having tried a refusal.
    EXPECT_GT(refused, 0);
}

TEST(P256Test, X963ImportTakesUncompressedAndHybridFormsOnly) {
    Bytes g = publicPoint(Big(1));
    PublicKey key;
    Bytes out(65);
    for (std::uint8_t first : {0x02, 0x03, 0x04, 0x05, 0x06, 0x07}) {
        Bytes encoded = g;
        encoded[0] = first;
        bool accepted = first == 0x04 || first == 0x06 || first == 0x07;
        ASSERT_EQ(ec_x963_import_pub(ec_cp_256(), encoded.size(), encoded.data(), &key), accepted ? 0 : -1);
        if (accepted) {
            ec_export_pub(&key, out.data());
            // The export writes the uncompressed form, so a hybrid input comes back with 0x04 in
            // front and is compared with g, not with the encoded bytes.
            EXPECT_EQ(test::hex(out), test::hex(g));
        }
    }
    // 64 bytes is an even length, which ec_import_pub turns down before looking at a coordinate.
    Bytes even(g.begin(), g.end() - 1);
    EXPECT_EQ(ec_import_pub(ec_cp_256(), even.size(), even.data(), &key), -1);
    Bytes wide = g;
    wide.insert(wide.begin() + 1, 0);
    // After the first insertion y starts at index 34 instead of 33. The result has 1 + 33 + 33 =
    // 67 bytes: still odd, with a zero in front of both coordinates.
    wide.insert(wide.begin() + 34, 0);
    EXPECT_EQ(ec_import_pub(ec_cp_256(), wide.size(), wide.data(), &key), 0) << "zero bytes in front fit";
    Bytes over = g;
    Bytes p = kP.bytes(32);
    std::copy(p.begin(), p.end(), over.begin() + 1);
    EXPECT_EQ(ec_import_pub(ec_cp_256(), over.size(), over.data(), &key), -1) << "x = p is no field element";
    EXPECT_EQ(ec_x963_import_pub_size(65), 256u);
    // (133 - 1) / 2 is 66 bytes, or 528 bits, but the answer is 521, the field size of P-521. For
    // 65 bytes it is simply 32 * 8 = 256. A length that cannot be an encoding gives 0.
    EXPECT_EQ(ec_x963_import_pub_size(133), 521u);
    EXPECT_EQ(ec_x963_import_pub_size(64), 0u);
    EXPECT_EQ(ec_compact_import_pub_size(32), 256u);
    EXPECT_EQ(ec_compact_import_pub_size(66), 521u);
    EXPECT_EQ(ec_compact_import_pub_size(33), 0u);
}

// A signature SEQUENCE of two INTEGERs of the given content bytes.
Bytes signatureOf(const Bytes& r, const Bytes& s) {
    // Lengths are written in the one-byte DER form, which ends at 127. The largest input used
    // here, a 34-byte r with a 33-byte s, makes a body of 71 bytes; much longer contents would
    // need another length form.
    Bytes body = {0x02, static_cast<std::uint8_t>(r.size())};
    body.insert(body.end(), r.begin(), r.end());
    body.push_back(0x02);
    body.push_back(static_cast<std::uint8_t>(s.size()));
    body.insert(body.end(), s.begin(), s.end());
    Bytes sig = {0x30, static_cast<std::uint8_t>(body.size())};
    sig.insert(sig.end(), body.begin(), body.end());
    return sig;
}

Big fromBn(const BIGNUM* bn) {
    Bytes bytes(BN_num_bytes(bn));
    BN_bn2bin(bn, bytes.data());
    return Big::fromBytes(bytes.data(), bytes.size());
}

// INTEGER content of a non-negative number: minimal, with a zero byte in front of a high bit.
Bytes integerContent(const Big& v) {
    // Rounds the bit count up to whole bytes: 9 bits take 2 bytes. The value 128 gives the single
    // byte 80, whose high bit would mean a negative number, so it becomes 00 80. Zero gives no
    // bytes and gets its one required zero byte below.
    Bytes bytes = v.bytes((v.bits() + 7) / 8);
    if (bytes.empty() || (bytes[0] & 0x80)) {
        bytes.insert(bytes.begin(), 0);
    }
    return bytes;
}

TEST(P256Test, VerificationAgreesWithOpenSSLOnValidMutatedAndMalformedSignatures) {
    std::mt19937 rng(112);
    int valid_count = 0;
    for (int round = 0; round < 24; ++round) {
        Big d = round == 0 ? Big(1) : (round == 1 ? kN - Big(1) : randomScalar(rng));  // G and -G too
        Bytes pub = publicPoint(d);
        auto key = opensslKey(pub, &d);
        ASSERT_TRUE(key);
        // The sizes cover a digest as long as the order, a shorter one and two longer ones. ECDSA
        // uses only the leftmost 256 bits of a longer digest.
        std::size_t digest_size = std::vector<std::size_t>{32, 20, 48, 64}[round % 4];
        Bytes digest = randomBytes(rng, digest_size);
        Bytes sig = sign(key.get(), digest);
        ASSERT_TRUE(opensslVerifies(pub, digest, sig));
        EXPECT_TRUE(oursVerifies(pub, digest, sig)) << "round " << round;
        valid_count += 1;
        // One flipped bit of the signature, the digest or the key.
        for (int flip = 0; flip < 12; ++flip) {
            Bytes s2 = sig, d2 = digest, p2 = pub;
            // Flips 0, 3, 6 and 9 hit the signature, the next in each group of three the digest
            // and the last the key, so each gets four per round.
            Bytes* target = flip % 3 == 0 ? &s2 : (flip % 3 == 1 ? &d2 : &p2);
            std::size_t bit = rng() % (8 * target->size());
            (*target)[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            // Agreement is asserted rather than failure, because a flip can be harmless: a changed
            // bit beyond the first 32 bytes of a 48- or 64-byte digest leaves the signature valid.
            ASSERT_EQ(oursVerifies(p2, d2, s2), opensslVerifies(p2, d2, s2))
                << "round " << round << " flip " << flip << " bit " << bit;
        }
        // Malformed forms of the same signature.
        const std::uint8_t* at = sig.data();
        ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(sig.size()));
        ASSERT_NE(parsed, nullptr);
        // The get0 calls return numbers still owned by parsed, so both have to be copied before it
        // is freed.
        Big rb = fromBn(ECDSA_SIG_get0_r(parsed));
        Big sb = fromBn(ECDSA_SIG_get0_s(parsed));
        ECDSA_SIG_free(parsed);
        Bytes trailing = sig;
        trailing.push_back(0);
        Bytes negative_r = integerContent(rb);
        // integerContent never starts with a high bit, so 0xff in front makes a minimally encoded
        // negative number: the DER is well formed and the sign is what makes it invalid.
        negative_r.insert(negative_r.begin(), 0xff);
        // In order: an extra byte, a missing byte, r = 0, s = n, s + n, a negative r, an INTEGER
        // without content and an empty signature. s + n is congruent to s, so it would verify if
        // the range check were replaced by a reduction modulo n.
        const Bytes malformed[] = {
            trailing,
            Bytes(sig.begin(), sig.end() - 1),
            signatureOf({0x00}, integerContent(sb)),
            signatureOf(integerContent(rb), integerContent(kN)),
            signatureOf(integerContent(rb), integerContent(sb + kN)),
            signatureOf(negative_r, integerContent(sb)),
            signatureOf(integerContent(rb), {}),
            {},
        };
        for (const auto& bad : malformed) {
            EXPECT_FALSE(oursVerifies(pub, digest, bad)) << test::hex(bad);
            EXPECT_FALSE(opensslVerifies(pub, digest, bad)) << test::hex(bad);
        }
        // The same pair re-encoded by us verifies: the decoder reads the two numbers as they are.
        EXPECT_TRUE(oursVerifies(pub, digest, signatureOf(integerContent(rb), integerContent(sb))));
    }
    EXPECT_EQ(valid_count, 24);
}

// Keys that are small multiples of G (or their negatives, or G / 2) make the twin multiplication's
// accumulator meet its table points, so its additions must double equal points and give infinity
// for opposite ones.
TEST(P256Test, RandomSignaturesVerifyForKeysThatAreSmallMultiplesOfTheGenerator) {
    std::mt19937 rng(2026);
    // The last key is one half modulo n: twice (n + 1) / 2 is n + 1, which is 1, so doubling this
    // public key gives G. With a toy n of 7 the key is 4 and 2 * 4 = 8 = 1.
    const Big keys[] = {Big(2), Big(3), Big(7), kN - Big(2), (kN + Big(1)) / Big(2)};
    for (const Big& d : keys) {
        SCOPED_TRACE(d.hexBytes(32));
        Bytes pub = publicPoint(d);
        auto key = opensslKey(pub, &d);
        ASSERT_TRUE(key);
        int rejected = 0;
        // The two multipliers in a verification depend on digest and nonce, so whether the
        // accumulator meets a table point varies by signature; many rounds are needed to reach
        // those cases.
        for (int round = 0; round < 150; ++round) {
            Bytes digest = randomBytes(rng, 32);
            Bytes sig = sign(key.get(), digest);
            ASSERT_TRUE(opensslVerifies(pub, digest, sig));
            rejected += oursVerifies(pub, digest, sig) ? 0 : 1;
            if (round % 10 == 0) {  // and a wrong digest still fails
                digest[0] ^= 1;
                EXPECT_FALSE(oursVerifies(pub, digest, sig));
            }
        }
        EXPECT_EQ(rejected, 0);
    }
}

TEST(P256Test, AdditionOfEqualAndOppositePointsDoublesOrGivesInfinity) {
    const CurveParameters* cp = ec_cp_256();
    CountingSource random;
    // d G in projective form, with Z = 1 or a random Z.
    auto point = [&](const Big& d, bool randomZ) {
        Bytes pub = publicPoint(d);
        PublicKey key;
        // EXPECT is used because ASSERT returns without a value, which does not compile in a
        // lambda that returns a point.
        EXPECT_EQ(ec_import_pub(cp, pub.size(), pub.data(), &key), 0);
        AffinePoint a;
        std::memcpy(a.xy, key.point.xyz, 16 * sizeof(bn_word));
        ProjectivePoint p;
        ec_projectify(cp, &p, &a, randomZ ? &random.source : nullptr);
        return p;
    };
    struct Case {
        Big p, q;
        bool subtract;
        Big expected;  // 0: infinity
    };
    // Expected multiples are taken modulo n: 3 + (n - 3) = n is infinity, 7 - (n - 7) = 14 - n is
    // 14, and (n - 2) + (n - 2) = 2n - 4 is n - 4.
    const Case cases[] = {
        {Big(2), Big(2), false, Big(4)},          {Big(3), kN - Big(3), false, Big(0)},
        {Big(5), Big(5), true, Big(0)},           {Big(7), kN - Big(7), true, Big(14)},
        {Big(1), Big(2), false, Big(3)},          {kN - Big(2), kN - Big(2), false, kN - Big(4)},
    };
    for (const Case& c : cases) {
        for (int form = 0; form < 3; ++form) {  // plain, both random Z, normalized Q
            SCOPED_TRACE(c.p.hexBytes(32) + " " + c.q.hexBytes(32) + " form " + std::to_string(form));
            // In form 1 the two calls draw one after the other from the same source, so p and q
            // get different Z values. Equal points then have unequal words, and the addition has
            // to recognise them by value.
            ProjectivePoint p = point(c.p, form == 1);
            ProjectivePoint q = point(c.q, form == 1);
            ProjectivePoint out;
            // Here q was built without a random source and so has the Z = 1 that the normalized
            // variants require.
            if (form == 2) {
                (c.subtract ? ec_full_sub_normalized : ec_full_add_normalized)(cp, &out, &p, &q);
            } else {
                (c.subtract ? ec_full_sub : ec_full_add)(cp, &out, &p, &q);
            }
            EXPECT_EQ(encodePoint(out), c.expected.isZero() ? "infinity" : test::hex(publicPoint(c.expected)));
            // In place, as the twin multiplication adds into its accumulator.
            (c.subtract ? ec_full_sub : ec_full_add)(cp, &p, &p, &q);
            // The in-place call uses the general functions in every form, so for form 2 this also
            // compares the general result with the normalized one. p is overwritten and must not
            // be reused after it.
            EXPECT_EQ(encodePoint(p), encodePoint(out));
        }
    }
}

TEST(P256Test, VerificationResultsForKeysOffTheCurveAndNonAffineKeys) {
    std::mt19937 rng(5);
    Big d = randomScalar(rng);
    Bytes pub = publicPoint(d);
    auto key = opensslKey(pub, &d);
    Bytes digest = randomBytes(rng, 32);
    Bytes sig = sign(key.get(), digest);
    PublicKey ours;
    ASSERT_EQ(ec_import_pub(ec_cp_256(), pub.size(), pub.data(), &ours), 0);
    ours.point.xyz[8] ^= 1;  // y off the curve: a well-formed answer, flag false
    bool valid = true;
    EXPECT_EQ(ec_verify(&ours, digest.size(), digest.data(), sig.size(), sig.data(), &valid), 0);
    EXPECT_FALSE(valid);
    // The second flip of the same bit restores y, so the next check fails for its Z alone.
    ours.point.xyz[8] ^= 1;
    // Z follows X and Y in the packed layout, so its first word is number 16.
    ours.point.xyz[16] = 2;  // Z = 2
    EXPECT_EQ(ec_verify(&ours, digest.size(), digest.data(), sig.size(), sig.data(), &valid), -2);
    EXPECT_FALSE(valid);
}

TEST(P256Test, ScalarMultiplicationsAgreeWithOpenSSL) {
    std::mt19937 rng(9);
    const CurveParameters* cp = ec_cp_256();
    AffinePoint g;
    std::memcpy(g.xy, cp->gx, 8 * sizeof(bn_word));
    std::memcpy(g.xy + 8, cp->gy, 8 * sizeof(bn_word));
    ProjectivePoint gp;
    ec_projectify(cp, &gp, &g, nullptr);
    auto scalarWords = [](const Big& k) { return k.words(8); };
    // 0 has to give infinity, and n - 1 and n - 2 give -G and -2 G. These small and near-order
    // scalars bring the ladder's registers to infinity or to points close to it.
    const Big edges[] = {Big(0), Big(1), Big(2), Big(3), kN - Big(1), kN - Big(2)};
    for (int round = 0; round < 16; ++round) {
        Big k = round < 6 ? edges[round] : randomScalar(rng);
        Big k2 = randomScalar(rng);
        ProjectivePoint out;
        // The status must be 0 for k = 0 as well: infinity is reported through the resulting
        // point, not as an error.
        ASSERT_EQ(ec_mult(cp, &out, scalarWords(k).data(), &gp, nullptr), 0);
        EXPECT_EQ(encodePoint(out), k.isZero() ? "infinity" : test::hex(publicPoint(k))) << "k=" << k.hexBytes(32);
        // Twin: k G + k2 (5 G).
        ProjectivePoint q, twin;
        Bytes five = publicPoint(Big(5));
        PublicKey fk;
        ec_import_pub(cp, five.size(), five.data(), &fk);
        AffinePoint fa;
        std::memcpy(fa.xy, fk.point.xyz, 16 * sizeof(bn_word));
        ec_projectify(cp, &q, &fa, nullptr);
        ec_twin_mult(cp, &twin, scalarWords(k).data(), &gp, scalarWords(k2).data(), &q);
        // With P = G and Q = 5 G the sum k P + k2 Q is (k + 5 k2) G. For k = n - 1 and k2 = 1 that
        // is n + 4, so 4 G.
        Big total = (k + k2 * Big(5)) % kN;
        EXPECT_EQ(encodePoint(twin), total.isZero() ? "infinity" : test::hex(publicPoint(total)));
        EXPECT_EQ(ec_is_point_projective(cp, &twin), 1);
    }
}

}  // namespace
}  // namespace svx::certcollect
