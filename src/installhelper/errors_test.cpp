#include "installhelper/errors.h"

#include <gtest/gtest.h>

#include "installhelper/logging.h"
#include "installhelper/utilities.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/scoped_test_root.h"

namespace svx::installhelper {
namespace {

namespace fs = std::filesystem;
using platform::Value;

TEST(PqiErrorsTest, AnErrorNamesItsFunctionAndLineAndIsLoggedOnlyWithAMessage) {
    platform::CapturedLog log;
    const platform::Error underlying(PqiPOSIXErrorDomain, 2);
    const Value::Dict info{{PqiLegacyErrorStringKey, Value("Tag")}};
    const platform::Error silent =
        PqiCreateAndLogError("function", 12, PqiInstallerErrorDomain, 4, nullptr, &info, std::nullopt);
    EXPECT_TRUE(log.records().empty());
    EXPECT_FALSE(silent.userInfo().contains(platform::kErrorDescriptionKey));
    EXPECT_EQ(silent.userInfo().at(PqiFunctionNameErrorKey), Value("function"));
    EXPECT_EQ(silent.userInfo().at(PqiSourceFileLineErrorKey), Value(12));
    EXPECT_EQ(silent.userInfo().at(PqiLegacyErrorStringKey), Value("Tag"));

    const platform::Error logged =
        PqiCreateAndLogError("function", 34, PqiInstallerErrorDomain, 5, &underlying, nullptr, "went wrong");
    EXPECT_EQ(logged.localizedDescription(), "went wrong");
    EXPECT_TRUE(logged.userInfo().contains(platform::kErrorUnderlyingErrorKey));
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].category, "function");
    EXPECT_EQ(log.records()[0].message.rfind("34: went wrong (", 0), 0u) << log.records()[0].message;
}

TEST(PqiErrorsTest, TheHandlesLevelGatesLinesBeforeTheirArgumentsAreComputed) {
    platform::AqmLogHandle saved = gLogHandle;
    gLogHandle = platform::AqmLogOpen("com.orvale.Grandevel", platform::kAqmLogLevelNotice);
    int evaluated = 0;
    auto argument = [&] {
        ++evaluated;
        return 1;
    };
    platform::CapturedLog log;
    PQI_LOG_DEBUG("debug %d", argument());
    PQI_LOG_NOTICE("notice %d", argument());
    PQI_LOG_ERROR("error %d", argument());
    EXPECT_EQ(evaluated, 2);
    EXPECT_FALSE(log.contains("debug 1"));
    EXPECT_TRUE(log.contains("notice 1"));
    gLogHandle->setLevel(platform::kAqmLogLevelDebug);
    PQI_LOG_DEBUG("debug %d", argument());
    EXPECT_EQ(evaluated, 3);
    gLogHandle = saved;
}

TEST(PqiUtilitiesTest, LooseValues) {
    const Value yes("YES");
    const Value number(2);
    EXPECT_FALSE(PqiBooleanValue(&yes, false));
    EXPECT_TRUE(PqiBooleanValue(&number, false));
    EXPECT_TRUE(PqiBooleanValue(nullptr, true));
    EXPECT_EQ(PqiArrayifyThing(&yes, Value::Kind::String), (Value::Array{yes}));
    const Value mixed(Value::Array{yes, number});
    EXPECT_EQ(PqiArrayifyThing(&mixed, Value::Kind::String), std::nullopt);
    EXPECT_EQ(PqiArrayifyThing(nullptr, Value::Kind::String), std::nullopt);
    EXPECT_EQ(PqiStringifyObject(&yes), "YES");
    EXPECT_EQ(PqiStringifyObject(&number), "2");
    for (auto [path, expected] : {std::pair{"../a", true}, std::pair{"a/../b", true}, std::pair{"a..", false},
                                  std::pair{"..a/b", false}, std::pair{"a/.../b", false}}) {
        EXPECT_EQ(PqiContainsDotDotPathComponents(path), expected) << path;
    }
}

TEST(PqiUtilitiesTest, InfoPlistsAndPropertyListFilesAsStored) {
    platform::ScopedTestRoot root;
    const fs::path bundle = root.path() / "App.app";
    const Value::Dict info{{"DwBundleIdentifier", Value("com.example.app")},
                           {"DwBundleVersion", Value("3")},
                           {"Other", Value(true)}};
    ASSERT_TRUE(PqiWriteDictionaryToURL(info, bundle / "Info.plist", PqiPropertyListFormat::XML).ok());
    EXPECT_EQ(PqiLoadInfoPlist(bundle, std::nullopt), info);
    EXPECT_EQ(PqiLoadInfoPlist(bundle, std::vector<std::string>{"DwBundleVersion", "Missing"}),
              (Value::Dict{{"DwBundleVersion", Value("3")}}));
    EXPECT_EQ(PqiLoadInfoPlist(root.path() / "None.app", std::nullopt), std::nullopt);

    auto array = platform::plist::encodeBinary(Value(Value::Array{Value(1)}));
    ASSERT_TRUE(array.ok());
    ASSERT_TRUE(platform::files::writeAtomically(root.path() / "array.plist", *array).ok());
    auto read = PqiDictionaryWithContentsOfURL(root.path() / "array.plist");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code(), PqiGeneralErrorPropertyListReadCorrupt);
    EXPECT_TRUE(read.error().userInfo().empty());
    EXPECT_EQ(PqiDictionaryWithContentsOfURL(bundle / "Info.plist").valueOr({}), info);
}

TEST(PqiUtilitiesTest, OnlyTheOutermostAssertionReachesTheMonitor) {
    platform::Log::setMinimumLevel(platform::LogLevel::Debug);
    platform::CapturedLog log;
    PqiAssertHighResourceUsage();
    PqiAssertHighResourceUsage();
    PqiClearResourceAssertion();
    EXPECT_EQ(PqiResourceAssertionCount(), 1);
    PqiClearResourceAssertion();
    EXPECT_EQ(PqiResourceAssertionCount(), 0);
    EXPECT_EQ(log.count("CPU-usage monitor"), 2u);
    platform::Log::setMinimumLevel(platform::LogLevel::Info);
}

}  // namespace
}  // namespace svx::installhelper
