// Ollander as its unit runs it (root, the unit's environment and umask) on a temporary root, with
// "mobile" of the device users owning its home, and the power-management record in the registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/crash_report.h"
#include "platform/device_users.h"
#include "platform/file_util.h"
#include "platform/format.h"
#include "platform/fxq_registry.h"
#include "platform/kernel_diagnostics.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"

namespace svx::testing {
namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr double kTimeout = 60;

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct stat statOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

class OllanderProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "Ollander runs as root";
        }
        prepareRoot(m_root.path());
    }

    // What packaging leaves: the mobile user's home and library, the install's version.
    void prepareRoot(const fs::path& root) {
        m_mobileUid = platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kMobileId).value();
        m_mobileGid = platform::DeviceUsers::shared().hostGid(platform::DeviceUsers::kMobileId).value();
        fs::create_directories(root / "var/mobile/Library");
        ::chown((root / "var/mobile").c_str(), m_mobileUid, m_mobileGid);
        ::chown((root / "var/mobile/Library").c_str(), m_mobileUid, m_mobileGid);
        ::chmod((root / "var/mobile/Library").c_str(), 0700);
        setVersion("1.0");
    }

    void writePlist(const std::string& devicePath, const Value::Dict& dict) {
        const auto path = platform::Roots::devicePath(devicePath).value();
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(
            platform::files::writeAtomically(path, platform::plist::encodeBinary(Value(dict)).value(), 0644));
    }

    void setVersion(const std::string& version) {
        writePlist("/etc/sorvex/install.plist", {{"ProductVersion", version}, {"ProductBuildVersion", "A1"}});
    }

    void setRecord(std::int64_t panic, std::int64_t fail, std::int64_t stage, Value::Array faults) {
        writePlist(platform::kFxqRegistryDevicePath,
                   {{"FxqPlatformSerialNumber", "SN123"},
                    {"PMU", Value::Dict{{"FxqPMUBootErrorClear", 0},
                                        {"FxqPMUBootErrorPanicCount", panic},
                                        {"FxqPMUBootErrorFailCount", fail},
                                        {"FxqPMUBootErrorStage", stage},
                                        {"FxqPMUBootErrorAppName", "SpringApp"},
                                        {"FxqPMUBootErrorFaults", std::move(faults)}}}});
    }

    std::string run() {
        const mode_t previous = ::umask(022);
        ProcessRunner ollander(OLLANDER_PATH, {}, {});
        ::umask(previous);
        EXPECT_EQ(ollander.waitForExit(kTimeout), 0);
        return ollander.output();
    }

    fs::path at(const std::string& devicePath) { return platform::Roots::devicePath(devicePath).value(); }

    std::vector<fs::path> resetCounterReports() {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(at(platform::kOmbrelkLogsDevicePath), ec)) {
            if (entry.path().filename().string().rfind("ResetCounter-", 0) == 0) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    platform::ScopedTestRoot m_root;
    uid_t m_mobileUid = 0;
    gid_t m_mobileGid = 0;
};

TEST_F(OllanderProcessTest, FoldersGetTheirModesAndOwners) {
    fs::create_directories(at("/Library/Logs/Ombrelk"));
    ::chmod(at("/Library/Logs/Ombrelk").c_str(), 0700);
    fs::create_directories(at("/var/mobile/Library/Logs"));
    ::chmod(at("/var/mobile/Library/Logs").c_str(), 0750);
    run();
    for (const char* folder :
         {"/var/logs", "/Library/Logs/Ombrelk", "/Library/Logs/Ombrelk/Baseband",
          "/Library/Logs/Ombrelk/Panics", "/Library/Logs/OrvaleSupport", "/Library/Logs/Limberosk"}) {
        const struct stat st = statOf(at(folder));
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
        EXPECT_EQ(st.st_uid, 0u) << folder;
    }
    const struct stat logs = statOf(at("/var/mobile/Library/Logs"));
    EXPECT_EQ(logs.st_mode & 07777, 0750u);
    EXPECT_EQ(logs.st_uid, m_mobileUid);
    EXPECT_EQ(logs.st_gid, m_mobileGid);
    for (const char* folder :
         {"/var/mobile/Library/Logs/Ombrelk", "/var/mobile/Library/Logs/OrvaleSupport"}) {
        const struct stat st = statOf(at(folder));
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
        EXPECT_EQ(st.st_uid, m_mobileUid) << folder;
    }
    const struct stat rootLog = statOf(at("/Library/Logs/OrvaleSupport/general.log"));
    EXPECT_EQ(rootLog.st_mode & 07777, 0644u);
    EXPECT_EQ(rootLog.st_uid, 0u);
    const struct stat mobileLog = statOf(at("/var/mobile/Library/Logs/OrvaleSupport/general.log"));
    EXPECT_EQ(mobileLog.st_mode & 07777, 0600u);
    EXPECT_EQ(mobileLog.st_uid, m_mobileUid);
    const std::string header = readText(at("/Library/Logs/OrvaleSupport/general.log"));
    EXPECT_THAT(header, ::testing::MatchesRegex(
                            "Device Software Diagnostic Log\nVersion: 3\nOS-Version: 1\\.0 \\(A1\\)\n"
                            "Model: [^\n]+\nSerial Number: Unknown\nCreated: [0-9]+/[0-9]+/[0-9]{4} "
                            "[0-9]+:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\n\n"));
    EXPECT_EQ(header.substr(54, 8), "1.0 (A1)");
    EXPECT_EQ(readText(at("/var/mobile/Library/Logs/OrvaleSupport/general.log")), header);
}

TEST_F(OllanderProcessTest, AHeaderIsKeptUntilTheVersionChanges) {
    run();
    const auto log = at("/Library/Logs/OrvaleSupport/general.log");
    std::ofstream(log, std::ios::app) << "a,csv,line,1\n";
    const std::string kept = readText(log);
    run();
    EXPECT_EQ(readText(log), kept);
    setVersion("2.0");
    run();
    const std::string rewritten = readText(log);
    EXPECT_EQ(rewritten.substr(54, 8), "2.0 (A1)");
    EXPECT_EQ(rewritten.find("a,csv,line"), std::string::npos);
    EXPECT_EQ(readText(at("/var/mobile/Library/Logs/OrvaleSupport/general.log")).substr(54, 8), "2.0 (A1)");
}

TEST_F(OllanderProcessTest, LinksTheMobileUserPlantsLeaveTheirTargetsUntouched) {
    const fs::path victim = m_root.path() / "victim";
    std::ofstream(victim) << "untouched";
    ::chmod(victim.c_str(), 0644);
    fs::create_directories(at("/var/mobile/Library/Logs/OrvaleSupport"));
    fs::create_symlink(victim, at("/var/mobile/Library/Logs/OrvaleSupport/general.log"));
    run();
    EXPECT_EQ(readText(victim), "untouched");
    EXPECT_EQ(statOf(victim).st_uid, 0u);
    EXPECT_EQ(statOf(victim).st_mode & 07777, 0644u);

    // The whole logs folder a link elsewhere.
    const fs::path elsewhere = m_root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::remove_all(at("/var/mobile/Library/Logs"));
    fs::create_symlink(elsewhere, at("/var/mobile/Library/Logs"));
    run();
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(statOf(elsewhere).st_uid, 0u);
    EXPECT_TRUE(fs::is_symlink(at("/var/mobile/Library/Logs")));
}

TEST_F(OllanderProcessTest, TheBootRecordIsCountedAndAFailedBootReportedOnce) {
    const struct {
        const char* name;
        std::int64_t panic, fail, stage;
        Value::Array faults;
        const char* key;
        bool reported;
    } cases[] = {
        {"two-finger", 0, 1, 255, {"btn_rst"}, "com.orvale.usage.restart_reason.two_finger_shutdown", true},
        {"panic", 1, 0, 0, {}, "com.orvale.usage.restart_reason.panic", true},
        {"dirty",
         2,
         0,
         3,
         {"a", "b"},
         "com.orvale.usage.restart_reason.dirty_shutdown.reset_count-2.boot_fail_count-0.boot_stage-3.boot_"
         "faults-a&b",
         true},
        {"clean", 0, 0, 0, {}, "com.orvale.usage.restart_reason.clean_shutdown", false},
    };
    for (const auto& c : cases) {
        platform::ScopedTestRoot root;
        prepareRoot(root.path());
        setRecord(c.panic, c.fail, c.stage, c.faults);
        const std::string log = run();
        EXPECT_TRUE(hasLineWith(log, {std::string("counted ") + c.key})) << c.name << "\n" << log;
        const auto reports = resetCounterReports();
        ASSERT_EQ(reports.size(), c.reported ? 1u : 0u) << c.name << "\n" << log;
        const std::string general = readText(at("/Library/Logs/OrvaleSupport/general.log"));
        const std::string csv = general.substr(general.find("\n\n") + 2);
        if (c.reported) {
            const std::string report = readText(reports[0]);
            EXPECT_THAT(report, ::testing::HasSubstr(platform::format(
                                    "Reset count: %lld\nBoot failure count: %lld\n",
                                    static_cast<long long>(c.panic), static_cast<long long>(c.fail))))
                << c.name;
            EXPECT_THAT(report, ::testing::HasSubstr("Boot app: SpringApp\n")) << c.name;
            const std::string incident = report.substr(report.find("Incident Identifier: ") + 21, 36);
            EXPECT_THAT(csv, ::testing::MatchesRegex(platform::format(".+,115,%s,%lld\n", incident,
                                                                      static_cast<long long>(c.panic))))
                << c.name;
            EXPECT_EQ(statOf(reports[0]).st_mode & 07777, 0640u);
        } else {
            EXPECT_EQ(csv, "") << c.name;
        }
        // A second run in the same boot finds no uncleared record.
        const std::string again = run();
        EXPECT_THAT(again, ::testing::HasSubstr(c.reported ? "Failed to locate PMU service" : "counted "))
            << c.name;
        EXPECT_EQ(resetCounterReports().size(), c.reported ? 1u : 0u) << c.name;
    }
}

TEST_F(OllanderProcessTest, OnAMultiUserDeviceTheCrashLogFolderBecomesALinkOnce) {
    writePlist("/etc/sorvex/device-properties.plist", {{"MultiUserMode", true}});
    fs::create_directories(at("/var/mobile/Library/Logs/Ombrelk/old"));
    std::ofstream(at("/var/mobile/Library/Logs/Ombrelk/old/report.ips")) << "old";
    const std::string log = run();
    const fs::path link = at("/var/mobile/Library/Logs/Ombrelk");
    ASSERT_TRUE(fs::is_symlink(link)) << log;
    EXPECT_EQ(fs::read_symlink(link), platform::UnSubmittedLogsContainerLocation());
    EXPECT_TRUE(
        hasLineWith(log, {"counted com.orvale.trevanik.system_group_container_symlink_creation.success"}))
        << log;
    EXPECT_FALSE(fs::exists(at("/var/mobile/Library/Logs/Ombrelk-1")));
    // The link's target is made with the other folders.
    const struct stat target = statOf(platform::UnSubmittedLogsContainerLocation());
    EXPECT_TRUE(S_ISDIR(target.st_mode));
    EXPECT_EQ(target.st_mode & 07777, 0755u);
    EXPECT_EQ(target.st_uid, 0u);
    const std::string again = run();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(again.find("symlink_creation"), std::string::npos) << again;
    EXPECT_EQ(again.find("Couldn't symlink"), std::string::npos) << again;
}

TEST_F(OllanderProcessTest, OnAMultiUserDeviceAFailedBootIsReportedThroughTheLinkOnce) {
    writePlist("/etc/sorvex/device-properties.plist", {{"MultiUserMode", true}});
    setRecord(1, 0, 0, {});
    // The first run makes the link before it reports; the second finds the record cleared.
    const std::string log = run();
    EXPECT_TRUE(hasLineWith(log, {"counted com.orvale.usage.restart_reason.panic"})) << log;
    EXPECT_FALSE(hasLineWith(log, {"Failed to log boot failure"})) << log;
    ASSERT_EQ(resetCounterReports().size(), 1u) << log;
    EXPECT_EQ(resetCounterReports()[0].parent_path().filename(), "Ombrelk");
    EXPECT_EQ(std::distance(fs::directory_iterator(platform::UnSubmittedLogsContainerLocation()),
                            fs::directory_iterator()),
              1);
    const std::string again = run();
    EXPECT_THAT(again, ::testing::HasSubstr("Failed to locate PMU service")) << again;
    EXPECT_FALSE(hasLineWith(again, {"counted com.orvale.usage.restart_reason.panic"})) << again;
    EXPECT_EQ(resetCounterReports().size(), 1u);
}

}  // namespace
}  // namespace svx::testing
