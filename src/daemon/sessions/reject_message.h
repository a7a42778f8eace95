// The callee's answer that turns the call down, to the one device that invited it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/sessions/invitation_message.h"

namespace svx {

class SVXRejectMessage : public SVXInvitationMessage {
  public:
    SVXRejectMessage() : SVXInvitationMessage(kSVXInvitationRejectCommand) {}
    std::shared_ptr<platform::SVXBaseMessage> copy() const override { return copyAs<SVXRejectMessage>(); }
    std::string className() const override { return "SVXRejectMessage"; }
    std::optional<platform::Value::Dict> messageBody() const override {
        platform::Value::Dict body = commonBody();
        put(body, "y", reason());
        putPeer(body, peerID(), peerPushToken());
        return body;
    }
    // Why: 1 declined, any other value busy.
    std::optional<std::int64_t> reason() const { return m_reason.get(); }
    void setReason(std::optional<std::int64_t> v) { m_reason.set(std::move(v)); }
    // The one device answered.
    std::optional<std::string> peerID() const { return m_peerID.get(); }
    void setPeerID(std::optional<std::string> v) { m_peerID.set(std::move(v)); }
    std::optional<platform::Value::Data> peerPushToken() const { return m_peerPushToken.get(); }
    void setPeerPushToken(std::optional<platform::Value::Data> v) { m_peerPushToken.set(std::move(v)); }

  private:
    platform::Property<std::optional<std::int64_t>> m_reason;
    platform::Property<std::optional<std::string>> m_peerID;
    platform::Property<std::optional<platform::Value::Data>> m_peerPushToken;
};

}  // namespace svx
