#include "daemon/registration/control/orvale_heartbeat_center.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/clock.h"
#include "platform/dunmara.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"

namespace svx {
namespace {

using Registration = SVXOrvaleHeartbeatCenter::Registration;
constexpr double kDay = 86400.0;
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// A center on the manual clock with a fake registration center, controller and bag.
class HeartbeatWorld {
  public:
    HeartbeatWorld() {
        platform::Preferences::setSharedForTesting(preferences);
        world.network.setRequiresSIMInserted(true);
        center = std::make_unique<SVXOrvaleHeartbeatCenter>(SVXOrvaleHeartbeatCenter::Collaborators{
            .sendRegistration =
                [this](const Registration& r) {
                    attempted.push_back(r);
                    return !refused.contains(r.get());
                },
            .isRegistering = [this](const Registration& r) { return registering.contains(r.get()); },
            .registerInfo = [this](const Registration& r) { forced.push_back(r); },
            .validSIMStateForRegistration = [this] { return simValid; },
            .serverBag = bag,
            .secureRandom = [this] { return random; },
            .powerEvent =
                [this](std::int32_t agent, std::string_view event, const platform::Value& payload,
                       std::int32_t) {
                    powerEvents.push_back({agent, std::string(event), payload});
                },
        });
    }
    ~HeartbeatWorld() {
        center.reset();
        platform::Preferences::setSharedForTesting(nullptr);
    }

    void setConference(const char* key, platform::Value value) {
        ASSERT_TRUE(preferences->setValue(key, value, kSVXConferencePreferencesDomain));
    }

    // Dates are taken from `base`: the moment the queued restart runs, so a case reads as the
    // time left when the timer is set.
    struct Shape {
        double registeredAgo = kNone;  // seconds before base; NaN: never registered
        double nextIn = kNone;         // seconds after base; NaN: no next date
        bool canSend = true;
        std::int64_t type = kSVXOrvaleRegistrationTypeVqdID;
    };
    Registration record(const Shape& shape) {
        auto r = world.record(shape.type);
        r->setMainID("user" + std::to_string(++m_made) + "@example.com");
        r->setShouldRegisterUsingVqdHandle(shape.canSend);
        const double base =
            platform::Clock::now().secondsSinceReferenceDate + SVXOrvaleHeartbeatCenter::kRestartDelay;
        if (!std::isnan(shape.registeredAgo))
            r->setRegistrationDate(platform::Date{base - shape.registeredAgo});
        if (!std::isnan(shape.nextIn))
            r->setNextRegistrationDate(platform::Date{base + shape.nextIn});
        return r;
    }
    // Runs the restart a change queued.
    void restart() { dispatcher.advance(SVXOrvaleHeartbeatCenter::kRestartDelay); }

    struct PowerEvent {
        std::int32_t agent;
        std::string event;
        platform::Value payload;
    };

    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    std::shared_ptr<platform::InMemoryServerBag> bag = std::make_shared<platform::InMemoryServerBag>();
    testing::RecordWorld world;
    std::set<const SVXOrvaleRegistration*> refused, registering;
    bool simValid = true;
    std::uint32_t random = 0;
    std::vector<Registration> attempted, forced;
    std::vector<PowerEvent> powerEvents;
    std::unique_ptr<SVXOrvaleHeartbeatCenter> center;

  private:
    int m_made = 0;
};

TEST(SVXOrvaleHeartbeatCenterTest, IntervalFromOverridesAndServer) {
    struct Case {
        const char* name;
        std::optional<bool> forceRandom;
        std::optional<std::int64_t> forceInterval;
        platform::Value bagValue;
        std::uint32_t random;
        double expected;
    };
    const Case cases[] = {
        {"no bag value: 30 days", {}, {}, {}, 0, SVXOrvaleHeartbeatCenter::kDefaultRegistrationHBI},
        {"server value", {}, {}, platform::Value(3600), 0, 3600},
        {"server value as real", {}, {}, platform::Value(580.5), 0, 580.5},
        {"server value below 580",
         {},
         {},
         platform::Value(579),
         0,
         SVXOrvaleHeartbeatCenter::kDefaultRegistrationHBI},
        {"server value of the wrong kind",
         {},
         {},
         platform::Value("3600"),
         0,
         SVXOrvaleHeartbeatCenter::kDefaultRegistrationHBI},
        {"forced interval", {}, 45, platform::Value(3600), 0, 45},
        {"forced interval 0 is off", {}, 0, platform::Value(3600), 0, 3600},
        {"random", true, 45, platform::Value(3600), 1000, 70 + 1000 % 230},
        // A number with its top bit set still gives an interval of 70 to 299 s.
        {"random, top bit set", true, {}, {}, 0xFFFFFFFFu, 70 + 0xFFFFFFFFu % 230},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeartbeatWorld w;
        if (c.forceRandom)
            w.setConference("forceRandomHeartbeatInterval", platform::Value(*c.forceRandom));
        if (c.forceInterval)
            w.setConference("forceHeartbeatInterval", platform::Value(*c.forceInterval));
        if (!c.bagValue.isNull())
            w.bag->setObject("vc-registration-hbi", c.bagValue);
        w.random = c.random;
        EXPECT_DOUBLE_EQ(w.center->registrationHBI(), c.expected);
    }
}

TEST(SVXOrvaleHeartbeatCenterTest, NextFireTimeFromTheRecords) {
    using Shape = HeartbeatWorld::Shape;
    constexpr double kHBI = SVXOrvaleHeartbeatCenter::kDefaultRegistrationHBI;
    struct Case {
        const char* name;
        std::vector<Shape> records;
        double expected;
        std::int64_t forceHeartbeat = 0;
        bool firstIsRegistering = false;
        bool simValid = true;
    };
    const Case cases[] = {
        {"registered 29 days ago, no next date", {{.registeredAgo = 29 * kDay}}, kDay},
        {"next date given wins over the age", {{.registeredAgo = 29 * kDay, .nextIn = 7200}}, 7200},
        {"next date passed 100 s ago", {{.registeredAgo = kDay, .nextIn = -100}}, 1.0},
        {"never registered", {{}}, kHBI},
        {"the earlier of two",
         {{.registeredAgo = 10, .nextIn = 7200}, {.registeredAgo = 10, .nextIn = 3600}},
         3600},
        {"an account record that cannot send is ignored",
         {{.registeredAgo = 10, .nextIn = 60, .canSend = false}, {.registeredAgo = 10, .nextIn = 3600}},
         3600},
        {"all ignored: the full interval", {{.registeredAgo = 10, .nextIn = 60, .canSend = false}}, kHBI},
        {"a record being registered is ignored",
         {{.registeredAgo = 10, .nextIn = 60}, {.registeredAgo = 10, .nextIn = 3600}},
         3600,
         0,
         true},
        {"phone record without a usable SIM is ignored",
         {{.registeredAgo = 10, .nextIn = 60, .type = kSVXOrvaleRegistrationTypePhoneNumber}},
         kHBI,
         0,
         false,
         false},
        {"forced timer", {{.registeredAgo = 10, .nextIn = 3600}}, 45, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeartbeatWorld w;
        w.simValid = c.simValid;
        if (c.forceHeartbeat)
            w.setConference("forceHeartbeat", platform::Value(c.forceHeartbeat));
        for (const Shape& shape : c.records) {
            auto r = w.record(shape);
            if (c.firstIsRegistering && w.registering.empty())
                w.registering.insert(r.get());
            w.center->addRegistrationInfo(r);
        }
        EXPECT_FALSE(w.center->secondsUntilHeartbeat());  // nothing before the restart runs
        w.restart();
        ASSERT_TRUE(w.center->secondsUntilHeartbeat());
        EXPECT_NEAR(*w.center->secondsUntilHeartbeat(), c.expected, 1e-6);
        ASSERT_TRUE(w.center->registrationHeartbeatDate());
        EXPECT_NEAR(w.center->registrationHeartbeatDate()->secondsSinceReferenceDate,
                    platform::Clock::now().secondsSinceReferenceDate + c.expected, 1e-6);
    }
}

TEST(SVXOrvaleHeartbeatCenterTest, ChangesWithinTenSecondsRestartOnce) {
    platform::CapturedLog log;
    HeartbeatWorld w;
    auto first = w.record({.registeredAgo = 10, .nextIn = 3600});
    w.center->addRegistrationInfo(first);
    w.dispatcher.advance(4);
    w.center->addRegistrationInfo(w.record({.registeredAgo = 10, .nextIn = 3600}));
    w.dispatcher.advance(4);
    w.center->addRegistrationInfo(w.record({.registeredAgo = 10, .nextIn = 3600}));
    // An equal record is not added again and queues nothing.
    w.center->addRegistrationInfo(first);
    ASSERT_TRUE(w.center->registrations());
    EXPECT_EQ(w.center->registrations()->size(), 3u);
    EXPECT_TRUE(w.center->pendingHeartbeat());
    EXPECT_EQ(log.count("Updating registration heartbeat"), 0u);

    w.dispatcher.advance(2);  // ten seconds after the first change
    EXPECT_EQ(log.count("Posting pending registration heartbeat update"), 1u);
    EXPECT_EQ(log.count("Updating registration heartbeat"), 1u);
    EXPECT_FALSE(w.center->pendingHeartbeat());
    w.dispatcher.advance(60);
    EXPECT_EQ(log.count("Updating registration heartbeat"), 1u);
    EXPECT_TRUE(w.center->secondsUntilHeartbeat());

    // Removing the last record stops everything at once; the date stays.
    const auto date = w.center->registrationHeartbeatDate();
    for (auto r : std::vector<Registration>(*w.center->registrations()))
        w.center->removeRegistrationInfo(r);
    EXPECT_FALSE(w.center->registrations());
    EXPECT_FALSE(w.center->secondsUntilHeartbeat());
    EXPECT_EQ(w.center->registrationHeartbeatDate(), date);
    EXPECT_EQ(w.dispatcher.pendingCount(), 0u);
}

TEST(SVXOrvaleHeartbeatCenterTest, BeatSendsDueRecordsAndRestarts) {
    platform::CapturedLog log;
    HeartbeatWorld w;
    auto sent = w.record({.registeredAgo = kDay, .nextIn = -100});
    auto refused = w.record({.registeredAgo = kDay, .nextIn = -50});
    w.refused.insert(refused.get());
    auto cannotSend = w.record({.registeredAgo = kDay, .nextIn = -50, .canSend = false});
    auto busy = w.record({.registeredAgo = kDay, .nextIn = -50});
    w.registering.insert(busy.get());
    // A phone record whose SIM check passes but that cannot send itself: refused and kept waiting.
    auto phone =
        w.record({.registeredAgo = kDay, .nextIn = -50, .type = kSVXOrvaleRegistrationTypePhoneNumber});
    w.refused.insert(phone.get());
    auto notDue = w.record({.registeredAgo = 10, .nextIn = 3600});
    for (const auto& r : {sent, refused, cannotSend, busy, phone, notDue})
        w.center->addRegistrationInfo(r);
    w.restart();
    EXPECT_NEAR(*w.center->secondsUntilHeartbeat(), 1.0, 1e-6);
    w.dispatcher.advance(1);

    EXPECT_EQ(log.count("Server heartbeat hit"), 1u);
    EXPECT_EQ(log.count("Server Heartbeat - Need to re-register now"), 1u);
    EXPECT_EQ(w.attempted, (std::vector<Registration>{sent, refused, phone}));
    EXPECT_EQ(w.forced, std::vector<Registration>{refused});
    EXPECT_EQ(log.count("Registration says it can't register, not registering"), 1u);
    ASSERT_EQ(w.powerEvents.size(), 1u);
    EXPECT_EQ(w.powerEvents[0].agent, 13);
    EXPECT_EQ(w.powerEvents[0].event, "SorvexHeartbeat");
    EXPECT_EQ(w.powerEvents[0].payload,
              platform::Value(platform::Value::Dict{{"action", "sending Sorvex Heartbeat"}}));
    // The beat queued a restart: the records still due are looked at again 10 s later.
    EXPECT_TRUE(w.center->pendingHeartbeat());
    w.restart();
    EXPECT_NEAR(*w.center->secondsUntilHeartbeat(), 1.0, 1e-6);
}

TEST(SVXOrvaleHeartbeatCenterTest, BeatWithNothingDueSendsNoEvent) {
    HeartbeatWorld w;
    w.setConference("forceHeartbeat", platform::Value(45));
    w.center->addRegistrationInfo(w.record({.registeredAgo = 10, .nextIn = 3600}));
    w.restart();
    w.dispatcher.advance(45);
    EXPECT_TRUE(w.attempted.empty());
    EXPECT_TRUE(w.powerEvents.empty());
    w.restart();
    EXPECT_NEAR(*w.center->secondsUntilHeartbeat(), 45, 1e-6);
}

TEST(SVXOrvaleHeartbeatCenterTest, MissedBeatOnWake) {
    platform::CapturedLog log;
    HeartbeatWorld w;
    const auto wake = [] {
        for (const auto& listener : platform::SystemMonitor::shared().listeners())
            listener->systemDidWake();
    };
    auto due = w.record({.registeredAgo = kDay, .nextIn = -100});
    w.center->addRegistrationInfo(due);
    wake();  // no date yet
    w.restart();
    wake();  // the date lies ahead
    EXPECT_EQ(log.count("We missed a heartbeat"), 0u);
    w.dispatcher.advance(1);
    EXPECT_EQ(w.attempted.size(), 1u);

    // The record is still due and the restart has not run: a wake-up finds the date passed.
    w.dispatcher.advance(5);
    wake();
    EXPECT_EQ(log.count("We missed a heartbeat, we should fire"), 1u);
    EXPECT_EQ(w.attempted, (std::vector<Registration>{due, due}));
}

TEST(SVXOrvaleHeartbeatCenterTest, TelephonyChangeBeatsAtOnce) {
    platform::CapturedLog log;
    HeartbeatWorld w;
    auto due = w.record({.registeredAgo = kDay, .nextIn = -100});
    w.center->addRegistrationInfo(due);
    w.restart();
    platform::NotificationCenter::defaultCenter().post(platform::VroDqtRegistrationStatusChangedNotification);
    w.dispatcher.runUntilIdle();
    EXPECT_EQ(log.count("Registration state changed, re-checking registrations"), 1u);
    EXPECT_EQ(w.attempted, std::vector<Registration>{due});
    EXPECT_FALSE(w.center->secondsUntilHeartbeat());  // spent until the queued restart
    EXPECT_TRUE(w.center->pendingHeartbeat());
}

TEST(SVXOrvaleHeartbeatCenterTest, BagReloadRestartsOnlyWhenTheIntervalChanges) {
    platform::CapturedLog log;
    HeartbeatWorld w;
    const auto reload = [&] {
        platform::NotificationCenter::defaultCenter().post(platform::SVXServerBagFinishedLoadingNotification);
        w.dispatcher.runUntilIdle();
    };
    w.bag->setObject("vc-registration-hbi", platform::Value(3600.2));
    reload();  // no timer: nothing
    EXPECT_EQ(log.count("Bag reloaded, checking intervals"), 0u);

    w.center->addRegistrationInfo(w.record({}));
    w.restart();
    EXPECT_NEAR(*w.center->secondsUntilHeartbeat(), 3600.2, 1e-6);

    reload();  // the first reload always restarts: nothing was seen before
    EXPECT_EQ(log.count("These differ, reseting timer!"), 1u);
    w.restart();
    w.bag->setObject("vc-registration-hbi", platform::Value(3600.9));
    reload();  // the same whole seconds
    EXPECT_EQ(log.count("Bag reloaded, checking intervals"), 2u);
    EXPECT_EQ(log.count("These differ, reseting timer!"), 1u);
    EXPECT_FALSE(w.center->pendingHeartbeat());

    w.bag->setObject("vc-registration-hbi", platform::Value(7200));
    reload();
    EXPECT_EQ(log.count("These differ, reseting timer!"), 2u);
    w.restart();
    EXPECT_NEAR(*w.center->secondsUntilHeartbeat(), 7200, 1e-6);
}

}  // namespace
}  // namespace svx
