// The relay self-test of relay-test mode: two devices, each naming the other as its remote party,
// set up a call through the relay servers without anybody placing it.
#include "daemon/links/udp_relay_link.h"

#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/text.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Relay";
constexpr const char* kSettingsDomain = "com.orvale.svx";
// The invitation map's key for the party invited, the same as the setting's name.
constexpr const char* kRemotePartyKey = "SVXInvitationRemoteParty";

std::optional<std::string> stringSetting(const char* key) {
    const platform::Value value = platform::Preferences::shared().copyValue(key, kSettingsDomain);
    const std::string* text = value.asString();
    return text && !text->empty() ? std::optional(*text) : std::nullopt;
}

}  // namespace

bool SVXUDPRelayLink::startRelayTest(const RelayTestHooks& hooks) {
    if (m_relayTestStarted) {
        SVX_LOG_DEFAULT(kLogCategory, "startRelayTest - already running for %@", m_conferenceID);
        return false;
    }
    const std::optional<std::string> role = stringSetting(kSVXInvitationRoleKey);
    const std::optional<std::string> remoteParty = stringSetting(kRemotePartyKey);
    if (!role || !platform::equalsIgnoringCase(*role, kSVXInvitationRoleCaller)) {
        SVX_LOG_DEFAULT(kLogCategory, "startRelayTest - called side, waiting for the invitation of %@",
                        remoteParty.value_or("(null)"));
        return false;
    }
    if (!remoteParty) {
        SVX_LOG_ERROR(kLogCategory, "startRelayTest - no remote party configured");
        return false;
    }
    const std::optional<std::string> account =
        hooks.firstRegisteredVideoAccount ? hooks.firstRegisteredVideoAccount() : std::nullopt;
    if (!account) {
        SVX_LOG_DEFAULT(kLogCategory, "startRelayTest - no registered video calling account yet");
        return false;
    }
    const std::optional<std::string> conferenceID =
        hooks.setupNewInvitationSession ? hooks.setupNewInvitationSession({*remoteParty}, *account)
                                        : std::nullopt;
    if (!conferenceID) {
        SVX_LOG_ERROR(kLogCategory, "startRelayTest - no invitation session for %@", *remoteParty);
        return false;
    }
    SVX_LOG_DEFAULT(kLogCategory, "startRelayTest - inviting %@ from account %@ in conference %@",
                    *remoteParty, *account, *conferenceID);
    m_conferenceID = *conferenceID;
    const platform::Value::Dict invitation{{kRemotePartyKey, platform::Value(*remoteParty)}};
    if (!hooks.sendInvitation || !hooks.sendInvitation(*conferenceID, self(), invitation)) {
        SVX_LOG_ERROR(kLogCategory, "startRelayTest - session %@ is gone", *conferenceID);
        return false;
    }
    m_relayTestStarted = true;
    return true;
}

void SVXUDPRelayLink::stopRelayTest(const RelayTestHooks& hooks) {
    if (!m_relayTestStarted) {
        SVX_LOG_DEFAULT(kLogCategory, "stopRelayTest - not running");
        return;
    }
    // The session follows the server's conference ID, and renames this link's with it.
    const std::string conferenceID = m_conferenceID;
    SVX_LOG_DEFAULT(kLogCategory, "stopRelayTest - ending conference %@", conferenceID);
    m_relayTestStarted = false;
    if (!hooks.endInvitationSession || !hooks.endInvitationSession(conferenceID))
        SVX_LOG_ERROR(kLogCategory, "stopRelayTest - no session for conference %@", conferenceID);
    if (hooks.removeInvitationSession)
        hooks.removeInvitationSession(conferenceID);
}

}  // namespace svx
