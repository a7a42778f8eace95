#include "daemon/registration/server/authenticate_message.h"

#include <string_view>

#include "daemon/registration/server/reply_for_log.h"
#include "daemon/registration/server/request_class_table.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_conversions.h"

namespace svx {

using platform::Value;

SVXAuthenticateMessage::SVXAuthenticateMessage()
    : SVXBaseMessage(&SVXRequestClassRow("SVXAuthenticateMessage")) {}

std::shared_ptr<platform::SVXBaseMessage> SVXAuthenticateMessage::copy() const {
    return copyAs<SVXAuthenticateMessage>();
}

std::optional<std::string> SVXAuthenticateMessage::bagKey() const {
    const platform::MessageClassTraits* row = classTraits();
    const std::optional<std::string> realm = this->realm();
    if (!row || !row->bagKey || !realm)
        return std::nullopt;
    std::string key = row->bagKey;
    const std::size_t placeholder = key.find("%@");
    if (placeholder == std::string::npos)
        return key;
    return key.replace(placeholder, 2, *realm);
}

std::vector<std::string> SVXAuthenticateMessage::requiredKeys() const {
    return {"csr", "realm-user-id", "authentication-data"};
}

std::optional<Value::Dict> SVXAuthenticateMessage::messageBody() const {
    Value::Dict body = extending(SVXBaseMessage::messageBody());
    putValue(body, "csr", csr(), Missing::Warn);
    putValue(body, "realm-user-id", userID(), Missing::Warn);
    putValue(body, "authentication-data", authenticationInfo(), Missing::Warn);
    return body;
}

std::optional<Value::Dict> SVXAuthenticateMessage::additionalMessageHeaders() const {
    Value::Dict headers = extending(SVXBaseMessage::additionalMessageHeaders());
    putValue(headers, "x-protocol-version", protocolVersion(), Missing::Warn);
    putValue(headers, "x-vqd-client-id", vqdAuthID(), Missing::Silent);
    return headers;
}

void SVXAuthenticateMessage::handleResponseDictionary(const Value::Dict& response) {
    SVX_LOG_DEFAULT(logCategory(), "SVX Authentication response: %@", SVXReplyForLog(response));
    m_responseCertificate.set(platform::VroDataForKey(response, "cert"));
    m_responseUserID.set(platform::VroStringForKey(response, "user-id"));
    setResponseAlertInfo(platform::VroDictionaryForKey(response, "alert"));
}

std::string SVXAuthenticateMessage::description() const {
    return baseDescription() + platform::format(
                                   " realm: %@ csr: %s protocolVersion: %@ userID: %@ authenticationInfo: %s "
                                   "responseCertificate: %s responseUserID: %@>",
                                   realm(), presence(csr()), protocolVersion(), userID(),
                                   presence(authenticationInfo()), presence(responseCertificate()),
                                   responseUserID());
}

}  // namespace svx
