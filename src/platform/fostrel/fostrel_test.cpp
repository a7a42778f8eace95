/*
 * Runs the client side of the fostrel calls against services that live in the test process, so
 * requests and replies cross a real socket without a separate daemon. Most round trips go through
 * a helper that serves one end of a socket pair on its own thread while the test body holds the
 * client on the other end. One test answers frames by hand to send a reply with the wrong number,
 * another feeds reply bodies straight to the parser, and the last watches services appear as
 * sockets in a directory. A client has to be closed before its service thread is joined.
 */
#include "platform/fostrel.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::platform::fostrel {
namespace {

// A service in this process over a socket pair, answering with `handler`.
class ServicePair {
  public:
    // The service thread has to run before openOnSocket, because opening is itself a request that
    // waits for an answer. The thread borrows the descriptor from m_service, which stays open
    // until after the join.
    explicit ServicePair(RequestHandler handler) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        m_service = qlm::UniqueFd(pair[1]);
        m_thread = std::thread([this, handler] { serveConnection(m_service.get(), handler); });
        m_status = UserClient::openOnSocket(qlm::UniqueFd(pair[0]), 0, &m_client);
    }
    // Closing the client ends the connection, which lets serveConnection return. Joining first
    // would wait for a thread that is still reading.
    ~ServicePair() {
        m_client.reset();
        m_thread.join();
    }
    KernReturn openStatus() const { return m_status; }
    UserClient& client() { return *m_client; }

  private:
    qlm::UniqueFd m_service;
    std::thread m_thread;
    std::unique_ptr<UserClient> m_client;
    // Holds an error until openOnSocket has returned, and the tests assert on it before they touch
    // client(), which dereferences the pointer.
    KernReturn m_status = kKernError;
};

TEST(FostrelTest, CallsCarryScalarsAndStructuresWithinTheCallersBuffers) {
    // Filled on the service thread and read by the test only after a call has returned, when the
    // handler for that request has finished.
    std::vector<Request> seen;
    ServicePair pair([&](const Request& request, qlm::UniqueFd*) {
        seen.push_back(request);
        Reply reply;
        // Opening the client and setting a port also reach this handler. They get a default reply,
        // which counts as success.
        if (request.kind != RequestKind::Call)
            return reply;
        reply.scalars = {request.scalars.empty() ? 0 : request.scalars[0] + 1};
        reply.structOutput.assign(request.selector, 0xAB);  // as many bytes as the selector says
        return reply;
    });
    ASSERT_EQ(pair.openStatus(), kKernSuccess);
    const std::uint64_t in[] = {41};
    const std::uint8_t structIn[] = {1, 2, 3};
    std::uint64_t out[2] = {};
    std::uint8_t structOut[8] = {};
    MethodOutputs outputs;
    // Selector 8 asks for 8 bytes, which just fill structOut, and the scalar 41 comes back as 42.
    // The scalar buffer has room for two, so scalarCount tells how many were really written.
    ASSERT_EQ(pair.client().callMethod(8, {in, structIn, out, structOut}, &outputs), kKernSuccess);
    EXPECT_EQ(outputs.scalarCount, 1u);
    EXPECT_EQ(out[0], 42u);
    EXPECT_EQ(outputs.structSize, 8u);
    EXPECT_EQ(seen.back().structInput, Value::Data(structIn, structIn + 3));
    // The room in the caller's buffer travels with the request, so the service knows how much it
    // may answer.
    EXPECT_EQ(seen.back().structOutSize, 8u);
    // An answer larger than the buffer is refused, not cut.
    EXPECT_EQ(pair.client().callMethod(9, {in, structIn, out, structOut}, &outputs), kKernError);
    // The one byte of structure would fit, but the reply carries one scalar and there is no room
    // for any.
    EXPECT_EQ(pair.client().callMethod(1, {in, structIn, {}, structOut}, &outputs), kKernError);
    EXPECT_EQ(pair.client().setNotificationPort(0, 77), kKernSuccess);
    EXPECT_EQ(seen.back().kind, RequestKind::NotificationPort);
    EXPECT_EQ(seen.back().port, 77u);
}

TEST(FostrelTest, MapsTheMemoryAServiceShares) {
    ServicePair pair([](const Request& request, qlm::UniqueFd* memory) {
        Reply reply;
        if (request.kind != RequestKind::MapMemory)
            return reply;
        // The descriptor goes back through the out parameter, beside the reply and not inside it.
        memory->reset(::memfd_create("ring", MFD_CLOEXEC));
        EXPECT_EQ(::ftruncate(memory->get(), 4096), 0);
        EXPECT_EQ(::pwrite(memory->get(), "ring", 4, 0), 4);
        reply.memorySize = request.type == 1 ? 4096 : 8192;  // type 2 claims more than there is
        return reply;
    });
    MappedMemory memory;
    // Type 1 states the true size, so the mapping shows the bytes written through the descriptor.
    // Type 2 states 8192 for a 4096-byte object and is refused at mapping time.
    ASSERT_EQ(pair.client().mapMemory(1, &memory), kKernSuccess);
    ASSERT_EQ(memory.size(), 4096u);
    EXPECT_EQ(std::memcmp(memory.data(), "ring", 4), 0);
    MappedMemory tooLarge;
    EXPECT_EQ(pair.client().mapMemory(2, &tooLarge), kKernError);
}

TEST(FostrelTest, RepliesAreCheckedFieldByField) {
    struct Case {
        Value::Dict body;
        bool parses;
    };
    // A status is required and must be a number that fits 32 bits: 0xe00002bc parses although it
    // reports a failure, while 0x100000000 is one too large. The other fields may be absent, but
    // 17 scalars, a scalar that is text, a structure one byte over the limit or a negative size
    // spoil the whole reply.
    const Case cases[] = {
        {{{"status", Value(0)}}, true},
        {{{"status", Value(0xe00002bcu)}}, true},
        {{}, false},
        {{{"status", Value(0x100000000ull)}}, false},
        {{{"status", Value("0")}}, false},
        {{{"status", Value(0)}, {"scalars", Value(Value::Array(17, Value(1)))}}, false},
        {{{"status", Value(0)}, {"scalars", Value(Value::Array{Value("x")})}}, false},
        {{{"status", Value(0)}, {"struct", Value(Value::Data(kMaxStructSize + 1))}}, false},
        {{{"status", Value(0)}, {"memorySize", Value(-1)}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseReply(c.body).ok(), c.parses) << Value(c.body).description();
}

// An answer to another call leaves the stream out of step: the client closes and stays closed.
TEST(FostrelTest, AnAnswerToAnotherCallClosesTheClient) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    qlm::UniqueFd service(pair[1]);
    // The thread captures the bare descriptor, so `service` must stay in scope until the join
    // below.
    std::thread server([fd = service.get()] {
        for (int answered = 0;; ++answered) {
            auto frame = readFrame(fd, nullptr);
            if (!frame)
                return;
            // The first frame is the open request and gets its own number back, so the client
            // opens. From then on each answer names a number 7 too high.
            const std::uint64_t replyTo =
                answered == 0 ? frame->header.messageID : frame->header.messageID + 7;
            (void)writeFrame(fd, 100 + answered, replyTo, encodeReply({}));
        }
    });
    std::unique_ptr<UserClient> client;
    ASSERT_EQ(UserClient::openOnSocket(qlm::UniqueFd(pair[0]), 0, &client), kKernSuccess);
    EXPECT_EQ(client->callMethod(1, {}, nullptr), kKernError);
    // The second call fails as well: the client does not recover after the mismatch.
    EXPECT_EQ(client->callMethod(1, {}, nullptr), kKernError);
    client.reset();
    server.join();
}

TEST(FostrelTest, FirstMatchWakesOnlyForAServiceOfItsClass) {
    ScopedTestRoot root;
    // Neither the runtime directory nor the service directory is there yet.
    std::filesystem::remove_all(Roots::runtimeDir());
    // A notification can be added before any directory exists, and it must still notice the
    // service later.
    auto notification = MatchNotification::add(kFirstMatchNotification, "Sample");
    ASSERT_NE(notification, nullptr);
    EXPECT_FALSE(notification->next().has_value());
    auto other = listenAsService("Other");  // makes the directories, then a socket of another class
    ASSERT_TRUE(other.ok());
    // Creating the directories and the socket for \"Other\" causes activity, but none of it
    // concerns \"Sample\". Asking twice shows that what the first wait consumed does not turn into
    // a match afterwards.
    EXPECT_FALSE(notification->wait(0));
    EXPECT_FALSE(notification->wait(0));
    auto sample = listenAsService("Sample");
    ASSERT_TRUE(sample.ok());
    EXPECT_TRUE(notification->wait(5));
    auto service = notification->next();
    ASSERT_TRUE(service.has_value());
    EXPECT_EQ(service->socketPath, serviceDirectory() / "Sample");
    EXPECT_FALSE(notification->next().has_value());  // each service once
    EXPECT_EQ(serviceAtPath("FxqService:/FxqResources/Sample")->className, "Sample");
    // The part before the colon is checked too, not just the last component.
    EXPECT_FALSE(serviceAtPath("Other:/FxqResources/Sample").has_value());
    // A class name becomes a file name under the service directory, so one that would climb out of
    // it finds nothing.
    EXPECT_FALSE(firstMatchingService("../Sample").has_value());
}

}  // namespace
}  // namespace svx::platform::fostrel
