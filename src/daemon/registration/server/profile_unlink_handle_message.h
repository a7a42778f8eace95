// Unlinks a handle (a URI) from the profile; signed with the caller's identity, body included.
// The reply carries nothing beyond its status and alert.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/server/profile_message.h"

namespace svx {

class SVXProfileUnlinkHandleMessage : public SVXProfileMessage {
  public:
    SVXProfileUnlinkHandleMessage() : SVXProfileMessage("SVXProfileUnlinkHandleMessage") {}

    std::shared_ptr<platform::SVXBaseMessage> copy() const override {
        return copyAs<SVXProfileUnlinkHandleMessage>();
    }
    std::vector<std::string> requiredKeys() const override { return {"uri"}; }
    std::optional<platform::Value::Dict> messageBody() const override;
    // The profile headers, and "x-push-token" when there is a push token.
    std::optional<platform::Value::Dict> additionalMessageHeaders() const override;
    std::string description() const override;

    std::optional<std::string> URI() const { return m_URI.get(); }
    void setURI(std::optional<std::string> value) { m_URI.set(std::move(value)); }

  private:
    platform::Property<std::optional<std::string>> m_URI;
};

}  // namespace svx
