#include "daemon/registration/server/report_spam_message.h"

#include "daemon/registration/server/reply_for_log.h"
#include "daemon/registration/server/request_class_table.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_conversions.h"

namespace svx {

using platform::Value;

namespace {

std::string entries(const std::optional<Value::Array>& list) {
    return list ? platform::format("<%zu entries>", list->size()) : std::string("(null)");
}

}  // namespace

SVXReportSpamMessage::SVXReportSpamMessage() : VroSVXMessage(&SVXRequestClassRow("SVXReportSpamMessage")) {}

std::shared_ptr<platform::SVXBaseMessage> SVXReportSpamMessage::copy() const {
    return copyAs<SVXReportSpamMessage>();
}

std::vector<std::string> SVXReportSpamMessage::requiredKeys() const {
    return {"spam-messages"};
}

std::optional<Value::Dict> SVXReportSpamMessage::messageBody() const {
    Value::Dict body;
    putValue(body, "spam-messages", spamMessages(), Missing::Warn);
    return body;
}

void SVXReportSpamMessage::handleResponseDictionary(const Value::Dict& response) {
    SVX_LOG_DEFAULT(logCategory(), "Report spam response: %@", SVXReplyForLog(response));
    VroSVXMessage::handleResponseDictionary(response);
    m_responseMessage.set(platform::VroStringForKey(response, "message"));
    m_responseSpamMessages.set(platform::VroArrayForKey(response, "spam-messages"));
}

std::string SVXReportSpamMessage::description() const {
    return baseDescription() +
           platform::format(" spamMessages: %@ responseMessage: %@ responseSpamMessages: %@>",
                            entries(spamMessages()), responseMessage(), entries(responseSpamMessages()));
}

}  // namespace svx
