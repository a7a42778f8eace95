#include "daemon/registration/server/recover_signature_message.h"

#include "daemon/registration/server/reply_for_log.h"
#include "daemon/registration/server/request_class_table.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_conversions.h"

namespace svx {

using platform::Value;

SVXRecoverSignatureMessage::SVXRecoverSignatureMessage()
    : VroSVXMessage(&SVXRequestClassRow("SVXRecoverSignatureMessage")) {}

std::shared_ptr<platform::SVXBaseMessage> SVXRecoverSignatureMessage::copy() const {
    return copyAs<SVXRecoverSignatureMessage>();
}

bool SVXRecoverSignatureMessage::hasRequiredKeys(std::vector<std::string>* missing) const {
    const std::optional<Value::Data> token = pushToken();
    if (!token || token->empty())
        return refuse(missing, "Missing push token", "push token");
    return true;
}

std::vector<std::string> SVXRecoverSignatureMessage::requiredKeys() const {
    return {"x-push-cert", "x-pr-cert"};
}

std::optional<Value::Dict> SVXRecoverSignatureMessage::additionalMessageHeaders() const {
    Value::Dict headers = extending(VroSVXMessage::additionalMessageHeaders());
    putValue(headers, "x-protocol-version", protocolVersion(), Missing::Warn);
    return headers;
}

void SVXRecoverSignatureMessage::handleResponseDictionary(const Value::Dict& response) {
    // SVXReplyForLog withholds "sig" along with every other secret.
    SVX_LOG_DEFAULT(logCategory(), "Recover signature response: %@", SVXReplyForLog(response));
    m_responseSignature.set(platform::VroDataForKey(response, "sig"));
}

std::string SVXRecoverSignatureMessage::description() const {
    return baseDescription() + platform::format(" protocolVersion: %@ responseSignature: %s>",
                                                protocolVersion(), presence(responseSignature()));
}

}  // namespace svx
