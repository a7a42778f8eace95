// The identity-server requests of the home-automation cloud relay: the user's service user IDs,
// an accessory's admin access token, consent tokens for accessories and user access tokens. The
// creator sets the request fields and the signing identity, a delivery object sends the request,
// and the completion reads the response fields.
//
// Every field is absent until set. A missing value is left out of the headers or the body (with a
// warning for the keys the server expects); whether the request may go is the delivery's call.
// Token values never appear in description().
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/registration/server/tamsel_cloud_relay_message.h"
#include "platform/message_delivery.h"
#include "platform/value.h"

namespace svx {

class SVXTamselCloudRelayServiceUserIDsMessage : public SVXTamselCloudRelayMessage {
  public:
    SVXTamselCloudRelayServiceUserIDsMessage()
        : SVXTamselCloudRelayMessage("SVXTamselCloudRelayServiceUserIDsMessage",
                                     /*actsForServiceUser=*/false) {}

    std::string bagKey() const override { return "id-get-service-user-id"; }
    platform::Value::Dict messageBody() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::shared_ptr<platform::VroSVXMessage> copy() const override;
    std::string description() const override;

    const std::optional<std::string>& userID() const { return m_userID; }
    void setUserID(std::optional<std::string> value) { m_userID = std::move(value); }

    // One map with "service-user-id" and, when the reply had it, "expiry"; none when the reply
    // carried no service user ID.
    const std::optional<platform::Value::Array>& responseServiceUserIDs() const {
        return m_responseServiceUserIDs;
    }

  private:
    std::optional<std::string> m_userID;
    std::optional<platform::Value::Array> m_responseServiceUserIDs;
};

class SVXTamselCloudRelayAdminAccessTokenMessage : public SVXTamselCloudRelayMessage {
  public:
    SVXTamselCloudRelayAdminAccessTokenMessage()
        : SVXTamselCloudRelayMessage("SVXTamselCloudRelayAdminAccessTokenMessage",
                                     /*actsForServiceUser=*/true) {}

    std::string bagKey() const override { return "id-get-admin-token"; }
    platform::Value::Dict messageBody() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::shared_ptr<platform::VroSVXMessage> copy() const override;
    std::string description() const override;

    using SVXTamselCloudRelayMessage::serviceUserID;
    using SVXTamselCloudRelayMessage::setServiceUserID;
    const std::optional<std::string>& accessoryID() const { return m_accessoryID; }
    void setAccessoryID(std::optional<std::string> value) { m_accessoryID = std::move(value); }
    const std::optional<platform::Value::Data>& pairingToken() const { return m_pairingToken; }
    void setPairingToken(std::optional<platform::Value::Data> value) { m_pairingToken = std::move(value); }

    const std::optional<std::string>& responseAccessoryID() const { return m_responseAccessoryID; }
    // (The name has three c's: it is the name the callers know.)
    const std::optional<platform::Value::Data>& responseAdminAcccessToken() const {
        return m_responseAdminAcccessToken;
    }
    // A number value (integer or real, as the server sent it).
    const std::optional<platform::Value>& responseExpiry() const { return m_responseExpiry; }

  private:
    std::optional<std::string> m_accessoryID;
    std::optional<platform::Value::Data> m_pairingToken;
    std::optional<std::string> m_responseAccessoryID;
    std::optional<platform::Value::Data> m_responseAdminAcccessToken;
    std::optional<platform::Value> m_responseExpiry;
};

class SVXTamselCloudRelayConsentTokensMessage : public SVXTamselCloudRelayMessage {
  public:
    SVXTamselCloudRelayConsentTokensMessage()
        : SVXTamselCloudRelayMessage("SVXTamselCloudRelayConsentTokensMessage", /*actsForServiceUser=*/true) {
    }

    std::string bagKey() const override { return "id-get-consent-token"; }
    platform::Value::Dict messageBody() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::shared_ptr<platform::VroSVXMessage> copy() const override;
    std::string description() const override;

    using SVXTamselCloudRelayMessage::serviceUserID;
    using SVXTamselCloudRelayMessage::setServiceUserID;
    const std::optional<platform::Value::Array>& accessoryIDs() const { return m_accessoryIDs; }
    void setAccessoryIDs(std::optional<platform::Value::Array> value) { m_accessoryIDs = std::move(value); }
    const std::optional<std::string>& adminID() const { return m_adminID; }
    void setAdminID(std::optional<std::string> value) { m_adminID = std::move(value); }
    const std::optional<std::string>& expiry() const { return m_expiry; }
    void setExpiry(std::optional<std::string> value) { m_expiry = std::move(value); }

    const std::optional<platform::Value::Array>& responseConsentTokens() const {
        return m_responseConsentTokens;
    }

  private:
    std::optional<platform::Value::Array> m_accessoryIDs;
    std::optional<std::string> m_adminID;
    std::optional<std::string> m_expiry;
    std::optional<platform::Value::Array> m_responseConsentTokens;
};

class SVXTamselCloudRelayUserAccessTokensMessage : public SVXTamselCloudRelayMessage {
  public:
    SVXTamselCloudRelayUserAccessTokensMessage()
        : SVXTamselCloudRelayMessage("SVXTamselCloudRelayUserAccessTokensMessage",
                                     /*actsForServiceUser=*/true) {}

    std::string bagKey() const override { return "id-get-user-token"; }
    platform::Value::Dict messageBody() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::shared_ptr<platform::VroSVXMessage> copy() const override;
    std::string description() const override;

    using SVXTamselCloudRelayMessage::serviceUserID;
    using SVXTamselCloudRelayMessage::setServiceUserID;
    const std::optional<std::string>& userID() const { return m_userID; }
    void setUserID(std::optional<std::string> value) { m_userID = std::move(value); }
    const std::optional<std::string>& userHandle() const { return m_userHandle; }
    void setUserHandle(std::optional<std::string> value) { m_userHandle = std::move(value); }
    const std::optional<platform::Value::Array>& accessoryRequests() const { return m_accessoryRequests; }
    void setAccessoryRequests(std::optional<platform::Value::Array> value) {
        m_accessoryRequests = std::move(value);
    }

    const std::optional<platform::Value::Array>& responseAccessTokens() const {
        return m_responseAccessTokens;
    }

  private:
    std::optional<std::string> m_userID;
    std::optional<std::string> m_userHandle;
    std::optional<platform::Value::Array> m_accessoryRequests;
    std::optional<platform::Value::Array> m_responseAccessTokens;
};

}  // namespace svx
