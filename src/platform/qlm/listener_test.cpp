/*
 * Exercises the listener over real Unix sockets, with a manually driven dispatcher in place of
 * running threads and waiting time. The main fixture runs an echo service whose accepted
 * connections and events are recorded, so a test can send hand-built frames or use a real client,
 * run the dispatcher until idle, and then look at both ends. Nothing queued happens before the
 * dispatcher runs, so each check follows a run or an advance of the clock. The remaining tests use
 * setups of their own for per-connection queues, service names and a listening socket that hangs
 * up.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/qlm.h"
#include "platform/queue.h"
#include "platform/scoped_test_root.h"

namespace svx::platform::qlm {
namespace {

constexpr const char* kService = "com.orvale.svx.listener-test";

// Writes the value byte by byte, lowest first, so the result depends on neither the host's byte
// order nor struct padding: a 16-bit 0x0102 becomes 02 01.
template <class T>
void putLE(Value::Data& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// The defaults describe a plain message, so that a test case names only the field it breaks. The
// fields add up to 4 + 2 + 2 + 4 + 4 + 8 + 8 = 32 bytes on the wire.
struct RawHeader {
    std::uint32_t magic = kFrameMagic;
    std::uint16_t version = kFrameVersion;
    std::uint16_t flags = 0;
    std::uint32_t descriptorCount = 0;
    std::uint32_t bodyLength = 0;
    std::uint64_t messageID = 1;
    std::uint64_t replyToID = 0;
};

// The announced length is the body's true size unless `bodyLength` overrides it, which lets a case
// lie about it. A length set in `h` itself is overwritten.
Value::Data rawFrame(RawHeader h, const Value::Data& body, std::optional<std::uint32_t> bodyLength = {}) {
    h.bodyLength = bodyLength.value_or(static_cast<std::uint32_t>(body.size()));
    Value::Data out;
    putLE(out, h.magic);
    putLE(out, h.version);
    putLE(out, h.flags);
    putLE(out, h.descriptorCount);
    putLE(out, h.bodyLength);
    putLE(out, h.messageID);
    putLE(out, h.replyToID);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// value() relies on the encoding to succeed, so pass only values that a binary property list can
// hold.
Value::Data binary(const Value& v) {
    return plist::encodeBinary(v).value();
}

Value::Data text(const char* s) {
    return Value::Data(s, s + std::strlen(s));
}

// Stands in a message body for the descriptor in the given slot. The slot need not match anything
// sent, which the malformed cases use.
Value marker(int slot) {
    return Value(Value::Dict{{kDescriptorMarkerKey, Value(slot)}});
}

// Sends the frame in one call, with at most 8 descriptors because that is what the control buffer
// holds. The kernel passes duplicates, so the caller still owns its own. A partial send counts as
// failure, and MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end
// the test program.
bool sendWithDescriptors(int socket, const Value::Data& bytes, const std::vector<int>& fds) {
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    // Without descriptors no control data is attached at all, rather than an empty SCM_RIGHTS
    // message.
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True once the other end has closed: a read gives end of file rather than "nothing yet".
bool closedByPeer(int socket) {
    char byte;
    // MSG_DONTWAIT is needed because the raw sockets are blocking. Pending data gives false, and
    // one byte of it is consumed.
    return ::recv(socket, &byte, 1, MSG_DONTWAIT) == 0;
}

class QlmListenerTest : public ::testing::Test {
  protected:
    // One accepted connection with the events it delivered, in order of arrival.
    struct Accepted {
        std::shared_ptr<Connection> connection;
        std::vector<Event> events;
        // Tests compare this with exactly 1, so that a connection reported invalid twice fails as
        // surely as one not reported at all.
        std::size_t invalidCount() const {
            std::size_t n = 0;
            for (const Event& e : events) {
                n += std::holds_alternative<ErrorEvent>(e) &&
                     std::get<ErrorEvent>(e) == ErrorEvent::ConnectionInvalid;
            }
            return n;
        }
    };

    void SetUp() override {
        auto created = Listener::create(kService, *queue, [this](std::shared_ptr<Connection> connection) {
            auto entry = std::make_unique<Accepted>();
            // The handler keeps this plain pointer. It stays good while `accepted` grows, because
            // the vector moves only the unique_ptr and not the entry. Capturing the shared
            // connection in its own handler would keep the connection alive in a cycle.
            Accepted* raw = entry.get();
            entry->connection = connection;
            // An echo service: every request is answered with its own body under "echo".
            connection->setEventHandler([raw](const Event& e) {
                raw->events.push_back(e);
                if (const Message* m = std::get_if<Message>(&e)) {
                    // A message that yields no reply is recorded and not answered.
                    if (std::optional<Message> reply = m->createReply()) {
                        reply->set("echo", Value(m->body()));
                        EXPECT_TRUE(raw->connection->send(std::move(*reply)));
                    }
                }
            });
            // Resumed only once the handler is in place, so that the first event finds it.
            connection->resume();
            accepted.push_back(std::move(entry));
        });
        ASSERT_TRUE(created) << created.error().description();
        listener = *created;
    }

    // A plain socket with no Connection around it, for sending bytes that a real client would not
    // produce. The connect succeeds before the listener has run, since the kernel queues it in the
    // backlog.
    UniqueFd rawConnect() {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, listener->socketPath().c_str());
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    // The handler writes to `events` by reference, so the caller's vector has to outlive the
    // connection; tests declare it first for that reason.
    std::shared_ptr<Connection> connectClient(std::vector<Event>& events) {
        auto connection = Connection::connect(kService, *queue);
        EXPECT_TRUE(connection) << connection.error().description();
        (*connection)->setEventHandler([&events](const Event& e) { events.push_back(e); });
        (*connection)->resume();
        return *connection;
    }

    // A request from `client` comes back with its echo.
    void expectEcho(Connection& client, int n) {
        std::vector<Result<Message>> replies;
        client.sendWithReply(Message(Value::Dict{{"n", Value(n)}}), *queue,
                             [&](Result<Message> r) { replies.push_back(std::move(r)); });
        // Client and service share this dispatcher, so one run carries the request over, the echo
        // handler and the reply back.
        dispatcher.runUntilIdle();
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_TRUE(replies[0]) << replies[0].error().description();
        // The echo nests the whole request body: {"n": 7} comes back as {"echo": {"n": 7}}.
        EXPECT_EQ((*replies[0])["echo"], Value(Value::Dict{{"n", Value(n)}}));
    }

    // Members are destroyed in reverse order, so the listener and the accepted connections go
    // before the queue, the dispatcher and the root they were created on. Keep new members in that
    // order.
    ScopedTestRoot root;
    ManualDispatcher dispatcher;
    std::shared_ptr<Queue> queue = Queue::createSerial("qlm.listener-test");
    std::vector<std::unique_ptr<Accepted>> accepted;
    std::shared_ptr<Listener> listener;
};

// A healthy client stays connected while one broken frame after another arrives on fresh
// connections. Each has to end its own connection, once and with one log line, and leave the
// client working.
TEST_F(QlmListenerTest, BadFramesCloseOnlyTheirOwnConnection) {
    std::vector<Event> clientEvents;
    std::shared_ptr<Connection> client = connectClient(clientEvents);
    dispatcher.runUntilIdle();
    ASSERT_EQ(accepted.size(), 1u);

    // `closeWrite` ends the sending side after the bytes, so the service meets end of file in
    // mid-frame. `stall` keeps the socket open and silent, so that only the stall time-out can end
    // it.
    struct Case {
        const char* name;
        Value::Data bytes;
        const char* logged;  // what the log line says was wrong
        bool closeWrite = false;
        bool stall = false;
    };
    // A valid body with a single key, used where the header is what is wrong.
    Value::Data twoFields = binary(Value(Value::Dict{{"a", Value(1)}}));
    // A 32-byte header announcing 100 bytes, followed by only 10: 42 of the 132 bytes the service
    // expects.
    Value::Data partial = rawFrame({}, Value::Data(10, 0), 100);
    // The expected log text ties each failure to its intended cause, since a frame refused for
    // some other reason would also close the connection. The case over the size limit sends no
    // body at all, so it has to be refused from the header alone.
    Case cases[] = {
        {"bad magic", rawFrame({.magic = 0x12345678}, twoFields), "bad frame magic 0x12345678"},
        {"unknown version", rawFrame({.version = 2}, twoFields), "unsupported frame version 2"},
        {"unknown flags", rawFrame({.flags = 0x80}, twoFields), "unknown frame flags 0x80"},
        {"body over the limit", rawFrame({}, {}, kMaxMessageSize + 1), "exceeds the limit of 4194304 bytes"},
        {"too many descriptors", rawFrame({.descriptorCount = 17}, twoFields), "descriptor count 17 exceeds"},
        {"empty body", rawFrame({}, {}), "without a body"},
        {"no message id", rawFrame({.messageID = 0}, twoFields), "without a message id"},
        {"reply without request id", rawFrame({.flags = kFrameFlagReply}, twoFields), "reply frame without"},
        {"length lies, then end of file", partial, "in the middle of a frame (42 of 132 bytes)", true},
        {"peer stops mid-frame", partial, "stopped in the middle of a frame", false, true},
        {"garbage body", rawFrame({}, text("this is not a property list")),
         "not a valid binary property list"},
        {"XML body", rawFrame({}, text(plist::encodeXML(Value(Value::Dict{})).value().c_str())),
         "not a valid binary property list"},
        {"array body", rawFrame({}, binary(Value(Value::Array{Value(1)}))), "body is not a dictionary"},
        {"promised descriptor not sent",
         rawFrame({.descriptorCount = 1}, binary(Value(Value::Dict{{"fd", marker(0)}}))),
         "announces 1 descriptors but brought 0"},
        {"marker beyond the descriptors sent", rawFrame({}, binary(Value(Value::Dict{{"fd", marker(3)}}))),
         "outside the 0 sent"},
        {"descriptor without marker", rawFrame({.descriptorCount = 1}, twoFields), "slot 0 has no key"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so lines logged by earlier cases do not count.
        CapturedLog log;
        UniqueFd raw = rawConnect();
        ASSERT_TRUE(sendWithDescriptors(raw.get(), c.bytes, {}));
        if (c.closeWrite) {
            ::shutdown(raw.get(), SHUT_WR);
        }
        dispatcher.runUntilIdle();
        if (c.stall) {
            // The connection is still open before the time-out, which shows that the clock and not
            // the short frame itself closes it.
            EXPECT_FALSE(closedByPeer(raw.get()));
            dispatcher.advance(kFrameStallTimeout + 1);
        }
        EXPECT_TRUE(closedByPeer(raw.get()));
        ASSERT_FALSE(accepted.empty());
        // The raw socket was the last to connect, so its entry is at the back; the healthy
        // client's stays at the front.
        EXPECT_EQ(accepted.back()->invalidCount(), 1u);
        std::size_t lines = 0;
        for (const LogRecord& record : log.records()) {
            lines += record.category == "QLM" && record.message.find(c.logged) != std::string::npos;
        }
        EXPECT_EQ(lines, 1u) << "expected one QLM line with: " << c.logged;

        // The good connection and the listener carry on.
        expectEcho(*client, ++n);
    }
    // The echoes reached the client through its reply callbacks, so anything in this list would be
    // an error or a stray message.
    EXPECT_TRUE(clientEvents.empty());
    EXPECT_EQ(accepted.front()->invalidCount(), 0u);
}

// The header announces no descriptors, yet two copies of a pipe's write end come along. The
// message must still be delivered, without them, and the copies must not stay open in the service.
TEST_F(QlmListenerTest, ExtraDescriptorsAreClosed) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    UniqueFd raw = rawConnect();
    ASSERT_TRUE(sendWithDescriptors(raw.get(), rawFrame({}, binary(Value(Value::Dict{{"k", Value(1)}}))),
                                    {writeEnd.get(), writeEnd.get()}));
    // The test gives up its own write end, so only a copy kept by the service could hold the pipe
    // open. In that case the read below would wait instead of returning end of file.
    writeEnd.reset();
    dispatcher.runUntilIdle();
    ASSERT_EQ(accepted.size(), 1u);
    ASSERT_EQ(accepted[0]->events.size(), 1u);
    const Message& message = std::get<Message>(accepted[0]->events[0]);
    EXPECT_EQ(message.descriptorCount(), 0u);
    // The frame asked for none: the service kept no copy, so the pipe reads end of file.
    char byte;
    EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0);
    // Unannounced descriptors are dropped without ending the connection, unlike the malformed
    // frames above.
    EXPECT_FALSE(closedByPeer(raw.get()));
}

// Client and service are the same process, so each field can be checked against this process's own
// ids and executable link.
TEST_F(QlmListenerTest, PeerIdentityComesFromTheKernel) {
    std::vector<Event> events;
    std::shared_ptr<Connection> client = connectClient(events);
    dispatcher.runUntilIdle();
    ASSERT_EQ(accepted.size(), 1u);
    const PeerIdentity& peer = accepted[0]->connection->peer();
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_EQ(peer.gid, ::getegid());
    EXPECT_EQ(peer.executablePath, std::filesystem::read_symlink("/proc/self/exe").native());
    EXPECT_EQ(peer.token.pid(), ::getpid());
    EXPECT_EQ(peer.token.euid(), ::geteuid());
    EXPECT_EQ(peer.token.egid(), ::getegid());
    // The real user id is checked as well as the effective one, as the two differ in a program
    // running with changed ids.
    EXPECT_EQ(peer.token.ruid(), ::getuid());
    EXPECT_EQ(peer.token.sessionID(), static_cast<std::uint32_t>(::getsid(0)));
    EXPECT_NE(peer.token.pidVersion(), 0u);
    EXPECT_TRUE(peer.established);
    // Both ends are this process: one token for it.
    EXPECT_EQ(client->peer().token, peer.token);
    EXPECT_EQ(accepted[0]->connection->serviceName(), kService);
}

// A user's connections past the cap are closed at once, with one log line for the burst; a
// connection that sends no frame for the idle time-out is closed, and frees its place.
TEST_F(QlmListenerTest, OneUserIsCappedAndIdleConnectionsClose) {
    listener->setLimits(ListenerLimits{.maxConnectionsPerUser = 3, .idleTimeout = 600});
    CapturedLog log;
    std::vector<Event> events[6];
    std::vector<std::shared_ptr<Connection>> clients;
    for (int i = 0; i < 5; ++i) {
        // All five connect, because that only needs room in the backlog. The limit is applied when
        // the listener accepts.
        clients.push_back(connectClient(events[i]));
    }
    dispatcher.runUntilIdle();
    // The first three take the places. The fourth refusal is logged, and the fifth falls within
    // the report interval and is only counted, hence the single line below.
    ASSERT_EQ(accepted.size(), 3u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(events[i].size(), i < 3 ? 0u : 1u) << i;  // ConnectionInvalid for the refused
    }
    EXPECT_EQ(log.count("refuses a connection of uid"), 1u);

    // At 599 seconds client 0 sends a frame, which restarts its idle time. At 601 the two silent
    // ones have passed 600 and are closed. Client 0 would be due at 1199, so the last advance, to
    // 1201, closes it too.
    dispatcher.advance(599);
    expectEcho(*clients[0], 1);
    dispatcher.advance(2);
    EXPECT_EQ(accepted[0]->invalidCount(), 0u);
    EXPECT_EQ(accepted[1]->invalidCount(), 1u);
    EXPECT_EQ(accepted[2]->invalidCount(), 1u);
    // One line for each of the two silent connections.
    EXPECT_EQ(log.count("no frame for 600 seconds"), 2u);
    dispatcher.advance(600);
    EXPECT_EQ(accepted[0]->invalidCount(), 1u);

    // The places are free again.
    clients.push_back(connectClient(events[5]));
    dispatcher.runUntilIdle();
    // The fourth entry shows that closing released the places: without that, the limit of 3 would
    // still refuse this client.
    ASSERT_EQ(accepted.size(), 4u);
    expectEcho(*clients[5], 2);
}

// Goes through what may already be at a service's path: a live listener, a dead socket and an
// ordinary file. Only the dead socket may be replaced.
TEST_F(QlmListenerTest, OneListenerPerNameAndStaleSocketsAreReplaced) {
    // The handler can be null because this listener is refused before it accepts anything.
    auto second = Listener::create(kService, *queue, nullptr);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), kQLMErrorServiceInUse);

    // A socket file left behind by a listener that died.
    const char* staleName = "com.orvale.svx.stale";
    std::filesystem::path stalePath = serviceSocketPath(staleName).value();
    {
        // Bound but not listening, then closed at the end of the block. Closing does not remove
        // the file, so a later connect to it is refused, which is how the listener tells a stale
        // socket.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, stalePath.c_str());
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ASSERT_TRUE(std::filesystem::exists(stalePath));
    auto replaced = Listener::create(staleName, *queue, nullptr);
    ASSERT_TRUE(replaced) << replaced.error().description();
    EXPECT_TRUE(Connection::connect(staleName, *queue));
    (*replaced)->cancel();
    // The replacement bound this file itself, so cancelling it also removes the file; connecting
    // afterwards reports the service as unavailable.
    EXPECT_FALSE(std::filesystem::exists(stalePath));
    auto gone = Connection::connect(staleName, *queue);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), kQLMErrorServiceUnavailable);

    // Something that is not a socket is never removed.
    { std::ofstream(serviceSocketPath("com.orvale.svx.file").value()) << "data"; }
    auto blocked = Listener::create("com.orvale.svx.file", *queue, nullptr);
    // The file is refused with the same code as a live listener, and it must survive the attempt.
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code(), kQLMErrorServiceInUse);
    EXPECT_TRUE(std::filesystem::exists(serviceSocketPath("com.orvale.svx.file").value()));
}

// Over a concurrent queue, each connection gets a serial queue of its own: its events come in
// order on that queue, apart from the other connections'.
TEST(QlmListenerQueuesTest, EachConnectionOverAConcurrentQueueGetsASerialQueueOfItsOwn) {
    ScopedTestRoot root;
    ManualDispatcher dispatcher;
    auto concurrent = Queue::createConcurrent("qlm.listener-test.concurrent");
    auto clientQueue = Queue::createSerial("qlm.listener-test.client");
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<std::vector<int>> seen;
    auto created =
        Listener::createWithQueuePerConnection(kService, *concurrent, [&](std::shared_ptr<Connection> c) {
            // The handler reaches its list through this index rather than a reference, since
            // `seen` moves its inner vectors when it grows.
            const std::size_t index = connections.size();
            connections.push_back(c);
            seen.emplace_back();
            // A plain pointer, so that the handler does not keep its own connection alive.
            Connection* raw = c.get();
            c->setEventHandler([&, index, raw](const Event& e) {
                EXPECT_TRUE(raw->queue().isCurrent());
                if (const Message* m = std::get_if<Message>(&e)) {
                    seen[index].push_back(static_cast<int>((*m)["n"].asInt().value_or(-1)));
                }
            });
            c->resume();
        });
    ASSERT_TRUE(created) << created.error().description();
    std::vector<std::shared_ptr<Connection>> clients;
    for (int i = 0; i < 2; ++i) {
        auto client = Connection::connect(kService, *clientQueue);
        ASSERT_TRUE(client);
        (*client)->setEventHandler([](const Event&) {});
        (*client)->resume();
        // Run for each client in turn, so that accepted connection i belongs to client i and the
        // indexes of `seen` can be relied on.
        dispatcher.runUntilIdle();
        for (int n = 0; n < 3; ++n) {
            // Client 0 sends 0, 1, 2 and client 1 sends 10, 11, 12, so a message that reaches the
            // wrong connection or arrives out of order shows in the lists.
            ASSERT_TRUE((*client)->send(Message(Value::Dict{{"n", Value(10 * i + n)}})));
        }
        clients.push_back(*client);
    }
    dispatcher.runUntilIdle();
    ASSERT_EQ(connections.size(), 2u);
    // Both connections are still held, so different addresses mean two queues that exist side by
    // side.
    EXPECT_NE(&connections[0]->queue(), &connections[1]->queue());
    EXPECT_NE(&connections[0]->queue(), concurrent.get());
    EXPECT_EQ(connections[0]->queue().label(), "qlm.listener-test.concurrent.connection");
    EXPECT_EQ(seen[0], (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(seen[1], (std::vector<int>{10, 11, 12}));
    for (auto& c : connections) {
        c->cancel();
    }
    (*created)->cancel();
}

// Each bad name has to be refused alike by the validator and by the listener factory, with the
// same error code.
TEST(QlmServiceNameTest, NamesAreCheckedBeforeAnyPathIsMade) {
    ScopedTestRoot root;
    ManualDispatcher dispatcher;
    std::shared_ptr<Queue> queue = Queue::createSerial("qlm.names");
    // The lengths sit on the boundary: the maximum passes and one more fails. The name with an
    // embedded NUL is built with an explicit size of 3, since the literal alone would end after
    // its first letter and become a valid name.
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"com.orvale.svx.daemon", true},
        {"A-b_c.9", true},
        {std::string(kMaxServiceNameLength, 'x'), true},
        {"", false},
        {std::string(kMaxServiceNameLength + 1, 'x'), false},
        {".hidden", false},
        {"..", false},
        {"a/b", false},
        {"a b", false},
        {std::string("a\0b", 3), false},
        {"caf\xc3\xa9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<void> result = validateServiceName(c.name);
        EXPECT_EQ(result.ok(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(result.error().code(), kQLMErrorInvalidServiceName);
            auto listener = Listener::create(c.name, *queue, nullptr);
            ASSERT_FALSE(listener);
            EXPECT_EQ(listener.error().code(), kQLMErrorInvalidServiceName);
        }
    }
    // A valid name whose socket path would not fit a socket address.
    auto tooLong = serviceSocketPath(std::string(kMaxServiceNameLength, 'x'));
    // The name length and the path length are separate limits: this name passed the validator
    // above, and it is the directory in front of it that makes the path too long.
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().code(), kQLMErrorInvalidServiceName);
}

}  // namespace
}  // namespace svx::platform::qlm

namespace svx::platform::qlm {
namespace {

// The descriptor of this process's listening socket bound to `path`.
int listeningSocketAt(const std::filesystem::path& path) {
    // Goes through the descriptors this process has open. An accepted socket reports the same path
    // as its listener, so call this before any client has been accepted. The result is still owned
    // by the listener and must not be closed.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_un address{};
        socklen_t length = sizeof address;
        // getsockname fails on descriptors that are not sockets, which skips files and pipes.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sun_family == AF_UNIX && path == address.sun_path)
            return fd;
    }
    return -1;
}

// Shuts the listening socket down behind the listener's back. It then stays ready with nothing to
// accept, and the listener has to end the service instead of waking again and again.
TEST(QlmListenerHangUpTest, AListeningSocketThatHangsUpEndsTheServiceOnce) {
    ScopedTestRoot root;
    ManualDispatcher dispatcher;
    auto queue = Queue::createSerial("qlm.listener-hangup");
    auto listener = Listener::create("com.orvale.test.hangup", *queue, [](std::shared_ptr<Connection>) {});
    ASSERT_TRUE(listener) << listener.error().description();
    int invalidations = 0;
    (*listener)->setInvalidationHandler([&](const Error&) { ++invalidations; });

    const int fd = listeningSocketAt((*listener)->socketPath());
    ASSERT_GE(fd, 0);
    // shutdown acts on the socket itself and leaves the descriptor open, so the listener's watcher
    // sees the hang-up.
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    dispatcher.runUntilIdle();  // would never go idle if the hang-up kept waking the listener
    dispatcher.runUntilIdle();
    // The second run gives a repeated report the chance to show up; the count stays at 1 because
    // fail() takes the handler out before calling it.
    EXPECT_EQ(invalidations, 1);
}

}  // namespace
}  // namespace svx::platform::qlm
