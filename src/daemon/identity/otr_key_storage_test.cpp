#include "daemon/identity/otr_key_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_conversions.h"
#include "platform/plist.h"
#include "platform/registration_key_pair.h"

namespace svx {
namespace {

using platform::CredentialProtectionClass;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr const char* kService = platform::kSVXVelkorServiceName;
// Tokens of each store class: the reserved topic is class C whatever its third piece says.
constexpr const char* kTokenC = "svxotr-200-1";
constexpr const char* kTokenC2 = "com.orvale.plain-100-0";
constexpr const char* kTokenA = "com.orvale.secret-300-1";
constexpr const char* kTokenA2 = "com.orvale.secret-200-0";
constexpr const char* kTokenD = "com.orvale.always-200-0";

Value::Data bytes(const std::string& text) {
    return Value::Data(text.begin(), text.end());
}

class OTRKeyStorageTest : public ::testing::Test {
  protected:
    OTRKeyStorageTest() {
        center.addObserver(SVXOTRKeyStorageClassStorageIsAvailableNotification, nullptr, nullptr,
                           [this](const platform::NotificationCenter::Notification& note) {
                               EXPECT_EQ(note.object, storage.get());
                               const std::string* name = note.userInfo[SVXOTRKeyStorageClassKey].asString();
                               notifications.push_back(name ? *name : "?");
                           });
    }

    std::shared_ptr<SVXOTRKeyStorage> makeStorage() {
        const std::map<std::string, std::uint32_t, std::less<>> services = {
            {"com.orvale.secret", 1}, {"com.orvale.always", 2}, {"com.orvale.plain", 0}};
        storage = SVXOTRKeyStorage::create({
            .credentialStore = [this]() -> platform::CredentialStore& { return *store; },
            .systemMonitor = &monitor,
            .notificationCenter = &center,
            .dataProtectionClassForPushTopic = [services](std::string_view topic) -> std::uint32_t {
                auto it = services.find(topic);
                return it == services.end() ? 0 : it->second;
            },
        });
        return storage;
    }

    // A class's item as the store holds it, read while the device is unlocked: token to session.
    std::optional<std::map<std::string, std::string>> item(std::uint32_t dataProtectionClass) {
        const bool locked = monitor.isLocked();
        const bool firstLock = monitor.isUnderFirstDataProtectionLock();
        monitor.setLockedForTesting(false);
        monitor.setUnderFirstDataProtectionLockForTesting(false);
        auto data =
            store->copyItem(kService, SVXOTRKeyStorage::accountForDataProtectionClass(dataProtectionClass));
        monitor.setLockedForTesting(locked);
        monitor.setUnderFirstDataProtectionLockForTesting(firstLock);
        if (!data)
            return std::nullopt;
        auto decoded = platform::plist::decode(*data);
        EXPECT_TRUE(decoded.ok());
        std::map<std::string, std::string> entries;
        if (decoded.ok() && decoded->asDict())
            for (const auto& [token, hex] : *decoded->asDict()) {
                auto session = platform::VroDataFromHexString(hex.asString() ? *hex.asString() : "");
                entries[token] = session ? std::string(session->begin(), session->end()) : "<not hex>";
            }
        return entries;
    }

    // Puts an item in place as an earlier run would have written it.
    void putItem(std::uint32_t dataProtectionClass, const std::map<std::string, std::string>& entries) {
        Value::Dict map;
        for (const auto& [token, session] : entries)
            map.emplace(token, platform::VroHexStringFromData(bytes(session)));
        putRawItem(dataProtectionClass, *platform::plist::encodeBinary(Value(std::move(map))));
    }
    void putRawItem(std::uint32_t dataProtectionClass, const Value::Data& data) {
        ASSERT_TRUE(store->setItem(kService,
                                   SVXOTRKeyStorage::accountForDataProtectionClass(dataProtectionClass), data,
                                   platform::credentialProtectionClassForNumber(dataProtectionClass)));
    }

    std::optional<std::string> key(const std::string& token) {
        auto session = storage->sessionKeyForToken(token);
        return session ? std::optional(std::string(session->begin(), session->end())) : std::nullopt;
    }

    platform::ManualDispatcher dispatcher;
    platform::SystemMonitor monitor;
    std::shared_ptr<platform::InMemoryCredentialStore> store =
        std::make_shared<platform::InMemoryCredentialStore>(&monitor);
    platform::NotificationCenter center;
    std::shared_ptr<SVXOTRKeyStorage> storage;
    std::vector<std::string> notifications;
};

TEST_F(OTRKeyStorageTest, ABurstOfChangesIsWrittenOnce3SecondsAfterTheLast) {
    makeStorage();
    EXPECT_TRUE(monitor.isActive());
    EXPECT_TRUE(monitor.watchesDataProtectionLockState());
    storage->storeSessionKey(bytes("one"), kTokenC);
    dispatcher.advance(2);
    storage->storeSessionKey(bytes("two"), kTokenC2);
    dispatcher.advance(2);
    storage->storeSessionKey(bytes("three"), kTokenC);
    dispatcher.advance(2.9);
    EXPECT_EQ(store->writeCount(), 0u);
    dispatcher.advance(0.1);
    EXPECT_EQ(store->writeCount(), 1u);
    EXPECT_EQ(item(0), (std::map<std::string, std::string>{{kTokenC, "three"}, {kTokenC2, "two"}}));
    EXPECT_EQ(store->protectionClassOfItem(kService, "svx-otr-key-storage-C"),
              CredentialProtectionClass::AfterFirstUnlock);
    dispatcher.advance(60);
    EXPECT_EQ(store->writeCount(), 1u);
}

// A key that waits for the save is taken from its session when the save comes, armed by the
// token's first wait and not pushed back by its later ones; a key stored or removed outright
// meanwhile wins, and a waiting key never brings back one that is gone.
TEST_F(OTRKeyStorageTest, WaitingKeysAreTakenFromTheirSessionsAtTheSave) {
    makeStorage();
    for (const char* token : {kTokenC, kTokenC2, kTokenD})
        storage->storeSessionKey(bytes("negotiated"), token);
    dispatcher.advance(3);
    ASSERT_EQ(store->writeCount(), 1u + 1u);  // classes C and D

    int serialized = 0;
    std::string state = "opened 1";
    const auto session = [&]() -> std::optional<Value::Data> {
        ++serialized;
        return bytes(state);
    };
    const auto gone = [&]() -> std::optional<Value::Data> { return std::nullopt; };
    storage->storeSessionKeyBeforeNextSave(kTokenC, session);
    storage->storeSessionKeyBeforeNextSave("svxotr-200-0", session);  // no key to bring up to date
    storage->storeSessionKeyBeforeNextSave(kTokenA, gone);
    dispatcher.advance(2);
    state = "opened 2";
    storage->storeSessionKeyBeforeNextSave(kTokenC, session);  // waits already: not pushed back
    EXPECT_EQ(serialized, 0);
    dispatcher.advance(1);
    EXPECT_EQ(serialized, 2);
    EXPECT_EQ(item(0), (std::map<std::string, std::string>{{kTokenC, "opened 2"}, {kTokenC2, "negotiated"}}));
    EXPECT_EQ(key("svxotr-200-0"), std::nullopt);
    EXPECT_EQ(key(kTokenA), std::nullopt);

    storage->storeSessionKeyBeforeNextSave(kTokenC2, session);
    storage->removeSessionKeyForToken(kTokenC2);
    storage->storeSessionKeyBeforeNextSave(kTokenD, session);
    storage->storeSessionKey(bytes("stored"), kTokenD);
    dispatcher.advance(3);
    EXPECT_EQ(serialized, 2);
    EXPECT_EQ(item(0), (std::map<std::string, std::string>{{kTokenC, "opened 2"}}));
    EXPECT_EQ(item(2), (std::map<std::string, std::string>{{kTokenD, "stored"}}));
}

TEST_F(OTRKeyStorageTest, EachTokenGoesToTheItemOfItsStoreClass) {
    makeStorage();
    storage->storeSessionKey(bytes("c"), kTokenC);
    storage->storeSessionKey(bytes("a"), kTokenA);
    storage->storeSessionKey(bytes("d"), kTokenD);
    storage->storeSessionKey(bytes("unknown"), "com.orvale.nobody-200-2");
    dispatcher.advance(3);
    EXPECT_EQ(item(0),
              (std::map<std::string, std::string>{{kTokenC, "c"}, {"com.orvale.nobody-200-2", "unknown"}}));
    EXPECT_EQ(item(1), (std::map<std::string, std::string>{{kTokenA, "a"}}));
    EXPECT_EQ(item(2), (std::map<std::string, std::string>{{kTokenD, "d"}}));
    EXPECT_EQ(store->protectionClassOfItem(kService, "svx-otr-key-storage-A"),
              CredentialProtectionClass::WhenUnlocked);
    EXPECT_EQ(store->protectionClassOfItem(kService, "svx-otr-key-storage-D"),
              CredentialProtectionClass::Always);

    // An empty session removes the key; the last key of a class takes its item with it.
    storage->storeSessionKey(Value::Data{}, kTokenA);
    storage->removeSessionKeyForToken(kTokenD);
    EXPECT_EQ(key(kTokenA), std::nullopt);
    dispatcher.advance(3);
    EXPECT_EQ(item(1), std::nullopt);
    EXPECT_EQ(item(2), std::nullopt);
    EXPECT_EQ(key(kTokenC), "c");
}

TEST_F(OTRKeyStorageTest, MalformedTokensAreRefusedWithTheirWarnings) {
    makeStorage();
    platform::CapturedLog log;
    storage->storeSessionKey(bytes("x"), kTokenC);
    storage->storeSessionKey(bytes("x"), "svxotr-200");
    EXPECT_EQ(key("svxotr-200"), std::nullopt);
    storage->removeSessionKeyForToken("svxotr-200");
    EXPECT_TRUE(log.contains("OTRStore - Missing service in token, can't store session key"));
    EXPECT_TRUE(log.contains("OTRStore - Missing service in token, can't retrieve session key"));
    EXPECT_TRUE(log.contains("OTRStore - Missing service in token, can't remove session key"));
    EXPECT_EQ(log.count("OTRStore: invalid OTR token svxotr-200"), 3u);
    EXPECT_EQ(storage->sessionKeyForToken(""), std::nullopt);
    dispatcher.advance(3);
    EXPECT_EQ(item(0), (std::map<std::string, std::string>{{kTokenC, "x"}}));
    EXPECT_FALSE(storage->isSessionStoreAvailableForDataProtectionClass(3));
}

TEST_F(OTRKeyStorageTest, WhatWasWrittenIsLoadedAfterARestart) {
    makeStorage();
    storage->storeSessionKey(bytes("c"), kTokenC);
    storage->storeSessionKey(bytes("a"), kTokenA);
    storage->storeSessionKey(bytes("d"), kTokenD);
    dispatcher.advance(3);
    storage->storeSessionKey(bytes("late"), kTokenC2);  // not yet written when the daemon ends
    storage.reset();
    dispatcher.runUntilIdle();
    notifications.clear();

    makeStorage();
    EXPECT_EQ(key(kTokenC), "c");
    EXPECT_EQ(key(kTokenA), "a");
    EXPECT_EQ(key(kTokenD), "d");
    EXPECT_EQ(key(kTokenC2), std::nullopt);
    EXPECT_THAT(notifications, ElementsAre("C", "A", "D"));
}

TEST_F(OTRKeyStorageTest, ClassCIsNeitherLoadedNorWrittenBeforeTheFirstUnlock) {
    putItem(0, {{kTokenC, "stored"}, {kTokenC2, "stored-2"}});
    putItem(2, {{kTokenD, "d"}});
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    makeStorage();
    platform::CapturedLog log;
    EXPECT_FALSE(storage->isSessionStoreAvailableForDataProtectionClass(0));
    EXPECT_FALSE(storage->isSessionStoreAvailableForDataProtectionClass(1));
    EXPECT_TRUE(storage->isSessionStoreAvailableForDataProtectionClass(2));
    EXPECT_TRUE(log.contains("Device is under first data protection lock, not loading class C session keys"));
    EXPECT_THAT(notifications, ElementsAre("D"));
    EXPECT_EQ(key(kTokenC), std::nullopt);
    EXPECT_EQ(key(kTokenD), "d");

    // Changes meanwhile stay in memory: the item is not replaced by what little is known.
    storage->storeSessionKey(bytes("newer"), kTokenC);
    storage->removeSessionKeyForToken(kTokenC2);
    dispatcher.advance(3);
    EXPECT_TRUE(log.contains("Not saving the class C session store: it has not been loaded"));
    EXPECT_EQ(item(0), (std::map<std::string, std::string>{{kTokenC, "stored"}, {kTokenC2, "stored-2"}}));

    notifications.clear();
    monitor.simulateUnlockForTesting();
    EXPECT_THAT(notifications, ElementsAre("C", "A"));
    EXPECT_TRUE(storage->isSessionStoreAvailableForDataProtectionClass(0));
    // The newer key wins over the stored one, and the removed key stays removed.
    EXPECT_EQ(key(kTokenC), "newer");
    EXPECT_EQ(key(kTokenC2), std::nullopt);
    dispatcher.advance(3);
    EXPECT_EQ(item(0), (std::map<std::string, std::string>{{kTokenC, "newer"}}));
}

TEST_F(OTRKeyStorageTest, ClassAUnderLock) {
    putItem(1, {{kTokenA, "stored"}});
    monitor.setLockedForTesting(true);
    makeStorage();
    EXPECT_FALSE(storage->isSessionStoreAvailableForDataProtectionClass(1));
    EXPECT_THAT(notifications, ElementsAre("C", "D"));
    EXPECT_EQ(key(kTokenA), std::nullopt);
    // A key stored while class A is closed goes into a new map in memory, not into the item.
    storage->storeSessionKey(bytes("while-locked"), kTokenA2);
    EXPECT_EQ(key(kTokenA2), "while-locked");
    dispatcher.advance(3);
    EXPECT_EQ(item(1), (std::map<std::string, std::string>{{kTokenA, "stored"}}));

    notifications.clear();
    monitor.simulateUnlockForTesting();
    EXPECT_THAT(notifications, ElementsAre("A"));
    EXPECT_EQ(key(kTokenA), "stored");
    EXPECT_EQ(key(kTokenA2), "while-locked");
    dispatcher.advance(3);
    EXPECT_EQ(item(1), (std::map<std::string, std::string>{{kTokenA, "stored"}, {kTokenA2, "while-locked"}}));

    // Locked once loaded, class A stays available; what the store refuses now is written at the
    // unlock, which posts the class A notification again.
    platform::CapturedLog log;
    monitor.simulateLockForTesting();
    EXPECT_TRUE(log.contains("Device locked"));
    EXPECT_TRUE(storage->isSessionStoreAvailableForDataProtectionClass(1));
    storage->storeSessionKey(bytes("locked-again"), kTokenA);
    dispatcher.advance(3);
    EXPECT_TRUE(log.contains("Saving OTR session class A store (Success: NO)"));
    EXPECT_EQ(item(1), (std::map<std::string, std::string>{{kTokenA, "stored"}, {kTokenA2, "while-locked"}}));
    notifications.clear();
    monitor.simulateUnlockForTesting();
    EXPECT_THAT(notifications, ElementsAre("A"));
    EXPECT_EQ(item(1),
              (std::map<std::string, std::string>{{kTokenA, "locked-again"}, {kTokenA2, "while-locked"}}));
}

TEST_F(OTRKeyStorageTest, RemovingEverythingLeavesNoItemAndLoadsAgain) {
    makeStorage();
    storage->storeSessionKey(bytes("c"), kTokenC);
    storage->storeSessionKey(bytes("a"), kTokenA);
    storage->storeSessionKey(bytes("d"), kTokenD);
    dispatcher.advance(3);
    storage->storeSessionKey(bytes("pending"), kTokenD);
    notifications.clear();
    storage->removeSessionKeyForAllTokenFromMainQueue();
    dispatcher.advance(10);  // the pending save was cancelled
    EXPECT_EQ(item(0), std::nullopt);
    EXPECT_EQ(item(1), std::nullopt);
    EXPECT_EQ(item(2), std::nullopt);
    EXPECT_THAT(notifications, IsEmpty());
    EXPECT_EQ(key(kTokenD), std::nullopt);
    EXPECT_THAT(notifications, ElementsAre("C", "A", "D"));
}

// What a stored item holds comes from outside: what cannot be read is kept, never replaced.
TEST_F(OTRKeyStorageTest, AnUnreadableItemIsKeptAsideBeforeItIsReplaced) {
    const Value::Data garbage = bytes("not a property list");
    putRawItem(0, garbage);
    putItem(2, {{kTokenD, "d"}, {"com.orvale.always-100-0", "zz"}});
    // Damage one entry of the class D item: its text is not hexadecimal.
    {
        Value::Dict map{{kTokenD, platform::VroHexStringFromData(bytes("d"))},
                        {"com.orvale.always-100-0", "zz"}};
        putRawItem(2, *platform::plist::encodeBinary(Value(std::move(map))));
    }
    makeStorage();
    EXPECT_TRUE(storage->isSessionStoreAvailableForDataProtectionClass(0));
    EXPECT_EQ(key(kTokenD), "d");
    EXPECT_EQ(store->copyItem(kService, "svx-otr-key-storage-C-unreadable"), garbage);
    EXPECT_TRUE(store->copyItem(kService, "svx-otr-key-storage-D-unreadable").has_value());

    storage->storeSessionKey(bytes("c"), kTokenC);
    dispatcher.advance(3);
    EXPECT_EQ(item(0), (std::map<std::string, std::string>{{kTokenC, "c"}}));
    EXPECT_EQ(store->copyItem(kService, "svx-otr-key-storage-C-unreadable"), garbage);

    // A later unreadable item does not replace the copy kept before.
    storage.reset();
    putRawItem(0, bytes("other garbage"));
    makeStorage();
    EXPECT_TRUE(storage->isSessionStoreAvailableForDataProtectionClass(0));
    EXPECT_EQ(store->copyItem(kService, "svx-otr-key-storage-C-unreadable"), garbage);
    EXPECT_EQ(store->copyItem(kService, "svx-otr-key-storage-C-unreadable-2"), bytes("other garbage"));
}

// The kept-aside copies hold private keys: removing every session removes them too.
TEST_F(OTRKeyStorageTest, RemovingEverythingRemovesTheCopiesOfDamagedItems) {
    putRawItem(0, bytes("not a property list"));
    putItem(1, {{kTokenA, "a"}});
    // An earlier run kept a damaged class D item aside twice already.
    ASSERT_TRUE(store->setItem(kService, "svx-otr-key-storage-D-unreadable", bytes("old damage"),
                               CredentialProtectionClass::Always));
    ASSERT_TRUE(store->setItem(kService, "svx-otr-key-storage-D-unreadable-2", bytes("older damage"),
                               CredentialProtectionClass::Always));
    putRawItem(2, bytes("new damage"));
    makeStorage();
    EXPECT_EQ(key(kTokenA), "a");
    ASSERT_EQ(store->copyItem(kService, "svx-otr-key-storage-C-unreadable"), bytes("not a property list"));
    ASSERT_EQ(store->copyItem(kService, "svx-otr-key-storage-D-unreadable-3"), bytes("new damage"));

    storage->removeSessionKeyForAllTokenFromMainQueue();
    dispatcher.runUntilIdle();
    EXPECT_THAT(store->accountsWithService(kService), IsEmpty());
    // A fresh start finds nothing, and a new key is written as usual.
    storage.reset();
    makeStorage();
    EXPECT_EQ(key(kTokenA), std::nullopt);
    storage->storeSessionKey(bytes("c"), kTokenC);
    dispatcher.advance(3);
    EXPECT_THAT(store->accountsWithService(kService), ElementsAre("svx-otr-key-storage-C"));
}

TEST_F(OTRKeyStorageTest, AClassWhoseItemCouldNotBeReadIsNotWritten) {
    const Value::Data garbage = bytes("not a property list");
    putRawItem(0, garbage);
    putItem(2, {{kTokenD, "stored"}});
    // The copy of the damaged class C item cannot be made, and class D cannot be read at all.
    store->injectStatus(platform::InMemoryCredentialStore::Operation::Write,
                        "svx-otr-key-storage-C-unreadable", platform::kCredentialStatusFailed);
    store->injectStatus(platform::InMemoryCredentialStore::Operation::Read, "svx-otr-key-storage-D",
                        platform::kCredentialStatusFailed);
    makeStorage();
    platform::CapturedLog log;
    EXPECT_TRUE(storage->isSessionStoreAvailableForDataProtectionClass(0));
    storage->storeSessionKey(bytes("c"), kTokenC);
    storage->storeSessionKey(bytes("newer"), "com.orvale.always-100-0");
    dispatcher.advance(3);
    EXPECT_TRUE(log.contains("Not saving the class C session store: its stored item could not be read"));
    EXPECT_TRUE(log.contains("Not saving the class D session store: its stored item could not be read"));
    EXPECT_EQ(store->copyItem(kService, "svx-otr-key-storage-C"), garbage);

    // Once the store recovers, the next save keeps the damaged item aside, and reads and joins the
    // class D item before writing (had it been written over, its stored key would be gone).
    store->injectStatus(platform::InMemoryCredentialStore::Operation::Write,
                        "svx-otr-key-storage-C-unreadable", platform::kCredentialStatusSuccess);
    store->injectStatus(platform::InMemoryCredentialStore::Operation::Read, "svx-otr-key-storage-D",
                        platform::kCredentialStatusSuccess);
    storage->storeSessionKey(bytes("c2"), kTokenC2);
    dispatcher.advance(3);
    EXPECT_EQ(store->copyItem(kService, "svx-otr-key-storage-C-unreadable"), garbage);
    EXPECT_EQ(item(0), (std::map<std::string, std::string>{{kTokenC, "c"}, {kTokenC2, "c2"}}));
    EXPECT_EQ(item(2), (std::map<std::string, std::string>{{kTokenD, "stored"},
                                                           {"com.orvale.always-100-0", "newer"}}));
}

// An observer runs holding the storage's lock, as a connection that takes its held-back messages
// does, and finds the class it was told of available.
TEST_F(OTRKeyStorageTest, ObserversOfTheNotificationMayCallBackIn) {
    putItem(1, {{kTokenA, "a"}});
    monitor.setLockedForTesting(true);
    makeStorage();
    std::vector<std::string> seen;
    auto token = center.addObserver(
        SVXOTRKeyStorageClassStorageIsAvailableNotification, storage.get(), nullptr,
        [&](const platform::NotificationCenter::Notification&) {
            storage->lock();
            seen.push_back(storage->isSessionStoreAvailableForDataProtectionClass(1) && key(kTokenA) == "a"
                               ? "ready"
                               : "not ready");
            storage->unlock();
        });
    monitor.simulateUnlockForTesting();
    EXPECT_THAT(seen, ElementsAre("ready"));
    center.removeObserver(token);
}

// Callers come from the encryption queues, the link's queues and the system monitor at once.
TEST_F(OTRKeyStorageTest, ChangesFromSeveralThreadsAllArrive) {
    makeStorage();
    const char* topics[] = {"svxotr", "com.orvale.secret", "com.orvale.always"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string token = platform::format("%s-%d-%d", topics[i % 3], t, i);
                storage->storeSessionKey(bytes(token), token);
                if (i % 5 == 0)
                    storage->removeSessionKeyForToken(token);
                EXPECT_EQ(storage->sessionKeyForToken(token).has_value(), i % 5 != 0);
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            monitor.simulateLockForTesting();
            monitor.simulateUnlockForTesting();
        }
    });
    for (auto& thread : threads)
        thread.join();
    dispatcher.advance(3);
    std::size_t stored = 0;
    for (std::uint32_t dataProtectionClass : {0u, 1u, 2u}) {
        auto entries = item(dataProtectionClass);
        ASSERT_TRUE(entries);
        for (const auto& [token, session] : *entries) {
            EXPECT_EQ(token, session);
            EXPECT_TRUE(token.starts_with(topics[dataProtectionClass]));
        }
        stored += entries->size();
    }
    EXPECT_EQ(stored, 4u * 40u);
}

TEST_F(OTRKeyStorageTest, LockAndUnlockHoldTheStorageAcrossCalls) {
    makeStorage();
    storage->lock();
    storage->lock();  // recursive
    EXPECT_FALSE(storage->isUnderLock());
    storage->storeSessionKey(bytes("c"), kTokenC);
    storage->unlock();
    storage->unlock();
    monitor.setLockedForTesting(true);
    EXPECT_TRUE(storage->isUnderLock());
}

}  // namespace
}  // namespace svx
