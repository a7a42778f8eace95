#include "daemon/registration/server/profile_authentication_message.h"

#include <string>

#include "daemon/registration/server/reply_for_log.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"

namespace svx {

using platform::Value;

bool SVXProfileAuthenticationMessage::hasRequiredKeys(std::vector<std::string>* missing) const {
    const std::optional<std::string> user = username();
    if (!user || user->empty())
        return refuse(missing, "No username", "user-name");
    const std::optional<std::string> secret = password();
    if (!secret || secret->empty())
        return refuse(missing, "No password", "password");
    return true;
}

std::optional<Value::Dict> SVXProfileAuthenticationMessage::messageBody() const {
    Value::Dict body;
    putValue(body, "username", username(), Missing::Warn);
    putValue(body, "password", password(), Missing::Warn);
    return body;
}

std::optional<Value::Dict> SVXProfileAuthenticationMessage::additionalMessageHeaders() const {
    Value::Dict headers;
    putValue(headers, "x-vqd-client-id", vqdAuthID(), Missing::Warn);
    putValue(headers, "x-protocol-version", std::optional(std::to_string(platform::VroProfileVersionNumber)),
             Missing::Warn);
    return headers;
}

std::optional<Value::Dict> SVXProfileAuthenticationMessage::additionalMessageHeadersForOutgoingPush() const {
    Value::Dict headers;
    putValue(headers, "x-vqd-client-id", vqdAuthID(), Missing::Warn);
    putValue(headers, "xp", std::optional(platform::VroProfileVersionNumber), Missing::Warn);
    return headers;
}

void SVXProfileAuthenticationMessage::handleResponseDictionary(const Value::Dict& response) {
    SVX_LOG_DEFAULT(logCategory(), "Authentication response: %@", SVXReplyForLog(response));
    m_responseProfileID.set(platform::VroStringForKey(response, "profile-id"));
    m_responseAuthorizationToken.set(platform::VroStringForKey(response, "auth-token"));
    setResponseAlertInfo(platform::VroDictionaryForKey(response, "alert"));
    std::optional<std::string> selfHandle;
    if (const std::optional<Value::Dict> handle = platform::VroDictionaryForKey(response, "self-handle"))
        selfHandle = platform::VroStringForKey(*handle, "uri");
    m_responseSelfHandle.set(std::move(selfHandle));
}

std::string SVXProfileAuthenticationMessage::description() const {
    return describe(
        platform::format("username: %@ password: %s responseProfileID: %@ responseAuthorizationToken: %s "
                         "responseSelfHandle: %@",
                         text(username()), presence(password()), text(responseProfileID()),
                         presence(responseAuthorizationToken()), text(responseSelfHandle())));
}

}  // namespace svx
