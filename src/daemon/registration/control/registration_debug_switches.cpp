#include "daemon/registration/control/registration_debug_switches.h"

#include "platform/log.h"

namespace svx {

bool SVXRegistrationDebugSwitchIsOn(const SVXRegistrationDebugSwitch& debugSwitch,
                                    platform::DeviceSupport& device, platform::Preferences& preferences) {
    if (!device.isInternalInstall())
        return false;
    const platform::Value value = preferences.copyValue(debugSwitch.key, kSVXRegistrationDebugDomain);
    const bool on = value.asBool().value_or(false);
    if (on)
        SVX_LOG_DEFAULT("Registration", "%s", debugSwitch.logLine);
    return on;
}

namespace {
bool isOn(const SVXRegistrationDebugSwitch& debugSwitch) {
    return SVXRegistrationDebugSwitchIsOn(debugSwitch, platform::DeviceSupport::shared(),
                                          platform::Preferences::shared());
}
}  // namespace

bool SVXShouldFakeBadSIM() {
    return isOn(kSVXFakeBadSIMSwitch);
}

bool SVXShouldFakeSMSCharge() {
    return isOn(kSVXFakeSMSChargeSwitch);
}

bool SVXShouldFakePhoneNumberChallenge() {
    return isOn(kSVXFakePhoneNumberChallengeSwitch);
}

bool SVXShouldFakeEmailChallenge() {
    return isOn(kSVXFakeEmailChallengeSwitch);
}

bool SVXShouldFakeIdentityRegeneration() {
    return isOn(kSVXFakeIdentityRegenerationSwitch);
}

}  // namespace svx
