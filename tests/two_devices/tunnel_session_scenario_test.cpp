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

#include "namespaced_daemons.h"
#include "platform/value.h"
#include "session_client.h"

namespace svx {
namespace {

using platform::Value;
using testing::NamespacedDaemons;
using testing::SessionClient;

constexpr double kTimeout = NamespacedDaemons::kTimeout;
constexpr const char* kEnded = "sessionEnded:withReason:error:";

// What the other device writes when the ender's daemon closed the session's channel.
constexpr const char* kRemoteClose = "remote close: closing connection";

NamespacedDaemons::Side otherSide(NamespacedDaemons::Side side) {
    return side == NamespacedDaemons::kWatch ? NamespacedDaemons::kPhone : NamespacedDaemons::kWatch;
}

TEST(TunnelSessionScenarioTest, ASessionInvitedByEitherDeviceCarriesDataBothWaysAndEndsFromEitherOwner) {
    if (const std::string why = testing::namespacedDaemonsSkipReason(); !why.empty())
        GTEST_SKIP() << why;
    NamespacedDaemons daemons;
    for (auto side : {NamespacedDaemons::kWatch, NamespacedDaemons::kPhone})
        testing::grantSessions(daemons.root(side));
    ASSERT_EQ(daemons.start(), "") << daemons.output();
    ASSERT_EQ(daemons.bringUpPairedLink(), "") << daemons.output();

    SessionClient clients[2];
    ASSERT_TRUE(
        clients[NamespacedDaemons::kWatch].connect(daemons.root(NamespacedDaemons::kWatch), "it-watch"))
        << daemons.output();
    ASSERT_TRUE(
        clients[NamespacedDaemons::kPhone].connect(daemons.root(NamespacedDaemons::kPhone), "it-phone"))
        << daemons.output();

    // One after the other on the same two daemons: a session that ended leaves nothing in the way
    // of the next.
    struct Case {
        const char* sessionID;
        NamespacedDaemons::Side inviter;
        bool inviterEnds;
        bool withData;
    };
    for (const Case& c : {Case{"IT-SCENARIO-1", NamespacedDaemons::kWatch, false, true},
                          Case{"IT-SCENARIO-2", NamespacedDaemons::kWatch, true, false},
                          Case{"IT-SCENARIO-3", NamespacedDaemons::kPhone, true, true},
                          Case{"IT-SCENARIO-4", NamespacedDaemons::kPhone, false, false}}) {
        SCOPED_TRACE(c.sessionID);
        SessionClient& inviter = clients[c.inviter];
        SessionClient& accepter = clients[otherSide(c.inviter)];
        inviter.invite(c.sessionID);
        ASSERT_TRUE(accepter.heardInvitation(c.sessionID)) << daemons.output();
        accepter.call("acceptInvitation:", {Value(c.sessionID)});
        const auto inviterEnd = inviter.deviceSocket(c.sessionID);
        ASSERT_TRUE(inviterEnd && inviterEnd->valid()) << daemons.output();
        const auto accepterEnd = accepter.deviceSocket(c.sessionID);
        ASSERT_TRUE(accepterEnd && accepterEnd->valid()) << daemons.output();

        // Datagrams cross in both directions, in order.
        for (int round = 0; round < 3; ++round)
            for (const auto& [from, to, text] :
                 {std::tuple{inviterEnd->get(), accepterEnd->get(), std::string("to the accepter ")},
                  std::tuple{accepterEnd->get(), inviterEnd->get(), std::string("to the inviter ")}}) {
                const std::string datagram = text + c.sessionID + " #" + std::to_string(round);
                ASSERT_EQ(::send(from, datagram.data(), datagram.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(datagram.size()));
                ASSERT_EQ(testing::receive(to, datagram.size(), kTimeout), datagram) << daemons.output();
            }

        const NamespacedDaemons::Side enderSide = c.inviterEnds ? c.inviter : otherSide(c.inviter);
        SessionClient& ender = clients[enderSide];
        SessionClient& other = clients[otherSide(enderSide)];
        if (c.withData) {
            // The ender's own client is not told of the end it asked for; the other owner hears the
            // data and the end.
            ender.call("endSession:withData:", {Value(c.sessionID), Value(Value::Data{'b', 'y', 'e'})});
            EXPECT_TRUE(other.heard("sessionEndReceived:fromID:withData:", c.sessionID)) << daemons.output();
            EXPECT_TRUE(other.heard(kEnded, c.sessionID)) << daemons.output();
        } else {
            const auto& otherOutput = daemons.daemon(otherSide(enderSide)).output();
            const std::size_t closes = testing::occurrences(otherOutput, kRemoteClose);
            ender.call("endSession:", {Value(c.sessionID)});
            EXPECT_TRUE(ender.heard(kEnded, c.sessionID)) << daemons.output();
            EXPECT_TRUE(daemons.waitForOutput(otherSide(enderSide), kRemoteClose, kTimeout, closes + 1))
                << daemons.output();
        }
    }

    daemons.endLinkClients();
    EXPECT_EQ(daemons.stop(), "") << daemons.output();
}

}  // namespace
}  // namespace svx
