#include "daemon/registration/server/validate_credentials_message.h"

#include "daemon/registration/server/request_class_table.h"
#include "platform/format.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"

namespace svx {

using platform::Value;

namespace {

std::string numberText(const std::optional<Value>& number) {
    return number ? number->description() : std::string("(null)");
}

}  // namespace

SVXValidateCredentialsMessage::SVXValidateCredentialsMessage()
    : VroSVXMessage(&SVXRequestClassRow("SVXValidateCredentialsMessage")) {}

std::shared_ptr<platform::SVXBaseMessage> SVXValidateCredentialsMessage::copy() const {
    return copyAs<SVXValidateCredentialsMessage>();
}

std::optional<Value::Dict> SVXValidateCredentialsMessage::messageBody() const {
    Value::Dict proof;
    putValue(proof, "user-id", authenticationDataUserID(), Missing::Warn);
    putValue(proof, "sig", authenticationDataSig(), Missing::Silent);
    putValue(proof, "auth-token", authenticationDataAuthToken(), Missing::Silent);
    return Value::Dict{{"authentication-data", Value(std::move(proof))}};
}

std::optional<Value::Dict> SVXValidateCredentialsMessage::additionalMessageHeaders() const {
    Value::Dict headers = extending(VroSVXMessage::additionalMessageHeaders());
    putValue(headers, "x-protocol-version",
             std::optional(std::to_string(platform::SVXIDProtocolVersionNumber)), Missing::Warn);
    const std::optional<Value::Data> certificate = pushCertificate();
    putValue(headers, "x-push-cert",
             certificate ? std::optional(platform::VroStringFromBaseData(*certificate)) : std::nullopt,
             Missing::Warn);
    return headers;
}

// No log line: the reply answers for a user's credentials.
void SVXValidateCredentialsMessage::handleResponseDictionary(const Value::Dict& response) {
    m_responseMessage.set(platform::VroStringForKey(response, "message"));
    m_responseUserID.set(platform::VroStringForKey(response, "user-id"));
    m_responseStatus.set(platform::VroNumberForKey(response, "status"));
    m_responseOrigin.set(platform::VroNumberForKey(response, "origin"));
}

std::string SVXValidateCredentialsMessage::description() const {
    return baseDescription() +
           platform::format(
               " authenticationDataUserID: %@ authenticationDataSig: %s authenticationDataAuthToken: %s "
               "responseMessage: %@ responseUserID: %@ responseStatus: %@ responseOrigin: %@>",
               authenticationDataUserID(), presence(authenticationDataSig()),
               presence(authenticationDataAuthToken()), responseMessage(), responseUserID(),
               numberText(responseStatus()), numberText(responseOrigin()));
}

}  // namespace svx
