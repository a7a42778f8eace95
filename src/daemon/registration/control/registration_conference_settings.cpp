// The conference domain's switches, read the way a cached domain read takes them: settings are
// written by hand or by tools, so a number stands in for a boolean and a real for an integer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "daemon/registration/control/registration_utilities.h"
#include "platform/preferences.h"

namespace svx {

namespace {

platform::Value conferenceValue(std::string_view key, platform::Preferences* preferences) {
    platform::Preferences& prefs = preferences ? *preferences : platform::Preferences::shared();
    return prefs.copyValue(key, kSVXConferencePreferencesDomain);
}

}  // namespace

bool SVXConferenceBoolForKey(std::string_view key, platform::Preferences* preferences) {
    const platform::Value value = conferenceValue(key, preferences);
    if (auto flag = value.asBool())
        return *flag;
    if (auto number = value.asReal())
        return *number != 0 && !std::isnan(*number);
    return false;
}

std::int64_t SVXConferenceIntForKey(std::string_view key, platform::Preferences* preferences) {
    const platform::Value value = conferenceValue(key, preferences);
    auto number = value.asReal();
    if (!number || !std::isfinite(*number))
        return 0;
    // Kept to 32 bits, as the settings reader's integers are.
    constexpr double kLow = std::numeric_limits<std::int32_t>::min();
    constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int64_t>(std::trunc(std::clamp(*number, kLow, kHigh)));
}

}  // namespace svx
