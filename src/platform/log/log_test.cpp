#include "platform/log.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <thread>

namespace svx::platform {
namespace {

// Leaves the process-wide settings as it found them.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* v = std::getenv("SORVEX_LOG_DEBUG"))
            m_savedDebug = v;
        m_savedSubsystem = Log::subsystem();
        setDebugVariable(nullptr);
        Log::setMinimumLevel(LogLevel::Info);
    }
    void TearDown() override {
        setDebugVariable(m_savedDebug ? m_savedDebug->c_str() : nullptr);
        Log::setMinimumLevel(LogLevel::Info);
        Log::setSubsystem(m_savedSubsystem);
    }
    static void setDebugVariable(const char* value) {
        if (value)
            setenv("SORVEX_LOG_DEBUG", value, 1);
        else
            unsetenv("SORVEX_LOG_DEBUG");
        Log::reloadSettings();
    }

  private:
    std::optional<std::string> m_savedDebug;
    std::string m_savedSubsystem;
};

TEST_F(LogTest, LevelsFollowTheMinimumAndTheEnvironment) {
    EXPECT_FALSE(Log::isEnabled(LogLevel::Debug));
    EXPECT_TRUE(Log::isEnabled(LogLevel::Info));

    Log::setMinimumLevel(LogLevel::Fault);  // default and above stay on
    EXPECT_FALSE(Log::isEnabled(LogLevel::Info));
    for (LogLevel level : {LogLevel::Default, LogLevel::Error, LogLevel::Fault})
        EXPECT_TRUE(Log::isEnabled(level));
    Log::setMinimumLevel(LogLevel::Debug);
    EXPECT_TRUE(Log::isEnabled(LogLevel::Debug));
    Log::setMinimumLevel(LogLevel::Info);

    setenv("SORVEX_LOG_DEBUG", "1", 1);
    EXPECT_FALSE(Log::isEnabled(LogLevel::Debug)) << "read only on reload";
    const std::pair<const char*, bool> values[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}};
    for (const auto& [value, enabled] : values) {
        setDebugVariable(value);
        EXPECT_EQ(Log::isEnabled(LogLevel::Debug), enabled) << "SORVEX_LOG_DEBUG=" << value;
    }
}

TEST_F(LogTest, DisabledLevelsDoNotEvaluateTheirArguments) {
    int evaluated = 0;
    const auto next = [&] { return ++evaluated; };
    SVX_LOG_DEBUG("Test", "%d", next());
    SVX_LOG_WITH("com.orvale.other", "Test", LogLevel::Debug, "%d", next());
    EXPECT_EQ(evaluated, 0);

    CapturedLog capture;  // a capture wants every record
    SVX_LOG_DEBUG("Test", "value %d", next());
    EXPECT_EQ(evaluated, 1);
    EXPECT_TRUE(capture.contains("value 1"));
}

TEST_F(LogTest, CapturesRecordEveryLevelWhileAlive) {
    Log::setSubsystem("com.orvale.test");
    SVX_LOG_DEFAULT("Before", "not captured");
    CapturedLog outer;
    SVX_LOG_DEBUG("Registration", "debug %@", Value("record"));
    SVX_LOG_INFO("UTun", "info");
    {
        CapturedLog inner;
        SVX_LOG_ERROR("Delivery", "error %d", 1);
        std::thread([] {
            SVX_LOG_WITH("com.orvale.other", "SVXDaemon", LogLevel::Fault, "from a thread");
        }).join();
        EXPECT_EQ(inner.records().size(), 2u);
    }
    SVX_LOG_DEFAULT("Delivery", "error %d again", 1);

    const std::vector<LogRecord> records = outer.records();
    ASSERT_EQ(records.size(), 5u);
    const auto expect = [&](std::size_t i, LogLevel level, const char* subsystem, const char* category,
                            const char* message) {
        EXPECT_EQ(records[i].level, level) << i;
        EXPECT_EQ(records[i].subsystem, subsystem) << i;
        EXPECT_EQ(records[i].category, category) << i;
        EXPECT_EQ(records[i].message, message) << i;
    };
    expect(0, LogLevel::Debug, "com.orvale.test", "Registration", "debug record");
    expect(1, LogLevel::Info, "com.orvale.test", "UTun", "info");
    expect(2, LogLevel::Error, "com.orvale.test", "Delivery", "error 1");
    expect(3, LogLevel::Fault, "com.orvale.other", "SVXDaemon", "from a thread");
    expect(4, LogLevel::Default, "com.orvale.test", "Delivery", "error 1 again");

    EXPECT_FALSE(outer.contains("not captured"));
    EXPECT_EQ(outer.count("error 1"), 2u);
    outer.clear();
    EXPECT_TRUE(outer.records().empty());
}

TEST_F(LogTest, BacktraceIsLoggedAtDefaultLevel) {
    CapturedLog capture;
    Log::backtrace("SVXDaemon");
    const std::vector<LogRecord> records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Default);
    EXPECT_EQ(records[0].category, "SVXDaemon");
    EXPECT_EQ(records[0].message.rfind("Backtrace:\n0  ", 0), 0u) << records[0].message;
}

// Runs `body` with stderr going to a pipe and returns what was written.
std::string captureStderr(const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    std::string output;
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            output.append(buffer, static_cast<std::size_t>(n));
        }
    });
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    body();
    dup2(saved, STDERR_FILENO);  // closes the last write end: the reader sees the end
    close(saved);
    reader.join();
    close(fds[0]);
    return output;
}

TEST_F(LogTest, StderrGetsOneWholeLinePerRecord) {
    constexpr int kThreads = 4, kLines = 100;
    const std::string output = captureStderr([] {
        SVX_LOG_INFO("Registration", "two\nlines");
        {
            CapturedLog capture;
            SVX_LOG_DEBUG("Registration", "captured only");
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                const std::string payload(150, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i)
                    SVX_LOG_ERROR("Delivery", "thread %d line %d %s", t, i, payload);
            });
        for (std::thread& thread : threads)
            thread.join();
    });

    const std::string pid = std::to_string(getpid());
    const std::regex shape(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\+0000) ([^\[ ]+)\[(\d+):(\d+)\] (\w+) )"
                           R"(\[([^:\]]+):([^\]]+)\] (.*))");
    std::smatch m;

    // The multi-line message stays as it is: its second line follows the first unchanged.
    const std::size_t firstEnd = output.find("] two\nlines\n");
    ASSERT_NE(firstEnd, std::string::npos) << output;
    const std::string head = output.substr(0, firstEnd + 5);
    ASSERT_TRUE(std::regex_match(head, m, shape)) << head;
    EXPECT_EQ(m[2].str(), program_invocation_short_name);
    EXPECT_EQ(m[3].str(), pid);
    EXPECT_EQ(m[5].str(), "Info");
    EXPECT_EQ(m[6].str(), Log::subsystem());
    EXPECT_EQ(m[7].str(), "Registration");

    EXPECT_EQ(output.find("captured only"), std::string::npos) << "debug is off for stderr";

    std::set<std::pair<int, int>> seen;
    std::size_t pos = firstEnd + 12;
    while (pos < output.size()) {
        const std::size_t end = output.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "unterminated line";
        const std::string line = output.substr(pos, end - pos);
        pos = end + 1;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        EXPECT_EQ(m[5].str(), "Error");
        int t = -1, i = -1;
        char rest[200] = {};
        ASSERT_EQ(std::sscanf(m[8].str().c_str(), "thread %d line %d %199s", &t, &i, rest), 3) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(std::string(rest), std::string(150, static_cast<char>('a' + t))) << line;
        EXPECT_TRUE(seen.insert({t, i}).second) << line;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace svx::platform
