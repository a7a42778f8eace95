#include "platform/launch.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/manual_dispatcher.h"
#include "platform/queue.h"

namespace svx::platform {
namespace {

// The idle time counts from the end of the last open transaction, however they overlap.
TEST(IdleExitTest, ComesOnlyAfterTheLastTransactionEnds) {
    ManualDispatcher dispatcher;
    auto queue = Queue::createSerial("IdleExitTest");
    Transactions transactions;
    int exits = 0;
    Transactions::Transaction first = transactions.begin();
    IdleExit idle(transactions, *queue, 10, [&] { ++exits; });
    Transactions::Transaction second = transactions.begin();
    dispatcher.advance(30);
    first.end();
    dispatcher.advance(30);
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(transactions.openCount(), 1u);

    second = Transactions::Transaction();  // ends it
    EXPECT_FALSE(transactions.anyOpen());
    dispatcher.advance(9.5);
    EXPECT_EQ(exits, 0);
    dispatcher.advance(0.5);
    EXPECT_EQ(exits, 1);
}

TEST(IdleExitTest, CountsFromItsStartAndAgainAfterEachShortTransaction) {
    ManualDispatcher dispatcher;
    auto queue = Queue::createSerial("IdleExitTest");
    Transactions transactions;
    int exits = 0;
    IdleExit idle(transactions, *queue, 10, [&] { ++exits; });
    dispatcher.advance(9);
    transactions.begin().end();
    dispatcher.advance(9.5);
    EXPECT_EQ(exits, 0);
    dispatcher.advance(0.5);
    EXPECT_EQ(exits, 1);
}

// Variables the service manager meant for another process (a parent that did not clear them) give
// no socket, and go, so that they do not reach a child either.
TEST(LaunchTest, SocketsHandedToAnotherProcessAreIgnored) {
    ::setenv("LISTEN_PID", std::to_string(::getpid() + 1).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_FDNAMES", "com.orvale.svx.daemon.auth", 1);
    EXPECT_TRUE(Launch::takeHandedSockets().empty());
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
}

}  // namespace
}  // namespace svx::platform
