// Asks the account-profile server to validate a phone-number context (region and base phone
// number); the reply gives the context as the server keeps it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/server/profile_message.h"

namespace svx {

class SVXProfileValidateInvitationContext : public SVXProfileMessage {
  public:
    SVXProfileValidateInvitationContext() : SVXProfileMessage("SVXProfileValidateInvitationContext") {}

    std::shared_ptr<platform::SVXBaseMessage> copy() const override {
        return copyAs<SVXProfileValidateInvitationContext>();
    }
    std::vector<std::string> requiredKeys() const override { return {"base-phone-number", "region-id"}; }
    std::optional<platform::Value::Dict> messageBody() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::string description() const override;

    std::optional<std::string> basePhoneNumber() const { return m_basePhoneNumber.get(); }
    void setBasePhoneNumber(std::optional<std::string> value) { m_basePhoneNumber.set(std::move(value)); }
    std::optional<std::string> regionID() const { return m_regionID.get(); }
    void setRegionID(std::optional<std::string> value) { m_regionID.set(std::move(value)); }

    std::optional<std::string> responseRegionID() const { return m_responseRegionID.get(); }
    std::optional<std::string> responseBasePhoneNumber() const { return m_responseBasePhoneNumber.get(); }
    std::optional<platform::Value::Dict> responseExtraInfo() const { return m_responseExtraInfo.get(); }

  private:
    platform::Property<std::optional<std::string>> m_basePhoneNumber;
    platform::Property<std::optional<std::string>> m_regionID;
    platform::Property<std::optional<std::string>> m_responseRegionID;
    platform::Property<std::optional<std::string>> m_responseBasePhoneNumber;
    platform::Property<std::optional<platform::Value::Dict>> m_responseExtraInfo;
};

}  // namespace svx
