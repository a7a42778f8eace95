// The installation helper started on demand as its units start it, as root, with the installation
// daemon's requests from a real client: admission by its registry entry, the work of the requests
// read back from the files, and a link planted in the carrier path that redirects nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installhelper/service/grandevel_protocol.h"
#include "platform/device_users.h"
#include "platform/file_util.h"
#include "platform/plist.h"
#include "platform/qlm.h"
#include "platform/qlm_invocation.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"
#include "socket_activation.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using installhelper::GrandevelProtocol;
using platform::Value;
using platform::qlm::Connection;
using platform::qlm::Message;

constexpr double kTimeout = 20;

void writePlist(const fs::path& file, const Value::Dict& dict) {
    auto bytes = platform::plist::encodeXML(Value(dict));
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(
        platform::files::writeAtomically(file, std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
}

class GrandevelProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "Grandevel runs as root";
        if (::access(testing::kSocketActivator, X_OK) != 0)
            GTEST_SKIP() << testing::kSocketActivator << " is not installed";
        ::chmod(m_root.path().c_str(), 0755);
        for (const char* dir : {"etc", "etc/sorvex", "etc/sorvex/entitlements"}) {
            fs::create_directories(m_root.path() / dir);
            ::chmod((m_root.path() / dir).c_str(), 0755);
        }
        writePlist(m_root.path() / "etc/sorvex/device-properties.plist", {{"DeviceClass", Value("Watch")}});
        m_mobile = *platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kMobileId);
        m_installer = *platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kInstallerId);
        const fs::path carrier = m_root.path() / "var/mobile/Library/Carrier Bundles";
        fs::create_directories(carrier);
        ASSERT_EQ(::chown(carrier.c_str(), m_mobile, m_mobile), 0);
        // The installation daemon's caches are its own; its log directory stays root's.
        fs::create_directories(m_root.path() / "var/gorrund/Library/Caches");
        ASSERT_EQ(::chown((m_root.path() / "var/gorrund/Library/Caches").c_str(), m_installer, m_installer),
                  0);
        entitle(Value(true));
        start();
    }
    void start() {
        m_service = std::make_unique<testing::ProcessRunner>(
            testing::kSocketActivator,
            testing::socketActivationArgs({installhelper::kGrandevelServiceName}, GRANDEVEL_PATH),
            std::vector<std::string>{});
        ASSERT_TRUE(m_service->waitForOutput("Listening on", kTimeout)) << m_service->output();
    }
    void TearDown() override {
        if (!m_service)
            return;
        m_service->signal(SIGTERM);
        m_service->waitForExit(kTimeout);
    }

    // This test program's registry entry, holding `value` for the service's entitlement.
    void entitle(std::optional<Value> value) {
        const fs::path entry = m_root.path() / "etc/sorvex/entitlements/gorrund.plist";
        fs::remove(entry);
        if (!value)
            return;
        writePlist(entry,
                   {{"user", Value(static_cast<std::int64_t>(::geteuid()))},
                    {"executable", Value(fs::read_symlink("/proc/self/exe").native())},
                    {"entitlements", Value(Value::Dict{{installhelper::kGrandevelEntitlement, *value}})}});
        ::chmod(entry.c_str(), 0644);
    }

    // One request on a connection of its own: the reply, or the connection's error.
    platform::Result<Message> call(const char* selector, std::vector<Value> arguments) {
        auto queue = platform::Queue::createSerial("GrandevelClient");
        auto made = Connection::connect(installhelper::kGrandevelServiceName, *queue);
        if (!made)
            return made.error();
        auto connection = *made;
        arguments.push_back(Value());  // the completion
        auto message = platform::qlm::encodeInvocation(GrandevelProtocol(), selector, std::move(arguments));
        EXPECT_TRUE(message);
        auto replied = std::make_shared<std::promise<platform::Result<Message>>>();
        auto reply = replied->get_future();
        queue->sync([&] {
            connection->setEventHandler([](const platform::qlm::Event&) {});
            connection->resume();
            connection->sendWithReply(std::move(*message), *queue, [replied](platform::Result<Message> m) {
                replied->set_value(std::move(m));
            });
        });
        EXPECT_EQ(reply.wait_for(std::chrono::duration<double>(kTimeout)), std::future_status::ready)
            << m_service->output();
        auto result = reply.get();
        queue->sync([&] { connection->cancel(); });
        return result;
    }

    static std::optional<platform::Error> errorOf(const Message& reply) {
        return platform::Error::fromValue(reply[installhelper::kGrandevelReplyErrorKey]);
    }

    static uid_t ownerOf(const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }

    platform::ScopedTestRoot m_root;
    uid_t m_mobile = 0;
    uid_t m_installer = 0;
    std::unique_ptr<testing::ProcessRunner> m_service;
};

TEST_F(GrandevelProcessTest, OnlyAPeerWhoseEntryHoldsTrueIsServed) {
    auto served = [&] {
        auto reply = call(installhelper::kWipeStagingRootSelector, {});
        return reply && !errorOf(*reply);
    };
    EXPECT_TRUE(served()) << m_service->output();
    // A changed entry counts from the next connection on.
    for (const std::optional<Value>& value :
         {std::optional<Value>(Value(false)), std::optional<Value>(Value(1)),
          std::optional<Value>(Value("true")), std::optional<Value>()}) {
        entitle(value);
        EXPECT_FALSE(served()) << (value ? value->description() : "no entry");
    }
    EXPECT_TRUE(
        m_service->waitForOutput("missing entitlement: com.orvale.private.Grandevel.allowed", kTimeout, 4))
        << m_service->output();
    entitle(Value(true));
    EXPECT_TRUE(served()) << m_service->output();
}

TEST_F(GrandevelProcessTest, RequestsDoTheirWorkAsTheirUsers) {
    // Staging: the item lands in a temporary directory of the staging root, the installer's.
    const fs::path item = m_root.path() / "incoming/App.ipa";
    fs::create_directories(item.parent_path());
    std::ofstream(item) << "payload";
    ASSERT_EQ(::chown(item.c_str(), m_installer, m_installer), 0);
    auto staged = call(installhelper::kStageItemSelector, {Value(item.string())});
    ASSERT_TRUE(staged) << m_service->output();
    EXPECT_FALSE(errorOf(*staged)) << m_service->output();
    const std::string* url = (*staged)[installhelper::kGrandevelReplyURLKey].asString();
    ASSERT_TRUE(url);
    EXPECT_EQ(ownerOf(*url), m_installer);
    EXPECT_FALSE(fs::exists(item));

    // A carrier bundle: moved beside its SIM link, the mobile user's.
    const fs::path bundle = m_root.path() / "incoming/Op.bundle";
    fs::create_directories(bundle);
    writePlist(bundle / "carrier.plist", {{"SupportedSIMs", Value(Value::Array{Value("310"), Value("..")})}});
    ASSERT_EQ(::chown(bundle.c_str(), m_installer, m_installer), 0);
    auto installed = call(installhelper::kInstallCarrierBundleSelector, {Value(bundle.string())});
    ASSERT_TRUE(installed) << m_service->output();
    EXPECT_FALSE(errorOf(*installed)) << m_service->output();
    const fs::path carrier = m_root.path() / "var/mobile/Library/Carrier Bundles/Watch";
    EXPECT_EQ(fs::read_symlink(carrier / "310"), "Op.bundle");
    EXPECT_EQ(ownerOf(carrier / "Op.bundle/carrier.plist"), m_mobile);

    // The content migration: the marker as another tool reads it.
    auto migrated = call(installhelper::kMigrateMobileContentSelector, {});
    ASSERT_TRUE(migrated) << m_service->output();
    EXPECT_FALSE(errorOf(*migrated)) << m_service->output();
    const fs::path marker = m_root.path() / "var/gorrund/Library/Plenthor/RoleUserMigration.plist";
    const std::string command =
        "python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
        "assert set(d)=={\"PqihMigrationTime\",\"PqihMigrationVersionNumber\"}' '" +
        marker.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << m_service->output();

    // Wiping removes the staging root with what was staged in it.
    auto wiped = call(installhelper::kWipeStagingRootSelector, {});
    ASSERT_TRUE(wiped);
    EXPECT_FALSE(errorOf(*wiped));
    EXPECT_FALSE(fs::exists(*url));
}

TEST_F(GrandevelProcessTest, ALinkPlantedInTheCarrierPathRedirectsNothing) {
    const fs::path elsewhere = m_root.path() / "elsewhere";
    fs::create_directories(elsewhere / "Op.bundle");
    std::ofstream(elsewhere / "Op.bundle/precious") << "x";
    ASSERT_EQ(::chown(elsewhere.c_str(), m_mobile, m_mobile), 0);
    fs::create_directory_symlink(elsewhere, m_root.path() / "var/mobile/Library/Carrier Bundles/Watch");
    const fs::path bundle = m_root.path() / "incoming/Op.bundle";
    fs::create_directories(bundle);
    ASSERT_EQ(::chown(bundle.c_str(), m_installer, m_installer), 0);
    auto reply = call(installhelper::kInstallCarrierBundleSelector, {Value(bundle.string())});
    ASSERT_TRUE(reply) << reply.error().localizedDescription() << m_service->output();
    auto error = errorOf(*reply);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 4);
    EXPECT_TRUE(fs::exists(elsewhere / "Op.bundle/precious"));
}

TEST_F(GrandevelProcessTest, AfterAKillAFreshStartWipesTheStagingRootAndStagesAgain) {
    const fs::path item = m_root.path() / "incoming/App.ipa";
    fs::create_directories(item.parent_path());
    std::ofstream(item) << "payload";
    ASSERT_EQ(::chown(item.c_str(), m_installer, m_installer), 0);
    auto staged = call(installhelper::kStageItemSelector, {Value(item.string())});
    ASSERT_TRUE(staged) << m_service->output();
    const std::string* url = (*staged)[installhelper::kGrandevelReplyURLKey].asString();
    ASSERT_TRUE(url);
    m_service->signal(SIGKILL);
    m_service->waitForExit(kTimeout);
    start();

    auto wiped = call(installhelper::kWipeStagingRootSelector, {});
    ASSERT_TRUE(wiped) << m_service->output();
    EXPECT_FALSE(errorOf(*wiped));
    EXPECT_FALSE(fs::exists(fs::path(*url).parent_path()));
    std::ofstream(item) << "again";
    ASSERT_EQ(::chown(item.c_str(), m_installer, m_installer), 0);
    auto again = call(installhelper::kStageItemSelector, {Value(item.string())});
    ASSERT_TRUE(again) << m_service->output();
    EXPECT_FALSE(errorOf(*again)) << m_service->output();
    const std::string* second = (*again)[installhelper::kGrandevelReplyURLKey].asString();
    ASSERT_TRUE(second);
    std::string content;
    std::getline(std::ifstream(*second), content);
    EXPECT_EQ(content, "again");
}

}  // namespace
}  // namespace svx
