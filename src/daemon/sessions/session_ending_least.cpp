// The least the session's timers, ending and device socket do until their own code takes their
// place: an end records its reason and the state, timers are not armed, a client socket is only
// held, and a device socket is not opened.
#include "daemon/sessions/session.h"
#include "platform/log.h"
#include "platform/session_message_keys.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "SVXDSession";
}

void SVXDSession::setInvitationTimeoutTimer() {}
void SVXDSession::setConnectionTimeoutTimer() {}
void SVXDSession::clearAllTimers() {}

void SVXDSession::handleSendrikError(const std::optional<platform::Error>& error) {
    if (error)
        SVX_LOG_ERROR(kLogCategory, "Media connection error %@ for session %@", error->description(),
                      m_uniqueID);
}

void SVXDSession::openSocketToDevice(const std::string& deviceID) {
    SVX_LOG_DEFAULT(kLogCategory, "Session %@ does not open a socket to device %@", m_uniqueID, deviceID);
}

void SVXDSession::connectionDidStart(SVXSessionConnection&, bool didStart,
                                     const std::optional<platform::Error>&) {
    if (didStart)
        m_state = kSVXDSessionStateStarted;
}

void SVXDSession::connectionDidStop(SVXSessionConnection&, const std::optional<platform::Error>&) {}

void SVXDSession::endSessionWithReason(std::uint32_t reason) {
    SVX_LOG_DEFAULT(kLogCategory, "Ending session");
    m_reason = reason;
    m_state = kSVXDSessionStateEnded;
    if (m_collaborators.updateCriticalReliabilityState)
        m_collaborators.updateCriticalReliabilityState();
}

void SVXDSession::runConnectivityCheckWithCompletionBlock(std::function<void(bool success)> completion) {
    if (!completion)
        return;
    const bool success = m_isLegacy;
    platform::Queue::main().async([completion = std::move(completion), success] { completion(success); });
}

void SVXDSession::endSession() {
    endSessionWithReason(m_isInitiator ? kSVXDSessionEndReasonEndedByInitiator
                                       : kSVXDSessionEndReasonEndedByReceiver);
}

void SVXDSession::endSessionWithData(const OptionalData& data) {
    SVX_LOG_DEFAULT(kLogCategory, "Ending session with data");
    m_state = kSVXDSessionStateEnded;
    sendMessage(basePayload(data, platform::SVXDSessionMessageContext), kSVXDSessionCommandEnd);
    endSessionWithReason(kSVXDSessionEndReasonEndedByInitiator);
}

void SVXDSession::setAudioEnabled(bool enabled) {
    std::lock_guard lock(m_mutex);
    m_audioEnabled = enabled;
}

void SVXDSession::setMuted(bool muted) {
    std::lock_guard lock(m_mutex);
    m_muted = muted;
}

void SVXDSession::setInviteTimeout(std::int32_t seconds) {
    SVX_LOG_DEFAULT(kLogCategory, "Setting invite timeout to: %d", seconds);
    m_inviteTimeout = static_cast<double>(seconds);
}

void SVXDSession::startListeningOnClientSocket(platform::qlm::UniqueFd socket, bool isRawSocket) {
    std::lock_guard lock(m_mutex);
    m_clientSocket = std::move(socket);
    m_clientSocketIsRaw = isRawSocket;
}

void SVXDSession::cleanupSession() {
    SVX_LOG_DEFAULT(kLogCategory, "Cleanup session: %@", description());
    m_state = kSVXDSessionStateEnded;
    cleanupSessionConnection();
    {
        std::lock_guard lock(m_mutex);
        m_clientSocket.reset();
    }
    if (m_collaborators.updateCriticalReliabilityState)
        m_collaborators.updateCriticalReliabilityState();
}

}  // namespace svx
