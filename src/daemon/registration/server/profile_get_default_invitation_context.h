// Asks the account-profile server for the profile's default phone-number context: its region,
// base phone number, extra information and whether the server has validated it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/registration/server/profile_message.h"

namespace svx {

class SVXProfileGetDefaultInvitationContext : public SVXProfileMessage {
  public:
    SVXProfileGetDefaultInvitationContext() : SVXProfileMessage("SVXProfileGetDefaultInvitationContext") {}

    std::shared_ptr<platform::SVXBaseMessage> copy() const override {
        return copyAs<SVXProfileGetDefaultInvitationContext>();
    }
    // The request says everything in its headers: the body is an empty map.
    std::optional<platform::Value::Dict> messageBody() const override { return platform::Value::Dict{}; }
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::string description() const override;

    std::optional<std::string> responseRegionID() const { return m_responseRegionID.get(); }
    std::optional<std::string> responseBasePhoneNumber() const { return m_responseBasePhoneNumber.get(); }
    std::optional<platform::Value::Dict> responseExtraInfo() const { return m_responseExtraInfo.get(); }
    // The integer value of the reply's "validated" (a number, or text such as "1") is not 0.
    bool responseValidated() const { return m_responseValidated.get(); }

  private:
    platform::Property<std::optional<std::string>> m_responseRegionID;
    platform::Property<std::optional<std::string>> m_responseBasePhoneNumber;
    platform::Property<std::optional<platform::Value::Dict>> m_responseExtraInfo;
    platform::Property<bool> m_responseValidated{false};
};

}  // namespace svx
