// The base of the identity-server HTTP requests (registration, handles, dependent registrations,
// credential validation, signature recovery, spam reports, identity queries, relay tokens): a
// request that names its URL by server-bag key and sends HTTP headers.
#pragma once

#include "platform/svx_base_message.h"

namespace svx::platform {

class VroSVXMessage : public SVXBaseMessage {
  public:
    MessageBaseKind baseKind() const override { return MessageBaseKind::VroSVXMessage; }
    std::string className() const override;
    bool wantsBagKey() const override { return true; }
    bool wantsHTTPHeaders() const override { return true; }

  protected:
    explicit VroSVXMessage(const MessageClassTraits* traits = nullptr) : SVXBaseMessage(traits) {}
    VroSVXMessage(const VroSVXMessage&) = default;
};

}  // namespace svx::platform
