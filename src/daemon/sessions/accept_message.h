// The callee's answer that takes the call.
#pragma once

#include <memory>
#include <string>

#include "daemon/sessions/invitation_message.h"

namespace svx {

class SVXAcceptMessage : public SVXInvitationMessage {
  public:
    SVXAcceptMessage() = default;
    std::shared_ptr<platform::SVXBaseMessage> copy() const override { return copyAs<SVXAcceptMessage>(); }
    std::string className() const override { return "SVXAcceptMessage"; }
};

}  // namespace svx
