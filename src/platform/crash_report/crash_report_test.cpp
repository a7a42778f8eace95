/*
 * Checks the JSON escaping of report values and the crash file that CrashReport::write() leaves on
 * disk. The file test sets up a test root and a dispatcher with a fixed date first, because the
 * expected path depends on both.
 */
#include "platform/crash_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file_util.h"
#include "platform/manual_dispatcher.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

TEST(CrashReportTest, JSONTextEscapesQuotesBackslashesAndControlCharactersAndKeepsTheRest) {
    // The length counts bytes: the two of the accented letter count separately, and the control
    // characters as one each.
    const Value value = Value::Dict{{"k\"ey", std::string("plain \"q\" \\ \n\r\t\x01 \xc3\xa9nd", 21)},
                                    {"", std::string()},
                                    {"list", Value::Array{1, "\x1f"}}};
    // The empty key comes out first although it was given second, so the text follows the
    // dictionary's own order.
    EXPECT_EQ(OrvaleErrorReport::jsonText(value),
              "{\"\":\"\",\"k\\\"ey\":\"plain \\\"q\\\" \\\\ \\n\\r\\t\\u0001 \xc3\xa9nd\","
              "\"list\":[1,\"\\u001f\"]}");
}

TEST(CrashReportTest, WritesReasonAndBacktraceToATimestampedFile) {
    ScopedTestRoot root;
    ManualDispatcher dispatcher(Date::fromUnix(1700000000));

    auto path = CrashReport::write("sorvexd", "vector::_M_range_check: __n (which is 3) >= this->size()");

    ASSERT_TRUE(path) << path.error().description();
    EXPECT_EQ(path.value(), Roots::devicePath(kCrashReportDevicePath).value() / "sorvexd-1700000000.crash");
    auto bytes = files::readFile(path.value(), 1 << 20);
    ASSERT_TRUE(bytes);
    const std::string text(bytes.value().begin(), bytes.value().end());
    EXPECT_NE(text.find("Process: sorvexd\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Reason: vector::_M_range_check: __n (which is 3) >= this->size()\n"),
              std::string::npos);
    // Numbering starts at 0 with the first frame kept, after currentBacktrace() has left itself
    // out.
    EXPECT_NE(text.find("Backtrace:\n0  "), std::string::npos) << text;
}

}  // namespace
}  // namespace svx::platform
