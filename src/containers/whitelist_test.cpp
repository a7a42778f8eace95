#include "containers/whitelist.h"

#include <gtest/gtest.h>

namespace svx::containers {
namespace {

TEST(KqmWhitelistTest, LookupsAreExactAndByClass) {
    const KqmWhitelist& list = KqmWhitelist::sharedWhitelist();
    EXPECT_TRUE(list.containerIdIsWellknown("com.orvale.lumbrecd", 12));
    EXPECT_FALSE(list.containerIdIsWellknown("com.orvale.lumbrecd", 13));
    EXPECT_FALSE(list.containerIdIsWellknown("com.orvale.lumbrecd", 2));
    EXPECT_EQ(list.wellknownContainerForId("systemgroup.com.orvale.kelmorin", 13),
              "systemgroup.com.orvale.kelmorin");
    EXPECT_EQ(list.wellknownContainerForId("systemgroup.com.orvale.kelmorin", 12), std::nullopt);
    EXPECT_FALSE(list.systemContainerIdIsWellknown("com.orvale.Lumbrecd"));
    EXPECT_EQ(list.wellknownSystemContainers().size(), 2u);
    EXPECT_EQ(list.wellknownSystemGroupContainers().size(), 4u);
}

}  // namespace
}  // namespace svx::containers
