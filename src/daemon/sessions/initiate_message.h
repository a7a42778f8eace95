// The first message of a call: it asks the server to reach the invitees.
#pragma once

#include <memory>
#include <string>

#include "daemon/sessions/invitation_message.h"

namespace svx {

class SVXInitiateMessage : public SVXInvitationMessage {
  public:
    SVXInitiateMessage() = default;
    std::shared_ptr<platform::SVXBaseMessage> copy() const override { return copyAs<SVXInitiateMessage>(); }
    std::string className() const override { return "SVXInitiateMessage"; }
};

}  // namespace svx
