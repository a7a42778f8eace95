#include "daemon/registration/server/profile_unlink_handle_message.h"

#include "platform/format.h"

namespace svx {

using platform::Value;

std::optional<Value::Dict> SVXProfileUnlinkHandleMessage::messageBody() const {
    Value::Dict body;
    putValue(body, "uri", URI(), Missing::Warn);
    return body;
}

std::optional<Value::Dict> SVXProfileUnlinkHandleMessage::additionalMessageHeaders() const {
    Value::Dict headers = extending(SVXProfileMessage::additionalMessageHeaders());
    putPushTokenText(headers);
    return headers;
}

std::string SVXProfileUnlinkHandleMessage::description() const {
    return describe(platform::format("URI: %@", text(URI())));
}

}  // namespace svx
