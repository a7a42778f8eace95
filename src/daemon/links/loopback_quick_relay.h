// For tests: a quick relay server on loopback that the test drives by hand: it reads the requests
// a quick relay link sends and answers them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "daemon/links/stun_message.h"
#include "platform/loopback_udp_peer.h"

namespace svx {

class LoopbackQuickRelay : public platform::LoopbackUDPPeer {
  public:
    // The next request; type 0 when none came.
    SVXStunMessage request() {
        SVXStunMessage message(0);
        const std::vector<std::uint8_t> bytes = receive();
        if (bytes.empty() || !message.read(bytes.data(), static_cast<std::int32_t>(bytes.size()), false))
            return SVXStunMessage(0);
        return message;
    }
    // Answers the request with a message of that type, sent to the link's port.
    void answer(std::uint16_t port, std::uint16_t type, const SVXStunMessage& request,
                const std::function<void(SVXStunMessage&)>& fill = {}) {
        SVXStunMessage message(type);
        message.setTransactionID(request.transactionID());
        if (fill)
            fill(message);
        std::uint8_t buffer[512];
        std::int32_t length = 0;
        ASSERT_TRUE(message.write(buffer, sizeof buffer, &length, false));
        sendTo(port, std::vector<std::uint8_t>(buffer, buffer + length));
    }
};

}  // namespace svx
