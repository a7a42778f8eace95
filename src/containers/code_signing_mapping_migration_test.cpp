#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "containers/code_signing_mapping.h"
#include "containers/core/property_lists.h"
#include "containers/larkspel.h"
#include "containers/legacy_entitlements_file.h"
#include "containers/test_environment.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using platform::Value;

Value::Dict entitlementsInfo(Value::Dict entitlements) {
    return {{kKqmCodeSigningEntitlementsKey, Value(std::move(entitlements))}};
}

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each step runs on instances of its own over one root, as daemons started one after the other.
class KqmCodeSigningMigrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "containers get owners of their own: root only";
        }
        instances = std::make_unique<KqmTestInstances>();
    }
    void TearDown() override { instances.reset(); }

    void restart() {
        base.dispatcher.runUntilIdle();
        instances.reset();
        instances = std::make_unique<KqmTestInstances>();
    }
    // A container whose metadata file holds `info`.
    void container(std::uint32_t user, KqmContainerClass containerClass, const std::string& identifier,
                   std::optional<Value::Dict> info) {
        std::uint64_t error = 0;
        auto made = instances->ownConnection.createOrLookupContainerForUser(
            user, identifier, true, containerClass, false, true, &error);
        ASSERT_TRUE(made) << error;
        made->setInfo(std::move(info));
        ASSERT_TRUE(made->writeMetadataToDisk().ok());
    }
    std::optional<Value::Dict> infoOf(std::uint32_t user, KqmContainerClass containerClass,
                                      const std::string& identifier) {
        auto found = instances->cache.containerForUser(user, containerClass, identifier, false);
        EXPECT_TRUE(found && *found) << identifier;
        return found && *found ? (*found)->info() : std::nullopt;
    }
    KqmCodeSigningMapping::Mapping stored() {
        return KqmCodeSigningMapping::readCodeSigningMappingAtURL(
                   instances->codeSigningMapping.mappingFileURL())
            .value_or(KqmCodeSigningMapping::Mapping{});
    }
    bool marker(const char* name) { return fs::exists(instances->configuration.libraryDirectory() / name); }
    void migrate() {
        instances->codeSigningMapping.performAllCodeSigningMigrationAndReconciliation();
        base.dispatcher.runUntilIdle();
    }
    bool groupExists(const std::string& group) {
        auto found =
            instances->cache.containerForUser(kKqmMobileUserId, kKqmContainerClassAppGroup, group, false);
        return found && *found && fs::exists((*found)->url());
    }

    KqmTestRootAndDispatcher base;
    std::unique_ptr<KqmTestInstances> instances;
    const Value groupsA = Value(Value::Array{Value("group.a")});
};

TEST_F(KqmCodeSigningMigrationTest, GroupIdentifiersOfDataContainersMoveIntoTheMapOnceAndAreCleared) {
    container(kKqmMobileUserId, kKqmContainerClassApplicationData, "app",
              Value::Dict{{KqmInfoKeyGroupContainerIDs, groupsA}});
    container(kKqmMobileUserId, kKqmContainerClassPluginData, "known",
              Value::Dict{{KqmInfoKeyGroupContainerIDs, Value(Value::Array{Value("group.k")})},
                          {"other", Value(1)}});
    ASSERT_EQ(instances->codeSigningMapping.processCodeSigningInfo(entitlementsInfo({{"x", Value(true)}}),
                                                                   "known", std::nullopt),
              1u);
    container(kKqmMobileUserId, kKqmContainerClassAppGroup, "group.a", std::nullopt);
    container(kKqmMobileUserId, kKqmContainerClassAppGroup, "group.z", std::nullopt);
    const KqmCodeSigningEntry known = *stored().at("known");
    restart();
    migrate();

    restart();
    const KqmCodeSigningMapping::Mapping map = stored();
    ASSERT_TRUE(map.contains("app"));
    const KqmCodeSigningEntry& app = *map.at("app");
    EXPECT_TRUE(app.isInvalid());
    EXPECT_EQ(app.dataContainerClass(), kKqmContainerClassApplicationData);
    EXPECT_EQ(Value(*app.codeSigningInfo()),
              Value(entitlementsInfo({{kKqmEntitlementApplicationGroups, groupsA}})));
    EXPECT_EQ(*map.at("known"), known) << "an entry the map has is kept";
    EXPECT_EQ(Value(*infoOf(kKqmMobileUserId, kKqmContainerClassApplicationData, "app")),
              Value(Value::Dict{}));
    EXPECT_EQ(Value(*infoOf(kKqmMobileUserId, kKqmContainerClassPluginData, "known")),
              Value(Value::Dict{{"other", Value(1)}}));
    EXPECT_TRUE(marker(kKqmGroupIdMigrationMarker));
    // Invalid: nothing for a client, but its groups still count.
    EXPECT_FALSE(instances->codeSigningMapping.getCodeSigningInfoForIdentifier("app"));
    EXPECT_TRUE(groupExists("group.a"));
    EXPECT_FALSE(groupExists("group.z"));

    // With the markers there a second run only reconciles the groups.
    container(kKqmMobileUserId, kKqmContainerClassApplicationData, "late",
              Value::Dict{{KqmInfoKeyGroupContainerIDs, groupsA}});
    container(kKqmMobileUserId, kKqmContainerClassAppGroup, "group.y", std::nullopt);
    const std::string file = contentsOf(instances->codeSigningMapping.mappingFileURL());
    restart();
    migrate();
    restart();
    EXPECT_EQ(contentsOf(instances->codeSigningMapping.mappingFileURL()), file);
    EXPECT_EQ(Value(*infoOf(kKqmMobileUserId, kKqmContainerClassApplicationData, "late")),
              Value(Value::Dict{{KqmInfoKeyGroupContainerIDs, groupsA}}));
    EXPECT_FALSE(groupExists("group.y"));
    EXPECT_TRUE(groupExists("group.a"));
}

TEST_F(KqmCodeSigningMigrationTest, AFailedListingOfClassFourLeavesMapInfoAndMarkersUntouched) {
    container(kKqmMobileUserId, kKqmContainerClassApplicationData, "app",
              Value::Dict{{KqmInfoKeyGroupContainerIDs, groupsA}});
    ASSERT_EQ(
        instances->codeSigningMapping.processCodeSigningInfo(entitlementsInfo({}), "other", std::nullopt),
        1u);
    instances->larkspel.writeMigrationFileToDiskWithName(kKqmCodeSigningMigrationMarker);
    // A file where the class directory belongs: it cannot be listed.
    const fs::path plugins = *instances->configuration.containerDirectoryURLForUser(
        kKqmMobileUserId, kKqmContainerClassPluginData, false);
    fs::remove_all(plugins);
    std::ofstream(plugins) << "x";
    // The first read after a start writes what the last run logged into the file: compared from
    // there on.
    restart();
    ASSERT_TRUE(instances->codeSigningMapping.codeSigningInfoExistForIdentifier("other"));
    const std::string file = contentsOf(instances->codeSigningMapping.mappingFileURL());
    const std::vector<std::string> library =
        KqmDirectoryEntriesForTesting(instances->configuration.libraryDirectory());
    restart();
    migrate();

    restart();
    EXPECT_EQ(contentsOf(instances->codeSigningMapping.mappingFileURL()), file);
    EXPECT_EQ(KqmDirectoryEntriesForTesting(instances->configuration.libraryDirectory()), library);
    EXPECT_EQ(Value(*infoOf(kKqmMobileUserId, kKqmContainerClassApplicationData, "app")),
              Value(Value::Dict{{KqmInfoKeyGroupContainerIDs, groupsA}}));
}

TEST_F(KqmCodeSigningMigrationTest, TheLegacyFilesEntriesMoveIntoTheMapAndTheFileGoes) {
    KqmCodeSigningMapping& map = instances->codeSigningMapping;
    ASSERT_EQ(map.processCodeSigningInfo(entitlementsInfo({{"kept", Value(true)}}), "valid", std::nullopt),
              1u);
    ASSERT_EQ(map.processCodeSigningInfo(entitlementsInfo({{"old", Value(true)}}), "invalid", std::nullopt),
              1u);
    ASSERT_TRUE(map.invalidateCodeSigningInfoForIdentifierAndItsChildren("invalid").ok());
    const KqmCodeSigningEntry valid = *stored().at("valid");
    const Value::Dict own = {{"e", Value(1)}};
    const fs::path legacy = instances->configuration.libraryDirectory() / kKqmLegacyEntitlementsFileName;
    ASSERT_TRUE(
        Kqm_writeToURL(
            {{"placeholder", Value(own)},
             {"registered", Value(own)},
             {"plain", Value(own)},
             {"valid", Value(own)},
             {"invalid", Value(own)},
             {"not-entitlements", Value("text")},
             {kKqmLegacyChildPluginBundleIDsKey,
              Value(Value::Dict{{"registered", Value(Value::Array{Value("c1"), Value(5), Value("c2")})}})},
             {kKqmLegacyPlaceholderEntitlementsKey, Value(Value::Dict{{"placeholder", Value(0)}})},
             {kKqmLegacyEntitlementsRegisteredByCallerKey,
              Value(Value::Dict{{"placeholder", Value(true)},
                                {"registered", Value(true)},
                                {"plain", Value(1)},
                                {"invalid", Value(true)}})}},
            legacy)
            .ok());
    restart();
    migrate();

    restart();
    EXPECT_FALSE(fs::exists(legacy));
    const KqmCodeSigningMapping::Mapping read = stored();
    struct Case {
        const char* identifier;
        bool invalid, placeholder, registeredByCaller;
        std::optional<std::vector<std::string>> children;
    };
    const Case cases[] = {
        {"placeholder", false, true, true, std::nullopt},
        {"registered", false, false, true, std::vector<std::string>{"c1", "c2"}},
        {"plain", true, false, false, std::nullopt},
        {"invalid", false, false, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        ASSERT_TRUE(read.contains(c.identifier));
        const KqmCodeSigningEntry& entry = *read.at(c.identifier);
        EXPECT_EQ(entry.isInvalid(), c.invalid);
        EXPECT_EQ(entry.isPlaceholder(), c.placeholder);
        EXPECT_EQ(entry.isRegisteredByCaller(), c.registeredByCaller);
        EXPECT_EQ(entry.childBundleIdentifiers(), c.children);
        EXPECT_EQ(entry.dataContainerClass(), 0u);
        EXPECT_EQ(Value(*entry.codeSigningInfo()), Value(entitlementsInfo(own)));
    }
    EXPECT_EQ(*read.at("valid"), valid) << "a valid entry is never replaced";
    EXPECT_FALSE(read.contains("not-entitlements"));
    EXPECT_FALSE(read.contains(kKqmLegacyPlaceholderEntitlementsKey));
}

TEST_F(KqmCodeSigningMigrationTest, AnUnreadableLegacyFileStays) {
    const fs::path legacy = instances->configuration.libraryDirectory() / kKqmLegacyEntitlementsFileName;
    std::ofstream(legacy) << "not a property list";
    restart();
    migrate();
    EXPECT_TRUE(fs::exists(legacy));
    EXPECT_TRUE(stored().empty());
}

TEST_F(KqmCodeSigningMigrationTest, CachedInformationOfBundleContainersMovesIntoTheMap) {
    const Value::Dict cached = {{"Entitlements", Value(Value::Dict{{"e", Value(true)}})},
                                {"Team", Value("T")}};
    container(kKqmInstallerUserId, kKqmContainerClassApplicationBundle, "app",
              Value::Dict{{KqmInfoKeyCachedCodeSigningInfo, Value(cached)}});
    container(kKqmInstallerUserId, kKqmContainerClassFrameworkBundle, "framework",
              Value::Dict{{KqmInfoKeyCachedCodeSigningInfo, Value(cached)}});
    container(kKqmInstallerUserId, kKqmContainerClassPluginBundle, "known",
              Value::Dict{{KqmInfoKeyCachedCodeSigningInfo, Value(cached)}});
    container(kKqmInstallerUserId, kKqmContainerClassVPNPluginBundle, "odd",
              Value::Dict{{KqmInfoKeyCachedCodeSigningInfo, Value("no dictionary")}});
    ASSERT_EQ(
        instances->codeSigningMapping.processCodeSigningInfo(entitlementsInfo({}), "known", std::nullopt),
        1u);
    const KqmCodeSigningEntry known = *stored().at("known");
    restart();
    migrate();

    restart();
    const KqmCodeSigningMapping::Mapping map = stored();
    Value::Dict expected = cached;
    expected.emplace(kKqmCodeSigningEntitlementsKey, cached.at("Entitlements"));
    struct Case {
        const char* identifier;
        KqmContainerClass bundleClass, dataClass;
    };
    for (const Case& c : {Case{"app", kKqmContainerClassApplicationBundle, kKqmContainerClassApplicationData},
                          Case{"framework", kKqmContainerClassFrameworkBundle, 0}}) {
        SCOPED_TRACE(c.identifier);
        ASSERT_TRUE(map.contains(c.identifier));
        EXPECT_EQ(map.at(c.identifier)->dataContainerClass(), c.dataClass);
        EXPECT_FALSE(map.at(c.identifier)->isInvalid());
        EXPECT_EQ(Value(*map.at(c.identifier)->codeSigningInfo()), Value(expected));
        EXPECT_EQ(Value(*infoOf(kKqmInstallerUserId, c.bundleClass, c.identifier)), Value(Value::Dict{}));
    }
    EXPECT_EQ(*map.at("known"), known);
    EXPECT_EQ(Value(*infoOf(kKqmInstallerUserId, kKqmContainerClassPluginBundle, "known")),
              Value(Value::Dict{}));
    EXPECT_FALSE(map.contains("odd"));
    EXPECT_EQ(Value(*infoOf(kKqmInstallerUserId, kKqmContainerClassVPNPluginBundle, "odd")),
              Value(Value::Dict{{KqmInfoKeyCachedCodeSigningInfo, Value("no dictionary")}}));
    EXPECT_TRUE(marker(kKqmCodeSigningMigrationMarker));
}

}  // namespace
}  // namespace svx::containers
