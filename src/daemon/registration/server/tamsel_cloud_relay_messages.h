// The identity-server requests of the home-automation cloud relay: the user's service user IDs,
// an accessory's admin access token, consent tokens for accessories and user access tokens. The
// creator sets the request fields and the signing identity, a delivery object sends the request,
// and the completion reads the response fields.
//
// Every field is absent until set. A missing value is left out of the headers or the body (with a
// warning for the keys the server expects); whether the request may go is the delivery's call.
// Token values never appear in description(). Bag keys and flags come from the class table.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/registration/server/tamsel_cloud_relay_message.h"
#include "platform/value.h"

namespace svx {

class SVXTamselCloudRelayServiceUserIDsMessage : public SVXTamselCloudRelayMessage {
  public:
    SVXTamselCloudRelayServiceUserIDsMessage()
        : SVXTamselCloudRelayMessage("SVXTamselCloudRelayServiceUserIDsMessage",
                                     /*actsForServiceUser=*/false) {}

    std::optional<platform::Value::Dict> messageBody() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::shared_ptr<platform::SVXBaseMessage> copy() const override;
    std::string description() const override;

    std::optional<std::string> userID() const { return m_userID.get(); }
    void setUserID(std::optional<std::string> value) { m_userID.set(std::move(value)); }

    // One map with "service-user-id" and, when the reply had it, "expiry"; none when the reply
    // carried no service user ID.
    std::optional<platform::Value::Array> responseServiceUserIDs() const {
        return m_responseServiceUserIDs.get();
    }

  private:
    platform::Property<std::optional<std::string>> m_userID;
    platform::Property<std::optional<platform::Value::Array>> m_responseServiceUserIDs;
};

class SVXTamselCloudRelayAdminAccessTokenMessage : public SVXTamselCloudRelayMessage {
  public:
    SVXTamselCloudRelayAdminAccessTokenMessage()
        : SVXTamselCloudRelayMessage("SVXTamselCloudRelayAdminAccessTokenMessage",
                                     /*actsForServiceUser=*/true) {}

    std::optional<platform::Value::Dict> messageBody() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::shared_ptr<platform::SVXBaseMessage> copy() const override;
    std::string description() const override;

    using SVXTamselCloudRelayMessage::serviceUserID;
    using SVXTamselCloudRelayMessage::setServiceUserID;
    std::optional<std::string> accessoryID() const { return m_accessoryID.get(); }
    void setAccessoryID(std::optional<std::string> value) { m_accessoryID.set(std::move(value)); }
    std::optional<platform::Value::Data> pairingToken() const { return m_pairingToken.get(); }
    void setPairingToken(std::optional<platform::Value::Data> value) { m_pairingToken.set(std::move(value)); }

    std::optional<std::string> responseAccessoryID() const { return m_responseAccessoryID.get(); }
    // (The name has three c's: it is the name the callers know.)
    std::optional<platform::Value::Data> responseAdminAcccessToken() const {
        return m_responseAdminAcccessToken.get();
    }
    // A number value (integer or real, as the server sent it).
    std::optional<platform::Value> responseExpiry() const { return m_responseExpiry.get(); }

  private:
    platform::Property<std::optional<std::string>> m_accessoryID;
    platform::Property<std::optional<platform::Value::Data>> m_pairingToken;
    platform::Property<std::optional<std::string>> m_responseAccessoryID;
    platform::Property<std::optional<platform::Value::Data>> m_responseAdminAcccessToken;
    platform::Property<std::optional<platform::Value>> m_responseExpiry;
};

class SVXTamselCloudRelayConsentTokensMessage : public SVXTamselCloudRelayMessage {
  public:
    SVXTamselCloudRelayConsentTokensMessage()
        : SVXTamselCloudRelayMessage("SVXTamselCloudRelayConsentTokensMessage", /*actsForServiceUser=*/true) {
    }

    std::optional<platform::Value::Dict> messageBody() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::shared_ptr<platform::SVXBaseMessage> copy() const override;
    std::string description() const override;

    using SVXTamselCloudRelayMessage::serviceUserID;
    using SVXTamselCloudRelayMessage::setServiceUserID;
    std::optional<platform::Value::Array> accessoryIDs() const { return m_accessoryIDs.get(); }
    void setAccessoryIDs(std::optional<platform::Value::Array> value) {
        m_accessoryIDs.set(std::move(value));
    }
    std::optional<std::string> adminID() const { return m_adminID.get(); }
    void setAdminID(std::optional<std::string> value) { m_adminID.set(std::move(value)); }
    std::optional<std::string> expiry() const { return m_expiry.get(); }
    void setExpiry(std::optional<std::string> value) { m_expiry.set(std::move(value)); }

    std::optional<platform::Value::Array> responseConsentTokens() const {
        return m_responseConsentTokens.get();
    }

  private:
    platform::Property<std::optional<platform::Value::Array>> m_accessoryIDs;
    platform::Property<std::optional<std::string>> m_adminID;
    platform::Property<std::optional<std::string>> m_expiry;
    platform::Property<std::optional<platform::Value::Array>> m_responseConsentTokens;
};

class SVXTamselCloudRelayUserAccessTokensMessage : public SVXTamselCloudRelayMessage {
  public:
    SVXTamselCloudRelayUserAccessTokensMessage()
        : SVXTamselCloudRelayMessage("SVXTamselCloudRelayUserAccessTokensMessage",
                                     /*actsForServiceUser=*/true) {}

    std::optional<platform::Value::Dict> messageBody() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::shared_ptr<platform::SVXBaseMessage> copy() const override;
    std::string description() const override;

    using SVXTamselCloudRelayMessage::serviceUserID;
    using SVXTamselCloudRelayMessage::setServiceUserID;
    std::optional<std::string> userID() const { return m_userID.get(); }
    void setUserID(std::optional<std::string> value) { m_userID.set(std::move(value)); }
    std::optional<std::string> userHandle() const { return m_userHandle.get(); }
    void setUserHandle(std::optional<std::string> value) { m_userHandle.set(std::move(value)); }
    std::optional<platform::Value::Array> accessoryRequests() const { return m_accessoryRequests.get(); }
    void setAccessoryRequests(std::optional<platform::Value::Array> value) {
        m_accessoryRequests.set(std::move(value));
    }

    std::optional<platform::Value::Array> responseAccessTokens() const {
        return m_responseAccessTokens.get();
    }

  private:
    platform::Property<std::optional<std::string>> m_userID;
    platform::Property<std::optional<std::string>> m_userHandle;
    platform::Property<std::optional<platform::Value::Array>> m_accessoryRequests;
    platform::Property<std::optional<platform::Value::Array>> m_responseAccessTokens;
};

}  // namespace svx
