#include "daemon/sessions/session.h"

#include "platform/log.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/text.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDSession";

// Destinations as a log shows them: a token URI carries the peer's push token, shown by size.
platform::Value destinationsValue(const std::set<std::string>& destinations) {
    platform::Value::Array shown;
    for (const std::string& destination : destinations)
        shown.emplace_back(platform::redactedURIForLog(destination));
    return platform::Value(std::move(shown));
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

}  // namespace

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
    SVX_LOG_DEFAULT(kLogCategory, "Created session (%@) %@ with destinations %@",
                    isInitiator ? "outgoing" : "incoming", m_uniqueID, destinationsValue(m_destinations));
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

std::optional<bool> SVXDSession::audioEnabled() const {
    std::lock_guard lock(m_mutex);
    return m_audioEnabled;
}

std::optional<bool> SVXDSession::muted() const {
    std::lock_guard lock(m_mutex);
    return m_muted;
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

void SVXDSession::endSessionWithReason(std::uint32_t reason) {
    std::lock_guard lock(m_mutex);
    endSessionWithReasonLocked(reason);
}

void SVXDSession::runConnectivityCheckWithCompletionBlock(std::function<void(bool success)> completion) {
    if (!completion)
        return;
    const bool success = m_isLegacy;
    if (!success)
        SVX_LOG_DEFAULT(kLogCategory, "No local-link connectivity check for session %@", m_uniqueID);
    platform::Queue::main().async([completion = std::move(completion), success] { completion(success); });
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
    std::lock_guard lock(m_mutex);
    if (!m_remoteBlob || m_remoteBlob->empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No remote blob, bailing...");
        endSessionWithReasonLocked(kSVXDSessionEndReasonNoRemoteConnectionData);
        return;
    }
    // Without a connection to prepare the session cannot go on to connecting.
    signallingUnavailable("ACCEPT", data);
}

void SVXDSession::declineInvitationWithData(const OptionalData& data) {
    std::lock_guard lock(m_mutex);
    signallingUnavailable("DECLINE", data);
    endSessionWithReasonLocked(kSVXDSessionEndReasonDeclined);
}

void SVXDSession::cancelInvitationWithData(const OptionalData& data) {
    std::lock_guard lock(m_mutex);
    if (!m_isInitiator) {
        SVX_LOG_ERROR(kLogCategory, "We are the receiver, we can only DECLINE the invite, not CANCEL");
        signallingUnavailable("DECLINE", data);
        endSessionWithReasonLocked(kSVXDSessionEndReasonDeclined);
    } else {
        signallingUnavailable("CANCEL", data);
    }
    endSessionWithReasonLocked(kSVXDSessionEndReasonCancelled);
}

void SVXDSession::endSession() {
    std::lock_guard lock(m_mutex);
    endSessionWithReasonLocked(m_isInitiator ? kSVXDSessionEndReasonEndedByInitiator
                                             : kSVXDSessionEndReasonEndedByReceiver);
}

void SVXDSession::endSessionWithData(const OptionalData& data) {
    std::lock_guard lock(m_mutex);
    SVX_LOG_DEFAULT(kLogCategory, "Ending session with data");
    m_state = kSVXDSessionStateEnded;
    signallingUnavailable("END", data);
    endSessionWithReasonLocked(kSVXDSessionEndReasonEndedByInitiator);
}

void SVXDSession::sendSessionMessage(const OptionalData& message) {
    signallingUnavailable("MESSAGE", message);
}

void SVXDSession::setAudioEnabled(bool enabled) {
    std::lock_guard lock(m_mutex);
    SVX_LOG_DEFAULT(kLogCategory, "Enabling audio ? %@", yesNo(enabled));
    m_audioEnabled = enabled;
}

void SVXDSession::setMuted(bool muted) {
    std::lock_guard lock(m_mutex);
    SVX_LOG_DEFAULT(kLogCategory, "Muting ? %@", yesNo(muted));
    m_muted = muted;
}

void SVXDSession::setInviteTimeout(std::int32_t seconds) {
    std::lock_guard lock(m_mutex);
    SVX_LOG_DEFAULT(kLogCategory, "Setting invite timeout to: %d", seconds);
    m_inviteTimeout = static_cast<double>(seconds);
}

void SVXDSession::startListeningOnClientSocket(platform::qlm::UniqueFd socket, bool isRawSocket) {
    SVX_LOG_DEFAULT(kLogCategory, "Session %@ takes client socket %d (raw %d)", m_uniqueID, socket.get(),
                    isRawSocket ? 1 : 0);
    std::lock_guard lock(m_mutex);
    m_clientSocket = std::move(socket);
    m_clientSocketIsRaw = isRawSocket;
}

bool SVXDSession::hasClientSocket() const {
    std::lock_guard lock(m_mutex);
    return m_clientSocket.valid();
}

bool SVXDSession::clientSocketIsRaw() const {
    std::lock_guard lock(m_mutex);
    return m_clientSocketIsRaw;
}

void SVXDSession::cleanupSession() {
    SVX_LOG_DEFAULT(kLogCategory, "Cleanup session: %@", description());
    std::lock_guard lock(m_mutex);
    m_state = kSVXDSessionStateEnded;
    m_clientSocket.reset();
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

void SVXDSession::endSessionWithReasonLocked(std::uint32_t reason) {
    SVX_LOG_DEFAULT(kLogCategory, "Ending session");
    m_reason = reason;
    m_state = kSVXDSessionStateEnded;
    SVX_LOG_DEFAULT(kLogCategory,
                    "Session %@ ended with reason %u; no session callback reaches the clients yet",
                    m_uniqueID, reason);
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
