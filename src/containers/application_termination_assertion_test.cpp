#include "containers/application_termination_assertion.h"

#include <gtest/gtest.h>

#include "platform/application_termination.h"

namespace svx::containers {
namespace {

using platform::ApplicationTermination;

TEST(KqmApplicationTerminationAssertionTest, AnAcquisitionErrorGivesNothingAndTheAssertionIsGivenUpAtOnce) {
    ApplicationTermination service;
    service.setAcquisitionErrorForTesting(platform::Error("SqvErrorDomain", 3));
    EXPECT_EQ(KqmApplicationTerminationAssertion::initWithBundleIdentifier(service, "com.example.app",
                                                                           kKqmTerminationReasonInstallation),
              nullptr);
    const std::vector<ApplicationTermination::Record> records = service.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bundleID, "com.example.app");
    EXPECT_FALSE(records[0].acquired);
    EXPECT_TRUE(records[0].invalidated);
}

TEST(KqmApplicationTerminationAssertionTest, AHeldAssertionNamesItsReasonAndInvalidatingTwiceIsHarmless) {
    struct Case {
        std::uint8_t reason;
        const char* expected;  // nullptr: no assertion is made
    };
    const Case cases[] = {
        {kKqmTerminationReasonInstallation, platform::SqvApplicationTerminationAssertionReasonInstallation},
        {kKqmTerminationReasonCacheDeletion, platform::SqvApplicationTerminationAssertionReasonCacheDeletion},
        {kKqmTerminationReasonCritical, platform::SqvApplicationTerminationAssertionReasonCritical},
        {7, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reason));
        ApplicationTermination service;
        auto assertion = KqmApplicationTerminationAssertion::initWithBundleIdentifier(
            service, "com.example.app", c.reason);
        if (!c.expected) {
            EXPECT_EQ(assertion, nullptr);
            EXPECT_TRUE(service.records().empty());
            continue;
        }
        ASSERT_NE(assertion, nullptr);
        ASSERT_EQ(service.records().size(), 1u);
        EXPECT_EQ(service.records()[0].reason, c.expected);
        EXPECT_TRUE(service.records()[0].acquired);
        EXPECT_FALSE(service.records()[0].invalidated);
        assertion->invalidate();
        EXPECT_TRUE(service.records()[0].invalidated);
        assertion->invalidate();
        assertion.reset();
        EXPECT_EQ(service.records().size(), 1u);
    }
}

}  // namespace
}  // namespace svx::containers
