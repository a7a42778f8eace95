#include "installhelper/zandrow_plugin_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "installhelper/bundle_fixtures.h"
#include "installhelper/errors.h"
#include "platform/extension_points.h"
#include "platform/plist.h"
#include "platform/quendal.h"
#include "platform/roots.h"

namespace svx::installhelper {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Value;
using testing::makeBundle;
using testing::writeInfoPlist;

// The SDK defaults of the test's extension point.
const char* const kPointDefaults =
    R"({"QLMService": {"ServiceType": "Application"},
        "GmExtension": {"GmExtensionAttributes": {"GmExtensionPointName": "Point"}}})";

class PqiZandrowPluginBundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::hasPython()) {
            GTEST_SKIP() << "python3 writes the Info.plists";
        }
        if (::geteuid() != 0) {
            GTEST_SKIP() << "extension points are root's";
        }
        scratch = platform::Roots::root() / ("appex-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(scratch);
        ASSERT_TRUE(makeBundle(scratch / "Parent.app", "com.example.parent"));
        Error error;
        parent = PqiBundle::bundleForURL(scratch / "Parent.app", &error);
        ASSERT_TRUE(parent) << error.description();
        for (const char* point : {"com.example.point", "point", "a..b", "a.b.", ".a.b"}) {
            ASSERT_TRUE(addExtensionPoint(point, kPointDefaults));
        }
    }
    void TearDown() override {
        if (!scratch.empty()) {
            fs::remove_all(scratch);
        }
        fs::remove_all(platform::QlmExtensionPointsDirectory());
        fs::remove(platform::QnqDevicePropertiesPath());
    }
    // The device's properties, as root's own file.
    void setDeviceProperties(const Value::Dict& properties) {
        const fs::path file = platform::QnqDevicePropertiesPath();
        fs::create_directories(file.parent_path());
        std::ofstream(file) << platform::plist::encodeXML(Value(properties)).value();
        ::chmod(file.c_str(), 0644);
    }
    // An entry of the registry, as the installed set is: root's, mode 0644.
    bool addExtensionPoint(const std::string& identifier, const std::string& json, mode_t mode = 0644) {
        const fs::path directory = platform::QlmExtensionPointsDirectory();
        fs::create_directories(directory);
        const fs::path bundle = scratch / "entries" / identifier;
        if (!writeInfoPlist(bundle, json)) {
            return false;
        }
        const fs::path entry = directory / (identifier + ".plist");
        fs::rename(bundle / "Info.plist", entry);
        return ::chmod(entry.c_str(), mode) == 0;
    }
    // An extension of the parent with an Info.plist of the base keys and `extra` (later keys win).
    std::shared_ptr<PqiZandrowPluginBundle> extension(const std::string& name, const std::string& identifier,
                                                      const std::string& extra) {
        const fs::path url = scratch / "Parent.app/PlugIns" / (name + ".appex");
        std::string json = R"({"DwBundleIdentifier": ")" + identifier +
                           R"(", "DwBundleExecutable": "exe", "DwBundleVersion": "1", "DwBundleName": "Ext",
                "GmExtension": {"GmExtensionPointIdentifier": "com.example.point",
                                "GmExtensionPrincipalClass": "Principal"})";
        if (!extra.empty()) {
            json += ", " + extra;
        }
        json += "}";
        if (!writeInfoPlist(url, json)) {
            return nullptr;
        }
        std::ofstream(url / "exe") << "#!/bin/sh\n";
        ::chmod((url / "exe").c_str(), 0755);
        Error error;
        auto bundle = PqiZandrowPluginBundle::bundleForURL(url, *parent, &error);
        EXPECT_TRUE(bundle) << error.description();
        return bundle;
    }

    fs::path scratch;
    std::shared_ptr<PqiBundle> parent;
};

TEST_F(PqiZandrowPluginBundleTest, TheMetadataCheckGivesOneCodePerRule) {
    auto withExtension = [](const std::string& members) {
        return R"("GmExtension": {"GmExtensionPointIdentifier": "com.example.point", )" + members + "}";
    };
    auto withPoint = [](const std::string& point) {
        return R"("GmExtension": {"GmExtensionPointIdentifier": ")" + point +
               R"(", "GmExtensionPrincipalClass": "P"})";
    };
    const std::string id = "com.example.parent.ext";
    struct Case {
        const char* name;
        std::string identifier;
        std::string extra;
        std::int64_t code;  // 0: passes
    } cases[] = {
        {"valid", id, "", 0},
        {"no extension map", id, R"("GmExtension": 1)", 39},
        {"point not a string", id, R"("GmExtension": {"GmExtensionPointIdentifier": 5})", 45},
        {"unknown point", id, withPoint("com.example.unknown"), 59},
        {"parent prefix only", "com.example.parent.", "", 37},
        {"another prefix", "com.example.other", "", 37},
        {"dot after the prefix", "com.example.parent.ext.more", "", 89},
        {"empty version", id, R"("DwBundleVersion": "")", 33},
        {"numeric short version", id, R"("DwBundleShortVersionString": 1)", 40},
        {"string short version", id, R"("DwBundleShortVersionString": "1.0")", 0},
        {"name not a string", id, R"("DwBundleName": 7)", 52},
        {"service not a map", id, R"("QLMService": "x")", 38},
        {"empty run loop", id, R"("QLMService": {"RunLoopType": ""})", 50},
        {"application run loop without display name", id,
         R"("QLMService": {"RunLoopType": "_UIApplicationMain"})", 53},
        {"application run loop with display name", id,
         R"("QLMService": {"RunLoopType": "_UIApplicationMain"}, "DwBundleDisplayName": "Ext")", 0},
        {"other run loop", id, R"("QLMService": {"RunLoopType": "NSRunLoop"})", 0},
        {"service type not a string", id, R"("QLMService": {"ServiceType": 3})", 51},
        {"package type without service", id, R"("DwBundlePackageType": "APPL")", 41},
        {"service package type", id, R"("DwBundlePackageType": "QLM!")", 0},
        {"no class nor storyboard", id, withExtension(R"("GmExtensionContextClass": "C")"), 42},
        {"numeric storyboard with class", id,
         withExtension(R"("GmExtensionMainStoryboard": 1, "GmExtensionPrincipalClass": "P")"), 0},
        {"empty class with storyboard", id,
         withExtension(R"("GmExtensionMainStoryboard": "S", "GmExtensionPrincipalClass": "")"), 42},
        {"storyboard alone", id, withExtension(R"("GmExtensionMainStoryboard": "S")"), 0},
        {"empty context class", id,
         withExtension(R"("GmExtensionPrincipalClass": "P", "GmExtensionContextClass": "")"), 43},
        {"numeric context host class", id,
         withExtension(R"("GmExtensionPrincipalClass": "P", "GmExtensionContextHostClass": 1)"), 44},
        {"empty view controller host class", id,
         withExtension(R"("GmExtensionPrincipalClass": "P", "GmExtensionViewControllerHostClass": "")"), 68},
        {"one component", id, withPoint("point"), 46},
        {"doubled dot", id, withPoint("a..b"), 46},
        {"trailing dot", id, withPoint("a.b."), 46},
        {"leading dot", id, withPoint(".a.b"), 46},
        // The bundle's array wins over the defaults' map.
        {"attributes not a map", id,
         withExtension(R"("GmExtensionPrincipalClass": "P", "GmExtensionAttributes": [])"), 47},
        {"empty point name", id,
         withExtension(
             R"("GmExtensionPrincipalClass": "P", "GmExtensionAttributes": {"GmExtensionPointName": ""})"),
         48},
        {"numeric point version", id,
         withExtension(
             R"("GmExtensionPrincipalClass": "P", "GmExtensionAttributes": {"GmExtensionPointVersion": 2})"),
         49},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto bundle = extension("E" + std::to_string(++n), c.identifier, c.extra);
        ASSERT_TRUE(bundle) << c.name;
        EXPECT_EQ(bundle->parentBundleID(), "com.example.parent");
        Error error;
        EXPECT_EQ(bundle->validateBundleMetadataWithError(&error), c.code == 0) << c.name;
        if (c.code != 0) {
            EXPECT_EQ(error.domain(), PqiInstallerErrorDomain) << c.name;
            EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.description();
        }
    }
}

TEST_F(PqiZandrowPluginBundleTest, TheDefaultsFillOnlyTheGapsAtEveryDepth) {
    const Value::Dict defaults{
        {"A", Value("default")},
        {"Nested", Value(Value::Dict{{"Kept", Value("default")}, {"Added", Value("default")}})},
        {"Shape", Value(Value::Dict{{"X", Value(1)}})},
    };
    const Value::Dict base{
        {"A", Value("own")},
        {"Nested", Value(Value::Dict{{"Kept", Value("own")}})},
        {"Shape", Value("own string")},
    };
    const Value::Dict expected{
        {"A", Value("own")},
        {"Nested", Value(Value::Dict{{"Kept", Value("own")}, {"Added", Value("default")}})},
        {"Shape", Value("own string")},
    };
    EXPECT_EQ(Value(PqiZandrowPluginBundle::overlayDictionary(defaults, base)), Value(expected));

    auto bundle =
        extension("Overlay", "com.example.parent.overlay", R"("QLMService": {"RunLoopType": "NSRunLoop"})");
    ASSERT_TRUE(bundle);
    Error error;
    const auto overlaid = bundle->overlaidInfoPlistWithError(&error);
    ASSERT_TRUE(overlaid) << error.description();
    const Value::Dict& service = *overlaid->at("QLMService").asDict();
    EXPECT_EQ(service.at("RunLoopType"), Value("NSRunLoop"));
    EXPECT_EQ(service.at("ServiceType"), Value("Application"));
    const Value::Dict& gm = *overlaid->at("GmExtension").asDict();
    EXPECT_EQ(gm.at("GmExtensionPrincipalClass"), Value("Principal"));
    EXPECT_TRUE(gm.at("GmExtensionAttributes").asDict());
    // The bundle's own reads stay the bundle's.
    EXPECT_EQ(bundle->extensionPointIdentifier(), "com.example.point");
    EXPECT_FALSE(bundle->extensionAttributes());
    EXPECT_FALSE(bundle->isPindrelExtension());
}

TEST_F(PqiZandrowPluginBundleTest, AnEntryOthersCanWriteIsNoExtensionPoint) {
    ASSERT_TRUE(addExtensionPoint("com.example.open", kPointDefaults, 0666));
    EXPECT_FALSE(platform::qlm_copy_extension_sdk_entry("com.example.open"));
    EXPECT_TRUE(platform::qlm_copy_extension_sdk_entry("com.example.point"));
    for (const char* escaping : {"..", "a/b", "", "../com.example.point"}) {
        EXPECT_FALSE(platform::qlm_copy_extension_sdk_entry(escaping)) << escaping;
    }
}

TEST_F(PqiZandrowPluginBundleTest, AWatchExtensionCarriesOneGenerationOneApp) {
    const std::string watch = R"("GmExtension": {"GmExtensionPointIdentifier": "com.orvale.pindrel",
                                                 "GmExtensionPrincipalClass": "P"})";
    auto bundle = extension("Watch", "com.example.parent.watch", watch);
    ASSERT_TRUE(bundle);
    EXPECT_TRUE(bundle->isPindrelExtension());
    Error error;
    EXPECT_FALSE(bundle->pindrelAppBundleWithError(&error));
    EXPECT_EQ(error.code(), 85);

    ASSERT_TRUE(makeBundle(bundle->bundleURL() / "W.app", "com.example.parent.watch.app"));
    auto app = bundle->pindrelAppBundleWithError(&error);
    ASSERT_TRUE(app) << error.description();
    EXPECT_EQ(app->identifier(), "com.example.parent.watch.app");

    // A link is an entry too.
    fs::create_directory_symlink(bundle->bundleURL() / "W.app", bundle->bundleURL() / "X.app");
    EXPECT_FALSE(bundle->pindrelAppBundleWithError(&error));
    EXPECT_EQ(error.code(), 90);
    fs::remove(bundle->bundleURL() / "X.app");

    fs::remove_all(bundle->bundleURL() / "W.app");
    fs::create_directories(bundle->bundleURL() / "Broken.app");
    EXPECT_FALSE(bundle->pindrelAppBundleWithError(&error));
    EXPECT_EQ(error.code(), 92);
}

TEST_F(PqiZandrowPluginBundleTest, TheParentFindsItsExtensionsThatRunHereOnce) {
    setDeviceProperties({{"ProductVersion", Value("10.0")}});
    Error error;
    auto app = PqiBundle::bundleForURL<PqiExecutableBundle>(scratch / "Parent.app", &error);
    ASSERT_TRUE(app) << error.description();
    // No "PlugIns" yet: an empty answer, not kept.
    auto none = app->zandrowBundlesWithError(&error);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(app->pindrelVersion(), "1.0");
    EXPECT_FALSE(app->pindrelV1AppBundleWithError(&error));
    EXPECT_EQ(error.code(), 85);

    ASSERT_TRUE(extension("Now", "com.example.parent.now", R"("MinimumOSVersion": "9.0")"));
    ASSERT_TRUE(extension("Later", "com.example.parent.later", R"("MinimumOSVersion": "11.0")"));
    auto watch = extension("Watch", "com.example.parent.watch",
                           R"("GmExtension": {"GmExtensionPointIdentifier": "com.orvale.pindrel",
                                              "GmExtensionPrincipalClass": "P"})");
    ASSERT_TRUE(watch);
    ASSERT_TRUE(makeBundle(watch->bundleURL() / "W.app", "com.example.parent.watch.app"));
    auto found = app->zandrowBundlesWithError(&error);
    ASSERT_TRUE(found) << error.description();
    std::set<std::string> identifiers;
    for (const auto& plugin : *found) {
        identifiers.insert(plugin->identifier());
        EXPECT_EQ(plugin->parentBundleID(), "com.example.parent");
    }
    EXPECT_EQ(identifiers, (std::set<std::string>{"com.example.parent.now", "com.example.parent.watch"}));
    EXPECT_EQ(app->pindrelVersion(), "2.0");
    auto watchApp = app->pindrelV1AppBundleWithError(&error);
    ASSERT_TRUE(watchApp) << error.description();
    EXPECT_EQ(watchApp->identifier(), "com.example.parent.watch.app");

    // Skipping the platform's checks takes every extension; the list is then kept whatever the flag.
    auto fresh = PqiBundle::bundleForURL<PqiExecutableBundle>(scratch / "Parent.app", &error);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->zandrowBundlesSkippingPlatformValidation(true, &error)->size(), 3u);
    EXPECT_EQ(fresh->zandrowBundlesWithError(&error)->size(), 3u);

    // An extension that cannot be opened fails the whole discovery.
    fs::create_directories(scratch / "Parent.app/PlugIns/Broken.appex");
    auto broken = PqiBundle::bundleForURL<PqiExecutableBundle>(scratch / "Parent.app", &error);
    ASSERT_TRUE(broken);
    EXPECT_FALSE(broken->zandrowBundlesWithError(&error));
    EXPECT_EQ(error.code(), 35);
}

}  // namespace
}  // namespace svx::installhelper
