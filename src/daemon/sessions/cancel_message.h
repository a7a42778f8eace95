// The caller's withdrawal of an invitation, to the peers the server named.
#pragma once

#include <memory>
#include <string>

#include "daemon/sessions/invitation_message.h"

namespace svx {

class SVXCancelMessage : public SVXInvitationMessage {
  public:
    SVXCancelMessage() = default;
    std::shared_ptr<platform::SVXBaseMessage> copy() const override { return copyAs<SVXCancelMessage>(); }
    std::string className() const override { return "SVXCancelMessage"; }
};

}  // namespace svx
