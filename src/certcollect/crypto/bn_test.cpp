// The word and modular operations against OpenSSL's BN on random operands of every word count.
#include <openssl/bn.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certcollect/crypto/bn.h"
#include "certcollect/crypto/test_bignum.h"
#include "certcollect/crypto/zp.h"

namespace svx::certcollect {
namespace {

using Big = test::TestBignum;
using test::Words;

// Operands of n words with a random top-word length, so that bit lengths below 32n come up.
Words randomWords(std::mt19937& rng, std::size_t n) {
    Words w(n);
    for (auto& word : w) {
        word = rng();
    }
    unsigned cut = rng() % 33;
    w[n - 1] = cut == 32 ? 0 : w[n - 1] >> cut;
    return w;
}

struct WordCase {
    const char* name;
    // Ours and the reference, both as hexadecimal text, for operands a and b of n words.
    std::function<std::string(std::size_t n, const Words& a, const Words& b)> ours;
    std::function<std::string(std::size_t n, const Big& a, const Big& b)> reference;
};

TEST(BigNumberTest, WordOperationsAgreeWithTheReference) {
    auto mod2n = [](const Big& x, std::size_t n) { return x.mask(32 * n); };
    const WordCase cases[] = {
        {"bn_add",
         [](std::size_t n, const Words& a, const Words& b) {
             Words r(n);
             bn_word carry = bn_add(n, r.data(), a.data(), b.data());
             return test::hex(r) + "/" + std::to_string(carry);
         },
         [&](std::size_t n, const Big& a, const Big& b) {
             Big sum = a + b;
             return mod2n(sum, n).hexWords(n) + "/" + std::to_string(sum.bit(32 * n));
         }},
        {"bn_sub",
         [](std::size_t n, const Words& a, const Words& b) {
             Words r(n);
             bn_word borrow = bn_sub(n, r.data(), a.data(), b.data());
             return test::hex(r) + "/" + std::to_string(borrow);
         },
         [&](std::size_t n, const Big& a, const Big& b) {
             bool borrow = a < b;
             Big diff = borrow ? a + Big::pow2(32 * n) - b : a - b;
             return diff.hexWords(n) + "/" + std::to_string(borrow);
         }},
        {"bn_add1 and bn_sub1",
         [](std::size_t n, const Words& a, const Words& b) {
             Words r(n), s(n);
             bn_word carry = bn_add1(n, r.data(), a.data(), b[0]);
             bn_word borrow = bn_sub1(n, s.data(), a.data(), b[0]);
             return test::hex(r) + "/" + std::to_string(carry) + "/" + test::hex(s) + "/" +
                    std::to_string(borrow);
         },
         [&](std::size_t n, const Big& a, const Big& b) {
             Big w = b.mask(32);
             Big sum = a + w;
             bool borrow = a < w;
             Big diff = borrow ? a + Big::pow2(32 * n) - w : a - w;
             return mod2n(sum, n).hexWords(n) + "/" + std::to_string(sum.bit(32 * n)) + "/" +
                    diff.hexWords(n) + "/" + std::to_string(borrow);
         }},
        {"bn_mul1 and bn_addmul1",
         [](std::size_t n, const Words& a, const Words& b) {
             Words r(n), s = b;
             bn_word top = bn_mul1(n, r.data(), a.data(), b[0]);
             bn_word carry = bn_addmul1(n, s.data(), a.data(), b[0]);
             return test::hex(r) + "/" + test::hex(Words{top}) + "/" + test::hex(s) + "/" +
                    test::hex(Words{carry});
         },
         [&](std::size_t n, const Big& a, const Big& b) {
             Big product = a * b.mask(32);
             Big sum = product + b;
             return product.mask(32 * n).hexWords(n) + "/" + (product >> (32 * n)).hexWords(1) + "/" +
                    sum.mask(32 * n).hexWords(n) + "/" + (sum >> (32 * n)).hexWords(1);
         }},
        {"bn_mul",
         [](std::size_t n, const Words& a, const Words& b) {
             Words r(2 * n);
             bn_mul(n, r.data(), a.data(), b.data());
             return test::hex(r);
         },
         [](std::size_t n, const Big& a, const Big& b) { return (a * b).hexWords(2 * n); }},
        {"bn_sqr",
         [](std::size_t n, const Words& a, const Words&) {
             Words r(2 * n);
             bn_sqr(n, r.data(), a.data());
             return test::hex(r);
         },
         [](std::size_t n, const Big& a, const Big&) { return (a * a).hexWords(2 * n); }},
        {"bn_cmp, bn_n and bn_bitlen",
         [](std::size_t n, const Words& a, const Words& b) {
             return std::to_string(bn_cmp(n, a.data(), b.data())) + "/" +
                    std::to_string(bn_cmp(n, a.data(), a.data())) + "/" + std::to_string(bn_n(n, a.data())) +
                    "/" + std::to_string(bn_bitlen(n, a.data()));
         },
         [](std::size_t, const Big& a, const Big& b) {
             int order = a < b ? -1 : (b < a ? 1 : 0);
             return std::to_string(order) + "/0/" + std::to_string((a.bits() + 31) / 32) + "/" +
                    std::to_string(a.bits());
         }},
        {"bn_shift_right",
         [](std::size_t n, const Words& a, const Words& b) {
             Words r(n);
             unsigned k = b[0] % 32;
             bn_word out = bn_shift_right(n, r.data(), a.data(), k);
             return test::hex(r) + "/" + test::hex(Words{out});
         },
         [](std::size_t n, const Big& a, const Big& b) {
             unsigned k = b.word(0) % 32;
             Big out = k == 0 ? Big(0) : a.mask(k) << (32 - k);
             return (a >> k).hexWords(n) + "/" + out.hexWords(1);
         }},
        {"bn_shift_right_multi",
         [](std::size_t n, const Words& a, const Words& b) {
             Words r = a;
             std::size_t k = b[0] % (32 * n + 40);
             bn_shift_right_multi(n, r.data(), r.data(), k);
             return test::hex(r);
         },
         [](std::size_t n, const Big& a, const Big& b) {
             return (a >> (b.word(0) % (32 * n + 40))).hexWords(n);
         }},
        {"bn_write_uint and bn_read_uint",
         [](std::size_t n, const Words& a, const Words&) {
             std::size_t size = bn_write_uint_size(n, a.data());
             std::vector<std::uint8_t> bytes(size + 2, 0xee);
             bn_write_uint(n, a.data(), size, bytes.data() + 1);
             Words back(n, 0x5a5a5a5a);
             int status = bn_read_uint(n, back.data(), size + 1, bytes.data());  // a leading 0xee
             std::vector<std::uint8_t> padded(bytes.begin() + 1, bytes.end() - 1);
             padded.insert(padded.begin(), 3, 0);  // leading zeros are ignored
             int fits = bn_read_uint(n, back.data(), padded.size(), padded.data());
             return test::hex(bytes) + "/" + std::to_string(status) + "/" + std::to_string(fits) + "/" +
                    test::hex(back);
         },
         [](std::size_t n, const Big& a, const Big&) {
             std::size_t size = (a.bits() + 7) / 8;
             int status = size + 1 > 4 * n ? -1 : 0;
             return "ee" + a.hexBytes(size) + "ee/" + std::to_string(status) + "/0/" + a.hexWords(n);
         }},
    };
    std::mt19937 rng(78);
    for (const auto& c : cases) {
        for (std::size_t n = 1; n <= kBnMaxWords; ++n) {
            for (int round = 0; round < 40; ++round) {
                Words a = randomWords(rng, n);
                Words b = randomWords(rng, n);
                ASSERT_EQ(c.ours(n, a, b), c.reference(n, Big(a), Big(b))) << c.name << " n=" << n;
            }
        }
    }
}

TEST(BigNumberTest, ReciprocalIsTheFloorOfTwoToTwiceTheBitLength) {
    std::mt19937 rng(7);
    for (std::size_t n = 1; n <= kBnMaxWords; ++n) {
        for (int round = 0; round < 30; ++round) {
            Words d = randomWords(rng, n);
            if (bn_n(n, d.data()) == 0) {
                d[0] = 1;
            }
            Words newton(n + 1), bitwise(n + 1);
            bn_make_recip(n, newton.data(), d.data());
            bn_make_recip_shift_sub(n, bitwise.data(), d.data());
            Big dd(d);
            std::string expected = (Big::pow2(2 * dd.bits()) / dd).hexWords(n + 1);
            ASSERT_EQ(test::hex(newton), expected) << "n=" << n;
            ASSERT_EQ(test::hex(bitwise), expected) << "n=" << n;
        }
    }
}

TEST(BigNumberTest, ReadAndWriteEdges) {
    Words r(8);
    std::vector<std::uint8_t> bytes(33, 0xff);
    bytes[0] = 0;
    EXPECT_EQ(bn_read_uint(8, r.data(), 33, bytes.data()), 0);
    EXPECT_EQ(test::hex(r), std::string(64, 'f'));
    bytes[0] = 1;
    EXPECT_EQ(bn_read_uint(8, r.data(), 33, bytes.data()), -1);
    Words zero(8, 0);
    EXPECT_EQ(bn_write_uint_size(8, zero.data()), 0u);
    bn_word p = 1, q = 2;
    EXPECT_EQ(select_ptr(1, &p, &q), &p);
    EXPECT_EQ(select_ptr(0, &p, &q), &q);
}

// A generic record for a random modulus of n words (odd when asked).
ModulusRecord genericRecord(std::mt19937& rng, std::size_t n, bool odd) {
    ModulusRecord zp{};
    zp.n = static_cast<std::uint32_t>(n);
    Words m = randomWords(rng, n);
    m[n - 1] |= rng() % 2 ? 0x80000000u : 1u << (rng() % 32);
    if (odd) {
        m[0] |= 1;
    }
    std::memcpy(zp.modulus, m.data(), n * sizeof(bn_word));
    zp_init(&zp);
    return zp;
}

Words below(std::mt19937& rng, const ModulusRecord& zp) {
    std::size_t n = zp.n;
    Big m(Words(zp.modulus, zp.modulus + n));
    return (Big(randomWords(rng, n)) % m).words(n);
}

struct ModCase {
    const char* name;
    std::function<std::string(const ModulusRecord& zp, const Words& a, const Words& b)> ours;
    std::function<std::string(std::size_t n, const Big& m, const Big& a, const Big& b)> reference;
};

TEST(ModularArithmeticTest, GenericRecordAgreesWithTheReference) {
    const ModCase cases[] = {
        {"zp_add",
         [](const ModulusRecord& zp, const Words& a, const Words& b) {
             Words r = a;
             zp_add(&zp, r.data(), r.data(), b.data());
             return test::hex(r);
         },
         [](std::size_t n, const Big& m, const Big& a, const Big& b) { return ((a + b) % m).hexWords(n); }},
        {"zp_sub",
         [](const ModulusRecord& zp, const Words& a, const Words& b) {
             Words r(zp.n);
             zp_sub(&zp, r.data(), a.data(), b.data());
             return test::hex(r);
         },
         [](std::size_t n, const Big& m, const Big& a, const Big& b) {
             return ((a + m - b) % m).hexWords(n);
         }},
        {"zp_mul and zp_sqr",
         [](const ModulusRecord& zp, const Words& a, const Words& b) {
             Words r(zp.n), s(zp.n);
             zp_mul(&zp, r.data(), a.data(), b.data());
             zp_sqr(&zp, s.data(), a.data());
             return test::hex(r) + "/" + test::hex(s);
         },
         [](std::size_t n, const Big& m, const Big& a, const Big& b) {
             return ((a * b) % m).hexWords(n) + "/" + ((a * a) % m).hexWords(n);
         }},
        {"zp_div2",
         [](const ModulusRecord& zp, const Words& a, const Words&) {
             Words r(zp.n);
             zp_div2(&zp, r.data(), a.data());
             return test::hex(r);
         },
         [](std::size_t n, const Big& m, const Big& a, const Big&) {
             return ((a.bit(0) ? a + m : a) >> 1).hexWords(n);
         }},
        {"zp_modn",
         [](const ModulusRecord& zp, const Words& a, const Words& b) {
             Words x = a;
             x.insert(x.end(), b.begin(), b.end());
             x.insert(x.end(), a.begin(), a.end());
             x.push_back(0xffffffff);
             Words r(zp.n);
             zp_modn(&zp, r.data(), x.size(), x.data());
             return test::hex(r);
         },
         [](std::size_t n, const Big& m, const Big& a, const Big& b) {
             Big x = a + (b << (32 * n)) + (a << (64 * n)) + (Big(0xffffffff) << (96 * n));
             return (x % m).hexWords(n);
         }},
        {"zp_power_fast",
         [](const ModulusRecord& zp, const Words& a, const Words& b) {
             Words r(zp.n), small(zp.n, 0), s(zp.n), zero(zp.n, 0), t(zp.n);
             small[0] = b[0];
             zp_power_fast(&zp, r.data(), a.data(), b.data());
             zp_power_fast(&zp, s.data(), a.data(), small.data());
             zp_power_fast(&zp, t.data(), a.data(), zero.data());
             return test::hex(r) + "/" + test::hex(s) + "/" + test::hex(t);
         },
         [](std::size_t n, const Big& m, const Big& a, const Big& b) {
             return a.powMod(b, m).hexWords(n) + "/" + a.powMod(b.mask(32), m).hexWords(n) + "/" +
                    (Big(1) % m).hexWords(n);
         }},
        {"zp_mod_inv",
         [](const ModulusRecord& zp, const Words& a, const Words&) {
             Words r(zp.n);
             int status = zp_mod_inv(&zp, r.data(), a.data());
             return std::to_string(status) + (status == 0 ? "/" + test::hex(r) : "");
         },
         [](std::size_t n, const Big& m, const Big& a, const Big&) {
             if (a.isZero()) {
                 return std::string("-2");
             }
             auto inverse = a.inverseMod(m);
             return inverse ? "0/" + inverse->hexWords(n) : std::string("-1");
         }},
    };
    std::mt19937 rng(110);
    testing::internal::CaptureStderr();  // a failing inverse lists its operands there
    for (const auto& c : cases) {
        for (std::size_t n = 1; n <= kBnMaxWords; ++n) {
            for (int round = 0; round < 20; ++round) {
                ModulusRecord zp = genericRecord(rng, n, true);
                Big m(Words(zp.modulus, zp.modulus + n));
                if (m.bits() < 2) {
                    continue;
                }
                Words a = below(rng, zp), b = below(rng, zp);
                ASSERT_EQ(c.ours(zp, a, b), c.reference(n, m, Big(a), Big(b))) << c.name << " n=" << n;
            }
        }
    }
    testing::internal::GetCapturedStderr();
}

TEST(ModularArithmeticTest, PrimeModulusRootsAndInverses) {
    // Random primes of both residues modulo 4, from OpenSSL.
    std::mt19937 rng(3);
    for (int bits : {31, 64, 127, 256, 521}) {
        for (unsigned residue : {1u, 3u}) {
            Big p = Big::prime(bits, residue);
            std::size_t n = (bits + 31) / 32;
            ModulusRecord zp{};
            zp.n = static_cast<std::uint32_t>(n);
            Words pw = p.words(n);
            std::memcpy(zp.modulus, pw.data(), n * sizeof(bn_word));
            zp_init(&zp);
            for (int round = 0; round < 10; ++round) {
                Words a = below(rng, zp);
                Words r(n);
                Big aa(a);
                bool is_residue = aa.isZero() || aa.powMod((p - Big(1)) >> 1, p) == Big(1);
                int status = zp_sqrt(&zp, r.data(), a.data());
                if (!p.bit(1)) {
                    EXPECT_EQ(status, -1) << "a modulus of 1 modulo 4 has no root here";
                } else {
                    ASSERT_EQ(status, is_residue ? 0 : -1);
                    if (status == 0) {
                        EXPECT_EQ((Big(r) * Big(r) % p).hexWords(n), aa.hexWords(n));
                    }
                }
                if (aa.isZero()) {
                    EXPECT_EQ(zp_mod_inv_field(&zp, r.data(), a.data()), -1);
                    EXPECT_EQ(zp_mod_inv(&zp, r.data(), a.data()), -2);
                    continue;
                }
                std::string expected = aa.inverseMod(p)->hexWords(n);
                ASSERT_EQ(zp_mod_inv_field(&zp, r.data(), a.data()), 0);
                EXPECT_EQ(test::hex(r), expected);
                ASSERT_EQ(zp_mod_inv(&zp, r.data(), a.data()), 0);
                EXPECT_EQ(test::hex(r), expected);
            }
        }
    }
}

TEST(ModularArithmeticTest, ExponentEdges) {
    std::mt19937 rng(5);
    ModulusRecord zp = genericRecord(rng, 8, true);
    Big m(Words(zp.modulus, zp.modulus + 8));
    Words a = below(rng, zp), e(8, 0), r(8);
    zp_power_fast(&zp, r.data(), a.data(), e.data());
    EXPECT_EQ(test::hex(r), Big(1).hexWords(8));
    e[1] = 1;  // 2^32: a 33-bit exponent takes the two-bit groups
    zp_power_fast(&zp, r.data(), a.data(), e.data());
    EXPECT_EQ(test::hex(r), Big(a).powMod(Big(e), m).hexWords(8));
    // A base at or above the modulus is reduced first.
    Words big(8, 0xffffffff);
    zp_power_fast(&zp, r.data(), big.data(), e.data());
    EXPECT_EQ(test::hex(r), Big(big).powMod(Big(e), m).hexWords(8));
}

}  // namespace
}  // namespace svx::certcollect
