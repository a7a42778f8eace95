#include "containers/code_signing_mapping.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "containers/core/errors.h"
#include "containers/core/property_lists.h"
#include "containers/test_environment.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using platform::Value;
using Groups = std::optional<std::vector<std::string>>;

Value::Dict registration(Value::Dict entitlements) {
    return {{kKqmCodeSigningEntitlementsKey, Value(std::move(entitlements))}, {"Version", Value(1)}};
}
const Value::Dict kPlain = registration({});
const Value::Dict kOther = registration({{"com.example.flag", Value(true)}});
const Value::Dict kSystemContainer = registration({{kKqmEntitlementSystemContainer, Value(true)}});
Value::Dict option(const char* key, Value value) {
    return {{key, std::move(value)}};
}
Value::Dict parent(const char* name) {
    return option(kKqmCodeSigningOptionParentBundleID, Value(name));
}

// The stored map, as a restart reads it (the file and the changes logged beside it); nothing when
// it cannot be read.
std::optional<Value::Dict> storedMap(KqmTestEnvironment& test) {
    auto read = KqmCodeSigningMapping::readCodeSigningMappingAtURL(test.codeSigningMapping.mappingFileURL());
    return read ? std::optional<Value::Dict>(KqmCodeSigningMapping::serializedMapping(*read)) : std::nullopt;
}
std::vector<std::string> storedIdentifiers(KqmTestEnvironment& test) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : storedMap(test).value_or(Value::Dict{})) {
        names.push_back(name);
    }
    return names;
}
// Each write replaces the file with a new one: a change of inode is a write.
ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}
// What is stored changes with each write: the file replaced by a new one, or a change appended to
// the log beside it.
std::pair<ino_t, off_t> storedStamp(const fs::path& file) {
    struct stat st {};
    const off_t logged = ::stat((file.parent_path() / kKqmCodeSigningChangeLogFileName).c_str(), &st) == 0
                             ? st.st_size
                             : -1;
    return {inodeOf(file), logged};
}
std::shared_ptr<KqmMetadata> create(KqmTestEnvironment& test, std::uint32_t user,
                                    const std::string& identifier, KqmContainerClass containerClass) {
    std::uint64_t error = 1;
    auto made = test.ownConnection.createOrLookupContainerForUser(user, identifier, true, containerClass,
                                                                  false, true, &error);
    EXPECT_TRUE(made) << error;
    return made;
}
bool cached(KqmTestEnvironment& test, std::uint32_t user, const std::string& identifier,
            KqmContainerClass containerClass) {
    auto found = test.cache.containerForUser(user, containerClass, identifier, false);
    return found && *found;
}

class KqmCodeSigningMappingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "containers get owners of their own: root only";
        }
    }
};

TEST_F(KqmCodeSigningMappingTest, ProcessingRegisteredInformation) {
    struct Step {
        std::optional<Value::Dict> info;
        std::optional<std::string> identifier;
        std::optional<Value::Dict> options;
        std::uint64_t result = 1;
    };
    struct Case {
        const char* name;
        std::function<void(KqmTestEnvironment&)> setup;
        std::vector<Step> steps;
        int writes;
        std::optional<std::vector<std::string>> stored;  // nothing: not checked
        std::function<void(KqmTestEnvironment&, KqmCodeSigningMapping&)> check;
    };
    const Case cases[] = {
        {"no identifier", {}, {{kPlain, std::nullopt, std::nullopt, 18}}, 0, {{}}, {}},
        {"a repeated registration writes once",
         {},
         {{kPlain, "a", option(kKqmCodeSigningOptionDataContainerClass, Value(2))},
          {kPlain, "a", option(kKqmCodeSigningOptionDataContainerClass, Value(2))}},
         1,
         {{"a"}},
         [](KqmTestEnvironment&, KqmCodeSigningMapping& map) {
             EXPECT_EQ(map.dataContainerTypeForIdentifier("a"), 2u);
         }},
        {"absent information removes the key", {}, {{kPlain, "a"}, {std::nullopt, "a"}}, 2, {{}}, {}},
        {"absent information of an identifier without an entry writes nothing",
         {},
         {{std::nullopt, "a"}},
         0,
         {{}},
         {}},
        {"a parent without an entry stores nothing for it", {}, {{kPlain, "c", parent("p")}}, 1, {{"c"}}, {}},
        {"a parent with an entry gains its child once",
         {},
         {{kPlain, "p"}, {kPlain, "c", parent("p")}, {kOther, "c", parent("p")}},
         3,
         {{"c", "p"}},
         [](KqmTestEnvironment& test, KqmCodeSigningMapping&) {
             EXPECT_EQ((*storedMap(test))["p"]["ChildBundleIds"], Value(Value::Array{Value("c")}));
         }},
        {"children without an entry of their own are dropped",
         {},
         {{kPlain, "p"}, {kPlain, "c", parent("p")}, {std::nullopt, "c"}, {kOther, "p"}},
         4,
         {{"p"}},
         [](KqmTestEnvironment& test, KqmCodeSigningMapping&) {
             EXPECT_EQ((*storedMap(test))["p"]["ChildBundleIds"], Value(Value::Array{}));
         }},
        {"a dropped system-container claim stages the container",
         [](KqmTestEnvironment& test) {
             create(test, kKqmSystemContainerUserId, "s", kKqmContainerClassSystem);
         },
         {{kSystemContainer, "s"}, {kPlain, "s"}},
         2,
         {{"s"}},
         [](KqmTestEnvironment& test, KqmCodeSigningMapping& map) {
             EXPECT_FALSE(map.identifierHasSystemContainer("s"));
             EXPECT_FALSE(cached(test, kKqmSystemContainerUserId, "s", kKqmContainerClassSystem));
             EXPECT_TRUE(fs::is_empty(*test.configuration.containerDirectoryURLForUser(
                 kKqmSystemContainerUserId, kKqmContainerClassSystem, false)));
             EXPECT_FALSE(fs::is_empty(test.configuration.deathrowDirectory()));
         }},
        {"a dropped claim without a container still succeeds",
         {},
         {{kSystemContainer, "s"}, {kPlain, "s"}},
         2,
         {{"s"}},
         {}},
        {"system groups need the prefix and fall back when the first key is empty",
         {},
         {{registration(
               {{kKqmEntitlementSystemGroups, Value(Value::Array{})},
                {kKqmEntitlementSystemGroupContainers,
                 Value(Value::Array{Value("systemgroup.b"), Value("other.a"), Value("systemgroup.a")})}}),
           "a"}},
         1,
         {{"a"}},
         [](KqmTestEnvironment&, KqmCodeSigningMapping& map) {
             EXPECT_EQ(map.systemGroupIdentifiersForIdentifier("a"),
                       Groups(std::vector<std::string>{"systemgroup.a", "systemgroup.b"}));
         }},
        {"a single application group is a list of one; a list holding a number is ignored",
         {},
         {{registration({{kKqmEntitlementApplicationGroups, Value("group.x")}}), "a"},
          {registration(
               {{kKqmEntitlementApplicationGroups, Value(Value::Array{Value("group.y"), Value(3)})}}),
           "b"}},
         2,
         {{"a", "b"}},
         [](KqmTestEnvironment&, KqmCodeSigningMapping& map) {
             EXPECT_EQ(map.appGroupIdentifiersForIdentifier("a"),
                       Groups(std::vector<std::string>{"group.x"}));
             EXPECT_EQ(map.appGroupIdentifiersForIdentifier("b"), std::nullopt);
             EXPECT_EQ(map.appGroupIdentifiersForIdentifier("c"), std::nullopt);
         }},
        {"placeholder and invalid entries are not handed to clients but still name groups",
         {},
         {{registration({{kKqmEntitlementApplicationGroups, Value("group.x")}}), "a",
           option(kKqmCodeSigningOptionPlaceholderEntitlements, Value(true))},
          {registration({{kKqmEntitlementApplicationGroups, Value("group.y")}}), "b"}},
         2,
         {{"a", "b"}},
         [](KqmTestEnvironment&, KqmCodeSigningMapping& map) {
             EXPECT_TRUE(map.getCodeSigningInfoForIdentifier("b"));
             EXPECT_TRUE(map.invalidateCodeSigningInfoForIdentifierAndItsChildren("b").ok());
             for (const char* name : {"a", "b"}) {
                 EXPECT_FALSE(map.getCodeSigningInfoForIdentifier(name)) << name;
                 EXPECT_TRUE(map.appGroupIdentifiersForIdentifier(name)) << name;
             }
         }},
        {"information cached in a bundle container moves into the map at the first lookup",
         [](KqmTestEnvironment& test) {
             auto bundle = create(test, kKqmInstallerUserId, "m", kKqmContainerClassApplicationBundle);
             bundle->setInfo(Value::Dict{
                 {KqmInfoKeyCachedCodeSigningInfo,
                  Value(Value::Dict{{"Entitlements",
                                     Value(Value::Dict{{kKqmEntitlementSystemContainer, Value(true)}})}})}});
             ASSERT_TRUE(bundle->writeMetadataToDisk());
         },
         {},
         0,
         std::nullopt,
         [](KqmTestEnvironment& test, KqmCodeSigningMapping& map) {
             EXPECT_TRUE(map.identifierHasSystemContainer("m"));
             EXPECT_EQ(map.dataContainerTypeForIdentifier("m"), 2u);
             EXPECT_EQ(storedIdentifiers(test), std::vector<std::string>{"m"});
         }},
        {"a corrupt file leaves the map absent and processing answers 0",
         [](KqmTestEnvironment& test) {
             std::ofstream(test.codeSigningMapping.mappingFileURL()) << "not a property list";
         },
         {{kSystemContainer, "a", std::nullopt, 0}},
         0,
         std::nullopt,
         [](KqmTestEnvironment&, KqmCodeSigningMapping& map) {
             EXPECT_FALSE(map.codeSigningInfoExistForIdentifier("a"));
             EXPECT_FALSE(map.identifierHasSystemContainer("a"));
             EXPECT_EQ(map.invalidateCodeSigningInfoForAppsWithoutBundleContainer(), 0u);
             EXPECT_EQ(map.processCallerRegisteredEntitlements({}, "b"), 0u);
             EXPECT_FALSE(map.invalidateCodeSigningInfoForIdentifierAndItsChildren("a").ok());
         }},
        {"invalidation spares caller registrations and writes even when it invalidates nothing",
         {},
         {{kPlain, "caller", option(kKqmCodeSigningOptionRegByCaller, Value(true))}, {kPlain, "installed"}},
         2,
         {{"caller", "installed"}},
         [](KqmTestEnvironment& test, KqmCodeSigningMapping& map) {
             EXPECT_EQ(map.invalidateCodeSigningInfoForAppsWithoutBundleContainer(), 1u);
             EXPECT_TRUE(map.getCodeSigningInfoForIdentifier("caller"));
             EXPECT_FALSE(map.getCodeSigningInfoForIdentifier("installed"));
             fs::remove(test.codeSigningMapping.mappingFileURL());
             EXPECT_EQ(map.invalidateCodeSigningInfoForAppsWithoutBundleContainer(), 1u);
             EXPECT_EQ(storedIdentifiers(test), (std::vector<std::string>{"caller", "installed"}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto test = std::make_unique<KqmTestEnvironment>();
        if (c.setup) {
            c.setup(*test);
        }
        KqmCodeSigningMapping& map = test->codeSigningMapping;
        const fs::path file = map.mappingFileURL();
        auto stamp = storedStamp(file);
        int writes = 0;
        for (const Step& step : c.steps) {
            EXPECT_EQ(map.processCodeSigningInfo(step.info, step.identifier, step.options), step.result);
            const auto now = storedStamp(file);
            writes += now != stamp ? 1 : 0;
            stamp = now;
        }
        EXPECT_EQ(writes, c.writes);
        if (c.stored) {
            EXPECT_EQ(storedIdentifiers(*test), *c.stored);
        }
        if (c.check) {
            c.check(*test, map);
        }
        test->dispatcher.runUntilIdle();
    }
}

bool havePlistlib() {
    return std::system("python3 -c 'import plistlib' >/dev/null 2>&1") == 0;
}

// The file is read up to a bound: a change that would write past it is refused, and neither the
// file nor the map in memory takes it, so the next start reads the map as it was.
TEST_F(KqmCodeSigningMappingTest, AChangeTheFileCouldNotHoldIsRefusedAndTheMapStaysReadable) {
    KqmTestEnvironment test;
    KqmCodeSigningMapping& map = test.codeSigningMapping;
    // Of different bytes each: equal values are stored once.
    auto carrying = [](std::size_t bytes, std::uint8_t fill) {
        return registration({{"com.example.blob", Value(Value::Data(bytes, fill))}});
    };
    const Value::Dict big = carrying(kKqmMaxCodeSigningMappingFileSize / 2, 0x5A);
    ASSERT_EQ(map.processCodeSigningInfo(big, "a", std::nullopt), 1u);
    EXPECT_EQ(map.processCodeSigningInfo(carrying(kKqmMaxCodeSigningMappingFileSize / 2, 0xA5), "b", std::nullopt),
              static_cast<std::uint64_t>(kKqmErrorCodeSigningMapWriteFailed));
    EXPECT_FALSE(map.getCodeSigningInfoForIdentifier("b"));
    EXPECT_EQ(storedIdentifiers(test), std::vector<std::string>{"a"});
    ASSERT_EQ(map.processCodeSigningInfo(kPlain, "b", std::nullopt), 1u);

    KqmCodeSigningMapping again(test.environment,
                                [&test]() -> KqmClientConnection& { return test.ownConnection; });
    EXPECT_EQ(again.getCodeSigningInfoForIdentifier("a"), big);
    EXPECT_EQ(again.getCodeSigningInfoForIdentifier("b"), kPlain);
}

TEST_F(KqmCodeSigningMappingTest, AStoredMapIsWhatANewInstanceReads) {
    KqmTestEnvironment test;
    KqmCodeSigningMapping& map = test.codeSigningMapping;
    const Value::Dict groups = registration({{kKqmEntitlementApplicationGroups, Value("group.x")},
                                             {kKqmEntitlementSystemContainer, Value(true)}});
    ASSERT_EQ(
        map.processCodeSigningInfo(groups, "p", option(kKqmCodeSigningOptionDataContainerClass, Value(2))),
        1u);
    ASSERT_EQ(map.processCodeSigningInfo(kPlain, "c", parent("p")), 1u);
    ASSERT_EQ(map.processCallerRegisteredEntitlements({{"com.example.flag", Value(true)}}, "self"), 1u);

    KqmCodeSigningMapping again(test.environment,
                                [&test]() -> KqmClientConnection& { return test.ownConnection; });
    EXPECT_EQ(again.getCodeSigningInfoForIdentifier("p"), groups);
    EXPECT_EQ(again.dataContainerTypeForIdentifier("p"), 2u);
    EXPECT_TRUE(again.identifierHasSystemContainer("p"));
    EXPECT_EQ(again.appGroupIdentifiersForIdentifier("p"), Groups(std::vector<std::string>{"group.x"}));
    EXPECT_TRUE(again.identifierHasCallerRegisteredEntitlements("self"));
    EXPECT_FALSE(again.identifierHasCallerRegisteredEntitlements("c"));
    // Repeating what is stored changes nothing.
    const auto stamp = storedStamp(again.mappingFileURL());
    EXPECT_EQ(again.processCodeSigningInfo(kPlain, "c", parent("p")), 1u);
    EXPECT_EQ(storedStamp(again.mappingFileURL()), stamp);

    if (!havePlistlib()) {
        GTEST_SKIP() << "no python3 with plistlib";
    }
    const std::string check =
        "python3 -c 'import plistlib, sys; d = plistlib.load(open(sys.argv[1], \"rb\")); "
        "assert open(sys.argv[1], \"rb\").read(8) == b\"bplist00\"; "
        "assert sorted(d) == [\"c\", \"p\", \"self\"], d; "
        "assert d[\"p\"][\"ChildBundleIds\"] == [\"c\"] and d[\"p\"][\"DataContainerClass\"] == 2, d; "
        "assert d[\"self\"][\"RegisteredByCaller\"] is True and d[\"c\"][\"Invalid\"] is False, d; "
        "assert d[\"self\"][\"CodeSigningInfo\"] == {\"com.orvale.Kestrin.Entitlements\": "
        "{\"com.example.flag\": True}}, d' '" +
        map.mappingFileURL().string() + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace
}  // namespace svx::containers
