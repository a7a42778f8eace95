// A client process sends through the built daemon on a registered account: the send is answered,
// stored in the message store's file and still there after the daemon is killed and restarted;
// an unentitled client hears its refusal; a client of another user hands over only its own files.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
#include "python_tool.h"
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
        ASSERT_TRUE(testing::writeAccountsWithPython(root.path(), {std::string(kService) + "=" + kLogin}));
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

TEST_F(SendRequestProcessTest, AClientWithoutTheMessagingEntitlementHearsItsRefusal) {
    daemontest::grantThisProgram({{"com.example.other-entitlement", Value(true)}});
    auto daemon = startDaemon();
    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon->output();
    granted.queue->sync([&] {
        EXPECT_TRUE(
            granted.client->call("sendMessageWithSendParameters:", {Value(sendParameters("IT-SEND-2"))}));
    });
    ASSERT_TRUE(waitForCodes(granted, 1)) << daemon->output();
    EXPECT_EQ(responseCodes(granted), (std::vector<std::int64_t>{28})) << daemon->output();
    EXPECT_EQ(testing::occurrences(daemon->output(), "not entitled to send on the service"), 1u)
        << daemon->output();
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

// A client of a user of its own (nobody) hands over files from a directory it owns.
class AttachmentHandOverProcessTest : public SendRequestProcessTest {
  protected:
    static constexpr uid_t kClientUser = 65534;

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to run a client as another user";
        SendRequestProcessTest::SetUp();
        if (IsSkipped())
            return;
        // The client reaches the daemon's sockets and its own directory, as any local user does.
        std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
        daemontest::grantProgram(ATTACHMENT_SEND_CLIENT_PATH, "attachment-client",
                                 {{kSVXMessagingEntitlement, Value(Value::Array{Value(kService)})}},
                                 kClientUser);
        std::filesystem::create_directories(own);
        ASSERT_EQ(::chown(own.c_str(), kClientUser, kClientUser), 0);
    }

    // A file of the client's with `bytes` in it.
    std::filesystem::path clientFile(const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream(path) << bytes;
        EXPECT_EQ(::chown(path.c_str(), kClientUser, kClientUser), 0);
        return path;
    }

    // Runs the client on `sends` (identifier=path) and gives what it printed once it ended.
    std::string runClient(const std::vector<std::string>& sends) {
        std::vector<std::string> arguments{"--reuid=65534", "--regid=65534", "--clear-groups",
                                           ATTACHMENT_SEND_CLIENT_PATH, kLogin};
        arguments.insert(arguments.end(), sends.begin(), sends.end());
        testing::ProcessRunner client(
            "/usr/bin/setpriv", arguments,
            {"SORVEX_ROOT=" + root.path().string(), "SORVEX_RUNTIME_DIR=" + (root.path() / "run").string()});
        EXPECT_EQ(client.waitForExit(120), 0) << client.output();
        return client.output();
    }

    // Every file taken into the files directory.
    std::vector<std::filesystem::path> takenFiles() {
        std::vector<std::filesystem::path> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 root.path() / "var/mobile/Library/Sorvex/files", error))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        return files;
    }

    static std::string contentsOf(const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A taken file is the daemon's own: no descriptor the client kept reaches it.
    static void expectTheDaemonsOwn(const std::filesystem::path& path) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, ::geteuid()) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
        EXPECT_EQ(st.st_nlink, 1u) << path;
    }

    const std::filesystem::path own = root.path() / "client";
};

// While the client sends, a loop swaps the directory of its files for a link to a root-owned
// directory holding decoys of the same names: no decoy is ever taken, and what is taken is the
// client's file, now the daemon's own.
TEST_F(AttachmentHandOverProcessTest, ADirectorySwappedForALinkNeverHandsOverWhatItLeadsTo) {
    const std::filesystem::path decoys = root.path() / "decoys";
    std::filesystem::create_directories(decoys);
    const std::filesystem::path dir = own / "d";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), kClientUser, kClientUser), 0);
    constexpr int kSends = 16;
    std::vector<std::string> sends;
    for (int i = 0; i < kSends; ++i) {
        const std::string name = "a" + std::to_string(i) + ".txt";
        clientFile(dir / name, "real " + std::to_string(i));
        std::ofstream(decoys / name) << "decoy";
        ::chmod((decoys / name).c_str(), 0644);
        sends.push_back("IT-SWAP-" + std::to_string(i) + "=" + (dir / name).string());
    }
    // The last send comes after the loop stopped: it is taken.
    clientFile(own / "last.txt", "real last");
    sends.push_back("IT-SWAP-LAST=" + (own / "last.txt").string());

    auto daemon = startDaemon();
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::filesystem::path away = own / "d.away";
        std::error_code error;
        // Bounded by a count as well, should the client never end.
        for (int swaps = 0; swaps < 1'000'000 && !stop.load(); ++swaps) {
            std::filesystem::rename(dir, away, error);
            std::filesystem::create_directory_symlink(decoys, dir, error);
            std::filesystem::remove(dir, error);
            std::filesystem::rename(away, dir, error);
        }
    });
    const std::string heard = runClient(std::vector<std::string>(sends.begin(), sends.end() - 1));
    stop = true;
    swapper.join();
    const std::string last = runClient({sends.back()});
    EXPECT_NE(last.find("IT-SWAP-LAST 0"), std::string::npos) << last << daemon->output();

    for (int i = 0; i < kSends; ++i) {
        const std::string name = "a" + std::to_string(i) + ".txt";
        EXPECT_EQ(contentsOf(decoys / name), "decoy") << name;
    }
    const auto taken = takenFiles();
    EXPECT_FALSE(taken.empty()) << heard << daemon->output();
    for (const auto& file : taken) {
        EXPECT_EQ(contentsOf(file).rfind("real ", 0), 0u) << file;
        expectTheDaemonsOwn(file);
    }
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitForExit(kTimeout), 0) << daemon->output();
}

// A sparse file of 1 GiB holds almost no data, but its length is what the link would carry: it is
// refused, with one line naming the client, and leaves no folder. A sparse file of 64 MiB, within
// the bound, is taken with its holes, not as blocks of zeros.
TEST_F(AttachmentHandOverProcessTest, ASparseGigabyteIsRefusedAndASparseFileWithinTheBoundKeepsItsHoles) {
    const std::filesystem::path gigabyte = clientFile(own / "gigabyte.bin", "head");
    std::filesystem::resize_file(gigabyte, std::uintmax_t{1} << 30);
    const std::filesystem::path within = clientFile(own / "within.bin", "head");
    std::filesystem::resize_file(within, std::uintmax_t{64} << 20);
    struct stat before {};
    ASSERT_EQ(::stat(within.c_str(), &before), 0);
    if (before.st_blocks * 512 >= (1 << 20))
        GTEST_SKIP() << "the file system keeps no holes";

    auto daemon = startDaemon();
    const std::string heard =
        runClient({"IT-SPARSE-1G=" + gigabyte.string(), "IT-SPARSE=" + within.string()});
    EXPECT_NE(heard.find("IT-SPARSE-1G 22"), std::string::npos) << heard << daemon->output();
    EXPECT_NE(heard.find("IT-SPARSE 0"), std::string::npos) << heard << daemon->output();
    EXPECT_EQ(testing::occurrences(daemon->output(),
                                   "file persistence - refusing file " + gigabyte.string() + " from client "),
              1u)
        << daemon->output();
    EXPECT_EQ(testing::occurrences(daemon->output(), "bytes an attachment may hold"), 1u) << daemon->output();
    EXPECT_TRUE(std::filesystem::exists(gigabyte));
    EXPECT_EQ(storedRows("IT-SPARSE-1G"), 0);

    const auto taken = takenFiles();
    ASSERT_EQ(taken.size(), 1u) << daemon->output();
    EXPECT_EQ(taken[0].filename(), "within.bin");
    // One folder, the taken file's: the refused one made none.
    std::size_t folders = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(root.path() / "var/mobile/Library/Sorvex/files"))
        folders += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(folders, 1u);
    struct stat after {};
    ASSERT_EQ(::stat(taken[0].c_str(), &after), 0);
    EXPECT_EQ(after.st_size, off_t{64} << 20);
    EXPECT_LT(after.st_blocks * 512, 1 << 20);
    expectTheDaemonsOwn(taken[0]);
    EXPECT_FALSE(std::filesystem::exists(within));
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitForExit(kTimeout), 0) << daemon->output();
}

}  // namespace
}  // namespace svx
