#include "certcollect/fqzcore/preferences_util.h"

#include <gtest/gtest.h>

#include "certcollect/fqzcore/logger.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::certcollect {
namespace {

constexpr const char* kDomain = "com.orvale.test.notbackedup";

// The mobile user's own store writes; a daemon reads it back, and sees later changes once it
// synchronises the domain.
TEST(FqzPreferencesUtilTest, ReadsWhatTheUsersOwnStoreWrote) {
    platform::ScopedTestRoot root;
    platform::FilePreferences mobile(*platform::Roots::devicePath("/var/mobile/Library/Preferences"));
    ASSERT_TRUE(mobile.setValue("LogLevel", platform::Value(7), kDomain));
    EXPECT_EQ(FqzPreferencesUtil::objectForKey("LogLevel", kDomain, "mobile").asInt(), 7);
    EXPECT_FALSE(FqzPreferencesUtil::boolForKey("verifySignature", kDomain, "mobile"));

    ASSERT_TRUE(mobile.setValue("verifySignature", platform::Value(true), kDomain));
    FqzPreferencesUtil::synchronizeDomain(kDomain, "mobile");
    EXPECT_TRUE(FqzPreferencesUtil::boolForKey("verifySignature", kDomain, "mobile"));

    // Another user, or no device user at all, has no such value.
    EXPECT_TRUE(FqzPreferencesUtil::objectForKey("LogLevel", kDomain, "root").isNull());
    EXPECT_TRUE(FqzPreferencesUtil::objectForKey("LogLevel", kDomain, "nosuchuser").isNull());
    EXPECT_TRUE(FqzPreferencesUtil::objectForKey("LogLevel", "../escape", "mobile").isNull());
}

// Levels outside 0 to 7 become the nearest; a line above the level is not written.
TEST(FqzLoggerTest, TheGlobalLevelGatesLinesUnderThePrefix) {
    const int before = FqzLogger::globalLevel();
    FqzLogger::setGlobalLevel(12);
    EXPECT_EQ(FqzLogger::globalLevel(), 7);
    FqzLogger::setGlobalLevel(-3);
    EXPECT_EQ(FqzLogger::globalLevel(), 0);

    FqzLogger::setGlobalLevel(3);
    FqzLogger::setFacilityPrefix("com.orvale.test.zvl");
    platform::CapturedLog log;
    FQZ_LOG(3, "written %d", 3);
    if (!platform::Log::isEnabled(platform::LogLevel::Debug)) {
        FQZ_LOG(6, "not written %d", 6);
    }
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, "written 3");
    EXPECT_EQ(log.records()[0].subsystem, "com.orvale.test.zvl");
    EXPECT_EQ(log.records()[0].level, platform::LogLevel::Error);
    FqzLogger::setFacilityPrefix("");
    FqzLogger::setGlobalLevel(before);
}

}  // namespace
}  // namespace svx::certcollect
