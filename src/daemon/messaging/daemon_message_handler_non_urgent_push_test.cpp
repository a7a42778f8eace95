// Non-urgent internet sends end to end: the pipeline stores them in the real message store, the
// batch hands them to the account's own send, and the delivery controller pushes them through the
// recording push service; the push's answer deletes what was stored.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/delivery/account_send_message_context.h"
#include "daemon/delivery/account_send_test_support.h"
#include "daemon/delivery/account_top_level_send.h"
#include "daemon/delivery/delivery_controller_test_support.h"
#include "daemon/delivery/message_database_test_support.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/delivery/outgoing_message.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "platform/preferences.h"
#include "platform/queue.h"

namespace svx {
namespace {

using platform::Value;

// Runs the handler over real queues and a real store map, while the account environment is a fake
// and the push service a recording one. The collaborator blocks capture the fixture and read its
// members when called, so a test can change pushConnected between two steps and the same handler
// sees it. What the client would hear is collected in codes as pairs of response code and
// lastCall.
class NonUrgentPushTest : public testing_support::FanOutTest {
  protected:
    NonUrgentPushTest() {
        // The preferences and the local delivery switch are shared by the whole process, so both
        // are set here and put back in the destructor; otherwise one test's state would reach the
        // next.
        platform::Preferences::setSharedForTesting(preferences);
        SVXDAccountSend::resetLocalDeliverySwitchForTesting();
        env->allEnabled = true;
        cache(testing_support::kPeer, {1});
        SVXOrvaleRegistration::Fields fields;
        fields.registrationCert = testing_support::kIdentity;
        fields.uris = {testing_support::kFrom};
        account = testing_support::makeSendAccount(
            env, "A1", 0,
            accounttest::makeServiceWithTopic(testing_support::kService, "com.orvale.tesmor.topic"),
            std::move(fields), {}, testing_support::SendAccountActivation::AfterRegistration);
        // The map is filled before the account lookups are built from it on the next line, so they
        // find A1 whether they keep a reference or a copy.
        accounts["A1"] = account;

        send = testing_support::accountMapCollaborators(accounts);
        // Raw pointers: both controllers are members of the fixture and so live as long as the
        // blocks that use them.
        send.deliveryController = &controller;
        send.localDeliveryController = &local;
        send.messagingBag = bag;
        send.primaryAccountForAdHocAccount = [](const std::shared_ptr<SVXDAccount>&) {
            return std::shared_ptr<SVXDAccount>();
        };
        send.noteOutgoingFallbackMessage = [](const std::string&, std::uint32_t) { return true; };
        send.messageSentForService = [](const std::string&, bool, std::uint64_t, std::uint64_t,
                                        std::uint64_t) {};

        SVXDaemonMessageHandler::Collaborators c;
        c.pairedDeviceUniqueID = [] { return std::optional<std::string>(); };
        // An ID other than A1 gives null, which the non-urgent send answers with
        // kSVXResponseNoAccount after deleting the stored message.
        c.accountWithUniqueID = [this](const std::string& id) -> std::shared_ptr<SVXDAccount> {
            return id == "A1" ? account : nullptr;
        };
        c.serviceWithPushTopic = [this](const std::string&) { return account->service(); };
        c.hasSpaceForMessages = [this](std::int64_t priority, std::uint32_t dataProtectionClass) {
            return local.hasSpaceForMessagesWithPriority(priority, dataProtectionClass);
        };
        c.localSetupInProgress = [] { return false; };
        c.sendStoredMessage =
            [this](const std::shared_ptr<SVXDAccount>& a, const std::optional<Value::Dict>& message,
                   const std::optional<Value::Array>& bulked, const SVXDOutgoingMessage& stored,
                   SVXDAccountSend::SendCompletionBlock completion) {
                SVXDaemonMessageHandler::sendStoredMessageThroughAccount(a, message, bulked, stored,
                                                                         std::move(completion), send);
            };
        c.pushIsConnected = [this] { return pushConnected; };
        c.bagObjectForKey = [](const std::string&) { return Value(); };
        c.random32 = [] { return 0u; };
        // True means the send is within its budget. With false the pipeline would stop before
        // storing anything.
        c.noteOutgoingMessage = [](const std::string&, std::uint32_t, const std::string&) { return true; };
        // Returning true says that the client was reached. With false, a last call would go on to
        // updateLaunchOnDemandClients, which this fixture leaves unset.
        c.updateRequestingClient = [this](const platform::qlm::MessageContext&,
                                          const SVXOutgoingMessageUpdate& u) {
            codes.emplace_back(u.responseCode, u.lastCall);
            return true;
        };
        handler = std::make_unique<SVXDaemonMessageHandler>(queues, stores, std::move(c));
    }
    // The handler goes first, while the preferences, queues and stores it was built on are still
    // in place. Left to the members' own destruction, it would outlive the in-memory preferences'
    // time as the shared ones.
    ~NonUrgentPushTest() override {
        handler.reset();
        platform::Preferences::setSharedForTesting(nullptr);
        SVXDAccountSend::resetLocalDeliverySwitchForTesting();
    }

    void sendThroughPipeline(const std::string& identifier) {
        std::shared_ptr<SVXDAccountSendMessageContext> context;
        // The context is made on the main queue. The block captures locals by reference, which
        // holds because runUntilIdle below runs it before this function goes on.
        platform::Queue::main().async([&] {
            context = SVXDAccountSend::newSendMessageContext(*account, send.accountOnServiceWithType);
            // Without this entitlement the send would be answered with kSVXResponseNotEntitled and
            // nothing would be stored.
            context->entitlements = Value::Dict{{kSVXMessagingEntitlement, Value(true)}};
        });
        dispatcher.runUntilIdle();
        SVXSendParameters p;
        p.accountUniqueID = "A1";
        // Priority 200 is below the urgent 300 and no bypass flag is set, so the pipeline asks the
        // store for no immediate send and the message takes the non-urgent road.
        p.priority = 200;
        p.command = 227;
        p.fromID = testing_support::kFrom;
        p.destinations = {testing_support::kPeer};
        p.identifier = identifier;
        p.message = Value::Dict{{"n", Value(identifier)}};
        queues.performBlockWithPriority(
            [&] { handler->sendMessageWithSendParameters(p, platform::qlm::MessageContext(), context); },
            200);
        dispatcher.runUntilIdle();
    }

    // Counts the account's messages through a second store object, so the result rests on what was
    // written to the database and not on what the handler's store holds in memory. It is no pure
    // read: it marks the outgoing messages as unsent before it looks.
    std::size_t storedAfterRestart() {
        SVXDMessageStore fresh(kSVXDataProtectionClassC);
        fresh.markAllOutgoingMessagesAsUnsent();
        auto found = fresh.allOutgoingMessagesOnAccountGUID("A1", std::nullopt);
        return found ? found->size() : 0;
    }

    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
    // Declared ahead of the queues and stores, so the test database root exists before they are
    // built and is removed after them. The order of queues and local matters too, since local
    // takes the address of queues.
    testing::MessageDatabaseTestRoot root;
    SVXDaemonPriorityQueueController queues;
    SVXUTunDeliveryController local{&queues};
    SVXDMessageStoreMap stores{
        {.supportsWendry = [] { return true; }, .systemMonitor = &platform::SystemMonitor::shared()}};
    std::map<std::string, std::shared_ptr<SVXDAccount>> accounts;
    std::shared_ptr<SVXDAccount> account;
    SVXDAccountSend::SendCollaborators send;
    std::unique_ptr<SVXDaemonMessageHandler> handler;
    std::vector<std::pair<std::int64_t, bool>> codes;
};

TEST_F(NonUrgentPushTest, TwoStoredMessagesLeaveAsOneBulkedPushAndItsAnswerDeletesBoth) {
    sendThroughPipeline("M1");
    sendThroughPipeline("M2");
    EXPECT_EQ(push.messageCount(), 0u);  // no push connection yet
    // Each send gives two updates: code 0 as the last call when the daemon takes the message over,
    // then 11 for the persisted copy. Two sends make four entries, in the order they were sent.
    EXPECT_EQ(codes,
              (std::vector<std::pair<std::int64_t, bool>>{{0, true}, {11, false}, {0, true}, {11, false}}));
    EXPECT_EQ(storedAfterRestart(), 2u);

    pushConnected = true;
    // The batch is started on the main queue, as the pipeline itself does after storing.
    platform::Queue::main().async([&] { handler->processOutgoingNonUrgentInternetMessages(); });
    dispatcher.runUntilIdle();
    // An assertion that ends the test, since answer below needs a push to answer.
    ASSERT_EQ(push.messageCount(), 1u);
    EXPECT_TRUE(log.contains("sendNonUrgentInternetMessage: bulked: 2"));
    answer(0);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("Deleting non-urgent internet outgoing combinedMessage with guid"));
    EXPECT_EQ(storedAfterRestart(), 0u);
}

}  // namespace
}  // namespace svx
