// Switches with which a tester forces registration paths that are rare in normal use. They are
// booleans in the preferences domain "com.orvale.registration", honoured only on an internal
// install (on any other install every switch reads as off, without a look at the domain), and
// read afresh at each decision.
#pragma once

#include <string_view>

#include "platform/device_support.h"
#include "platform/preferences.h"

namespace svx {

inline constexpr const char* kSVXRegistrationDebugDomain = "com.orvale.registration";

// One switch: its key and the line it logs each time it reads as on.
struct SVXRegistrationDebugSwitch {
    const char* key;
    const char* logLine;
};

inline constexpr SVXRegistrationDebugSwitch kSVXFakeBadSIMSwitch{
    "fakeBadSIM", "*********** Faking bad SIM, switch is ON !! ***********"};
inline constexpr SVXRegistrationDebugSwitch kSVXFakeSMSChargeSwitch{
    "fakeSMSCharge", "*********** Faking SMS charge, switch is ON !! ***********"};
inline constexpr SVXRegistrationDebugSwitch kSVXFakePhoneNumberChallengeSwitch{
    "fakePhoneNumberChallenge", "*********** Faking phone number challenge, switch is ON !! ***********"};
inline constexpr SVXRegistrationDebugSwitch kSVXFakeEmailChallengeSwitch{
    "fakeEmailChallenge", "*********** Faking email challenge, switch is ON !! ***********"};
inline constexpr SVXRegistrationDebugSwitch kSVXFakeIdentityRegenerationSwitch{
    "fakeIdentityRegeneration", "*********** Faking identity regeneration, switch is ON !! ***********"};

// The switch's value on this install, with the line logged when it is on.
bool SVXRegistrationDebugSwitchIsOn(const SVXRegistrationDebugSwitch& debugSwitch,
                                    platform::DeviceSupport& device, platform::Preferences& preferences);

// The accessors, on the process's device support and preferences. Any thread.
bool SVXShouldFakeBadSIM();
bool SVXShouldFakeSMSCharge();
bool SVXShouldFakePhoneNumberChallenge();
bool SVXShouldFakeEmailChallenge();
bool SVXShouldFakeIdentityRegeneration();

}  // namespace svx
