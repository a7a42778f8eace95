// Two processes over a named service, on real dispatcher threads: the helper program
// (qlm_peer_helper.cpp) connects, passes a pipe, asks for a reply and finally dies on request.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/plist.h"
#include "platform/qlm.h"
#include "platform/queue.h"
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

}  // namespace
}  // namespace svx::platform::qlm
