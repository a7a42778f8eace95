#include "daemon/identity/peer_id_manager.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/manual_dispatcher.h"

#include <string>
#include <vector>

namespace svx {
namespace {

TEST(SVXPeerIDManagerTest, AQueryStartsOnlyForSomeURIsAndTheNewestQueryOfAURIIsKept) {
    SVXPeerIDManager manager;
    const platform::Value::Data identity{1, 2, 3};
    EXPECT_FALSE(
        manager.startQueryForURIs({}, identity, "mailto:me@example.com", "svc", false, false, nullptr));

    ASSERT_TRUE(manager.startQueryForURIs({"tel:+15550100", "mailto:a@example.com"}, identity,
                                          "mailto:me@example.com", "svc", false, false, nullptr));
    ASSERT_TRUE(manager.startQueryForURIs({"tel:+15550100"}, identity, "tel:+15550199", "other", true, true,
                                          [](const auto&, const auto&, const auto&) {}));

    const auto first = manager.pendingQueryForURI("mailto:a@example.com");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fromURI, "mailto:me@example.com");
    EXPECT_EQ(first->fromService, "svc");
    EXPECT_FALSE(first->forSending || first->forRefresh || first->hasCompletion);

    const auto taken = manager.pendingQueryForURI("tel:+15550100");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->fromURI, "tel:+15550199");
    EXPECT_EQ(taken->fromService, "other");
    EXPECT_TRUE(taken->forSending && taken->forRefresh && taken->hasCompletion);

    EXPECT_FALSE(manager.pendingQueryForURI("mailto:never@example.com"));
}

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
