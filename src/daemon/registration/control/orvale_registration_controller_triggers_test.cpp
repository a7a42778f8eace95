#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/dunmara.h"
#include "platform/entitlement_support.h"
#include "platform/log.h"
#include "platform/network_support.h"
#include "platform/notification_center.h"
#include "platform/scoped_test_root.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Record = std::shared_ptr<SVXOrvaleRegistration>;

class Device final : public testing::FakeDeviceSupport {
  public:
    bool supportsOrvaleIDIdentification() override { return orvaleIDIdentification; }
    bool registrationSupported() override { return registration; }
    bool vistroSupported() override { return vistro; }
    bool callingSupported() override { return calling; }
    bool quilloSupported() override { return quillo; }
    bool sorvexSupported() override { return sorvex; }
    bool isC2KEquipment() override { return cdma; }
    bool isTelephonyDevice() override { return telephony; }

    bool orvaleIDIdentification = true;
    bool registration = true;
    bool vistro = true, calling = true, quillo = true, sorvex = true;
    bool cdma = false;
    bool telephony = false;
};

class Carrier final : public platform::EntitlementSupport {
  public:
    platform::Value::Dict registrationState() override { return state; }
    bool vistroNonWiFiEntitled() override { return nonWiFiEntitled; }

    platform::Value::Dict state;
    bool nonWiFiEntitled = true;
};

class Policy final : public platform::NetworkSupport {
  public:
    bool allowAnyNetwork() override { return anyNetwork; }
    bool anyNetwork = false;
};

class Radio final : public platform::MobileNetworkManager {
  public:
    bool inValidSIMState() override { return validSIM; }
    bool isSIMLocked() override { return locked; }
    bool isAirplaneModeEnabled() override { return airplane; }
    void showSIMUnlock() override { ++unlockPrompts; }

    bool validSIM = true;
    bool locked = false;
    bool airplane = false;
    int unlockPrompts = 0;
};

platform::Value::Dict canRegister(std::int64_t value) {
    return {{platform::VroDqtRegistrationStatusCanRegisterKey, platform::Value(value)}};
}

// ----- capability checks ---------------------------------------------------------------------

TEST(RegistrationControllerCapabilityTest, ServiceSupportChecksTheTypeFirstThenTheFamily) {
    struct Case {
        const char* name;
        std::int64_t type;
        std::string serviceType;
        void (*setUp)(Device&);
        bool supported;
        const char* line;  // the refusal's line, none when supported
    };
    const std::string zelkin = std::string(kSVXZelkinServiceTypePrefix) + ".test";
    const Case cases[] = {
        {"phone number, SMS identification", 0, SVXRegistrationServiceTypeVistro,
         [](Device& d) { d.smsIdentification = true; }, true, nullptr},
        {"phone number without SMS identification", 0, SVXRegistrationServiceTypeVistro, [](Device&) {},
         false, "System does not support SMS identification"},
        // The type decides before the family is looked at.
        {"account without account identification", 1, SVXRegistrationServiceTypeVistro,
         [](Device& d) {
             d.orvaleIDIdentification = false;
             d.vistro = false;
         },
         false, "System does not support Orvale ID identification"},
        {"unknown type", 7, SVXRegistrationServiceTypeQuillo, [](Device&) {}, false,
         "We don't support this unknown registration type (7)"},
        {"video calling unsupported", 1, SVXRegistrationServiceTypeVistro,
         [](Device& d) { d.vistro = false; }, false, "System does not support Vistro"},
        {"calling unsupported", 1, SVXRegistrationServiceTypeCalling, [](Device& d) { d.calling = false; },
         false, "System does not support Calling"},
        {"messaging unsupported", 1, SVXRegistrationServiceTypeQuillo, [](Device& d) { d.quillo = false; },
         false, "System does not support Quillo"},
        {"private family unsupported", 1, zelkin, [](Device& d) { d.sorvex = false; }, false,
         "System does not support identity services"},
        // Another family's switch does not matter.
        {"messaging supported", 1, SVXRegistrationServiceTypeQuillo,
         [](Device& d) { d.vistro = d.calling = false; }, true, nullptr},
        {"private family supported", 1, zelkin, [](Device&) {}, true, nullptr},
        // A service's identifier counts as the registration service type it stands for.
        {"video calling by its service", 1, "com.orvale.qev", [](Device& d) { d.vistro = false; }, false,
         "System does not support Vistro"},
        {"messaging by its service", 1, "com.orvale.tesmor", [](Device&) {}, true, nullptr},
        {"screen sharing", 1, SVXRegistrationServiceTypeScreenSharing, [](Device&) {}, false,
         "We don't support this unknown registration service type (ScreenSharing)"},
        {"no service type", 1, "", [](Device&) {}, false,
         "We don't support this unknown registration service type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        c.setUp(device);
        platform::CapturedLog log;
        EXPECT_EQ(SVXOrvaleRegistrationController::systemSupportsService(c.serviceType, c.type, device),
                  c.supported);
        if (c.line) {
            EXPECT_EQ(log.count(c.line), 1u);
        }

        testing::RecordWorld world;
        auto r = world.record(c.type);
        r->setServiceType(c.serviceType);
        platform::CapturedLog recordLog;
        EXPECT_EQ(SVXOrvaleRegistrationController::systemSupportsRegistrationInfo(*r, device), c.supported);
        EXPECT_EQ(recordLog.count("We can't register this: "), c.supported ? 0u : 1u);
    }
}

TEST(RegistrationControllerCapabilityTest, SIMStateForRegistration) {
    struct Case {
        const char* name;
        bool smsIdentification;
        std::optional<platform::Value::Dict> state;
        bool simInserted;
        bool simRequired;
        bool valid;
        const char* line;
    };
    const Case cases[] = {
        // Nothing else is asked on a device that does not identify by SMS.
        {"no SMS identification", false, std::nullopt, false, true, true, nullptr},
        {"telephony says no, SIM in", true, canRegister(0), true, true, false,
         " SIM State says cannot register, registration State: "},
        {"no entry counts as no", true, platform::Value::Dict{}, true, true, false,
         " SIM State says cannot register"},
        {"SIM in", true, canRegister(1), true, true, true, nullptr},
        {"no SIM, none needed", true, canRegister(1), false, false, true, nullptr},
        {"no SIM, one needed", true, canRegister(2), false, true, false,
         " SIM is not inserted, cannot register"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        device.smsIdentification = c.smsIdentification;
        device.simInserted = c.simInserted;
        Carrier carrier;
        carrier.state = c.state.value_or(platform::Value::Dict{});
        Radio radio;
        radio.setRequiresSIMInserted(c.simRequired);
        platform::CapturedLog log;
        EXPECT_EQ(SVXOrvaleRegistrationController::validSIMStateForRegistration(device, carrier, radio),
                  c.valid);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
    // This device has no telephony: always valid.
    EXPECT_TRUE(SVXOrvaleRegistrationController::validSIMStateForRegistration());
}

// ----- the controller's checks and triggers --------------------------------------------------

class RegistrationControllerTriggersTest : public ::testing::Test {
  protected:
    RegistrationControllerTriggersTest() {
        device.smsIdentification = true;
        device.simInserted = true;
        carrier.state = canRegister(1);
        c.deviceSupport = &device;
        c.entitlementSupport = &carrier;
        c.networkSupport = &policy;
        c.mobileNetworkManager = &radio;
        c.systemMonitor = &monitor;
        c.notificationCenter = &notices;
        c.sendRegistration = [this](const Record& r) { registered.push_back(r); };
        c.sendDeregistration = [this](const Record& r) { deregistered.push_back(r); };
    }

    Record record(std::int64_t type, const char* mainID) {
        auto r = world.record(type);
        r->setServiceType(SVXRegistrationServiceTypeVistro);
        r->setMainID(mainID);
        r->setPushToken(platform::Value::Data{1, 2, 3});
        r->setUris(std::vector<std::string>{std::string("tel:") + mainID});
        return r;
    }

    platform::ScopedTestRoot root;
    testing::RecordWorld world;
    Device device;
    Carrier carrier;
    Policy policy;
    Radio radio;
    platform::SystemMonitor monitor;
    platform::NotificationCenter notices;
    SVXOrvaleRegistrationController::Collaborators c;
    std::vector<Record> registered;
    std::vector<Record> deregistered;
};

TEST_F(RegistrationControllerTriggersTest, CallStatesNeedRegistrationSetUpAndAUsableSIM) {
    struct Case {
        const char* name;
        bool registration, setup, telephony, phoneNumber, anyNetwork, airplane, validSIM, locked;
        bool accept, make;
        const char* acceptLine;
        const char* makeLine;
    };
    const Case cases[] = {
        {"all well", true, true, true, true, false, false, true, false, true, true, nullptr, nullptr},
        {"no registration", false, true, true, true, false, false, true, false, false, false,
         "Registration is not supported, we cannot accept calls",
         "Registration is not supported, we cannot make calls"},
        // Making calls asks about the set-up first.
        {"not set up", false, false, true, true, false, false, true, false, false, false,
         "Registration is not supported, we cannot accept calls",
         "We're not restored from backup yet, we cannot make calls"},
        {"bad SIM", true, true, true, true, false, false, false, false, false, false,
         "Not a valid sim state, we cannot accept calls", "Not a valid sim state, we cannot make calls"},
        {"locked SIM", true, true, true, true, false, false, true, true, false, false,
         "Not a valid sim state, we cannot accept calls", "Not a valid sim state, we cannot make calls"},
        {"bad SIM, any network", true, true, true, true, true, false, false, true, true, true, nullptr,
         nullptr},
        {"bad SIM, airplane", true, true, true, true, false, true, false, true, true, true, nullptr, nullptr},
        {"bad SIM, no telephony", true, true, false, true, false, false, false, true, true, true, nullptr,
         nullptr},
        {"bad SIM, account", true, true, true, false, false, false, false, true, true, true, nullptr,
         nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        device.registration = k.registration;
        monitor.setSetupForTesting(k.setup);
        device.telephony = k.telephony;
        policy.anyNetwork = k.anyNetwork;
        radio.airplane = k.airplane;
        radio.validSIM = k.validSIM;
        radio.locked = k.locked;
        radio.unlockPrompts = 0;
        SVXOrvaleRegistrationController controller(c);
        auto r =
            record(k.phoneNumber ? kSVXOrvaleRegistrationTypePhoneNumber : kSVXOrvaleRegistrationTypeVqdID,
                   "+15550001");
        platform::CapturedLog log;
        EXPECT_EQ(controller.validRegistrationStateToAcceptCallsForRegistration(r), k.accept);
        EXPECT_EQ(radio.unlockPrompts, 0);  // accepting never prompts
        EXPECT_EQ(controller.validRegistrationStateToMakeCallsForRegistration(r), k.make);
        if (k.acceptLine) {
            EXPECT_TRUE(log.contains(k.acceptLine));
        }
        if (k.makeLine) {
            EXPECT_TRUE(log.contains(k.makeLine));
        }
        const bool asked = k.registration && k.setup && k.telephony && k.phoneNumber && !k.anyNetwork &&
                           !k.airplane && k.locked;
        EXPECT_EQ(radio.unlockPrompts, asked ? 1 : 0);
    }
}

TEST_F(RegistrationControllerTriggersTest, SIMRemovedAndInsertedResendOnlyTheTrackedPhoneNumbers) {
    SVXOrvaleRegistrationController controller(c);
    // With nothing tracked a SIM change only logs.
    notices.post(platform::VistroDeviceSIMRemovedNotification);
    EXPECT_THAT(deregistered, IsEmpty());

    auto phone = record(kSVXOrvaleRegistrationTypePhoneNumber, "+15550001");
    auto account = record(kSVXOrvaleRegistrationTypeVqdID, "me@example.com");
    controller.startTrackingRegistration(phone);
    controller.startTrackingRegistration(account);

    notices.post(platform::VistroDeviceSIMRemovedNotification);
    EXPECT_THAT(deregistered, ElementsAre(phone));
    EXPECT_THAT(registered, IsEmpty());
    // The record stays tracked: the center's answer decides what becomes of it.
    ASSERT_TRUE(controller.trackedRegistrations());
    EXPECT_EQ(controller.trackedRegistrations()->size(), 2u);

    notices.post(platform::VistroDeviceSIMInsertedNotification);
    EXPECT_THAT(registered, ElementsAre(phone));
    EXPECT_THAT(deregistered, ElementsAre(phone));
}

TEST_F(RegistrationControllerTriggersTest, ACDMAMismatchReregistersOnlyThatPhoneNumber) {
    SVXOrvaleRegistrationController controller(c);
    auto matching = record(kSVXOrvaleRegistrationTypePhoneNumber, "+15550001");
    matching->setIsCDMA(platform::Value(true));
    auto unmarked = record(kSVXOrvaleRegistrationTypePhoneNumber, "+15550002");  // counts as not CDMA
    auto account = record(kSVXOrvaleRegistrationTypeVqdID, "me@example.com");
    controller.startTrackingRegistration(matching);
    controller.startTrackingRegistration(unmarked);
    controller.startTrackingRegistration(account);
    device.cdma = true;

    platform::CapturedLog log;
    notices.post(platform::VistroDeviceTechnologyChangedNotification);
    EXPECT_THAT(registered, ElementsAre(unmarked));
    EXPECT_EQ(log.count("  => Registration matches, not re-registering: "), 1u);

    // The telephony status runs the same check; each refusal stops it before the records.
    registered.clear();
    carrier.nonWiFiEntitled = false;
    notices.post(platform::VroDqtRegistrationStatusChangedNotification);
    EXPECT_THAT(registered, IsEmpty());
    EXPECT_TRUE(log.contains("  => Device is not entitled for this, ignoring tech change"));
    carrier.nonWiFiEntitled = true;
    carrier.state = canRegister(0);
    notices.post(platform::VroDqtRegistrationStatusChangedNotification);
    EXPECT_THAT(registered, IsEmpty());
    EXPECT_TRUE(log.contains("SIM Is not ready for registration, ignoring this."));
    carrier.state = canRegister(1);
    notices.post(platform::VroDqtRegistrationStatusChangedNotification);
    EXPECT_THAT(registered, ElementsAre(unmarked));
}

TEST_F(RegistrationControllerTriggersTest, ANameChangeWhileLockedIsSentAtTheFirstUnlock) {
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    monitor.setLockedForTesting(true);
    device.name = "Old Name";
    SVXOrvaleRegistrationController controller(c);
    auto phone = record(kSVXOrvaleRegistrationTypePhoneNumber, "+15550001");
    phone->setDeviceName("Old Name");
    auto account = record(kSVXOrvaleRegistrationTypeVqdID, "me@example.com");  // no name: differs
    controller.startTrackingRegistration(phone);
    controller.startTrackingRegistration(account);

    // Without a change only the nameless record differs.
    controller.pentavelPrefsChanged();
    device.name = "New Name";
    platform::CapturedLog log;
    controller.pentavelPrefsChanged();
    controller.pentavelPrefsChanged();  // twice: still deferred once
    EXPECT_EQ(controller.deviceName(), "New Name");
    EXPECT_EQ(log.count("Device name changed from Old Name to New Name"), 1u);
    EXPECT_EQ(log.count("Registration request: "), 0u);
    ASSERT_TRUE(controller.deferredRegistrations());
    EXPECT_THAT(*controller.deferredRegistrations(), ElementsAre(account, phone));
    EXPECT_EQ(phone->deviceName(), "Old Name");  // the flow updates it, not the trigger

    monitor.simulateUnlockForTesting();
    EXPECT_EQ(log.count("First unlock, checking deferred registrations: 2"), 1u);
    EXPECT_EQ(log.count("  => Sending deferred registration: "), 2u);
    EXPECT_EQ(log.count("Registration request: "), 2u);
    EXPECT_FALSE(controller.deferredRegistrations());

    // Unlocked, a change is sent at once.
    device.name = "Third Name";
    controller.pentavelPrefsChanged();
    EXPECT_EQ(log.count("Registration request: "), 4u);
    EXPECT_FALSE(controller.deferredRegistrations());
}

TEST_F(RegistrationControllerTriggersTest, AGoneControllerHearsNoMore) {
    {
        SVXOrvaleRegistrationController controller(c);
        controller.startTrackingRegistration(record(kSVXOrvaleRegistrationTypePhoneNumber, "+15550001"));
    }
    notices.post(platform::VistroDeviceSIMInsertedNotification);
    EXPECT_THAT(registered, IsEmpty());
    EXPECT_THAT(monitor.listeners(), IsEmpty());
}

}  // namespace
}  // namespace svx
