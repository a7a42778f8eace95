#include "daemon/identity/encryption_controller.h"

#include <cstdint>
#include <string>
#include <utility>

#include "daemon/core/priority_queue_controller.h"
#include "daemon/identity/encryption_helpers.h"
#include "daemon/identity/encryption_warning.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/identity/public_key_storage.h"
#include "platform/client_data_keys.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/redaction.h"

namespace svx {

namespace {

// The value every marker holds.
void* const kMarkerValue = reinterpret_cast<void*>(std::uintptr_t{1});

std::shared_ptr<platform::Queue> makeQueue(const char* name, platform::QoS qos, const char* key) {
    auto queue = platform::Queue::createSerial(name, qos);
    if (queue) {
        queue->setSpecific(key, kMarkerValue);
    }
    return queue;
}

void warnMissingQueue() {
    SVXEncryptionWarn("Missing queue for encryption priority, not running");
}

constexpr const char* kCategory = "Encryption";
using Data = platform::Value::Data;

// Peer tokens are secrets of their devices: lines show their size only.
std::string tokenText(const std::optional<Data>& token) {
    return platform::redactedTokenForLog(token);
}

bool present(const std::optional<Data>& token) {
    return token && !token->empty();
}

std::size_t sizeOf(const std::optional<Data>& data) {
    return data ? data->size() : 0;
}

std::string typeText(std::int64_t type) {
    return SVXEncryptionTypeStringFromEncryptionType(static_cast<std::int32_t>(type));
}

}  // namespace

struct SVXEncryptionController::EncryptRequest {
    std::optional<Data> data;
    std::string myURI;
    std::optional<Data> myIdentity;
    std::string toURI;
    std::optional<Data> toToken;
    std::string service;
    std::int64_t priority = 0;
    SVXEncryptionCompletion completion;
};

struct SVXEncryptionController::DecryptRequest {
    std::optional<Data> data;
    std::string myURI;
    std::optional<Data> myIdentity;
    std::string fromURI;
    std::optional<Data> token;
    std::string service;
    std::int64_t type = 0;
    std::int64_t priority = 0;
    SVXEncryptionCompletion completion;
};

SVXEncryptionController::SVXEncryptionController()
    : m_syncQueue(makeQueue(kSVXEncryptionQueueSyncName, platform::QoS::Utility, kSyncContextKey)),
      m_defaultQueue(makeQueue(kSVXEncryptionQueueDefaultName, platform::QoS::Default, kDefaultContextKey)),
      m_urgentQueue(
          makeQueue(kSVXEncryptionQueueUrgentName, platform::QoS::UserInitiated, kUrgentContextKey)) {}

SVXEncryptionController::SVXEncryptionController(Collaborators collaborators) : SVXEncryptionController() {
    m_collaborators = std::move(collaborators);
    SVXPeerIDManager& peers = m_collaborators->peerIDManager();
    peers.addClientDataUpdateBlock(
        [this](const std::string& service, const Data& pushToken, const std::string& uri,
               const std::string& fromURI, const platform::Value::Dict& clientData) {
            clientDataUpdated(service, pushToken, uri, fromURI, clientData);
        },
        kSVXEncryptionControllerToken);
    peers.addPurgeClientDataBlock(
        [this](const std::string& service, const Data& pushToken, const std::string& uri,
               const std::string& fromURI) { clientDataPurged(service, pushToken, uri, fromURI); },
        kSVXEncryptionControllerToken);
}

SVXEncryptionController::~SVXEncryptionController() {
    if (!m_collaborators)
        return;
    SVXPeerIDManager& peers = m_collaborators->peerIDManager();
    peers.removeClientDataUpdateBlockForToken(kSVXEncryptionControllerToken);
    peers.removePurgeClientDataBlockForToken(kSVXEncryptionControllerToken);
}

SVXEncryptionController::Collaborators SVXEncryptionController::sharedCollaborators() {
    return {
        .peerIDManager = []() -> SVXPeerIDManager& { return SVXPeerIDManager::sharedInstance(); },
        .publicKeyStorage = []() -> SVXPublicKeyStorage& { return SVXPublicKeyStorage::sharedInstance(); },
        .encryptionHelpers = []() -> SVXEncryptionHelpers& { return SVXEncryptionHelpers::sharedInstance(); },
        .performOnMain = [](std::function<void()> work) { platform::Queue::main().async(std::move(work)); },
        .identityClientInfoName = [] { return std::string(platform::SVXIdentityClientInfoNameString()); },
    };
}

SVXEncryptionController& SVXEncryptionController::sharedInstance() {
    static SVXEncryptionController* instance = new SVXEncryptionController(sharedCollaborators());
    return *instance;
}

platform::Queue* SVXEncryptionController::queueForPriority(std::int64_t priority) const {
    switch (priority) {
        case kSVXMessagePrioritySync:
            return m_syncQueue.get();
        case kSVXMessagePriorityUrgent:
            return m_urgentQueue.get();
        default:
            return m_defaultQueue.get();
    }
}

const void* SVXEncryptionController::specificForPriority(std::int64_t priority) {
    switch (priority) {
        case kSVXMessagePrioritySync:
            return kSyncContextKey;
        case kSVXMessagePriorityUrgent:
            return kUrgentContextKey;
        default:
            return kDefaultContextKey;
    }
}

bool SVXEncryptionController::isRunningOnPriority(std::int64_t priority) {
    return platform::Queue::currentSpecific(specificForPriority(priority)) != nullptr;
}

void SVXEncryptionController::checkThreadPriority(std::int64_t priority) {
    if (isRunningOnPriority(priority)) {
        return;
    }
    const std::string stars(109, '*');
    SVXEncryptionWarn(stars);
    SVXEncryptionWarn(
        "********************** Access to encryption on the wrong thread, please file this asap "
        "**********************");
    SVXEncryptionWarn(stars);
    for (const char* category : {"Warning", "General", "Transport"}) {
        platform::Log::backtrace(category);
    }
    SVXEncryptionWarn(stars);
}

void SVXEncryptionController::performBlock(Block block, std::int64_t priority) {
    if (!block) {
        return;
    }
    platform::Queue* queue = queueForPriority(priority);
    if (!queue) {
        warnMissingQueue();
        return;
    }
    queue->async(std::move(block));
}

void SVXEncryptionController::performBlock(Block block, bool waitUntilDone, std::int64_t priority) {
    if (!waitUntilDone) {
        performBlock(std::move(block), priority);
        return;
    }
    if (!block) {
        return;
    }
    platform::Queue* queue = queueForPriority(priority);
    if (!queue) {
        warnMissingQueue();
        return;
    }
    if (isRunningOnPriority(priority)) {
        block();
        return;
    }
    queue->sync(block);
}

// ----- peer messages -----

void SVXEncryptionController::encryptMessageData(const std::optional<Data>& data, const std::string& myURI,
                                                 const std::optional<Data>& myIdentity,
                                                 const std::string& toURI, const std::optional<Data>& toToken,
                                                 const std::string& service, std::int64_t priority,
                                                 SVXEncryptionCompletion completion) {
    SVX_LOG_DEFAULT(kCategory, "Request to encrypt message data for token: %@", tokenText(toToken));
    auto request = std::make_shared<const EncryptRequest>(
        EncryptRequest{data, myURI, myIdentity, toURI, toToken, service, priority, std::move(completion)});
    performBlock(
        [this, request] {
            const bool haveKey = present(request->toToken) &&
                                 m_collaborators->publicKeyStorage().hasPublicKeyForToken(
                                     *request->toToken, request->toURI, request->myURI, request->service);
            if (haveKey) {
                SVX_LOG_DEBUG(kCategory, "We have a key, just doing the work");
                encryptWork(request);
                return;
            }
            SVX_LOG_DEFAULT(kCategory, "We have no key, sending off a query");
            queryPeerThenPerform(
                request->toURI, request->myIdentity, request->myURI, request->service, true,
                request->priority, "encryption", [this, request] { encryptWork(request); },
                [request] {
                    if (request->completion)
                        request->completion(request->toToken, SVXEncryptionTypePublicPrivate, false,
                                            std::nullopt, SVXEncryptionErrorTypeEncryptionQueryFailed);
                });
        },
        priority);
}

void SVXEncryptionController::queryPeerThenPerform(const std::string& peerURI,
                                                   const std::optional<Data>& myIdentity,
                                                   const std::string& myURI, const std::string& service,
                                                   bool forSending, std::int64_t priority, const char* what,
                                                   std::function<void()> work, std::function<void()> failed) {
    m_collaborators->performOnMain([this, peerURI, myIdentity, myURI, service, forSending, priority, what,
                                    work = std::move(work), failed = std::move(failed)] {
        m_collaborators->peerIDManager().startQueryForURIs(
            {peerURI}, myIdentity, myURI, service, forSending, false,
            [this, peerURI, priority, what, work, failed](
                const std::string&, const SVXPeerIDManager::QueryResults&, const std::string&, bool success,
                const std::optional<SVXPeerIDManager::QueryErrors>& errors, bool) {
                if (success) {
                    SVX_LOG_DEFAULT(kCategory, "Query complete, doing %@ now", std::string(what));
                    performBlock(work, priority);
                    return;
                }
                std::optional<platform::Error> error;
                if (errors)
                    if (auto it = errors->find(peerURI); it != errors->end())
                        error = it->second;
                SVX_LOG_DEFAULT(kCategory, "Query failed, %@ failed! (Error: %@)", std::string(what), error);
                failed();
            });
    });
}

void SVXEncryptionController::encryptWork(const std::shared_ptr<const EncryptRequest>& request) {
    std::int64_t type = SVXEncryptionTypePublicPrivate;
    std::int32_t error = SVXEncryptionErrorTypeNone;
    std::optional<Data> result = m_collaborators->encryptionHelpers().encryptMessage(
        request->data, request->toURI, request->myURI, request->service, request->toToken, &type,
        request->priority, &error);
    if (!result) {
        SVX_LOG_DEFAULT(kCategory,
                        "Encryption failed! (Type: %@   Source size: %d  Result size: %d  From token: %@  "
                        "ErrorType: %d)",
                        typeText(type), sizeOf(request->data), 0, tokenText(request->toToken), error);
    } else {
        SVX_LOG_DEBUG(kCategory,
                      "Encryption succeeded! (Type: %@   Source size: %d  Result size: %d  From token: %@)",
                      typeText(type), sizeOf(request->data), result->size(), tokenText(request->toToken));
    }
    if (!request->completion)
        return;
    m_collaborators->performOnMain([this, request, type, error, result = std::move(result)] {
        if (error != SVXEncryptionErrorTypeNone) {
            SVX_LOG_DEFAULT(kCategory, "Flushing peer tokens, in hopes this resolves in the next error");
            m_collaborators->peerIDManager().forgetPeerTokensForURI(request->toURI, request->myURI,
                                                                    request->service);
        }
        request->completion(request->toToken, type, result.has_value(), result, error);
    });
}

void SVXEncryptionController::decryptMessageData(const std::optional<Data>& data, const std::string& myURI,
                                                 const std::optional<Data>& myIdentity,
                                                 const std::string& fromURI, const std::optional<Data>& token,
                                                 const std::string& service, std::int64_t encryptionType,
                                                 std::int64_t priority, SVXEncryptionCompletion completion) {
    SVX_LOG_DEFAULT(kCategory, "Request to decrypt message data from token: %@  type: %@", tokenText(token),
                    typeText(encryptionType));
    if (encryptionType == SVXEncryptionTypeNone) {
        if (completion)
            completion(token, SVXEncryptionTypeNone, true, data, SVXEncryptionErrorTypeNone);
        return;
    }
    auto request = std::make_shared<const DecryptRequest>(DecryptRequest{
        data, myURI, myIdentity, fromURI, token, service, encryptionType, priority, std::move(completion)});
    performBlock(
        [this, request] {
            const std::int64_t type = request->type;
            if (type == SVXEncryptionTypeOTR) {
                SVX_LOG_DEFAULT(kCategory, "Supported OTR input");
                if (request->completion)
                    m_collaborators->performOnMain([request] {
                        request->completion(request->token, request->type, false, std::nullopt,
                                            SVXEncryptionErrorTypeOTRDecryptionUnsupported);
                    });
                return;
            }
            // A protected payload whose sender's device is unknown cannot be checked against that
            // device's key: it is refused, never handed on as if it had been opened.
            if (!present(request->token)) {
                SVX_LOG_DEFAULT(kCategory, "No sender token, refusing to take the payload as decrypted");
                if (request->completion)
                    request->completion(std::nullopt, type, false, std::nullopt,
                                        SVXEncryptionErrorTypePublicPrivateDecryptionFailed);
                return;
            }
            bool haveKey = false;
            if (type == SVXEncryptionTypePublicPrivate) {
                haveKey = m_collaborators->publicKeyStorage().hasPublicKeyForToken(
                    *request->token, request->fromURI, request->myURI, request->service);
                SVX_LOG_DEFAULT(kCategory, "Has public/private key: %@", haveKey ? "YES" : "NO");
            }
            if (haveKey) {
                SVX_LOG_DEFAULT(kCategory, "We have a(n) %@ key, just doing the work  (From: %@)",
                                typeText(type), request->myURI);
                decryptWork(request);
                return;
            }
            SVX_LOG_DEFAULT(kCategory, "We have no %@ key, sending off a query  (From: %@)", typeText(type),
                            request->myURI);
            // The sender's cached tokens are stale when its key is missing: look them up afresh.
            m_collaborators->performOnMain([this, request] {
                m_collaborators->peerIDManager().forgetPeerTokensForURI(request->fromURI, request->myURI,
                                                                        request->service);
            });
            queryPeerThenPerform(
                request->fromURI, request->myIdentity, request->myURI, request->service, false,
                request->priority, "decryption", [this, request] { decryptWork(request); },
                [request] {
                    if (request->completion)
                        request->completion(request->token, SVXEncryptionTypePublicPrivate, false,
                                            std::nullopt, SVXEncryptionErrorTypeDecryptionQueryFailed);
                });
        },
        priority);
}

void SVXEncryptionController::decryptWork(const std::shared_ptr<const DecryptRequest>& request) {
    std::int32_t error = SVXEncryptionErrorTypeNone;
    std::optional<Data> result = m_collaborators->encryptionHelpers().decryptMessage(
        request->data, request->fromURI, request->myURI, request->service, request->token, request->type,
        request->priority, &error);
    if (!result) {
        SVX_LOG_DEFAULT(kCategory, "Decryption failed! (Type: %@   Result size: %d From token: %@)",
                        typeText(request->type), 0, tokenText(request->token));
    } else {
        SVX_LOG_DEBUG(kCategory, "Decryption succeeded! (Type: %@   Result size: %d  From token: %@)",
                      typeText(request->type), result->size(), tokenText(request->token));
    }
    if (!request->completion)
        return;
    m_collaborators->performOnMain([request, error, result = std::move(result)] {
        request->completion(request->token, request->type, result.has_value(), result, error);
    });
}

// ----- the paired device -----

std::optional<Data> SVXEncryptionController::encryptMessageData(const std::optional<Data>& data,
                                                                const std::optional<Data>& toToken,
                                                                std::int64_t* encryptionType,
                                                                const std::string& deviceID,
                                                                std::int64_t priority, std::int32_t* error) {
    return encryptMessageData(data, toToken, std::string(), deviceID, encryptionType, priority, error);
}

std::optional<Data> SVXEncryptionController::encryptMessageData(
    const std::optional<Data>& data, const std::optional<Data>& toToken, const std::string& otrToken,
    const std::string& deviceID, std::int64_t* encryptionType, std::int64_t priority, std::int32_t* error) {
    std::int64_t type = encryptionType ? *encryptionType : std::int64_t{SVXEncryptionTypeNone};
    SVX_LOG_DEFAULT(kCategory, "Request to encrypt message data from token: %@  type: %@",
                    present(toToken) ? tokenText(toToken) : otrToken, typeText(type));
    if (error)
        *error = SVXEncryptionErrorTypeNone;
    if (type == SVXEncryptionTypeNone)
        return data;
    std::optional<Data> result;
    std::int32_t workError = SVXEncryptionErrorTypeNone;
    performBlock(
        [&] {
            if (!present(toToken) && otrToken.empty() && deviceID.empty()) {
                workError = SVXEncryptionErrorTypeInvalidItemReference;
                return;
            }
            const bool otr = type == SVXEncryptionTypeOTR;
            result = m_collaborators->encryptionHelpers().encryptMessage(
                data, std::string(), std::string(), std::string(), otr ? std::nullopt : toToken,
                otr ? otrToken : std::string(), deviceID, &type, priority, &workError);
            const std::string target = otr ? otrToken : tokenText(toToken);
            if (result) {
                SVX_LOG_DEBUG(kCategory, "Encryption succeeded! (Type: %@   Result size: %d  for token: %@)",
                              typeText(type), result->size(), target);
            } else {
                SVX_LOG_DEFAULT(kCategory, "Encryption failed! (Type: %@   Result size: %d for token: %@)",
                                typeText(type), 0, target);
            }
        },
        true, priority);
    if (encryptionType)
        *encryptionType = type;
    if (error)
        *error = workError;
    return result;
}

std::optional<Data> SVXEncryptionController::decryptMessageData(const std::optional<Data>& data,
                                                                const std::optional<Data>& fromToken,
                                                                std::int64_t encryptionType,
                                                                const std::string& deviceID,
                                                                std::int64_t priority, std::int32_t* error) {
    return decryptMessageData(data, fromToken, std::string(), deviceID, encryptionType, priority, error);
}

std::optional<Data> SVXEncryptionController::decryptMessageData(
    const std::optional<Data>& data, const std::optional<Data>& fromToken, const std::string& otrToken,
    const std::string& deviceID, std::int64_t encryptionType, std::int64_t priority, std::int32_t* error) {
    SVX_LOG_DEFAULT(kCategory, "Request to decrypt message data from token: %@  type: %@",
                    present(fromToken) ? tokenText(fromToken) : otrToken, typeText(encryptionType));
    if (error)
        *error = SVXEncryptionErrorTypeNone;
    if (encryptionType == SVXEncryptionTypeNone)
        return data;
    std::optional<Data> result;
    std::int32_t workError = SVXEncryptionErrorTypeNone;
    performBlock(
        [&] {
            if (!present(fromToken) && otrToken.empty() && deviceID.empty()) {
                workError = SVXEncryptionErrorTypeInvalidItemReference;
                return;
            }
            const bool otr = encryptionType == SVXEncryptionTypeOTR;
            result = m_collaborators->encryptionHelpers().decryptMessage(
                data, std::string(), std::string(), std::string(), otr ? std::nullopt : fromToken,
                otr ? otrToken : std::string(), deviceID, encryptionType, priority, &workError);
            if (otr) {
                if (result)
                    SVX_LOG_DEBUG(kCategory,
                                  "Decryption succeeded! (Type: %@   Result size: %d  otr token: %@)",
                                  typeText(encryptionType), result->size(), otrToken);
            } else if (result) {
                SVX_LOG_DEBUG(kCategory, "Decryption succeeded! (Type: %@   Result size: %d  from token: %@)",
                              typeText(encryptionType), result->size(), tokenText(fromToken));
            } else {
                SVX_LOG_DEFAULT(kCategory, "Decryption failed! (Type: %@   Result size: %d from token: %@)",
                                typeText(encryptionType), 0, tokenText(fromToken));
            }
        },
        true, priority);
    if (error)
        *error = workError;
    return result;
}

// ----- error notes -----

void SVXEncryptionController::noteError(const std::optional<Data>& token, const std::string& forURI,
                                        const std::string& fromURI, const std::string& forService,
                                        const std::optional<Data>& messageData, std::int64_t type,
                                        bool encrypt, bool remote) {
    performBlock(
        [&] {
            m_collaborators->encryptionHelpers().noteEncryptionErrorForToken(
                token, forURI, fromURI, forService, messageData, type, encrypt, remote,
                kSVXMessagePriorityDefault);
        },
        true, kSVXMessagePriorityDefault);
}

void SVXEncryptionController::noteDecryptionErrorForToken(
    const std::optional<Data>& token, const std::string& forURI, const std::string& fromURI,
    const std::string& forService, const std::optional<Data>& messageData, std::int64_t type) {
    noteError(token, forURI, fromURI, forService, messageData, type, false, false);
}

void SVXEncryptionController::noteEncryptionErrorForToken(
    const std::optional<Data>& token, const std::string& forURI, const std::string& fromURI,
    const std::string& forService, const std::optional<Data>& messageData, std::int64_t type) {
    noteError(token, forURI, fromURI, forService, messageData, type, true, false);
}

void SVXEncryptionController::noteRemoteDecryptionErrorForToken(
    const std::optional<Data>& token, const std::string& forURI, const std::string& fromURI,
    const std::string& forService, const std::optional<Data>& messageData, std::int64_t type) {
    noteError(token, forURI, fromURI, forService, messageData, type, false, true);
}

void SVXEncryptionController::noteRemoteEncryptionErrorForToken(
    const std::optional<Data>& token, const std::string& forURI, const std::string& fromURI,
    const std::string& forService, const std::optional<Data>& messageData, std::int64_t type) {
    noteError(token, forURI, fromURI, forService, messageData, type, true, true);
}

// ----- the peer ID cache's client data -----

void SVXEncryptionController::clientDataUpdated(const std::string& service, const Data& pushToken,
                                                const std::string& uri, const std::string& fromURI,
                                                const platform::Value::Dict& clientData) {
    auto entry = clientData.find(m_collaborators->identityClientInfoName());
    if (entry == clientData.end())
        return;
    const Data* key = entry->second.asData();
    if (!key)
        return;
    SVX_LOG_DEFAULT(kCategory, "Storing push token mapping from %@ => %@ on service %@", uri,
                    tokenText(pushToken), service);
    SVX_LOG_DEFAULT(kCategory, "Storing public encryption key for token %@:   key size: %u",
                    tokenText(pushToken), key->size());
    performBlock(
        [&] { m_collaborators->publicKeyStorage().storePublicKey(*key, pushToken, uri, fromURI, service); },
        true, kSVXMessagePriorityDefault);
}

void SVXEncryptionController::clientDataPurged(const std::string& service, const Data& pushToken,
                                               const std::string& uri, const std::string& fromURI) {
    SVX_LOG_DEFAULT(kCategory, "Purge client data called for service %@ token %@ forURI %@ fromURI %@",
                    service, tokenText(pushToken), uri, fromURI);
    // Only the messaging service's purged peers lose their stored keys.
    if (service != SVXPublicKeyStorage::kTextMessagingService)
        return;
    performBlock(
        [&] {
            m_collaborators->publicKeyStorage().removePublicKeyForToken(pushToken, uri, fromURI, service);
        },
        true, kSVXMessagePriorityDefault);
}

}  // namespace svx
