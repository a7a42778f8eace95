// The class-command messages of the device-mode user client: a request's 32-bit words (the kind,
// the SETUP packet packed in two words, a length) and the four scalars of the reply.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace svx::hardware {

// A USB SETUP packet in host byte order.
struct FxqUSBDeviceSetupPacket {
    std::uint8_t bmRequestType;
    std::uint8_t bRequest;
    std::uint16_t wValue;
    std::uint16_t wIndex;
    std::uint16_t wLength;
};

inline constexpr std::uint32_t kClassCommandSetupRequest = 0;

struct ClassCommandRequest {
    FxqUSBDeviceSetupPacket packet;
    std::uint32_t length;
};

// The setup request a message carries; nothing for another kind or a message too short for one.
std::optional<ClassCommandRequest> classCommandRequestOf(std::span<const std::uint64_t> words);
// The scalars of selector 9: handled, length, the reply data's map token (0 for none), the status
// as a signed 32-bit value.
std::array<std::uint64_t, 4> classCommandReply(bool handled, std::uint32_t length, std::uint64_t mapToken,
                                               std::uint32_t status);

}  // namespace svx::hardware
