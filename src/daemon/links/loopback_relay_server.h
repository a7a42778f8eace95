// For tests: a relay server on loopback that the test drives by hand: it reads the internal STUN
// requests a relay link sends and answers them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "daemon/links/stun_message.h"
#include "platform/loopback_udp_peer.h"

namespace svx {

class LoopbackRelayServer : public platform::LoopbackUDPPeer {
  public:
    using Bytes = std::vector<std::uint8_t>;

    // Every request waiting now, in order.
    std::vector<SVXStunMessage> requests() {
        std::vector<SVXStunMessage> taken;
        while (!hasNothingWaiting()) {
            const Bytes bytes = receive();
            SVXStunMessage message(0);
            EXPECT_TRUE(message.read(bytes.data(), static_cast<std::int32_t>(bytes.size())));
            taken.push_back(message);
        }
        return taken;
    }
    // `extra` is appended as raw attributes, for those the codec does not write.
    void answer(std::uint16_t port, std::uint16_t type, const SVXStunMessage& request,
                const std::function<void(SVXStunMessage&)>& fill = {}, const Bytes& extra = {}) {
        SVXStunMessage message(type);
        message.setTransactionID(request.transactionID());
        if (fill)
            fill(message);
        std::uint8_t buffer[512];
        std::int32_t length = 0;
        ASSERT_TRUE(message.write(buffer, sizeof buffer, &length));
        Bytes bytes(buffer, buffer + length);
        bytes.insert(bytes.end(), extra.begin(), extra.end());
        const std::size_t body = bytes.size() - 21;
        bytes[3] = static_cast<std::uint8_t>(body >> 8);
        bytes[4] = static_cast<std::uint8_t>(body);
        sendTo(port, bytes);
    }

    // An XOR-MAPPED-ADDRESS attribute for an IPv4 address and port (host order).
    static Bytes mappedAddress(std::uint32_t address, std::uint16_t port) {
        const std::uint32_t masked = address ^ 0x2112A442;
        const std::uint16_t maskedPort = port ^ 0x2112;
        return {0x00,
                0x20,
                0,
                8,
                0,
                1,
                static_cast<std::uint8_t>(maskedPort >> 8),
                static_cast<std::uint8_t>(maskedPort),
                static_cast<std::uint8_t>(masked >> 24),
                static_cast<std::uint8_t>(masked >> 16),
                static_cast<std::uint8_t>(masked >> 8),
                static_cast<std::uint8_t>(masked)};
    }

    static void addIntegrity(SVXStunMessage& message, std::uint8_t fill) {
        const Bytes token(20, fill);
        message.addBinaryDataAttribute(kSVXStunAttributeMessageIntegrity, token.data(), token.size());
    }
};

}  // namespace svx
