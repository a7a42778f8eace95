#include "daemon/core/power_event_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/power_log.h"

namespace svx {
namespace {

using platform::RecordingPowerLog;
using platform::Value;

class SVXPowerEventLogTest : public ::testing::Test {
  protected:
    void TearDown() override { platform::PowerLog::installForTesting(nullptr); }

    std::shared_ptr<RecordingPowerLog> install(std::set<std::string, std::less<>> wanted) {
        auto log = std::make_shared<RecordingPowerLog>();
        log->setWantedEvents(std::move(wanted));
        platform::PowerLog::installForTesting(log);
        return log;
    }
};

Value payload() {
    return Value(Value::Dict{{"bytes", Value(std::int64_t{42})}});
}

struct PowerEventCase {
    const char* description;
    bool installed;
    std::optional<std::string> name;
    Value payload;
    bool expectShouldLog;
    // Whether the log is asked at all, and whether the event is written.
    bool expectAsked;
    bool expectWritten;
};

TEST_F(SVXPowerEventLogTest, WhenEventsAreAskedForAndWritten) {
    const PowerEventCase cases[] = {
        {"wanted event", true, "LinkUp", payload(), true, true, true},
        {"unwanted event", true, "Other", payload(), false, true, false},
        {"missing name", true, std::nullopt, payload(), false, false, false},
        {"missing payload", true, "LinkUp", Value(), true, true, false},
        {"payload not a map", true, "LinkUp", Value("text"), true, true, false},
        {"no power log", false, "LinkUp", payload(), false, false, false},
    };
    for (const PowerEventCase& c : cases) {
        SCOPED_TRACE(c.description);
        platform::PowerLog::installForTesting(nullptr);
        std::shared_ptr<RecordingPowerLog> log = c.installed ? install({"LinkUp"}) : nullptr;
        SVXPowerEventLog shouldLogOnly;
        SVXPowerEventLog writer;

        std::optional<std::string_view> name;
        if (c.name)
            name = *c.name;
        EXPECT_EQ(shouldLogOnly.shouldLogPowerEvent(name), c.expectShouldLog);
        writer.logPowerEvent(name, c.payload);

        if (!log)
            continue;
        // The log call asks first when it has a name and a payload.
        const bool writerAsks = c.expectAsked && c.payload.asDict();
        const std::size_t expectedQuestions = (c.expectAsked ? 1u : 0u) + (writerAsks ? 1u : 0u);
        const auto questions = log->questions();
        ASSERT_EQ(questions.size(), expectedQuestions);
        for (const auto& [agent, event] : questions) {
            EXPECT_EQ(agent, kSVXPowerLogAgent);
            EXPECT_EQ(event, *c.name);
        }
        const auto entries = log->entries();
        ASSERT_EQ(entries.size(), c.expectWritten ? 1u : 0u);
        if (c.expectWritten) {
            EXPECT_EQ(entries[0].agent, 13);
            EXPECT_EQ(entries[0].event, *c.name);
            EXPECT_EQ(entries[0].payload, c.payload);
            EXPECT_EQ(entries[0].options, 0);
        }
    }
}

TEST_F(SVXPowerEventLogTest, EntryPointsAreLookedUpOnceNotPerEvent) {
    auto first = install({});
    SVXPowerEventLog log;
    EXPECT_FALSE(log.shouldLogPowerEvent("LinkUp"));
    auto second = install({"LinkUp"});
    EXPECT_FALSE(log.shouldLogPowerEvent("LinkUp"));
    EXPECT_EQ(first->questions().size(), 2u);
    EXPECT_TRUE(second->questions().empty());
}

TEST_F(SVXPowerEventLogTest, WithoutAPowerLogTheFreeFunctionsDoNothing) {
    EXPECT_FALSE(SVXShouldLogPowerEvent("LinkUp"));
    EXPECT_FALSE(SVXShouldLogPowerEvent(std::nullopt));
    SVXLogPowerEvent("LinkUp", payload());
    SVXLogPowerEvent(std::nullopt, Value());
}

}  // namespace
}  // namespace svx
