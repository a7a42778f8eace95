#include "daemon/registration/server/registration_message.h"

#include "daemon/registration/server/reply_for_log.h"
#include "daemon/registration/server/request_class_table.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/preferred_language.h"

namespace svx {

using platform::Value;

namespace {

bool absentOrEmpty(const std::optional<Value::Data>& data) {
    return !data || data->empty();
}

std::string entries(const std::optional<Value::Array>& list) {
    return list ? platform::format("<%zu entries>", list->size()) : std::string("(null)");
}

}  // namespace

SVXRegistrationMessage::SVXRegistrationMessage()
    : VroSVXMessage(&SVXRequestClassRow("SVXRegistrationMessage")) {}

std::shared_ptr<platform::SVXBaseMessage> SVXRegistrationMessage::copy() const {
    return copyAs<SVXRegistrationMessage>();
}

// The certificate is tested first: without it the server cannot tell which device asks.
bool SVXRegistrationMessage::hasRequiredKeys(std::vector<std::string>* missing) const {
    if (absentOrEmpty(pushCertificate()))
        return refuse(missing, "Missing push certificate", "push cert");
    if (absentOrEmpty(pushToken()))
        return refuse(missing, "Missing push token", "push token");
    return true;
}

std::vector<std::string> SVXRegistrationMessage::requiredKeys() const {
    return {"services", "hardware-version", "os-version", "software-version"};
}

std::optional<Value::Dict> SVXRegistrationMessage::messageBody() const {
    Value::Dict body = extending(VroSVXMessage::messageBody());
    putValue(body, "hardware-version", hardwareVersion(), Missing::Warn);
    putValue(body, "os-version", osVersion(), Missing::Warn);
    putValue(body, "private-device-data", privateDeviceData(), Missing::Silent);
    putValue(body, "software-version", softwareVersion(), Missing::Warn);
    // Read at each build: a registration sent after a language change carries the new one.
    putValue(body, "language", platform::YrxCurrentPreferredLanguage(), Missing::Warn);
    putValue(body, "services", services(), Missing::Warn);
    putValue(body, "device-name", deviceName(), Missing::Silent);
    return body;
}

std::optional<Value::Dict> SVXRegistrationMessage::nonStandardMessageHeadersForOutgoingPush() const {
    return std::nullopt;
}

std::optional<Value::Dict> SVXRegistrationMessage::additionalMessageHeaders() const {
    Value::Dict headers = extending(VroSVXMessage::additionalMessageHeaders());
    putValue(headers, "x-protocol-version", protocolVersion(), Missing::Warn);
    return headers;
}

void SVXRegistrationMessage::handleResponseDictionary(const Value::Dict& response) {
    SVX_LOG_DEFAULT(logCategory(), "Registration response: %@", SVXReplyForLog(response));
    m_responseServices.set(platform::VroArrayForKey(response, "services"));
    m_responseHBI.set(platform::VroNumberForKey(response, "next-hbi"));
    setResponseAlertInfo(platform::VroDictionaryForKey(response, "alert"));
}

std::string SVXRegistrationMessage::description() const {
    const std::optional<Value> hbi = responseHBI();
    return baseDescription() +
           platform::format(
               " deviceName: %@ protocolVersion: %@ services: %@ osVersion: %@ softwareVersion: %@ "
               "hardwareVersion: %@ privateDeviceData: %s responseServices: %@ responseHBI: %@>",
               deviceName(), protocolVersion(), entries(services()), osVersion(), softwareVersion(),
               hardwareVersion(), presence(privateDeviceData()), entries(responseServices()),
               hbi ? hbi->description() : std::string("(null)"));
}

}  // namespace svx
