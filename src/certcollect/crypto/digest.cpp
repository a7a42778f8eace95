/*
 * Hashes a message with SHA-256 or SHA-512 through shared code steered by a descriptor.
 * digest_init loads the starting state, digest_update buffers partial blocks and compresses full
 * ones, and the descriptor's final function pads, compresses and writes the result. Progress lives
 * in the context's bytes, which ContextFields maps by the descriptor's sizes, so one descriptor
 * must accompany a context throughout. After a final call the context needs digest_init before it
 * can take another message.
 */
#include "certcollect/crypto/digest.h"

#include <string.h>

#include <cstring>

namespace svx::certcollect {

namespace {

// The descriptors take oid_size from sizeof on these arrays, so they must stay arrays and not
// become pointers.
const std::uint8_t kSha256Oid[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const std::uint8_t kSha512Oid[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};

// The fields of a context, at the offsets its layout gives them.
struct ContextFields {
    std::uint8_t* bytes;
    std::uint8_t* state;
    std::uint8_t* buffer;
    std::uint8_t* countField;

    // The count field lands at byte 104 for SHA-256 (8 + 32 + 64) and at 200 for SHA-512 (8 + 64 +
    // 128). The pointers reach into ctx, so this view must not outlive it.
    ContextFields(const DigestDescriptor* di, DigestContext* ctx)
        : bytes(ctx->bytes),
          state(ctx->bytes + 8),
          buffer(ctx->bytes + 8 + di->state_size),
          countField(ctx->bytes + 8 + di->state_size + di->block_size) {}

    // Covers compressed blocks only; padAndCompress adds the bytes still waiting in the buffer.
    std::uint64_t bits() const {
        std::uint32_t low, high;
        std::memcpy(&low, bytes, 4);
        std::memcpy(&high, bytes + 4, 4);
        return (static_cast<std::uint64_t>(high) << 32) | low;
    }
    void setBits(std::uint64_t value) const {
        const auto low = static_cast<std::uint32_t>(value);
        const auto high = static_cast<std::uint32_t>(value >> 32);
        std::memcpy(bytes, &low, 4);
        std::memcpy(bytes + 4, &high, 4);
    }
    // Stays below the block size between calls, because digest_update empties a full buffer at
    // once.
    std::uint32_t count() const {
        std::uint32_t value;
        std::memcpy(&value, countField, 4);
        return value;
    }
    void setCount(std::uint32_t value) const { std::memcpy(countField, &value, 4); }
};

// The padding shared by both finals: 0x80, zeros (with an extra block when the length field does
// not fit), the 64-bit bit count most significant byte first at the block's end.
void padAndCompress(const DigestDescriptor* di, const ContextFields& f) {
    const std::uint32_t block = di->block_size;
    const std::uint32_t lengthAt = block - 8;
    // SHA-512's length field is 16 bytes; its upper half stays zero.
    const std::uint32_t fieldAt = block == 128 ? block - 16 : lengthAt;
    std::uint32_t n = f.count();
    // The buffered bytes must be counted before n grows, since the 0x80 byte is not part of the
    // message.
    f.setBits(f.bits() + static_cast<std::uint64_t>(n) * 8);
    f.buffer[n++] = 0x80;
    // With SHA-256 a count of 55 is 56 by now and one block is enough, while 56 is 57 and needs a
    // second. SHA-512 turns between 111 and 112.
    if (n > fieldAt) {
        std::memset(f.buffer + n, 0, block - n);
        di->compress(f.state, 1, f.buffer);
        n = 0;
    }
    std::memset(f.buffer + n, 0, lengthAt - n);
    const std::uint64_t bits = f.bits();
    for (int i = 0; i < 8; ++i)
        f.buffer[lengthAt + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    di->compress(f.state, 1, f.buffer);
    f.setCount(0);
}

// Pads, then writes the first output-size state words, each most significant byte first.
template <class Word>
void finishInto(const DigestDescriptor* di, DigestContext* ctx, std::uint8_t* out) {
    ContextFields f(di, ctx);
    padAndCompress(di, f);
    constexpr int kBytes = sizeof(Word);
    for (std::uint32_t w = 0; w < di->output_size / kBytes; ++w) {
        Word word;
        std::memcpy(&word, f.state + kBytes * w, kBytes);
        // Shifting gives the same bytes on either machine byte order: a 32-bit 0x6a09e667 is
        // written as 6a 09 e6 67.
        for (int i = 0; i < kBytes; ++i)
            out[kBytes * w + i] = static_cast<std::uint8_t>(word >> (8 * (kBytes - 1 - i)));
    }
}

}  // namespace

const std::uint32_t sha256_initial_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const std::uint64_t sha512_initial_state[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                               0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                               0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

const DigestDescriptor sha256_descriptor = {
    32, 32, 64, sizeof kSha256Oid, kSha256Oid, sha256_initial_state, sha256_block_neon, digest_final_64be};
const DigestDescriptor sha512_descriptor = {
    64, 64, 128, sizeof kSha512Oid, kSha512Oid, sha512_initial_state, sha512_compress, sha512_final};

const DigestDescriptor* sha256_di() {
    return &sha256_descriptor;
}
const DigestDescriptor* sha512_di() {
    return &sha512_descriptor;
}

// The buffer keeps its old contents; a count of zero means they are overwritten before they are
// read.
void digest_init(const DigestDescriptor* di, DigestContext* ctx) {
    ContextFields f(di, ctx);
    std::memcpy(f.state, di->initial_state, di->state_size);
    f.setBits(0);
    f.setCount(0);
}

// With SHA-256, 3 bytes buffered and 200 more given, 61 fill the buffer and are compressed, 128 go
// straight to the block function and 11 stay buffered. A length of zero never touches data.
void digest_update(const DigestDescriptor* di, DigestContext* ctx, std::size_t length, const void* data) {
    ContextFields f(di, ctx);
    const auto* in = static_cast<const std::uint8_t*>(data);
    const std::size_t block = di->block_size;
    while (length > 0) {
        std::uint32_t n = f.count();
        // The buffer must be empty here, or its older bytes would be hashed after newer ones. A
        // single exact block takes the buffered path below, with the same result.
        if (length > block && n == 0) {
            // Whole blocks go to the block function in one call, uncopied.
            const std::size_t blocks = length / block;
            di->compress(f.state, blocks, in);
            f.setBits(f.bits() + static_cast<std::uint64_t>(blocks) * block * 8);
            in += blocks * block;
            length -= blocks * block;
            continue;
        }
        // As n is below block, take is at least 1 and the loop advances.
        const std::size_t take = length < block - n ? length : block - n;
        std::memcpy(f.buffer + n, in, take);
        in += take;
        length -= take;
        n += static_cast<std::uint32_t>(take);
        if (n == block) {
            di->compress(f.state, 1, f.buffer);
            f.setBits(f.bits() + block * 8);
            n = 0;
        }
        f.setCount(n);
    }
}

void digest_final_64be(const DigestDescriptor* di, DigestContext* ctx, std::uint8_t* out) {
    finishInto<std::uint32_t>(di, ctx, out);
}

void sha512_final(const DigestDescriptor* di, DigestContext* ctx, std::uint8_t* out) {
    finishInto<std::uint64_t>(di, ctx, out);
}

// Needs room for output_size bytes at out.
void digest(const DigestDescriptor* di, std::size_t length, const void* data, std::uint8_t* out) {
    DigestContext ctx;
    digest_init(di, &ctx);
    digest_update(di, &ctx, length, data);
    di->final(di, &ctx, out);
    secure_clear(sizeof ctx, &ctx);
}

void secure_clear(std::size_t length, void* memory) {
    if (memory != nullptr && length > 0)
        ::explicit_bzero(memory, length);
}

}  // namespace svx::certcollect
