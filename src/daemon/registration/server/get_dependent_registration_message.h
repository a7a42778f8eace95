// The list of dependent registrations: the other devices registered on the account, for one
// service or (without one) every service. An identity-server request in the command-numbered
// group (96 / 97), with the conference push topic and a wanted response.
//
// The entries name other devices and carry their push tokens: log lines show the tokens only as
// withheld and description() shows only how many entries there are.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/value.h"
#include "platform/vro_svx_message.h"

namespace svx {

class SVXGetDependentRegistrationMessage : public platform::VroSVXMessage {
  public:
    SVXGetDependentRegistrationMessage();

    std::shared_ptr<platform::SVXBaseMessage> copy() const override;
    std::optional<platform::Value::Dict> messageBody() const override;
    std::optional<platform::Value::Dict> additionalMessageHeaders() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::string description() const override;

    std::optional<std::string> service() const { return m_service.get(); }
    void setService(std::optional<std::string> value) { m_service.set(std::move(value)); }

    std::optional<platform::Value::Array> responseRegistrations() const {
        return m_responseRegistrations.get();
    }

  private:
    platform::Property<std::optional<std::string>> m_service;
    platform::Property<std::optional<platform::Value::Array>> m_responseRegistrations;
};

}  // namespace svx
