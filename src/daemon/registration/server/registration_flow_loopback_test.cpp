// A phone-number record from the registration controller's request to registered: the SMS
// identification is a fake that answers with a number and a signature, the registration goes to
// an identity server on loopback through the real SVX center and HTTP delivery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_sms_registration_center.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/orvale_svx_registration_center_requests_adapter.h"
#include "daemon/registration/server/registration_request_body.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_http.h"
#include "platform/message_delivery_test_server.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/queue.h"
#include "platform/registration_metrics.h"
#include "platform/server_bag.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using Registration = std::shared_ptr<SVXOrvaleRegistration>;

constexpr const char* kNumber = "+15550001";
const Value::Data kPushToken{0x70, 0x75, 0x73, 0x68};

// Identifies the device at once, as the telephony side would once the SMS came back: the number
// becomes the main ID, the signature the token, and the old certificates and URIs go.
class IdentifyingSMSCenter final : public SVXOrvaleSMSRegistrationCenter {
  public:
    using SVXOrvaleSMSRegistrationCenter::SVXOrvaleSMSRegistrationCenter;
    void sendRegistration(const Registration& registration) override {
        ++sent;
        platform::Queue::main().async([this, registration] {
            registration->setMainID(std::string(kNumber));
            registration->setAuthenticationToken("sms-signature");
            registration->setAuthenticationCert(std::nullopt);
            registration->setRegistrationCert(std::nullopt);
            registration->setUris(std::nullopt);
            for (const auto& listener : listeners())
                listener->centerSucceededIdentification(*this, registration, kNumber, "sms-signature");
        });
    }
    int sent = 0;
};

// The real center for everything but the authentication request, whose sender does not yet ask
// for a certificate: this answers it as the identity server would (user ID and certificate) and
// reports the success through the center's own notification.
class AuthenticationAnsweringCenter final : public SVXOrvaleSVXRegistrationCenterRequestsAdapter {
  public:
    AuthenticationAnsweringCenter(SVXOrvaleSVXRegistrationCenter& center, Value::Data certificate)
        : SVXOrvaleSVXRegistrationCenterRequestsAdapter(&center),
          m_center(center),
          m_certificate(certificate) {}
    bool authenticateRegistration(const Registration& registration) override {
        ++authentications;
        platform::Queue::main().async([this, registration] {
            registration->setSvxUserID(std::string("U:") + kNumber);
            registration->setAuthenticationCert(m_certificate);
            m_center.notifySVXAuthenticationSuccess(registration);
        });
        return true;
    }
    int authentications = 0;

  private:
    SVXOrvaleSVXRegistrationCenter& m_center;
    Value::Data m_certificate;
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
    world.device.simInserted = true;
    platform::InMemoryPreferences preferences;
    platform::PushHandler pushHandler;
    pushHandler.setPushToken(kPushToken);
    platform::RecordingRegistrationMetricsLogger metrics;

    platform::IdentityServer server;
    ASSERT_TRUE(server.bound());
    auto bag = std::make_shared<platform::InMemoryServerBag>();
    bag->setObject("id-register", Value(server.url("/register")));
    const Value user(
        Value::Dict{{"user-id", Value(std::string("U:") + kNumber)},
                    {"status", Value(0)},
                    {"cert", Value(Value::Data{0xc0, 0xde})},
                    {"uris", Value(Value::Array{Value(Value::Dict{{"uri", Value("tel:+15550001")}})})}});
    server.replyMap(
        {{"status", Value(0)},
         {"services", Value(Value::Array{Value(Value::Dict{{"service", Value("com.orvale.tesmor")},
                                                           {"users", Value(Value::Array{user})}})})}});

    const platform::TestIdentity& identity = platform::TestIdentity::shared();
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
                  }})});
    AuthenticationAnsweringCenter svx(*center, identity.certificate);
    IdentifyingSMSCenter sms(
        {.deviceSupport = &world.device, .preferences = &preferences, .pushHandler = &pushHandler});
    int smsCounterResets = 0;
    SVXOrvaleRegistrationController controller({.deviceSupport = &world.device,
                                                .resetSMSCounter = [&] { ++smsCounterResets; },
                                                .smsCenter = &sms,
                                                .svxCenter = &svx});
    auto listener = std::make_shared<Listener>();
    controller.addListener(listener);

    auto record = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
    record->setServiceType("Quillo");
    record->setPushToken(kPushToken);
    ASSERT_TRUE(controller.registerInfo(record));
    EXPECT_EQ(record->registrationStatus(), kSVXDRegistrationStatusWaitingForAuthenticationResponse);
    ASSERT_TRUE(controller.activeRegistrations());
    EXPECT_THAT(*controller.activeRegistrations(), ElementsAre(record));

    dispatcher.runUntilIdle();  // identified, authenticated, and queued for registration
    EXPECT_EQ(record->mainID(), kNumber);
    EXPECT_EQ(record->registrationStatus(), kSVXDRegistrationStatusHTTPRegistering);
    // The dequeue pass after the authentication queues the registration again, which restarts
    // the send delay: the request goes 5 s from now.
    dispatcher.advance(5);
    for (int i = 0; i < 200 && record->registrationStatus() != kSVXDRegistrationStatusRegistered; ++i)
        dispatcher.runUntilIdle();

    EXPECT_EQ(record->registrationStatus(), kSVXDRegistrationStatusRegistered);
    EXPECT_EQ(record->registrationCert(), (Value::Data{0xc0, 0xde}));
    EXPECT_EQ(sms.sent, 1);
    EXPECT_EQ(svx.authentications, 1);
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].path, "/register");
    // Already sending when the authenticated update was due, so only the outcome is told.
    EXPECT_THAT(listener->heard, ElementsAre("willStart", "succeeded"));
    EXPECT_EQ(smsCounterResets, 1);
}

}  // namespace
}  // namespace svx
