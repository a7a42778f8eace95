// The pre-send checks in their least form: every signal may go. The invitation session's checks
// of registration, conference ID, managed profile, call state, alias and peer replace these.
#include "daemon/sessions/invitation_session.h"

namespace svx {

bool SVXDInvitationSession::checkRegistrationAndFailIfNecessaryAction(
    int, SVXInvitationCallType, const std::string&, const std::optional<std::string>&,
    const std::optional<platform::Value::Dict>&) {
    return true;
}

bool SVXDInvitationSession::checkConferenceIDAndFailIfNecessaryWithAction(
    int, SVXInvitationCallType, const std::string&, const std::optional<std::string>&,
    const std::optional<platform::Value::Dict>&) {
    return true;
}

bool SVXDInvitationSession::checkManagedProfileAndFailIfNecessaryAction(
    int, SVXInvitationCallType, const std::string&, const std::optional<std::string>&,
    const std::optional<platform::Value::Dict>&) {
    return true;
}

bool SVXDInvitationSession::checkCanSendRequestsAndFailIfNecessaryAction(
    int, SVXInvitationCallType, const std::string&, const std::optional<std::string>&,
    const std::optional<platform::Value::Dict>&) {
    return true;
}

bool SVXDInvitationSession::checkAliasInfoAndFailIfNecessaryWithAction(
    int, SVXInvitationCallType, const std::string&, const std::optional<std::string>&,
    const std::optional<platform::Value::Dict>&) {
    return true;
}

bool SVXDInvitationSession::checkForBadPeerIDWithAction(int, SVXInvitationCallType, const std::string&,
                                                        const std::optional<std::string>&,
                                                        const std::optional<platform::Value::Dict>&,
                                                        const std::optional<std::string>&) {
    return true;
}

}  // namespace svx
