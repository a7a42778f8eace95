#include "daemon/identity/encryption_helpers.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "daemon/identity/encryption_controller.h"
#include "daemon/identity/encryption_warning.h"
#include "daemon/identity/public_key_storage.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"
#include "platform/queue.h"
#include "platform/redaction.h"

namespace svx {

namespace {

constexpr const char* kCategory = "Encryption";
constexpr const char* kHashStoreCategory = "SVXMessageHashStore";
constexpr const char* kStarLine = "******************************************************************";

using Data = platform::Value::Data;

// Peer tokens are secrets of their devices: lines show their size only.
std::string tokenText(const std::optional<Data>& token) {
    return platform::redactedTokenForLog(token);
}

std::string identityText(const void* identity) {
    return identity ? platform::format("%p", identity) : std::string("(null)");
}

bool isDefaultPairedDevice(const std::string& deviceID) {
    const std::string_view standIn = kSVXDefaultPairedDeviceID;
    if (deviceID.size() != standIn.size())
        return false;
    for (std::size_t i = 0; i < standIn.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(deviceID[i])) != standIn[i])
            return false;
    }
    return true;
}

// The timing mark of one operation: started now, done when it goes out of scope.
// The two lines are made only when debug lines are written: `lines` gives them.
class TimingMark {
  public:
    template <class Lines>
    explicit TimingMark(Lines&& lines) {
        if (!platform::Log::shouldLog(platform::LogLevel::Debug))
            return;
        auto [started, done] = lines();
        m_done = std::move(done);
        SVX_LOG_DEBUG(kCategory, "%@", started);
    }
    ~TimingMark() {
        if (m_done)
            SVX_LOG_DEBUG(kCategory, "%@", *m_done);
    }
    TimingMark(const TimingMark&) = delete;
    TimingMark& operator=(const TimingMark&) = delete;

  private:
    std::optional<std::string> m_done;
};

struct SharedNeighbours {
    std::mutex mutex;
    SVXEncryptionHelpers::Neighbours neighbours;
};

SharedNeighbours& sharedNeighbours() {
    static SharedNeighbours* shared = new SharedNeighbours();
    return *shared;
}

template <class Member>
auto sharedNeighbour(Member member) {
    auto& shared = sharedNeighbours();
    std::lock_guard lock(shared.mutex);
    return shared.neighbours.*member;
}

}  // namespace

void SVXEncryptionHelpers::setSharedNeighbours(Neighbours neighbours) {
    auto& shared = sharedNeighbours();
    std::lock_guard lock(shared.mutex);
    auto take = [](auto& mine, auto& given) {
        if (given)
            mine = std::move(given);
    };
    take(shared.neighbours.copyObrelleIdentity, neighbours.copyObrelleIdentity);
    take(shared.neighbours.latestCopyObrelleIdentity, neighbours.latestCopyObrelleIdentity);
    take(shared.neighbours.copyOldObrelleIdentity, neighbours.copyOldObrelleIdentity);
    take(shared.neighbours.publicObrelleData, neighbours.publicObrelleData);
    take(shared.neighbours.copySessionForToken, neighbours.copySessionForToken);
    take(shared.neighbours.saveSession, neighbours.saveSession);
    take(shared.neighbours.copyPairedDevicePublicIdentity, neighbours.copyPairedDevicePublicIdentity);
    take(shared.neighbours.pairedDevicePublicKey, neighbours.pairedDevicePublicKey);
    take(shared.neighbours.issueDependentIDQueries, neighbours.issueDependentIDQueries);
}

bool SVXEncryptionHelpers::hasSharedKeyManager() {
    auto& shared = sharedNeighbours();
    std::lock_guard lock(shared.mutex);
    return shared.neighbours.copyObrelleIdentity && shared.neighbours.latestCopyObrelleIdentity &&
           shared.neighbours.copyOldObrelleIdentity && shared.neighbours.publicObrelleData;
}

bool SVXEncryptionHelpers::hasSharedPairingSource() {
    auto& shared = sharedNeighbours();
    std::lock_guard lock(shared.mutex);
    return shared.neighbours.pairedDevicePublicKey && shared.neighbours.issueDependentIDQueries;
}

SVXEncryptionHelpers::Collaborators SVXEncryptionHelpers::sharedCollaborators() {
    Collaborators c;
    c.weakLinkSymbol = &platform::weakLinkFunction;
    // The neighbours are looked up at each call, so that what the program installs later counts.
    c.copyObrelleIdentity = []() -> FullIdentityRef {
        auto call = sharedNeighbour(&Neighbours::copyObrelleIdentity);
        return call ? call() : nullptr;
    };
    c.latestCopyObrelleIdentity = [](std::int64_t dataProtectionClass) -> FullIdentityRef {
        auto call = sharedNeighbour(&Neighbours::latestCopyObrelleIdentity);
        return call ? call(dataProtectionClass) : nullptr;
    };
    c.copyOldObrelleIdentity = []() -> FullIdentityRef {
        auto call = sharedNeighbour(&Neighbours::copyOldObrelleIdentity);
        return call ? call() : nullptr;
    };
    c.publicObrelleData = []() -> std::optional<Data> {
        auto call = sharedNeighbour(&Neighbours::publicObrelleData);
        return call ? call() : std::nullopt;
    };
    c.publicKeyStorage = []() -> SVXPublicKeyStorage& { return SVXPublicKeyStorage::sharedInstance(); };
    // Without an OTR controller installed there are no sessions and no paired-device identity.
    c.copySessionForToken = [](const std::string& otrToken) -> OTRSessionRef {
        auto call = sharedNeighbour(&Neighbours::copySessionForToken);
        return call ? call(otrToken) : nullptr;
    };
    c.saveSession = [](const OTRSessionRef& session, const std::string& otrToken) {
        auto call = sharedNeighbour(&Neighbours::saveSession);
        if (call)
            call(session, otrToken);
    };
    c.copyPairedDevicePublicIdentity = [](std::uint32_t dataProtectionClass) -> PublicIdentityRef {
        auto call = sharedNeighbour(&Neighbours::copyPairedDevicePublicIdentity);
        return call ? call(dataProtectionClass) : nullptr;
    };
    c.pairedDevicePublicKey = [](const std::string& deviceID,
                                 std::uint32_t dataProtectionClass) -> std::optional<Data> {
        auto call = sharedNeighbour(&Neighbours::pairedDevicePublicKey);
        return call ? call(deviceID, dataProtectionClass) : std::nullopt;
    };
    c.issueDependentIDQueries = [] {
        auto call = sharedNeighbour(&Neighbours::issueDependentIDQueries);
        if (call)
            call();
    };
    c.performOnMain = [](std::function<void()> work) { platform::Queue::main().async(std::move(work)); };
    c.dataProtectionClassForPushTopic = [](const std::string& pushTopic) -> std::uint32_t {
        if (pushTopic.empty())
            return 0;
        auto service = SVXDServiceController::sharedInstance().serviceWithPushTopic(pushTopic);
        return service ? service->dataProtectionClass() : 0;
    };
    c.checkThreadPriority = [](std::int64_t priority) {
        SVXEncryptionController::sharedInstance().checkThreadPriority(priority);
    };
    c.messageHashStore = []() -> platform::SVXMessageHashStore& {
        return platform::SVXMessageHashStore::sharedInstance();
    };
    c.randomBytes = [](std::span<std::uint8_t> bytes) {
        return RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
    };
    return c;
}

SVXEncryptionHelpers::SVXEncryptionHelpers(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {}

SVXEncryptionHelpers& SVXEncryptionHelpers::sharedInstance() {
    static SVXEncryptionHelpers* instance = new SVXEncryptionHelpers(sharedCollaborators());
    return *instance;
}

const std::any& SVXEncryptionHelpers::bind(std::size_t slot, const char* library, const char* symbol) {
    Slot& entry = m_slots.at(slot);
    std::call_once(entry.once, [&] {
        if (m_collaborators.weakLinkSymbol)
            entry.function = m_collaborators.weakLinkSymbol(library, symbol);
    });
    return entry.function;
}

void SVXEncryptionHelpers::checkThread(std::int64_t priority) {
    if (m_collaborators.checkThreadPriority)
        m_collaborators.checkThreadPriority(priority);
}

// --- message protection ---

std::optional<Data> SVXEncryptionHelpers::encryptMessage(
    const std::optional<Data>& data, const std::string& forURI, const std::string& fromURI,
    const std::string& forService, const std::optional<Data>& forToken, std::int64_t* encryptionType,
    std::int64_t priority, std::int32_t* error) {
    return encryptMessage(data, forURI, fromURI, forService, forToken, std::string(), std::string(),
                          encryptionType, priority, error);
}

std::optional<Data> SVXEncryptionHelpers::encryptMessage(
    const std::optional<Data>& data, const std::string& forURI, const std::string& fromURI,
    const std::string& forService, const std::optional<Data>& forToken, const std::string& otrToken,
    const std::string& deviceID, std::int64_t* encryptionType, std::int64_t priority, std::int32_t* error) {
    if (!data || data->empty()) {
        SVX_LOG_DEFAULT(kCategory, "Empty data, not encrypting");
        if (encryptionType)
            *encryptionType = SVXEncryptionTypeNone;
        return std::nullopt;
    }
    const std::int64_t type = encryptionType ? *encryptionType : std::int64_t{SVXEncryptionTypeNone};
    if (type == SVXEncryptionTypeOTR) {
        std::optional<Data> result;
        const bool ok = SVXEncryptOTR(otrToken, priority, data, result);
        *encryptionType = SVXEncryptionTypeOTR;
        if (!ok) {
            if (error && *error == SVXEncryptionErrorTypeNone) {
                *error = SVXEncryptionErrorTypeOTREncryptionFailed;
                SVX_LOG_DEFAULT(kCategory, "OTR Encryption failed :(");
                noteEncryptionErrorForToken(std::nullopt, std::string(), std::string(), otrToken, data,
                                            SVXEncryptionTypeOTR, true, false, priority);
            }
            return std::nullopt;
        }
        SVX_LOG_DEFAULT(kCategory, "OTR Encryption success!");
        return result;
    }
    if (type == SVXEncryptionTypePublicPrivate) {
        PublicPrivateResult result;
        const bool ok =
            SVXEncryptPublicPrivate(forService, forURI, fromURI, forToken, deviceID, priority, data, result);
        *encryptionType = SVXEncryptionTypePublicPrivate;
        if (!ok) {
            if (error && *error == SVXEncryptionErrorTypeNone) {
                *error = result.invalidItemReference ? SVXEncryptionErrorTypeInvalidItemReference
                                                     : SVXEncryptionErrorTypePublicPrivateEncryptionFailed;
                SVX_LOG_DEFAULT(kCategory, "Public/Private Encryption failed :(");
                noteEncryptionErrorForToken(forToken, forURI, fromURI, forService, data,
                                            SVXEncryptionTypePublicPrivate, true, false, priority);
            }
            return std::nullopt;
        }
        SVX_LOG_DEFAULT(kCategory, "Public/Private Encryption success!");
        return result.data;
    }
    return std::nullopt;
}

std::optional<Data> SVXEncryptionHelpers::decryptMessage(
    const std::optional<Data>& data, const std::string& forURI, const std::string& fromURI,
    const std::string& forService, const std::optional<Data>& fromToken, std::int64_t encryptionType,
    std::int64_t priority, std::int32_t* error) {
    return decryptMessage(data, forURI, fromURI, forService, fromToken, std::string(), std::string(),
                          encryptionType, priority, error);
}

std::optional<Data> SVXEncryptionHelpers::decryptMessage(
    const std::optional<Data>& data, const std::string& forURI, const std::string& fromURI,
    const std::string& forService, const std::optional<Data>& fromToken, const std::string& otrToken,
    const std::string& deviceID, std::int64_t encryptionType, std::int64_t priority, std::int32_t* error) {
    if (!data || data->empty()) {
        SVX_LOG_DEFAULT(kCategory, "Decryption ignored, nil data given? :(");
        if (error)
            *error = SVXEncryptionErrorTypeNothingToDecrypt;
        return std::nullopt;
    }
    switch (encryptionType) {
        case SVXEncryptionTypeOTR: {
            std::optional<Data> result;
            if (!SVXDecryptOTR(otrToken, priority, data, result)) {
                noteEncryptionErrorForToken(std::nullopt, std::string(), std::string(), otrToken, data,
                                            encryptionType, false, false, priority);
                if (error)
                    *error = SVXEncryptionErrorTypeOTRDecryptionFailed;
                return std::nullopt;
            }
            SVX_LOG_DEFAULT(kCategory, "OTR Decryption success!");
            return result;
        }
        case SVXEncryptionTypePublicPrivate: {
            std::optional<Data> result;
            if (!SVXDecryptPublicPrivate(forService, forURI, fromURI, fromToken, deviceID, priority, data,
                                         result)) {
                SVX_LOG_DEFAULT(kCategory, "Public/Private decryption failed :(");
                noteEncryptionErrorForToken(fromToken, forURI, fromURI, forService, data, encryptionType,
                                            false, false, priority);
                if (error)
                    *error = SVXEncryptionErrorTypePublicPrivateDecryptionFailed;
                return std::nullopt;
            }
            SVX_LOG_DEFAULT(kCategory, "Public/Private decryption success!");
            return result;
        }
        case SVXEncryptionTypeNone:
            SVX_LOG_DEFAULT(kCategory, "Encryption specified, returning data");
            return data;
        default:
            return std::nullopt;
    }
}

SVXEncryptionHelpers::PublicIdentityRef SVXEncryptionHelpers::peerPublicIdentity(
    std::uint32_t dataProtectionClass, bool pairedDevice, const std::optional<Data>& token,
    const std::string& forURI, const std::string& fromURI, const std::string& forService,
    const std::string& deviceID, std::int64_t priority, bool queryWhenMissing) {
    if (token) {
        return m_collaborators.publicKeyStorage().copyPublicIdentityForToken(
            *token, forURI, fromURI, forService, static_cast<SVXMessagePriority>(priority));
    }
    if (pairedDevice) {
        return m_collaborators.copyPairedDevicePublicIdentity
                   ? m_collaborators.copyPairedDevicePublicIdentity(dataProtectionClass)
                   : nullptr;
    }
    if (!deviceID.empty()) {
        PublicIdentityRef identity = m_collaborators.publicKeyStorage().copyPersonalPublicIdentityForUniqueID(
            deviceID, static_cast<SVXMessagePriority>(priority));
        // The own device's key comes with the account's next identity queries.
        if (!identity && queryWhenMissing && m_collaborators.performOnMain) {
            auto queries = m_collaborators.issueDependentIDQueries;
            m_collaborators.performOnMain([queries] {
                if (queries)
                    queries();
            });
        }
        return identity;
    }
    return nullptr;
}

bool SVXEncryptionHelpers::SVXEncryptPublicPrivate(const std::string& forService, const std::string& forURI,
                                                   const std::string& fromURI,
                                                   const std::optional<Data>& forToken,
                                                   const std::string& deviceID, std::int64_t priority,
                                                   const std::optional<Data>& data,
                                                   PublicPrivateResult& result) {
    checkThread(priority);
    if (!data || data->empty())
        return false;
    TimingMark mark([&] {
        return std::pair{
            platform::format("Started encryption for token/URI: %@:%@", tokenText(forToken), forURI),
            platform::format("Done encryption for token/URI: %@:%@", tokenText(forToken), forURI)};
    });
    const std::uint32_t dataProtectionClass =
        m_collaborators.dataProtectionClassForPushTopic
            ? m_collaborators.dataProtectionClassForPushTopic(forService)
            : 0;
    const bool pairedDevice = isDefaultPairedDevice(deviceID);
    PublicIdentityRef peer = peerPublicIdentity(dataProtectionClass, pairedDevice, forToken, forURI, fromURI,
                                                forService, deviceID, priority, true);
    if (!peer) {
        SVXEncryptionWarn(
            platform::format("Could not find public identity for token: %@", tokenText(forToken)));
        return false;
    }
    FullIdentityRef own =
        pairedDevice
            ? (m_collaborators.latestCopyObrelleIdentity
                   ? m_collaborators.latestCopyObrelleIdentity(dataProtectionClass)
                   : nullptr)
            : (m_collaborators.copyObrelleIdentity ? m_collaborators.copyObrelleIdentity() : nullptr);
    if (!own) {
        SVXEncryptionWarn("No full identity for encryption, not encrypting");
        return false;
    }
    auto signAndProtect = bound<platform::weak_link::ObrSignAndProtectMessage>(
        5, platform::kObrelleLibraryName, platform::kObrSignAndProtectMessageSymbol);
    if (signAndProtect) {
        auto protectedData = signAndProtect(*data, *own, *peer);
        if (protectedData) {
            result.data = std::move(*protectedData);
            return true;
        }
        SVX_LOG_DEFAULT(kCategory, "   Public/Private encryption failed with error: %@",
                        protectedData.error().description());
        if (protectedData.error().code() == kInvalidItemReferenceCode) {
            SVXEncryptionWarn(
                "   ********* Security reported invalid local item ref, this is bad - we're purging this, "
                "and please file this");
            platform::Log::backtrace(kCategory);
            result.invalidItemReference = true;
        }
        return false;
    }
    SVX_LOG_DEFAULT(kCategory, "   Public/Private encryption failed with error: %@",
                    "(the call is not there)");
    return false;
}

bool SVXEncryptionHelpers::SVXEncryptOTR(const std::string& otrToken, std::int64_t priority,
                                         const std::optional<Data>& data, std::optional<Data>& result) {
    checkThread(priority);
    if (!data || data->empty())
        return false;
    TimingMark mark([&] {
        return std::pair{platform::format("Started encryption for token%@", otrToken),
                         platform::format("Done encryption for token/URI: %@", otrToken)};
    });
    OTRSessionRef session =
        m_collaborators.copySessionForToken ? m_collaborators.copySessionForToken(otrToken) : nullptr;
    if (!session) {
        SVXEncryptionWarn(platform::format("Could not find OTR session for token: %@", otrToken));
        return false;
    }
    auto protect = bound<platform::weak_link::OTRSessionSignAndProtectMessage>(
        6, platform::kSecurityLibraryName, platform::kOTRSessionSignAndProtectMessageSymbol);
    Data output;
    const std::int32_t status = protect ? protect(*session, *data, output) : kOTRUnavailableStatus;
    if (status != 0) {
        SVX_LOG_DEFAULT(kCategory, "   OTR encryption failed with error: %d", status);
        return false;
    }
    // The send counter moved: the session's owner stores what a restart needs of it.
    if (m_collaborators.saveSession)
        m_collaborators.saveSession(session, otrToken);
    result = std::move(output);
    return true;
}

bool SVXEncryptionHelpers::SVXDecryptPublicPrivate(const std::string& forService, const std::string& forURI,
                                                   const std::string& fromURI,
                                                   const std::optional<Data>& fromToken,
                                                   const std::string& deviceID, std::int64_t priority,
                                                   const std::optional<Data>& data,
                                                   std::optional<Data>& result) {
    checkThread(priority);
    if (!data || data->empty()) {
        result = Data();
        return true;
    }
    const std::uint32_t dataProtectionClass =
        m_collaborators.dataProtectionClassForPushTopic
            ? m_collaborators.dataProtectionClassForPushTopic(forService)
            : 0;
    const bool pairedDevice = isDefaultPairedDevice(deviceID);
    PublicIdentityRef peer = peerPublicIdentity(dataProtectionClass, pairedDevice, fromToken, forURI, fromURI,
                                                forService, deviceID, priority, false);
    TimingMark mark([&] {
        return std::pair{
            platform::format("Started decryption for token/URI: %@:%@", tokenText(fromToken), forURI),
            platform::format("Done decryption for token/URI: %@:%@", tokenText(fromToken), forURI)};
    });
    if (!peer) {
        SVXEncryptionWarn(
            platform::format("Could not find public identity for token: %@", tokenText(fromToken)));
        return false;
    }
    FullIdentityRef own =
        pairedDevice
            ? (m_collaborators.latestCopyObrelleIdentity
                   ? m_collaborators.latestCopyObrelleIdentity(dataProtectionClass)
                   : nullptr)
            : (m_collaborators.copyObrelleIdentity ? m_collaborators.copyObrelleIdentity() : nullptr);
    if (!own) {
        SVXEncryptionWarn("No full identity for decryption, not decrypting");
        return false;
    }
    if (isDuplicatePayload(*data)) {
        result = Data();
        return true;
    }
    auto verifyAndExpose = bound<platform::weak_link::ObrVerifyAndExposeMessage>(
        7, platform::kObrelleLibraryName, platform::kObrVerifyAndExposeMessageSymbol);
    auto open = [&](const FullIdentityRef& identity, std::string& failure) -> bool {
        if (!verifyAndExpose) {
            failure = "(the call is not there)";
            return false;
        }
        auto exposed = verifyAndExpose(*data, *peer, *identity);
        if (!exposed) {
            failure = exposed.error().description();
            return false;
        }
        result = std::move(*exposed);
        return true;
    };
    std::string failure;
    if (open(own, failure))
        return true;
    SVX_LOG_DEFAULT(kCategory, "   Public/Private decryption failed with error: %@", failure);
    own.reset();
    // The peer may still have protected it for the identity we had before the last regeneration.
    FullIdentityRef old =
        m_collaborators.copyOldObrelleIdentity ? m_collaborators.copyOldObrelleIdentity() : nullptr;
    if (!old)
        return false;
    SVX_LOG_DEFAULT(kCategory, "Decryption failed, using old full identity: %@", identityText(old.get()));
    if (open(old, failure))
        return true;
    SVX_LOG_DEFAULT(kCategory, "   Public/Private decryption using old identity failed with error: %@",
                    failure);
    return false;
}

bool SVXEncryptionHelpers::SVXDecryptOTR(const std::string& otrToken, std::int64_t priority,
                                         const std::optional<Data>& data, std::optional<Data>& result) {
    checkThread(priority);
    if (!data || data->empty()) {
        result = Data();
        return true;
    }
    TimingMark mark([&] {
        return std::pair{platform::format("Started decryption for token: %@", otrToken),
                         platform::format("Done decryption for token/URI: %@", otrToken)};
    });
    OTRSessionRef session =
        m_collaborators.copySessionForToken ? m_collaborators.copySessionForToken(otrToken) : nullptr;
    if (!session) {
        SVXEncryptionWarn(platform::format("Could not find OTR session for token: %@", otrToken));
        return false;
    }
    auto expose = bound<platform::weak_link::OTRSessionVerifyAndExposeMessage>(
        8, platform::kSecurityLibraryName, platform::kOTRSessionVerifyAndExposeMessageSymbol);
    Data output;
    const std::int32_t status = expose ? expose(*session, *data, output) : kOTRUnavailableStatus;
    if (status != 0) {
        const std::string text = platform::format(
            "Unable to decrypt OTR message for %@ with error: %d, kick off session negotiation.", otrToken,
            status);
        SVX_LOG_DEFAULT(kCategory, "%@", text);
        SVX_LOG_DEFAULT("Transport", "%@", text);
        return false;
    }
    // The receive counter moved: the session's owner stores what a restart needs of it.
    if (m_collaborators.saveSession)
        m_collaborators.saveSession(session, otrToken);
    result = std::move(output);
    return true;
}

std::optional<Data> SVXEncryptionHelpers::SVXCopyPayloadHash(const Data& protectedData) {
    auto copyHash = bound<platform::weak_link::ObrCopyProtectedMsgHash>(
        9, platform::kObrelleLibraryName, platform::kObrCopyProtectedMsgHashSymbol);
    if (!copyHash)
        return std::nullopt;
    FullIdentityRef identity =
        m_collaborators.latestCopyObrelleIdentity ? m_collaborators.latestCopyObrelleIdentity(2) : nullptr;
    if (!identity)
        return std::nullopt;
    auto hash = copyHash(protectedData, *identity);
    if (!hash)
        return std::nullopt;
    return std::move(*hash);
}

bool SVXEncryptionHelpers::isDuplicatePayload(const Data& protectedData) {
    return isDuplicateHash(SVXCopyPayloadHash(protectedData));
}

bool SVXEncryptionHelpers::isDuplicateHash(const std::optional<Data>& hash) {
    // Taking an unhashable payload for a duplicate would turn a bad payload into an empty success.
    if (!hash) {
        SVXEncryptionWarn(
            "Could not make the hash of a received payload, opening it without the duplicate check");
        return false;
    }
    platform::SVXMessageHashStore& store = m_collaborators.messageHashStore();
    if (store.containsMessageHash(*hash)) {
        SVX_LOG_DEFAULT(kHashStoreCategory, "Received duplicate payload, returning early");
        store.updateCreationDateForHash(*hash);
        return true;
    }
    store.addMessageHash(*hash);
    return false;
}

// --- the report ---

void SVXEncryptionHelpers::noteEncryptionErrorForToken(const std::optional<Data>& token,
                                                       const std::string& forURI, const std::string& fromURI,
                                                       const std::string& forService,
                                                       const std::optional<Data>& messageData,
                                                       std::int64_t type, bool encrypt, bool remote,
                                                       std::int64_t priority) {
    if (type == SVXEncryptionTypeOTR)
        return;
    const char* kind = encrypt ? "Encryption" : "Decryption";
    SVX_LOG_DEFAULT(kCategory, "%@", kStarLine);
    SVX_LOG_DEFAULT(kCategory, "*******************  %@ Error ****************************", kind);
    SVX_LOG_DEFAULT(kCategory, "%@", kStarLine);
    SVX_LOG_DEFAULT(kCategory, "***Priority: %d", static_cast<int>(priority));
    SVX_LOG_DEFAULT(kCategory, "***    From: %@", forURI);
    SVX_LOG_DEFAULT(kCategory, "***      To: %@", fromURI);
    SVX_LOG_DEFAULT(kCategory, "***");
    if (type == SVXEncryptionTypePublicPrivate) {
        SVX_LOG_DEFAULT(kCategory, "Public/Private %@ failed :(", kind);
        const std::optional<Data> localData =
            m_collaborators.publicObrelleData ? m_collaborators.publicObrelleData() : std::nullopt;
        FullIdentityRef local =
            m_collaborators.copyObrelleIdentity ? m_collaborators.copyObrelleIdentity() : nullptr;
        PublicIdentityRef remoteIdentity;
        std::optional<Data> remoteKey;
        if (token) {
            SVXPublicKeyStorage& storage = m_collaborators.publicKeyStorage();
            remoteIdentity = storage.copyPublicIdentityForToken(*token, forURI, fromURI, forService,
                                                                static_cast<SVXMessagePriority>(priority));
            remoteKey = storage.publicKeyForToken(*token, forURI, fromURI, forService);
        }
        SVX_LOG_DEFAULT(kCategory, " => Current local publicIdentity: %@",
                        local ? local->description() : std::string("(null)"));
        SVX_LOG_DEFAULT(kCategory, " => Current local publicIdentity data: %@", tokenText(localData));
        SVX_LOG_DEFAULT(kCategory, " => Current remote publicIdentity: %@",
                        identityText(remoteIdentity.get()));
        SVX_LOG_DEFAULT(kCategory, " => Current remote public key data: %@", tokenText(remoteKey));
        SVX_LOG_DEBUG(kCategory, " => Failed to %@ %zu bytes", encrypt ? "encrypt" : "decrypt",
                      messageData ? messageData->size() : std::size_t{0});
        SVX_LOG_DEFAULT(kCategory, " => Is remote: %@", remote ? "YES" : "NO");
        SVX_LOG_DEFAULT(kCategory, " => Token: %@", tokenText(token));
    } else if (type == SVXEncryptionTypeNone) {
        SVX_LOG_DEFAULT(kCategory, "  Plain text encryption error? This is non-sensical");
    }
    SVX_LOG_DEFAULT(kCategory, "%@", kStarLine);
}

}  // namespace svx
