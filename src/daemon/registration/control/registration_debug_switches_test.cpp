#include "daemon/registration/control/registration_debug_switches.h"

#include <gtest/gtest.h>

#include "platform/log.h"

namespace svx {
namespace {

class FakeDeviceSupport : public platform::DeviceSupport {
  public:
    bool internal = false;
    bool isInternalInstall() override { return internal; }
};

TEST(RegistrationDebugSwitchesTest, HonouredOnlyOnInternalInstallsAndLoggedEachTimeTheyAreOn) {
    const SVXRegistrationDebugSwitch* switches[] = {
        &kSVXFakeBadSIMSwitch, &kSVXFakeSMSChargeSwitch, &kSVXFakePhoneNumberChallengeSwitch,
        &kSVXFakeEmailChallengeSwitch, &kSVXFakeIdentityRegenerationSwitch};
    struct Case {
        bool internal;
        platform::Value stored;
        bool expected;
    };
    const Case cases[] = {
        {false, platform::Value(true), false},  // never read on other installs
        {true, platform::Value(), false},       // absent
        {true, platform::Value("yes"), false},  // not a boolean
        {true, platform::Value(false), false}, {true, platform::Value(true), true},
    };
    for (const SVXRegistrationDebugSwitch* debugSwitch : switches) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(debugSwitch->key) + " internal " + std::to_string(c.internal) + " " +
                         c.stored.description());
            FakeDeviceSupport device;
            device.internal = c.internal;
            platform::InMemoryPreferences preferences;
            ASSERT_TRUE(preferences.setValue(debugSwitch->key, c.stored, kSVXRegistrationDebugDomain));
            platform::CapturedLog log;
            EXPECT_EQ(SVXRegistrationDebugSwitchIsOn(*debugSwitch, device, preferences), c.expected);
            EXPECT_EQ(SVXRegistrationDebugSwitchIsOn(*debugSwitch, device, preferences), c.expected);
            EXPECT_EQ(log.count(debugSwitch->logLine), c.expected ? 2u : 0u);
        }
    }
}

}  // namespace
}  // namespace svx
