// Crash consistency of the message store: a child storing messages is killed with SIGKILL at random
// points; every message whose store had completed (and that it did not delete itself) is read back,
// and the file passes SQLite's integrity check.
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>

#include "daemon/delivery/message_database.h"
#include "daemon/delivery/message_store.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"

namespace svx {
namespace {

// The GUIDs the child reported stored, without those it deletes itself (every fifth deletes the
// one before it).
std::set<std::string> reportedSurvivors(const std::string& output, const std::string& prefix) {
    std::set<std::string> guids;
    std::istringstream lines(output);
    std::string line;
    const std::string marker = "STORED " + prefix + "-";
    while (std::getline(lines, line)) {
        if (!line.starts_with(marker) || line.find(';') == std::string::npos)
            continue;
        const int n = std::atoi(line.c_str() + marker.size());
        if (n % 5 == 3)
            continue;  // possibly deleted by the child before the kill
        guids.insert(line.substr(7, line.find(';') - 7));
    }
    return guids;
}

TEST(MessageStoreCrashTest, MessagesStoredBeforeAKillAreKeptAndTheFileIsSound) {
    platform::ScopedTestRoot root;
    std::mt19937 random(std::random_device{}());
    std::set<std::string> expected;
    for (int run = 0; run < 5; ++run) {
        const std::string prefix = "RUN" + std::to_string(run);
        testing::ProcessRunner child(MESSAGE_STORE_CRASH_HELPER_PATH, {prefix}, {});
        const int killAfter = std::uniform_int_distribution<int>(1, 400)(random);
        ASSERT_TRUE(child.waitForOutput("STORED " + prefix + "-" + std::to_string(killAfter) + ";", 60))
            << child.output();
        child.signal(SIGKILL);
        EXPECT_EQ(child.waitForExit(10), -1);
        // Whatever it wrote before the kill.
        child.waitForOutput("\x01 never written", 0.2);
        const std::set<std::string> reported = reportedSurvivors(child.output(), prefix);
        EXPECT_GT(reported.size(), 0u);
        expected.insert(reported.begin(), reported.end());
    }

    const std::filesystem::path path = *SVXDatabaseCopyPath(false, kSVXDataProtectionClassD);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "ok");
    sqlite3_finalize(statement);
    sqlite3_close(db);

    // Read back through the store, as the daemon does after a restart.
    // A restart offers again what was claimed for sending before the stop.
    SVXDMessageStore store(kSVXDataProtectionClassD);
    store.markAllOutgoingMessagesAsUnsent();
    std::set<std::string> found;
    if (auto messages = store.allOutgoingMessagesOnAccountGUID("ACCOUNT", std::nullopt))
        for (const auto& message : *messages)
            found.insert(message->guid().value_or(""));
    for (const std::string& guid : expected)
        EXPECT_TRUE(found.contains(guid)) << guid << " was stored before the kill but is gone";
    SVXDatabaseSaveAndTeardown(kSVXDataProtectionClassD);
}

}  // namespace
}  // namespace svx
