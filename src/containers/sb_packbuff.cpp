#include "containers/sb_packbuff.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace svx::containers {

namespace {

constexpr std::uint32_t kDefaultBlockSize = 256;
constexpr std::uint64_t kHeaderSize = 8;

std::uint64_t padded(std::uint64_t length) {
    return (length + (BYTE_ALIGNMENT - 1)) & ~std::uint64_t(BYTE_ALIGNMENT - 1);
}

std::uint16_t read16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t read32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

void writeHeader(std::uint8_t* at, std::uint16_t itemType, std::uint16_t valueType, std::uint32_t word) {
    at[0] = static_cast<std::uint8_t>(itemType);
    at[1] = static_cast<std::uint8_t>(itemType >> 8);
    at[2] = static_cast<std::uint8_t>(valueType);
    at[3] = static_cast<std::uint8_t>(valueType >> 8);
    for (int i = 0; i < 4; ++i) {
        at[4 + i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
}

// The bytes a reader may look at: the used ones, never past the memory.
std::uint64_t readLimit(const sb_packbuff* buffer) {
    return buffer->bytes_used < buffer->bytes_allocated ? buffer->bytes_used : buffer->bytes_allocated;
}

// The current item's offset, or nothing when it lies before the memory or at or past `limit`.
// Compared as addresses: the pointer may come from anywhere.
bool currentOffset(const sb_packbuff* buffer, std::uint64_t limit, std::uint64_t& offset) {
    const auto start = reinterpret_cast<std::uintptr_t>(buffer->item_buffer);
    const auto at = reinterpret_cast<std::uintptr_t>(buffer->item);
    if (buffer->item_buffer == nullptr || at < start || at - start >= limit) {
        return false;
    }
    offset = at - start;
    return true;
}

int grow(sb_packbuff* buffer, std::uint64_t needed) {
    if (buffer->block_size == 0 || buffer->dealloc_type != SB_PACKBUFF_DEALLOC_FREE) {
        return SB_PACKBUFF_ENOTSUP;
    }
    std::uint64_t allocated = std::uint64_t(buffer->bytes_allocated) + buffer->block_size;
    if (needed > allocated - buffer->bytes_used) {
        allocated += padded(needed);
    }
    if (allocated > UINT32_MAX) {
        return SB_PACKBUFF_ERANGE;
    }
    // The old memory stays the buffer's when it cannot grow: nothing packed so far is lost.
    void* grown = std::realloc(buffer->item_buffer, allocated);
    if (grown == nullptr) {
        return SB_PACKBUFF_ENOMEM;
    }
    buffer->item_buffer = static_cast<std::uint8_t*>(grown);
    buffer->bytes_allocated = static_cast<std::uint32_t>(allocated);
    buffer->bytes_remaining = buffer->bytes_allocated - buffer->bytes_used;
    buffer->item =
        buffer->item_buffer + (buffer->bytes_used >= kHeaderSize ? buffer->bytes_used - kHeaderSize : 0);
    return 0;
}

}  // namespace

sb_packbuff* sb_packbuff_new(std::uint32_t block_size) {
    return sb_packbuff_new_with_tag(block_size);
}

sb_packbuff* sb_packbuff_new_with_tag(std::uint32_t block_size) {
    auto* buffer = static_cast<sb_packbuff*>(std::calloc(1, sizeof(sb_packbuff)));
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->dealloc_type = SB_PACKBUFF_DEALLOC_FREE;
    buffer->block_size = block_size < BYTE_ALIGNMENT ? kDefaultBlockSize : block_size;
    if (grow(buffer, 0) != 0) {
        std::free(buffer);
        return nullptr;
    }
    writeHeader(buffer->item_buffer, SB_PACKBUFF_ITEM_END, 0, 0);
    buffer->item = buffer->item_buffer;
    buffer->bytes_used = kHeaderSize;
    buffer->bytes_remaining = buffer->bytes_allocated - buffer->bytes_used;
    return buffer;
}

sb_packbuff* sb_packbuff_init_with_buffer(void* bytes, std::uint32_t size, bool already_packed,
                                          std::uint32_t dealloc_type) {
    return sb_packbuff_init_with_buffer_and_tag(bytes, size, already_packed, dealloc_type);
}

sb_packbuff* sb_packbuff_init_with_buffer_and_tag(void* bytes, std::uint32_t size, bool already_packed,
                                                  std::uint32_t dealloc_type) {
    if (bytes == nullptr && size > 0) {
        return nullptr;
    }
    if (!already_packed && size < kHeaderSize) {
        return nullptr;  // no room for the END header of an empty buffer
    }
    auto* buffer = static_cast<sb_packbuff*>(std::calloc(1, sizeof(sb_packbuff)));
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->dealloc_type = dealloc_type;
    buffer->item_buffer = static_cast<std::uint8_t*>(bytes);
    buffer->item = buffer->item_buffer;
    buffer->bytes_allocated = size;
    if (already_packed) {
        buffer->bytes_used = size;
    } else {
        writeHeader(buffer->item_buffer, SB_PACKBUFF_ITEM_END, 0, 0);
        buffer->bytes_used = kHeaderSize;
    }
    buffer->bytes_remaining = size - buffer->bytes_used;
    return buffer;
}

void sb_packbuff_free(sb_packbuff* buffer) {
    if (buffer == nullptr) {
        return;
    }
    if (buffer->dealloc_type == SB_PACKBUFF_DEALLOC_FREE) {
        std::free(buffer->item_buffer);
    } else if (buffer->dealloc_type == SB_PACKBUFF_DEALLOC_VM_DEALLOCATE && buffer->item_buffer != nullptr) {
        if (::munmap(buffer->item_buffer, buffer->bytes_allocated) != 0) {
            std::printf("failed: vm_deallocate(%p, %zu)\n", static_cast<void*>(buffer->item_buffer),
                        static_cast<std::size_t>(buffer->bytes_allocated));
        }
    }
    std::free(buffer);
}

void* sb_packbuff_get_bytes(const sb_packbuff* buffer) {
    return buffer ? buffer->item_buffer : nullptr;
}

std::uint32_t sb_packbuff_get_size(const sb_packbuff* buffer) {
    return buffer ? buffer->bytes_used : 0;
}

void sb_packbuff_set_size(sb_packbuff* buffer, std::uint32_t size) {
    if (buffer == nullptr) {
        return;
    }
    buffer->bytes_used = size < buffer->bytes_allocated ? size : buffer->bytes_allocated;
    buffer->bytes_remaining = buffer->bytes_allocated - buffer->bytes_used;
}

int sb_packbuff_pack_item(sb_packbuff* buffer, std::uint16_t item_type, std::uint16_t value_type,
                          std::uint32_t value, const void* data, std::uint32_t length) {
    if (buffer == nullptr || item_type > SB_PACKBUFF_ITEM_BYTES) {
        return SB_PACKBUFF_EINVAL;
    }
    const bool hasPayload = item_type == SB_PACKBUFF_ITEM_STRING || item_type == SB_PACKBUFF_ITEM_BYTES;
    const std::uint64_t payload = hasPayload ? length : 0;
    if (hasPayload && payload > 0 && data == nullptr) {
        return SB_PACKBUFF_EINVAL;
    }
    const std::uint64_t needed = padded(payload) + kHeaderSize;
    if (needed > UINT32_MAX) {
        return SB_PACKBUFF_ERANGE;
    }
    if (buffer->bytes_remaining < needed) {
        if (int error = grow(buffer, needed)) {
            return error;
        }
    }
    std::uint8_t* at = buffer->item;
    writeHeader(at, item_type, value_type, hasPayload ? length : value);
    if (payload > 0) {
        std::memcpy(at + kHeaderSize, data, payload);
        std::memset(at + kHeaderSize + payload, 0, padded(payload) - payload);
    }
    buffer->bytes_remaining -= static_cast<std::uint32_t>(needed);
    buffer->bytes_used += static_cast<std::uint32_t>(needed);
    buffer->item = at + needed;
    writeHeader(buffer->item, SB_PACKBUFF_ITEM_END, 0, 0);
    return 0;
}

int sb_packbuff_pack_uint32(sb_packbuff* buffer, std::uint16_t value_type, std::uint32_t value) {
    return sb_packbuff_pack_item(buffer, SB_PACKBUFF_ITEM_UINT32, value_type, value, nullptr, 0);
}

int sb_packbuff_pack_string(sb_packbuff* buffer, std::uint16_t value_type, const char* string,
                            std::size_t length) {
    if (string == nullptr || length == SIZE_MAX || string[length] != '\0') {
        return SB_PACKBUFF_EINVAL;
    }
    if (length + 1 > UINT32_MAX) {
        return SB_PACKBUFF_ERANGE;
    }
    return sb_packbuff_pack_item(buffer, SB_PACKBUFF_ITEM_STRING, value_type, 0, string,
                                 static_cast<std::uint32_t>(length + 1));
}

int sb_packbuff_pack_bytes(sb_packbuff* buffer, std::uint16_t value_type, const void* data,
                           std::uint32_t length) {
    return sb_packbuff_pack_item(buffer, SB_PACKBUFF_ITEM_BYTES, value_type, 0, data, length);
}

int sb_packbuff_pack_key_with_string_value(sb_packbuff* buffer, std::uint16_t key_type, const char* key,
                                           std::uint16_t value_type, const char* value) {
    if (key == nullptr || value == nullptr) {
        return SB_PACKBUFF_EINVAL;
    }
    if (int error = sb_packbuff_pack_string(buffer, key_type, key, std::strlen(key))) {
        return error;
    }
    return sb_packbuff_pack_string(buffer, value_type, value, std::strlen(value));
}

int sb_packbuff_get_item_value_type(const sb_packbuff* buffer, std::uint16_t* value_type) {
    if (buffer == nullptr || value_type == nullptr) {
        return 0;
    }
    const std::uint64_t limit = readLimit(buffer);
    std::uint64_t offset = 0;
    if (!currentOffset(buffer, limit, offset) || limit - offset < kHeaderSize) {
        return 0;
    }
    const std::uint8_t* at = buffer->item_buffer + offset;
    if (read16(at) == SB_PACKBUFF_ITEM_END) {
        return 0;
    }
    *value_type = read16(at + 2);
    return 1;
}

int sb_packbuff_unpack_item(sb_packbuff* buffer, std::uint16_t item_type, std::uint32_t* value,
                            const void** data, std::uint32_t* length) {
    if (buffer == nullptr) {
        return SB_PACKBUFF_EINVAL;
    }
    const std::uint64_t limit = readLimit(buffer);
    if (limit % BYTE_ALIGNMENT != 0) {
        return SB_PACKBUFF_EINVAL;
    }
    std::uint64_t offset = 0;
    if (!currentOffset(buffer, limit, offset) || limit - offset < kHeaderSize) {
        return SB_PACKBUFF_ERANGE;
    }
    const std::uint8_t* at = buffer->item_buffer + offset;
    if (read16(at) != item_type) {
        return SB_PACKBUFF_EINVAL;
    }
    const std::uint32_t word = read32(at + 4);
    std::uint64_t step = kHeaderSize;
    if (item_type == SB_PACKBUFF_ITEM_UINT32) {
        if (value == nullptr) {
            return SB_PACKBUFF_EINVAL;
        }
    } else if (item_type == SB_PACKBUFF_ITEM_STRING || item_type == SB_PACKBUFF_ITEM_BYTES) {
        if (data == nullptr || length == nullptr) {
            return SB_PACKBUFF_EINVAL;
        }
        step += padded(word);
    } else {
        return SB_PACKBUFF_EINVAL;
    }
    // The whole padded payload, and the header that must follow it, lie inside.
    if (step > limit - offset || limit - offset - step < kHeaderSize) {
        return SB_PACKBUFF_ERANGE;
    }
    if (item_type == SB_PACKBUFF_ITEM_UINT32) {
        *value = word;
    } else {
        *data = at + kHeaderSize;
        *length = word;
    }
    buffer->item = buffer->item_buffer + offset + step;
    return 0;
}

std::uint32_t sb_packbuff_unpack_uint32(sb_packbuff* buffer, int* error) {
    std::uint32_t value = 0;
    int result = sb_packbuff_unpack_item(buffer, SB_PACKBUFF_ITEM_UINT32, &value, nullptr, nullptr);
    if (error) {
        *error = result;
    }
    return result == 0 ? value : 0;
}

const char* sb_packbuff_unpack_string(sb_packbuff* buffer, std::size_t* length, int* error) {
    const void* data = nullptr;
    std::uint32_t size = 0;
    std::uint8_t* before = buffer ? buffer->item : nullptr;
    int result = sb_packbuff_unpack_item(buffer, SB_PACKBUFF_ITEM_STRING, nullptr, &data, &size);
    if (result == 0) {
        const auto* bytes = static_cast<const char*>(data);
        // One zero byte, the last: a string that says one length and reads as another is refused.
        if (size == 0 || std::memchr(bytes, '\0', size) != bytes + size - 1) {
            buffer->item = before;
            result = SB_PACKBUFF_EINVAL;
        }
    }
    if (error) {
        *error = result;
    }
    if (result != 0) {
        return nullptr;
    }
    if (length) {
        *length = size - 1;
    }
    return static_cast<const char*>(data);
}

const void* sb_packbuff_unpack_bytes(sb_packbuff* buffer, std::uint32_t* length, int* error) {
    const void* data = nullptr;
    std::uint32_t size = 0;
    int result = sb_packbuff_unpack_item(buffer, SB_PACKBUFF_ITEM_BYTES, nullptr, &data, &size);
    if (error) {
        *error = result;
    }
    if (result != 0) {
        return nullptr;
    }
    if (length) {
        *length = size;
    }
    return data;
}

int sb_packbuff_unpack_key_with_string_value(sb_packbuff* buffer, const char** key, std::uint16_t* value_type,
                                             const char** value, std::size_t* value_length) {
    if (key == nullptr || value_type == nullptr || value == nullptr) {
        return SB_PACKBUFF_EINVAL;
    }
    int error = 0;
    const char* readKey = sb_packbuff_unpack_string(buffer, nullptr, &error);
    if (error) {
        return error;
    }
    *key = readKey;
    std::uint16_t type = 0;
    if (sb_packbuff_get_item_value_type(buffer, &type)) {
        *value_type = type;
    }
    const char* readValue = sb_packbuff_unpack_string(buffer, value_length, &error);
    if (error) {
        return error;
    }
    *value = readValue;
    return 0;
}

void sb_packbuff_print(const sb_packbuff* buffer) {
    sb_packbuff_fprint(stdout, buffer);
}

void sb_packbuff_fprint(std::FILE* out, const sb_packbuff* buffer) {
    if (buffer == nullptr) {
        return;
    }
    const char* dealloc = "<Unknown>";
    switch (buffer->dealloc_type) {
        case SB_PACKBUFF_DEALLOC_NONE:
            dealloc = "None";
            break;
        case SB_PACKBUFF_DEALLOC_FREE:
            dealloc = "free()";
            break;
        case SB_PACKBUFF_DEALLOC_VM_DEALLOCATE:
            dealloc = "vm_deallocate()";
            break;
        default:
            break;
    }
    std::fprintf(out, "packbuff: %p\n", static_cast<const void*>(buffer));
    std::fprintf(out, "  block_size:      %zu\n", static_cast<std::size_t>(buffer->block_size));
    std::fprintf(out, "  dealloc_type:    %s\n", dealloc);
    std::fprintf(out, "  bytes_allocated: %zu\n", static_cast<std::size_t>(buffer->bytes_allocated));
    std::fprintf(out, "  bytes_used:      %zu\n", static_cast<std::size_t>(buffer->bytes_used));
    std::fprintf(out, "  bytes_remaining: %zu\n", static_cast<std::size_t>(buffer->bytes_remaining));
    std::fprintf(out, "  item_buffer %p, item: %p\n", static_cast<const void*>(buffer->item_buffer),
                 static_cast<const void*>(buffer->item));
    std::fprintf(out, "\n");
    const std::uint64_t limit = readLimit(buffer);
    std::uint64_t offset = 0;
    for (int index = 0; buffer->item_buffer != nullptr; ++index) {
        if (offset > limit || limit - offset < kHeaderSize) {
            std::fprintf(out, ">> item pointer exceeds end of buffer. <<\n");
            return;
        }
        const std::uint8_t* at = buffer->item_buffer + offset;
        const char* mark = at == buffer->item ? "*" : " ";
        const std::uint16_t itemType = read16(at);
        const std::uint32_t word = read32(at + 4);
        if (itemType == SB_PACKBUFF_ITEM_END) {
            std::fprintf(out, "%s%3d: %p -- END\n", mark, index, static_cast<const void*>(at));
            return;
        }
        std::fprintf(out, "%s%3d:%p -- value type %u --", mark, index, static_cast<const void*>(at),
                     static_cast<unsigned>(read16(at + 2)));
        std::uint64_t step = kHeaderSize;
        if (itemType == SB_PACKBUFF_ITEM_UINT32) {
            std::fprintf(out, "inline value: %u\n", word);
        } else if (itemType == SB_PACKBUFF_ITEM_STRING || itemType == SB_PACKBUFF_ITEM_BYTES) {
            step += padded(word);
            const auto pad = static_cast<unsigned>(padded(word) - word);
            const void* payload = at + kHeaderSize;
            if (itemType == SB_PACKBUFF_ITEM_STRING) {
                std::fprintf(out, "string (%p, %u pad bytes, size: %u): \n", payload, pad, word);
            } else {
                std::fprintf(out, "bytes (%p, %u pad bytes, size: %u)\n", payload, pad, word);
            }
            if (step > limit - offset) {
                std::fprintf(out, ">> item pointer exceeds end of buffer. <<\n");
                return;
            }
            if (itemType == SB_PACKBUFF_ITEM_STRING) {
                const auto* text = static_cast<const char*>(payload);
                const void* zero = std::memchr(text, '\0', word);
                std::size_t shown =
                    zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : word;
                shown = shown > INT32_MAX ? INT32_MAX : shown;
                std::fprintf(out, "     `%.*s'\n", static_cast<int>(shown), text);
            }
        } else {
            std::fprintf(out, "*Unknown item type* %u\n", static_cast<unsigned>(itemType));
        }
        offset += step;
    }
}

}  // namespace svx::containers
