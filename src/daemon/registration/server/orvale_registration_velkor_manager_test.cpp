#include "daemon/registration/server/orvale_registration_velkor_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_test_support.h"
#include "platform/brimmond.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/plist_test_documents.h"
#include "platform/queue.h"
#include "platform/scoped_test_root.h"
#include "platform/system_monitor.h"
#include "platform/velkor.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using Op = platform::InMemoryCredentialStore::Operation;

constexpr const char* kService = "com.orvale.vistro";
constexpr const char* kAccountV1 = "registrationV1";
constexpr const char* kAccountV0 = "registration";

class VelkorManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto token = brimmond.registerDispatch(SVXRegistrationVelkorChangedNotification,
                                               platform::Queue::main(), [this](int) { ++posts; });
        ASSERT_TRUE(token);
    }

    std::unique_ptr<SVXOrvaleRegistrationVelkorManager> makeManager(platform::CredentialStore* on = nullptr) {
        return std::make_unique<SVXOrvaleRegistrationVelkorManager>(
            SVXOrvaleRegistrationVelkorManager::Collaborators{
                .store = on ? on : &store,
                .brimmond = &brimmond,
                .systemMonitor = &monitor,
                .records = {
                    .passwordManager = &passwords, .deviceSupport = &device, .mobileNetwork = &network}});
    }

    std::shared_ptr<SVXOrvaleRegistration> record(std::int64_t type, std::string service,
                                                  std::string mainID) {
        auto r = std::make_shared<SVXOrvaleRegistration>(
            SVXOrvaleRegistration::Collaborators{.velkor = manager.get(), .deviceSupport = &device});
        r->setRegistrationType(type);
        r->setServiceType(std::move(service));
        r->setMainID(std::move(mainID));
        return r;
    }

    // A record that has completed a registration: it has a stored form.
    std::shared_ptr<SVXOrvaleRegistration> registered(std::int64_t type, std::string service,
                                                      std::string mainID) {
        auto r = record(type, std::move(service), mainID);
        r->setPushToken(Value::Data{1, 2, 3});
        r->setRegistrationCert(Value::Data{'R', 'C'});
        r->setUris(std::vector<std::string>{(type == 0 ? "tel:" : "mailto:") + mainID});
        r->setRegistrationDate(platform::Date{700000000.0});
        r->setApplicationVersion(Value(1));
        r->setSVXVersion(Value(2));
        r->setIdentityVersion(Value(3));
        r->setEnvironment("production");
        r->setDeviceName("Test Watch");
        return r;
    }

    void storeItem(const char* account, const Value& root) {
        ASSERT_TRUE(store.setItem(kService, account, platform::plist::encodeBinary(root).value()));
    }
    std::optional<Value> storedBlob() {
        auto bytes = store.copyItem(kService, kAccountV1);
        if (!bytes)
            return std::nullopt;
        auto decoded = platform::plist::decode(*bytes);
        return decoded ? std::optional<Value>(*decoded) : std::nullopt;
    }

    platform::ManualDispatcher dispatcher;
    platform::InMemoryCredentialStore store;
    platform::InProcessBrimmond brimmond;
    platform::SystemMonitor monitor;
    platform::PasswordManager passwords{&store};
    svx::testing::FakeDeviceSupport device;
    platform::MobileNetworkManager network;
    int posts = 0;
    std::unique_ptr<SVXOrvaleRegistrationVelkorManager> manager = makeManager();
};

TEST_F(VelkorManagerTest, TheLayoutIsReadByPlistlib) {
    if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no python3 with plistlib";
    manager->addRegistration(registered(0, "Quillo", "+15550100"));
    manager->addRegistration(registered(1, "Vistro", "a@x.com"));
    manager->setAuthenticationCert(Value::Data{'C', 'E', 'R', 'T'}, "U:1");
    manager->setSMSSignature("SIG", "+15550100");
    dispatcher.advance(0.5);
    const auto full = store.copyItem(kService, kAccountV1);
    ASSERT_TRUE(full);

    // Emptied, the blob keeps only its version.
    manager->removeAllRegistrations();
    manager->setAuthenticationCert(std::nullopt, "U:1");
    manager->setSMSSignature(std::nullopt, std::nullopt);
    dispatcher.advance(0.5);
    const auto empty = store.copyItem(kService, kAccountV1);
    ASSERT_TRUE(empty);

    const auto dir = std::filesystem::temp_directory_path() / ("velkor-layout-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, const Value::Data& bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    write("full.bin", *full);
    write("empty.bin", *empty);
    std::ofstream(dir / "check.py") << R"(import plistlib, sys
def load(name):
    raw = open(sys.argv[1] + '/' + name, 'rb').read()
    assert raw.startswith(b'bplist00'), raw[:8]
    return plistlib.loads(raw, fmt=plistlib.FMT_BINARY)
full = load('full.bin')
assert set(full) == {'version', 'data', 'auth-certs', 'sms-signatures'}, full.keys()
assert full['version'] == 1
assert [(d['service'], d['type'], d['main-id']) for d in full['data']] == \
    [('Quillo', 0, '+15550100'), ('Vistro', 1, 'a@x.com')], full['data']
assert full['auth-certs'] == {'U:1': b'CERT'}, full['auth-certs']
assert full['sms-signatures'] == {'phone-number-registration': 'SIG',
                                  'phone-number-registration-main-id': '+15550100'}
assert load('empty.bin') == {'version': 1}
)";
    const std::string command = "python3 '" + (dir / "check.py").string() + "' '" + dir.string() + "' 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        output.append(buf, n);
    const int status = pclose(pipe);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

TEST_F(VelkorManagerTest, AVersionZeroBlobBecomesTwoRecordsAndItsItemGoes) {
    struct Case {
        std::int64_t type;
        const char* mainID;
        std::optional<std::string> profileID;
    };
    for (const Case& c : {Case{0, "+15550100", std::nullopt}, Case{1, "a@x.com", "P:1"}}) {
        SCOPED_TRACE(c.mainID);
        ASSERT_TRUE(store.removeItem(kService, kAccountV1));
        auto v0 = registered(c.type, "ignored", c.mainID)->dictionaryRepresentation().value();
        v0.erase("service");
        v0.erase("main-id");
        v0["phone-number"] = Value(c.mainID);
        if (c.profileID)
            v0["user-id"] = Value(*c.profileID);
        storeItem(kAccountV0, Value(v0));
        const auto writes = store.writeCount();

        manager = makeManager();
        const auto loaded = manager->registrations();
        ASSERT_EQ(loaded.size(), 2u);
        EXPECT_EQ(loaded[0]->serviceType(), "Vistro");
        EXPECT_EQ(loaded[1]->serviceType(), "Quillo");
        for (const auto& r : loaded) {
            EXPECT_EQ(r->mainID(), c.mainID);
            EXPECT_EQ(r->profileID(), c.profileID);
            EXPECT_EQ(r->migrationContext(), Value(v0));
        }
        // Written at once, before the old item goes.
        EXPECT_EQ(store.writeCount(), writes + 1);
        EXPECT_EQ(storedBlob().value()["data"].size(), 2u);
        EXPECT_FALSE(store.copyItem(kService, kAccountV0));
    }

    // The old item stays while the upgraded blob cannot be written.
    ASSERT_TRUE(store.removeItem(kService, kAccountV1));
    storeItem(kAccountV0, registered(0, "x", "+1")->dictionaryRepresentation().value());
    store.injectStatus(Op::Write, kAccountV1, platform::kCredentialStatusFailed);
    manager = makeManager();
    EXPECT_EQ(manager->registrations().size(), 2u);
    EXPECT_TRUE(store.copyItem(kService, kAccountV0));

    // What the upgrade makes of the old map, key by key.
    const Value::Dict old{{"type", Value(1)}, {"phone-number", Value("e@x")}, {"user-id", Value("P")}};
    const auto upgraded = SVXOrvaleRegistrationVelkorManager::upgradedDictionary(old).value();
    EXPECT_EQ(Value(upgraded)["version"], Value(1));
    const Value& first = Value(upgraded)["data"].at(0);
    EXPECT_EQ(first["service"], Value("Vistro"));
    EXPECT_EQ(first["main-id"], Value("e@x"));
    EXPECT_EQ(first["profile-id"], Value("P"));
    EXPECT_EQ(first["phone-number"], Value("e@x"));
    EXPECT_EQ(first["migrated-v0-dictionary"], Value(old));
    EXPECT_EQ(Value(upgraded)["data"].at(1)["service"], Value("Quillo"));
    EXPECT_FALSE(SVXOrvaleRegistrationVelkorManager::upgradedDictionary({}));
    EXPECT_FALSE(SVXOrvaleRegistrationVelkorManager::upgradedDictionary({{"version", Value(2)}}));
}

TEST_F(VelkorManagerTest, OnlyAMissingItemOrABlobLoads) {
    struct Case {
        const char* name;
        bool stored;
        std::int32_t readStatus;
        bool loads;
    };
    const Case cases[] = {
        {"found", true, platform::kCredentialStatusSuccess, true},
        {"none", false, platform::kCredentialStatusSuccess, true},
        {"migration pending", true, platform::kCredentialStatusNeedsMigration, false},
        {"closed while locked", true, platform::kCredentialStatusNotAvailable, false},
        {"transient", true, platform::kCredentialStatusFailed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store.removeItem(kService, kAccountV1));
        // An older blob must not stand in for one that cannot be read now.
        storeItem(kAccountV0, Value::Dict{{"type", Value(0)}, {"phone-number", Value("+1")}});
        if (c.stored) {
            Value::Array data{Value(registered(1, "Quillo", "kept@x")->dictionaryRepresentation().value())};
            storeItem(kAccountV1, Value::Dict{{"version", Value(1)}, {"data", Value(data)}});
        }
        const auto before = store.copyItem(kService, kAccountV1);
        store.injectStatus(Op::Read, kAccountV1, c.readStatus);
        manager = makeManager();

        manager->addRegistration(registered(1, "Quillo", "new@x"));
        const auto writes = store.writeCount();
        dispatcher.advance(0.5);
        EXPECT_EQ(manager->isLoaded(), c.loads);
        EXPECT_EQ(store.writeCount(), writes + (c.loads ? 1 : 0));
        if (c.loads) {
            EXPECT_EQ(storedBlob().value()["data"].size(), c.stored ? 2u : 1u);
            continue;
        }
        store.injectStatus(Op::Read, kAccountV1, platform::kCredentialStatusSuccess);
        EXPECT_EQ(store.copyItem(kService, kAccountV1), before);
        EXPECT_TRUE(store.copyItem(kService, kAccountV0));

        // The next use reads again; so does the end of the store's migration.
        if (c.readStatus == platform::kCredentialStatusNeedsMigration) {
            monitor.simulateDataMigrationFinishedForTesting();
            EXPECT_TRUE(manager->isLoaded());
        }
        EXPECT_EQ(manager->registrations().size(), 1u);
        EXPECT_TRUE(manager->isLoaded());
    }
}

TEST_F(VelkorManagerTest, OneEntryPerServiceTypeAndIdentity) {
    auto phone = record(0, "Quillo", "+15550100");
    auto phoneAgain = record(0, "Quillo", "+15550199");  // the one phone-number registration
    auto account = record(1, "Quillo", "a@x");
    auto otherAccount = record(1, "Quillo", "b@x");
    auto video = record(0, "Vistro", "+15550100");
    for (const auto& r : {phone, account, otherAccount, video})
        EXPECT_TRUE(manager->addRegistration(r));
    EXPECT_TRUE(manager->addRegistration(phoneAgain));
    EXPECT_THAT(manager->registrations(), ElementsAre(account, otherAccount, video, phoneAgain));
    EXPECT_FALSE(manager->addRegistration(nullptr));
    EXPECT_EQ(manager->registrationWithServiceType("Quillo", 1, "b@x"), otherAccount);
    EXPECT_EQ(manager->registrationWithServiceType("Quillo", 0, "phone-number-registration"), phoneAgain);
    EXPECT_EQ(manager->registrationWithServiceType("Vistro", 1, "b@x"), nullptr);

    // Another type matches only by equality.
    auto other = record(5, "Quillo", "x");
    EXPECT_TRUE(manager->addRegistration(other));
    EXPECT_FALSE(manager->removeRegistration(*record(5, "Quillo", "y")));
    EXPECT_TRUE(manager->removeRegistration(*record(5, "Quillo", "x")));

    platform::CapturedLog log;
    EXPECT_TRUE(manager->removeRegistration(*record(1, "Quillo", "a@x")));
    dispatcher.advance(0.5);
    const int postsBefore = posts;
    const auto writes = store.writeCount();
    EXPECT_FALSE(manager->removeRegistration(*record(1, "Quillo", "a@x")));
    EXPECT_TRUE(log.contains("  => No matching registration found to remove"));
    dispatcher.advance(0.5);
    EXPECT_EQ(store.writeCount(), writes);
    EXPECT_EQ(posts, postsBefore);
}

TEST_F(VelkorManagerTest, OverTheMaximumTheOldestGoesFirst) {
    for (std::size_t i = 0; i < SVXOrvaleRegistrationVelkorManager::kMaxEntries; ++i)
        manager->addRegistration(record(1, "Quillo", std::to_string(i) + "@x"));
    manager->addRegistration(record(1, "Quillo", "40@x"));
    EXPECT_EQ(manager->registrations().size(), 41u);
    EXPECT_EQ(manager->registrations().front()->mainID(), "0@x");
    manager->addRegistration(record(1, "Quillo", "new@x"));
    const auto kept = manager->registrations();
    ASSERT_EQ(kept.size(), 41u);
    EXPECT_EQ(kept.front()->mainID(), "1@x");
    EXPECT_EQ(kept.back()->mainID(), "new@x");
}

TEST_F(VelkorManagerTest, ChangesWithinHalfASecondAreWrittenOnce) {
    manager->addRegistration(registered(1, "Quillo", "a@x"));
    dispatcher.advance(0.3);
    manager->setAuthenticationCert(Value::Data{'C'}, "U:1");
    dispatcher.runUntilIdle();
    EXPECT_EQ(store.writeCount(), 0u);
    EXPECT_EQ(posts, 2);  // one for each change

    dispatcher.advance(0.2);
    EXPECT_EQ(store.writeCount(), 1u);
    EXPECT_EQ(posts, 3);  // and one after the write
    const Value blob = storedBlob().value();
    EXPECT_EQ(blob["data"].size(), 1u);
    EXPECT_EQ(blob["auth-certs"]["U:1"], Value(Value::Data{'C'}));
    dispatcher.advance(5);
    EXPECT_EQ(store.writeCount(), 1u);
}

// A process that ends inside the coalescing delay writes the change before it goes, and a new
// manager reads it; with nothing scheduled nothing is written.
TEST_F(VelkorManagerTest, AScheduledWriteGoesAtOnceWhenThePendingChangesAreSaved) {
    manager->savePendingChanges();
    EXPECT_EQ(store.writeCount(), 0u);

    const auto r = registered(1, "Quillo", "a@x");
    manager->addRegistration(r);
    manager->savePendingChanges();
    EXPECT_EQ(store.writeCount(), 1u);
    const auto restarted = makeManager()->registrations();
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_TRUE(restarted[0]->isEqual(r.get()));
}

TEST_F(VelkorManagerTest, TheTablesAreSavedAndDropped120SecondsAfterTheLastUse) {
    manager->addRegistration(registered(1, "Quillo", "a@x"));
    dispatcher.advance(100);
    EXPECT_EQ(store.writeCount(), 1u);
    manager->authenticationCertForID("U:1");  // a use pushes the purge back
    dispatcher.advance(119.9);
    EXPECT_TRUE(manager->isLoaded());
    dispatcher.advance(0.2);
    EXPECT_FALSE(manager->isLoaded());
    EXPECT_EQ(store.writeCount(), 2u);  // saved once more on the way out

    // The next use reads the store again.
    Value::Array data{Value(registered(1, "Vistro", "b@x")->dictionaryRepresentation().value())};
    storeItem(kAccountV1, Value::Dict{{"version", Value(1)}, {"data", Value(data)}});
    const auto loaded = manager->registrations();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]->mainID(), "b@x");
    dispatcher.advance(120);
    EXPECT_FALSE(manager->isLoaded());
}

TEST_F(VelkorManagerTest, ABlobNotReadInWholeIsKeptAside) {
    const Value::Data garbage{'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'};
    const Value good(registered(1, "Quillo", "a@x")->dictionaryRepresentation().value());
    const Value mixed(Value::Dict{
        {"version", Value(1)},
        {"data", Value(Value::Array{good, Value(5), Value(Value::Dict{{"service", Value("Quillo")}})})},
        {"auth-certs", Value(Value::Dict{{"U:1", Value(Value::Data{'C'})}, {"U:2", Value("text")}})},
        {"sms-signatures", Value(Value::Dict{{"phone-number-registration", Value(7)}})},
    });
    const Value future(Value::Dict{{"version", Value(2)}, {"data", Value(Value::Array{good})}});
    struct Case {
        const char* name;
        Value::Data bytes;
        bool removed;  // an unparsable item goes, once its bytes are aside
        std::size_t records;
    };
    const Case cases[] = {
        {"not a property list", garbage, true, 0},
        {"not a map", platform::plist::encodeBinary(Value(Value::Array{good})).value(), true, 0},
        {"entries of the wrong kind", platform::plist::encodeBinary(mixed).value(), false, 1},
        {"a later version", platform::plist::encodeBinary(future).value(), false, 1},
        {"a shared-reference bomb", platform::plist::testing::sharedReferenceBomb(), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store.setItem(kService, kAccountV1, c.bytes));
        ASSERT_TRUE(store.removeItem(kService, "registrationV1-unreadable"));
        manager = makeManager();
        platform::CapturedLog log;
        EXPECT_EQ(manager->registrations().size(), c.records);
        EXPECT_TRUE(manager->isLoaded());
        EXPECT_EQ(store.copyItem(kService, "registrationV1-unreadable"), c.bytes);
        EXPECT_EQ(store.copyItem(kService, kAccountV1).has_value(), !c.removed);
        manager->saveToVelkor();
        dispatcher.advance(0.5);
        EXPECT_EQ(store.copyItem(kService, "registrationV1-unreadable"), c.bytes);
        if (c.bytes == platform::plist::encodeBinary(mixed).value()) {
            EXPECT_TRUE(log.contains("Expected to load 3 registration objects, but only loaded 1"));
            EXPECT_EQ(manager->authenticationCertForID("U:1"), (Value::Data{'C'}));
            EXPECT_EQ(manager->authenticationCertForID("U:2"), std::nullopt);
        }
    }

    // Where the bytes cannot be kept aside, nothing replaces them.
    ASSERT_TRUE(store.setItem(kService, kAccountV1, garbage));
    store.injectStatus(Op::Write, "registrationV1-unreadable", platform::kCredentialStatusFailed);
    manager = makeManager();
    manager->addRegistration(registered(1, "Quillo", "b@x"));
    dispatcher.advance(0.5);
    EXPECT_FALSE(manager->isLoaded());
    EXPECT_EQ(store.copyItem(kService, kAccountV1), garbage);
}

TEST_F(VelkorManagerTest, SecretsAreKeptByIDAndNeverLogged) {
    platform::CapturedLog log;
    manager->setAuthenticationCert(Value::Data{'C', 'E', 'R', 'T', '-', 'S'}, "");
    EXPECT_EQ(manager->authenticationCertForID(""), std::nullopt);
    manager->setAuthenticationCert(Value::Data{'C', 'E', 'R', 'T', '-', 'S'}, "U:1");
    EXPECT_EQ(manager->authenticationCertForID("U:1"), (Value::Data{'C', 'E', 'R', 'T', '-', 'S'}));
    manager->setAuthenticationCert(std::nullopt, "U:1");
    EXPECT_EQ(manager->authenticationCertForID("U:1"), std::nullopt);

    std::optional<std::string> mainID = "untouched";
    manager->setSMSSignature("SIGNATURE-SECRET", "+15550123");
    EXPECT_EQ(manager->smsSignatureAndMainID(&mainID), "SIGNATURE-SECRET");
    EXPECT_EQ(mainID, "+15550123");
    // An empty main ID removes both.
    manager->setSMSSignature("SIGNATURE-SECRET", "");
    mainID = "untouched";
    EXPECT_EQ(manager->smsSignatureAndMainID(&mainID), std::nullopt);
    EXPECT_EQ(mainID, "untouched");
    dispatcher.advance(0.5);
    EXPECT_FALSE(log.contains("SIGNATURE-SECRET"));
    EXPECT_FALSE(log.contains("+15550123"));
    EXPECT_FALSE(log.contains("CERT-S"));
}

// Earlier builds stored an account's record under the service's identifier and again under its
// type. Read back, that is one registration: the one that got further stays (the later of two
// alike), is found by either name, and the next write stores it once.
TEST_F(VelkorManagerTest, ARegistrationStoredTwiceIsLoadedOnce) {
    auto element = [&](const char* service, std::optional<Value::Data> cert) {
        auto r = registered(1, "Quillo", "a@x");
        r->setRegistrationCert(cert.value_or(Value::Data{'X'}));
        Value::Dict dict = r->dictionaryRepresentation().value();
        dict["service"] = Value(service);
        if (!cert)
            dict.erase("svx-registration-cert");
        return Value(std::move(dict));
    };
    const Value::Data older{'O'}, newer{'N'};
    struct Case {
        const char* name;
        std::optional<Value::Data> first, second;  // under the type, then under the identifier
        std::optional<Value::Data> kept;
    };
    const Case cases[] = {
        {"only the first registered", older, std::nullopt, older},
        {"only the second registered", std::nullopt, newer, newer},
        {"both registered", older, newer, newer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Value other(registered(1, "Quillo", "b@x")->dictionaryRepresentation().value());
        storeItem(kAccountV1,
                  Value::Dict{{"version", Value(1)},
                              {"data", Value(Value::Array{element("Quillo", c.first), other,
                                                          element("com.orvale.tesmor", c.second)})}});
        manager = makeManager();
        platform::CapturedLog log;
        const auto loaded = manager->registrations();
        ASSERT_EQ(loaded.size(), 2u);
        EXPECT_TRUE(log.contains("Dropping a second stored copy of registration"));
        const auto found = manager->registrationWithServiceType("Quillo", 1, "a@x");
        ASSERT_TRUE(found);
        EXPECT_EQ(manager->registrationWithServiceType("com.orvale.tesmor", 1, "a@x"), found);
        EXPECT_EQ(found->registrationStatus(), kSVXDRegistrationStatusRegistered);
        EXPECT_EQ(found->registrationCert(), c.kept);
        EXPECT_EQ(manager->registrationWithServiceType("Quillo", 1, "b@x")->mainID(), "b@x");

        dispatcher.advance(SVXOrvaleRegistrationVelkorManager::kSaveDelay);
        const Value blob = storedBlob().value();
        ASSERT_EQ(blob["data"].size(), 2u);
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_EQ(blob["data"].at(i)["service"], Value("Quillo"));
    }
}

// The blob in the SQLite store of a root of its own.
class VelkorManagerSQLiteTest : public ::testing::Test {
  protected:
    std::unique_ptr<SVXOrvaleRegistrationVelkorManager> makeManager(platform::CredentialStore& store) {
        return std::make_unique<SVXOrvaleRegistrationVelkorManager>(
            SVXOrvaleRegistrationVelkorManager::Collaborators{.store = &store,
                                                              .brimmond = &brimmond,
                                                              .systemMonitor = &monitor,
                                                              .records = {.deviceSupport = &device}});
    }

    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    platform::SystemMonitor monitor;
    platform::SQLiteCredentialStore sqlite{&monitor};
    platform::InProcessBrimmond brimmond;
    svx::testing::FakeDeviceSupport device;
};

// The purge drops the tables only once they are stored: a failed save keeps them (with what
// changed since the last good one) and the purge comes again.
TEST_F(VelkorManagerSQLiteTest, APurgeWhoseSaveFailsKeepsTheTablesAndComesAgain) {
    svx::testing::FailingSQLiteStore store(&monitor);
    auto make = [&] { return makeManager(store); };
    auto manager = make();
    manager->setAuthenticationCert(Value::Data{'O', 'L', 'D'}, "U:1");
    dispatcher.advance(SVXOrvaleRegistrationVelkorManager::kSaveDelay);

    // Set after the last good save, and the store then refuses writes.
    manager->setAuthenticationCert(Value::Data{'N', 'E', 'W'}, "U:1");
    manager->setSMSSignature("SIG", "+15550100");
    store.failWrites(true);
    platform::CapturedLog log;
    dispatcher.advance(SVXOrvaleRegistrationVelkorManager::kPurgeDelay);
    EXPECT_TRUE(log.contains("Unable to save registrations to velkor"));
    EXPECT_TRUE(log.contains("Keeping registration objects in memory, their save failed"));
    EXPECT_TRUE(manager->isLoaded());
    // Not read through the manager: a use would arm the purge itself.
    EXPECT_EQ(make()->authenticationCertForID("U:1"), (Value::Data{'O', 'L', 'D'}));

    // The purge comes again by itself, and once the store takes the write the tables go.
    store.failWrites(false);
    dispatcher.advance(SVXOrvaleRegistrationVelkorManager::kPurgeDelay);
    EXPECT_FALSE(manager->isLoaded());
    auto restarted = make();
    EXPECT_EQ(restarted->authenticationCertForID("U:1"), (Value::Data{'N', 'E', 'W'}));
    std::optional<std::string> mainID;
    EXPECT_EQ(restarted->smsSignatureAndMainID(&mainID), "SIG");
    EXPECT_EQ(mainID, "+15550100");
}

TEST_F(VelkorManagerSQLiteTest, TheBlobOutlivesItsManager) {
    auto make = [&] { return makeManager(sqlite); };
    auto first = make();
    auto r = std::make_shared<SVXOrvaleRegistration>(
        SVXOrvaleRegistration::Collaborators{.velkor = first.get(), .deviceSupport = &device});
    r->setRegistrationType(0);
    r->setServiceType("Quillo");
    r->setMainID("+15550100");
    r->setPushToken(Value::Data{1});
    r->setRegistrationCert(Value::Data{2});
    r->setUris(std::vector<std::string>{"tel:+15550100"});
    r->setRegistrationDate(platform::Date{1.0});
    r->setApplicationVersion(Value(1));
    r->setSVXVersion(Value(1));
    r->setIdentityVersion(Value(1));
    r->setEnvironment("production");
    r->setDeviceName("Test Watch");
    r->setSvxUserID("U:1");
    first->addRegistration(r);
    first->setAuthenticationCert(Value::Data{'C'}, "U:1");
    first->setSMSSignature("SIG", "+15550100");
    dispatcher.advance(0.5);
    first.reset();

    auto second = make();
    const auto loaded = second->registrations();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(loaded[0]->isEqual(r.get()));
    EXPECT_EQ(loaded[0]->authenticationCert(), (Value::Data{'C'}));
    EXPECT_EQ(loaded[0]->authenticationToken(), "SIG");
}

}  // namespace
}  // namespace svx
