// The production collaborators of both programs, each shown to answer from the real platform.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "crashreport/crash_log_housekeeping.h"
#include "crashreport/hang_spool_processor.h"
#include "crashreport/stack_shot_report.h"
#include "platform/crash_report.h"
#include "platform/device_support.h"
#include "platform/file_operations.h"
#include "platform/file_util.h"
#include "platform/fxq_registry.h"
#include "platform/launch.h"
#include "platform/manual_dispatcher.h"
#include "platform/metrics.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::crashreport {
namespace {

namespace fs = std::filesystem;
using platform::Value;

void writePlist(const std::string& devicePath, const Value::Dict& dict) {
    const auto path = platform::Roots::devicePath(devicePath).value();
    ASSERT_TRUE(
        platform::files::writeAtomically(path, platform::plist::encodeBinary(Value(dict)).value(), 0644));
}

class CrashReportWiringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(m_root.path() / "etc/sorvex");
        writePlist("/etc/sorvex/install.plist",
                   {{"InternalInstall", true}, {"ProductVersion", "3.1"}, {"Model", "Watch9,1"}});
        writePlist("/etc/sorvex/device-properties.plist",
                   {{"InverseDeviceID", "DEVICE-KEY"}, {"MultiUserMode", true}});
        StackShotReport::resetProcessStateForTesting();
    }
    void TearDown() override { StackShotReport::resetProcessStateForTesting(); }

    platform::ScopedTestRoot m_root;
    platform::ManualDispatcher m_dispatcher;
};

TEST_F(CrashReportWiringTest, TheReportBaseAnswersFromTheDevice) {
    StackShotReport report(std::string("x"), "", {});
    EXPECT_EQ(report.deviceID(), "DEVICE-KEY");
    EXPECT_EQ(report.hardwareModel(), "Watch9,1");
    EXPECT_EQ(platform::TvkOSVersion(), "3.1");
    EXPECT_FALSE(report.kernelVersionDescription().empty());
    EXPECT_TRUE(report.isInternalInstall());
    EXPECT_TRUE(report.includeSyslog());
    EXPECT_TRUE(platform::TvkInMultiUserMode());
    EXPECT_TRUE(report.bootArgs().has_value());
}

TEST_F(CrashReportWiringTest, TheRunHoldsATransactionWhileItWalks) {
    int ended = 0;
    platform::Transactions::sharedInstance().setLastEndedHandler([&] { ++ended; });
    EXPECT_EQ(HangSpoolProcessor::run(), 0);
    platform::Transactions::sharedInstance().setLastEndedHandler({});
    EXPECT_EQ(ended, 1);
}

TEST_F(CrashReportWiringTest, TheBootRecordReachesTheCounterStoreAndTheLogIsClassC) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the housekeeping runs as root";
    }
    writePlist(platform::kFxqRegistryDevicePath,
               {{"PMU", Value::Dict{{"FxqPMUBootErrorClear", 0}, {"FxqPMUBootErrorPanicCount", 1}}}});
    const std::string key = "com.orvale.usage.restart_reason.panic";
    const auto before = platform::VqaClientScalarValueForKey(key);
    CrashLogHousekeeping::prepareFolders();
    CrashLogHousekeeping::writeGeneralLogHeader(kRootSupportLogsDevicePath, 0644, 0, false);
    CrashLogHousekeeping::reportBootRecord();
    EXPECT_EQ(platform::VqaClientScalarValueForKey(key), before + 1);
    const auto log = platform::Roots::devicePath("/Library/Logs/OrvaleSupport/general.log").value();
    platform::qlm::UniqueFd fd(::open(log.c_str(), O_RDONLY));
    ASSERT_TRUE(fd);
    EXPECT_EQ(platform::fileops::protectionClass(fd.get()).value(), 3);
}

}  // namespace
}  // namespace svx::crashreport
