// The key manager on a store in memory (or in SQLite under a temporary root), with the manual
// clock driving its timers and a fake monitor driving lock and unlock.
#include "daemon/registration/control/orvale_registration_key_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/registration/control/registration_test_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using platform::CredentialProtectionClass;
using platform::InMemoryCredentialStore;
using platform::Value;
namespace obrelle = platform::obrelle;

constexpr const char* kService = platform::kSVXVelkorServiceName;
constexpr const char* kAppDomain = "com.orvale.svx.daemon";

// The static local makes one RSA generation serve the whole process, because generating a pair is
// slow. Every test therefore sees the same pair, and the certificate request test can compare
// against it by calling this again.
std::shared_ptr<const platform::RSAKeyPair> testKeyPair() {
    static const auto pair = *platform::RSAKeyPair::generate();
    return pair;
}

// Turns an identity into the bytes the tests compare and store. The check is an EXPECT, so a
// failure is recorded while the caller goes on with whatever was appended.
Value::Data serialized(const obrelle::FullIdentity& identity) {
    Value::Data bytes;
    EXPECT_TRUE(obrelle::appendSerialization(identity, bytes));
    return bytes;
}

// Derives the public half from a full identity without going through the manager, so a test can
// check what the manager offers for registration against the private bytes it put in the store.
Value::Data publicData(const obrelle::FullIdentity& identity) {
    Value::Data bytes;
    auto publicIdentity = obrelle::copyPublicIdentity(identity);
    EXPECT_TRUE(publicIdentity);
    EXPECT_TRUE(obrelle::appendPublicSerialization(**publicIdentity, bytes));
    return bytes;
}

// Both answers are plain fields, so a test can change the kind of install before it makes a
// manager. The default is not internal, which keeps the faked regeneration switch without effect.
class FakeDeviceSupport : public platform::DeviceSupport {
  public:
    bool internal = false;
    std::string build = "1A100";
    bool isInternalInstall() override { return internal; }
    std::string productBuildVersion() override { return build; }
};

// The store, preferences, clock and monitor belong to the fixture and not to the manager. A second
// makeManager() in one test therefore acts as a restart: memory is new, while stored items and
// preferences are still there. GoogleTest builds a new fixture for each test, so nothing carries
// over between tests.
class KeyManagerTest : public ::testing::Test {
  protected:
    // Counts each of the four notifications by name. Tests read the counts with posted[name],
    // which creates a zero for a name that was not posted, so expecting 0 needs no special case.
    KeyManagerTest() {
        for (const char* name : {SVXOrvaleRegistrationKeyManagerPrivateIdentityRebuiltNotification,
                                 SVXOrvaleRegistrationKeyManagerPrivateIdentityRegeneratedNotification,
                                 SVXOrvaleRegistrationKeyManagerVelkorMigrationComplete,
                                 SVXOrvaleRegistrationKeyManagerSavedGeneratedClassKeys})
            tokens.push_back(center.addObserver(
                name, nullptr, nullptr, [this](const auto& notification) { ++posted[notification.name]; }));
    }
    // The observers capture this, so they are removed while the map they write to still exists;
    // the members are destroyed only after this body has run.
    ~KeyManagerTest() override {
        for (auto token : tokens)
            center.removeObserver(token);
    }

    // The store pointer and the library are taken when this runs, so a test must change storeInUse
    // or library before it makes the manager. The lambdas read the fixture when they are called,
    // so later changes to keyPair, randomValue or pairedDeviceKeysKnown are seen by the next call.
    SVXOrvaleRegistrationKeyManager::Collaborators collaborators() {
        return {
            .store = storeInUse,
            .preferences = &preferences,
            .systemMonitor = &monitor,
            .notificationCenter = &center,
            .deviceSupport = &device,
            .obrelle = library,
            .copyKeyPair =
                [this] {
                    ++keyPairCopies;
                    return keyPair;
                },
            .random = [this](std::int64_t bound) { return std::min(randomValue, bound - 1); },
            .pairedDeviceHasAllPublicKeys = [this] { return pairedDeviceKeysKnown; },
            .resumeOTRSessionNegotiation = [this] { ++otrResumes; },
        };
    }

    std::shared_ptr<SVXOrvaleRegistrationKeyManager> makeManager() {
        return SVXOrvaleRegistrationKeyManager::create(collaborators());
    }

    // Reads past the manager, straight from the store in use, so a test sees what was really kept
    // and not what the manager holds in memory.
    std::optional<Value::Data> item(const char* name) { return storeInUse->copyItem(kService, name); }
    // Writes past the manager, as if an earlier run had left the item. The write counts in the
    // store's writeCount(), and a failed ASSERT here leaves only this helper, not the test.
    void putIdentity(const char* name, const obrelle::FullIdentity& identity) {
        ASSERT_TRUE(storeInUse->setItem(kService, name, serialized(identity)));
    }
    // Class Always is the class D protection that the manager also gives to its registration
    // identity.
    obrelle::FullIdentityRef newIdentity() {
        return *obrelle::createFullIdentity(CredentialProtectionClass::Always);
    }
    // The manual clock moves only when a test advances it, so a date computed from it can be
    // compared exactly.
    double now() { return dispatcher.now().secondsSinceReferenceDate; }

    platform::ManualDispatcher dispatcher;
    // Declared before the store, which is given its address, so it is built earlier and destroyed
    // later.
    platform::SystemMonitor monitor;
    InMemoryCredentialStore store{&monitor};
    // Tests that need another store point this at their own before calling makeManager(); item()
    // and putIdentity() follow it too.
    platform::CredentialStore* storeInUse = &store;
    platform::InMemoryPreferences preferences;
    platform::NotificationCenter center;
    FakeDeviceSupport device;
    obrelle::Library library = obrelle::Library::linked();
    platform::RegistrationKeyPairRead keyPair{.keys = testKeyPair(), .signature = "pair-signature"};
    // Zero removes the random part of the regeneration date unless a test sets it.
    std::int64_t randomValue = 0;
    bool pairedDeviceKeysKnown = false;
    int otrResumes = 0;
    int keyPairCopies = 0;
    std::map<std::string, int> posted;
    std::vector<platform::ObserverToken> tokens;
};

TEST_F(KeyManagerTest, FirstStartMakesAnUnregisteredClassDIdentityAndThreePairingIdentities) {
    for (bool keysKnown : {false, true}) {
        SCOPED_TRACE(keysKnown);
        // A new store in each round makes the second round a first start as well. It must be in
        // place before makeManager(), which copies the pointer.
        InMemoryCredentialStore fresh{&monitor};
        storeInUse = &fresh;
        posted.clear();
        otrResumes = 0;
        pairedDeviceKeysKnown = keysKnown;
        auto manager = makeManager();
        manager->scheduleFirstLoad();
        dispatcher.runUntilIdle();

        // The new identity is stored under the unregistered item only. Until didRegisterIdentity()
        // promotes it there is no current identity, so this is null and publicObrelleData() is
        // empty, while publicObrelleDataToRegister() already offers it.
        EXPECT_EQ(manager->copyObrelleIdentity(), nullptr);
        EXPECT_FALSE(item(kSVXMessageProtectionKeyItem));
        auto unregistered = item(kSVXUnregisteredMessageProtectionKeyItem);
        ASSERT_TRUE(unregistered);
        auto decoded = obrelle::fullIdentityFromData(*unregistered);
        ASSERT_TRUE(decoded);
        EXPECT_EQ((*decoded)->protectionClass(), CredentialProtectionClass::Always);
        // Going from the stored bytes to the public data shows that the key offered for
        // registration is the one that was saved, not one that exists only in memory.
        EXPECT_EQ(manager->publicObrelleDataToRegister(), publicData(**decoded));
        EXPECT_EQ(manager->publicObrelleData(), std::nullopt);

        // Written with the store's classes for A, C and D.
        EXPECT_EQ(fresh.protectionClassOfItem(kService, kSVXMessageProtectionClassAKeyItem),
                  CredentialProtectionClass::WhenUnlocked);
        EXPECT_EQ(fresh.protectionClassOfItem(kService, kSVXMessageProtectionClassCKeyItem),
                  CredentialProtectionClass::AfterFirstUnlock);
        EXPECT_EQ(fresh.protectionClassOfItem(kService, kSVXMessageProtectionClassDKeyItem),
                  CredentialProtectionClass::Always);
        EXPECT_EQ(posted[SVXOrvaleRegistrationKeyManagerSavedGeneratedClassKeys], 1);
        // Negotiation is resumed after the class keys are saved only if the paired device has all
        // public keys: no call in the first round, one in the second.
        EXPECT_EQ(otrResumes, keysKnown ? 1 : 0);
        // The numbers name the data protection classes: 1 is A, 0 is C and 2 is D. A 5 falls
        // through to D and must give the same object as 2.
        EXPECT_TRUE(manager->latestCopyObrelleIdentityForDataProtectionClass(1));
        // Any class but C and A is D.
        EXPECT_EQ(manager->latestCopyObrelleIdentityForDataProtectionClass(5),
                  manager->latestCopyObrelleIdentityForDataProtectionClass(2));
        EXPECT_TRUE(manager->needsReRegister());

        // Announced 60 s later, once.
        dispatcher.advance(59);
        EXPECT_EQ(posted[SVXOrvaleRegistrationKeyManagerPrivateIdentityRegeneratedNotification], 0);
        dispatcher.advance(1);
        EXPECT_EQ(posted[SVXOrvaleRegistrationKeyManagerPrivateIdentityRegeneratedNotification], 1);
        EXPECT_EQ(posted[SVXOrvaleRegistrationKeyManagerPrivateIdentityRebuiltNotification], 0);
    }
}

// The manager compares the stored bytes with a new serialization of what it decoded. A difference
// means the identity has changed form, so it is saved again and the server has to hear of it.
TEST_F(KeyManagerTest, AStoredIdentityThatReSerializesDifferentlyIsWrittenBackAndAsksForARegistration) {
    auto stored = newIdentity();
    putIdentity(kSVXMessageProtectionKeyItem, *stored);
    const Value::Data original = *item(kSVXMessageProtectionKeyItem);
    // A library whose decoding brings an identity to its current form (here: another class).
    auto decode = library.createFromData;
    // The lambda holds its own copy of the former decoder. Calling library.createFromData inside
    // it would call the lambda itself without end.
    library.createFromData =
        [decode](std::span<const std::uint8_t> bytes) -> platform::Result<obrelle::FullIdentityRef> {
        auto identity = decode(bytes);
        if (identity)
            (*identity)->setProtectionClass(CredentialProtectionClass::AfterFirstUnlock);
        return identity;
    };
    // Capturing starts before the manager exists, so the lines written during its load are
    // counted.
    platform::CapturedLog log;
    auto manager = makeManager();
    ASSERT_TRUE(manager->copyObrelleIdentity());
    EXPECT_TRUE(manager->needsReRegister());
    EXPECT_EQ(log.count("IDENTITY UPDATED"), 1u);
    const auto rewritten = item(kSVXMessageProtectionKeyItem);
    ASSERT_TRUE(rewritten);
    // The first check shows that the item was replaced, the second that the replacement is exactly
    // the identity now in memory, so the next start finds no difference and writes nothing again.
    EXPECT_NE(*rewritten, original);
    EXPECT_EQ(*rewritten, serialized(*manager->copyObrelleIdentity()));
    // The stored bytes never reach the log.
    EXPECT_FALSE(log.contains(Value(original).description()));
}

TEST_F(KeyManagerTest, AnUndecodableIdentityIsReadTwiceLeftInPlaceAndPostsTheRebuiltNotification) {
    const Value::Data garbage{'O', 'B', 'F', 'I', 1, 4, 0, 3, 1, 2, 3, 0};
    ASSERT_TRUE(store.setItem(kService, kSVXMessageProtectionKeyItem, garbage));
    platform::CapturedLog log;
    auto manager = makeManager();
    // Asking for the identity is enough to start the load; scheduleFirstLoad() is not needed. The
    // notification is posted through the dispatcher and arrives only after runUntilIdle().
    EXPECT_EQ(manager->copyObrelleIdentity(), nullptr);
    dispatcher.runUntilIdle();
    EXPECT_EQ(posted[SVXOrvaleRegistrationKeyManagerPrivateIdentityRebuiltNotification], 1);
    EXPECT_TRUE(log.contains("Reloading identity message-protection-key (Updated: FAILED)"));
    EXPECT_TRUE(log.contains("IDENTITY RELOADED"));
    // What could not be read is kept; a new identity waits to be registered.
    EXPECT_EQ(item(kSVXMessageProtectionKeyItem), garbage);
    // The same bytes are also kept under a name of their own, apart from the main item that a
    // later promotion writes over.
    EXPECT_EQ(store.copyItem(kService, std::string(kSVXMessageProtectionKeyItem) + "-unreadable"), garbage);
    EXPECT_TRUE(item(kSVXUnregisteredMessageProtectionKeyItem));
    EXPECT_TRUE(manager->publicObrelleDataToRegister());
}

TEST_F(KeyManagerTest, NothingIsSavedBeforeTheFirstUnlockWhileTheStoreNeedsItsMigration) {
    // Set before the manager is made, so that its first load already runs in the state before the
    // first unlock.
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    store.injectStatus(InMemoryCredentialStore::Operation::Read, kSVXMessageProtectionKeyItem,
                       platform::kCredentialStatusNeedsMigration);
    auto manager = makeManager();
    manager->scheduleFirstLoad();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(manager->requiresVelkorMigration());
    // With the identity unread there is nothing to offer, and needsPublicDataUpdated() must not
    // ask for a registration that would have no public data to send.
    EXPECT_EQ(manager->publicObrelleDataToRegister(), std::nullopt);
    EXPECT_FALSE(manager->needsPublicDataUpdated());
    // These two calls would normally save something: a promotion and new pairing identities. The
    // write count of zero after them shows that both hold back while the migration is pending.
    manager->didRegisterIdentity();
    manager->loadPairingIdentities(true);
    dispatcher.runUntilIdle();
    EXPECT_EQ(store.writeCount(), 0u);

    // The injected status stays until it is replaced. It has to be lifted before the unlock, since
    // the migration reads this item again and would otherwise fail as before.
    store.injectStatus(InMemoryCredentialStore::Operation::Read, kSVXMessageProtectionKeyItem,
                       platform::kCredentialStatusSuccess);
    monitor.simulateUnlockForTesting();
    dispatcher.runUntilIdle();
    EXPECT_FALSE(manager->requiresVelkorMigration());
    EXPECT_EQ(posted[SVXOrvaleRegistrationKeyManagerVelkorMigrationComplete], 1);
    // The item proved to be absent once it could be read, so only now is a new identity made. It
    // has not been registered, which is why the public data needs an update.
    EXPECT_TRUE(item(kSVXUnregisteredMessageProtectionKeyItem));
    EXPECT_TRUE(manager->needsPublicDataUpdated());
    monitor.simulateUnlockForTesting();  // a later unlock migrates nothing
    dispatcher.runUntilIdle();
    EXPECT_EQ(posted[SVXOrvaleRegistrationKeyManagerVelkorMigrationComplete], 1);
}

TEST_F(KeyManagerTest, TheCertificateRequestVerifiesAndNamesTheUserIDBySHA1) {
    auto manager = makeManager();
    const std::string userID = "D:12345";
    auto request = manager->generateCSRForUserID(userID);
    ASSERT_TRUE(request);
    // d2i_X509_REQ moves the pointer it is given past the bytes it has read, so it gets a separate
    // variable.
    const unsigned char* p = request->data();
    X509_REQ* parsed = d2i_X509_REQ(nullptr, &p, static_cast<long>(request->size()));
    ASSERT_NE(parsed, nullptr);
    // A get0 function lends the key without passing ownership: it is not freed here and must not
    // be used after X509_REQ_free().
    EVP_PKEY* key = X509_REQ_get0_pubkey(parsed);
    // X509_REQ_verify returns 1 only for a good signature and may return a negative number on
    // error, so the result is compared with 1 and not taken as a truth value.
    EXPECT_EQ(X509_REQ_verify(parsed, key), 1);
    EXPECT_EQ(EVP_PKEY_eq(key, testKeyPair()->key()), 1);
    // A SHA-1 digest has 20 bytes and so 40 hex digits. With the closing zero it fits easily, and
    // the zeroed buffer reads as an empty string if there is no common name.
    char commonName[128] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(parsed), NID_commonName, commonName,
                              sizeof commonName);
    // SHA-1 of "D:12345".
    EXPECT_STREQ(commonName, platform::sha1HexString(
                                 {reinterpret_cast<const std::uint8_t*>(userID.data()), userID.size()})
                                 .c_str());
    EXPECT_EQ(std::string(commonName).size(), 40u);
    X509_REQ_free(parsed);

    EXPECT_EQ(manager->generateCSRForUserID(std::nullopt), std::nullopt);
    // Only managers made from here on see the empty pair. The first manager took its pair for the
    // request above and still answers with its signature and private key below.
    keyPair = {};
    auto withoutKeys = makeManager();
    EXPECT_EQ(withoutKeys->generateCSRForUserID(userID), std::nullopt);
    EXPECT_EQ(manager->keyPairSignature(), "pair-signature");
    EXPECT_EQ(manager->identityPrivateKey(), testKeyPair()->privateKeyDER());
}

// "abc" is a standard SHA-1 test vector. The case of the digits matters because the certificate
// request uses this string as its common name.
TEST(SHA1HexStringTest, IsTheLowerCaseDigest) {
    const std::string text = "abc";
    EXPECT_EQ(platform::sha1HexString({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(KeyManagerTest, AnExistingIdentityRotatesOnceFromItsDateToPromotionAndThePurgeOfTheOldOne) {
    auto registered = newIdentity();
    putIdentity(kSVXMessageProtectionKeyItem, *registered);
    // A value other than zero shows that the random part is really added: 2592000 + 1000 puts the
    // date 2593000 seconds ahead.
    randomValue = 1000;
    auto manager = makeManager();
    manager->scheduleFirstLoad();
    dispatcher.runUntilIdle();

    // The date lies 30 days and the random part ahead; the new identity is made now and already
    // the one to register, but not announced before the date.
    const double date = *preferences.copyValue(kSVXRegenerationDateKey, kAppDomain).asReal();
    EXPECT_DOUBLE_EQ(date, now() + 2592000 + 1000);
    const auto current = manager->copyObrelleIdentity();
    ASSERT_TRUE(current);
    // The registered identity stays current through the whole wait, byte for byte. Only the
    // identity to register has changed.
    EXPECT_EQ(serialized(*current), serialized(*registered));
    const auto next = item(kSVXUnregisteredMessageProtectionKeyItem);
    ASSERT_TRUE(next);
    EXPECT_EQ(manager->publicObrelleDataToRegister(), publicData(**obrelle::fullIdentityFromData(*next)));
    // Having a new identity ready is not yet a reason to register; that comes with the date.
    EXPECT_FALSE(manager->needsReRegister());
    // Stops one second before the date. The next second reaches it and sets needsReRegister(), and
    // the notification follows only after another 60 seconds.
    dispatcher.advance(2592000 + 999);
    EXPECT_EQ(posted[SVXOrvaleRegistrationKeyManagerPrivateIdentityRegeneratedNotification], 0);
    dispatcher.advance(1);
    EXPECT_TRUE(manager->needsReRegister());
    dispatcher.advance(60);
    EXPECT_EQ(posted[SVXOrvaleRegistrationKeyManagerPrivateIdentityRegeneratedNotification], 1);
    EXPECT_TRUE(manager->needsPublicDataUpdated());

    // Promotion after the registration.
    const auto toRegister = manager->publicObrelleDataToRegister();
    // Promotion moves the unregistered identity into the main item, records its public data as
    // registered, removes the unregistered item and sets the preference that ends rotation. The
    // former identity stays available as the old one for a time.
    manager->didRegisterIdentity();
    dispatcher.runUntilIdle();
    EXPECT_FALSE(manager->needsReRegister());
    EXPECT_EQ(manager->publicObrelleData(), toRegister);
    // This recorded copy shows later what was last registered. Here it equals the current public
    // data, so needsPublicDataUpdated() becomes false.
    EXPECT_EQ(item(kSVXMessageProtectionPublicDataRegisteredItem), toRegister);
    EXPECT_FALSE(item(kSVXUnregisteredMessageProtectionKeyItem));
    EXPECT_EQ(item(kSVXMessageProtectionKeyItem), next);
    EXPECT_EQ(preferences.copyValue(kSVXRegeneratedIdentityKey, kAppDomain).asBool(), true);
    EXPECT_FALSE(manager->needsPublicDataUpdated());
    // Compares pointers: the old identity is the very object that was current before the
    // promotion.
    EXPECT_EQ(manager->copyOldObrelleIdentity(), current);

    // The old identity is held for 21600 seconds, six hours. It is still there after 21599 and
    // gone one second later.
    dispatcher.advance(21599);
    EXPECT_EQ(manager->copyOldObrelleIdentity(), current);
    dispatcher.advance(1);
    EXPECT_EQ(manager->copyOldObrelleIdentity(), nullptr);

    // A new manager (a restart) rotates no more.
    auto restarted = makeManager();
    // The preference set at promotion outlives the manager. Without it each restart would prepare
    // another identity, and this call would offer that one instead of the registered one.
    EXPECT_EQ(restarted->publicObrelleDataToRegister(), toRegister);
    EXPECT_FALSE(item(kSVXUnregisteredMessageProtectionKeyItem));
}

TEST_F(KeyManagerTest, APastDateAnnouncesAtOnceAndTheFakedSwitchBringsTheDateWithinThreeMinutes) {
    {
        auto registered = newIdentity();
        putIdentity(kSVXMessageProtectionKeyItem, *registered);
        // A date 10 seconds in the past leaves nothing to wait for: registration is due right
        // after the load, and only the 60 second delay of the notification remains.
        ASSERT_TRUE(preferences.setValue(kSVXRegenerationDateKey, Value(now() - 10), kAppDomain));
        auto manager = makeManager();
        manager->scheduleFirstLoad();
        dispatcher.runUntilIdle();
        EXPECT_TRUE(manager->needsReRegister());
        dispatcher.advance(60);
        EXPECT_EQ(posted[SVXOrvaleRegistrationKeyManagerPrivateIdentityRegeneratedNotification], 1);
    }
    struct Case {
        bool internal;
        bool switchOn;
        double expectedDelay;
    };
    randomValue = 5000;
    // The short delay needs both an internal install and the switch. In that case 5000 is clamped
    // to 179; with either one missing the usual 30 days and the full 5000 seconds apply.
    for (const Case& c :
         {Case{true, true, 179}, Case{false, true, 2592000 + 5000}, Case{true, false, 2592000 + 5000}}) {
        // Gives each round its own number in a failure message: 3, 1 and 2 in the order of the
        // list.
        SCOPED_TRACE(c.internal * 2 + c.switchOn);
        InMemoryCredentialStore fresh{&monitor};
        storeInUse = &fresh;
        putIdentity(kSVXMessageProtectionKeyItem, *newIdentity());
        // An empty value clears the date left by the round before. The manager keeps a date it
        // finds, so without this the later rounds would measure the first one's result.
        ASSERT_TRUE(preferences.setValue(kSVXRegenerationDateKey, Value(), kAppDomain));
        ASSERT_TRUE(
            preferences.setValue("fakeIdentityRegeneration", Value(c.switchOn), "com.orvale.registration"));
        device.internal = c.internal;
        auto manager = makeManager();
        // Called only for the load it causes, which computes and saves the date; the result is of
        // no interest.
        manager->publicObrelleData();
        EXPECT_DOUBLE_EQ(*preferences.copyValue(kSVXRegenerationDateKey, kAppDomain).asReal(),
                         now() + c.expectedDelay);
    }
}

TEST_F(KeyManagerTest, APurgeRemovesOnlyTheCurrentIdentityAndAnnouncesTheNewOne) {
    putIdentity(kSVXMessageProtectionKeyItem, *newIdentity());
    // Marks the rotation as done, so the load prepares no unregistered identity and the one found
    // after the purge must come from the purge itself.
    ASSERT_TRUE(preferences.setValue(kSVXRegeneratedIdentityKey, Value(true), kAppDomain));
    auto manager = makeManager();
    ASSERT_TRUE(manager->copyObrelleIdentity());
    // Taken before the purge, so the comparison below shows that the pairing item was left alone.
    const auto classD = item(kSVXMessageProtectionClassDKeyItem);
    manager->purgeObrelleIdentity();
    EXPECT_EQ(manager->copyObrelleIdentity(), nullptr);
    EXPECT_FALSE(item(kSVXMessageProtectionKeyItem));
    EXPECT_TRUE(item(kSVXUnregisteredMessageProtectionKeyItem));
    EXPECT_EQ(item(kSVXMessageProtectionClassDKeyItem), classD);
    dispatcher.advance(60);
    EXPECT_EQ(posted[SVXOrvaleRegistrationKeyManagerPrivateIdentityRegeneratedNotification], 1);
    // A second purge keeps the unregistered identity and does not announce it again.
    manager->purgeObrelleIdentity();
    dispatcher.advance(60);
    EXPECT_EQ(posted[SVXOrvaleRegistrationKeyManagerPrivateIdentityRegeneratedNotification], 1);
}

TEST_F(KeyManagerTest, PairingIdentitiesWaitForTheirClassAndARegenerationWhileLockedRunsAtUnlockWithClassD) {
    // This is the lock after a first unlock, not the state before it, so class C items can still
    // be reached and only class A is closed.
    monitor.setLockedForTesting(true);
    auto manager = makeManager();
    manager->scheduleFirstLoad();
    dispatcher.runUntilIdle();
    // Locked after the first unlock: class A is closed, so none is made; C and D are.
    EXPECT_FALSE(item(kSVXMessageProtectionClassAKeyItem));
    EXPECT_FALSE(store.protectionClassOfItem(kService, kSVXMessageProtectionClassAKeyItem));
    EXPECT_TRUE(store.protectionClassOfItem(kService, kSVXMessageProtectionClassCKeyItem));
    EXPECT_EQ(manager->latestCopyObrelleIdentityForDataProtectionClass(1), nullptr);
    const auto classC = manager->latestCopyObrelleIdentityForDataProtectionClass(0);
    const auto classD = manager->latestCopyObrelleIdentityForDataProtectionClass(2);
    ASSERT_TRUE(classC && classD);
    EXPECT_TRUE(manager->isUsingSecureStorageForClassA());  // none yet counts as secure

    // While locked the request is only noted and no identity changes. The false is not kept with
    // it: the run at unlock replaces class D too.
    manager->regeneratePairingIdentitiesIncludingClassD(false);
    EXPECT_TRUE(manager->pendingIdentityRegeneration());
    EXPECT_EQ(manager->latestCopyObrelleIdentityForDataProtectionClass(2), classD);

    // Clears the count from the first load, so the check below sees only what the unlock saved.
    posted.clear();
    monitor.simulateUnlockForTesting();
    dispatcher.runUntilIdle();
    EXPECT_FALSE(manager->pendingIdentityRegeneration());
    const auto classA = manager->latestCopyObrelleIdentityForDataProtectionClass(1);
    ASSERT_TRUE(classA);
    EXPECT_EQ(classA->protectionClass(), CredentialProtectionClass::WhenUnlocked);
    // These getters return shared identities, so a different pointer means that a new identity has
    // taken the place of the old one.
    EXPECT_NE(manager->latestCopyObrelleIdentityForDataProtectionClass(0), classC);
    EXPECT_NE(manager->latestCopyObrelleIdentityForDataProtectionClass(2), classD);  // D included
    EXPECT_EQ(store.protectionClassOfItem(kService, kSVXMessageProtectionClassAKeyItem),
              CredentialProtectionClass::WhenUnlocked);
    EXPECT_GE(posted[SVXOrvaleRegistrationKeyManagerSavedGeneratedClassKeys], 1);
    EXPECT_TRUE(manager->isUsingSecureStorageForClassA());
    EXPECT_TRUE(manager->isUsingSecureStorageForClassC());

    // Unlocked, a regeneration runs at once and leaves class D alone when asked to.
    const auto unlockedD = manager->latestCopyObrelleIdentityForDataProtectionClass(2);
    manager->regeneratePairingIdentitiesIncludingClassD(false);
    // This time no dispatcher run is needed: the new class A identity is there when the call
    // returns.
    EXPECT_NE(manager->latestCopyObrelleIdentityForDataProtectionClass(1), classA);
    EXPECT_EQ(manager->latestCopyObrelleIdentityForDataProtectionClass(2), unlockedD);
}

TEST_F(KeyManagerTest, AClassIdentityTheStoreRefusesToKeepStaysUnsavedUntilALaterLoadWritesIt) {
    store.injectStatus(InMemoryCredentialStore::Operation::Write, kSVXMessageProtectionClassCKeyItem,
                       platform::kCredentialStatusFailed);
    auto manager = makeManager();
    manager->loadPairingIdentities(true);
    // An identity that could not be saved is not handed out. A peer could otherwise be given a key
    // that is lost at the next restart.
    EXPECT_EQ(manager->latestCopyObrelleIdentityForDataProtectionClass(0), nullptr);
    EXPECT_FALSE(item(kSVXMessageProtectionClassCKeyItem));
    store.injectStatus(InMemoryCredentialStore::Operation::Write, kSVXMessageProtectionClassCKeyItem,
                       platform::kCredentialStatusSuccess);
    // Called directly, without the monitor, to cause another load now that the store accepts the
    // write again.
    manager->systemDidLeaveDataProtectionLock();
    EXPECT_TRUE(manager->latestCopyObrelleIdentityForDataProtectionClass(0));
    EXPECT_TRUE(item(kSVXMessageProtectionClassCKeyItem));
}

TEST_F(KeyManagerTest, IdentitiesInTheSQLiteStoreSurviveANewManager) {
    // Comes before the store, so that the SQLite database is created under the temporary root.
    platform::ScopedTestRoot root;
    platform::SQLiteCredentialStore sqlite{&monitor};
    storeInUse = &sqlite;
    // Kept outside the block, because these values must outlive the first manager to be compared
    // with what the second one reads from disk.
    std::optional<Value::Data> toRegister;
    std::vector<Value::Data> classKeys;
    {
        auto manager = makeManager();
        toRegister = manager->publicObrelleDataToRegister();
        // The extra parentheses in the call below are needed because .* binds less tightly than
        // the call operator. The keys are collected in the order A, C, D, which the indexes at the
        // end rely on.
        for (const auto getter : {&SVXOrvaleRegistrationKeyManager::publicObrelleDataToRegisterForClassA,
                                  &SVXOrvaleRegistrationKeyManager::publicObrelleDataToRegisterForClassC,
                                  &SVXOrvaleRegistrationKeyManager::publicObrelleDataToRegisterForClassD})
            classKeys.push_back(*((*manager).*getter)());
        // Promotes the identity before the manager goes away. The second manager therefore finds
        // it as the current one and finds its public data recorded as registered.
        manager->didRegisterIdentity();
    }
    ASSERT_TRUE(toRegister);
    auto manager = makeManager();
    EXPECT_EQ(manager->publicObrelleData(), toRegister);
    EXPECT_FALSE(manager->needsPublicDataUpdated());
    EXPECT_EQ(manager->publicObrelleDataToRegisterForClassA(), classKeys[0]);
    EXPECT_EQ(manager->publicObrelleDataToRegisterForClassC(), classKeys[1]);
    EXPECT_EQ(manager->publicObrelleDataToRegisterForClassD(), classKeys[2]);
}

// A failed read must not be taken for a missing item. If it were, the manager would make a new
// identity and write over one that is still good, and peers would hold a key that no longer
// matches.
TEST_F(KeyManagerTest, AnItemThatCannotBeReadIsNeitherReplacedNorForgottenAndIsLoadedOnceReadable) {
    const std::set<std::string> all{kSVXMessageProtectionKeyItem, kSVXUnregisteredMessageProtectionKeyItem,
                                    kSVXMessageProtectionClassAKeyItem, kSVXMessageProtectionClassCKeyItem,
                                    kSVXMessageProtectionClassDKeyItem};
    struct Case {
        std::int32_t status;
        std::set<std::string> failing;
    };
    std::vector<Case> cases;
    // Three statuses with three sets of failing items give nine cases: everything unreadable, only
    // the current identity, and only the unregistered one.
    for (std::int32_t status : {platform::kCredentialStatusFailed, platform::kCredentialStatusNeedsMigration,
                                platform::kCredentialStatusNotAvailable})
        for (const auto& failing : {all, std::set<std::string>{kSVXMessageProtectionKeyItem},
                                    std::set<std::string>{kSVXUnregisteredMessageProtectionKeyItem}})
            cases.push_back({status, failing});

    using Getter = std::optional<Value::Data> (SVXOrvaleRegistrationKeyManager::*)();
    // Same order as classKeys, so one index serves for both.
    const Getter classGetters[] = {&SVXOrvaleRegistrationKeyManager::publicObrelleDataToRegisterForClassA,
                                   &SVXOrvaleRegistrationKeyManager::publicObrelleDataToRegisterForClassC,
                                   &SVXOrvaleRegistrationKeyManager::publicObrelleDataToRegisterForClassD};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " reading " << c.failing.size() << " item(s), first "
                                          << *c.failing.begin());
        platform::ScopedTestRoot root;
        svx::testing::FailingSQLiteStore failing{&monitor};
        storeInUse = &failing;
        // Preferences are shared by all rounds. Clearing both keys lets each round start its own
        // rotation, without a date or a finished mark from the one before.
        for (const char* key : {kSVXRegenerationDateKey, kSVXRegeneratedIdentityKey})
            ASSERT_TRUE(preferences.setValue(key, Value(), kAppDomain));

        // An identity registered before, a rotation on its way, and the three pairing identities.
        const auto registered = newIdentity();
        putIdentity(kSVXMessageProtectionKeyItem, *registered);
        std::optional<Value::Data> toRegister;
        std::vector<Value::Data> classKeys;
        {
            // The first manager reads without failures and creates everything that the second one
            // must later leave alone.
            auto first = makeManager();
            toRegister = first->publicObrelleDataToRegister();
            for (Getter getter : classGetters)
                classKeys.push_back(((*first).*getter)().value_or(Value::Data{}));
        }
        // Runs what the first manager still has queued, so that no late write of its own shows up
        // as a change after the snapshot.
        dispatcher.runUntilIdle();
        ASSERT_TRUE(toRegister);
        // Makes sure a rotation is really on its way; otherwise the case would not cover an
        // unregistered identity beside a registered one.
        ASSERT_NE(toRegister, publicData(*registered));
        const auto stored = failing.contents(kService);
        // The registered identity, the unregistered one and the three pairing identities.
        ASSERT_EQ(stored.size(), 5u);
        posted.clear();

        // From here the second manager goes through the calls that could make, promote or save an
        // identity, then through an unlock and the announcement delay, all while the reads fail.
        failing.failReads(c.failing, c.status);
        auto manager = makeManager();
        manager->scheduleFirstLoad();
        dispatcher.runUntilIdle();
        manager->publicObrelleDataToRegister();
        for (Getter getter : classGetters)
            ((*manager).*getter)();
        manager->loadPairingIdentities(true);
        manager->didRegisterIdentity();
        manager->needsPublicDataUpdated();
        monitor.simulateUnlockForTesting();
        dispatcher.advance(kSVXRegeneratedIdentityAnnouncementDelay);
        // Nothing made, nothing written, nothing announced.
        EXPECT_THAT(failing.changedSince(stored, kService), ::testing::IsEmpty());
        // Unread is not the same as changed or absent, so there is no ground for a new
        // registration.
        EXPECT_FALSE(manager->needsReRegister());
        EXPECT_EQ(posted[SVXOrvaleRegistrationKeyManagerPrivateIdentityRegeneratedNotification], 0);
        EXPECT_EQ(posted[SVXOrvaleRegistrationKeyManagerSavedGeneratedClassKeys], 0);

        // Makes the items readable again for the same manager, without a restart, to show that it
        // has not settled on their being absent.
        failing.failReads({}, platform::kCredentialStatusSuccess);
        if (c.status == platform::kCredentialStatusNotAvailable) {
            // Read again at unlock, without waiting for a use.
            monitor.simulateUnlockForTesting();
            // After the unlock all reads fail again, so the getters below can answer only from
            // what was loaded at the unlock. For the other two statuses the getters do the reading
            // themselves.
            failing.failReads(all, c.status);
        }
        // Still the registered identity: the didRegisterIdentity() call made while the items were
        // unread did not promote the waiting one.
        EXPECT_EQ(manager->publicObrelleData(), publicData(*registered));
        EXPECT_EQ(manager->publicObrelleDataToRegister(), toRegister);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(((*manager).*classGetters[i])(), classKeys[i]) << i;
        dispatcher.advance(kSVXRegeneratedIdentityAnnouncementDelay);
        // Compared with the snapshot from before the failures, so it also covers the writes that
        // the recovery could have made.
        EXPECT_THAT(failing.changedSince(stored, kService), ::testing::IsEmpty());
        EXPECT_EQ(posted[SVXOrvaleRegistrationKeyManagerPrivateIdentityRegeneratedNotification], 0);
    }
}

TEST_F(KeyManagerTest,
       WhileTheRegistrationIdentitiesAreUnreadNeitherANewPairingIdentityNorAReplyTouchesThem) {
    platform::ScopedTestRoot root;
    svx::testing::FailingSQLiteStore failing{&monitor};
    storeInUse = &failing;
    putIdentity(kSVXMessageProtectionKeyItem, *newIdentity());
    std::optional<Value::Data> toRegister;
    {
        auto first = makeManager();
        toRegister = first->publicObrelleDataToRegister();
    }
    ASSERT_TRUE(toRegister);
    // Removed before the snapshot, so a class D identity made later shows up as the one changed
    // item.
    ASSERT_TRUE(failing.removeItem(kService, kSVXMessageProtectionClassDKeyItem));
    const auto stored = failing.contents(kService);

    // Only the current registration identity fails. The pairing items can be read, so the manager
    // can tell that class D is absent and not merely unreadable.
    failing.failReads({kSVXMessageProtectionKeyItem}, platform::kCredentialStatusFailed);
    auto manager = makeManager();
    // Class D is known to be absent, so it is made; saving it leaves the unread items alone.
    EXPECT_TRUE(manager->latestCopyObrelleIdentityForDataProtectionClass(kSVXDataProtectionClassC));
    EXPECT_TRUE(manager->latestCopyObrelleIdentityForDataProtectionClass(kSVXDataProtectionClassD));
    EXPECT_THAT(failing.changedSince(stored, kService),
                ::testing::ElementsAre(kSVXMessageProtectionClassDKeyItem));

    // The reply to a registration sent meanwhile (without public data) promotes and records nothing.
    failing.failReads({}, platform::kCredentialStatusSuccess);
    // The items can be read again at this point, yet the reply belongs to a request sent while
    // they were not. Promoting now would mark as registered a key that the server has never
    // received.
    manager->didRegisterIdentity();
    EXPECT_THAT(failing.changedSince(stored, kService),
                ::testing::ElementsAre(kSVXMessageProtectionClassDKeyItem));
    EXPECT_EQ(manager->publicObrelleDataToRegister(), toRegister);
    // Nothing was recorded as registered, so the waiting public data still has to be sent.
    EXPECT_TRUE(manager->needsPublicDataUpdated());
}

// The pairing manager asks this at its start, on the main queue: the answer reads only the class's
// item, and makes neither the key pair nor any identity (slow on a fresh root).
TEST_F(KeyManagerTest, TheSecureStorageCheckReadsOnlyThatClassAndMakesNothing) {
    struct Case {
        const char* what;
        // Not used when store is false; Always only fills the place.
        CredentialProtectionClass storedClassA;  // Always: none stored
        bool store;
        bool secure;
    };
    // No stored item counts as secure, since there is nothing kept in a weaker class. Only the
    // last case, a class A identity stored as Always, gives false.
    for (const Case& c : {Case{"nothing stored", CredentialProtectionClass::Always, false, true},
                          Case{"stored in its class", CredentialProtectionClass::WhenUnlocked, true, true},
                          Case{"stored in a weaker class", CredentialProtectionClass::Always, true, false}}) {
        SCOPED_TRACE(c.what);
        InMemoryCredentialStore fresh{&monitor};
        storeInUse = &fresh;
        keyPairCopies = 0;
        if (c.store)
            putIdentity(kSVXMessageProtectionClassAKeyItem, **obrelle::createFullIdentity(c.storedClassA));
        // Counted after the setup, so the write of putIdentity() is not held against the manager.
        const std::size_t writes = fresh.writeCount();
        // An identity is decoded only when its header names another class than its own.
        int decoded = 0;
        auto decode = library.createFromData;
        // Captures the round's own variables by reference, so it is taken out of the library again
        // before they go out of scope.
        library.createFromData = [&](std::span<const std::uint8_t> bytes) {
            ++decoded;
            return decode(bytes);
        };
        auto manager = makeManager();
        EXPECT_EQ(manager->isUsingSecureStorageForClassA(), c.secure);
        EXPECT_TRUE(manager->isUsingSecureStorageForClassC());
        // The header alone settles the first two cases. In the third it names Always instead of
        // WhenUnlocked, and the identity is decoded once to find out.
        EXPECT_EQ(decoded, c.secure ? 0 : 1);
        library.createFromData = decode;
        EXPECT_EQ(keyPairCopies, 0);
        EXPECT_EQ(fresh.writeCount(), writes);
        // Shows that the check left no new item behind: the store holds only what the setup put
        // there.
        EXPECT_EQ(fresh.accountsWithService(kService).size(), c.store ? 1u : 0u);
    }
    // The store of the last round is gone by now, so the fixture is pointed back at its own.
    storeInUse = &store;
}

TEST_F(KeyManagerTest, AMissingLibraryOperationCountsAsFailedWithoutACrash) {
    // Emptied before makeManager(), which takes the library as it is then. Without the first
    // operation no identity can be made, and without the second no public data can be derived, so
    // each getter has to report nothing.
    library.createWithProtectionClass = nullptr;
    library.publicIdentityCopyFromPrivate = nullptr;
    auto manager = makeManager();
    EXPECT_EQ(manager->publicObrelleDataToRegister(), std::nullopt);
    EXPECT_EQ(manager->latestCopyObrelleIdentityForDataProtectionClass(1), nullptr);
    EXPECT_FALSE(manager->needsPublicDataUpdated());
    // Migration would need a new class A identity, which cannot be made here, so it reports
    // failure.
    EXPECT_FALSE(manager->migrateToSecureStorageForClassA());
}

}  // namespace
}  // namespace svx
