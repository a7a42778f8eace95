#include "certcollect/fqzcore/cl_tool.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certcollect/fqzcore/logger.h"

namespace svx::certcollect {
namespace {

class TestTool : public CLTool {
  public:
    using CLTool::CLTool;
    std::vector<std::string> ran;

    std::vector<CommandEntry> commandMap() const override {
        return {{"reset", "reset", "Resets"},
                {"printState", "printCurrentState", "Prints"},
                {"hidden", "hidden", ""},
                {"missing", "notThere", "Not implemented"}};
    }

  protected:
    std::string className() const override { return "TestTool"; }
    std::optional<Operation> operationNamed(std::string_view name) override {
        if (name == "notThere")
            return std::nullopt;
        return [this, name = std::string(name)](const std::vector<std::string>& arguments) {
            ran.push_back(name);
            EXPECT_EQ(&arguments, &sanitizedArguments());
            return name == "reset" ? 3 : 0;
        };
    }
};

constexpr const char* kUsage =
    "Usage: tool <command> <param> ...\n"
    "Available options:\n"
    "        reset Resets\n"
    "   printState Prints\n"
    "      missing Not implemented\n";

// The command is the first argument left once the defaults' pairs are gone, in any case.
TEST(CLToolTest, DispatchesTheFirstArgumentInLowerCase) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> ran;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"/usr/sbin/tool", "RESET", "x"}, {"reset"}, 3, ""},
        {{"tool", "printstate"}, {"printCurrentState"}, 0, ""},
        {{"tool", "hidden"}, {"hidden"}, 0, ""},
        {{"tool", "-LogLevel", "3", "reset"}, {"reset"}, 3, ""},
        {{"tool"}, {}, 0, kUsage},
        {{"tool", "bogus"}, {}, 0, std::string("Unknown command: [bogus]\n") + kUsage},
        {{"tool", "missing"}, {}, 1, "TestTool does not implement selector notThere\n"},
        // A value that is no string in the defaults stays, and so becomes the command.
        {{"tool", "-Key", "(a,b)", "reset"}, {}, 0, std::string("Unknown command: [-Key]\n") + kUsage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : "none");
        TestTool tool(c.arguments);
        std::ostringstream out;
        std::ostringstream err;
        tool.setOutputStreams(out, err);
        EXPECT_EQ(tool.run(), c.status);
        EXPECT_EQ(tool.ran, c.ran);
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(out.str(), "");
    }
    EXPECT_EQ(FqzLogger::globalLevel(), 7);
    FqzLogger::setGlobalLevel(0);
    FqzLogger::setFacilityPrefix("");
}

// Pairs are removed only when the defaults hold that very string, pass after pass.
TEST(CLToolTest, SanitizingRemovesOnlyPairsTheDefaultsHold) {
    const auto defaults = [](std::string_view key) {
        if (key == "LogLevel")
            return platform::Value("3");
        if (key == "Then")
            return platform::Value("-LogLevel");
        return platform::Value();
    };
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> sanitized;
    };
    const Case cases[] = {
        {{"tool", "-LogLevel", "3", "isComplete"}, {"isComplete"}},
        {{"tool", "-LogLevel", "4", "isComplete"}, {"-LogLevel", "4", "isComplete"}},
        {{"tool", "isComplete", "-Other", "3"}, {"isComplete", "-Other", "3"}},
        {{"tool", "-LogLevel"}, {"-LogLevel"}},
        // "-Then -LogLevel" goes first, and "3" stays alone.
        {{"tool", "-Then", "-LogLevel", "3"}, {"3"}},
    };
    for (const Case& c : cases) {
        TestTool tool(c.arguments, defaults);
        EXPECT_EQ(tool.sanitizedArguments(), c.sanitized);
    }
    EXPECT_EQ(TestTool({"/a/b/brevand"}).binaryName(), "brevand");
}

}  // namespace
}  // namespace svx::certcollect
