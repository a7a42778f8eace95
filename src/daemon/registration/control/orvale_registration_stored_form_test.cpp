// The record's stored form against the real blob: the credential store's SQLite file under the
// test's own root, read back by a new manager where it matters. No secret may reach a log line.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "platform/brimmond.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"
#include "platform/system_monitor.h"
#include "platform/velkor.h"

namespace svx {
namespace {

using platform::Date;
using platform::Value;

constexpr const char* kSMSSignature = "SMS-SIGNATURE-SECRET";
constexpr const char* kOtherSignature = "OTHER-SIGNATURE-SECRET";
constexpr const char* kAuthToken = "AUTH-TOKEN-SECRET";
constexpr const char* kPassword = "PASSWORD-SECRET";
const Value::Data kAuthCert{'A', 'U', 'T', 'H', '-', 'C', 'E', 'R', 'T'};
const Value::Data kRegCert{'R', 'E', 'G', '-', 'C', 'E', 'R', 'T'};

class RecordStoredFormTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::Log::setMinimumLevel(platform::LogLevel::Debug); }
    void TearDown() override {
        platform::Log::setMinimumLevel(platform::LogLevel::Info);
        for (const auto& r : log.records())
            for (const char* secret : {kSMSSignature, kOtherSignature, kAuthToken, kPassword, "AUTH-CERT"})
                EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    }

    std::unique_ptr<SVXOrvaleRegistrationVelkorManager> makeManager() {
        return std::make_unique<SVXOrvaleRegistrationVelkorManager>(
            SVXOrvaleRegistrationVelkorManager::Collaborators{
                .store = &store,
                .brimmond = &brimmond,
                .systemMonitor = &monitor,
                .records = {
                    .passwordManager = &passwords, .deviceSupport = &device, .mobileNetwork = &network}});
    }
    SVXOrvaleRegistration::Collaborators collaborators() {
        return {.velkor = velkor.get(),
                .passwordManager = &passwords,
                .deviceSupport = &device,
                .mobileNetwork = &network};
    }
    // Writes what the manager holds, then reads the file again through a new manager.
    void reopen() {
        dispatcher.advance(SVXOrvaleRegistrationVelkorManager::kSaveDelay);
        velkor = makeManager();
    }
    std::shared_ptr<SVXOrvaleRegistration> load(const Value::Dict& dict) {
        return SVXOrvaleRegistration::initWithDictionary(Value(dict), collaborators());
    }

    // A registered record with every stored field set.
    std::shared_ptr<SVXOrvaleRegistration> fullRecord(std::int64_t type) {
        auto r = std::make_shared<SVXOrvaleRegistration>(collaborators());
        r->setRegistrationType(type);
        r->setServiceType("Quillo");
        r->setServiceIdentifier("com.orvale.tesmor");
        r->setMainID(type == kSVXOrvaleRegistrationTypeVqdID ? "me@example.com" : "+15550100");
        r->setProfileID("P:1234");
        r->setSvxUserID("U:42");
        r->setVqdHandle("mailto:me@example.com");
        r->setPushToken(Value::Data{1, 2, 3, 4});
        r->setEnvironment("production");
        r->setApplicationVersion(Value(3));
        r->setSVXVersion(Value(7));
        r->setIdentityVersion(Value(2));
        r->setKeyPairSignature("pair-1");
        r->setIsCDMA(Value(true));
        r->setDeviceName("My Watch");
        r->setRegionID("R:US");
        r->setRegionBasePhoneNumber("+1");
        r->setRegionServerContext(Value::Dict{{"k", Value("v")}});
        r->setRegistrationDate(Date{1000});
        r->setNextRegistrationDate(Date{2000});
        r->setUris(std::vector<std::string>{"mailto:me@example.com", "tel:+15550100"});
        r->setRegistrationCert(kRegCert);
        r->setDependantRegistrations(Value::Array{Value(Value::Dict{{"device", Value("d1")}})});
        r->setDependantRegistrationsTTL(Date{3000});
        return r;
    }
    Value::Dict fullDictionary(std::int64_t type) { return *fullRecord(type)->dictionaryRepresentation(); }

    platform::CapturedLog log;
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    platform::SQLiteCredentialStore store;
    platform::InProcessBrimmond brimmond;
    platform::SystemMonitor monitor;
    platform::PasswordManager passwords{&store};
    svx::testing::FakeDeviceSupport device;
    platform::MobileNetworkManager network;
    std::unique_ptr<SVXOrvaleRegistrationVelkorManager> velkor = makeManager();
};

// Every key, with a value of another kind, spoils the whole map; so does a missing required key.
// Nothing of a spoilt map reaches the blob, not even its legacy secrets.
TEST_F(RecordStoredFormTest, AWrongKindUnderAnyKeyOrAMissingRequiredKeyLoadsNoRecord) {
    enum class Kind { Data, Date, Number, String, Map, List };
    const std::pair<const char*, Kind> keys[] = {
        {"push-token", Kind::Data},
        {"registration-date", Kind::Date},
        {"next-registration-date", Kind::Date},
        {"invitation-version", Kind::Number},
        {"svx-version", Kind::Number},
        {"identity-version", Kind::Number},
        {"cdma", Kind::Number},
        {"identity-rsa-pair-signature", Kind::String},
        {"environment", Kind::String},
        {"main-id", Kind::String},
        {"profile-id", Kind::String},
        {"device-name", Kind::String},
        {"region-id", Kind::String},
        {"region-base-phone-number", Kind::String},
        {"region-server-context", Kind::Map},
        {"dependant-registrations", Kind::List},
        {"self-handle", Kind::String},
        {"dependant-registrations-ttl", Kind::Date},
        {"uris", Kind::List},
        {"svx-user-id", Kind::String},
        {"svx-registration-cert", Kind::Data},
        {"svx-authentication-cert", Kind::Data},
        {"auth-token", Kind::String},
        {"type", Kind::Number},
        {"service", Kind::String},
        {"service-identifier", Kind::String},
        {"bindings", Kind::List},
        {"cert", Kind::Data},
    };
    // One value of another kind for each kind; text also stands in for a number.
    const auto wrongFor = [](Kind kind) {
        switch (kind) {
            case Kind::Data:
                return Value("0102");
            case Kind::Date:
                return Value("yesterday");
            case Kind::Number:
                return Value("3");
            case Kind::String:
                return Value(Value::Data{1});
            case Kind::Map:
                return Value(Value::Array{});
            case Kind::List:
                return Value(Value::Dict{});
        }
        return Value();
    };
    // The legacy keys are read only without a current certificate.
    Value::Dict base = fullDictionary(kSVXOrvaleRegistrationTypePhoneNumber);
    base["auth-token"] = Value(kSMSSignature);
    base["svx-authentication-cert"] = Value(kAuthCert);
    Value::Dict legacy = base;
    legacy.erase("svx-registration-cert");
    ASSERT_TRUE(load(base));
    ASSERT_TRUE(load(legacy));
    velkor->setSMSSignature(std::nullopt, std::nullopt);
    velkor->setAuthenticationCert(std::nullopt, "U:42");

    for (const auto& [key, kind] : keys) {
        SCOPED_TRACE(key);
        const bool legacyKey = std::string_view(key) == "bindings" || std::string_view(key) == "cert";
        Value::Dict dict = legacyKey ? legacy : base;
        dict[key] = wrongFor(kind);
        EXPECT_FALSE(load(dict));
    }
    // A list of URIs must hold text only.
    Value::Dict mixed = base;
    mixed["uris"] = Value(Value::Array{Value("tel:+15550100"), Value(5)});
    EXPECT_FALSE(load(mixed));
    for (const char* key :
         {"push-token", "invitation-version", "environment", "main-id", "type", "service"}) {
        SCOPED_TRACE(key);
        Value::Dict dict = base;
        dict.erase(key);
        EXPECT_FALSE(load(dict));
    }
    EXPECT_FALSE(SVXOrvaleRegistration::initWithDictionary(Value(Value::Dict{}), collaborators()));
    EXPECT_FALSE(SVXOrvaleRegistration::initWithDictionary(Value("push-token"), collaborators()));

    reopen();
    EXPECT_EQ(velkor->smsSignatureAndMainID(nullptr), std::nullopt);
    EXPECT_EQ(velkor->authenticationCertForID("U:42"), std::nullopt);
}

// What a loaded map gives: a certificate only with URIs, the legacy layout as registered but to be
// registered again, and optional keys missing.
TEST_F(RecordStoredFormTest, CertificatesURIsAndTheLegacyLayout) {
    const Value::Dict good = fullDictionary(kSVXOrvaleRegistrationTypeVqdID);
    struct Case {
        const char* name;
        std::function<void(Value::Dict&)> change;
        SVXDRegistrationStatus status;
        bool hasCert;
        bool needsMigration;
    };
    const auto legacyWith = [](Value::Array bindings) {
        return [bindings](Value::Dict& d) {
            d.erase("svx-registration-cert");
            d["cert"] = Value(Value::Data{7});
            d["bindings"] = Value(bindings);
        };
    };
    const Case cases[] = {
        {"current", [](Value::Dict&) {}, kSVXDRegistrationStatusRegistered, true, false},
        {"no uris", [](Value::Dict& d) { d.erase("uris"); }, kSVXDRegistrationStatusUnregistered, false,
         false},
        {"empty uris", [](Value::Dict& d) { d["uris"] = Value(Value::Array{}); },
         kSVXDRegistrationStatusUnregistered, false, false},
        {"legacy cert and bindings", legacyWith({Value("mailto:me@example.com")}),
         kSVXDRegistrationStatusRegistered, false, true},
        {"legacy cert, empty bindings", legacyWith({}), kSVXDRegistrationStatusUnregistered, false, false},
        {"legacy bindings beside a current cert",
         [](Value::Dict& d) {
             d["cert"] = Value(Value::Data{7});
             d["bindings"] = Value(Value::Array{Value("mailto:old@example.com")});
         },
         kSVXDRegistrationStatusRegistered, true, false},
        {"optional keys missing",
         [](Value::Dict& d) {
             for (const char* key : {"registration-date", "svx-version", "identity-version", "profile-id",
                                     "device-name", "service-identifier"})
                 d.erase(key);
         },
         kSVXDRegistrationStatusRegistered, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value::Dict dict = good;
        c.change(dict);
        auto record = load(dict);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->registrationStatus(), c.status);
        EXPECT_EQ(record->hasRegistrationCert(), c.hasCert);
        EXPECT_EQ(record->needsMigration(), c.needsMigration);
        EXPECT_EQ(record->serviceIdentifier(), "com.orvale.tesmor");
        // Without a certificate there is no stored form until one is set again; the writer also
        // needs the fields the reader lets go missing.
        if (!c.hasCert) {
            EXPECT_FALSE(record->dictionaryRepresentation());
            record->setUris(std::vector<std::string>{"mailto:me@example.com"});
            record->setRegistrationCert(kRegCert);
        }
        if (!record->registrationDate()) {
            EXPECT_FALSE(record->dictionaryRepresentation());
            record->setRegistrationDate(Date{1});
            record->setSVXVersion(Value(1));
            record->setIdentityVersion(Value(1));
        }
        EXPECT_TRUE(record->dictionaryRepresentation());
    }
}

// Legacy secrets move into the blob unless it already holds its own, which wins; the moved ones
// are there for a new manager.
TEST_F(RecordStoredFormTest, LegacySMSTokenAndAuthenticationCertMigrateIntoTheBlob) {
    struct Case {
        const char* name;
        std::int64_t type;
        std::optional<std::string> mapToken;
        bool mapCert;
        std::optional<std::pair<std::string, std::string>> blobSignature;  // signature, main ID
        std::optional<Value::Data> blobCert;
        std::string expectedMainID;
        std::optional<std::string> expectedSignature;
        std::optional<std::string> expectedSignatureMainID;
        std::optional<Value::Data> expectedCert;
    };
    const Case cases[] = {
        {"SMS token into an empty blob", 0, kSMSSignature, false, std::nullopt, std::nullopt, "+15550100",
         kSMSSignature, "+15550100", std::nullopt},
        {"SMS token beside the blob's own", 0, kSMSSignature, false,
         std::pair<std::string, std::string>{kOtherSignature, "+15550199"}, std::nullopt, "+15550199",
         kOtherSignature, "+15550199", std::nullopt},
        {"no SMS token, the blob's main ID", 0, std::nullopt, false,
         std::pair<std::string, std::string>{kOtherSignature, "+15550199"}, std::nullopt, "+15550199",
         kOtherSignature, "+15550199", std::nullopt},
        {"no SMS token anywhere", 0, std::nullopt, false, std::nullopt, std::nullopt, "+15550100",
         std::nullopt, std::nullopt, std::nullopt},
        {"an account record's token is ignored", 1, kAuthToken, false, std::nullopt, std::nullopt,
         "me@example.com", std::nullopt, std::nullopt, std::nullopt},
        {"auth cert into an empty blob", 1, std::nullopt, true, std::nullopt, std::nullopt, "me@example.com",
         std::nullopt, std::nullopt, kAuthCert},
        {"auth cert beside the blob's own", 1, std::nullopt, true, std::nullopt, Value::Data{9},
         "me@example.com", std::nullopt, std::nullopt, Value::Data{9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velkor->setSMSSignature(std::nullopt, std::nullopt);
        velkor->setAuthenticationCert(std::nullopt, "U:42");
        if (c.blobSignature)
            velkor->setSMSSignature(c.blobSignature->first, c.blobSignature->second);
        if (c.blobCert)
            velkor->setAuthenticationCert(c.blobCert, "U:42");
        reopen();

        Value::Dict dict = fullDictionary(c.type);
        if (c.mapToken)
            dict["auth-token"] = Value(*c.mapToken);
        if (c.mapCert)
            dict["svx-authentication-cert"] = Value(kAuthCert);
        auto record = load(dict);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->mainID(), c.expectedMainID);
        EXPECT_FALSE(record->dictionaryRepresentation()->contains("auth-token"));
        EXPECT_FALSE(record->dictionaryRepresentation()->contains("svx-authentication-cert"));

        reopen();
        std::optional<std::string> mainID;
        EXPECT_EQ(velkor->smsSignatureAndMainID(&mainID), c.expectedSignature);
        EXPECT_EQ(mainID, c.expectedSignatureMainID);
        EXPECT_EQ(velkor->authenticationCertForID("U:42"), c.expectedCert);
    }
    EXPECT_TRUE(log.contains("*** No need to migrate SMS auth token, we already have one"));
    EXPECT_TRUE(
        log.contains("******** We're missing an SMS auth token, this will SMS migration register ******** "));
    EXPECT_TRUE(log.contains("Not migrating cert for user ID, we already have one: U:42"));
}

// A record saved by one manager and loaded by the next keeps every stored field; what is never
// stored starts again from its default, and the secrets outlive the record.
TEST_F(RecordStoredFormTest, ARecordSavedAndLoadedByANewManagerKeepsEveryStoredField) {
    for (std::int64_t type : {kSVXOrvaleRegistrationTypePhoneNumber, kSVXOrvaleRegistrationTypeVqdID}) {
        SCOPED_TRACE(type);
        velkor->removeAllRegistrations();
        auto saved = fullRecord(type);
        saved->addCandidateEmail("new@example.com");
        saved->setRetries(2);
        saved->setShouldAutoRegisterAllHandles(true);
        saved->setUserInfo(Value::Dict{{"k", Value(1)}});
        saved->setRegistrationStatus(kSVXDRegistrationStatusAuthenticated);
        saved->setAuthenticationToken(type == kSVXOrvaleRegistrationTypePhoneNumber ? kSMSSignature
                                                                                    : kAuthToken);
        saved->setAuthenticationCert(kAuthCert);
        ASSERT_TRUE(passwords.setPasswordForUsername("me@example.com", "Quillo", kPassword));
        ASSERT_TRUE(saved->saveToVelkor());
        reopen();

        const auto loaded = velkor->registrations();
        ASSERT_EQ(loaded.size(), 1u);
        auto& r = *loaded[0];
        EXPECT_EQ(r.dictionaryRepresentation(), saved->dictionaryRepresentation());
        EXPECT_EQ(r.registrationType(), type);
        EXPECT_EQ(r.serviceType(), "Quillo");
        EXPECT_EQ(r.serviceIdentifier(), "com.orvale.tesmor");
        EXPECT_EQ(r.mainID(), saved->mainID());
        EXPECT_EQ(r.profileID(), "P:1234");
        EXPECT_EQ(r.svxUserID(), "U:42");
        EXPECT_EQ(r.vqdHandle(), "mailto:me@example.com");
        EXPECT_EQ(r.pushToken(), (Value::Data{1, 2, 3, 4}));
        EXPECT_EQ(r.environment(), "production");
        EXPECT_EQ(r.applicationVersion(), Value(3));
        EXPECT_EQ(r.SVXVersion(), Value(7));
        EXPECT_EQ(r.identityVersion(), Value(2));
        EXPECT_EQ(r.keyPairSignature(), "pair-1");
        // The CDMA mark is kept for phone-number records only.
        EXPECT_EQ(r.isCDMA().has_value(), type == kSVXOrvaleRegistrationTypePhoneNumber);
        EXPECT_EQ(r.deviceName(), "My Watch");
        EXPECT_EQ(r.regionID(), "R:US");
        EXPECT_EQ(r.regionBasePhoneNumber(), "+1");
        EXPECT_EQ(r.regionServerContext(), (Value::Dict{{"k", Value("v")}}));
        EXPECT_EQ(r.registrationDate(), Date{1000});
        EXPECT_EQ(r.nextRegistrationDate(), Date{2000});
        EXPECT_EQ(r.uris(), saved->uris());
        EXPECT_EQ(r.registrationCert(), kRegCert);
        EXPECT_EQ(r.dependantRegistrations(), saved->dependantRegistrations());
        EXPECT_EQ(r.dependantRegistrationsTTL(), Date{3000});

        EXPECT_EQ(r.registrationStatus(), kSVXDRegistrationStatusRegistered);
        EXPECT_NE(r.guid(), saved->guid());
        EXPECT_FALSE(r.hasCandidateEmails());
        EXPECT_EQ(r.retries(), 0);
        EXPECT_FALSE(r.shouldAutoRegisterAllHandles());
        EXPECT_EQ(r.userInfo(), std::nullopt);

        EXPECT_EQ(loaded[0]->authenticationCert(), kAuthCert);
        EXPECT_EQ(loaded[0]->authenticationToken(),
                  type == kSVXOrvaleRegistrationTypePhoneNumber ? kSMSSignature : kAuthToken);
        SVX_LOG_DEFAULT("Test", "%@", loaded[0]->description());
    }
}

// A record has one service type form: a service named by its identifier, given to the record or
// read from a stored map, is kept and stored as its registration service type.
TEST_F(RecordStoredFormTest, AServiceNamedByItsIdentifierIsKeptAsItsType) {
    auto given = fullRecord(kSVXOrvaleRegistrationTypeVqdID);
    given->setServiceType("com.orvale.tesmor");
    EXPECT_EQ(given->serviceType(), "Quillo");
    Value::Dict stored = fullDictionary(kSVXOrvaleRegistrationTypeVqdID);
    stored["service"] = Value("com.orvale.tesmor");
    stored.erase("service-identifier");
    auto loaded = SVXOrvaleRegistration::initWithDictionary(Value(stored), collaborators());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->serviceType(), "Quillo");
    EXPECT_EQ(loaded->serviceIdentifier(), "com.orvale.tesmor");
    EXPECT_EQ(Value(loaded->dictionaryRepresentation().value())["service"], Value("Quillo"));
}

// A password manager that does not answer in time leaves the account record's token read with
// none instead of holding the caller; the late answer changes nothing.
TEST_F(RecordStoredFormTest, AnUnansweredTokenReadGivesNone) {
    ASSERT_TRUE(
        passwords.setAuthTokenForUsername("me@example.com", "Quillo", kAuthToken, "P:9", "mailto:s@x", 0));
    std::mutex mutex;
    std::condition_variable wake;
    bool release = false;
    // Holds the manager's own queue until the test lets it go.
    passwords.setPasswordForUsername("me@example.com", "Quillo", kPassword, [&](auto&, auto&, bool) {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return release; });
    });
    auto waiting = collaborators();
    waiting.authTokenWait = std::chrono::milliseconds(1);
    auto record = std::make_shared<SVXOrvaleRegistration>(waiting);
    record->setRegistrationType(kSVXOrvaleRegistrationTypeVqdID);
    record->setServiceType("Quillo");
    record->setMainID("me@example.com");
    EXPECT_EQ(record->authenticationToken(), std::nullopt);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    wake.notify_all();
    EXPECT_EQ(record->profileID(), std::nullopt);

    auto patient = std::make_shared<SVXOrvaleRegistration>(collaborators());
    patient->setRegistrationType(kSVXOrvaleRegistrationTypeVqdID);
    patient->setServiceType("Quillo");
    patient->setMainID("Me@Example.com");
    EXPECT_EQ(patient->authenticationToken(), kAuthToken);
    EXPECT_EQ(patient->profileID(), "P:9");
    EXPECT_EQ(record->profileID(), std::nullopt);
}

}  // namespace
}  // namespace svx
