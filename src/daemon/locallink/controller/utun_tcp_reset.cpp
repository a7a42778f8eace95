#include "daemon/locallink/controller/utun_tcp_reset.h"

#include "daemon/locallink/controller/utun_checksum.h"
#include "platform/log.h"
#include "platform/message_conversions.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "UTun";

void store16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

void store32(std::uint8_t* at, std::uint32_t value) {
    store16(at, static_cast<std::uint16_t>(value >> 16));
    store16(at + 2, static_cast<std::uint16_t>(value));
}

}  // namespace

void UTunMakeTCPReset(std::uint8_t* area20, std::uint16_t sourcePort, std::uint16_t destinationPort,
                      std::uint32_t sequenceNumber, bool acknowledgementFlag,
                      std::uint32_t acknowledgementNumber) {
    store16(area20, sourcePort);
    store16(area20 + 2, destinationPort);
    store32(area20 + 4, sequenceNumber);
    store32(area20 + 8, acknowledgementNumber);
    area20[12] = 0x50;
    area20[13] = acknowledgementFlag ? (kUTunTCPFlagRST | kUTunTCPFlagACK) : kUTunTCPFlagRST;
    store32(area20 + 14, 0);  // window and checksum
    store16(area20 + 18, 0);
    SVX_LOG_DEFAULT(
        kLogCategory, "Made reset[%s]",
        platform::VroHexStringFromData(platform::Value::Data(area20, area20 + kUTunTCPResetLength)));
}

void UTunMakeResetForSegment(std::uint8_t* area20, const UTunSegment& segment, const std::uint8_t* remote16,
                             const std::uint8_t* local16) {
    std::uint32_t acknowledgement = segment.sequenceNumber + segment.payloadLength();
    if (segment.has(kUTunTCPFlagSYN) || segment.has(kUTunTCPFlagFIN))
        acknowledgement += 1;
    UTunMakeTCPReset(area20, segment.destinationPort, segment.sourcePort, segment.acknowledgementNumber, true,
                     acknowledgement);
    UTunTCPChecksum(remote16, local16, area20, kUTunTCPResetLength);
}

}  // namespace svx
