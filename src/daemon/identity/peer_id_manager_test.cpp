#include "daemon/identity/peer_id_manager.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/manual_dispatcher.h"

#include <string>
#include <vector>

namespace svx {
namespace {

// The peer cache as kept so far: per from-URI and service; only an unexpired session is active.
TEST(SVXPeerIDManagerTest, ActiveURIsHaveAnUnexpiredSessionAndForgettingDropsOneURIOfOneCache) {
    platform::ManualDispatcher dispatcher;
    SVXPeerIDManager manager;
    const platform::Date now = platform::Clock::now();
    manager.setPeerTokensForURI("mailto:a@x", "mailto:me@x", "svc", {{1}},
                                platform::Date{now.secondsSinceReferenceDate + 60});
    manager.setPeerTokensForURI("mailto:b@x", "mailto:me@x", "svc", {{2}},
                                platform::Date{now.secondsSinceReferenceDate - 1});
    manager.setPeerTokensForURI("mailto:c@x", "mailto:me@x", "svc", {{3}});
    manager.setPeerTokensForURI("mailto:a@x", "mailto:me@x", "other", {{4}},
                                platform::Date{now.secondsSinceReferenceDate + 60});

    EXPECT_EQ(manager.activeURIsFromURI("mailto:me@x", "svc"), (std::vector<std::string>{"mailto:a@x"}));
    EXPECT_EQ(manager.activeURIsFromURI("mailto:me@x", "none"), std::vector<std::string>{});
    EXPECT_FALSE(manager.activeURIsFromURI("", "svc"));
    EXPECT_FALSE(manager.activeURIsFromURI("mailto:me@x", ""));

    manager.forgetPeerTokensForURI("mailto:a@x", "mailto:me@x", "svc");
    EXPECT_TRUE(manager.peerTokensForURI("mailto:a@x", "mailto:me@x", "svc").empty());
    EXPECT_EQ(manager.peerTokensForURI("mailto:a@x", "mailto:me@x", "other"),
              (std::vector<platform::Value::Data>{{4}}));
    EXPECT_EQ(manager.peerTokensForURI("mailto:c@x", "mailto:me@x", "svc"),
              (std::vector<platform::Value::Data>{{3}}));
    manager.clearCache();
    EXPECT_TRUE(manager.peerTokensForURI("mailto:c@x", "mailto:me@x", "svc").empty());
}

}  // namespace
}  // namespace svx
