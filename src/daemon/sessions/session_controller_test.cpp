#include "daemon/sessions/session_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "daemon/sessions/session.h"
#include "platform/log.h"

namespace svx {
namespace {

const std::set<std::string> kDestinations{"tel:+15550100"};

TEST(SessionControllerTest, OutgoingSessionsAreRefusedWithoutTheirPartsOrUnderAnIDInUse) {
    platform::CapturedLog log;
    SVXDSessionController controller;
    struct Case {
        std::string accountID;
        std::set<std::string> destinations;
        std::optional<std::int64_t> transportType;
        std::string uniqueID;
        const char* warning;
    };
    const Case cases[] = {
        {"", kDestinations, 0, "S", "Missing accountID for outgoing session, bailing..."},
        {"A", {}, 0, "S", "Missing destinations for outgoing session, bailing..."},
        {"A", kDestinations, std::nullopt, "S", "Missing transport type for outgoing session, bailing..."},
        {"A", kDestinations, 0, "", "Missing uniqueID for outgoing session, bailing..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(controller.setupNewOutgoingSessionWithAccount(c.accountID, c.destinations, c.transportType,
                                                                c.uniqueID),
                  nullptr);
        EXPECT_TRUE(log.contains(c.warning)) << c.warning;
    }
    auto session = controller.setupNewOutgoingSessionWithAccount("A", kDestinations, 1, "S");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->state(), kSVXDSessionStateCreatedAsInitiator);
    EXPECT_EQ(controller.setupNewOutgoingSessionWithAccount("A", kDestinations, 1, "S"), nullptr);
    EXPECT_TRUE(log.contains("Already have an existing session with uniqueID S, bailing..."));
    EXPECT_EQ(controller.sessionWithUniqueID("S"), session);
    EXPECT_EQ(controller.sessionCount(), 1u);
}

TEST(SessionControllerTest, ADepartingClientsSessionsAreEndedAndForgottenOthersStay) {
    SVXDSessionController controller;
    auto mine = controller.setupNewOutgoingSessionWithAccount("A", kDestinations, 0, "S-1");
    auto theirs = controller.setupNewOutgoingSessionWithAccount("A", kDestinations, 0, "S-2");
    mine->setClientID("Client-1");
    theirs->setClientID("client-2");

    controller.cleanupSessionsForClient("CLIENT-1");

    EXPECT_EQ(controller.sessionWithUniqueID("S-1"), nullptr);
    EXPECT_EQ(mine->reason(), kSVXDSessionEndReasonEndedByInitiator);
    EXPECT_EQ(mine->state(), kSVXDSessionStateEnded);
    EXPECT_EQ(controller.sessionWithUniqueID("S-2"), theirs);
    EXPECT_EQ(theirs->state(), kSVXDSessionStateCreatedAsInitiator);

    controller.cleanupSession("S-2");
    EXPECT_EQ(controller.sessionCount(), 0u);
    EXPECT_EQ(theirs->state(), kSVXDSessionStateEnded);
    EXPECT_EQ(theirs->reason(), kSVXDSessionEndReasonNone);
}

}  // namespace
}  // namespace svx
