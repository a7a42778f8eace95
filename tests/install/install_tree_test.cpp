// The install as a package would stage it (DESTDIR), checked as systemd will read it: the tree
// itself, the units through systemd-analyze, and the user and directories that systemd-sysusers
// and systemd-tmpfiles make from it.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agents/remoteurl/remote_url_connection_keys.h"
#include "daemon/core/entitlements.h"
#include "granted_client.h"
#include "platform/agent_services.h"
#include "platform/file_util.h"
#include "platform/scoped_test_root.h"
#include "platform/service_definitions.h"
#include "platform/url_request.h"
#include "process_runner.h"

namespace svx::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kUnitDir = "usr/lib/systemd/system";
constexpr double kTimeout = 30;
const char* const kUnits[] = {
    "sorvexd.service",         "sorvexd-grant.socket",  "sorvexd-query.socket",      "sorvex-push.service",
    "lormadin.service",        "lormadin-grant.socket", "lormadin-wake.socket",      "kaskirel.service",
    "kaskirel-grant.socket",   "kaskirel-wake.socket",  "brevand.service",           "zentarad.service",
    "zentarad.socket",         "zentarad.timer",        "mapsnapshot.service",       "mapsnapshot.socket",
    "ollander.service",        "pruvelt.path",          "pruvelt.service",           "dremmick@.service",
    "grandevel.service",       "grandevel.socket",      "svx-data-migrator.service", "sorvex-push.path",
    "sorvex-keystore.service", "sorvex-keystore.socket"};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// What a command line of ours wrote to its standard output and error (unless it sends them
// elsewhere); empty when it succeeded without a word, and saying so when it failed.
std::string outputOf(const std::string& command) {
    FILE* pipe = ::popen(("exec 2>&1; " + command).c_str(), "r");
    if (pipe == nullptr)
        return "cannot run " + command;
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    if (::pclose(pipe) != 0)
        output += "(" + command + " failed)";
    return output;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One line per entry below `top`, in path order: its kind, its mode (a link: where it leads) and,
// when `owners` is given, its owner's name in that passwd file.
std::vector<std::string> listing(const fs::path& top, const std::map<uid_t, std::string>* owners = nullptr) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            return {"cannot examine " + it->path().string()};
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        std::string line = S_ISLNK(st.st_mode)   ? "l "
                           : S_ISDIR(st.st_mode) ? "d "
                           : S_ISREG(st.st_mode) ? "f "
                                                 : "? ";
        line += S_ISLNK(st.st_mode) ? "-> " + fs::read_symlink(it->path()).string() : std::string(mode);
        if (owners)
            line += " " + (owners->contains(st.st_uid) ? owners->at(st.st_uid) : std::to_string(st.st_uid));
        // Lexically: a link is listed where it is, not where it leads.
        lines.push_back(line + " " + it->path().lexically_relative(top).string());
    }
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.rfind(' ')) < b.substr(b.rfind(' '));
    });
    return lines;
}

// Every regular file's bytes, by its path below `top`.
std::map<std::string, std::string> contents(const fs::path& top) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(top))
        if (entry.is_regular_file() && !entry.is_symlink())
            files[fs::relative(entry.path(), top).string()] = readText(entry.path());
    return files;
}

// Runs `program` as the user `uid`:`gid` with CAP_NET_ADMIN as its only capability (as the
// installed service does), through the programs `before` (each execs the next), in network and
// mount namespaces of its own. There /dev/net/tun is a 0666 node of its own, as udev makes it (a
// system may keep its own root's), on a file system mounted at `devices`.
std::unique_ptr<ProcessRunner> runAsNetworkAdministrator(const fs::path& devices, const std::string& uid,
                                                         const std::string& gid,
                                                         std::vector<std::string> before,
                                                         const std::string& program) {
    std::vector<std::string> args{"--mount",
                                  "--propagation",
                                  "private",
                                  "/bin/sh",
                                  "-c",
                                  "set -e; mount -t tmpfs -o mode=0755 devices \"$1\"; "
                                  "mknod -m 0666 \"$1/tun\" c 10 200; mount --bind \"$1/tun\" /dev/net/tun; "
                                  "shift; exec \"$@\"",
                                  "sh",
                                  devices.string()};
    args.insert(args.end(), before.begin(), before.end());
    args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups",
                             "--inh-caps=-all,+net_admin", "--ambient-caps=-all,+net_admin",
                             "--bounding-set=-all,+net_admin", "--", program});
    return std::make_unique<ProcessRunner>("/usr/bin/unshare", args, std::vector<std::string>{},
                                           ProcessRunner::Network::OwnNamespace);
}

class InstallTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(SVX_INSTALL_PREFIX) != "/usr")
            GTEST_SKIP() << "the listed tree is the one of prefix /usr, not " << SVX_INSTALL_PREFIX;
        m_tree = m_scratch.path() / "tree";
    }

    // `cmake --install` of this build into `tree`: every file it says it installed is in the tree.
    void install(const fs::path& tree) {
        const std::string out = outputOf("DESTDIR=" + tree.string() +
                                         " " SVX_CMAKE_COMMAND " --install " SVX_BINARY_DIR + " >/dev/null");
        ASSERT_EQ(out, "");
        const auto written = linesOf(readText(fs::path(SVX_BINARY_DIR) / "install_manifest.txt"));
        EXPECT_FALSE(written.empty());
        for (const std::string& path : written)
            EXPECT_TRUE(fs::is_regular_file(tree / fs::path(path).relative_path())) << path;
    }

    // The tree with what the units need from the system: its target units and the broker program.
    void installWithTheSystemsUnits() {
        install(m_tree);
        // The targets, and the system's own services that ours are ordered after.
        for (const auto& entry : fs::directory_iterator("/usr/lib/systemd/system"))
            if (entry.path().extension() == ".target" ||
                entry.path().filename() == "systemd-tmpfiles-setup.service")
                fs::copy(entry.path(), m_tree / kUnitDir / entry.path().filename(),
                         fs::copy_options::copy_symlinks);
        const fs::path broker = m_tree / fs::path(SVX_PUSH_BROKER_PROGRAM).relative_path();
        fs::create_directories(broker.parent_path());
        fs::copy_file(SVX_PUSH_BROKER_PROGRAM, broker);
    }

    // The tree installed and laid out by the README's commands (on the tree's root): the fields of
    // `user`'s line of the tree's passwd, none when it has none. systemd-sysusers says what it
    // makes; any other word from either tool, or a failure, is a fault of the shipped files.
    std::vector<std::string> layOut(const std::string& user = "sorvex") {
        install(m_tree);
        for (const std::string& line :
             linesOf(outputOf("systemd-sysusers --root=" + m_tree.string() + " sorvex.conf")))
            EXPECT_TRUE(line.starts_with("Creating group '") || line.starts_with("Creating user '")) << line;
        EXPECT_EQ(outputOf("systemd-tmpfiles --root=" + m_tree.string() + " --create sorvex.conf"), "");
        return userFields(user);
    }

    // The fields of `user`'s line of the tree's passwd; none when it has none.
    std::vector<std::string> userFields(const std::string& user) const {
        for (const std::string& line : linesOf(readText(m_tree / "etc/passwd"))) {
            std::vector<std::string> fields;
            std::istringstream in(line);
            for (std::string field; std::getline(in, field, ':');)
                fields.push_back(field);
            if (fields.size() >= 7 && fields[0] == user)
                return fields;
        }
        return {};
    }

    // The laid-out tree's state root and runtime tree, for this process too while it lives (so
    // that its clients reach the tree's sockets and its grants go to the tree's registry).
    struct TreeRoots {
        fs::path state;
        fs::path runtime;
        platform::Roots::Override previous;
        TreeRoots(fs::path stateRoot, fs::path runtimeDir)
            : state(std::move(stateRoot)),
              runtime(std::move(runtimeDir)),
              previous(platform::Roots::exchangeOverrideForTesting({state, runtime})) {}
        TreeRoots(const TreeRoots&) = delete;
        TreeRoots& operator=(const TreeRoots&) = delete;
        ~TreeRoots() { platform::Roots::exchangeOverrideForTesting(std::move(previous)); }
    };
    // The configuration link then names the tree's /etc/sorvex, which is the installed one.
    TreeRoots useTheTreesRoots() {
        const fs::path state = m_tree / "var/lib/sorvex";
        fs::remove(state / "etc/sorvex");
        fs::create_directory_symlink(m_tree / "etc/sorvex", state / "etc/sorvex");
        return TreeRoots(state, m_tree / "run/sorvex");
    }

    static bool haveTool(const char* name) {
        return outputOf(std::string("command -v ") + name + " >/dev/null").empty();
    }

    platform::ScopedTestRoot m_scratch;
    fs::path m_tree;
};

TEST_F(InstallTreeTest, InstallsTheListedTreeNamingInstalledPaths) {
    const bool userBefore = ::getpwnam("sorvex") != nullptr;
    install(m_tree);
    EXPECT_EQ(::getpwnam("sorvex") != nullptr, userBefore) << "an install makes no user";

    std::vector<std::string> tree = listing(m_tree);
    // The service definitions are the shipped ones, byte for byte.
    std::vector<std::string> services;
    for (const auto& entry : fs::directory_iterator(fs::path(SVX_SOURCE_DIR) / "data/services")) {
        const std::string name = entry.path().filename().string();
        services.push_back(name);
        EXPECT_EQ(readText(m_tree / "usr/share/sorvex/services" / name), readText(entry.path())) << name;
    }
    std::erase_if(tree, [&](const std::string& line) {
        const fs::path path = line.substr(line.rfind(' ') + 1);
        return line.starts_with("f 0644 ") && path.parent_path() == "usr/share/sorvex/services" &&
               std::find(services.begin(), services.end(), path.filename().string()) != services.end();
    });
    // The installer library's headers are the sources' own, byte for byte, in the same places
    // (an outside program builds against them, see below).
    std::erase_if(tree, [&](const std::string& line) {
        const fs::path path = line.substr(line.rfind(' ') + 1);
        const fs::path relative = path.lexically_relative("usr/include/sorvex");
        if (!line.starts_with("f 0644 ") || relative.empty() || *relative.begin() == ".." ||
            relative.extension() != ".h")
            return false;
        EXPECT_EQ(readText(m_tree / path), readText(fs::path(SVX_SOURCE_DIR) / "src" / relative)) << path;
        return true;
    });
    EXPECT_THAT(
        tree,
        ::testing::ElementsAre(
            "d 0755 etc", "d 0755 etc/sorvex", "d 0755 etc/sorvex/entitlements",
            "f 0644 etc/sorvex/entitlements/gorrund.plist",
            "f 0644 etc/sorvex/entitlements/grandevel-mobile.plist",
            "f 0644 etc/sorvex/entitlements/grandevel.plist", "f 0644 etc/sorvex/entitlements/kaskirel.plist",
            "f 0644 etc/sorvex/entitlements/lormadin.plist", "f 0644 etc/sorvex/entitlements/sorvexd.plist",
            "f 0644 etc/sorvex/entitlements/svx-account-host.plist",
            "f 0644 etc/sorvex/entitlements/svx-data-migrator.plist", "f 0644 etc/sorvex/install.plist",
            "f 0644 etc/sorvex/network-controllers.plist", "f 0644 etc/sorvex/push-acl",
            "f 0644 etc/sorvex/push-broker.conf", "f 0644 etc/sorvex/push.plist", "d 0755 usr",
            "d 0755 usr/bin", "f 0755 usr/bin/kqm_client", "f 0755 usr/bin/kqm_upcall", "d 0755 usr/include",
            "d 0755 usr/include/sorvex", "d 0755 usr/include/sorvex/containers",
            "d 0755 usr/include/sorvex/containers/client", "d 0755 usr/include/sorvex/installhelper",
            "d 0755 usr/include/sorvex/platform", "d 0755 usr/lib", "d 0755 usr/lib/sorvex",
            "d 0755 usr/lib/sorvex/accounts", "f 0644 usr/lib/sorvex/accounts/Hosperane.so",
            "f 0644 usr/lib/sorvex/accounts/Quenteral.so", "f 0644 usr/lib/sorvex/accounts/Ulvanderis.so",
            "d 0755 usr/lib/sorvex/events", "f 0644 usr/lib/sorvex/events/QuendalEvents.so",
            "f 0644 usr/lib/sorvex/events/Yelborant.so", "f 0644 usr/lib/sorvex/events/yestreld.events.so",
            "d 0755 usr/lib/sorvex/hardware", "f 0644 usr/lib/sorvex/hardware/Fesperon.so",
            "f 0644 usr/lib/sorvex/hardware/Frendelow.so", "f 0644 usr/lib/sorvex/hardware/Vestrolin.so",
            "f 0644 usr/lib/sorvex/hardware/Wistrelle.so", "d 0755 usr/lib/sorvex/migrators",
            "f 0644 usr/lib/sorvex/migrators/Chelvano.so", "f 0644 usr/lib/sorvex/migrators/Larkspel.so",
            "f 0644 usr/lib/sorvex/migrators/sarrowen.migrator.so", "d 0755 usr/lib/sorvex/secureelement",
            "f 0644 usr/lib/sorvex/secureelement/Brellomin.so", "d 0755 usr/lib/systemd",
            "d 0755 usr/lib/systemd/system", "f 0644 usr/lib/systemd/system/brevand.service",
            "f 0644 usr/lib/systemd/system/dremmick@.service",
            "f 0644 usr/lib/systemd/system/grandevel.service",
            "f 0644 usr/lib/systemd/system/grandevel.socket",
            "f 0644 usr/lib/systemd/system/kaskirel-grant.socket",
            "f 0644 usr/lib/systemd/system/kaskirel-wake.socket",
            "f 0644 usr/lib/systemd/system/kaskirel.service",
            "f 0644 usr/lib/systemd/system/kestrind.service", "f 0644 usr/lib/systemd/system/kestrind.socket",
            "f 0644 usr/lib/systemd/system/lormadin-grant.socket",
            "f 0644 usr/lib/systemd/system/lormadin-wake.socket",
            "f 0644 usr/lib/systemd/system/lormadin.service",
            "f 0644 usr/lib/systemd/system/mapsnapshot.service",
            "f 0644 usr/lib/systemd/system/mapsnapshot.socket",
            "f 0644 usr/lib/systemd/system/ollander.service", "f 0644 usr/lib/systemd/system/pruvelt.path",
            "f 0644 usr/lib/systemd/system/pruvelt.service",
            "f 0644 usr/lib/systemd/system/sorvex-keystore.service",
            "f 0644 usr/lib/systemd/system/sorvex-keystore.socket",
            "f 0644 usr/lib/systemd/system/sorvex-push.path",
            "f 0644 usr/lib/systemd/system/sorvex-push.service",
            "f 0644 usr/lib/systemd/system/sorvexd-grant.socket",
            "f 0644 usr/lib/systemd/system/sorvexd-query.socket",
            "f 0644 usr/lib/systemd/system/sorvexd.service",
            "f 0644 usr/lib/systemd/system/svx-data-migrator.service",
            "f 0644 usr/lib/systemd/system/zentarad.service", "f 0644 usr/lib/systemd/system/zentarad.socket",
            "f 0644 usr/lib/systemd/system/zentarad.timer", "d 0755 usr/lib/sysusers.d",
            "f 0644 usr/lib/sysusers.d/sorvex.conf", "d 0755 usr/lib/tmpfiles.d",
            "f 0644 usr/lib/tmpfiles.d/sorvex.conf", "d 0755 usr/lib/udev", "d 0755 usr/lib/udev/rules.d",
            "f 0644 usr/lib/udev/rules.d/90-sorvex-dremmick.rules", "d 0755 usr/lib/x86_64-linux-gnu",
            "d 0755 usr/lib/x86_64-linux-gnu/cmake", "d 0755 usr/lib/x86_64-linux-gnu/cmake/SvxInstaller",
            "f 0644 usr/lib/x86_64-linux-gnu/cmake/SvxInstaller/SvxInstallerConfig.cmake",
            "f 0644 usr/lib/x86_64-linux-gnu/cmake/SvxInstaller/SvxInstallerConfigVersion.cmake",
            "l -> libsvx_installer.so.1 usr/lib/x86_64-linux-gnu/libsvx_installer.so",
            "l -> libsvx_installer.so.1.0.0 usr/lib/x86_64-linux-gnu/libsvx_installer.so.1",
            "f 0644 usr/lib/x86_64-linux-gnu/libsvx_installer.so.1.0.0",
            "d 0755 usr/lib/x86_64-linux-gnu/pkgconfig",
            "f 0644 usr/lib/x86_64-linux-gnu/pkgconfig/svx_installer.pc", "d 0755 usr/libexec",
            "f 0700 usr/libexec/Grandevel", "f 0755 usr/libexec/Kaskirel", "f 0755 usr/libexec/Lormadin",
            "f 0755 usr/libexec/SnapshotService", "d 0755 usr/libexec/sorvex",
            "f 0755 usr/libexec/sorvex/svx-account-host", "f 0755 usr/libexec/sorvex/svx-data-migrator",
            "f 0755 usr/libexec/sorvex/svx-keystore", "f 0755 usr/libexec/zentarad", "d 0755 usr/sbin",
            "f 0755 usr/sbin/Dremmick", "f 0755 usr/sbin/Ollander", "f 0755 usr/sbin/brevand",
            "f 0755 usr/sbin/kestrind", "f 0755 usr/sbin/pruvelt", "f 0755 usr/sbin/sorvexd",
            "d 0755 usr/share", "d 0755 usr/share/sorvex", "d 0755 usr/share/sorvex/extension-points",
            "f 0644 usr/share/sorvex/extension-points/com.orvale.pindrel.plist",
            "d 0755 usr/share/sorvex/services", "f 0644 usr/share/sorvex/services/services.prepared"));
    // Their prepared form, which the daemon reads at start in their place, is of the installed files.
    const auto preparedBytes =
        svx::platform::files::readFile(m_tree / "usr/share/sorvex/services/services.prepared", 1 << 24);
    ASSERT_TRUE(preparedBytes);
    const auto prepared = svx::platform::decodePreparedServiceDefinitions(*preparedBytes);
    ASSERT_TRUE(prepared);
    std::vector<std::string> preparedNames;
    for (const auto& file : prepared->files) {
        preparedNames.push_back(file.name);
        EXPECT_EQ(file.size, static_cast<std::int64_t>(fs::file_size(m_tree / "usr/share/sorvex/services" / file.name)));
    }
    std::sort(services.begin(), services.end());
    EXPECT_EQ(preparedNames, services);

    const struct {
        const char* file;
        const char* line;
    } named[] = {
        {"usr/lib/systemd/system/sorvexd.service", "ExecStart=/usr/sbin/sorvexd"},
        {"usr/lib/systemd/system/svx-data-migrator.service",
         "ExecStart=/usr/libexec/sorvex/svx-data-migrator /usr/lib/sorvex/migrators"},
        {"usr/lib/systemd/system/svx-data-migrator.service", "Type=oneshot"},
        {"usr/lib/systemd/system/svx-data-migrator.service", "User=root"},
        {"etc/sorvex/entitlements/svx-data-migrator.plist",
         "  <key>executable</key><string>/usr/libexec/sorvex/svx-data-migrator</string>"},
        {"etc/sorvex/entitlements/svx-data-migrator.plist",
         "    <key>com.orvale.private.Kestrin.dataMigration</key><true/>"},
        {"usr/lib/systemd/system/sorvexd.service",
         "Environment=SORVEX_ROOT=/var/lib/sorvex SORVEX_RUNTIME_DIR=/run/sorvex"},
        {"usr/lib/systemd/system/sorvexd.service", "ReadWritePaths=/var/lib/sorvex /run/sorvex"},
        {"usr/lib/systemd/system/sorvexd-grant.socket",
         "ListenStream=/run/sorvex/qlm/com.orvale.svx.daemon.auth"},
        {"usr/lib/systemd/system/sorvexd-grant.socket", "FileDescriptorName=com.orvale.svx.daemon.auth"},
        {"usr/lib/systemd/system/sorvexd-query.socket",
         "ListenStream=/run/sorvex/qlm/com.orvale.svx.daemon.query"},
        {"usr/lib/systemd/system/sorvexd-query.socket", "FileDescriptorName=com.orvale.svx.daemon.query"},
        {"usr/lib/systemd/system/sorvex-push.service",
         "ExecStart=/usr/sbin/mosquitto -c /etc/sorvex/push-broker.conf"},
        {"usr/lib/systemd/system/sorvex-push.service",
         "LoadCredential=push-passwords:/etc/sorvex/push-passwords"},
        {"etc/sorvex/push-broker.conf", "acl_file /etc/sorvex/push-acl"},
        {"etc/sorvex/push-broker.conf", "listener 1884 127.0.0.1"},
        {"etc/sorvex/push.plist", "  <key>Port</key><integer>1884</integer>"},
        {"etc/sorvex/install.plist",
         "  <key>ProductBuildVersion</key><string>" SVX_PROJECT_VERSION "</string>"},
        {"usr/lib/systemd/system/sorvex-push.service", "ConditionPathExists=/etc/sorvex/push-passwords"},
        {"usr/lib/systemd/system/sorvex-push.path", "PathExists=/etc/sorvex/push-passwords"},
        {"etc/sorvex/push-broker.conf", "password_file /run/credentials/sorvex-push.service/push-passwords"},
        {"etc/sorvex/push-broker.conf", "persistence_location /var/lib/sorvex-push/"},
        {"usr/lib/tmpfiles.d/sorvex.conf", "L /var/lib/sorvex/etc/sorvex - - - - /etc/sorvex"},
        {"usr/lib/tmpfiles.d/sorvex.conf", "d /var/lib/sorvex/var/containers 0755 root root -"},
        {"usr/lib/tmpfiles.d/sorvex.conf",
         "L /var/lib/sorvex/System/Library/ExtensionPoints - - - - /usr/share/sorvex/extension-points"},
        {"usr/lib/systemd/system/kestrind.service", "ExecStart=/usr/sbin/kestrind"},
        {"usr/lib/systemd/system/pruvelt.path",
         "PathExistsGlob=/var/lib/sorvex/var/root/Library/Caches/gossameld/spool/*.quelhang"},
        {"usr/lib/systemd/system/pruvelt.service", "After=ollander.service"},
        {"usr/lib/systemd/system/pruvelt.service", "Type=oneshot"},
        {"usr/lib/systemd/system/ollander.service", "ExecStart=/usr/sbin/Ollander"},
        {"usr/lib/systemd/system/ollander.service", "ReadWritePaths=/var/lib/sorvex /etc/sorvex"},
        {"usr/lib/tmpfiles.d/sorvex.conf",
         "d /var/lib/sorvex/var/root/Library/Caches/gossameld/spool 0700 root root -"},
        {"usr/lib/systemd/system/kestrind.socket", "ListenStream=/run/sorvex/qlm/com.orvale.kestrind"},
        {"usr/lib/systemd/system/kestrind.socket", "ListenStream=/run/sorvex/qlm/com.orvale.kestrind.upcall"},
        {"usr/lib/systemd/system/lormadin.service", "ExecStart=/usr/libexec/Lormadin"},
        {"usr/lib/systemd/system/lormadin.service", "User=_lormadin"},
        {"usr/lib/systemd/system/lormadin-grant.socket",
         "ListenStream=/run/sorvex/qlm/com.orvale.svx.remoteurlconnection.auth"},
        {"usr/lib/systemd/system/lormadin-wake.socket",
         "FileDescriptorName=com.orvale.private.zelkin.svxremoteurlconnection.launch"},
        {"usr/lib/sysusers.d/sorvex.conf", "u _lormadin - \"Sorvex remote URL agent\""},
        {"etc/sorvex/entitlements/lormadin.plist", "  <key>user</key><string>_lormadin</string>"},
        {"etc/sorvex/entitlements/lormadin.plist", "  <key>group</key><string>_lormadin</string>"},
        {"usr/lib/systemd/system/mapsnapshot.service", "ExecStart=/usr/libexec/SnapshotService"},
        {"usr/lib/systemd/system/mapsnapshot.service", "User=_mapsnapshot"},
        {"usr/lib/systemd/system/mapsnapshot.socket",
         "ListenStream=/run/sorvex/qlm/com.orvale.Nessaly.SnapshotService"},
        {"usr/lib/sysusers.d/sorvex.conf", "u _mapsnapshot - \"Sorvex map snapshot service\""},
        {"usr/lib/systemd/system/grandevel.service", "ExecStart=/usr/libexec/Grandevel"},
        {"usr/lib/systemd/system/grandevel.service", "User=root"},
        {"usr/lib/systemd/system/grandevel.socket", "ListenStream=/run/sorvex/qlm/com.orvale.Grandevel"},
        {"usr/lib/systemd/system/grandevel.socket", "FileDescriptorName=com.orvale.Grandevel"},
        {"etc/sorvex/entitlements/grandevel.plist", "  <key>user</key><string>root</string>"},
        {"etc/sorvex/entitlements/grandevel.plist",
         "  <key>executable</key><string>/usr/libexec/Grandevel</string>"},
        {"etc/sorvex/entitlements/grandevel.plist",
         "    <key>com.orvale.private.Kestrin.allowed</key><true/>"},
        {"etc/sorvex/entitlements/grandevel-mobile.plist", "  <key>user</key><string>sorvex</string>"},
        {"etc/sorvex/entitlements/grandevel-mobile.plist",
         "  <key>executable</key><string>/usr/libexec/Grandevel</string>"},
        {"etc/sorvex/entitlements/grandevel-mobile.plist",
         "    <key>com.orvale.private.Kestrin.allowed</key><true/>"},
        {"etc/sorvex/entitlements/gorrund.plist", "  <key>user</key><string>sorvex-gorrund</string>"},
        {"etc/sorvex/entitlements/gorrund.plist",
         "  <key>executable</key><string>/usr/libexec/gorrund</string>"},
        {"etc/sorvex/entitlements/gorrund.plist",
         "    <key>com.orvale.private.Grandevel.allowed</key><true/>"},
        {"usr/lib/systemd/system/brevand.service", "ExecStart=/usr/sbin/brevand"},
        {"usr/lib/systemd/system/brevand.service", "User=_brevand"},
        {"usr/lib/systemd/system/brevand.service",
         "Environment=SORVEX_ROOT=/var/lib/sorvex SORVEX_RUNTIME_DIR=/run/sorvex"},
        {"usr/lib/systemd/system/brevand.service", "WantedBy=multi-user.target"},
        {"usr/lib/sysusers.d/sorvex.conf", "u _brevand 35 \"Sorvex certificate collector\""},
        {"usr/lib/tmpfiles.d/sorvex.conf", "d /var/lib/sorvex/var/db/brevand 0700 _brevand _brevand -"},
        {"usr/lib/tmpfiles.d/sorvex.conf",
         "d /var/lib/sorvex/var/containers/Shared/SystemGroup/systemgroup.com.orvale.nubra.brevand 0755 "
         "_brevand "
         "_brevand -"},
        {"usr/lib/systemd/system/kaskirel.service", "ExecStart=/usr/libexec/Kaskirel"},
        {"usr/lib/systemd/system/kaskirel.service", "User=sorvex"},
        {"usr/lib/systemd/system/kaskirel-grant.socket",
         "ListenStream=/run/sorvex/qlm/com.orvale.svx.remotecredential.auth"},
        {"usr/lib/systemd/system/kaskirel-wake.socket",
         "FileDescriptorName=com.orvale.private.zelkin.svxcredentials.launch"},
        {"etc/sorvex/entitlements/kaskirel.plist",
         "  <key>executable</key><string>/usr/libexec/Kaskirel</string>"},
        {"etc/sorvex/entitlements/sorvexd.plist", "  <key>group</key><string>sorvex</string>"},
        {"usr/lib/systemd/system/zentarad.service", "ExecStart=/usr/libexec/zentarad"},
        {"usr/lib/systemd/system/zentarad.service", "User=sorvex"},
        {"usr/lib/systemd/system/zentarad.socket", "ListenStream=/run/sorvex/qlm/com.orvale.zentara"},
        {"usr/lib/systemd/system/zentarad.socket", "FileDescriptorName=com.orvale.zentara"},
        {"usr/lib/systemd/system/zentarad.timer", "OnUnitActiveSec=7200"},
        {"usr/lib/tmpfiles.d/sorvex.conf",
         "d /var/lib/sorvex/var/mobile/Library/Zentara 0755 sorvex sorvex -"},
        {"etc/sorvex/entitlements/svx-account-host.plist",
         "  <key>executable</key><string>/usr/libexec/sorvex/svx-account-host</string>"},
        {"usr/lib/systemd/system/dremmick@.service", "ExecStart=/usr/sbin/Dremmick -x"},
        {"usr/lib/systemd/system/dremmick@.service",
         "Environment=SORVEX_LAUNCH_EVENT_STREAM=com.orvale.fostrel.matching "
         "SORVEX_LAUNCH_EVENT_NAME=NetworkInterface "
         "SORVEX_LAUNCH_EVENT_ID=%i"},
        {"usr/lib/systemd/system/dremmick@.service",
         "ReadWritePaths=/var/lib/sorvex/Library/Preferences/SystemConfiguration"},
        {"usr/lib/udev/rules.d/90-sorvex-dremmick.rules",
         "ACTION==\"add\", SUBSYSTEM==\"net\", TAG+=\"systemd\", "
         "ENV{SYSTEMD_WANTS}+=\"dremmick@$attr{ifindex}.service\""},
        {"usr/lib/tmpfiles.d/sorvex.conf",
         "d /var/lib/sorvex/Library/Preferences/SystemConfiguration 0755 root root -"},
    };
    // Only root's and the mobile user's own programs (whose executables the daemon and root's
    // services may read) are named by executable; another user's program by its user alone.
    for (const auto& entry : fs::directory_iterator(m_tree / "etc/sorvex/entitlements")) {
        const std::string text = readText(entry.path());
        if (text.find("<key>executable</key>") == std::string::npos)
            continue;
        EXPECT_TRUE(text.find("<key>user</key><string>root</string>") != std::string::npos ||
                    text.find("<key>user</key><string>sorvex</string>") != std::string::npos ||
                    text.find("<key>user</key><string>sorvex-gorrund</string>") != std::string::npos)
            << entry.path();
    }
    for (const auto& n : named) {
        const std::vector<std::string> lines = linesOf(readText(m_tree / n.file));
        EXPECT_THAT(lines, ::testing::Contains(n.line)) << n.file;
    }
    // Nothing but the program (whose build-tree fallback is compiled in) names the sources or the
    // build, and no template name is left.
    for (const auto& [path, text] : contents(m_tree)) {
        // Compiled programs, plug-ins and libraries carry debug information naming their sources
        // wherever they are installed.
        if (text.starts_with("\x7f"
                             "ELF"))
            continue;
        EXPECT_EQ(text.find(SVX_SOURCE_DIR), std::string::npos) << path;
        EXPECT_EQ(text.find(SVX_BINARY_DIR), std::string::npos) << path;
        EXPECT_EQ(text.find("@SVX"), std::string::npos) << path;
    }
}

// A program of another project builds against the installed installer library as its pkg-config
// file says, with the installed headers alone, and runs on the installed library by its SONAME,
// on the root it is given. Without one, the library of the build tree (which has no installed
// root) says so and writes nothing below the program's working directory.
TEST_F(InstallTreeTest, AnOutsideProgramBuildsAgainstTheInstalledInstallerLibrary) {
    if (!haveTool("pkg-config"))
        GTEST_SKIP() << "no pkg-config";
    install(m_tree);
    const fs::path libdir = m_tree / "usr" / SVX_INSTALL_LIBDIR;
    const fs::path source = m_scratch.path() / "outside.cpp";
    std::ofstream(source) << R"(#include <cstdio>
#include "installhelper/bundle.h"
#include "installhelper/global_configuration.h"
int main() {
    using namespace svx::installhelper;
    svx::platform::Error error;
    auto bundle = PqiBundle::bundleForURL(PqiGlobalConfiguration::sharedInstance().systemAppsDirectory() / "None.app", &error);
    std::printf("%s\n", bundle ? "a bundle" : "no bundle");
    return 0;
}
)";
    const std::string pkgConfig = "PKG_CONFIG_SYSROOT_DIR=" + m_tree.string() +
                                  " PKG_CONFIG_LIBDIR=" + (libdir / "pkgconfig").string() + " pkg-config ";
    EXPECT_EQ(outputOf(pkgConfig + "--modversion svx_installer"), SVX_PROJECT_VERSION "\n");
    const fs::path program = m_scratch.path() / "outside";
    ASSERT_EQ(outputOf(SVX_CXX_COMPILER " " SVX_SANITIZE_FLAGS " -o " + program.string() + " " +
                       source.string() + " $(" + pkgConfig + "--cflags --libs svx_installer)"),
              "");
    EXPECT_THAT(linesOf(outputOf("readelf -d " + program.string())),
                ::testing::Contains(::testing::HasSubstr("Shared library: [libsvx_installer.so.1]")));
    EXPECT_THAT(linesOf(outputOf("readelf -d " + (libdir / "libsvx_installer.so.1").string())),
                ::testing::Contains(::testing::HasSubstr("Library soname: [libsvx_installer.so.1]")));

    const fs::path cwd = m_scratch.path() / "cwd";
    fs::create_directories(cwd);
    auto run = [&](const std::string& environment) {
        return outputOf("cd " + cwd.string() + " && env -u SORVEX_RUNTIME_DIR " + environment +
                        " ASAN_OPTIONS=detect_leaks=0 " + program.string());
    };
    EXPECT_EQ(run("SORVEX_ROOT=" + (m_scratch.path() / "state").string() +
                  " LD_LIBRARY_PATH=" + libdir.string() + " 2>/dev/null"),
              "no bundle\n");
    const std::string unrooted = run("-u SORVEX_ROOT LD_LIBRARY_PATH=" SVX_INSTALLER_BUILD_DIR);
    EXPECT_THAT(unrooted, ::testing::HasSubstr("libsvx_installer: no root: SORVEX_ROOT is unset"))
        << unrooted;
    EXPECT_THAT(unrooted, ::testing::EndsWith("no bundle\n")) << unrooted;
    EXPECT_FALSE(fs::exists(cwd / "var"));
}

// Installed, the programs that give files to the device's users end at start, with one line naming
// the user that is missing and status 78 (which their units do not restart), on a system whose
// user database lacks them: here the host's, before systemd-sysusers made them.
TEST_F(InstallTreeTest, InstalledProgramsOfTheDevicesUsersEndWith78WhenAUserIsMissing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "they run as root";
    if (::getpwnam("sorvex-gorrund") != nullptr)
        GTEST_SKIP() << "this system has the device's users";
    install(m_tree);
    for (const char* program : {"usr/sbin/kestrind", "usr/libexec/Grandevel"}) {
        SCOPED_TRACE(program);
        ProcessRunner runner((m_tree / program).string(), {},
                             {"SORVEX_ROOT=" + (m_scratch.path() / "state").string()});
        EXPECT_EQ(runner.waitForExit(kTimeout), 78) << runner.output();
        EXPECT_EQ(occurrences(runner.output(), "No user sorvex-gorrund on this system: run systemd-sysusers"),
                  1u)
            << runner.output();
    }
}

// An installed daemon reads the service definitions installed beside it, not the sources' set.
TEST_F(InstallTreeTest, TheInstalledDaemonReadsTheDefinitionsInstalledBesideIt) {
    install(m_tree);
    for (const auto& entry : fs::directory_iterator(m_tree / "usr/share/sorvex/services"))
        if (entry.path().filename() != "com.orvale.qev.plist")
            fs::remove(entry.path());
    ProcessRunner daemon((m_tree / "usr/sbin/sorvexd").string(), {},
                         {"SORVEX_ROOT=" + (m_scratch.path() / "state").string()});
    ASSERT_TRUE(daemon.waitForOutput("Now accepting query grants, setup complete", 60)) << daemon.output();
    EXPECT_EQ(occurrences(daemon.output(), "Loaded service: "), 1u) << daemon.output();
    EXPECT_TRUE(hasLineWith(daemon.output(), {"Loaded service: ", "[Identifier: com.orvale.qev "}));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(30), 0) << daemon.output();
}

// A second install gives the same tree, except that a configuration file its user changed is kept.
TEST_F(InstallTreeTest, ASecondInstallGivesTheSameTreeAndKeepsEditedConfiguration) {
    install(m_tree);
    const std::vector<std::string> first = listing(m_tree);
    std::map<std::string, std::string> firstContents = contents(m_tree);
    const fs::path pushPlist = m_tree / "etc/sorvex/push.plist";
    const std::string edited =
        "<plist version=\"1.0\"><dict><key>Host</key><string>broker.example</string>"
        "<key>Port</key><integer>8883</integer></dict></plist>\n";
    std::ofstream(pushPlist, std::ios::trunc) << edited;
    firstContents["etc/sorvex/push.plist"] = edited;
    // Edited install settings are kept too, except for the build: the installed one's.
    auto settings = [](const std::string& build) {
        return "<plist version=\"1.0\"><dict><key>ProductBuildVersion</key><string>" + build +
               "</string><key>SupportsWendry</key><false/></dict></plist>\n";
    };
    std::ofstream(m_tree / "etc/sorvex/install.plist", std::ios::trunc) << settings("0.9");
    firstContents["etc/sorvex/install.plist"] = settings(SVX_PROJECT_VERSION);

    install(m_tree);
    EXPECT_EQ(listing(m_tree), first);
    EXPECT_TRUE(contents(m_tree) == firstContents);
    EXPECT_EQ(readText(pushPlist), edited);
}

// systemd-analyze takes unknown keys, bad values and units named nowhere with exit status 0, so any
// output at all fails, and every unit a unit names must be in the tree.
TEST_F(InstallTreeTest, EveryUnitVerifiesAndNamesOnlyInstalledUnits) {
    if (!haveTool("systemd-analyze"))
        GTEST_SKIP() << "no systemd-analyze";
    installWithTheSystemsUnits();
    std::string command = "systemd-analyze verify --man=no --root=" + m_tree.string();
    for (const char* unit : kUnits)
        command += " " + (m_tree / kUnitDir / unit).string();
    EXPECT_EQ(outputOf(command), "");

    const std::regex reference(
        "^(After|Before|Wants|Requires|BindsTo|Sockets|Service|Also|WantedBy|RequiredBy)=(.*)$");
    for (const char* unit : kUnits) {
        for (const std::string& line : linesOf(readText(m_tree / kUnitDir / unit))) {
            std::smatch match;
            if (!std::regex_match(line, match, reference))
                continue;
            std::istringstream names(match[2].str());
            for (std::string name; names >> name;)
                EXPECT_TRUE(fs::exists(m_tree / kUnitDir / name)) << unit << " names " << name;
        }
    }
}

TEST_F(InstallTreeTest, TheServicesAreExposedNoMoreThanTheirThresholds) {
    if (!haveTool("systemd-analyze"))
        GTEST_SKIP() << "no systemd-analyze";
    installWithTheSystemsUnits();
    // sorvexd keeps CAP_NET_ADMIN, netlink, the TUN device and the kernel's tunables; the broker
    // needs none of them; the remote URL agent reads its clients' executables in /proc, as the
    // media analysis daemon does, which has no network at all; the network interface tool is root
    // on the host's network, which it configures; the key store needs nothing but its socket and
    // its key directory. The root services keep only the capabilities their units name (the
    // container manager, the installation helper, the migrator and the crash-log tool CAP_SYS_ADMIN,
    // for trusted. attributes; the container manager and the installation helper CAP_SYS_PTRACE, for
    // their callers' executables), on no network.
    const struct {
        const char* unit;
        double threshold;
    } services[] = {{"sorvexd.service", 2.5},  {"sorvex-push.service", 1.5},      {"lormadin.service", 1.6},
                    {"brevand.service", 1.6},  {"zentarad.service", 1.2},         {"dremmick@.service", 1.7},
                    {"kestrind.service", 2.0}, {"grandevel.service", 2.3},        {"ollander.service", 1.6},
                    {"pruvelt.service", 1.5},  {"svx-data-migrator.service", 1.8}, {"sorvex-keystore.service", 1.0}};
    for (const auto& s : services) {
        const std::string command =
            "systemd-analyze security --offline=yes --no-pager --root=" + m_tree.string() + " " +
            (m_tree / kUnitDir / s.unit).string();
        const std::string out = outputOf(command);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(out, match, std::regex("Overall exposure level for [^:]+: ([0-9.]+)")))
            << out;
        EXPECT_LE(std::stod(match[1].str()), s.threshold) << s.unit << "\n" << out;
    }
}

// The README's install commands are those this test runs (sysusers and tmpfiles on the file
// argument), and they enable every installed unit that can be enabled (itself or through a unit
// whose Also= names it), naming only installed units.
TEST_F(InstallTreeTest, TheReadmesInstallCommandsEnableEveryInstalledUnit) {
    install(m_tree);
    const std::string readme = readText(fs::path(SVX_SOURCE_DIR) / "README.md");
    const auto section = readme.find("## Installing with systemd");
    ASSERT_NE(section, std::string::npos);
    const auto start = readme.find("```sh\n", section);
    ASSERT_NE(start, std::string::npos);
    const auto end = readme.find("```\n", start + 6);
    ASSERT_NE(end, std::string::npos);
    std::string commands = readme.substr(start + 6, end - start - 6);
    for (std::size_t at; (at = commands.find("\\\n")) != std::string::npos;)
        commands.replace(at, 2, " ");
    const std::vector<std::string> lines = linesOf(commands);
    EXPECT_THAT(lines, ::testing::Contains("systemd-sysusers sorvex.conf"));
    EXPECT_THAT(lines, ::testing::Contains("systemd-tmpfiles --create sorvex.conf"));
    std::set<std::string> enabled;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;)
            words.push_back(word);
        if (words.size() < 3 || words[0] != "systemctl" || words[1] != "enable")
            continue;
        for (std::size_t i = 2; i < words.size(); ++i) {
            if (words[i].starts_with("-"))
                continue;
            EXPECT_TRUE(fs::exists(m_tree / kUnitDir / words[i])) << words[i];
            enabled.insert(words[i]);
            for (const std::string& unitLine : linesOf(readText(m_tree / kUnitDir / words[i])))
                if (unitLine.starts_with("Also=")) {
                    std::istringstream also(unitLine.substr(5));
                    for (std::string name; also >> name;)
                        enabled.insert(name);
                }
        }
    }
    for (const auto& entry : fs::directory_iterator(m_tree / kUnitDir)) {
        const std::vector<std::string> unit = linesOf(readText(entry.path()));
        const bool installable = std::any_of(unit.begin(), unit.end(), [](const std::string& line) {
            return line.starts_with("WantedBy=") || line.starts_with("RequiredBy=");
        });
        if (installable) {
            EXPECT_TRUE(enabled.contains(entry.path().filename().string())) << entry.path().filename();
        }
    }
}

// The user and the directories that systemd makes from the tree at boot: the state root laid out
// as the device's "/", the runtime tree root's with the daemon's own directories below it.
TEST_F(InstallTreeTest, SysusersAndTmpfilesMakeTheLayout) {
    if (!haveTool("systemd-sysusers") || !haveTool("systemd-tmpfiles"))
        GTEST_SKIP() << "no systemd-sysusers or systemd-tmpfiles";
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give the directories to the user sorvex";
    const std::vector<std::string> fields = layOut();
    ASSERT_FALSE(fields.empty()) << readText(m_tree / "etc/passwd");
    EXPECT_LT(std::stoul(fields[2]), 1000u);
    EXPECT_EQ(fields[5], "/");
    EXPECT_THAT(fields[6], ::testing::EndsWith("/nologin"));
    // Every user and group the shipped lines name is made (with its own group for a user).
    const std::string groups = "\n" + readText(m_tree / "etc/group");
    for (const std::string& line : linesOf(readText(m_tree / "usr/lib/sysusers.d/sorvex.conf"))) {
        std::istringstream in(line);
        std::string kind, name;
        in >> kind >> name;
        if (kind == "u") {
            EXPECT_FALSE(userFields(name).empty()) << line;
        }
        if (kind == "u" || kind == "g") {
            EXPECT_NE(groups.find("\n" + name + ":"), std::string::npos) << line;
        }
    }
    // The owners below by their names in the tree's passwd.
    std::map<uid_t, std::string> owners{{0, "root"}};
    for (const std::string& line : linesOf(readText(m_tree / "etc/passwd")))
        if (const auto colon = line.find(':'); colon != std::string::npos)
            owners[static_cast<uid_t>(std::stoul(userFields(line.substr(0, colon)).at(2)))] =
                line.substr(0, colon);
    // The collector's user has its number where that is free, as in a fresh tree.
    const std::vector<std::string> collector = userFields("_brevand");
    ASSERT_FALSE(collector.empty());
    EXPECT_EQ(collector[2], "35");
    EXPECT_EQ(collector[3], "35");

    EXPECT_THAT(
        listing(m_tree / "var/lib/sorvex", &owners),
        ::testing::ElementsAre(
            "d 0755 root Library", "d 0755 root Library/Preferences",
            "d 0755 root Library/Preferences/SystemConfiguration", "d 0755 root System",
            "d 0755 root System/Library",
            "l -> /usr/share/sorvex/extension-points root System/Library/ExtensionPoints", "d 0755 root etc",
            "l -> /etc/sorvex root etc/sorvex", "f 0644 sorvex sorvexd.lock", "d 0755 root var",
            "d 0755 root var/containers", "d 0755 root var/containers/Shared",
            "d 0755 root var/containers/Shared/SystemGroup",
            "d 0755 _brevand var/containers/Shared/SystemGroup/systemgroup.com.orvale.nubra.brevand",
            "d 0755 root var/db", "d 0700 _brevand var/db/brevand", "d 0700 _keystore var/db/keystore",
            "d 0755 sorvex-gorrund var/gorrund", "d 0700 sorvex var/mobile",
            "d 0700 sorvex var/mobile/Library", "d 0755 sorvex var/mobile/Library/Zentara",
            "d 0755 root var/root", "d 0755 root var/root/Library", "d 0755 root var/root/Library/Caches",
            "d 0755 root var/root/Library/Caches/gossameld",
            "d 0700 root var/root/Library/Caches/gossameld/spool"));
    EXPECT_THAT(listing(m_tree / "run/sorvex", &owners),
                ::testing::ElementsAre("d 0755 sorvex notify", "d 0700 sorvex pipe", "d 0755 root qlm"));
    struct stat st {};
    ASSERT_EQ(::lstat((m_tree / "var/lib/sorvex").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat((m_tree / "run/sorvex").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The installed daemon as systemd runs it: as sorvex with CAP_NET_ADMIN alone, on the directories
// systemd-tmpfiles made, its sockets made by root in root's qlm/ and handed to it. It answers a
// client's grant request; and its TUN interface, what it keeps the capability for, is made and
// configured with that capability alone.
TEST_F(InstallTreeTest, AsSorvexWithOnlyNetAdminItServesOnTheLayoutAndMakesItsTunInterface) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can run programs as sorvex";
    for (const char* tool :
         {"systemd-sysusers", "systemd-tmpfiles", "systemd-socket-activate", "setpriv", "unshare"})
        if (!haveTool(tool))
            GTEST_SKIP() << "no " << tool;
    // sorvex passes through the scratch directory to the tree, as it passes through / installed.
    ASSERT_EQ(::chmod(m_scratch.path().c_str(), 0755), 0);
    const std::vector<std::string> sorvex = layOut();
    ASSERT_FALSE(sorvex.empty()) << readText(m_tree / "etc/passwd");
    const TreeRoots treeRoots = useTheTreesRoots();
    const fs::path& state = treeRoots.state;
    const fs::path& runtime = treeRoots.runtime;
    const fs::path qlm = runtime / "qlm";
    const fs::path devices = m_scratch.path() / "devices";
    fs::create_directory(devices);

    // This test's user is entitled in the tree's registry: the daemon, as sorvex, may not read
    // another user's executable, so the entry names none.
    daemontest::grantThisUser({{kSVXMessagingEntitlement,
                                platform::Value(platform::Value::Array{platform::Value(kEntitledService)})}});

    auto daemon = runAsNetworkAdministrator(
        devices, sorvex[2], sorvex[3],
        {"/usr/bin/systemd-socket-activate", "-l", (qlm / kSVXDaemonAuthGrantPortName).string(), "-l",
         (qlm / kSVXDaemonQueryAuthGrantPortName).string(),
         "--fdname=" + std::string(kSVXDaemonAuthGrantPortName) + ":" + kSVXDaemonQueryAuthGrantPortName,
         "-ESORVEX_ROOT=" + state.string(), "-ESORVEX_RUNTIME_DIR=" + runtime.string()},
        (m_tree / "usr/sbin/sorvexd").string());
    ASSERT_TRUE(
        daemon->waitForOutput("Listening on " + (qlm / kSVXDaemonQueryAuthGrantPortName).string(), kTimeout))
        << daemon->output();
    GrantedClient granted;
    ASSERT_TRUE(granted.requestGrant(kTimeout)) << daemon->output();
    EXPECT_EQ(
        granted.info["serviceInfo"],
        platform::Value(platform::Value::Dict{{kEntitledService, platform::Value(platform::Value::Array{})}}))
        << daemon->output();
    // Each program on the way execs the next: the activator's process is the daemon.
    const std::vector<std::string> status =
        linesOf(readText("/proc/" + std::to_string(daemon->pid()) + "/status"));
    const std::string id = sorvex[2] + "\t" + sorvex[2] + "\t" + sorvex[2] + "\t" + sorvex[2];
    EXPECT_THAT(status, ::testing::Contains("Uid:\t" + id));
    for (const char* set : {"CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_THAT(status, ::testing::Contains(std::string(set) + ":\t0000000000001000"));
    EXPECT_EQ(daemon->output().find("Refusing"), std::string::npos) << daemon->output();
    granted.queue->sync([&] { granted.client.reset(); });
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitForExit(kTimeout), 0) << daemon->output();

    auto probe = runAsNetworkAdministrator(devices, sorvex[2], sorvex[3], {}, TUN_INTERFACE_PROBE_PATH);
    ASSERT_EQ(probe->waitForExit(kTimeout), 0) << probe->output();
    const std::string out = probe->output();
    EXPECT_TRUE(hasLineWith(out, {"probe: utun0 mtu 1400"})) << out;
    EXPECT_EQ(occurrences(out, "probe: utun0 address "), 1u) << out;
    EXPECT_TRUE(hasLineWith(out, {"probe: utun0 address fe800000000000000000000000050006"})) << out;
    EXPECT_TRUE(hasLineWith(out, {"probe: utun0 router_solicitations 0"})) << out;
}

// The remote URL agent as its units run it on the laid-out tree: started by the activator on its
// two sockets, as "_lormadin" without any capability, it answers an entitled client (a "file:"
// load, refused with an error: no server is needed) and ends with status 0 at SIGTERM.
TEST_F(InstallTreeTest, AsItsOwnUserTheRemoteURLAgentServesOnTheLayout) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can run programs as _lormadin";
    for (const char* tool : {"systemd-sysusers", "systemd-tmpfiles", "systemd-socket-activate", "setpriv"})
        if (!haveTool(tool))
            GTEST_SKIP() << "no " << tool;
    ASSERT_EQ(::chmod(m_scratch.path().c_str(), 0755), 0);
    const std::vector<std::string> agentUser = layOut("_lormadin");
    ASSERT_FALSE(agentUser.empty()) << readText(m_tree / "etc/passwd");
    const TreeRoots treeRoots = useTheTreesRoots();
    const fs::path& state = treeRoots.state;
    const fs::path& runtime = treeRoots.runtime;
    const fs::path qlm = runtime / "qlm";
    daemontest::grantThisUser({{platform::kSVXRemoteURLConnectionEntitlement, platform::Value(true)}});

    const std::string wake = "com.orvale.private.zelkin.svxremoteurlconnection.launch";
    ProcessRunner agent(
        "/usr/bin/systemd-socket-activate",
        {"-l", (qlm / platform::kSVXRemoteURLConnectionDaemonAuthGrantPortName).string(), "-l",
         (qlm / wake).string(),
         "--fdname=" + std::string(platform::kSVXRemoteURLConnectionDaemonAuthGrantPortName) + ":" + wake,
         "-ESORVEX_ROOT=" + state.string(), "-ESORVEX_RUNTIME_DIR=" + runtime.string(), "/usr/bin/setpriv",
         "--reuid=" + agentUser[2], "--regid=" + agentUser[3], "--clear-groups", "--inh-caps=-all",
         "--bounding-set=-all", "--", (m_tree / "usr/libexec/Lormadin").string()},
        {});
    ASSERT_TRUE(agent.waitForOutput("Listening on " + (qlm / wake).string(), kTimeout)) << agent.output();

    auto queue = platform::Queue::createSerial("InstalledAgentClient");
    auto connection =
        platform::qlm::Connection::connect(platform::kSVXRemoteURLConnectionDaemonAuthGrantPortName, *queue);
    ASSERT_TRUE(connection);
    auto replied = std::make_shared<std::promise<std::optional<platform::qlm::Message>>>();
    auto answer = replied->get_future();
    const auto request =
        platform::ZqwEncodeCodableObject(platform::YrxURLRequest{.url = "file:///etc/shadow"});
    queue->sync([&] {
        (*connection)->setEventHandler([](const platform::qlm::Event&) {});
        (*connection)->resume();
        (*connection)
            ->sendWithReply(platform::qlm::Message(platform::Value::Dict{
                                {agents::kSVXRemoteURLRequestKey, platform::Value(*request)}}),
                            *queue, [replied](platform::Result<platform::qlm::Message> reply) {
                                replied->set_value(reply ? std::optional(std::move(*reply)) : std::nullopt);
                            });
    });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(static_cast<int>(kTimeout))), std::future_status::ready);
    const std::optional<platform::qlm::Message> reply = answer.get();
    ASSERT_TRUE(reply) << agent.output();
    EXPECT_EQ((*reply)[agents::kSVXRemoteURLStatusCodeKey], platform::Value(0));
    const auto error = platform::ZqwDecodeError(*(*reply)[agents::kSVXRemoteURLErrorKey].asData());
    ASSERT_TRUE(error) << agent.output();
    EXPECT_EQ(error->code(), -1002);
    const std::vector<std::string> status =
        linesOf(readText("/proc/" + std::to_string(agent.pid()) + "/status"));
    EXPECT_THAT(status, ::testing::Contains("Uid:\t" + agentUser[2] + "\t" + agentUser[2] + "\t" +
                                            agentUser[2] + "\t" + agentUser[2]));
    EXPECT_THAT(status, ::testing::Contains("CapEff:\t0000000000000000"));
    queue->sync([&] { (*connection)->cancel(); });
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(kTimeout), 0) << agent.output();
}

// The shipped registry entries as the installed programs meet them: the daemon, as sorvex with
// CAP_NET_ADMIN, grants the remote URL agent (another user, whose executable it may not read) by
// its user and group; the credentials agent, as sorvex without capabilities, grants the daemon
// (which holds one it lacks, so its executable is unreadable too) by user and group. Names are
// resolved in the tree's user database, as installed.
TEST_F(InstallTreeTest, TheShippedEntriesGrantTheProgramsAsTheirUnitsRunThem) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can run programs as other users";
    for (const char* tool : {"systemd-sysusers", "systemd-tmpfiles", "setpriv", "unshare", "python3"})
        if (!haveTool(tool))
            GTEST_SKIP() << "no " << tool;
    ASSERT_EQ(::chmod(m_scratch.path().c_str(), 0755), 0);
    const std::vector<std::string> sorvex = layOut();
    const std::vector<std::string> agent = userFields("_lormadin");
    ASSERT_FALSE(sorvex.empty() || agent.empty()) << readText(m_tree / "etc/passwd");
    // The readers' own directory, where they make the socket.
    const fs::path probeDir = m_scratch.path() / "probe";
    fs::create_directory(probeDir);
    ASSERT_EQ(::chown(probeDir.c_str(), std::stoul(sorvex[2]), std::stoul(sorvex[3])), 0);
    ASSERT_EQ(::chmod(probeDir.c_str(), 0755), 0);
    const fs::path socket = probeDir / "probe.socket";
    auto as = [](const std::vector<std::string>& user, bool netAdmin) {
        return std::vector<std::string>{"/usr/bin/setpriv",
                                        "--reuid=" + user[2],
                                        "--regid=" + user[3],
                                        "--clear-groups",
                                        "--inh-caps=-all" + (netAdmin ? ",+net_admin" : std::string()),
                                        "--ambient-caps=-all" + (netAdmin ? ",+net_admin" : std::string()),
                                        "--bounding-set=-all" + (netAdmin ? ",+net_admin" : std::string()),
                                        "--"};
    };
    const struct {
        const char* name;
        std::vector<std::string> reader;
        std::vector<std::string> client;
        std::string holds;
    } cases[] = {
        {"the daemon grants the remote URL agent", as(sorvex, true), as(agent, false),
         "holds com.orvale.private.svx.messaging com.orvale.private.svx.urgent-priority-messaging"},
        {"the credentials agent grants the daemon", as(sorvex, false), as(sorvex, true),
         "holds com.orvale.private.svx.remotecredentials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reader{
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && "
            "shift 2 && exec \"$@\"",
            "sh",
            (m_tree / "etc/passwd").string(),
            (m_tree / "etc/group").string()};
        reader.insert(reader.end(), c.reader.begin(), c.reader.end());
        reader.insert(reader.end(), {ENTITLEMENT_PROBE_PATH, socket.string(),
                                     (m_tree / "etc/sorvex/entitlements").string()});
        ProcessRunner probe("/usr/bin/unshare", reader, {});
        ASSERT_TRUE(probe.waitForOutput("ready", kTimeout)) << probe.output();
        std::vector<std::string> client = c.client;
        client.insert(client.end(), {"/usr/bin/python3", "-c",
                                     "import socket, sys\ns = socket.socket(socket.AF_UNIX)\n"
                                     "s.connect(sys.argv[1])\ns.recv(1)",
                                     socket.string()});
        ProcessRunner connecting(client.front(), std::vector<std::string>(client.begin() + 1, client.end()),
                                 {});
        EXPECT_EQ(probe.waitForExit(kTimeout), 0) << probe.output();
        EXPECT_TRUE(hasLineWith(probe.output(), {c.holds})) << probe.output();
        EXPECT_TRUE(hasLineWith(probe.output(), {"executable \"\""})) << probe.output();
        EXPECT_EQ(connecting.waitForExit(kTimeout), 0) << connecting.output();
    }
}

// zentarad as its units start it: as the mobile user "sorvex" without capabilities, on the laid-out
// tree, it serves an entitled client, runs the analysis that is due on a library python3 wrote,
// keeps its database as its own and ends by itself.
TEST_F(InstallTreeTest, AsTheMobileUserZentaradAnalysesOnTheLayout) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can run programs as sorvex";
    for (const char* tool :
         {"systemd-sysusers", "systemd-tmpfiles", "systemd-socket-activate", "setpriv", "python3", "sqlite3"})
        if (!haveTool(tool))
            GTEST_SKIP() << "no " << tool;
    ASSERT_EQ(::chmod(m_scratch.path().c_str(), 0755), 0);
    const std::vector<std::string> mobile = layOut("sorvex");
    ASSERT_FALSE(mobile.empty()) << readText(m_tree / "etc/passwd");
    const TreeRoots treeRoots = useTheTreesRoots();
    const fs::path qlm = treeRoots.runtime / "qlm";
    daemontest::grantThisUser({{"com.orvale.zentarad.client", platform::Value(true)}});
    ASSERT_EQ(outputOf("python3 " ZENTARA_FIXTURE " " + treeRoots.state.string() + " library 4 1"), "");

    ProcessRunner daemon(
        "/usr/bin/systemd-socket-activate",
        {"-l", (qlm / "com.orvale.zentara").string(), "--fdname=com.orvale.zentara",
         "-ESORVEX_ROOT=" + treeRoots.state.string(), "-ESORVEX_RUNTIME_DIR=" + treeRoots.runtime.string(),
         "-ESORVEX_SYSFS_DIR=" + (m_scratch.path() / "no-sysfs").string(), "/usr/bin/setpriv",
         "--reuid=" + mobile[2], "--regid=" + mobile[3], "--clear-groups", "--inh-caps=-all",
         "--bounding-set=-all", "--", (m_tree / "usr/libexec/zentarad").string()},
        {});
    ASSERT_TRUE(daemon.waitForOutput("Listening on " + (qlm / "com.orvale.zentara").string(), kTimeout))
        << daemon.output();

    auto queue = platform::Queue::createSerial("InstalledZentaraClient");
    auto connection = platform::qlm::Connection::connect("com.orvale.zentara", *queue);
    ASSERT_TRUE(connection);
    auto replied = std::make_shared<std::promise<bool>>();
    auto answer = replied->get_future();
    queue->sync([&] {
        (*connection)->setEventHandler([](const platform::qlm::Event&) {});
        (*connection)->resume();
        (*connection)
            ->sendWithReply(
                platform::qlm::Message(platform::Value::Dict{
                    {"selector", platform::Value("storeAnalysis:forAsset:withReply:")},
                    {"analysis", platform::Value(platform::Value::Dict{{"version", platform::Value(1)}})},
                    {"asset", platform::Value("p0")}}),
                *queue, [replied](platform::Result<platform::qlm::Message> reply) {
                    replied->set_value(reply.ok());
                });
    });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(static_cast<int>(kTimeout))), std::future_status::ready);
    EXPECT_TRUE(answer.get()) << daemon.output();
    const std::vector<std::string> status =
        linesOf(readText("/proc/" + std::to_string(daemon.pid()) + "/status"));
    EXPECT_THAT(status, ::testing::Contains("Uid:\t" + mobile[2] + "\t" + mobile[2] + "\t" + mobile[2] +
                                            "\t" + mobile[2]));
    EXPECT_THAT(status, ::testing::Contains("CapEff:\t0000000000000000"));
    queue->sync([&] { (*connection)->cancel(); });

    EXPECT_EQ(daemon.waitForExit(120), 0) << daemon.output();
    const fs::path database = treeRoots.state / "var/mobile/Library/Zentara/zentara.sqlite";
    EXPECT_EQ(outputOf("sqlite3 " + database.string() + " 'SELECT count(*) FROM Assets;'"), "5\n");
    struct stat st {};
    ASSERT_EQ(::stat(database.c_str(), &st), 0);
    EXPECT_EQ(std::to_string(st.st_uid), mobile[2]);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace svx::testing
