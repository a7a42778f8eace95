#include "daemon/locallink/controller/utun_control_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "daemon/identity/encryption_controller.h"
#include "daemon/identity/encryption_types.h"
#include "daemon/identity/otr_controller.h"
#include "daemon/locallink/controller/utun_control_messages.h"
#include "platform/device_properties.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {

using Data = platform::Value::Data;
using platform::TransportThread;

constexpr const char* kLogCategory = "UTun";
constexpr std::size_t kReadSize = 2048;
constexpr std::size_t kMaxFrameLength = 0xFFFF;
// The control channel's messages are urgent work of the encryption controller.
constexpr std::int64_t kControlChannelPriority = 300;
// The replay check hashes with the class D identity.
constexpr std::int64_t kReplayCheckDataProtectionClass = 2;

struct SharedNeighbours {
    std::mutex lock;
    std::function<void()> issueGetDependentRequest;
    std::function<platform::obrelle::FullIdentityRef(std::int64_t)> latestIdentityForDataProtectionClass;
};
SharedNeighbours& sharedNeighbours() {
    static auto* neighbours = new SharedNeighbours;
    return *neighbours;
}

bool isTransientSocketError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ENOBUFS;
}

}  // namespace

const char* SVXUTunControlChannel::protectionModeName(ProtectionMode mode) {
    switch (mode) {
        case ProtectionMode::Disabled:
            return "disabled";
        case ProtectionMode::DefaultPairedPK:
            return "default paired PK";
        case ProtectionMode::DefaultPairedNone:
            return "default paired none";
        case ProtectionMode::CloudPairedPK:
            return "cloud paired PK";
        case ProtectionMode::CloudPairedNone:
            return "cloud paired none";
    }
    return "?";
}

void SVXUTunControlChannel::setSharedNeighbours(
    std::function<void()> issueGetDependentRequest,
    std::function<platform::obrelle::FullIdentityRef(std::int64_t)> latestIdentityForDataProtectionClass) {
    auto& neighbours = sharedNeighbours();
    std::lock_guard lock(neighbours.lock);
    neighbours.issueGetDependentRequest = std::move(issueGetDependentRequest);
    neighbours.latestIdentityForDataProtectionClass = std::move(latestIdentityForDataProtectionClass);
}

bool SVXUTunControlChannel::hasSharedNeighbours() {
    auto& neighbours = sharedNeighbours();
    std::lock_guard lock(neighbours.lock);
    return neighbours.issueGetDependentRequest && neighbours.latestIdentityForDataProtectionClass;
}

SVXUTunControlChannel::Collaborators SVXUTunControlChannel::sharedCollaborators(
    std::shared_ptr<platform::TransportThread> transportThread) {
    static const auto library =
        std::make_shared<const platform::obrelle::Library>(platform::obrelle::Library::linked());
    return {
        .transportThread = std::move(transportThread),
        .performOnMain = [](std::function<void()> work) { platform::Queue::main().async(std::move(work)); },
        .encryptMessageData =
            [](const Data& message, std::int64_t* type, const std::string& deviceID, std::int32_t* error) {
                return SVXEncryptionController::sharedInstance().encryptMessageData(
                    message, std::nullopt, type, deviceID, kControlChannelPriority, error);
            },
        .decryptMessageData =
            [](const Data& payload, std::int64_t type, const std::string& deviceID, std::int32_t* error) {
                return SVXEncryptionController::sharedInstance().decryptMessageData(
                    payload, std::nullopt, type, deviceID, kControlChannelPriority, error);
            },
        .issueGetDependentRequest =
            [] {
                std::function<void()> request;
                {
                    auto& neighbours = sharedNeighbours();
                    std::lock_guard lock(neighbours.lock);
                    request = neighbours.issueGetDependentRequest;
                }
                if (request)
                    request();
            },
        .latestIdentityForDataProtectionClass =
            [](std::int64_t dataProtectionClass) -> platform::obrelle::FullIdentityRef {
            std::function<platform::obrelle::FullIdentityRef(std::int64_t)> source;
            {
                auto& neighbours = sharedNeighbours();
                std::lock_guard lock(neighbours.lock);
                source = neighbours.latestIdentityForDataProtectionClass;
            }
            return source ? source(dataProtectionClass) : nullptr;
        },
        .messageHashStore = []() -> platform::SVXMessageHashStore& {
            return platform::SVXMessageHashStore::sharedInstance();
        },
        .obrelle = library,
        .otrController = []() -> SVXOTRController& { return SVXOTRController::sharedInstance(); },
    };
}

std::shared_ptr<SVXUTunControlChannel> SVXUTunControlChannel::initWithDeviceUniqueID(
    std::optional<std::string> deviceUniqueID, std::string hzquuid, ReceiveHandler receiveHandler,
    Collaborators collaborators) {
    return std::shared_ptr<SVXUTunControlChannel>(new SVXUTunControlChannel(
        std::move(deviceUniqueID), std::move(hzquuid), std::move(receiveHandler), std::move(collaborators)));
}

SVXUTunControlChannel::SVXUTunControlChannel(std::optional<std::string> deviceUniqueID, std::string hzquuid,
                                             ReceiveHandler receiveHandler, Collaborators collaborators)
    : m_deviceUniqueID(std::move(deviceUniqueID)),
      m_hzquuid(std::move(hzquuid)),
      m_receiveHandler(std::move(receiveHandler)),
      m_isDefaultPairedDevice(m_deviceUniqueID == platform::SVXDeviceDefaultPairedDeviceUniqueID),
      m_collaborators(std::move(collaborators)) {}

SVXUTunControlChannel::~SVXUTunControlChannel() {
    closeSocket();
}

std::string SVXUTunControlChannel::description() const {
    return platform::format(
        "%p <Control channel: uniqueID[%s] pendingReceive[%d] pendingSend[%d] outgoingMessages[%d] "
        "outgoingPriorityMessages[%d] encrypting[%u (pl:%u pr:%u)>",
        static_cast<const void*>(this), m_deviceUniqueID.value_or("(null)"), m_pendingDataReceive.size(),
        m_pendingDataSend.size(), m_outgoingMessages.size(), m_outgoingPriorityMessages.size(),
        m_isDefaultPairedDeviceEncrypting, m_isDefaultPairedDevicePairedLocally,
        m_isDefaultPairedDevicePairedRemotely);
}

SVXUTunControlChannel::ProtectionMode SVXUTunControlChannel::currentProtectionMode() const {
    if (m_disableEncryption)
        return ProtectionMode::Disabled;
    if (m_isDefaultPairedDevice)
        return m_isDefaultPairedDeviceEncrypting ? ProtectionMode::DefaultPairedPK
                                                 : ProtectionMode::DefaultPairedNone;
    return m_deviceUniqueID ? ProtectionMode::CloudPairedPK : ProtectionMode::CloudPairedNone;
}

bool SVXUTunControlChannel::isDefaultPairedDeviceStartingToEncrypt() const {
    return m_isDefaultPairedDevice && !m_isDefaultPairedDeviceEncrypting && m_localIdentity &&
           m_remoteIdentity;
}

// --- socket ---

void SVXUTunControlChannel::closeSocket() {
    if (m_sd == -1)
        return;
    if (m_collaborators.transportThread)
        m_collaborators.transportThread->removeSocket(m_sd);
    ::close(m_sd);
    m_sd = -1;
}

void SVXUTunControlChannel::useSocket(int sd, const std::optional<Data>& firstMessage) {
    if (sd == -1) {
        SVX_LOG_ERROR(kLogCategory, "control channel cannot use socket: -1");
        return;
    }
    closeSocket();
    m_pendingDataReceive.clear();
    m_pendingDataSend.clear();
    // A priority frame that was only partly written is gone with the buffer; a normal one is still
    // first in its queue and goes again whole.
    m_sendingPriorityMessage = false;
    m_newSocket = true;
    if (isDefaultPairedDeviceStartingToEncrypt())
        m_isDefaultPairedDeviceEncrypting = true;
    m_sd = sd;
    m_sendSuspended = false;
    // The handlers read and write until the socket would block; they must never wait on it.
    if (const int flags = ::fcntl(sd, F_GETFL); flags != -1)
        (void)::fcntl(sd, F_SETFL, flags | O_NONBLOCK);
    const std::weak_ptr<SVXUTunControlChannel> weak = weak_from_this();
    m_collaborators.transportThread->addSocket(
        sd,
        [weak] {
            if (auto self = weak.lock())
                self->readHandler();
        },
        [weak] {
            if (auto self = weak.lock())
                self->writeHandler();
        });
    if (firstMessage)
        m_outgoingPriorityMessages.push_front(*firstMessage);
    checkSendNewMessage();
}

void SVXUTunControlChannel::suspendWrites() {
    m_sendSuspended = true;
    if (m_sd != -1)
        m_collaborators.transportThread->suspendSocket(m_sd, TransportThread::kDirectionWrite);
}

bool SVXUTunControlChannel::connectFailed(const char* direction) {
    int error = 0;
    socklen_t length = sizeof(error);
    const int result = ::getsockopt(m_sd, SOL_SOCKET, SO_ERROR, &error, &length);
    SVX_LOG_DEFAULT(kLogCategory,
                    "UTunController control channel for [%s] connected for %s (getsockopt=%d error=%d: %s)",
                    m_hzquuid, direction, result, error, std::strerror(error));
    if (result != 0 || error == 0)
        return false;
    closeSocket();
    report(std::nullopt, false, false);
    return true;
}

void SVXUTunControlChannel::reportDisconnect() {
    report(std::nullopt, !isDefaultPairedDeviceStartingToEncrypt(), false);
}

void SVXUTunControlChannel::report(const std::optional<Data>& message, bool reset, bool decryptionFailure) {
    // The handler may drop the owner's last reference or replace itself.
    const auto self = shared_from_this();
    const ReceiveHandler handler = m_receiveHandler;
    if (handler)
        handler(message, reset, decryptionFailure);
}

void SVXUTunControlChannel::reportLater(bool decryptionFailure) {
    const std::weak_ptr<SVXUTunControlChannel> weak = weak_from_this();
    const auto thread = m_collaborators.transportThread;
    m_collaborators.performOnMain([weak, thread, decryptionFailure] {
        thread->addBlock([weak, thread, decryptionFailure](bool cancelled) {
            const auto self = weak.lock();
            if (!self)
                return;
            if (!cancelled) {
                if (self->m_sd != -1)
                    thread->removeSocket(self->m_sd);
                self->report(std::nullopt, true, decryptionFailure);
            }
            if (decryptionFailure)
                self->m_receiveHandlerBeingCalled = false;
        });
    });
}

// --- receiving ---

void SVXUTunControlChannel::readHandler() {
    const auto self = shared_from_this();
    if (m_newSocket) {
        m_newSocket = false;
        if (connectFailed("read"))
            return;
    }
    std::uint8_t buffer[kReadSize];
    const ssize_t received = ::recv(m_sd, buffer, sizeof(buffer), 0);
    if (received < 0) {
        const int error = errno;
        if (isTransientSocketError(error))
            return;
        SVX_LOG_ERROR(kLogCategory,
                      "UTunController control channel for [%s] disconnected on recv: errno=%d: %s", m_hzquuid,
                      error, std::strerror(error));
        closeSocket();
        reportDisconnect();
        return;
    }
    if (received == 0) {
        closeSocket();
        SVX_LOG_DEFAULT(kLogCategory,
                        "UTunController control channel for [%s] disconnected on recv: connection closed",
                        m_hzquuid);
        reportDisconnect();
        return;
    }
    m_pendingDataReceive.insert(m_pendingDataReceive.end(), buffer, buffer + received);
    while (m_pendingDataReceive.size() >= 2) {
        const std::size_t length = std::size_t{m_pendingDataReceive[0]} << 8 | m_pendingDataReceive[1];
        if (m_pendingDataReceive.size() - 2 < length)
            break;
        Data payload(m_pendingDataReceive.begin() + 2, m_pendingDataReceive.begin() + 2 + length);
        m_pendingDataReceive.erase(m_pendingDataReceive.begin(), m_pendingDataReceive.begin() + 2 + length);
        processFrame(payload);
    }
}

void SVXUTunControlChannel::processFrame(const Data& payload) {
    const ProtectionMode mode = currentProtectionMode();
    std::int32_t code = 0;
    auto message = unprotect(payload, mode, code);
    if (message) {
        SVX_LOG_DEBUG(kLogCategory, "control channel received (%s) %zuB as %s", protectionModeName(mode),
                      payload.size(), SVXUTunControlMessageSummary(*message));
        report(message, false, false);
        return;
    }
    SVX_LOG_ERROR(
        kLogCategory,
        "control channel failed to decrypt (%s) of control channel data: %d (tarrow %u encrypting %u, "
        "pairedLocally %u pairedRemotely %u)",
        protectionModeName(mode), code, m_isDefaultPairedDevice, m_isDefaultPairedDeviceEncrypting,
        m_isDefaultPairedDevicePairedLocally, m_isDefaultPairedDevicePairedRemotely);
    if (m_receiveHandlerBeingCalled) {
        SVX_LOG_DEFAULT(kLogCategory, "receiveHandler is being called, so ignore this one");
        return;
    }
    m_receiveHandlerBeingCalled = true;
    SVX_LOG_DEFAULT(kLogCategory, "Dispatch receiveHandler");
    reportLater(true);
}

// --- sending ---

void SVXUTunControlChannel::sendMessage(const std::optional<Data>& message) {
    if (!message)
        return;
    m_outgoingMessages.push_back(*message);
    checkSendNewMessage();
}

void SVXUTunControlChannel::sendPriorityMessage(const std::optional<Data>& message) {
    if (!message)
        return;
    m_outgoingPriorityMessages.push_back(*message);
    checkSendNewMessage();
}

void SVXUTunControlChannel::checkSendNewMessage() {
    while (m_sd != -1 && m_pendingDataSend.empty() &&
           !(m_outgoingMessages.empty() && m_outgoingPriorityMessages.empty())) {
        Data message;
        if (!m_outgoingPriorityMessages.empty()) {
            message = std::move(m_outgoingPriorityMessages.front());
            m_outgoingPriorityMessages.pop_front();
            m_sendingPriorityMessage = true;
        } else if (m_isDefaultPairedDevice && !m_isDefaultPairedDeviceEncrypting &&
                   (m_isDefaultPairedDevicePairedLocally || m_isDefaultPairedDevicePairedRemotely)) {
            // Normal messages wait for protection once either side has paired; priority ones (the
            // handshake among them) never do.
            SVX_LOG_DEFAULT(kLogCategory,
                            "control channel suspending (%d) awaiting default paired encryption negotiation",
                            m_sendSuspended);
            if (!m_sendSuspended)
                suspendWrites();
            return;
        } else {
            message = m_outgoingMessages.front();
        }
        const ProtectionMode mode = currentProtectionMode();
        std::int32_t code = 0;
        auto payload = protect(message, mode, code);
        if (!payload) {
            SVX_LOG_ERROR(
                kLogCategory,
                "control channel failed to encrypt (%s) message [%s] error: %d (_sendingPriorityMessage: "
                "%d)  (tarrow %u encrypting %u, pairedLocally %u pairedRemotely %u)",
                protectionModeName(mode), SVXUTunControlMessageSummary(message), code,
                m_sendingPriorityMessage, m_isDefaultPairedDevice, m_isDefaultPairedDeviceEncrypting,
                m_isDefaultPairedDevicePairedLocally, m_isDefaultPairedDevicePairedRemotely);
            m_sendingPriorityMessage = false;
            m_collaborators.performOnMain([request = m_collaborators.issueGetDependentRequest] {
                if (request)
                    request();
            });
            reportLater(false);
            return;
        }
        if (payload->size() > kMaxFrameLength) {
            // No caller makes one; a message that can never be framed must not block its queue.
            SVX_LOG_ERROR(kLogCategory,
                          "control channel cannot frame message [%s] of %zuB protected, dropped",
                          SVXUTunControlMessageSummary(message), payload->size());
            if (!m_sendingPriorityMessage)
                m_outgoingMessages.pop_front();
            m_sendingPriorityMessage = false;
            continue;
        }
        m_pendingDataSend.push_back(static_cast<std::uint8_t>(payload->size() >> 8));
        m_pendingDataSend.push_back(static_cast<std::uint8_t>(payload->size()));
        m_pendingDataSend.insert(m_pendingDataSend.end(), payload->begin(), payload->end());
        SVX_LOG_DEBUG(kLogCategory, "control channel sending (%s) %s as %zuB", protectionModeName(mode),
                      SVXUTunControlMessageSummary(message), payload->size());
        if (m_sendSuspended) {
            m_sendSuspended = false;
            m_collaborators.transportThread->resumeSocket(m_sd, TransportThread::kDirectionWrite);
        }
    }
}

void SVXUTunControlChannel::writeHandler() {
    const auto self = shared_from_this();
    if (m_newSocket) {
        m_newSocket = false;
        if (connectFailed("write"))
            return;
    }
    if (m_pendingDataSend.empty()) {
        suspendWrites();
        return;
    }
    const ssize_t sent = ::send(m_sd, m_pendingDataSend.data(), m_pendingDataSend.size(), MSG_NOSIGNAL);
    if (sent < 0) {
        const int error = errno;
        if (isTransientSocketError(error))
            return;
        SVX_LOG_ERROR(kLogCategory,
                      "UTunController control channel for [%s] disconnected on send: errno=%d: %s", m_hzquuid,
                      error, std::strerror(error));
        closeSocket();
        reportDisconnect();
        return;
    }
    if (sent == 0) {
        SVX_LOG_DEFAULT(kLogCategory, "control channel sent 0 bytes - try again later (%d)", m_sd);
        return;
    }
    m_pendingDataSend.erase(m_pendingDataSend.begin(), m_pendingDataSend.begin() + sent);
    if (!m_pendingDataSend.empty())
        return;
    if (m_sendingPriorityMessage)
        m_sendingPriorityMessage = false;
    else if (m_outgoingMessages.empty())
        SVX_LOG_DEFAULT(kLogCategory, "control channel finished sending bytes but no message to remove");
    else
        m_outgoingMessages.pop_front();
    if (!m_outgoingMessages.empty() || !m_outgoingPriorityMessages.empty()) {
        checkSendNewMessage();
    } else {
        suspendWrites();
        SVX_LOG_DEBUG(kLogCategory, "control channel finished sending bytes no more message send pending");
    }
}

void SVXUTunControlChannel::clearChannel() {
    SVX_LOG_DEFAULT(kLogCategory, "Clearing %s", description());
    m_pendingDataReceive.clear();
    m_pendingDataSend.clear();
    m_outgoingMessages.clear();
    m_sendingPriorityMessage = false;
}

// --- protection ---

void SVXUTunControlChannel::setDefaultPairedDeviceOptions(
    const std::optional<DefaultPairedDeviceOptions>& options) {
    m_localIdentity = options ? options->localIdentity : nullptr;
    m_remoteIdentity = options ? options->remoteIdentity : nullptr;
}

void SVXUTunControlChannel::encryptControlChannelForDefaultPairedDevice() {
    if (!m_localIdentity || !m_remoteIdentity) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "UTunController control channel asked to encrypt without keys (local %p remote %p)",
                        m_localIdentity, m_remoteIdentity);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "UTunController control channel asked to encrypt");
    m_isDefaultPairedDeviceEncrypting = true;
    if (m_sd != -1) {
        m_collaborators.transportThread->removeSocket(m_sd);
        report(std::nullopt, false, false);
    }
}

std::optional<Data> SVXUTunControlChannel::protect(const Data& message, ProtectionMode mode,
                                                   std::int32_t& code) {
    code = 0;
    if (mode == ProtectionMode::Disabled)
        return message;
    if (mode == ProtectionMode::DefaultPairedPK)
        return protectMessage(message, code);
    std::int64_t type =
        mode == ProtectionMode::CloudPairedPK ? SVXEncryptionTypePublicPrivate : SVXEncryptionTypeNone;
    std::int32_t error = 0;
    std::optional<Data> payload;
    if (m_collaborators.encryptMessageData)
        payload = m_collaborators.encryptMessageData(message, &type, m_deviceUniqueID.value_or(""), &error);
    if (!payload)
        code = error ? error : kSVXUTunControlChannelProtectionFailed;
    return payload;
}

std::optional<Data> SVXUTunControlChannel::unprotect(const Data& payload, ProtectionMode mode,
                                                     std::int32_t& code) {
    code = 0;
    if (mode == ProtectionMode::Disabled)
        return payload;
    if (mode == ProtectionMode::DefaultPairedPK)
        return exposeMessage(payload, code);
    const std::int64_t type =
        mode == ProtectionMode::CloudPairedPK ? SVXEncryptionTypePublicPrivate : SVXEncryptionTypeNone;
    std::int32_t error = 0;
    std::optional<Data> message;
    if (m_collaborators.decryptMessageData)
        message = m_collaborators.decryptMessageData(payload, type, m_deviceUniqueID.value_or(""), &error);
    if (!message)
        code = error ? error : kSVXUTunControlChannelVerificationFailed;
    return message;
}

std::optional<Data> SVXUTunControlChannel::protectMessage(const Data& message, std::int32_t& code) {
    code = kSVXUTunControlChannelProtectionFailed;
    if (message.empty())
        return std::nullopt;
    const auto& library = *m_collaborators.obrelle;
    if (!library.signAndProtectMessage || !m_localIdentity || !m_remoteIdentity) {
        SVX_LOG_ERROR("Encryption", "   Public/Private encryption failed with error: %@",
                      std::string(!library.signAndProtectMessage ? "no protection function" : "no identity"));
        return std::nullopt;
    }
    auto payload = library.signAndProtectMessage(message, *m_localIdentity, *m_remoteIdentity);
    if (!payload) {
        SVX_LOG_ERROR("Encryption", "   Public/Private encryption failed with error: %@", payload.error());
        if (payload.error().code() == kSVXSecurityErrorInvalidItemReference) {
            SVX_LOG_ERROR(kLogCategory, "control channel protection met an invalid item reference");
            platform::Log::backtrace(kLogCategory);
            code = kSVXUTunControlChannelInvalidItemReference;
        }
        return std::nullopt;
    }
    code = 0;
    return std::move(payload).value();
}

std::optional<Data> SVXUTunControlChannel::exposeMessage(const Data& payload, std::int32_t& code) {
    code = 0;
    if (payload.empty())
        return Data{};
    code = kSVXUTunControlChannelVerificationFailed;
    const auto& library = *m_collaborators.obrelle;
    // Without the hash the replay check cannot be made: the frame is refused rather than opened
    // unchecked.
    const auto identity =
        m_collaborators.latestIdentityForDataProtectionClass
            ? m_collaborators.latestIdentityForDataProtectionClass(kReplayCheckDataProtectionClass)
            : nullptr;
    if (!library.copyProtectedMsgHash || !identity) {
        SVX_LOG_ERROR(kLogCategory, "control channel cannot compute the protected message hash (%s)",
                      !identity ? "no identity" : "no hash function");
        return std::nullopt;
    }
    auto hash = library.copyProtectedMsgHash(payload, *identity);
    if (!hash) {
        SVX_LOG_ERROR(kLogCategory, "control channel cannot compute the protected message hash (%@)",
                      hash.error());
        return std::nullopt;
    }
    auto& store = m_collaborators.messageHashStore();
    if (store.containsMessageHash(*hash)) {
        SVX_LOG_DEFAULT("SVXMessageHashStore", "SVX message hash found, returning early");
        store.updateCreationDateForHash(*hash);
        code = 0;
        return Data{};
    }
    // Added before opening: the same bytes again are a replay whether or not they opened.
    store.addMessageHash(*hash);
    if (!library.verifyAndExposeMessage || !m_localIdentity || !m_remoteIdentity) {
        SVX_LOG_ERROR("Encryption", "   Public/Private decryption failed with error: %@",
                      std::string(!library.verifyAndExposeMessage ? "no exposure function" : "no identity"));
        return std::nullopt;
    }
    auto message = library.verifyAndExposeMessage(payload, *m_remoteIdentity, *m_localIdentity);
    if (!message) {
        SVX_LOG_ERROR("Encryption", "   Public/Private decryption failed with error: %@", message.error());
        return std::nullopt;
    }
    code = 0;
    return std::move(message).value();
}

// --- test hook and end ---

void SVXUTunControlChannel::simulateDecryptionFailure() {
    SVX_LOG_DEFAULT(kLogCategory,
                    "control channel simulating decryption failure ############### - close socket / call "
                    "receive handler");
    closeSocket();
    report(std::nullopt, true, true);
}

void SVXUTunControlChannel::invalidate() {
    closeSocket();
    m_receiveHandler = nullptr;
}

// --- OTR negotiation ---

void SVXUTunControlChannel::sendOTRNegotiationMessage(const std::optional<std::string>& token,
                                                      std::uint32_t negotiationCount,
                                                      const std::optional<Data>& negotiationData) {
    if (!token || !negotiationData)
        return;
    auto message = createOTRNegotiationMessage(*token, negotiationCount, *negotiationData);
    if (!message) {
        SVX_LOG_ERROR(kLogCategory, "cannot send OTRNegotiationData of %zuB for %s", negotiationData->size(),
                      *token);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "send control message: OTRNegotiationData (%uB) for %s, count:%08x",
                    message->size(), *token, negotiationCount);
    sendMessage(message);
}

bool SVXUTunControlChannel::processOTRNegotiationMessage(const std::optional<Data>& message) {
    if (!message)
        return false;
    auto negotiation = readOTRNegotiationMessage(*message);
    if (!negotiation || !m_collaborators.otrController)
        return false;
    m_collaborators.otrController().processNegotiationData(
        negotiation->negotiationData, platform::SVXDeviceDefaultPairedDeviceUniqueID,
        negotiation->token.value_or(""), negotiation->negotiationCount);
    return true;
}

void SVXUTunControlChannel::suspendOTRNegotiation(const std::string& token) {
    m_collaborators.otrController().suspendSessionNegotiation(token);
}

void SVXUTunControlChannel::resumeOTRNegotiation() {
    m_collaborators.otrController().resumeSessionNegotiation();
}

}  // namespace svx
