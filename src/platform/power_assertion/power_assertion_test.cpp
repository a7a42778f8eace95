#include "platform/power_assertion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace svx::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PowerAssertionTest, AnAssertionIsHeldWhileAReferenceLives) {
    auto first = PowerAssertion::create("First", 60);
    auto second = PowerAssertion::create("Second", 10);
    auto shared = second;
    EXPECT_THAT(PowerAssertion::heldAssertionNames(), ElementsAre("First", "Second"));
    EXPECT_EQ(second->timeout(), 10);
    second.reset();
    first.reset();
    EXPECT_THAT(PowerAssertion::heldAssertionNames(), ElementsAre("Second"));
    shared.reset();
    EXPECT_THAT(PowerAssertion::heldAssertionNames(), IsEmpty());
}

}  // namespace
}  // namespace svx::platform
