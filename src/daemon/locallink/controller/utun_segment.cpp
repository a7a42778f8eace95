#include "daemon/locallink/controller/utun_segment.h"

#include <algorithm>

#include "platform/message_conversions.h"

namespace svx {

namespace {

std::uint16_t read16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t read32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::optional<UTunSegment> UTunSegment::read(std::uint8_t protocol, const std::uint8_t* bytes,
                                             std::uint32_t length) {
    UTunSegment segment;
    segment.protocol = protocol;
    segment.length = length;
    if (protocol == 17) {
        if (!bytes || length < 8)
            return std::nullopt;
        segment.headerLength = 8;
    } else if (protocol == 6) {
        if (!bytes || length < 20)
            return std::nullopt;
        segment.headerLength = static_cast<std::uint32_t>(bytes[12] >> 4) * 4;
        if (segment.headerLength < 20 || segment.headerLength > length)
            return std::nullopt;
        segment.sequenceNumber = read32(bytes + 4);
        segment.acknowledgementNumber = read32(bytes + 8);
        segment.flags = bytes[13];
    } else {
        return std::nullopt;
    }
    segment.sourcePort = read16(bytes);
    segment.destinationPort = read16(bytes + 2);
    return segment;
}

std::string UTunHexPrefix(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t max) {
    if (!bytes)
        return {};
    return platform::VroHexStringFromData(platform::Value::Data(bytes, bytes + std::min(length, max)));
}

}  // namespace svx
