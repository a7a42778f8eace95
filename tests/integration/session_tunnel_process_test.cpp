// Two built daemons, a watch and a phone, each in a network namespace of its own with its own
// virtual interface: a tunnel session set up by a client of the watch is accepted by a client of
// the phone, each owner gets its end of the session's device socket, and a datagram written on one
// end comes out of the other. A third client of the phone, entitled as the owner is, gets no
// descriptor. As root (skipped otherwise).
#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/sessions/session.h"
#include "namespaced_daemons.h"
#include "platform/roots.h"
#include "platform/value.h"
#include "process_runner.h"
#include "session_client.h"

namespace svx {
namespace {

using platform::Value;
using testing::NamespacedDaemons;
using testing::SessionClient;

constexpr const char* kService = kSVXDSessionTunnelServiceIdentifier;
constexpr const char* kSessionID = "IT-TUNNEL-1";
constexpr const char* kInvitationSelector =
    "sessionInvitationReceivedWithPayload:forTopic:sessionID:toIdentifier:fromID:transportType:";
constexpr double kTimeout = NamespacedDaemons::kTimeout;

// Grants, in each daemon's root, the session clients of this program and the listener client both
// session entitlements on the tunnel service.
void grantSessions(NamespacedDaemons& daemons) {
    const Value services(Value::Array{Value(kService)});
    for (auto side : {NamespacedDaemons::kWatch, NamespacedDaemons::kPhone}) {
        const auto& root = daemons.root(side);
        testing::grantSessions(root);
        const auto previous = platform::Roots::exchangeOverrideForTesting({root, root / "run"});
        daemontest::grantProgram(
            SESSION_LISTENER_CLIENT_PATH, "session-listener-client",
            {{kSVXSessionEntitlement, services}, {kSVXSessionPrivateEntitlement, services}});
        platform::Roots::exchangeOverrideForTesting(previous);
    }
}

TEST(SessionTunnelProcessTest, ATunnelSessionAcceptedOnThePairedDeviceJoinsItsOwnersDeviceSockets) {
    if (const std::string why = testing::namespacedDaemonsSkipReason(); !why.empty())
        GTEST_SKIP() << why;
    NamespacedDaemons daemons;
    grantSessions(daemons);
    ASSERT_EQ(daemons.start(), "") << daemons.output();
    ASSERT_EQ(daemons.bringUpPairedLink(), "") << daemons.output();

    SessionClient inviter;
    ASSERT_TRUE(inviter.connect(daemons.root(NamespacedDaemons::kWatch), "it-inviter")) << daemons.output();
    SessionClient accepter;
    ASSERT_TRUE(accepter.connect(daemons.root(NamespacedDaemons::kPhone), "it-accepter")) << daemons.output();
    // The daemon keeps one listener per process: the bystander is a process of its own.
    const auto& phoneRoot = daemons.root(NamespacedDaemons::kPhone);
    testing::ProcessRunner bystander(
        SESSION_LISTENER_CLIENT_PATH, {"it-bystander", kService},
        {"SORVEX_ROOT=" + phoneRoot.string(), "SORVEX_RUNTIME_DIR=" + (phoneRoot / "run").string()});
    ASSERT_TRUE(bystander.waitForOutput("listening", kTimeout)) << bystander.output() << daemons.output();

    inviter.invite(kSessionID);
    ASSERT_TRUE(accepter.heardInvitation(kSessionID)) << daemons.output();
    accepter.call("acceptInvitation:", {Value(kSessionID)});

    const auto watchEnd = inviter.deviceSocket(kSessionID);
    ASSERT_TRUE(watchEnd && watchEnd->valid()) << daemons.output();
    const auto phoneEnd = accepter.deviceSocket(kSessionID);
    ASSERT_TRUE(phoneEnd && phoneEnd->valid()) << daemons.output();

    const std::string there = "tunnel datagram, watch to phone";
    ASSERT_EQ(::send(watchEnd->get(), there.data(), there.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(there.size()));
    EXPECT_EQ(testing::receive(phoneEnd->get(), there.size(), kTimeout), there) << daemons.output();
    const std::string back = "and back, phone to watch";
    ASSERT_EQ(::send(phoneEnd->get(), back.data(), back.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(back.size()));
    EXPECT_EQ(testing::receive(watchEnd->get(), back.size(), kTimeout), back) << daemons.output();

    // The bystander hears the invitation and the phone's end of the session as a client of the
    // service, and, in between, no descriptor (the end's news follows the hand-over on its
    // connection).
    accepter.call("endSession:", {Value(kSessionID)});
    ASSERT_TRUE(bystander.waitForOutput("callback sessionEnded:", kTimeout))
        << bystander.output() << daemons.output();
    EXPECT_NE(bystander.output().find("callback " + std::string(kInvitationSelector)), std::string::npos)
        << bystander.output();
    EXPECT_EQ(bystander.output().find("object "), std::string::npos) << bystander.output();
    bystander.signal(SIGTERM);
    daemons.endLinkClients();
    EXPECT_EQ(daemons.stop(), "") << daemons.output();
}

}  // namespace
}  // namespace svx
