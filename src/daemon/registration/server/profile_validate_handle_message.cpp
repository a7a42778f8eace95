#include "daemon/registration/server/profile_validate_handle_message.h"

#include "daemon/registration/server/reply_for_log.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_conversions.h"

namespace svx {

using platform::Value;

std::optional<Value::Dict> SVXProfileValidateHandleMessage::messageBody() const {
    Value::Dict body;
    putValue(body, "uri", URI(), Missing::Warn);
    putValue(body, "push-token", pushToken(), Missing::Warn);
    putValue(body, "device-name", deviceName(), Missing::Warn);
    return body;
}

void SVXProfileValidateHandleMessage::handleResponseDictionary(const Value::Dict& response) {
    SVX_LOG_DEFAULT(logCategory(), "Validate handles query response: %@", SVXReplyForLog(response));
    SVXProfileMessage::handleResponseDictionary(response);
    m_responseVettingStatus.set(platform::VroNumberForKey(response, "vetting-status"));
}

std::string SVXProfileValidateHandleMessage::description() const {
    const std::optional<Value> status = responseVettingStatus();
    return describe(platform::format("URI: %@ deviceName: %@ responseVettingStatus: %@", text(URI()),
                                     text(deviceName()),
                                     status ? status->description() : std::string("(null)")));
}

}  // namespace svx
