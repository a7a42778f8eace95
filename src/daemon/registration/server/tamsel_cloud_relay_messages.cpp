#include "daemon/registration/server/tamsel_cloud_relay_messages.h"

#include <string>
#include <utility>

#include "platform/format.h"
#include "platform/log.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "Registration";

// A present value goes under its key; an absent one is left out, with a warning when the server
// expects the key.
template <class T>
void put(Value::Dict& map, const char* key, const std::optional<T>& value, const char* warnIn = nullptr) {
    if (value) {
        map[key] = Value(*value);
    } else if (warnIn) {
        SVX_LOG_ERROR(kLogCategory, "Warning, missing %@ in %@", key, warnIn);
    }
}

std::string protocolVersion() {
    return std::to_string(platform::SVXIDProtocolVersionNumber);
}

// The headers of the requests that act for a service user.
Value::Dict serviceUserHeaders(const Value::Dict& base, const std::optional<std::string>& subService,
                               const std::optional<std::string>& serviceUserID, const char* className) {
    Value::Dict headers = base;
    put(headers, "x-id-sub-service", subService, className);
    put(headers, "x-service-user-id", serviceUserID, className);
    put(headers, "x-protocol-version", std::optional(protocolVersion()), className);
    return headers;
}

const std::string* stringFor(const Value::Dict& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.asString();
}

const Value::Array* arrayFor(const Value::Dict& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.asArray();
}

const Value* numberFor(const Value::Dict& map, const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->second.isNumber() ? &it->second : nullptr;
}

// Log lines name identifiers and show only how many entries a list of tokens (or of requests for
// tokens) holds.
std::string text(const std::optional<std::string>& value) {
    return value ? *value : std::string("(null)");
}

std::string count(const std::optional<Value::Array>& list) {
    return list ? platform::format("<%zu entries>", list->size()) : std::string("(null)");
}

constexpr const char* kServiceUserIDsName = "SVXTamselCloudRelayServiceUserIDsMessage";
constexpr const char* kAdminAccessTokenName = "SVXTamselCloudRelayAdminAccessTokenMessage";
constexpr const char* kConsentTokensName = "SVXTamselCloudRelayConsentTokensMessage";
constexpr const char* kUserAccessTokensName = "SVXTamselCloudRelayUserAccessTokensMessage";

}  // namespace

// ----- service user IDs -------------------------------------------------------------------------

Value::Dict SVXTamselCloudRelayServiceUserIDsMessage::additionalMessageHeaders() const {
    Value::Dict headers = VroSVXMessage::additionalMessageHeaders();
    put(headers, "x-protocol-version", std::optional(protocolVersion()), kServiceUserIDsName);
    put(headers, "x-id-sub-service", m_subService, kServiceUserIDsName);
    return headers;
}

Value::Dict SVXTamselCloudRelayServiceUserIDsMessage::messageBody() const {
    Value::Dict body;
    put(body, "user-id", m_userID, kServiceUserIDsName);
    return body;
}

void SVXTamselCloudRelayServiceUserIDsMessage::handleResponseDictionary(const Value::Dict& response) {
    VroSVXMessage::handleResponseDictionary(response);
    const std::string* serviceUserID = stringFor(response, "service-user-id");
    if (!serviceUserID)
        return;
    Value::Dict entry{{"service-user-id", Value(*serviceUserID)}};
    if (const Value* expiry = numberFor(response, "expiry"))
        entry["expiry"] = *expiry;
    m_responseServiceUserIDs = Value::Array{Value(std::move(entry))};
}

std::shared_ptr<platform::VroSVXMessage> SVXTamselCloudRelayServiceUserIDsMessage::copy() const {
    return std::make_shared<SVXTamselCloudRelayServiceUserIDsMessage>(*this);
}

std::string SVXTamselCloudRelayServiceUserIDsMessage::description() const {
    return platform::format("%@ subService: %@ userID: %@ responseServiceUserIDs: %@>",
                            baseDescription(kServiceUserIDsName), text(m_subService), text(m_userID),
                            count(m_responseServiceUserIDs));
}

// ----- admin access token -----------------------------------------------------------------------

Value::Dict SVXTamselCloudRelayAdminAccessTokenMessage::additionalMessageHeaders() const {
    return serviceUserHeaders(VroSVXMessage::additionalMessageHeaders(), m_subService, m_serviceUserID,
                              kAdminAccessTokenName);
}

Value::Dict SVXTamselCloudRelayAdminAccessTokenMessage::messageBody() const {
    Value::Dict body;
    put(body, "accessory-id", m_accessoryID, kAdminAccessTokenName);
    put(body, "pairing-token", m_pairingToken, kAdminAccessTokenName);
    return body;
}

void SVXTamselCloudRelayAdminAccessTokenMessage::handleResponseDictionary(const Value::Dict& response) {
    if (const std::string* accessoryID = stringFor(response, "accessory-id"))
        m_responseAccessoryID = *accessoryID;
    if (auto it = response.find("access-token"); it != response.end())
        if (const Value::Data* token = it->second.asData())
            m_responseAdminAcccessToken = *token;
    if (const Value* expiry = numberFor(response, "expiry"))
        m_responseExpiry = *expiry;
}

std::shared_ptr<platform::VroSVXMessage> SVXTamselCloudRelayAdminAccessTokenMessage::copy() const {
    return std::make_shared<SVXTamselCloudRelayAdminAccessTokenMessage>(*this);
}

std::string SVXTamselCloudRelayAdminAccessTokenMessage::description() const {
    return platform::format(
        "%@ subService: %@ serviceUserID: %@ accessoryID: %@ pairingToken: %@ responseAccessoryID: %@ "
        "responseAdminAccessToken: %@ responseExpiry: %@>",
        baseDescription(kAdminAccessTokenName), text(m_subService), text(m_serviceUserID),
        text(m_accessoryID), platform::redactedDataDescription(m_pairingToken), text(m_responseAccessoryID),
        platform::redactedDataDescription(m_responseAdminAcccessToken),
        m_responseExpiry ? m_responseExpiry->description() : std::string("(null)"));
}

// ----- consent tokens ---------------------------------------------------------------------------

Value::Dict SVXTamselCloudRelayConsentTokensMessage::additionalMessageHeaders() const {
    return serviceUserHeaders(VroSVXMessage::additionalMessageHeaders(), m_subService, m_serviceUserID,
                              kConsentTokensName);
}

Value::Dict SVXTamselCloudRelayConsentTokensMessage::messageBody() const {
    Value::Dict body;
    put(body, "accessory-ids", m_accessoryIDs, kConsentTokensName);
    put(body, "admin-id", m_adminID, kConsentTokensName);
    put(body, "expiry", m_expiry);
    return body;
}

void SVXTamselCloudRelayConsentTokensMessage::handleResponseDictionary(const Value::Dict& response) {
    if (const Value::Array* tokens = arrayFor(response, "consent-tokens"))
        m_responseConsentTokens = *tokens;
}

std::shared_ptr<platform::VroSVXMessage> SVXTamselCloudRelayConsentTokensMessage::copy() const {
    return std::make_shared<SVXTamselCloudRelayConsentTokensMessage>(*this);
}

std::string SVXTamselCloudRelayConsentTokensMessage::description() const {
    return platform::format(
        "%@ subService: %@ serviceUserID: %@ accessoryIDs: %@ adminID: %@ expiry: %@ "
        "responseConsentTokens: %@>",
        baseDescription(kConsentTokensName), text(m_subService), text(m_serviceUserID),
        m_accessoryIDs ? Value(*m_accessoryIDs).description() : std::string("(null)"), text(m_adminID),
        text(m_expiry), count(m_responseConsentTokens));
}

// ----- user access tokens -----------------------------------------------------------------------

Value::Dict SVXTamselCloudRelayUserAccessTokensMessage::additionalMessageHeaders() const {
    return serviceUserHeaders(VroSVXMessage::additionalMessageHeaders(), m_subService, m_serviceUserID,
                              kUserAccessTokensName);
}

Value::Dict SVXTamselCloudRelayUserAccessTokensMessage::messageBody() const {
    Value::Dict body;
    put(body, "user-id", m_userID, kUserAccessTokensName);
    put(body, "user-handle", m_userHandle, kUserAccessTokensName);
    put(body, "tokens", m_accessoryRequests);
    return body;
}

void SVXTamselCloudRelayUserAccessTokensMessage::handleResponseDictionary(const Value::Dict& response) {
    if (const Value::Array* tokens = arrayFor(response, "access-tokens"))
        m_responseAccessTokens = *tokens;
}

std::shared_ptr<platform::VroSVXMessage> SVXTamselCloudRelayUserAccessTokensMessage::copy() const {
    return std::make_shared<SVXTamselCloudRelayUserAccessTokensMessage>(*this);
}

std::string SVXTamselCloudRelayUserAccessTokensMessage::description() const {
    return platform::format(
        "%@ subService: %@ serviceUserID: %@ userID: %@ userHandle: %@ accessoryRequests: %@ "
        "responseAccessTokens: %@>",
        baseDescription(kUserAccessTokensName), text(m_subService), text(m_serviceUserID), text(m_userID),
        text(m_userHandle), count(m_accessoryRequests), count(m_responseAccessTokens));
}

}  // namespace svx
