// The built daemon given a paired-device list written by another tool (python3 plistlib) into
// the credential store: a granted client completes the device with its info, another process reads
// the paired state from the notification files, and a kill leaves the stored list as it was.
#include <signal.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "granted_client.h"
#include "platform/brimmond.h"
#include "platform/device_properties.h"
#include "platform/scoped_test_root.h"
#include "platform/value.h"
#include "platform/velkor.h"
#include "process_runner.h"
#include "python_tool.h"

namespace svx {
namespace {

using platform::Value;
using Data = Value::Data;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
// Awaited twice: in the first run after the client hands over the info, and in the second during
// start-up, where no client takes part.
constexpr const char* kPairedStatePublished = "Updating notify token state to: isPaired 1";
constexpr const char* kHzqUUID = "5E0C3F2A-91B4-4D7E-8A65-3C1F0B9D2E47";
constexpr const char* kService = "com.orvale.svx";
constexpr const char* kAccount = "PairedDevice";
constexpr double kTimeout = 30;
// A std::string, so that the literals before and after it join into a command with +.
const std::string kTestData = TESTDATA_DIR;

using testing::hasPython;
using testing::run;

// A file that can't be opened reads as empty data, not as an error.
Data readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stored list as python3 reads it: the item's bytes, handed over in a file.
std::string storedListAsPythonReadsIt(const platform::ScopedTestRoot& root) {
    // Opens its own store on each call, so it reads what the daemon has written there, not what
    // the daemon holds in memory. A missing item comes back as text, which then shows up in the
    // failed expectation.
    platform::SQLiteCredentialStore store;
    auto data = store.copyItem(kService, kAccount);
    if (!data)
        return "no item";
    const std::filesystem::path path = root.path() / "stored.plist";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // python3 opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size()));
    return run("python3 " + kTestData + "/read_paired_devices.py '" + path.string() + "'");
}

// The paired state, as a process other than the daemon reads it from the notification files.
std::uint64_t publishedPairedState() {
    // 99 stands for a failed registration or read. The test expects 0 or 1, so a failure can't
    // pass for the unpaired state.
    platform::FileBrimmond reader;
    auto token = reader.registerCheck(platform::SVXPairingStateChangedNotification);
    return token ? reader.getState(*token).valueOr(99) : 99;
}

TEST(PairedDevicesRestartTest, AStoredDeviceIsCompletedByItsInfoAndSurvivesAKill) {
    if (!hasPython())
        GTEST_SKIP() << "python3 is not installed";
    platform::ScopedTestRoot root;
    daemontest::grantThisProgram({{kSVXEncryptionKeysEntitlement, Value(true)}});
    const std::filesystem::path written = root.path() / "paired.plist";
    ASSERT_EQ(std::system(
                  ("python3 " + kTestData + "/write_paired_devices.py '" + written.string() + "' " + kHzqUUID)
                      .c_str()),
              0);
    {
        // The list must be in the store before the daemon starts, and this block closes the test's
        // own store by then.
        platform::SQLiteCredentialStore store;
        ASSERT_TRUE(store.setItem(kService, kAccount, readFile(written)));
    }

    auto daemon = std::make_unique<testing::ProcessRunner>(SORVEXD_PATH, std::vector<std::string>{},
                                                           std::vector<std::string>{});
    ASSERT_TRUE(daemon->waitForOutput(kSetupComplete, kTimeout)) << daemon->output();
    // Stored without keys: pairing, not paired.
    EXPECT_EQ(publishedPairedState(), 0u);

    testing::GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant()) << daemon->output();
    // The keys differ in bytes and length, so a mix-up shows in the stored list: d1 d2 d3 must
    // come back as "EncryptionKey d1d2d3" and a1 a2 as "EncryptionClassAKey a1a2".
    const Value::Dict info{
        {platform::SVXDevicePropertyIdentifier, Value("PHONE-7c1e")},
        {platform::SVXDevicePropertyEncryptionKey, Value(Data{0xd1, 0xd2, 0xd3})},
        {platform::SVXDevicePropertyEncryptionClassAKey, Value(Data{0xa1, 0xa2})},
        {platform::SVXDevicePropertyEncryptionClassCKey, Value(Data{0xc1, 0xc2})},
    };
    granted.queue->sync([&] { EXPECT_TRUE(granted.client->call("setPairedDeviceInfo:", {Value(info)})); });
    // The daemon handles the call in its own process, so its log line has to come before the
    // published state and the stored list are read.
    ASSERT_TRUE(daemon->waitForOutput(kPairedStatePublished, kTimeout)) << daemon->output();
    EXPECT_EQ(publishedPairedState(), 1u);
    granted.queue->sync([&] { granted.client.reset(); });

    // Kept whole, as the text to compare with after the restart.
    const std::string stored = storedListAsPythonReadsIt(root);
    EXPECT_NE(stored.find("schema-version 9200"), std::string::npos) << stored;
    EXPECT_NE(stored.find(std::string("device ") + kHzqUUID + " active"), std::string::npos) << stored;
    EXPECT_NE(stored.find(std::string("identifier ") + kHzqUUID + " PHONE-7c1e"), std::string::npos)
        << stored;
    EXPECT_NE(stored.find(std::string("key ") + kHzqUUID + " EncryptionKey d1d2d3"), std::string::npos)
        << stored;
    EXPECT_NE(stored.find(std::string("key ") + kHzqUUID + " EncryptionClassAKey a1a2"), std::string::npos)
        << stored;

    // SIGKILL can't be caught, so the daemon gets no chance to save on its way out: what the next
    // run finds was stored before this point.
    daemon->signal(SIGKILL);
    // A killed process has no exit status of its own, hence -1 and not the 0 of the SIGTERM below.
    // The wait also matters for the next statement, which builds the new runner before it destroys
    // the old one.
    EXPECT_EQ(daemon->waitForExit(kTimeout), -1);
    daemon = std::make_unique<testing::ProcessRunner>(SORVEXD_PATH, std::vector<std::string>{},
                                                      std::vector<std::string>{});
    // The state file may still hold the 1 of the first run. This line in the new runner's output
    // shows that the second run published it again, from the stored list alone.
    ASSERT_TRUE(daemon->waitForOutput(kPairedStatePublished, kTimeout)) << daemon->output();
    ASSERT_TRUE(daemon->waitForOutput(kSetupComplete, kTimeout)) << daemon->output();
    EXPECT_EQ(publishedPairedState(), 1u);
    EXPECT_EQ(storedListAsPythonReadsIt(root), stored);
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitForExit(kTimeout), 0) << daemon->output();
}

}  // namespace
}  // namespace svx
