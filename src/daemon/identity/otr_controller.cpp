#include "daemon/identity/otr_controller.h"

#include <cmath>
#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/data_protection_class.h"
#include "daemon/core/monotonic_time.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/core/service_controller.h"
#include "daemon/identity/encryption_controller.h"
#include "daemon/identity/otr_key_storage.h"
#include "daemon/identity/otr_token.h"
#include "daemon/pairing/pairing_manager.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/weak_link.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "OTR";

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

// What the program installs from the libraries above this one.
struct SharedHooks {
    std::mutex mutex;
    std::function<platform::obrelle::FullIdentityRef(std::uint32_t)> fullIdentity;
    std::function<void(const std::string&, std::uint32_t, const platform::Value::Data&)> sender;
};

SharedHooks& sharedHooks() {
    static auto* hooks = new SharedHooks();
    return *hooks;
}

}  // namespace

// ----- shared wiring ----------------------------------------------------------------------------

void SVXOTRController::setSharedFullIdentitySource(
    std::function<platform::obrelle::FullIdentityRef(std::uint32_t dataProtectionClass)> source) {
    std::lock_guard lock(sharedHooks().mutex);
    sharedHooks().fullIdentity = std::move(source);
}

void SVXOTRController::setSharedNegotiationSender(
    std::function<void(const std::string& token, std::uint32_t negotiationCount, const Data& packet)>
        sender) {
    std::lock_guard lock(sharedHooks().mutex);
    sharedHooks().sender = std::move(sender);
}

bool SVXOTRController::hasSharedFullIdentitySource() {
    std::lock_guard lock(sharedHooks().mutex);
    return static_cast<bool>(sharedHooks().fullIdentity);
}

bool SVXOTRController::hasSharedNegotiationSender() {
    std::lock_guard lock(sharedHooks().mutex);
    return static_cast<bool>(sharedHooks().sender);
}

SVXOTRController::Collaborators SVXOTRController::withLinkedCalls(Collaborators collaborators) {
    // The message-protection calls are looked up by name once and kept for the process.
    static const auto publicIdentityCreateFromData =
        platform::YrxWeakLinkSymbol<platform::weak_link::ObrPublicIdentityCreateFromData>(
            platform::kObrelleLibraryName, platform::kObrPublicIdentityCreateFromDataSymbol);
    static const auto createOTRSession =
        platform::YrxWeakLinkSymbol<platform::weak_link::ObrFullIdentityCreateOTRSessionWithWithFlags>(
            platform::kObrelleLibraryName, platform::kObrFullIdentityCreateOTRSessionWithWithFlagsSymbol);
    collaborators.publicIdentityCreateFromData = publicIdentityCreateFromData;
    collaborators.createSession = [](const platform::obrelle::FullIdentityRef& own,
                                     const platform::obrelle::PublicIdentityRef& peer,
                                     std::uint32_t flags) -> platform::Result<Session> {
        if (!createOTRSession)
            return platform::Error::withDescription(platform::obrelle::kObrelleErrorDomain,
                                                    platform::obrelle::kObrelleErrorUnavailable,
                                                    "The OTR session call is not there");
        return createOTRSession(own, peer, flags);
    };
    collaborators.createSessionFromSerialization = [](std::span<const std::uint8_t> bytes) {
        return platform::otr::OTRSessionCreateFromData(bytes);
    };
    collaborators.appendSerialization = [](const Session& session, Data& out) {
        return platform::otr::OTRSessionAppendSerialization(*session, out);
    };
    collaborators.appendStartPacket = [](const Session& session, Data& out) {
        return platform::otr::OTRSessionAppendStartPacket(*session, out);
    };
    collaborators.appendRestartPacket = [](const Session& session, Data& out) {
        return platform::otr::OTRSessionAppendRestartPacket(*session, out);
    };
    collaborators.processPacket = [](const Session& session, std::span<const std::uint8_t> packet,
                                     Data& reply) {
        return platform::otr::OTRSessionProcessPacket(*session, packet, reply);
    };
    collaborators.isReadyForMessages = [](const Session& session) {
        return platform::otr::OTRSessionIsReadyForMessages(*session);
    };
    collaborators.serializationNeed = [](const Session& session) {
        return platform::otr::OTRSessionSerializationNeed(*session);
    };
    collaborators.isRepeatOfFinishedExchange = [](const Session& session,
                                                  std::span<const std::uint8_t> packet) {
        return platform::otr::OTRSessionIsRepeatOfFinishedExchange(*session, packet);
    };
    return collaborators;
}

SVXOTRController::Collaborators SVXOTRController::sharedCollaborators() {
    return withLinkedCalls(Collaborators{
        .keyStorage = []() -> SVXOTRKeyStorage& { return SVXOTRKeyStorage::sharedInstance(); },
        .encryptionController = &SVXEncryptionController::sharedInstance(),
        .priorityQueues = &SVXDaemonPriorityQueueController::sharedInstance(),
        .pairingManager = &SVXPairingManager::sharedInstance(),
        .dataProtectionClassForPushTopic = [](std::string_view pushTopic) -> std::optional<std::uint32_t> {
            auto service = SVXDServiceController::sharedInstance().serviceWithPushTopic(pushTopic);
            return service ? std::optional(service->dataProtectionClass()) : std::nullopt;
        },
        .latestFullIdentityForDataProtectionClass =
            [](std::uint32_t dataProtectionClass) {
                std::function<platform::obrelle::FullIdentityRef(std::uint32_t)> source;
                {
                    std::lock_guard lock(sharedHooks().mutex);
                    source = sharedHooks().fullIdentity;
                }
                return source ? source(dataProtectionClass) : nullptr;
            },
        .sendOTRNegotiationMessage =
            [](const std::string& token, std::uint32_t count, const Data& packet) {
                std::function<void(const std::string&, std::uint32_t, const Data&)> sender;
                {
                    std::lock_guard lock(sharedHooks().mutex);
                    sender = sharedHooks().sender;
                }
                if (sender)
                    sender(token, count, packet);
                else
                    SVX_LOG_ERROR(kLogCategory, "No local link to send OTR negotiation data for %@", token);
            },
        .OTRSessionNegotiation =
            [](const std::string& topic, std::int64_t priority, std::uint64_t duration,
               std::uint32_t result) {
                SVXQldLogging::sharedInstance().OTRSessionNegotiation(
                    topic, static_cast<std::uint64_t>(priority), duration, result);
            },
    });
}

// ----- life cycle -------------------------------------------------------------------------------

SVXOTRController::SVXOTRController(Collaborators collaborators) : m_collaborators(std::move(collaborators)) {}

SVXOTRController::~SVXOTRController() = default;

std::shared_ptr<SVXOTRController> SVXOTRController::create(Collaborators collaborators) {
    return std::shared_ptr<SVXOTRController>(new SVXOTRController(std::move(collaborators)));
}

SVXOTRController& SVXOTRController::sharedInstance() {
    static auto* instance = new std::shared_ptr<SVXOTRController>(create(sharedCollaborators()));
    return **instance;
}

// ----- session callbacks ------------------------------------------------------------------------

void SVXOTRController::addOTRSessionBlock(std::uint8_t blockType, SessionBlock block, std::int32_t priority) {
    if (!block)
        return;
    std::lock_guard lock(m_lock);
    switch (blockType) {
        case kSVXOTRSessionBlockTypeCompletion: {
            SessionBlock& stored = m_priorityToCompletionBlocks[priority] = std::move(block);
            SVX_LOG_DEFAULT(kLogCategory, "add OTR completion block %p priority %d.", &stored, priority);
            break;
        }
        case kSVXOTRSessionBlockTypeTimeout: {
            SessionBlock& stored = m_priorityToTimeoutBlocks[priority] = std::move(block);
            SVX_LOG_DEFAULT(kLogCategory, "add OTR timeout block %p priority %d.", &stored, priority);
            break;
        }
        default:
            SVX_LOG_ERROR(kLogCategory, "addOTRSessionBlock: invalid sessionBlock type %d.", blockType);
            break;
    }
}

void SVXOTRController::performOTRSessionBlock(std::uint8_t blockType, const std::string& token) {
    const std::int32_t priority = SVXOTRPriorityFromToken(token);
    std::lock_guard lock(m_lock);
    const std::map<std::int32_t, SessionBlock>* blocks = nullptr;
    if (blockType == kSVXOTRSessionBlockTypeCompletion)
        blocks = &m_priorityToCompletionBlocks;
    else if (blockType == kSVXOTRSessionBlockTypeTimeout)
        blocks = &m_priorityToTimeoutBlocks;
    SessionBlock block;
    if (blocks)
        if (auto it = blocks->find(priority); it != blocks->end())
            block = it->second;
    if (!block) {
        SVX_LOG_ERROR(kLogCategory,
                      "performOTRSessionBlock found no block for %@ (blockType:%u, Priority:%u).", token,
                      blockType, priority);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "performOTRSessionBlock for %@ (blockType:%d priority:%d).", token,
                    blockType, priority);
    // Handing over only queues the call: nothing runs under the record lock.
    auto call = [block = std::move(block), token] { block(token); };
    SVXDaemonPriorityQueueController& queues = *m_collaborators.priorityQueues;
    switch (priority) {
        case kSVXMessagePrioritySync:
            queues.performBlockSyncPriority(std::move(call));
            break;
        case kSVXMessagePriorityDefault:
            queues.performBlockDefaultPriority(std::move(call));
            break;
        case kSVXMessagePriorityUrgent:
            queues.performBlockUrgentPriority(std::move(call));
            break;
        default:
            SVX_LOG_ERROR(kLogCategory,
                          "performOTRSessionBlock found no block for %@ due to invalid priority.", token);
            break;
    }
}

// ----- records ----------------------------------------------------------------------------------

std::shared_ptr<SVXOTRSessionInfo> SVXOTRController::makeRecordLocked(const std::string& token) {
    std::weak_ptr<SVXOTRController> weak = weak_from_this();
    auto record = SVXOTRSessionInfo::initWithToken(
        token, SVXOTRSessionInfo::Owner{
                   .recordLock = &m_lock,
                   .performOTRSessionBlock =
                       [weak](std::uint32_t blockType, const std::string& token) {
                           if (auto self = weak.lock())
                               self->performOTRSessionBlock(static_cast<std::uint8_t>(blockType), token);
                       },
                   .OTRSessionNegotiation = m_collaborators.OTRSessionNegotiation,
               });
    m_sessionInfoToToken[token] = record;
    return record;
}

std::shared_ptr<SVXOTRSessionInfo> SVXOTRController::recordLocked(const std::string& token) const {
    auto it = m_sessionInfoToToken.find(token);
    return it == m_sessionInfoToToken.end() ? nullptr : it->second;
}

void SVXOTRController::setupNewSessionInfoWithToken(const std::string& token) {
    std::lock_guard lock(m_lock);
    auto record = recordLocked(token);
    if (!record) {
        makeRecordLocked(token);
        return;
    }
    // The count, the suspension and the test callback outlive a new negotiation record.
    record->setIsNegotiating(false);
    record->setIsReady(false);
    record->setLastStartTime(0);
    record->removeNegotiationTimer();
}

void SVXOTRController::setSessionReady(const std::string& token) {
    std::lock_guard lock(m_lock);
    auto record = recordLocked(token);
    if (!record)
        record = makeRecordLocked(token);
    else if (record->isNegotiating() || record->isReady())
        return;
    record->setIsReady(true);
    SVX_LOG_DEFAULT(kLogCategory, "Enable OTR session for %@.", token);
}

void SVXOTRController::setSessionNegotiationStart(const std::string& token) {
    std::lock_guard lock(m_lock);
    auto record = recordLocked(token);
    if (!record || record->isNegotiating() || record->lastStartTime() != 0)
        return;
    const std::uint32_t current = record->negotiationCount();
    // Bit 31 is the initiator's mark on the wire: the count stays below it.
    const std::uint32_t count = current == 0x7fffffffu ? 1 : current + 1;
    SVX_LOG_DEFAULT(kLogCategory, "### OTR session negotiation started for %@, count:%08x.", token, count);
    record->setIsNegotiating(true);
    if (record->isReady()) {
        record->setIsReady(false);
        SVX_LOG_DEFAULT(kLogCategory, "Disable OTR session for %@.", token);
    }
    record->setIsSuspended(false);
    record->setLastStartTime(SVXMonotonicTime());
    record->setNegotiationTimer();
    record->setNegotiationCount(count);
}

void SVXOTRController::setSessionNegotiationComplete(const std::string& token) {
    bool wasNotReady = false;
    {
        std::lock_guard lock(m_lock);
        auto record = recordLocked(token);
        if (!record)
            return;
        record->setIsNegotiating(false);
        wasNotReady = !record->isReady();
        record->setIsSuspended(false);
        record->setLastStartTime(0);
        record->removeNegotiationTimer();
        SVX_LOG_DEFAULT(kLogCategory, "### OTR session negotiation finished for %@.", token);
    }
    // The connection's completion callback marks the session ready and requeues its messages.
    if (wasNotReady)
        performOTRSessionBlock(kSVXOTRSessionBlockTypeCompletion, token);
}

namespace {

void suspendRecord(SVXOTRSessionInfo& record, const std::string& token) {
    record.setIsNegotiating(false);
    record.setIsReady(false);
    record.setIsSuspended(true);
    record.setLastStartTime(0);
    record.removeNegotiationTimer();
    SVX_LOG_DEFAULT(kLogCategory, "### OTR session negotiation suspended for %@.", token);
}

}  // namespace

void SVXOTRController::suspendSessionNegotiation(const std::string& token) {
    std::lock_guard lock(m_lock);
    if (auto record = recordLocked(token))
        suspendRecord(*record, token);
}

void SVXOTRController::suspendSessionNegotiationsInProgress() {
    std::lock_guard lock(m_lock);
    for (const auto& [token, record] : m_sessionInfoToToken)
        if (record->isNegotiating() && !record->isReady())
            suspendRecord(*record, token);
}

void SVXOTRController::resumeSessionNegotiation() {
    std::vector<std::string> tokens;
    {
        std::lock_guard lock(m_lock);
        for (const auto& [token, record] : m_sessionInfoToToken) {
            if (record->isNegotiating() || record->isReady() || !record->isSuspended())
                continue;
            SVX_LOG_DEFAULT(kLogCategory, "Resume suspended OTR session negotiation for %@.", token);
            // A resume gives a token that failed too often its attempts back.
            m_negotiationFailures.erase(token);
            tokens.push_back(token);
        }
    }
    // Only queued: a start takes the record lock again.
    for (const auto& token : tokens)
        startOTRNegotiationWithDeviceIfNeeded(kSVXDefaultPairedDeviceID, token, true, {});
}

void SVXOTRController::resetAllSessions() {
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT(kLogCategory, "=== Reset All OTR Sessions === ");
    m_sessionInfoToToken.clear();
    m_negotiationFailures.clear();
}

bool SVXOTRController::isSessionNegotiating(const std::string& token) {
    std::lock_guard lock(m_lock);
    auto record = recordLocked(token);
    return record && record->isNegotiating();
}

bool SVXOTRController::isSessionReady(const std::string& token) {
    std::lock_guard lock(m_lock);
    auto record = recordLocked(token);
    return record && record->isReady();
}

bool SVXOTRController::isSessionSuspended(const std::string& token) {
    std::lock_guard lock(m_lock);
    auto record = recordLocked(token);
    return record && record->isSuspended();
}

std::uint32_t SVXOTRController::sessionNegotiationCount(const std::string& token) {
    std::lock_guard lock(m_lock);
    auto record = recordLocked(token);
    return record ? record->negotiationCount() : 0;
}

double SVXOTRController::sessionStartTimeWithToken(const std::string& token) {
    std::lock_guard lock(m_lock);
    auto record = recordLocked(token);
    return record ? record->lastStartTime() : 0;
}

// ----- session cache ----------------------------------------------------------------------------

SVXOTRController::Session SVXOTRController::copySessionForToken(const std::string& token) {
    if (token.empty())
        return nullptr;
    std::lock_guard storage(m_storageLock);
    if (Session cached = cachedSessionForToken(token))
        return cached;
    std::optional<Data> key = keyStorage().sessionKeyForToken(token);
    if (!key)
        return nullptr;
    Session session;
    auto restored = m_collaborators.createSessionFromSerialization(*key);
    if (restored.ok() && restored.value()) {
        session = restored.value();
        SVX_LOG_DEFAULT(kLogCategory, "Created new session %p using cached key for %@.", session, token);
        setupNewSessionInfoWithToken(token);
    } else {
        SVX_LOG_ERROR(kLogCategory, "Failed to restore OTR session for %@ from its stored key (Error: %@)",
                      token,
                      restored.ok() ? std::optional<platform::Error>() : std::optional(restored.error()));
        keyStorage().removeSessionKeyForToken(token);
    }
    cacheSession(session, token);
    return session;
}

SVXOTRController::Session SVXOTRController::cachedSessionForToken(const std::string& token) {
    if (token.empty())
        return nullptr;
    std::lock_guard storage(m_storageLock);
    auto it = m_sessionStorage.find(token);
    if (it == m_sessionStorage.end())
        return nullptr;
    SVX_LOG_DEBUG(kLogCategory, "Found cached session %p: %@ for %@", it->second, it->second->description(),
                  token);
    return it->second;
}

void SVXOTRController::cacheSession(const Session& session, const std::string& token) {
    if (token.empty())
        return;
    std::lock_guard storage(m_storageLock);
    if (session)
        m_sessionStorage[token] = session;
    else
        m_sessionStorage.erase(token);
}

bool SVXOTRController::serializeSession(const Session& session, const std::string& token) {
    if (token.empty()) {
        SVX_LOG_ERROR(kLogCategory, "serializeSession - token nil for session %p.", session);
        return false;
    }
    if (!session) {
        SVX_LOG_ERROR(kLogCategory, "serializeSession - NULL session for token %@", token);
        cacheSession(nullptr, token);
        keyStorage().removeSessionKeyForToken(token);
        return false;
    }
    Data bytes;
    if (m_collaborators.appendSerialization(session, bytes) != 0) {
        cacheSession(nullptr, token);
        keyStorage().removeSessionKeyForToken(token);
        SVX_LOG_ERROR(kLogCategory, "serializeSession - failed to serialize data for session");
        return false;
    }
    cacheSession(session, token);
    keyStorage().storeSessionKey(bytes, token);
    return true;
}

void SVXOTRController::serializeSessionIfCached(const Session& session, const std::string& token) {
    if (!session || token.empty())
        return;
    using platform::otr::OTRSerializationNeed;
    // Without the call every change is stored at once, as the safe way.
    const OTRSerializationNeed need = m_collaborators.serializationNeed
                                          ? m_collaborators.serializationNeed(session)
                                          : OTRSerializationNeed::BeforeSending;
    if (need == OTRSerializationNeed::None)
        return;
    if (need == OTRSerializationNeed::Soon) {
        std::weak_ptr<SVXOTRController> weak = weak_from_this();
        std::weak_ptr<platform::otr::Session> weakSession = session;
        keyStorage().storeSessionKeyBeforeNextSave(
            token, [weak, weakSession, token]() -> std::optional<Data> {
                auto self = weak.lock();
                auto held = weakSession.lock();
                if (!self || !held || self->cachedSessionForToken(token) != held)
                    return std::nullopt;
                Data bytes;
                if (self->m_collaborators.appendSerialization(held, bytes) != 0)
                    return std::nullopt;
                return bytes;
            });
        return;
    }
    {
        std::lock_guard storage(m_storageLock);
        auto it = m_sessionStorage.find(token);
        if (it == m_sessionStorage.end() || it->second != session)
            return;
        if (!serializeSession(session, token))
            return;
    }
    // Written before the message that needed it leaves; outside the cache's lock, which the
    // storage's waiting keys take.
    keyStorage().saveNow();
}

void SVXOTRController::removeAllCachedSessionsFromMainQueue() {
    std::lock_guard storage(m_storageLock);
    m_sessionStorage.clear();
}

bool SVXOTRController::isReady(const Session& session) const {
    return session && m_collaborators.isReadyForMessages(session);
}

// ----- test callbacks ---------------------------------------------------------------------------

void SVXOTRController::setOTRTestBlockFromCompletionBlock(TestBlock block, const std::string& token) {
    std::weak_ptr<SVXOTRController> weak = weak_from_this();
    m_collaborators.encryptionController->performBlock(
        [weak, block = std::move(block), token]() mutable {
            auto self = weak.lock();
            if (!self)
                return;
            std::lock_guard lock(self->m_lock);
            auto record = self->recordLocked(token);
            if (!record)
                record = self->makeRecordLocked(token);
            record->setOtrTestBlock(std::move(block));
        },
        SVXOTRPriorityFromToken(token));
}

SVXOTRController::TestBlock SVXOTRController::copyOTRTestBlock(const std::string& token) {
    std::lock_guard lock(m_lock);
    auto record = recordLocked(token);
    return record ? record->otrTestBlock() : TestBlock();
}

void SVXOTRController::reportOTRTestResult(const std::string& token, double setupTime, std::uint8_t result) {
    TestBlock block = copyOTRTestBlock(token);
    if (!block)
        return;
    std::optional<platform::Error> error;
    if (result == kSVXOTRTestResultNoSession)
        error = platform::Error::withDescription(kSVXOTRErrorDomain, 0,
                                                 "Unable to create session from session data");
    else if (result == kSVXOTRTestResultNoPublicKey)
        error =
            platform::Error::withDescription(kSVXOTRErrorDomain, 1, "No public key found for remote device");
    block(token, error, setupTime);
}

// ----- readiness and the paired device's identity ----------------------------------------------

bool SVXOTRController::hasMessagableOTRSessionForToken(const std::string& token) {
    bool ready = false;
    m_collaborators.encryptionController->performBlock(
        [&] {
            Session session = copySessionForToken(token);
            SVX_LOG_DEFAULT(kLogCategory, "hasMessagableOTRSessionForService for %@", token);
            if (!session) {
                SVX_LOG_DEFAULT(kLogCategory, "   ** Could not find session");
                return;
            }
            ready = isReady(session);
            SVX_LOG_DEFAULT(kLogCategory, "   => found session %p, is ready: %@", session, yesNo(ready));
        },
        true, SVXOTRPriorityFromToken(token));
    return ready;
}

platform::obrelle::PublicIdentityRef SVXOTRController::copyPairedDevicePublicIdentityWithDataProtectionClass(
    std::uint32_t dataProtectionClass) {
    SVXPairingManager& pairing = *m_collaborators.pairingManager;
    std::optional<Data> key;
    if (dataProtectionClass == kSVXDataProtectionClassA)
        key = pairing.pairedDevicePublicClassAKey();
    else if (dataProtectionClass == kSVXDataProtectionClassC)
        key = pairing.pairedDevicePublicClassCKey();
    else
        key = pairing.pairedDevicePublicKey();
    const std::string classString = SVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass);
    if (!key) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "copyPairedDevicePublicIdentityWithDataProtectionClass failed to get public key for data "
            "protection class %@",
            classString);
        return nullptr;
    }
    if (!m_collaborators.publicIdentityCreateFromData)
        return nullptr;
    auto identity = m_collaborators.publicIdentityCreateFromData(*key);
    if (!identity.ok()) {
        SVX_LOG_ERROR(kLogCategory,
                      "Failed creating public identity from data: %@  (Error: %@) (DataProtectionClass: %@)",
                      platform::Value(*key), identity.error(), classString);
        return nullptr;
    }
    return identity.value();
}

// ----- negotiation ------------------------------------------------------------------------------

std::optional<SVXOTRController::TokenIdentity> SVXOTRController::identityForToken(const std::string& token) {
    const std::optional<std::string> topic = SVXOTRTopicFromToken(token);
    if (!topic) {
        SVX_LOG_ERROR(kLogCategory, "Failed to find service for token %@", token);
        return std::nullopt;
    }
    TokenIdentity identity;
    if (*topic == kSVXOTRReservedTopic) {
        const std::int32_t dataProtectionClass = SVXOTRDataProtectionClassFromToken(token);
        if (dataProtectionClass < 0 || dataProtectionClass > kSVXDataProtectionClassD) {
            SVX_LOG_ERROR(kLogCategory, "Invalid data protection class for token %@", token);
            return std::nullopt;
        }
        identity.dataProtectionClass = static_cast<std::uint32_t>(dataProtectionClass);
    } else {
        const std::optional<std::uint32_t> dataProtectionClass =
            m_collaborators.dataProtectionClassForPushTopic(*topic);
        if (!dataProtectionClass) {
            SVX_LOG_ERROR(kLogCategory, "Failed to find service for token %@", token);
            return std::nullopt;
        }
        identity.dataProtectionClass = *dataProtectionClass;
    }
    identity.own = m_collaborators.latestFullIdentityForDataProtectionClass(identity.dataProtectionClass);
    if (!identity.own) {
        SVX_LOG_ERROR(
            kLogCategory, "No message protection identity for data protection class %@, can't negotiate %@",
            SVXDataProtectionClassStringFromDataProtectionClass(identity.dataProtectionClass), token);
        setupNewSessionInfoWithToken(token);
        suspendSessionNegotiation(token);
        return std::nullopt;
    }
    return identity;
}

void SVXOTRController::startOTRNegotiationWithDeviceIfNeeded(const std::string& deviceUniqueID,
                                                             const std::string& token, bool reset,
                                                             ErrorHandler errorHandler) {
    std::weak_ptr<SVXOTRController> weak = weak_from_this();
    m_collaborators.encryptionController->performBlock(
        [weak, deviceUniqueID, token, reset, errorHandler = std::move(errorHandler)] {
            if (auto self = weak.lock())
                self->onQueueStartOTRNegotiationWithDeviceIfNeeded(deviceUniqueID, token, reset,
                                                                   errorHandler);
        },
        false, SVXOTRPriorityFromToken(token));
}

void SVXOTRController::onQueueStartOTRNegotiationWithDeviceIfNeeded(const std::string& deviceUniqueID,
                                                                    const std::string& token, bool reset,
                                                                    const ErrorHandler& errorHandler) {
    const auto identity = identityForToken(token);
    if (!identity)
        return;
    const platform::obrelle::PublicIdentityRef peer =
        copyPairedDevicePublicIdentityWithDataProtectionClass(identity->dataProtectionClass);
    if (!peer) {
        SVX_LOG_ERROR(kLogCategory,
                      "We have no public key for remote device %@, can't start OTR negotiation!",
                      deviceUniqueID);
        setupNewSessionInfoWithToken(token);
        suspendSessionNegotiation(token);
        return;
    }

    Session session = copySessionForToken(token);
    const bool ready = isReady(session);
    const bool hasKey = keyStorage().sessionKeyForToken(token).has_value();
    SVX_LOG_DEFAULT(kLogCategory, "Peer: %@    public key: %@    has OTR session: %@    has session key: %@",
                    deviceUniqueID, platform::format("%p", peer), yesNo(ready), yesNo(hasKey));

    bool renegotiation = false;
    if (ready || hasKey) {
        if (isSessionNegotiating(token)) {
            SVX_LOG_DEFAULT(kLogCategory, "OTR negotiation for %@ in progress.", token);
            return;
        }
        if (!reset && ready) {
            SVX_LOG_DEFAULT(kLogCategory, "OTR session for %@ is ready.", token);
            performOTRSessionBlock(kSVXOTRSessionBlockTypeCompletion, token);
            return;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Kick off OTR session re-negotiation for %@.", token);
        if (session) {
            Data packet;
            const int status = m_collaborators.appendRestartPacket(session, packet);
            if (status != 0) {
                SVX_LOG_ERROR(kLogCategory, "Failed to write an OTR restart packet for %@ (status %d)", token,
                              status);
                cacheSession(nullptr, token);
                keyStorage().removeSessionKeyForToken(token);
                renegotiation = true;
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "Restarted OTR session %p for %@.", session, token);
                serializeSession(session, token);
                kickoffOTRNegotiationWithDevice(deviceUniqueID, token, packet);
            }
        } else if (identity->dataProtectionClass == kSVXDataProtectionClassA) {
            // Read again under the key storage's lock: a lock may have taken the key away meanwhile.
            SVXOTRKeyStorage& storage = keyStorage();
            storage.lock();
            const bool underLock = storage.isUnderLock();
            const bool stillHasKey = storage.sessionKeyForToken(token).has_value();
            storage.unlock();
            if (underLock && !stillHasKey) {
                SVX_LOG_DEFAULT(kLogCategory,
                                "Failed to find OTR session for token %@, we're under first lock.", token);
                if (errorHandler)
                    errorHandler(kSVXOTRStartErrorClassUnavailable);
            } else {
                SVX_LOG_ERROR(
                    kLogCategory,
                    "Failed to find OTR session for token %@, this should never happen (underLock %@) "
                    "(hasSessionKey %@)",
                    token, yesNo(underLock), yesNo(stillHasKey));
            }
        } else {
            SVX_LOG_ERROR(kLogCategory, "Failed to find OTR session for token %@, this should never happen.",
                          token);
        }
    } else {
        auto created = m_collaborators.createSession(identity->own, peer, kSVXOTRSessionCreationFlags);
        if (created.ok() && created.value()) {
            Session fresh = created.value();
            Data packet;
            const int status = m_collaborators.appendStartPacket(fresh, packet);
            if (status != 0) {
                SVX_LOG_ERROR(kLogCategory, "Failed to write an OTR start packet for %@ (status %d)", token,
                              status);
                renegotiation = true;
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "Created new OTR session %p for %@.", fresh, token);
                serializeSession(fresh, token);
                setupNewSessionInfoWithToken(token);
                kickoffOTRNegotiationWithDevice(deviceUniqueID, token, packet);
            }
        } else {
            SVX_LOG_ERROR(
                kLogCategory,
                "ObrFullIdentityCreateOTRSessionWithWithFlags failed for %@ with error %@. Kick off "
                "re-negotiation.",
                token, created.ok() ? std::optional<platform::Error>() : std::optional(created.error()));
            renegotiation = true;
        }
    }
    if (renegotiation)
        renegotiate(deviceUniqueID, token);
}

void SVXOTRController::kickoffOTRNegotiationWithDevice(const std::string&, const std::string& token,
                                                       const Data& negotiationData) {
    setSessionNegotiationStart(token);
    const std::uint32_t count = sessionNegotiationCount(token) | kSVXOTRInitiatorBit;
    SVX_LOG_DEFAULT(kLogCategory, "  => will, send out OTR negotiation data %dB for %@, count:%08x.",
                    negotiationData.size(), token, count);
    m_collaborators.sendOTRNegotiationMessage(token, count, negotiationData);
}

void SVXOTRController::processNegotiationData(const Data& packet, const std::string& deviceUniqueID,
                                              const std::string& token, std::uint32_t negotiationCount) {
    std::weak_ptr<SVXOTRController> weak = weak_from_this();
    m_collaborators.encryptionController->performBlock(
        [weak, packet, deviceUniqueID, token, negotiationCount] {
            if (auto self = weak.lock())
                self->onQueueProcessNegotiationData(packet, deviceUniqueID, token, negotiationCount);
        },
        SVXOTRPriorityFromToken(token));
}

void SVXOTRController::onQueueProcessNegotiationData(const Data& packet, const std::string& deviceUniqueID,
                                                     const std::string& token,
                                                     std::uint32_t negotiationCount) {
    const std::uint32_t localCount = sessionNegotiationCount(token);
    const bool fromInitiator = (negotiationCount & kSVXOTRInitiatorBit) != 0;
    // A reply to an earlier negotiation of this side: a newer one has started since.
    if (!fromInitiator && negotiationCount < localCount) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Receive stale OTR negotiation data %dB for %@, count:(%08x < %08x), ignore.",
                        packet.size(), token, negotiationCount, localCount);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Processing OTR negotiation data %dB for %@, count:%08x.", packet.size(),
                    token, negotiationCount);

    if (packet.empty()) {
        // The other side is done.
        Session session = copySessionForToken(token);
        if (!session)
            return;
        if (isReady(session)) {
            if (isSessionNegotiating(token))
                completeNegotiation(token, session);
        } else {
            SVX_LOG_ERROR(kLogCategory, "Empty data response for %@ but session is not ready.", token);
        }
        return;
    }

    const auto identity = identityForToken(token);
    if (!identity)
        return;
    bool renegotiation = false;
    const platform::obrelle::PublicIdentityRef peer =
        copyPairedDevicePublicIdentityWithDataProtectionClass(identity->dataProtectionClass);
    if (!peer) {
        SVX_LOG_ERROR(kLogCategory,
                      "No public key found for remote device: %@    ** Cannot complete OTR exchange",
                      deviceUniqueID);
        setupNewSessionInfoWithToken(token);
        suspendSessionNegotiation(token);
        reportOTRTestResult(token, 0, kSVXOTRTestResultNoPublicKey);
    } else {
        Session session = copySessionForToken(token);
        // The link delivered the exchange's last packet again: the session and its record stay as
        // they are, and nothing is answered.
        if (session && m_collaborators.isRepeatOfFinishedExchange &&
            m_collaborators.isRepeatOfFinishedExchange(session, packet)) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "OTR negotiation data for %@ repeats the finished exchange, ignore.", token);
            return;
        }
        if (!session) {
            auto created = m_collaborators.createSession(identity->own, peer, kSVXOTRSessionCreationFlags);
            if (created.ok() && created.value()) {
                session = created.value();
                SVX_LOG_DEFAULT(kLogCategory, "Created new OTR session %p for token %@ error %@", session,
                                token, "(null)");
                setupNewSessionInfoWithToken(token);
            } else {
                SVX_LOG_ERROR(
                    kLogCategory,
                    "ObrFullIdentityCreateOTRSessionWithWithFlags failed for %@ with error %@. Kick off "
                    "re-negotiation.",
                    token, created.ok() ? std::optional<platform::Error>() : std::optional(created.error()));
                renegotiation = true;
            }
        }
        if (!session) {
            SVX_LOG_ERROR(kLogCategory, "Unable to create session from session data");
            reportOTRTestResult(token, 0, kSVXOTRTestResultNoSession);
        } else {
            // An idle responder starts counting and arms its own time-out too.
            setSessionNegotiationStart(token);
            Data reply;
            const int status = m_collaborators.processPacket(session, packet, reply);
            if (status != 0) {
                SVX_LOG_ERROR(kLogCategory, "Failed to process OTR negotiation data for %@ (status %d)",
                              token, status);
                cacheSession(nullptr, token);
                keyStorage().removeSessionKeyForToken(token);
                renegotiation = true;
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "Processed OTR negotiation data for %@ (status %d), reply %dB",
                                token, status, reply.size());
                const std::uint32_t replyCount = fromInitiator
                                                     ? (negotiationCount & ~kSVXOTRInitiatorBit)
                                                     : (sessionNegotiationCount(token) | kSVXOTRInitiatorBit);
                SVX_LOG_DEFAULT(kLogCategory,
                                "  => will, send out OTR negotiation response data %dB for %@, count:%08x.",
                                reply.size(), token, replyCount);
                // Also an empty reply: it is how the other side learns that this one is ready.
                m_collaborators.sendOTRNegotiationMessage(token, replyCount, reply);
                serializeSession(session, token);
                const bool ready = isReady(session);
                SVX_LOG_DEFAULT(kLogCategory, "Are we setup with with OTR now?: %@", yesNo(ready));
                if (ready && reply.empty())
                    completeNegotiation(token, session);
            }
        }
    }
    if (renegotiation)
        renegotiate(deviceUniqueID, token);
}

void SVXOTRController::completeNegotiation(const std::string& token, const Session& session) {
    const double setupTime = SVXMonotonicTime() - sessionStartTimeWithToken(token);
    SVX_LOG_DEFAULT(kLogCategory, "OTR session ready (took %.6f) for %@ <%p %@>.", setupTime, token, session,
                    session->description());
    {
        std::lock_guard lock(m_lock);
        m_negotiationFailures.erase(token);
    }
    setSessionNegotiationComplete(token);
    reportOTRTestResult(token, setupTime, kSVXOTRTestResultReady);
    const double milliseconds = setupTime * 1000;
    m_collaborators.OTRSessionNegotiation(
        SVXOTRTopicFromTokenQuietly(token).value_or(""), SVXOTRPriorityFromToken(token),
        milliseconds > 0 ? static_cast<std::uint64_t>(milliseconds) : 0, kSVXOTRNegotiationResultCompleted);
}

void SVXOTRController::renegotiate(const std::string& deviceUniqueID, const std::string& token) {
    unsigned failures = 0;
    {
        std::lock_guard lock(m_lock);
        failures = ++m_negotiationFailures[token];
    }
    if (failures >= kSVXOTRMaxConsecutiveNegotiationFailures) {
        SVX_LOG_ERROR(kLogCategory, "OTR negotiation for %@ failed %u times in a row, waiting for a resume.",
                      token, failures);
        setupNewSessionInfoWithToken(token);
        suspendSessionNegotiation(token);
        return;
    }
    const double delay = kSVXOTRRenegotiationBaseDelay * std::ldexp(1.0, static_cast<int>(failures) - 1);
    SVX_LOG_DEFAULT(kLogCategory, "Restart OTR negotiation for %@ in %.0f s (failure %u in a row).", token,
                    delay, failures);
    const std::int32_t priority = SVXOTRPriorityFromToken(token);
    std::weak_ptr<SVXOTRController> weak = weak_from_this();
    m_collaborators.encryptionController->queueForPriority(priority)->asyncAfter(
        delay, [weak, deviceUniqueID, token, failures] {
            auto self = weak.lock();
            if (!self)
                return;
            {
                // A completion, a resume or a reset since then has made this restart pointless.
                std::lock_guard lock(self->m_lock);
                auto it = self->m_negotiationFailures.find(token);
                if (it == self->m_negotiationFailures.end() || it->second != failures)
                    return;
            }
            self->onQueueStartOTRNegotiationWithDeviceIfNeeded(deviceUniqueID, token, true, {});
        });
}

}  // namespace svx
