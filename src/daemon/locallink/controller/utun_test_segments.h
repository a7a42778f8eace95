// Segments as a local stack writes them, for the packet-path tests.
#pragma once

#include <cstdint>
#include <vector>

namespace svx::test {

inline void putBigEndian(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// A TCP segment without options: acknowledgement number 9, window 256, checksum 0xDEAD.
inline std::vector<std::uint8_t> tcpSegment(std::uint16_t source, std::uint16_t destination,
                                            std::uint32_t sequence, std::uint8_t flags,
                                            std::uint32_t payload) {
    std::vector<std::uint8_t> bytes(20 + payload, 0x61);
    putBigEndian(bytes, 0, source, 2);
    putBigEndian(bytes, 2, destination, 2);
    putBigEndian(bytes, 4, sequence, 4);
    putBigEndian(bytes, 8, 9, 4);
    bytes[12] = 0x50;
    bytes[13] = flags;
    putBigEndian(bytes, 14, 0x0100, 2);
    putBigEndian(bytes, 16, 0xDEAD, 2);
    putBigEndian(bytes, 18, 0, 2);
    return bytes;
}

// A UDP datagram with checksum 0xBEEF.
inline std::vector<std::uint8_t> udpSegment(std::uint16_t source, std::uint16_t destination,
                                            std::uint32_t payload) {
    std::vector<std::uint8_t> bytes(8 + payload, 0x62);
    putBigEndian(bytes, 0, source, 2);
    putBigEndian(bytes, 2, destination, 2);
    putBigEndian(bytes, 4, 8 + payload, 2);
    putBigEndian(bytes, 6, 0xBEEF, 2);
    return bytes;
}

}  // namespace svx::test
