#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/daemon_housekeeping.h"
#include "daemon/pairing/device_properties_state_notifier.h"
#include "platform/brimmond.h"
#include "platform/preferences.h"
#include "platform/queue.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "platform/velkor.h"
#include "process_runner.h"
#include "python_tool.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr double kTimeout = 20;
constexpr const char* kWatchIdentifier = "AAAAAAAA-1111-2222-3333-444444444444";
constexpr const char* kPhoneIdentifier = "BBBBBBBB-5555-6666-7777-888888888888";

// One device: a root of its own whose settings name the other side of the pipe, paired with the
// other device through a paired-device list written by python3's plistlib.
struct Device {
    Device(const fs::path& root, const char* own, const char* paired, const char* pairedUniqueID,
           const Value::Dict& loopback)
        : root(root), pairedUniqueID(pairedUniqueID) {
        platform::FilePreferences preferences(root / "var/mobile/Library/Preferences");
        Value::Dict settings = loopback;
        settings["PipePeripheralUUID"] = Value(paired);
        settings["PipeLoopbackIdentifier"] = Value(own);
        EXPECT_TRUE(preferences.setMultiple(settings, {}, "com.orvale.svx").ok());

        const fs::path written = root / "paired.plist";
        EXPECT_EQ(std::system(("python3 " + std::string(TESTDATA_DIR) + "/write_paired_devices.py '" +
                               written.string() + "' " + paired + " " + pairedUniqueID)
                                  .c_str()),
                  0);
        std::ifstream in(written, std::ios::binary);
        const Value::Data list((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        platform::SQLiteCredentialStore store(root / "var/mobile/Library/Sorvex/CredentialStore");
        EXPECT_TRUE(store.setItem("com.orvale.svx", "PairedDevice", list));
    }
    std::vector<std::string> environment() const {
        return {"SORVEX_ROOT=" + root.string(), "SORVEX_RUNTIME_DIR=" + (root / "run").string()};
    }
    // Waits until the other device's published state, as another process reads it, has the
    // property's bit set (or clear); false after the time-out.
    bool waitForState(std::uint64_t property, bool wanted) const {
        const auto previous = platform::Roots::exchangeOverrideForTesting({root, root / "run"});
        const std::string name = std::string(SVXDeviceStateTokenPrefix) + "-" + pairedUniqueID;
        platform::FileBrimmond brimmond;
        auto queue = platform::Queue::createSerial("test.device-state");
        std::mutex mutex;
        std::condition_variable posted;
        auto dispatch = brimmond.registerDispatch(name, *queue, [&](int) {
            std::lock_guard lock(mutex);
            posted.notify_all();
        });
        auto check = brimmond.registerCheck(name);
        bool reached = false;
        if (dispatch.ok() && check.ok()) {
            std::unique_lock lock(mutex);
            reached = posted.wait_for(lock, std::chrono::seconds(static_cast<int>(kTimeout)), [&] {
                const bool on = (brimmond.getState(*check).valueOr(0) & property) != 0;
                return on == wanted;
            });
        }
        if (dispatch.ok())
            (void)brimmond.cancel(*dispatch);
        if (check.ok())
            (void)brimmond.cancel(*check);
        platform::Roots::exchangeOverrideForTesting(previous);
        return reached;
    }
    fs::path root;
    std::string pairedUniqueID;
};

// Two daemons whose pipes are joined by the loopback stand-in see each other's link come up (and
// each other nearby), and one sees the other's link go once it is killed.
TEST(PipeLinkTest, TwoDaemonsOnALoopbackPipeSeeEachOtherConnectedAndTheLossOfOne) {
    if (!testing::hasPython())
        GTEST_SKIP() << "python3 is not installed";
    platform::ScopedTestRoot root;
    const Device watch(root.path() / "watch", kWatchIdentifier, kPhoneIdentifier, "PHONE-ID",
                       {{"PipeLoopbackSocket", Value("svx-pipe.sock")}});
    const Device phone(
        root.path() / "phone", kPhoneIdentifier, kWatchIdentifier, "WATCH-ID",
        {{"PipeLoopbackConnect", Value((root.path() / "watch/run/pipe/svx-pipe.sock").string())}});

    testing::ProcessRunner watchDaemon(SORVEXD_PATH, {}, watch.environment());
    ASSERT_TRUE(watchDaemon.waitForOutput(kSetupComplete, kTimeout)) << watchDaemon.output();
    testing::ProcessRunner phoneDaemon(SORVEXD_PATH, {}, phone.environment());
    ASSERT_TRUE(phoneDaemon.waitForOutput(kSetupComplete, kTimeout)) << phoneDaemon.output();

    // The link manager's report of the pipe: the listeners' connected state also waits for the
    // local link's sockets, which two daemons sharing one network namespace do not get.
    const std::string connected = "default peer connectivity changed: NO -> YES";
    ASSERT_TRUE(watchDaemon.waitForOutput(connected, kTimeout)) << watchDaemon.output();
    ASSERT_TRUE(phoneDaemon.waitForOutput(connected, kTimeout)) << phoneDaemon.output();
    // The pipe alone makes the other device nearby; connected it is once the local link's
    // connections are up too (the namespaced process tests).
    EXPECT_TRUE(watch.waitForState(kSVXDeviceStatePropertiesIsNearby, true)) << watchDaemon.output();
    EXPECT_TRUE(phone.waitForState(kSVXDeviceStatePropertiesIsNearby, true)) << phoneDaemon.output();
    EXPECT_TRUE(watch.waitForState(kSVXDeviceStatePropertiesIsConnected, false)) << watchDaemon.output();

    phoneDaemon.signal(SIGKILL);
    phoneDaemon.waitForExit(kTimeout);
    const std::string gone = "default peer connectivity changed: YES -> NO";
    ASSERT_TRUE(watchDaemon.waitForOutput(gone, kTimeout)) << watchDaemon.output();

    watchDaemon.signal(SIGTERM);
    EXPECT_EQ(watchDaemon.waitForExit(kTimeout), 0) << watchDaemon.output();
}

}  // namespace
}  // namespace svx
