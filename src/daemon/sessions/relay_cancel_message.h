// Releases the relay channel of a call at the peer: its relay type, connection and addresses.
#pragma once

#include <memory>
#include <string>

#include "daemon/sessions/invitation_message.h"

namespace svx {

class SVXRelayCancelMessage : public SVXInvitationMessage {
  public:
    SVXRelayCancelMessage() : SVXInvitationMessage(kSVXInvitationRelayCancelCommand) {}
    std::shared_ptr<platform::SVXBaseMessage> copy() const override {
        return copyAs<SVXRelayCancelMessage>();
    }
    std::string className() const override { return "SVXRelayCancelMessage"; }
    // Seen from the other end, this side's relay address is the peer's and the other way round.
    std::optional<platform::Value::Dict> messageBody() const override {
        platform::Value::Dict body = commonBody();
        putBasePeer(body);
        put(body, "y", reason());
        put(body, "t", relayType());
        put(body, "k", relayConnectionId());
        put(body, "q", relayTransactionIdAlloc());
        put(body, "r", relayTokenAllocReq());
        put(body, "H", selfRelayIP());
        put(body, "O", selfRelayPort());
        put(body, "h", peerRelayIP());
        put(body, "o", peerRelayPort());
        return body;
    }
};

}  // namespace svx
