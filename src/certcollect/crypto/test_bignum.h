// The tests' reference arithmetic: OpenSSL's BN behind value semantics, and hexadecimal text of
// word arrays and bytes for comparing results.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certcollect/crypto/bn.h"

namespace svx::certcollect::test {

using Words = std::vector<bn_word>;

// Most significant word first, eight digits a word.
inline std::string hex(const Words& words) {
    std::string text;
    char digits[9];
    // Words are stored least significant first, hence the walk from the back: {1, 2} gives
    // 0000000200000001. Leading zeros stay, so texts of equal word counts line up digit by digit.
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        std::snprintf(digits, sizeof digits, "%08x", *it);
        text += digits;
    }
    return text;
}

// Bytes keep their given order, unlike the words above: {0x0a, 0xff} gives 0aff.
inline std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (auto byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// Owns one BIGNUM. The arithmetic operators write into a fresh object, so their operands stay
// unchanged. As a copy constructor is declared and no move constructor, even std::move makes a
// deep copy and the source keeps its value.
class TestBignum {
  public:
    TestBignum() : bn_(BN_new()) {}
    explicit TestBignum(std::uint64_t value) : TestBignum() { BN_set_word(bn_.get(), value); }
    explicit TestBignum(const Words& words) : TestBignum() {
        std::vector<std::uint8_t> bytes;
        // BN_bin2bn expects the most significant byte first, so the words run from the last and
        // each is split from bit 24 down: {5, 1} becomes 00 00 00 01 00 00 00 05, which is 2^32 +
        // 5.
        for (auto it = words.rbegin(); it != words.rend(); ++it) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                bytes.push_back(static_cast<std::uint8_t>(*it >> shift));
            }
        }
        BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn_.get());
    }
    static TestBignum fromBytes(const std::uint8_t* bytes, std::size_t length) {
        TestBignum r;
        BN_bin2bn(bytes, static_cast<int>(length), r.bn_.get());
        return r;
    }
    static TestBignum fromHex(const char* text) {
        TestBignum r;
        // BN_hex2bn allocates a number only when handed a null pointer; it fills this one in
        // place, so r remains the owner.
        BIGNUM* raw = r.bn_.get();
        BN_hex2bn(&raw, text);
        return r;
    }
    TestBignum(const TestBignum& other) : bn_(BN_dup(other.bn_.get())) {}
    TestBignum& operator=(const TestBignum& other) {
        // The copy is made before reset frees the old number, so assigning an object to itself
        // keeps its value.
        bn_.reset(BN_dup(other.bn_.get()));
        return *this;
    }

    static TestBignum pow2(std::size_t bits) {
        TestBignum r;
        BN_set_bit(r.bn_.get(), static_cast<int>(bits));
        return r;
    }
    // A random prime of `bits` bits that is `residue` modulo 4.
    static TestBignum prime(int bits, unsigned residue) {
        TestBignum r, add(4), rem(residue);
        // add and rem ask for a prime p with p mod 4 equal to residue; residue 3 gives moduli that
        // zp_sqrt accepts.
        BN_generate_prime_ex(r.bn_.get(), bits, 0, add.bn_.get(), rem.bn_.get(), nullptr);
        return r;
    }

    friend TestBignum operator+(const TestBignum& a, const TestBignum& b) {
        TestBignum r;
        BN_add(r.bn_.get(), a.bn_.get(), b.bn_.get());
        return r;
    }
    friend TestBignum operator-(const TestBignum& a, const TestBignum& b) {
        TestBignum r;
        BN_sub(r.bn_.get(), a.bn_.get(), b.bn_.get());
        return r;
    }
    friend TestBignum operator*(const TestBignum& a, const TestBignum& b) {
        TestBignum r;
        BN_mul(r.bn_.get(), a.bn_.get(), b.bn_.get(), ctx());
        return r;
    }
    friend TestBignum operator/(const TestBignum& a, const TestBignum& b) {
        TestBignum r;
        BN_div(r.bn_.get(), nullptr, a.bn_.get(), b.bn_.get(), ctx());
        return r;
    }
    friend TestBignum operator%(const TestBignum& a, const TestBignum& b) {
        TestBignum r;
        // BN_nnmod yields 0 to m - 1 even when the left side is negative: (2 - 5) % 7 is 4, where
        // a plain remainder would be -3.
        BN_nnmod(r.bn_.get(), a.bn_.get(), b.bn_.get(), ctx());
        return r;
    }
    TestBignum operator<<(std::size_t bits) const {
        TestBignum r;
        BN_lshift(r.bn_.get(), bn_.get(), static_cast<int>(bits));
        return r;
    }
    TestBignum operator>>(std::size_t bits) const {
        TestBignum r;
        BN_rshift(r.bn_.get(), bn_.get(), static_cast<int>(bits));
        return r;
    }
    friend bool operator<(const TestBignum& a, const TestBignum& b) {
        return BN_cmp(a.bn_.get(), b.bn_.get()) < 0;
    }
    friend bool operator==(const TestBignum& a, const TestBignum& b) {
        return BN_cmp(a.bn_.get(), b.bn_.get()) == 0;
    }

    TestBignum mask(std::size_t bits) const {
        TestBignum r(*this);
        // BN_mask_bits can report failure for a number that is already short enough, so such a
        // value is returned as it is.
        if (BN_num_bits(r.bn_.get()) > static_cast<int>(bits)) {
            BN_mask_bits(r.bn_.get(), static_cast<int>(bits));
        }
        return r;
    }
    bool bit(std::size_t i) const { return BN_is_bit_set(bn_.get(), static_cast<int>(i)); }
    std::size_t bits() const { return static_cast<std::size_t>(BN_num_bits(bn_.get())); }
    bn_word word(std::size_t i) const {
        // Masked to 32 bits first, because BN_get_word returns all ones for a number too wide for
        // its result. Past the top the answer is 0: 2^32 + 5 has the words 5, 1, 0.
        return static_cast<bn_word>(BN_get_word((*this >> (32 * i)).mask(32).bn_.get()));
    }
    bool isZero() const { return BN_is_zero(bn_.get()); }

    TestBignum powMod(const TestBignum& e, const TestBignum& m) const {
        TestBignum r;
        BN_mod_exp(r.bn_.get(), bn_.get(), e.bn_.get(), m.bn_.get(), ctx());
        return r;
    }
    std::optional<TestBignum> inverseMod(const TestBignum& m) const {
        TestBignum r;
        // Null is the result when the value and the modulus share a factor, as 2 and 4 do.
        if (BN_mod_inverse(r.bn_.get(), bn_.get(), m.bn_.get(), ctx()) == nullptr) {
            return std::nullopt;
        }
        return r;
    }

    Words words(std::size_t n) const {
        Words w(n);
        for (std::size_t i = 0; i < n; ++i) {
            w[i] = word(i);
        }
        return w;
    }
    std::string hexWords(std::size_t n) const { return hex(words(n)); }
    std::string hexBytes(std::size_t size) const {
        std::vector<std::uint8_t> bytes(size);
        // Big-endian, padded with zeros in front to exactly size bytes, so size must be large
        // enough for the value.
        BN_bn2binpad(bn_.get(), bytes.data(), static_cast<int>(size));
        return hex(bytes);
    }
    std::vector<std::uint8_t> bytes(std::size_t size) const {
        std::vector<std::uint8_t> out(size);
        BN_bn2binpad(bn_.get(), out.data(), static_cast<int>(size));
        return out;
    }
    // Borrowed: this object keeps ownership, and assigning to it frees the number behind the
    // pointer.
    const BIGNUM* get() const { return bn_.get(); }

  private:
    struct Free {
        void operator()(BIGNUM* bn) const { BN_free(bn); }
    };
    struct FreeCtx {
        void operator()(BN_CTX* c) const { BN_CTX_free(c); }
    };
    static BN_CTX* ctx() {
        // Created at the first call and shared by all objects. A BN_CTX must not be used by two
        // threads at once, so neither may the operations that call ctx().
        static std::unique_ptr<BN_CTX, FreeCtx> shared(BN_CTX_new());
        return shared.get();
    }
    std::unique_ptr<BIGNUM, Free> bn_;
};

}  // namespace svx::certcollect::test
