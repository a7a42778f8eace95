/*
 * Drives a real message handler against captured logs, a manual dispatcher and on-disk test
 * stores, and judges it mostly by the log lines it writes. Two of the tests compare the order of
 * those lines with an expected list, through a shared helper that turns records into markers. The
 * third works on a peer token cache directly and also counts a callback. Since the expectations
 * match literal log text, rewording a message in the handler breaks them even when its behaviour
 * is unchanged.
 */
#include "daemon/messaging/daemon_message_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/message_database_test_support.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/identity/peer_id_manager.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

class DaemonMessageHandlerTest : public ::testing::Test {
  protected:
    // The messages of the records whose message contains one of `markers`, in order.
    std::vector<std::string> linesWith(const std::vector<std::string>& markers) const {
        // Collects the matched marker, not the full message, so results compare directly with the
        // markers passed in. A record matching none is dropped, and one that is logged twice
        // appears twice.
        std::vector<std::string> out;
        for (const auto& record : log.records()) {
            for (const auto& marker : markers) {
                if (record.message.find(marker) != std::string::npos) {
                    out.push_back(marker);
                    // Stops at the first hit, so the order of `markers` decides which one stands
                    // for a record that contains several.
                    break;
                }
            }
        }
        return out;
    }

    // Members are built in this order and destroyed in reverse, so the log, dispatcher and
    // database root exist before the stores and handler and outlast them.
    platform::CapturedLog log;
    platform::ManualDispatcher dispatcher;
    testing::MessageDatabaseTestRoot root;
    SVXDaemonPriorityQueueController priorityQueues;
    SVXDMessageStoreMap stores{
        {.supportsWendry = [] { return true; }, .systemMonitor = &platform::SystemMonitor::shared()}};
    SVXDaemonMessageHandler handler{priorityQueues, stores};
};

TEST_F(DaemonMessageHandlerTest, OutgoingDatabaseCleanupRunsItsThreeStepsInOrderOnTheSyncQueue) {
    priorityQueues.performBlockSyncPriority([&] { handler.cleanupOutgoingMessageDatabase(); });
    // Runs whatever the cleanup left queued, so that its lines are in the log before the
    // comparison.
    dispatcher.runUntilIdle();
    const std::string expired = "Beginning cleanup of outgoing message database";
    // Both longer markers begin with `expired`. With `expired` listed first, all three lines would
    // be reported as `expired` and the order of the steps would be lost.
    const std::string switched = expired + " for quickswitched";
    const std::string pending = expired + " for messages older";
    // The more specific markers first: each line counts once, for the first marker it holds.
    EXPECT_EQ(linesWith({switched, pending, expired}),
              (std::vector<std::string>{expired, switched, pending}));
}

TEST_F(DaemonMessageHandlerTest, StoredMessagesAreReplayedInOrder) {
    // One postponed deletion, so that its replay leaves a line.
    SVXDatabaseEnsureSetup(kSVXDataProtectionClassD);
    // The row goes in by plain SQL, so the table has to exist already, hence the setup call before
    // it.
    testing::RawDatabase(root.path(kSVXDataProtectionClassD))
        .exec("INSERT INTO outgoing_messages_to_delete (data_protection_class, guid) VALUES (0, 'gone')");
    handler.processStoredMessagesIncludingClassD(true);
    const std::vector<std::string> expected{"Clearing postponed messages",
                                            "Processing stored incoming messages",
                                            "Processing stored outgoing urgent messages",
                                            "Handling Space Becoming available for urgent local messages",
                                            "Scheduling a non-urgent internet send timer",
                                            "Resource availability changed"};
    // The same list serves as markers and as expected result, so each line must appear exactly
    // once and in this sequence. A repeated step fails the test just as a missing one does.
    EXPECT_EQ(linesWith(expected), expected);
}

// A registration update purges the sender's cached tokens on an ordinary service only; the stored
// message goes either way.
TEST_F(DaemonMessageHandlerTest, ARegistrationUpdateForgetsTheSendersTokensUnlessOnATunnelService) {
    for (const bool tunnel : {false, true}) {
        SCOPED_TRACE(tunnel);
        auto service = SVXDService::create(
            platform::Value::Dict{{SVXServicePropertyIdentifier, platform::Value("com.orvale.tesmor")},
                                  {SVXServicePropertyPushTopic, platform::Value("com.orvale.tesmor")},
                                  {SVXServicePropertyTunnelService, platform::Value(tunnel)}});
        // Ends the test on a null service, which the lines below dereference.
        ASSERT_TRUE(service);
        const std::string queryService = service->queryService();
        SVXPeerIDManager peers;
        peers.setPeerTokensForURI("mailto:sender@example.com", "mailto:me@example.com", queryService,
                                  {{0x01}});
        // A second peer under the same service acts as the control: its single token must survive
        // both passes, showing that the purge is limited to the sender.
        peers.setPeerTokensForURI("mailto:other@example.com", "mailto:me@example.com", queryService,
                                  {{0x02}});
        int deleted = 0;
        handler.handleIncomingRegistrationUpdate(
            "mailto:sender@example.com", "mailto:me@example.com", *service, [&] { ++deleted; }, &peers);
        // Exactly one call is required, and it must have happened before the handler returned, as
        // the dispatcher is not run here.
        EXPECT_EQ(deleted, 1);
        EXPECT_EQ(peers.peerTokensForURI("mailto:sender@example.com", "mailto:me@example.com", queryService)
                      .empty(),
                  !tunnel);
        EXPECT_EQ(
            peers.peerTokensForURI("mailto:other@example.com", "mailto:me@example.com", queryService).size(),
            1u);
        EXPECT_EQ(log.contains("Received registration update message on tunnel service, ignoring..."),
                  tunnel);
        EXPECT_EQ(log.contains(" => Purging Peer ID Cache for: mailto:sender@example.com   caller URI: "
                               "mailto:me@example.com   service: " +
                               queryService),
                  !tunnel);
        // Without this, the purge line from the first pass, where `tunnel` is false, would still
        // be found in the second, where it must be absent.
        log.clear();
    }
}

}  // namespace
}  // namespace svx
