// Asks the identity directory for the identities registered for a list of URIs within one service
// (and optionally one sub-service). The body is signed with the sender's identity; the reply's
// "results" map holds the identities per URI, for the peer-identity cache to take apart.
//
// A query fails fast: no managed retries and a short wait for the device-authentication headers,
// since a caller is usually waiting to send a message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"
#include "platform/vro_svx_message.h"

namespace svx {

class SVXIDQueryMessage : public platform::VroSVXMessage {
  public:
    SVXIDQueryMessage();

    std::shared_ptr<platform::SVXBaseMessage> copy() const override { return copyAs<SVXIDQueryMessage>(); }
    // Every missing prerequisite is named, not only the first: ["self URI", "uris"].
    bool hasRequiredKeys(std::vector<std::string>* missing) const override;
    std::optional<platform::Value::Dict> additionalQueryStringParameters() const override;
    std::optional<platform::Value::Dict> additionalMessageHeaders() const override;
    std::optional<platform::Value::Dict> messageBody() const override;
    // The reply's headers say nothing a query needs.
    void handleResponseHeaders(const platform::Value::Dict&) override {}
    // Takes "results" when the reply has it as a map; otherwise keeps what the field held.
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::string description() const override;

    std::optional<platform::Value::Array> uris() const { return m_uris.get(); }
    void setURIs(std::optional<platform::Value::Array> value) { m_uris.set(std::move(value)); }
    std::optional<std::string> service() const { return m_service.get(); }
    void setService(std::optional<std::string> value) { m_service.set(std::move(value)); }
    std::optional<std::string> subService() const { return m_subService.get(); }
    void setSubService(std::optional<std::string> value) { m_subService.set(std::move(value)); }
    std::optional<std::string> weight() const { return m_weight.get(); }
    void setWeight(std::optional<std::string> value) { m_weight.set(std::move(value)); }

    std::optional<platform::Value::Dict> responseIdentities() const { return m_responseIdentities.get(); }
    // A reply without "results" leaves the field as it was: a sender that sends the request again
    // clears it first, so that each attempt reads only its own reply.
    void clearResponseIdentities() { m_responseIdentities.set(std::nullopt); }

  protected:
    const char* logCategory() const override { return "Quillo"; }

  private:
    platform::Property<std::optional<platform::Value::Array>> m_uris;
    platform::Property<std::optional<std::string>> m_service;
    platform::Property<std::optional<std::string>> m_subService;
    platform::Property<std::optional<std::string>> m_weight;
    platform::Property<std::optional<platform::Value::Dict>> m_responseIdentities;
};

// For senders in libraries below this one, which see a request only as its base: a new query for
// `uris` with the service or sub-service headers given, the identities its last reply held, and
// the clearing of them before the request is sent again. Nothing for a request of another class.
std::shared_ptr<platform::SVXBaseMessage> SVXMakeIDQueryMessage(const platform::Value::Array& uris,
                                                                const std::optional<std::string>& service,
                                                                const std::optional<std::string>& subService);
std::optional<platform::Value::Dict> SVXIDQueryMessageResponseIdentities(
    const platform::SVXBaseMessage& message);
void SVXIDQueryMessageClearResponseIdentities(platform::SVXBaseMessage& message);

}  // namespace svx
