#include "daemon/delivery/message_store_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "daemon/delivery/message_database_test_support.h"
#include "daemon/delivery/message_store.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using testing::MessageDatabaseTestRoot;
using testing::RawDatabase;

constexpr SVXDataProtectionClass kA = kSVXDataProtectionClassA;
constexpr SVXDataProtectionClass kC = kSVXDataProtectionClassC;
constexpr SVXDataProtectionClass kD = kSVXDataProtectionClassD;

class MessageStoreMapTest : public ::testing::Test {
  protected:
    void setLockState(bool underFirstLock, bool locked) {
        monitor.setUnderFirstDataProtectionLockForTesting(underFirstLock);
        monitor.setLockedForTesting(locked);
    }
    std::unique_ptr<SVXDMessageStoreMap> makeMap(bool supportsWendry = true) {
        return std::make_unique<SVXDMessageStoreMap>(SVXDMessageStoreMap::Collaborators{
            .supportsWendry = [supportsWendry] { return supportsWendry; }, .systemMonitor = &monitor});
    }
    static std::set<int> classesOf(const SVXDMessageStoreMap& map) {
        std::set<int> classes;
        for (const auto& store : map.messageStores())
            classes.insert(store->dataProtectionClass());
        return classes;
    }
    // Rows of the test's own in the class's file (made by the store's set-up first).
    void exec(SVXDataProtectionClass c, const std::string& sql) {
        SVXDatabaseEnsureSetup(c);
        ASSERT_EQ(RawDatabase(root.path(c)).exec(sql), 0) << sql;
    }
    std::vector<std::vector<std::string>> rows(SVXDataProtectionClass c, const std::string& sql) {
        return RawDatabase(root.path(c)).rows(sql);
    }
    // Waits until what was queued on each store's worker before has run.
    static void drain(const SVXDMessageStoreMap& map) {
        for (const auto& store : map.messageStores())
            store->internalMigrationVersionOnDatabase();
    }

    MessageDatabaseTestRoot root;
    platform::SystemMonitor& monitor = platform::SystemMonitor::shared();
};

// The map makes at creation what the lock state then allows, and later what the state allows at
// the request; a store once made is handed out whatever the state does later.
TEST_F(MessageStoreMapTest, StoresAreMadeAsTheLockStateAndTheHandOverFeatureAllow) {
    struct State {
        bool underFirstLock;
        bool locked;
    };
    const State beforeFirstUnlock{true, true}, unlocked{false, false}, lockedAgain{false, true};
    struct Case {
        const char* name;
        bool supportsWendry;
        State atCreation;
        std::set<int> madeAtCreation;
        State atRequest;
        std::set<int> givenAtRequest;
    };
    const Case cases[] = {
        {"before the first unlock only D", true, beforeFirstUnlock, {kD}, beforeFirstUnlock, {kD}},
        {"the first unlock lets A and C be made", true, beforeFirstUnlock, {kD}, unlocked, {kA, kC, kD}},
        {"unlocked: every class", true, unlocked, {kA, kC, kD}, unlocked, {kA, kC, kD}},
        {"locked after a first unlock: no new A", true, lockedAgain, {kC, kD}, lockedAgain, {kC, kD}},
        {"locked later: the A made before stays", true, unlocked, {kA, kC, kD}, lockedAgain, {kA, kC, kD}},
        {"without hand-over only D, unlocked", false, unlocked, {kD}, unlocked, {kD}},
        {"without hand-over only D, locked", false, lockedAgain, {kD}, beforeFirstUnlock, {kD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setLockState(c.atCreation.underFirstLock, c.atCreation.locked);
        auto map = makeMap(c.supportsWendry);
        EXPECT_EQ(classesOf(*map), c.madeAtCreation);
        setLockState(c.atRequest.underFirstLock, c.atRequest.locked);
        std::set<int> given;
        for (SVXDataProtectionClass each : {kA, kC, kD}) {
            auto store = map->getOrCreateMessageStoreForDataProtectionClass(each);
            if (!store)
                continue;
            given.insert(each);
            EXPECT_EQ(store->dataProtectionClass(), each);
            EXPECT_EQ(store, map->getOrCreateMessageStoreForDataProtectionClass(each));
        }
        EXPECT_EQ(given, c.givenAtRequest);
        // A refusal makes nothing.
        EXPECT_EQ(classesOf(*map), c.givenAtRequest);
        setLockState(false, false);
    }
}

// Threads asking at once for a class that does not exist yet all get the one store made.
TEST_F(MessageStoreMapTest, ThreadsAskingAtOnceShareOneStore) {
    setLockState(true, true);
    auto map = makeMap();
    setLockState(false, false);
    std::vector<std::shared_ptr<SVXDMessageStore>> given(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < given.size(); ++i)
        threads.emplace_back([&, i] { given[i] = map->getOrCreateMessageStoreForDataProtectionClass(kC); });
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(given[0]);
    for (const auto& store : given)
        EXPECT_EQ(store, given[0]);
    EXPECT_EQ(map->messageStores().size(), 2u);
}

// The device's own answer comes from the install setting "SupportsWendry" (none: no hand-over).
TEST_F(MessageStoreMapTest, TheSharedMapAsksTheInstallSettingForTheHandOverFeature) {
    const SVXDMessageStoreMap::Collaborators shared = SVXDMessageStoreMap::sharedCollaborators();
    EXPECT_FALSE(shared.supportsWendry());
    const std::filesystem::path path = root.root.path() / "etc/sorvex/install.plist";
    std::filesystem::create_directories(path.parent_path());
    const platform::Value settings(platform::Value::Dict{{"SupportsWendry", platform::Value(true)}});
    ASSERT_TRUE(platform::files::writeAtomically(path, *platform::plist::encodeBinary(settings), 0644));
    EXPECT_TRUE(shared.supportsWendry());
}

// The answer is read once, and again whenever the file was made, written, replaced or removed.
TEST_F(MessageStoreMapTest, TheHandOverAnswerIsReadAgainOnlyWhenItsFileChanged) {
    const std::filesystem::path path = root.root.path() / "etc/sorvex/install.plist";
    std::filesystem::create_directories(path.parent_path());
    int reads = 0;
    const auto answer =
        SVXDMessageStoreMap::readAgainWhenChanged([&] { return path; }, [&] { return ++reads % 2 == 0; });
    const auto write = [&](const std::string& text) {
        ASSERT_TRUE(platform::files::writeAtomically(
            path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600));
    };
    const struct {
        const char* change;
        std::function<void()> make;
        int readsAfter;
    } steps[] = {
        {"none yet", [] {}, 1},
        {"unchanged", [] {}, 1},
        {"made", [&] { write("first"); }, 2},
        {"unchanged again", [] {}, 2},
        {"replaced", [&] { write("second, longer"); }, 3},
        {"appended to in place", [&] { std::ofstream(path, std::ios::app) << "more"; }, 4},
        {"removed", [&] { std::filesystem::remove(path); }, 5},
    };
    for (const auto& step : steps) {
        step.make();
        for (int i = 0; i < 3; ++i) {
            const bool answered = answer();
            EXPECT_EQ(answered, reads % 2 == 0) << step.change;
        }
        EXPECT_EQ(reads, step.readsAfter) << step.change;
    }
}

// A device without hand-over says once, when its map is made, what that costs its sends.
TEST_F(MessageStoreMapTest, AMapWithoutHandOverSaysOnceThatOnlyClassDIsKept) {
    platform::CapturedLog log;
    for (bool supportsWendry : {true, false}) {
        auto map = makeMap(supportsWendry);
        EXPECT_EQ(map->getOrCreateMessageStoreForDataProtectionClass(kC) == nullptr, !supportsWendry);
        EXPECT_EQ(log.count("only class D messages are kept, and every send of class A or C fails with 18"),
                  supportsWendry ? 0u : 1u);
    }
}

// One limit shared by every store: the store asked first fills what it can, the next gets the rest.
TEST_F(MessageStoreMapTest, AJoinedQueryAsksEachStoreWithWhatIsLeftOfTheLimit) {
    auto map = makeMap();
    for (int i = 0; i < 7; ++i)
        exec(kA,
             "INSERT INTO outgoing_message (guid, account_guid, local_destination_device_uuid) VALUES ('a" +
                 std::to_string(i) + "', 'acc-a" + std::to_string(i) + "', '')");
    for (int i = 0; i < 8; ++i)
        exec(kC,
             "INSERT INTO outgoing_message (guid, account_guid, local_destination_device_uuid) VALUES ('c" +
                 std::to_string(i) + "', 'acc-c" + std::to_string(i) + "', '')");
    const std::vector<std::string> joined =
        SVXDMessageStore::uniqueAccountGUIDsForUnsentOutgoingMessages(*map, 10);
    ASSERT_EQ(joined.size(), 10u);
    // The map visits its stores by class string: A, then C, then D.
    int fromA = 0;
    int fromC = 0;
    for (const std::string& account : joined)
        (account.starts_with("acc-a") ? fromA : fromC) += 1;
    EXPECT_EQ(fromA, 7);
    EXPECT_EQ(fromC, 3);
    EXPECT_EQ(SVXDMessageStore::uniqueAccountGUIDsForUnsentOutgoingMessages(*map, 100).size(), 15u);
    for (std::int64_t none : {0LL, -1LL})
        EXPECT_TRUE(SVXDMessageStore::uniqueAccountGUIDsForUnsentOutgoingMessages(*map, none).empty())
            << none;

    // The message lists join the same way.
    const SVXDMessageStore::OutgoingMessages messages =
        SVXDMessageStore::unsentOutgoingMessagesUpToLimit(*map, 10, 0, false, std::nullopt);
    ASSERT_EQ(messages.size(), 10u);
    std::multiset<char> classes;
    for (const auto& message : messages)
        classes.insert(message->guid().value_or("?")[0]);
    EXPECT_EQ(classes.count('a'), 7u);
    EXPECT_EQ(classes.count('c'), 3u);
}

TEST_F(MessageStoreMapTest, TheAggregatesAddUpAndCompareOverTheStores) {
    auto map = makeMap();
    EXPECT_EQ(SVXDMessageStore::largestPayloadSizeAccountUUID(*map), std::nullopt);
    constexpr std::int64_t kMB = 1048576;
    exec(kA, "INSERT INTO outgoing_message (guid, account_guid, stored_size) VALUES ('a', 'small', " +
                 std::to_string(30 * kMB) + ")");
    exec(kC, "INSERT INTO outgoing_message (guid, account_guid, stored_size) VALUES ('c1', 'large', " +
                 std::to_string(20 * kMB) + ")");
    exec(kC, "INSERT INTO outgoing_message (guid, account_guid, stored_size) VALUES ('c2', 'large', " +
                 std::to_string(20 * kMB) + ")");
    // 30 + 40 MB.
    EXPECT_TRUE(SVXDMessageStore::databaseSizeBiggerThanThreshold(*map, 70));
    EXPECT_FALSE(SVXDMessageStore::databaseSizeBiggerThanThreshold(*map, 71));
    EXPECT_EQ(SVXDMessageStore::largestPayloadSizeAccountUUID(*map), "large");
    // Beyond 32 bits the size still counts in full.
    exec(kD, "INSERT INTO outgoing_message (guid, account_guid, stored_size) VALUES ('d', 'huge', " +
                 std::to_string(3 * 1024 * kMB) + ")");
    EXPECT_EQ(SVXDMessageStore::largestPayloadSizeAccountUUID(*map), "huge");
}

TEST_F(MessageStoreMapTest, TheUnsentResetLeavesClassDAloneUnlessAsked) {
    auto map = makeMap();
    for (SVXDataProtectionClass c : {kA, kC, kD})
        exec(c, "INSERT INTO outgoing_message (guid, account_guid, is_sent) VALUES ('m', 'acc', 1)");
    const auto sentFlags = [&] {
        std::vector<std::string> flags;
        for (SVXDataProtectionClass c : {kA, kC, kD})
            flags.push_back(rows(c, "SELECT is_sent FROM outgoing_message")[0][0]);
        return flags;
    };
    SVXDMessageStore::markOutgoingMessagesAsUnsentIncludingClassD(*map, false);
    drain(*map);
    EXPECT_EQ(sentFlags(), (std::vector<std::string>{"0", "0", "1"}));
    SVXDMessageStore::markOutgoingMessagesAsUnsentIncludingClassD(*map, true);
    drain(*map);
    EXPECT_EQ(sentFlags(), (std::vector<std::string>{"0", "0", "0"}));
}

// Each postponed deletion is carried out by the store of its class alone; the table is cleared
// only once stores of all three classes have had their entries.
TEST_F(MessageStoreMapTest, PostponedDeletionsAreReplayedByTheirClassAndClearedOnlyWithEveryStore) {
    struct Case {
        const char* name;
        bool classALocked;
        std::vector<std::string> remaining;  // the classes still holding "m", in A, C, D order
        std::size_t rowsLeft;
    };
    const Case cases[] = {
        {"all three stores", false, {"A"}, 0},
        {"no class A store", true, {"A"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageDatabaseTestRoot caseRoot;
        setLockState(false, c.classALocked);
        auto map = makeMap();
        for (SVXDataProtectionClass each : {kC, kD})
            exec(each, "INSERT INTO outgoing_message (guid, account_guid) VALUES ('m', 'acc')");
        // The class A file is made while the device is unlocked (a class C entry must not reach it).
        setLockState(false, false);
        exec(kA, "INSERT INTO outgoing_message (guid, account_guid) VALUES ('m', 'acc')");
        setLockState(false, c.classALocked);
        exec(kD, "INSERT INTO outgoing_messages_to_delete (data_protection_class, guid) VALUES (0, 'm')");
        exec(kD, "INSERT INTO outgoing_messages_to_delete (data_protection_class, guid) VALUES (2, 'm')");
        platform::CapturedLog log;

        SVXDMessageStore::deletePostponedMessages(*map);
        drain(*map);

        std::vector<std::string> remaining;
        for (SVXDataProtectionClass each : {kA, kC, kD}) {
            if (!rows(each, "SELECT guid FROM outgoing_message").empty())
                remaining.push_back(SVXDataProtectionClassStringFromDataProtectionClass(each));
        }
        EXPECT_EQ(remaining, c.remaining);
        EXPECT_EQ(rows(kD, "SELECT guid FROM outgoing_messages_to_delete").size(), c.rowsLeft);
        EXPECT_EQ(log.contains("Clearing postponed messages"), c.rowsLeft == 0);
        setLockState(false, false);
    }
}

}  // namespace
}  // namespace svx
