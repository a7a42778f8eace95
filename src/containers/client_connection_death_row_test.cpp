#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "containers/client_connection.h"
#include "containers/test_environment.h"
#include "platform/launch.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using platform::Value;

std::vector<std::string> entries(const fs::path& dir) {
    return KqmDirectoryEntriesForTesting(dir);
}

void setAppendOnly(const fs::path& path, bool on) {
    ASSERT_TRUE(KqmSetAppendOnlyForTesting(path, on)) << path;
}

Value uuidValue(const platform::UUID& uuid) {
    return Value::data(uuid.bytes().data(), uuid.bytes().size());
}

class KqmDeathRowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "containers get owners of their own: root only";
        }
    }
    void TearDown() override {
        for (const fs::path& file : appendOnly) {
            if (fs::exists(fs::symlink_status(file))) {
                setAppendOnly(file, false);
            }
        }
    }
    std::shared_ptr<KqmMetadata> create(const std::string& identifier) {
        std::uint64_t error = 1;
        auto record = client.createOrLookupContainerForUser(
            501, identifier, true, kKqmContainerClassApplicationData, false, true, &error);
        EXPECT_TRUE(record) << error;
        return record;
    }
    std::uint64_t stage(Value::Array users, Value::Array uuids, Value::Array identifiers,
                        Value::Array classes) {
        std::uint64_t error = 1;
        client.stageForDeleteContainersWithUsers(users, uuids, identifiers, classes, true, &error);
        return error;
    }
    // The code one run completes with.
    std::uint64_t emptyDeathRow() {
        std::optional<std::uint64_t> code;
        client.deleteContainersOnDeathRowWithCompletion([&code](std::uint64_t result) { code = result; });
        test.dispatcher.runUntilIdle();
        EXPECT_TRUE(code);
        return code.value_or(0);
    }
    // A death-row item that no removal gets rid of: a directory holding an append-only file.
    fs::path unremovableItem(const std::string& name) {
        const fs::path item = test.configuration.deathrowDirectory() / name;
        fs::create_directories(item);
        std::ofstream(item / "log") << "x";
        setAppendOnly(item / "log", true);
        appendOnly.push_back(item / "log");
        return item;
    }

    KqmTestEnvironment test;
    KqmClientConnection client = test.client("com.orvale.installer", 0, true);
    std::vector<fs::path> appendOnly;
    const fs::path tmp = test.root.path() / "tmp";
};

TEST_F(KqmDeathRowTest, AStagedContainerLeavesItsClassAndTheCacheAtOnceAndGoesWithTheNextRun) {
    auto staged = create("com.example.staged");
    auto kept = create("com.example.kept");
    ASSERT_TRUE(staged && kept);
    const fs::path deathrow = test.configuration.deathrowDirectory();
    // An invalid class, an invalid item and a UUID of no container are passed over; the rest is staged.
    EXPECT_EQ(stage({Value(501), Value(501), Value(501), Value(501)},
                    {uuidValue(kept->uuid()), Value("not a uuid"), uuidValue(platform::UUID::random()),
                     uuidValue(staged->uuid())},
                    {Value("com.example.kept"), Value("com.example.kept"), Value("com.example.kept"),
                     Value("com.example.staged")},
                    {Value("2"), Value(2), Value(2), Value(2)}),
              1u);
    EXPECT_FALSE(fs::exists(staged->url()));
    EXPECT_TRUE(fs::exists(kept->url()));
    EXPECT_EQ(entries(deathrow), std::vector<std::string>{staged->url().filename().native()});
    auto gone =
        test.cache.containerForUser(501, kKqmContainerClassApplicationData, "com.example.staged", false);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), 21);
    // A new instance over the same files, as after a restart, does not find it either.
    KqmGlobalConfiguration configuration(test.fileManager);
    KqmContainerCache cache(configuration, test.fileManager);
    EXPECT_FALSE(cache.containerForUser(501, kKqmContainerClassApplicationData, "com.example.staged", false));
    EXPECT_TRUE(cache.containerForUser(501, kKqmContainerClassApplicationData, "com.example.kept", false));
    EXPECT_EQ(emptyDeathRow(), 1u);
    EXPECT_EQ(entries(deathrow), std::vector<std::string>{});
}

TEST_F(KqmDeathRowTest, ListsOfDifferentLengthsAreRefusedAndNothingIsStaged) {
    auto record = create("com.example.app");
    ASSERT_TRUE(record);
    const Value user(501), uuid = uuidValue(record->uuid()), identifier("com.example.app"), containerClass(2);
    struct Case {
        const char* name;
        Value::Array users, uuids, identifiers, classes;
    };
    const Case cases[] = {
        {"one class too many", {user}, {uuid}, {identifier}, {containerClass, containerClass}},
        {"no identifiers", {user}, {uuid}, {}, {containerClass}},
        {"a user too many", {user, user}, {uuid}, {identifier}, {containerClass}},
        {"no users", {}, {uuid}, {identifier}, {containerClass}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stage(c.users, c.uuids, c.identifiers, c.classes), 11u);
        EXPECT_TRUE(fs::exists(record->url()));
    }
}

TEST_F(KqmDeathRowTest, ItemsMoveInOneDirectoryEachAndAMissingOneIsNoFailure) {
    const fs::path a = test.root.path() / "a" / "same", b = test.root.path() / "b" / "same";
    fs::create_directories(a);
    fs::create_directories(b);
    ASSERT_TRUE(client.moveItemAtURLToDeathRow(a, true, false));
    ASSERT_TRUE(client.moveItemAtURLToDeathRow(b, true, false));
    EXPECT_TRUE(client.moveItemAtURLToDeathRow(test.root.path() / "missing", false, false));
    const fs::path deathrow = test.configuration.deathrowDirectory();
    const std::vector<std::string> temporaries = entries(deathrow);
    ASSERT_EQ(temporaries.size(), 3u);
    std::size_t holding = 0;
    for (const std::string& name : temporaries) {
        EXPECT_EQ(name.rfind("temp.", 0), 0u) << name;
        EXPECT_EQ(name.size(), 11u) << name;
        holding += entries(deathrow / name) == std::vector<std::string>{"same"};
    }
    EXPECT_EQ(holding, 2u);
    EXPECT_FALSE(fs::exists(a));
    // A move that asks for a run starts one.
    fs::create_directories(a);
    ASSERT_TRUE(client.moveItemAtURLToDeathRow(a, true, true));
    test.dispatcher.runUntilIdle();
    EXPECT_EQ(entries(deathrow), std::vector<std::string>{});
}

TEST_F(KqmDeathRowTest, ARunOverAnEmptyDeathRowCompletesWithOneInsideATransaction) {
    EXPECT_EQ(emptyDeathRow(), 1u);
    const std::size_t open = platform::Transactions::sharedInstance().openCount();
    std::optional<std::uint64_t> code;
    client.deleteContainersOnDeathRowWithCompletion([&code](std::uint64_t result) { code = result; });
    EXPECT_EQ(platform::Transactions::sharedInstance().openCount(), open + 1);
    test.dispatcher.runUntilIdle();
    EXPECT_EQ(code, std::optional<std::uint64_t>(1));
    EXPECT_EQ(platform::Transactions::sharedInstance().openCount(), open);
}

TEST_F(KqmDeathRowTest, AnItemThatCannotBeRemovedEndsInAFreshPrivateDirectoryAndNotThroughAPlantedLink) {
    unremovableItem("stuck");
    fs::create_directories(tmp);
    ::chmod(tmp.c_str(), 01777);
    const fs::path elsewhere = test.root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, tmp / "stuck");
    EXPECT_EQ(emptyDeathRow(), 1u);
    EXPECT_EQ(entries(test.configuration.deathrowDirectory()), std::vector<std::string>{});
    EXPECT_EQ(fs::read_symlink(tmp / "stuck"), elsewhere);
    EXPECT_EQ(entries(elsewhere), std::vector<std::string>{});
    std::vector<std::string> fresh = entries(tmp);
    fresh.erase(std::remove(fresh.begin(), fresh.end(), "stuck"), fresh.end());
    ASSERT_EQ(fresh.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / fresh[0]).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(entries(tmp / fresh[0] / "stuck"), std::vector<std::string>{"log"});
    appendOnly = {tmp / fresh[0] / "stuck" / "log"};
}

// An append-only file can be neither removed nor renamed: the run ends with 17 and leaves no
// empty directory behind in "/tmp"; the other items still go.
TEST_F(KqmDeathRowTest, AnItemThatCanBeNeitherRemovedNorMovedFailsTheRunButNotTheOthers) {
    const fs::path deathrow = test.configuration.deathrowDirectory();
    const fs::path file = deathrow / "pinned";
    std::ofstream(file) << "x";
    setAppendOnly(file, true);
    appendOnly.push_back(file);
    fs::create_directories(deathrow / "other" / "inside");
    EXPECT_EQ(emptyDeathRow(), 17u);
    EXPECT_EQ(entries(deathrow), std::vector<std::string>{"pinned"});
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
}

// Runs on the daemon's own serial queue, not the manual one: the first run's completion holds
// its queue while a second run is asked for and an item is put into death row.
TEST(KqmDeathRowQueueTest, TwoRunsAskedForAtOnceRunOneAfterTheOther) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "root only";
    }
    platform::ScopedTestRoot root;
    KqmTestInstances instances;
    KqmGlobalConfiguration& configuration = instances.configuration;
    KqmClientConnection client(instances.environment, std::string("com.orvale.installer"), true);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    bool release = false;
    auto record = [&](std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    };
    client.deleteContainersOnDeathRowWithCompletion([&](std::uint64_t) {
        record("first");
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !events.empty(); });
    }
    const fs::path planted = configuration.deathrowDirectory() / "planted";
    fs::create_directories(planted);
    bool plantedGone = false;
    client.deleteContainersOnDeathRowWithCompletion([&](std::uint64_t code) {
        plantedGone = !fs::exists(planted);
        record("second " + std::to_string(code));
    });
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(events, std::vector<std::string>{"first"});
        release = true;
        changed.notify_all();
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return events.size() == 2; });
    EXPECT_EQ(events, (std::vector<std::string>{"first", "second 1"}));
    EXPECT_TRUE(plantedGone);
}

}  // namespace
}  // namespace svx::containers
