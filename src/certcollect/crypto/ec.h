// The P-256 curve (a = -3), its public-key encodings and ECDSA verification. Inside the point
// arithmetic coordinates are in the field record's Montgomery form; ec_projectify converts in and
// ec_affinify out. A point with Z = 0 is the point at infinity.
#pragma once

#include <cstddef>
#include <cstdint>

#include "certcollect/crypto/bn.h"
#include "certcollect/crypto/zp.h"

namespace svx::certcollect {

struct CurveParameters {
    ModulusRecord field;      // p, Montgomery form, reduced by p256_redc
    bn_word b[kBnMaxWords];   // in Montgomery form
    bn_word gx[kBnMaxWords];  // plain
    bn_word gy[kBnMaxWords];  // plain
    ModulusRecord order;      // n, Barrett
};

// x then y, n words each.
struct AffinePoint {
    bn_word xy[2 * kBnMaxWords];
};

// Jacobian X, Y, Z (x = X / Z^2, y = Y / Z^3), n words each.
struct ProjectivePoint {
    bn_word xyz[3 * kBnMaxWords];
};

struct PublicKey {
    const CurveParameters* curve;
    // Plain coordinates with Z = 1 once imported.
    ProjectivePoint point;
};

const CurveParameters* ec_cp_256();

// Montgomery reduction of a 16-word product for the P-256 field.
void p256_redc(const ModulusRecord* zp, bn_word* r, const bn_word* x, bn_word** ws);

// The X9.63 import when the length is odd, else -1.
int ec_import_pub(const CurveParameters* cp, std::size_t length, const std::uint8_t* bytes, PublicKey* key);
// 0x04 (or the hybrid 0x06, 0x07), x, y: 0, or -1 for another first byte or a coordinate that is
// not a field element. The point is checked against the curve only when it is used.
int ec_x963_import_pub(const CurveParameters* cp, std::size_t length, const std::uint8_t* bytes,
                       PublicKey* key);
std::size_t ec_x963_import_pub_size(std::size_t length);
// x alone, y the smaller root: 0, or -1 for a wrong length, x not below p or no curve point.
int ec_compact_import_pub(const CurveParameters* cp, std::size_t length, const std::uint8_t* bytes,
                          PublicKey* key);
std::size_t ec_compact_import_pub_size(std::size_t length);
// The uncompressed X9.63 form: 1 + 2 times the coordinate size bytes.
void ec_export_pub(const PublicKey* key, std::uint8_t* out);
// Plain y for plain x from the curve equation: 0, or -1 when x is not below p or has no point.
int ec_affine_point_from_x(const CurveParameters* cp, AffinePoint* out, const bn_word* x, bn_word** ws);

// The valid flag is set only for a signature that checks; malformed input answers -1, a key not
// at Z = 1 -2, and a wrong signature or a key off the curve 0 with the flag false.
int ec_verify(const PublicKey* key, std::size_t digest_length, const std::uint8_t* digest,
              std::size_t sig_length, const std::uint8_t* sig, bool* valid);
int ec_verify_internal(const PublicKey* key, std::size_t digest_length, const std::uint8_t* digest,
                       const bn_word* r, const bn_word* s, bool* valid);

int ec_projectify(const CurveParameters* cp, ProjectivePoint* out, const AffinePoint* in,
                  RandomSource* source);
int ec_affinify(const CurveParameters* cp, AffinePoint* out, const ProjectivePoint* in);
int ec_affinify_x_only(const CurveParameters* cp, bn_word* x, const ProjectivePoint* in);
void ec_double(const CurveParameters* cp, ProjectivePoint* out, const ProjectivePoint* in);
void ec_full_add(const CurveParameters* cp, ProjectivePoint* out, const ProjectivePoint* p,
                 const ProjectivePoint* q);
void ec_full_sub(const CurveParameters* cp, ProjectivePoint* out, const ProjectivePoint* p,
                 const ProjectivePoint* q);
// Q at Z = 1 (the Montgomery one).
void ec_full_add_normalized(const CurveParameters* cp, ProjectivePoint* out, const ProjectivePoint* p,
                            const ProjectivePoint* q);
void ec_full_sub_normalized(const CurveParameters* cp, ProjectivePoint* out, const ProjectivePoint* p,
                            const ProjectivePoint* q);
// out = k P by the co-Z Montgomery ladder.
int ec_mult(const CurveParameters* cp, ProjectivePoint* out, const bn_word* k, const ProjectivePoint* p,
            RandomSource* source);
// out = u1 P + u2 Q.
void ec_twin_mult(const CurveParameters* cp, ProjectivePoint* out, const bn_word* u1,
                  const ProjectivePoint* p, const bn_word* u2, const ProjectivePoint* q);
int ec_is_point_projective(const CurveParameters* cp, const ProjectivePoint* p);
int ec_is_point(const CurveParameters* cp, const ProjectivePoint* p);

}  // namespace svx::certcollect
