#include "daemon/registration/server/profile_message.h"

#include <string>
#include <string_view>

#include "daemon/registration/server/reply_for_log.h"
#include "daemon/registration/server/request_class_table.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"

namespace svx {

using platform::Value;

SVXProfileMessage::SVXProfileMessage(const char* className)
    : SVXBaseMessage(&SVXRequestClassRow(className)) {}

void SVXProfileMessage::setPushPrivateKey(std::optional<Value::Data> key) {
    if (key == pushPrivateKey())
        return;
    SVXBaseMessage::setPushPrivateKey(std::move(key));
}

bool SVXProfileMessage::hasRequiredKeys(std::vector<std::string>* missing) const {
    if (!m_authToken || m_authToken->empty())
        return refuse(missing, "No auth token", "auth token");
    if (!m_profileID || m_profileID->empty())
        return refuse(missing, "No profile ID", "profile-id");
    return SVXBaseMessage::hasRequiredKeys(missing);
}

Value::Dict SVXProfileMessage::profileHeaders(Value::Dict headers) const {
    putValue(headers, "x-vc-profile-id", m_profileID, Missing::Warn);
    putValue(headers, "x-vc-auth-token", m_authToken, Missing::Warn);
    putValue(headers, "x-vqd-client-id", vqdAuthID(), Missing::Warn);
    putValue(headers, "x-protocol-version", std::optional(std::to_string(platform::VroProfileVersionNumber)),
             Missing::Warn);
    return headers;
}

std::optional<Value::Dict> SVXProfileMessage::additionalMessageHeaders() const {
    return profileHeaders(extending(SVXBaseMessage::additionalMessageHeaders()));
}

std::optional<Value::Dict> SVXProfileMessage::additionalMessageHeadersForOutgoingPush() const {
    // The push form starts from the base's HTTP headers, not from this class's.
    Value::Dict headers = extending(SVXBaseMessage::additionalMessageHeaders());
    putValue(headers, "vp", m_profileID, Missing::Warn);
    // A token that is not hexadecimal text has no bytes to send: it is left out like a missing one.
    std::optional<Value::Data> tokenBytes;
    if (m_authToken)
        tokenBytes = platform::VroDataFromHexString(*m_authToken);
    putValue(headers, "va", tokenBytes, Missing::Warn);
    putValue(headers, "x-vqd-client-id", vqdAuthID(), Missing::Warn);
    putValue(headers, "xp", std::optional(platform::VroProfileVersionNumber), Missing::Warn);
    return headers;
}

void SVXProfileMessage::handleResponseDictionary(const Value::Dict& response) {
    SVX_LOG_DEFAULT(logCategory(), "Profile response: %@", SVXReplyForLog(response));
    setResponseAlertInfo(platform::VroDictionaryForKey(response, "alert"));
}

void SVXProfileMessage::putPushTokenText(Value::Dict& headers) const {
    if (const std::optional<Value::Data> token = pushToken())
        headers["x-push-token"] = Value(platform::VroStringFromBaseData(*token));
}

std::string SVXProfileMessage::text(const std::optional<std::string>& value) {
    return value ? *value : std::string("(null)");
}

std::string SVXProfileMessage::describe(const std::string& ownFields) const {
    std::string description = platform::format("%@ profileID: %@ authToken: %s", baseDescription(),
                                               text(m_profileID), presence(m_authToken));
    if (!ownFields.empty())
        description += " " + ownFields;
    return description + ">";
}

std::string SVXProfileMessage::description() const {
    return describe("");
}

}  // namespace svx
