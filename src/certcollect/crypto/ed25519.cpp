/*
 * Checks Ed25519 signatures, with arithmetic modulo p = 2^255 - 19 built up from ten signed limbs.
 * Additions and subtractions leave limbs uncarried, and the next product or squaring brings them
 * back to width. Point doublings and additions yield a completed point, which is then turned into
 * projective form when a doubling follows or extended form when an addition does. Verification
 * decodes the negated public key, hashes and reduces the challenge, runs one double scalar
 * multiplication and compares the encoded result with the first half of the signature. The curve
 * constants and the base point table are computed on first use and shared afterwards; the table's
 * setup calls the point decoder, which itself needs the constants.
 */
#include "certcollect/crypto/ed25519.h"

#include <cstring>

#include "certcollect/crypto/bn.h"
#include "certcollect/crypto/zp.h"

namespace svx::certcollect {

namespace {

// Bit position of each limb, and the end of the last.
constexpr int kLimbStart[11] = {0, 26, 51, 77, 102, 128, 153, 179, 204, 230, 255};

// Must agree with kLimbStart: limb 1 runs from bit 26 to bit 50, which is 25 bits.
constexpr int width(int i) {
    return i % 2 == 0 ? 26 : 25;
}

void fe_0(Fe25519* h) {
    std::memset(h, 0, sizeof *h);
}

void fe_1(Fe25519* h) {
    fe_0(h);
    h->v[0] = 1;
}

void fe_copy(Fe25519* h, const Fe25519* f) {
    *h = *f;
}

// No carry is done, so the result may be a bit wider than its inputs. The products have room for
// that, but long chains of additions without a product between them would outgrow the limbs.
void fe_add(Fe25519* h, const Fe25519* f, const Fe25519* g) {
    for (int i = 0; i < 10; ++i) {
        h->v[i] = f->v[i] + g->v[i];
    }
}

// Limbs may go negative here, which the signed representation allows; fe_tobytes settles the sign
// in the end.
void fe_sub(Fe25519* h, const Fe25519* f, const Fe25519* g) {
    for (int i = 0; i < 10; ++i) {
        h->v[i] = f->v[i] - g->v[i];
    }
}

void fe_neg(Fe25519* h, const Fe25519* f) {
    for (int i = 0; i < 10; ++i) {
        h->v[i] = -f->v[i];
    }
}

// Carries 64-bit column sums into limbs within their widths (the top limb's carry re-enters
// limb 0 times 19, as 2^255 = 19).
void carryColumns(Fe25519* out, std::int64_t h[10]) {
    // Rounds to the nearest multiple of 2^w instead of down, so the remainder lies between
    // -2^(w-1) and 2^(w-1) - 1. With w = 26, a column of 2^26 - 1 carries 1 and keeps -1.
    auto carry = [&](int i) {
        int w = width(i);
        std::int64_t c = (h[i] + (std::int64_t{1} << (w - 1))) >> w;
        // c can be negative, and shifting a negative value left is undefined before C++20, hence
        // the product.
        h[i] -= c * (std::int64_t{1} << w);
        if (i == 9) {
            h[0] += c * 19;
        } else {
            h[i + 1] += c;
        }
    };
    // Two interleaved chains, so that no column grows past 64 bits before it is carried.
    carry(0);
    carry(4);
    carry(1);
    carry(5);
    carry(2);
    carry(6);
    carry(3);
    carry(7);
    // Column 4 was carried at the start, but has since received the carry out of column 3.
    carry(4);
    carry(8);
    carry(9);
    // The carry out of column 9 came back into column 0 multiplied by 19, so column 0 needs a
    // second pass before the narrowing below.
    carry(0);
    for (int i = 0; i < 10; ++i) {
        out->v[i] = static_cast<std::int32_t>(h[i]);
    }
}

// Gives 2 f^2, the 2 Z^2 term of the doubling formula. The final addition is not carried.
void fe_sq2(Fe25519* h, const Fe25519* f) {
    fe_sq(h, f);
    fe_add(h, h, h);
}

void fe_frombytes(Fe25519* h, const std::uint8_t* s) {
    // The 255 low bits, limb by limb; bit 255 is the caller's.
    for (int i = 0; i < 10; ++i) {
        // Bit 26 of the input, for example, is bit 2 of byte 3 and becomes bit 0 of limb 1. Values
        // from p to 2^255 - 1 are accepted unreduced, so a caller that cares must test the range
        // itself.
        std::uint32_t limb = 0;
        for (int bit = kLimbStart[i]; bit < kLimbStart[i + 1]; ++bit) {
            limb |= static_cast<std::uint32_t>((s[bit / 8] >> (bit % 8)) & 1) << (bit - kLimbStart[i]);
        }
        h->v[i] = static_cast<std::int32_t>(limb);
    }
}

// The "sign" is the parity of the fully reduced value. As p is odd, x and p - x have opposite
// parity for nonzero x, so this tells the two roots apart. Limb 0 alone would not do, as the limbs
// are not a unique representation.
bool fe_isnegative(const Fe25519* f) {
    std::uint8_t s[32];
    fe_tobytes(s, f);
    return s[0] & 1;
}

// Limbs can be nonzero for a value that is 0 modulo p, such as p itself, so the test runs on the
// reduced bytes.
bool fe_isnonzero(const Fe25519* f) {
    std::uint8_t s[32];
    fe_tobytes(s, f);
    std::uint8_t any = 0;
    for (auto b : s) {
        any |= b;
    }
    return any != 0;
}

// Raises f to the power 2^times. The first squaring is unconditional, so times must be at least 1.
void fe_sqn(Fe25519* h, const Fe25519* f, int times) {
    fe_sq(h, f);
    for (int i = 1; i < times; ++i) {
        fe_sq(h, h);
    }
}

// z^(2^250 - 1) into t0, with z^11 into z11 (the shared head of both chains).
void pow2250(Fe25519* t0, Fe25519* z11, const Fe25519* z) {
    // Squaring z^(2^n - 1) n times and multiplying by it again gives z^(2^(2n) - 1), which doubles
    // the run of one bits in the exponent. z is still read after z11 is first written, so those
    // two must not be the same object.
    Fe25519 t1, t2, t3;
    fe_sq(z11, z);          // z^2
    fe_sqn(&t1, z11, 2);    // z^8
    fe_mul(&t1, z, &t1);    // z^9
    fe_mul(z11, z11, &t1);  // z^11
    fe_sq(&t2, z11);        // z^22
    // The exponents add up as 9 + 22 = 31.
    fe_mul(&t1, &t1, &t2);  // 2^5 - 1
    fe_sqn(&t2, &t1, 5);
    fe_mul(&t1, &t2, &t1);  // 2^10 - 1
    fe_sqn(&t2, &t1, 10);
    fe_mul(&t2, &t2, &t1);  // 2^20 - 1
    fe_sqn(&t3, &t2, 20);
    fe_mul(&t2, &t3, &t2);  // 2^40 - 1
    fe_sqn(&t2, &t2, 10);
    fe_mul(&t1, &t2, &t1);  // 2^50 - 1
    fe_sqn(&t2, &t1, 50);
    fe_mul(&t2, &t2, &t1);  // 2^100 - 1
    fe_sqn(&t3, &t2, 100);
    fe_mul(&t2, &t3, &t2);  // 2^200 - 1
    fe_sqn(&t2, &t2, 50);
    fe_mul(t0, &t2, &t1);  // 2^250 - 1
}

// z^(p - 2) = z^(2^255 - 21).
void fe_invert(Fe25519* out, const Fe25519* z) {
    Fe25519 t0, z11;
    pow2250(&t0, &z11, z);
    // Five squarings turn the exponent into 2^255 - 32, and z^11 brings it to 2^255 - 21. An input
    // of 0 yields 0, not an error.
    fe_sqn(&t0, &t0, 5);
    fe_mul(out, &t0, &z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3).
void fe_pow22523(Fe25519* out, const Fe25519* z) {
    Fe25519 t0, z11;
    pow2250(&t0, &z11, z);
    // Two squarings give 2^252 - 4, and one more factor z gives 2^252 - 3.
    fe_sqn(&t0, &t0, 2);
    fe_mul(out, &t0, z);
}

void fe_fromint(Fe25519* h, std::int32_t value) {
    fe_0(h);
    // The value may be negative, but must fit limb 0 with no carry.
    h->v[0] = value;
}

// d is the coefficient in the curve equation -x^2 + y^2 = 1 + d x^2 y^2, d2 is 2d for the addition
// formulas, and sqrtm1 corrects the square root in the decoder.
struct Constants {
    Fe25519 d;
    Fe25519 d2;
    Fe25519 sqrtm1;
};

// The neutral element, x = 0 and y = 1.
void ge_p2_0(GeProjective* h) {
    fe_0(&h->X);
    fe_1(&h->Y);
    fe_1(&h->Z);
}

// A completed point stands for x = X/Z and y = Y/T; multiplying across puts both over the common
// denominator Z T.
void ge_p1p1_to_p2(GeProjective* r, const GeCompleted* p) {
    fe_mul(&r->X, &p->X, &p->T);
    fe_mul(&r->Y, &p->Y, &p->Z);
    fe_mul(&r->Z, &p->Z, &p->T);
}

// Costs one product more than ge_p1p1_to_p2, for the T = x y Z that an addition reads and a
// doubling does not.
void ge_p1p1_to_p3(GeExtended* r, const GeCompleted* p) {
    fe_mul(&r->X, &p->X, &p->T);
    fe_mul(&r->Y, &p->Y, &p->Z);
    fe_mul(&r->Z, &p->Z, &p->T);
    fe_mul(&r->T, &p->X, &p->Y);
}

// Prepares the terms of the second operand that do not depend on the first, so that they can be
// reused over many additions. d2 must be 2d.
void ge_p3_to_cached_with(GeCached* r, const GeExtended* p, const Fe25519* d2) {
    fe_add(&r->YplusX, &p->Y, &p->X);
    fe_sub(&r->YminusX, &p->Y, &p->X);
    fe_copy(&r->Z, &p->Z);
    fe_mul(&r->T2d, &p->T, d2);
}

// Computes 2XY as (X + Y)^2 - (X^2 + Y^2), trading a product for a squaring. The fields of r serve
// as scratch space, so the order matters: r->X must keep X^2 until both Y and Z have been formed
// from it.
void ge_p2_dbl(GeCompleted* r, const GeProjective* p) {
    Fe25519 t0;
    fe_sq(&r->X, &p->X);
    fe_sq(&r->Z, &p->Y);
    fe_sq2(&r->T, &p->Z);
    fe_add(&r->Y, &p->X, &p->Y);
    fe_sq(&t0, &r->Y);
    fe_add(&r->Y, &r->Z, &r->X);
    fe_sub(&r->Z, &r->Z, &r->X);
    fe_sub(&r->X, &t0, &r->Y);
    fe_sub(&r->T, &r->T, &r->Z);
}

void ge_p3_dbl(GeCompleted* r, const GeExtended* p) {
    GeProjective q;
    ge_p3_to_p2(&q, p);
    ge_p2_dbl(r, &q);
}

// p + q (negate: p - q) for a cached q.
void ge_add_cached(GeCompleted* r, const GeExtended* p, const GeCached* q, bool negate) {
    Fe25519 t0;
    // Negating a point flips x, which swaps Y + X with Y - X and changes the sign of T. Hence the
    // swapped factors here and the exchanged add and subtract at the end.
    fe_add(&r->X, &p->Y, &p->X);
    fe_sub(&r->Y, &p->Y, &p->X);
    fe_mul(&r->Z, &r->X, negate ? &q->YminusX : &q->YplusX);
    fe_mul(&r->Y, &r->Y, negate ? &q->YplusX : &q->YminusX);
    fe_mul(&r->T, &q->T2d, &p->T);
    fe_mul(&r->X, &p->Z, &q->Z);
    fe_add(&t0, &r->X, &r->X);
    fe_sub(&r->X, &r->Z, &r->Y);
    fe_add(&r->Y, &r->Z, &r->Y);
    if (negate) {
        // r->Z has to be formed first, as the next line overwrites the r->T it reads.
        fe_sub(&r->Z, &t0, &r->T);
        fe_add(&r->T, &t0, &r->T);
    } else {
        fe_add(&r->Z, &t0, &r->T);
        fe_sub(&r->T, &t0, &r->T);
    }
}

// p + q (negate: p - q) for an affine precomputed q.
void ge_add_precomp(GeCompleted* r, const GeExtended* p, const GePrecomp* q, bool negate) {
    Fe25519 t0;
    fe_add(&r->X, &p->Y, &p->X);
    fe_sub(&r->Y, &p->Y, &p->X);
    fe_mul(&r->Z, &r->X, negate ? &q->yminusx : &q->yplusx);
    fe_mul(&r->Y, &r->Y, negate ? &q->yplusx : &q->yminusx);
    fe_mul(&r->T, &q->xy2d, &p->T);
    // The precomputed point has Z = 1, so 2 Z1 Z2 becomes a plain addition; the rest follows
    // ge_add_cached.
    fe_add(&t0, &p->Z, &p->Z);
    fe_sub(&r->X, &r->Z, &r->Y);
    fe_add(&r->Y, &r->Z, &r->Y);
    if (negate) {
        fe_sub(&r->Z, &t0, &r->T);
        fe_add(&r->T, &t0, &r->T);
    } else {
        fe_add(&r->Z, &t0, &r->T);
        fe_sub(&r->T, &t0, &r->T);
    }
}

const Constants& constants() {
    // A function-local static is initialized once, even when several threads make the first call
    // together.
    static const Constants c = [] {
        Constants k{};
        // d = -121665 / 121666.
        Fe25519 num, den;
        fe_fromint(&num, -121665);
        fe_fromint(&den, 121666);
        fe_invert(&den, &den);
        fe_mul(&k.d, &num, &den);
        fe_add(&k.d2, &k.d, &k.d);
        // sqrt(-1) = 2^((p - 1) / 4) = (2^((p - 5) / 8))^2 * 2.
        Fe25519 two;
        // 2 is not a square modulo p, so 2^((p - 1) / 2) is -1 and the power half as large is a
        // root of -1.
        fe_fromint(&two, 2);
        fe_pow22523(&k.sqrtm1, &two);
        fe_sq(&k.sqrtm1, &k.sqrtm1);
        fe_mul(&k.sqrtm1, &k.sqrtm1, &two);
        return k;
    }();
    return c;
}

// The odd multiples of B and the order record, which need the decoder and the constants above.
struct BaseTable {
    // Entry i is (2i + 1) B in affine form, so an odd digit n is found at n / 2: digit 15 uses
    // entry 7.
    GePrecomp odd[8];
    ModulusRecord order;
};

const BaseTable& baseTable() {
    // The decoder called here may use constants() but must not come to call baseTable(), since
    // re-entering the initialization of a static is undefined.
    static const BaseTable table = [] {
        BaseTable t{};
        const Constants& k = constants();
        // B: y = 4/5 with x even; the decoder gives its negation, negated back.
        Fe25519 num, den, y;
        fe_fromint(&num, 4);
        fe_fromint(&den, 5);
        fe_invert(&den, &den);
        fe_mul(&y, &num, &den);
        std::uint8_t b_bytes[32];
        fe_tobytes(b_bytes, &y);
        GeExtended b;
        // fe_tobytes leaves bit 255 clear, which asks for the even x; the decoder then returns the
        // odd one.
        ge_frombytes_negate_vartime(&b, b_bytes);
        fe_neg(&b.X, &b.X);
        // T is the product of X and Y here, so it has to change sign along with X.
        fe_neg(&b.T, &b.T);
        GeCompleted sum;
        GeExtended b2, multiple = b;
        // 2B is the step from each odd multiple to the next.
        ge_p3_dbl(&sum, &b);
        ge_p1p1_to_p3(&b2, &sum);
        GeCached b2_cached;
        ge_p3_to_cached_with(&b2_cached, &b2, &k.d2);
        for (int i = 0; i < 8; ++i) {
            if (i > 0) {
                ge_add_cached(&sum, &multiple, &b2_cached, false);
                ge_p1p1_to_p3(&multiple, &sum);
            }
            Fe25519 zinv, x, yy;
            // Dividing by Z makes the entry affine, as ge_add_precomp assumes. This costs one
            // inversion per entry, paid only when the table is built.
            fe_invert(&zinv, &multiple.Z);
            fe_mul(&x, &multiple.X, &zinv);
            fe_mul(&yy, &multiple.Y, &zinv);
            fe_add(&t.odd[i].yplusx, &yy, &x);
            fe_sub(&t.odd[i].yminusx, &yy, &x);
            fe_mul(&t.odd[i].xy2d, &x, &yy);
            fe_mul(&t.odd[i].xy2d, &t.odd[i].xy2d, &k.d2);
        }
        // L = 2^252 + 27742317777372353535851937790883648493.
        t.order.n = 8;
        // Least significant word first: the top word is 2^28 at bit 224, which gives the 2^252.
        const bn_word l[8] = {0x5cf5d3ed, 0x5812631a, 0xa2f79cd6, 0x14def9de, 0, 0, 0, 0x10000000};
        std::memcpy(t.order.modulus, l, sizeof l);
        zp_init(&t.order);
        return t;
    }();
    return table;
}

void readWords(bn_word* w, const std::uint8_t* s, std::size_t words) {
    for (std::size_t i = 0; i < words; ++i) {
        // Each byte is widened before its shift, so that a byte of 0x80 or more shifted by 24 does
        // not land in the sign bit of an int.
        w[i] = bn_word{s[4 * i]} | bn_word{s[4 * i + 1]} << 8 | bn_word{s[4 * i + 2]} << 16 |
               bn_word{s[4 * i + 3]} << 24;
    }
}

// Signed sliding-window digits: 0 or odd, absolute value at most 15.
void slide(signed char* r, const std::uint8_t* a) {
    for (int i = 0; i < 256; ++i) {
        // Starts with the plain bits of the scalar, least significant first.
        r[i] = static_cast<signed char>(1 & (a[i >> 3] >> (i & 7)));
    }
    for (int i = 0; i < 256; ++i) {
        if (!r[i]) {
            continue;
        }
        for (int b = 1; b <= 6 && i + b < 256; ++b) {
            if (!r[i + b]) {
                continue;
            }
            // Absorbs a higher bit while the digit stays within 15. For the scalar 31, bits 0 to 3
            // merge into the digit 15 at position 0, and bit 4 would make it 31, so the next
            // branch handles it.
            if (r[i] + (r[i + b] << b) <= 15) {
                r[i] = static_cast<signed char>(r[i] + (r[i + b] << b));
                r[i + b] = 0;
            } else if (r[i] - (r[i + b] << b) >= -15) {
                // Subtracts the bit instead and makes up for it by adding one at that position. In
                // the example 15 - 16 = -1, position 4 is cleared and the carry sets position 5:
                // 32 - 1 = 31.
                r[i] = static_cast<signed char>(r[i] - (r[i + b] << b));
                // A carry past position 255 would be lost. ed25519_verify passes only scalars
                // below L, which is under 2^253, so a zero digit is there to stop it.
                for (int k = i + b; k < 256; ++k) {
                    if (!r[k]) {
                        r[k] = 1;
                        break;
                    }
                    r[k] = 0;
                }
            } else {
                // Neither form fits, so the bit is left to begin a later digit.
                break;
            }
        }
    }
}

}  // namespace

// All limbs are read into locals before h is written, so h may be the same object as f or g; many
// callers here depend on that.
void fe_mul(Fe25519* h, const Fe25519* f, const Fe25519* g) {
    // Column k sums f_i g_j over i + j = k, and 19 f_i g_j over i + j = k + 10; a pair of odd
    // limbs counts twice, their weights summing to one bit above the column's. Written out, so
    // that every product stays in a register.
    const std::int64_t f0 = f->v[0];
    const std::int64_t f1 = f->v[1];
    const std::int64_t f2 = f->v[2];
    const std::int64_t f3 = f->v[3];
    const std::int64_t f4 = f->v[4];
    const std::int64_t f5 = f->v[5];
    const std::int64_t f6 = f->v[6];
    const std::int64_t f7 = f->v[7];
    const std::int64_t f8 = f->v[8];
    const std::int64_t f9 = f->v[9];
    const std::int64_t g0 = g->v[0];
    const std::int64_t g1 = g->v[1];
    const std::int64_t g2 = g->v[2];
    const std::int64_t g3 = g->v[3];
    const std::int64_t g4 = g->v[4];
    const std::int64_t g5 = g->v[5];
    const std::int64_t g6 = g->v[6];
    const std::int64_t g7 = g->v[7];
    const std::int64_t g8 = g->v[8];
    const std::int64_t g9 = g->v[9];
    // Limbs 1 and 1 meet at bit 52 while column 2 starts at 51, so their product counts twice.
    // Limbs 1 and 9 meet at bit 256, or 2 * 2^255, and so enter column 0 with the factor 2 * 19 =
    // 38.
    const std::int64_t f1_2 = 2 * f1;
    const std::int64_t f3_2 = 2 * f3;
    const std::int64_t f5_2 = 2 * f5;
    const std::int64_t f7_2 = 2 * f7;
    const std::int64_t f9_2 = 2 * f9;
    const std::int64_t g1_19 = 19 * g1;
    const std::int64_t g2_19 = 19 * g2;
    const std::int64_t g3_19 = 19 * g3;
    const std::int64_t g4_19 = 19 * g4;
    const std::int64_t g5_19 = 19 * g5;
    const std::int64_t g6_19 = 19 * g6;
    const std::int64_t g7_19 = 19 * g7;
    const std::int64_t g8_19 = 19 * g8;
    const std::int64_t g9_19 = 19 * g9;
    std::int64_t h0 = f0 * g0 + f1_2 * g9_19 + f2 * g8_19 + f3_2 * g7_19 + f4 * g6_19 + f5_2 * g5_19 +
                      f6 * g4_19 + f7_2 * g3_19 + f8 * g2_19 + f9_2 * g1_19;
    std::int64_t h1 = f0 * g1 + f1 * g0 + f2 * g9_19 + f3 * g8_19 + f4 * g7_19 + f5 * g6_19 + f6 * g5_19 +
                      f7 * g4_19 + f8 * g3_19 + f9 * g2_19;
    std::int64_t h2 = f0 * g2 + f1_2 * g1 + f2 * g0 + f3_2 * g9_19 + f4 * g8_19 + f5_2 * g7_19 + f6 * g6_19 +
                      f7_2 * g5_19 + f8 * g4_19 + f9_2 * g3_19;
    std::int64_t h3 = f0 * g3 + f1 * g2 + f2 * g1 + f3 * g0 + f4 * g9_19 + f5 * g8_19 + f6 * g7_19 +
                      f7 * g6_19 + f8 * g5_19 + f9 * g4_19;
    std::int64_t h4 = f0 * g4 + f1_2 * g3 + f2 * g2 + f3_2 * g1 + f4 * g0 + f5_2 * g9_19 + f6 * g8_19 +
                      f7_2 * g7_19 + f8 * g6_19 + f9_2 * g5_19;
    std::int64_t h5 = f0 * g5 + f1 * g4 + f2 * g3 + f3 * g2 + f4 * g1 + f5 * g0 + f6 * g9_19 + f7 * g8_19 +
                      f8 * g7_19 + f9 * g6_19;
    std::int64_t h6 = f0 * g6 + f1_2 * g5 + f2 * g4 + f3_2 * g3 + f4 * g2 + f5_2 * g1 + f6 * g0 +
                      f7_2 * g9_19 + f8 * g8_19 + f9_2 * g7_19;
    std::int64_t h7 = f0 * g7 + f1 * g6 + f2 * g5 + f3 * g4 + f4 * g3 + f5 * g2 + f6 * g1 + f7 * g0 +
                      f8 * g9_19 + f9 * g8_19;
    std::int64_t h8 = f0 * g8 + f1_2 * g7 + f2 * g6 + f3_2 * g5 + f4 * g4 + f5_2 * g3 + f6 * g2 + f7_2 * g1 +
                      f8 * g0 + f9_2 * g9_19;
    std::int64_t h9 =
        f0 * g9 + f1 * g8 + f2 * g7 + f3 * g6 + f4 * g5 + f5 * g4 + f6 * g3 + f7 * g2 + f8 * g1 + f9 * g0;
    std::int64_t col[10] = {h0, h1, h2, h3, h4, h5, h6, h7, h8, h9};
    carryColumns(h, col);
}

void fe_sq(Fe25519* h, const Fe25519* f) {
    // The products of fe_mul with each pair of distinct limbs once, doubled.
    const std::int64_t f0 = f->v[0];
    const std::int64_t f1 = f->v[1];
    const std::int64_t f2 = f->v[2];
    const std::int64_t f3 = f->v[3];
    const std::int64_t f4 = f->v[4];
    const std::int64_t f5 = f->v[5];
    const std::int64_t f6 = f->v[6];
    const std::int64_t f7 = f->v[7];
    const std::int64_t f8 = f->v[8];
    const std::int64_t f9 = f->v[9];
    // The factors combine 2 for a pair of distinct limbs, 2 for two odd limbs and 19 for wrapping
    // past 2^255: f1 f9 gets all three, 76, while f5 f5 gets 38 and f6 f6, in column 2, gets 19.
    std::int64_t h0 = f0 * f0 + 76 * f1 * f9 + 38 * f2 * f8 + 76 * f3 * f7 + 38 * f4 * f6 + 38 * f5 * f5;
    std::int64_t h1 = 2 * f0 * f1 + 38 * f2 * f9 + 38 * f3 * f8 + 38 * f4 * f7 + 38 * f5 * f6;
    std::int64_t h2 = 2 * f0 * f2 + 2 * f1 * f1 + 76 * f3 * f9 + 38 * f4 * f8 + 76 * f5 * f7 + 19 * f6 * f6;
    std::int64_t h3 = 2 * f0 * f3 + 2 * f1 * f2 + 38 * f4 * f9 + 38 * f5 * f8 + 38 * f6 * f7;
    std::int64_t h4 = 2 * f0 * f4 + 4 * f1 * f3 + f2 * f2 + 76 * f5 * f9 + 38 * f6 * f8 + 38 * f7 * f7;
    std::int64_t h5 = 2 * f0 * f5 + 2 * f1 * f4 + 2 * f2 * f3 + 38 * f6 * f9 + 38 * f7 * f8;
    std::int64_t h6 = 2 * f0 * f6 + 4 * f1 * f5 + 2 * f2 * f4 + 2 * f3 * f3 + 76 * f7 * f9 + 19 * f8 * f8;
    std::int64_t h7 = 2 * f0 * f7 + 2 * f1 * f6 + 2 * f2 * f5 + 2 * f3 * f4 + 38 * f8 * f9;
    std::int64_t h8 = 2 * f0 * f8 + 4 * f1 * f7 + 2 * f2 * f6 + 4 * f3 * f5 + f4 * f4 + 38 * f9 * f9;
    std::int64_t h9 = 2 * f0 * f9 + 2 * f1 * f8 + 2 * f2 * f7 + 2 * f3 * f6 + 2 * f4 * f5;
    std::int64_t col[10] = {h0, h1, h2, h3, h4, h5, h6, h7, h8, h9};
    carryColumns(h, col);
}

// Writes the one representative in 0 to p - 1, on which the parity, zero and equality tests rely.
void fe_tobytes(std::uint8_t* s, const Fe25519* h) {
    std::int64_t v[10];
    for (int i = 0; i < 10; ++i) {
        v[i] = h->v[i];
    }
    // q = 1 exactly when the value is at least p: then adding 19 carries out of bit 255.
    std::int64_t q = (19 * v[9] + (std::int64_t{1} << 24)) >> 25;
    // Only follows the carry through the limbs to find q; v itself is not changed yet.
    for (int i = 0; i < 10; ++i) {
        q = (v[i] + q) >> width(i);
    }
    // Adding 19 q here and dropping everything from bit 255 up below subtracts q p in total. For
    // the value p, q is 1 and p + 19 = 2^255, which leaves 0.
    v[0] += 19 * q;
    for (int i = 0; i < 9; ++i) {
        // This carry rounds down, unlike the one in carryColumns, so each limb ends up
        // non-negative and its bits can be packed directly.
        std::int64_t c = v[i] >> width(i);
        v[i + 1] += c;
        v[i] -= c * (std::int64_t{1} << width(i));
    }
    v[9] &= (std::int64_t{1} << 25) - 1;
    std::memset(s, 0, 32);
    for (int i = 0; i < 10; ++i) {
        for (int bit = kLimbStart[i]; bit < kLimbStart[i + 1]; ++bit) {
            s[bit / 8] |= static_cast<std::uint8_t>(((v[i] >> (bit - kLimbStart[i])) & 1) << (bit % 8));
        }
    }
}

void ge_p3_to_p2(GeProjective* r, const GeExtended* p) {
    fe_copy(&r->X, &p->X);
    fe_copy(&r->Y, &p->Y);
    fe_copy(&r->Z, &p->Z);
}

// Decodes 32 bytes into the negative of the point they encode, with Z = 1. Returns 0, or -1 if y
// is out of range, no x exists, or x is 0 with the sign bit set; h may be partly written by then.
// The running time depends on the input.
int ge_frombytes_negate_vartime(GeExtended* h, const std::uint8_t* s) {
    const Constants& k = constants();
    // A y of p or above is not the canonical encoding of a field element.
    static const std::uint8_t kP[32] = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    // Compares with p from the most significant byte down, so the first difference decides. The
    // sign of x in bit 255 is masked off, as it is no part of y.
    for (int i = 31; i >= 0; --i) {
        std::uint8_t byte = i == 31 ? s[i] & 0x7f : s[i];
        if (byte != kP[i]) {
            if (byte > kP[i]) {
                return -1;
            }
            break;
        }
        if (i == 0) {
            return -1;  // exactly p
        }
    }
    // The curve equation gives x^2 = u / v. The power used below finds a candidate root of that
    // quotient without a separate inversion.
    Fe25519 u, v, v3, vxx, check;
    fe_frombytes(&h->Y, s);
    fe_1(&h->Z);
    fe_sq(&u, &h->Y);
    fe_mul(&v, &u, &k.d);
    fe_sub(&u, &u, &h->Z);  // u = y^2 - 1
    fe_add(&v, &v, &h->Z);  // v = d y^2 + 1
    fe_sq(&v3, &v);
    fe_mul(&v3, &v3, &v);  // v^3
    fe_sq(&h->X, &v3);
    fe_mul(&h->X, &h->X, &v);
    fe_mul(&h->X, &h->X, &u);  // u v^7
    fe_pow22523(&h->X, &h->X);
    fe_mul(&h->X, &h->X, &v3);
    fe_mul(&h->X, &h->X, &u);  // u v^3 (u v^7)^((p - 5) / 8)
    fe_sq(&vxx, &h->X);
    fe_mul(&vxx, &vxx, &v);
    fe_sub(&check, &vxx, &u);
    // The candidate satisfies v x^2 = u, or v x^2 = -u, or neither. The second case is mended by
    // the factor sqrt(-1), which flips the sign of x^2; in the third, u / v has no root and y
    // belongs to no point.
    if (fe_isnonzero(&check)) {
        fe_add(&check, &vxx, &u);
        if (fe_isnonzero(&check)) {
            return -1;
        }
        fe_mul(&h->X, &h->X, &k.sqrtm1);
    }
    // x = 0 has no negative: its sign bit set is no encoding.
    if (!fe_isnonzero(&h->X) && (s[31] >> 7)) {
        return -1;
    }
    // Equal parity means that x is the encoded root, so it is flipped to obtain the negated point:
    // sign bit 0 with an even x gives the odd one.
    if (fe_isnegative(&h->X) == ((s[31] >> 7) != 0)) {
        fe_neg(&h->X, &h->X);
    }
    // Has to follow the sign choice, as T must match the final X.
    fe_mul(&h->T, &h->X, &h->Y);
    return 0;
}

// Computes r = a A + b B for the base point B, with one run of doublings shared by both scalars.
// Branches and table indexes depend on the scalars, so the time varies with them.
void ge_double_scalarmult_vartime(GeProjective* r, const std::uint8_t* a, const GeExtended* A,
                                  const std::uint8_t* b) {
    const Constants& k = constants();
    const BaseTable& base = baseTable();
    signed char aslide[256];
    signed char bslide[256];
    GeCached ai[8];  // A, 3A, ..., 15A
    GeCompleted t;
    GeExtended u, a2;
    slide(aslide, a);
    slide(bslide, b);
    ge_p3_to_cached_with(&ai[0], A, &k.d2);
    ge_p3_dbl(&t, A);
    ge_p1p1_to_p3(&a2, &t);
    for (int i = 0; i < 7; ++i) {
        // Each entry is the previous one plus 2A, so ai[i] holds (2i + 1) A.
        ge_add_cached(&t, &a2, &ai[i], false);
        ge_p1p1_to_p3(&u, &t);
        ge_p3_to_cached_with(&ai[i + 1], &u, &k.d2);
    }
    ge_p2_0(r);
    int i = 255;
    // Leading zero digits would only double the neutral element. If both scalars are 0, r stays
    // neutral.
    while (i >= 0 && !aslide[i] && !bslide[i]) {
        --i;
    }
    for (; i >= 0; --i) {
        ge_p2_dbl(&t, r);
        if (aslide[i] != 0) {
            ge_p1p1_to_p3(&u, &t);
            // The digit is odd, so halving its absolute value gives the index: -7 selects ai[3],
            // which is 7A, and subtracts it.
            ge_add_cached(&t, &u, &ai[(aslide[i] > 0 ? aslide[i] : -aslide[i]) / 2], aslide[i] < 0);
        }
        if (bslide[i] != 0) {
            ge_p1p1_to_p3(&u, &t);
            ge_add_precomp(&t, &u, &base.odd[(bslide[i] > 0 ? bslide[i] : -bslide[i]) / 2], bslide[i] < 0);
        }
        // The next step is a doubling or the end, and neither needs T.
        ge_p1p1_to_p2(r, &t);
    }
}

// The encoding is the affine y with the parity of x in bit 255. fe_tobytes leaves that bit clear,
// so the XOR simply sets it.
void ge_tobytes(std::uint8_t* s, const GeProjective* h) {
    Fe25519 recip, x, y;
    fe_invert(&recip, &h->Z);
    fe_mul(&x, &h->X, &recip);
    fe_mul(&y, &h->Y, &recip);
    fe_tobytes(s, &y);
    s[31] ^= static_cast<std::uint8_t>(fe_isnegative(&x) << 7);
}

void ge_p3_tobytes(std::uint8_t* s, const GeExtended* h) {
    GeProjective p;
    ge_p3_to_p2(&p, h);
    ge_tobytes(s, &p);
}

// Reduces a 64-byte little-endian number modulo L in place: the result takes the low 32 bytes and
// the upper 32 become zero.
void sc_reduce(std::uint8_t* s) {
    const ModulusRecord* order = &baseTable().order;
    bn_word x[16];
    bn_word r[8];
    readWords(x, s, 16);
    zp_modn(order, r, 16, x);
    std::memset(s, 0, 64);
    for (int i = 0; i < 8; ++i) {
        for (int byte = 0; byte < 4; ++byte) {
            s[4 * i + byte] = static_cast<std::uint8_t>(r[i] >> (8 * byte));
        }
    }
    secure_clear(sizeof x, x);
}

int crypto_verify_32(const std::uint8_t* x, const std::uint8_t* y) {
    // Unsigned, so that 0 - 1 wraps to all ones: bit 8 is then 1 and the result is 0. Any
    // difference lies in 1 to 255, bit 8 of it minus one is 0, and the result is -1.
    unsigned differences = 0;
    for (int i = 0; i < 32; ++i) {
        differences |= x[i] ^ y[i];
    }
    // 0 for no difference, -1 otherwise, without a branch on the bytes.
    return static_cast<int>((1 & ((differences - 1) >> 8))) - 1;
}

// Returns 0 if the signature holds and -1 otherwise. signature is 64 bytes, R followed by S, and
// public_key is 32. The digest's output goes into a 64-byte buffer and must not be longer than
// that.
int ed25519_verify(const DigestDescriptor* di, std::size_t message_length, const std::uint8_t* message,
                   const std::uint8_t* signature, const std::uint8_t* public_key) {
    GeExtended minus_a;
    if (ge_frombytes_negate_vartime(&minus_a, public_key) != 0) {
        return -1;
    }
    // S must be below L (RFC 8032 section 5.1.7), or S and S + L would both verify.
    bn_word s[8];
    readWords(s, signature + 32, 8);
    if (bn_cmp(8, s, baseTable().order.modulus) >= 0) {
        return -1;
    }
    // k = H(R || A || M) mod L.
    std::uint8_t k[64] = {};
    DigestContext ctx;
    // R and the key are hashed as the bytes received, in this order.
    digest_init(di, &ctx);
    digest_update(di, &ctx, 32, signature);
    digest_update(di, &ctx, 32, public_key);
    digest_update(di, &ctx, message_length, message);
    di->final(di, &ctx, k);
    secure_clear(sizeof ctx, &ctx);
    sc_reduce(k);
    GeProjective r;
    // A valid signature has S B = R + k A, so S B + k (-A) must give R; this is why the key was
    // decoded negated.
    ge_double_scalarmult_vartime(&r, k, &minus_a, signature + 32);
    std::uint8_t check[32];
    ge_tobytes(check, &r);
    // Compares encodings, so R itself is never decoded, and an R that is not in canonical form
    // cannot match.
    return crypto_verify_32(check, signature);
}

}  // namespace svx::certcollect
