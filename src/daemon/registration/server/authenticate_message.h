// The request for one user's authentication certificate: the device sends a certificate signing
// request with the proof of the user's identity that the registration center builds, and gets back
// the certificate and the user ID the server assigned. It is command-numbered (96 / 97), so it may
// go over HTTP or push; its URL's bag key names the user's realm.
//
// The proof of identity carries the user's token: description() shows it only as present.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/svx_base_message.h"
#include "platform/value.h"

namespace svx {

class SVXAuthenticateMessage : public platform::SVXBaseMessage {
  public:
    SVXAuthenticateMessage();

    std::shared_ptr<platform::SVXBaseMessage> copy() const override;
    // "id-authenticate-<realm>"; none while the realm is unknown.
    std::optional<std::string> bagKey() const override;
    std::vector<std::string> requiredKeys() const override;
    std::optional<platform::Value::Dict> messageBody() const override;
    std::optional<platform::Value::Dict> additionalMessageHeaders() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::string description() const override;

    // "phone-number" or "vqd-id" (SVXAuthenticationRealmForRegistrationType).
    std::optional<std::string> realm() const { return m_realm.get(); }
    void setRealm(std::optional<std::string> value) { m_realm.set(std::move(value)); }
    std::optional<platform::Value::Data> csr() const { return m_csr.get(); }
    void setCsr(std::optional<platform::Value::Data> value) { m_csr.set(std::move(value)); }
    std::optional<std::string> protocolVersion() const { return m_protocolVersion.get(); }
    void setProtocolVersion(std::optional<std::string> value) { m_protocolVersion.set(std::move(value)); }
    std::optional<std::string> userID() const { return m_userID.get(); }
    void setUserID(std::optional<std::string> value) { m_userID.set(std::move(value)); }
    std::optional<platform::Value::Dict> authenticationInfo() const { return m_authenticationInfo.get(); }
    void setAuthenticationInfo(std::optional<platform::Value::Dict> value) {
        m_authenticationInfo.set(std::move(value));
    }

    // The issued certificate ("cert") and the user ID the server assigned ("user-id").
    std::optional<platform::Value::Data> responseCertificate() const { return m_responseCertificate.get(); }
    std::optional<std::string> responseUserID() const { return m_responseUserID.get(); }

  private:
    platform::Property<std::optional<std::string>> m_realm;
    platform::Property<std::optional<platform::Value::Data>> m_csr;
    platform::Property<std::optional<std::string>> m_protocolVersion;
    platform::Property<std::optional<std::string>> m_userID;
    platform::Property<std::optional<platform::Value::Dict>> m_authenticationInfo;
    platform::Property<std::optional<platform::Value::Data>> m_responseCertificate;
    platform::Property<std::optional<std::string>> m_responseUserID;
};

}  // namespace svx
