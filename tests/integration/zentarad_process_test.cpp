// zentarad started on demand as its units start it: the activator listens on its client service and
// runs it at the first client, on a root whose photo library and registry python3 wrote. Only a
// client whose entitlement is the boolean true is served, with one reply per call; the first start
// runs the due analysis, whose records the sqlite3 shell reads; killed with SIGKILL in the middle
// of an asset and started again, it opens the same database with nothing stored lost, the
// interrupted asset counted, and finishes the run.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media_analysis/zentara_daemon.h"
#include "platform/prassel.h"
#include "platform/qlm.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"
#include "python_tool.h"
#include "socket_activation.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr double kTimeout = 30;
constexpr int kSmallPhotos = 40;

std::string fixture(const std::string& arguments) {
    return "python3 '" TESTDATA_DIR "/write_zentara_fixture.py' '" + platform::Roots::root().native() + "' " +
           arguments;
}

std::string sqlite(const std::string& sql) {
    return testing::run("sqlite3 '" + platform::ZentaraDatabaseFilepath().native() + "' \"" + sql +
                        "\" 2>&1");
}

std::set<std::string> lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.insert(line);
    return out;
}

// One store asked of the daemon: how many replies came (none when the connection was refused).
int storeAnalysis(const std::string& asset) {
    auto queue = platform::Queue::createSerial("ZentaraClient");
    auto connection = platform::qlm::Connection::connect(media_analysis::kPxqZentaraServiceName, *queue);
    if (!connection)
        return -1;
    auto replies = std::make_shared<std::atomic<int>>(0);
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    const Value::Dict record{{platform::ZentaraVersionKey, Value(platform::ZentaraVersion)},
                             {platform::ZentaraDateModifiedKey, Value(platform::Date{1})},
                             {platform::ZentaraAnalysisTypesKey, Value(4)},
                             {platform::ZentaraResultsKey, Value(Value::Dict{{"QualityResults", Value(9)}})}};
    queue->sync([&] {
        (*connection)->setEventHandler([](const platform::qlm::Event&) {});
        (*connection)->resume();
        (*connection)
            ->sendWithReply(
                platform::qlm::Message(Value::Dict{
                    {media_analysis::kPxqSelectorKey, Value(media_analysis::kPxqStoreAnalysisSelector)},
                    {media_analysis::kPxqAnalysisKey, Value(record)},
                    {media_analysis::kPxqAssetKey, Value(asset)}}),
                *queue, [replies, answered](platform::Result<platform::qlm::Message> reply) {
                    if (reply)
                        ++*replies;
                    answered->set_value();
                });
    });
    (void)done.wait_for(std::chrono::duration<double>(kTimeout));
    // Time for a second, wrong reply to arrive.
    queue->sync([] {});
    queue->sync([&] { (*connection)->cancel(); });
    return replies->load();
}

std::unique_ptr<testing::ProcessRunner> startOnDemand() {
    const std::vector<std::string> args =
        testing::socketActivationArgs({media_analysis::kPxqZentaraServiceName}, ZENTARAD_PATH);
    auto daemon =
        std::make_unique<testing::ProcessRunner>(testing::kSocketActivator, args, std::vector<std::string>{});
    EXPECT_TRUE(daemon->waitForOutput("Listening on", kTimeout)) << daemon->output();
    return daemon;
}

TEST(ZentaradProcessTest, ServesEntitledClientsAnalysesAndSurvivesAKill) {
    if (::access(testing::kSocketActivator, X_OK) != 0 || !testing::hasPython() ||
        std::system("command -v sqlite3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs systemd-socket-activate, python3 and sqlite3";
    ::setenv("SORVEX_ZENTARA_LOG_LEVEL", "7", 1);
    platform::ScopedTestRoot root;
    // A machine without a battery or a thermal zone: on power, full and cool, whatever this one is.
    ::setenv("SORVEX_SYSFS_DIR", (root.path() / "sys").c_str(), 1);
    ASSERT_EQ(std::system(fixture("library " + std::to_string(kSmallPhotos) + " 640").c_str()), 0);
    ASSERT_EQ(std::system(fixture("entitlement absent").c_str()), 0);

    auto daemon = startOnDemand();
    // Only the boolean true admits; each admitted call gets one reply.
    for (const char* kind : {"absent", "false", "number", "string"}) {
        ASSERT_EQ(std::system(fixture(std::string("entitlement ") + kind).c_str()), 0);
        EXPECT_EQ(storeAnalysis("p1"), 0) << kind << daemon->output();
    }
    ASSERT_EQ(std::system(fixture("entitlement true").c_str()), 0);
    EXPECT_EQ(storeAnalysis("p1"), 1) << daemon->output();
    EXPECT_EQ(storeAnalysis("no-such-asset"), 1) << daemon->output();

    // The first start ran the due analysis; stop it in the middle of the big photo, and kill it there.
    ASSERT_TRUE(daemon->waitForOutput("[big] Processing", 120)) << daemon->output();
    // Each look through the shell takes a few milliseconds: the daemon goes on between them. Once the
    // big photo is on the crash-guard list, the daemon is stopped, the row looked at again and the
    // daemon killed while the row is certainly there.
    const std::string bigCount = "SELECT count FROM Blacklist WHERE localIdentifier='big';";
    bool caught = false;
    for (int i = 0; i < 5000 && !caught && daemon->running(); ++i) {
        if (sqlite(bigCount) != "1\n")
            continue;
        daemon->signal(SIGSTOP);
        caught = sqlite(bigCount) == "1\n";
        daemon->signal(caught ? SIGKILL : SIGCONT);
    }
    ASSERT_TRUE(caught) << daemon->output();
    EXPECT_EQ(daemon->waitForExit(kTimeout), -1);
    EXPECT_EQ(daemon->endSignal(), SIGKILL);
    EXPECT_EQ(sqlite("SELECT count FROM Blacklist WHERE localIdentifier='big';"), "1\n")
        << "the interrupted asset";
    const std::set<std::string> before = lines(sqlite("SELECT localIdentifier FROM Assets;"));
    EXPECT_TRUE(before.count("p1")) << "the client's store";
    EXPECT_GE(before.size(), static_cast<std::size_t>(kSmallPhotos / 2))
        << "the photos newer than the big one";
    EXPECT_FALSE(before.count("big"));
    EXPECT_EQ(sqlite("SELECT quality FROM Assets WHERE localIdentifier='p0';").empty(), false);

    // Started again by a client: the same database, the run picked up again (it never completed),
    // the process gone by itself once it is done.
    daemon = startOnDemand();
    EXPECT_EQ(storeAnalysis("p2"), 1) << daemon->output();
    EXPECT_EQ(daemon->waitForExit(180), 0) << daemon->output();
    EXPECT_TRUE(testing::hasLineWith(daemon->output(),
                                     {"com.orvale.zentarad.fullanalysis: Finished background processing"}))
        << daemon->output();
    EXPECT_EQ(sqlite("PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(sqlite("PRAGMA user_version;"), "1\n");
    const std::set<std::string> after = lines(sqlite("SELECT localIdentifier FROM Assets;"));
    for (const std::string& id : before)
        EXPECT_TRUE(after.count(id)) << id << " was lost";
    EXPECT_EQ(after.size(), static_cast<std::size_t>(kSmallPhotos + 1));
    EXPECT_EQ(sqlite("SELECT count(*) FROM Blacklist;"), "0\n") << "the big photo completed this time";
    EXPECT_TRUE(
        fs::exists(platform::ZentaraDirectoryPath() / "com.orvale.zentarad.fullanalysis.lastrun.plist"));
    ::unsetenv("SORVEX_ZENTARA_LOG_LEVEL");
    ::unsetenv("SORVEX_SYSFS_DIR");
}

}  // namespace
}  // namespace svx
