// The tagged item buffer of the kernel's container upcall: a flat run of items, each an 8-byte
// header (u16 item type, u16 value type, u32 value or payload length, little-endian) and a payload
// padded with zeros to 8 bytes, ended by an all-zero header that counts as used.
//
// Plain functions that answer an error number or a result and never throw. Buffers to write are
// grown in memory of their own; buffers to read wrap memory that came from outside, so every read
// checks, in 64-bit arithmetic, that the header and the whole padded payload lie inside the used
// bytes. A read buffer whose size is not a multiple of 8 is refused with 22, and an item after
// which no room for another header is left (its items run to the end without an END header) with
// 34.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace svx::containers {

inline constexpr std::uint32_t BYTE_ALIGNMENT = 8;

// The error numbers answered, as the device numbers them (its ENOTSUP is not Linux's).
enum : int {
    SB_PACKBUFF_ENOMEM = 12,
    SB_PACKBUFF_EINVAL = 22,
    SB_PACKBUFF_ERANGE = 34,
    SB_PACKBUFF_ENOTSUP = 45,
};

enum : std::uint32_t {
    SB_PACKBUFF_DEALLOC_NONE = 0,           // the caller's memory
    SB_PACKBUFF_DEALLOC_FREE = 1,           // own heap memory, growable
    SB_PACKBUFF_DEALLOC_VM_DEALLOCATE = 2,  // a mapped region, unmapped when freed
};

enum : std::uint16_t {
    SB_PACKBUFF_ITEM_END = 0,
    SB_PACKBUFF_ITEM_UINT32 = 1,
    SB_PACKBUFF_ITEM_STRING = 2,
    SB_PACKBUFF_ITEM_BYTES = 3,
};

struct sb_packbuff {
    std::uint32_t dealloc_type;
    std::uint32_t block_size;
    std::uint32_t bytes_allocated;
    std::uint32_t bytes_remaining;
    std::uint32_t bytes_used;
    std::uint8_t* item_buffer;
    std::uint8_t* item;
};

sb_packbuff* sb_packbuff_new(std::uint32_t block_size);
sb_packbuff* sb_packbuff_new_with_tag(std::uint32_t block_size);
// Wraps `bytes` without copying them. Packed: all `size` bytes are items to read; otherwise an END
// header is written at the start (nothing for fewer than 8 bytes).
sb_packbuff* sb_packbuff_init_with_buffer(void* bytes, std::uint32_t size, bool already_packed,
                                          std::uint32_t dealloc_type);
sb_packbuff* sb_packbuff_init_with_buffer_and_tag(void* bytes, std::uint32_t size, bool already_packed,
                                                  std::uint32_t dealloc_type);
void sb_packbuff_free(sb_packbuff* buffer);

void* sb_packbuff_get_bytes(const sb_packbuff* buffer);
std::uint32_t sb_packbuff_get_size(const sb_packbuff* buffer);
// A size above bytes_allocated is taken as bytes_allocated.
void sb_packbuff_set_size(sb_packbuff* buffer, std::uint32_t size);

int sb_packbuff_pack_item(sb_packbuff* buffer, std::uint16_t item_type, std::uint16_t value_type,
                          std::uint32_t value, const void* data, std::uint32_t length);
int sb_packbuff_pack_uint32(sb_packbuff* buffer, std::uint16_t value_type, std::uint32_t value);
// `length` excludes the terminating zero, which must be at string[length].
int sb_packbuff_pack_string(sb_packbuff* buffer, std::uint16_t value_type, const char* string,
                            std::size_t length);
int sb_packbuff_pack_bytes(sb_packbuff* buffer, std::uint16_t value_type, const void* data,
                           std::uint32_t length);
int sb_packbuff_pack_key_with_string_value(sb_packbuff* buffer, std::uint16_t key_type, const char* key,
                                           std::uint16_t value_type, const char* value);

// 1 with the current item's value type; 0 at END or when fewer than 8 bytes remain. Does not move.
int sb_packbuff_get_item_value_type(const sb_packbuff* buffer, std::uint16_t* value_type);
int sb_packbuff_unpack_item(sb_packbuff* buffer, std::uint16_t item_type, std::uint32_t* value,
                            const void** data, std::uint32_t* length);
std::uint32_t sb_packbuff_unpack_uint32(sb_packbuff* buffer, int* error);
// A string item of non-zero length whose only zero byte is its last, else 22 and nothing.
const char* sb_packbuff_unpack_string(sb_packbuff* buffer, std::size_t* length, int* error);
const void* sb_packbuff_unpack_bytes(sb_packbuff* buffer, std::uint32_t* length, int* error);
int sb_packbuff_unpack_key_with_string_value(sb_packbuff* buffer, const char** key, std::uint16_t* value_type,
                                             const char** value, std::size_t* value_length);

// The dump, to standard output; sb_packbuff_fprint to any stream.
void sb_packbuff_print(const sb_packbuff* buffer);
void sb_packbuff_fprint(std::FILE* out, const sb_packbuff* buffer);

}  // namespace svx::containers
