// The unit every link sends and receives: a packet in a buffer with head room in front of it, so
// that a link can put its framing there without copying, and the addresses it travelled between.
//
// Whoever holds a buffer releases it once, unless `callerOwned` is set: then the buffer belongs to
// the code that created it and no link or link manager releases it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace svx::platform {

// Room after `data` in a buffer of the default size: a Bluetooth pipe link's receive area.
inline constexpr std::uint32_t kSVXLinkPacketBufferDefaultRoom = 8192;
// The head room a receive buffer keeps, which every buffer's storage holds in front of its room.
inline constexpr std::uint32_t kSVXLinkPacketBufferReceiveHeadRoom = 15;
// Socket-address storage: the length-byte record form (see platform/sock_addr_wrapper.h).
inline constexpr std::uint32_t kSVXSockAddrStorageSize = 128;

struct SVXSockAddrStorage {
    // byte 0: the record's length; byte 1: the family (0 none, 2 IPv4, 30 IPv6).
    std::uint8_t bytes[kSVXSockAddrStorageSize] = {};
    std::uint8_t family() const { return bytes[1]; }
};

struct SVXLinkPacketBuffer {
    std::uint8_t* data = nullptr;
    // Bytes of room from `data` to the end of the storage.
    std::uint32_t capacity = 0;
    std::int32_t length = 0;
    // A frame's whole length while a Bluetooth pipe link writes it.
    std::int32_t frameLength = 0;
    bool callerOwned = false;
    std::uint32_t localInterfaceIndex = 0;
    SVXSockAddrStorage localAddress;
    SVXSockAddrStorage remoteAddress;

    // The storage, after the fields.
    std::uint8_t* storage() { return reinterpret_cast<std::uint8_t*>(this + 1); }
    const std::uint8_t* storage() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
    // Total bytes of storage.
    std::uint32_t storageSize = 0;
};

// A new buffer whose `data` lies `headRoom` bytes into its storage with `room` bytes after it
// (the storage holds at least 15 + 8192 bytes); `length` 0. Never fails (allocation failure ends
// the process like any other).
SVXLinkPacketBuffer* SVXLinkPacketBufferCreateWithStart(std::uint32_t headRoom,
                                                        std::uint32_t room = kSVXLinkPacketBufferDefaultRoom);
// Frees the buffer; null does nothing.
void SVXLinkPacketBufferRelease(SVXLinkPacketBuffer* buffer);
// Releases the buffer unless its caller owns it; null does nothing.
void SVXLinkPacketBufferReleaseUnlessCallerOwned(SVXLinkPacketBuffer* buffer);

// The 16-bit check value of the Bluetooth pipe's frames over `count` bytes, seeded with the
// packet's first byte (a Fletcher-16 sum, so a swapped pair of bytes changes it too). Both ends
// call it the same way.
std::uint16_t bufferChecksum(const std::uint8_t* bytes, std::size_t count, std::uint8_t firstByte);

}  // namespace svx::platform
