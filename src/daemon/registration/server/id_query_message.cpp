#include "daemon/registration/server/id_query_message.h"

#include "daemon/registration/server/request_class_table.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_conversions.h"

namespace svx {

using platform::Value;

SVXIDQueryMessage::SVXIDQueryMessage() : VroSVXMessage(&SVXRequestClassRow("SVXIDQueryMessage")) {}

bool SVXIDQueryMessage::hasRequiredKeys(std::vector<std::string>* missing) const {
    std::vector<std::string> absent;
    if (!selfURI()) {
        SVX_LOG_ERROR(logCategory(), "Missing self identity");
        absent.emplace_back("self URI");
    }
    const std::optional<Value::Array> list = uris();
    if (!list || list->empty()) {
        SVX_LOG_ERROR(logCategory(), "Missing uris");
        absent.emplace_back("uris");
    }
    if (missing && !absent.empty())
        *missing = absent;
    return absent.empty();
}

std::optional<Value::Dict> SVXIDQueryMessage::additionalQueryStringParameters() const {
    Value::Dict parameters = extending(VroSVXMessage::additionalQueryStringParameters());
    putValue(parameters, "weight", weight(), Missing::Silent);
    return parameters;
}

std::optional<Value::Dict> SVXIDQueryMessage::additionalMessageHeaders() const {
    Value::Dict headers = extending(VroSVXMessage::additionalMessageHeaders());
    putValue(headers, "x-id-service", service(), Missing::Silent);
    putValue(headers, "x-id-sub-service", subService(), Missing::Silent);
    return headers;
}

std::optional<Value::Dict> SVXIDQueryMessage::messageBody() const {
    Value::Dict body;
    putValue(body, "uris", uris(), Missing::Warn);
    return body;
}

void SVXIDQueryMessage::handleResponseDictionary(const Value::Dict& response) {
    // The results hold public identities and push tokens: the line shows only what is there.
    const std::optional<Value::Dict> results = platform::VroDictionaryForKey(response, "results");
    SVX_LOG_DEFAULT(
        logCategory(), "Handle ID query response: %@",
        platform::format("<status: %@ results: %zu URIs>",
                         platform::VroValueForKey(response, "status").value_or(Value()).description(),
                         results ? results->size() : 0));
    if (results)
        m_responseIdentities.set(results);
}

std::string SVXIDQueryMessage::description() const {
    const std::optional<Value::Array> list = uris();
    const std::optional<Value::Dict> identities = responseIdentities();
    return platform::format("%@ uris: %@ service: %@ subService: %@ weight: %@ responseIdentities: %s>",
                            baseDescription(), list ? Value(*list).description() : std::string("(null)"),
                            service().value_or("(null)"), subService().value_or("(null)"),
                            weight().value_or("(null)"), presence(identities));
}

std::shared_ptr<platform::SVXBaseMessage> SVXMakeIDQueryMessage(
    const Value::Array& uris, const std::optional<std::string>& service,
    const std::optional<std::string>& subService) {
    auto query = std::make_shared<SVXIDQueryMessage>();
    query->setURIs(uris);
    query->setService(service);
    query->setSubService(subService);
    return query;
}

std::optional<Value::Dict> SVXIDQueryMessageResponseIdentities(const platform::SVXBaseMessage& message) {
    const auto* query = dynamic_cast<const SVXIDQueryMessage*>(&message);
    return query ? query->responseIdentities() : std::nullopt;
}

void SVXIDQueryMessageClearResponseIdentities(platform::SVXBaseMessage& message) {
    if (auto* query = dynamic_cast<SVXIDQueryMessage*>(&message))
        query->clearResponseIdentities();
}

}  // namespace svx
