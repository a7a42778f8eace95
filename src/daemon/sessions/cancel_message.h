// The caller's withdrawal of an invitation, to the peers the server named.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/sessions/invitation_message.h"

namespace svx {

class SVXCancelMessage : public SVXInvitationMessage {
  public:
    SVXCancelMessage() : SVXInvitationMessage(kSVXInvitationCancelCommand) {}
    std::shared_ptr<platform::SVXBaseMessage> copy() const override { return copyAs<SVXCancelMessage>(); }
    std::string className() const override { return "SVXCancelMessage"; }
    std::optional<platform::Value::Dict> messageBody() const override { return peersBody(reason()); }
    // Why the invitation is withdrawn (0 unless some devices are skipped).
    std::optional<std::int64_t> reason() const { return m_reason.get(); }
    void setReason(std::optional<std::int64_t> v) { m_reason.set(std::move(v)); }

  private:
    platform::Property<std::optional<std::int64_t>> m_reason;
};

}  // namespace svx
