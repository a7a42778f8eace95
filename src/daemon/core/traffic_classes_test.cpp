/*
 * Runs the check over a table of set pairs: a partial match, no match, empty sets, an absent set
 * and names that differ only in case.
 */
#include "daemon/core/traffic_classes.h"

#include <gtest/gtest.h>

namespace svx {
namespace {

TEST(SVXIsTrafficAllowedTest, OneAllowedClassOfTheServiceIsEnough) {
    using Classes = std::set<std::string>;
    struct Case {
        Classes allowed;
        std::optional<Classes> service;
        bool expected;
    } cases[] = {
        {{"sync", "voice"}, Classes{"voice"}, true},
        {{"sync"}, Classes{"voice", "sync"}, true},
        {{"sync"}, Classes{"voice"}, false},
        {{}, Classes{"voice"}, false},
        {{"sync"}, Classes{}, false},
        {{"sync"}, std::nullopt, false},
        {{"Sync"}, Classes{"sync"}, false},
    };
    // The failure text prints 0 for an absent service set as it does for an empty one.
    for (const auto& c : cases)
        EXPECT_EQ(SVXIsTrafficAllowed(c.allowed, c.service), c.expected)
            << c.allowed.size() << " allowed, service has " << (c.service ? c.service->size() : 0);
}

}  // namespace
}  // namespace svx
