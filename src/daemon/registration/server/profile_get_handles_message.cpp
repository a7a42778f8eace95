#include "daemon/registration/server/profile_get_handles_message.h"

#include "daemon/registration/server/reply_for_log.h"
#include "daemon/registration/server/request_class_table.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"

namespace svx {

using platform::Value;

SVXProfileGetHandlesMessage::SVXProfileGetHandlesMessage()
    : VroSVXMessage(&SVXRequestClassRow("SVXProfileGetHandlesMessage")) {}

std::shared_ptr<platform::SVXBaseMessage> SVXProfileGetHandlesMessage::copy() const {
    return copyAs<SVXProfileGetHandlesMessage>();
}

std::optional<Value::Dict> SVXProfileGetHandlesMessage::messageBody() const {
    return Value::Dict{};
}

std::optional<Value::Dict> SVXProfileGetHandlesMessage::additionalMessageHeaders() const {
    Value::Dict headers = extending(VroSVXMessage::additionalMessageHeaders());
    putValue(headers, "x-vqd-client-id", vqdAuthID(), Missing::Warn);
    putValue(headers, "x-protocol-version",
             std::optional(std::to_string(platform::SVXIDProtocolVersionNumber)), Missing::Silent);
    return headers;
}

void SVXProfileGetHandlesMessage::handleResponseDictionary(const Value::Dict& response) {
    SVX_LOG_DEFAULT(logCategory(), "Handle query response: %@", SVXReplyForLog(response));
    VroSVXMessage::handleResponseDictionary(response);
    m_responseHandles.set(platform::VroArrayForKey(response, "handles"));
    m_selfHandle.set(platform::VroDictionaryForKey(response, "self-handle"));
}

std::string SVXProfileGetHandlesMessage::description() const {
    const std::optional<Value::Array> handles = responseHandles();
    return baseDescription() + platform::format(" responseHandles: %@ selfHandle: %s>",
                                                handles ? platform::format("<%zu entries>", handles->size())
                                                        : std::string("(null)"),
                                                presence(selfHandle()));
}

}  // namespace svx
