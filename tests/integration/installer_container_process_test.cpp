// The installer's containers against the built kestrind on the test's own root: this test program
// is the installer, named to the entitlement registry by its executable.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "containers/client/container_functions.h"
#include "containers/client/container_manager.h"
#include "installhelper/bundle_container.h"
#include "installhelper/bundle_fixtures.h"
#include "installhelper/container_protection_manager.h"
#include "installhelper/data_container.h"
#include "installhelper/errors.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/file_manager.h"
#include "installhelper/global_configuration.h"
#include "installhelper/group_container.h"
#include "installhelper/plugin_data_container.h"
#include "installhelper/safe_harbor_manager.h"
#include "installhelper/system_app_data_larkspel.h"
#include "kestrind_harness.h"
#include "platform/distributed_notification_center.h"
#include "platform/file_operations.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/quendal.h"
#include "platform/tarv.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using installhelper::PqiBundleContainer;
using installhelper::PqiContainer;
using installhelper::PqiDataContainer;
using installhelper::PqiExecutableBundle;
using platform::Error;
using platform::Value;

class InstallerContainerProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = testing::KestrindHarness::whyUnavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (!installhelper::testing::hasPython()) {
            GTEST_SKIP() << "python3 writes the Info.plists";
        }
        harness = std::make_unique<testing::KestrindHarness>();
        harness->entitle("installer", fs::read_symlink("/proc/self/exe"), "com.example.installer",
                         {{"com.orvale.private.Kestrin.allowed", Value(true)}});
        ASSERT_TRUE(harness->start()) << harness->output();
        // kestrind's first start after a boot cleans the bundle directory of what it did not make:
        // it runs before a test makes its bundles there.
        std::uint64_t result = 0;
        EXPECT_FALSE(
            containers::container_copy_code_signing_info_for_identifier("com.example.none", &result));
    }

    // A live data container of the identifier.
    std::shared_ptr<PqiDataContainer> liveData(const std::string& identifier) {
        Error error;
        bool created = false;
        auto container =
            PqiContainer::containerWithIdentifier<PqiDataContainer>(identifier, 2, true, &created, &error);
        EXPECT_TRUE(container && container->makeContainerLiveWithError(&error)) << error.description();
        return container;
    }
    // The validator's answers for bundles, keyed by their device paths.
    void writeAnswers(const std::vector<std::pair<fs::path, Value::Dict>>& answers) {
        Value::Dict byDevicePath;
        for (const auto& [path, answer] : answers) {
            // What lies outside this root (the configuration keeps the first root it saw) is named as it is.
            const fs::path relative = path.lexically_relative(harness->root());
            byDevicePath.insert_or_assign(
                relative.empty() || *relative.begin() == ".." ? path.string() : "/" + relative.string(),
                Value(installhelper::testing::answerBoundToCode(path, answer)));
        }
        const fs::path file = harness->root() / std::string(platform::kTrvAnswerFilePath).substr(1);
        fs::create_directories(file.parent_path());
        std::ofstream(file) << platform::plist::encodeXML(Value(byDevicePath)).value();
        ::chmod(file.c_str(), 0644);
        // Ad hoc signatures pass on this device.
        const fs::path properties = platform::QnqDevicePropertiesPath();
        fs::create_directories(properties.parent_path());
        std::ofstream(properties) << platform::plist::encodeXML(
                                         Value(Value::Dict{
                                             {installhelper::kPqiQnqAllowAdHocSignedBinaries, Value(true)}}))
                                         .value();
        ::chmod(properties.c_str(), 0644);
    }
    // Waits for the client's completions queued so far.
    static void drainCompletions() {
        containers::KqmContainerManager::completionQueue().sync([] {});
    }

    std::unique_ptr<testing::KestrindHarness> harness;
};

TEST_F(InstallerContainerProcessTest, StatusIsTemporaryForAMadeContainerAndLiveOrSafeHarborForAFoundOne) {
    Error error;
    bool created = false;
    auto made =
        PqiContainer::containerWithIdentifier<PqiDataContainer>("com.example.a", 2, true, &created, &error);
    ASSERT_TRUE(made) << error.description() << harness->output();
    EXPECT_TRUE(created);
    EXPECT_EQ(made->status(), installhelper::PqiContainerStatusTemporary);
    ASSERT_TRUE(made->makeContainerLiveWithError(&error)) << error.description();
    EXPECT_EQ(made->status(), installhelper::PqiContainerStatusLive);
    EXPECT_TRUE(fs::is_directory(made->containerURL()));

    auto found =
        PqiContainer::containerWithIdentifier<PqiDataContainer>("com.example.a", 2, true, &created, &error);
    ASSERT_TRUE(found);
    EXPECT_FALSE(created);
    EXPECT_EQ(found->status(), installhelper::PqiContainerStatusLive);
    EXPECT_EQ(found->containerURL(), made->containerURL());

    ASSERT_TRUE(found->container()->setInfoValue(Value(Value::Dict{{"k", Value(1)}}),
                                                 installhelper::kPqiSafeHarborInfoKey, &error));
    auto marked = PqiContainer::containerWithIdentifier("com.example.a", 2, false, &created, &error);
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->status(), installhelper::PqiContainerStatusSafeHarbor);
    EXPECT_NE(marked->description().find("<PqiContainer status=3, container="), std::string::npos);

    // Without create nothing is made; a class outside the table sets no error.
    EXPECT_FALSE(PqiContainer::containerWithIdentifier("com.example.none", 2, false, &created, &error));
    EXPECT_EQ(error.code(), 21);
    Error untouched;
    platform::CapturedLog log;
    EXPECT_FALSE(PqiContainer::containerWithIdentifier("com.example.a", 12, true, &created, &untouched));
    EXPECT_TRUE(log.contains("Unknown KqmContainerContentClass: 12"));
    EXPECT_EQ(untouched.code(), 0);
}

TEST_F(InstallerContainerProcessTest, AStaleTemporaryContainerGivesWayToAFreshOne) {
    Error error;
    auto stale = PqiContainer::tempContainerWithIdentifier("com.example.t", 2, &error);
    ASSERT_TRUE(stale) << error.description() << harness->output();
    std::ofstream(stale->containerURL() / "left-over") << "x";
    auto fresh = PqiContainer::tempContainerWithIdentifier("com.example.t", 2, &error);
    ASSERT_TRUE(fresh) << error.description();
    EXPECT_EQ(fresh->status(), installhelper::PqiContainerStatusTemporary);
    EXPECT_NE(fresh->container()->uuid(), stale->container()->uuid());
    EXPECT_FALSE(fs::exists(stale->containerURL()));
    EXPECT_FALSE(fs::exists(fresh->containerURL() / "left-over"));
    // The stale one is gone for good: making the fresh one live leaves one container.
    ASSERT_TRUE(fresh->makeContainerLiveWithError(&error)) << error.description();
    auto all = PqiContainer::containersWithClass<PqiDataContainer>(2, &error);
    ASSERT_TRUE(all) << error.description();
    std::size_t named = 0;
    for (const auto& container : *all) {
        named += container->identifier() == "com.example.t";
    }
    EXPECT_EQ(named, 1u);
}

TEST_F(InstallerContainerProcessTest, MakeLiveActsByStatus) {
    Error error;
    // Live: the default structure is made again, and a failure to do so is no failure.
    auto live = liveData("com.example.live");
    ASSERT_TRUE(live);
    fs::remove_all(live->containerURL() / "Library");
    ASSERT_TRUE(live->makeContainerLiveWithError(&error)) << error.description();
    EXPECT_TRUE(fs::is_directory(live->containerURL() / "Library/Preferences"));
    harness->kill();
    EXPECT_TRUE(live->makeContainerLiveWithError(&error));
    ASSERT_TRUE(harness->start());

    // Safe harbor: the mark is removed, as kestrind then reports.
    ASSERT_TRUE(
        live->container()->setInfoValue(Value(Value::Dict{}), installhelper::kPqiSafeHarborInfoKey, &error));
    auto harbor = PqiContainer::containerWithIdentifier("com.example.live", 2, false, nullptr, &error);
    ASSERT_EQ(harbor->status(), installhelper::PqiContainerStatusSafeHarbor);
    ASSERT_TRUE(harbor->makeContainerLiveWithError(&error)) << error.description();
    EXPECT_EQ(harbor->status(), installhelper::PqiContainerStatusLive);
    EXPECT_EQ(PqiContainer::containerWithIdentifier("com.example.live", 2, false, nullptr, &error)->status(),
              installhelper::PqiContainerStatusLive);

    // Temporary: put in place of the existing one, keeping a safe-harbor mark it was given.
    auto staged = PqiContainer::tempContainerWithIdentifier("com.example.live", 2, &error);
    ASSERT_TRUE(staged);
    std::ofstream(staged->containerURL() / "new") << "x";
    ASSERT_TRUE(staged->container()->setInfoValue(Value(Value::Dict{}), installhelper::kPqiSafeHarborInfoKey,
                                                  &error));
    EXPECT_FALSE(staged->makeContainerLiveReplacingContainer(
        nullptr, installhelper::PqiContainerReplacementReasonDemotion, &error));
    EXPECT_EQ(error.code(), 4);
    ASSERT_TRUE(staged->makeContainerLiveReplacingContainer(harbor.get(), 0, &error)) << error.description();
    EXPECT_EQ(staged->status(), installhelper::PqiContainerStatusSafeHarbor);
    drainCompletions();
    EXPECT_FALSE(fs::exists(harbor->containerURL()));
    auto now = PqiContainer::containerWithIdentifier("com.example.live", 2, false, nullptr, &error);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->containerURL(), staged->containerURL());
    EXPECT_TRUE(fs::exists(now->containerURL() / "new"));

    // A failed make-live keeps the status.
    auto unplaced = PqiContainer::tempContainerWithIdentifier("com.example.live", 4, &error);
    ASSERT_TRUE(unplaced);
    EXPECT_FALSE(unplaced->makeContainerLiveReplacingContainer(now.get(), 0, &error));
    EXPECT_EQ(error.code(), 22);
    EXPECT_EQ(unplaced->status(), installhelper::PqiContainerStatusTemporary);
}

TEST_F(InstallerContainerProcessTest, ADemotionReportsWhetherDeletingTheReplacedContainerFailed) {
    auto queue = platform::Queue::createSerial("test.notifications");
    std::promise<platform::DistributedNotification> first, second;
    int received = 0;
    auto observer = platform::DistributedNotificationCenter::observe(*queue, [&](const auto& notification) {
        (received++ == 0 ? first : second).set_value(notification);
    });
    ASSERT_TRUE(observer) << observer.error().description();
    for (bool breakDeletion : {false, true}) {
        Error error;
        const std::string identifier = breakDeletion ? "com.example.d1" : "com.example.d0";
        auto existing = PqiBundleContainer::tempAppBundleContainerWithIdentifier(identifier, &error);
        ASSERT_TRUE(existing && existing->makeContainerLiveWithError(&error)) << error.description();
        auto demoted = PqiBundleContainer::tempAppBundleContainerWithIdentifier(identifier, &error);
        ASSERT_TRUE(demoted);
        // The deletion waits behind this until the removal area is broken (or not).
        std::promise<void> release;
        containers::KqmContainerManager::completionQueue().async(
            [wait = release.get_future().share()] { wait.wait(); });
        ASSERT_TRUE(demoted->makeContainerLiveReplacingContainer(
            existing.get(), installhelper::PqiContainerReplacementReasonDemotion, &error))
            << error.description();
        fs::path deathrow;
        for (const auto& entry : fs::recursive_directory_iterator(harness->root())) {
            if (entry.path().filename() == "Dead" &&
                entry.path().parent_path().filename() == "com.orvale.kestrind") {
                deathrow = entry.path();
                break;
            }
        }
        ASSERT_FALSE(deathrow.empty());
        const fs::path aside = deathrow.parent_path() / "Dead.aside";
        if (breakDeletion) {
            fs::rename(deathrow, aside);
            std::ofstream(deathrow) << "not a directory";
        }
        release.set_value();
        drainCompletions();
        std::future<platform::DistributedNotification> posted = (breakDeletion ? second : first).get_future();
        ASSERT_EQ(posted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const platform::DistributedNotification notification = posted.get();
        EXPECT_EQ(notification.name, "PlenthorDemotionCompleteNotification");
        EXPECT_EQ(Value(notification.userInfo),
                  Value(Value::Dict{{"DwBundleIdentifier", Value(identifier)},
                                    {"PlenthorDemotionCompleteErrorOccurred", Value(breakDeletion)}}));
        if (breakDeletion) {
            fs::remove(deathrow);
            fs::rename(aside, deathrow);
        }
    }
    (*observer)->cancel();
}

TEST_F(InstallerContainerProcessTest, AllContainersOfAnApplicationFollowTheOptions) {
    Error error;
    auto none = PqiContainer::allContainersForIdentifier("com.example.app", 0, &error);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(PqiContainer::allContainersForIdentifier("com.example.app", 4 | 2, &error));
    EXPECT_EQ(error.code(), 26);

    // An installed application: its bundle in its bundle container, its data container.
    auto bundleContainer =
        PqiBundleContainer::tempAppBundleContainerWithIdentifier("com.example.app", &error);
    ASSERT_TRUE(bundleContainer) << error.description();
    const fs::path staged = harness->root() / "staging/A.app";
    ASSERT_TRUE(installhelper::testing::makeBundle(staged, "com.example.app"));
    auto bundle = PqiExecutableBundle::bundleForURL<PqiExecutableBundle>(staged, &error);
    ASSERT_TRUE(bundle && bundleContainer->captureBundleByMoving(bundle, &error)) << error.description();
    ASSERT_TRUE(bundleContainer->makeContainerLiveWithError(&error)) << error.description();
    EXPECT_EQ(bundle->bundleURL(), bundleContainer->containerURL() / "A.app");
    auto data = liveData("com.example.app");
    ASSERT_TRUE(data);
    // Its group, as its signature names it: made and put in place at once.
    const Value::Dict signing{{"com.orvale.Kestrin.Entitlements",
                               Value(Value::Dict{{"com.orvale.security.application-groups",
                                                  Value(Value::Array{Value("group.example")})}})}};
    ASSERT_EQ(containers::container_set_code_signing_info_for_identifier("com.example.app", signing, {}), 1u);
    auto group =
        installhelper::PqiGroupContainer::groupContainerWithIdentifier("group.example", true, &error);
    ASSERT_TRUE(group) << error.description();
    EXPECT_EQ(group->status(), installhelper::PqiContainerStatusLive);

    struct Case {
        std::uint64_t options;
        std::vector<fs::path> expected;
    } cases[] = {
        {1, {bundleContainer->containerURL()}},
        {2, {data->containerURL()}},
        {8, {group->containerURL()}},
        {1 | 2 | 4 | 8, {bundleContainer->containerURL(), data->containerURL(), group->containerURL()}},
    };
    for (const Case& c : cases) {
        auto all = PqiContainer::allContainersForIdentifier("com.example.app", c.options, &error);
        ASSERT_TRUE(all) << error.description();
        std::vector<fs::path> urls;
        for (const auto& container : *all) {
            urls.push_back(container->containerURL());
        }
        EXPECT_EQ(urls, c.expected) << c.options;
    }

    // A system application has no bundle container: its bundle is found where the system keeps it.
    const fs::path system =
        installhelper::PqiGlobalConfiguration::sharedInstance().systemAppsDirectory() / "S.app";
    ASSERT_TRUE(installhelper::testing::makeBundle(system, "com.example.system"));
    installhelper::PqiGlobalConfiguration::sharedInstance().reScanSystemApps();
    auto systemData = liveData("com.example.system");
    auto found = PqiContainer::allContainersForIdentifier("com.example.system", 1 | 2, &error);
    ASSERT_TRUE(found) << error.description();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front()->containerURL(), systemData->containerURL());
    platform::CapturedLog log;
    auto unknown = PqiContainer::allContainersForIdentifier("com.example.unknown", 2, &error);
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->empty());
    EXPECT_TRUE(log.contains("Failed to find app with bundle ID com.example.unknown"));
    fs::remove_all(system);
}

TEST_F(InstallerContainerProcessTest, TheProtectionClassTheEntitlementsNameIsTheOneKestrindKeeps) {
    struct Case {
        const char* identifier;
        std::optional<std::string> level;
        std::int32_t sent;
        bool applied;  // kestrind refuses class 2
    } cases[] = {
        {"com.example.p-none", std::nullopt, 0, true},
        {"com.example.p-complete", std::string(installhelper::kPqiFileProtectionComplete), 1, true},
        {"com.example.p-write-only", std::string(installhelper::kPqiFileProtectionWriteOnly), 2, false},
        {"com.example.p-odd", std::string("SomethingElse"), 0, true},
    };
    std::vector<std::pair<fs::path, Value::Dict>> answers;
    std::vector<std::shared_ptr<PqiExecutableBundle>> bundles;
    for (const Case& c : cases) {
        const fs::path path =
            harness->root() / "var/containers/Bundle/Application/P" / (std::string(c.identifier) + ".app");
        EXPECT_TRUE(installhelper::testing::makeBundle(path, c.identifier));
        Value::Dict entitlements;
        if (c.level) {
            entitlements.emplace("data-protection-class", Value(*c.level));
        }
        answers.push_back({path,
                           {{platform::kTrvValidationInfoSigningID, Value(c.identifier)},
                            {platform::kTrvValidationInfoEntitlements, Value(entitlements)}}});
        bundles.push_back(PqiExecutableBundle::bundleForURL<PqiExecutableBundle>(path, nullptr));
    }
    writeAnswers(answers);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        auto data = liveData(c.identifier);
        ASSERT_TRUE(data && bundles[i]);
        EXPECT_EQ(data->contentProtectionClass(), 3) << c.identifier;
        platform::CapturedLog log;
        installhelper::PqiContainerProtectionManager::defaultManager().setDataProtectionOnDataContainer(
            *data, *bundles[i], false);
        drainCompletions();
        EXPECT_EQ(log.contains(platform::format("to %d: 38", c.sent)), !c.applied) << c.identifier;
        // What kestrind keeps, as a new wrapper and the files themselves say.
        auto again =
            PqiContainer::containerWithIdentifier<PqiDataContainer>(c.identifier, 2, false, nullptr, nullptr);
        ASSERT_TRUE(again);
        const std::int32_t kept = c.applied ? c.sent : 3;
        EXPECT_EQ(again->contentProtectionClass(), kept) << c.identifier;
        if (c.applied) {
            auto onDisk = installhelper::PqiFileManager::defaultManager().dataProtectionClassOfItemAtURL(
                again->containerURL() / "Library");
            ASSERT_TRUE(onDisk) << onDisk.error().description();
            EXPECT_EQ(*onDisk, kept) << c.identifier;
        }
    }
}

TEST_F(InstallerContainerProcessTest, DataContainersKeepTheirInfoAndOnlyTheyArePurged) {
    Error error;
    bool created = false;
    auto plugin = installhelper::PqiPluginDataContainer::pluginDataContainerWithIdentifier(
        "com.example.ext", true, &created, &error);
    ASSERT_TRUE(plugin && plugin->makeContainerLiveWithError(&error)) << error.description();
    EXPECT_FALSE(plugin->parentBundleID());
    plugin->setParentBundleID("com.example.parent");
    std::ofstream(plugin->containerURL() / "Documents/data") << std::string(10000, 'd');
    EXPECT_GT(plugin->diskUsage(), 0u);

    // A new wrapper reads what kestrind kept.
    auto again = installhelper::PqiPluginDataContainer::pluginDataContainerWithIdentifier(
        "com.example.ext", false, &created, &error);
    ASSERT_TRUE(again);
    EXPECT_FALSE(created);
    EXPECT_EQ(again->parentBundleID(), "com.example.parent");
    ASSERT_TRUE(again->purgeContentWithError(&error)) << error.description();
    auto wiped = PqiContainer::containerWithIdentifier("com.example.ext", 4, false, nullptr, &error);
    ASSERT_TRUE(wiped);
    EXPECT_FALSE(fs::exists(wiped->containerURL() / "Documents/data"));

    auto bundle = PqiBundleContainer::tempAppBundleContainerWithIdentifier("com.example.b", &error);
    ASSERT_TRUE(bundle);
    EXPECT_FALSE(bundle->purgeContentWithError(&error));
    EXPECT_EQ(error.code(), 4);
    EXPECT_NE(error.localizedDescription().find(
                  "Container (1) for identifier com.example.b is not a data container."),
              std::string::npos);
}

// A source directory as the installation daemon prepares it; its information written by plistlib.
fs::path safeHarborSource(const fs::path& root, const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path source = root / "harbors" / name;
    EXPECT_TRUE(installhelper::testing::writeInfoPlist(source / "Info",
                                                       "{\"Reason\": \"restore\", \"Items\": [1, 2]}"));
    fs::create_directories(source / "Container");
    for (const auto& [file, content] : files) {
        fs::create_directories((source / "Container" / file).parent_path());
        std::ofstream(source / "Container" / file) << content;
    }
    return source;
}

TEST_F(InstallerContainerProcessTest, ASafeHarborTakesTheSourcesEntriesAndKeepsItsMark) {
    installhelper::PqiSafeHarborManager& manager = installhelper::PqiSafeHarborManager::defaultManager();
    Error error;
    EXPECT_FALSE(manager.fromPqih_createSafeHarborWithIdentifier("com.example.h", 1, harness->root() / "none",
                                                                 &error));
    EXPECT_EQ(error.code(), 25);
    EXPECT_FALSE(manager.fromPqih_createSafeHarborWithIdentifier("com.example.h", 2, harness->root() / "none",
                                                                 &error));
    EXPECT_EQ(error.code(), 31);
    EXPECT_FALSE(PqiContainer::containerWithIdentifier("com.example.h", 2, false, nullptr, &error));
    EXPECT_EQ(error.code(), 21);

    const fs::path source = safeHarborSource(harness->root(), "h", {{"Documents/a", "A"}, {"top", "T"}});
    ASSERT_TRUE(manager.fromPqih_createSafeHarborWithIdentifier("com.example.h", 2, source, &error))
        << error.description() << harness->output();
    EXPECT_FALSE(fs::exists(source));
    auto harbor = PqiContainer::containerWithIdentifier("com.example.h", 2, false, nullptr, &error);
    ASSERT_TRUE(harbor) << error.description();
    EXPECT_EQ(harbor->status(), installhelper::PqiContainerStatusSafeHarbor);
    EXPECT_EQ(
        harbor->container()->infoValues().at(installhelper::kPqiSafeHarborInfoKey),
        Value(Value::Dict{{"Reason", Value("restore")}, {"Items", Value(Value::Array{Value(1), Value(2)})}}));
    EXPECT_TRUE(fs::exists(harbor->containerURL() / "Documents/a"));
    EXPECT_TRUE(fs::exists(harbor->containerURL() / "top"));
    EXPECT_TRUE(fs::is_directory(harbor->containerURL() / "Library/Preferences"));

    // A second one of the same identifier and type changes nothing.
    const fs::path again = safeHarborSource(harness->root(), "h2", {{"other", "O"}});
    EXPECT_FALSE(manager.fromPqih_createSafeHarborWithIdentifier("com.example.h", 2, again, &error));
    EXPECT_EQ(error.code(), 32);
    EXPECT_TRUE(fs::exists(again / "Container/other"));
    EXPECT_FALSE(fs::exists(harbor->containerURL() / "other"));
}

TEST_F(InstallerContainerProcessTest, ASafeHarborThatFailsAfterMovingLeavesTheSourceWhole) {
    // A plain file where the default structure wants its "Library" directory: the structure step
    // fails after every entry was moved.
    const fs::path source = safeHarborSource(
        harness->root(), "f", {{"Documents/a", "A"}, {"data", "D"}, {"Library", "not a directory"}});
    Error error;
    EXPECT_FALSE(
        installhelper::PqiSafeHarborManager::defaultManager().fromPqih_createSafeHarborWithIdentifier(
            "com.example.f", 4, source, &error));
    EXPECT_EQ(error.code(), 21);
    EXPECT_NE(error.localizedDescription().find("Failed to recreate default container structure"),
              std::string::npos)
        << error.localizedDescription();
    for (const auto& [file, content] :
         {std::pair{"Documents/a", "A"}, {"data", "D"}, {"Library", "not a directory"}}) {
        std::ifstream in(source / "Container" / file);
        std::string read;
        std::getline(in, read);
        EXPECT_EQ(read, content) << file;
    }
    EXPECT_TRUE(fs::exists(source / "Info/Info.plist"));
    drainCompletions();
    EXPECT_FALSE(PqiContainer::containerWithIdentifier("com.example.f", 4, false, nullptr, &error));
    EXPECT_EQ(error.code(), 21);
}

TEST_F(InstallerContainerProcessTest, SystemAppDataMovesIntoItsDataContainerAndOnlyTheUnknownIsDeleted) {
    installhelper::PqiGlobalConfiguration& configuration =
        installhelper::PqiGlobalConfiguration::sharedInstance();
    const fs::path old = configuration.oldContainerPath();
    fs::remove_all(old);
    Error error;
    installhelper::PqiSystemAppDataLarkspel nothing;
    EXPECT_TRUE(nothing.performMigrationWithError(&error));
    EXPECT_EQ(error.code(), 0);

    const fs::path apps = configuration.systemAppsDirectory();
    std::vector<std::pair<fs::path, Value::Dict>> answers;
    for (const char* name : {"Keep", "Clean"}) {
        const fs::path app = apps / (std::string(name) + ".app");
        const std::string identifier = std::string("com.example.sys-") + name;
        ASSERT_TRUE(installhelper::testing::makeBundle(app, identifier));
        answers.push_back(
            {app,
             {{platform::kTrvValidationInfoSigningID, Value(identifier)},
              {platform::kTrvValidationInfoEntitlements,
               Value(Value::Dict{{"com.orvale.private.security.container-required", Value(true)}})}}});
    }
    writeAnswers(answers);
    configuration.reScanSystemApps();
    // An old container: its data, a link to its bundle and the identifier attribute.
    auto oldContainer = [&](const std::string& name, const fs::path& bundle, const std::string& attribute,
                            bool link = true) {
        const fs::path dir = old / name;
        fs::create_directories(dir / "Documents");
        std::ofstream(dir / "Documents/file") << name;
        if (link) {
            fs::create_directory_symlink(bundle, dir / bundle.filename());
        } else {
            fs::create_directories(dir / bundle.filename());
        }
        EXPECT_TRUE(platform::fileops::setItemAttributeByPath(
            dir, installhelper::kPqiContainerBundleIdAttributeName,
            std::span(reinterpret_cast<const std::uint8_t*>(attribute.data()), attribute.size())));
        return dir;
    };
    const fs::path keep = oldContainer("K", apps / "Keep.app", std::string("com.example.sys-Keep") + '\0');
    std::ofstream(keep / "extra") << "x";
    const fs::path clean = oldContainer("C", apps / "Clean.app", std::string("com.example.sys-Clean") + '\0');
    const fs::path user = oldContainer("U", apps / "User.app", std::string("com.example.user") + '\0', false);
    const fs::path gone = oldContainer("G", apps / "Gone.app", std::string("com.example.gone") + '\0');
    // Too long to read: whose it is cannot be told, so it is not taken for an application that is gone.
    const fs::path unreadable = oldContainer("R", apps / "Keep.app", std::string(2000, 'r'));

    installhelper::PqiSystemAppDataLarkspel migration;
    platform::CapturedLog log;
    EXPECT_TRUE(migration.performMigrationWithError(&error)) << error.description();
    drainCompletions();
    auto keepData = PqiContainer::containerWithIdentifier("com.example.sys-Keep", 2, false, nullptr, &error);
    ASSERT_TRUE(keepData) << error.description() << harness->output();
    EXPECT_TRUE(fs::exists(keepData->containerURL() / "Documents/file"));
    EXPECT_TRUE(fs::exists(keep / "extra"));
    EXPECT_FALSE(fs::exists(keep / "Documents"));
    EXPECT_FALSE(fs::is_symlink(keep / "Keep.app"));
    EXPECT_TRUE(log.contains("Found missed items"));
    auto cleanData =
        PqiContainer::containerWithIdentifier("com.example.sys-Clean", 2, false, nullptr, &error);
    ASSERT_TRUE(cleanData);
    EXPECT_TRUE(fs::exists(cleanData->containerURL() / "Documents/file"));
    EXPECT_FALSE(fs::exists(clean));
    EXPECT_TRUE(fs::exists(user / "Documents/file"));
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(unreadable / "Documents/file"));
    EXPECT_TRUE(fs::is_symlink(unreadable / "Keep.app"));
    EXPECT_TRUE(
        log.contains("getxattr for com.orvale.gorrund.container_bundle_id on " + unreadable.native()));
    fs::remove_all(old);
    fs::remove_all(apps / "Keep.app");
    fs::remove_all(apps / "Clean.app");
}

TEST_F(InstallerContainerProcessTest, ABundleContainerTakesItsBundleAndKeepsItsSDKVersion) {
    Error error;
    auto container = PqiBundleContainer::tempAppBundleContainerWithIdentifier("com.example.sdk", &error);
    ASSERT_TRUE(container) << error.description() << harness->output();

    // A bundle that is gone by the time it is taken: code 20, tagged, with the move's error.
    const fs::path gone = harness->root() / "staging/Gone.app";
    ASSERT_TRUE(installhelper::testing::makeBundle(gone, "com.example.sdk"));
    auto vanished = PqiExecutableBundle::bundleForURL<PqiExecutableBundle>(gone, &error);
    ASSERT_TRUE(vanished);
    fs::remove_all(gone);
    EXPECT_FALSE(container->captureBundleByMoving(vanished, &error));
    EXPECT_EQ(error.code(), 20);
    EXPECT_EQ(error.userInfo().at(installhelper::PqiLegacyErrorStringKey), Value("ApplicationMoveFailed"));
    EXPECT_NE(error.localizedDescription().find("Failed to move application at " + gone.native() +
                                                " into container path"),
              std::string::npos)
        << error.localizedDescription();
    EXPECT_FALSE(error.userInfo().at(platform::kErrorUnderlyingErrorKey).isNull());
    EXPECT_FALSE(container->bundle());

    // A bundle whose executable is linked against two SDK versions, the larger 3.1.
    const fs::path images = harness->root() / "images";
    fs::create_directories(images);
    ASSERT_EQ(
        std::system(
            ("python3 " INSTALLHELPER_TESTDATA_DIR "/make_images.py '" + images.string() + "'").c_str()),
        0);
    const fs::path staged = harness->root() / "staging/S.app";
    ASSERT_TRUE(installhelper::testing::makeBundle(staged, "com.example.sdk"));
    fs::copy_file(images / "fat", staged / "exe", fs::copy_options::overwrite_existing);
    auto bundle = PqiExecutableBundle::bundleForURL<PqiExecutableBundle>(staged, &error);
    ASSERT_TRUE(bundle && container->captureBundleByMoving(bundle, &error)) << error.description();
    EXPECT_EQ(bundle->bundleURL(), container->containerURL() / "S.app");
    ASSERT_TRUE(container->makeContainerLiveWithError(&error)) << error.description();
    EXPECT_EQ(container->bundleMaxLinkedSDKVersion(), 0x00030100u);

    // The version is kept with the container: a new wrapper answers it from there, not from the
    // executable, which now says 2.0.
    fs::copy_file(images / "thin32", container->containerURL() / "S.app/exe",
                  fs::copy_options::overwrite_existing);
    auto found =
        PqiBundleContainer::appBundleContainerWithIdentifier("com.example.sdk", false, nullptr, &error);
    ASSERT_TRUE(found && found->bundle()) << error.description();
    EXPECT_EQ(found->container()->infoValues().at(installhelper::kPqiBundleMaxLinkedSDKVersionKey),
              Value(0x00030100ull));
    EXPECT_EQ(found->bundleMaxLinkedSDKVersion(), 0x00030100u);
}

TEST_F(InstallerContainerProcessTest, AContainerCapturesTheStoreDataOfADirectory) {
    auto data = liveData("com.example.store");
    ASSERT_TRUE(data);
    const fs::path from = harness->root() / "store";
    auto prepare = [&] {
        fs::create_directories(from / "jorvelArtwork");
        std::ofstream(from / "Manifest.plist") << "manifest";
        std::ofstream(from / "jorvelArtwork/art") << "art";
        std::ofstream(from / "unrelated") << "u";
    };
    Error error;
    // Copied: the source keeps its items; only the four named items are taken.
    prepare();
    ASSERT_TRUE(data->captureStoreDataFromDirectory(from, true, true, &error)) << error.description();
    EXPECT_TRUE(fs::exists(from / "Manifest.plist"));
    EXPECT_TRUE(fs::exists(data->containerURL() / "jorvelArtwork/art"));
    EXPECT_TRUE(fs::exists(data->containerURL() / "Manifest.plist"));
    EXPECT_FALSE(fs::exists(data->containerURL() / "unrelated"));
    EXPECT_FALSE(fs::exists(data->containerURL() / "GeoJSON"));
    fs::remove(data->containerURL() / "Manifest.plist");
    fs::remove_all(data->containerURL() / "jorvelArtwork");

    // Moved: the items leave the source.
    ASSERT_TRUE(data->captureStoreDataFromDirectory(from, false, true, &error)) << error.description();
    EXPECT_FALSE(fs::exists(from / "Manifest.plist"));
    EXPECT_FALSE(fs::exists(from / "jorvelArtwork"));
    EXPECT_TRUE(fs::exists(data->containerURL() / "jorvelArtwork/art"));
    EXPECT_TRUE(fs::exists(from / "unrelated"));

    // An item that cannot be taken fails the capture when that is fatal, with its tag, and is
    // skipped when it is not.
    fs::remove_all(data->containerURL() / "jorvelArtwork");
    fs::remove(data->containerURL() / "Manifest.plist");
    prepare();
    fs::create_directories(data->containerURL() / "Manifest.plist/in-the-way");
    EXPECT_FALSE(data->captureStoreDataFromDirectory(from, true, true, &error));
    EXPECT_EQ(error.code(), 24);
    EXPECT_EQ(error.userInfo().at(installhelper::PqiLegacyErrorStringKey), Value("ManifestCaptureFailed"));
    EXPECT_FALSE(fs::exists(data->containerURL() / "jorvelArtwork"));
    EXPECT_TRUE(data->captureStoreDataFromDirectory(from, true, false, &error)) << error.description();
    EXPECT_TRUE(fs::exists(data->containerURL() / "jorvelArtwork/art"));
}

}  // namespace
}  // namespace svx
