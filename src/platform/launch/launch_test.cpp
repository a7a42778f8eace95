/*
 * Exercises the idle exit on simulated time and the socket check-in on real Unix sockets. The idle
 * tests move a ManualDispatcher forward and count how often the exit callback ran. The socket
 * tests bind sockets at service paths under a ScopedTestRoot, hand them to checkIn as the service
 * manager would, and then see which descriptors can be taken and which were closed. The last test
 * sets the environment variables itself.
 */
#include "platform/launch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/manual_dispatcher.h"
#include "platform/qlm.h"
#include "platform/queue.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

// The idle time counts from the end of the last open transaction, however they overlap.
TEST(IdleExitTest, ComesOnlyAfterTheLastTransactionEnds) {
    ManualDispatcher dispatcher;
    auto queue = Queue::createSerial("IdleExitTest");
    Transactions transactions;
    int exits = 0;
    // Begun before the IdleExit exists, so the count that starts with the object runs out while
    // work is open.
    Transactions::Transaction first = transactions.begin();
    IdleExit idle(transactions, *queue, 10, [&] { ++exits; });
    Transactions::Transaction second = transactions.begin();
    dispatcher.advance(30);
    // The count drops from 2 to 1, so the last-ended handler does not run and no new idle period
    // starts.
    first.end();
    dispatcher.advance(30);
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(transactions.openCount(), 1u);

    // The last end comes at simulated second 60, so the exit is due at 70: not yet at 69.5, but at
    // 70.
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
    // Restarts the count at second 9, which moves the exit from 10 to 19. The temporary's
    // destructor calls end() again without effect.
    transactions.begin().end();
    dispatcher.advance(9.5);
    EXPECT_EQ(exits, 0);
    dispatcher.advance(0.5);
    EXPECT_EQ(exits, 1);
}

constexpr const char* kService = "com.orvale.svx.launch-test";

// A Unix stream socket bound to the service's path, listening or not.
qlm::UniqueFd boundSocket(bool listening, const char* service = kService) {
    const std::filesystem::path path = qlm::serviceSocketPath(service).value();
    std::filesystem::create_directories(path.parent_path());
    qlm::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte copies the terminating zero. The unlink that follows removes any earlier
    // socket file, so a second socket can bind the same path while the first stays open, and both
    // still report that path.
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd.get(), 4) != 0)) {
        // A failed bind or listen gives an invalid descriptor, which checkIn would then refuse.
        fd.reset();
    }
    return fd;
}

TEST(LaunchTest, ASocketThatDoesNotListenIsRefusedAndNoneIsKept) {
    ScopedTestRoot root;
    std::vector<Launch::HandedSocket> handed;
    handed.push_back({kService, boundSocket(false)});
    auto checked = Launch::checkIn(std::move(handed), {kService});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), kLaunchErrorWrongSocket);
    // The message has to name the expected path as well as the fault, since that is what tells an
    // operator which socket is set up wrongly.
    EXPECT_NE(checked.error().localizedDescription().find(qlm::serviceSocketPath(kService).value().native() +
                                                          ": it is not listening"),
              std::string::npos)
        << checked.error().localizedDescription();
    EXPECT_FALSE(Launch::takeServiceSocket(kService));
}

// The first of a name is kept, ready to accept without blocking; a second one is closed.
TEST(LaunchTest, TheFirstSocketOfANameIsKeptAndASecondClosed) {
    ScopedTestRoot root;
    std::vector<Launch::HandedSocket> handed;
    handed.push_back({kService, boundSocket(true)});
    handed.push_back({kService, boundSocket(true)});
    // The raw numbers are noted before the move, because ownership passes to checkIn and the
    // vector can no longer be asked.
    const int first = handed[0].fd.get();
    const int second = handed[1].fd.get();
    ASSERT_TRUE(Launch::checkIn(std::move(handed), {kService}));
    // F_GETFD fails on a number that is not an open descriptor, which shows that the socket was
    // closed.
    EXPECT_EQ(::fcntl(second, F_GETFD), -1) << "the second is still open";
    qlm::UniqueFd kept = Launch::takeServiceSocket(kService);
    EXPECT_EQ(kept.get(), first);
    EXPECT_NE(::fcntl(first, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_FALSE(Launch::takeServiceSocket(kService)) << "handed over twice";
}

// A socket unit gives all its sockets one name: each is kept for the service of its path.
TEST(LaunchTest, SocketsOfOneNameGoToTheServicesOfTheirPaths) {
    ScopedTestRoot root;
    constexpr const char* kOther = "com.orvale.svx.launch-test.other";
    std::vector<Launch::HandedSocket> handed;
    // All three carry kService as their name. The first is bound to kOther's path and is renamed
    // to it, which leaves kService free for the second. The third matches no listed service's
    // path, keeps its name and is closed as a second socket for kService.
    handed.push_back({kService, boundSocket(true, kOther)});
    handed.push_back({kService, boundSocket(true)});
    handed.push_back({kService, boundSocket(true, "com.orvale.svx.launch-test.unknown")});
    const int other = handed[0].fd.get();
    const int own = handed[1].fd.get();
    const int unknown = handed[2].fd.get();
    ASSERT_TRUE(Launch::checkIn(std::move(handed), {kService, kOther}));
    EXPECT_EQ(Launch::takeServiceSocket(kService).get(), own);
    EXPECT_EQ(Launch::takeServiceSocket(kOther).get(), other);
    EXPECT_EQ(::fcntl(unknown, F_GETFD), -1) << "a socket of no service's path is closed";
}

// Variables the service manager meant for another process (a parent that did not clear them) give
// no socket, and go, so that they do not reach a child either.
TEST(LaunchTest, SocketsHandedToAnotherProcessAreIgnored) {
    ::setenv("LISTEN_PID", std::to_string(::getpid() + 1).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_FDNAMES", "com.orvale.svx.daemon.auth", 1);
    // LISTEN_PID holds this process's number plus one, so the variables are not meant for it and
    // descriptor 3 is never claimed.
    EXPECT_TRUE(Launch::takeHandedSockets().empty());
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
}

}  // namespace
}  // namespace svx::platform
