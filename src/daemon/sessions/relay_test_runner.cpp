#include "daemon/sessions/relay_test_runner.h"

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/sessions/session_controller.h"
#include "platform/brimmond.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Relay";
}  // namespace

SVXRelayTestRunner::Collaborators SVXRelayTestRunner::sharedCollaborators() {
    Collaborators c;
    c.firstRegisteredVideoAccount = []() -> std::optional<std::string> {
        const auto accounts = SVXDAccountController::sharedInstance().registeredAccountsOnService(
            SVXServiceIdentifierForServiceType(SVXRegistrationServiceTypeVistro));
        if (accounts.empty() || !accounts.front())
            return std::nullopt;
        return accounts.front()->uniqueID();
    };
    c.makeRelayLink = SVXDInvitationSession::sharedCollaborators().makeRelayLink;
    c.brimmond = &platform::Brimmond::shared();
    return c;
}

SVXRelayTestRunner& SVXRelayTestRunner::sharedInstance() {
    static auto* instance = new SVXRelayTestRunner(sharedCollaborators());
    return *instance;
}

SVXRelayTestRunner::SVXRelayTestRunner(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {}

SVXRelayTestRunner::~SVXRelayTestRunner() {
    stopObserving();
}

SVXDSessionController& SVXRelayTestRunner::controller() const {
    return m_collaborators.controller ? *m_collaborators.controller : SVXDSessionController::sharedInstance();
}

SVXUDPRelayLink::RelayTestHooks SVXRelayTestRunner::hooks() const {
    SVXDSessionController* sessions = &controller();
    SVXUDPRelayLink::RelayTestHooks h;
    h.firstRegisteredVideoAccount = m_collaborators.firstRegisteredVideoAccount;
    h.setupNewInvitationSession = [sessions](const std::set<std::string>& destinations,
                                             const std::string& account) -> std::optional<std::string> {
        const auto session = sessions->setupNewInvitationSessionWithAccount("", destinations, account);
        return session ? std::optional(session->conferenceID()) : std::nullopt;
    };
    h.sendInvitation = [sessions](const std::string& conferenceID,
                                  const std::shared_ptr<SVXUDPRelayLink>& link,
                                  const platform::Value::Dict& invitation) {
        const auto session = sessions->invitationSessionWithConferenceID(conferenceID);
        if (!session)
            return false;
        session->setSvxLink(link);
        session->sendInvitation(invitation);
        return true;
    };
    h.endInvitationSession = [sessions](const std::string& conferenceID) {
        const auto session = sessions->invitationSessionWithConferenceID(conferenceID);
        if (!session)
            return false;
        session->endSession();
        return true;
    };
    h.removeInvitationSession = [sessions](const std::string& conferenceID) {
        sessions->removeInvitationSessionWithConferenceID(conferenceID);
    };
    return h;
}

void SVXRelayTestRunner::start() {
    // The controller has its invitation push handler exactly when relay-test mode was on at its
    // start-up: without it no invitation could be answered, so the test does not run.
    if (!controller().invPushHandler())
        return;
    if (!m_link && m_collaborators.makeRelayLink)
        m_link = m_collaborators.makeRelayLink(platform::stringGUID());
    if (!m_link) {
        SVX_LOG_ERROR(kLogCategory, "Relay test - no relay link");
        return;
    }
    if (m_collaborators.brimmond && !m_availabilityToken) {
        // Registration tracks the account before it records it as registered: look on the next turn.
        const auto token = m_collaborators.brimmond->registerDispatch(
            kVistroChangedNotification, platform::Queue::main(),
            [this, alive = std::weak_ptr<const bool>(m_alive)](int) {
                platform::Queue::main().async([this, alive] {
                    if (alive.lock())
                        tryToStart();
                });
            });
        if (token.ok())
            m_availabilityToken = token.value();
    }
    tryToStart();
}

void SVXRelayTestRunner::tryToStart() {
    if (!m_link || m_link->relayTestStarted())
        return;
    if (m_link->startRelayTest(hooks()))
        stopObserving();
}

void SVXRelayTestRunner::stop() {
    stopObserving();
    if (m_link)
        m_link->stopRelayTest(hooks());
}

void SVXRelayTestRunner::stopObserving() {
    if (m_availabilityToken && m_collaborators.brimmond)
        (void)m_collaborators.brimmond->cancel(*m_availabilityToken);
    m_availabilityToken.reset();
}

}  // namespace svx
