// Fixed-size unsigned multi-precision integers: arrays of n 32-bit words, least significant word
// first, n passed to every operation and never stored with the number. Results go to caller
// buffers; set, add, subtract and shift may write over an operand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace svx::certcollect {

using bn_word = std::uint32_t;

// The largest word count the modular records and the stack scratch are sized for (a 521-bit
// number takes 17 words).
inline constexpr std::size_t kBnMaxWords = 17;

// A random source: its first field generates `count` bytes into `out`, 0 on success.
struct RandomSource {
    int (*generate)(RandomSource* self, std::size_t count, std::uint8_t* out);
};

bn_word bn_add(std::size_t n, bn_word* r, const bn_word* a, const bn_word* b);
bn_word bn_sub(std::size_t n, bn_word* r, const bn_word* a, const bn_word* b);
bn_word bn_add1(std::size_t n, bn_word* r, const bn_word* a, bn_word w);
bn_word bn_sub1(std::size_t n, bn_word* r, const bn_word* a, bn_word w);
// r = a * w in n words; answers the top word.
bn_word bn_mul1(std::size_t n, bn_word* r, const bn_word* a, bn_word w);
// r += a * w; answers the carry word.
bn_word bn_addmul1(std::size_t n, bn_word* r, const bn_word* a, bn_word w);
// r (2n words, apart from a and b) = a * b.
void bn_mul(std::size_t n, bn_word* r, const bn_word* a, const bn_word* b);
void bn_mul_ws(std::size_t n, bn_word* r, const bn_word* a, const bn_word* b, bn_word** ws);
// r (2n words, apart from a) = a * a.
void bn_sqr(std::size_t n, bn_word* r, const bn_word* a);
void bn_sqr_ws(std::size_t n, bn_word* r, const bn_word* a, bn_word** ws);
// -1, 0 or 1; reads every word whatever the values.
int bn_cmp(std::size_t n, const bn_word* a, const bn_word* b);
// Words up to and including the highest non-zero one (0 for zero); reads every word.
std::size_t bn_n(std::size_t n, const bn_word* a);
std::size_t bn_bitlen(std::size_t n, const bn_word* a);
void bn_set(std::size_t n, bn_word* r, const bn_word* a);
// r = a >> k for k below 32; answers the bits shifted out, at the top of a word.
bn_word bn_shift_right(std::size_t n, bn_word* r, const bn_word* a, unsigned k);
// r = a >> k for any k; vacated words become 0.
void bn_shift_right_multi(std::size_t n, bn_word* r, const bn_word* a, std::size_t k);
// Reads big-endian bytes, leading zero bytes ignored; -1 when the rest does not fit in 4n bytes.
int bn_read_uint(std::size_t n, bn_word* r, std::size_t length, const std::uint8_t* bytes);
// (bit length + 7) / 8: zero takes no bytes.
std::size_t bn_write_uint_size(std::size_t n, const bn_word* a);
// Writes a, most significant byte first, into the first bn_write_uint_size bytes of out; count
// must not be below that size, and bytes past it are left as they are.
void bn_write_uint(std::size_t n, const bn_word* a, std::size_t count, std::uint8_t* out);
// Fills (bits + 31) / 32 words from the source and clears the bits above `bits`.
int bn_random_bits(std::size_t bits, bn_word* r, RandomSource* source);
void bn_print(std::size_t n, const bn_word* a);
void bn_lprint(std::size_t n, const char* label, const bn_word* a);
// recip (n + 1 words) = floor(2^(2k) / d), k the bit length of d (non-zero), by Newton's method.
void bn_make_recip(std::size_t n, bn_word* recip, const bn_word* d);
// The same value bit by bit; kept as the tests' second opinion.
void bn_make_recip_shift_sub(std::size_t n, bn_word* recip, const bn_word* d);
// p when flag is 1, q when 0, with masks rather than a branch.
const bn_word* select_ptr(bn_word flag, const bn_word* p, const bn_word* q);
bn_word* select_ptr(bn_word flag, bn_word* p, bn_word* q);

}  // namespace svx::certcollect
