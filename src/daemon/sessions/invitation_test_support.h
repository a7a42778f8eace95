// For the invitation sessions' tests: a session controller in relay-test mode, so that it has this
// device's push token, whose message delivery records what is sent, on the daemon's test objects.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/daemon_test_support.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/session_controller.h"
#include "platform/message_delivery_recording.h"
#include "platform/network_support.h"
#include "platform/value.h"

namespace svx::testing {

inline const platform::Value::Data kInvitationOwnToken{0xEE, 0x01};

class InvitationControllerHarness {
  public:
    // `sessionCollaborators` gives the invitation sessions the controller makes what they find;
    // `base` holds the controller's other hooks.
    explicit InvitationControllerHarness(
        std::function<SVXDInvitationSession::Collaborators()> sessionCollaborators = {},
        SVXDSessionController::Collaborators base = {}) {
        platform::VroMessageDelivery::setZnqMessageDeliveryClassForTesting([this] { return delivery; });
        EXPECT_TRUE(harness.preferences.setValue(kSVXRelayTestEnabledKey, platform::Value(true),
                                                 kSVXSessionPreferencesDomain));
        SVXDSessionController::Collaborators c = std::move(base);
        c.preferences = &harness.preferences;
        c.networkSupport = &network;
        c.invitationPushToken = [] { return std::optional<platform::Value::Data>(kInvitationOwnToken); };
        c.invitationSessionCollaborators = std::move(sessionCollaborators);
        controller = std::make_unique<SVXDSessionController>(std::move(c));
    }
    ~InvitationControllerHarness() { platform::VroMessageDelivery::setZnqMessageDeliveryClassForTesting({}); }
    InvitationControllerHarness(const InvitationControllerHarness&) = delete;
    InvitationControllerHarness& operator=(const InvitationControllerHarness&) = delete;

    // A new invitation session of the account, under a new conference ID.
    std::shared_ptr<SVXDInvitationSession> makeSession(const std::string& accountUniqueID) {
        auto session = controller->setupNewInvitationSessionWithAccount("", {"mailto:peer@example.com"},
                                                                        accountUniqueID);
        EXPECT_TRUE(session);
        return session;
    }

    // The requests of that class sent so far, in order.
    template <class Message>
    std::vector<std::shared_ptr<Message>> sent() const {
        std::vector<std::shared_ptr<Message>> found;
        for (const auto& message : delivery->messages())
            if (auto typed = std::dynamic_pointer_cast<Message>(message))
                found.push_back(typed);
        return found;
    }

    daemontest::DaemonHarness harness;
    platform::NetworkSupport network;
    std::shared_ptr<platform::RecordingMessageDelivery> delivery =
        std::make_shared<platform::RecordingMessageDelivery>();
    std::unique_ptr<SVXDSessionController> controller;
};

}  // namespace svx::testing
