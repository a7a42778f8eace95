// Failing stored outgoing messages, on the stores' real files: the clean-up rules and the
// failures of the messages waiting for the paired device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/account_send_test_support.h"
#include "daemon/delivery/message_database_test_support.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/messaging/stored_outgoing_test_support.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/queue.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// In seconds, the unit dispatcher.advance is given here, so 3 * kDay moves the manual clock on by
// 259200.
constexpr double kDay = 86400;

// One failure as the service's clients heard it.
struct Heard {
    // The push topic the update was sent on, which tells the services apart in the checks.
    std::string topic;
    // Taken from the update's identifier, and empty when the update carries none.
    std::string guid;
    std::int64_t code = 0;
    // The string under "Reason" in the error's user info; it stays empty without an error or when
    // the entry is missing or not a string.
    std::string reason;
    // True when a request context came with the update and asked for a boost; an absent context
    // counts as no boost.
    bool boosted = false;
    // The original destination device in the update's context, empty for a message stored without
    // a device.
    std::optional<std::string> device;
};

// Runs a real handler over real message stores, with lambdas in place of its collaborators. A test
// stores messages, moves the clock or changes a fixture member, then calls cleanup or onMain,
// which drain the dispatcher. After that it reads `heard` for what the clients were told and
// storedAfterRestart for what is left on disk. Both sides matter, since a message can be deleted
// without any client hearing of it.
class FailingStoredMessagesTest : public ::testing::Test {
  protected:
    // Builds four services that differ in the properties the failure rules look at, then the
    // accounts on them. The map keys are the unique IDs that store() takes; "gone" is deliberately
    // in no map entry, so messages stored under it belong to an account the lookup cannot find.
    FailingStoredMessagesTest() {
        // Ad hoc type 2 with the traffic class "sync": the tests expect its messages to be treated
        // as local and to depend on "sync" being allowed.
        local = accounttest::makeServiceWithTopic(
            "com.example.local", "com.example.local.topic",
            {{SVXServicePropertyAdHocServiceType, Value(2)},
             {SVXServicePropertyAllowedTrafficClasses, Value(Value::Array{Value("sync")})}});
        // Also expected to count as local, with ad hoc type 5, but tied to the class "voice", so
        // that a revision lock can let one local service through and stop the other.
        voice = accounttest::makeServiceWithTopic(
            "com.example.voice", "com.example.voice.topic",
            {{SVXServicePropertyAdHocServiceType, Value(5)},
             {SVXServicePropertyAllowedTrafficClasses, Value(Value::Array{Value("voice")})}});
        // Has no ad hoc type, so it is the control case: unpairing and revision lock must leave
        // its messages alone.
        internet = accounttest::makeServiceWithTopic("com.example.net", "com.example.net.topic");
        // Its messages are failed and deleted like the others after a device switch, but the
        // clients must not be told.
        silent = accounttest::makeServiceWithTopic(
            "com.example.silent", "com.example.silent.topic",
            {{SVXServicePropertySilentlyFailMessagesOnSwitch, Value(true)}});
        accounts["L"] = testing_support::makeSendAccount(env, "L", 2, local, {});
        accounts["V"] = testing_support::makeSendAccount(env, "V", 2, voice, {});
        accounts["I"] = testing_support::makeSendAccount(env, "I", 2, internet, {});
        accounts["S"] = testing_support::makeSendAccount(env, "S", 2, silent, {});
        // A phone-number account without a registration cannot send.
        accounts["U"] = testing_support::makeSendAccount(env, "U", 0, internet, {});
        handler = std::make_unique<SVXDaemonMessageHandler>(queues, stores, collaborators());
    }

    // The lambdas read the fixture's members at the time of the call, so a test can change
    // `paired`, `bag`, `preferences` or `allowedClasses` after the handler is built and the next
    // call sees the new value.
    SVXDaemonMessageHandler::Collaborators collaborators() {
        SVXDaemonMessageHandler::Collaborators c;
        c.pairedDeviceUniqueID = [this] { return paired; };
        // An unknown ID gives null, which is how the handler meets a removed account.
        c.accountWithUniqueID = [this](const std::string& id) -> std::shared_ptr<SVXDAccount> {
            const auto found = accounts.find(id);
            return found == accounts.end() ? nullptr : found->second;
        };
        c.threadSafeServiceWithAccountUniqueID =
            [this](const std::string& id) -> std::shared_ptr<SVXDService> {
            const auto found = accounts.find(id);
            return found == accounts.end() ? nullptr : found->second->service();
        };
        c.serviceWithPushTopic = [this](const std::string& topic) -> std::shared_ptr<SVXDService> {
            for (const auto& service : {local, voice, internet, silent})
                if (service->pushTopic() == topic)
                    return service;
            return nullptr;
        };
        c.allowedTrafficClasses = [this] { return allowedClasses; };
        // A key that was not set gives an empty Value, so an unset preference and one set to
        // Value() look the same to the handler.
        c.daemonPreference = [this](const std::string& key) {
            const auto found = preferences.find(key);
            return found == preferences.end() ? Value() : found->second;
        };
        c.bagObjectForKey = [this](const std::string& key) {
            const auto found = bag.find(key);
            return found == bag.end() ? Value() : found->second;
        };
        c.updateLaunchOnDemandClients =
            [this](const std::string& topic, const std::optional<platform::qlm::MessageContext>& request,
                   const SVXOutgoingMessageUpdate& update, std::function<void(bool)>) {
                // A failure ends the message, so an update that is not the last call would be
                // wrong in all these tests.
                EXPECT_TRUE(update.lastCall);
                std::string reason;
                if (update.error)
                    if (const auto it = update.error->userInfo().find("Reason");
                        it != update.error->userInfo().end() && it->second.asString())
                        reason = *it->second.asString();
                // Looked up in the update's own context rather than in the request context, which
                // may be absent.
                const auto device = update.context.find(SVXMessageContextOriginalDestinationDeviceKey);
                heard.push_back({topic, update.identifier.value_or(""), update.responseCode, reason,
                                 request && request->shouldBoost(),
                                 device == update.context.end() || !device->second.asString()
                                     ? std::nullopt
                                     : std::optional(*device->second.asString())});
                // The code is carried twice, in the error and in the update, and both must agree.
                // An update without an error compares as -1 and so fails here for the response
                // codes the tests expect.
                EXPECT_EQ(update.error ? update.error->code() : -1, update.responseCode);
            };
        return c;
    }

    // Stores an unsent message of the account for the device, with `bytes` of data.
    void store(const std::string& account, std::int64_t priority, const std::string& guid,
               std::optional<std::string> device, std::size_t bytes = 0,
               std::optional<platform::Date> expires = std::nullopt) {
        SVXSendParameters p = testing::unsentOutgoingParameters(account, priority, guid, std::move(device));
        // With 0 bytes the data stays as the helper made it; a size is given just where the size
        // limit matters.
        if (bytes)
            p.data = Value::Data(bytes, 0x5a);
        p.expirationDate = expires;
        // Goes into the class C store, the same class that storedAfterRestart opens.
        testing::storeUnsentOutgoingMessage(stores, queues, dispatcher, p, kSVXDataProtectionClassC);
    }

    // The GUIDs a new store instance on the same file finds for the account and device.
    std::vector<std::string> storedAfterRestart(const std::string& account,
                                                std::optional<std::string> device) {
        // A second instance has none of the state of the handler's own store, so what it finds has
        // really been written to or removed from the file.
        SVXDMessageStore fresh(kSVXDataProtectionClassC);
        std::vector<std::string> guids;
        // A query without a result counts as an empty list.
        if (auto found = fresh.allOutgoingMessagesOnAccountGUID(account, device))
            for (const auto& message : *found)
                guids.push_back(message->guid().value_or(""));
        return guids;
    }

    // Runs the clean-up on the sync priority queue and then drains the dispatcher, so that the
    // deletions and the client updates they lead to are done before the test looks.
    void cleanup() {
        queues.queueForPriority(kSVXMessagePrioritySync).async([this] {
            handler->cleanupOutgoingMessageDatabase();
        });
        dispatcher.runUntilIdle();
    }

    // For the handler's methods that the tests start on the main queue. The drain also makes it
    // fine for `work` to capture the caller's locals by reference.
    void onMain(std::function<void()> work) {
        platform::Queue::main().async(std::move(work));
        dispatcher.runUntilIdle();
    }

    // Keeps the order in which the updates arrived; tests that do not depend on it compare
    // unordered.
    std::vector<std::string> heardGUIDs() const {
        std::vector<std::string> guids;
        for (const auto& h : heard)
            guids.push_back(h.guid);
        return guids;
    }

    // Members are destroyed in reverse order, so the handler goes before the stores, queues and
    // dispatcher it was built with. Keep it declared after them.
    platform::CapturedLog log;
    platform::ManualDispatcher dispatcher;
    testing::MessageDatabaseTestRoot root;
    SVXDaemonPriorityQueueController queues;
    SVXDMessageStoreMap stores{
        {.supportsWendry = [] { return true; }, .systemMonitor = &platform::SystemMonitor::shared()}};
    std::shared_ptr<accounttest::FakeAccountEnvironment> env = testing_support::enabledAccountEnvironment();
    std::shared_ptr<SVXDService> local, voice, internet, silent;
    std::map<std::string, std::shared_ptr<SVXDAccount>> accounts;
    std::unique_ptr<SVXDaemonMessageHandler> handler;
    // The active device at the start of a test. Messages for "W2" are therefore for another
    // device.
    std::optional<std::string> paired = "W1";
    // Empty means that no traffic class is allowed, not that there is no restriction.
    std::set<std::string> allowedClasses;
    std::map<std::string, Value> preferences, bag;
    std::vector<Heard> heard;
};

// A missing bag value gives the default of 50, while a value that is present but not usable, such
// as "lots" or -5, ends at the floor of 30. The value 80 shows that larger limits pass unchanged.
TEST_F(FailingStoredMessagesTest, SizeLimitFollowsTheBagWithAFloorOf30) {
    struct Case {
        Value bagValue;
        std::int32_t megabytes;
    } cases[] = {{Value(10), 30}, {Value(80), 80}, {Value(), 50}, {Value("lots"), 30}, {Value(-5), 30}};
    for (const auto& [bagValue, megabytes] : cases) {
        bag[kSVXMaxDatabaseSizeBagKey] = bagValue;
        std::int32_t limit = 0;
        // Drains before returning, so `limit` is set when the check reads it.
        onMain([&] { limit = handler->maxOutgoingDatabasesSizeInMB(); });
        EXPECT_EQ(limit, megabytes) << bagValue.description();
    }
}

TEST_F(FailingStoredMessagesTest, OverTheSizeLimitOnlyTheLargestAccountLosesItsMessagesOncePerRun) {
    // 32 MB for the paired device on the local account, a small message of its own without a
    // device, and a small message of another account.
    store("L", 200, "big-1", "W1", 16 * 1024 * 1024);
    store("L", 200, "big-2", "W1", 16 * 1024 * 1024);
    store("L", 200, "L-no-device", std::nullopt, 10);
    store("I", 200, "I-small", std::nullopt, 10);

    // The stored 32 MB and 20 bytes are below 80 MB, so the first run must leave everything.
    bag[kSVXMaxDatabaseSizeBagKey] = Value(80);
    cleanup();
    EXPECT_THAT(heard, IsEmpty());

    // The 10 is raised to the floor of 30, which the two messages of 16 MB still exceed with 32
    // MB.
    bag[kSVXMaxDatabaseSizeBagKey] = Value(10);
    cleanup();
    EXPECT_THAT(heardGUIDs(), UnorderedElementsAre("big-1", "big-2"));
    for (const auto& h : heard) {
        EXPECT_EQ(h.code, kSVXResponseDatabaseOverSizeLimit);
        EXPECT_EQ(h.topic, local->pushTopic());
        EXPECT_EQ(h.device, "W1");
    }
    EXPECT_THAT(storedAfterRestart("L", "W1"), IsEmpty());
    // The same account's message without a device survives, so the loss is confined to the
    // messages for the paired device.
    EXPECT_THAT(storedAfterRestart("L", std::nullopt), ElementsAre("L-no-device"));
    EXPECT_THAT(storedAfterRestart("I", std::nullopt), ElementsAre("I-small"));

    // Just two messages of 10 bytes are left, so a further run under the same limit has nothing to
    // fail.
    heard.clear();
    cleanup();
    EXPECT_THAT(heard, IsEmpty()) << "under the limit now";
}

// Two conditions must meet: the message is for a device other than the paired one, and it is older
// than the time-out. The cases put the default time-out between one and three days, and show that
// a preference of 0 does not fail a message of two hours.
TEST_F(FailingStoredMessagesTest, EnqueueAgeFailsOnlyMessagesForAnotherPairedDevice) {
    struct Case {
        const char* name;
        std::optional<std::string> device;
        Value timeout;
        double age;
        bool failed;
    } cases[] = {
        {"another device, 3 days", "W2", Value(), 3 * kDay, true},
        {"the active device, 3 days", "W1", Value(), 3 * kDay, false},
        {"no device, 3 days", std::nullopt, Value(), 3 * kDay, false},
        {"another device, 1 day", "W2", Value(), 1 * kDay, false},
        {"another device, 2 hours, time-out 3600", "W2", Value(3600), 7200, true},
        {"another device, 2 hours, time-out 0", "W2", Value(0), 7200, false},
    };
    // Gives each case its own GUID, so a leftover of one case cannot pass for the message of the
    // next.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        preferences[kSVXPendingMessageTimeoutPreference] = c.timeout;
        const std::string guid = "age-" + std::to_string(n++);
        store("L", 200, guid, c.device);
        dispatcher.advance(c.age);
        cleanup();
        if (c.failed) {
            // An assertion that stops the test, because the next lines index the first entry.
            ASSERT_EQ(heard.size(), 1u);
            EXPECT_EQ(heard[0].guid, guid);
            EXPECT_EQ(heard[0].code, kSVXResponsePendingTimeoutForInactiveDevice);
            EXPECT_THAT(storedAfterRestart("L", c.device), IsEmpty());
        } else {
            EXPECT_THAT(heardGUIDs(), IsEmpty());
            EXPECT_THAT(storedAfterRestart("L", c.device), ElementsAre(guid));
            // Out of the way of the next case.
            SVXDMessageStore::deleteOutgoingMessageWithGUID(stores, guid, std::nullopt);
            dispatcher.runUntilIdle();
        }
    }
}

// The clock moves 120 seconds: past the date at 60, short of the one at 3600. A message without a
// date does not expire.
TEST_F(FailingStoredMessagesTest, MessagesPastTheirExpirationDateFailWith12) {
    const double now = platform::Clock::now().secondsSinceReferenceDate;
    store("I", 200, "expired", std::nullopt, 0, platform::Date{now + 60});
    store("I", 200, "later", std::nullopt, 0, platform::Date{now + 3600});
    store("I", 200, "never", std::nullopt);
    dispatcher.advance(120);
    cleanup();
    ASSERT_THAT(heardGUIDs(), ElementsAre("expired"));
    EXPECT_EQ(heard[0].code, kSVXResponseExpired);
    EXPECT_EQ(heard[0].topic, internet->pushTopic());
    EXPECT_EQ(heard[0].device, std::nullopt);
    EXPECT_THAT(storedAfterRestart("I", std::nullopt), ::testing::UnorderedElementsAre("later", "never"));
}

TEST_F(FailingStoredMessagesTest, PendingDeleteAfterASwitchFailsWith24SilentlyWhereTheServiceAsks) {
    store("S", 200, "silent-1", "W2");
    store("I", 200, "told-1", "W2");
    SVXDMessageStore::markAllMessageAsPendingDeleteForAccounts(stores, {"S", "I"}, "W2");
    // Lets the marks reach the store before the clean-up looks for them.
    dispatcher.runUntilIdle();
    cleanup();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].guid, "told-1");
    EXPECT_EQ(heard[0].code, kSVXResponseDeviceNotActive);
    // The log line is the one trace a silent failure leaves besides the deleted message.
    EXPECT_TRUE(log.contains("Silently failing com.example.silent.topic messages due to watch switch"));
    SVXDMessageStore fresh(kSVXDataProtectionClassC);
    const auto pending = fresh.allOutgoingMessagesPendingDeleteWithLimit(10);
    // Nothing may stay marked, which covers the silent message too: it was deleted although no
    // client heard of it.
    EXPECT_TRUE(!pending || pending->empty());
}

TEST_F(FailingStoredMessagesTest, UnusableAccountsFailWith9AndRemovedAccountsSurvive) {
    // Checks the setup first, since the test would prove nothing if both accounts could send or
    // neither could.
    ASSERT_FALSE(accounts["U"]->isUsableForSending());
    ASSERT_TRUE(accounts["L"]->isUsableForSending());
    store("U", 200, "unusable", "W1");
    store("L", 200, "usable", "W1");
    store("gone", 200, "orphan", "W1");
    cleanup();
    // The second run shows that the unusable account's message is not failed twice and that the
    // orphan is not dropped later either.
    cleanup();
    EXPECT_THAT(heardGUIDs(), ElementsAre("unusable"));
    EXPECT_EQ(heard[0].code, kSVXResponseRegistrationInactive);
    EXPECT_THAT(storedAfterRestart("L", "W1"), ElementsAre("usable"));
    EXPECT_THAT(storedAfterRestart("gone", "W1"), ElementsAre("orphan"));
}

TEST_F(FailingStoredMessagesTest, UnpairingFailsTheWaitingLocalMessagesOfTheDeviceBeingUnpaired) {
    store("L", 300, "urgent", "W1");
    store("L", 100, "sync", "W1");
    store("V", 200, "voice", "W1");
    store("I", 200, "internet", "W1");
    store("gone", 200, "orphan", "W1");
    store("L", 200, "other-device", "W2");
    // The device is already gone from the pairing manager: its ID comes with the call.
    paired.reset();
    // Takes the ID from the argument, since `paired` is empty by now.
    onMain([this] { handler->failMessagesForUnpairedDeviceWithUniqueID("W1"); });

    // Three priorities and both local services are covered, so the rule does not depend on either.
    EXPECT_THAT(heardGUIDs(), UnorderedElementsAre("urgent", "sync", "voice"));
    for (const auto& h : heard) {
        EXPECT_EQ(h.code, kSVXResponseDestinationDeviceUnpaired);
        EXPECT_EQ(h.reason, "Destination device has unpaired");
        // Just the message of priority 300 asks for a boost when its failure is delivered.
        EXPECT_EQ(h.boosted, h.guid == "urgent") << h.guid;
        EXPECT_EQ(h.device, "W1");
    }
    EXPECT_THAT(storedAfterRestart("L", "W1"), IsEmpty());
    EXPECT_THAT(storedAfterRestart("gone", "W1"), IsEmpty()) << "deleted without a callback";
    // It is for the unpaired device too, but its service is not local, so it can still go another
    // way.
    EXPECT_THAT(storedAfterRestart("I", "W1"), ElementsAre("internet"));
    EXPECT_THAT(storedAfterRestart("L", "W2"), ElementsAre("other-device"));
}

// Each local service is judged by its own traffic class: allowing "voice" alone fails the "sync"
// service, and an empty set fails both. The service that is not local keeps its message in all
// three cases.
TEST_F(FailingStoredMessagesTest, RevisionLockFailsOnlyDisallowedLocalTraffic) {
    struct Case {
        std::set<std::string> allowed;
        std::vector<std::string> failed;
    } cases[] = {
        {{"voice"}, {"local"}},
        {{"sync", "voice"}, {}},
        {{}, {"local", "voice"}},
    };
    for (const auto& c : cases) {
        heard.clear();
        store("L", 200, "local", "W1");
        store("V", 300, "voice", "W1");
        store("I", 200, "internet", "W1");
        allowedClasses = c.allowed;
        onMain([this] { handler->processDisallowedMessages(); });
        EXPECT_THAT(heardGUIDs(), ::testing::UnorderedElementsAreArray(c.failed));
        for (const auto& h : heard) {
            EXPECT_EQ(h.code, kSVXResponseRevisionLockForcedFailure);
            EXPECT_EQ(h.reason, "Revision lock forced failure");
        }
        EXPECT_THAT(storedAfterRestart("I", "W1"), ElementsAre("internet"));
        // The cases reuse the same GUIDs, so whatever a case left behind is removed before the
        // next one stores them again.
        for (const char* guid : {"local", "voice", "internet"})
            SVXDMessageStore::deleteOutgoingMessageWithGUID(stores, std::string(guid), std::nullopt);
        dispatcher.runUntilIdle();
    }
}

}  // namespace
}  // namespace svx
