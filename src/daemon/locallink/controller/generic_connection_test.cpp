/*
 * Follows connections from creation to destruction and checks what they leave behind: counters in
 * the retired table, an answer to a waiting client, and closed sockets. Inner scopes end a
 * connection's life at a chosen point, so the checks after the brace see the destructor's work.
 * Further cases cover key material and the text made from the state flags.
 */
#include "daemon/locallink/controller/generic_connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "daemon/locallink/controller/retired_service_statistics.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using platform::SVXSockAddrWrapper;

// The retired table outlives the connections and is shared by the tests in this program, so each
// test uses service names of its own.
SVXGenericConnectionID idOfService(const std::string& service) {
    return {"account", service, "stream"};
}

std::optional<SVXServiceStatistics> retired(const std::string& service) {
    std::optional<SVXServiceStatistics> found;
    // Copies the entry out and leaves it in the table, whereas creating a connection of the
    // service would take it away and upset later checks.
    SVXRetiredServiceStatistics::withTable([&](SVXRetiredServiceStatistics::Table& table) {
        if (auto it = table.find(service); it != table.end())
            found = it->second;
    });
    return found;
}

// Traffic of the connection, added as the packet paths do.
void count(SVXGenericConnection& connection, std::uint64_t packetsSent, std::uint64_t bytesReceived) {
    connection.setPacketsSent(connection.packetsSent() + packetsSent);
    connection.setBytesReceived(connection.bytesReceived() + bytesReceived);
}

TEST(GenericConnectionTest, AServicesCountersCarryOverToItsNextConnection) {
    {
        // Leaving the scope destroys this connection, which files 10 packets and 1000 bytes under
        // "carry.X" for the next one to find.
        auto first = SVXGenericConnection::initWithConnectionID(idOfService("carry.X"), 6);
        count(*first, 10, 1000);
    }
    ASSERT_TRUE(retired("carry.X"));
    auto next = SVXGenericConnection::initWithConnectionID(idOfService("carry.X"), 6);
    EXPECT_EQ(next->packetsSent(), 10u);
    EXPECT_EQ(next->bytesReceived(), 1000u);
    EXPECT_FALSE(retired("carry.X"));  // taken over, not copied
    auto other = SVXGenericConnection::initWithConnectionID(idOfService("carry.Y"), 6);
    EXPECT_EQ(other->packetsSent(), 0u);
}

TEST(GenericConnectionTest, ConnectionsOfOneServiceAddUpAndTheControlChannelsCountsNowhere) {
    // One after the other: the second starts from the first's 3.
    for (std::uint64_t sent : {3u, 4u}) {
        // The first connection files 3. The second takes that entry, starts at 3, counts 4 more
        // and files 7. Had the entry stayed in the table, the two would add up to 10.
        auto connection = SVXGenericConnection::initWithConnectionID(idOfService("sum.X"), 17);
        count(*connection, sent, 0);
    }
    EXPECT_EQ(retired("sum.X")->packetsSent(), 7u);

    // Two alive at once, both gone: the sum.
    {
        // Neither finds an entry, so both start at 0. At the end of the scope b files 7 first,
        // then a adds 5, which makes 12.
        auto a = SVXGenericConnection::initWithConnectionID(idOfService("sum.Z"), 6);
        auto b = SVXGenericConnection::initWithConnectionID(idOfService("sum.Z"), 6);
        // This is 2^64 - 1, so adding the 2 bytes of b wraps the unsigned sum to 1.
        count(*a, 5, 18446744073709551615ull);
        count(*b, 7, 2);
    }
    EXPECT_EQ(retired("sum.Z")->packetsSent(), 12u);
    EXPECT_EQ(retired("sum.Z")->bytesReceived(), 1u);  // modulo 2^64

    // The table already holds entries, at least those of "sum.X" and "sum.Z", so the check
    // compares sizes before and after instead of expecting it to be empty.
    std::size_t entries = 0;
    SVXRetiredServiceStatistics::withTable([&](auto& table) { entries = table.size(); });
    {
        const SVXSockAddrWrapperPair pair(*SVXSockAddrWrapper::wrapperWithAddressString("fe80::1", 1024),
                                          *SVXSockAddrWrapper::wrapperWithAddressString("fe80::2", 1024));
        auto control = SVXGenericConnection::initWithAddressPair(pair, 6);
        EXPECT_FALSE(control->connectionID());
        count(*control, 9, 9);
    }
    std::size_t after = 0;
    SVXRetiredServiceStatistics::withTable([&](auto& table) { after = table.size(); });
    EXPECT_EQ(after, entries);
}

TEST(GenericConnectionTest, APendingClientHearsOfTheCleanupOnItsQueue) {
    // Work put on queues waits until runUntilIdle, which lets the test look at the state between
    // the destruction and the answer.
    platform::ManualDispatcher dispatcher;
    auto queue = platform::Queue::createSerial("client");
    int calls = 0;
    // Starts at a value other than -1, so the -1 checked below must have come from the handler.
    int socket = 0;
    bool onQueue = false;
    std::optional<platform::Error> error;
    {
        auto connection = SVXGenericConnection::initWithConnectionID(idOfService("cleanup.X"), 6);
        connection->setCompletionQueue(queue);
        connection->setOpenSocketCompletionHandler(
            [&](const std::optional<std::string>& version, std::uint64_t, const std::uint8_t* instanceID,
                std::uint16_t, int sd, const std::optional<platform::Error>& e) {
                ++calls;
                EXPECT_FALSE(version);
                EXPECT_EQ(instanceID, nullptr);
                socket = sd;
                error = e;
                onQueue = queue->isCurrent();
            });
    }
    EXPECT_EQ(calls, 0);  // asynchronous
    dispatcher.runUntilIdle();
    ASSERT_EQ(calls, 1);
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(socket, -1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "SVXUTun");
    EXPECT_EQ(error->code(), 5101);
    // Finding the text at position 0 makes this a test of the beginning only; the rest holds a
    // pointer and GUIDs that differ from run to run.
    EXPECT_EQ(error->localizedDescription().rfind("Cleanup: SVXGenericConnection<", 0), 0u)
        << error->localizedDescription();
}

TEST(GenericConnectionTest, DestructionClosesEverySocketItHolds) {
    // Two pipes give four descriptors. The connection gets three, one for each of its socket
    // fields, and the fourth stays outside to show that nothing else is closed.
    int fds[4];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::pipe(fds + 2), 0);
    {
        auto connection = SVXGenericConnection::initWithConnectionID(idOfService("close.X"), 6);
        connection->setSd(fds[0]);
        connection->setSdCopy(fds[1]);
        connection->setSdOriginal(fds[2]);
    }
    for (int i = 0; i < 3; ++i) {
        // Cleared each time so that an EBADF left by the previous round cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(::fcntl(fds[i], F_GETFD), -1) << i;
        EXPECT_EQ(errno, EBADF) << i;
    }
    EXPECT_NE(::fcntl(fds[3], F_GETFD), -1);  // not the connection's
    ::close(fds[3]);
}

TEST(GenericConnectionTest, KeyMaterialIsRandomAndOnlyWhenAsked) {
    auto plain = SVXGenericConnection::initWithConnectionID(idOfService("key.X"), 6);
    EXPECT_EQ(plain->keyMaterialLength(), 0);
    EXPECT_EQ(plain->localKeyMaterial(), nullptr);
    auto a = SVXGenericConnection::initWithConnectionID(idOfService("key.X"), 6, 60);
    auto b = SVXGenericConnection::initWithConnectionID(idOfService("key.X"), 6, 60);
    ASSERT_EQ(a->keyMaterialLength(), 60);
    ASSERT_NE(a->localKeyMaterial(), nullptr);
    // Two independent draws of 60 random bytes match with a chance of 1 in 2^480, so equal
    // contents would mean the bytes are not random.
    EXPECT_NE(std::memcmp(a->localKeyMaterial(), b->localKeyMaterial(), 60), 0);
    EXPECT_NE(a->localConnectionGUID(), b->localConnectionGUID());
}

TEST(GenericConnectionTest, FlagsShowAsWordsInBitOrder) {
    auto connection = SVXGenericConnection::initWithConnectionID(idOfService("flags.X"), 17);
    EXPECT_EQ(connection->flagsString(), "( )");
    // All eight bits are set, yet flagsString shows six words; the two packet words and the
    // encryption word appear only in the description.
    connection->setStateFlags(0xFF);
    connection->setEncryptionEnabled(true);
    EXPECT_EQ(connection->flagsString(),
              "( opened handler-called control-sent control-received reset-sent reset-received )");
    EXPECT_NE(connection->description().find("opened handler-called control-sent control-received reset-sent "
                                             "reset-received sent-pkt received-pkt encryption-enabled "),
              std::string::npos)
        << connection->description();
    // Bit 2 gives the one word shown. Bit 7 is set as well but lies outside the six bits that
    // flagsString reads.
    connection->setStateFlags(0x80 | 0x04);
    EXPECT_EQ(connection->flagsString(), "( control-sent )");
}

}  // namespace
}  // namespace svx
