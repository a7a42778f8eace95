#include "daemon/registration/server/registration_request_body.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/server/registration_message.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_recording.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/push_identity.h"
#include "platform/registration_metrics.h"

namespace svx {
namespace {

using platform::Value;
using RegistrationList = SVXRegistrationRequestBody::RegistrationList;

const Value::Data kPublicData{0x0b, 0x1d};

SVXRegistrationDeviceValues device() {
    return {.model = "SVXW7,1",
            .productName = "SorvexOS",
            .productVersion = "4.2",
            .productBuildVersion = "21B80",
            .deviceName = "Ana's Watch",
            .deviceIdentifier = "6B1D0F4E-0000-4000-8000-000000000001",
            .supportsSMS = true,
            .isTelephonyDevice = true,
            .SIMInserted = true,
            .now = 700000000.5};
}

SVXRegistrationKeyValues keys() {
    return {.publicData = kPublicData,
            .keyPairSignature = "sig-1",
            .identityPrivateKey = {0x5e},
            .identityPublicKey = {0x9b}};
}

// Sorted by service identifier: the order of services is not part of the body.
Value::Array byService(Value::Array services) {
    std::sort(services.begin(), services.end(), [](const Value& a, const Value& b) {
        return *a["service"].asString() < *b["service"].asString();
    });
    return services;
}

class RegistrationRequestBodyTest : public ::testing::Test {
  protected:
    std::shared_ptr<SVXOrvaleRegistration> record(std::int64_t type, const std::string& serviceType,
                                                  const std::string& userID) {
        auto r = world.record(type);
        r->setServiceType(serviceType);
        r->setSvxUserID(userID);
        r->setAuthenticationCert(Value::Data{0xce});
        return r;
    }
    std::shared_ptr<SVXOrvaleRegistration> account(const std::string& serviceType, const std::string& userID,
                                                   const std::string& handle) {
        auto r = record(kSVXOrvaleRegistrationTypeVqdID, serviceType, userID);
        r->setMainID(handle);
        r->setShouldRegisterUsingVqdHandle(true);
        r->setVqdHandle(handle);
        return r;
    }

    // Messaging (a phone and two accounts, the second conflicting with the first) and calling (an
    // account whose only alias is the sentinel), and a record without credentials.
    RegistrationList fixture() {
        phone = record(kSVXOrvaleRegistrationTypePhoneNumber, "Quillo", "P:+15550100");
        phone->setMainID("+15550100");
        phone->setAdHocServiceNames(std::vector<std::string>{"com.orvale.private.zelkin.MediaSVXTest",
                                                             "com.orvale.private.zelkin.photos"});
        ana = account("Quillo", "D:1001", "ana@example.com");
        other = account("Quillo", "D:1002", "bo@example.com");
        calling = account("Calling", "D:1001", kSVXServiceDefaultsSentinelAlias);
        noCert = account("Quillo", "D:1003", "cy@example.com");
        noCert->setAuthenticationCert(std::nullopt);
        return {phone, ana, other, calling, noCert};
    }

    platform::CapturedLog log;
    testing::RecordWorld world;
    std::shared_ptr<SVXOrvaleRegistration> phone, ana, other, calling, noCert;
};

TEST_F(RegistrationRequestBodyTest, BodyOfAFixtureEqualsTheExpectedMap) {
    const auto records = fixture();
    const auto result = SVXRegistrationRequestBody::build(records, device(), keys());

    const Value messagingData(Value::Dict{{SVXIdentityClientInfoName, kPublicData},
                                          {SVXIdentityClientInfoVersion, 2},
                                          {SVXRegistrationPropertyShowPeerErrors, true},
                                          {SVXRegistrationPropertySupportsInlineAttachments, true},
                                          {SVXRegistrationPropertySupportsKeepReceipts, true},
                                          {SVXRegistrationPropertySupportsLocationSharing, true},
                                          {SVXRegistrationPropertySupportsMediaV2, true},
                                          {SVXRegistrationPropertyOptionallyReceiveTypingIndicator, 1}});
    const Value::Array expected{
        Value::Dict{{"service", "com.orvale.private.xqc"},
                    {"capabilities",
                     Value::Array{Value::Dict{{"domain", "Invitation"}, {"version", 1}, {"flags", 1u}}}},
                    {"sub-services", Value::Array{}},
                    {"users", Value::Array{Value::Dict{{"user-id", "D:1001"}, {"uris", Value::Array{}}}}}},
        Value::Dict{
            {"service", "com.orvale.tesmor"},
            {"capabilities",
             Value::Array{Value::Dict{{"domain", "Messenger"}, {"version", 9}, {"flags", 1u}}}},
            {"sub-services", Value::Array{"com.orvale.private.zelkin.photos"}},
            {"users",
             Value::Array{Value::Dict{{"user-id", "P:+15550100"},
                                      {"uris", Value::Array{Value::Dict{{"uri", "tel:+15550100"}}}},
                                      {"client-data", messagingData}},
                          Value::Dict{{"user-id", "D:1001"},
                                      {"uris", Value::Array{Value::Dict{{"uri", "mailto:ana@example.com"}}}},
                                      {"client-data", messagingData}}}}},
    };
    EXPECT_EQ(Value(byService(result.services)), Value(expected));

    EXPECT_EQ(result.sent, (RegistrationList{phone, ana, calling}));
    EXPECT_EQ(result.dropped, RegistrationList{noCert});
    ASSERT_EQ(result.failed.size(), 1u);
    EXPECT_EQ(result.failed[0].record, other);
    EXPECT_EQ(result.failed[0].error, kSVXRegistrationErrorCancelled);
    EXPECT_TRUE(result.authenticated);

    // The record that opens a service entry takes the key pair signature; every record that got
    // that far takes the device name.
    EXPECT_EQ(phone->keyPairSignature(), "sig-1");
    EXPECT_EQ(calling->keyPairSignature(), "sig-1");
    EXPECT_FALSE(ana->keyPairSignature());
    for (const auto& r : {phone, ana, other, calling})
        EXPECT_EQ(r->deviceName(), "Ana's Watch");
    EXPECT_FALSE(noCert->deviceName());
}

TEST_F(RegistrationRequestBodyTest, RecordsThatCannotGoAreLeftOutOrFailed) {
    // No aliases at all: failed with "no aliases set".
    auto bare = record(kSVXOrvaleRegistrationTypeVqdID, "Quillo", "D:2001");
    // A phone record without a SIM where the network requires one: left out silently.
    auto noSim = record(kSVXOrvaleRegistrationTypePhoneNumber, "Quillo", "P:+15550101");
    noSim->setMainID("+15550101");
    auto values = device();
    values.SIMInserted = false;
    values.requiresSIMInserted = true;
    auto noKeys = keys();
    noKeys.publicData.reset();
    const auto result = SVXRegistrationRequestBody::build({bare, noSim}, values, noKeys);
    EXPECT_TRUE(result.sent.empty());
    EXPECT_EQ(result.dropped, RegistrationList{noSim});
    ASSERT_EQ(result.failed.size(), 1u);
    EXPECT_EQ(result.failed[0].error, kSVXRegistrationErrorNoAliasesSet);
    EXPECT_EQ(log.count("No public key pulled from publicObrelleData!"), 1u);
}

TEST(RegistrationRequestBodyDeviceData, StringFlagsAndOnlyPresentValues) {
    auto values = device();
    values.deviceColor = "1";
    const auto data = SVXRegistrationRequestBody::privateDeviceData(values);
    EXPECT_EQ(Value(data),
              Value(Value::Dict{{SVXPrivateDeviceDataVersion, "1"},
                                {SVXPrivateDeviceDataSupportsWendry, "0"},
                                {SVXPrivateDeviceDataSupportsTethering, "0"},
                                {SVXPrivateDeviceDataSupportsSMSRelay, "1"},
                                {SVXPrivateDeviceDataSupportsMMSRelay, "0"},
                                {SVXPrivateDeviceDataSupportsPhoneCalls, "1"},
                                {SVXPrivateDeviceDataProductBuildVersion, "21B80"},
                                {SVXPrivateDeviceDataProductName, "SorvexOS"},
                                {SVXPrivateDeviceDataProductVersion, "4.2"},
                                {SVXPrivateDeviceDataUniqueID, "6B1D0F4E-0000-4000-8000-000000000001"},
                                {SVXPrivateDeviceDataRegistrationDate, "700000000.500000"},
                                {SVXPrivateDeviceDataColor, "1"}}));
}

// Through the center: the request carries the body, the push identity and one signing user per
// sent record; the records it could not send leave the center's lists, and only the sent ones
// stay in flight.
class RegistrationRequestBodyCenterTest : public RegistrationRequestBodyTest {
  protected:
    void SetUp() override {
        pushHandler.setPushToken(Value::Data{0x01});
        center = SVXOrvaleSVXRegistrationCenter::create(
            {.httpDelivery = delivery,
             .pushHandler = &pushHandler,
             .metrics = &metrics,
             .network = &world.network,
             .alertPreferences = &preferences,
             .buildRegistrationRequest = SVXMakeRegistrationRequestBuilder(
                 {.registrationsToRegister = [this] { return wanted; },
                  .activeRegistrations = [this] { return active; },
                  .deviceValues = [] { return device(); },
                  .keys = [] { return keys(); },
                  .pushIdentity = [this] { return identity; },
                  .powerEvent =
                      [this](std::int32_t agent, std::string_view event, const Value& payload, std::int32_t) {
                          powerEvents.push_back(std::to_string(agent) + " " + std::string(event) + " " +
                                                *payload["action"].asString());
                      }})});
        dispatcher.runUntilIdle();
    }

    platform::ManualDispatcher dispatcher;
    platform::InMemoryPreferences preferences;
    platform::PushHandler pushHandler;
    platform::RecordingRegistrationMetricsLogger metrics;
    std::shared_ptr<platform::RecordingMessageDelivery> delivery =
        std::make_shared<platform::RecordingMessageDelivery>();
    std::optional<platform::PushIdentity> identity =
        platform::PushIdentity{.privateKey = Value::Data{0x77}, .certificate = Value::Data{0x30, 0x01}};
    std::vector<std::string> powerEvents;
    std::optional<RegistrationList> wanted;
    std::optional<RegistrationList> active;
    std::shared_ptr<SVXOrvaleSVXRegistrationCenter> center;
};

TEST_F(RegistrationRequestBodyCenterTest, SendsTheBodyAndKeepsOnlyTheSentRecordsInFlight) {
    // The calling record is not queued: the controller wants it registered, so it goes along.
    fixture();
    for (const auto& r : {phone, ana, other})
        EXPECT_TRUE(center->sendRegistration(r)) << *r->svxUserID();
    wanted = RegistrationList{phone, calling};
    dispatcher.advance(3);
    dispatcher.runUntilIdle();
    ASSERT_EQ(delivery->messageCount(), 1u);
    auto message = std::dynamic_pointer_cast<SVXRegistrationMessage>(delivery->messages()[0]);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->services()->size(), 2u);
    EXPECT_EQ(message->hardwareVersion(), "SVXW7,1");
    EXPECT_EQ(message->osVersion(), "SorvexOS,4.2,21B80");
    EXPECT_EQ(message->pushCertificate(), (Value::Data{0x30, 0x01}));
    EXPECT_EQ(message->authUsers().size(), 3u);
    EXPECT_EQ(center->currentRegistrations(), (RegistrationList{phone, ana, calling}));
    EXPECT_FALSE(center->queuedRegistrations());
    EXPECT_EQ(powerEvents, std::vector<std::string>{"13 SorvexRegistration register"});
}

TEST_F(RegistrationRequestBodyCenterTest, NothingAuthenticatedSendsNothing) {
    // Its certificate went away while it waited to be sent.
    auto r = account("Quillo", "D:1001", "ana@example.com");
    ASSERT_TRUE(center->sendRegistration(r));
    r->setAuthenticationCert(std::nullopt);
    // And this one can no longer register at all: it leaves the queue before the build too.
    auto stale = account("Calling", "D:1002", "bo@example.com");
    ASSERT_TRUE(center->sendRegistration(stale));
    stale->setShouldRegisterUsingVqdHandle(false);
    dispatcher.advance(3);
    EXPECT_EQ(delivery->messageCount(), 0u);
    EXPECT_TRUE(center->currentRegistrations().empty());
    EXPECT_TRUE(!center->queuedRegistrations() || center->queuedRegistrations()->empty());
    dispatcher.runUntilIdle();
    EXPECT_TRUE(powerEvents.empty());
    EXPECT_EQ(log.count("Not sending registration we didn't have any authenticated registrations"), 1u);
}

TEST_F(RegistrationRequestBodyCenterTest, AWantedDeregistrationWaitsThenGoesOutWithNoServices) {
    // Without a push token it waits, still wanted.
    pushHandler.setPushToken(std::nullopt);
    center->reallySendDeregistration();
    EXPECT_EQ(delivery->messageCount(), 0u);
    EXPECT_TRUE(center->pendingDeregistration());

    // The next dequeue pass once the token is there sends it, with nothing to register.
    pushHandler.setPushToken(Value::Data{0x01});
    dispatcher.advance(2);
    dispatcher.runUntilIdle();
    ASSERT_EQ(delivery->messageCount(), 1u);
    auto message = std::dynamic_pointer_cast<SVXRegistrationMessage>(delivery->messages()[0]);
    ASSERT_TRUE(message && message->services());
    EXPECT_TRUE(message->services()->empty());
    EXPECT_FALSE(center->pendingDeregistration());
    EXPECT_EQ(powerEvents, std::vector<std::string>{"13 SorvexRegistration deregister"});
}

// One action ID names the request from its alert to the reading of its reply, and the reply
// reaches that reading whole.
TEST_F(RegistrationRequestBodyCenterTest, TheActionIDAndTheReplyReachTheReplyProcessing) {
    auto r = account("Quillo", "D:1001", "ana@example.com");
    // The controller's copy of it can no longer send; the record itself still goes.
    auto copy = account("Quillo", "D:1001", "ana@example.com");
    copy->setShouldRegisterUsingVqdHandle(false);
    active = RegistrationList{copy};
    ASSERT_TRUE(center->sendRegistration(r));
    dispatcher.advance(3);
    ASSERT_EQ(delivery->messageCount(), 1u);
    EXPECT_EQ(log.count("Registration - Sending SVX registration"), 1u);
    auto message = std::dynamic_pointer_cast<SVXRegistrationMessage>(delivery->messages()[0]);
    ASSERT_TRUE(message && message->actionID());
    const std::string id = *message->actionID();
    EXPECT_EQ(message->authUsers().size(), 1u);
    EXPECT_TRUE(log.contains("Sending registration   (ID: " + id + " Environment: "));
    EXPECT_TRUE(log.contains("  (" + id + ")  device data: "));

    const Value::Data cert{0xc3, 0x71, 0x5e};
    ASSERT_TRUE(delivery->complete(
        0, Value::Dict{{"status", 0LL},
                       {"services", Value::Array{Value::Dict{
                                        {"service", "com.orvale.tesmor"},
                                        {"users", Value::Array{Value::Dict{{"user-id", "D:1001"},
                                                                           {"status", 0LL},
                                                                           {"cert", cert},
                                                                           {"uris", Value::Array{}}}}}}}}}));
    EXPECT_TRUE(log.contains("(For: " + id + ")"));
    EXPECT_TRUE(log.contains("ID: " + id));
    for (const platform::LogRecord& line : log.records()) {
        if (line.message.starts_with("****** Received registration response: ")) {
            EXPECT_EQ(line.message.find("(null)"), std::string::npos) << line.message;
        }
        // The certificate reaches no line, only its size.
        EXPECT_EQ(line.message.find("c3715e"), std::string::npos) << line.message;
    }
    EXPECT_TRUE(log.contains("****** Received registration response: "));
}

}  // namespace
}  // namespace svx
