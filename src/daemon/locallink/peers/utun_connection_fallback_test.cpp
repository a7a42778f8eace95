#include <gtest/gtest.h>

#include "daemon/locallink/peers/utun_connection_test_support.h"
#include "platform/clock.h"
#include "platform/preferences.h"

namespace svx {
namespace {

class SVXUTunConnectionFallbackTest : public testing_support::UTunConnectionHarness {
  protected:
    SVXUTunConnectionFallbackTest() { platform::Preferences::setSharedForTesting(preferences); }
    ~SVXUTunConnectionFallbackTest() override { platform::Preferences::setSharedForTesting(nullptr); }

    // Expires long after anything a test waits for, unless the test says otherwise.
    Local fallbackMessage(const std::string& topic, std::uint32_t messageID, double expiresIn = 100000) {
        auto m = message(topic, messageID, true);
        m->setExpirationDate(platform::Date{platform::Clock::now().secondsSinceReferenceDate + expiresIn});
        return m;
    }

    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
};

TEST_F(SVXUTunConnectionFallbackTest, AnUnacknowledgedMessageFallsBackOnceAfterTheDelayAndStaysLocal) {
    struct Case {
        const char* name;
        bool connected;
        double delay;
    };
    for (const auto& c : {Case{"connected", true, 60}, Case{"not connected", false, 20}}) {
        SCOPED_TRACE(c.name);
        fallbacks.clear();
        make();
        if (c.connected)
            connect();
        send(fallbackMessage("t", 1));
        dispatcher.advance(c.delay - 0.1);
        EXPECT_TRUE(fallbacks.empty());
        dispatcher.advance(0.2);
        EXPECT_EQ(fallbacks, std::vector<std::uint32_t>{1});
        EXPECT_TRUE(
            log.contains("performing cloud fallback for message[1] guid-1 which is scheduled to expire"));
        // The local copy stays where it was and never falls back again.
        EXPECT_EQ(c.connected ? inFlightIDs() : queuedIDs(), std::vector<std::uint32_t>{1});
        EXPECT_TRUE(connection->fallbackMessages().empty());
        EXPECT_TRUE(connection->isFallbackSticky());
        dispatcher.advance(1000);
        EXPECT_EQ(fallbacks, std::vector<std::uint32_t>{1});
        EXPECT_TRUE(completions.empty());
    }
}

// Through proximity the server bag says how long to wait; without a number the first firing
// falls back. The preference turns fallback off for every peer.
TEST_F(SVXUTunConnectionFallbackTest, TheBagAndThePreferenceDecideTheDelay) {
    struct Case {
        const char* name;
        bool proximity;
        platform::Value bagValue;
        bool disabled;
        std::optional<double> fallsBackAfter;  // none: never
    };
    const Case cases[] = {
        {"no bag value", true, platform::Value(), false, 0.005},
        {"bag value", true, platform::Value(5.0), false, 5.005},
        {"not a number", true, platform::Value("5"), false, 0.005},
        {"negative bag value", true, platform::Value(std::int64_t{-1}), false, std::nullopt},
        {"disabled through proximity", true, platform::Value(5.0), true, std::nullopt},
        {"disabled", false, platform::Value(), true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fallbacks.clear();
        log.clear();
        bag->setObject(SVXUTunConnection::kFallbackDelayBagKey, c.bagValue);
        ASSERT_TRUE(preferences
                        ->setValue(SVXUTunConnection::kDisableCloudFallbackKey, platform::Value(c.disabled),
                                   "com.orvale.svx")
                        .ok());
        make(c.proximity ? std::optional<std::string>("U1") : std::nullopt,
             c.proximity ? "W1" : kSVXDefaultPairedDeviceID);
        send(fallbackMessage("t", 1));
        if (!c.fallsBackAfter) {
            dispatcher.advance(50000);
            EXPECT_TRUE(fallbacks.empty());
            EXPECT_EQ(log.contains("   **** cloud fallback disabled ****"), c.disabled);
            continue;
        }
        dispatcher.advance(*c.fallsBackAfter - 0.002);
        EXPECT_TRUE(fallbacks.empty());
        dispatcher.advance(0.004);
        EXPECT_EQ(fallbacks, std::vector<std::uint32_t>{1});
    }
}

// Right after a fallback the connection waits 0.1 s for half a second, then not at all; the first
// bytes from the other device (here, the ack of the message that fell back) end that, and the
// acknowledgement completes the message.
TEST_F(SVXUTunConnectionFallbackTest, AfterAFallbackTheNextMessagesFollowUntilTheLinkShowsLife) {
    make();
    connect();
    send(fallbackMessage("a", 1));
    dispatcher.advance(60.01);
    ASSERT_EQ(fallbacks, std::vector<std::uint32_t>{1});

    send(fallbackMessage("b", 2));
    dispatcher.advance(0.09);
    EXPECT_EQ(fallbacks, std::vector<std::uint32_t>{1});
    dispatcher.advance(0.03);
    EXPECT_EQ(fallbacks, (std::vector<std::uint32_t>{1, 2}));

    dispatcher.advance(1);
    send(fallbackMessage("c", 3));
    dispatcher.advance(0.006);
    EXPECT_EQ(fallbacks, (std::vector<std::uint32_t>{1, 2, 3}));

    farConnections.back()->sendDataMessage(SVXSocketPairAckMessage::initWithSequenceNumber(1));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("Clearing fallback stickiness due to: local link did receive bytes"));
    EXPECT_FALSE(connection->isFallbackSticky());
    EXPECT_EQ(completions, (Codes{{1, 0}}));

    send(fallbackMessage("d", 4));
    dispatcher.advance(59.9);
    EXPECT_EQ(fallbacks.size(), 3u);
    dispatcher.advance(0.2);
    EXPECT_EQ(fallbacks, (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

// The stickiness also ends by itself half an hour after the fallback.
TEST_F(SVXUTunConnectionFallbackTest, StickinessExpiresAfterHalfAnHour) {
    make();
    send(fallbackMessage("a", 1));
    dispatcher.advance(20.01);
    ASSERT_EQ(fallbacks, std::vector<std::uint32_t>{1});
    dispatcher.advance(1800);
    send(fallbackMessage("b", 2));
    EXPECT_TRUE(log.contains("Clearing fallback stickiness due to: expiration"));
    dispatcher.advance(19.9);
    EXPECT_EQ(fallbacks.size(), 1u);
    dispatcher.advance(0.2);
    EXPECT_EQ(fallbacks, (std::vector<std::uint32_t>{1, 2}));
}

// A topic the traffic classes refuse never falls back; the one due behind it does, and while the
// refused one waits the timer looks again every minute.
TEST_F(SVXUTunConnectionFallbackTest, ARefusedTopicNeverFallsBackAndIsCheckedAgainEveryMinute) {
    addService("refused", std::vector<std::string>{"voice"});
    addService("allowed", std::vector<std::string>{"sync"});
    allowedClasses = std::set<std::string>{"sync"};
    make();
    send(fallbackMessage("refused", 1));
    send(fallbackMessage("allowed", 2));
    dispatcher.advance(20.01);
    EXPECT_EQ(fallbacks, std::vector<std::uint32_t>{2});
    EXPECT_TRUE(log.contains("Message on service refused not allowed!"));
    log.clear();
    dispatcher.advance(59.9);
    EXPECT_EQ(log.count("fallback timer fired"), 0u);
    dispatcher.advance(0.2);
    EXPECT_EQ(log.count("fallback timer fired"), 1u);
    dispatcher.advance(60);
    EXPECT_EQ(log.count("fallback timer fired"), 2u);
    EXPECT_EQ(fallbacks, std::vector<std::uint32_t>{2});
    ASSERT_EQ(connection->fallbackMessages().size(), 1u);
    EXPECT_EQ(connection->fallbackMessages().front()->messageID(), 1u);
}

// The expiry timer fires half a second after the earliest expiration date (at least a second
// after it was armed), completes what expired with 12 and arms for the next.
TEST_F(SVXUTunConnectionFallbackTest, ExpiredMessagesEndWith12AndTheTimerRearms) {
    make();
    auto soon = message("a", 1);
    soon->setExpirationDate(platform::Date{platform::Clock::now().secondsSinceReferenceDate + 0.2});
    auto later = message("b", 2);
    later->setExpirationDate(platform::Date{platform::Clock::now().secondsSinceReferenceDate + 10});
    send(soon);
    send(later);
    dispatcher.advance(0.9);
    EXPECT_TRUE(completions.empty());
    dispatcher.advance(0.2);
    EXPECT_EQ(completions, (Codes{{1, 12}}));
    dispatcher.advance(9.3);
    EXPECT_EQ(completions.size(), 1u);
    dispatcher.advance(0.2);
    EXPECT_EQ(completions, (Codes{{1, 12}, {2, 12}}));
    EXPECT_TRUE(log.contains("no messages in queue, clearing timer"));
    EXPECT_TRUE(queuedIDs().empty());
}

// A failure inside either firing is logged with its warning; the connection goes on and later
// messages still fall back and expire.
TEST_F(SVXUTunConnectionFallbackTest, AFailureInsideAFiringIsLoggedAndTheConnectionGoesOn) {
    allowedClasses = std::set<std::string>{"sync"};
    addService("t", std::vector<std::string>{"sync"});
    make();
    failLookups = true;
    send(fallbackMessage("t", 1, 30));
    dispatcher.advance(20.01);
    EXPECT_TRUE(log.contains("Exception caught handling fallback timer: service definitions unreadable"));
    EXPECT_TRUE(fallbacks.empty());
    dispatcher.advance(10.5);
    EXPECT_TRUE(log.contains("Exception caught handling timeout timer: metrics unreachable"));

    failLookups = false;
    send(fallbackMessage("t", 2, 30));
    dispatcher.advance(0.01);
    EXPECT_EQ(fallbacks, (std::vector<std::uint32_t>{1}));
    dispatcher.advance(20);
    EXPECT_EQ(fallbacks, (std::vector<std::uint32_t>{1, 2}));
    dispatcher.advance(10.5);
    EXPECT_EQ(completions, (Codes{{1, 12}, {2, 12}}));
}

}  // namespace
}  // namespace svx
