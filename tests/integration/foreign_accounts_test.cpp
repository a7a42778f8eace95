// The built daemon given account domains written by another tool (python3 plistlib): what it
// keeps, what it writes back, what it logs, and what a kill leaves behind.
#include <signal.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/scoped_test_root.h"
#include "process_runner.h"
#include "python_tool.h"

namespace svx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "FOREIGN-TOKEN-6a1f0c9e";
constexpr const char* kSetupComplete = "Now accepting query grants, setup complete";
constexpr double kTimeout = 30;
const std::string kTestData = TESTDATA_DIR;

using testing::hasPython;
using testing::run;

void writeForeignAccounts(const platform::ScopedTestRoot& root) {
    ASSERT_EQ(std::system(("python3 " + kTestData + "/write_foreign_accounts.py '" + root.path().string() +
                           "' " + kToken)
                              .c_str()),
              0);
}

// "account DOMAIN ID" and "alias DOMAIN ID ALIAS" lines, as python3 reads the domains back.
std::set<std::string> storedLines(const platform::ScopedTestRoot& root) {
    std::set<std::string> lines;
    std::istringstream text(run("python3 " + kTestData + "/read_accounts.py '" + root.path().string() + "'"));
    for (std::string line; std::getline(text, line);)
        lines.insert(line);
    return lines;
}

std::string storedText(const std::set<std::string>& lines) {
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

bool fileHolds(const fs::path& path, const std::string& needle) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find(needle) != std::string::npos;
}

const std::string kQev = "com.orvale.svx.service.com.orvale.qev";
const std::string kTesmor = "com.orvale.svx.service.com.orvale.tesmor";
const std::string kLegacy = "com.orvale.svx.service.Quillo";

TEST(ForeignAccountsTest, AliasesSurviveTheTokenStaysOutOfLogsAndFilesAndACycleDoesNotCrash) {
    if (!hasPython())
        GTEST_SKIP() << "python3 is not installed";
    platform::ScopedTestRoot root;
    writeForeignAccounts(root);
    {
        testing::ProcessRunner daemon(SORVEXD_PATH, {}, {"SORVEX_LOG_DEBUG=1"});
        ASSERT_TRUE(daemon.waitForOutput(kSetupComplete, kTimeout)) << daemon.output();
        // The start-up repair pass follows every primary; the daemon must live through it.
        ASSERT_TRUE(daemon.waitForOutput("Account repair timer fired", kTimeout)) << daemon.output();
        ASSERT_TRUE(daemon.waitForOutput(" *** Done", kTimeout)) << daemon.output();
        EXPECT_EQ(daemon.waitForExit(0.5), -1) << "the daemon ended:\n" << daemon.output();
        daemon.signal(SIGTERM);
        ASSERT_EQ(daemon.waitForExit(kTimeout), 0) << daemon.output();
        EXPECT_EQ(daemon.output().find(kToken), std::string::npos) << "the stored token reached the log";
    }
    const auto lines = storedLines(root);
    EXPECT_TRUE(lines.contains("alias " + kQev + " FOREIGN-ORVALE-1 first.last@example.com"))
        << storedText(lines);
    EXPECT_TRUE(lines.contains("alias " + kQev + " FOREIGN-ORVALE-1 mary-jane@example.com"))
        << storedText(lines);
    EXPECT_TRUE(lines.contains("account " + kTesmor + " FOREIGN-LEGACY-1")) << storedText(lines);
    // The damaged domain the daemon wrote to was kept aside first, as it was.
    const fs::path preferences = root.path() / "var/mobile/Library/Preferences";
    const fs::path damaged = preferences / "com.orvale.svx.service.com.orvale.private.xqc.plist.damaged";
    EXPECT_TRUE(fs::exists(damaged));
    EXPECT_TRUE(fileHolds(damaged, "this file was cut short"));
    // Only the credential store may hold the token (and it holds it encrypted, if at all).
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
        if (!entry.is_regular_file() || entry.path().filename() == "velkor.db")
            continue;
        EXPECT_FALSE(fileHolds(entry.path(), kToken)) << entry.path();
    }
}

// Killed right after it read a legacy domain, the daemon keeps that domain's account in the
// service domain or in the legacy domain; a restart finds it.
TEST(ForeignAccountsTest, AKillMidStartKeepsTheLegacyAccount) {
    if (!hasPython())
        GTEST_SKIP() << "python3 is not installed";
    platform::ScopedTestRoot root;
    writeForeignAccounts(root);
    {
        testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
        ASSERT_TRUE(daemon.waitForOutput("Clearing legacy domain: " + kLegacy, kTimeout)) << daemon.output();
        daemon.signal(SIGKILL);
        EXPECT_EQ(daemon.waitForExit(kTimeout), -1);  // died by the signal
    }
    auto lines = storedLines(root);
    EXPECT_TRUE(lines.contains("account " + kTesmor + " FOREIGN-LEGACY-1") ||
                lines.contains("account " + kLegacy + " FOREIGN-LEGACY-1"))
        << storedText(lines);

    // One second after start, as a user's crash would come.
    {
        testing::ProcessRunner daemon(SORVEXD_PATH, {}, {});
        daemon.waitForOutput("a line that never comes", 1.0);
        daemon.signal(SIGKILL);
        daemon.waitForExit(kTimeout);
    }
    lines = storedLines(root);
    EXPECT_TRUE(lines.contains("account " + kTesmor + " FOREIGN-LEGACY-1")) << storedText(lines);
}

}  // namespace
}  // namespace svx
