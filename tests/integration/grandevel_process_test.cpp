// The installation helper started on demand as its units start it, as root, with the installation
// daemon's requests sent by a program of their own run as that daemon's user: admission by its
// registry entry, the work of the requests read back from the files (and from kestrind for the
// container requests), a link planted in the carrier path that redirects nothing, and a kill in
// the middle of staging.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "containers/client/container_functions.h"
#include "installhelper/bundle_container.h"
#include "installhelper/bundle_fixtures.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/file_manager.h"
#include "installhelper/service/grandevel_protocol.h"
#include "installhelper/system_app_data_larkspel.h"
#include "kestrind_harness.h"
#include "platform/device_users.h"
#include "platform/file_operations.h"
#include "platform/file_util.h"
#include "platform/plist.h"
#include "platform/quendal.h"
#include "platform/roots.h"
#include "platform/tarv.h"
#include "process_runner.h"
#include "socket_activation.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr double kTimeout = 20;

void writePlist(const fs::path& file, const Value::Dict& dict) {
    auto bytes = platform::plist::encodeXML(Value(dict));
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(
        platform::files::writeAtomically(file, std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
    ::chmod(file.c_str(), 0644);
}

struct Stat {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    mode_t mode = 0;  // permission bits only
};
Stat statOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}
bool operator==(const Stat& a, const Stat& b) {
    return a.uid == b.uid && a.gid == b.gid && a.mode == b.mode;
}
std::ostream& operator<<(std::ostream& out, const Stat& s) {
    return out << s.uid << ":" << s.gid << " " << std::oct << s.mode << std::dec;
}

// Owner and group of a whole tree, links themselves included.
void chownTree(const fs::path& root, uid_t uid) {
    ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
    if (!fs::is_directory(fs::symlink_status(root)))
        return;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
}

std::string contentOf(const fs::path& file) {
    std::string content;
    std::getline(std::ifstream(file), content);
    return content;
}

// The one file named `name` below `root`, or empty.
fs::path findFile(const fs::path& root, const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename() == name)
            return it->path();
    }
    return {};
}

class GrandevelProcessTest : public ::testing::Test {
  protected:
    explicit GrandevelProcessTest(bool withKestrind = false) : m_withKestrind(withKestrind) {}

    void SetUp() override {
        if (const std::string why = testing::KestrindHarness::whyUnavailable(); !why.empty())
            GTEST_SKIP() << why;
        if (!installhelper::testing::hasPython())
            GTEST_SKIP() << "python3 reads what the helper wrote";
        m_harness = std::make_unique<testing::KestrindHarness>();
        m_rootPath = m_harness->root();
        // The other users must reach their homes below the root.
        ::chmod(m_rootPath.c_str(), 0755);
        writePlist(
            platform::QnqDevicePropertiesPath(),
            {{"DeviceClass", Value("Watch")}, {installhelper::kPqiQnqAllowAdHocSignedBinaries, Value(true)}});
        m_mobile = *platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kMobileId);
        m_installer = *platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kInstallerId);
        for (const char* dir :
             {"var", "var/mobile", "var/mobile/Library", "var/gorrund", "var/gorrund/Library"})
            fs::create_directories(root() / dir);
        const fs::path carrier = root() / "var/mobile/Library/Carrier Bundles";
        fs::create_directories(carrier);
        ASSERT_EQ(::chown(carrier.c_str(), m_mobile, m_mobile), 0);
        // The installation daemon's caches are its own; its log directory stays root's.
        fs::create_directories(stagingRoot());
        for (const fs::path& dir : {stagingRoot().parent_path(), stagingRoot()})
            ASSERT_EQ(::chown(dir.c_str(), m_installer, m_installer), 0);
        // Where the installation daemon hands items over: its own.
        fs::create_directories(incoming());
        ASSERT_EQ(::chown(incoming().c_str(), m_installer, m_installer), 0);
        entitle(Value(true));
        if (m_withKestrind) {
            // Its two shipped grants: as root, and for its threads that work as the mobile user.
            m_harness->entitle("grandevel", GRANDEVEL_PATH, installhelper::kGrandevelServiceName,
                               {{"com.orvale.private.Kestrin.allowed", Value(true)}});
            writePlist(
                root() / "etc/sorvex/entitlements/grandevel-mobile.plist",
                {{"user", Value(static_cast<std::int64_t>(m_mobile))},
                 {"executable", Value(std::string(GRANDEVEL_PATH))},
                 {"entitlements", Value(Value::Dict{{"com.orvale.private.Kestrin.allowed", Value(true)}})}});
            ASSERT_TRUE(m_harness->start()) << m_harness->output();
            // As its socket unit makes it, for the helper's threads that run as the mobile user.
            ::chmod((platform::Roots::runtimeDir() / "qlm/com.orvale.kestrind").c_str(), 0666);
        }
        start();
    }
    void start() {
        m_service = std::make_unique<testing::ProcessRunner>(
            testing::kSocketActivator,
            testing::socketActivationArgs({installhelper::kGrandevelServiceName}, GRANDEVEL_PATH),
            std::vector<std::string>{});
        ASSERT_TRUE(m_service->waitForOutput("Listening on", kTimeout)) << m_service->output();
        // As the socket unit makes it: every local user may connect, the registry decides.
        ::chmod((platform::Roots::runtimeDir() / "qlm" / installhelper::kGrandevelServiceName).c_str(), 0666);
    }
    void TearDown() override {
        if (HasFailure() && m_withKestrind && m_harness)
            std::cerr << "kestrind:\n" << m_harness->output();
        if (m_service) {
            m_service->signal(SIGTERM);
            m_service->waitForExit(kTimeout);
        }
        m_service.reset();
        m_harness.reset();
    }

    const fs::path& root() const { return m_rootPath; }
    fs::path stagingRoot() const {
        return root() / "var/gorrund/Library/Caches/com.orvale.mobile.gorrund.staging";
    }
    fs::path incoming() const { return root() / "incoming"; }

    // The client program's registry entry, for the installation user, holding `value` for the
    // service's entitlement.
    void entitle(std::optional<Value> value) {
        const fs::path entry = root() / "etc/sorvex/entitlements/gorrund.plist";
        fs::remove(entry);
        if (!value)
            return;
        writePlist(entry,
                   {{"user", Value(static_cast<std::int64_t>(m_installer))},
                    {"executable", Value(fs::canonical(GRANDEVEL_CLIENT_PATH).native())},
                    {"entitlements", Value(Value::Dict{{installhelper::kGrandevelEntitlement, *value}})}});
    }

    // One request, sent by the client program run as `uid` (the installation user by default):
    // the reply's fields, or none when the service gave no reply.
    std::optional<Value::Dict> call(const char* selector, std::vector<Value> arguments,
                                    std::optional<uid_t> as = std::nullopt) {
        const uid_t uid = as.value_or(m_installer);
        auto encoded = platform::plist::encodeXML(Value(std::move(arguments)));
        EXPECT_TRUE(encoded);
        std::string program = GRANDEVEL_CLIENT_PATH;
        std::string selectorText = selector;
        char* argv[] = {program.data(), selectorText.data(), encoded->data(), nullptr};
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::dup2(out[1], STDOUT_FILENO) < 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(126);
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3))
            << status << m_service->output();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::nullopt;
        auto decoded = platform::plist::decodeXML(text);
        EXPECT_TRUE(decoded && decoded->asDict()) << text;
        return decoded && decoded->asDict() ? std::optional<Value::Dict>(*decoded->asDict()) : std::nullopt;
    }

    static std::optional<platform::Error> errorOf(const Value::Dict& reply) {
        auto found = reply.find(installhelper::kGrandevelReplyErrorKey);
        return found == reply.end() ? std::nullopt : platform::Error::fromValue(found->second);
    }
    static std::optional<std::string> stringOf(const Value::Dict& reply, const char* key) {
        auto found = reply.find(key);
        const std::string* text = found == reply.end() ? nullptr : found->second.asString();
        return text ? std::optional<std::string>(*text) : std::nullopt;
    }
    // A request that must succeed: its reply.
    Value::Dict succeed(const char* selector, std::vector<Value> arguments = {}) {
        auto reply = call(selector, std::move(arguments));
        EXPECT_TRUE(reply) << selector << m_service->output();
        if (!reply)
            return {};
        auto error = errorOf(*reply);
        EXPECT_FALSE(error) << selector << ": " << (error ? error->description() : "") << m_service->output();
        return *reply;
    }

    // An item to stage, the installation daemon's: a directory with a file and a subdirectory
    // of modes that staging puts right.
    fs::path makeItem(const std::string& name, const std::string& content) {
        const fs::path item = incoming() / name;
        fs::create_directories(item / "sub");
        std::ofstream(item / "sub/file") << content;
        ::chmod((item / "sub").c_str(), 0700);
        ::chmod((item / "sub/file").c_str(), 0600);
        chownTree(item, m_installer);
        return item;
    }
    // What staging promises of a staged item: the installation user's, directories 0755 and files 0644.
    void expectStaged(const fs::path& staged, const std::string& content) {
        const Stat dir{m_installer, m_installer, 0755};
        EXPECT_EQ(statOf(staged), dir);
        EXPECT_EQ(statOf(staged / "sub"), dir);
        EXPECT_EQ(statOf(staged / "sub/file"), (Stat{m_installer, m_installer, 0644}));
        EXPECT_EQ(contentOf(staged / "sub/file"), content);
        // In a temporary directory of the staging root, which the installation user made.
        EXPECT_EQ(staged.parent_path().parent_path(), stagingRoot());
        EXPECT_EQ(statOf(staged.parent_path()).uid, m_installer);
    }

    bool m_withKestrind;
    std::unique_ptr<testing::KestrindHarness> m_harness;
    fs::path m_rootPath;
    uid_t m_mobile = 0;
    uid_t m_installer = 0;
    std::unique_ptr<testing::ProcessRunner> m_service;
};

TEST_F(GrandevelProcessTest, OnlyTheInstallationUsersProgramWithATrueEntryIsServed) {
    struct Case {
        const char* name;
        std::optional<Value> entry;
        bool asInstaller;  // else the same program run as another user
        uid_t other;
        bool served;
    } cases[] = {
        {"true", Value(true), true, 0, true},       {"false", Value(false), true, 0, false},
        {"a number", Value(1), true, 0, false},     {"a string", Value("true"), true, 0, false},
        {"no entry", std::nullopt, true, 0, false}, {"the mobile user", Value(true), false, m_mobile, false},
        {"root", Value(true), false, 0, false},     {"true again", Value(true), true, 0, true},
    };
    std::size_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entitle(c.entry);  // a changed entry counts from the next connection on
        auto reply = call(installhelper::kWipeStagingRootSelector, {},
                          c.asInstaller ? std::nullopt : std::optional<uid_t>(c.other));
        EXPECT_EQ(reply && !errorOf(*reply), c.served) << m_service->output();
        refused += !c.served;
        // The service stays up for the next peer.
        EXPECT_TRUE(m_service->running());
    }
    EXPECT_TRUE(m_service->waitForOutput("missing entitlement: com.orvale.private.Grandevel.allowed",
                                         kTimeout, refused))
        << m_service->output();
}

TEST_F(GrandevelProcessTest, RequestsDoTheirWorkAsTheirUsers) {
    // Staging: the item lands in a temporary directory of the staging root, the installer's.
    const fs::path item = makeItem("App.ipa", "payload");
    const auto url = stringOf(succeed(installhelper::kStageItemSelector, {Value(item.string())}),
                              installhelper::kGrandevelReplyURLKey);
    ASSERT_TRUE(url);
    EXPECT_EQ(fs::path(*url).filename(), "App.ipa");
    expectStaged(*url, "payload");
    EXPECT_FALSE(fs::exists(item));

    // A carrier bundle: moved beside its SIM link, the mobile user's, its modes as they were.
    const fs::path bundle = incoming() / "Op.bundle";
    fs::create_directories(bundle / "res");
    writePlist(bundle / "carrier.plist",
               {{"SupportedSIMs", Value(Value::Array{Value("310"), Value(".."), Value(7)})}});
    ::chmod((bundle / "res").c_str(), 0750);
    chownTree(bundle, m_installer);
    succeed(installhelper::kInstallCarrierBundleSelector, {Value(bundle.string())});
    const fs::path carrier = root() / "var/mobile/Library/Carrier Bundles/Watch";
    EXPECT_EQ(statOf(carrier), (Stat{m_mobile, m_mobile, 0755}));
    EXPECT_EQ(fs::read_symlink(carrier / "310"), "Op.bundle");
    EXPECT_EQ(statOf(carrier / "310").uid, m_mobile);
    EXPECT_EQ(statOf(carrier / "Op.bundle/carrier.plist"), (Stat{m_mobile, m_mobile, 0644}));
    EXPECT_EQ(statOf(carrier / "Op.bundle/res"), (Stat{m_mobile, m_mobile, 0750}));
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_EQ(std::distance(fs::directory_iterator(carrier), fs::directory_iterator()), 2);

    // The content migration: the daemon's old content out of the mobile home into its own, the
    // installer's, and the marker as another tool reads it.
    const fs::path mobileLibrary = root() / "var/mobile/Library";
    fs::create_directories(mobileLibrary / "Plenthor/sub");
    std::ofstream(mobileLibrary / "Plenthor/sub/state") << "state";
    fs::create_directories(mobileLibrary / "Logs/Plenthor");
    std::ofstream(mobileLibrary / "Logs/Plenthor/old.log") << "log";
    fs::create_directories(root() / "var/mobile/Media/ApplicationArchives/A");
    // The old content is the mobile user's: only what it owns is handed over or removed.
    chownTree(mobileLibrary / "Plenthor", m_mobile);
    chownTree(mobileLibrary / "Logs", m_mobile);
    chownTree(root() / "var/mobile/Media", m_mobile);
    succeed(installhelper::kMigrateMobileContentSelector);
    const fs::path data = root() / "var/gorrund/Library/Plenthor";
    for (const fs::path& moved : {data, data / "sub", data / "sub/state"})
        EXPECT_EQ(statOf(moved).uid, m_installer) << moved;
    EXPECT_EQ(statOf(data / "sub/state").gid, m_installer);
    EXPECT_EQ(contentOf(data / "sub/state"), "state");
    const fs::path logs = root() / "var/gorrund/Library/Logs/Plenthor";
    EXPECT_EQ(statOf(logs / "old.log").uid, m_installer);
    EXPECT_EQ(contentOf(logs / "old.log"), "log");
    EXPECT_TRUE(fs::exists(logs / "pressowin.log"));
    for (const char* gone : {"var/mobile/Library/Plenthor", "var/mobile/Library/Logs/Plenthor",
                             "var/mobile/Media/ApplicationArchives"})
        EXPECT_FALSE(fs::exists(root() / gone)) << gone;
    const fs::path marker = data / "RoleUserMigration.plist";
    EXPECT_EQ(statOf(marker), (Stat{0, 0, 0644}));
    const std::string command =
        "python3 -c 'import plistlib,re,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
        "assert set(d)=={\"PqihMigrationTime\",\"PqihMigrationVersionNumber\"}, d; "
        "assert all(isinstance(v,str) and v for v in d.values()), d; "
        "assert re.fullmatch(r\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\", "
        "d[\"PqihMigrationTime\"]), d' '" +
        marker.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << m_service->output();

    // Wiping removes the staging root with what was staged in it.
    succeed(installhelper::kWipeStagingRootSelector);
    EXPECT_FALSE(fs::exists(*url));
    EXPECT_FALSE(fs::exists(stagingRoot()));

    // Staging after the wipe makes the staging root again, the installer's.
    const auto again =
        stringOf(succeed(installhelper::kStageItemSelector, {Value(makeItem("B.ipa", "b").string())}),
                 installhelper::kGrandevelReplyURLKey);
    ASSERT_TRUE(again);
    expectStaged(*again, "b");
    EXPECT_EQ(statOf(stagingRoot()).uid, m_installer);
}

TEST_F(GrandevelProcessTest, OnlyRootsOwnSettingsTuneTheHelper) {
    const auto tuning = [](std::int64_t simultaneous) {
        return Value::Dict{{"SkipDeviceFamilyCheck", Value(true)}, {"SimultaneousInstallsNumber", Value(simultaneous)}};
    };
    // The mobile user's domain, which it could write, and root's own: only root's counts.
    const fs::path mobileFile = root() / "var/mobile/Library/Preferences/com.orvale.tavelorn.plist";
    fs::create_directories(mobileFile.parent_path());
    writePlist(mobileFile, tuning(100000));
    chownTree(root() / "var/mobile/Library/Preferences", m_mobile);
    m_service->signal(SIGTERM);
    m_service->waitForExit(kTimeout);
    start();
    succeed(installhelper::kWipeStagingRootSelector);
    EXPECT_EQ(m_service->output().find("Skipping device family check"), std::string::npos) << m_service->output();

    const fs::path rootFile = root() / "var/root/Library/Preferences/com.orvale.tavelorn.plist";
    fs::create_directories(rootFile.parent_path());
    writePlist(rootFile, tuning(7));
    m_service->signal(SIGTERM);
    m_service->waitForExit(kTimeout);
    start();
    succeed(installhelper::kWipeStagingRootSelector);
    EXPECT_TRUE(m_service->waitForOutput("Setting simultaneous installations allowed to 7", kTimeout))
        << m_service->output();
    EXPECT_EQ(m_service->output().find("allowed to 100000"), std::string::npos);

    // Root's file given to another user is ignored, with one line naming it.
    ASSERT_EQ(::chown(rootFile.c_str(), m_mobile, m_mobile), 0);
    m_service->signal(SIGTERM);
    m_service->waitForExit(kTimeout);
    start();
    succeed(installhelper::kWipeStagingRootSelector);
    EXPECT_TRUE(m_service->waitForOutput("Ignoring the settings in " + rootFile.string(), kTimeout))
        << m_service->output();
    EXPECT_EQ(m_service->output().find("Skipping device family check"), std::string::npos);
}

TEST_F(GrandevelProcessTest, ALinkPlantedInTheCarrierPathRedirectsNothing) {
    const fs::path elsewhere = root() / "elsewhere";
    fs::create_directories(elsewhere / "Op.bundle");
    std::ofstream(elsewhere / "Op.bundle/precious") << "x";
    ASSERT_EQ(::chown(elsewhere.c_str(), m_mobile, m_mobile), 0);
    fs::create_directory_symlink(elsewhere, root() / "var/mobile/Library/Carrier Bundles/Watch");
    const fs::path bundle = incoming() / "Op.bundle";
    fs::create_directories(bundle);
    chownTree(bundle, m_installer);
    auto reply = call(installhelper::kInstallCarrierBundleSelector, {Value(bundle.string())});
    ASSERT_TRUE(reply) << m_service->output();
    auto error = errorOf(*reply);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 4);
    EXPECT_TRUE(fs::exists(elsewhere / "Op.bundle/precious"));
}

// Waits, without polling, until an entry is made in `directory`; its name, or empty after the time-out.
std::string nextEntryIn(const fs::path& directory) {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0)
        return {};
    std::string name;
    if (::inotify_add_watch(fd, directory.c_str(), IN_CREATE | IN_MOVED_TO) >= 0) {
        // An entry made before the watch began counts too.
        for (const auto& entry : fs::directory_iterator(directory)) {
            name = entry.path().filename();
            break;
        }
        pollfd ready{fd, POLLIN, 0};
        if (name.empty() && ::poll(&ready, 1, static_cast<int>(kTimeout * 1000)) == 1) {
            alignas(inotify_event) char buffer[4096];
            if (::read(fd, buffer, sizeof buffer) > static_cast<ssize_t>(sizeof(inotify_event)))
                name = reinterpret_cast<const inotify_event*>(buffer)->name;
        }
    }
    ::close(fd);
    return name;
}

TEST_F(GrandevelProcessTest, AKillInTheMiddleOfStagingLeavesTheItemWholeForAFreshStart) {
    // An item on another file system than the staging root is copied file by file: a large one
    // keeps the helper copying long after its first entry appears in the staging directory.
    const fs::path shm = "/dev/shm";
    struct stat shmStat {
    }, rootStat{};
    if (::stat(shm.c_str(), &shmStat) != 0 || ::stat(root().c_str(), &rootStat) != 0 ||
        shmStat.st_dev == rootStat.st_dev)
        GTEST_SKIP() << "no second file system to stage from";
    const fs::path source = shm / ("grandevel-" + std::to_string(::getpid()));
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{source};
    constexpr int kFiles = 2000;
    const std::string block(64 * 1024, 'x');
    const fs::path item = source / "Big.ipa";
    fs::create_directories(item);
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(item / std::to_string(i)) << block;
    chownTree(source, m_installer);

    // The request from a client of its own; the helper is killed as soon as the copy has begun.
    std::vector<std::string> args = {GRANDEVEL_CLIENT_PATH, installhelper::kStageItemSelector,
                                     *platform::plist::encodeXML(Value(Value::Array{Value(item.string())}))};
    const pid_t client = ::fork();
    if (client == 0) {
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(m_installer, m_installer, m_installer) != 0 ||
            ::setresuid(m_installer, m_installer, m_installer) != 0)
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const std::string temporary = nextEntryIn(stagingRoot());
    ASSERT_FALSE(temporary.empty()) << m_service->output();
    ASSERT_EQ(nextEntryIn(stagingRoot() / temporary), "Big.ipa") << m_service->output();
    m_service->signal(SIGKILL);
    m_service->waitForExit(kTimeout);
    int status = 0;
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the client had a reply: " << status;
    // Killed mid-copy: the staged copy is partial, the source whole.
    const auto copied = std::distance(fs::directory_iterator(stagingRoot() / temporary / "Big.ipa"),
                                      fs::directory_iterator());
    EXPECT_LT(copied, kFiles);
    EXPECT_EQ(std::distance(fs::directory_iterator(item), fs::directory_iterator()), kFiles);

    // Started again by its socket: the wipe cleans the staging root, and the item stages whole.
    start();
    succeed(installhelper::kWipeStagingRootSelector);
    EXPECT_FALSE(fs::exists(stagingRoot()));
    const auto staged = stringOf(succeed(installhelper::kStageItemSelector, {Value(item.string())}),
                                 installhelper::kGrandevelReplyURLKey);
    ASSERT_TRUE(staged);
    EXPECT_EQ(std::distance(fs::directory_iterator(*staged), fs::directory_iterator()), kFiles);
    EXPECT_EQ(statOf(fs::path(*staged) / "0"), (Stat{m_installer, m_installer, 0644}));
    EXPECT_EQ(statOf(*staged), (Stat{m_installer, m_installer, 0755}));
    EXPECT_EQ(std::distance(fs::directory_iterator(stagingRoot()), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(item));
}

// The requests that reach the container manager, against the built kestrind on the same root.
class GrandevelContainerProcessTest : public GrandevelProcessTest {
  protected:
    GrandevelContainerProcessTest() : GrandevelProcessTest(true) {}
    // The validator's answer for a bundle at its device path: signed, with `entitlements`.
    void answer(const fs::path& bundle, const std::string& identifier, Value::Dict entitlements) {
        m_answers.insert_or_assign(
            "/" + bundle.lexically_relative(root()).string(),
            Value(installhelper::testing::answerBoundToCode(
                bundle, {{platform::kTrvValidationInfoSigningID, Value(identifier)},
                         {platform::kTrvValidationInfoEntitlements, Value(std::move(entitlements))}})));
        const fs::path file = root() / std::string(platform::kTrvAnswerFilePath).substr(1);
        fs::create_directories(file.parent_path());
        writePlist(file, m_answers);
    }
    Value::Dict m_answers;
};

TEST_F(GrandevelContainerProcessTest, ASafeHarborIsMadeAsTheMobileUserFromTheSourceItNames) {
    // The source, as the installation daemon prepares it in the mobile user's reach.
    const fs::path source = root() / "var/mobile/Harbors/h";
    ASSERT_TRUE(installhelper::testing::writeInfoPlist(source / "Info", R"({"Reason": "restore"})"));
    fs::create_directories(source / "Container/Documents");
    std::ofstream(source / "Container/Documents/harbored") << "kept";
    chownTree(source.parent_path(), m_mobile);

    auto refused = call(installhelper::kCreateSafeHarborSelector,
                        {Value("com.example.h"), Value(1), Value(source.string())});
    ASSERT_TRUE(refused) << m_service->output();
    ASSERT_TRUE(errorOf(*refused));
    EXPECT_EQ(errorOf(*refused)->code(), 25);

    succeed(installhelper::kCreateSafeHarborSelector,
            {Value("com.example.h"), Value(2), Value(source.string())});
    EXPECT_FALSE(fs::exists(source));
    // The entry now lies in the mobile user's new data container, beside its default structure.
    const fs::path moved = findFile(root() / "var/mobile", "harbored");
    ASSERT_FALSE(moved.empty()) << m_harness->output();
    EXPECT_EQ(contentOf(moved), "kept");
    EXPECT_EQ(statOf(moved).uid, m_mobile);
    const fs::path container = moved.parent_path().parent_path();
    EXPECT_EQ(statOf(container).uid, m_mobile);
    EXPECT_TRUE(fs::is_directory(container / "Library/Preferences"));

    // A second one of the same identifier and type changes nothing.
    ASSERT_TRUE(installhelper::testing::writeInfoPlist(source / "Info", R"({"Reason": "again"})"));
    fs::create_directories(source / "Container");
    std::ofstream(source / "Container/other") << "o";
    chownTree(source, m_mobile);
    auto again = call(installhelper::kCreateSafeHarborSelector,
                      {Value("com.example.h"), Value(2), Value(source.string())});
    ASSERT_TRUE(again && errorOf(*again));
    EXPECT_EQ(errorOf(*again)->code(), 32);
    EXPECT_TRUE(fs::exists(source / "Container/other"));
    EXPECT_FALSE(fs::exists(container / "other"));
}

TEST_F(GrandevelContainerProcessTest, SystemAppDataMovesIntoTheMobileUsersDataContainer) {
    const fs::path app = root() / "Applications/Keep.app";
    ASSERT_TRUE(installhelper::testing::makeBundle(app, "com.example.sys-Keep"));
    answer(app, "com.example.sys-Keep", {{"com.orvale.private.security.container-required", Value(true)}});
    // The old container: its data, a link to its bundle and the identifier attribute.
    const fs::path old = root() / "var/mobile/Applications/K";
    fs::create_directories(old / "Documents");
    std::ofstream(old / "Documents/migrated") << "data";
    fs::create_directory_symlink(app, old / "Keep.app");
    const std::string identifier = std::string("com.example.sys-Keep") + '\0';
    ASSERT_TRUE(platform::fileops::setItemAttributeByPath(
        old, installhelper::kPqiContainerBundleIdAttributeName,
        std::span(reinterpret_cast<const std::uint8_t*>(identifier.data()), identifier.size())));
    chownTree(root() / "var/mobile/Applications", m_mobile);

    succeed(installhelper::kMigrateSystemAppDataSelector);
    const fs::path moved = findFile(root() / "var/mobile", "migrated");
    ASSERT_FALSE(moved.empty()) << m_service->output() << m_harness->output();
    EXPECT_NE(moved, old / "Documents/migrated");
    EXPECT_EQ(contentOf(moved), "data");
    EXPECT_EQ(statOf(moved).uid, m_mobile);
    EXPECT_EQ(statOf(moved.parent_path().parent_path()).uid, m_mobile);
    EXPECT_FALSE(fs::exists(old));
}

TEST_F(GrandevelContainerProcessTest, ASnapshotCopiesTheWatchAppOutOfItsBundleContainer) {
    // An installed application with its watch application, put in its bundle container by the
    // installer (this test program, entitled as one).
    m_harness->entitle("installer", fs::read_symlink("/proc/self/exe"), "com.example.installer",
                       {{"com.orvale.private.Kestrin.allowed", Value(true)}});
    platform::Error error;
    auto container =
        installhelper::PqiBundleContainer::tempAppBundleContainerWithIdentifier("com.example.w", &error);
    ASSERT_TRUE(container) << error.description() << m_harness->output();
    const fs::path staged = root() / "incoming/App.app";
    ASSERT_TRUE(installhelper::testing::makeBundle(staged, "com.example.w"));
    ASSERT_TRUE(installhelper::testing::makeBundle(staged / "Watch/W.app", "com.example.w.watch",
                                                   R"("DwBundleIconFiles": ["Icon"])"));
    std::ofstream(staged / "Watch/W.app/Icon.png") << "icon";
    auto bundle =
        installhelper::PqiExecutableBundle::bundleForURL<installhelper::PqiExecutableBundle>(staged, &error);
    ASSERT_TRUE(bundle && container->captureBundleByMoving(bundle, &error)) << error.description();
    ASSERT_TRUE(container->makeContainerLiveWithError(&error)) << error.description();

    const fs::path snapshots = root() / "var/mobile/Snapshots";
    fs::create_directories(snapshots);
    ASSERT_EQ(::chown(snapshots.c_str(), m_mobile, m_mobile), 0);
    struct Case {
        const char* name;
        bool placeholderOnly;
    } cases[] = {{"linked", false}, {"placeholder", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path destination = snapshots / c.name;
        auto reply = succeed(
            installhelper::kCreateAppSnapshotSelector,
            {Value("com.example.w"), Value(destination.string()), Value(false), Value(c.placeholderOnly)});
        auto result = reply.find(installhelper::kGrandevelReplyResultKey);
        ASSERT_NE(result, reply.end());
        ASSERT_TRUE(result->second.asDict());
        EXPECT_EQ(result->second["DwBundleIdentifier"], Value("com.example.w.watch"));
        const fs::path copy = destination / "Payload/W.app";
        for (const fs::path& dir : {destination, destination / "Payload", copy}) {
            EXPECT_EQ(statOf(dir), (Stat{m_mobile, m_mobile, 0755})) << dir;
            auto protection =
                installhelper::PqiFileManager::defaultManager().dataProtectionClassOfItemAtURL(dir);
            ASSERT_TRUE(protection) << protection.error().description();
            EXPECT_EQ(*protection, 4) << dir;
        }
        EXPECT_EQ(contentOf(copy / "Icon.png"), "icon");
        EXPECT_EQ(fs::exists(copy / "exe"), !c.placeholderOnly);
    }
    // A destination that exists is refused and left alone.
    auto exists =
        call(installhelper::kCreateAppSnapshotSelector,
             {Value("com.example.w"), Value((snapshots / "linked").string()), Value(false), Value(true)});
    ASSERT_TRUE(exists && errorOf(*exists));
    EXPECT_EQ(errorOf(*exists)->code(), 84);
}

}  // namespace
}  // namespace svx
