// For the invitation sessions' tests: a session controller in relay-test mode, so that it has this
// device's push token, whose message delivery records what is sent, on the daemon's test objects.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/daemon_test_support.h"
#include "daemon/links/udp_relay_link.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/session_controller.h"
#include "platform/loopback_udp_peer.h"
#include "platform/message_delivery_recording.h"
#include "platform/network_support.h"
#include "platform/preferences.h"
#include "platform/value.h"

namespace svx::testing {

inline const platform::Value::Data kInvitationOwnToken{0xEE, 0x01};

// Relay links on loopback ask `discovery` for their external address (the shared settings).
inline void useLoopbackRelayDiscovery(const platform::LoopbackUDPPeer& discovery) {
    auto& shared = platform::Preferences::shared();
    (void)shared.setValue("WiFiInterface", platform::Value("lo"), "com.orvale.svx");
    (void)shared.setValue("WiFiBSSID", platform::Value(platform::Value::Data{2, 0, 0, 0, 0, 1}),
                          "com.orvale.svx");
    (void)shared.setValue(kSVXRelayDiscoveryServerAddressKey, platform::Value("127.0.0.1"), "com.orvale.svx");
    (void)shared.setValue(kSVXRelayDiscoveryServerPortKey, platform::Value(std::uint64_t{discovery.port()}),
                          "com.orvale.svx");
}

// Answers the link's discovery request with `external` (four address bytes, two port bytes).
inline void answerRelayDiscovery(platform::LoopbackUDPPeer& discovery, SVXUDPRelayLink& link,
                                 const platform::Value::Data& external) {
    const platform::Value::Data request = discovery.receive();
    ASSERT_EQ(request.size(), 16u);
    ASSERT_EQ(external.size(), 6u);
    platform::Value::Data response(16, 0);
    response[3] = 2;
    std::copy(request.begin() + 4, request.begin() + 8, response.begin() + 4);
    for (int i = 0; i < 6; ++i)
        response[8 + i] = static_cast<std::uint8_t>(~external[i]);
    discovery.sendTo(link.udpLink().localAddress()->port(), response);
}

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
