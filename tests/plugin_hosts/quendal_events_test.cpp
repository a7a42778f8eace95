// The device-property launch-event provider over the launch service's provider and the answers
// file of a fresh root.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/brimmond.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/preferred_language.h"
#include "platform/scoped_test_root.h"
#include "plugins/events/quendal_events.h"

namespace svx::testing {
namespace {

using events::QuendalEvents;
using platform::Value;

class QuendalEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The shared instance is in place before the provider is created and is withdrawn only
        // after the provider is gone.
        platform::Brimmond::setSharedForTesting(m_brimmond);
        // This is the starting state the tests change: A and B are both 1, and C has no answer.
        writeAnswers({{"A", Value(1)}, {"B", Value(1)}});
        m_events = QuendalEvents::create(m_center);
        ASSERT_TRUE(m_events->provider());
    }
    void TearDown() override {
        m_events.reset();
        platform::Brimmond::setSharedForTesting(nullptr);
    }

    // Written as an installer would: a new file renamed over the old one.
    void writeAnswers(const Value::Dict& answers) {
        const auto path = platform::QnqDevicePropertiesPath();
        std::filesystem::create_directories(path.parent_path());
        auto bytes = platform::plist::encodeBinary(Value(answers));
        ASSERT_TRUE(bytes);
        // The temporary file lies in the same directory, so the rename stays within one file
        // system and swaps the whole file at once; a reader sees the old answers or the new ones,
        // never a part.
        const auto temporary = path.parent_path() / ".device-properties.new";
        // The stream is a temporary, so it is flushed and closed at the end of this statement. A
        // named stream could still hold unwritten bytes when the rename happens.
        std::ofstream(temporary, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        std::filesystem::rename(temporary, path);
    }

    std::uint64_t add(Value descriptor) {
        const auto token = m_events->provider()->addEvent(
            std::move(descriptor),
            [this](std::uint64_t fired, const Value& payload) { m_fired.emplace_back(fired, payload); });
        // The provider is told of the event on its queue, so the queue is run here and callers can
        // look at the registration as soon as they have the token.
        m_dispatcher.runUntilIdle();
        return token;
    }

    static Value queries(Value::Array names) {
        return Value(Value::Dict{{events::kQueriesKey, Value(std::move(names))}});
    }
    static Value changed(Value::Array names) {
        return Value(Value::Dict{{events::kChangedQuestionsKey, Value(std::move(names))}});
    }

    platform::ScopedTestRoot m_root;
    platform::ManualDispatcher m_dispatcher;
    platform::CapturedLog m_log;
    std::shared_ptr<platform::InProcessBrimmond> m_brimmond = std::make_shared<platform::InProcessBrimmond>();
    platform::NotificationCenter m_center;
    std::shared_ptr<QuendalEvents> m_events;
    std::vector<std::pair<std::uint64_t, Value>> m_fired;
};

TEST_F(QuendalEventsTest, QueriesAreCheckedBeforeTheyAreRegistered) {
    // A missing or non-array value refuses the whole event, while a bad element is just skipped:
    // in {"A", 5, "A"} the number is reported at index 1 and the event is still registered for A.
    const struct {
        Value descriptor;
        const char* logLine;
        std::size_t logCount;
        bool registered;
    } cases[] = {
        {Value(Value::Dict{}), "no queries specified", 1, false},
        {Value(Value::Dict{{events::kQueriesKey, Value("A")}}), "queries value is not an array", 1, false},
        {queries({Value("A"), Value(5), Value("A")}), "illegal query at index 1", 1, true},
        {queries({Value("A"), Value("B")}), "illegal query", 0, true},
    };
    for (const auto& c : cases) {
        // The counts below are per case, so lines from the case before must not remain.
        m_log.clear();
        const auto token = add(c.descriptor);
        EXPECT_EQ(m_log.count(c.logLine), c.logCount) << c.descriptor.description();
        EXPECT_EQ(m_events->registrations().contains(token), c.registered) << c.descriptor.description();
        // Counting the lines that carry the source name also shows that the provider logged
        // nothing beyond the expected line.
        EXPECT_EQ(m_log.count("quendal_events.cpp:"), c.logCount) << "lines name their source";
    }
}

TEST_F(QuendalEventsTest, AChangedAnswerFiresItsEventOnceWithTheChangedQuestions) {
    // A is asked for twice but must appear once in the payload. Only A changes, from 1 to 2; B
    // stays at 1, so it is left out although this event asks for it.
    const auto both = add(queries({Value("A"), Value("A"), Value("B")}));
    // C is missing both before and after the write, so this event must stay quiet; the single
    // recorded fire below confirms it.
    const auto other = add(queries({Value("C")}));
    writeAnswers({{"A", Value(2)}, {"B", Value(1)}});
    m_dispatcher.runUntilIdle();
    ASSERT_EQ(m_fired.size(), 1u);
    EXPECT_EQ(m_fired[0].first, both);
    EXPECT_EQ(m_fired[0].second, changed({Value("A")}));

    // The same answers written again change nothing.
    writeAnswers({{"A", Value(2)}, {"B", Value(1)}});
    m_dispatcher.runUntilIdle();
    EXPECT_EQ(m_fired.size(), 1u);
    (void)other;
}

TEST_F(QuendalEventsTest, ARepeatedTokenKeepsOneRegistrationAndARemovedEventNeverFires) {
    const auto token = add(queries({Value("A")}));
    // This is a copy of the map's value, not a reference into it, so it can still be compared
    // after the second add has replaced the entry.
    const auto first = m_events->registrations().at(token);
    // Sending the action directly lets the test repeat a token, where add() would go through
    // addEvent and be given a token by the provider.
    m_events->provider()->sendAction(platform::kLaunchEventActionAdd, token, queries({Value("A")}));
    m_dispatcher.runUntilIdle();
    ASSERT_EQ(m_events->registrations().size(), 1u);
    EXPECT_NE(m_events->registrations().at(token), first);

    // A goes from 1 to 3. If the replaced registration were still live, this one change would be
    // recorded twice.
    writeAnswers({{"A", Value(3)}});
    m_dispatcher.runUntilIdle();
    EXPECT_EQ(m_fired.size(), 1u) << "the earlier registration was cancelled";

    m_events->provider()->removeEvent(token);
    m_events->provider()->removeEvent(token + 100);  // never added: nothing to do
    m_dispatcher.runUntilIdle();
    EXPECT_TRUE(m_events->registrations().empty());
    // The answer changes again, from 3 to 4, so the unchanged count below comes from the removal
    // and not from an unchanged file.
    writeAnswers({{"A", Value(4)}});
    m_dispatcher.runUntilIdle();
    EXPECT_EQ(m_fired.size(), 1u);
}

TEST_F(QuendalEventsTest, UnknownActionsAreLoggedAndLocaleChangesArePostedSystemWide) {
    m_events->provider()->sendAction(7, 1, Value());
    m_dispatcher.runUntilIdle();
    EXPECT_TRUE(m_log.contains("unknown action 7"));

    auto check = m_brimmond->registerCheck(events::kQuendalLocaleChangedNotification);
    ASSERT_TRUE(check);
    // The first check has to be used up, and the second must be false, before a true result can
    // stand for a newly posted notification.
    ASSERT_TRUE(m_brimmond->check(*check));  // the first check is always true
    EXPECT_FALSE(*m_brimmond->check(*check));
    // The dispatcher is not run before the next check, so the provider has to pass the locale
    // change on while this post is being delivered.
    m_center.post(platform::kYrxCurrentLocaleDidChangeNotification, nullptr);
    EXPECT_TRUE(*m_brimmond->check(*check));
    EXPECT_EQ(m_events->currentLocale(), platform::YrxCurrentLocaleIdentifier());
}

}  // namespace
}  // namespace svx::testing
