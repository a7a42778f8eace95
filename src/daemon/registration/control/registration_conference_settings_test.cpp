#include <gtest/gtest.h>

#include <limits>

#include "daemon/registration/control/registration_utilities.h"
#include "platform/preferences.h"

namespace svx {
namespace {

// Settings come from hand edits and tools: every kind is read without trusting it.
TEST(SVXConferenceSettingsTest, SwitchesOfAnyKind) {
    struct Case {
        const char* name;
        platform::Value value;
        bool on;
        std::int64_t number;
    };
    const Case cases[] = {
        {"absent", {}, false, 0},
        {"true", platform::Value(true), true, 0},
        {"false", platform::Value(false), false, 0},
        {"integer", platform::Value(45), true, 45},
        {"zero", platform::Value(0), false, 0},
        {"negative", platform::Value(-7), true, -7},
        {"real", platform::Value(45.9), true, 45},
        {"huge real", platform::Value(1e300), true, std::numeric_limits<std::int32_t>::max()},
        {"not a number", platform::Value(std::numeric_limits<double>::quiet_NaN()), false, 0},
        {"text", platform::Value("45"), false, 0},
        {"dictionary", platform::Value(platform::Value::Dict{{"a", platform::Value(1)}}), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::InMemoryPreferences preferences;
        if (!c.value.isNull()) {
            ASSERT_TRUE(preferences.setValue("switch", c.value, kSVXConferencePreferencesDomain));
        }
        EXPECT_EQ(SVXConferenceBoolForKey("switch", &preferences), c.on);
        EXPECT_EQ(SVXConferenceIntForKey("switch", &preferences), c.number);
    }
}

}  // namespace
}  // namespace svx
