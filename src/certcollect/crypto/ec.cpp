/*
 * Implements P-256 point arithmetic, public key import and export, and ECDSA signature
 * verification. Field elements are little-endian arrays of 32-bit words; imported keys and affine
 * points hold plain values, while the point operations work on Jacobian coordinates in Montgomery
 * form, with ec_projectify and ec_affinify converting between the two. ec_verify decodes the
 * signature and passes it to ec_verify_internal, which checks ranges and the curve equation,
 * combines two scalar multiplications in ec_twin_mult and compares the resulting x with r. A point
 * with Z = 0 stands for infinity throughout.
 */
#include "certcollect/crypto/ec.h"

#include <cstring>
#include <utility>

#include "certcollect/crypto/der.h"
#include "certcollect/crypto/digest.h"
#include "certcollect/crypto/workspace.h"

namespace svx::certcollect {

namespace {

constexpr std::size_t kP256Words = 8;

// The forms differ by field: b is already in Montgomery form, because the curve equation uses it
// as it stands, while gx and gy are plain and pass through ec_projectify. The order has no
// Montgomery option, so arithmetic modulo it takes and gives plain values.
const CurveParameters kP256 = {
    .field = {.n = 8,
              .options = kZpMontgomery,
              .reduce = p256_redc,
              .modulus = {0xffffffff, 0xffffffff, 0xffffffff, 0x00000000, 0x00000000, 0x00000000, 0x00000001,
                          0xffffffff},
              // R^2 mod p, R = 2^256.
              .constant = {0x00000003, 0x00000000, 0xffffffff, 0xfffffffb, 0xfffffffe, 0xffffffff, 0xfffffffd,
                           0x00000004, 0}},
    .b = {0x29c4bddf, 0xd89cdf62, 0x78843090, 0xacf005cd, 0xf7212ed6, 0xe5a220ab, 0x04874834, 0xdc30061d},
    .gx = {0xd898c296, 0xf4a13945, 0x2deb33a0, 0x77037d81, 0x63a440f2, 0xf8bce6e5, 0xe12c4247, 0x6b17d1f2},
    .gy = {0x37bf51f5, 0xcbb64068, 0x6b315ece, 0x2bce3357, 0x7c0f9e16, 0x8ee7eb4a, 0xfe1a7f9b, 0x4fe342e2},
    .order = {.n = 8,
              .options = 0,
              .reduce = zp_mod,
              .modulus = {0xfc632551, 0xf3b9cac2, 0xa7179e84, 0xbce6faad, 0xffffffff, 0xffffffff, 0x00000000,
                          0xffffffff},
              // floor(2^512 / n).
              .constant = {0xeedf9bfe, 0x012ffd85, 0xdf1a6c21, 0x43190552, 0xffffffff, 0xfffffffe, 0xffffffff,
                           0x00000000, 0x00000001}},
};

using Element = bn_word[kBnMaxWords];

// The field operations of one curve on one scratch area.
class Field {
  public:
    // Each Field has a scratch area of its own, which the destructor clears, so early returns
    // clear it too.
    explicit Field(const CurveParameters* cp) : zp_(&cp->field), n_(cp->field.n), ws_(area_.cursor()) {}
    ~Field() { area_.clear(); }

    std::size_t n() const { return n_; }
    const ModulusRecord* zp() const { return zp_; }
    void mul(bn_word* r, const bn_word* a, const bn_word* b) { zp_mul_ws(zp_, r, a, b, ws_); }
    void sqr(bn_word* r, const bn_word* a) { zp_sqr_ws(zp_, r, a, ws_); }
    void add(bn_word* r, const bn_word* a, const bn_word* b) { zp_add_ws(zp_, r, a, b, ws_); }
    void sub(bn_word* r, const bn_word* a, const bn_word* b) { zp_sub_ws(zp_, r, a, b, ws_); }
    void neg(bn_word* r, const bn_word* a) {
        Element zero = {};
        sub(r, zero, a);
    }
    void half(bn_word* r, const bn_word* a) { zp_div2(zp_, r, a); }
    // Montgomery multiplication yields a b / R, so multiplying by the constant R^2 gives a R.
    void toMontgomery(bn_word* r, const bn_word* a) { mul(r, a, zp_->constant); }
    // Multiplying a R by a plain 1 leaves a R / R = a.
    void fromMontgomery(bn_word* r, const bn_word* a) {
        Element plain_one = {1};
        mul(r, a, plain_one);
    }
    void one(bn_word* r) {
        Element plain_one = {1};
        toMontgomery(r, plain_one);
    }
    // Recognizes only the value 0 itself, so the operand must be fully reduced; p would not count
    // as zero.
    bool isZero(const bn_word* a) const { return bn_n(n_, a) == 0; }
    bool equal(const bn_word* a, const bn_word* b) const { return bn_cmp(n_, a, b) == 0; }
    void copy(bn_word* r, const bn_word* a) const { bn_set(n_, r, a); }

  private:
    const ModulusRecord* zp_;
    std::size_t n_;
    // Must be declared before ws_, whose initializer calls its cursor().
    StackWorkspace area_;
    bn_word** ws_;
};

bn_word* X(ProjectivePoint* p) {
    return p->xyz;
}
// Coordinates are packed n words apart, not kBnMaxWords apart, so the same n must be used to write
// and to read a point.
bn_word* Y(ProjectivePoint* p, std::size_t n) {
    return p->xyz + n;
}
bn_word* Z(ProjectivePoint* p, std::size_t n) {
    return p->xyz + 2 * n;
}
const bn_word* X(const ProjectivePoint* p) {
    return p->xyz;
}
const bn_word* Y(const ProjectivePoint* p, std::size_t n) {
    return p->xyz + n;
}
const bn_word* Z(const ProjectivePoint* p, std::size_t n) {
    return p->xyz + 2 * n;
}

// Rounds up to whole bytes: 256 bits take 32 bytes, 521 bits would take 66.
std::size_t coordinateSize(const CurveParameters* cp) {
    return (bn_bitlen(cp->field.n, cp->field.modulus) + 7) / 8;
}

// Copying a point onto itself is skipped because memcpy does not allow overlapping ranges. Words
// past the third coordinate are left alone.
void copyPoint(std::size_t n, ProjectivePoint* out, const ProjectivePoint* in) {
    if (out != in) {
        std::memcpy(out->xyz, in->xyz, 3 * n * sizeof(bn_word));
    }
}

// Compares with the plain 1, as imported keys store it, not with the Montgomery one that
// Field::one gives.
bool isOne(std::size_t n, const bn_word* a) {
    Element one = {1};
    return bn_cmp(n, a, one) == 0;
}

// The co-Z pair of the ladder: two points sharing one Z.
struct CoZ {
    Element x;
    Element y;
};

// (P + Q, P - Q) of co-Z P and Q; the common Z becomes Z (x1 - x2).
void coZAddConjugate(Field& f, CoZ& p, CoZ& q, bn_word* z) {
    // Both results share the squared x difference, w1, w2 and a1, which makes the pair cheaper
    // than two additions. P and Q must differ in x: otherwise t is 0 and the common Z becomes 0
    // for good. The values needed from p and q are read before either is overwritten.
    Element t, c, w1, w2, d, a1, sum_y, diff_y;
    f.sub(t, p.x, q.x);
    f.mul(z, z, t);
    f.sqr(c, t);
    f.mul(w1, p.x, c);
    f.mul(w2, q.x, c);
    f.sub(diff_y, p.y, q.y);
    f.add(sum_y, p.y, q.y);
    f.sub(t, w1, w2);
    // w1 - w2 is (x1 - x2)^3, so a1 is y1 scaled to the new Z. With x1 = 5 and x2 = 3, c is 4, w1
    // - w2 is 20 - 12 = 8, which is 2^3.
    f.mul(a1, p.y, t);
    // P + Q into p.
    f.sqr(d, diff_y);
    f.sub(d, d, w1);
    f.sub(p.x, d, w2);
    f.sub(t, w1, p.x);
    f.mul(t, diff_y, t);
    f.sub(p.y, t, a1);
    // P - Q into q.
    f.sqr(d, sum_y);
    f.sub(d, d, w1);
    f.sub(q.x, d, w2);
    f.sub(t, w1, q.x);
    f.mul(t, sum_y, t);
    f.sub(q.y, t, a1);
}

// (P + Q, P with the new common Z) of co-Z P and Q, into (q, p).
void coZAdd(Field& f, CoZ& p, CoZ& q, bn_word* z) {
    Element t, c, w1, w2, d, a1, diff_y;
    f.sub(t, p.x, q.x);
    f.mul(z, z, t);
    f.sqr(c, t);
    f.mul(w1, p.x, c);
    f.mul(w2, q.x, c);
    f.sub(diff_y, p.y, q.y);
    f.sub(t, w1, w2);
    f.mul(a1, p.y, t);
    f.sqr(d, diff_y);
    f.sub(d, d, w1);
    f.sub(q.x, d, w2);
    f.sub(t, w1, q.x);
    f.mul(t, diff_y, t);
    f.sub(q.y, t, a1);
    // w1 = x1 t^2 and a1 = y1 t^3, for the x difference t, are P's own coordinates under the new
    // Z, so both points share one Z again without further multiplications.
    f.copy(p.x, w1);
    f.copy(p.y, a1);
}

// Joint sparse form of two scalars: digits in {-1, 0, 1}, at most one pair in two non-zero.
std::size_t jointSparseForm(std::size_t n, const bn_word* k0, const bn_word* k1, signed char* u0,
                            signed char* u1) {
    // Reads bits j to j + 2 of a scalar, with zeros beyond its top word.
    auto bits3 = [n](const bn_word* k, std::size_t j) {
        unsigned v = 0;
        for (unsigned i = 0; i < 3; ++i) {
            std::size_t bit = j + i;
            if (bit < 32 * n) {
                v |= ((k[bit / 32] >> (bit % 32)) & 1) << i;
            }
        }
        return v;
    };
    // The carries of the two scalars, each 0 or 1. A digit of -1 takes one too many away at its
    // position, which the carry gives back at the next.
    unsigned d0 = 0, d1 = 0;
    std::size_t length = 0;
    // A carry can run past the top bit, hence two more positions than the scalar has bits. The
    // callers' digit arrays must have room for all of them, since each position is written.
    std::size_t limit = 32 * n + 2;
    for (std::size_t j = 0; j < limit; ++j) {
        unsigned l0 = (d0 + bits3(k0, j)) & 7;
        unsigned l1 = (d1 + bits3(k1, j)) & 7;
        int v0 = 0, v1 = 0;
        if (l0 & 1) {
            // An odd remainder takes the digit that makes the rest divisible by 4, so the next
            // digit is 0. For k0 = 3 and k1 = 0 the digits of k0, lowest first, are -1, 0, 1,
            // which is 4 - 1.
            v0 = (l0 & 3) == 1 ? 1 : -1;
            // Here the other scalar is certain to have a non-zero digit at the next position.
            // Flipping this sign makes the next digit of this scalar non-zero as well, so that one
            // addition serves both.
            if ((l0 == 3 || l0 == 5) && (l1 & 3) == 2) {
                v0 = -v0;
            }
        }
        if (l1 & 1) {
            v1 = (l1 & 3) == 1 ? 1 : -1;
            if ((l1 == 3 || l1 == 5) && (l0 & 3) == 2) {
                v1 = -v1;
            }
        }
        // True in two cases: digit -1 without a carry sets it, and digit 1 with a carry clears it.
        // In the others the carry persists.
        if (2 * static_cast<int>(d0) == 1 + v0) {
            d0 = 1 - d0;
        }
        if (2 * static_cast<int>(d1) == 1 + v1) {
            d1 = 1 - d1;
        }
        u0[j] = static_cast<signed char>(v0);
        u1[j] = static_cast<signed char>(v1);
        // One past the highest non-zero pair, and 0 when both scalars are zero.
        if (v0 != 0 || v1 != 0) {
            length = j + 1;
        }
    }
    return length;
}

// out = P with Z at the Montgomery one; false for the point at infinity.
bool normalize(const CurveParameters* cp, ProjectivePoint* out, const ProjectivePoint* p) {
    // Goes through affine coordinates and back. Working from a copy lets out and p be the same
    // point.
    AffinePoint affine;
    std::size_t n = cp->field.n;
    ProjectivePoint plain;
    copyPoint(n, &plain, p);
    if (ec_affinify(cp, &affine, &plain) != 0) {
        return false;
    }
    ec_projectify(cp, out, &affine, nullptr);
    secure_clear(sizeof affine, &affine);
    return true;
}

}  // namespace

const CurveParameters* ec_cp_256() {
    return &kP256;
}

void p256_redc(const ModulusRecord* zp, bn_word* r, const bn_word* x, bn_word** /*ws*/) {
    // Each step's multiplier is the lowest remaining word (-1/p = 1 modulo 2^32); adding m p adds
    // m at words 3, 6 and 8 above it and subtracts it at 7 (and at 0, clearing that word).
    bn_word m[kP256Words];
    // The result is built in t and reaches r only at the end, so r may overlap x.
    bn_word t[kP256Words];
    bn_word reduced[kP256Words];
    // Written out column by column: column j adds m_(j-3), m_(j-6) and m_(j-8) and subtracts
    // m_(j-7) (and m_j below word 8), where those steps exist.
    std::int64_t c = 0;
    // The accumulator is signed because the subtracted multipliers can make a column, and so the
    // carry, negative. A column sums only a few 32-bit values, far from the limits of 64 bits.
    c += std::int64_t{x[0]};
    m[0] = static_cast<bn_word>(c);
    // Taking off m[0] clears the low word, so the shift divides exactly and drops nothing.
    c = (c - m[0]) >> 32;
    c += std::int64_t{x[1]};
    m[1] = static_cast<bn_word>(c);
    c = (c - m[1]) >> 32;
    c += std::int64_t{x[2]};
    m[2] = static_cast<bn_word>(c);
    c = (c - m[2]) >> 32;
    c += std::int64_t{x[3]} + m[0];
    m[3] = static_cast<bn_word>(c);
    c = (c - m[3]) >> 32;
    c += std::int64_t{x[4]} + m[1];
    m[4] = static_cast<bn_word>(c);
    c = (c - m[4]) >> 32;
    c += std::int64_t{x[5]} + m[2];
    m[5] = static_cast<bn_word>(c);
    c = (c - m[5]) >> 32;
    c += std::int64_t{x[6]} + m[3] + m[0];
    m[6] = static_cast<bn_word>(c);
    c = (c - m[6]) >> 32;
    c += std::int64_t{x[7]} + m[4] + m[1] - m[0];
    m[7] = static_cast<bn_word>(c);
    c = (c - m[7]) >> 32;
    // From column 8 on the words are kept as the result, the division by 2^256 having consumed the
    // lower eight.
    c += std::int64_t{x[8]} + m[5] + m[2] - m[1] + m[0];
    t[0] = static_cast<bn_word>(c);
    c >>= 32;
    c += std::int64_t{x[9]} + m[6] + m[3] - m[2] + m[1];
    t[1] = static_cast<bn_word>(c);
    c >>= 32;
    c += std::int64_t{x[10]} + m[7] + m[4] - m[3] + m[2];
    t[2] = static_cast<bn_word>(c);
    c >>= 32;
    // There are only eight multipliers, so the m_(j-3) term ends after column 10 and the m_(j-6)
    // term after column 13.
    c += std::int64_t{x[11]} + m[5] - m[4] + m[3];
    t[3] = static_cast<bn_word>(c);
    c >>= 32;
    c += std::int64_t{x[12]} + m[6] - m[5] + m[4];
    t[4] = static_cast<bn_word>(c);
    c >>= 32;
    c += std::int64_t{x[13]} + m[7] - m[6] + m[5];
    t[5] = static_cast<bn_word>(c);
    c >>= 32;
    c += std::int64_t{x[14]} - m[7] + m[6];
    t[6] = static_cast<bn_word>(c);
    c >>= 32;
    c += std::int64_t{x[15]} + m[7];
    t[7] = static_cast<bn_word>(c);
    c >>= 32;
    std::int64_t carry = c;
    // The result is below 2p: one subtraction, chosen by the borrow and the top word.
    bn_word top = static_cast<bn_word>(carry);
    // The reduced value is right when the top word is set or the subtraction did not borrow. For t
    // = p there is no borrow and the result is 0; for t = p - 1 it borrows, and t stays.
    bn_word borrow = bn_sub(kP256Words, reduced, t, zp->modulus);
    bn_set(kP256Words, r, select_ptr(top | (borrow ^ 1), reduced, t));
}

// Maps an encoding length to a curve size in bits: one leading byte and two coordinates, so 65 = 1
// + 2 * 32 means 256. An unknown length gives 0.
std::size_t ec_x963_import_pub_size(std::size_t length) {
    switch (length) {
        case 49:
            return 192;
        case 57:
            return 224;
        case 65:
            return 256;
        case 97:
            return 384;
        case 133:
            return 521;
        default:
            return 0;
    }
}

// Here the encoding is a single coordinate with no leading byte, so 32 bytes mean 256.
std::size_t ec_compact_import_pub_size(std::size_t length) {
    switch (length) {
        case 24:
            return 192;
        case 28:
            return 224;
        case 32:
            return 256;
        case 48:
            return 384;
        case 66:
            return 521;
        default:
            return 0;
    }
}

// A compact key has an even length on P-256 (32 bytes) and is refused here; it has to go to
// ec_compact_import_pub.
int ec_import_pub(const CurveParameters* cp, std::size_t length, const std::uint8_t* bytes, PublicKey* key) {
    if (length % 2 == 0) {
        return -1;
    }
    return ec_x963_import_pub(cp, length, bytes, key);
}

// Expects a leading byte followed by x and y in full. The curve equation is not tested here;
// ec_verify_internal tests it before it uses the point. After a failure the key's point may
// already be overwritten.
int ec_x963_import_pub(const CurveParameters* cp, std::size_t length, const std::uint8_t* bytes,
                       PublicKey* key) {
    std::size_t n = cp->field.n;
    if (length < 3 || length % 2 == 0 || (bytes[0] != 0x04 && bytes[0] != 0x06 && bytes[0] != 0x07)) {
        return -1;
    }
    std::size_t size = (length - 1) / 2;
    ProjectivePoint* point = &key->point;
    // Later only the lowest word of Z is set, so its other words must be zero beforehand.
    std::memset(point, 0, sizeof *point);
    if (bn_read_uint(n, X(point), size, bytes + 1) != 0 ||
        bn_read_uint(n, Y(point, n), size, bytes + 1 + size) != 0) {
        return -1;
    }
    // A coordinate at or above p is no field element (it would alias one below p).
    if (bn_cmp(n, X(point), cp->field.modulus) >= 0 || bn_cmp(n, Y(point, n), cp->field.modulus) >= 0) {
        return -1;
    }
    // A plain 1, which ec_verify_internal demands of a key.
    Z(point, n)[0] = 1;
    key->curve = cp;
    return 0;
}

// Solves y^2 = x^3 - 3x + b for y, taking and returning plain values. It fails for x at or above p
// and when no root exists, and then leaves out unwritten. Which of the two roots comes back is up
// to zp_sqrt.
int ec_affine_point_from_x(const CurveParameters* cp, AffinePoint* out, const bn_word* x, bn_word** /*ws*/) {
    std::size_t n = cp->field.n;
    if (bn_cmp(n, x, cp->field.modulus) >= 0) {
        return -1;
    }
    Field f(cp);
    Element xm, rhs, t, y;
    f.toMontgomery(xm, x);
    f.sqr(rhs, xm);
    f.mul(rhs, rhs, xm);
    f.add(t, xm, xm);
    f.add(t, t, xm);
    f.sub(rhs, rhs, t);
    f.add(rhs, rhs, cp->b);
    // zp_sqrt checks the root's square against y^2.
    int status = zp_sqrt(f.zp(), y, rhs);
    if (status == 0) {
        f.fromMontgomery(out->xy, xm);
        f.fromMontgomery(out->xy + n, y);
    }
    secure_clear(sizeof xm, xm);
    secure_clear(sizeof y, y);
    return status;
}

// Only x is transmitted, so y is recomputed and the choice between its two roots is fixed by rule,
// which gives each x exactly one key.
int ec_compact_import_pub(const CurveParameters* cp, std::size_t length, const std::uint8_t* bytes,
                          PublicKey* key) {
    std::size_t n = cp->field.n;
    if (length != coordinateSize(cp)) {
        return -1;
    }
    Element x;
    if (bn_read_uint(n, x, length, bytes) != 0) {
        return -1;
    }
    AffinePoint affine;
    if (ec_affine_point_from_x(cp, &affine, x, nullptr) != 0) {
        return -1;
    }
    // The smaller root: p - y when that is below y.
    bn_word* y = affine.xy + n;
    // For y = 0 the other value is p itself, which is not below 0, so y rightly stays 0.
    Element other;
    bn_sub(n, other, cp->field.modulus, y);
    if (bn_cmp(n, other, y) < 0) {
        bn_set(n, y, other);
    }
    ProjectivePoint* point = &key->point;
    std::memset(point, 0, sizeof *point);
    bn_set(2 * n, point->xyz, affine.xy);
    Z(point, n)[0] = 1;
    key->curve = cp;
    secure_clear(sizeof affine, &affine);
    return 0;
}

// Writes 1 + 2 * size bytes, 65 for P-256. Coordinates go out as stored, so the key must hold
// plain values with Z = 1, as the importers leave it.
void ec_export_pub(const PublicKey* key, std::uint8_t* out) {
    const CurveParameters* cp = key->curve;
    std::size_t n = cp->field.n;
    std::size_t size = coordinateSize(cp);
    out[0] = 0x04;
    for (std::size_t i = 0; i < 2; ++i) {
        const bn_word* coordinate = key->point.xyz + i * n;
        std::uint8_t* at = out + 1 + i * size;
        std::size_t used = bn_write_uint_size(n, coordinate);
        // Keeps the width fixed: a coordinate of 30 significant bytes is preceded by two zero
        // bytes.
        std::memset(at, 0, size - used);
        bn_write_uint(n, coordinate, used, at + size - used);
    }
}

// Turns a plain affine point into a Montgomery projective one. Without a source Z is 1; with one,
// Z is a random lambda and the point is (x lambda^2, y lambda^3, lambda), which names the same
// affine point.
int ec_projectify(const CurveParameters* cp, ProjectivePoint* out, const AffinePoint* in,
                  RandomSource* source) {
    std::size_t n = cp->field.n;
    Field f(cp);
    if (source == nullptr) {
        f.toMontgomery(X(out), in->xy);
        f.toMontgomery(Y(out, n), in->xy + n);
        f.one(Z(out, n));
        return 0;
    }
    // Z = lambda, one bit shorter than p with its top bit set.
    std::size_t bits = bn_bitlen(n, cp->field.modulus) - 1;
    Element lambda = {}, lambda2, lambda3, v;
    int status = bn_random_bits(bits, lambda, source);
    if (status != 0) {
        return status;
    }
    // For P-256 bits is 255, so this sets bit 254 (word 7, bit 30). That makes lambda non-zero,
    // and with 255 bits it is below p.
    lambda[(bits - 1) / 32] |= bn_word{1} << ((bits - 1) % 32);
    f.toMontgomery(lambda, lambda);
    f.sqr(lambda2, lambda);
    f.mul(lambda3, lambda2, lambda);
    f.toMontgomery(v, in->xy);
    f.mul(X(out), v, lambda2);
    f.toMontgomery(v, in->xy + n);
    f.mul(Y(out, n), v, lambda3);
    f.copy(Z(out, n), lambda);
    secure_clear(sizeof lambda, lambda);
    return 0;
}

namespace {

// x = X / Z^2 and, when y is given, y = Y / Z^3, both plain.
int affinify(const CurveParameters* cp, bn_word* x, bn_word* y, const ProjectivePoint* in) {
    // Returns -1 for the point at infinity, which has no affine form. A Z of 2 would give x = X /
    // 4 and y = Y / 8.
    std::size_t n = cp->field.n;
    Field f(cp);
    if (f.isZero(Z(in, n))) {
        return -1;
    }
    Element zinv, zinv2, t;
    // This inverse comes out in Montgomery form and can be multiplied directly, unlike the one in
    // ec_twin_mult.
    if (zp_mod_inv_field(f.zp(), zinv, Z(in, n)) != 0) {
        return -1;
    }
    f.sqr(zinv2, zinv);
    f.mul(t, X(in), zinv2);
    f.fromMontgomery(x, t);
    if (y != nullptr) {
        // Turns Z^-2 into Z^-3, so x must be finished before this.
        f.mul(zinv2, zinv2, zinv);
        f.mul(t, Y(in, n), zinv2);
        f.fromMontgomery(y, t);
    }
    return 0;
}

}  // namespace

int ec_affinify(const CurveParameters* cp, AffinePoint* out, const ProjectivePoint* in) {
    return affinify(cp, out->xy, out->xy + cp->field.n, in);
}

// Leaves out the two multiplications and the conversion for y, as verification compares x alone.
int ec_affinify_x_only(const CurveParameters* cp, bn_word* x, const ProjectivePoint* in) {
    return affinify(cp, x, nullptr, in);
}

// Infinity needs no special case: with Z = 0 the new Z is Y^2 - Y^2 - 0 = 0.
void ec_double(const CurveParameters* cp, ProjectivePoint* out, const ProjectivePoint* in) {
    std::size_t n = cp->field.n;
    Field f(cp);
    Element delta, gamma, beta, alpha, t, u;
    f.sqr(delta, Z(in, n));
    f.sqr(gamma, Y(in, n));
    f.mul(beta, X(in), gamma);
    // M = 3 (X - Z^2)(X + Z^2), a = -3.
    f.sub(t, X(in), delta);
    f.add(u, X(in), delta);
    f.mul(alpha, t, u);
    f.add(t, alpha, alpha);
    f.add(alpha, t, alpha);
    // Z3 = (Y + Z)^2 - gamma - delta, before X and Y are written (out may be in).
    f.add(t, Y(in, n), Z(in, n));
    f.sqr(t, t);
    f.sub(t, t, gamma);
    f.sub(Z(out, n), t, delta);
    f.add(beta, beta, beta);
    f.add(beta, beta, beta);  // 4 beta
    // X3 = alpha^2 - 8 beta, taken as two subtractions of 4 beta because Y3 = alpha (4 beta - X3)
    // - 8 gamma^2 needs 4 beta again.
    f.sqr(t, alpha);
    f.sub(t, t, beta);
    f.sub(X(out), t, beta);
    f.sub(t, beta, X(out));
    f.mul(t, alpha, t);
    f.sqr(u, gamma);
    f.add(u, u, u);
    f.add(u, u, u);
    f.add(u, u, u);  // 8 gamma^2
    f.sub(Y(out, n), t, u);
}

namespace {

// P + Q in Jacobian coordinates, P = Q and P = -Q included; q_normalized says Q has Z = 1, which
// spares its powers.
void fullAdd(const CurveParameters* cp, ProjectivePoint* out, const ProjectivePoint* p,
             const ProjectivePoint* q, bool negate_q, bool q_normalized) {
    // out may be the same point as p, as in the loop of ec_twin_mult: what is needed from p is
    // held in local elements before out is written.
    std::size_t n = cp->field.n;
    Field f(cp);
    Element qy;
    // The sign change is applied to a copy of Y, so q itself stays unchanged.
    if (negate_q) {
        f.neg(qy, Y(q, n));
    } else {
        f.copy(qy, Y(q, n));
    }
    // Infinity plus Q is Q with its chosen sign. If Q is infinity as well, its zero Z is copied
    // and the sum is infinity.
    if (f.isZero(Z(p, n))) {
        f.copy(X(out), X(q));
        f.copy(Y(out, n), qy);
        f.copy(Z(out, n), Z(q, n));
        return;
    }
    if (f.isZero(Z(q, n))) {
        copyPoint(n, out, p);
        return;
    }
    Element u1, u2, s1, s2, w, r, t, m, zz, z3;
    f.sqr(zz, Z(p, n));
    f.mul(u2, X(q), zz);
    f.mul(s2, qy, zz);
    f.mul(s2, s2, Z(p, n));
    // With Z2 = 1 the products X1 Z2^2, Y1 Z2^3 and Z1 Z2 are just P's coordinates.
    if (q_normalized) {
        f.copy(u1, X(p));
        f.copy(s1, Y(p, n));
        f.copy(z3, Z(p, n));
    } else {
        f.sqr(zz, Z(q, n));
        f.mul(u1, X(p), zz);
        f.mul(s1, Y(p, n), zz);
        f.mul(s1, s1, Z(q, n));
        f.mul(z3, Z(p, n), Z(q, n));
    }
    // Both points are now scaled to a common denominator, so w = 0 means equal x and r = 0 means
    // equal y.
    f.sub(w, u1, u2);
    f.sub(r, s1, s2);
    if (f.isZero(w)) {
        // Same x: the general formula would give Z = 0 for P = Q as well. The twin multiplication
        // meets P = Q whenever its accumulator reaches a table point (small multiples of G as key).
        if (f.isZero(r)) {
            ec_double(cp, out, p);
        } else {
            std::memset(out->xyz, 0, 3 * n * sizeof(bn_word));  // P = -Q: infinity
        }
        return;
    }
    f.add(t, u1, u2);
    f.add(m, s1, s2);
    f.mul(Z(out, n), z3, w);
    // X3 = R^2 - T W^2; V = T W^2 - 2 X3; 2 Y3 = V R - M W^3.
    Element w2, tw2, v;
    f.sqr(w2, w);
    f.mul(tw2, t, w2);
    f.sqr(v, r);
    f.sub(X(out), v, tw2);
    f.sub(v, tw2, X(out));
    f.sub(v, v, X(out));
    f.mul(v, v, r);
    f.mul(w2, w2, w);
    f.mul(w2, w2, m);
    f.sub(v, v, w2);
    // The formula yields 2 Y3, so the last step is a halving modulo p.
    f.half(Y(out, n), v);
}

}  // namespace

void ec_full_add(const CurveParameters* cp, ProjectivePoint* out, const ProjectivePoint* p,
                 const ProjectivePoint* q) {
    fullAdd(cp, out, p, q, false, false);
}

void ec_full_sub(const CurveParameters* cp, ProjectivePoint* out, const ProjectivePoint* p,
                 const ProjectivePoint* q) {
    fullAdd(cp, out, p, q, true, false);
}

// Q must have Z equal to the Montgomery one, which is assumed and not checked; P may have another
// Z, including 0.
void ec_full_add_normalized(const CurveParameters* cp, ProjectivePoint* out, const ProjectivePoint* p,
                            const ProjectivePoint* q) {
    fullAdd(cp, out, p, q, false, true);
}

void ec_full_sub_normalized(const CurveParameters* cp, ProjectivePoint* out, const ProjectivePoint* p,
                            const ProjectivePoint* q) {
    fullAdd(cp, out, p, q, true, true);
}

// Computes k P with a ladder that keeps R1 - R0 = P. It ends with R0 = k P and R1 = (k + 1) P, and
// co-Z points cannot express infinity. So k = 0, 1 and n - 1 are answered directly, the last as -P
// because (n - 1) + 1 = n would make R1 infinity. k is expected to be below the order.
int ec_mult(const CurveParameters* cp, ProjectivePoint* out, const bn_word* k, const ProjectivePoint* p,
            RandomSource* source) {
    std::size_t n = cp->field.n;
    std::size_t bits = bn_bitlen(n, k);
    Element n_minus_1;
    bn_sub1(n, n_minus_1, cp->order.modulus, 1);
    if (bits == 0) {
        std::memset(out->xyz, 0, 3 * n * sizeof(bn_word));
        return 0;
    }
    if (bits == 1) {
        copyPoint(n, out, p);
        return 0;
    }
    if (bn_cmp(n, k, n_minus_1) == 0) {
        Field f(cp);
        copyPoint(n, out, p);
        f.neg(Y(out, n), Y(out, n));
        return 0;
    }
    ProjectivePoint base;
    // P at infinity has no affine form, and its multiple is infinity too.
    if (!normalize(cp, &base, p)) {
        std::memset(out->xyz, 0, 3 * n * sizeof(bn_word));
        return 0;
    }
    Field f(cp);
    // Logical register i lives in reg[i ^ flip]; a random source picks flip, nobody passes one.
    unsigned flip = 0;
    // The coin only decides which array slot holds which register; the computed point is the same
    // either way.
    if (source != nullptr) {
        bn_word coin = 0;
        int status = bn_random_bits(1, &coin, source);
        if (status != 0) {
            return status;
        }
        flip = coin & 1;
    }
    // The co-Z doubling of P (Z = 1) gives (2P, P) with Z = 2y.
    CoZ reg[2];
    CoZ& r0 = reg[flip];
    CoZ& r1 = reg[1 ^ flip];
    Element z, b, e, l, s, m, t;
    const bn_word* x = X(&base);
    const bn_word* y = Y(&base, n);
    // Here s = 4 x y^2, m = 3 (x^2 - 1), as a = -3 and Z = 1, and l ends as 8 y^4. 2P then has x =
    // m^2 - 2 s and y = m (s - x) - l.
    f.sqr(b, x);
    f.sqr(e, y);
    f.sqr(l, e);
    f.mul(s, x, e);
    f.add(s, s, s);
    f.add(s, s, s);
    f.one(t);
    f.sub(m, b, t);
    f.add(t, m, m);
    f.add(m, t, m);
    f.add(z, y, y);
    f.sqr(t, m);
    f.sub(t, t, s);
    f.sub(r1.x, t, s);
    f.sub(t, s, r1.x);
    f.mul(t, m, t);
    f.add(l, l, l);
    f.add(l, l, l);
    f.add(l, l, l);
    f.sub(r1.y, t, l);
    // P scaled to Z = 2y is (x (2y)^2, y (2y)^3) = (4 x y^2, 8 y^4), which are s and l, so this
    // register costs nothing extra.
    f.copy(r0.x, s);
    f.copy(r0.y, l);
    // Each bit b: R[1-b] = R0 + R1 and R[b] = 2 R[b], the registers picked by index.
    for (std::size_t i = bits - 1; i-- > 0;) {
        unsigned bit = (k[i / 32] >> (i % 32)) & 1;
        CoZ& rb = reg[bit ^ flip];
        CoZ& other = reg[1 ^ bit ^ flip];
        // (R[b] + R[1-b], R[b] - R[1-b]); the sum belongs in R[1-b], the difference in R[b].
        coZAddConjugate(f, rb, other, z);
        // Exchanges the contents, not the references: rb now holds the difference and other the
        // sum, as coZAdd expects them.
        std::swap(rb, other);
        // (R[1-b] + R[b], R[1-b]) = (2 R[b], R[1-b]) with the new Z.
        coZAdd(f, other, rb, z);
    }
    f.copy(X(out), r0.x);
    f.copy(Y(out, n), r0.y);
    f.copy(Z(out, n), z);
    secure_clear(sizeof reg, reg);
    secure_clear(sizeof base, &base);
    return 0;
}

// Computes u1 P + u2 Q in a single run of doublings, adding one table point for each non-zero
// digit pair.
void ec_twin_mult(const CurveParameters* cp, ProjectivePoint* out, const bn_word* u1,
                  const ProjectivePoint* p, const bn_word* u2, const ProjectivePoint* q) {
    std::size_t n = cp->field.n;
    ProjectivePoint table[4];  // P, Q, P + Q, P - Q
    copyPoint(n, &table[0], p);
    copyPoint(n, &table[1], q);
    ec_full_add(cp, &table[2], p, q);
    ec_full_sub(cp, &table[3], p, q);
    Field f(cp);
    // A zero Z would make the product of all four zero, and the shared inversion below impossible.
    for (const auto& point : table) {
        if (f.isZero(Z(&point, n))) {
            // Q = P or Q = -P: two single multiplications.
            ProjectivePoint a, b;
            ec_mult(cp, &a, u1, p, nullptr);
            ec_mult(cp, &b, u2, q, nullptr);
            ec_full_add(cp, out, &a, &b);
            return;
        }
    }
    // One inversion for the four Z: z0 z1 z2 z3 inverted, each inverse from it and the others.
    Element z01, z23, all, inv, inv01, inv23, zinv[4], r3, t;
    f.mul(z01, Z(&table[0], n), Z(&table[1], n));
    f.mul(z23, Z(&table[2], n), Z(&table[3], n));
    f.mul(all, z01, z23);
    zp_mod_inv(f.zp(), inv, all);
    // The inversion works on the plain value (z R)^-1; times R^3 it is z^-1 in Montgomery form.
    f.mul(r3, f.zp()->constant, f.zp()->constant);
    // inv is z^-1 R^-1, and multiplying by R^3 with the built-in division by R gives z^-1 R.
    f.mul(inv, inv, r3);
    // 1 / (z0 z1 z2 z3) times z2 z3 is 1 / (z0 z1), and times z1 that is 1 / z0.
    f.mul(inv01, inv, z23);
    f.mul(inv23, inv, z01);
    f.mul(zinv[0], inv01, Z(&table[1], n));
    f.mul(zinv[1], inv01, Z(&table[0], n));
    f.mul(zinv[2], inv23, Z(&table[3], n));
    f.mul(zinv[3], inv23, Z(&table[2], n));
    for (int i = 0; i < 4; ++i) {
        ProjectivePoint* point = &table[i];
        f.sqr(t, zinv[i]);
        f.mul(X(point), X(point), t);
        f.mul(t, t, zinv[i]);
        f.mul(Y(point, n), Y(point, n), t);
        // The additions in the loop take the table's Z as one without looking at it, so this
        // scaling has to come first.
        f.one(Z(point, n));
    }
    signed char d1[32 * kBnMaxWords + 2];
    signed char d2[32 * kBnMaxWords + 2];
    std::size_t length = jointSparseForm(n, u1, u2, d1, d2);
    // All zeros is infinity, which is also the result when both scalars are zero.
    std::memset(out->xyz, 0, 3 * n * sizeof(bn_word));
    bool infinity = true;
    // For u1 = 3 and u2 = 1 the pairs from the top are (1, 0), (0, 0), (-1, 1). The accumulator
    // goes P, 2P, 4P and then 4P - (P - Q) = 3P + Q.
    for (std::size_t j = length; j-- > 0;) {
        if (!infinity) {
            ec_double(cp, out, out);
        }
        int a = d1[j], b = d2[j];
        if (a == 0 && b == 0) {
            continue;
        }
        // (a, b) names one of P, Q, P + Q, P - Q or its negative.
        int index = a == 0 ? 1 : (b == 0 ? 0 : (a == b ? 2 : 3));
        // When a is non-zero its sign decides: (-1, 1) is -(P - Q) and (-1, -1) is -(P + Q).
        bool negate = a == 0 ? b < 0 : a < 0;
        if (negate) {
            ec_full_sub_normalized(cp, out, out, &table[index]);
        } else {
            ec_full_add_normalized(cp, out, out, &table[index]);
        }
        infinity = false;
    }
    secure_clear(sizeof table, table);
}

// Expects Montgomery coordinates and tests the equation multiplied through by Z^6, which avoids an
// inversion. The all-zero point satisfies it too; ec_verify_internal has required Z = 1 before it
// calls this.
int ec_is_point_projective(const CurveParameters* cp, const ProjectivePoint* p) {
    std::size_t n = cp->field.n;
    Field f(cp);
    // Y^2 = X^3 - 3 X Z^4 + b Z^6.
    Element lhs, rhs, z2, z4, t;
    f.sqr(lhs, Y(p, n));
    f.sqr(z2, Z(p, n));
    f.sqr(z4, z2);
    f.sqr(rhs, X(p));
    f.mul(rhs, rhs, X(p));
    f.mul(t, X(p), z4);
    f.sub(rhs, rhs, t);
    f.sub(rhs, rhs, t);
    f.sub(rhs, rhs, t);
    f.mul(t, z4, z2);
    f.mul(t, t, cp->b);
    f.add(rhs, rhs, t);
    return f.equal(lhs, rhs) ? 1 : 0;
}

int ec_is_point(const CurveParameters* cp, const ProjectivePoint* p) {
    return ec_is_point_projective(cp, p);
}

// The status and valid answer different questions. A status of -1 reports r or s out of range and
// -2 a key whose Z is not 1, while a signature that does not match, or a key off the curve,
// returns 0 with valid false. Callers must look at both.
int ec_verify_internal(const PublicKey* key, std::size_t digest_length, const std::uint8_t* digest,
                       const bn_word* r, const bn_word* s, bool* valid) {
    *valid = false;
    const CurveParameters* cp = key->curve;
    const ModulusRecord* order = &cp->order;
    std::size_t n = order->n;
    // r and s must lie in 1 to n - 1; s = 0 would have no inverse.
    if (bn_n(n, r) == 0 || bn_n(n, s) == 0 || bn_cmp(n, r, order->modulus) >= 0 ||
        bn_cmp(n, s, order->modulus) >= 0) {
        return -1;
    }
    // e: the digest's leftmost bit-length-of-n bits when it is longer than n.
    Element e;
    std::size_t order_bits = bn_bitlen(n, order->modulus);
    int status;
    // Compares whole words: 32 digest bytes are 8 words and are read in full, while the 64 bytes
    // of SHA-512 are 16 words, of which the first 32 bytes are used. The shift is 0 for a 256-bit
    // order.
    if ((digest_length + 3) / 4 > n) {
        std::size_t used = (order_bits + 7) / 8;
        status = bn_read_uint(n, e, used, digest);
        bn_shift_right_multi(n, e, e, 8 * used - order_bits);
    } else {
        status = bn_read_uint(n, e, digest_length, digest);
    }
    if (status != 0) {
        return status;
    }
    Element w, u1, u2;
    status = zp_mod_inv(order, w, s);
    if (status != 0) {
        return status;
    }
    // u1 = e / s and u2 = r / s modulo the order; a matching signature makes the x of u1 G + u2 Q
    // equal r.
    zp_mul(order, u1, e, w);
    zp_mul(order, u2, r, w);
    std::size_t fn = cp->field.n;
    if (!isOne(fn, Z(&key->point, fn))) {
        return -2;
    }
    ProjectivePoint g, qp, result;
    AffinePoint affine;
    bn_set(fn, affine.xy, cp->gx);
    bn_set(fn, affine.xy + fn, cp->gy);
    ec_projectify(cp, &g, &affine, nullptr);
    bn_set(2 * fn, affine.xy, key->point.xyz);
    ec_projectify(cp, &qp, &affine, nullptr);
    status = 0;
    Element x;
    if (ec_is_point_projective(cp, &qp)) {
        // G and -G share their x, so comparing x alone catches both. Both sides are plain values
        // here.
        if (bn_cmp(fn, key->point.xyz, cp->gx) != 0) {
            ec_twin_mult(cp, &result, u1, &g, u2, &qp);
        } else {
            // Q = G or -G: the twin table would hold the point at infinity.
            ProjectivePoint a, b;
            ec_mult(cp, &a, u1, &g, nullptr);
            ec_mult(cp, &b, u2, &qp, nullptr);
            ec_full_add(cp, &result, &a, &b);
        }
        // Fails when the sum is infinity, and valid then stays false.
        if (ec_affinify_x_only(cp, x, &result) == 0) {
            Element reduced;
            // x is reduced modulo p but r modulo the order n, which is slightly smaller. As p is
            // below 2n, one subtraction is enough; a result of 0 means no borrow, so x was at
            // least n.
            if (bn_sub(n, reduced, x, order->modulus) == 0) {
                bn_set(n, x, reduced);
            }
            *valid = bn_cmp(n, x, r) == 0;
        }
    }
    secure_clear(sizeof result, &result);
    secure_clear(sizeof g, &g);
    secure_clear(sizeof qp, &qp);
    secure_clear(sizeof w, w);
    return status;
}

int ec_verify(const PublicKey* key, std::size_t digest_length, const std::uint8_t* digest,
              std::size_t sig_length, const std::uint8_t* sig, bool* valid) {
    *valid = false;
    std::size_t n = key->curve->order.n;
    Element r, s;
    // One SEQUENCE of two non-negative INTEGERs, ending exactly where the signature does.
    const std::uint8_t* end = sig + sig_length;
    // Comparing with end refuses both a failed decoding and a signature with bytes left over after
    // the SEQUENCE.
    if (der_decode_seqii(n, r, s, sig, end) != end) {
        return -1;
    }
    return ec_verify_internal(key, digest_length, digest, r, s, valid);
}

}  // namespace svx::certcollect
