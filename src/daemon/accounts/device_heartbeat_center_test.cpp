#include "daemon/accounts/device_heartbeat_center.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "daemon/registration/control/registration_utilities.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"
#include "platform/velkor.h"

namespace svx {
namespace {

using Account = SVXDeviceHeartbeatCenter::DependentAccount;

double now() {
    return platform::Clock::now().unixTime();
}

platform::Date in(double seconds) {
    return platform::Date::fromUnix(now() + seconds);
}

// A center on the manual clock whose accounts and registry calls the test sees.
class DeviceHeartbeatWorld {
  public:
    DeviceHeartbeatWorld() {
        platform::Preferences::setSharedForTesting(preferences);
        platform::CredentialStore::setSharedForTesting(credentials);
        center = std::make_unique<SVXDeviceHeartbeatCenter>(SVXDeviceHeartbeatCenter::Collaborators{
            .dependentAccounts = [this] { return accounts; },
            .issueGetDependentRequest = [this] { ++allRequests; },
            .updateExpiredDependent = [this] { ++expiredRequests; },
            .serverBag = bag,
            .secureRandom = [this] { return random; },
            .powerEvent =
                [this](std::int32_t agent, std::string_view event, const platform::Value& payload,
                       std::int32_t) {
                    powerEvents.push_back({agent, std::string(event), payload});
                },
        });
    }
    ~DeviceHeartbeatWorld() {
        center.reset();
        platform::CredentialStore::setSharedForTesting(nullptr);
        platform::Preferences::setSharedForTesting(nullptr);
    }

    void setConference(const char* key, platform::Value value) {
        ASSERT_TRUE(preferences->setValue(key, value, kSVXConferencePreferencesDomain));
    }
    double left() const {
        const auto seconds = center->secondsUntilHeartbeat();
        return seconds ? *seconds : -1;
    }

    struct PowerEvent {
        std::int32_t agent;
        std::string event;
        platform::Value payload;
    };

    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    std::shared_ptr<platform::InMemoryCredentialStore> credentials =
        std::make_shared<platform::InMemoryCredentialStore>();
    std::shared_ptr<platform::InMemoryServerBag> bag = std::make_shared<platform::InMemoryServerBag>();
    std::vector<Account> accounts;
    std::uint32_t random = 0;
    int allRequests = 0;
    int expiredRequests = 0;
    std::vector<PowerEvent> powerEvents;
    std::unique_ptr<SVXDeviceHeartbeatCenter> center;
};

TEST(SVXDeviceHeartbeatCenterTest, NothingBeforeSetupAndSetupOnlyOnce) {
    platform::CapturedLog log;
    DeviceHeartbeatWorld w;
    const std::vector<std::uint8_t> oldDate{1, 2, 3};
    ASSERT_TRUE(w.credentials->setItem("com.orvale.svx", "DeviceHBI", oldDate));
    w.accounts = {{.description = "a1", .userID = "u1"}, {.description = "a2", .userID = "u2"}};

    w.center->updateExpiry(now() + 100, "u1");
    w.center->accountsChanged();
    EXPECT_TRUE(w.center->usersToHeartbeatDatesMap().empty());
    EXPECT_EQ(log.count("Not setup yet, ignoring expiry update..."), 1u);
    EXPECT_EQ(log.count("Not setup yet, ignoring accounts change..."), 1u);

    // Registered accounts without any expiry: the whole list is asked for.
    w.center->setup();
    w.center->setup();
    EXPECT_TRUE(w.center->isSetup());
    EXPECT_EQ(log.count("Accounts changed, updating expiry map"), 1u);
    EXPECT_EQ(log.count("Did not find existing expiry for user"), 2u);
    EXPECT_EQ(w.allRequests, 1);
    EXPECT_FALSE(w.center->secondsUntilHeartbeat());
    // The date an older version stored is gone.
    EXPECT_FALSE(w.credentials->copyItem("com.orvale.svx", "DeviceHBI"));
    EXPECT_EQ(log.count("Did not delete the heart beat date"), 0u);
}

TEST(SVXDeviceHeartbeatCenterTest, SetupFromTheAccounts) {
    DeviceHeartbeatWorld w;
    w.accounts = {
        {.description = "no user", .userID = "", .dependantRegistrationsTTL = in(10)},
        {.description = "first of u1", .userID = "u1", .dependantRegistrationsTTL = in(300)},
        {.description = "second of u1", .userID = "u1", .dependantRegistrationsTTL = in(30)},
        {.description = "u2", .userID = "u2", .dependantRegistrationsTTL = in(200)},
        {.description = "U2", .userID = "U2"},
    };
    w.credentials->injectStatus(platform::InMemoryCredentialStore::Operation::Remove, "DeviceHBI",
                                platform::kCredentialStatusFailed);
    platform::CapturedLog log;
    w.center->setup();
    // One user's accounts share the first date met; user IDs are case-sensitive.
    ASSERT_EQ(w.center->usersToHeartbeatDatesMap().size(), 2u);
    EXPECT_NEAR(w.center->usersToHeartbeatDatesMap().at("u1"), now() + 300, 1e-3);
    EXPECT_NEAR(w.left(), 200, 1e-3);
    EXPECT_EQ(w.allRequests, 0);  // some account has a date
    EXPECT_EQ(log.count("Missing userID for account no user, ignoring..."), 1u);
    EXPECT_EQ(log.count("Did not delete the heart beat date from the velkor, error: -1"), 1u);

    // The accounts leave: the map empties and the timer goes.
    w.accounts.clear();
    w.center->accountsChanged();
    EXPECT_TRUE(w.center->usersToHeartbeatDatesMap().empty());
    EXPECT_FALSE(w.center->secondsUntilHeartbeat());
}

TEST(SVXDeviceHeartbeatCenterTest, TimerFollowsTheEarliestExpiry) {
    platform::CapturedLog log;
    DeviceHeartbeatWorld w;
    w.center->setup();
    w.center->updateExpiry(now() + 100, "u1");
    w.center->updateExpiry(now() + 50, "u2");
    EXPECT_NEAR(w.left(), 50, 1e-3);
    w.center->updateExpiry(now() + 500, "u2");
    EXPECT_NEAR(w.left(), 100, 1e-3);

    // A past expiry (0 is what a reply without one gives, NaN what no number gives) is taken as
    // now plus 60 s.
    for (double bad : {now() - 10, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
        w.center->updateExpiry(bad, "u3");
        EXPECT_NEAR(w.center->usersToHeartbeatDatesMap().at("u3"), now() + 60, 1e-3);
        EXPECT_NEAR(w.left(), 60, 1e-3);
    }
    EXPECT_EQ(log.count("updateExpiry failed sanity check. Returning current date + 60.000000 seconds"), 3u);

    w.center->updateExpiry(now() + 1, "");
    EXPECT_EQ(log.count("DeviceHeartbeat - UserID is empty"), 1u);
    EXPECT_EQ(w.center->usersToHeartbeatDatesMap().size(), 3u);
}

TEST(SVXDeviceHeartbeatCenterTest, RescueChainUntilAReplyComes) {
    DeviceHeartbeatWorld w;
    w.bag->setObject("vc-temporary-get-dependent-interval", platform::Value(300));
    w.center->setup();
    w.center->updateExpiry(now() + 50, "u1");

    // The expiry firing asks the expired accounts and arms the rescue.
    w.dispatcher.advance(50);
    EXPECT_EQ(w.expiredRequests, 1);
    EXPECT_NEAR(w.left(), 300, 1e-3);
    ASSERT_EQ(w.powerEvents.size(), 1u);
    EXPECT_EQ(w.powerEvents[0].agent, 13);
    EXPECT_EQ(w.powerEvents[0].event, "SorvexDeviceHeartbeat");
    EXPECT_EQ(w.powerEvents[0].payload,
              platform::Value(platform::Value::Dict{{"action", "sending Sorvex Device Heartbeat"}}));

    // No reply: the rescue re-arms for the passed expiry, which fires at once and asks again.
    w.dispatcher.advance(300);
    EXPECT_EQ(w.expiredRequests, 2);
    EXPECT_NEAR(w.left(), 300, 1e-3);

    // The reply's new expiry replaces the rescue.
    w.center->updateExpiry(now() + 1000, "u1");
    EXPECT_NEAR(w.left(), 1000, 1e-3);
    w.dispatcher.advance(999);
    EXPECT_EQ(w.expiredRequests, 2);
    EXPECT_EQ(w.allRequests, 0);
}

TEST(SVXDeviceHeartbeatCenterTest, RescueIntervalHasAFloor) {
    struct Case {
        const char* name;
        platform::Value value;
        double expected;
    };
    const Case cases[] = {
        {"missing", {}, 60},
        {"zero", platform::Value(0), 60},
        {"negative", platform::Value(-5), 60},
        {"below the floor", platform::Value(30.5), 60},
        {"of the wrong kind", platform::Value("300"), 60},
        {"server value", platform::Value(600), 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceHeartbeatWorld w;
        if (!c.value.isNull())
            w.bag->setObject("vc-temporary-get-dependent-interval", c.value);
        w.center->setup();
        w.center->updateExpiry(now() + 10, "u1");
        w.dispatcher.advance(10);
        EXPECT_NEAR(w.left(), c.expected, 1e-3);
        // The rescue and the next expiry firing never come together.
        w.dispatcher.advance(c.expected - 1);
        EXPECT_EQ(w.expiredRequests, 1);
    }
}

TEST(SVXDeviceHeartbeatCenterTest, OverridesWinOverTheExpiries) {
    struct Case {
        const char* name;
        std::optional<bool> forceRandom;
        std::optional<std::int64_t> forceInterval;
        std::uint32_t random;
        double expected;
    };
    const Case cases[] = {
        {"fixed", {}, 120, 0, 120},
        {"random", true, 120, 1000, 70 + 1000 % 230},
        // A number with its top bit set still gives 70 to 299 s, never a past date.
        {"random, top bit set", true, {}, 0xFFFFFFFFu, 70 + 0xFFFFFFFFu % 230},
        {"random off, fixed 0: the expiry", false, 0, 0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceHeartbeatWorld w;
        if (c.forceRandom)
            w.setConference("forceRandomDeviceHeartbeatInterval", platform::Value(*c.forceRandom));
        if (c.forceInterval)
            w.setConference("forceDeviceHeartbeat", platform::Value(*c.forceInterval));
        w.random = c.random;
        w.center->setup();
        w.center->updateExpiry(now() + 1000, "u1");
        EXPECT_NEAR(w.left(), c.expected, 1e-3);
    }
}

TEST(SVXDeviceHeartbeatCenterTest, WakeWithNoExpiryAsksForAllLists) {
    DeviceHeartbeatWorld w;
    w.center->setup();
    w.center->systemDidWake();
    EXPECT_EQ(w.allRequests, 1);
    EXPECT_FALSE(w.center->secondsUntilHeartbeat());

    // With an expiry, waking re-arms for it instead.
    w.center->updateExpiry(now() + 500, "u1");
    w.dispatcher.advance(100);
    w.center->systemDidWake();
    EXPECT_EQ(w.allRequests, 1);
    EXPECT_NEAR(w.left(), 400, 1e-3);
}

}  // namespace
}  // namespace svx
