/*
 * Checks the digest functions against published example values and against OpenSSL's EVP digests.
 * The helpers ours and reference hash the same message both ways, and pattern supplies repeatable
 * message bytes. The main test feeds each message in one shot, byte by byte and in random pieces,
 * so that both the buffered and the direct path of digest_update are compared with the reference.
 */
#include "certcollect/crypto/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace svx::certcollect {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (auto b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

Bytes ours(const DigestDescriptor* di, const Bytes& message) {
    Bytes out(di->output_size);
    digest(di, message.size(), message.data(), out.data());
    return out;
}

// A descriptor other than sha256_di() is hashed as SHA-512. The output starts at EVP's maximum
// size and is cut to the size reported, so that it compares equal to a vector of output_size
// bytes.
Bytes reference(const DigestDescriptor* di, const Bytes& message) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(message.data(), message.size(), out.data(), &size,
               di == sha256_di() ? EVP_sha256() : EVP_sha512(), nullptr);
    out.resize(size);
    return out;
}

// The same length and seed give the same bytes on each run, so a failing length can be repeated.
Bytes pattern(std::size_t length, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(length);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

TEST(DigestTest, ExampleValues) {
    const Bytes abc = {'a', 'b', 'c'};
    // The empty message is one block made of padding alone.
    EXPECT_EQ(hex(ours(sha256_di(), {})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(ours(sha256_di(), abc)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(ours(sha512_di(), abc)),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(DigestTest, DescriptorsNameTheirFunction) {
    EXPECT_EQ(sha256_di()->output_size, 32u);
    EXPECT_EQ(sha256_di()->block_size, 64u);
    EXPECT_EQ(sha512_di()->output_size, 64u);
    EXPECT_EQ(sha512_di()->block_size, 128u);
    EXPECT_EQ(sha256_di()->oid_size, 11u);
    EXPECT_EQ(sha256_di()->oid[10], 0x01);
    EXPECT_EQ(sha512_di()->oid[10], 0x03);
    EXPECT_LE(digest_context_size(sha512_di()), sizeof(DigestContext));
}

// Lengths around each padding threshold and block boundary, and random ones, as one message and
// fed in uneven pieces and byte by byte: all must agree with the reference.
TEST(DigestTest, AgreesWithReferenceOnBoundariesAndRandomLengths) {
    std::mt19937 random(7);
    for (const DigestDescriptor* di : {sha256_di(), sha512_di()}) {
        std::vector<std::size_t> lengths;
        const std::size_t b = di->block_size;
        // For SHA-256, b - 9 is 55, the longest message padded within one block, and b - 8 is 56,
        // the first that needs another.
        for (std::size_t base : {b - 9, b - 8, b - 1, b, b + 1, 2 * b - 9, 2 * b - 8, 2 * b, 3 * b + 1})
            lengths.push_back(base);
        // SHA-512 reserves 16 bytes for its length field, so its threshold lies at 111 and 112,
        // which the list above misses.
        for (std::size_t n : {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129})
            lengths.push_back(n);
        for (int i = 0; i < 40; ++i)
            lengths.push_back(random() % 2000);
        for (std::size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << "output " << di->output_size << " length " << length);
            const Bytes message = pattern(length, static_cast<std::uint32_t>(length));
            const Bytes expected = reference(di, message);
            EXPECT_EQ(ours(di, message), expected);

            DigestContext ctx;
            digest_init(di, &ctx);
            // One byte at a time never exceeds a block, so this run goes through the buffer alone.
            for (std::uint8_t byte : message)
                digest_update(di, &ctx, 1, &byte);
            Bytes byByte(di->output_size);
            di->final(di, &ctx, byByte.data());
            EXPECT_EQ(byByte, expected);

            // The final call used up the context, so it is set up anew before the second run.
            digest_init(di, &ctx);
            std::size_t at = 0;
            while (at < message.size()) {
                // Pieces run from 0 to 3b - 1 bytes; those longer than a block reach the direct
                // path when the buffer happens to be empty.
                const std::size_t piece = std::min<std::size_t>(random() % (3 * b), message.size() - at);
                digest_update(di, &ctx, piece, message.data() + at);
                // An empty update with a null pointer must leave the running digest as it was.
                digest_update(di, &ctx, 0, nullptr);
                at += piece;
            }
            Bytes inPieces(di->output_size);
            di->final(di, &ctx, inPieces.data());
            EXPECT_EQ(inPieces, expected);
        }
    }
}

TEST(DigestTest, SecureClearZeroes) {
    Bytes secret = pattern(40, 1);
    secure_clear(secret.size(), secret.data());
    EXPECT_EQ(secret, Bytes(40, 0));
    // Zero length with a null pointer must simply return.
    secure_clear(0, nullptr);
}

}  // namespace
}  // namespace svx::certcollect
