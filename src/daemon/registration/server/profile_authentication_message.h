// Signs in to the account-profile server with a user name and password; the reply gives the
// profile ID, its authorization token and the user's own handle. Unlike the other profile
// requests it needs no profile credentials, so its headers and body start afresh. Its payload is
// never logged, and neither the password nor the returned token reaches a log line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/server/profile_message.h"

namespace svx {

class SVXProfileAuthenticationMessage : public SVXProfileMessage {
  public:
    SVXProfileAuthenticationMessage() : SVXProfileMessage("SVXProfileAuthenticationMessage") {}

    std::shared_ptr<platform::SVXBaseMessage> copy() const override {
        return copyAs<SVXProfileAuthenticationMessage>();
    }
    std::vector<std::string> requiredKeys() const override { return {"username", "password"}; }
    // Only the user name and password: no auth token or profile ID is asked for.
    bool hasRequiredKeys(std::vector<std::string>* missing) const override;
    std::optional<platform::Value::Dict> messageBody() const override;
    std::optional<platform::Value::Dict> additionalMessageHeaders() const override;
    std::optional<platform::Value::Dict> additionalMessageHeadersForOutgoingPush() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::string description() const override;

    std::optional<std::string> username() const { return m_username.get(); }
    void setUsername(std::optional<std::string> value) { m_username.set(std::move(value)); }
    std::optional<std::string> password() const { return m_password.get(); }
    void setPassword(std::optional<std::string> value) { m_password.set(std::move(value)); }

    std::optional<std::string> responseProfileID() const { return m_responseProfileID.get(); }
    std::optional<std::string> responseAuthorizationToken() const {
        return m_responseAuthorizationToken.get();
    }
    // The "uri" of the reply's "self-handle" map.
    std::optional<std::string> responseSelfHandle() const { return m_responseSelfHandle.get(); }

  private:
    platform::Property<std::optional<std::string>> m_username;
    platform::Property<std::optional<std::string>> m_password;
    platform::Property<std::optional<std::string>> m_responseProfileID;
    platform::Property<std::optional<std::string>> m_responseAuthorizationToken;
    platform::Property<std::optional<std::string>> m_responseSelfHandle;
};

}  // namespace svx
