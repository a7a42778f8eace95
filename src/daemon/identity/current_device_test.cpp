#include "daemon/identity/current_device.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/value.h"

namespace svx {
namespace {

platform::Value storedIdentifier(platform::Preferences& preferences) {
    return preferences.copyValue(kSVXCurrentDeviceIdentifierKey, kSVXCurrentDevicePreferencesDomain);
}

TEST(SVXCurrentDeviceTest, CreatesAnUpperCaseUUIDOnceAndKeepsItAcrossInstances) {
    platform::InMemoryPreferences preferences;
    const std::string created = SVXCurrentDevice(preferences).deviceIdentifier();

    const auto parsed = platform::UUID::parse(created);
    ASSERT_TRUE(parsed) << created;
    EXPECT_EQ(parsed->string(), created);  // the upper-case form
    EXPECT_EQ(storedIdentifier(preferences), platform::Value(created));

    SVXCurrentDevice later(preferences);
    EXPECT_EQ(later.deviceIdentifier(), created);
    EXPECT_EQ(later.deviceIdentifier(), created);
}

TEST(SVXCurrentDeviceTest, KeepsAStoredIdentifierAndReplacesWhatIsNotOne) {
    const std::string existing = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    struct Case {
        const char* what;
        platform::Value stored;
        bool kept;
    };
    const Case cases[] = {
        {"a UUID", platform::Value(existing), true},
        {"a number", platform::Value(42), false},
        {"an empty string", platform::Value(""), false},
        {"text", platform::Value("not an identifier"), false},
    };
    for (const Case& c : cases) {
        platform::InMemoryPreferences preferences;
        ASSERT_TRUE(preferences.setValue(kSVXCurrentDeviceIdentifierKey, c.stored,
                                         kSVXCurrentDevicePreferencesDomain));

        const std::string identifier = SVXCurrentDevice(preferences).deviceIdentifier();
        if (c.kept) {
            EXPECT_EQ(identifier, existing) << c.what;
        } else {
            EXPECT_TRUE(platform::UUID::parse(identifier)) << c.what << ": " << identifier;
            EXPECT_EQ(storedIdentifier(preferences), platform::Value(identifier)) << c.what;
        }
    }
}

}  // namespace
}  // namespace svx
