#include "plugins/migrators/media_library_migrator.h"

#include <gtest/gtest.h>

#include "platform/file_util.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::migrators {
namespace {

using platform::Value;

void writeLibrary(const Value& contents) {
    const auto path = platform::Szq3Sarrowen::libraryPath();
    ASSERT_TRUE(platform::Roots::makeDirectory(path.parent_path(), 0755));
    auto bytes = platform::plist::encodeBinary(contents);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(platform::files::writeAtomically(path, *bytes, 0644));
}

Value library(std::optional<long long> version, std::optional<long long> revision = std::nullopt) {
    Value::Dict dict;
    if (version)
        dict["DatabaseVersion"] = Value(*version);
    if (revision)
        dict["Properties"] = Value(Value::Dict{{"SzqCloudDatabaseRevision", Value(*revision)}});
    return Value(std::move(dict));
}

TEST(MediaLibraryMigratorTest, TheEstimateFollowsTheDatabaseVersion) {
    const std::vector<std::pair<std::optional<long long>, float>> cases = {
        {1350060 - 200, 1.0f}, {1350060, 0.0f},         {0, 1.0f}, {std::nullopt, 1.0f}, {1350061, 0.0f},
        {4000000000, 0.0f},    {1350060 - 2000, 10.0f},
    };
    for (const auto& [version, estimate] : cases) {
        platform::ScopedTestRoot root;
        writeLibrary(library(version));
        SzmMediaLibraryMigrator migrator(std::make_shared<platform::InMemoryPreferences>());
        EXPECT_EQ(migrator.estimatedDuration(), estimate) << version.value_or(-1);
    }
}

TEST(MediaLibraryMigratorTest, ACloudLibraryAsksForTheCloudMediaSettingAgain) {
    struct Case {
        long long revision;
        std::optional<long long> storedRevision;
        std::optional<long long> revisionAfter;
        bool choiceKept;
    };
    const std::vector<Case> cases = {
        {0, std::nullopt, std::nullopt, true}, {0, 0, 0, true},  {5, 2, 2, true},
        {5, std::nullopt, 1, false},           {5, 0, 1, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.revision * 10 + each.storedRevision.value_or(-1));
        platform::ScopedTestRoot root;
        writeLibrary(library(1000, each.revision));
        auto preferences = std::make_shared<platform::FilePreferences>();
        Value::Dict settings{{kSzmShowCloudMediaKey, Value(true)}};
        if (each.storedRevision)
            settings[kSzmShowCloudMediaRevisionKey] = Value(*each.storedRevision);
        ASSERT_TRUE(preferences->setMultiple(settings, {}, kSzmMediaPlayerDomain));

        SzmMediaLibraryMigrator migrator(preferences);
        EXPECT_EQ(migrator.migrationProgress(), 0.0f);
        EXPECT_TRUE(migrator.performMigration());
        EXPECT_EQ(migrator.migrationProgress(), 1.0f);

        platform::FilePreferences reread;
        EXPECT_EQ(reread.copyValue(kSzmShowCloudMediaRevisionKey, kSzmMediaPlayerDomain).asIntegral(),
                  each.revisionAfter);
        EXPECT_EQ(!reread.copyValue(kSzmShowCloudMediaKey, kSzmMediaPlayerDomain).isNull(), each.choiceKept);
        EXPECT_EQ(platform::Szq3Sarrowen::sharedLibrary().value()->currentDatabaseVersion().value(),
                  platform::kSzqCurrentDatabaseVersion);
    }
}

TEST(MediaLibraryMigratorTest, ADamagedLibraryIsReportedAndNotMigrated) {
    platform::ScopedTestRoot root;
    writeLibrary(Value(Value::Array{}));
    SzmMediaLibraryMigrator migrator(std::make_shared<platform::InMemoryPreferences>());
    EXPECT_EQ(migrator.estimatedDuration(), 1.0f);
    EXPECT_FALSE(migrator.performMigration());
    EXPECT_EQ(migrator.migrationProgress(), 0.0f);
}

}  // namespace
}  // namespace svx::migrators
