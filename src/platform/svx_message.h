// The base of the messages carried by push only (peer, accessory, server and pending-offline
// messages): the push delivery sends the body as the push payload, with the command number, and
// reports delivery status when asked.
#pragma once

#include "platform/svx_base_message.h"

namespace svx::platform {

class SVXMessage : public SVXBaseMessage {
  public:
    MessageBaseKind baseKind() const override { return MessageBaseKind::SVXMessage; }
    std::string className() const override;
    // Push-only: no URL and no HTTP framing.
    bool wantsBagKey() const override { return false; }
    bool wantsHTTPHeaders() const override { return false; }

  protected:
    explicit SVXMessage(const MessageClassTraits* traits = nullptr) : SVXBaseMessage(traits) {}
    SVXMessage(const SVXMessage&) = default;
};

}  // namespace svx::platform
