// For the registration center's request tests: a center on a recording delivery, the manual
// clock, in-memory stores, a controller, a key manager with a fixed key pair and a push identity
// the test controls. Only tests include it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/registration_message.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_recording.h"
#include "platform/preferences.h"
#include "platform/push_identity.h"
#include "platform/registration_key_pair.h"
#include "platform/registration_metrics.h"

namespace svx::testing {

inline const platform::Value::Data kCenterPushToken{0x01, 0x02, 0x03};
inline constexpr const char* kCenterKeyPairSignature = "key-pair-signature";

class FakePushIdentitySource : public platform::PushIdentitySource {
  public:
    std::optional<platform::PushIdentity> copyIdentity() override { return identity; }
    std::optional<platform::PushIdentity> identity = platform::PushIdentity{
        .privateKey = platform::Value::Data{0x6b, 0x65}, .certificate = platform::Value::Data{0xce}};
};

// What the listeners were told, per record.
class CenterResults : public SVXOrvaleSVXRegistrationCenterListener {
  public:
    struct Failure {
        Registration record;
        SVXRegistrationError error;
    };
    void centerSucceededSVXAuthentication(SVXOrvaleSVXRegistrationCenter&, const Registration& r) override {
        authenticated.push_back(r);
    }
    void centerFailedSVXAuthentication(SVXOrvaleSVXRegistrationCenter&, const Registration& r,
                                       SVXRegistrationError e,
                                       const std::optional<platform::Value::Dict>&) override {
        failed.push_back({r, e});
    }
    std::vector<Registration> authenticated;
    std::vector<Failure> failed;
};

class CenterRequestsTest : public ::testing::Test {
  protected:
    using RegistrationList = SVXOrvaleSVXRegistrationCenter::RegistrationList;
    using Registration = SVXOrvaleSVXRegistrationCenter::Registration;

    struct Built {
        double at;
        bool isDeregister;
    };

    void SetUp() override {
        pushHandler.setPushToken(kCenterPushToken);
        center = makeCenter();
    }

    // A fresh center (and recording delivery) on the fixture's collaborators; `http` in place of
    // the recording delivery when given.
    std::shared_ptr<SVXOrvaleSVXRegistrationCenter> makeCenter(
        std::shared_ptr<platform::VroMessageDelivery> http = nullptr) {
        delivery = std::make_shared<platform::RecordingMessageDelivery>();
        auto made = SVXOrvaleSVXRegistrationCenter::create(
            {.httpDelivery = http ? http : delivery,
             .pushHandler = &pushHandler,
             .metrics = &metrics,
             .network = &world.network,
             .alertPreferences = &preferences,
             .reply = {.preferences = &preferences,
                       .deviceSupport = &world.device,
                       .didRegisterIdentity = [] {},
                       .registerInfo = [](const auto&) {},
                       .isC2KEquipment = [] { return true; }},
             .buildRegistrationRequest =
                 [this](SVXOrvaleSVXRegistrationCenter&, RegistrationList&, bool isDeregister) {
                     built.push_back({platform::Clock::monotonicNow(), isDeregister});
                     auto message = std::make_shared<SVXRegistrationMessage>();
                     message->setPushToken(kCenterPushToken);
                     return message;
                 },
             .controller = &controller,
             .keyManager = keys.get(),
             .velkor = &world.velkor,
             .passwords = &world.passwords,
             .deviceSupport = &world.device,
             .pushIdentity = &pushIdentity,
             .powerEvent =
                 [this](std::int32_t agent, std::string_view event, const platform::Value& payload,
                        std::int32_t) {
                     powerEvents.push_back({agent, std::string(event), payload, 0});
                 },
             .updateDeviceHeartbeatExpiry =
                 [this](double expiry, const std::string& userID) { expiries.emplace_back(userID, expiry); },
             .authenticateWithProfileServer =
                 [this](const Registration& r, bool forceNewToken) {
                     profileAuthentications.emplace_back(r, forceNewToken);
                     return true;
                 }});
        results = std::make_shared<CenterResults>();
        made->addListener(results);
        dispatcher.runUntilIdle();
        return made;
    }

    std::shared_ptr<SVXOrvaleRegistration> phoneRecord(const std::string& number) {
        auto r = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
        r->setMainID(number);
        r->setServiceType("Quillo");
        r->setSvxUserID("U:" + number);
        r->setAuthenticationCert(platform::Value::Data{0xce, 0x01});
        r->setAuthenticationToken("c2lnbmF0dXJl");  // Base64 of "signature"
        r->setPushToken(kCenterPushToken);
        return r;
    }
    std::shared_ptr<SVXOrvaleRegistration> accountRecord(const std::string& email,
                                                         const std::string& serviceType) {
        auto r = world.record(kSVXOrvaleRegistrationTypeVqdID);
        r->setEmail(email);
        r->setProfileID("profile-7");
        r->setServiceType(serviceType);
        r->setSvxUserID("U:account");
        r->setAuthenticationCert(platform::Value::Data{0xce, 0x02});
        r->setAuthenticationToken("account-token");
        r->setPushToken(kCenterPushToken);
        return r;
    }

    template <class T>
    std::shared_ptr<T> sent(std::size_t index) const {
        const auto messages = delivery->messages();
        return index < messages.size() ? std::dynamic_pointer_cast<T>(messages[index]) : nullptr;
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    RecordWorld world;
    platform::InMemoryPreferences preferences;
    platform::PushHandler pushHandler;
    platform::RecordingRegistrationMetricsLogger metrics;
    SVXOrvaleRegistrationController controller{{.deviceSupport = &world.device}};
    std::shared_ptr<SVXOrvaleRegistrationKeyManager> keys = SVXOrvaleRegistrationKeyManager::create({
        .store = &world.credentials,
        .preferences = &preferences,
        .copyKeyPair =
            [] {
                static const auto pair = *platform::RSAKeyPair::generate();
                return platform::RegistrationKeyPairRead{.keys = pair, .signature = kCenterKeyPairSignature};
            },
    });
    FakePushIdentitySource pushIdentity;
    std::vector<platform::RecordingPowerLog::Entry> powerEvents;
    // What the queries handed on: dependent-registration expiries by user, profile-server
    // authentications with their force flag.
    std::vector<std::pair<std::string, double>> expiries;
    std::vector<std::pair<Registration, bool>> profileAuthentications;
    std::vector<Built> built;
    std::shared_ptr<platform::RecordingMessageDelivery> delivery;
    std::shared_ptr<CenterResults> results;
    std::shared_ptr<SVXOrvaleSVXRegistrationCenter> center;
};

}  // namespace svx::testing
