#include "plugins/hardware/class_command.h"

namespace svx::hardware {

std::optional<ClassCommandRequest> classCommandRequestOf(std::span<const std::uint64_t> words) {
    // Each word is 32 bits wide; what a scalar holds above them is not the message's.
    if (words.size() < 4 || static_cast<std::uint32_t>(words[0]) != kClassCommandSetupRequest)
        return std::nullopt;
    const auto w1 = static_cast<std::uint32_t>(words[1]);
    const auto w2 = static_cast<std::uint32_t>(words[2]);
    ClassCommandRequest request;
    request.packet.bmRequestType = static_cast<std::uint8_t>(w1 >> 24);
    request.packet.bRequest = static_cast<std::uint8_t>(w1 >> 16);
    request.packet.wValue = static_cast<std::uint16_t>(w1);
    request.packet.wIndex = static_cast<std::uint16_t>(w2 >> 16);
    request.packet.wLength = static_cast<std::uint16_t>(w2);
    request.length = static_cast<std::uint32_t>(words[3]);
    return request;
}

std::array<std::uint64_t, 4> classCommandReply(bool handled, std::uint32_t length, std::uint64_t mapToken,
                                               std::uint32_t status) {
    return {handled ? 1u : 0u, length, mapToken,
            static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(status)))};
}

}  // namespace svx::hardware
