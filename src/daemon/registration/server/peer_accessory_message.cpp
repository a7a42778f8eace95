#include "daemon/registration/server/peer_accessory_message.h"

#include "platform/format.h"

namespace svx {

using platform::Value;

std::optional<Value::Dict> SVXPeerAccessoryMessage::messageBody() const {
    Value::Dict body = extending(SVXPeerMessage::messageBody());
    putValue(body, "hT", accessToken(), Missing::Warn);
    return body;
}

std::string SVXPeerAccessoryMessage::description() const {
    return describe(platform::format("accessToken: %s", presence(accessToken())));
}

}  // namespace svx
