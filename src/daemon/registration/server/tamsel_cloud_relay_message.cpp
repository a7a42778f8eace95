#include "daemon/registration/server/tamsel_cloud_relay_message.h"

#include "platform/format.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";
}  // namespace

using platform::Value;

SVXTamselCloudRelayMessage::SVXTamselCloudRelayMessage(const char* className, bool actsForServiceUser)
    : m_className(className), m_actsForServiceUser(actsForServiceUser) {}

Value::Dict SVXTamselCloudRelayMessage::additionalMessageHeaders() const {
    Value::Dict headers = VroSVXMessage::additionalMessageHeaders();
    put(headers, "x-id-sub-service", m_subService);
    if (m_actsForServiceUser) {
        put(headers, "x-service-user-id", m_serviceUserID);
    }
    put(headers, "x-protocol-version", std::optional(std::to_string(platform::SVXIDProtocolVersionNumber)));
    return headers;
}

void SVXTamselCloudRelayMessage::warnMissing(const char* key) const {
    SVX_LOG_ERROR(kLogCategory, "Warning, missing %@ in %@", key, m_className);
}

std::string SVXTamselCloudRelayMessage::describe(const std::string& ownFields) const {
    std::string description =
        platform::format("%@ subService: %@", baseDescription(m_className), text(m_subService));
    if (m_actsForServiceUser) {
        description += platform::format(" serviceUserID: %@", text(m_serviceUserID));
    }
    return description + " " + ownFields + ">";
}

std::string SVXTamselCloudRelayMessage::text(const std::optional<std::string>& value) {
    return value ? *value : std::string("(null)");
}

std::string SVXTamselCloudRelayMessage::count(const std::optional<Value::Array>& list) {
    return list ? platform::format("<%zu entries>", list->size()) : std::string("(null)");
}

const std::string* SVXTamselCloudRelayMessage::stringFor(const Value::Dict& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.asString();
}

const Value::Array* SVXTamselCloudRelayMessage::arrayFor(const Value::Dict& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.asArray();
}

const Value::Data* SVXTamselCloudRelayMessage::dataFor(const Value::Dict& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.asData();
}

const Value* SVXTamselCloudRelayMessage::numberFor(const Value::Dict& map, const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->second.isNumber() ? &it->second : nullptr;
}

}  // namespace svx
