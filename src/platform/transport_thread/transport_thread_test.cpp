/*
 * Drives a transport thread with a manual dispatcher, so queued blocks and socket events are
 * observed after runUntilIdle() and no test has to sleep. The socket tests watch one end of a
 * local pair and write to the other, then count handler calls or collect the bytes read. The
 * handlers capture locals of the test by reference, so they must not run once the test body has
 * ended.
 */
#include "platform/transport_thread.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/manual_dispatcher.h"

namespace svx::platform {
namespace {

// A connected pair that closes both ends itself, as the transport thread never closes a
// descriptor. Both ends are non-blocking, so a read with nothing waiting returns at once.
struct SocketPair {
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
    ~SocketPair() {
        close(fds[0]);
        close(fds[1]);
    }
    void send(const char* bytes) { ASSERT_EQ(write(fds[1], bytes, strlen(bytes)), ssize_t(strlen(bytes))); }
    // Takes at most one byte and gives 0 when there was none to read.
    char readOne() {
        char byte = 0;
        return read(fds[0], &byte, 1) == 1 ? byte : 0;
    }
    int fds[2] = {-1, -1};
};

TEST(TransportThread, BlocksRunInOrderSyncBlocksWaitAndCancelledBlocksAreToldSo) {
    ManualDispatcher dispatcher;
    auto thread = TransportThread::init("test.transport");
    ASSERT_TRUE(thread);
    std::vector<std::string> ran;
    for (const char* name : {"a", "b", "c"})
        thread->addBlock([&, name](bool cancelled) {
            EXPECT_TRUE(thread->isCurrent());
            ran.push_back(cancelled ? std::string("cancelled ") + name : name);
        });
    bool syncRan = false;
    thread->addSyncBlock([&] {
        EXPECT_TRUE(thread->isCurrent());
        syncRan = true;
    });
    EXPECT_TRUE(syncRan);  // returned only after it ran
    dispatcher.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));

    // Block d is queued before the cancel and e after it. Both still run, in order, and both see
    // the flag.
    thread->addBlock([&](bool cancelled) { ran.push_back(cancelled ? "cancelled d" : "d"); });
    thread->cancel();
    thread->addBlock([&](bool cancelled) { ran.push_back(cancelled ? "cancelled e" : "e"); });
    dispatcher.runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "cancelled d", "cancelled e"}));
}

TEST(TransportThread, SocketHandlersAreLevelTriggeredPerDirectionAndSilentAfterRemoval) {
    ManualDispatcher dispatcher;
    auto thread = TransportThread::init("test.transport");
    SocketPair pair;
    std::string received;
    int writable = 0;
    thread->addSocket(
        pair.fds[0],
        [&] {
            EXPECT_TRUE(thread->isCurrent());
            received += pair.readOne();  // one byte a call: the rest is reported again
        },
        [&] {
            ++writable;
            // Nothing to write: switch write events off, as a link does when idle.
            thread->suspendSocket(pair.fds[0], TransportThread::kDirectionWrite);
        });
    dispatcher.runUntilIdle();
    // An idle stream socket is writable straight away and stays so. The count stops at 1 because
    // the handler suspended its own direction.
    EXPECT_EQ(writable, 1);
    pair.send("abc");
    dispatcher.runUntilIdle();
    // Three bytes at one a call take three calls, though they were sent in one write.
    EXPECT_EQ(received, "abc");

    // Suspending reads holds the bytes; resuming reports the readiness that still holds.
    thread->suspendSocket(pair.fds[0], TransportThread::kDirectionRead);
    pair.send("de");
    dispatcher.runUntilIdle();
    EXPECT_EQ(received, "abc");
    thread->resumeSocket(pair.fds[0], TransportThread::kDirectionRead);
    dispatcher.runUntilIdle();
    EXPECT_EQ(received, "abcde");
    // The socket stayed writable all along: resuming writes reports it again.
    thread->resumeSocket(pair.fds[0], TransportThread::kDirectionWrite);
    dispatcher.runUntilIdle();
    EXPECT_EQ(writable, 2);

    thread->removeSocket(pair.fds[0]);
    EXPECT_FALSE(thread->hasSocket(pair.fds[0]));
    pair.send("f");
    // Resuming a removed socket finds no watcher and does nothing, so the waiting byte and the
    // writable state go unreported.
    thread->resumeSocket(pair.fds[0], TransportThread::kDirectionWrite);
    dispatcher.runUntilIdle();
    EXPECT_EQ(received, "abcde");
    EXPECT_EQ(writable, 2);
}

TEST(TransportThread, AHandlerMayRemoveItsOwnSocket) {
    ManualDispatcher dispatcher;
    auto thread = TransportThread::init("test.transport");
    SocketPair pair;
    int calls = 0;
    thread->addSocket(
        pair.fds[0],
        [&] {
            ++calls;
            thread->removeSocket(pair.fds[0]);
        },
        nullptr);
    pair.send("xy");
    dispatcher.runUntilIdle();
    // The handler read neither byte, so the socket stayed readable; only the removal keeps it from
    // a second call.
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace svx::platform
