#include "platform/device_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/file_util.h"
#include "platform/plist.h"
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

    const std::filesystem::path path = root.path() / "etc/sorvex/install.plist";
    std::filesystem::create_directories(path.parent_path());
    auto write = [&](const Value& settings, mode_t mode) {
        ASSERT_TRUE(files::writeAtomically(path, *plist::encodeBinary(settings), mode));
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    const Value internal(
        Value::Dict{{"InternalInstall", Value(true)}, {"ProductBuildVersion", Value("4A18x")}});
    write(internal, 0644);
    EXPECT_TRUE(support.isInternalInstall());
    EXPECT_EQ(support.productBuildVersion(), "4A18x");
    // Writable by others: whoever could write it is not trusted to make the install internal.
    write(internal, 0666);
    EXPECT_FALSE(support.isInternalInstall());
    write(Value(Value::Dict{{"InternalInstall", Value("yes")}}), 0600);
    EXPECT_FALSE(support.isInternalInstall());
    write(Value(Value::Array{}), 0600);
    EXPECT_FALSE(support.isInternalInstall());
}

}  // namespace
}  // namespace svx::platform
