#include "daemon/identity/public_key_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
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

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Data = SVXPublicKeyStorage::Data;

constexpr const char* kMe = "mailto:me@example.com";
constexpr const char* kPeer = "mailto:peer@example.com";
constexpr const char* kService = "com.orvale.qev";
const Data kTokenA{0xa1, 0xa2};
const Data kTokenB{0xb1};
const Data kKeyA{0x4b, 0x01};
const Data kKeyB{0x4b, 0x02};

// Counts the reads, so that a test can tell that nothing was loaded.
class CountingStore : public platform::InMemoryCredentialStore {
  public:
    using InMemoryCredentialStore::InMemoryCredentialStore;
    platform::CredentialRead readItem(std::string_view service, std::string_view account) override {
        ++reads;
        return InMemoryCredentialStore::readItem(service, account);
    }
    int reads = 0;
};

std::string itemName() {
    return platform::registrationVelkorItemName(std::nullopt, SVXPublicKeyStorage::kPersonalKeyCacheItemName);
}

std::string asideName() {
    return itemName() + "-unreadable";
}

// A public key as a peer publishes it.
Data publishedKey() {
    auto full = platform::obrelle::createFullIdentity(platform::CredentialProtectionClass::Always);
    EXPECT_TRUE(full);
    auto pub = platform::obrelle::copyPublicIdentity(**full);
    EXPECT_TRUE(pub);
    Data bytes;
    EXPECT_TRUE(platform::obrelle::appendPublicSerialization(**pub, bytes));
    return bytes;
}

class PublicKeyStorageTest : public ::testing::Test {
  protected:
    SVXPublicKeyStorage::Collaborators collaborators() {
        return {
            .credentialStore = [this]() -> platform::CredentialStore& { return store; },
            .systemMonitor = &monitor,
            .deviceIDForPushToken = [this](const Data& token) -> std::optional<std::string> {
                auto it = deviceIDs.find(token);
                return it == deviceIDs.end() ? std::nullopt : std::optional(it->second);
            },
            .hasPeerTokensForURI =
                [this](const std::string& forURI, const std::string&, const std::string&) {
                    ++peerCacheQuestions;
                    return !urisWithoutTokens.contains(forURI);
                },
            .checkThreadPriority =
                [this](SVXMessagePriority priority) { checkedPriorities.push_back(priority); },
            .publicIdentityCreateFromData = platform::obrelle::Library::linked().publicIdentityCreateFromData,
        };
    }
    std::unique_ptr<SVXPublicKeyStorage> make() {
        return std::make_unique<SVXPublicKeyStorage>(collaborators());
    }

    // The stored cache as hex token -> key, or none when there is no item.
    std::optional<std::map<std::string, Data>> stored() {
        auto bytes = store.copyItem(platform::kSVXVelkorServiceName, itemName());
        if (!bytes)
            return std::nullopt;
        auto decoded = platform::plist::decode(*bytes);
        EXPECT_TRUE(decoded && decoded->asDict());
        std::map<std::string, Data> keys;
        if (decoded && decoded->asDict())
            for (const auto& [hex, key] : *decoded->asDict())
                keys[hex] = key.asData() ? *key.asData() : Data{};
        return keys;
    }
    void seed(const Value& cache) {
        auto bytes = platform::plist::encodeBinary(cache);
        ASSERT_TRUE(bytes);
        seedBytes(*bytes);
    }
    void seedBytes(const Data& bytes) {
        ASSERT_TRUE(store.setItem(platform::kSVXVelkorServiceName, itemName(), bytes));
    }
    static std::string hex(const Data& data) { return platform::VroHexStringFromData(data); }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    platform::SystemMonitor monitor;
    CountingStore store{&monitor};
    std::map<Data, std::string> deviceIDs{{kTokenA, "WATCH-A"}, {kTokenB, "WATCH-B"}};
    std::set<std::string> urisWithoutTokens;
    int peerCacheQuestions = 0;
    std::vector<SVXMessagePriority> checkedPriorities;
};

// ----- peer keys -----------------------------------------------------------------------------

TEST_F(PublicKeyStorageTest, APeerKeyIsFoundOnlyByItsTripleAndAnEmptyKeyRemovesIt) {
    auto keys = make();
    keys->storePublicKey(kKeyA, kTokenA, kPeer, kMe, kService);
    EXPECT_EQ(keys->publicKeyForToken(kTokenA, kPeer, kMe, kService), kKeyA);
    EXPECT_TRUE(keys->hasPublicKeyForToken(kTokenA, kPeer, kMe, kService));
    EXPECT_FALSE(keys->publicKeyForToken(kTokenA, kPeer, "mailto:other@example.com", kService));
    EXPECT_FALSE(keys->publicKeyForToken(kTokenA, "mailto:other@example.com", kMe, kService));
    EXPECT_FALSE(keys->publicKeyForToken(kTokenA, kPeer, kMe, "com.orvale.other"));
    EXPECT_FALSE(keys->publicKeyForToken(kTokenB, kPeer, kMe, kService));
    // An empty token, and a missing URI, keep nothing.
    keys->storePublicKey(kKeyB, {}, kPeer, kMe, kService);
    keys->storePublicKey(kKeyB, kTokenB, kPeer, "", kService);
    EXPECT_EQ(keys->peerEntryCount(), 1u);

    keys->storePublicKey({}, kTokenA, kPeer, kMe, kService);
    EXPECT_FALSE(keys->hasPublicKeyForToken(kTokenA, kPeer, kMe, kService));
    EXPECT_EQ(keys->peerEntryCount(), 0u);
    EXPECT_TRUE(
        log.contains("No longer have any keys for fromURI mailto:me@example.com forURI "
                     "mailto:peer@example.com"));
    // A peer's key is no personal key: nothing to save.
    dispatcher.advance(60);
    EXPECT_EQ(store.writeCount(), 0u);
}

TEST_F(PublicKeyStorageTest, KeysOfOnesOwnURIArePersonalKeysExceptOnTheTextMessagingService) {
    struct Case {
        const char* name;
        const char* forURI;
        const char* service;
        bool personal;
    };
    for (const Case& c :
         {Case{"own URI", kMe, kService, true},
          Case{"own URI, other case", "MAILTO:Me@Example.com", kService, true},
          Case{"text messaging", kMe, "COM.orvale.Tesmor", false}, Case{"a peer", kPeer, kService, false}}) {
        SCOPED_TRACE(c.name);
        auto keys = make();
        keys->storePublicKey(kKeyA, kTokenA, c.forURI, kMe, c.service);
        EXPECT_EQ(keys->publicKeyForToken(kTokenA, c.forURI, kMe, c.service), kKeyA);
        EXPECT_EQ(keys->personalPublicKeyForUniqueID("WATCH-A"),
                  c.personal ? std::optional(kKeyA) : std::nullopt);

        // Removing it removes the personal key and its mapping too.
        keys->removePublicKeyForToken(kTokenA, c.forURI, kMe, c.service);
        EXPECT_FALSE(keys->publicKeyForToken(kTokenA, c.forURI, kMe, c.service));
        EXPECT_FALSE(keys->personalPublicKeyForToken(kTokenA));
        EXPECT_FALSE(keys->pushTokenForUniqueID("WATCH-A"));
    }
}

TEST_F(PublicKeyStorageTest, APersonalKeyNeedsADeviceIDAndAnEmptyKeyRemovesItsMapping) {
    auto keys = make();
    // The registry knows no device for this token: nothing stored, nothing to save.
    keys->storePersonalPublicKey(kKeyA, Data{0xee}, std::nullopt);
    EXPECT_FALSE(keys->personalPublicKeyForToken(Data{0xee}));
    dispatcher.advance(10);
    EXPECT_EQ(store.writeCount(), 0u);

    keys->storePersonalPublicKey(kKeyA, kTokenA, std::nullopt);  // the registry's ID
    keys->storePersonalPublicKey(kKeyB, kTokenB, "PHONE");       // the caller's ID
    EXPECT_EQ(keys->pushTokenForUniqueID("WATCH-A"), kTokenA);
    EXPECT_EQ(keys->personalPublicKeyForUniqueID("PHONE"), kKeyB);
    EXPECT_FALSE(keys->personalPublicKeyForUniqueID("NOBODY"));

    keys->storePersonalPublicKey({}, kTokenB, "PHONE");
    EXPECT_FALSE(keys->pushTokenForUniqueID("PHONE"));
    EXPECT_FALSE(keys->personalPublicKeyForToken(kTokenB));
    EXPECT_EQ(keys->personalPublicKeyForToken(kTokenA), kKeyA);

    // Emptying keeps the unique-ID map; clearing drops everything.
    keys->emptyPersonalPublicKeyCache();
    EXPECT_FALSE(keys->personalPublicKeyForToken(kTokenA));
    EXPECT_EQ(keys->pushTokenForUniqueID("WATCH-A"), kTokenA);
    keys->storePublicKey(kKeyA, kTokenA, kPeer, kMe, kService);
    keys->clearCache();
    EXPECT_FALSE(keys->pushTokenForUniqueID("WATCH-A"));
    EXPECT_EQ(keys->peerEntryCount(), 0u);
}

// ----- trimming ------------------------------------------------------------------------------

TEST_F(PublicKeyStorageTest, TrimmingDropsOnlyEntriesWithoutPeerTokensAndStopsAtTheThreshold) {
    auto peerURI = [](int i) { return "mailto:peer" + std::to_string(1000 + i) + "@example.com"; };
    for (const bool orphans : {true, false}) {
        SCOPED_TRACE(orphans ? "three entries without tokens" : "every entry has tokens");
        auto keys = make();
        urisWithoutTokens.clear();
        for (int i = 0; i < 302; ++i)
            keys->storePublicKey(kKeyA, kTokenA, peerURI(i), kMe, kService);
        ASSERT_EQ(keys->peerEntryCount(), 302u);
        if (orphans)
            urisWithoutTokens = {peerURI(5), peerURI(7), peerURI(300)};
        peerCacheQuestions = 0;
        // One more store into an entry that exists: the store still holds 302 entries.
        keys->storePublicKey(kKeyB, kTokenB, peerURI(0), kMe, kService);
        if (orphans) {
            EXPECT_EQ(keys->peerEntryCount(), 300u);
            // Walked in order, the first two went and the walk stopped: the third is kept.
            EXPECT_FALSE(keys->hasPublicKeyForToken(kTokenA, peerURI(5), kMe, kService));
            EXPECT_FALSE(keys->hasPublicKeyForToken(kTokenA, peerURI(7), kMe, kService));
            EXPECT_TRUE(keys->hasPublicKeyForToken(kTokenA, peerURI(300), kMe, kService));
            EXPECT_EQ(peerCacheQuestions, 8);
            EXPECT_TRUE(log.contains("After purge count is 300"));
        } else {
            EXPECT_EQ(keys->peerEntryCount(), 302u);
            EXPECT_EQ(peerCacheQuestions, 302);
        }
        EXPECT_TRUE(
            log.contains("Checking whether there are keys we need to purge. Count is 302, thresh is 300"));
    }
}

// ----- saving --------------------------------------------------------------------------------

TEST_F(PublicKeyStorageTest, ABurstOfChangesIsSavedOnce5SecondsAfterTheLastAndAClearRemovesTheItem) {
    auto keys = make();
    keys->storePersonalPublicKey(kKeyA, kTokenA, std::nullopt);
    dispatcher.advance(3);
    keys->storePersonalPublicKey(kKeyB, kTokenB, std::nullopt);
    dispatcher.advance(4.9);
    EXPECT_EQ(store.writeCount(), 0u);
    EXPECT_TRUE(keys->hasSaveTimer());
    dispatcher.advance(0.2);
    EXPECT_EQ(store.writeCount(), 1u);
    EXPECT_FALSE(keys->hasSaveTimer());
    EXPECT_EQ(stored(), (std::map<std::string, Data>{{hex(kTokenA), kKeyA}, {hex(kTokenB), kKeyB}}));
    dispatcher.advance(60);
    EXPECT_EQ(store.writeCount(), 1u);

    // After a clear the next save removes the item, and a restart loads nothing.
    keys->clearCache();
    dispatcher.advance(5);
    EXPECT_FALSE(stored());
    keys = make();
    EXPECT_FALSE(keys->personalPublicKeyForUniqueID("WATCH-A"));
    EXPECT_TRUE(keys->isLoaded());
}

TEST_F(PublicKeyStorageTest, AfterARestartThePersonalKeysAndTheirDeviceIDsComeBack) {
    auto keys = make();
    keys->storePersonalPublicKey(kKeyA, kTokenA, std::nullopt);
    keys->storePersonalPublicKey(kKeyB, kTokenB, std::nullopt);
    dispatcher.advance(5);
    keys.reset();
    store.reads = 0;

    // The unique-ID map is not stored: the registry names the devices again.
    deviceIDs = {{kTokenA, "WATCH-A"}};
    keys = make();
    EXPECT_EQ(keys->personalPublicKeyForUniqueID("WATCH-A"), kKeyA);
    EXPECT_EQ(keys->personalPublicKeyForToken(kTokenB), kKeyB);
    EXPECT_FALSE(keys->pushTokenForUniqueID("WATCH-B"));
    EXPECT_EQ(store.reads, 1);
    EXPECT_TRUE(log.contains(" ** Loaded 2 items for personal key cache"));
    // Loading is no change: nothing is written.
    dispatcher.advance(10);
    EXPECT_EQ(store.writeCount(), 1u);
}

TEST_F(PublicKeyStorageTest, BeforeTheFirstUnlockNothingIsLoadedOrSavedAndTheStoredCacheIsMergedAfter) {
    seed(Value(Value::Dict{{hex(kTokenA), Value(kKeyA)}}));
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    auto keys = make();
    keys->storePersonalPublicKey(kKeyB, kTokenB, std::nullopt);
    EXPECT_EQ(keys->personalPublicKeyForToken(kTokenB), kKeyB);  // what this run stored
    EXPECT_FALSE(keys->personalPublicKeyForToken(kTokenA));
    dispatcher.advance(5);
    EXPECT_EQ(store.reads, 0);
    EXPECT_EQ(store.writeCount(), 1u);  // the seed
    EXPECT_FALSE(keys->isLoaded());
    EXPECT_TRUE(log.contains("We need a velkor unlock, not loading anything"));
    EXPECT_TRUE(log.contains("We need a velkor migration, not saving anything"));

    // The first use after the unlock merges the stored cache, and what waited is saved.
    monitor.simulateUnlockForTesting();
    EXPECT_EQ(keys->personalPublicKeyForUniqueID("WATCH-A"), kKeyA);
    EXPECT_EQ(keys->personalPublicKeyForToken(kTokenB), kKeyB);
    EXPECT_TRUE(keys->isLoaded());
    dispatcher.advance(5);
    EXPECT_EQ(stored(), (std::map<std::string, Data>{{hex(kTokenA), kKeyA}, {hex(kTokenB), kKeyB}}));
}

// A save that falls due after the unlock, before anything loaded the stored cache, merges it first:
// what this run learned is added to the stored keys, never put in their place.
TEST_F(PublicKeyStorageTest, ASaveDueJustAfterTheUnlockKeepsTheStoredKeys) {
    seed(Value(Value::Dict{{hex(kTokenA), Value(kKeyA)}}));
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    auto keys = make();
    keys->storePersonalPublicKey(kKeyB, kTokenB, std::nullopt);
    dispatcher.advance(2);
    monitor.simulateUnlockForTesting();
    dispatcher.advance(3);
    EXPECT_EQ(stored(), (std::map<std::string, Data>{{hex(kTokenA), kKeyA}, {hex(kTokenB), kKeyB}}));
    EXPECT_EQ(store.writeCount(), 2u);

    // A clear before the unlock still clears what is stored.
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    keys = make();
    keys->clearCache();
    monitor.simulateUnlockForTesting();
    EXPECT_FALSE(keys->personalPublicKeyForToken(kTokenA));
    dispatcher.advance(5);
    EXPECT_FALSE(stored());
}

// ----- a stored cache is outside input -------------------------------------------------------

TEST_F(PublicKeyStorageTest, AStoredCacheThatCannotBeTakenInWholeIsKeptAsideAndItsGoodEntriesLoaded) {
    auto bytesOf = [](const Value& value) { return *platform::plist::encodeBinary(value); };
    struct Case {
        const char* name;
        Data bytes;
        std::optional<Data> loadedA;  // what loads for token A
    };
    const Case cases[] = {
        {"not a property list", Data{0x01, 0x02, 0x03}, std::nullopt},
        {"an array", bytesOf(Value(Value::Array{Value(kKeyA)})), std::nullopt},
        {"entries of the wrong kind",
         bytesOf(Value(Value::Dict{{hex(kTokenA), Value(kKeyA)},
                                   {"not hex", Value(kKeyB)},
                                   {"", Value(kKeyB)},
                                   {hex(kTokenB), Value("a string")},
                                   {hex(Data{0xcc}), Value(Data{})}})),
         kKeyA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)store.removeItem(platform::kSVXVelkorServiceName, asideName());
        seedBytes(c.bytes);
        auto keys = make();
        EXPECT_EQ(keys->personalPublicKeyForToken(kTokenA), c.loadedA);
        EXPECT_FALSE(keys->personalPublicKeyForToken(kTokenB));
        EXPECT_EQ(store.copyItem(platform::kSVXVelkorServiceName, asideName()), c.bytes);
        // The next save replaces the item; the copy stays.
        keys->storePersonalPublicKey(kKeyB, kTokenB, std::nullopt);
        dispatcher.advance(5);
        auto expected = std::map<std::string, Data>{{hex(kTokenB), kKeyB}};
        if (c.loadedA)
            expected[hex(kTokenA)] = *c.loadedA;
        EXPECT_EQ(stored(), expected);
        EXPECT_EQ(store.copyItem(platform::kSVXVelkorServiceName, asideName()), c.bytes);
    }
}

TEST_F(PublicKeyStorageTest, AStoreThatCannotBeReadOrKeepTheCopyAsideChangesNothing) {
    seedBytes(Data{0x01, 0x02});
    for (const auto& [operation, account] :
         {std::pair{platform::InMemoryCredentialStore::Operation::Read, itemName()},
          std::pair{platform::InMemoryCredentialStore::Operation::Write, asideName()}}) {
        const std::size_t seeded = store.writeCount();
        store.injectStatus(operation, account, platform::kCredentialStatusFailed);
        auto keys = make();
        keys->storePersonalPublicKey(kKeyB, kTokenB, std::nullopt);
        dispatcher.advance(5);
        EXPECT_FALSE(keys->isLoaded());
        EXPECT_EQ(store.writeCount(), seeded);
        store.injectStatus(operation, account, platform::kCredentialStatusSuccess);
        EXPECT_EQ(store.copyItem(platform::kSVXVelkorServiceName, itemName()), (Data{0x01, 0x02}));

        // Once the fault has passed, the next use loads and the waiting save goes out.
        EXPECT_EQ(keys->personalPublicKeyForToken(kTokenB), kKeyB);
        EXPECT_TRUE(keys->isLoaded());
        dispatcher.advance(5);
        EXPECT_EQ(stored(), (std::map<std::string, Data>{{hex(kTokenB), kKeyB}}));
        EXPECT_EQ(store.copyItem(platform::kSVXVelkorServiceName, asideName()), (Data{0x01, 0x02}));
        seedBytes(Data{0x01, 0x02});
        (void)store.removeItem(platform::kSVXVelkorServiceName, asideName());
    }
    EXPECT_TRUE(log.contains(" ** Unable to get personal public key store the first time (error: -1)"));
}

// ----- threads -------------------------------------------------------------------------------

// Readers on the encryption queues and writers elsewhere meet only under the store's lock; the
// changes from other threads still end in one save on the main queue.
TEST_F(PublicKeyStorageTest, ReadersAndWritersOnOtherThreadsShareTheStoreAndOneSaveFollows) {
    auto keys = make();
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            keys->storePublicKey(Data{0x4b, static_cast<std::uint8_t>(i)}, kTokenA, kMe, kMe, kService);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            keys->storePersonalPublicKey(i % 2 ? kKeyB : Data{}, kTokenB, std::nullopt);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            (void)keys->publicKeyForToken(kTokenA, kMe, kMe, kService);
            (void)keys->personalPublicKeyForUniqueID("WATCH-A");
            (void)keys->copyPersonalPublicIdentityForUniqueID("WATCH-B", kSVXMessagePriorityUrgent);
        }
    });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(keys->personalPublicKeyForUniqueID("WATCH-A"), (Data{0x4b, kRounds - 1}));
    EXPECT_EQ(keys->personalPublicKeyForToken(kTokenB), kKeyB);
    dispatcher.advance(5);
    EXPECT_EQ(store.writeCount(), 1u);
    EXPECT_EQ(stored(),
              (std::map<std::string, Data>{{hex(kTokenA), Data{0x4b, kRounds - 1}}, {hex(kTokenB), kKeyB}}));
}

// ----- public identities ---------------------------------------------------------------------

TEST_F(PublicKeyStorageTest, PublicIdentitiesAreBuiltFromTheStoredKeyBytes) {
    auto keys = make();
    const Data published = publishedKey();
    keys->storePublicKey(published, kTokenA, kPeer, kMe, kService);
    keys->storePublicKey(Data{0x01, 0x02, 0x03}, kTokenB, kPeer, kMe, kService);
    keys->storePersonalPublicKey(published, kTokenA, "WATCH");

    EXPECT_TRUE(keys->copyPublicIdentityForToken(kTokenA, kPeer, kMe, kService, kSVXMessagePriorityUrgent));
    EXPECT_TRUE(keys->copyPersonalPublicIdentityForUniqueID("WATCH", kSVXMessagePriorityDefault));
    EXPECT_THAT(checkedPriorities, ElementsAre(kSVXMessagePriorityUrgent, kSVXMessagePriorityDefault));
    // Bytes that do not build an identity give none, with a warning; the key stays.
    EXPECT_FALSE(keys->copyPublicIdentityForToken(kTokenB, kPeer, kMe, kService, kSVXMessagePriorityUrgent));
    EXPECT_TRUE(log.contains("Failed creating public identity from data: "));
    EXPECT_TRUE(keys->hasPublicKeyForToken(kTokenB, kPeer, kMe, kService));
    EXPECT_FALSE(keys->copyPersonalPublicIdentityForUniqueID("NOBODY", kSVXMessagePriorityUrgent));
    EXPECT_FALSE(
        keys->copyPublicIdentityForToken(kTokenA, kPeer, kMe, "com.orvale.other", kSVXMessagePriorityUrgent));

    // A library without the call builds none.
    auto without = collaborators();
    without.publicIdentityCreateFromData = nullptr;
    SVXPublicKeyStorage bare(without);
    bare.storePublicKey(published, kTokenA, kPeer, kMe, kService);
    EXPECT_FALSE(bare.copyPublicIdentityForToken(kTokenA, kPeer, kMe, kService, kSVXMessagePriorityUrgent));

    keys->logState();
    for (const char* line :
         {"====== Public Key Cache:", "       URI: mailto:peer@example.com", "====== Personal Key Cache:",
          "====== Unique ID to Token Map:", "   Unique ID: WATCH    Token: ", "====== Done"})
        EXPECT_TRUE(log.contains(line)) << line;
}

}  // namespace
}  // namespace svx
