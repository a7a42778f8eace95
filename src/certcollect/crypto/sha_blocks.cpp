// The compression functions of SHA-256 and SHA-512. Portable scalar code: the rounds are unrolled
// eight at a time so that the working variables never move, only their roles rotate.
#include <cstring>

#include "certcollect/crypto/digest.h"

namespace svx::certcollect {

namespace {

// One constant per round, read as K[i + o + j], so the order matters and the length must match the
// 64 rounds that sha256_block_neon runs.
const std::uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The upper halves of the first 64 entries equal kK256 entry for entry, 0x428a2f98d728ae22 against
// 0x428a2f98, which gives a quick check after an edit.
const std::uint64_t kK512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

inline std::uint32_t rotr32(std::uint32_t x, int n) {
    // n must lie between 1 and 31: at 0 the left shift would be by the full 32 bits, which C++
    // leaves undefined. The callers pass constants from 2 to 25.
    return (x >> n) | (x << (32 - n));
}
inline std::uint64_t rotr64(std::uint64_t x, int n) {
    return (x >> n) | (x << (64 - n));
}

inline std::uint32_t load32be(const std::uint8_t* p) {
    // Bytes are widened before their shifts, because a plain uint8_t is promoted to signed int and
    // a value from 0x80 up, shifted by 24, would reach the sign bit. Bytes 61 62 63 80 give
    // 0x61626380 whatever the host's byte order.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t load64be(const std::uint8_t* p) {
    // The first four bytes become the high half. They are widened first, as shifting a 32-bit
    // value by 32 is undefined.
    return (std::uint64_t{load32be(p)} << 32) | load32be(p + 4);
}

// One round: d and h take the new values; the caller rotates the names.
#define SVX_SHA_ROUND(S1, S0, a, b, c, d, e, f, g, h, k, w) \
    do {                                                    \
        auto t1 = h + S1(e) + (((f ^ g) & e) ^ g) + k + w;  \
        auto t2 = S0(a) + ((a & b) | (c & (a | b)));        \
        d += t1;                                            \
        h = t1 + t2;                                        \
    } while (0)

// Eight rounds from round i + o, o being 0 or 8 and i a multiple of 16: the schedule words sit at
// fixed places of the ring. From round 16 on each word is extended just before its round uses it.
#define SVX_SHA_W(s0, s1, W, n, extend) \
    (extend ? (W[n] += s1(W[(n + 14) & 15]) + W[(n + 9) & 15] + s0(W[(n + 1) & 15])) : W[n])

// Each line passes the same eight variables shifted by one place, so the sum stored in h serves as
// a in the next line, and after eight lines every name is back in its first role. The names a to h
// come from the scope that uses the macro. The round macro must expand its w argument just once,
// since with x true that argument updates the ring by +=.
#define SVX_SHA_EIGHT(S1, S0, s0, s1, K, W, i, o, x)                                             \
    SVX_SHA_ROUND(S1, S0, a, b, c, d, e, f, g, h, K[i + o + 0], SVX_SHA_W(s0, s1, W, o + 0, x)); \
    SVX_SHA_ROUND(S1, S0, h, a, b, c, d, e, f, g, K[i + o + 1], SVX_SHA_W(s0, s1, W, o + 1, x)); \
    SVX_SHA_ROUND(S1, S0, g, h, a, b, c, d, e, f, K[i + o + 2], SVX_SHA_W(s0, s1, W, o + 2, x)); \
    SVX_SHA_ROUND(S1, S0, f, g, h, a, b, c, d, e, K[i + o + 3], SVX_SHA_W(s0, s1, W, o + 3, x)); \
    SVX_SHA_ROUND(S1, S0, e, f, g, h, a, b, c, d, K[i + o + 4], SVX_SHA_W(s0, s1, W, o + 4, x)); \
    SVX_SHA_ROUND(S1, S0, d, e, f, g, h, a, b, c, K[i + o + 5], SVX_SHA_W(s0, s1, W, o + 5, x)); \
    SVX_SHA_ROUND(S1, S0, c, d, e, f, g, h, a, b, K[i + o + 6], SVX_SHA_W(s0, s1, W, o + 6, x)); \
    SVX_SHA_ROUND(S1, S0, b, c, d, e, f, g, h, a, K[i + o + 7], SVX_SHA_W(s0, s1, W, o + 7, x))

// Goes into t2 with a, while bigSigma1_256 goes into t1 with e. Swapping the two template
// arguments would still compile and give wrong digests.
inline std::uint32_t bigSigma0_256(std::uint32_t x) {
    return rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22);
}
inline std::uint32_t bigSigma1_256(std::uint32_t x) {
    return rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25);
}
inline std::uint32_t smallSigma0_256(std::uint32_t x) {
    // The last term is a shift, not a rotation, so zeros enter at its top.
    return rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3);
}
inline std::uint32_t smallSigma1_256(std::uint32_t x) {
    return rotr32(x, 17) ^ rotr32(x, 19) ^ (x >> 10);
}

inline std::uint64_t bigSigma0_512(std::uint64_t x) {
    return rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39);
}
inline std::uint64_t bigSigma1_512(std::uint64_t x) {
    return rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41);
}
inline std::uint64_t smallSigma0_512(std::uint64_t x) {
    return rotr64(x, 1) ^ rotr64(x, 8) ^ (x >> 7);
}
inline std::uint64_t smallSigma1_512(std::uint64_t x) {
    return rotr64(x, 19) ^ rotr64(x, 61) ^ (x >> 6);
}

// The compression loop of both functions: load a block's words, run the rounds in groups of 16
// with the schedule kept as a ring of 16 words, add the working variables into the state.
template <class Word, int Rounds, int WordBytes, Word (*Load)(const std::uint8_t*), Word (*S0)(Word),
          Word (*S1)(Word), Word (*s0)(Word), Word (*s1)(Word)>
void compressBlocks(void* statePtr, std::size_t blocks, const void* data, const Word* K) {
    // state must point to eight words aligned for Word; the input needs no alignment, because Load
    // reads it byte by byte.
    Word* state = static_cast<Word*>(statePtr);
    const auto* in = static_cast<const std::uint8_t*>(data);
    Word w[16];
    // Zero blocks leave the state as it is. One step is 64 bytes for SHA-256 and 128 for SHA-512.
    for (; blocks > 0; --blocks, in += 16 * WordBytes) {
        for (int j = 0; j < 16; ++j)
            w[j] = Load(in + WordBytes * j);
        Word a = state[0], b = state[1], c = state[2], d = state[3];
        Word e = state[4], f = state[5], g = state[6], h = state[7];
        SVX_SHA_EIGHT(S1, S0, s0, s1, K, w, 0, 0, false);
        SVX_SHA_EIGHT(S1, S0, s0, s1, K, w, 0, 8, false);
        // Rounds has to be a multiple of 16: i takes 16, 32 and 48 for 64 rounds, and also 64 for
        // 80.
        for (int i = 16; i < Rounds; i += 16) {
            // Round 16 makes word 16 in W[0] from its old value, W[1], W[9] and W[14]. Round 18
            // reads W[(2 + 14) & 15], which is W[0] and by then holds word 16, so the rounds
            // cannot be reordered.
            SVX_SHA_EIGHT(S1, S0, s0, s1, K, w, i, 0, true);
            SVX_SHA_EIGHT(S1, S0, s0, s1, K, w, i, 8, true);
        }
        // After a multiple of eight rounds a to h are in their starting roles, so they line up
        // with state[0] to state[7]. The additions wrap at the word size.
        const Word sums[8] = {a, b, c, d, e, f, g, h};
        for (int j = 0; j < 8; ++j)
            state[j] += sums[j];
    }
    // The ring still holds words derived from the last block, which may be key material.
    secure_clear(sizeof w, w);
}

}  // namespace

// Kept under its vector-unit name; here it is portable scalar code.
void sha256_block_neon(void* state, std::size_t blocks, const void* data) {
    // The state carries over between calls, so a message can be fed in several runs of whole
    // 64-byte blocks. Starting values and padding are up to the caller.
    compressBlocks<std::uint32_t, 64, 4, load32be, bigSigma0_256, bigSigma1_256, smallSigma0_256,
                   smallSigma1_256>(state, blocks, data, kK256);
}

void sha512_compress(void* state, std::size_t blocks, const void* data) {
    compressBlocks<std::uint64_t, 80, 8, load64be, bigSigma0_512, bigSigma1_512, smallSigma0_512,
                   smallSigma1_512>(state, blocks, data, kK512);
}

}  // namespace svx::certcollect
