// Releases the relay channel of a call at the peer: its relay type, connection and addresses.
#pragma once

#include <memory>
#include <string>

#include "daemon/sessions/invitation_message.h"

namespace svx {

class SVXRelayCancelMessage : public SVXInvitationMessage {
  public:
    SVXRelayCancelMessage() = default;
    std::shared_ptr<platform::SVXBaseMessage> copy() const override {
        return copyAs<SVXRelayCancelMessage>();
    }
    std::string className() const override { return "SVXRelayCancelMessage"; }
};

}  // namespace svx
