#include "certcollect/collector/tool.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certcollect/collector/brevand_test_support.h"
#include "certcollect/collector/certificate_collection.h"
#include "certcollect/collector/preferences_util.h"
#include "certcollect/collector/scheduler.h"
#include "certcollect/collector/status_writer.h"
#include "platform/device_users.h"
#include "platform/log.h"

namespace svx::certcollect {
namespace {

// A user switch that records its calls and fails at the step it is told to.
struct SwitchRecord {
    std::vector<std::string> calls;
    uid_t realUserID = 0;
    bool accountExists = true;
    bool defaultTaken = false;
    std::string failAt;
};

BrvTool::UserSwitch recordingSwitch(SwitchRecord& record) {
    BrvTool::UserSwitch calls;
    calls.realUserID = [&record] { return record.realUserID; };
    calls.accountNamed = [&record](const std::string& name) -> std::optional<BrvTool::UserSwitch::Account> {
        record.calls.push_back("lookup " + name);
        if (!record.accountExists)
            return std::nullopt;
        return BrvTool::UserSwitch::Account{135, 136};
    };
    calls.userIDTaken = [&record](uid_t) { return record.defaultTaken; };
    calls.setGroupIDs = [&record](gid_t gid) {
        record.calls.push_back("gid " + std::to_string(gid));
        return record.failAt == "gid" ? -1 : 0;
    };
    calls.initGroups = [&record](const std::string& name, gid_t gid) {
        record.calls.push_back("initgroups " + name + " " + std::to_string(gid));
        return record.failAt == "initgroups" ? -1 : 0;
    };
    calls.setUserIDs = [&record](uid_t uid) {
        record.calls.push_back("uid " + std::to_string(uid));
        return record.failAt == "uid" ? -1 : 0;
    };
    return calls;
}

// The usage text lists three commands in a field of 18, never the hidden one.
TEST(BrvToolTest, TheUsageText) {
    BrvTool tool({"/usr/sbin/brevand"});
    EXPECT_EQ(
        tool.usageText(),
        "Usage: brevand <command> <param> ...\n"
        "Available options:\n"
        "               reset Resets the state so that everything can start afresh\n"
        "   printCurrentState Prints the current state\n"
        "          isComplete Prints YES or NO based on whether in-field collection is complete or not. "
        "Exit status is 1 if not complete.");
}

// Each step of the switch to the daemon's user, and the status of each failure.
TEST(BrvToolTest, ValidateUserSwitchesGroupsThenUser) {
    const uid_t mobile = *platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kMobileId);
    struct Case {
        const char* what;
        SwitchRecord record;
        std::optional<int> status;
        std::vector<std::string> calls;
        std::string out;
        std::string logged;
    };
    const std::vector<std::string> all{"lookup _brevand", "gid 136", "initgroups _brevand 136", "uid 135"};
    std::vector<Case> cases = {
        {"root", {}, std::nullopt, all, "", ""},
        {"the mobile user", {.realUserID = mobile}, 1, {}, "You must run this command as ROOT.\n", ""},
        {"no group", {.failAt = "gid"}, 1, {all[0], all[1]}, "", "Error setting gid to 136"},
        {"no groups", {.failAt = "initgroups"}, 2, {all[0], all[1], all[2]}, "", "Error setting initgroups"},
        {"no user", {.failAt = "uid"}, 1, all, "", "Error setting uid to 135"},
        {"no account: the built-in numbers",
         {.accountExists = false},
         std::nullopt,
         {"lookup _brevand", "gid 35", "initgroups _brevand 35", "uid 35"},
         "",
         ""},
        {"no account, and another has its number",
         {.accountExists = false, .defaultTaken = true},
         1,
         {"lookup _brevand"},
         "",
         "Error setting uid to 35"},
    };
    FqzLogger::setGlobalLevel(7);
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::CapturedLog log;
        BrvTool tool({"brevand"}, recordingSwitch(c.record));
        std::ostringstream out;
        std::ostringstream err;
        tool.setOutputStreams(out, err);
        EXPECT_EQ(tool.validateUser(), c.status);
        EXPECT_EQ(c.record.calls, c.calls);
        EXPECT_EQ(out.str(), c.out);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
    FqzLogger::setGlobalLevel(0);
}

// The commands on the real queues (reset waits for the session's answer), as root would run them.
class BrvToolCommandTest : public testing::BrevandTest {
  protected:
    BrvToolCommandTest() : BrevandTest(/*manualClock=*/false) {}

    struct Output {
        int status;
        std::string out;
    };
    Output run(std::vector<std::string> arguments) {
        SwitchRecord record;
        BrvTool tool(std::move(arguments), recordingSwitch(record));
        std::ostringstream out;
        std::ostringstream err;
        tool.setOutputStreams(out, err);
        const int status = tool.run();
        EXPECT_EQ(err.str(), "");
        return {status, out.str()};
    }
};

TEST_F(BrvToolCommandTest, StateCompletionResetAndThePcrt) {
    const std::filesystem::path file =
        BrvPreferencesUtil::systemGroupContainerURL(kBrvSUInfoGroupContainer) / kBrvSUInfoFile;
    Output state = run({"brevand", "PRINTCURRENTSTATE"});
    EXPECT_EQ(state.status, 0);
    EXPECT_TRUE(state.out.ends_with("\nPending | File " + file.string() + " is present : 0\n")) << state.out;

    EXPECT_EQ(run({"brevand", "-LogLevel", "3", "isComplete"}).out, "NO\n");
    EXPECT_EQ(run({"brevand", "isComplete"}).status, 1);
    BrvStatusWriter::writeStatus(std::nullopt);
    const Output complete = run({"brevand", "iscomplete"});
    EXPECT_EQ(complete.status, 0);
    EXPECT_EQ(complete.out, "YES\n");
    EXPECT_NE(run({"brevand", "printCurrentState"}).out.find("\nComplete | File "), std::string::npos);

    BrvScheduler::sharedScheduler().writeLastAttempt(platform::Value());
    const Output reset = run({"brevand", "reset"});
    EXPECT_EQ(reset.status, 0);
    EXPECT_EQ(reset.out, "Done\n");
    EXPECT_FALSE(BrvStatusWriter::currentStatus());
    EXPECT_EQ(BrvScheduler::sharedScheduler().currentRetryAttempt(), 0);
    EXPECT_FALSE(BrvScheduler::sharedScheduler().lastScheduledFireDate());

    const Output pcrt = run({"brevand", "dumpPcrt"});
    EXPECT_EQ(pcrt.status, 0);
    EXPECT_EQ(pcrt.out, "\n\nPcrt:\nMAMCAQU=\n\n");
}

}  // namespace
}  // namespace svx::certcollect
