#include "daemon/sessions/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/log.h"

namespace svx {
namespace {

const std::set<std::string> kDestinations{"tel:+15550100"};

// A destination named by token URI carries the peer's push token: the session's lines show its size.
TEST(SessionTest, ATokenDestinationsPushTokenStaysOutOfTheLog) {
    platform::CapturedLog log;
    const std::string token(64, 'c');
    SVXDSession session("A", {"token:" + token + "/mailto:peer@example.com"}, 0, "S", true);
    session.sendSessionMessage(platform::Value::Data{1});
    EXPECT_TRUE(log.contains("token:<32 bytes>/mailto:peer@example.com"));
    EXPECT_FALSE(log.contains("cccccccc"));
}

// What a session can do without signalling: each end with its reason, nothing claimed as sent.
TEST(SessionTest, EndsCarryTheirReasonsAndUnsentCommandsChangeNoState) {
    platform::CapturedLog log;
    struct Case {
        const char* name;
        bool isInitiator;
        void (*operation)(SVXDSession&);
        std::uint32_t state;
        std::uint32_t reason;
    };
    const Case cases[] = {
        {"invite", true, [](SVXDSession& s) { s.sendInvitationWithOptions(std::nullopt, false); },
         kSVXDSessionStateCreatedAsInitiator, kSVXDSessionEndReasonNone},
        {"message", true, [](SVXDSession& s) { s.sendSessionMessage(platform::Value::Data{1}); },
         kSVXDSessionStateCreatedAsInitiator, kSVXDSessionEndReasonNone},
        {"accept without the peer's data", false, [](SVXDSession& s) { s.acceptInvitation(); },
         kSVXDSessionStateEnded, kSVXDSessionEndReasonNoRemoteConnectionData},
        {"decline", false, [](SVXDSession& s) { s.declineInvitation(); }, kSVXDSessionStateEnded,
         kSVXDSessionEndReasonDeclined},
        {"cancel", true, [](SVXDSession& s) { s.cancelInvitation(); }, kSVXDSessionStateEnded,
         kSVXDSessionEndReasonCancelled},
        {"cancel as receiver", false, [](SVXDSession& s) { s.cancelInvitationWithData(std::nullopt); },
         kSVXDSessionStateEnded, kSVXDSessionEndReasonCancelled},
        {"end as initiator", true, [](SVXDSession& s) { s.endSession(); }, kSVXDSessionStateEnded,
         kSVXDSessionEndReasonEndedByInitiator},
        {"end as receiver", false, [](SVXDSession& s) { s.endSession(); }, kSVXDSessionStateEnded,
         kSVXDSessionEndReasonEndedByReceiver},
        {"end with data", false, [](SVXDSession& s) { s.endSessionWithData(std::nullopt); },
         kSVXDSessionStateEnded, kSVXDSessionEndReasonEndedByInitiator},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SVXDSession session("A", kDestinations, 0, "S", c.isInitiator);
        c.operation(session);
        EXPECT_EQ(session.state(), c.state);
        EXPECT_EQ(session.reason(), c.reason);
    }
    EXPECT_TRUE(log.contains("We are the receiver, we can only DECLINE the invite, not CANCEL"));
    EXPECT_TRUE(log.contains("Session signalling is not available yet: INVITATION for session S"));

    SVXDSession session("A", kDestinations, 0, "S", true);
    session.setInviteTimeout(10);
    EXPECT_EQ(session.inviteTimeout(), 10.0);
}

}  // namespace
}  // namespace svx
