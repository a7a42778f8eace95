// The least forms of the two call signals incoming pushes send: each logs what it was asked to
// send and sends nothing yet. The call signalling replaces them.
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/session_controller.h"
#include "platform/log.h"
#include "platform/redaction.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Vistro";
}  // namespace

void SVXDInvitationSession::sendRejectToPeerID(const OptionalString& peerID, const OptionalData& peerToken,
                                               const OptionalData& sessionToken,
                                               SVXInvitationCallType /*callType*/, std::int32_t reason,
                                               const OptionalDict& clientInfo) {
    SVX_LOG_DEFAULT(kLogCategory, "peerID: %@  peerToken: %@  sessionToken: %@  reason: %d  clientInfo: %@",
                    peerID, peerToken ? "present" : "(null)",
                    sessionToken ? platform::Value(*sessionToken) : platform::Value(), reason,
                    SVXInvitationValueForLog(clientInfo));
}

void SVXDInvitationSession::cancelOtherInvitesForPeerID(const OptionalString& peerID,
                                                        const platform::Value::Array& skipPairs,
                                                        const platform::Value::Dict& /*properties*/,
                                                        const std::string& conference,
                                                        const platform::Value& /*reason*/) {
    SVX_LOG_DEFAULT(kLogCategory, "Cancelling other invites for peer ID: %@     ignore pairs: %@", peerID,
                    SVXInvitationValueForLog(platform::Value(skipPairs)));
    const auto pairs =
        sessionController().peerIDPushTokensPairsForPeerID(m_uniqueID, peerID, conference, skipPairs);
    SVX_LOG_DEFAULT(kLogCategory, "         pairs to cancel: %@",
                    pairs ? SVXInvitationValueForLog(platform::Value(*pairs)) : platform::Value());
}

}  // namespace svx
