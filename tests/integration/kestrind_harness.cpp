/*
 * Runs kestrind through the socket activator inside a test's own root. The constructor lays out
 * the runtime and registry directories, entitle() writes registry entries, and start() launches
 * the activator and waits until it listens. The runner in m_daemon is kept after kill(), so the
 * output of the ended run stays readable until the next start(). kestrindActivatorArguments()
 * stands outside the class because another fixture builds its command line from it too.
 */
#include "kestrind_harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "containers/client/command_protocol.h"
#include "containers/daemon.h"
#include "platform/plist.h"
#include "platform/roots.h"

extern char** environ;

namespace svx::testing {

namespace fs = std::filesystem;
using platform::Value;

namespace {
constexpr double kTimeout = 20;
}  // namespace

std::string KestrindHarness::whyUnavailable() {
    if (::geteuid() != 0) {
        return "kestrind runs as root";
    }
    if (::access(kSocketActivator, X_OK) != 0) {
        return std::string(kSocketActivator) + " is not installed";
    }
    return {};
}

KestrindHarness::KestrindHarness() : m_root(std::make_unique<platform::ScopedTestRoot>()) {
    m_qlm = platform::Roots::runtimeDir() / "qlm";
    fs::create_directories(m_qlm);
    const fs::path registry = root() / "etc/sorvex/entitlements";
    fs::create_directories(registry);
    // create_directories leaves the modes to the umask, so they are set outright here.
    for (const fs::path& dir :
         {platform::Roots::runtimeDir(), m_qlm, root() / "etc", root() / "etc/sorvex", registry}) {
        ::chmod(dir.c_str(), 0755);
    }
}

KestrindHarness::~KestrindHarness() {
    m_daemon.reset();
}

void KestrindHarness::entitle(const std::string& name, const fs::path& executable,
                              const std::string& identifier, Value::Dict entitlements) {
    const Value entry(Value::Dict{{"user", Value(0)},
                                  {"executable", Value(executable.native())},
                                  {"signingIdentifier", Value(identifier)},
                                  {"entitlements", Value(std::move(entitlements))}});
    const fs::path file = root() / "etc/sorvex/entitlements" / (name + ".plist");
    std::ofstream(file) << platform::plist::encodeXML(entry).value();
    ::chmod(file.c_str(), 0644);
}

std::vector<std::string> kestrindActivatorArguments(const fs::path& qlm) {
    std::vector<std::string> args = {
        "-l", (qlm / containers::kKqmServiceName).native(), "-l",
        (qlm / containers::kKqmUpcallServiceName).native(),
        std::string("--fdname=") + containers::kKqmServiceName + ":" + containers::kKqmServiceName};
    // A bare name after -E passes on this process's own value. LISTEN_* and NOTIFY_SOCKET are left
    // out because they describe this process's supervisor, not the activator's sockets.
    for (char** entry = environ; *entry; ++entry) {
        const std::string name(*entry, std::strcspn(*entry, "="));
        if (name.rfind("LISTEN_", 0) != 0 && name != "NOTIFY_SOCKET") {
            args.push_back("-E" + name);
        }
    }
    args.push_back("-ESORVEX_LOG_DEBUG=1");
    args.push_back(KESTRIND_PATH);
    return args;
}

bool KestrindHarness::start() {
    // The old runner goes before a new activator binds the same socket paths.
    m_daemon.reset();
    std::vector<std::string> args = kestrindActivatorArguments(m_qlm);
    m_daemon = std::make_unique<ProcessRunner>(kSocketActivator, args, std::vector<std::string>{});
    // The upcall socket is the last -l argument, so its line means that both sockets listen.
    return m_daemon->waitForOutput("Listening on " + (m_qlm / containers::kKqmUpcallServiceName).native(),
                                   kTimeout);
}

void KestrindHarness::kill() {
    if (m_daemon) {
        m_daemon->signal(SIGKILL);
        (void)m_daemon->waitForExit(kTimeout);
    }
}

}  // namespace svx::testing
