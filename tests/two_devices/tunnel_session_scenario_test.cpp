// The watch and the phone, two built daemons each in a network namespace of its own, paired and
// linked: a real-time tunnel session invited by a client of one device is accepted by a client of
// the other, carries datagrams both ways between the two owners' device sockets and is ended by
// either owner, whichever device invited: with data, which the other owner hears with the end, or
// plainly, which the ender's client hears and which closes the session's channel on the other
// device. The devices carry the next session as they did the first. As root (skipped otherwise).
#include <sys/socket.h>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/value.h"
#include "session_client.h"
#include "two_devices_test_base.h"

namespace svx {
namespace {

using platform::Value;
using testing::SessionClient;
using testing::TwoDevices;

constexpr double kTimeout = TwoDevices::kTimeout;
constexpr const char* kEnded = "sessionEnded:withReason:error:";

// What the other device writes when the ender's daemon closed the session's channel.
constexpr const char* kRemoteClose = "remote close: closing connection";

using TunnelSessionScenarioTest = testing::TwoDevicesTestBase;

TEST_F(TunnelSessionScenarioTest, ASessionInvitedByEitherDeviceCarriesDataBothWaysAndEndsFromEitherOwner) {
    for (auto side : {TwoDevices::kWatch, TwoDevices::kPhone})
        testing::grantSessions(devices().root(side));
    ASSERT_EQ(devices().startPaired(), "");
    ASSERT_EQ(devices().waitForWiFi(), "");
    SessionClient clients[2];
    for (auto side : {TwoDevices::kWatch, TwoDevices::kPhone})
        ASSERT_TRUE(
            clients[side].connect(devices().root(side), std::string("it-") + TwoDevices::kNames[side]));

    // One after the other on the same two daemons: a session that ended leaves nothing in the way
    // of the next. First over the pipe, then without it, over the cable alone.
    struct Case {
        const char* name;
        TwoDevices::Side inviter;
        bool inviterEnds;
        bool withData;
    };
    bool pipeCut = false;
    for (const bool cableAlone : {false, true})
        for (const Case& c : {Case{"IT-SCENARIO-1", TwoDevices::kWatch, false, true},
                              Case{"IT-SCENARIO-2", TwoDevices::kWatch, true, false},
                              Case{"IT-SCENARIO-3", TwoDevices::kPhone, true, true},
                              Case{"IT-SCENARIO-4", TwoDevices::kPhone, false, false}}) {
            if (cableAlone && !pipeCut) {
                ASSERT_TRUE(pipeCut = devices().daemons().relay().cut(kTimeout));
                for (auto side : {TwoDevices::kWatch, TwoDevices::kPhone})
                    ASSERT_TRUE(devices().daemons().waitForOutput(side, "current link: InfraWiFi"));
            }
            const std::string sessionID = std::string(c.name) + (cableAlone ? "-CABLE" : "-PIPE");
            SCOPED_TRACE(sessionID);
            SessionClient& inviter = clients[c.inviter];
            SessionClient& accepter = clients[TwoDevices::other(c.inviter)];
            inviter.invite(sessionID);
            ASSERT_TRUE(accepter.heardInvitation(sessionID));
            accepter.call("acceptInvitation:", {Value(sessionID)});
            const auto inviterEnd = inviter.deviceSocket(sessionID);
            ASSERT_TRUE(inviterEnd && inviterEnd->valid());
            const auto accepterEnd = accepter.deviceSocket(sessionID);
            ASSERT_TRUE(accepterEnd && accepterEnd->valid());

            // Datagrams cross in both directions, in order.
            for (int round = 0; round < 3; ++round)
                for (const auto& [from, to, text] :
                     {std::tuple{inviterEnd->get(), accepterEnd->get(), std::string("to the accepter ")},
                      std::tuple{accepterEnd->get(), inviterEnd->get(), std::string("to the inviter ")}}) {
                    const std::string datagram = text + sessionID + " #" + std::to_string(round);
                    ASSERT_EQ(::send(from, datagram.data(), datagram.size(), MSG_NOSIGNAL),
                              static_cast<ssize_t>(datagram.size()));
                    ASSERT_EQ(testing::receive(to, datagram.size(), kTimeout), datagram);
                }

            const TwoDevices::Side enderSide = c.inviterEnds ? c.inviter : TwoDevices::other(c.inviter);
            SessionClient& ender = clients[enderSide];
            SessionClient& other = clients[TwoDevices::other(enderSide)];
            if (c.withData) {
                // The ender's own client is not told of the end it asked for; the other owner hears the
                // data and the end.
                ender.call("endSession:withData:", {Value(sessionID), Value(Value::Data{'b', 'y', 'e'})});
                EXPECT_TRUE(other.heard("sessionEndReceived:fromID:withData:", sessionID));
                EXPECT_TRUE(other.heard(kEnded, sessionID));
            } else {
                const auto& otherOutput = devices().daemons().daemon(TwoDevices::other(enderSide)).output();
                const std::size_t closes = testing::occurrences(otherOutput, kRemoteClose);
                ender.call("endSession:", {Value(sessionID)});
                EXPECT_TRUE(ender.heard(kEnded, sessionID));
                EXPECT_TRUE(devices().daemons().waitForOutput(TwoDevices::other(enderSide), kRemoteClose,
                                                              kTimeout, closes + 1));
            }
        }

    EXPECT_EQ(devices().stop(), "");
}

}  // namespace
}  // namespace svx
