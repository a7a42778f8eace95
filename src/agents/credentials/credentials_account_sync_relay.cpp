#include "agents/credentials/credentials_account_sync_relay.h"

#include <utility>

#include "platform/log.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "AccountSync";

const Value* lookup(const Value::Dict& dict, std::string_view key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

}  // namespace

SVXCredentialsAccountSyncRelay::SVXCredentialsAccountSyncRelay(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {}

void SVXCredentialsAccountSyncRelay::sendAccountSyncMessage(const Value::Dict& syncMessage,
                                                            const std::string& uniqueID,
                                                            Completion completion) {
    SVX_LOG_DEFAULT(kLogCategory, "Sending account sync message to paired device");
    const Value::Dict message{
        {SVXRemoteCredentialKeyCommand, Value(SVXRemoteCredentialCommandAccountSyncMessage)},
        {SVXRemoteCredentialKeyUniqueID, Value(uniqueID)},
        {SVXRemoteCredentialKeySyncPayload, Value(syncMessage)},
    };
    // A second request under the same ID would leave the first without an answer.
    if (uniqueID.empty() || m_pending.contains(uniqueID) || !m_collaborators.sendToPairedDevice) {
        SVX_LOG_ERROR(kLogCategory, "Could not send account sync message %@", uniqueID);
        if (completion)
            completion(false);
        return;
    }
    m_pending.emplace(uniqueID, std::move(completion));
    if (!m_collaborators.sendToPairedDevice(message)) {
        SVX_LOG_ERROR(kLogCategory, "Could not send account sync message %@", uniqueID);
        auto it = m_pending.find(uniqueID);
        if (it != m_pending.end()) {
            Completion failed = std::move(it->second);
            m_pending.erase(it);
            if (failed)
                failed(false);
        }
    }
}

void SVXCredentialsAccountSyncRelay::incomingMessage(const Value::Dict& message) {
    const Value* command = lookup(message, SVXRemoteCredentialKeyCommand);
    const Value* uniqueIDValue = lookup(message, SVXRemoteCredentialKeyUniqueID);
    const std::string* uniqueID = uniqueIDValue ? uniqueIDValue->asString() : nullptr;
    if (command == nullptr || !command->asUInt()) {
        SVX_LOG_ERROR(kLogCategory, "Incoming SVX message has no command, ignoring...");
        return;
    }
    switch (*command->asUInt()) {
        case SVXRemoteCredentialCommandAccountSyncMessage:
            handleIncomingAccountSyncMessage(message, uniqueID);
            return;
        case SVXRemoteCredentialCommandAccountSyncMessageResponse:
            handleIncomingAccountSyncMessageResponse(message, uniqueID);
            return;
        default:
            SVX_LOG_DEFAULT(kLogCategory, "Unknown incoming SVX message with command %llu, ignoring...",
                            static_cast<unsigned long long>(*command->asUInt()));
            return;
    }
}

void SVXCredentialsAccountSyncRelay::handleIncomingAccountSyncMessage(const Value::Dict& message,
                                                                      const std::string* uniqueID) {
    SVX_LOG_DEFAULT(kLogCategory, "Received incoming account sync message %@",
                    uniqueID ? *uniqueID : std::string());
    const Value* payload = lookup(message, SVXRemoteCredentialKeySyncPayload);
    if (payload == nullptr || payload->asDict() == nullptr) {
        SVX_LOG_ERROR(kLogCategory, "Account sync message %@ has no payload, ignoring...",
                      uniqueID ? *uniqueID : std::string());
        return;
    }
    if (m_collaborators.incomingAccountSyncMessage)
        m_collaborators.incomingAccountSyncMessage(*payload->asDict());
    Value::Dict response{
        {SVXRemoteCredentialKeyCommand, Value(SVXRemoteCredentialCommandAccountSyncMessageResponse)},
        {SVXRemoteCredentialKeySuccess, Value(true)},
    };
    if (uniqueID)
        response[SVXRemoteCredentialKeyUniqueID] = Value(*uniqueID);
    if (!m_collaborators.sendToPairedDevice || !m_collaborators.sendToPairedDevice(response))
        SVX_LOG_ERROR(kLogCategory, "Could not acknowledge account sync message %@",
                      uniqueID ? *uniqueID : std::string());
}

void SVXCredentialsAccountSyncRelay::handleIncomingAccountSyncMessageResponse(const Value::Dict& message,
                                                                              const std::string* uniqueID) {
    SVX_LOG_DEFAULT(kLogCategory, "Received incoming account sync message response %@",
                    uniqueID ? *uniqueID : std::string());
    auto it = uniqueID ? m_pending.find(*uniqueID) : m_pending.end();
    if (it == m_pending.end()) {
        SVX_LOG_DEFAULT(kLogCategory, "No request waits for account sync response %@, ignoring...",
                        uniqueID ? *uniqueID : std::string());
        return;
    }
    const Value* success = lookup(message, SVXRemoteCredentialKeySuccess);
    Completion completion = std::move(it->second);
    m_pending.erase(it);
    if (completion)
        completion(success != nullptr && success->asBool() == true);
}

}  // namespace svx
