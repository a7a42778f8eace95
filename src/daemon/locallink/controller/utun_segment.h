// What the packet paths read of a TCP or UDP segment, taken only from bytes the segment holds:
// a segment too short for the fields its kind needs is no segment (ports, a 20-byte TCP header
// whose data offset stays inside the segment, an 8-byte UDP header).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace svx {

inline constexpr std::uint8_t kUTunTCPFlagFIN = 0x01;
inline constexpr std::uint8_t kUTunTCPFlagSYN = 0x02;
inline constexpr std::uint8_t kUTunTCPFlagRST = 0x04;
inline constexpr std::uint8_t kUTunTCPFlagPSH = 0x08;
inline constexpr std::uint8_t kUTunTCPFlagACK = 0x10;

struct UTunSegment {
    std::uint8_t protocol = 0;  // 6 or 17
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    // TCP only.
    std::uint8_t flags = 0;
    std::uint32_t headerLength = 0;
    std::uint32_t sequenceNumber = 0;
    std::uint32_t acknowledgementNumber = 0;
    std::uint32_t length = 0;

    std::uint32_t payloadLength() const { return length - headerLength; }
    bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
    // The next sequence number after this segment: its payload, and one for a SYN.
    std::uint32_t nextSequenceNumber() const {
        return sequenceNumber + payloadLength() + (has(kUTunTCPFlagSYN) ? 1 : 0);
    }
    // "S", "R", "P", "." for SYN, RST, PSH and ACK when set, as the packet logs print them.
    const char* letterSYN() const { return has(kUTunTCPFlagSYN) ? "S" : ""; }
    const char* letterRST() const { return has(kUTunTCPFlagRST) ? "R" : ""; }
    const char* letterPSH() const { return has(kUTunTCPFlagPSH) ? "P" : ""; }
    const char* letterACK() const { return has(kUTunTCPFlagACK) ? "." : ""; }

    // None for a protocol other than 6 and 17 or a segment too short for its kind.
    static std::optional<UTunSegment> read(std::uint8_t protocol, const std::uint8_t* bytes,
                                           std::uint32_t length);
};

// The packet logs' view of bytes: the first `max` at most in hexadecimal, and " ..." when cut.
std::string UTunHexPrefix(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t max);
inline const char* UTunCutMark(std::uint32_t length, std::uint32_t max) {
    return length > max ? " ..." : "";
}

}  // namespace svx
