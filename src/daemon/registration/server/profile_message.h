// The base of the account-profile requests: it carries the profile credentials (profile ID and
// auth token) and the device's push identity, and adds them as headers, in their HTTP form or in
// the short form used when the request travels over push. Each request of the family is a
// subclass with its own bag key, body and reply.
//
// The profile fields are set once by the creator before sending and are not guarded against
// concurrent writes. The auth token is hexadecimal text; over push it goes as its bytes. Neither
// the token nor the push key ever appears in description() or in a log line.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/svx_base_message.h"
#include "platform/value.h"

namespace svx {

class SVXProfileMessage : public platform::SVXBaseMessage {
  public:
    SVXProfileMessage() : SVXProfileMessage("SVXProfileMessage") {}

    std::shared_ptr<platform::SVXBaseMessage> copy() const override { return copyAs<SVXProfileMessage>(); }
    bool hasRequiredKeys(std::vector<std::string>* missing) const override;
    std::optional<platform::Value::Dict> additionalMessageHeaders() const override;
    std::optional<platform::Value::Dict> additionalMessageHeadersForOutgoingPush() const override;
    // Logs the reply and reads its "alert".
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::string description() const override;

    std::optional<std::string> profileID() const { return m_profileID; }
    void setProfileID(std::optional<std::string> value) { m_profileID = std::move(value); }
    std::optional<std::string> authToken() const { return m_authToken; }
    void setAuthToken(std::optional<std::string> value) { m_authToken = std::move(value); }

    // The push identity's private key (DER) is kept in the base, where the delivery signs with it.
    // Setting the key already held changes nothing; a copy of the request holds its own.
    void setPushPrivateKey(std::optional<platform::Value::Data> key);

  protected:
    // `className` names the request's row in the class table.
    explicit SVXProfileMessage(const char* className);

    // The HTTP headers of every profile request ("x-protocol-version" included), on top of `base`.
    platform::Value::Dict profileHeaders(platform::Value::Dict base) const;
    // "x-push-token": the push token's text form, only when there is one.
    void putPushTokenText(platform::Value::Dict& headers) const;
    // The base part and the profile fields, then `ownFields` and the closing ">".
    std::string describe(const std::string& ownFields) const;
    static std::string text(const std::optional<std::string>& value);

  private:
    std::optional<std::string> m_profileID;
    std::optional<std::string> m_authToken;
};

}  // namespace svx
