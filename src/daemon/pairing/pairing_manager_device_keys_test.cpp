#include <algorithm>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/pairing/paired_device_velkor_persister.h"
#include "daemon/pairing/pairing_manager_keys_test_fixture.h"
#include "platform/log.h"

namespace svx {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using DeviceKeysTest = PairingManagerKeysTest;

enum class Flag { Absent, Written, Empty, Unreadable };

struct RegenerationCase {
    const char* name;
    Flag flag;
    bool bit5;
    bool locked;
    const char* statusLine;  // none: the Hello without bit 5 checks no status
    bool regenerates;
};

// A Hello reaches a device that is paired with all keys; whether it regenerates the local keys
// depends on the stored flag, the Hello's bit 5 and the lock.
TEST_F(DeviceKeysTest, AHelloRegeneratesOnlyWhenTheFlagIsMissingBit5IsSetAndTheDeviceIsUnlocked) {
    const RegenerationCase cases[] = {
        {"flag written at add", Flag::Written, true, false, "Regeneration already occurred.", false},
        {"flag absent", Flag::Absent, true, false, "Regeneration deemed necessary and possible.", true},
        {"flag empty", Flag::Empty, true, false, "Regeneration deemed necessary and possible.", true},
        {"flag absent, locked", Flag::Absent, true, true,
         "Regeneration necessary but prohibited due to device lock state.", false},
        {"store not readable yet", Flag::Unreadable, true, false,
         "Regeneration status unknown until velkor becomes available.", false},
        {"no bit 5", Flag::Written, false, false, nullptr, false},
        {"no bit 5, flag absent", Flag::Absent, false, false, nullptr, false},
    };
    for (const RegenerationCase& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        pairWithKeys();
        dispatcher.advance(30.0);  // the request of the add has gone out and its window closed
        const std::size_t requestsBefore = infoRequests();
        if (c.flag == Flag::Absent)
            setRegenerationFlag(std::nullopt);
        if (c.flag == Flag::Empty)
            setRegenerationFlag(Data{});
        monitor.setLockedForTesting(c.locked);
        monitor.setUnderFirstDataProtectionLockForTesting(c.flag == Flag::Unreadable);

        platform::CapturedLog log;
        EXPECT_TRUE(hello(c.bit5 ? kRegenerationFlags : kPlainFlags));
        dispatcher.runUntilIdle();
        if (c.statusLine) {
            EXPECT_TRUE(log.contains(c.statusLine));
        }
        monitor.setLockedForTesting(false);
        monitor.setUnderFirstDataProtectionLockForTesting(false);

        // What a restart finds.
        manager = makeManager();
        if (c.regenerates) {
            std::vector<std::string> expected = suspendedSessionsOfClass(1);
            for (const std::string& call : suspendedSessionsOfClass(0))
                expected.push_back(call);
            expected.push_back("regenerate A C");
            EXPECT_THAT(calls, ElementsAreArray(expected));
            EXPECT_EQ(regenerationFlag(), (Data{'r', 'e', 'g', 'e', 'n', 'e', 'r', 'a', 't', 'e', 'd'}));
            EXPECT_EQ(manager->pairedDevicePublicClassAKey(), std::nullopt);
            EXPECT_EQ(manager->pairedDevicePublicClassCKey(), std::nullopt);
            EXPECT_EQ(manager->pairedDevicePublicKey(), Data{0xD});
            EXPECT_TRUE(manager->hzquuidsOfPairingDevices().contains(kHzqUUID));
            EXPECT_EQ(infoRequests(), requestsBefore + 1);  // asked at once for the device's new keys
        } else {
            EXPECT_THAT(calls, IsEmpty());
            EXPECT_EQ(manager->pairedDevicePublicClassAKey(), Data{0xA});
            EXPECT_EQ(infoRequests(), requestsBefore);
            if (!c.bit5) {
                EXPECT_EQ(regenerationFlag(), std::nullopt);  // a device without bit 5 clears it
            }
        }
    }
}

// The new local keys stay after either failure; without the flag the next Hello regenerates again.
TEST_F(DeviceKeysTest, ARegenerationStopsAtAFailedFlagWriteOrPurge) {
    struct Case {
        const char* name;
        const char* failingItem;
        const char* warning;
        bool flagWritten;
    };
    const Case cases[] = {
        {"flag not written", kSVXHasRegeneratedSecuredEncryptionKeysAccount,
         "Unable to mark the encryption keys as regenerated.", false},
        {"purge not saved", kSVXPairedDeviceVelkorAccount,
         "Unable to purge the paired device secured encryption keys.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        pairWithKeys();
        dispatcher.advance(30.0);
        const std::size_t requestsBefore = infoRequests();
        setRegenerationFlag(std::nullopt);
        store.failWritesOf = c.failingItem;
        platform::CapturedLog log;
        (void)hello(kRegenerationFlags);  // a list that cannot be saved refuses the Hello's versions too
        dispatcher.runUntilIdle();
        store.failWritesOf.clear();
        EXPECT_TRUE(log.contains(c.warning));
        EXPECT_THAT(calls, ::testing::Contains("regenerate A C"));
        EXPECT_EQ(regenerationFlag().has_value(), c.flagWritten);
        manager = makeManager();
        EXPECT_EQ(manager->pairedDevicePublicClassAKey(), Data{0xA});  // nothing purged
        EXPECT_EQ(infoRequests(), requestsBefore);
    }
}

TEST_F(DeviceKeysTest, ALockedHelloLeavesTheRegenerationToTheNextUnlock) {
    pairWithKeys();
    setRegenerationFlag(std::nullopt);
    monitor.simulateLockForTesting();
    EXPECT_TRUE(hello(kRegenerationFlags));
    EXPECT_THAT(calls, IsEmpty());

    platform::CapturedLog log;
    monitor.simulateUnlockForTesting();
    EXPECT_TRUE(log.contains("Regeneration complete!"));
    EXPECT_THAT(calls, ::testing::Contains("regenerate A C"));
    EXPECT_TRUE(regenerationFlag());
    calls.clear();
    monitor.simulateLockForTesting();
    monitor.simulateUnlockForTesting();  // once is enough
    EXPECT_THAT(calls, IsEmpty());
}

TEST_F(DeviceKeysTest, AFailedFlagRemovalIsRetriedAtTheNextStatusCheck) {
    pairWithKeys();
    store.failRemovalsOf = kSVXHasRegeneratedSecuredEncryptionKeysAccount;
    platform::CapturedLog log;
    EXPECT_TRUE(hello(kPlainFlags));
    EXPECT_TRUE(
        log.contains("Unable to mark encryption keys as NOT regenerated when receiving capability flags."));
    EXPECT_TRUE(regenerationFlag());

    // Though the item is still there, the next check counts the keys as not regenerated, and
    // removes the item again.
    store.failRemovalsOf.clear();
    EXPECT_TRUE(hello(kRegenerationFlags));
    EXPECT_TRUE(log.contains("Set the pending-reset flag back to NO."));
    EXPECT_TRUE(log.contains("Regeneration deemed necessary and possible."));
    EXPECT_THAT(calls, ::testing::Contains("regenerate A C"));
}

struct MigrationCase {
    const char* name;
    bool aSecure, cSecure, aMigrates, cMigrates;
    std::vector<std::string> calls;
};
const MigrationCase kMigrationCases[] = {
    {"both secure", true, true, true, true, {}},
    {"both migrate", false, false, true, true, {"migrate A", "migrate C"}},
    {"class A fails: C is not tried", false, false, false, true, {"migrate A"}},
    {"only C needs it", true, false, true, false, {"migrate C"}},
};

TEST_F(DeviceKeysTest, TheUnlockMigratesTheKeysAndStopsWhenAClassFails) {
    pairWithKeys();
    EXPECT_TRUE(hello(kPlainFlags));
    for (const MigrationCase& c : kMigrationCases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        answerMigrationsAs(c.aSecure, c.cSecure, c.aMigrates, c.cMigrates);
        monitor.simulateLockForTesting();
        monitor.simulateUnlockForTesting();
        EXPECT_EQ(calls, c.calls);
    }
}

// A start reads the stored keys' classes on a worker, not on the main queue while it starts, and
// migrates what the unlock would; a manager gone before the answer comes migrates nothing.
TEST_F(DeviceKeysTest, AStartChecksTheKeysOnAWorkerAndMigratesWhatTheUnlockWould) {
    pairWithKeys();
    const auto migrations = [this] {
        std::vector<std::string> migrated;
        std::copy_if(calls.begin(), calls.end(), std::back_inserter(migrated),
                     [](const std::string& call) { return call.starts_with("migrate"); });
        return migrated;
    };
    for (const MigrationCase& c : kMigrationCases) {
        SCOPED_TRACE(c.name);
        answerMigrationsAs(c.aSecure, c.cSecure, c.aMigrates, c.cMigrates);
        manager.reset();
        calls.clear();
        secureStorageChecks = 0;
        manager = makeManager();  // loads the stored list, as a restart does
        EXPECT_EQ(secureStorageChecks, 0);
        EXPECT_THAT(migrations(), IsEmpty());
        dispatcher.runUntilIdle();
        EXPECT_GT(secureStorageChecks, 0);
        EXPECT_EQ(migrations(), c.calls);
    }

    classASecure = false;
    manager.reset();
    manager = makeManager();
    calls.clear();
    manager.reset();
    dispatcher.runUntilIdle();
    EXPECT_THAT(migrations(), IsEmpty());
}

}  // namespace
}  // namespace svx
