#include "installhelper/service/grandevel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "installhelper/bundle.h"
#include "installhelper/file_manager.h"
#include "installhelper/global_configuration.h"
#include "installhelper/service/grandevel_delegate.h"
#include "installhelper/service/grandevel_protocol.h"
#include "platform/device_users.h"
#include "platform/file_util.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_entitlement_registry.h"
#include "platform/qlm_invocation.h"
#include "platform/scoped_test_root.h"

namespace svx::installhelper {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Value;

// A host user other than root that every Linux host has.
constexpr uid_t kMobile = 65534;

void writePlist(const fs::path& file, const Value::Dict& dict) {
    auto bytes = platform::plist::encodeXML(Value(dict));
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(
        platform::files::writeAtomically(file, std::vector<std::uint8_t>(bytes->begin(), bytes->end())).ok());
}

uid_t ownerOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class GrandevelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "switching users needs root";
        }
        // The other users must be able to reach their homes below the root.
        ::chmod(root.path().c_str(), 0755);
        writePlist(root.path() / "etc/sorvex/device-properties.plist", {{"DeviceClass", Value("Watch")}});
        for (const char* dir :
             {"var", "var/mobile", "var/mobile/Library", "var/mobile/Library/Carrier Bundles"}) {
            fs::create_directories(root.path() / dir);
        }
        ASSERT_EQ(::chown((root.path() / "var/mobile/Library/Carrier Bundles").c_str(), kMobile, kMobile), 0);
        collaborators.configuration = &configuration;
        collaborators.mobileUser = [this] { return mobile; };
        collaborators.bundleContainerLookup = [](const std::string&,
                                                 Error* error) -> std::optional<fs::path> {
            *error = Error("KqmErrorDomain", 21);
            return std::nullopt;
        };
        collaborators.createSafeHarbor = [](const std::string&, std::int32_t,
                                            const std::optional<fs::path>&) {
            return std::optional<Error>();
        };
        collaborators.migrateSystemAppData = [] { return std::optional<Error>(); };
    }

    static uid_t installer() {
        return *platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kInstallerId);
    }

    fs::path carrierDirectory() const { return root.path() / "var/mobile/Library/Carrier Bundles/Watch"; }

    // A carrier bundle as the installation daemon hands it over, with "SupportedSIMs".
    fs::path makeCarrierBundle(const std::string& name, const Value& sims) {
        const fs::path bundle = root.path() / "incoming" / name;
        fs::create_directories(bundle);
        writePlist(bundle / "carrier.plist", {{"SupportedSIMs", sims}});
        // All of it the installation daemon's: only what it owns is handed to the mobile user.
        for (const fs::path& path : {bundle, bundle / "carrier.plist"}) {
            EXPECT_EQ(::chown(path.c_str(), installer(), installer()), 0);
        }
        return bundle;
    }

    std::optional<Error> installCarrierBundle(const fs::path& bundle) {
        std::optional<std::optional<Error>> reply;
        Grandevel(collaborators).installCarrierBundleAtURL(bundle, [&](std::optional<Error> e) {
            reply = e;
        });
        EXPECT_TRUE(reply);
        return reply ? *reply : std::nullopt;
    }

    platform::ScopedTestRoot root;
    platform::InMemoryPreferences preferences;
    PqiFileManager fileManager;
    PqiGlobalConfiguration configuration{fileManager, preferences};
    std::optional<uid_t> mobile = kMobile;
    Grandevel::Collaborators collaborators;
};

TEST_F(GrandevelTest, ABlockRunsAsTheUserOnItsOwnThreadOnly) {
    Grandevel grandevel(collaborators);
    uid_t blockUid = 0;
    gid_t blockGid = 0;
    EXPECT_FALSE(grandevel.asUser(kMobile, [&] {
        blockUid = ::geteuid();
        blockGid = ::getegid();
    }));
    EXPECT_EQ(blockUid, kMobile);
    EXPECT_EQ(blockGid, GrandevelPrimaryGroup(kMobile));
    EXPECT_EQ(::geteuid(), 0u);  // the rest of the process keeps the service's identity

    bool ran = false;
    auto error = grandevel.asUser(std::nullopt, [&] { ran = true; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 108);
    EXPECT_FALSE(ran);
}

TEST_F(GrandevelTest, AnUnknownMobileUserFailsTheRequestsWithoutRunningTheirWork) {
    mobile.reset();
    const fs::path bundle = makeCarrierBundle("Op.bundle", Value(Value::Array{Value("310")}));
    auto error = installCarrierBundle(bundle);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 108);
    EXPECT_EQ(ownerOf(bundle), installer());  // never handed to uid 0 as "mobile", nor moved
    EXPECT_FALSE(fs::exists(carrierDirectory() / "Op.bundle"));

    bool migrated = false;
    collaborators.migrateSystemAppData = [&] {
        migrated = true;
        return std::optional<Error>();
    };
    std::optional<Error> reply;
    Grandevel(collaborators).migrateSystemAppDataWithCompletion([&](std::optional<Error> e) { reply = e; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code(), 108);
    EXPECT_FALSE(migrated);
}

TEST_F(GrandevelTest, ACarrierBundleNameThatIsNoEntryIsRefusedBeforeAnythingIsRemoved) {
    fs::create_directories(carrierDirectory() / "Kept.bundle");
    std::ofstream(carrierDirectory() / "Kept.bundle" / "carrier.plist") << "x";
    for (const char* url : {"/incoming/Op.bundle/", "/incoming/.", "/incoming/.."}) {
        auto error = installCarrierBundle(root.path().string() + url);
        ASSERT_TRUE(error) << url;
        EXPECT_EQ(error->code(), 4) << url;
        EXPECT_EQ(error->userInfo().at("LegacyErrorString"), Value("CarrierBundleCopyFailed")) << url;
    }
    EXPECT_TRUE(fs::exists(carrierDirectory() / "Kept.bundle" / "carrier.plist"));
}

TEST_F(GrandevelTest, EachPlainSIMStringIsLinkedBesideTheBundle) {
    const fs::path bundle = makeCarrierBundle(
        "Op.bundle", Value(Value::Array{Value("310-410"), Value("../escape"), Value(7), Value(""), Value("."),
                                        Value("a/b"), Value("Op.bundle")}));
    fs::create_directories(carrierDirectory() / "310-410" / "old");  // an old entry in the link's place
    for (const fs::path& path :
         {carrierDirectory(), carrierDirectory() / "310-410", carrierDirectory() / "310-410/old"}) {
        ASSERT_EQ(::chown(path.c_str(), kMobile, kMobile), 0);
    }
    EXPECT_FALSE(installCarrierBundle(bundle));

    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(carrierDirectory() / "Op.bundle")));
    EXPECT_EQ(ownerOf(carrierDirectory() / "Op.bundle" / "carrier.plist"), kMobile);
    EXPECT_EQ(fs::read_symlink(carrierDirectory() / "310-410"), "Op.bundle");
    EXPECT_EQ(ownerOf(carrierDirectory() / "310-410"), kMobile);  // made as the mobile user
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(carrierDirectory())) {
        entries.push_back(entry.path().filename());
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"310-410", "Op.bundle"}));
    EXPECT_FALSE(fs::exists(root.path() / "var/mobile/Library/escape"));
}

TEST_F(GrandevelTest, ALinkPlantedInTheCarrierPathLeavesItsTargetUntouched) {
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere / "Op.bundle");
    std::ofstream(elsewhere / "Op.bundle" / "precious") << "x";
    ASSERT_EQ(::chown(elsewhere.c_str(), kMobile, kMobile), 0);
    fs::create_directory_symlink(elsewhere, carrierDirectory());
    const fs::path bundle = makeCarrierBundle("Op.bundle", Value(Value::Array{Value("precious")}));

    auto error = installCarrierBundle(bundle);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 4);
    EXPECT_TRUE(fs::exists(elsewhere / "Op.bundle" / "precious"));
    EXPECT_TRUE(fs::exists(bundle));
}

TEST_F(GrandevelTest, ACarrierBundleHandsOverOnlyWhatTheInstallationUserOwns) {
    // A file of root's inside the bundle stays root's.
    const fs::path bundle = makeCarrierBundle("Op.bundle", Value(Value::Array{Value("310")}));
    std::ofstream(bundle / "roots") << "x";
    auto error = installCarrierBundle(bundle);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 106);
    EXPECT_EQ(ownerOf(bundle / "roots"), 0u);

    // A bundle reached through a link is refused before anything changes hands.
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere / "Other.bundle");
    ASSERT_EQ(::chown((elsewhere / "Other.bundle").c_str(), installer(), installer()), 0);
    std::ofstream(elsewhere / "Other.bundle/roots") << "x";
    fs::create_directory_symlink(elsewhere, root.path() / "handed");
    error = installCarrierBundle(root.path() / "handed/Other.bundle");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 4);
    EXPECT_EQ(ownerOf(elsewhere / "Other.bundle"), installer());
    EXPECT_EQ(ownerOf(elsewhere / "Other.bundle/roots"), 0u);
    EXPECT_FALSE(fs::exists(carrierDirectory() / "Other.bundle"));
}

TEST_F(GrandevelTest, ACarrierBundleWithoutItsPlistStaysMovedWithError17) {
    const fs::path bundle = root.path() / "incoming" / "Bare.bundle";
    fs::create_directories(bundle);
    ASSERT_EQ(::chown(bundle.c_str(), installer(), installer()), 0);
    auto error = installCarrierBundle(bundle);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 17);
    EXPECT_TRUE(fs::is_directory(carrierDirectory() / "Bare.bundle"));
}

TEST_F(GrandevelTest, ChangingTheOwnerOfAMissingTreeCountsOneFailure) {
    const fs::path tree = root.path() / "tree";
    fs::create_directories(tree / "sub");
    std::ofstream(tree / "sub" / "file") << "x";
    fs::create_symlink("/etc/passwd", tree / "link");
    Grandevel grandevel(collaborators);
    EXPECT_EQ(grandevel.changeOwnerTo(kMobile, kMobile, tree), 0u);
    for (const char* entry : {"", "sub", "sub/file", "link"}) {
        EXPECT_EQ(ownerOf(tree / entry), kMobile) << entry;
    }
    EXPECT_EQ(ownerOf("/etc/passwd"), 0u);  // the link itself, never its target
    EXPECT_EQ(grandevel.changeOwnerTo(kMobile, kMobile, root.path() / "missing"), 1u);
}

TEST_F(GrandevelTest, StagingMovesTheItemIntoATemporaryDirectoryOfTheInstallationUser) {
    const uid_t installer = *platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kInstallerId);
    const fs::path home = root.path() / "var/gorrund";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), installer, GrandevelPrimaryGroup(installer)), 0);
    Grandevel grandevel(collaborators);

    std::optional<fs::path> staged;
    std::optional<Error> error;
    grandevel.stageItemAtURL(std::nullopt, [&](std::optional<fs::path> url, std::optional<Error> e) {
        staged = url;
        error = e;
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 104);
    EXPECT_FALSE(staged);

    const fs::path item = root.path() / "incoming" / "App.ipa";
    fs::create_directories(item.parent_path());
    std::ofstream(item) << "payload";
    // What another user owns is not the installation daemon's to hand over.
    grandevel.stageItemAtURL(item, [&](std::optional<fs::path> url, std::optional<Error> e) {
        staged = url;
        error = e;
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 107);
    EXPECT_TRUE(fs::exists(item));
    ASSERT_EQ(::chown(item.c_str(), installer, installer), 0);
    grandevel.stageItemAtURL(item, [&](std::optional<fs::path> url, std::optional<Error> e) {
        staged = url;
        error = e;
    });
    EXPECT_FALSE(error);
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->filename(), "App.ipa");
    EXPECT_TRUE(PqiPathBeginsWith(*staged, configuration.stagingRoot()));
    EXPECT_EQ(ownerOf(*staged), installer);
    EXPECT_EQ(ownerOf(staged->parent_path()), installer);
    EXPECT_FALSE(fs::exists(item));

    // A move that fails removes the temporary directory again and still names the destination.
    grandevel.stageItemAtURL(root.path() / "incoming" / "Gone.ipa",
                             [&](std::optional<fs::path> url, std::optional<Error> e) {
                                 staged = url;
                                 error = e;
                             });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 107);
    ASSERT_TRUE(staged);
    EXPECT_FALSE(fs::exists(staged->parent_path()));
}

TEST_F(GrandevelTest, MigrationWithoutAnOldLogDirectoryWritesTheMarkerAndRepliesWithNoError) {
    const fs::path oldData = configuration.oldDataDirectoryPath();
    fs::create_directories(oldData);
    fs::create_directories(configuration.dataDirectoryPath().parent_path());
    std::ofstream(oldData / "state") << "x";
    fs::create_directories(configuration.oldArchiveDirectory() / "A");
    // The old content is the mobile user's, who removes its archives itself.
    for (const fs::path& path : {oldData, oldData / "state", configuration.oldArchiveDirectory().parent_path(),
                                 configuration.oldArchiveDirectory(), configuration.oldArchiveDirectory() / "A"}) {
        ASSERT_EQ(::chown(path.c_str(), kMobile, kMobile), 0) << path;
    }
    std::optional<std::optional<Error>> reply;
    Grandevel(collaborators).migrateMobileContentWithCompletion([&](std::optional<Error> e) { reply = e; });
    ASSERT_TRUE(reply);
    EXPECT_FALSE(*reply);
    EXPECT_TRUE(fs::exists(configuration.dataDirectoryPath() / "state"));
    EXPECT_FALSE(fs::exists(oldData));
    EXPECT_FALSE(fs::exists(configuration.oldArchiveDirectory()));

    const fs::path marker = configuration.roleUserMigrationMarkerFilePath();
    const std::string command =
        "python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
        "assert sorted(d)==[\"PqihMigrationTime\",\"PqihMigrationVersionNumber\"]; "
        "assert d[\"PqihMigrationVersionNumber\"]==\"Unknown\"' '" +
        marker.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(GrandevelTest, WipingAMissingStagingRootRepliesWithNoError) {
    std::optional<std::optional<Error>> reply;
    Grandevel(collaborators).wipeStagingRootWithCompletion([&](std::optional<Error> e) { reply = e; });
    ASSERT_TRUE(reply);
    EXPECT_FALSE(*reply);
}

TEST_F(GrandevelTest, OnlyABooleanTrueOfTheEntitlementAdmits) {
    const fs::path registry = root.path() / "etc/sorvex/entitlements";
    fs::create_directories(registry);
    for (const fs::path& dir : {root.path() / "etc", root.path() / "etc/sorvex", registry}) {
        ::chmod(dir.c_str(), 0755);
    }
    platform::ManualDispatcher dispatcher;
    platform::qlm::EntitlementRegistry entitlements(registry);
    GrandevelDelegate delegate(entitlements, collaborators);
    auto serverQueue = platform::Queue::createSerial("server");
    auto clientQueue = platform::Queue::createSerial("client");
    const std::optional<Value> cases[] = {Value(true), Value(false), Value(1), Value("true"), std::nullopt};
    for (const auto& value : cases) {
        fs::remove(registry / "self.plist");
        if (value) {
            writePlist(registry / "self.plist",
                       {{"user", Value(static_cast<std::int64_t>(::geteuid()))},
                        {"entitlements", Value(Value::Dict{{kGrandevelEntitlement, *value}})}});
            ::chmod((registry / "self.plist").c_str(), 0644);
        }
        auto pair = platform::qlm::Connection::createPair(*serverQueue, *clientQueue);
        ASSERT_TRUE(pair);
        const bool accepted = delegate.listenerShouldAcceptNewConnection(pair->first);
        EXPECT_EQ(accepted, value && *value == Value(true)) << (value ? value->description() : "none");
        if (accepted) {
            // An admitted connection is served: the wipe answers with no error.
            pair->second->setEventHandler([](const platform::qlm::Event&) {});
            pair->second->resume();
            auto call =
                platform::qlm::encodeInvocation(GrandevelProtocol(), kWipeStagingRootSelector, {Value()});
            ASSERT_TRUE(call);
            std::optional<platform::Result<platform::qlm::Message>> reply;
            pair->second->sendWithReply(
                std::move(call.value()), *clientQueue,
                [&](platform::Result<platform::qlm::Message> r) { reply = std::move(r); });
            dispatcher.runUntilIdle();
            ASSERT_TRUE(reply && *reply);
            EXPECT_TRUE((**reply)[kGrandevelReplyErrorKey].isNull());
        }
        pair->second->cancel();
        pair->first->cancel();
        dispatcher.runUntilIdle();
    }
}

TEST(GrandevelWiringTest, ProductionLeavesNoCollaboratorEmpty) {
    const Grandevel::Collaborators production = Grandevel::Collaborators::production();
    EXPECT_EQ(production.missing(), std::nullopt);
    Grandevel::Collaborators partial = production;
    partial.createSafeHarbor = nullptr;
    EXPECT_TRUE(partial.missing());
}

TEST_F(GrandevelTest, TheSystemAppMigrationsFailureIsWrappedAsError109) {
    collaborators.migrateSystemAppData = [] {
        return std::optional<Error>(Error("PqiInstallerErrorDomain", 3));
    };
    std::optional<Error> reply;
    Grandevel(collaborators).migrateSystemAppDataWithCompletion([&](std::optional<Error> e) { reply = e; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code(), 109);
    auto underlying = Error::fromValue(reply->userInfo().at(platform::kErrorUnderlyingErrorKey));
    ASSERT_TRUE(underlying);
    EXPECT_EQ(underlying->code(), 3);
}

}  // namespace
}  // namespace svx::installhelper
