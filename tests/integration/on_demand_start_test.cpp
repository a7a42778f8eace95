// The daemon started on demand, as its socket units start it: the activator listens on the
// services' sockets, runs the daemon at the first client and hands it the sockets by name. The
// daemon then serves as when it binds them itself, and tells the service manager when it is ready
// and when it stops.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core/daemon_grant_query_interface.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "granted_client.h"
#include "platform/launch.h"
#include "platform/qlm.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"

extern char** environ;

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr const char* kActivator = "/usr/bin/systemd-socket-activate";
constexpr const char* kUnknownService = "com.orvale.svx.daemon.unknown";
constexpr double kTimeout = 20;

sockaddr_un addressOf(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

// The service manager's end of the readiness protocol: a datagram socket the daemon writes to.
class NotifySocket {
  public:
    explicit NotifySocket(fs::path path) : m_path(std::move(path)) {
        m_fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_un address = addressOf(m_path);
        ::bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    const fs::path& path() const { return m_path; }
    // The next notice, or empty when none comes in `seconds`.
    std::string next(double seconds) {
        pollfd p{m_fd.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) {
            return {};
        }
        char buffer[512];
        const ssize_t n = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    fs::path m_path;
    platform::qlm::UniqueFd m_fd;
};

// Sends a cache request to the query service; whether its reply came back.
bool queryServiceAnswers() {
    auto queue = platform::Queue::createSerial("OnDemandStartQuery");
    auto connection = platform::qlm::Connection::connect(kSVXDaemonQueryAuthGrantPortName, *queue);
    if (!connection) {
        return false;
    }
    auto replied = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = replied->get_future();
    queue->sync([&] {
        (*connection)->setEventHandler([](const platform::qlm::Event&) {});
        (*connection)->resume();
        (*connection)
            ->sendWithReply(
                platform::qlm::Message(Value::Dict{{kSVXQueryServiceCacheRequestKey, Value(true)},
                                                   {kSVXQueryTransactionIDKey, Value("on-demand")}}),
                *queue, [replied](platform::Result<platform::qlm::Message> reply) {
                    replied->set_value(reply && (*reply)[kSVXQueryTransactionIDKey] == Value("on-demand"));
                });
    });
    const bool answered =
        answer.wait_for(std::chrono::duration<double>(kTimeout)) == std::future_status::ready && answer.get();
    queue->sync([&] { (*connection)->cancel(); });
    return answered;
}

// A socket the activator opens: the service it is named after, and its file below qlm/.
struct Handed {
    const char* name;
    const char* file;
};

struct StartCase {
    const char* caseName;
    std::vector<Handed> handed;  // none: the daemon runs by itself and binds both services
    bool datagram;               // the activator's sockets are datagram sockets
    // 0: it serves, and ends with 0 at SIGTERM; else the status it ends with at once.
    int status;
    std::vector<std::string> logged;  // each logged once
    friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.caseName; }
};

class OnDemandStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(OnDemandStartTest, ServesOnHandedOrBoundSocketsAndRefusesWrongOnes) {
    const StartCase& c = GetParam();
    if (!c.handed.empty() && ::access(kActivator, X_OK) != 0) {
        GTEST_SKIP() << kActivator << " is not installed";
    }
    platform::ScopedTestRoot root;
    daemontest::grantThisProgram(
        {{kSVXMessagingEntitlement, Value(Value::Array{Value(testing::kEntitledService)})}});
    const fs::path qlm = platform::Roots::runtimeDir() / "qlm";
    fs::create_directories(qlm);
    ::chmod(platform::Roots::runtimeDir().c_str(), 0755);
    ::chmod(qlm.c_str(), 0755);
    NotifySocket notify(root.path() / "notify.sock");
    const std::string notifyVariable = "NOTIFY_SOCKET=" + notify.path().native();

    std::unique_ptr<testing::ProcessRunner> daemon;
    if (c.handed.empty()) {
        daemon = std::make_unique<testing::ProcessRunner>(SORVEXD_PATH, std::vector<std::string>{},
                                                          std::vector<std::string>{notifyVariable});
        // It binds its sockets at the end of its start-up: a client before that finds none.
        ASSERT_TRUE(daemon->waitForOutput("Now accepting query grants, setup complete", kTimeout))
            << daemon->output();
    } else {
        std::vector<std::string> args;
        std::string names;
        for (const Handed& h : c.handed) {
            args.insert(args.end(), {"-l", (qlm / h.file).native()});
            names += (names.empty() ? "" : ":") + std::string(h.name);
        }
        args.push_back("--fdname=" + names);
        if (c.datagram) {
            args.push_back("--datagram");
        }
        // The activator gives its child only what it is told to.
        for (char** entry = environ; *entry; ++entry) {
            const std::string name(*entry, std::strcspn(*entry, "="));
            if (name != "NOTIFY_SOCKET" && name.rfind("LISTEN_", 0) != 0) {
                args.push_back("-E" + name);
            }
        }
        args.push_back("-E" + notifyVariable);
        args.push_back(SORVEXD_PATH);
        daemon = std::make_unique<testing::ProcessRunner>(kActivator, args, std::vector<std::string>{});
        ASSERT_TRUE(daemon->waitForOutput("Listening on " + (qlm / c.handed.back().file).native(), kTimeout))
            << daemon->output();
        EXPECT_EQ(daemon->output().find("sorvexd launched"), std::string::npos)
            << "ran before its first client";
    }

    // Whether the activator made the socket file of `service`.
    const auto handedAtItsPath = [&c](const char* service) {
        return std::any_of(c.handed.begin(), c.handed.end(),
                           [&](const Handed& h) { return std::string(h.file) == service; });
    };
    if (c.status != 0) {
        // Its first client starts it, and it refuses what it was handed.
        const fs::path first = qlm / c.handed.front().file;
        platform::qlm::UniqueFd client(
            ::socket(AF_UNIX, (c.datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
        const sockaddr_un address = addressOf(first);
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::send(client.get(), "x", 1, 0), 1);
        EXPECT_EQ(daemon->waitForExit(kTimeout), c.status) << daemon->output();
        EXPECT_TRUE(testing::hasLineWith(daemon->output(), {"must be a listening Unix stream socket on " +
                                                                (qlm / kSVXDaemonAuthGrantPortName).native(),
                                                            "not starting"}))
            << daemon->output();
        // No service opened.
        EXPECT_EQ(daemon->output().find("Opening up the grant port"), std::string::npos) << daemon->output();
        for (const char* service : {kSVXDaemonAuthGrantPortName, kSVXDaemonQueryAuthGrantPortName}) {
            EXPECT_EQ(fs::exists(qlm / service), handedAtItsPath(service)) << service;
        }
    } else {
        // The first client connects and asks before the daemon runs.
        testing::GrantedClient granted;
        ASSERT_TRUE(granted.requestGrant(kTimeout)) << daemon->output();
        EXPECT_EQ(granted.info["serviceInfo"],
                  Value(Value::Dict{{testing::kEntitledService, Value(Value::Array{})}}))
            << daemon->output();
        EXPECT_TRUE(queryServiceAnswers()) << daemon->output();
        EXPECT_EQ(notify.next(kTimeout), "READY=1") << daemon->output();
        granted.queue->sync([&] { granted.client.reset(); });

        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->waitForExit(kTimeout), 0) << daemon->output();
        EXPECT_EQ(notify.next(kTimeout), "STOPPING=1");
        // Only the sockets it was handed stay, for the next client to start it again.
        for (const char* service : {kSVXDaemonAuthGrantPortName, kSVXDaemonQueryAuthGrantPortName}) {
            EXPECT_EQ(fs::exists(qlm / service), handedAtItsPath(service)) << service;
        }
    }
    for (const std::string& line : c.logged) {
        EXPECT_EQ(testing::occurrences(daemon->output(), line), 1u) << line << "\n" << daemon->output();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, OnDemandStartTest,
    ::testing::Values(StartCase{"BindsItself", {}, false, 0, {}},
                      StartCase{"BothHanded",
                                {{kSVXDaemonAuthGrantPortName, kSVXDaemonAuthGrantPortName},
                                 {kSVXDaemonQueryAuthGrantPortName, kSVXDaemonQueryAuthGrantPortName}},
                                false,
                                0,
                                {}},
                      // An unknown one is closed; the service that got none binds its own.
                      StartCase{"UnknownNameAndOneMissing",
                                {{kSVXDaemonAuthGrantPortName, kSVXDaemonAuthGrantPortName},
                                 {kUnknownService, kUnknownService}},
                                false,
                                0,
                                {"Closing the socket handed for \"" + std::string(kUnknownService) +
                                     "\": no service of that name",
                                 "No socket handed for service \"" +
                                     std::string(kSVXDaemonQueryAuthGrantPortName) + "\": it binds its own"}},
                      StartCase{"WrongPath",
                                {{kSVXDaemonAuthGrantPortName, "elsewhere"},
                                 {kSVXDaemonQueryAuthGrantPortName, kSVXDaemonQueryAuthGrantPortName}},
                                false,
                                platform::kExitConfigurationError,
                                {"it is bound to "}},
                      StartCase{"WrongKind",
                                {{kSVXDaemonAuthGrantPortName, kSVXDaemonAuthGrantPortName}},
                                true,
                                platform::kExitConfigurationError,
                                {"it is not a stream socket"}}),
    [](const auto& info) { return std::string(info.param.caseName); });

}  // namespace
}  // namespace svx
