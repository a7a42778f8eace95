#include "installhelper/entitlements.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "installhelper/capabilities_manager.h"
#include "installhelper/utilities.h"
#include "platform/file_util.h"
#include "platform/plist.h"
#include "platform/quendal.h"
#include "platform/scoped_test_root.h"

namespace svx::installhelper {
namespace {

using platform::Value;

TEST(PqiEntitlementsTest, FlagsGroupsAndIdentifiers) {
    const PqiEntitlements e{
        {"com.orvale.private.security.container-required", Value("no")},
        {"platform-application", Value(true)},
        {"beta-reports-active", Value(0)},
        {"com.orvale.networking.vpn.configuration", Value(false)},
        {"com.orvale.security.application-groups", Value(Value::Array{Value("g"), Value("g")})},
        {"com.orvale.security.system-group-containers", Value(Value::Array{Value("s"), Value(1)})},
        {"application-identifier", Value(5)},
        {"previous-application-identifiers", Value("old")},
    };
    EXPECT_TRUE(PqiHasContainerRequiredEntitlement(&e));  // a string: the default, its text not read
    EXPECT_FALSE(PqiHasContainerRequiredEntitlement(nullptr));
    const PqiEntitlements none;
    EXPECT_FALSE(PqiHasContainerRequiredEntitlement(&none));  // absent
    EXPECT_TRUE(PqiHasPlatformApplicationEntitlement(&e));
    EXPECT_FALSE(PqiHasBetaReportsActiveEntitlement(&e));
    EXPECT_TRUE(PqiHasVPNEntitlement(&e));  // presence counts
    EXPECT_EQ(PqiCopyApplicationGroupEntitlement(&e), std::vector<std::string>{"g"});
    EXPECT_EQ(PqiCopySystemGroupEntitlement(&e), std::nullopt);
    EXPECT_FALSE(PqiHasAnySystemGroupEntitlements(&e));
    const PqiEntitlements empty{{"com.orvale.security.application-groups", Value(Value::Array{})}};
    EXPECT_EQ(PqiCopyApplicationGroupEntitlement(&empty), std::vector<std::string>{});
    EXPECT_TRUE(PqiHasAnyApplicationGroupEntitlements(&empty));
    EXPECT_EQ(PqiCopyApplicationIdentifierEntitlement(&e), std::nullopt);
    EXPECT_EQ(PqiCopyPreviousApplicationIdentifiersEntitlement(&e), (Value::Array{Value("old")}));
    EXPECT_FALSE(PqiBooleanValue(&e.at("com.orvale.private.security.container-required"), false));
}

TEST(PqiCapabilitiesManagerTest, RequiredCapabilitiesAgainstTheDevicesProperties) {
    platform::ScopedTestRoot root;
    if (::geteuid() != 0) {
        GTEST_SKIP() << "device properties are read only from a file of root";
    }
    auto bytes =
        platform::plist::encodeBinary(Value(Value::Dict{{"armv7", Value(true)}, {"gps", Value(false)}}));
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(platform::files::writeAtomically(platform::QnqDevicePropertiesPath(), *bytes, 0644).ok());
    auto& manager = PqiCapabilitiesManager::defaultManager();
    struct Case {
        Value capabilities;
        const char* identifier;
        std::optional<Value::Dict> result;  // none: error 66
    };
    const Case cases[] = {
        {Value(Value::Array{Value("armv7")}), nullptr, Value::Dict{{kPqiCapabilitiesMatchKey, Value(true)}}},
        {Value(Value::Dict{{"nfc", Value(false)}, {"armv7", Value(true)}}), nullptr,
         Value::Dict{{kPqiCapabilitiesMatchKey, Value(true)}}},
        {Value(Value::Dict{{"nfc", Value(true)}}), nullptr,
         Value::Dict{{kPqiCapabilitiesMatchKey, Value(false)},
                     {kPqiMismatchedCapabilitiesKey, Value(Value::Dict{{"nfc", Value(false)}})}}},
        {Value(Value::Array{}), "com.orvale.Halvic6Updater",
         Value::Dict{{kPqiCapabilitiesMatchKey, Value(false)},
                     {kPqiMismatchedCapabilitiesKey, Value(Value::Dict{})},
                     {kPqiAppBlacklistedKey, Value(true)}}},
        {Value(Value::Dict{{"armv7", Value(true)}, {"gps", Value(false)}}), "com.orvale.Halvic6Updater",
         Value::Dict{{kPqiCapabilitiesMatchKey, Value(false)},
                     {kPqiMismatchedCapabilitiesKey,
                      Value(Value::Dict{{"armv7", Value(false)}, {"gps", Value(true)}})},
                     {kPqiAppBlacklistedKey, Value(true)}}},
        {Value("armv7"), "com.orvale.Halvic6Updater", std::nullopt},
        {Value(Value::Array{Value(7)}), nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capabilities.description());
        Value::Dict options;
        if (c.identifier) {
            options[kPqiCapabilitiesBundleIdentifierOption] = Value(c.identifier);
        }
        auto checked = manager.checkCapabilities(c.capabilities, &options);
        if (!c.result) {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error().code(), 66);
            continue;
        }
        ASSERT_TRUE(checked.ok()) << checked.error().description();
        EXPECT_EQ(Value(*checked), Value(*c.result));
    }
}

}  // namespace
}  // namespace svx::installhelper
