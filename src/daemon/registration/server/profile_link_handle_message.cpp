#include "daemon/registration/server/profile_link_handle_message.h"

#include "daemon/registration/server/reply_for_log.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_conversions.h"

namespace svx {

using platform::Value;

std::optional<Value::Dict> SVXProfileLinkHandleMessage::messageBody() const {
    Value::Dict body;
    putValue(body, "uri", URI(), Missing::Warn);
    putValue(body, "authentication-data", authenticationData(), Missing::Warn);
    return body;
}

std::optional<Value::Dict> SVXProfileLinkHandleMessage::additionalMessageHeaders() const {
    Value::Dict headers = extending(SVXProfileMessage::additionalMessageHeaders());
    putPushTokenText(headers);
    return headers;
}

void SVXProfileLinkHandleMessage::handleResponseDictionary(const Value::Dict& response) {
    SVX_LOG_DEFAULT(logCategory(), "Link handles query response: %@", SVXReplyForLog(response));
    SVXProfileMessage::handleResponseDictionary(response);
    m_responseVettingStatus.set(platform::VroNumberForKey(response, "vetting-status"));
}

std::string SVXProfileLinkHandleMessage::description() const {
    const std::optional<Value> status = responseVettingStatus();
    return describe(platform::format("URI: %@ authenticationData: %s responseVettingStatus: %@", text(URI()),
                                     presence(authenticationData()),
                                     status ? status->description() : std::string("(null)")));
}

}  // namespace svx
