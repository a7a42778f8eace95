/*
 * Runs a KernelUpcall service and its clients against each other over real sockets. The fixture
 * checks the service in on the main queue and records each message the handler gets. A test
 * connects, writes frames, runs the dispatcher by hand, and only then looks at the recorded
 * messages, the replies or the state of the socket. The cases cover the trailer added to a
 * message, split frames, senders whose identity changed, input that ends a connection, and the
 * limits on one user.
 */
#include "platform/kernel_upcall.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kService = "com.example.upcall";

class KernelUpcallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The 52 is the largest message this receiver takes: a frame of 56 ends its connection
        // without reaching the handler.
        auto service = KernelUpcall::checkIn(kService, Queue::main(), 52, [this](KernelMessage& message) {
            // Recorded before the reply is decided, so messages left unanswered count in received
            // too.
            received.push_back(message);
            if (!answer) {
                return std::optional<KernelMessage>();
            }
            KernelMessage reply;
            // Derived from the request, so a reply of 1334 shows that the handler saw 1234.
            reply.setWord(20, message.word(20) + 100);
            reply.outOfLine = Bytes{9, 8, 7};
            return std::optional<KernelMessage>(reply);
        });
        ASSERT_TRUE(service.ok()) << service.error().description();
        upcall = std::move(*service);
    }

    // Words are addressed by byte offset. The resize pads with zeros or cuts to the asked size,
    // which lets a test send a message too large (56) or not a multiple of four (50).
    static Bytes message(std::uint32_t size = 52) {
        KernelMessage made;
        made.setWord(4, 99);  // the kernel sets it to what was sent
        made.setWord(20, 1234);
        made.bytes.resize(size);
        return made.bytes;
    }

    // Whether the service closed its end: nothing left to read, and no more to come (a reset when
    // it left bytes unread).
    static bool closedByService(int socket) {
        char byte;
        // An open connection with nothing to read gives -1 with EAGAIN and so counts as not
        // closed. A waiting byte is consumed and also counts as not closed, so read any expected
        // reply first.
        const ssize_t n = ::recv(socket, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // Members are destroyed in reverse order: the upcall goes before the dispatcher, and the test
    // root goes last.
    ScopedTestRoot root;
    ManualDispatcher dispatcher;
    std::shared_ptr<KernelUpcall> upcall;
    std::vector<KernelMessage> received;
    // When false, the handler returns no reply.
    bool answer = true;
};

TEST_F(KernelUpcallTest, TheReceiverGetsTheSentSizeAndTheAuditTrailerOfTheProcessThatConnected) {
    auto socket = KernelUpcall::connect(kService);
    ASSERT_TRUE(socket.ok());
    const Bytes memory = {1, 2, 3, 4, 5};
    // Both frames are written before the dispatcher runs, so one run has to find the frame
    // boundary between them.
    ASSERT_TRUE(KernelUpcall::writeFrame(socket->get(), message(), memory).ok());
    ASSERT_TRUE(KernelUpcall::writeFrame(socket->get(), message(), {}).ok());
    dispatcher.runUntilIdle();
    ASSERT_EQ(received.size(), 2u);
    const KernelMessage& first = received[0];
    // The trailer follows the 52 message bytes directly, so its fields start at offset 52: its
    // size at 56, the sequence number at 60, the user and group at 64 and 68, and the audit words
    // from 72.
    EXPECT_EQ(first.bytes.size(), 52u + kKernelUpcallAuditTrailerSize);
    // The sender wrote 99 here; the receiver sees the size really sent.
    EXPECT_EQ(first.word(4), 52u);
    EXPECT_EQ(first.word(20), 1234u);
    EXPECT_EQ(first.word(52), 0u);
    EXPECT_EQ(first.word(56), kKernelUpcallAuditTrailerSize);
    EXPECT_EQ(first.word(64), ::geteuid());
    EXPECT_EQ(first.word(68), ::getegid());
    // Audit word 5 lies at 72 + 20 = 92.
    EXPECT_EQ(first.word(72 + 4 * 5), static_cast<std::uint32_t>(::getpid()));  // no entry marks this program
    EXPECT_EQ(first.outOfLine, memory);
    EXPECT_EQ(received[1].word(60), 1u);  // the sequence number
    for (int i = 0; i < 2; ++i) {
        auto reply = KernelUpcall::readFrame(socket->get(), 5);
        ASSERT_TRUE(reply.ok()) << reply.error().description();
        EXPECT_EQ(reply->word(20), 1334u);
        EXPECT_EQ(reply->outOfLine, (Bytes{9, 8, 7}));
    }
}

// Same process and same kind of frame as in the test above, but with a registry entry for the
// running executable the process id in the trailer becomes 0.
TEST_F(KernelUpcallTest, OnlyTheProgramAnEntryMarksAsTheSandboxSendsAsProcessZero) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the stand-in is a root peer";
    }
    const fs::path registry = root.path() / "etc/sorvex/entitlements";
    fs::create_directories(registry);
    // The umask shapes the modes of newly made directories and files, so they are set outright
    // here and for the entry below.
    for (const fs::path& dir : {root.path() / "etc", root.path() / "etc/sorvex", registry}) {
        ::chmod(dir.c_str(), 0755);
    }
    const Value entry(Value::Dict{{"user", Value(0)},
                                  {"executable", Value(fs::read_symlink("/proc/self/exe").native())},
                                  {"signingIdentifier", Value(kKernelUpcallSandboxSigningIdentifier)},
                                  {"entitlements", Value(Value::Dict{})}});
    // The temporary stream is closed at the end of this statement, so the entry is complete on
    // disk before the connection is made.
    std::ofstream(registry / "kernel.plist") << plist::encodeXML(entry).value();
    ::chmod((registry / "kernel.plist").c_str(), 0644);
    auto socket = KernelUpcall::connect(kService);
    ASSERT_TRUE(socket.ok());
    ASSERT_TRUE(KernelUpcall::writeFrame(socket->get(), message(), {}).ok());
    dispatcher.runUntilIdle();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].word(72 + 4 * 5), 0u);
    EXPECT_EQ(received[0].word(72 + 4 * 1), 0u);  // its euid: root
}

TEST_F(KernelUpcallTest, AFrameIsServedWholeHoweverItsSenderSplitsIt) {
    const Bytes memory = {1, 2, 3, 4, 5, 6, 7};
    // Eight header bytes, two little-endian sizes: 52 for the message and 7 for the memory. With
    // both bodies the frame is 8 + 52 + 7 = 67 bytes, so the memory starts at offset 60 and the
    // cut at 61 falls one byte into it.
    Bytes frame = {52, 0, 0, 0, 7, 0, 0, 0};
    const Bytes body = message();
    frame.insert(frame.end(), body.begin(), body.end());
    frame.insert(frame.end(), memory.begin(), memory.end());
    // In the header, between header and message, inside the message, inside the memory.
    for (std::size_t cut : {3u, 8u, 30u, 61u}) {
        SCOPED_TRACE(cut);
        // One fixture serves all four cuts, so the count has to start again for each.
        received.clear();
        auto socket = KernelUpcall::connect(kService);
        ASSERT_TRUE(socket.ok());
        ASSERT_EQ(::send(socket->get(), frame.data(), cut, 0), static_cast<ssize_t>(cut));
        // Half a frame must neither reach the handler nor end the connection.
        dispatcher.runUntilIdle();
        EXPECT_TRUE(received.empty());
        ASSERT_EQ(::send(socket->get(), frame.data() + cut, frame.size() - cut, 0),
                  static_cast<ssize_t>(frame.size() - cut));
        dispatcher.runUntilIdle();
        ASSERT_EQ(received.size(), 1u);
        // Arriving in two pieces does not cost the sender its audit trailer.
        EXPECT_EQ(received[0].word(56), kKernelUpcallAuditTrailerSize);
        EXPECT_EQ(received[0].word(20), 1234u);
        EXPECT_EQ(received[0].outOfLine, memory);
        EXPECT_TRUE(KernelUpcall::readFrame(socket->get(), 5).ok());
        EXPECT_FALSE(closedByService(socket->get()));
    }
}

TEST_F(KernelUpcallTest, AProcessThatDroppedItsIdsSinceItConnectedNoLongerSpeaksAsItDid) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping root needs root";
    }
    // Two pipes keep parent and child in step: sent says that the first frame is written, go holds
    // the child back until the parent has served it.
    int go[2];
    int sent[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(sent), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        ::close(sent[0]);
        // The child connects itself, so that the process that connected is the one that later
        // changes its ids.
        auto socket = KernelUpcall::connect(kService);
        char byte;
        // The order of this chain matters: the first frame goes out as root, the second after both
        // ids are dropped. The group goes first, because a process that has given up root may no
        // longer change it.
        const bool ok = socket.ok() && KernelUpcall::writeFrame(socket->get(), message(), {}).ok() &&
                        ::write(sent[1], "x", 1) == 1 && ::read(go[0], &byte, 1) == 1 && ::setgid(65534) == 0 &&
                        ::setuid(65534) == 0 && KernelUpcall::writeFrame(socket->get(), message(), {}).ok();
        // Leaves without running the exit handlers or flushing the buffers copied from the parent.
        _exit(ok ? 0 : 1);
    }
    ::close(go[0]);
    ::close(sent[1]);
    char byte;
    // The parent has closed its own write end, so a child that fails early ends this read with 0
    // instead of leaving it blocked.
    ASSERT_EQ(::read(sent[0], &byte, 1), 1);
    ::close(sent[0]);
    dispatcher.runUntilIdle();  // accepted while the child is there as it connected, and served
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].word(56), kKernelUpcallAuditTrailerSize);
    EXPECT_EQ(received[0].word(64), 0u);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    int status = 0;
    // Once the child has exited, its second frame is already in the socket, so the next run finds
    // it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    dispatcher.runUntilIdle();
    // Root no more: the second message does not come as root's.
    ASSERT_EQ(received.size(), 2u);
    // The message is still delivered, but with the minimum trailer in place of the audit one.
    EXPECT_EQ(received[1].bytes.size(), 52u + kKernelUpcallMinimumTrailerSize);
}

TEST_F(KernelUpcallTest, WhatTheKernelCannotVouchForOrTakeEndsTheConnection) {
    // Memory announced larger than taken: not read, the message comes without it, and after the
    // reply the connection closes.
    auto huge = KernelUpcall::connect(kService);
    // The last argument announces a size other than that of the 16 bytes passed, one above the
    // maximum.
    ASSERT_TRUE(
        KernelUpcall::writeFrame(huge->get(), message(), Bytes(16, 1), kKernelUpcallMaxOutOfLineSize + 1)
            .ok());
    dispatcher.runUntilIdle();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0].outOfLine.has_value());
    EXPECT_TRUE(KernelUpcall::readFrame(huge->get(), 5).ok());
    EXPECT_TRUE(closedByService(huge->get()));

    // Bytes a child sent on the parent's connection: the minimum trailer, then the end.
    auto handed = KernelUpcall::connect(kService);
    // The child inherits the parent's socket, so the bytes come from a process other than the one
    // that connected.
    const pid_t child = ::fork();
    if (child == 0) {
        _exit(KernelUpcall::writeFrame(handed->get(), message(), {}).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    dispatcher.runUntilIdle();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].bytes.size(), 52u + kKernelUpcallMinimumTrailerSize);
    EXPECT_EQ(received[1].word(56), kKernelUpcallMinimumTrailerSize);
    EXPECT_TRUE(KernelUpcall::readFrame(handed->get(), 5).ok());
    EXPECT_TRUE(closedByService(handed->get()));

    // A message larger than the receiver takes, one of a torn size, and one left unanswered: closed
    // without a reply.
    for (std::uint32_t size : {56u, 50u, 52u}) {
        SCOPED_TRACE(size);
        // Only the 52 byte message is acceptable in size, so it alone tests the missing answer.
        answer = size != 52;
        auto socket = KernelUpcall::connect(kService);
        ASSERT_TRUE(KernelUpcall::writeFrame(socket->get(), message(size), {}).ok());
        dispatcher.runUntilIdle();
        EXPECT_TRUE(closedByService(socket->get()));
    }
    // Two from the cases above and the unanswered one; the messages of 56 and 50 bytes never
    // reached the handler.
    EXPECT_EQ(received.size(), 3u);
}

TEST_F(KernelUpcallTest, OneUsersConnectionsAreCappedAndAnIdleOneCloses) {
    upcall->setLimits({.maxConnectionsPerUser = 2, .idleTimeout = 5});
    std::vector<qlm::UniqueFd> sockets;
    for (int i = 0; i < 3; ++i) {
        // The third connect succeeds as well: the cap shows only when the dispatcher runs and the
        // service closes that connection.
        auto socket = KernelUpcall::connect(kService);
        ASSERT_TRUE(socket.ok());
        sockets.push_back(std::move(*socket));
    }
    dispatcher.runUntilIdle();
    ASSERT_TRUE(KernelUpcall::writeFrame(sockets[0].get(), message(), {}).ok());
    ASSERT_TRUE(KernelUpcall::writeFrame(sockets[1].get(), message(), {}).ok());
    (void)KernelUpcall::writeFrame(sockets[2].get(), message(), {});  // closed already: may fail
    dispatcher.runUntilIdle();
    EXPECT_EQ(received.size(), 2u);
    EXPECT_TRUE(KernelUpcall::readFrame(sockets[0].get(), 5).ok());
    EXPECT_TRUE(KernelUpcall::readFrame(sockets[1].get(), 5).ok());
    EXPECT_TRUE(closedByService(sockets[2].get()));
    // The first sends again within its time-out and stays; the second does not and is closed.
    dispatcher.advance(4);
    ASSERT_TRUE(KernelUpcall::writeFrame(sockets[0].get(), message(), {}).ok());
    dispatcher.runUntilIdle();
    // The clock is now 4 + 2 = 6 past the first messages. The second connection ran out at 5,
    // while the first sent at 4 and has until 9.
    dispatcher.advance(2);
    // Takes the waiting reply off the socket, so that the check for closing below finds no byte
    // left.
    EXPECT_TRUE(KernelUpcall::readFrame(sockets[0].get(), 5).ok());
    EXPECT_TRUE(closedByService(sockets[1].get()));
    EXPECT_FALSE(closedByService(sockets[0].get()));
}

}  // namespace
}  // namespace svx::platform
