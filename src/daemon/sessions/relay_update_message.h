// Relay parameters for the peer of a relay call.
#pragma once

#include <memory>
#include <string>

#include "daemon/sessions/invitation_message.h"

namespace svx {

class SVXRelayUpdateMessage : public SVXInvitationMessage {
  public:
    SVXRelayUpdateMessage() = default;
    std::shared_ptr<platform::SVXBaseMessage> copy() const override {
        return copyAs<SVXRelayUpdateMessage>();
    }
    std::string className() const override { return "SVXRelayUpdateMessage"; }
};

}  // namespace svx
