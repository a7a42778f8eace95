#include "daemon/registration/control/orvale_registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/log.h"

namespace svx {
namespace {

using platform::Date;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr const char* kSMSSignature = "SMS-SIGNATURE-SECRET";
constexpr const char* kAuthToken = "AUTH-TOKEN-SECRET";
const Value::Data kAuthCert{'A', 'U', 'T', 'H', '-', 'C', 'E', 'R', 'T'};
const Value::Data kRegCert{'R', 'E', 'G', '-', 'C', 'E', 'R', 'T'};

class OrvaleRegistrationTest : public ::testing::Test {
  protected:
    // A registered account record with every stored field set.
    std::shared_ptr<SVXOrvaleRegistration> fullRecord(std::int64_t type = kSVXOrvaleRegistrationTypeVqdID) {
        auto r = world.record(type);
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

    testing::RecordWorld world;
};

// ----- equality and copy ---------------------------------------------------------------------

TEST_F(OrvaleRegistrationTest, EqualityComparesTheRegistrationsIdentityOnly) {
    using Change = std::function<void(SVXOrvaleRegistration&)>;
    struct Case {
        const char* name;
        Change change;
        bool equal;
    };
    const Case cases[] = {
        {"nothing", [](auto&) {}, true},
        {"status", [](auto& r) { r.setRegistrationStatus(kSVXDRegistrationStatusFailed); }, true},
        {"dates", [](auto& r) { r.setRegistrationDate(Date{5}); }, true},
        {"versions", [](auto& r) { r.setSVXVersion(Value(99)); }, true},
        {"profile ID", [](auto& r) { r.setProfileID("P:other"); }, true},
        {"SVX user ID", [](auto& r) { r.setSvxUserID("U:other"); }, true},
        {"flags", [](auto& r) { r.setIsDisabled(true), r.setShouldAutoRegisterAllHandles(true); }, true},
        {"CDMA true as the number 1", [](auto& r) { r.setIsCDMA(Value(1)); }, true},
        {"registration type", [](auto& r) { r.setRegistrationType(0); }, false},
        {"service type", [](auto& r) { r.setServiceType("Vistro"); }, false},
        {"push token", [](auto& r) { r.setPushToken(Value::Data{9}); }, false},
        {"push token missing on one side", [](auto& r) { r.setPushToken(std::nullopt); }, false},
        {"environment", [](auto& r) { r.setEnvironment("sandbox"); }, false},
        {"device name", [](auto& r) { r.setDeviceName(std::nullopt); }, false},
        {"main ID", [](auto& r) { r.setMainID("other@example.com"); }, false},
        {"URIs", [](auto& r) { r.setUris(std::vector<std::string>{"tel:+15550100"}); }, false},
        {"URIs: empty list against a list", [](auto& r) { r.setUris(std::vector<std::string>{}); }, false},
        {"candidates", [](auto& r) { r.addCandidateEmail("new@example.com"); }, false},
        {"CDMA", [](auto& r) { r.setIsCDMA(Value(false)); }, false},
        {"registration certificate", [](auto& r) { r.setRegistrationCert(Value::Data{7}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = fullRecord();
        auto b = fullRecord();
        c.change(*b);
        EXPECT_EQ(a->isEqual(b.get()), c.equal);
        EXPECT_EQ(b->isEqual(a.get()), c.equal);
    }
    // A CDMA mark missing counts as 0; two records that lack a field are equal in it.
    auto a = world.record();
    auto b = world.record();
    b->setIsCDMA(Value(0));
    EXPECT_TRUE(a->isEqual(b.get()));
    EXPECT_FALSE(a->isEqual(nullptr));
    EXPECT_TRUE(a->isEqual(a.get()));
}

TEST_F(OrvaleRegistrationTest, ACopyIsTheSameRecord) {
    // Everyone holds the same object: the type cannot be copied, only shared.
    static_assert(!std::is_copy_constructible_v<SVXOrvaleRegistration>);
    static_assert(!std::is_copy_assignable_v<SVXOrvaleRegistration>);
    auto record = fullRecord();
    std::shared_ptr<SVXOrvaleRegistration> copy = record->copy();
    EXPECT_EQ(copy, record);
    copy->setRetries(3);
    EXPECT_EQ(record->retries(), 3);
    EXPECT_EQ(record->guid(), copy->guid());
    // Two records are two objects with two GUIDs, equal or not.
    EXPECT_NE(fullRecord()->guid(), record->guid());
    SVXOrvaleRegistration loose(world.collaborators());
    EXPECT_EQ(loose.copy(), nullptr);
}

// ----- stored form ---------------------------------------------------------------------------

TEST_F(OrvaleRegistrationTest, StoredFormRoundTripsEveryStoredField) {
    for (std::int64_t type : {kSVXOrvaleRegistrationTypePhoneNumber, kSVXOrvaleRegistrationTypeVqdID}) {
        SCOPED_TRACE(type);
        auto record = fullRecord(type);
        // Only a phone number is identified over a network: an account record stores no CDMA mark.
        if (type == kSVXOrvaleRegistrationTypeVqdID)
            record->setIsCDMA(std::nullopt);
        const auto dict = record->dictionaryRepresentation();
        ASSERT_TRUE(dict);
        EXPECT_EQ((*dict).at("type"), Value(type));
        EXPECT_EQ((*dict).at("service"), Value("Quillo"));
        EXPECT_EQ(dict->count("cdma"), type == kSVXOrvaleRegistrationTypePhoneNumber ? 1u : 0u);
        for (const char* never : {"auth-token", "svx-authentication-cert", "bindings", "cert"})
            EXPECT_EQ(dict->count(never), 0u) << never;

        auto loaded = SVXOrvaleRegistration::initWithDictionary(Value(*dict), world.collaborators());
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(loaded->isEqual(record.get()));
        EXPECT_NE(loaded->guid(), record->guid());
        EXPECT_EQ(loaded->registrationStatus(), kSVXDRegistrationStatusRegistered);
        EXPECT_EQ(loaded->profileID(), record->profileID());
        EXPECT_EQ(loaded->svxUserID(), record->svxUserID());
        EXPECT_EQ(loaded->vqdHandle(), record->vqdHandle());
        EXPECT_EQ(loaded->keyPairSignature(), record->keyPairSignature());
        EXPECT_EQ(loaded->regionServerContext(), record->regionServerContext());
        EXPECT_EQ(loaded->nextRegistrationDate(), record->nextRegistrationDate());
        EXPECT_EQ(loaded->dependantRegistrations(), record->dependantRegistrations());
        // What the stored form holds comes back unchanged, so nothing stored changes on a rewrite.
        EXPECT_EQ(loaded->dictionaryRepresentation(), dict);
    }
}

TEST_F(OrvaleRegistrationTest, StoredFormNeedsEveryRequiredField) {
    using Change = std::function<void(SVXOrvaleRegistration&)>;
    const std::pair<const char*, Change> cases[] = {
        {"svx-registration-cert", [](auto& r) { r.setRegistrationCert(std::nullopt); }},
        {"push-token", [](auto& r) { r.setPushToken(std::nullopt); }},
        {"main-id", [](auto& r) { r.setMainID(std::nullopt); }},
        {"registration-date", [](auto& r) { r.setRegistrationDate(std::nullopt); }},
        {"invitation-version", [](auto& r) { r.setApplicationVersion(std::nullopt); }},
        {"svx-version", [](auto& r) { r.setSVXVersion(std::nullopt); }},
        {"identity-version", [](auto& r) { r.setIdentityVersion(std::nullopt); }},
        {"environment", [](auto& r) { r.setEnvironment(std::nullopt); }},
        {"service", [](auto& r) { r.setServiceType(""); }},
    };
    for (const auto& [key, change] : cases) {
        SCOPED_TRACE(key);
        platform::CapturedLog log;
        auto record = fullRecord();
        change(*record);
        EXPECT_FALSE(record->dictionaryRepresentation());
        EXPECT_TRUE(log.contains(std::string("velkorDictionary: nil ") + key));
    }
}

TEST_F(OrvaleRegistrationTest, ADeviceNameIsTakenAfterTheStoredFormWasBuilt) {
    auto record = fullRecord();
    record->setDeviceName(std::nullopt);
    const auto first = record->dictionaryRepresentation();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->count("device-name"), 0u);
    EXPECT_EQ(record->deviceName(), "Test Watch");
    EXPECT_EQ(record->dictionaryRepresentation()->at("device-name"), Value("Test Watch"));
}

TEST_F(OrvaleRegistrationTest, HostileStoredFormsLoadAsNoRecord) {
    const Value::Dict good = *fullRecord()->dictionaryRepresentation();
    auto with = [&](const char* key, Value value) {
        Value::Dict d = good;
        d[key] = std::move(value);
        return Value(std::move(d));
    };
    auto without = [&](const char* key) {
        Value::Dict d = good;
        d.erase(key);
        return Value(std::move(d));
    };
    const std::pair<const char*, Value> cases[] = {
        {"not a dictionary", Value("push-token")},
        {"an empty dictionary", Value(Value::Dict{})},
        {"no push-token", without("push-token")},
        {"no invitation-version", without("invitation-version")},
        {"no environment", without("environment")},
        {"no main-id", without("main-id")},
        {"no type", without("type")},
        {"no service", without("service")},
        {"text under push-token", with("push-token", Value("0102"))},
        {"text under invitation-version", with("invitation-version", Value("3"))},
        {"a number under environment", with("environment", Value(1))},
        {"data under main-id", with("main-id", Value(Value::Data{1}))},
        {"text under registration-date", with("registration-date", Value("yesterday"))},
        {"a list under region-server-context", with("region-server-context", Value(Value::Array{}))},
        {"a map under uris", with("uris", Value(Value::Dict{}))},
        {"a number among the uris", with("uris", Value(Value::Array{Value("tel:+1"), Value(5)}))},
        {"text under svx-registration-cert", with("svx-registration-cert", Value("cert"))},
        {"a number under the legacy auth-token", with("auth-token", Value(5))},
        {"text under the legacy svx-authentication-cert", with("svx-authentication-cert", Value("c"))},
        {"text under type", with("type", Value("1"))},
        {"a number under service", with("service", Value(1))},
        {"a date under dependant-registrations", with("dependant-registrations", Value(Date{1}))},
    };
    for (const auto& [name, dict] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(SVXOrvaleRegistration::initWithDictionary(dict, world.collaborators()));
    }
    // Legacy keys are read only without a current certificate: a wrong kind there spoils the record.
    Value::Dict legacy = good;
    legacy.erase("svx-registration-cert");
    legacy["bindings"] = Value("not a list");
    EXPECT_FALSE(SVXOrvaleRegistration::initWithDictionary(Value(legacy), world.collaborators()));
}

TEST_F(OrvaleRegistrationTest, StoredFormsOfEarlierLayoutsAndPartialRecordsLoad) {
    const Value::Dict good = *fullRecord()->dictionaryRepresentation();
    struct Case {
        const char* name;
        std::function<void(Value::Dict&)> change;
        SVXDRegistrationStatus status;
        bool hasCert;
        bool needsMigration;
        std::string serviceIdentifier;
    };
    const Case cases[] = {
        {"current", [](auto&) {}, 8, true, false, "com.orvale.tesmor"},
        {"certificate without URIs", [](auto& d) { d.erase("uris"); }, 0, false, false, "com.orvale.tesmor"},
        {"certificate with no URIs", [](auto& d) { d["uris"] = Value(Value::Array{}); }, 0, false, false,
         "com.orvale.tesmor"},
        {"legacy certificate and bindings",
         [](auto& d) {
             d.erase("svx-registration-cert");
             d["cert"] = Value(Value::Data{1});
             d["bindings"] = Value(Value::Array{Value("tel:+1")});
         },
         8, false, true, "com.orvale.tesmor"},
        {"legacy certificate without bindings",
         [](auto& d) {
             d.erase("svx-registration-cert");
             d["cert"] = Value(Value::Data{1});
             d["bindings"] = Value(Value::Array{});
         },
         0, false, false, "com.orvale.tesmor"},
        {"no service identifier", [](auto& d) { d.erase("service-identifier"); }, 8, true, false,
         "com.orvale.tesmor"},
        {"empty service identifier", [](auto& d) { d["service-identifier"] = Value(""); }, 8, true, false,
         "com.orvale.tesmor"},
        {"optional keys missing",
         [](auto& d) {
             for (const char* key : {"registration-date", "svx-version", "identity-version", "profile-id"})
                 d.erase(key);
         },
         8, true, false, "com.orvale.tesmor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value::Dict dict = good;
        c.change(dict);
        auto record = SVXOrvaleRegistration::initWithDictionary(Value(dict), world.collaborators());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->registrationStatus(), c.status);
        EXPECT_EQ(record->hasRegistrationCert(), c.hasCert);
        EXPECT_EQ(record->needsMigration(), c.needsMigration);
        EXPECT_EQ(record->serviceIdentifier(), c.serviceIdentifier);
    }
}

// ----- where the secrets go ------------------------------------------------------------------

TEST_F(OrvaleRegistrationTest, SecretsStayOutOfTheRecordItsStoredFormAndTheLog) {
    platform::CapturedLog log;
    platform::Log::setMinimumLevel(platform::LogLevel::Debug);

    auto phone = fullRecord(kSVXOrvaleRegistrationTypePhoneNumber);
    phone->setAuthenticationToken(kSMSSignature);
    std::optional<std::string> mainID;
    EXPECT_EQ(world.velkor.smsSignatureAndMainID(&mainID), kSMSSignature);
    EXPECT_EQ(mainID, "+15550100");
    EXPECT_EQ(phone->authenticationToken(), kSMSSignature);

    auto account = fullRecord(kSVXOrvaleRegistrationTypeVqdID);
    account->setMainID("Me@Example.com");
    account->setAuthenticationToken(kAuthToken);
    const auto kept = world.passwords.authTokenForUsername("me@example.com", "Quillo");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->authToken, kAuthToken);
    EXPECT_EQ(account->authenticationToken(), kAuthToken);

    account->setAuthenticationCert(kAuthCert);
    EXPECT_EQ(world.velkor.authenticationCertForID("U:42"), kAuthCert);
    EXPECT_EQ(account->authenticationCert(), kAuthCert);
    // Another user ID sees another certificate; without a user ID nothing is kept.
    account->setSvxUserID("U:43");
    EXPECT_EQ(account->authenticationCert(), std::nullopt);
    account->setSvxUserID(std::nullopt);
    account->setAuthenticationCert(Value::Data{5});
    EXPECT_EQ(world.velkor.authenticationCertForID("U:42"), kAuthCert);
    account->setSvxUserID("U:42");

    for (auto* record : {phone.get(), account.get()}) {
        const auto dict = record->dictionaryRepresentation();
        ASSERT_TRUE(dict);
        const std::string text = Value(*dict).description();
        EXPECT_EQ(text.find(kSMSSignature), std::string::npos);
        EXPECT_EQ(text.find(kAuthToken), std::string::npos);
        EXPECT_EQ(text.find("AUTH-CERT"), std::string::npos);
        EXPECT_THAT(record->description(), ::testing::HasSubstr("[Auth Cert: <present>]"));
        SVX_LOG_DEFAULT("Test", "%@", record->description());
        (void)SVXOrvaleRegistration::initWithDictionary(Value(*dict), world.collaborators());
    }
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.message.find(kSMSSignature), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find(kAuthToken), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("AUTH-CERT"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("REG-CERT"), std::string::npos) << r.message;
    }
    platform::Log::setMinimumLevel(platform::LogLevel::Info);

    // None clears: the SMS signature together with its main ID.
    phone->setAuthenticationToken(std::nullopt);
    EXPECT_EQ(world.velkor.smsSignatureAndMainID(&mainID), std::nullopt);
    EXPECT_EQ(phone->authenticationToken(), std::nullopt);
}

TEST_F(OrvaleRegistrationTest, LegacySecretsInAStoredFormMoveIntoTheBlob) {
    platform::CapturedLog log;
    platform::Log::setMinimumLevel(platform::LogLevel::Debug);
    Value::Dict phone = *fullRecord(kSVXOrvaleRegistrationTypePhoneNumber)->dictionaryRepresentation();
    phone["auth-token"] = Value(kSMSSignature);
    Value::Dict account = *fullRecord(kSVXOrvaleRegistrationTypeVqdID)->dictionaryRepresentation();
    account["svx-authentication-cert"] = Value(kAuthCert);

    auto loadedPhone = SVXOrvaleRegistration::initWithDictionary(Value(phone), world.collaborators());
    ASSERT_TRUE(loadedPhone);
    EXPECT_EQ(loadedPhone->authenticationToken(), kSMSSignature);
    auto loadedAccount = SVXOrvaleRegistration::initWithDictionary(Value(account), world.collaborators());
    ASSERT_TRUE(loadedAccount);
    EXPECT_EQ(world.velkor.authenticationCertForID("U:42"), kAuthCert);
    EXPECT_EQ(loadedAccount->dictionaryRepresentation()->count("svx-authentication-cert"), 0u);
    EXPECT_FALSE(log.contains(kSMSSignature));
    EXPECT_FALSE(log.contains("AUTH-CERT"));
    platform::Log::setMinimumLevel(platform::LogLevel::Info);

    // What the blob already holds wins: its main ID replaces the record's, its certificate stays.
    world.velkor.setSMSSignature("stored-signature", "+15550199");
    world.velkor.setAuthenticationCert(Value::Data{9}, "U:42");
    auto again = SVXOrvaleRegistration::initWithDictionary(Value(phone), world.collaborators());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->mainID(), "+15550199");
    EXPECT_EQ(world.velkor.smsSignatureAndMainID(nullptr), "stored-signature");
    ASSERT_TRUE(SVXOrvaleRegistration::initWithDictionary(Value(account), world.collaborators()));
    EXPECT_EQ(world.velkor.authenticationCertForID("U:42"), (Value::Data{9}));
}

TEST_F(OrvaleRegistrationTest, ReadingAnAccountTokenFillsAMissingSelfHandleAndProfileID) {
    ASSERT_TRUE(
        world.passwords.setAuthTokenForUsername("me@example.com", "Quillo", "t", "P:9", "mailto:self@x", 0));
    auto record = world.record();
    record->setMainID("ME@example.com");
    record->setServiceType("Quillo");
    EXPECT_EQ(record->authenticationToken(), "t");
    EXPECT_EQ(record->profileID(), "P:9");
    EXPECT_EQ(record->vqdHandle(), "mailto:self@x");
    // Present values are not replaced.
    record->setProfileID("P:1");
    (void)record->authenticationToken();
    EXPECT_EQ(record->profileID(), "P:1");
}

// Set-up keeps an account's token under its service's identifier; the record reads it under its
// registration type. With the daemon's service key both meet one item, and a token an earlier
// build kept under the type is read, then replaced, never left to come back.
TEST_F(OrvaleRegistrationTest, ATokenKeptUnderTheServicesIdentifierIsTheRecordsToken) {
    world.passwords.setServiceKey(&SVXPasswordManagerServiceKey);
    auto record = world.record();
    record->setMainID("me@example.com");
    record->setServiceType("Quillo");

    ASSERT_TRUE(world.passwords.setAuthTokenForUsername("me@example.com", "com.orvale.tesmor", "t1",
                                                        std::nullopt, std::nullopt, 0));
    EXPECT_EQ(record->authenticationToken(), "t1");

    // What an earlier build left under the type alone.
    platform::PasswordManager earlier(&world.credentials);
    ASSERT_TRUE(world.credentials.removeItemsWithService("com.orvale.tesmor"));
    ASSERT_TRUE(
        earlier.setAuthTokenForUsername("me@example.com", "Quillo", "t0", std::nullopt, std::nullopt, 0));
    EXPECT_EQ(record->authenticationToken(), "t0");

    record->setAuthenticationToken(std::string("t2"));
    EXPECT_TRUE(world.credentials.accountsWithService("Quillo").empty());
    EXPECT_EQ(world.credentials.accountsWithService("com.orvale.tesmor").size(), 1u);
    EXPECT_EQ(record->authenticationToken(), "t2");
    EXPECT_EQ(world.passwords.authTokenForUsername("me@example.com", "com.orvale.tesmor")->authToken, "t2");
}

TEST_F(OrvaleRegistrationTest, SavingAndRemovingGoThroughTheBlob) {
    auto record = fullRecord();
    EXPECT_TRUE(record->saveToVelkor());
    EXPECT_THAT(world.velkor.registrations(), ElementsAre(record));
    EXPECT_TRUE(record->removeFromVelkor());
    EXPECT_FALSE(record->removeFromVelkor());
    // A record no shared_ptr holds cannot be shared with the blob.
    SVXOrvaleRegistration loose(world.collaborators());
    EXPECT_FALSE(loose.saveToVelkor());
}

// ----- rules ---------------------------------------------------------------------------------

struct RuleCase {
    const char* name;
    std::int64_t type = kSVXOrvaleRegistrationTypeVqdID;
    bool autoAll = false;
    bool byHandle = false;
    bool region = false;
    std::vector<std::string> candidates;
    std::vector<std::string> uris;
    bool deviceSMS = false;
    bool sim = false;
    bool networkRequiresSIM = false;
    bool canRegister;
    bool canSend;
};

TEST_F(OrvaleRegistrationTest, CanRegisterAndCanSendRegistration) {
    const RuleCase cases[] = {
        {.name = "auto-all with handles",
         .autoAll = true,
         .candidates = {"a@x"},
         .canRegister = true,
         .canSend = true},
        {.name = "auto-all without handles, no region",
         .autoAll = true,
         .canRegister = true,
         .canSend = false},
        {.name = "auto-all without handles, region, no sentinel",
         .autoAll = true,
         .region = true,
         .canRegister = true,
         .canSend = false},
        {.name = "auto-all without handles but by its handle",
         .autoAll = true,
         .byHandle = true,
         .canRegister = true,
         .canSend = true},
        {.name = "by its handle", .byHandle = true, .canRegister = true, .canSend = true},
        {.name = "manual, no region", .candidates = {"a@x"}, .canRegister = false, .canSend = false},
        {.name = "manual, region, a handle",
         .region = true,
         .candidates = {"a@x"},
         .canRegister = true,
         .canSend = true},
        {.name = "manual, region, a URI",
         .region = true,
         .uris = {"mailto:a@x"},
         .canRegister = true,
         .canSend = true},
        {.name = "manual, region, nothing", .region = true, .canRegister = false, .canSend = false},
        {.name = "manual, region, only the sentinel, device with SMS",
         .region = true,
         .candidates = {"sentinel:orvaleaccount"},
         .deviceSMS = true,
         .canRegister = true,
         .canSend = true},
        {.name = "manual, region, only the sentinel, device without SMS",
         .region = true,
         .candidates = {"Sentinel:OrvaleAccount"},
         .canRegister = false,
         .canSend = false},
        {.name = "phone, no SIM, none needed", .type = 0, .canRegister = true, .canSend = true},
        {.name = "phone, no SIM, one needed",
         .type = 0,
         .networkRequiresSIM = true,
         .canRegister = false,
         .canSend = false},
        {.name = "phone, a SIM",
         .type = 0,
         .sim = true,
         .networkRequiresSIM = true,
         .canRegister = true,
         .canSend = true},
        {.name = "another type", .type = 7, .canRegister = true, .canSend = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.device.sms = c.deviceSMS;
        world.device.simInserted = c.sim;
        world.network.setRequiresSIMInserted(c.networkRequiresSIM);
        auto record = world.record(c.type);
        record->setShouldAutoRegisterAllHandles(c.autoAll);
        record->setShouldRegisterUsingVqdHandle(c.byHandle);
        if (c.region) {
            record->setRegionID("R:1");
            record->setRegionBasePhoneNumber("+1");
        }
        for (const auto& e : c.candidates)
            record->addCandidateEmail(e);
        if (!c.uris.empty())
            record->setUris(c.uris);
        EXPECT_EQ(record->canRegister(), c.canRegister);
        EXPECT_EQ(record->canSendRegistration(), c.canSend);
    }
    // An empty region ID counts as none.
    auto record = world.record();
    record->setRegionID("");
    record->setRegionBasePhoneNumber("+1");
    record->addCandidateEmail("a@x");
    EXPECT_FALSE(record->canSendRegistration());
}

TEST_F(OrvaleRegistrationTest, EmailsToRegister) {
    struct Case {
        const char* name;
        bool autoAll = false;
        bool byHandle = false;
        std::optional<std::string> handle;
        std::vector<std::string> uris;
        std::optional<std::vector<std::string>> vetted;
        std::vector<std::string> candidates;
        std::optional<std::vector<std::string>> expected;
    };
    const Case cases[] = {
        {.name = "nothing gathered", .expected = std::nullopt},
        {.name = "by handle",
         .byHandle = true,
         .handle = "mailto:h@x",
         .uris = {"mailto:a@x"},
         .expected = {{"mailto:h@x"}}},
        {.name = "by handle without one", .byHandle = true, .uris = {"mailto:a@x"}, .expected = std::nullopt},
        {.name = "auto-all: confirmed, vetted and candidates, without the handle",
         .autoAll = true,
         .handle = "v@x",
         .uris = {"mailto:a@x"},
         .vetted = {{"v@x", "w@x"}},
         .candidates = {"c@x", "a@x"},
         .expected = {{"a@x", "c@x", "w@x"}}},
        {.name = "manual: vetted e-mails are not used",
         .uris = {"mailto:a@x"},
         .vetted = {{"v@x"}},
         .candidates = {"c@x"},
         .expected = {{"a@x", "c@x"}}},
        {.name = "only the sentinel and the device's number",
         .candidates = {"Sentinel:OrvaleAccount", "+15550100"},
         .expected = {{}}},
    };
    world.device.smsIdentification = true;
    world.device.phoneNumber = "+15550100";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = world.record();
        record->setShouldAutoRegisterAllHandles(c.autoAll);
        record->setShouldRegisterUsingVqdHandle(c.byHandle);
        record->setVqdHandle(c.handle);
        if (!c.uris.empty())
            record->setUris(c.uris);
        record->setVettedEmails(c.vetted);
        for (const auto& e : c.candidates)
            record->addCandidateEmail(e);
        auto emails = record->emailsToRegister();
        if (emails)
            std::sort(emails->begin(), emails->end());
        EXPECT_EQ(emails, c.expected);
    }
}

TEST_F(OrvaleRegistrationTest, SentinelCountsOnlyOnADeviceWithSMS) {
    auto record = world.record();
    record->setUris(std::vector<std::string>{"mailto:SENTINEL:orvaleaccount"});
    EXPECT_FALSE(record->hasSentinel());
    world.device.sms = true;
    EXPECT_TRUE(record->hasSentinel());
    record->setUris(std::nullopt);
    EXPECT_FALSE(record->hasSentinel());
    record->addCandidateEmail("sentinel:OrvaleAccount");
    EXPECT_TRUE(record->hasSentinel());
}

TEST_F(OrvaleRegistrationTest, CandidatesBindingsAndUserID) {
    auto record = world.record();
    record->addCandidateEmail("A@Example.com");
    record->addCandidateEmail("a@example.com");
    record->addCandidateEmail("+1 (555) 010-0");
    EXPECT_THAT(record->candidateEmails(), ElementsAre("a@example.com", "+15550100"));
    record->removeCandidateEmail("A@EXAMPLE.COM");
    record->removeCandidateEmail("+1 555 0100");
    EXPECT_FALSE(record->hasCandidateEmails());

    record->setUris(std::vector<std::string>{"tel:+1", "mailto:a@x", "tel:+1"});
    EXPECT_THAT(*record->confirmedEmails(), ElementsAre("+1", "a@x", "+1"));
    EXPECT_FALSE(record->removeBinding("TEL:+1"));
    EXPECT_THAT(record->uris(), ElementsAre("tel:+1", "mailto:a@x", "tel:+1"));
    EXPECT_TRUE(record->removeBinding("tel:+1"));
    EXPECT_THAT(record->uris(), ElementsAre("mailto:a@x"));

    const std::tuple<std::int64_t, const char*, std::optional<std::string>> userIDs[] = {
        {kSVXOrvaleRegistrationTypeVqdID, "me@example.com", "mailto:me@example.com"},
        {kSVXOrvaleRegistrationTypeVqdID, "+15550100", std::nullopt},
        {kSVXOrvaleRegistrationTypePhoneNumber, "+15550100", "tel:+15550100"},
        {kSVXOrvaleRegistrationTypePhoneNumber, "me@example.com", std::nullopt},
        {7, "me@example.com", std::nullopt},
    };
    for (const auto& [type, mainID, expected] : userIDs) {
        auto r = world.record(type);
        r->setMainID(mainID);
        EXPECT_EQ(r->userID(), expected) << type << " " << mainID;
    }
}

TEST(SVXStringFromSVXDRegistrationStatusTest, NamesEveryStatus) {
    const std::pair<SVXDRegistrationStatus, const char*> cases[] = {
        {-1, "SVXDRegistrationStatusFailed"},
        {0, "SVXDRegistrationStatusUnregistered"},
        {1, "SVXDRegistrationStatusWaitingForRestore"},
        {2, "SVXDRegistrationStatusWaitingForPushToken"},
        {3, "SVXDRegistrationStatusWaitingForAuthentication"},
        {4, "SVXDRegistrationStatusWaitingForAuthenticationResponse"},
        {5, "SVXDRegistrationStatusAuthenticating"},
        {6, "SVXDRegistrationStatusAuthenticated"},
        {7, "SVXDRegistrationStatusHTTPRegistering"},
        {8, "SVXDRegistrationStatusRegistered"},
        {9, "Status name no found for SVXDRegistrationStatus"},
        {-2, "Status name no found for SVXDRegistrationStatus"},
    };
    for (const auto& [status, name] : cases)
        EXPECT_EQ(SVXStringFromSVXDRegistrationStatus(status), name);
}

}  // namespace
}  // namespace svx
