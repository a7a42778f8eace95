// Asks the account-profile server to validate a handle (a URI) for this device; the reply gives
// the handle's vetting status.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/server/profile_message.h"

namespace svx {

class SVXProfileValidateHandleMessage : public SVXProfileMessage {
  public:
    SVXProfileValidateHandleMessage() : SVXProfileMessage("SVXProfileValidateHandleMessage") {}

    std::shared_ptr<platform::SVXBaseMessage> copy() const override {
        return copyAs<SVXProfileValidateHandleMessage>();
    }
    std::vector<std::string> requiredKeys() const override { return {"uri", "push-token", "device-name"}; }
    // "push-token" carries the base's push token as bytes.
    std::optional<platform::Value::Dict> messageBody() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::string description() const override;

    std::optional<std::string> URI() const { return m_URI.get(); }
    void setURI(std::optional<std::string> value) { m_URI.set(std::move(value)); }
    std::optional<std::string> deviceName() const { return m_deviceName.get(); }
    void setDeviceName(std::optional<std::string> value) { m_deviceName.set(std::move(value)); }

    // A number (integer or real, as the server sent it).
    std::optional<platform::Value> responseVettingStatus() const { return m_responseVettingStatus.get(); }

  private:
    platform::Property<std::optional<std::string>> m_URI;
    platform::Property<std::optional<std::string>> m_deviceName;
    platform::Property<std::optional<platform::Value>> m_responseVettingStatus;
};

}  // namespace svx
