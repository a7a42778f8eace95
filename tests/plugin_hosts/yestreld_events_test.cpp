// The location launch-event provider in process, with the registration service served here.
#include <gtest/gtest.h>

#include "platform/brimmond.h"
#include "platform/keyed_archive.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/qlm.h"
#include "platform/scoped_test_root.h"
#include "plugins/events/yestreld_events.h"

namespace svx::testing {
namespace {

namespace qlm = platform::qlm;
using events::YestreldEvents;
using platform::Value;

// The fixture plays both ends: m_events is the provider under test, and the listener stands for
// the daemon. m_received collects the names of messages the provider sent, m_fired the tokens of
// launch events it fired.
class YestreldEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::Brimmond::setSharedForTesting(m_brimmond);
        // The service is listening before YestreldEvents exists, so there is something to connect
        // to whenever the provider decides to.
        auto listener = qlm::Listener::create(
            events::kYestreldRegistrationService, platform::Queue::main(),
            [this](std::shared_ptr<qlm::Connection> connection) {
                // The newest connection replaces the former one, so after a reconnect fromDaemon()
                // speaks over the live connection.
                m_daemonSide = connection;
                connection->setEventHandler([this](const qlm::Event& event) {
                    // Other events, such as the end of a connection, are passed over, so
                    // m_received holds nothing but message names.
                    if (const auto* message = std::get_if<qlm::Message>(&event))
                        m_received.push_back((*message)[events::kYqlConnectionMessageNameKey]);
                });
                // Resuming comes after the handler is set, so that no message can arrive without
                // one.
                connection->resume();
            });
        // A fatal failure in SetUp makes gtest skip the test body, so tests can rely on the
        // listener and the provider.
        ASSERT_TRUE(listener) << listener.error().description();
        m_listener = std::move(*listener);
        m_events = YestreldEvents::create();
        ASSERT_TRUE(m_events->provider());
    }
    void TearDown() override {
        // The provider goes first, then the daemon's connection and the listener. The drain
        // follows while the fixture is still whole, since the handlers capture this and may still
        // be queued.
        m_events.reset();
        m_daemonSide.reset();
        m_listener.reset();
        m_dispatcher.runUntilIdle();
        platform::Brimmond::setSharedForTesting(nullptr);
    }

    // Registers a launch event for the client and returns its token. The queues are drained first,
    // so the connection and the messages that follow from the event are in place on return.
    std::uint64_t add(const char* client) {
        const auto token = m_events->provider()->addEvent(
            Value(Value::Dict{{events::kClientNameKey, Value(client)}}),
            [this](std::uint64_t fired, const Value&) { m_fired.push_back(fired); });
        m_dispatcher.runUntilIdle();
        return token;
    }

    void fromDaemon(Value::Dict message) {
        // A failed ASSERT leaves only this helper; the calling test goes on and fails in its own
        // checks.
        ASSERT_TRUE(m_daemonSide);
        ASSERT_TRUE(m_daemonSide->send(qlm::Message(std::move(message))));
        m_dispatcher.runUntilIdle();
    }

    // Wake info travels as an archive inside the message, not as a nested dictionary. If archiving
    // fails the result is a null value.
    static Value wakeInfo(Value::Dict dict) {
        auto archive = platform::KeyedArchive::archive(Value(std::move(dict)));
        return archive ? Value(std::move(*archive)) : Value();
    }

    platform::ScopedTestRoot m_root;
    platform::ManualDispatcher m_dispatcher;
    platform::CapturedLog m_log;
    std::shared_ptr<platform::InProcessBrimmond> m_brimmond = std::make_shared<platform::InProcessBrimmond>();
    std::shared_ptr<qlm::Listener> m_listener;
    std::shared_ptr<qlm::Connection> m_daemonSide;
    std::vector<Value> m_received;
    std::shared_ptr<YestreldEvents> m_events;
    std::vector<std::uint64_t> m_fired;
};

TEST_F(YestreldEventsTest, TheWatchdogSpeaksEverySixtySecondsOnceConnected) {
    // A whole interval passes without a connection, which shows that time alone neither connects
    // nor sends.
    m_dispatcher.advance(YestreldEvents::kWatchdogInterval);
    EXPECT_FALSE(m_events->isConnected());
    EXPECT_TRUE(m_received.empty()) << "nothing is connected before the first launch event";

    add("alpha");
    ASSERT_TRUE(m_events->isConnected());
    EXPECT_EQ(m_received,
              std::vector<Value>{Value(events::kYqlConnectionMessageRegisterRaskendManagedClients)});

    m_received.clear();
    m_dispatcher.advance(YestreldEvents::kWatchdogInterval - 1);
    EXPECT_TRUE(m_received.empty());
    // The first step stopped 1 short of the interval. This one completes it and adds two more:
    // with 60 seconds, 59 + 121 = 180, so the watchdog speaks at 60, 120 and 180, three times.
    m_dispatcher.advance(1 + 2 * YestreldEvents::kWatchdogInterval);
    EXPECT_EQ(m_received, std::vector<Value>(3, Value(events::kYqlConnectionMessageWatchdog)));
}

TEST_F(YestreldEventsTest, DaemonMessagesAreHandledByName) {
    const auto alpha = add("alpha");
    add("beta");
    const auto alphaAgain = add("alpha");  // the later token is kept
    m_log.clear();
    const Value wake(events::kYqlConnectionMessageWakeClient);
    // Only the first case fires. A wake for an unregistered client, info that is not data, an
    // autopause status and a message without a name all pass without an error, while undecodable
    // info, a missing or non-string client name and an unknown message name each log one.
    const struct {
        Value::Dict message;
        const char* logLine;  // expected at error level, or null for none
        std::vector<std::uint64_t> fired;
    } cases[] = {
        {{{events::kYqlConnectionMessageNameKey, wake},
          {events::kYqlConnectionMessageInfoKey,
           wakeInfo({{events::kYqlConnectionMessageClientNameKey, Value("alpha")}})}},
         nullptr,
         {alphaAgain}},
        {{{events::kYqlConnectionMessageNameKey, wake},
          {events::kYqlConnectionMessageInfoKey,
           wakeInfo({{events::kYqlConnectionMessageClientNameKey, Value("nobody")}})}},
         nullptr,
         {}},
        {{{events::kYqlConnectionMessageNameKey, wake},
          {events::kYqlConnectionMessageInfoKey, wakeInfo({{"other", Value("alpha")}})}},
         "yestreld-events failed to get kYqlConnectionMessageClientNameKey from payload",
         {}},
        {{{events::kYqlConnectionMessageNameKey, wake},
          {events::kYqlConnectionMessageInfoKey,
           wakeInfo({{events::kYqlConnectionMessageClientNameKey, Value(Value::Array{Value("alpha")})}})}},
         "the received data object is invalid.",
         {}},
        {{{events::kYqlConnectionMessageNameKey, wake},
          {events::kYqlConnectionMessageInfoKey, Value(Value::Data{1, 2, 3})}},
         "the received data object is invalid.",
         {}},
        {{{events::kYqlConnectionMessageNameKey, wake},
          {events::kYqlConnectionMessageInfoKey, Value("alpha")}},
         nullptr,
         {}},
        {{{events::kYqlConnectionMessageNameKey, Value(events::kYqlConnectionMessageAutopauseStatus)}},
         nullptr,
         {}},
        {{{events::kYqlConnectionMessageNameKey, Value("kSomethingElse")}},
         "Received a unexpected kSomethingElse message",
         {}},
        {{{"other", Value(1)}}, nullptr, {}},
    };
    for (const auto& c : cases) {
        m_log.clear();
        m_fired.clear();
        fromDaemon(c.message);
        std::size_t errors = 0;
        for (const auto& record : m_log.records())
            errors += record.level == platform::LogLevel::Error;
        // The exact count also catches a second error for the same message, which the text search
        // below would let through.
        EXPECT_EQ(errors, c.logLine ? 1u : 0u) << Value(c.message).description();
        if (c.logLine) {
            EXPECT_TRUE(m_log.contains(c.logLine)) << Value(c.message).description();
        }
        EXPECT_EQ(m_fired, c.fired) << Value(c.message).description();
    }
    // Had both registrations of alpha shared a token, the first case could not tell which of them
    // fired.
    EXPECT_NE(alpha, alphaAgain);
}

TEST_F(YestreldEventsTest, ALostDaemonIsReconnectedWhenItAnnouncesItsStart) {
    add("alpha");
    ASSERT_TRUE(m_events->isConnected());
    // Cancelling the daemon's end is how the test loses the connection. The listener stays up, so
    // a later attempt can succeed.
    m_daemonSide->cancel();
    m_dispatcher.runUntilIdle();
    EXPECT_TRUE(m_log.contains("event was QLM_ERROR_CONNECTION_INVALID"));
    EXPECT_FALSE(m_events->isConnected());

    // Cleared so that the registration expected below can only come from the new connection, not
    // from the first one.
    m_received.clear();
    // No launch event is added here: the announcement alone must bring the provider back and make
    // it register its clients again.
    ASSERT_TRUE(m_brimmond->post(events::kYestreldStartedNotification));
    m_dispatcher.runUntilIdle();
    EXPECT_TRUE(m_events->isConnected());
    EXPECT_EQ(m_received,
              std::vector<Value>{Value(events::kYqlConnectionMessageRegisterRaskendManagedClients)});
}

TEST_F(YestreldEventsTest, ALaunchEventWithoutAClientNameRegistersNothing) {
    // The dictionary lacks kClientNameKey, so the event must be turned away before registration,
    // and the null callback is never needed.
    m_events->provider()->addEvent(Value(Value::Dict{{"Other", Value("x")}}), nullptr);
    m_dispatcher.runUntilIdle();
    EXPECT_TRUE(m_log.contains("received an unknown event from daemon"));
    EXPECT_FALSE(m_log.contains("received an event from daemon to register w/ yestreld"));
}

}  // namespace
}  // namespace svx::testing
