/*
 * Checks 64 generated strings for canonical form, version and uniqueness.
 */
#include "platform/guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/value.h"

namespace svx::platform {
namespace {

TEST(GUIDTest, EachGUIDIsANewUUIDInItsCanonicalForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string guid = stringGUID();
        const auto parsed = UUID::parse(guid);
        ASSERT_TRUE(parsed) << guid;
        EXPECT_EQ(parsed->string(), guid);
        // The high four bits of byte 6 hold the UUID version: 0x4A >> 4 gives 4.
        EXPECT_EQ(parsed->bytes()[6] >> 4, 4) << guid;
        EXPECT_TRUE(seen.insert(guid).second) << guid;
    }
}

}  // namespace
}  // namespace svx::platform
