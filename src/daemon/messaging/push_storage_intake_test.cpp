#include "daemon/messaging/push_storage_intake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/service.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/incoming_message.h"
#include "daemon/delivery/message_database_test_support.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "platform/manual_dispatcher.h"
#include "platform/push_handler.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using platform::Value;
using Dict = Value::Dict;
using ::testing::ElementsAre;

constexpr const char* kClassCTopic = "com.orvale.push.classc";
constexpr const char* kClassDTopic = "com.orvale.push.classd";

class PushStorageIntakeTest : public ::testing::Test {
  protected:
    PushStorageIntakeTest() {
        for (const auto& [topic, dataProtectionClass] :
             {std::pair{kClassCTopic, "C"}, std::pair{kClassDTopic, "D"}})
            services.push_back(SVXDService::create(
                Dict{{SVXServicePropertyIdentifier, Value(topic)},
                     {SVXServicePropertyPushTopic, Value(topic)},
                     {SVXServicePropertyDataProtectionClass, Value(dataProtectionClass)}}));
        intake = std::make_unique<SVXDaemonPushStorageIntake>(collaborators());
    }
    ~PushStorageIntakeTest() override { monitor.setUnderFirstDataProtectionLockForTesting(false); }

    SVXDPushStorageIntakeCollaborators collaborators() {
        return SVXDPushStorageIntakeCollaborators{
            .serviceWithPushTopic = [this](std::string_view topic) -> std::shared_ptr<SVXDService> {
                for (const auto& service : services)
                    if (service->pushTopic() == topic)
                        return service;
                return nullptr;
            },
            .isUnderFirstDataProtectionLock = [this] { return monitor.isUnderFirstDataProtectionLock(); },
            // The store of the class, or one that reports failure on demand.
            .storeIncomingMessage =
                [this](std::uint32_t dataProtectionClass, const Dict& message, const std::string& topic,
                       const std::string& fromID, const std::optional<std::string>& guid,
                       SVXDPushStorageIntakeCollaborators::StoreCompletion completion,
                       std::function<void(bool durable)> whenDurable) {
                    storedClasses.push_back(dataProtectionClass);
                    if (failStores) {
                        platform::Queue::main().async([this, completion, whenDurable] {
                            if (beforeStoreCompletes)
                                beforeStoreCompletes();
                            completion("failed-guid", false, true);
                            if (whenDurable)
                                whenDurable(false);
                        });
                        return;
                    }
                    auto stored = [this, completion](const std::string& guid, bool stored, bool written) {
                        if (beforeStoreCompletes)
                            beforeStoreCompletes();
                        if (completion)
                            completion(guid, stored, written);
                    };
                    SVXDMessageStore& store =
                        *stores->getOrCreateMessageStoreForDataProtectionClass(dataProtectionClass);
                    if (guid && whenDurable)
                        store.storeIncomingMessageUnlessKept(
                            *guid, message, topic, fromID, std::move(stored),
                            [this, whenDurable](bool durable) {
                                if (beforeStoreIsDurable)
                                    beforeStoreIsDurable(durable);
                                whenDurable(durable);
                            });
                    else if (guid)
                        store.storeIncomingMessageUnlessKept(*guid, message, topic, fromID,
                                                             std::move(stored));
                    else
                        store.storeIncomingMessage(message, topic, fromID, std::move(stored));
                },
            .receivedLastMessageFromStorageForTopic =
                [this](const std::string& t) { machine.push_back("last " + t); },
            .incomingStorageRequestForTopic =
                [this](const std::string& t) { machine.push_back("request " + t); },
            .receivedNoStorageResponseForTopic =
                [this](const std::string& t) { machine.push_back("none " + t); },
            .processIncomingRemoteMessage =
                [this](const Dict& message, const std::string&, const std::string&,
                       const std::optional<std::string>& guid) {
                    processedAtOnce.push_back(message);
                    processedGUIDs.push_back(guid);
                },
            .processStoredIncomingRemoteMessagesWithGUIDs =
                [this](const std::optional<std::set<std::string>>& guids) { replays.push_back(guids); },
        };
    }

    static Dict message(int index, std::optional<int> flags) {
        Dict m{{"i", Value(index)}};
        if (flags)
            m["H"] = Value(*flags);
        return m;
    }

    platform::ManualDispatcher dispatcher;
    testing::MessageDatabaseTestRoot root;
    platform::SystemMonitor& monitor = platform::SystemMonitor::shared();
    std::unique_ptr<SVXDMessageStoreMap> stores = std::make_unique<SVXDMessageStoreMap>(
        SVXDMessageStoreMap::Collaborators{.supportsWendry = [] { return true; }, .systemMonitor = &monitor});
    std::vector<std::shared_ptr<SVXDService>> services;
    bool failStores = false;
    std::function<void()> beforeStoreCompletes;
    std::function<void(bool durable)> beforeStoreIsDurable;
    std::vector<std::uint32_t> storedClasses;
    std::vector<std::string> machine;
    std::vector<Dict> processedAtOnce;
    std::vector<std::optional<std::string>> processedGUIDs;
    std::vector<std::optional<std::set<std::string>>> replays;
    std::unique_ptr<SVXDaemonPushStorageIntake> intake;
};

// Storage messages are stored and bulked: the last one ("H" bit 1, alone or with bit 0) waits 2 s,
// any other 15 s, and a message without flags that comes while bulking is stored too and pushes the
// replay 15 s out. The replay names every stored GUID once.
TEST_F(PushStorageIntakeTest, StorageMessagesAreStoredAndReplayedTogether) {
    intake->didReceiveMessage(message(1, 3), kClassDTopic, "token:a");
    dispatcher.runUntilIdle();
    EXPECT_TRUE(intake->isBulkingStorageMessages());
    EXPECT_THAT(machine, ElementsAre(std::string("last ") + kClassDTopic));
    intake->didReceiveMessage(message(2, std::nullopt), kClassDTopic, "token:a");
    dispatcher.runUntilIdle();
    dispatcher.advance(2.0);
    EXPECT_TRUE(replays.empty());  // the ordinary item re-armed the timer at 15 s
    intake->didReceiveMessage(message(3, 2), kClassDTopic, "token:a");
    dispatcher.runUntilIdle();
    dispatcher.advance(1.9);
    EXPECT_TRUE(replays.empty());
    dispatcher.advance(0.1);
    ASSERT_EQ(replays.size(), 1u);
    ASSERT_TRUE(replays[0]);
    EXPECT_EQ(replays[0]->size(), 3u);
    EXPECT_TRUE(processedAtOnce.empty());
    EXPECT_FALSE(intake->isBulkingStorageMessages());

    // Idle again: a message without flags is processed at once.
    intake->didReceiveMessage(message(4, std::nullopt), kClassDTopic, "token:a");
    dispatcher.runUntilIdle();
    EXPECT_EQ(processedAtOnce.size(), 1u);
    SVXDMessageStoreMap reread({.supportsWendry = [] { return true; }, .systemMonitor = &monitor});
    EXPECT_EQ(SVXDMessageStore::incomingMessagesUpToLimit(reread, 10, 2).size(), 3u);
}

// The intake as the push handler's listener, as the daemon has it.
struct IntakeListener : platform::PushHandlerListener {
    explicit IntakeListener(SVXDaemonPushStorageIntake& intake) : intake(intake) {}
    void pushHandlerDidReceiveMessage(const std::string& topic, std::optional<std::int64_t>,
                                      const Value& payload) override {
        intake.didReceiveMessage(*payload.asDict(), topic, "token:a");
    }
    SVXDaemonPushStorageIntake& intake;
};

// The push connection's durable copy of a push goes once the intake has stored it, never while a
// store is still under way; one whose store failed goes on to the remote road as it is. A push
// processed at once goes on to the remote road as soon as its row is written, and its durable copy
// goes only once the store reports the row on the disk.
TEST_F(PushStorageIntakeTest, APushsDurableCopyIsLetGoOnlyOnceTheIntakeHasStoredOrProcessedIt) {
    platform::PushHandler handler;
    auto listener = std::make_shared<IntakeListener>(*intake);
    handler.addListener(listener, {kClassDTopic}, {}, platform::Queue::main());
    struct Case {
        const char* name;
        std::optional<int> flags;
        bool failStore;
    };
    for (const Case& c : {Case{"processed at once", std::nullopt, false}, Case{"from storage", 1, false},
                          Case{"from storage, the store fails", 1, true}}) {
        SCOPED_TRACE(c.name);
        failStores = c.failStore;
        auto released = std::make_shared<bool>(false);
        std::shared_ptr<void> receipt(new int(0), [released](void* p) {
            *released = true;
            delete static_cast<int*>(p);
        });
        handler.deliverIncomingMessage(kClassDTopic, std::nullopt, Value(message(1, c.flags)), std::nullopt,
                                       std::move(receipt));
        int completions = 0;
        beforeStoreCompletes = [&] {
            ++completions;
            EXPECT_FALSE(*released) << "let go before the store completed";
        };
        int durableReports = 0;
        const std::size_t processedBefore = processedAtOnce.size();
        beforeStoreIsDurable = [&](bool durable) {
            ++durableReports;
            EXPECT_TRUE(durable);
            EXPECT_FALSE(*released) << "let go before the row was on the disk";
        };
        dispatcher.runUntilIdle();
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(durableReports, c.flags ? 0 : 1);
        EXPECT_EQ(processedAtOnce.size(), processedBefore + (c.flags && !c.failStore ? 0 : 1));
        EXPECT_TRUE(*released);
        dispatcher.advance(kSVXStorageItemInterval);
    }
}

// A daemon killed after a push's row was written but before its durable copy was let go hands the
// same push on again at its next start: the row it finds says it was taken, and nothing is stored
// or processed twice. Another push with other content is still taken.
TEST_F(PushStorageIntakeTest, APushHandedOnAgainAfterARestartIsTakenOnce) {
    for (const std::optional<int> flags : {std::optional<int>(), std::optional<int>(1)}) {
        SCOPED_TRACE(flags ? "from storage" : "processed at once");
        auto deliver = [&](const Dict& pushed) {
            platform::PushHandler handler;
            auto listener = std::make_shared<IntakeListener>(*intake);
            handler.addListener(listener, {kClassDTopic}, {}, platform::Queue::main());
            auto released = std::make_shared<bool>(false);
            std::shared_ptr<void> receipt(new int(0), [released](void* p) {
                *released = true;
                delete static_cast<int*>(p);
            });
            handler.deliverIncomingMessage(kClassDTopic, std::nullopt, Value(pushed), std::nullopt,
                                           std::move(receipt));
            dispatcher.runUntilIdle();
            dispatcher.advance(kSVXStorageItemInterval);
            EXPECT_TRUE(*released);
        };
        auto rows = [&] {
            SVXDMessageStoreMap reread({.supportsWendry = [] { return true; }, .systemMonitor = &monitor});
            return SVXDMessageStore::incomingMessagesUpToLimit(reread, 10, 2).size();
        };
        const std::size_t rowsBefore = rows();
        const Dict pushed = message(flags.value_or(0) + 10, flags);
        deliver(pushed);
        const std::size_t processed = processedAtOnce.size() + replays.size();
        EXPECT_EQ(processed, 1u);
        if (!flags) {
            ASSERT_EQ(processedGUIDs.size(), 1u);
            EXPECT_EQ(processedGUIDs[0],
                      SVXDaemonPushStorageIntake::storageGUIDForPush(pushed, kClassDTopic, "token:a"));
        }

        // The restart: a new intake over stores read back from disk.
        intake = std::make_unique<SVXDaemonPushStorageIntake>(collaborators());
        stores = std::make_unique<SVXDMessageStoreMap>(SVXDMessageStoreMap::Collaborators{
            .supportsWendry = [] { return true; }, .systemMonitor = &monitor});
        deliver(pushed);
        EXPECT_EQ(processedAtOnce.size() + replays.size(), processed);
        EXPECT_EQ(rows(), rowsBefore + 1);

        Dict other = pushed;
        other["o"] = Value(1);
        deliver(other);
        EXPECT_EQ(processedAtOnce.size() + replays.size(), processed + 1);
        EXPECT_EQ(rows(), rowsBefore + 2);

        processedAtOnce.clear();
        processedGUIDs.clear();
        replays.clear();
    }
}

// The GUID names the whole of what was received: message, topic and sender.
TEST_F(PushStorageIntakeTest, AStoredPushsGUIDNamesItsMessageTopicAndSender) {
    const Dict pushed = message(1, std::nullopt);
    const auto guid = SVXDaemonPushStorageIntake::storageGUIDForPush(pushed, kClassDTopic, "token:a");
    ASSERT_TRUE(guid);
    const auto parsed = platform::UUID::parse(*guid);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->string(), *guid);
    EXPECT_EQ(parsed->bytes()[6] >> 4, 5);
    EXPECT_EQ(SVXDaemonPushStorageIntake::storageGUIDForPush(pushed, kClassDTopic, "token:a"), guid);
    for (const auto& other :
         {SVXDaemonPushStorageIntake::storageGUIDForPush(message(2, std::nullopt), kClassDTopic, "token:a"),
          SVXDaemonPushStorageIntake::storageGUIDForPush(pushed, kClassCTopic, "token:a"),
          SVXDaemonPushStorageIntake::storageGUIDForPush(pushed, kClassDTopic, "token:b"),
          SVXDaemonPushStorageIntake::storageGUIDForPush(pushed, std::string(kClassDTopic) + "t", "oken:a")})
        EXPECT_NE(other, guid);
}

// Before the first unlock a class C message goes to the class D store unannounced: the state
// machine hears of the last message, but nothing is noted and no timer is armed.
TEST_F(PushStorageIntakeTest, ClassCMessagesWaitInClassDBeforeTheFirstUnlock) {
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    intake->didReceiveMessage(message(1, 2), kClassCTopic, "token:a");
    dispatcher.runUntilIdle();
    EXPECT_THAT(storedClasses, ElementsAre(2u));
    EXPECT_THAT(machine, ElementsAre(std::string("last ") + kClassCTopic));
    EXPECT_FALSE(intake->isBulkingStorageMessages());
    EXPECT_TRUE(processedAtOnce.empty());
}

// An offline notice arms the 15 s timer and asks the server; without any message the replay comes
// once, with no GUIDs. A non-positive interval leaves the armed timer alone.
TEST_F(PushStorageIntakeTest, AnOfflineNoticeWithoutMessagesGivesOneEmptyReplay) {
    intake->receivedOfflineMessagePendingForTopic(kClassDTopic);
    intake->updateStorageTimerWithInterval(0);
    intake->updateStorageTimerWithInterval(-1);
    intake->receivedNoStorageResponseForTopic(kClassCTopic);
    EXPECT_THAT(machine,
                ElementsAre(std::string("request ") + kClassDTopic, std::string("none ") + kClassCTopic));
    dispatcher.advance(14.9);
    EXPECT_TRUE(replays.empty());
    dispatcher.advance(0.1);
    ASSERT_EQ(replays.size(), 1u);
    EXPECT_FALSE(replays[0]);
    dispatcher.advance(60);
    EXPECT_EQ(replays.size(), 1u);
}

// A storage message whose store failed would never be replayed: it is processed at once and noted
// nowhere.
TEST_F(PushStorageIntakeTest, AFailedStoreProcessesTheMessageAtOnce) {
    failStores = true;
    intake->didReceiveMessage(message(1, 1), kClassDTopic, "token:a");
    dispatcher.runUntilIdle();
    ASSERT_EQ(processedAtOnce.size(), 1u);
    EXPECT_EQ(processedAtOnce[0].at("i"), Value(1));
    EXPECT_FALSE(intake->isBulkingStorageMessages());
    dispatcher.advance(30);
    EXPECT_TRUE(replays.empty());
}

}  // namespace
}  // namespace svx
