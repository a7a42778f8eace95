#include "platform/device_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/file_util.h"
#include "platform/manual_dispatcher.h"
#include "platform/notification_center.h"
#include "platform/plist.h"
#include "platform/queue.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

struct OSReleaseCase {
    const char* name;
    const char* text;
    const char* prettyName;
    friend void PrintTo(const OSReleaseCase& c, std::ostream* os) { *os << c.name; }
};

class OSReleaseTest : public ::testing::TestWithParam<OSReleaseCase> {};

TEST_P(OSReleaseTest, PrettyNameIsReadUnquoted) {
    EXPECT_EQ(DeviceSupport::prettyNameFromOSRelease(GetParam().text), GetParam().prettyName);
}

INSTANTIATE_TEST_SUITE_P(
    Files, OSReleaseTest,
    ::testing::Values(
        OSReleaseCase{"AmongOtherKeys",
                      "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
                      "Debian GNU/Linux 12 (bookworm)"},
        OSReleaseCase{"SingleQuoted", "PRETTY_NAME='Single quoted'", "Single quoted"},
        OSReleaseCase{"Bare", "PRETTY_NAME=Bare", "Bare"},
        OSReleaseCase{"UnclosedQuote", "PRETTY_NAME=\"half quoted", "\"half quoted"},
        OSReleaseCase{"ControlBytesDropped", "PRETTY_NAME=\"a\x1b[31mb\"", "a[31mb"},
        OSReleaseCase{"KeyNotAtLineStart", "  PRETTY_NAME=\"indented\"\nNAME=x", ""},
        OSReleaseCase{"Empty", "", ""}, OSReleaseCase{"EmptyValue", "PRETTY_NAME=\"\"", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceSupportTest, InformationStringNamesTheSystem) {
    EXPECT_FALSE(DeviceSupport::shared().deviceInformationString().empty());
}

TEST(DeviceSupportTest, AnInstallIsInternalOnlyWhenItsPrivateSettingsSaySo) {
    ScopedTestRoot root;
    DeviceSupport support;
    EXPECT_FALSE(support.isInternalInstall());
    EXPECT_EQ(support.productBuildVersion(), "");
    EXPECT_EQ(support.soundPlaybackToolPath(), std::nullopt);

    const std::filesystem::path path = root.path() / "etc/sorvex/install.plist";
    std::filesystem::create_directories(path.parent_path());
    auto write = [&](const Value& settings, mode_t mode) {
        ASSERT_TRUE(files::writeAtomically(path, *plist::encodeBinary(settings), mode));
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    const Value internal(Value::Dict{{"InternalInstall", Value(true)},
                                     {"ProductBuildVersion", Value("4A18x")},
                                     {"SoundPlaybackToolPath", Value("/opt/tools/play sound")}});
    write(internal, 0644);
    EXPECT_TRUE(support.isInternalInstall());
    EXPECT_EQ(support.productBuildVersion(), "4A18x");
    EXPECT_EQ(support.soundPlaybackToolPath(), std::filesystem::path("/opt/tools/play sound"));
    // Writable by others: whoever could write it is not trusted to make the install internal, nor
    // to name a program the daemon starts.
    write(internal, 0666);
    EXPECT_FALSE(support.isInternalInstall());
    EXPECT_EQ(support.soundPlaybackToolPath(), std::nullopt);
    // A relative path would be resolved against wherever the daemon happens to run.
    write(Value(Value::Dict{{"SoundPlaybackToolPath", Value("bin/play")}}), 0600);
    EXPECT_EQ(support.soundPlaybackToolPath(), std::nullopt);
    write(Value(Value::Dict{{"InternalInstall", Value("yes")}}), 0600);
    EXPECT_FALSE(support.isInternalInstall());
    write(Value(Value::Array{}), 0600);
    EXPECT_FALSE(support.isInternalInstall());
}

TEST(DeviceSupportTest, ServiceSupportAndBlockFlagsComeFromPrivateSettings) {
    ScopedTestRoot root;
    DeviceSupport support;
    auto flags = [&] {
        return std::vector<bool>{support.vistroSupported(), support.callingSupported(),
                                 support.quilloSupported(), support.vistroBlocked(),
                                 support.callingBlocked(),  support.quilloBlocked()};
    };
    const std::vector<bool> defaults{true, true, true, false, false, false};
    EXPECT_EQ(flags(), defaults);

    EXPECT_EQ(DeviceSupport::restrictionsPath(), root.path() / "etc/sorvex/restrictions.plist");
    const std::filesystem::path install = root.path() / "etc/sorvex/install.plist";
    std::filesystem::create_directories(install.parent_path());
    auto write = [](const std::filesystem::path& path, const Value& settings, mode_t mode) {
        ASSERT_TRUE(files::writeAtomically(path, *plist::encodeBinary(settings), mode));
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    write(install, Value(Value::Dict{{"VistroSupported", Value(false)}, {"QuilloSupported", Value("no")}}),
          0644);
    write(DeviceSupport::restrictionsPath(),
          Value(Value::Dict{{"CallingBlocked", Value(true)}, {"QuilloBlocked", Value(true)}}), 0600);
    // A value of the wrong kind counts as absent.
    EXPECT_EQ(flags(), (std::vector<bool>{false, true, true, false, true, true}));
    // Whoever else could write the restrictions is not trusted to switch services off.
    write(DeviceSupport::restrictionsPath(), Value(Value::Dict{{"CallingBlocked", Value(true)}}), 0666);
    EXPECT_FALSE(support.callingBlocked());
    write(DeviceSupport::restrictionsPath(), Value(Value::Array{}), 0600);
    EXPECT_FALSE(support.callingBlocked());
}

TEST(DeviceSupportTest, ARestrictionsFileChangeIsAManagedPreferencesNotice) {
    ScopedTestRoot root;
    ManualDispatcher dispatcher;
    NotificationCenter center;
    int notices = 0;
    auto token = center.addObserver(kHqmxManagedPreferencesChangedNotification, kHqmxObjectName, nullptr,
                                    [&](const auto&) { ++notices; });
    auto watch = DeviceSupport::watchManagedPreferences(center, Queue::main());
    ASSERT_TRUE(watch) << watch.error().description();

    const std::filesystem::path path = DeviceSupport::restrictionsPath();
    auto write = [&](const std::filesystem::path& to) {
        const Value settings(Value::Dict{{"QuilloBlocked", Value(true)}});
        ASSERT_TRUE(files::writeAtomically(to, *plist::encodeBinary(settings), 0644));
    };
    write(path.parent_path() / "install.plist");
    dispatcher.runUntilIdle();
    EXPECT_EQ(notices, 0);
    write(path);
    dispatcher.runUntilIdle();
    EXPECT_EQ(notices, 1);
    std::filesystem::remove(path);
    dispatcher.runUntilIdle();
    EXPECT_EQ(notices, 2);

    watch.value().reset();
    write(path);
    dispatcher.runUntilIdle();
    EXPECT_EQ(notices, 2);
    center.removeObserver(token);
}

struct DeviceNameCase {
    const char* name;
    std::string text;
    std::optional<std::string> deviceName;
    friend void PrintTo(const DeviceNameCase& c, std::ostream* os) { *os << c.name; }
};

class DeviceNameTextTest : public ::testing::TestWithParam<DeviceNameCase> {};

TEST_P(DeviceNameTextTest, FirstLineTrimmedOrNone) {
    EXPECT_EQ(DeviceSupport::deviceNameFromFileText(GetParam().text), GetParam().deviceName);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceSupportTest, DeviceNameTextTest,
    ::testing::Values(DeviceNameCase{"plain", "Kitchen Watch", "Kitchen Watch"},
                      DeviceNameCase{"trimmed", " \tKitchen Watch \r\n", "Kitchen Watch"},
                      DeviceNameCase{"first line only", "One\nTwo\n", "One"},
                      DeviceNameCase{"utf8", "Zo\xc3\xab's \xe2\x8c\x9a", "Zo\xc3\xab's \xe2\x8c\x9a"},
                      DeviceNameCase{"empty", "", std::nullopt},
                      DeviceNameCase{"blank first line", "  \nName", std::nullopt},
                      DeviceNameCase{"control byte", "Na\x01me", std::nullopt},
                      DeviceNameCase{"nul byte", std::string("Na\0me", 5), std::nullopt},
                      DeviceNameCase{"not utf8", "Na\xffme", std::nullopt},
                      DeviceNameCase{"overlong utf8", "\xc0\xaf", std::nullopt},
                      DeviceNameCase{"cut utf8", "Name\xe2\x8c", std::nullopt},
                      DeviceNameCase{"longest", std::string(DeviceSupport::kMaxDeviceNameLength, 'n'),
                                     std::string(DeviceSupport::kMaxDeviceNameLength, 'n')},
                      DeviceNameCase{"too long", std::string(DeviceSupport::kMaxDeviceNameLength + 1, 'n'),
                                     std::nullopt}));

TEST(DeviceSupportTest, DeviceNameComesFromAPrivateFileElseTheHostName) {
    ScopedTestRoot root;
    DeviceSupport support;
    const std::string hostName = support.deviceName();  // no file yet
    EXPECT_FALSE(hostName.empty());

    const std::filesystem::path path = DeviceSupport::deviceNamePath();
    EXPECT_EQ(path, root.path() / "etc/sorvex/device-name");
    std::filesystem::create_directories(path.parent_path());
    auto write = [&](const std::string& text, mode_t mode) {
        ASSERT_TRUE(files::writeAtomically(
            path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode));
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    write("Kitchen Watch\n", 0644);
    EXPECT_EQ(support.deviceName(), "Kitchen Watch");
    // Another local user could rename the device.
    write("Kitchen Watch\n", 0666);
    EXPECT_EQ(support.deviceName(), hostName);
    write(std::string(DeviceSupport::kMaxDeviceNameFileSize + 1, 'n'), 0644);
    EXPECT_EQ(support.deviceName(), hostName);
    write("\x89PNG\r\n\x1a\n", 0644);
    EXPECT_EQ(support.deviceName(), hostName);
    write("Den\n", 0000);
    if (::geteuid() != 0) {  // root reads it anyway
        EXPECT_EQ(support.deviceName(), hostName);
    }
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(support.deviceName(), hostName);
    std::filesystem::remove(path);
    // A link is not followed, wherever it points.
    const std::filesystem::path elsewhere = root.path() / "elsewhere";
    ASSERT_TRUE(files::writeAtomically(elsewhere,
                                       std::span(reinterpret_cast<const std::uint8_t*>("Linked"), 6), 0644));
    std::filesystem::create_symlink(elsewhere, path);
    EXPECT_EQ(support.deviceName(), hostName);
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    EXPECT_EQ(support.deviceName(), hostName);
}

}  // namespace
}  // namespace svx::platform
