// A phone-number record from the registration controller's request to registered: the SMS
// identification is a fake that answers with a number and a signature; the authentication and the
// registration go to an identity server on loopback through the real SVX center and HTTP delivery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/orvale_sms_registration_center.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/orvale_svx_registration_center_requests_adapter.h"
#include "daemon/registration/server/registration_request_body.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery_http.h"
#include "platform/message_delivery_test_server.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/push_identity.h"
#include "platform/queue.h"
#include "platform/registration_key_pair.h"
#include "platform/registration_metrics.h"
#include "platform/server_bag.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using Registration = std::shared_ptr<SVXOrvaleRegistration>;

constexpr const char* kNumber = "+15550001";
const Value::Data kPushToken{0x70, 0x75, 0x73, 0x68};
const Value::Data kSignature{'s', 'i', 'g'};

// Identifies the device at once, as the telephony side would once the SMS came back: the number
// becomes the main ID, the signature the token, and the old certificates and URIs go.
class IdentifyingSMSCenter final : public SVXOrvaleSMSRegistrationCenter {
  public:
    using SVXOrvaleSMSRegistrationCenter::SVXOrvaleSMSRegistrationCenter;
    void sendRegistration(const Registration& registration) override {
        ++sent;
        platform::Queue::main().async([this, registration] {
            registration->setMainID(std::string(kNumber));
            const std::string token = platform::VroStringFromBaseData(kSignature);
            registration->setAuthenticationToken(token);
            registration->setAuthenticationCert(std::nullopt);
            registration->setRegistrationCert(std::nullopt);
            registration->setUris(std::nullopt);
            for (const auto& listener : listeners())
                listener->centerSucceededIdentification(*this, registration, kNumber, token);
        });
    }
    int sent = 0;
};

// The center needs the controller and the controller joins the center's listeners when it is
// made: this stands for the center until it exists, then forwards to it and keeps it until the
// controller has left its listeners.
class CenterOnceMade final : public SVXOrvaleSVXRegistrationCenterRequests {
  public:
    void attach(std::shared_ptr<SVXOrvaleSVXRegistrationCenter> center) {
        m_kept = std::move(center);
        m_center.emplace(m_kept.get());
        for (const auto& listener : m_early)
            if (auto strong = listener.lock())
                m_center->addListener(strong);
    }
    bool authenticateRegistration(const Registration& r) override {
        return m_center->authenticateRegistration(r);
    }
    bool sendRegistration(const Registration& r) override { return m_center->sendRegistration(r); }
    bool sendDeregistration(const Registration& r) override { return m_center->sendDeregistration(r); }
    bool sendSignatureRecovery(const Registration& r) override { return m_center->sendSignatureRecovery(r); }
    bool queryValidatedEmailsForRegistration(const Registration& r, bool allowPasswordPrompt) override {
        return m_center->queryValidatedEmailsForRegistration(r, allowPasswordPrompt);
    }
    void reportSpamWithMessages(const Value::Array& messages, const std::string& uri,
                                const Registration& r) override {
        m_center->reportSpamWithMessages(messages, uri, r);
    }
    void cancelActionsForRegistrationInfo(const Registration& r) override {
        m_center->cancelActionsForRegistrationInfo(r);
    }
    void addListener(const std::shared_ptr<SVXOrvaleSVXRegistrationCenterListener>& listener) override {
        if (m_center)
            m_center->addListener(listener);
        else
            m_early.push_back(listener);
    }
    void removeListener(const SVXOrvaleSVXRegistrationCenterListener* listener) override {
        if (m_center)
            m_center->removeListener(listener);
    }

  private:
    std::shared_ptr<SVXOrvaleSVXRegistrationCenter> m_kept;
    std::optional<SVXOrvaleSVXRegistrationCenterRequestsAdapter> m_center;
    std::vector<std::weak_ptr<SVXOrvaleSVXRegistrationCenterListener>> m_early;
};

class TestPushIdentity final : public platform::PushIdentitySource {
  public:
    std::optional<platform::PushIdentity> copyIdentity() override {
        const platform::TestIdentity& identity = platform::TestIdentity::shared();
        return platform::PushIdentity{identity.privateKey, identity.certificate};
    }
};

class Listener final : public SVXOrvaleRegistrationControllerListener {
  public:
    void registrationControllerRegistrationWillStart(SVXOrvaleRegistrationController&,
                                                     const Registration&) override {
        heard.emplace_back("willStart");
    }
    void registrationControllerRegistrationUpdated(SVXOrvaleRegistrationController&,
                                                   const Registration&) override {
        heard.emplace_back("updated");
    }
    void registrationControllerRegistrationSucceeded(SVXOrvaleRegistrationController&,
                                                     const Registration&) override {
        heard.emplace_back("succeeded");
    }
    void registrationControllerRegistrationFailed(SVXOrvaleRegistrationController&, const Registration&,
                                                  SVXRegistrationError,
                                                  const std::optional<Value::Dict>&) override {
        heard.emplace_back("failed");
    }
    std::vector<std::string> heard;
};

TEST(RegistrationFlowLoopbackTest, APhoneNumberIsIdentifiedAuthenticatedAndRegisteredAgainstALoopbackServer) {
    platform::ManualDispatcher dispatcher;
    testing::RecordWorld world;
    world.device.smsIdentification = true;
    world.device.simInserted = true;
    platform::InMemoryPreferences preferences;
    platform::PushHandler pushHandler;
    pushHandler.setPushToken(kPushToken);
    platform::RecordingRegistrationMetricsLogger metrics;
    TestPushIdentity pushIdentity;
    const platform::TestIdentity& identity = platform::TestIdentity::shared();
    auto keys = SVXOrvaleRegistrationKeyManager::create({
        .store = &world.credentials,
        .preferences = &preferences,
        .copyKeyPair =
            [] {
                static const auto pair = *platform::RSAKeyPair::generate();
                return platform::RegistrationKeyPairRead{.keys = pair, .signature = "key-pair-signature"};
            },
    });

    // One answer serves both requests: the authentication reads the user ID and certificate, the
    // registration the services.
    platform::IdentityServer server;
    ASSERT_TRUE(server.bound());
    auto bag = std::make_shared<platform::InMemoryServerBag>();
    bag->setObject("id-authenticate-phone-number", Value(server.url("/authenticate")));
    bag->setObject("id-register", Value(server.url("/register")));
    const std::string userID = std::string("U:") + kNumber;
    const Value user(
        Value::Dict{{"user-id", Value(userID)},
                    {"status", Value(0)},
                    {"cert", Value(Value::Data{0xc0, 0xde})},
                    {"uris", Value(Value::Array{Value(Value::Dict{{"uri", Value("tel:+15550001")}})})}});
    server.replyMap(
        {{"status", Value(0)},
         {"user-id", Value(userID)},
         {"cert", Value(identity.certificate)},
         {"services", Value(Value::Array{Value(Value::Dict{{"service", Value("com.orvale.tesmor")},
                                                           {"users", Value(Value::Array{user})}})})}});

    IdentifyingSMSCenter sms(
        {.deviceSupport = &world.device, .preferences = &preferences, .pushHandler = &pushHandler});
    CenterOnceMade svx;
    int smsCounterResets = 0;
    SVXOrvaleRegistrationController controller({.deviceSupport = &world.device,
                                                .resetSMSCounter = [&] { ++smsCounterResets; },
                                                .smsCenter = &sms,
                                                .svxCenter = &svx});
    auto center = SVXOrvaleSVXRegistrationCenter::create(
        {.httpDelivery = std::make_shared<platform::VroHTTPMessageDelivery>(
             platform::VroHTTPMessageDelivery::Configuration{.userAgent = kSVXRegistrationCenterUserAgent,
                                                             .completionQueue = &platform::Queue::main(),
                                                             .bag = bag}),
         .pushHandler = &pushHandler,
         .metrics = &metrics,
         .network = &world.network,
         .alertPreferences = &preferences,
         .reply = {.preferences = &preferences,
                   .deviceSupport = &world.device,
                   .didRegisterIdentity = [] {},
                   .registerInfo = [](const auto&) {}},
         .buildRegistrationRequest = SVXMakeRegistrationRequestBuilder(
             {.registrationsToRegister = [] { return std::nullopt; },
              .deviceValues = [] { return SVXRegistrationDeviceValues{}; },
              .keys =
                  [&] {
                      return SVXRegistrationKeyValues{.publicData = Value::Data{0x01},
                                                      .keyPairSignature = "signature",
                                                      .identityPrivateKey = identity.privateKey,
                                                      .identityPublicKey = identity.certificate};
                  },
              .pushIdentity =
                  [&] {
                      return std::optional<platform::PushIdentity>(
                          platform::PushIdentity{identity.privateKey, identity.certificate});
                  }}),
         .controller = &controller,
         .keyManager = keys.get(),
         .velkor = &world.velkor,
         .passwords = &world.passwords,
         .deviceSupport = &world.device,
         .pushIdentity = &pushIdentity});
    svx.attach(center);
    auto listener = std::make_shared<Listener>();
    controller.addListener(listener);

    auto record = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
    record->setServiceType("Quillo");
    record->setPushToken(kPushToken);
    ASSERT_TRUE(controller.registerInfo(record));
    EXPECT_EQ(record->registrationStatus(), kSVXDRegistrationStatusWaitingForAuthenticationResponse);
    ASSERT_TRUE(controller.activeRegistrations());
    EXPECT_THAT(*controller.activeRegistrations(), ElementsAre(record));

    dispatcher.runUntilIdle();  // identified: the authentication waits for the send delay
    EXPECT_EQ(record->mainID(), kNumber);
    // Each step waits at most the send and dequeue delays; the replies come from the server's
    // thread, so the main queue is run until the record is registered, within a bound.
    for (int i = 0; i < 400 && record->registrationStatus() != kSVXDRegistrationStatusRegistered; ++i) {
        dispatcher.advance(0.5);
        dispatcher.runUntilIdle();
    }

    EXPECT_EQ(record->registrationStatus(), kSVXDRegistrationStatusRegistered);
    EXPECT_EQ(record->svxUserID(), userID);
    EXPECT_EQ(record->authenticationCert(), identity.certificate);
    EXPECT_EQ(record->registrationCert(), (Value::Data{0xc0, 0xde}));
    EXPECT_EQ(sms.sent, 1);
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/authenticate");
    EXPECT_EQ(seen[1].path, "/register");
    // Already sending when the authenticated update was due, so only the outcome is told.
    EXPECT_THAT(listener->heard, ElementsAre("willStart", "succeeded"));
    EXPECT_EQ(smsCounterResets, 1);
}

}  // namespace
}  // namespace svx
