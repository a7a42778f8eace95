#include "daemon/registration/server/get_dependent_registration_message.h"

#include "daemon/registration/server/reply_for_log.h"
#include "daemon/registration/server/request_class_table.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"

namespace svx {

using platform::Value;

SVXGetDependentRegistrationMessage::SVXGetDependentRegistrationMessage()
    : VroSVXMessage(&SVXRequestClassRow("SVXGetDependentRegistrationMessage")) {}

std::shared_ptr<platform::SVXBaseMessage> SVXGetDependentRegistrationMessage::copy() const {
    return copyAs<SVXGetDependentRegistrationMessage>();
}

std::optional<Value::Dict> SVXGetDependentRegistrationMessage::messageBody() const {
    Value::Dict body = extending(VroSVXMessage::messageBody());
    putValue(body, "service", service(), Missing::Silent);
    return body;
}

std::optional<Value::Dict> SVXGetDependentRegistrationMessage::additionalMessageHeaders() const {
    Value::Dict headers = extending(VroSVXMessage::additionalMessageHeaders());
    putValue(headers, "x-protocol-version",
             std::optional(std::to_string(platform::SVXIDProtocolVersionNumber)), Missing::Silent);
    return headers;
}

void SVXGetDependentRegistrationMessage::handleResponseDictionary(const Value::Dict& response) {
    SVX_LOG_DEFAULT(logCategory(), "Get Dependent Registrations response: %@", SVXReplyForLog(response));
    m_responseRegistrations.set(platform::VroArrayForKey(response, "registrations"));
    setResponseAlertInfo(platform::VroDictionaryForKey(response, "alert"));
}

std::string SVXGetDependentRegistrationMessage::description() const {
    const std::optional<Value::Array> registrations = responseRegistrations();
    return baseDescription() + platform::format(" service: %@ responseRegistrations: %@>", service(),
                                                registrations
                                                    ? platform::format("<%zu entries>", registrations->size())
                                                    : std::string("(null)"));
}

}  // namespace svx
