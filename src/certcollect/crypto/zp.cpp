/*
 * Computes modular sums, products, powers, roots and inverses on arrays of 32-bit words, least
 * significant first. Addition, subtraction and halving work out two candidates and let selectInto
 * pick one. Products are built at double width and go through the record's reduce pointer, so the
 * power ladder serves generic and Montgomery records alike. A generic record needs its word count
 * and modulus set, then zp_init, before its first multiplication. Roots and inverses are
 * multiplied back, and the return code tells whether the check held.
 */
#include "certcollect/crypto/zp.h"

#include <cstring>

#include "certcollect/crypto/digest.h"
#include "certcollect/crypto/workspace.h"

namespace svx::certcollect {

namespace {

// Chooses a when flag is 1, b when 0, and copies it to r.
void selectInto(std::size_t n, bn_word* r, bn_word flag, const bn_word* a, const bn_word* b) {
    bn_set(n, r, select_ptr(flag, a, b));
}

bool isOne(std::size_t n, const bn_word* a) {
    bn_word diff = a[0] ^ 1;
    for (std::size_t i = 1; i < n; ++i) {
        diff |= a[i];
    }
    return diff == 0;
}

// out (words) = the bits of x (length words) from bit `shift` up.
void shiftedWindow(const bn_word* x, std::size_t length, std::size_t shift, bn_word* out, std::size_t words) {
    std::size_t whole = shift / 32;
    unsigned bits = shift % 32;
    for (std::size_t i = 0; i < words; ++i) {
        std::size_t at = i + whole;
        bn_word lo = at < length ? x[at] : 0;
        bn_word hi = at + 1 < length ? x[at + 1] : 0;
        // Shift 36 gives whole 1 and bits 4, so out[0] joins x[1] >> 4 with x[2] << 28. Zero bits
        // need their own case, since shifting a 32-bit word by 32 is undefined.
        out[i] = bits == 0 ? lo : (lo >> bits) | (hi << (32 - bits));
    }
}

// The record's one: R mod m for a Montgomery record (R^2 R^-1), else 1.
void setOne(const ModulusRecord* zp, bn_word* r, bn_word** ws) {
    std::size_t n = zp->n;
    bn_word plain[kBnMaxWords] = {1};
    if (zp->options & kZpMontgomery) {
        zp_mul_ws(zp, r, zp->constant, plain, ws);
    } else {
        bn_set(n, r, plain);
    }
}

}  // namespace

void zp_add_ws(const ModulusRecord* zp, bn_word* r, const bn_word* a, const bn_word* b, bn_word** ws) {
    std::size_t n = zp->n;
    Workspace scratch(ws);
    bn_word* sum = scratch.take(n);
    bn_word* reduced = scratch.take(n);
    bn_word carry = bn_add(n, sum, a, b);
    bn_word borrow = bn_sub(n, reduced, sum, zp->modulus);
    // The reduced value is right when the sum overflowed n words or is at least m. With m = 7, 5 +
    // 4 = 9 subtracts without a borrow and gives 2; 2 + 3 = 5 borrows, so the sum stays.
    selectInto(n, r, carry | (borrow ^ 1), reduced, sum);
}

void zp_add(const ModulusRecord* zp, bn_word* r, const bn_word* a, const bn_word* b) {
    StackWorkspace area;
    zp_add_ws(zp, r, a, b, area.cursor());
}

void zp_sub_ws(const ModulusRecord* zp, bn_word* r, const bn_word* a, const bn_word* b, bn_word** ws) {
    std::size_t n = zp->n;
    Workspace scratch(ws);
    bn_word* diff = scratch.take(n);
    bn_word* corrected = scratch.take(n);
    bn_word borrow = bn_sub(n, diff, a, b);
    // Adding m undoes a wrap below zero, and its carry cancels the borrow: modulo 7, 2 - 5 wraps
    // and plus 7 is 4.
    bn_add(n, corrected, diff, zp->modulus);
    selectInto(n, r, borrow, corrected, diff);
}

void zp_sub(const ModulusRecord* zp, bn_word* r, const bn_word* a, const bn_word* b) {
    StackWorkspace area;
    zp_sub_ws(zp, r, a, b, area.cursor());
}

void zp_mul_ws(const ModulusRecord* zp, bn_word* r, const bn_word* a, const bn_word* b, bn_word** ws) {
    Workspace scratch(ws);
    // The product goes to scratch, so r may be a or b. The cursor now stands behind it, and reduce
    // takes its own scratch from there.
    bn_word* product = scratch.take(2 * zp->n);
    bn_mul(zp->n, product, a, b);
    zp->reduce(zp, r, product, ws);
}

void zp_mul(const ModulusRecord* zp, bn_word* r, const bn_word* a, const bn_word* b) {
    StackWorkspace area;
    zp_mul_ws(zp, r, a, b, area.cursor());
}

void zp_sqr_ws(const ModulusRecord* zp, bn_word* r, const bn_word* a, bn_word** ws) {
    Workspace scratch(ws);
    bn_word* product = scratch.take(2 * zp->n);
    bn_sqr(zp->n, product, a);
    zp->reduce(zp, r, product, ws);
}

void zp_sqr(const ModulusRecord* zp, bn_word* r, const bn_word* a) {
    StackWorkspace area;
    zp_sqr_ws(zp, r, a, area.cursor());
}

void zp_div2(const ModulusRecord* zp, bn_word* r, const bn_word* a) {
    std::size_t n = zp->n;
    bn_word halved[kBnMaxWords];
    bn_word odd[kBnMaxWords];
    bn_shift_right(n, halved, a, 1);
    // For odd a the sum a + m is even, as m is odd, and half of it is a / 2: with m = 7, 3 becomes
    // (3 + 7) / 2 = 5. The carry is bit 32n of the sum and returns as the top bit after the shift.
    bn_word carry = bn_add(n, odd, a, zp->modulus);
    bn_shift_right(n, odd, odd, 1);
    odd[n - 1] |= carry << 31;
    selectInto(n, r, a[0] & 1, odd, halved);
}

void zp_mod(const ModulusRecord* zp, bn_word* r, const bn_word* x, bn_word** ws) {
    std::size_t n = zp->n;
    std::size_t w = n + 1;
    std::size_t k = bn_bitlen(n, zp->modulus);
    Workspace scratch(ws);
    bn_word* q = scratch.take(w);
    bn_word* product = scratch.take(2 * w);
    bn_word* m = scratch.take(w);
    bn_word* rem = scratch.take(w);
    bn_word* reduced = scratch.take(w);
    bn_set(n, m, zp->modulus);
    m[n] = 0;
    // The quotient estimate: ((x >> (k - 1)) * recip) >> (k + 1), at most two below the quotient.
    std::size_t recip_bits = bn_bitlen(w, zp->constant);
    shiftedWindow(x, 2 * n, recip_bits - 2, q, w);
    bn_mul(w, product, q, zp->constant);
    // With m = 7, k is 3 and the constant is 9. For x = 35 the estimate is ((35 >> 2) * 9) >> 4 =
    // 4, one short of 5, so rem becomes 35 - 28 = 7 and the subtractions below bring it to 0.
    shiftedWindow(product, 2 * w, k + 1, q, w);
    bn_mul(w, product, q, m);
    // The low n + 1 words are enough: with the estimate at most two short, the remainder is below
    // 3m and the higher words cancel.
    bn_sub(w, rem, x, product);
    // Three subtractions, each made and its result chosen by the borrow, whatever the value.
    for (int i = 0; i < 3; ++i) {
        bn_word borrow = bn_sub(w, reduced, rem, m);
        selectInto(w, rem, borrow, rem, reduced);
    }
    bn_set(n, r, rem);
}

void zp_modn(const ModulusRecord* zp, bn_word* r, std::size_t length, const bn_word* x) {
    std::size_t n = zp->n;
    std::size_t k = bn_bitlen(n, zp->modulus);
    StackWorkspace area;
    bn_word wide[2 * kBnMaxWords];
    bn_word acc[kBnMaxWords] = {};
    // Horner's rule from the top: acc * 2^s + the next s bits stays below 2^(2k) for s <= k, so
    // each step is one Barrett reduction; s is a whole word unless the modulus is smaller.
    std::size_t s = k >= 32 ? 32 : 1;
    for (std::size_t bit = 32 * length; bit > 0;) {
        bit -= s;
        std::memset(wide, 0, sizeof wide);
        bn_word chunk = s == 32 ? x[bit / 32] : (x[bit / 32] >> (bit % 32)) & 1;
        if (s == 32) {
            bn_set(n, wide + 1, acc);
        } else {
            bn_set(n, wide, acc);
            bn_add(n + 1, wide, wide, wide);
        }
        wide[0] |= chunk;
        // Calls zp_mod directly, so the record's constant must be the Barrett reciprocal and not
        // the R^2 of a Montgomery record.
        zp_mod(zp, acc, wide, area.cursor());
    }
    bn_set(n, r, acc);
    secure_clear(sizeof wide, wide);
    secure_clear(sizeof acc, acc);
}

void zp_init(ModulusRecord* zp) {
    zp->options = 0;
    zp->reduce = zp_mod;
    bn_make_recip(zp->n, zp->constant, zp->modulus);
}

void zp_power_fast(const ModulusRecord* zp, bn_word* r, const bn_word* a, const bn_word* e) {
    std::size_t n = zp->n;
    StackWorkspace area;
    bn_word** ws = area.cursor();
    std::size_t bits = bn_bitlen(n, e);
    if (bits == 0) {
        setOne(zp, r, ws);
        return;
    }
    bn_word base[kBnMaxWords];
    bn_word acc[kBnMaxWords];
    if (bn_cmp(n, a, zp->modulus) >= 0) {
        if (zp->options & kZpMontgomery) {
            // The Montgomery constant is no reciprocal, so zp_modn cannot be used here. One
            // subtraction is enough for a below 2m.
            bn_sub(n, base, a, zp->modulus);
        } else {
            zp_modn(zp, base, n, a);
        }
    } else {
        bn_set(n, base, a);
    }
    auto bitOf = [e](std::size_t i) { return (e[i / 32] >> (i % 32)) & 1; };
    if (bits <= 32) {
        bn_set(n, acc, base);
        // The top bit is already in acc, so the scan starts one below it: e = 5, binary 101, runs
        // through a, a^2, a^4, a^5.
        for (std::size_t i = bits - 1; i-- > 0;) {
            zp_sqr_ws(zp, acc, acc, ws);
            if (bitOf(i)) {
                zp_mul_ws(zp, acc, acc, base, ws);
            }
        }
    } else {
        bn_word square[kBnMaxWords];
        bn_word cube[kBnMaxWords];
        zp_sqr_ws(zp, square, base, ws);
        zp_mul_ws(zp, cube, square, base, ws);
        const bn_word* powers[4] = {nullptr, base, square, cube};
        // The top group holds the highest set bit, so its digit is 1 to 3 and the null entry of
        // powers is not picked.
        std::size_t group = (bits - 1) / 2;
        auto groupOf = [&](std::size_t g) { return bitOf(2 * g) | (bitOf(2 * g + 1) << 1); };
        bn_set(n, acc, powers[groupOf(group)]);
        while (group-- > 0) {
            unsigned digit = groupOf(group);
            zp_sqr_ws(zp, acc, acc, ws);
            // Two squarings move the exponent up by one digit. For digit 2 the base goes in
            // between them, as (acc^2 * a)^2 = acc^4 * a^2; digits 1 and 3 multiply after both,
            // and 0 not at all.
            if (digit == 2) {
                zp_mul_ws(zp, acc, acc, base, ws);
            }
            zp_sqr_ws(zp, acc, acc, ws);
            if (digit == 1 || digit == 3) {
                zp_mul_ws(zp, acc, acc, powers[digit], ws);
            }
        }
        secure_clear(sizeof square, square);
        secure_clear(sizeof cube, cube);
    }
    bn_set(n, r, acc);
    secure_clear(sizeof base, base);
    secure_clear(sizeof acc, acc);
    area.clear();
}

int zp_sqrt(const ModulusRecord* zp, bn_word* r, const bn_word* a) {
    std::size_t n = zp->n;
    if ((zp->modulus[0] & 3) != 3) {
        return -1;
    }
    // (m + 1) / 4 as m / 4 + 1, which cannot overflow.
    bn_word e[kBnMaxWords];
    bn_word root[kBnMaxWords];
    bn_word square[kBnMaxWords];
    // m = 7 gives e = 2. For a = 2 the power is 4, and 16 mod 7 = 2 confirms it; for a = 3 the
    // power is 2, whose square 4 is not 3, so a has no root.
    bn_shift_right(n, e, zp->modulus, 2);
    bn_add1(n, e, e, 1);
    zp_power_fast(zp, root, a, e);
    zp_sqr(zp, square, root);
    if (bn_cmp(n, square, a) != 0) {
        return -1;
    }
    bn_set(n, r, root);
    return 0;
}

int zp_mod_inv_field(const ModulusRecord* zp, bn_word* r, const bn_word* a) {
    std::size_t n = zp->n;
    bn_word e[kBnMaxWords];
    bn_word check[kBnMaxWords];
    bn_word one[kBnMaxWords] = {1};
    bn_sub1(n, e, zp->modulus, 2);
    zp_power_fast(zp, r, a, e);
    // Times a, then once more times a plain 1: the plain value 1 in both arithmetics.
    zp_mul(zp, check, r, a);
    // In Montgomery form the first product is R, and multiplying by a plain 1 strips it: R * 1 *
    // R^-1 = 1.
    zp_mul(zp, check, check, one);
    return isOne(n, check) ? 0 : -1;
}

int zp_mod_inv(const ModulusRecord* zp, bn_word* r, const bn_word* a) {
    std::size_t n = zp->n;
    if (bn_n(n, a) == 0) {
        return -2;
    }
    if ((zp->modulus[0] & 1) == 0) {
        return -1;  // the halving steps need an odd modulus
    }
    bn_word u[kBnMaxWords];
    bn_word v[kBnMaxWords];
    bn_word x1[kBnMaxWords] = {1};
    bn_word x2[kBnMaxWords] = {};
    bn_word value[kBnMaxWords];
    bn_set(n, value, a);  // r may be a's buffer
    bn_set(n, u, a);
    bn_set(n, v, zp->modulus);
    // The loop keeps x1 * a = u and x2 * a = v modulo m, so whichever of u and v reaches 1 has the
    // inverse beside it. For a = 3 and m = 7, v goes 7, 4, 2, 1 while x2 goes 0, 6, 3, 5, and 3 *
    // 5 = 15 is 1 modulo 7.
    while (!isOne(n, u) && !isOne(n, v)) {
        while ((u[0] & 1) == 0) {
            bn_shift_right(n, u, u, 1);
            zp_div2(zp, x1, x1);
        }
        while ((v[0] & 1) == 0) {
            bn_shift_right(n, v, v, 1);
            zp_div2(zp, x2, x2);
        }
        // Both are odd here, so the difference is even and the next pass can halve it.
        int order = bn_cmp(n, u, v);
        if (order > 0) {
            bn_sub(n, u, u, v);
            zp_sub(zp, x1, x1, x2);
        } else if (order < 0) {
            bn_sub(n, v, v, u);
            zp_sub(zp, x2, x2, x1);
        } else {
            // Equal values other than 1 are a common factor of a and m, such as 3 for a = 3 and m
            // = 9.
            return -1;
        }
    }
    bn_set(n, r, isOne(n, u) ? x1 : x2);
    // Checked in plain arithmetic, whatever form the caller's record keeps.
    ModulusRecord plain;
    plain.n = zp->n;
    bn_set(n, plain.modulus, zp->modulus);
    zp_init(&plain);
    bn_word product[kBnMaxWords];
    zp_mul(&plain, product, r, value);
    if (!isOne(n, product)) {
        bn_lprint(n, "r     =0x", r);
        bn_lprint(n, "a     =0x", value);
        bn_lprint(n, "m     =0x", zp->modulus);
        bn_lprint(n, "r*a mod m=0x", product);
        bn_lprint(n, "u     =0x", u);
        bn_lprint(n, "v     =0x", v);
        return -1;
    }
    return 0;
}

}  // namespace svx::certcollect
