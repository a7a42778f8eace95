#include "daemon/identity/peer_id_manager.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace svx
