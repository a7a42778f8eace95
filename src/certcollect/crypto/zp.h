// Arithmetic modulo a fixed modulus over the word arrays of bn.h. Operands are below the modulus;
// result and operands may share a buffer. The _ws forms take their scratch from a workspace
// cursor (the address of a pointer into a scratch area), advancing it and setting it back before
// they return; the others take it from the stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "certcollect/crypto/bn.h"

namespace svx::certcollect {

struct ModulusRecord;

// Reduces a 2n-word product x to n words.
using ZpReduction = void (*)(const ModulusRecord* zp, bn_word* r, const bn_word* x, bn_word** ws);

// Options bit: elements are kept in Montgomery form (times 2^(32n) modulo m).
inline constexpr std::uint32_t kZpMontgomery = 1;

struct ModulusRecord {
    std::uint32_t n;
    std::uint32_t options;
    ZpReduction reduce;
    bn_word modulus[kBnMaxWords];
    // Generic modulus: floor(2^(2k) / m), k the bit length of m. Montgomery: R^2 mod m.
    bn_word constant[kBnMaxWords + 1];
};

// Scratch one call of any _ws operation takes, in words, for n-word operands.
inline constexpr std::size_t zp_ws_words(std::size_t n) {
    return 8 * (n + 2);
}

void zp_add(const ModulusRecord* zp, bn_word* r, const bn_word* a, const bn_word* b);
void zp_add_ws(const ModulusRecord* zp, bn_word* r, const bn_word* a, const bn_word* b, bn_word** ws);
void zp_sub(const ModulusRecord* zp, bn_word* r, const bn_word* a, const bn_word* b);
void zp_sub_ws(const ModulusRecord* zp, bn_word* r, const bn_word* a, const bn_word* b, bn_word** ws);
void zp_mul(const ModulusRecord* zp, bn_word* r, const bn_word* a, const bn_word* b);
void zp_mul_ws(const ModulusRecord* zp, bn_word* r, const bn_word* a, const bn_word* b, bn_word** ws);
void zp_sqr(const ModulusRecord* zp, bn_word* r, const bn_word* a);
void zp_sqr_ws(const ModulusRecord* zp, bn_word* r, const bn_word* a, bn_word** ws);
// r = a / 2 mod m, m odd.
void zp_div2(const ModulusRecord* zp, bn_word* r, const bn_word* a);
// Barrett reduction of a 2n-word x below 2^(2k) to n words.
void zp_mod(const ModulusRecord* zp, bn_word* r, const bn_word* x, bn_word** ws);
// r = x mod m for x of any word count.
void zp_modn(const ModulusRecord* zp, bn_word* r, std::size_t length, const bn_word* x);
// Completes a generic record whose word count and modulus are set.
void zp_init(ModulusRecord* zp);
// r = a^e (e of n words) in the record's arithmetic; e = 0 gives 1. Not constant-time.
void zp_power_fast(const ModulusRecord* zp, bn_word* r, const bn_word* a, const bn_word* e);
// 0 with r^2 = a; -1 when a has no root or m is not 3 modulo 4.
int zp_sqrt(const ModulusRecord* zp, bn_word* r, const bn_word* a);
// r = a^-1 for a prime modulus, as a^(m - 2); -1 when the result does not check.
int zp_mod_inv_field(const ModulusRecord* zp, bn_word* r, const bn_word* a);
// r = a^-1 of the plain value a by the binary extended Euclidean method; -2 for a = 0, -1 when
// there is none or the result does not check.
int zp_mod_inv(const ModulusRecord* zp, bn_word* r, const bn_word* a);

}  // namespace svx::certcollect
