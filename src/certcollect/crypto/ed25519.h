// Ed25519 signature verification (pure Ed25519: no context, no prehash) over GF(2^255 - 19) in
// ten signed limbs of alternately 26 and 25 bits, limb i weighing 2^ceil(25.5 i). Limbs may
// exceed their width between operations; multiplication, squaring and encoding carry them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "certcollect/crypto/digest.h"

namespace svx::certcollect {

struct Fe25519 {
    std::int32_t v[10];
};

// Points of -x^2 + y^2 = 1 + d x^2 y^2.
struct GeProjective {  // (X:Y:Z)
    Fe25519 X, Y, Z;
};
struct GeExtended {  // (X:Y:Z:T), T = XY/Z
    Fe25519 X, Y, Z, T;
};
struct GeCompleted {  // ((X:Z), (Y:T)), an addition's result
    Fe25519 X, Y, Z, T;
};
struct GeCached {  // (Y+X, Y-X, Z, 2dT)
    Fe25519 YplusX, YminusX, Z, T2d;
};
struct GePrecomp {  // affine (y+x, y-x, 2dxy)
    Fe25519 yplusx, yminusx, xy2d;
};

// 0 when `signature` (64 bytes) is a valid signature of the message under `public_key` (32
// bytes), the digest being SHA-512 (di); -1 when the key does not decode, S is not below the
// group order or the signature does not match.
int ed25519_verify(const DigestDescriptor* di, std::size_t message_length, const std::uint8_t* message,
                   const std::uint8_t* signature, const std::uint8_t* public_key);

// Decodes a point and negates it: 0, or -1 when the bytes encode no point.
int ge_frombytes_negate_vartime(GeExtended* h, const std::uint8_t* s);
// r = a A + b B, B the base point; a and b are 32-byte little-endian scalars. Variable time.
void ge_double_scalarmult_vartime(GeProjective* r, const std::uint8_t* a, const GeExtended* A,
                                  const std::uint8_t* b);
void ge_tobytes(std::uint8_t* s, const GeProjective* h);
void ge_p3_tobytes(std::uint8_t* s, const GeExtended* h);
void ge_p3_to_p2(GeProjective* r, const GeExtended* p);

void fe_mul(Fe25519* h, const Fe25519* f, const Fe25519* g);
void fe_sq(Fe25519* h, const Fe25519* f);
void fe_tobytes(std::uint8_t* s, const Fe25519* h);

// Reduces a 64-byte little-endian number modulo the group order L into its first 32 bytes.
void sc_reduce(std::uint8_t* s);
// 0 when the two 32-byte strings are equal, else -1, in time independent of their contents.
int crypto_verify_32(const std::uint8_t* x, const std::uint8_t* y);

}  // namespace svx::certcollect
