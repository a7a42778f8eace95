#include "daemon/registration/server/tamsel_cloud_relay_messages.h"

#include <string>
#include <utility>

#include "platform/format.h"
#include "platform/message_conversions.h"

namespace svx {

using platform::Value;

// ----- service user IDs -------------------------------------------------------------------------

std::optional<Value::Dict> SVXTamselCloudRelayServiceUserIDsMessage::messageBody() const {
    Value::Dict body;
    putValue(body, "user-id", userID(), Missing::Warn);
    return body;
}

void SVXTamselCloudRelayServiceUserIDsMessage::handleResponseDictionary(const Value::Dict& response) {
    VroSVXMessage::handleResponseDictionary(response);
    const std::optional<std::string> serviceUserID = platform::VroStringForKey(response, "service-user-id");
    if (!serviceUserID)
        return;
    Value::Dict entry{{"service-user-id", Value(*serviceUserID)}};
    if (const std::optional<Value> expiry = platform::VroNumberForKey(response, "expiry"))
        entry["expiry"] = *expiry;
    m_responseServiceUserIDs.set(Value::Array{Value(std::move(entry))});
}

std::shared_ptr<platform::SVXBaseMessage> SVXTamselCloudRelayServiceUserIDsMessage::copy() const {
    return copyAs<SVXTamselCloudRelayServiceUserIDsMessage>();
}

std::string SVXTamselCloudRelayServiceUserIDsMessage::description() const {
    return describe(platform::format("userID: %@ responseServiceUserIDs: %@", text(userID()),
                                     count(responseServiceUserIDs())));
}

// ----- admin access token -----------------------------------------------------------------------

std::optional<Value::Dict> SVXTamselCloudRelayAdminAccessTokenMessage::messageBody() const {
    Value::Dict body;
    putValue(body, "accessory-id", accessoryID(), Missing::Warn);
    putValue(body, "pairing-token", pairingToken(), Missing::Warn);
    return body;
}

void SVXTamselCloudRelayAdminAccessTokenMessage::handleResponseDictionary(const Value::Dict& response) {
    if (std::optional<std::string> accessoryID = platform::VroStringForKey(response, "accessory-id"))
        m_responseAccessoryID.set(std::move(accessoryID));
    if (std::optional<Value::Data> token = platform::VroDataForKey(response, "access-token"))
        m_responseAdminAcccessToken.set(std::move(token));
    if (std::optional<Value> expiry = platform::VroNumberForKey(response, "expiry"))
        m_responseExpiry.set(std::move(expiry));
}

std::shared_ptr<platform::SVXBaseMessage> SVXTamselCloudRelayAdminAccessTokenMessage::copy() const {
    return copyAs<SVXTamselCloudRelayAdminAccessTokenMessage>();
}

std::string SVXTamselCloudRelayAdminAccessTokenMessage::description() const {
    const std::optional<Value> expiry = responseExpiry();
    return describe(platform::format(
        "accessoryID: %@ pairingToken: %s responseAccessoryID: %@ responseAdminAccessToken: %s "
        "responseExpiry: %@",
        text(accessoryID()), presence(pairingToken()), text(responseAccessoryID()),
        presence(responseAdminAcccessToken()), expiry ? expiry->description() : std::string("(null)")));
}

// ----- consent tokens ---------------------------------------------------------------------------

std::optional<Value::Dict> SVXTamselCloudRelayConsentTokensMessage::messageBody() const {
    Value::Dict body;
    putValue(body, "accessory-ids", accessoryIDs(), Missing::Warn);
    putValue(body, "admin-id", adminID(), Missing::Warn);
    putValue(body, "expiry", expiry(), Missing::Silent);
    return body;
}

void SVXTamselCloudRelayConsentTokensMessage::handleResponseDictionary(const Value::Dict& response) {
    if (std::optional<Value::Array> tokens = platform::VroArrayForKey(response, "consent-tokens"))
        m_responseConsentTokens.set(std::move(tokens));
}

std::shared_ptr<platform::SVXBaseMessage> SVXTamselCloudRelayConsentTokensMessage::copy() const {
    return copyAs<SVXTamselCloudRelayConsentTokensMessage>();
}

std::string SVXTamselCloudRelayConsentTokensMessage::description() const {
    const std::optional<Value::Array> ids = accessoryIDs();
    return describe(platform::format("accessoryIDs: %@ adminID: %@ expiry: %@ responseConsentTokens: %@",
                                     ids ? Value(*ids).description() : std::string("(null)"), text(adminID()),
                                     text(expiry()), count(responseConsentTokens())));
}

// ----- user access tokens -----------------------------------------------------------------------

std::optional<Value::Dict> SVXTamselCloudRelayUserAccessTokensMessage::messageBody() const {
    Value::Dict body;
    putValue(body, "user-id", userID(), Missing::Warn);
    putValue(body, "user-handle", userHandle(), Missing::Warn);
    putValue(body, "tokens", accessoryRequests(), Missing::Silent);
    return body;
}

void SVXTamselCloudRelayUserAccessTokensMessage::handleResponseDictionary(const Value::Dict& response) {
    if (std::optional<Value::Array> tokens = platform::VroArrayForKey(response, "access-tokens"))
        m_responseAccessTokens.set(std::move(tokens));
}

std::shared_ptr<platform::SVXBaseMessage> SVXTamselCloudRelayUserAccessTokensMessage::copy() const {
    return copyAs<SVXTamselCloudRelayUserAccessTokensMessage>();
}

std::string SVXTamselCloudRelayUserAccessTokensMessage::description() const {
    return describe(platform::format(
        "userID: %@ userHandle: %@ accessoryRequests: %@ responseAccessTokens: %@", text(userID()),
        text(userHandle()), count(accessoryRequests()), count(responseAccessTokens())));
}

}  // namespace svx
