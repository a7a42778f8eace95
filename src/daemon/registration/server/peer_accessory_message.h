// A peer message to an accessory: it reaches the accessory through its access token ("hT") in
// place of a device's push and session tokens.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/server/peer_message.h"

namespace svx {

class SVXPeerAccessoryMessage : public SVXPeerMessage {
  public:
    SVXPeerAccessoryMessage() : SVXPeerMessage("SVXPeerAccessoryMessage") {}
    explicit SVXPeerAccessoryMessage(bool highPriority)
        : SVXPeerMessage("SVXPeerAccessoryMessage", highPriority) {}

    std::shared_ptr<platform::SVXBaseMessage> copy() const override {
        return copyAs<SVXPeerAccessoryMessage>();
    }
    // Only the sender and the access token: an accessory has no push or session token.
    std::vector<std::string> requiredKeys() const override { return {"sP", "hT"}; }
    std::optional<platform::Value::Dict> messageBody() const override;
    std::string description() const override;

    std::optional<platform::Value::Data> accessToken() const { return m_accessToken.get(); }
    void setAccessToken(std::optional<platform::Value::Data> value) { m_accessToken.set(std::move(value)); }

  private:
    platform::Property<std::optional<platform::Value::Data>> m_accessToken;
};

}  // namespace svx
