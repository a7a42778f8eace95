/*
 * Checks how a device record numbers local CIDs, what it holds when new, and how it treats
 * callbacks waiting for a link. The CID cases drain and refill the number space through the
 * record's public calls. The queue cases share a fixture whose callbacks write what they were
 * asked into a list, so order and reason can be compared as text.
 */
#include "daemon/locallink/controller/device_connection_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace svx {
namespace {

TEST(DeviceConnectionInfoTest, LocalCIDsStartAtOneReuseTheLowestFreedAndNeverGiveUpZero) {
    SVXDeviceConnectionInfo record;
    // A new record already counts 0 as taken, which is why the first CID handed out is 1.
    EXPECT_TRUE(record.isLocalCIDTaken(0));
    EXPECT_EQ(record.nextAvailableLocalCID(), 1);
    EXPECT_EQ(record.nextAvailableLocalCID(), 2);
    EXPECT_EQ(record.nextAvailableLocalCID(), 3);
    // With 1, 2 and 3 handed out, freeing 2 leaves a gap below the highest CID. The next answer
    // fills the gap, and the one after that moves on to 4.
    record.clearLocalCID(2);
    EXPECT_FALSE(record.isLocalCIDTaken(2));
    EXPECT_EQ(record.nextAvailableLocalCID(), 2);
    // Clearing 0 leaves it taken; were it freed, the next answer would be 0 instead of 4.
    record.clearLocalCID(0);
    EXPECT_TRUE(record.isLocalCIDTaken(0));
    EXPECT_EQ(record.nextAvailableLocalCID(), 4);
}

TEST(DeviceConnectionInfoTest, WithEveryCIDTakenTheAnswerIsFFFFAndNothingChanges) {
    SVXDeviceConnectionInfo record;
    for (std::uint32_t expected = 1; expected <= 65534; ++expected)
        ASSERT_EQ(record.nextAvailableLocalCID(), expected);
    EXPECT_EQ(record.nextAvailableLocalCID(), SVXDeviceConnectionInfo::kNoFreeLocalCID);
    // The failed call did not mark 0xFFFF as taken, and asking again gives the same answer.
    EXPECT_FALSE(record.isLocalCIDTaken(0xFFFF));
    EXPECT_EQ(record.nextAvailableLocalCID(), SVXDeviceConnectionInfo::kNoFreeLocalCID);
    // One freed CID in the last word is found again.
    record.clearLocalCID(65500);
    EXPECT_EQ(record.nextAvailableLocalCID(), 65500);
}

TEST(DeviceConnectionInfoTest, ANewRecordHasItsPortsTablesAndAnInstanceIDOfItsOwn) {
    SVXDeviceConnectionInfo first, second;
    EXPECT_TRUE(SVXPortMap_IsPortUsed(first.portMap(), 1024));
    EXPECT_TRUE(SVXPortMap_IsPortUsed(first.portMap(), 1025));
    EXPECT_FALSE(SVXPortMap_IsPortUsed(first.portMap(), 1026));
    EXPECT_EQ(first.connectionsTableByLocalRemotePortKey()->tableSize, 32);
    EXPECT_EQ(first.outgoingEncryptionTableBySSRC()->tableSize, 32);
    EXPECT_EQ(first.incomingEncryptionTableBySSRC()->tableSize, 32);
    EXPECT_EQ(first.utunSocket(), -1);
    EXPECT_NE(first.selfInstanceID(), second.selfInstanceID());
    EXPECT_EQ(first.selfInstanceID()[6] >> 4, 4);  // a random (version 4) UUID
}

// A queue of three callbacks that record how they were called; the second owns "B".
class LinkConnectQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"A", "B", "C"}) {
            // A non-null identifier marks a probe; null means a run or a cancel, told apart by the
            // first argument.
            record.addBlocksOnLinkConnect([this, name = std::string(name)](
                                              bool cancel, const std::string* identifier, bool* succeeded) {
                if (identifier) {
                    calls.push_back(name + " probed with " + *identifier);
                    // Only B answers a probe; A and C leave the flag as they found it.
                    if (*identifier == "B" && name == "B")
                        *succeeded = true;
                    return;
                }
                calls.push_back(name + (cancel ? " cancelled" : " ran"));
            });
        }
        record.addBlocksOnLinkConnect(nullptr);  // ignored
    }
    SVXDeviceConnectionInfo record;
    std::vector<std::string> calls;
};

TEST_F(LinkConnectQueueTest, ARunOrACancelCallsEveryCallbackInOrderAndEmptiesTheQueue) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        // The first pass uses the queue filled by the framework's own SetUp call, so only the
        // second has to fill it again.
        if (cancel)
            SetUp();  // the run emptied the queue
        calls.clear();
        ASSERT_EQ(record.blocksOnLinkConnectCount(), 3u);
        if (cancel)
            record.cancelBlocksOnLinkConnect();
        else
            record.performBlocksOnLinkConnect();
        const std::string word = cancel ? " cancelled" : " ran";
        EXPECT_EQ(calls, (std::vector<std::string>{"A" + word, "B" + word, "C" + word}));
        EXPECT_EQ(record.blocksOnLinkConnectCount(), 0u);
    }
}

TEST_F(LinkConnectQueueTest, AProbeByIdentifierRemovesOnlyTheFirstCallbackThatOwnsIt) {
    // Starting from true shows that the call itself writes false when no callback claims the
    // identifier.
    bool succeeded = true;
    const std::string unknown = "Z";
    record.cancelBlockOnLinkConnectWithID(&unknown, &succeeded);
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(record.blocksOnLinkConnectCount(), 3u);

    calls.clear();
    const std::string owned = "B";
    record.cancelBlockOnLinkConnectWithID(&owned, &succeeded);
    EXPECT_TRUE(succeeded);
    // C is missing because probing stops at the first callback that claims the identifier.
    EXPECT_EQ(calls, (std::vector<std::string>{"A probed with B", "B probed with B"}));
    EXPECT_EQ(record.blocksOnLinkConnectCount(), 2u);

    // Without the identifier or the flag nothing is probed or removed.
    calls.clear();
    record.cancelBlockOnLinkConnectWithID(nullptr, &succeeded);
    record.cancelBlockOnLinkConnectWithID(&owned, nullptr);
    EXPECT_TRUE(calls.empty());
    record.performBlocksOnLinkConnect();
    EXPECT_EQ(calls, (std::vector<std::string>{"A ran", "C ran"}));
}

// Were the new callback run in the same pass, runs would be 2 after the first call. Instead it
// stays queued, and the second call brings runs to 2.
TEST(DeviceConnectionInfoTest, ACallbackQueuedWhileTheQueueRunsWaitsForTheNextConnect) {
    SVXDeviceConnectionInfo record;
    int runs = 0;
    record.addBlocksOnLinkConnect([&](bool, const std::string*, bool*) {
        ++runs;
        record.addBlocksOnLinkConnect([&](bool, const std::string*, bool*) { ++runs; });
    });
    record.performBlocksOnLinkConnect();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(record.blocksOnLinkConnectCount(), 1u);
    record.performBlocksOnLinkConnect();
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace svx
