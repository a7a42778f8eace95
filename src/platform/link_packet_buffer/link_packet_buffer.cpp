/*
 * Allocates each packet buffer as one block, fields first and storage right behind, frees it, and
 * computes the pipe frames' checksum.
 */
#include "platform/link_packet_buffer.h"

#include <algorithm>
#include <new>

namespace svx::platform {

SVXLinkPacketBuffer* SVXLinkPacketBufferCreateWithStart(std::uint32_t headRoom, std::uint32_t room) {
    // Every buffer can be reset to a receive area, whatever it was created for.
    const std::uint32_t size =
        std::max(headRoom + room, kSVXLinkPacketBufferReceiveHeadRoom + kSVXLinkPacketBufferDefaultRoom);
    void* memory = ::operator new(sizeof(SVXLinkPacketBuffer) + size);
    auto* buffer = new (memory) SVXLinkPacketBuffer();
    buffer->storageSize = size;
    buffer->data = buffer->storage() + headRoom;
    // Counts any extra storage: head room 15 and room 100 still give 8207 bytes, so capacity is
    // 8192.
    buffer->capacity = size - headRoom;
    return buffer;
}

void SVXLinkPacketBufferRelease(SVXLinkPacketBuffer* buffer) {
    if (!buffer)
        return;
    // Pairs with the placement new; the raw block is then freed separately.
    buffer->~SVXLinkPacketBuffer();
    ::operator delete(buffer);
}

void SVXLinkPacketBufferReleaseUnlessCallerOwned(SVXLinkPacketBuffer* buffer) {
    if (buffer && !buffer->callerOwned)
        SVXLinkPacketBufferRelease(buffer);
}

std::uint16_t bufferChecksum(const std::uint8_t* bytes, std::size_t count, std::uint8_t firstByte) {
    std::uint32_t sum1 = firstByte % 255;
    std::uint32_t sum2 = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum1 = (sum1 + bytes[i]) % 255;
        sum2 = (sum2 + sum1) % 255;
    }
    // Both sums are at most 254, so each fits its byte: bytes 1, 2 with first byte 1 give 0x0604.
    return static_cast<std::uint16_t>((sum2 << 8) | sum1);
}

}  // namespace svx::platform
