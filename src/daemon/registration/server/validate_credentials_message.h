// The credential validation that a server push asks for: the device proves a user's identity
// (user ID, signature and auth token, nested under "authentication-data") and the server answers
// whether the credentials still hold. The registration center sends it; the push manager reads
// the reply.
//
// The signature and the auth token are secrets: description() shows them only as present.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/value.h"
#include "platform/vro_svx_message.h"

namespace svx {

class SVXValidateCredentialsMessage : public platform::VroSVXMessage {
  public:
    SVXValidateCredentialsMessage();

    std::shared_ptr<platform::SVXBaseMessage> copy() const override;
    std::optional<platform::Value::Dict> messageBody() const override;
    std::optional<platform::Value::Dict> additionalMessageHeaders() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::string description() const override;

    std::optional<platform::Value::Data> authenticationDataSig() const {
        return m_authenticationDataSig.get();
    }
    void setAuthenticationDataSig(std::optional<platform::Value::Data> value) {
        m_authenticationDataSig.set(std::move(value));
    }
    std::optional<std::string> authenticationDataAuthToken() const {
        return m_authenticationDataAuthToken.get();
    }
    void setAuthenticationDataAuthToken(std::optional<std::string> value) {
        m_authenticationDataAuthToken.set(std::move(value));
    }
    std::optional<std::string> authenticationDataUserID() const { return m_authenticationDataUserID.get(); }
    void setAuthenticationDataUserID(std::optional<std::string> value) {
        m_authenticationDataUserID.set(std::move(value));
    }

    std::optional<std::string> responseMessage() const { return m_responseMessage.get(); }
    std::optional<std::string> responseUserID() const { return m_responseUserID.get(); }
    // Numbers as the server sent them (integer or real).
    std::optional<platform::Value> responseStatus() const { return m_responseStatus.get(); }
    std::optional<platform::Value> responseOrigin() const { return m_responseOrigin.get(); }

  private:
    platform::Property<std::optional<platform::Value::Data>> m_authenticationDataSig;
    platform::Property<std::optional<std::string>> m_authenticationDataAuthToken;
    platform::Property<std::optional<std::string>> m_authenticationDataUserID;
    platform::Property<std::optional<std::string>> m_responseMessage;
    platform::Property<std::optional<std::string>> m_responseUserID;
    platform::Property<std::optional<platform::Value>> m_responseStatus;
    platform::Property<std::optional<platform::Value>> m_responseOrigin;
};

}  // namespace svx
