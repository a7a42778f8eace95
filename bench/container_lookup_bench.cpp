// Look-ups of an existing container (command 0 without creation) through the command client, one
// request at a time, against kestrind started as its socket unit starts it (the activator holding
// both of its sockets, the daemon run at the first client) on a root of its own; beside a QLM echo
// server in another process that answers the same request with the same reply, through the same
// client, so that the difference is what the daemon does with a request.
//
// kestrind runs as root and its activator must be installed: without them the row says "skipped".
// The program is its own echo server, started with --serve-echo.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "comparison.h"
#include "containers/client/command_client.h"
#include "containers/client/command_protocol.h"
#include "containers/daemon.h"
#include "echo_listener.h"
#include "platform/file_operations.h"
#include "platform/plist.h"
#include "platform/qlm.h"
#include "platform/queue.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace qlm = svx::platform::qlm;
namespace Key = svx::containers::KqmContainerManagerQLMMessage;
using svx::containers::KqmCommandClient;
using svx::platform::Roots;
using svx::platform::Value;

constexpr const char* kActivator = "/usr/bin/systemd-socket-activate";
constexpr const char* kWhat = "command 0 look-up of an existing container";
constexpr int kLookUpsPerRound = 2000;
constexpr double kTimeout = 20;

const Value::Dict kCreate = {{Key::Command, Value(0)},
                             {Key::ContainerClass, Value(2)},
                             {Key::UserID, Value(1)},
                             {Key::CreateIfNecessary, Value(true)}};
const Value::Dict kLookUp = {{Key::Command, Value(0)},
                             {Key::ContainerClass, Value(2)},
                             {Key::UserID, Value(1)},
                             {Key::CreateIfNecessary, Value(false)}};

std::uint64_t replyCode(const Value::Dict& reply) {
    auto found = reply.find(svx::containers::KqmContainerManagerQLMReply::ReplyError);
    return found == reply.end() ? 0 : found->second.asUInt().value_or(0);
}

std::size_t frameSize(const Value::Dict& body) {
    qlm::FrameHeader header;
    header.flags = qlm::kFrameFlagWantsReply;
    header.messageID = 1;
    auto frame = qlm::encodeFrame(header, body, {});
    return frame ? frame->size() : 0;
}

// ---- the echo server ------------------------------------------------------------------------

// Listens under the container manager's name in the runtime directory it is given, says "ready",
// reads the path of the reply it is to give from stdin, answers every request with it, says
// "ready" again, and goes at the end of its stdin.
int serveEcho(const char* runtimeDir) {
    ::setenv("SORVEX_RUNTIME_DIR", runtimeDir, 1);
    auto queue = svx::platform::Queue::createSerial("bench.echo");
    static std::mutex mutex;
    static Value::Dict reply;
    auto listener =
        svxbench::listenAndAnswer(svx::containers::kKqmServiceName, *queue, [](const qlm::Message&) {
            std::lock_guard lock(mutex);
            return reply;
        });
    if (!listener)
        return 1;
    svxbench::sayReady();
    std::ifstream in(svxbench::readLineFromParent(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    auto decoded = svx::platform::plist::decode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!decoded || !decoded->asDict())
        return 1;
    {
        std::lock_guard lock(mutex);
        reply = *decoded->asDict();
    }
    svxbench::sayReady();
    svxbench::waitForEndOfInput();
    return 0;
}

// ---- the daemon -----------------------------------------------------------------------------

// The runtime directories and the entitlement registry, whose one entry entitles this program.
void prepareRoot(const fs::path& root) {
    const fs::path qlmDir = Roots::runtimeDir() / "qlm";
    const fs::path registry = root / "etc/sorvex/entitlements";
    fs::create_directories(qlmDir);
    fs::create_directories(registry);
    for (const fs::path& dir : {Roots::runtimeDir(), qlmDir, root / "etc", root / "etc/sorvex", registry})
        ::chmod(dir.c_str(), 0755);
    const Value entry(Value::Dict{
        {"user", Value(0)},
        {"executable", Value(fs::read_symlink("/proc/self/exe").native())},
        {"signingIdentifier", Value("com.example.bench")},
        {"entitlements", Value(Value::Dict{{svx::containers::kKqmEntitlementAllowed, Value(true)}})}});
    const fs::path file = registry / "bench.plist";
    std::ofstream(file) << svx::platform::plist::encodeXML(entry).value();
    ::chmod(file.c_str(), 0644);
}

// As the socket unit does: both sockets under one name, the daemon run at the first client.
std::unique_ptr<svx::testing::ProcessRunner> startDaemon() {
    const fs::path qlmDir = Roots::runtimeDir() / "qlm";
    std::vector<std::string> args = {
        "-l", (qlmDir / svx::containers::kKqmServiceName).native(), "-l",
        (qlmDir / svx::containers::kKqmUpcallServiceName).native(),
        std::string("--fdname=") + svx::containers::kKqmServiceName + ":" + svx::containers::kKqmServiceName};
    for (char** entry = environ; *entry; ++entry) {
        const std::string name(*entry, std::strcspn(*entry, "="));
        if (name.rfind("LISTEN_", 0) != 0 && name != "NOTIFY_SOCKET")
            args.push_back("-E" + name);
    }
    args.push_back(KESTRIND_PATH);
    auto daemon = std::make_unique<svx::testing::ProcessRunner>(kActivator, args, std::vector<std::string>{});
    if (!daemon->waitForOutput("Listening on " + (qlmDir / svx::containers::kKqmUpcallServiceName).native(),
                               kTimeout)) {
        std::fprintf(stderr, "the activator did not start:\n%s\n", daemon->output().c_str());
        return nullptr;
    }
    return daemon;
}

// `kLookUpsPerRound` look-ups one after the other, each answered by the container.
std::optional<double> lookUps(KqmCommandClient& client, bool checkCode) {
    const double start = svxbench::now();
    for (int i = 0; i < kLookUpsPerRound; ++i) {
        auto reply = client.send(kLookUp, kTimeout);
        if (!reply || (checkCode && replyCode(*reply) != 1))
            return std::nullopt;
    }
    return (svxbench::now() - start) / kLookUpsPerRound;
}

int run(const std::string& self) {
    svx::platform::ScopedTestRoot root;
    prepareRoot(root.path());
    const fs::path echoRuntime = root.path() / "echo-run";
    fs::create_directories(echoRuntime);
    ::chmod(echoRuntime.c_str(), 0755);

    svxbench::ChildProcess echo(self, {"--serve-echo", echoRuntime.native()});
    if (echo.readLine() != "ready") {
        std::fprintf(stderr, "the echo server did not start\n");
        return 1;
    }
    // The same client reaches the echo server: its runtime directory is this process's while
    // the client connects.
    auto previous = Roots::exchangeOverrideForTesting({root.path(), echoRuntime});
    auto reference = KqmCommandClient::connect();
    Roots::exchangeOverrideForTesting(std::move(previous));

    std::unique_ptr<svx::testing::ProcessRunner> daemon = startDaemon();
    if (!daemon || !reference)
        return 1;
    int status = 1;
    {
        auto ours = KqmCommandClient::connect();
        std::optional<Value::Dict> created, found;
        if (ours) {
            if (auto reply = (*ours)->send(kCreate, kTimeout))
                created = *reply;
            if (auto reply = (*ours)->send(kLookUp, kTimeout))
                found = *reply;
        }
        if (!created || replyCode(*created) != 1 || !found || replyCode(*found) != 1) {
            std::fprintf(stderr, "kestrind did not create and find the container:\n%s\n",
                         daemon->output().c_str());
        } else {
            const fs::path file = root.path() / "reply.plist";
            std::ofstream(file) << svx::platform::plist::encodeXML(Value(*found)).value();
            if (!echo.writeLine(file.native()) || echo.readLine() != "ready") {
                std::fprintf(stderr, "the echo server did not take the reply\n");
            } else {
                const std::string sizes = std::to_string(frameSize(kLookUp)) + " B request, " +
                                          std::to_string(frameSize(*found)) + " B reply";
                svxbench::run({std::string(kWhat) + " (" + sizes + ")", "QLM echo of the same frames",
                               [&] { return lookUps(**ours, true); },
                               [&] { return lookUps(**reference, false); }});
                status = 0;
            }
        }
    }
    daemon.reset();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--serve-echo") == 0)
        return serveEcho(argv[2]);
    if (::geteuid() != 0 || ::access(kActivator, X_OK) != 0) {
        std::fprintf(stderr, "kestrind runs as root, started by %s: the look-ups are skipped\n", kActivator);
        svxbench::printRow(kWhat, "-", "QLM echo of the same frames", "skipped", "-");
        return 0;
    }
    const int status = run(fs::read_symlink("/proc/self/exe").native());
    if (status != 0)
        svxbench::printRow(kWhat, "-", "QLM echo of the same frames", "failed", "-");
    return status;
}
