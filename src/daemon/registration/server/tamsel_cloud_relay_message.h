// What the identity-server requests of the home-automation cloud relay share: the sub-service
// (and, for the requests that act for a service user, the service user ID) in the headers, a
// warning for each value the server expects that is missing, the start of description() and the
// reading of reply fields. Each request states its own body, reply and remaining fields.
#pragma once

#include <optional>
#include <string>

#include "platform/message_delivery.h"
#include "platform/value.h"

namespace svx {

class SVXTamselCloudRelayMessage : public platform::VroSVXMessage {
  public:
    platform::Value::Dict additionalMessageHeaders() const override;

    const std::optional<std::string>& subService() const { return m_subService; }
    void setSubService(std::optional<std::string> value) { m_subService = std::move(value); }

  protected:
    // `className` names the request in warnings and description().
    SVXTamselCloudRelayMessage(const char* className, bool actsForServiceUser);
    SVXTamselCloudRelayMessage(const SVXTamselCloudRelayMessage&) = default;

    // Only the requests that act for a service user make these public.
    const std::optional<std::string>& serviceUserID() const { return m_serviceUserID; }
    void setServiceUserID(std::optional<std::string> value) { m_serviceUserID = std::move(value); }

    // A present value goes under its key; an absent one is left out, with a warning when the
    // server expects the key.
    template <class T>
    void put(platform::Value::Dict& map, const char* key, const std::optional<T>& value,
             bool expected = true) const {
        if (value) {
            map[key] = platform::Value(*value);
        } else if (expected) {
            warnMissing(key);
        }
    }

    // The base part, the sub-service and (where the request has one) the service user ID, then
    // `ownFields` and the closing ">".
    std::string describe(const std::string& ownFields) const;
    // Log lines name identifiers and show only how many entries a list of tokens (or of requests
    // for tokens) holds.
    static std::string text(const std::optional<std::string>& value);
    static std::string count(const std::optional<platform::Value::Array>& list);

    // A reply field of the kind named; null when it is absent or of another kind.
    static const std::string* stringFor(const platform::Value::Dict& map, const char* key);
    static const platform::Value::Array* arrayFor(const platform::Value::Dict& map, const char* key);
    static const platform::Value::Data* dataFor(const platform::Value::Dict& map, const char* key);
    // An integer or real.
    static const platform::Value* numberFor(const platform::Value::Dict& map, const char* key);

  private:
    void warnMissing(const char* key) const;

    const char* m_className;
    bool m_actsForServiceUser;
    std::optional<std::string> m_subService;
    std::optional<std::string> m_serviceUserID;
};

}  // namespace svx
