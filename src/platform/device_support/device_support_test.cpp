#include "platform/device_support.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace svx::platform
