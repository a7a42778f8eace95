// Two processes over a named service, on real dispatcher threads: the helper program
// (qlm_peer_helper.cpp) connects, passes a pipe, asks for a reply and finally dies on request.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/plist.h"
#include "platform/qlm.h"
#include "platform/queue.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

extern char** environ;

namespace svx::platform::qlm {
namespace {

namespace fs = std::filesystem;

constexpr const char* kService = "com.orvale.svx.peer-test";
constexpr auto kTimeout = std::chrono::seconds(20);

// What the service saw, filled on its queue and awaited by the test thread.
class Inbox {
  public:
    void put(std::function<void()> change) {
        {
            std::lock_guard lock(m_mutex);
            change();
        }
        m_changed.notify_all();
    }
    // Runs `read` under the lock.
    void read(const std::function<void()>& read) {
        std::lock_guard lock(m_mutex);
        read();
    }
    // Waits until `ready` holds (checked under the lock); false on timeout.
    bool waitFor(const std::function<bool()>& ready) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kTimeout, ready);
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

TEST(QlmTwoProcessTest, MessagesDescriptorsRepliesIdentityAndEntitlements) {
    ScopedTestRoot root;  // before any thread: it sets the environment the helper inherits
    const fs::path helper = fs::path(SVX_BINARY_DIR) / "src/platform/qlm_peer_helper";
    ASSERT_TRUE(fs::exists(helper)) << helper;
    const std::string helperExecutable = fs::canonical(helper).native();

    // The helper, as this user, is registered; this test program is not.
    fs::path registryDirectory = root.path() / "etc/sorvex/entitlements";
    fs::create_directories(registryDirectory);
    fs::permissions(registryDirectory, fs::perms(0755));
    {
        Value::Dict entitlements = {{"com.orvale.svx.messaging", Value(Value::Array{Value("svc.a")})},
                                    {"com.orvale.svx.session", Value(true)},
                                    {"com.orvale.svx.other", Value(7)}};
        std::ofstream(registryDirectory / "helper.plist")
            << plist::encodeXML(Value(Value::Dict{{"user", Value(static_cast<std::int64_t>(::geteuid()))},
                                                  {"executable", Value(helperExecutable)},
                                                  {"entitlements", Value(entitlements)}}))
                   .value();
    }
    const bool asRoot = ::geteuid() == 0;  // only root-owned registry files count

    std::shared_ptr<Queue> queue = Queue::createSerial("qlm.peer-test");
    Inbox inbox;
    std::vector<std::shared_ptr<Connection>> accepted;
    std::vector<std::vector<Event>> events;  // per accepted connection
    auto created = Listener::create(kService, *queue, [&](std::shared_ptr<Connection> connection) {
        std::size_t index;
        inbox.put([&] {
            index = accepted.size();
            accepted.push_back(connection);
            events.emplace_back();
        });
        connection->setEventHandler([&, index, raw = connection.get()](const Event& event) {
            if (const Message* m = std::get_if<Message>(&event); m && (*m)["op"] == Value("ping")) {
                std::optional<Message> reply = m->createReply();
                ASSERT_TRUE(reply);
                reply->set("n", Value(*(*m)["n"].asInt() + 1));
                ASSERT_TRUE(raw->send(std::move(*reply)));
            }
            inbox.put([&] { events[index].push_back(event); });
        });
        connection->resume();
    });
    ASSERT_TRUE(created) << created.error().description();
    std::shared_ptr<Listener> listener = *created;

    pid_t child = 0;
    char* argv[] = {const_cast<char*>(helperExecutable.c_str()), const_cast<char*>(kService), nullptr};
    ASSERT_EQ(::posix_spawn(&child, helperExecutable.c_str(), nullptr, nullptr, argv, environ), 0);

    auto opAt = [&](std::size_t index, const char* op) -> const Message* {
        for (const Event& e : events[index]) {
            if (const Message* m = std::get_if<Message>(&e); m && (*m)["op"] == Value(op)) {
                return m;
            }
        }
        return nullptr;
    };

    ASSERT_TRUE(inbox.waitFor([&] { return !accepted.empty() && opAt(0, "got-reply") != nullptr; }));
    std::shared_ptr<Connection> connection = accepted[0];

    // The kernel's view of the helper.
    const PeerIdentity& peer = connection->peer();
    EXPECT_EQ(peer.pid, child);
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_EQ(peer.gid, ::getegid());
    EXPECT_EQ(peer.executablePath, helperExecutable);
    EXPECT_EQ(peer.token.pid(), child);

    // The pipe's read end arrived; what the helper wrote before sending it is there.
    Message pipeMessage;
    Message report;
    inbox.read([&] {
        const Message* pipeSent = opAt(0, "pipe");  // sent before the request, so here by now
        ASSERT_NE(pipeSent, nullptr);
        pipeMessage = *pipeSent;
        report = *opAt(0, "got-reply");
    });
    UniqueFd pipe(pipeMessage.copyDescriptor("pipe"));
    ASSERT_TRUE(pipe.valid());
    char buffer[64] = {};
    ASSERT_GT(::read(pipe.get(), buffer, sizeof buffer - 1), 0);
    EXPECT_STREQ(buffer, "written by the helper");

    // The helper's request got our reply (it reports the n it received).
    EXPECT_EQ(report["n"], Value(42));

    // Entitlements: exactly the names asked for that the helper holds; none for this program.
    EntitlementRegistry& registry = EntitlementRegistry::sharedInstance();
    std::vector<std::string> names = {"com.orvale.svx.messaging", "com.orvale.svx.session",
                                      "com.orvale.svx.absent"};
    if (asRoot) {
        EXPECT_EQ(registry.copyValuesForEntitlements(peer.token, names),
                  (Value::Dict{{"com.orvale.svx.messaging", Value(Value::Array{Value("svc.a")})},
                               {"com.orvale.svx.session", Value(true)}}));
        EXPECT_EQ(registry.copyValueForEntitlement(peer, "com.orvale.svx.other"), Value(7));
    }
    auto self = Connection::connect(kService, *queue);
    ASSERT_TRUE(self) << self.error().description();
    ASSERT_TRUE(inbox.waitFor([&] { return accepted.size() == 2; }));
    EXPECT_EQ(accepted[1]->peer().pid, ::getpid());
    EXPECT_TRUE(registry.copyValuesForEntitlements(accepted[1]->peer().token, names).empty());

    // A request the helper answers by dying: its handler runs once, with an error.
    int replyCalls = 0;
    std::optional<Error> replyError;
    connection->sendWithReply(Message(Value::Dict{{"op", Value("die")}}), *queue, [&](Result<Message> reply) {
        inbox.put([&] {
            ++replyCalls;
            if (!reply) {
                replyError = reply.error();
            }
        });
    });
    auto invalidCount = [&] {
        std::size_t n = 0;
        for (const Event& e : events[0]) {
            n += std::holds_alternative<ErrorEvent>(e) &&
                 std::get<ErrorEvent>(e) == ErrorEvent::ConnectionInvalid;
        }
        return n;
    };
    ASSERT_TRUE(inbox.waitFor([&] { return replyCalls == 1 && invalidCount() == 1; }));
    ASSERT_TRUE(replyError);
    EXPECT_EQ(replyError->code(), kQLMErrorConnectionInvalid);

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Its connection is closed: its token no longer holds anything.
    EXPECT_TRUE(registry.copyValuesForEntitlements(peer.token, names).empty());

    listener->cancel();
    queue->sync([&] {
        for (auto& c : accepted) {
            c->cancel();
        }
        (*self)->cancel();
    });
    inbox.put([&] { EXPECT_EQ(replyCalls, 1); });
}

// Registers `helperExecutable` for this process's user under the current root.
void registerHelper(const std::string& helperExecutable) {
    fs::path registryDirectory = Roots::root() / "etc/sorvex/entitlements";
    fs::create_directories(registryDirectory);
    fs::permissions(registryDirectory, fs::perms(0755));
    std::ofstream(registryDirectory / "helper.plist")
        << plist::encodeXML(Value(Value::Dict{{"user", Value(static_cast<std::int64_t>(::geteuid()))},
                                              {"executable", Value(helperExecutable)},
                                              {"entitlements",
                                               Value(Value::Dict{{"com.orvale.svx.session", Value(true)}})}}))
               .value();
}

// Whether `uid` can run `program` and enter `directory`, asked of a child that is that user.
bool reachableBy(uid_t uid, const std::string& program, const fs::path& directory) {
    pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            ::_exit(2);
        }
        ::_exit(::access(program.c_str(), X_OK) == 0 && ::access(directory.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Polls, in a bounded loop, until /proc/<pid>/exe names `executable`. Safe after fork().
bool waitForExecutable(pid_t pid, const char* executable) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    for (int i = 0; i < 20000; ++i) {
        char target[4096];
        ssize_t n = ::readlink(path, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            if (std::strcmp(target, executable) == 0) {
                return true;
            }
        }
        struct timespec pause = {0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}

// The service of the tests below: records each accepted connection and its events.
struct RecordingService {
    explicit RecordingService(Queue& queue) : queue(queue) {
        auto created = Listener::create(kService, queue, [this](std::shared_ptr<Connection> connection) {
            std::size_t index;
            inbox.put([&] {
                index = accepted.size();
                accepted.push_back(connection);
                events.emplace_back();
            });
            connection->setEventHandler(
                [this, index](const Event& event) { inbox.put([&] { events[index].push_back(event); }); });
            connection->resume();
        });
        EXPECT_TRUE(created);
        listener = *created;
    }
    ~RecordingService() {
        listener->cancel();
        for (auto& c : accepted) {
            c->cancel();
        }
        // A cancel delivers its last event on the queue: let it run while this service still lives.
        queue.sync([] {});
    }
    Queue& queue;
    Inbox inbox;
    std::shared_ptr<Listener> listener;
    std::vector<std::shared_ptr<Connection>> accepted;
    std::vector<std::vector<Event>> events;
};

// The trick of connecting, forking a child that keeps the socket and exec'ing the entitled program
// (as the entitled user): when the service accepts, the connecting process already is that
// program, but the bytes come from the child, and the kernel says so. The connection ends before
// anything it sent is delivered, so no request acts with the program's entitlements.
TEST(QlmTwoProcessTest, ASocketKeptAcrossForkAndExecCarriesNoEntitlement) {
    ScopedTestRoot root;
    const std::string helper =
        fs::canonical(fs::path(SVX_BINARY_DIR) / "src/platform/qlm_peer_helper").native();
    registerHelper(helper);
    std::shared_ptr<Queue> queue = Queue::createSerial("qlm.fork-exec-test");
    CapturedLog log;
    RecordingService service(*queue);

    FrameHeader header;
    header.flags = kFrameFlagWantsReply;
    header.messageID = 1;
    const Value::Data frame = encodeFrame(header, {{"op", Value("ping")}}, {}).value();
    const std::string socketPath = serviceSocketPath(kService).value().native();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>("--wait"), nullptr};

    // Nothing is accepted until the exec is done: the worst case for the service.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    queue->async([&] {
        std::unique_lock lock(gateMutex);
        gateChanged.wait_for(lock, kTimeout, [&] { return open; });
    });

    pid_t connector = ::fork();
    ASSERT_GE(connector, 0);
    if (connector == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(2);
        }
        pid_t keeper = ::fork();
        if (keeper == 0) {
            // Once the parent is the entitled program, speak for it; stay until the service hangs up.
            if (!waitForExecutable(::getppid(), helper.c_str()) ||
                ::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
                ::_exit(2);
            }
            pollfd p{fd, POLLRDHUP, 0};
            ::poll(&p, 1, 20000);
            ::_exit(0);
        }
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ASSERT_TRUE(waitForExecutable(connector, helper.c_str()));
    {
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();

    ASSERT_TRUE(service.inbox.waitFor([&] { return !service.events.empty() && !service.events[0].empty(); }));
    service.inbox.read([&] {
        const PeerIdentity& peer = service.accepted[0]->peer();
        EXPECT_EQ(peer.pid, connector);
        EXPECT_EQ(peer.executablePath, helper);  // keyed by executable alone, this would have held
        ASSERT_EQ(service.events[0].size(), 1u);
        EXPECT_TRUE(std::holds_alternative<ErrorEvent>(service.events[0][0]));
        EXPECT_TRUE(EntitlementRegistry::sharedInstance()
                        .copyValuesForEntitlements(peer.token, {"com.orvale.svx.session"})
                        .empty());
    });
    EXPECT_TRUE(log.contains("not by the process that connected"));
    ::kill(connector, SIGKILL);
    ::waitpid(connector, nullptr, 0);
    queue->sync([] {});
}

// The entitled program run by another user, plainly or with a library preloaded into it, holds
// nothing: the kernel recorded that user at connect.
TEST(QlmTwoProcessTest, TheEntitledProgramUnderAnotherUserHoldsNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    ScopedTestRoot root;
    const uid_t other = 65534;
    // The other user must reach the socket and the program: the build tree may sit under a
    // directory only its owner can enter, so the program runs from a copy inside the root.
    for (fs::path p = Roots::runtimeDir() / "qlm"; p.has_relative_path() && p != p.root_path();
         p = p.parent_path()) {
        if (p.native().rfind(root.path().native(), 0) == 0) {
            fs::create_directories(p);
            ::chmod(p.c_str(), 0755);
        }
    }
    const fs::path programDirectory = root.path() / "bin";
    fs::create_directories(programDirectory);
    ::chmod(programDirectory.c_str(), 0755);
    const std::string helper = (programDirectory / "qlm_peer_helper").native();
    fs::copy_file(fs::path(SVX_BINARY_DIR) / "src/platform/qlm_peer_helper", helper);
    ::chmod(helper.c_str(), 0755);
    if (!reachableBy(other, helper, Roots::runtimeDir() / "qlm")) {
        GTEST_SKIP() << "user " << other << " cannot reach " << root.path()
                     << " (a directory above it is closed to other users)";
    }
    registerHelper(helper);
    std::shared_ptr<Queue> queue = Queue::createSerial("qlm.other-user-test");
    RecordingService service(*queue);

    struct Case {
        const char* name;
        std::vector<std::string> environment;
    };
    const Case cases[] = {
        {"plain", {}},
        {"library preloaded", {"LD_PRELOAD=libm.so.6", "ASAN_OPTIONS=verify_asan_link_order=0"}},
    };
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> environment = c.environment;
        for (char** e = environ; *e != nullptr; ++e) {
            environment.emplace_back(*e);  // the first of a name wins: the case's come first
        }
        std::vector<char*> envp;
        for (std::string& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(kService), nullptr};
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(other, other, other) != 0 ||
                ::setresuid(other, other, other) != 0) {
                ::_exit(2);
            }
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ASSERT_TRUE(service.inbox.waitFor([&] { return service.accepted.size() > seen; }));
        service.inbox.read([&] {
            const PeerIdentity& peer = service.accepted[seen]->peer();
            EXPECT_EQ(peer.pid, child);
            EXPECT_EQ(peer.uid, other);
            EXPECT_EQ(peer.executablePath, helper);
            EXPECT_TRUE(peer.established);
            EXPECT_TRUE(EntitlementRegistry::sharedInstance()
                            .copyValuesForEntitlements(peer.token, {"com.orvale.svx.session"})
                            .empty());
        });
        ++seen;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    queue->sync([] {});
}

}  // namespace
}  // namespace svx::platform::qlm
