#include "daemon/sessions/relay_test_runner.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/sessions/invitation_test_support.h"
#include "platform/preferences.h"
#include "platform/transport_thread.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kRemote = "mailto:remote@example.com";

// The daemon's relay self-test on a session controller in relay-test mode: the account turns up
// registered only when video calling becomes available.
class RelayTestRunnerTest : public ::testing::Test {
  protected:
    RelayTestRunnerTest() {
        auto& shared = platform::Preferences::shared();
        (void)shared.setValue(kSVXInvitationRoleKey, Value(kSVXInvitationRoleCaller), "com.orvale.svx");
        (void)shared.setValue("SVXInvitationRemoteParty", Value(kRemote), "com.orvale.svx");
        thread = platform::TransportThread::init("test.relay.runner");
    }
    ~RelayTestRunnerTest() override {
        runner.reset();
        invitations.harness.dispatcher.runUntilIdle();
        thread->cancel();
    }
    void makeRunner(SVXDSessionController& controller) {
        SVXRelayTestRunner::Collaborators c;
        c.controller = &controller;
        c.firstRegisteredVideoAccount = [this] { return account; };
        c.makeRelayLink = [this](const std::string& conferenceID) {
            return SVXUDPRelayLink::create(conferenceID, conferenceID, thread);
        };
        c.brimmond = invitations.harness.brimmond.get();
        runner = std::make_unique<SVXRelayTestRunner>(std::move(c));
    }
    void videoCallingBecameAvailable() {
        ASSERT_TRUE(invitations.harness.brimmond->post(kVistroChangedNotification));
        invitations.harness.dispatcher.runUntilIdle();
    }

    testing::InvitationControllerHarness invitations;
    std::shared_ptr<platform::TransportThread> thread;
    std::optional<std::string> account;
    std::unique_ptr<SVXRelayTestRunner> runner;
};

TEST_F(RelayTestRunnerTest, TheCallingSideInvitesOnceItsVideoAccountIsRegisteredAndStopRemovesTheSession) {
    SVXDSessionController& controller = *invitations.controller;
    makeRunner(controller);
    runner->start();
    invitations.harness.dispatcher.runUntilIdle();
    EXPECT_EQ(controller.sessionCount(), 0u);

    account = "ACCOUNT-1";
    videoCallingBecameAvailable();
    ASSERT_TRUE(runner->link() && runner->link()->relayTestStarted());
    const std::string conferenceID = runner->link()->conferenceID();
    const auto session = controller.invitationSessionWithConferenceID(conferenceID);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->svxLink(), runner->link());
    EXPECT_EQ(session->destinations(), std::set<std::string>{kRemote});
    EXPECT_EQ(session->uniqueID(), "ACCOUNT-1");
    EXPECT_TRUE(invitations.harness.log.contains("=== sendInvitation ==="));

    // Later availability changes start nothing more.
    videoCallingBecameAvailable();
    EXPECT_EQ(controller.sessionCount(), 1u);

    runner->stop();
    EXPECT_EQ(controller.sessionCount(), 0u);
    EXPECT_TRUE(invitations.harness.log.contains("Ending session for " + conferenceID));
}

TEST_F(RelayTestRunnerTest, TheCalledSideAndAControllerOutsideRelayTestModeOnlyWait) {
    account = "ACCOUNT-1";
    {
        SCOPED_TRACE("called side");
        (void)platform::Preferences::shared().setValue(kSVXInvitationRoleKey, Value(kSVXInvitationRoleCallee),
                                                       "com.orvale.svx");
        makeRunner(*invitations.controller);
        runner->start();
        videoCallingBecameAvailable();
        EXPECT_EQ(invitations.controller->sessionCount(), 0u);
        EXPECT_TRUE(invitations.harness.log.contains(
            "startRelayTest - called side, waiting for the invitation of " + std::string(kRemote)));
    }
    {
        SCOPED_TRACE("relay-test mode off");
        (void)platform::Preferences::shared().setValue(kSVXInvitationRoleKey, Value(kSVXInvitationRoleCaller),
                                                       "com.orvale.svx");
        SVXDSessionController::Collaborators c;
        c.preferences = &invitations.harness.preferences;
        (void)invitations.harness.preferences.setValue(kSVXRelayTestEnabledKey, Value(false),
                                                       kSVXSessionPreferencesDomain);
        SVXDSessionController plain(std::move(c));
        makeRunner(plain);
        runner->start();
        videoCallingBecameAvailable();
        EXPECT_EQ(plain.sessionCount(), 0u);
        EXPECT_FALSE(runner->link());
        runner.reset();
    }
}

}  // namespace
}  // namespace svx
