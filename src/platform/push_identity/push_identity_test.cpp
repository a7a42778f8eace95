#include "platform/push_identity.h"

#include <gtest/gtest.h>

#include "platform/registration_key_pair.h"
#include "platform/velkor.h"

namespace svx::platform {
namespace {

TEST(StoredPushIdentity, MadeOnceKeptAndAnUnreadableItemMovedAside) {
    InMemoryCredentialStore store;
    StoredPushIdentitySource source(store);
    const auto first = source.copyIdentity();
    ASSERT_TRUE(first && first->privateKey && first->certificate);
    const auto again = source.copyIdentity();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->certificate, first->certificate);

    const Value::Data junk{'j', 'u', 'n', 'k'};
    ASSERT_TRUE(store.setItem(kSVXVelkorServiceName, kPushIdentityItemName, junk));
    const auto remade = source.copyIdentity();
    ASSERT_TRUE(remade && remade->certificate);
    EXPECT_NE(remade->certificate, first->certificate);
    EXPECT_EQ(store.copyItem(kSVXVelkorServiceName, "push-identity-unreadable"), junk);
}

}  // namespace
}  // namespace svx::platform
