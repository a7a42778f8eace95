// Links a handle (a URI) to the profile with the handle's authentication data; signed with the
// caller's identity, body included. The reply gives the handle's vetting status.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/server/profile_message.h"

namespace svx {

class SVXProfileLinkHandleMessage : public SVXProfileMessage {
  public:
    SVXProfileLinkHandleMessage() : SVXProfileMessage("SVXProfileLinkHandleMessage") {}

    std::shared_ptr<platform::SVXBaseMessage> copy() const override {
        return copyAs<SVXProfileLinkHandleMessage>();
    }
    std::vector<std::string> requiredKeys() const override { return {"uri", "authentication-data"}; }
    std::optional<platform::Value::Dict> messageBody() const override;
    // The profile headers, and "x-push-token" when there is a push token.
    std::optional<platform::Value::Dict> additionalMessageHeaders() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    // The authentication data is shown only as present.
    std::string description() const override;

    std::optional<std::string> URI() const { return m_URI.get(); }
    void setURI(std::optional<std::string> value) { m_URI.set(std::move(value)); }
    std::optional<platform::Value::Dict> authenticationData() const { return m_authenticationData.get(); }
    void setAuthenticationData(std::optional<platform::Value::Dict> value) {
        m_authenticationData.set(std::move(value));
    }

    // A number (integer or real, as the server sent it).
    std::optional<platform::Value> responseVettingStatus() const { return m_responseVettingStatus.get(); }

  private:
    platform::Property<std::optional<std::string>> m_URI;
    platform::Property<std::optional<platform::Value::Dict>> m_authenticationData;
    platform::Property<std::optional<platform::Value>> m_responseVettingStatus;
};

}  // namespace svx
