// A generic in-call message to every other device of the conference.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/sessions/invitation_message.h"

namespace svx {

class SVXSendMessage : public SVXInvitationMessage {
  public:
    SVXSendMessage() : SVXInvitationMessage(kSVXInvitationSendMessageCommand) {}
    std::shared_ptr<platform::SVXBaseMessage> copy() const override { return copyAs<SVXSendMessage>(); }
    std::string className() const override { return "SVXSendMessage"; }
    std::optional<platform::Value::Dict> messageBody() const override { return peersBody(reason()); }
    // The message type.
    std::optional<std::int64_t> reason() const { return m_reason.get(); }
    void setReason(std::optional<std::int64_t> v) { m_reason.set(std::move(v)); }

  private:
    platform::Property<std::optional<std::int64_t>> m_reason;
};

}  // namespace svx
