// What the identity-server requests of the home-automation cloud relay share: the sub-service
// (and, for the requests that act for a service user, the service user ID) in the headers, with
// the protocol version, and the start of description(). Each request states its own body, reply
// and remaining fields; bag keys come from the class table.
#pragma once

#include <optional>
#include <string>

#include "platform/value.h"
#include "platform/vro_svx_message.h"

namespace svx {

class SVXTamselCloudRelayMessage : public platform::VroSVXMessage {
  public:
    std::optional<platform::Value::Dict> additionalMessageHeaders() const override;

    std::optional<std::string> subService() const { return m_subService.get(); }
    void setSubService(std::optional<std::string> value) { m_subService.set(std::move(value)); }

  protected:
    // `className` names the request's row in the class table.
    SVXTamselCloudRelayMessage(const char* className, bool actsForServiceUser);
    SVXTamselCloudRelayMessage(const SVXTamselCloudRelayMessage&) = default;

    // Only the requests that act for a service user make these public.
    std::optional<std::string> serviceUserID() const { return m_serviceUserID.get(); }
    void setServiceUserID(std::optional<std::string> value) { m_serviceUserID.set(std::move(value)); }

    // The base part, the sub-service and (where the request has one) the service user ID, then
    // `ownFields` and the closing ">".
    std::string describe(const std::string& ownFields) const;
    // Log lines name identifiers and show only how many entries a list of tokens (or of requests
    // for tokens) holds.
    static std::string text(const std::optional<std::string>& value);
    static std::string count(const std::optional<platform::Value::Array>& list);

  private:
    bool m_actsForServiceUser;
    platform::Property<std::optional<std::string>> m_subService;
    platform::Property<std::optional<std::string>> m_serviceUserID;
};

}  // namespace svx
