#include "certcollect/crypto/bn.h"

#include <cstdio>
#include <cstring>

namespace svx::certcollect {

namespace {

using dword = std::uint64_t;

// The inner loops run four words per step after the remainder of one and two words, so that the
// compiler keeps the carries in registers without a loop test per word.
template <typename Step>
inline void unrolled(std::size_t n, Step step) {
    std::size_t i = 0;
    if (n & 1) {
        step(i++);
    }
    if (n & 2) {
        step(i++);
        step(i++);
    }
    for (; i < n; i += 4) {
        step(i);
        step(i + 1);
        step(i + 2);
        step(i + 3);
    }
}

}  // namespace

bn_word bn_add(std::size_t n, bn_word* r, const bn_word* a, const bn_word* b) {
    dword carry = 0;
    unrolled(n, [&](std::size_t i) {
        carry += dword{a[i]} + b[i];
        r[i] = static_cast<bn_word>(carry);
        carry >>= 32;
    });
    return static_cast<bn_word>(carry);
}

bn_word bn_sub(std::size_t n, bn_word* r, const bn_word* a, const bn_word* b) {
    dword borrow = 0;
    unrolled(n, [&](std::size_t i) {
        dword d = dword{a[i]} - b[i] - borrow;
        r[i] = static_cast<bn_word>(d);
        borrow = (d >> 32) & 1;
    });
    return static_cast<bn_word>(borrow);
}

bn_word bn_add1(std::size_t n, bn_word* r, const bn_word* a, bn_word w) {
    dword carry = w;
    for (std::size_t i = 0; i < n; ++i) {
        carry += a[i];
        r[i] = static_cast<bn_word>(carry);
        carry >>= 32;
    }
    return static_cast<bn_word>(carry);
}

bn_word bn_sub1(std::size_t n, bn_word* r, const bn_word* a, bn_word w) {
    dword borrow = w;
    for (std::size_t i = 0; i < n; ++i) {
        dword d = dword{a[i]} - borrow;
        r[i] = static_cast<bn_word>(d);
        borrow = (d >> 32) & 1;
    }
    return static_cast<bn_word>(borrow);
}

bn_word bn_mul1(std::size_t n, bn_word* r, const bn_word* a, bn_word w) {
    dword carry = 0;
    unrolled(n, [&](std::size_t i) {
        carry += dword{a[i]} * w;
        r[i] = static_cast<bn_word>(carry);
        carry >>= 32;
    });
    return static_cast<bn_word>(carry);
}

bn_word bn_addmul1(std::size_t n, bn_word* r, const bn_word* a, bn_word w) {
    dword carry = 0;
    unrolled(n, [&](std::size_t i) {
        carry += dword{a[i]} * w + r[i];
        r[i] = static_cast<bn_word>(carry);
        carry >>= 32;
    });
    return static_cast<bn_word>(carry);
}

namespace {

// The schoolbook product for a word count known when compiling: the loops unroll, and the row
// carries stay in registers.
template <std::size_t N>
void mulFixed(bn_word* r, const bn_word* a, const bn_word* b) {
    bn_word t[2 * N] = {};
    for (std::size_t i = 0; i < N; ++i) {
        dword carry = 0;
        for (std::size_t j = 0; j < N; ++j) {
            carry += dword{a[j]} * b[i] + t[i + j];
            t[i + j] = static_cast<bn_word>(carry);
            carry >>= 32;
        }
        t[i + N] = static_cast<bn_word>(carry);
    }
    std::memcpy(r, t, sizeof t);
}

}  // namespace

void bn_mul(std::size_t n, bn_word* r, const bn_word* a, const bn_word* b) {
    if (n == 8) {
        mulFixed<8>(r, a, b);  // the P-256 field and order
        return;
    }
    if (n == 0) {
        return;
    }
    r[n] = bn_mul1(n, r, a, b[0]);
    for (std::size_t i = 1; i < n; ++i) {
        r[n + i] = bn_addmul1(n, r + i, a, b[i]);
    }
}

void bn_mul_ws(std::size_t n, bn_word* r, const bn_word* a, const bn_word* b, bn_word** /*ws*/) {
    bn_mul(n, r, a, b);
}

void bn_sqr(std::size_t n, bn_word* r, const bn_word* a) {
    if (n == 0) {
        return;
    }
    // The cross products a[i] a[j] (i < j) once, doubled, then the squares on the diagonal.
    r[0] = 0;
    r[2 * n - 1] = 0;
    if (n > 1) {
        r[n] = bn_mul1(n - 1, r + 1, a + 1, a[0]);
        for (std::size_t i = 1; i + 1 < n; ++i) {
            r[n + i] = bn_addmul1(n - 1 - i, r + 2 * i + 1, a + i + 1, a[i]);
        }
    } else {
        r[1] = 0;
    }
    bn_word top = 0;
    for (std::size_t i = 0; i < 2 * n; ++i) {
        bn_word next = r[i] >> 31;
        r[i] = (r[i] << 1) | top;
        top = next;
    }
    dword carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dword square = dword{a[i]} * a[i];
        carry += dword{r[2 * i]} + static_cast<bn_word>(square);
        r[2 * i] = static_cast<bn_word>(carry);
        carry >>= 32;
        carry += dword{r[2 * i + 1]} + (square >> 32);
        r[2 * i + 1] = static_cast<bn_word>(carry);
        carry >>= 32;
    }
}

void bn_sqr_ws(std::size_t n, bn_word* r, const bn_word* a, bn_word** /*ws*/) {
    bn_sqr(n, r, a);
}

int bn_cmp(std::size_t n, const bn_word* a, const bn_word* b) {
    // From the top down, the first differing word decides; every word is read.
    int result = 0;
    for (std::size_t i = n; i-- > 0;) {
        int gt = a[i] > b[i];
        int lt = a[i] < b[i];
        int undecided = result == 0;
        result += undecided * (gt - lt);
    }
    return result;
}

std::size_t bn_n(std::size_t n, const bn_word* a) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t nonzero = a[i] != 0;
        count = nonzero * (i + 1) + (1 - nonzero) * count;
    }
    return count;
}

std::size_t bn_bitlen(std::size_t n, const bn_word* a) {
    std::size_t words = bn_n(n, a);
    if (words == 0) {
        return 0;
    }
    return 32 * (words - 1) + (32 - static_cast<std::size_t>(__builtin_clz(a[words - 1])));
}

void bn_set(std::size_t n, bn_word* r, const bn_word* a) {
    if (r != a) {
        std::memmove(r, a, n * sizeof(bn_word));
    }
}

bn_word bn_shift_right(std::size_t n, bn_word* r, const bn_word* a, unsigned k) {
    if (k == 0) {
        bn_set(n, r, a);
        return 0;
    }
    bn_word carry = 0;
    for (std::size_t i = n; i-- > 0;) {
        bn_word w = a[i];
        r[i] = (w >> k) | carry;
        carry = w << (32 - k);
    }
    return carry;
}

void bn_shift_right_multi(std::size_t n, bn_word* r, const bn_word* a, std::size_t k) {
    std::size_t words = k / 32;
    if (words >= n) {
        std::memset(r, 0, n * sizeof(bn_word));
        return;
    }
    // Moving down in place reads each word before the lower ones overwrite it.
    std::memmove(r, a + words, (n - words) * sizeof(bn_word));
    std::memset(r + n - words, 0, words * sizeof(bn_word));
    bn_shift_right(n - words, r, r, static_cast<unsigned>(k % 32));
}

int bn_read_uint(std::size_t n, bn_word* r, std::size_t length, const std::uint8_t* bytes) {
    while (length > 0 && bytes[0] == 0) {
        ++bytes;
        --length;
    }
    if (length > 4 * n) {
        return -1;
    }
    std::memset(r, 0, n * sizeof(bn_word));
    for (std::size_t i = 0; i < length; ++i) {
        std::size_t bit = 8 * (length - 1 - i);
        r[bit / 32] |= bn_word{bytes[i]} << (bit % 32);
    }
    return 0;
}

std::size_t bn_write_uint_size(std::size_t n, const bn_word* a) {
    return (bn_bitlen(n, a) + 7) / 8;
}

void bn_write_uint(std::size_t n, const bn_word* a, std::size_t /*count*/, std::uint8_t* out) {
    std::size_t size = bn_write_uint_size(n, a);
    for (std::size_t i = 0; i < size; ++i) {
        std::size_t bit = 8 * (size - 1 - i);
        out[i] = static_cast<std::uint8_t>(a[bit / 32] >> (bit % 32));
    }
}

int bn_random_bits(std::size_t bits, bn_word* r, RandomSource* source) {
    std::size_t words = (bits + 31) / 32;
    int status = source->generate(source, words * sizeof(bn_word), reinterpret_cast<std::uint8_t*>(r));
    if (bits % 32 != 0) {
        r[words - 1] &= (bn_word{1} << (bits % 32)) - 1;
    }
    return status;
}

void bn_print(std::size_t n, const bn_word* a) {
    for (std::size_t i = n; i-- > 0;) {
        std::fprintf(stderr, "%.08x", a[i]);
    }
}

void bn_lprint(std::size_t n, const char* label, const bn_word* a) {
    std::fputs(label, stderr);
    bn_print(n, a);
    std::fputc('\n', stderr);
}

namespace {

// Wide enough for d, its reciprocal squared and d times that: 3 (n + 1) words.
constexpr std::size_t kRecipWords = 3 * (kBnMaxWords + 1);

// r = a * b over `words` words each (the product's upper half is dropped, the callers size the
// operands so that it is zero).
void mulLow(std::size_t words, bn_word* r, const bn_word* a, const bn_word* b) {
    bn_word product[2 * kRecipWords];
    bn_mul(words, product, a, b);
    bn_set(words, r, product);
}

void shiftLeftBits(std::size_t words, bn_word* r, std::size_t k) {
    std::size_t whole = k / 32;
    unsigned bits = k % 32;
    for (std::size_t i = words; i-- > 0;) {
        bn_word hi = i >= whole ? r[i - whole] : 0;
        bn_word lo = i >= whole + 1 ? r[i - whole - 1] : 0;
        r[i] = bits == 0 ? hi : (hi << bits) | (lo >> (32 - bits));
    }
}

// 1 when d * y <= 2^(2k), that is y is not above the reciprocal.
bool notAbove(std::size_t words, const bn_word* d, const bn_word* y, std::size_t k) {
    bn_word product[kRecipWords];
    bn_word limit[kRecipWords] = {};
    mulLow(words, product, d, y);
    limit[0] = 1;
    shiftLeftBits(words, limit, 2 * k);
    return bn_cmp(words, product, limit) <= 0;
}

}  // namespace

void bn_make_recip(std::size_t n, bn_word* recip, const bn_word* d) {
    std::size_t k = bn_bitlen(n, d);
    std::size_t words = 3 * (n + 1);
    bn_word dd[kRecipWords] = {};
    bn_word y[kRecipWords] = {};
    bn_word t[kRecipWords];
    bn_word u[kRecipWords];
    bn_set(n, dd, d);
    // 2^k is below the reciprocal by less than half of it; each step y = 2y - d y^2 / 2^(2k)
    // squares the relative error, so log2(2k) + 2 steps reach it from below within one.
    y[0] = 1;
    shiftLeftBits(words, y, k);
    std::size_t steps = 2;
    for (std::size_t bits = 1; bits < 2 * k + 2; bits *= 2) {
        ++steps;
    }
    for (std::size_t step = 0; step < steps; ++step) {
        mulLow(words, t, y, y);
        mulLow(words, u, t, dd);
        bn_shift_right_multi(words, u, u, 2 * k);
        bn_add(words, t, y, y);
        bn_sub(words, y, t, u);
    }
    // The truncations leave y next to the reciprocal: step it onto the exact value.
    while (!notAbove(words, dd, y, k)) {
        bn_sub1(words, y, y, 1);
    }
    for (;;) {
        bn_add1(words, t, y, 1);
        if (!notAbove(words, dd, t, k)) {
            break;
        }
        bn_set(words, y, t);
    }
    bn_set(n + 1, recip, y);
}

void bn_make_recip_shift_sub(std::size_t n, bn_word* recip, const bn_word* d) {
    std::size_t k = bn_bitlen(n, d);
    std::size_t words = n + 2;
    bn_word rem[kBnMaxWords + 2] = {};
    bn_word dd[kBnMaxWords + 2] = {};
    bn_word diff[kBnMaxWords + 2];
    bn_set(n, dd, d);
    std::memset(recip, 0, (n + 1) * sizeof(bn_word));
    // Long division of 2^(2k) by d, one quotient bit per step from the top.
    for (std::size_t bit = 2 * k + 1; bit-- > 0;) {
        shiftLeftBits(words, rem, 1);
        rem[0] |= bit == 2 * k ? 1 : 0;
        if (bn_sub(words, diff, rem, dd) == 0) {
            bn_set(words, rem, diff);
            recip[bit / 32] |= bn_word{1} << (bit % 32);
        }
    }
}

const bn_word* select_ptr(bn_word flag, const bn_word* p, const bn_word* q) {
    auto mask = static_cast<std::uintptr_t>(0) - static_cast<std::uintptr_t>(flag);
    auto pv = reinterpret_cast<std::uintptr_t>(p);
    auto qv = reinterpret_cast<std::uintptr_t>(q);
    return reinterpret_cast<const bn_word*>((pv & mask) | (qv & ~mask));
}

bn_word* select_ptr(bn_word flag, bn_word* p, bn_word* q) {
    return const_cast<bn_word*>(
        select_ptr(flag, static_cast<const bn_word*>(p), static_cast<const bn_word*>(q)));
}

}  // namespace svx::certcollect
