// The request for a lost SMS signature: with the device's push identity and its authenticated
// users, the server sends the signature again. It may go only with a push token.
//
// The recovered signature is a secret: neither the reply's log line nor description() shows it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"
#include "platform/vro_svx_message.h"

namespace svx {

class SVXRecoverSignatureMessage : public platform::VroSVXMessage {
  public:
    SVXRecoverSignatureMessage();

    std::shared_ptr<platform::SVXBaseMessage> copy() const override;
    bool hasRequiredKeys(std::vector<std::string>* missing) const override;
    std::vector<std::string> requiredKeys() const override;
    std::optional<platform::Value::Dict> additionalMessageHeaders() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::string description() const override;

    std::optional<std::string> protocolVersion() const { return m_protocolVersion.get(); }
    void setProtocolVersion(std::optional<std::string> value) { m_protocolVersion.set(std::move(value)); }

    // The reply's "sig".
    std::optional<platform::Value::Data> responseSignature() const { return m_responseSignature.get(); }

  private:
    platform::Property<std::optional<std::string>> m_protocolVersion;
    platform::Property<std::optional<platform::Value::Data>> m_responseSignature;
};

}  // namespace svx
