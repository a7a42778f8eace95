#include "platform/svx_base_message.h"

#include <string_view>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/svx_message.h"
#include "platform/vro_svx_message.h"

namespace svx::platform {

const char* messageBaseKindName(MessageBaseKind kind) {
    switch (kind) {
        case MessageBaseKind::VroSVXMessage:
            return "VroSVXMessage";
        case MessageBaseKind::SVXBaseMessage:
            return "SVXBaseMessage";
        case MessageBaseKind::SVXMessage:
            return "SVXMessage";
    }
    return "SVXBaseMessage";
}

SVXBaseMessage::SVXBaseMessage(const MessageClassTraits* traits) : m_traits(traits) {
    if (!m_traits)
        return;
    if (m_traits->timeout)
        m_timeout.set(*m_traits->timeout);
    if (m_traits->commandNumbered)
        m_topic.set(YrxConferenceTopic());
    if (m_traits->commandNumbered || m_traits->wantsResponse)
        m_wantsResponse.set(true);
}

std::string SVXBaseMessage::className() const {
    return m_traits && m_traits->className ? m_traits->className : "SVXBaseMessage";
}

std::string VroSVXMessage::className() const {
    const MessageClassTraits* traits = classTraits();
    return traits && traits->className ? traits->className : "VroSVXMessage";
}

std::string SVXMessage::className() const {
    const MessageClassTraits* traits = classTraits();
    return traits && traits->className ? traits->className : "SVXMessage";
}

bool SVXBaseMessage::wantsBagKey() const {
    return m_traits && m_traits->commandNumbered;
}

bool SVXBaseMessage::wantsHTTPHeaders() const {
    return m_traits && m_traits->commandNumbered;
}

bool SVXBaseMessage::wantsCompressedBody() const {
    return m_traits && m_traits->commandNumbered;
}

bool SVXBaseMessage::wantsBinaryPush() const {
    return m_traits && m_traits->commandNumbered;
}

std::optional<std::int64_t> SVXBaseMessage::command() const {
    return m_traits ? m_traits->command : std::nullopt;
}

std::optional<std::int64_t> SVXBaseMessage::responseCommand() const {
    return m_traits ? m_traits->responseCommand : std::nullopt;
}

bool SVXBaseMessage::wantsExtraTimeoutRetry() const {
    return m_traits && m_traits->wantsExtraTimeoutRetry;
}

int SVXBaseMessage::maxTimeoutRetries() const {
    return m_traits ? m_traits->maxTimeoutRetries : 0;
}

bool SVXBaseMessage::wantsSignature() const {
    return m_traits && m_traits->wantsSignature;
}

bool SVXBaseMessage::wantsBodySignature() const {
    return m_traits && m_traits->wantsBodySignature;
}

bool SVXBaseMessage::wantsManagedRetries() const {
    return !m_traits || m_traits->wantsManagedRetries;
}

bool SVXBaseMessage::wantsHTTPGet() const {
    return m_traits && m_traits->wantsHTTPGet;
}

double SVXBaseMessage::kolvaneHeadersTimeout() const {
    return m_traits && m_traits->kolvaneHeadersTimeout ? *m_traits->kolvaneHeadersTimeout
                                                       : kVroDefaultKolvaneHeadersTimeout;
}

std::optional<std::string> SVXBaseMessage::bagKey() const {
    if (!m_traits || !m_traits->bagKey)
        return std::nullopt;
    const std::string_view key = m_traits->bagKey;
    // A key with a placeholder is the class's to complete.
    if (key.find("%@") != std::string_view::npos)
        return std::nullopt;
    return std::string(key);
}

bool SVXBaseMessage::hasRequiredKeys(std::vector<std::string>*) const {
    return true;
}

std::optional<Value::Dict> SVXBaseMessage::nonStandardMessageHeadersForOutgoingPush() const {
    return wantsHTTPHeaders() ? additionalMessageHeaders() : std::nullopt;
}

void SVXBaseMessage::handleResponseHeaders(const Value::Dict& headers) {
    m_responseHeaders.set(headers);
}

void SVXBaseMessage::handleResponseDictionary(const Value::Dict&) {}

bool SVXBaseMessage::payloadCanBeLogged() const {
    return !m_traits || m_traits->payloadCanBeLogged;
}

std::optional<std::string> SVXBaseMessage::dataUsageBundleIdentifier() const {
    if (!m_traits || !m_traits->dataUsageBundleIdentifier)
        return std::nullopt;
    return std::string(m_traits->dataUsageBundleIdentifier);
}

void SVXBaseMessage::addAuthUserID(std::string userID, Value::Data certificate, Value::Data privateKey,
                                   Value::Data publicKey) {
    std::vector<AuthUser> users = m_authUsers.get();
    users.push_back({std::move(userID), std::move(certificate), std::move(privateKey), std::move(publicKey)});
    m_authUsers.set(std::move(users));
}

void SVXBaseMessage::warnMissing(std::string_view key) const {
    SVX_LOG_ERROR(logCategory(), "Warning, missing %@ in %@", key, className());
}

bool SVXBaseMessage::refuse(std::vector<std::string>* missing, const char* warning, const char* item) const {
    SVX_LOG_ERROR(logCategory(), "%s", warning);
    if (missing)
        *missing = {item};
    return false;
}

std::string SVXBaseMessage::baseDescription() const {
    const std::optional<std::string> key = bagKey();
    const std::optional<std::int64_t> commandNumber = command();
    return format(
        "<%@ bagKey: %@ command: %@ topic: %@ timeout: %.1f pushCertificate: %s pushPrivateKey: %s "
        "pushToken: "
        "%s IDCertificate: %s identityPrivateKey: %s vqdAuthID: %s selfURI: %s authUsers: %zu",
        className(), key, commandNumber, topic(), timeout(), presence(pushCertificate()),
        presence(pushPrivateKey()), presence(pushToken()), presence(IDCertificate()),
        presence(identityPrivateKey()), presence(vqdAuthID()), presence(selfURI()), authUsers().size());
}

std::string SVXBaseMessage::description() const {
    return baseDescription() + ">";
}

}  // namespace svx::platform
