// A client process sends through the built daemon on a registered account: the send is answered,
// stored in the message store's file and still there after the daemon is killed and restarted;
// an unentitled client gets nothing.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "granted_client.h"
#include "platform/brimmond.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_constants.h"
#include "platform/preferences.h"
#include "platform/registration_key_pair.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "platform/system_monitor.h"
#include "platform/velkor.h"
#include "process_runner.h"
#include "registered_record.h"
#include "stored_send_support.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr const char* kService = "com.orvale.tesmor";
constexpr const char* kLogin = "sender@example.com";
constexpr const char* kUpdateSelector =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
constexpr double kTimeout = 30;
const std::string kTestData = TESTDATA_DIR;

// The rows of the message stores' files holding the GUID, as python3 reads them.
int storedRows(const std::string& guid) {
    return testing::storedOutgoingRows(guid);
}

// A registered record for the account, in the registration blob, as a registration would leave it.
void storeRegisteredRecord() {
    ASSERT_TRUE(testing::saveRegisteredRecords(
        {{"Quillo", kLogin, Value(platform::SVXQuilloProtocolVersionNumber)}}));
}

// The response codes the client heard for its message, in order.
std::vector<std::int64_t> responseCodes(testing::GrantedClient& granted) {
    std::vector<std::int64_t> codes;
    granted.queue->sync([&] {
        for (const auto& callback : granted.client->callbacks())
            if (callback.selector == kUpdateSelector)
                codes.push_back(callback.arguments.at(3).asInt().value_or(-1));
    });
    return codes;
}

bool waitForEvents(testing::GrantedClient& granted, std::size_t count) {
    std::unique_lock lock(granted.mutex);
    return granted.changed.wait_for(lock, std::chrono::duration<double>(kTimeout),
                                    [&] { return granted.eventCount >= count; });
}

// Waits until the client heard `count` response codes in all.
bool waitForCodes(testing::GrantedClient& granted, std::size_t count) {
    std::unique_lock lock(granted.mutex);
    return granted.changed.wait_for(lock, std::chrono::duration<double>(kTimeout), [&] {
        lock.unlock();
        const bool heard = responseCodes(granted).size() >= count;
        lock.lock();
        return heard;
    });
}

Value::Dict sendParameters(const std::string& identifier) {
    return testing::sendParameters(identifier, kLogin);
}

class SendRequestProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::hasPython())
            GTEST_SKIP() << "python3 is not installed";
        const std::string command = "python3 " + kTestData + "/write_registered_accounts.py '" +
                                    root.path().string() + "' " + kService + "=" + kLogin;
        ASSERT_EQ(std::system(command.c_str()), 0);
        // A device that hands messages over keeps class C messages (the service's class).
        ASSERT_TRUE(testing::writeHandOverInstall(root.path()));
        storeRegisteredRecord();
    }

    std::unique_ptr<testing::ProcessRunner> startDaemon() {
        auto daemon = std::make_unique<testing::ProcessRunner>(SORVEXD_PATH, std::vector<std::string>{},
                                                               std::vector<std::string>{});
        EXPECT_TRUE(daemon->waitForOutput(kSetupComplete, kTimeout)) << daemon->output();
        EXPECT_TRUE(daemon->waitForOutput("*** Activating registration: ACCOUNT-1", kTimeout))
            << daemon->output();
        return daemon;
    }

    platform::ScopedTestRoot root;
};

TEST_F(SendRequestProcessTest, ADefaultInternetSendIsAnsweredStoredAndKeptAcrossAKill) {
    daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(Value::Array{Value(kService)})}});
    auto daemon = startDaemon();
    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon->output();
    granted.queue->sync([&] {
        EXPECT_TRUE(
            granted.client->call("sendMessageWithSendParameters:", {Value(sendParameters("IT-SEND-1"))}));
    });
    ASSERT_TRUE(waitForEvents(granted, 4)) << daemon->output();
    EXPECT_EQ(responseCodes(granted), (std::vector<std::int64_t>{0, 11})) << daemon->output();
    EXPECT_EQ(storedRows("IT-SEND-1"), 1) << daemon->output();

    granted.queue->sync([&] { granted.client.reset(); });
    daemon->signal(SIGKILL);
    daemon->waitForExit(kTimeout);
    daemon.reset();

    // The restart's replay finds it again: nothing acknowledged is lost.
    auto restarted = startDaemon();
    EXPECT_TRUE(
        restarted->waitForOutput("Processing stored outgoing urgent messages LocalOnly: NO", kTimeout))
        << restarted->output();
    EXPECT_EQ(storedRows("IT-SEND-1"), 1) << restarted->output();
    restarted->signal(SIGTERM);
    EXPECT_EQ(restarted->waitForExit(kTimeout), 0) << restarted->output();
}

// The service keeps class C messages: the shipped install settings (what scripts/run puts on a root
// without any) keep its sends, a device set without them refuses each with 18 and says why at start.
TEST_F(SendRequestProcessTest, AClassCSendIsKeptOnTheDefaultInstallAndRefusedWithoutIt) {
    daemontest::grantThisProgram({{kSVXMessagingEntitlement, Value(Value::Array{Value(kService)})}});
    const std::filesystem::path install = root.path() / "etc/sorvex/install.plist";
    const struct {
        const char* name;
        bool shippedDefault;
        std::vector<std::int64_t> codes;
        int rows;
    } cases[] = {
        {"shipped default", true, {0, 11}, 1},
        {"no settings", false, {18}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(install);
        if (c.shippedDefault) {
            ASSERT_TRUE(std::filesystem::copy_file(SHIPPED_INSTALL_PLIST, install));
        }
        auto daemon = startDaemon();
        EXPECT_EQ(testing::occurrences(daemon->output(), "only class D messages are kept"),
                  c.shippedDefault ? 0u : 1u)
            << daemon->output();
        testing::GrantedClient granted;
        ASSERT_TRUE(granted.requestGrant()) << daemon->output();
        const std::string identifier = std::string("IT-DEFAULT-") + (c.shippedDefault ? "1" : "2");
        granted.queue->sync([&] {
            EXPECT_TRUE(
                granted.client->call("sendMessageWithSendParameters:", {Value(sendParameters(identifier))}));
        });
        ASSERT_TRUE(waitForCodes(granted, c.codes.size())) << daemon->output();
        EXPECT_EQ(responseCodes(granted), c.codes) << daemon->output();
        EXPECT_EQ(storedRows(identifier), c.rows) << daemon->output();
        granted.queue->sync([&] { granted.client.reset(); });
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->waitForExit(kTimeout), 0) << daemon->output();
    }
}

TEST_F(SendRequestProcessTest, AClientWithoutTheMessagingEntitlementGetsNothing) {
    daemontest::grantThisProgram({{"com.example.other-entitlement", Value(true)}});
    auto daemon = startDaemon();
    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon->output();
    const std::size_t before = granted.eventCount;
    granted.queue->sync([&] {
        EXPECT_TRUE(
            granted.client->call("sendMessageWithSendParameters:", {Value(sendParameters("IT-SEND-2"))}));
    });
    // A request the daemon answers, queued behind the send: once its answer is in, the send had its turn.
    granted.queue->sync([&] { EXPECT_TRUE(granted.client->call("getDeliveryStats", {})); });
    ASSERT_TRUE(waitForEvents(granted, before + 1)) << daemon->output();
    EXPECT_TRUE(responseCodes(granted).empty());
    EXPECT_EQ(storedRows("IT-SEND-2"), 0);
    granted.queue->sync([&] { granted.client.reset(); });
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitForExit(kTimeout), 0) << daemon->output();
}

// An attached file moves into the stored message's own directory under the files directory (named
// by the GUID it is stored under: for a non-urgent send a fresh one, whatever its identifier); an
// urgent one whose identifier names a directory outside it is refused with 22, a send with no
// destination with 1 before its file moves; nothing is written outside the files directory and a
// refused file stays where it was.
TEST_F(SendRequestProcessTest, AnAttachedFileMovesIntoTheFilesDirectoryOrGets22) {
    daemontest::grantThisProgram(
        {{kSVXMessagingEntitlement, Value(Value::Array{Value(kService)})},
         {kSVXUrgentPriorityMessagingEntitlement, Value(Value::Array{Value(kService)})}});
    auto daemon = startDaemon();
    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon->output();
    const std::filesystem::path sorvex = root.path() / "var/mobile/Library/Sorvex";
    // The directory of the files directory that holds `name`; none when none does.
    auto directoryHolding = [&](const std::filesystem::path& name) -> std::optional<std::string> {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(sorvex / "files", error))
            if (std::filesystem::exists(entry.path() / name))
                return entry.path().filename().string();
        return std::nullopt;
    };
    struct Case {
        std::string identifier;
        std::int64_t priority;
        bool withDestination;
        std::vector<std::int64_t> codes;  // what the client hears
    };
    const Case cases[] = {
        {"../x", 300, true, {22}},
        {"../x", 200, true, {0, 11}},
        {"IT-FILE-1", 200, true, {0, 11}},
        {"IT-FILE-2", 200, false, {1}},
    };
    std::size_t heard = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier + " at " + std::to_string(c.priority));
        const bool moved = c.codes.back() == 11;
        const std::filesystem::path file = root.path() / ("attachment-" + std::to_string(heard));
        std::ofstream(file) << "attached bytes";
        Value::Dict parameters = sendParameters(c.identifier);
        parameters["priority"] = Value(c.priority);
        parameters["message"] =
            Value(Value::Dict{{"SVXMessageResourceTransferURLKey", Value(file.string())}});
        if (!c.withDestination)
            parameters["destinations"] = Value(Value::Array{});
        granted.queue->sync([&] {
            EXPECT_TRUE(granted.client->call("sendMessageWithSendParameters:", {Value(parameters)}));
        });
        ASSERT_TRUE(waitForCodes(granted, heard + c.codes.size())) << daemon->output();
        const auto codes = responseCodes(granted);
        EXPECT_EQ(std::vector<std::int64_t>(codes.begin() + static_cast<std::ptrdiff_t>(heard), codes.end()),
                  c.codes)
            << daemon->output();
        heard = codes.size();
        EXPECT_EQ(std::filesystem::exists(file), !moved);
        const std::optional<std::string> holder = directoryHolding(file.filename());
        EXPECT_EQ(holder.has_value(), moved);
        if (holder) {
            EXPECT_EQ(storedRows(*holder), 1) << *holder;
        }
        EXPECT_FALSE(std::filesystem::exists(sorvex / "x"));
    }
    granted.queue->sync([&] { granted.client.reset(); });
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitForExit(kTimeout), 0) << daemon->output();
}

}  // namespace
}  // namespace svx
