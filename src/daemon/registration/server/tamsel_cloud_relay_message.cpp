#include "daemon/registration/server/tamsel_cloud_relay_message.h"

#include "daemon/registration/server/request_class_table.h"
#include "platform/format.h"
#include "platform/message_constants.h"

namespace svx {

using platform::Value;

SVXTamselCloudRelayMessage::SVXTamselCloudRelayMessage(const char* className, bool actsForServiceUser)
    : VroSVXMessage(&SVXRequestClassRow(className)), m_actsForServiceUser(actsForServiceUser) {}

std::optional<Value::Dict> SVXTamselCloudRelayMessage::additionalMessageHeaders() const {
    Value::Dict headers = extending(VroSVXMessage::additionalMessageHeaders());
    putValue(headers, "x-id-sub-service", subService(), Missing::Warn);
    if (m_actsForServiceUser)
        putValue(headers, "x-service-user-id", serviceUserID(), Missing::Warn);
    putValue(headers, "x-protocol-version",
             std::optional(std::to_string(platform::SVXIDProtocolVersionNumber)), Missing::Warn);
    return headers;
}

std::string SVXTamselCloudRelayMessage::describe(const std::string& ownFields) const {
    std::string description = platform::format("%@ subService: %@", baseDescription(), text(subService()));
    if (m_actsForServiceUser)
        description += platform::format(" serviceUserID: %@", text(serviceUserID()));
    return description + " " + ownFields + ">";
}

std::string SVXTamselCloudRelayMessage::text(const std::optional<std::string>& value) {
    return value ? *value : std::string("(null)");
}

std::string SVXTamselCloudRelayMessage::count(const std::optional<Value::Array>& list) {
    return list ? platform::format("<%zu entries>", list->size()) : std::string("(null)");
}

}  // namespace svx
