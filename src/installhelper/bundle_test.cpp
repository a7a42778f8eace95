#include "installhelper/bundle.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "installhelper/bundle_fixtures.h"
#include "installhelper/errors.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/global_configuration.h"
#include "platform/log.h"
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

class PqiBundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::hasPython()) {
            GTEST_SKIP() << "python3 writes the Info.plists";
        }
        scratch = platform::Roots::root() / ("bundles-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(scratch);
    }
    void TearDown() override {
        if (!scratch.empty()) {
            fs::remove_all(scratch);
        }
        if (!savedProperties.empty()) {
            fs::remove(platform::QnqDevicePropertiesPath());
        }
    }
    // The device's properties, as root's own file (only root's is trusted).
    bool setDeviceProperties(const Value::Dict& properties) {
        if (::geteuid() != 0) {
            return false;
        }
        const fs::path file = platform::QnqDevicePropertiesPath();
        fs::create_directories(file.parent_path());
        std::ofstream(file) << platform::plist::encodeXML(Value(properties)).value();
        savedProperties = file;
        return ::chmod(file.c_str(), 0644) == 0;
    }

    fs::path scratch;
    fs::path savedProperties;
};

TEST_F(PqiBundleTest, OpeningValidatesTheInfoPlistAndIdentifier) {
    struct Case {
        const char* json;  // none: no Info.plist
        std::int64_t code;
    } cases[] = {
        {nullptr, 35},
        {"[1, 2]", 35},
        {R"({"DwBundleIdentifier": 7})", 12},
        {R"({"DwBundleIdentifier": ""})", 12},
        {R"({"DwBundleIdentifier": "com.example/app"})", 69},
        {R"({"DwBundleIdentifier": "com.example.app"})", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path bundle = scratch / (std::to_string(++n) + ".app");
        fs::create_directories(bundle);
        if (c.json) {
            ASSERT_TRUE(writeInfoPlist(bundle, c.json));
        }
        Error error;
        auto opened = PqiBundle::bundleForURL(bundle, &error);
        EXPECT_EQ(opened != nullptr, c.code == 0) << c.json;
        if (c.code) {
            EXPECT_EQ(error.domain(), PqiInstallerErrorDomain);
            EXPECT_EQ(error.code(), c.code) << (c.json ? c.json : "none");
        }
    }
}

TEST_F(PqiBundleTest, AnInfoPlistThatIsALinkGivesTheBundleNoIdentity) {
    // The identity of another bundle's Info.plist, in reach of a link from this one.
    const fs::path other = scratch / "Other.app";
    ASSERT_TRUE(writeInfoPlist(other, R"({"DwBundleIdentifier": "com.example.other"})"));
    const char* links[] = {nullptr, "OTHER/Info.plist", "../Other.app/Info.plist", "Resources/Info.plist"};
    int n = 0;
    for (const char* link : links) {
        const fs::path bundle = scratch / (std::to_string(++n) + ".app");
        ASSERT_TRUE(writeInfoPlist(bundle / "Resources", R"({"DwBundleIdentifier": "com.example.other"})"));
        if (link) {
            std::string target = link;
            if (target.rfind("OTHER", 0) == 0) {
                target = (other / "Info.plist").string();
            }
            fs::create_symlink(target, bundle / "Info.plist");
        } else {
            fs::copy_file(bundle / "Resources/Info.plist", bundle / "Info.plist");
        }
        Error error;
        auto opened = PqiBundle::bundleForURL(bundle, &error);
        EXPECT_EQ(opened != nullptr, link == nullptr) << (link ? link : "a file");
        if (link) {
            EXPECT_EQ(error.code(), 35) << link;
        }
    }
}

TEST_F(PqiBundleTest, AnExecutableOutsideTheBundleOrWithoutANameIsRefusedAMissingOneIsNot) {
    struct Case {
        const char* executable;
        const char* link;  // where "exe" points, or none
        bool opens;
    } cases[] = {
        {"\"exe\"", nullptr, true},  {"\"missing\"", nullptr, true}, {"\"\"", nullptr, false},
        {"3", nullptr, false},       {"\"exe\"", "/bin/sh", false},  {"\"exe\"", "../outside", false},
        {"\"exe\"", "inside", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path bundle = scratch / (std::to_string(++n) + ".app");
        ASSERT_TRUE(writeInfoPlist(
            bundle, std::string(R"({"DwBundleIdentifier": "com.example.app", "DwBundleExecutable": )") +
                        c.executable + "}"));
        std::ofstream(bundle / "inside") << "x";
        std::ofstream(scratch / "outside") << "x";
        if (c.link) {
            fs::create_symlink(c.link, bundle / "exe");
        } else {
            std::ofstream(bundle / "exe") << "x";
        }
        Error error;
        EXPECT_EQ(PqiBundle::bundleForURL<PqiExecutableBundle>(bundle, &error) != nullptr, c.opens)
            << c.executable << " " << (c.link ? c.link : "");
        if (!c.opens) {
            EXPECT_EQ(error.code(), 11);
        }
    }
}

TEST_F(PqiBundleTest, TheTypeComesFromTheExtensionAndForAnAppFromWhereItLies) {
    PqiGlobalConfiguration& configuration = PqiGlobalConfiguration::sharedInstance();
    const fs::path root = platform::Roots::root();
    struct Case {
        fs::path parent;
        const char* name;
        PqiBundleType type;
    } cases[] = {
        {configuration.systemAppsDirectory(), "A.app", PqiBundleTypeSystemApp},
        {configuration.internalAppsDirectory(), "A.app", PqiBundleTypeInternalApp},
        {configuration.developerAppsDirectory(), "A.app", PqiBundleTypeDiskImageApp},
        {configuration.factoryMountDirectory() / "x", "A.app", PqiBundleTypeDiskImageApp},
        {configuration.coreServicesDirectory(), "A.app", PqiBundleTypeSystemServicesApp},
        {configuration.coreServicesDirectory() / "below", "A.app", PqiBundleTypeSystemServicesApp},
        // Named like a built-in place, yet not it.
        {root / "Applications2", "A.app", PqiBundleTypeUserApp},
        {configuration.coreServicesDirectory().string() + "2", "A.app", PqiBundleTypeUserApp},
        {root / "var/containers/Bundle/X", "A.app", PqiBundleTypeUserApp},
        {root / "var/x", "A.vpnplugin", PqiBundleTypeVPNPlugin},
        {root / "var/x", "A.bundle", PqiBundleTypeCarrierBundle},
        {root / "var/x", "A.appex", PqiBundleTypeAppExtension},
        {root / "var/x", "A.framework", PqiBundleTypeFramework},
        {root / "var/x", "A.qlm", PqiBundleTypeQLMService},
        {root / "var/x", "A.App", PqiBundleTypeUnknown},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path bundle = c.parent / c.name;
        const std::string id = "com.example.type" + std::to_string(++n);
        ASSERT_TRUE(makeBundle(bundle, id));
        Error error;
        auto opened = PqiBundle::bundleForURL(bundle, &error);
        ASSERT_TRUE(opened) << error.description();
        EXPECT_EQ(opened->bundleType(), c.type) << bundle;
        EXPECT_EQ(opened->bundleTypeDescription(), PqiBundle::descriptionOfType(c.type));
        fs::remove_all(bundle);
    }
    EXPECT_EQ(PqiBundle::descriptionOfType(PqiBundleTypeSystemServicesApp), "Unknown");
    EXPECT_EQ(PqiBundle::descriptionOfType(11), "Unknown");
}

TEST_F(PqiBundleTest, VersionsCompareByTheirNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {{"10.0", "9.3", 1},   {"8.2", "8.10", -1}, {"8.10", "8.9", 1}, {"8.2", "8.2", 0},
                 {"8.2", "8.2.1", -1}, {"08.2", "8.2", 0},  {"", "1", -1},      {"9.3b", "9.3a", 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(PqiCompareNumericStrings(c.a, c.b), c.order) << c.a << " " << c.b;
        EXPECT_EQ(PqiCompareNumericStrings(c.b, c.a), -c.order) << c.b << " " << c.a;
    }

    struct Applicable {
        const char* extra;
        const char* device;
        std::int64_t code;
    } applicable[] = {
        {R"("MinimumOSVersion": "8.2.1", "UIDeviceFamily": [4])", "1.0", 0},
        {R"("MinimumOSVersion": "8.2.1", "UIDeviceFamily": ["4"])", "1.0", 0},
        {R"("MinimumOSVersion": "8.2.1", "UIDeviceFamily": [1])", "8.1", 9},
        {R"("MinimumOSVersion": "9.3")", "10.0", 0},
        {R"("MinimumOSVersion": 11, "MinimumProductVersion": "12.0")", "11.0", 9},
        {R"("MinimumOSVersion": 11)", "1.0", 0},
    };
    int n = 0;
    for (const Applicable& c : applicable) {
        const fs::path bundle = scratch / (std::to_string(++n) + ".app");
        ASSERT_TRUE(makeBundle(bundle, "com.example.app", c.extra));
        auto opened = PqiBundle::bundleForURL(bundle, nullptr);
        ASSERT_TRUE(opened);
        Error error;
        EXPECT_EQ(opened->isApplicableToOSVersion(c.device, &error), c.code == 0) << c.extra;
        if (c.code) {
            EXPECT_EQ(error.code(), c.code);
        }
    }
}

TEST_F(PqiBundleTest, ThinningMatchesTheProductTypeItsFallbackOrNothing) {
    if (!setDeviceProperties(
            {{kPqiQnqProductType, Value("Watch2,3")},
             {kPqiQnqArtworkTraits, Value(Value::Dict{{"CompatibleDeviceFallback", Value("Watch1,1")}})}})) {
        GTEST_SKIP() << "device properties are root's";
    }
    struct Case {
        const char* extra;
        std::int64_t code;
    } cases[] = {
        {"", 0},
        {R"("UISupportedDevices": ["Watch2,3"])", 0},
        {R"("UISupportedDevices": ["Watch1,1"])", 0},
        {R"("SupportedDevices": ["Watch9,9"])", 86},
        {R"("UISupportedDevices": "Watch2,3", "SupportedDevices": ["Watch9,9"])", 86},
        {R"("UISupportedDevices": ["Watch2,3", 5])", 87},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path bundle = scratch / (std::to_string(++n) + ".app");
        ASSERT_TRUE(makeBundle(bundle, "com.example.app", c.extra));
        auto opened = PqiBundle::bundleForURL(bundle, nullptr);
        ASSERT_TRUE(opened);
        Error error;
        EXPECT_EQ(opened->thinningMatchesCurrentDeviceWithError(&error), c.code == 0) << c.extra;
        if (c.code) {
            EXPECT_EQ(error.code(), c.code) << c.extra;
        }
    }
    // Without a product type the device cannot be matched.
    ASSERT_TRUE(setDeviceProperties({}));
    auto opened = PqiBundle::bundleForURL(scratch / "2.app", nullptr);
    Error error;
    EXPECT_FALSE(opened->thinningMatchesCurrentDeviceWithError(&error));
    EXPECT_EQ(error.code(), 4);
}

TEST_F(PqiBundleTest, DeviceFamiliesAndCapabilitiesAgainstTheDevicesProperties) {
    if (!setDeviceProperties(
            {{"SupportedDeviceFamilies", Value(Value::Array{Value(4), Value(1)})}, {"armv7", Value(true)}})) {
        GTEST_SKIP() << "device properties are root's";
    }
    struct Case {
        const char* extra;
        std::int64_t familyCode, capabilityCode;
    } cases[] = {
        {"", 0, 0},
        {R"("UIDeviceFamily": ["4"], "UIRequiredDeviceCapabilities": ["armv7"])", 0, 0},
        {R"("UIDeviceFamily": [2, 3], "UIRequiredDeviceCapabilities": {"armv7": true, "nfc": true})", 10, 67},
        {R"("UIDeviceFamily": [], "UIRequiredDeviceCapabilities": "armv7")", 10, 66},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path bundle = scratch / (std::to_string(++n) + ".app");
        ASSERT_TRUE(makeBundle(bundle, "com.example.app", c.extra));
        auto opened = PqiBundle::bundleForURL(bundle, nullptr);
        ASSERT_TRUE(opened);
        Error family, capabilities;
        platform::CapturedLog log;
        EXPECT_EQ(opened->isApplicableToCurrentDeviceFamilyWithError(&family), c.familyCode == 0) << c.extra;
        EXPECT_EQ(opened->isApplicableToCurrentDeviceCapabilitiesWithError(&capabilities),
                  c.capabilityCode == 0)
            << c.extra;
        if (c.familyCode) {
            EXPECT_EQ(family.code(), c.familyCode);
        }
        if (c.capabilityCode) {
            EXPECT_EQ(capabilities.code(), c.capabilityCode) << capabilities.description();
        }
        EXPECT_FALSE(log.contains("Device capabilities do not match requirements"));  // never logged
    }
}

TEST_F(PqiBundleTest, InADirectoryTheFirstEntryWithTheExtensionIsTheBundle) {
    const fs::path container = scratch / "container";
    fs::create_directories(container);
    Error error = platform::Error("untouched", 1);
    EXPECT_FALSE(PqiBundle::bundleWithExtension("app", container, &error));
    EXPECT_EQ(error.domain(), "untouched");
    std::ofstream(container / "notes.txt") << "x";
    ASSERT_TRUE(makeBundle(container / "A.app", "com.example.a"));
    ASSERT_TRUE(makeBundle(container / "B.App", "com.example.b"));
    auto opened = PqiBundle::bundleWithExtension<PqiExecutableBundle>("app", container, &error);
    ASSERT_TRUE(opened) << error.description();
    EXPECT_EQ(opened->bundleName(), "A.app");
    EXPECT_EQ(opened->className(), "PqiExecutableBundle");
    EXPECT_FALSE(PqiBundle::bundleWithExtension("app", scratch / "missing", &error));
    EXPECT_EQ(error.code(), ENOENT);
}

TEST_F(PqiBundleTest, NestedFrameworksAreFoundOnceAndFollowAMove) {
    const fs::path app = scratch / "A.app";
    ASSERT_TRUE(makeBundle(app, "com.example.app"));
    auto bundle = PqiBundle::bundleForURL(app, nullptr);
    ASSERT_TRUE(bundle);
    // No directory: an empty answer that is looked for again.
    auto none = bundle->frameworkBundlesWithError(nullptr);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    ASSERT_TRUE(makeBundle(app / "Frameworks/F.framework", "com.example.f"));
    std::ofstream(app / "Frameworks/notes.txt") << "x";
    auto found = bundle->frameworkBundlesWithError(nullptr);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0]->identifier(), "com.example.f");
    EXPECT_EQ(bundle->qlmServiceBundlesWithError(nullptr)->size(), 0u);

    bundle->setBundleParentDirectoryURL(scratch / "elsewhere");
    EXPECT_EQ((*found)[0]->bundleURL(), scratch / "elsewhere/A.app/Frameworks/F.framework");

    // A framework that cannot be opened fails the whole discovery.
    ASSERT_TRUE(makeBundle(scratch / "B.app", "com.example.b"));
    fs::create_directories(scratch / "B.app/Frameworks/Broken.framework");
    auto other = PqiBundle::bundleForURL(scratch / "B.app", nullptr);
    Error error;
    EXPECT_FALSE(other->frameworkBundlesWithError(&error));
    EXPECT_EQ(error.code(), 35);
}

}  // namespace
}  // namespace svx::installhelper
