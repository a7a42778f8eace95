#include "platform/system_configuration_preferences.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/device_support.h"
#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

void writeText(const std::filesystem::path& path, const char* text) {
    std::ofstream(path) << text;
}

TEST(SystemConfigurationPreferencesTest, ADeviceNameChangeIsAppliedOnTheQueue) {
    ScopedTestRoot root;
    ManualDispatcher dispatcher;
    auto created = SystemConfigurationPreferences::create("test.handle");
    ASSERT_TRUE(created) << created.error().description();
    auto preferences = std::move(created.value());
    EXPECT_EQ(preferences->name(), "test.handle");
    // The directory is made when missing, so a name written later is still seen.
    const std::filesystem::path file = DeviceSupport::deviceNamePath();
    ASSERT_TRUE(std::filesystem::is_directory(file.parent_path()));

    std::vector<std::uint32_t> notifications;
    preferences->setCallback([&](SystemConfigurationPreferences&, std::uint32_t notification) {
        notifications.push_back(notification);
    });
    auto queue = Queue::createSerial("test.preferences");
    preferences->setDispatchQueue(*queue);

    writeText(file.parent_path() / "install.plist", "unrelated");
    dispatcher.runUntilIdle();
    EXPECT_TRUE(notifications.empty());

    // Several events of one write are reported once.
    writeText(file, "Den\n");
    dispatcher.runUntilIdle();
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_TRUE(notifications[0] & SystemConfigurationPreferences::kNotificationApply);

    std::filesystem::rename(file, file.parent_path() / "old-name");
    dispatcher.runUntilIdle();
    EXPECT_EQ(notifications.size(), 2u);
    EXPECT_TRUE(preferences->synchronize());
}

TEST(SystemConfigurationPreferencesTest, CreationFailsWhereTheDirectoryCannotBe) {
    ScopedTestRoot root;
    // A file where the directory should be.
    std::filesystem::create_directories(root.path() / "etc");
    writeText(root.path() / "etc/sorvex", "not a directory");
    auto created = SystemConfigurationPreferences::create("test.handle");
    EXPECT_FALSE(created);
}

}  // namespace
}  // namespace svx::platform
