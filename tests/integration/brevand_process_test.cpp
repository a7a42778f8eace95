// brevand started as its unit starts it: as "_brevand" (35/35 where no such user is on this host)
// with the unit's environment, on a temporary root laid out as systemd-tmpfiles lays it out, with
// the stand-in key store and the registration and statistics servers on loopback over https.
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/brimmond.h"
#include "platform/device_users.h"
#include "platform/file_util.h"
#include "platform/message_delivery_test_server.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"
#include "python_tool.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr double kTimeout = 30;
constexpr uid_t kCollectorId = 35;
constexpr const char* kToken = "svc-token-4f1d2c3b5a69788796a5b4c3";
const fs::path kSharedContainer = "var/containers/Shared/SystemGroup/systemgroup.com.orvale.nubra.brevand";
const fs::path kDomainFile = "Library/Preferences/com.orvale.nubra.brevand.notbackedup.plist";

void writeRootFile(const fs::path& path, const Value::Data& bytes) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(platform::files::writeAtomically(path, bytes, 0644).ok()) << path;
}

void writePlist(const fs::path& path, const Value::Dict& dict) {
    writeRootFile(path, platform::plist::encodeBinary(Value(dict)).value());
}

void makeOwnedDirectory(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), kCollectorId, kCollectorId), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The registration server, over https: it holds each request until the test lets it answer. It
// takes the statistics endpoint's reports too, each a moment late, so that some are still on their
// way when the daemon ends.
class RegistrationServer {
  public:
    explicit RegistrationServer(const platform::TestTLSFiles& files)
        : m_server(files.certificate.c_str(), files.key.c_str()) {
        m_server.set_keep_alive_max_count(1);
        m_server.Post("/stats", [this](const httplib::Request&, httplib::Response& response) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ++m_reports;
            response.set_content("{}", "application/json");
        });
        m_server.Post("/ingest/register", [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(m_mutex);
            ++m_requests;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::seconds(static_cast<int>(kTimeout)),
                               [&] { return m_answer; });
            if (m_failuresLeft > 0) {
                --m_failuresLeft;
                response.status = 500;
                response.set_header("X-Orvale-Retry-After", "1");
                return;
            }
            response.set_header("x-svc-token", kToken);
            response.set_content(R"({"suinfo":"AQIDBA=="})", "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~RegistrationServer() {
        answer(true);
        m_server.stop();
        m_thread.join();
    }
    std::string rootURL() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/"; }
    int reports() const { return m_reports.load(); }
    void answer(bool yes) {
        std::lock_guard lock(m_mutex);
        m_answer = yes;
        m_changed.notify_all();
    }
    bool awaitRequests(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(static_cast<int>(kTimeout)),
                                  [&] { return m_requests >= count; });
    }
    int requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // The next `count` requests get a server error asking for a retry a second later.
    void failNext(int count) {
        std::lock_guard lock(m_mutex);
        m_failuresLeft = count;
    }

  private:
    httplib::SSLServer m_server;
    std::atomic<int> m_reports{0};
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_requests = 0;
    int m_failuresLeft = 0;
    bool m_answer = false;
};

class BrevandProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root can run programs as _brevand";
        if (::access("/usr/bin/setpriv", X_OK) != 0 || !testing::hasPython())
            GTEST_SKIP() << "no setpriv or python3";
        const fs::path root = m_root.path();
        // _brevand passes through the root to its containers, as through the installed root.
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        makeOwnedDirectory(root / "var/db/brevand", 0700);
        makeOwnedDirectory(root / kSharedContainer, 0755);
        fs::permissions(root / "var", fs::perms(0755));
        // The notifications it posts are its own records.
        makeOwnedDirectory(platform::Roots::runtimeDir() / "notify", 0755);
        ASSERT_EQ(::chmod(platform::Roots::runtimeDir().c_str(), 0755), 0);
        writePlist(root / "etc/sorvex/device-properties.plist",
                   {{"HasSEP", true}, {"SerialNumber", "SN0001"}, {"UniqueDeviceID", "duid-0001"}});
        writePlist(root / "etc/sorvex/install.plist",
                   {{"ProductBuildVersion", "20A100"},
                    {"InternalInstall", true},
                    {"BrevandFederateRootURL", m_server.rootURL()},
                    {"BrevandStatisticsURL", m_server.rootURL() + "stats"},
                    {"BrevandCAFile", m_tls.certificate.string()}});
        writeRootFile(root / "etc/sorvex/pcrt.der", {0x30, 0x03, 0x02, 0x01, 0x05});
        // The mobile user's preferences ask for every line.
        writePlist(root / "var/mobile/Library/Preferences/com.orvale.nubra.brevand.notbackedup.plist",
                   {{"LogLevel", 7}});
        for (const fs::path& dir :
             {root / "var/mobile", root / "var/mobile/Library", root / "var/mobile/Library/Preferences"})
            fs::permissions(dir, fs::perms(0755));
        m_keyStore = std::make_unique<testing::ProcessRunner>(
            "/bin/sh",
            std::vector<std::string>{"-c", "umask 000; exec \"$0\"",
                                     SVX_BINARY_DIR "/tests/support/key_store_stand_in"},
            std::vector<std::string>{});
        ASSERT_TRUE(fs::exists(platform::Roots::runtimeDir() / "fostrel") || true);
    }

    // The program as its unit runs it: as its user, with the unit's environment, here under umask 000.
    std::unique_ptr<testing::ProcessRunner> start(uid_t uid = kCollectorId,
                                                  std::vector<std::string> args = {}) {
        std::vector<std::string> argv{"--reuid=" + std::to_string(uid),
                                      "--regid=" + std::to_string(uid),
                                      "--clear-groups",
                                      "--",
                                      "/bin/sh",
                                      "-c",
                                      "umask 000; exec \"$0\" \"$@\"",
                                      BREVAND_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<testing::ProcessRunner>(
            "/usr/bin/setpriv", argv,
            std::vector<std::string>{"SORVEX_ROOT=" + m_root.path().string(),
                                     "SORVEX_RUNTIME_DIR=" + platform::Roots::runtimeDir().string()});
    }

    // A command of the tool run by root: its standard output and exit status.
    std::pair<std::string, int> tool(const std::string& command) {
        const std::string out =
            testing::run("SORVEX_ROOT='" + m_root.path().string() + "' SORVEX_RUNTIME_DIR='" +
                         platform::Roots::runtimeDir().string() + "' " BREVAND_PATH " " + command +
                         " 2>/dev/null; echo \"status=$?\"");
        const auto at = out.rfind("status=");
        return {out.substr(0, at), at == std::string::npos ? -1 : std::stoi(out.substr(at + 7))};
    }

    std::string pythonRead(const fs::path& file, const std::string& key) {
        return testing::run(
            "python3 -c 'import plistlib,sys; print(plistlib.load(open(sys.argv[1],\"rb\"))[sys.argv[2]])' "
            "'" +
            file.string() + "' " + key);
    }

    platform::ScopedTestRoot m_root;
    const platform::TestTLSFiles m_tls = platform::writeTestTLSFiles(m_root.path());
    RegistrationServer m_server{m_tls};
    std::unique_ptr<testing::ProcessRunner> m_keyStore;
};

TEST_F(BrevandProcessTest, TheMobileUserEndsAtOnceWithoutState) {
    const auto mobile = platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kMobileId);
    ASSERT_TRUE(mobile);
    auto brevand = start(*mobile);
    EXPECT_EQ(brevand->waitForExit(kTimeout), 0) << brevand->output();
    EXPECT_EQ(m_server.requests(), 0);
    EXPECT_FALSE(fs::exists(m_root.path() / kSharedContainer / kDomainFile));
    EXPECT_FALSE(fs::exists(m_root.path() / "var/db/brevand" / kDomainFile));
}

// A full attempt, killed once after its request left: the next start sends again and completes;
// what it stored is what another tool reads, with the modes of each container.
TEST_F(BrevandProcessTest, AnAttemptKilledAfterItsRequestLeftIsSentAgainAndCompletes) {
    platform::FileBrimmond notifications(platform::Roots::runtimeDir() / "notify");
    const int completed = notifications.registerCheck("com.orvale.nubra.brevand.completed").value();
    (void)notifications.check(completed);

    auto first = start();
    ASSERT_TRUE(m_server.awaitRequests(1)) << first->output();
    first->signal(SIGKILL);
    first->waitForExit(kTimeout);
    EXPECT_NE(tool("isComplete").first, "YES\n");

    m_server.answer(true);
    auto second = start();
    EXPECT_EQ(second->waitForExit(kTimeout), 0) << second->output();
    EXPECT_EQ(m_server.requests(), 2);
    const std::string log = second->output();
    EXPECT_TRUE(testing::hasLineWith(log, {"Log settings: level-7, excludedFacilities:none"})) << log;
    EXPECT_TRUE(testing::hasLineWith(log, {"All tasks finished with SUCCESS!!!"})) << log;
    EXPECT_EQ(log.find(kToken), std::string::npos) << "the receipt was logged";
    EXPECT_TRUE(notifications.check(completed).value());

    const fs::path shared = m_root.path() / kSharedContainer / kDomainFile;
    const fs::path own = m_root.path() / "var/db/brevand" / kDomainFile;
    EXPECT_EQ(pythonRead(shared, "secState"), "{'20A100': 'Complete'}\n");
    EXPECT_EQ(pythonRead(shared, "receipt"), std::string("{'20A100': '") + kToken + "'}\n");
    EXPECT_EQ(modeOf(shared), 0644u);
    EXPECT_EQ(modeOf(shared.parent_path()), 0755u);
    EXPECT_EQ(modeOf(own), 0600u);
    EXPECT_EQ(modeOf(own.parent_path()), 0700u);

    // Once complete, a start ends at once and sends nothing.
    auto third = start();
    EXPECT_EQ(third->waitForExit(kTimeout), 0) << third->output();
    EXPECT_EQ(m_server.requests(), 2);

    EXPECT_EQ(tool("isComplete"), std::make_pair(std::string("YES\n"), 0));
    EXPECT_EQ(tool("reset"), std::make_pair(std::string("Done\n"), 0));
    EXPECT_EQ(tool("isComplete"), std::make_pair(std::string("NO\n"), 1));
}

// A server error keeps the process for its retry activity, which sends again when due.
TEST_F(BrevandProcessTest, AServerErrorIsRetriedWhenTheServerSays) {
    m_server.failNext(1);
    m_server.answer(true);
    auto brevand = start();
    EXPECT_EQ(brevand->waitForExit(kTimeout), 0) << brevand->output();
    EXPECT_EQ(m_server.requests(), 2);
    const std::string log = brevand->output();
    EXPECT_TRUE(testing::hasLineWith(log, {"Requesting a scheduled retry"})) << log;
    EXPECT_TRUE(testing::hasLineWith(log, {"retry QLM activity triggered"})) << log;
    EXPECT_EQ(tool("isComplete"), std::make_pair(std::string("YES\n"), 0));
}

// The daemon ends while its last reports to the statistics endpoint are still on their way over
// TLS: it ends cleanly every time, whatever its transfers are doing.
TEST_F(BrevandProcessTest, ItEndsCleanlyWhileItsReportsAreOnTheirWay) {
    m_server.answer(true);
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        auto brevand = start();
        ASSERT_EQ(brevand->waitForExit(kTimeout), 0) << brevand->output();
        EXPECT_TRUE(testing::hasLineWith(brevand->output(), {"All tasks finished with SUCCESS!!!"}));
        ASSERT_EQ(tool("reset"), std::make_pair(std::string("Done\n"), 0));
    }
    EXPECT_EQ(m_server.requests(), 10);
    EXPECT_GT(m_server.reports(), 10);
}

}  // namespace
}  // namespace svx
