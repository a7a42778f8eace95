// The installed system as a machine boots it: the build installed into a container whose root is an
// overlay of the host's, set up by the README's own commands, booted by systemd as PID 1, and every
// program driven through its units as its users would. The cases run in order on one booted system
// and end with a second boot on the same root; when one fails, the journal of each boot is kept in
// the working directory (its path is printed).
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "booted_tree.h"
#include "platform/scoped_test_root.h"

namespace svx::boottest {
namespace {

namespace fs = std::filesystem;

constexpr double kBootSeconds = 120;
constexpr const char* kGoal = "multi-user.target";

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// The README's set-up commands, as it gives them: the shell blocks of its install section, run as
// root (as its `sudo` asks) on the running system, with this build tree in place of the one the
// README builds (the build lines go: this tree is built).
std::string readmeSetUp() {
    std::istringstream in(readText(fs::path(SVX_SOURCE_DIR) / "README.md"));
    std::string script;
    bool section = false;
    bool block = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0)
            section = line == "## Installing with systemd";
        if (!section)
            continue;
        if (line.rfind("```", 0) == 0) {
            block = !block && line == "```sh";
            continue;
        }
        if (!block)
            continue;
        for (std::size_t at; (at = line.find("sudo ")) != std::string::npos;)
            line.erase(at, 5);
        if (line.rfind("cmake --preset", 0) == 0 || line.rfind("cmake --build", 0) == 0)
            continue;
        for (std::size_t at; (at = line.find("build/release")) != std::string::npos;)
            line.replace(at, std::strlen("build/release"), SVX_BINARY_DIR);
        script += line + "\n";
    }
    return script;
}

// `output` without the install's list of the files it installed.
std::string withoutInstalledFiles(const std::string& output) {
    std::string kept;
    for (const std::string& line : linesOf(output))
        if (line.rfind("-- Installing: ", 0) != 0 && line.rfind("-- Up-to-date: ", 0) != 0)
            kept += line + "\n";
    return kept;
}

// What the test's own users write for the programs, as the README tells a user to: a user for its
// clients and their entitlement entries, an entry for the container manager's command-line client,
// the map renderer's settings, a photo library for the media analysis daemon and the server bag
// naming the identity server stand-in.
std::string provisioning() {
    auto plist = [](const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
               "</dict>\n</plist>\n";
    };
    const std::string clientEntry = plist(
        "  <key>user</key><string>boot-client</string>\n"
        "  <key>entitlements</key>\n  <dict>\n"
        "    <key>com.orvale.private.svx.messaging</key><array><string>com.orvale.tesmor</string></array>\n"
        "    "
        "<key>com.orvale.private.svx.registration</key><array><string>com.orvale.tesmor</string></array>\n"
        "    <key>com.orvale.private.svx.urgent-priority-messaging</key><true/>\n"
        "    <key>com.orvale.private.svx.remoteurlconnection</key><true/>\n"
        "    <key>com.orvale.private.svx.remotecredentials</key><true/>\n"
        "    <key>com.orvale.zentarad.client</key><true/>\n"
        "  </dict>\n");
    const std::string containerClientEntry = plist(
        "  <key>user</key><string>root</string>\n"
        "  <key>executable</key><string>" SVX_INSTALL_PREFIX
        "/bin/kqm_client</string>\n"
        "  <key>signingIdentifier</key><string>com.example.boot-client</string>\n"
        "  <key>entitlements</key>\n  <dict>\n"
        "    <key>com.orvale.private.Kestrin.allowed</key><true/>\n"
        "  </dict>\n");
    const std::string renderer =
        plist("  <key>Snapshot</key><dict><key>image</key><string>boot-pixels</string></dict>\n");
    return "useradd --system --no-create-home --shell /usr/sbin/nologin boot-client\n"
           "cat > /etc/sorvex/entitlements/boot-client.plist <<'END'\n" +
           clientEntry +
           "END\n"
           "cat > /etc/sorvex/entitlements/boot-kqm-client.plist <<'END'\n" +
           containerClientEntry +
           "END\n"
           "cat > /etc/sorvex/map-renderer.plist <<'END'\n" +
           renderer +
           "END\n"
           "chmod 644 /etc/sorvex/entitlements/boot-client.plist "
           "/etc/sorvex/entitlements/boot-kqm-client.plist "
           "/etc/sorvex/map-renderer.plist\n"
           // The photo library of the mobile user, whose folder stays its own.
           "python3 " SVX_SOURCE_DIR "/tests/integration/testdata/write_zentara_fixture.py " SVX_STATE_DIR
           " library 6 1\n"
           // The media player's library of a device that had one, which the migrator carries over
           // (without one its migration fails, and runs again at every boot).
           "mkdir -p " SVX_STATE_DIR "/var/mobile/Media/Sarrowen\n"
           "python3 -c 'import plistlib; plistlib.dump({\"DatabaseVersion\": 1000, \"Properties\": "
           "{\"SzqCloudDatabaseRevision\": 4}}, open(\"" SVX_STATE_DIR
           "/var/mobile/Media/Sarrowen/Library.plist\", \"wb\"))'\n"
           "chmod 0700 " SVX_STATE_DIR
           "/var/mobile\n"
           "chown -R sorvex:sorvex " SVX_STATE_DIR "/var/mobile/Media\n" +
           std::string(BOOT_CLIENT_PATH) +
           " write-bag\n"
           // The certificate collector's device certificate and properties, and its registration
           // server (the test's, on loopback) in the install settings.
           "printf '\\060\\003\\002\\001\\005' > /etc/sorvex/pcrt.der\n"
           "python3 -c 'import plistlib,sys\n"
           "plistlib.dump({\"HasSEP\": True, \"SerialNumber\": \"SN0001\", \"UniqueDeviceID\": "
           "\"duid-0001\"}, "
           "open(\"/etc/sorvex/device-properties.plist\", \"wb\"))\n"
           "settings = plistlib.load(open(\"/etc/sorvex/install.plist\", \"rb\"))\n"
           "settings[\"BrevandFederateRootURL\"] = \"http://127.0.0.1:8471/\"\n"
           "plistlib.dump(settings, open(\"/etc/sorvex/install.plist\", \"wb\"))'\n"
           "chmod 644 /etc/sorvex/pcrt.der /etc/sorvex/device-properties.plist /etc/sorvex/install.plist\n"
           // The platform's installation daemon, the one client Grandevel's entry names: the test's
           // client program in its place.
           "install -m 0755 " GRANDEVEL_CLIENT_PATH " " SVX_INSTALLATION_DAEMON_PATH "\n";
}

// The installed container manager's client asking for the mobile user's (501) container of class
// 2, made if `create` and it is missing.
std::vector<std::string> containerClient(bool create) {
    return {"sh", "-c",
            std::string("printf '%s' '<plist version=\"1.0\"><dict><key>Command</key><integer>0</integer>"
                        "<key>ContainerClass</key><integer>2</integer><key>UserID</key><integer>501</integer>"
                        "<key>CreateIfNecessary</key>") +
                (create ? "<true/>" : "<false/>") + "</dict></plist>' | kqm_client"};
}

// The installation daemon's request to wipe its staging root, from its stand-in (the test's client
// program installed in its place, told the installed roots).
// Run from where it was installed: Grandevel knows its client by that executable.
std::vector<std::string> grandevelClient() {
    return {"/usr/bin/env",
            "SORVEX_ROOT=" SVX_STATE_DIR,
            "SORVEX_RUNTIME_DIR=" SVX_INSTALLED_RUNTIME_DIR,
            SVX_INSTALLATION_DAEMON_PATH,
            "wipeStagingRootWithCompletion:",
            "<plist version=\"1.0\"><array/></plist>"};
}

// The units the install put in the tree, by name, as the install in the booted system listed them.
std::set<std::string> installedUnits(const BootedTree& tree) {
    std::set<std::string> units;
    for (const std::string& path :
         linesOf(readText(tree.seen(fs::path(SVX_BINARY_DIR) / "install_manifest.txt"))))
        if (fs::path(path).parent_path() == fs::path(SVX_INSTALL_PREFIX) / "lib/systemd/system")
            units.insert(fs::path(path).filename().string());
    return units;
}

class BootTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0)
            return;
        s_scratch = new platform::ScopedTestRoot;
        s_tree = new BootedTree(s_scratch->path());
        if (!s_tree->ready())
            return;
        // The host's system as it is, booted; then the README's commands on it, as its
        // administrator would run them, and what the test's users write for the programs.
        s_bootFailure = s_tree->boot(kGoal, kBootSeconds);
        if (!s_bootFailure.empty())
            return;
        const CommandResult setUp = s_tree->inside({"/bin/sh", "-exc", readmeSetUp()}, 300);
        if (!setUp.ok()) {
            s_setUpFailure = "the README's set-up commands failed:\n" + withoutInstalledFiles(setUp.output);
            return;
        }
        s_units = installedUnits(*s_tree);
        const CommandResult provisioned = s_tree->inside({"/bin/sh", "-exc", provisioning()}, 120);
        if (!provisioned.ok())
            s_setUpFailure = "the test's own provisioning failed:\n" + provisioned.output;
    }
    static void TearDownTestSuite() {
        if (s_tree && s_tree->booted())
            keepJournal();
        delete s_tree;
        s_tree = nullptr;
        delete s_scratch;
        s_scratch = nullptr;
    }

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root can mount the overlay and boot the container";
        // What went wrong before the cases is shown once, at the first of them.
        static bool shown = false;
        const bool show = !std::exchange(shown, true);
        ASSERT_TRUE(s_tree->ready()) << (show ? s_tree->failure() : "(see the first case)");
        ASSERT_TRUE(s_setUpFailure.empty()) << (show ? s_setUpFailure : "(see the first case)");
        ASSERT_TRUE(s_bootFailure.empty())
            << (show ? s_bootFailure + "\n" + s_tree->journal() : "(see the first case)");
    }
    void TearDown() override {
        if (HasFailure())
            s_failed = true;
    }

    // Keeps this boot's journal beside the test's result when a case failed.
    static void keepJournal() {
        if (!s_failed)
            return;
        const fs::path kept = fs::current_path() / ("boot-" + std::to_string(++s_keptJournals) + ".journal");
        std::ofstream(kept) << s_tree->journal();
        std::cout << "The journal of boot " << s_keptJournals << " is kept in " << kept.string() << "\n";
    }

    // The units of ours among `names`.
    static std::vector<std::string> ours(const std::vector<std::string>& names) {
        std::vector<std::string> found;
        for (const std::string& name : names) {
            const std::size_t at = name.find('@');
            const std::size_t dot = name.rfind('.');
            const std::string unit =
                at == std::string::npos ? name : name.substr(0, at + 1) + name.substr(dot);
            if (s_units.contains(unit))
                found.push_back(name);
        }
        return found;
    }

    // A property of a unit, as systemctl shows it.
    static std::string property(const std::string& unit, const std::string& name) {
        std::string value = s_tree->inside({"systemctl", "show", "-p", name, "--value", unit}).output;
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        return value;
    }
    // What was logged about `unit` in this boot (by its programs and by systemd), message text
    // only; a template unit's instances are its.
    // What the programs of `unit` logged in this boot, at `priorities` ("0..2") when given.
    static std::string unitJournal(std::string unit, const std::string& priorities = {}) {
        if (const std::size_t at = unit.find("@."); at != std::string::npos)
            unit.insert(at + 1, "*");
        std::vector<std::string> argv{"journalctl", "-b", "--no-pager", "-o", "cat", "--unit=" + unit};
        if (!priorities.empty())
            argv.insert(argv.end(), {"-p", priorities});
        return s_tree->inside(argv).output;
    }
    // The end of what the programs of `unit` logged, to show with a failure.
    static std::string journalEnd(const std::string& unit) {
        const std::vector<std::string> lines = linesOf(unitJournal(unit));
        std::string end = "----- the end of " + unit + "'s journal\n";
        for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
            end += lines[i] + "\n";
        return end;
    }
    // The certificate collector's status by build, as its shared container holds it for every user.
    static std::string collectorState() {
        return s_tree
            ->inside({"python3", "-c",
                      "import plistlib; print(plistlib.load(open('" SVX_STATE_DIR
                      "/var/containers/Shared/SystemGroup/systemgroup.com.orvale.nubra.brevand/Library/"
                      "Preferences/com.orvale.nubra.brevand.notbackedup.plist', 'rb'))['secState'])"})
            .output;
    }
    // Waits at most `seconds` until `unit` is in the active state `state`.
    static bool waitForState(const std::string& unit, const std::string& state, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (property(unit, "ActiveState") != state && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return property(unit, "ActiveState") == state;
    }
    // The number of the user `name`, as the system knows its users (a unit's dynamic one too).
    static std::string idOf(const std::string& name) {
        std::string id = s_tree->inside({"id", "-u", name}).output;
        return id.empty() || id.back() != '\n' ? "no user " + name : id.substr(0, id.size() - 1);
    }
    // Waits at most `seconds` until `unit`'s journal holds `text`.
    static bool waitForJournal(const std::string& unit, const std::string& text, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        do {
            if (unitJournal(unit).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    // The uids the kernel gives the process `pid` of the container ("real effective saved fs").
    static std::string uidsOf(const std::string& pid) {
        for (const std::string& line : linesOf(s_tree->inside({"cat", "/proc/" + pid + "/status"}).output))
            if (line.rfind("Uid:", 0) == 0)
                return line.substr(5);
        return "no process " + pid;
    }
    // The running service `unit` runs as the user its unit names, as /proc shows its main process.
    static void expectRunsAsItsUser(const std::string& unit) {
        SCOPED_TRACE(unit);
        const std::string pid = property(unit, "MainPID");
        ASSERT_NE(pid, "0") << unit << " does not run: " << property(unit, "ActiveState");
        std::string user = property(unit, "User");
        if (user.empty())
            user = "root";
        const std::string id = idOf(user);
        EXPECT_EQ(uidsOf(pid), id + "\t" + id + "\t" + id + "\t" + id);
    }
    // The uids the programs of the ended service `unit` logged as, in this boot.
    static std::set<std::string> loggedAs(const std::string& unit) {
        std::set<std::string> uids;
        const std::regex field("\"_UID\":\"([0-9]+)\"");
        for (const std::string& line : linesOf(s_tree
                                                   ->inside({"journalctl", "-b", "--no-pager", "-o", "json",
                                                             "--output-fields=_UID", "_SYSTEMD_UNIT=" + unit})
                                                   .output)) {
            std::smatch match;
            if (std::regex_search(line, match, field))
                uids.insert(match[1].str());
        }
        return uids;
    }
    // Runs the boot client's `command` as the user its entitlement entry names.
    static CommandResult asClient(std::vector<std::string> command, double seconds = 90) {
        command.insert(command.begin(), BOOT_CLIENT_PATH);
        const std::optional<uid_t> uid = s_tree->userID("boot-client");
        const std::optional<gid_t> gid = s_tree->groupID("boot-client");
        if (!uid || !gid)
            return {-1, "no user boot-client"};
        return s_tree->insideAs(*uid, *gid, command, seconds);
    }
    // The "Granting access" line the daemon logged for the process `pid`, from its entitlements on.
    static std::string grantOf(const std::string& pid) {
        const std::string journal = unitJournal("sorvexd.service");
        const std::size_t at = journal.find(" pid: " + pid + " entitlements: ");
        return at == std::string::npos ? std::string() : journal.substr(at, 800);
    }

    static inline platform::ScopedTestRoot* s_scratch = nullptr;
    static inline BootedTree* s_tree = nullptr;
    static inline std::set<std::string> s_units;
    static inline std::string s_setUpFailure;
    static inline std::string s_setUpOutput;
    static inline std::string s_bootFailure;
    static inline bool s_failed = false;
    static inline int s_keptJournals = 0;
    static inline std::size_t s_firstBootMigrations = 0;
};

// The boot ends with no unit of ours failed, and the system runs, or is degraded only by units of
// the host's distribution.
TEST_F(BootTest, TheBootEndsWithNoUnitOfOursFailed) {
    const CommandResult failed =
        s_tree->inside({"systemctl", "list-units", "--failed", "--plain", "--no-legend", "--full"});
    ASSERT_TRUE(failed.ok()) << failed.output;
    std::vector<std::string> names;
    for (const std::string& line : linesOf(failed.output))
        names.push_back(line.substr(0, line.find(' ')));
    EXPECT_THAT(ours(names), ::testing::IsEmpty()) << failed.output;
    const CommandResult state = s_tree->inside({"systemctl", "is-system-running"});
    if (names.empty())
        EXPECT_EQ(state.output, "running\n");
    else
        EXPECT_EQ(state.output, "degraded\n") << failed.output;
    if (!names.empty())
        std::cout << "Units outside the tree that failed:\n" << failed.output;
}

// A client of the daemon's grant service sets an account up, which registers with the identity
// server stand-in with the push token the README provisioned on the shipped broker, and sends a
// message that the broker takes; the daemon and the broker run as their units' users.
TEST_F(BootTest, AClientOfTheDaemonRegistersThroughTheBrokerAndSendsAMessage) {
    const CommandResult sent = asClient({"message"}, 150);
    EXPECT_TRUE(sent.ok()) << sent.output << journalEnd("sorvexd.service");
    EXPECT_THAT(unitJournal("sorvexd.service"),
                ::testing::HasSubstr("Registration SUCCESS for boot@example.com on com.orvale.tesmor"));
    expectRunsAsItsUser("sorvexd.service");
    expectRunsAsItsUser("sorvex-push.service");
}

// The agents, started by their clients, are granted their entitlements by the daemon: a load asked
// of the remote URL agent returns, and the credentials agent admits its client's request.
TEST_F(BootTest, TheAgentsAreGrantedTheirEntitlementsAndALoadReturns) {
    const CommandResult loaded = asClient({"load"});
    EXPECT_TRUE(loaded.ok()) << loaded.output << journalEnd("lormadin.service");
    expectRunsAsItsUser("lormadin.service");
    const CommandResult admitted = asClient({"credentials"});
    EXPECT_TRUE(admitted.ok()) << admitted.output << journalEnd("kaskirel.service");
    expectRunsAsItsUser("kaskirel.service");
    const struct {
        const char* unit;
        const char* service;
    } agents[] = {{"lormadin.service", "com.orvale.private.zelkin.svxremoteurlconnection"},
                  {"kaskirel.service", "com.orvale.private.zelkin.svxcredentials"}};
    for (const auto& agent : agents) {
        SCOPED_TRACE(agent.unit);
        const std::string pid = property(agent.unit, "MainPID");
        ASSERT_TRUE(waitForJournal("sorvexd.service", " pid: " + pid + " entitlements: ", 30))
            << journalEnd(agent.unit) << journalEnd("sorvexd.service");
        EXPECT_THAT(grantOf(pid), ::testing::HasSubstr(agent.service));
    }
}

// The media analysis daemon, started by its client, stores the client's analysis and runs the
// analysis that is due on the mobile user's library.
TEST_F(BootTest, TheMediaAnalysisDaemonServesItsClientAndAnalysesTheLibrary) {
    const CommandResult stored = asClient({"store-analysis", "p1"});
    EXPECT_TRUE(stored.ok()) << stored.output << journalEnd("zentarad.service");
    expectRunsAsItsUser("zentarad.service");
    // It ends by itself once the analysis that was due is done.
    EXPECT_TRUE(waitForState("zentarad.service", "inactive", 120)) << journalEnd("zentarad.service");
    EXPECT_EQ(property("zentarad.service", "ExecMainStatus"), "0") << journalEnd("zentarad.service");
    const CommandResult assets =
        s_tree->inside({"sqlite3", SVX_STATE_DIR "/var/mobile/Library/Zentara/zentara.sqlite",
                        "SELECT count(*) FROM Assets;"});
    EXPECT_EQ(assets.output, "7\n") << journalEnd("zentarad.service");
}

// The map snapshot service, started by its client, renders with the renderer's settings.
TEST_F(BootTest, TheMapSnapshotServiceRenders) {
    const CommandResult rendered = asClient({"snapshot"});
    EXPECT_TRUE(rendered.ok()) << rendered.output << journalEnd("mapsnapshot.service");
    EXPECT_THAT(rendered.output, ::testing::HasSubstr("boot-pixels"));
    expectRunsAsItsUser("mapsnapshot.service");
}

// The container manager, started by its command-line client, makes a container of the mobile user,
// given to that user.
TEST_F(BootTest, TheContainerManagerMakesAContainerForTheMobileUser) {
    const CommandResult made = s_tree->inside(containerClient(true));
    ASSERT_TRUE(made.ok()) << made.output << journalEnd("kestrind.service");
    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(made.output, match, std::regex("<key>ReplyPath</key>\\s*<string>([^<]+)</string>")))
        << made.output;
    EXPECT_THAT(made.output, ::testing::ContainsRegex("<key>ReplyError</key>\\s*<integer>1</integer>"));
    const CommandResult owner = s_tree->inside({"stat", "-c", "%U", match[1].str()});
    EXPECT_EQ(owner.output, "sorvex\n") << match[1].str();
    expectRunsAsItsUser("kestrind.service");
}

// The installation helper, started by the installation daemon's user, serves it.
TEST_F(BootTest, TheInstallationHelperServesTheInstallationUser) {
    const std::optional<uid_t> uid = s_tree->userID("sorvex-gorrund");
    const std::optional<gid_t> gid = s_tree->groupID("sorvex-gorrund");
    ASSERT_TRUE(uid && gid);
    const CommandResult wiped = s_tree->insideAs(*uid, *gid, grandevelClient());
    EXPECT_TRUE(wiped.ok()) << wiped.output << journalEnd("grandevel.service");
    EXPECT_THAT(wiped.output, ::testing::Not(::testing::HasSubstr("<key>error</key>")));
    expectRunsAsItsUser("grandevel.service");
}

// A spool file of the hang-detection daemon starts the hang reporter through its path unit, which
// turns it into a report of the mobile user's and empties the spool.
TEST_F(BootTest, TheHangReporterTurnsASpoolFileIntoAReport) {
    const std::string spool = SVX_STATE_DIR "/var/root/Library/Caches/gossameld/spool";
    const CommandResult spooled =
        s_tree->inside({"python3", SVX_SOURCE_DIR "/src/crashreport/testdata/stackshot_fixtures.py", "spool",
                        spool + "/boot+SampleApp-2026-01-02-030405.quelhang",
                        R"([["reason","slow"],["stackshot","chunked:small",1]])"});
    ASSERT_TRUE(spooled.ok()) << spooled.output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string reports;
    while (std::chrono::steady_clock::now() < deadline) {
        reports = s_tree->inside({"sh", "-c", "ls " SVX_STATE_DIR "/var/mobile/Library/Logs/Ombrelk"}).output;
        if (reports.find("+SampleApp-") != std::string::npos &&
            property("pruvelt.service", "ActiveState") != "activating")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_THAT(reports, ::testing::HasSubstr("+SampleApp-")) << journalEnd("pruvelt.service");
    EXPECT_EQ(s_tree->inside({"ls", "-A", spool}).output, "");
    EXPECT_EQ(loggedAs("pruvelt.service"), std::set<std::string>{"0"}) << journalEnd("pruvelt.service");
}

// A new network interface starts the network interface tool's unit for its index, which makes it a
// configured network service and ends. The container has no udev (nor has this host): the test
// starts the unit as the shipped udev rule asks systemd to.
TEST_F(BootTest, TheNetworkInterfaceToolRunsForANewInterface) {
    const CommandResult added = s_tree->inside(
        {"sh", "-c",
         "ip link add svxboot0 type veth peer name svxboot0p && cat /sys/class/net/svxboot0/ifindex"});
    ASSERT_TRUE(added.ok()) << added.output;
    const std::string index = added.output.substr(0, added.output.find('\n'));
    const std::string unit = "dremmick@" + index + ".service";
    const CommandResult started = s_tree->inside({"systemctl", "start", unit});
    EXPECT_TRUE(started.ok()) << started.output << journalEnd(unit);
    EXPECT_EQ(property(unit, "Result"), "success");
    const std::string journal = unitJournal(unit);
    EXPECT_THAT(journal, ::testing::ContainsRegex(": enabled svxboot0"));
    EXPECT_THAT(journal,
                ::testing::HasSubstr(
                    "Kicked on behalf of com.orvale.fostrel.matching: event=NetworkInterface id=" + index));
    EXPECT_EQ(loggedAs(unit), std::set<std::string>{"0"}) << journal;
}

// The certificate collector, started once its registration server listens (as the README says to
// run a boot service at once), completes with the key store's service, as its user; its status,
// which every user reads, says so.
TEST_F(BootTest, TheCertificateCollectorCompletesWithTheKeyStore) {
    const auto server = s_tree->startInside({BOOT_CLIENT_PATH, "registration-server"});
    ASSERT_TRUE(server->waitForOutput("registration server listening", 30)) << server->output();
    const CommandResult restarted = s_tree->inside({"systemctl", "start", "brevand.service"}, 90);
    EXPECT_TRUE(restarted.ok()) << restarted.output << journalEnd("brevand.service");
    // It ends by itself once the server took the device's certificate parts.
    EXPECT_TRUE(waitForState("brevand.service", "inactive", 60)) << journalEnd("brevand.service");
    EXPECT_EQ(property("brevand.service", "ExecMainStatus"), "0") << journalEnd("brevand.service");
    EXPECT_THAT(collectorState(), ::testing::ContainsRegex("^\\{'[^']+': 'Complete'\\}\n$"));
    EXPECT_EQ(loggedAs("brevand.service"), std::set<std::string>{idOf("_brevand")})
        << journalEnd("brevand.service");
}

// Nothing of ours is at fault in this boot: systemd logged nothing at error level or worse about
// a unit of ours (a failed start, a crash), no program of ours logged a line at the "Fault" level
// (priority 2 where it writes to the journal natively, its level word where it writes plain lines),
// and no sanitizer reported. Their "Error" lines (priority 3) are designed ones, such as a client
// refused, and are not faults.
TEST_F(BootTest, NothingOfOursIsAtFault) {
    std::vector<std::string> argv{"journalctl", "-b", "--no-pager",    "-p",
                                  "0..3",       "-o", "short-precise", "_PID=1"};
    const CommandResult systemd = s_tree->inside(argv);
    std::vector<std::string> about;
    for (const std::string& line : linesOf(systemd.output))
        for (const std::string& unit : s_units)
            if (line.find(" " + unit.substr(0, unit.find('@') == std::string::npos ? unit.size()
                                                                                   : unit.find('@') + 1)) !=
                std::string::npos)
                about.push_back(line);
    EXPECT_THAT(about, ::testing::IsEmpty());
    std::vector<std::string> faults;
    const std::regex fault(R"(\] Fault \[|==[0-9]+==(ERROR|WARNING): |runtime error: )");
    for (const std::string& unit : s_units) {
        for (const std::string& line : linesOf(unitJournal(unit)))
            if (std::regex_search(line, fault))
                faults.push_back(unit + ": " + line);
        for (const std::string& line : linesOf(unitJournal(unit, "0..2")))
            faults.push_back(unit + ": " + line);
    }
    EXPECT_THAT(faults, ::testing::IsEmpty());
}

// Run by its unit, the daemon's stderr is the journal's stream: its records are entries with their
// priority and fields, without the prefix the journal records itself.
TEST_F(BootTest, TheDaemonLogsToTheJournalWithPrioritiesAndFields) {
    const CommandResult entries =
        s_tree->inside({"journalctl", "-b", "--no-pager", "-o", "verbose", "--unit=sorvexd.service"});
    ASSERT_TRUE(entries.ok()) << entries.output;
    EXPECT_THAT(entries.output, ::testing::HasSubstr("SORVEX_SUBSYSTEM="));
    EXPECT_THAT(entries.output, ::testing::HasSubstr("SORVEX_CATEGORY="));
    EXPECT_THAT(entries.output, ::testing::HasSubstr("PRIORITY=5"));
    EXPECT_THAT(unitJournal("sorvexd.service"), ::testing::Not(::testing::HasSubstr("] Default [")));
}

// The programs' own clients, each run as another user (nobody, as the host has it): every socket
// of a program that checks its clients refuses it. The map snapshot service serves every user.
TEST_F(BootTest, EverySocketRefusesAnotherUser) {
    const std::optional<uid_t> nobody = s_tree->userID("nobody");
    ASSERT_TRUE(nobody);
    const struct {
        std::vector<std::string> command;
        int refused;  // the client's status when it was refused
    } clients[] = {
        {{BOOT_CLIENT_PATH, "grant"}, 2},
        {{BOOT_CLIENT_PATH, "load"}, 2},
        {{BOOT_CLIENT_PATH, "credentials"}, 2},
        {{BOOT_CLIENT_PATH, "store-analysis", "p1"}, 2},
        {grandevelClient(), 3},
        {containerClient(true), 2},
    };
    for (const auto& client : clients) {
        SCOPED_TRACE(client.command[1]);
        const CommandResult refused = s_tree->insideAs(*nobody, *nobody, client.command);
        EXPECT_EQ(refused.status, client.refused) << refused.output;
    }
}

// Each service killed with SIGKILL is started again by its next client (its socket stays), or by
// systemd where its unit restarts it.
TEST_F(BootTest, AKilledServiceIsStartedAgainByItsNextClient) {
    const auto installer = [] {
        return s_tree->insideAs(static_cast<uid_t>(std::stoul(idOf("sorvex-gorrund"))),
                                static_cast<gid_t>(std::stoul(idOf("sorvex-gorrund"))), grandevelClient());
    };
    const struct {
        const char* unit;
        std::function<CommandResult()> client;  // none: systemd restarts it by itself
    } services[] = {
        {"sorvexd.service", [] { return asClient({"grant"}); }},
        {"lormadin.service", [] { return asClient({"load"}); }},
        {"kaskirel.service", [] { return asClient({"credentials"}); }},
        {"zentarad.service",
         [] {
             return asClient({"store-analysis", "p2"});
         }},
        {"mapsnapshot.service", [] { return asClient({"snapshot"}); }},
        {"kestrind.service", [] { return s_tree->inside(containerClient(true)); }},
        {"grandevel.service", installer},
        {"sorvex-push.service", nullptr},
    };
    for (const auto& service : services) {
        SCOPED_TRACE(service.unit);
        [&] {
            std::string before = property(service.unit, "MainPID");
            if (before == "0" && service.client) {
                // Gone idle since it was driven: its client starts it first.
                (void)service.client();
                before = property(service.unit, "MainPID");
            }
            ASSERT_NE(before, "0") << journalEnd(service.unit);
            const CommandResult killed = s_tree->inside({"systemctl", "kill", "-s", "KILL", service.unit});
            ASSERT_TRUE(killed.ok()) << killed.output;
            // Gone, or started again already by its unit.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (property(service.unit, "MainPID") == before && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_NE(property(service.unit, "MainPID"), before);
            if (service.client) {
                const CommandResult again = service.client();
                EXPECT_TRUE(again.ok()) << again.output << journalEnd(service.unit);
            } else {
                waitForState(service.unit, "active", 30);
            }
            EXPECT_EQ(property(service.unit, "ActiveState"), "active") << journalEnd(service.unit);
            const std::string after = property(service.unit, "MainPID");
            EXPECT_NE(after, "0");
            EXPECT_NE(after, before);
        }();
    }
}

// Powered off and booted again on the same root, every program finds the state it kept: the
// daemon its registered account, the container manager its container, the media analysis daemon
// its database, the hang reporter its report, the certificate collector its completion.
TEST_F(BootTest, ASecondBootFindsEveryProgramsState) {
    s_firstBootMigrations = occurrences(unitJournal("svx-data-migrator.service"), "Migrating ");
    keepJournal();
    ASSERT_TRUE(s_tree->powerOff(60));
    const std::string booted = s_tree->boot(kGoal, kBootSeconds);
    ASSERT_EQ(booted, "") << s_tree->journal();

    const CommandResult failed =
        s_tree->inside({"systemctl", "list-units", "--failed", "--plain", "--no-legend", "--full"});
    std::vector<std::string> names;
    for (const std::string& line : linesOf(failed.output))
        names.push_back(line.substr(0, line.find(' ')));
    EXPECT_THAT(ours(names), ::testing::IsEmpty()) << failed.output;

    const CommandResult granted = asClient({"grant"});
    EXPECT_TRUE(granted.ok()) << granted.output << journalEnd("sorvexd.service");
    EXPECT_TRUE(waitForJournal("sorvexd.service", "Using cached registration info: ", 30))
        << journalEnd("sorvexd.service");
    const std::string daemon = unitJournal("sorvexd.service");
    EXPECT_NE(daemon.find("[Registered: YES]", daemon.find("Using cached registration info: ")),
              std::string::npos)
        << daemon;

    const CommandResult found = s_tree->inside(containerClient(false));
    EXPECT_THAT(found.output, ::testing::ContainsRegex("<key>ReplyExisted</key>\\s*<true/>")) << found.output;

    const CommandResult assets =
        s_tree->inside({"sqlite3", SVX_STATE_DIR "/var/mobile/Library/Zentara/zentara.sqlite",
                        "SELECT count(*) FROM Assets;"});
    EXPECT_EQ(assets.output, "7\n");
    EXPECT_THAT(s_tree->inside({"sh", "-c", "ls " SVX_STATE_DIR "/var/mobile/Library/Logs/Ombrelk"}).output,
                ::testing::HasSubstr("+SampleApp-"));
    EXPECT_EQ(property("svx-data-migrator.service", "ExecMainStatus"), "0");
    // The collector, complete, ran at boot and ended at once.
    EXPECT_THAT(collectorState(), ::testing::ContainsRegex("^\\{'[^']+': 'Complete'\\}\n$"));
    EXPECT_TRUE(waitForState("brevand.service", "inactive", 30)) << journalEnd("brevand.service");
    EXPECT_EQ(property("brevand.service", "ExecMainStatus"), "0") << journalEnd("brevand.service");
}

// At boot the boot-time programs ran as root: the crash-log tool, and the data migration, which
// migrated each migrator once over both boots and, started again, finds the installed build done.
TEST_F(BootTest, TheBootTimeProgramsRunAtBootAsRootAndTheMigrationOnce) {
    for (const char* unit : {"ollander.service", "svx-data-migrator.service"}) {
        SCOPED_TRACE(unit);
        EXPECT_EQ(property(unit, "Result"), "success");
        EXPECT_EQ(property(unit, "ExecMainStatus"), "0") << journalEnd(unit);
        EXPECT_EQ(loggedAs(unit), std::set<std::string>{"0"}) << journalEnd(unit);
    }
    const std::size_t migrators =
        linesOf(s_tree->inside({"ls", SVX_INSTALL_PREFIX "/lib/sorvex/migrators"}).output).size();
    // It stays active once it ran (its unit remains after its exit): a restart runs it again.
    EXPECT_TRUE(waitForState("svx-data-migrator.service", "active", 60));
    const CommandResult again = s_tree->inside({"systemctl", "restart", "svx-data-migrator.service"});
    EXPECT_TRUE(again.ok()) << again.output;
    const std::string journal = unitJournal("svx-data-migrator.service");
    EXPECT_EQ(s_firstBootMigrations + occurrences(journal, "Migrating "), migrators) << journal;
    EXPECT_THAT(journal, ::testing::ContainsRegex("Build [^ ]+ already migrated")) << journal;
}

}  // namespace
}  // namespace svx::boottest
