#include "daemon/sessions/session.h"

#include "platform/clock.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/text.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDSession";

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

}  // namespace

platform::Value SVXDSession::destinationsValue(const std::set<std::string>& destinations) {
    platform::Value::Array shown;
    for (const std::string& destination : destinations)
        shown.emplace_back(platform::redactedURIForLog(destination));
    return platform::Value(std::move(shown));
}

SVXDSession::SVXDSession(std::string accountID, std::set<std::string> destinations,
                         std::int32_t transportType, std::string uniqueID, bool isInitiator,
                         std::int64_t peerProtocolVersion, std::string_view serviceIdentifier)
    : m_uniqueID(std::move(uniqueID)),
      m_accountID(std::move(accountID)),
      m_destinations(std::move(destinations)),
      m_isInitiator(isInitiator),
      m_peerProtocolVersion(peerProtocolVersion),
      m_isLegacy(!platform::equalsIgnoringCase(serviceIdentifier, kSVXDSessionTunnelServiceIdentifier)),
      m_state(isInitiator ? kSVXDSessionStateCreatedAsInitiator : kSVXDSessionStateCreatedAsReceiver) {
    // Every session runs the same way whatever transport was asked for, so the type is not kept.
    (void)transportType;
    // --- timers, ending and data path ---
    m_anchor = std::make_shared<Anchor>(this);
    m_serviceIdentifier = std::string(serviceIdentifier);
    m_participantID = platform::stringGUID();
    m_connectionTimeout =
        m_isLegacy ? kSVXDSessionLegacyConnectionTimeout : kSVXDSessionTunnelConnectionTimeout;
    m_endSessionTimeout =
        m_isLegacy ? kSVXDSessionLegacyEndSessionTimeout : kSVXDSessionTunnelEndSessionTimeout;
    if (m_isLegacy) {
        m_connection = SVXSessionConnection::create(platform::Queue::createSerial(
            platform::format("com.orvale.svx.Session-ConnectionQueue-%@", m_uniqueID)));
        m_connection->setDelegate(std::weak_ptr<SVXSessionConnectionDelegate>(m_anchor));
    }
    // --- end timers, ending and data path ---
    SVX_LOG_DEFAULT(kLogCategory, "Created session (%@) %@ with destinations %@",
                    isInitiator ? "outgoing" : "incoming", m_uniqueID, destinationsValue(m_destinations));
    if (!isInitiator)
        setInvitationTimeoutTimer();
}

SVXDSession::~SVXDSession() {
    // --- timers, ending and data path ---
    {
        std::lock_guard lock(m_anchor->mutex);
        m_anchor->session = nullptr;
    }
    m_keyMaterial.fill(0);
    SRTPSessionRelease(m_encryptionState);
    SVX_LOG_DEFAULT(kLogCategory, "Destroyed session %@", m_uniqueID);
    m_state = kSVXDSessionStateEnded;
    cleanupSessionConnection();
    if (m_baseSocketPairConnection)
        m_baseSocketPairConnection->endSession();
    // The timers hold only the anchor: they are invalidated here, as nothing fires them for a gone session.
    for (auto* timer : {&m_inviteTimer, &m_connectionTimer, &m_endSessionTimer})
        if (*timer)
            (*timer)->invalidate();
    updateCriticalReliabilityState();
    // --- end timers, ending and data path ---
}

std::uint32_t SVXDSession::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

std::uint32_t SVXDSession::reason() const {
    std::lock_guard lock(m_mutex);
    return m_reason;
}

double SVXDSession::inviteTimeout() const {
    std::lock_guard lock(m_mutex);
    return m_inviteTimeout;
}

std::string SVXDSession::clientID() const {
    std::lock_guard lock(m_mutex);
    return m_clientID;
}

SVXDSession::OptionalData SVXDSession::remoteBlob() const {
    std::lock_guard lock(m_mutex);
    return m_remoteBlob;
}

void SVXDSession::setRemoteBlob(OptionalData blob) {
    std::lock_guard lock(m_mutex);
    m_remoteBlob = std::move(blob);
}

SVXDSession::KeyMaterial SVXDSession::keyMaterial() const {
    std::lock_guard lock(m_mutex);
    return m_keyMaterial;
}

void SVXDSession::setKeyMaterial(const KeyMaterial& keyMaterial) {
    std::lock_guard lock(m_mutex);
    m_keyMaterial = keyMaterial;
}

std::uint32_t SVXDSession::SSRCRecv() const {
    std::lock_guard lock(m_mutex);
    return m_SSRCRecv;
}

void SVXDSession::setSSRCRecv(std::uint32_t ssrc) {
    std::lock_guard lock(m_mutex);
    m_SSRCRecv = ssrc;
}

std::uint16_t SVXDSession::seqRecvStart() const {
    std::lock_guard lock(m_mutex);
    return m_seqRecvStart;
}

void SVXDSession::setSeqRecvStart(std::uint16_t sequence) {
    std::lock_guard lock(m_mutex);
    m_seqRecvStart = sequence;
}

std::optional<platform::Value> SVXDSession::remoteUseCloudPairedControlChannel() const {
    std::lock_guard lock(m_mutex);
    return m_remoteUseCloudPairedControlChannel;
}

void SVXDSession::setRemoteUseCloudPairedControlChannel(std::optional<platform::Value> value) {
    std::lock_guard lock(m_mutex);
    m_remoteUseCloudPairedControlChannel = std::move(value);
}

void SVXDSession::setClientID(std::string clientID) {
    std::lock_guard lock(m_mutex);
    m_clientID = std::move(clientID);
}

void SVXDSession::sendInvitationWithOptions(const std::optional<platform::Value::Dict>& options,
                                            bool declineOnError) {
    sendInvitation(options, std::nullopt, declineOnError);
}

void SVXDSession::sendInvitationWithData(const OptionalData& data, bool declineOnError) {
    sendInvitation(std::nullopt, data, declineOnError);
}

void SVXDSession::sendInvitation(const std::optional<platform::Value::Dict>& options,
                                 const OptionalData& data, bool declineOnError) {
    // The options and data are the client's own: their size is enough for the log.
    SVX_LOG_DEFAULT(kLogCategory, "Invitation for session %@: %zu option(s), declineOnError %s", m_uniqueID,
                    options ? options->size() : 0, yesNo(declineOnError));
    // Nothing is sent, so the state stays where it was: the session is not waiting for an answer.
    signallingUnavailable("INVITATION", data);
}

void SVXDSession::acceptInvitationWithData(const OptionalData& data) {
    const bool towardsPairedDevice = !m_destinations.empty() && m_ending.isDefaultPairedDevice &&
                                     m_ending.isDefaultPairedDevice(*m_destinations.rbegin());
    {
        std::lock_guard lock(m_mutex);
        m_startConnectingDate = platform::Clock::now();
        if (!towardsPairedDevice && (!m_remoteBlob || m_remoteBlob->empty())) {
            SVX_LOG_DEFAULT(kLogCategory, "No remote blob, bailing...");
        } else {
            m_state = kSVXDSessionStateConnecting;
        }
    }
    if (state() != kSVXDSessionStateConnecting) {
        endSessionWithReason(kSVXDSessionEndReasonNoRemoteConnectionData);
        return;
    }
    clearAllTimers();
    setConnectionTimeoutTimer();
    // The connection itself is prepared by the signalling, which is not there yet.
    signallingUnavailable("ACCEPT", data);
}

void SVXDSession::declineInvitationWithData(const OptionalData& data) {
    clearAllTimers();
    signallingUnavailable("DECLINE", data);
    endSessionWithReason(kSVXDSessionEndReasonDeclined);
}

void SVXDSession::cancelInvitationWithData(const OptionalData& data) {
    if (!m_isInitiator) {
        SVX_LOG_ERROR(kLogCategory, "We are the receiver, we can only DECLINE the invite, not CANCEL");
        declineInvitationWithData(data);
    } else {
        clearAllTimers();
        signallingUnavailable("CANCEL", data);
    }
    endSessionWithReason(kSVXDSessionEndReasonCancelled);
}

void SVXDSession::sendSessionMessage(const OptionalData& message) {
    signallingUnavailable("MESSAGE", message);
}

std::string SVXDSession::description() const {
    return platform::format("<%p> - uniqueID: %@   accountID: %@   destinations: %@   transportType: %@",
                            static_cast<const void*>(this), m_uniqueID, m_accountID,
                            destinationsValue(m_destinations), "Unreliable");
}

void SVXDSession::signallingUnavailable(const char* command, const OptionalData& data) const {
    SVX_LOG_DEFAULT(kLogCategory,
                    "Session signalling is not available yet: %s for session %@ (%zu bytes of client data) "
                    "to %@ not sent",
                    command, m_uniqueID, data ? data->size() : 0, destinationsValue(m_destinations));
}

void SVXDSession::receivedSignalling(const char* command, const platform::Value::Dict& payload,
                                     const std::optional<std::string>& fromID) const {
    // The payload comes from the other end: its keys only.
    platform::Value::Array keys;
    for (const auto& entry : payload)
        keys.emplace_back(entry.first);
    SVX_LOG_DEFAULT(kLogCategory, "Session %@ received %s from %@ (keys %@)", m_uniqueID, command,
                    fromID ? platform::Value(*fromID) : platform::Value(), platform::Value(std::move(keys)));
}

void SVXDSession::receivedAcceptMessage(const platform::Value::Dict& payload,
                                        const std::optional<std::string>& fromID) {
    receivedSignalling("ACCEPT", payload, fromID);
}

void SVXDSession::receivedDeclineMessage(const platform::Value::Dict& payload,
                                         const std::optional<std::string>& fromID) {
    receivedSignalling("DECLINE", payload, fromID);
}

void SVXDSession::receivedCancelMessage(const platform::Value::Dict& payload,
                                        const std::optional<std::string>& fromID) {
    receivedSignalling("CANCEL", payload, fromID);
}

void SVXDSession::receivedSessionMessage(const platform::Value::Dict& payload,
                                         const std::optional<std::string>& fromID) {
    receivedSignalling("MESSAGE", payload, fromID);
}

void SVXDSession::receivedEndMessage(const platform::Value::Dict& payload,
                                     const std::optional<std::string>& fromID) {
    receivedSignalling("END", payload, fromID);
}

}  // namespace svx
