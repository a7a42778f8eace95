#include "daemon/locallink/controller/utun_checksum.h"

namespace svx {

namespace {

std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// The complemented checksum of the segment with its checksum field at `checksumOffset` taken as 0.
std::uint16_t transportChecksum(const std::uint8_t* source16, const std::uint8_t* destination16,
                                std::uint8_t nextHeader, std::uint8_t* segment, std::uint32_t length,
                                std::size_t checksumOffset) {
    std::uint32_t sum = 0;
    if (source16 && destination16) {
        sum = UTunOnesComplementSum(source16, 16, sum);
        sum = UTunOnesComplementSum(destination16, 16, sum);
    }
    sum += (length >> 16) + (length & 0xFFFF) + nextHeader;
    segment[checksumOffset] = 0;
    segment[checksumOffset + 1] = 0;
    sum = UTunOnesComplementSum(segment, length, sum);
    return static_cast<std::uint16_t>(~fold(sum));
}

void store(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

}  // namespace

std::uint32_t UTunOnesComplementSum(const std::uint8_t* bytes, std::size_t length, std::uint32_t sum) {
    // Folding every 64 KiB keeps the 32-bit accumulator from overflowing on any length.
    std::size_t i = 0;
    while (i + 1 < length) {
        sum += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
        i += 2;
        if ((i & 0xFFFF) == 0)
            sum = fold(sum);
    }
    if (i < length)
        sum += std::uint32_t{bytes[i]} << 8;
    return fold(sum);
}

void UTunTCPChecksum(const std::uint8_t* source16, const std::uint8_t* destination16, std::uint8_t* segment,
                     std::uint32_t length) {
    store(segment + 16, transportChecksum(source16, destination16, 6, segment, length, 16));
}

void UTunUDPChecksum(const std::uint8_t* source16, const std::uint8_t* destination16, std::uint8_t* segment,
                     std::uint32_t length) {
    const std::uint16_t checksum = transportChecksum(source16, destination16, 17, segment, length, 6);
    store(segment + 6, checksum == 0 ? 0xFFFF : checksum);
}

}  // namespace svx
