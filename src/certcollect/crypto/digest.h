// SHA-256 and SHA-512 behind one generic interface: a constant descriptor names the hash function,
// a context of the descriptor's size carries a running digest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace svx::certcollect {

struct DigestContext;

struct DigestDescriptor {
    std::uint32_t output_size;
    std::uint32_t state_size;
    std::uint32_t block_size;
    std::uint32_t oid_size;
    const std::uint8_t* oid;  // the whole DER OBJECT IDENTIFIER item
    const void* initial_state;
    // Compresses `blocks` whole blocks of `data` into the state (native-order words).
    void (*compress)(void* state, std::size_t blocks, const void* data);
    // Pads, compresses the last block or blocks and writes output_size bytes; uses up the context.
    void (*final)(const DigestDescriptor* di, DigestContext* ctx, std::uint8_t* out);
};

// The context: a bit count (low 32-bit word, then the high word), the state, the block buffer and
// the count of buffered bytes, laid out in that order in one block of digest_context_size bytes.
inline constexpr std::size_t digest_context_size(const DigestDescriptor* di) {
    return di->state_size + di->block_size + 12;
}
// Room for the largest context (SHA-512), a multiple of 8 bytes.
inline constexpr std::size_t kDigestContextMaxSize = (64 + 128 + 12 + 7) / 8 * 8;
struct DigestContext {
    alignas(8) std::uint8_t bytes[kDigestContextMaxSize];
};

extern const std::uint32_t sha256_initial_state[8];
extern const std::uint64_t sha512_initial_state[8];
extern const DigestDescriptor sha256_descriptor;
extern const DigestDescriptor sha512_descriptor;

const DigestDescriptor* sha256_di();
const DigestDescriptor* sha512_di();

void digest_init(const DigestDescriptor* di, DigestContext* ctx);
void digest_update(const DigestDescriptor* di, DigestContext* ctx, std::size_t length, const void* data);
// One shot on a context on the stack, which is cleared afterwards.
void digest(const DigestDescriptor* di, std::size_t length, const void* data, std::uint8_t* out);

// The two final functions.
void digest_final_64be(const DigestDescriptor* di, DigestContext* ctx, std::uint8_t* out);
void sha512_final(const DigestDescriptor* di, DigestContext* ctx, std::uint8_t* out);

// The block functions; only digest_update and the final functions call them.
void sha256_block_neon(void* state, std::size_t blocks, const void* data);
void sha512_compress(void* state, std::size_t blocks, const void* data);

// Zeroes memory in a way the compiler keeps even when the memory is not read again.
void secure_clear(std::size_t length, void* memory);

}  // namespace svx::certcollect
