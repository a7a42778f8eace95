#include "daemon/registration/server/tamsel_cloud_relay_messages.h"

#include <string>
#include <utility>

#include "platform/format.h"

namespace svx {

using platform::Value;

// ----- service user IDs -------------------------------------------------------------------------

Value::Dict SVXTamselCloudRelayServiceUserIDsMessage::messageBody() const {
    Value::Dict body;
    put(body, "user-id", m_userID);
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
    return describe(platform::format("userID: %@ responseServiceUserIDs: %@", text(m_userID),
                                     count(m_responseServiceUserIDs)));
}

// ----- admin access token -----------------------------------------------------------------------

Value::Dict SVXTamselCloudRelayAdminAccessTokenMessage::messageBody() const {
    Value::Dict body;
    put(body, "accessory-id", m_accessoryID);
    put(body, "pairing-token", m_pairingToken);
    return body;
}

void SVXTamselCloudRelayAdminAccessTokenMessage::handleResponseDictionary(const Value::Dict& response) {
    if (const std::string* accessoryID = stringFor(response, "accessory-id"))
        m_responseAccessoryID = *accessoryID;
    if (const Value::Data* token = dataFor(response, "access-token"))
        m_responseAdminAcccessToken = *token;
    if (const Value* expiry = numberFor(response, "expiry"))
        m_responseExpiry = *expiry;
}

std::shared_ptr<platform::VroSVXMessage> SVXTamselCloudRelayAdminAccessTokenMessage::copy() const {
    return std::make_shared<SVXTamselCloudRelayAdminAccessTokenMessage>(*this);
}

std::string SVXTamselCloudRelayAdminAccessTokenMessage::description() const {
    return describe(platform::format(
        "accessoryID: %@ pairingToken: %@ responseAccessoryID: %@ responseAdminAccessToken: %@ "
        "responseExpiry: %@",
        text(m_accessoryID), platform::redactedDataDescription(m_pairingToken), text(m_responseAccessoryID),
        platform::redactedDataDescription(m_responseAdminAcccessToken),
        m_responseExpiry ? m_responseExpiry->description() : std::string("(null)")));
}

// ----- consent tokens ---------------------------------------------------------------------------

Value::Dict SVXTamselCloudRelayConsentTokensMessage::messageBody() const {
    Value::Dict body;
    put(body, "accessory-ids", m_accessoryIDs);
    put(body, "admin-id", m_adminID);
    put(body, "expiry", m_expiry, /*expected=*/false);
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
    return describe(
        platform::format("accessoryIDs: %@ adminID: %@ expiry: %@ responseConsentTokens: %@",
                         m_accessoryIDs ? Value(*m_accessoryIDs).description() : std::string("(null)"),
                         text(m_adminID), text(m_expiry), count(m_responseConsentTokens)));
}

// ----- user access tokens -----------------------------------------------------------------------

Value::Dict SVXTamselCloudRelayUserAccessTokensMessage::messageBody() const {
    Value::Dict body;
    put(body, "user-id", m_userID);
    put(body, "user-handle", m_userHandle);
    put(body, "tokens", m_accessoryRequests, /*expected=*/false);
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
    return describe(platform::format(
        "userID: %@ userHandle: %@ accessoryRequests: %@ responseAccessTokens: %@", text(m_userID),
        text(m_userHandle), count(m_accessoryRequests), count(m_responseAccessTokens)));
}

}  // namespace svx
