// The motion dispatcher: in its event host, and as a dispatcher over its own HID event system and
// motion source.
#include <gtest/gtest.h>

#include "event_module_host.h"
#include "platform/brimmond.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "plugins/events/yelborant.h"

namespace svx::testing {
namespace {

namespace hid = platform::hid;
namespace felsing = platform::felsing;
using events::Yelborant;
using platform::Value;

// Tests drive everything by hand: queued work runs when m_dispatcher is told to run, so each test
// acts, drains the queues, then checks. m_dispatcher is declared first and so is destroyed last,
// after the event system and motion source.
class YelborantTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::Brimmond::setSharedForTesting(m_brimmond); }
    void TearDown() override {
        // A test's locals, the Yelborant among them, are already destroyed here. Whatever they
        // left queued runs while m_brimmond is still the shared instance, so the drain has to come
        // before the reset.
        m_dispatcher.runUntilIdle();
        platform::Brimmond::setSharedForTesting(nullptr);
    }

    std::shared_ptr<hid::HIDService> addService(bool interested) {
        // The list of pairs stays empty; the interest flag is the one property a test service
        // starts with.
        auto service = std::make_shared<hid::HIDService>(
            std::vector<std::pair<std::uint32_t, std::uint32_t>>{},
            Value::Dict{{events::kMotionActivityInterestedKey, Value(interested)}});
        m_system.addService(service);
        return service;
    }

    // Expects motion availability to be set beforehand if the test wants activities from the
    // start. Services may be added before or after.
    std::shared_ptr<Yelborant> start() {
        auto dispatcher = std::make_shared<Yelborant>(m_system, m_motion);
        auto queue = platform::Queue::createSerial("test.yelborant");
        bool started = false;
        // sync returns only after the block has run, so capturing the local flag by reference is
        // sound and its value is final at the check.
        queue->sync([&] { started = dispatcher->startListeningWithDispatchQueue(queue); });
        EXPECT_TRUE(started);
        m_dispatcher.runUntilIdle();
        return dispatcher;
    }

    // Only the confidence varies. The walking flag and the date of 1000.0 are fixed, and the full
    // dictionary expected in the first test depends on both.
    void deliver(std::int64_t confidence) {
        felsing::MotionActivity activity;
        activity.walking = true;
        activity.startDate = platform::Date{1000.0};
        activity.confidence = confidence;
        m_motion.deliver(activity);
        m_dispatcher.runUntilIdle();
    }

    platform::ManualDispatcher m_dispatcher;
    platform::CapturedLog m_log;
    std::shared_ptr<platform::InProcessBrimmond> m_brimmond = std::make_shared<platform::InProcessBrimmond>();
    hid::HIDEventSystem m_system;
    felsing::MotionActivitySource m_motion;
};

TEST_F(YelborantTest, InterestedServicesComeAndGoAndOnlyThoseTrackedGetActivities) {
    m_motion.setActivityAvailable(true);
    auto early = addService(true);
    auto uninterested = addService(false);
    auto dispatcher = start();
    EXPECT_EQ(dispatcher->listeningServices(), Yelborant::ServiceSet{early});

    auto later = addService(true);
    m_dispatcher.runUntilIdle();
    EXPECT_EQ(dispatcher->listeningServices(), (Yelborant::ServiceSet{early, later}));
    // One line for early, found at start, and one for later. The uninterested service must not add
    // a third.
    EXPECT_EQ(m_log.count("Yelborant: Service added"), 2u);

    m_system.removeService(early);
    m_dispatcher.runUntilIdle();
    EXPECT_EQ(dispatcher->listeningServices(), Yelborant::ServiceSet{later});
    EXPECT_TRUE(m_log.contains("Yelborant: Service removed"));

    deliver(1);
    // The test's own shared_ptr keeps early alive after its removal, so its property can still be
    // read. It left before the delivery and must have received nothing.
    EXPECT_TRUE(early->copyProperty(events::kMotionActivityDispatchKey).isNull());
    EXPECT_TRUE(uninterested->copyProperty(events::kMotionActivityDispatchKey).isNull());
    EXPECT_EQ(later->copyProperty(events::kMotionActivityDispatchKey),
              Value(Value::Dict{{"stationary", Value(false)},
                                {"walking", Value(true)},
                                {"running", Value(false)},
                                {"automotive", Value(false)},
                                {"unknown", Value(false)},
                                {"startDate", Value(platform::Date{1000.0})},
                                {"confidence", Value(1)}}));
}

TEST_F(YelborantTest, ConfidenceOutsideLowMediumHighIsDropped) {
    m_motion.setActivityAvailable(true);
    auto service = addService(true);
    auto dispatcher = start();
    // The accepted range is 0 to 2, and 3 and -1 are the nearest values on either side of it.
    const struct {
        std::int64_t confidence;
        bool dispatched;
    } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {-1, false}};
    for (const auto& c : cases) {
        // The same service serves every case, so the property goes back to null first. Otherwise
        // the 2 stored by the third case would still be there when 3 is dropped, and the null
        // check would fail.
        service->setProperty(events::kMotionActivityDispatchKey, Value());
        m_log.clear();
        deliver(c.confidence);
        const Value dispatched = service->copyProperty(events::kMotionActivityDispatchKey);
        if (c.dispatched) {
            EXPECT_EQ(dispatched["confidence"], Value(c.confidence)) << c.confidence;
        } else {
            EXPECT_TRUE(dispatched.isNull()) << c.confidence;
            // The message prints the value as unsigned, so -1 is expected as 4294967295 where
            // unsigned has 32 bits.
            EXPECT_TRUE(m_log.contains("Yelborant: Invalid confidence value " +
                                       std::to_string(static_cast<unsigned>(c.confidence))))
                << c.confidence;
        }
    }
}

TEST_F(YelborantTest, MotionUnavailableAtStartIsStartedByALaterRegistrationNotification) {
    auto service = addService(true);
    auto dispatcher = start();
    // Listening for services and for motion are separate states: start() has already expected
    // success, though motion could not begin.
    EXPECT_TRUE(dispatcher->listeningForServices());
    EXPECT_FALSE(dispatcher->listeningForMotion());
    EXPECT_TRUE(m_log.contains("Yelborant: DwMotion not available"));

    // Availability must change before the post, so that the handler of the notification finds
    // motion available when it tries again.
    m_motion.setActivityAvailable(true);
    ASSERT_TRUE(m_brimmond->post(events::kYestreldRegistrationNotification));
    m_dispatcher.runUntilIdle();
    EXPECT_TRUE(m_log.contains("Yelborant: received notification from yestreld"));
    EXPECT_TRUE(dispatcher->listeningForMotion());

    deliver(2);
    EXPECT_EQ(service->copyProperty(events::kMotionActivityDispatchKey)["confidence"], Value(2));
}

TEST_F(YelborantTest, AGoneServiceRefusesTheActivityAndTheOthersStillGetIt) {
    m_motion.setActivityAvailable(true);
    auto gone = addService(true);
    auto kept = addService(true);
    auto dispatcher = start();
    gone->remove();  // gone before the event system says so
    // Both services are still tracked at this point. The log line shows that one refused the
    // value, and the check on kept shows that the refusal did not end the round.
    deliver(0);
    EXPECT_TRUE(m_log.contains("Yelborant: Couldn't dispatch motion activity"));
    EXPECT_FALSE(kept->copyProperty(events::kMotionActivityDispatchKey).isNull());
}

// The module as the event host loads it: the shared facilities, one dispatcher per process.
TEST_F(YelborantTest, TheModuleInitializesOncePerProcess) {
    auto host = EventModuleHost::load(YELBORANT_MODULE, "Yelborant");
    ASSERT_TRUE(host) << host.error().description();
    EXPECT_NE((*host)->symbol("YelborantVersionNumber"), nullptr);
    EXPECT_NE((*host)->symbol("YelborantVersionString"), nullptr);
    EXPECT_NE((*host)->symbol("handleLocationNotification"), nullptr);
    ASSERT_TRUE((*host)->callEntry("YelborantInit"));
    m_dispatcher.runUntilIdle();
    EXPECT_TRUE(m_log.contains("Yelborant: Initialized successfully"));
    // The second call must also report success while initializing nothing. The log is not cleared
    // between the calls, so the final count of 1 covers both.
    ASSERT_TRUE((*host)->callEntry("YelborantInit"));
    EXPECT_TRUE(m_log.contains("Yelborant: Already initialized"));
    EXPECT_EQ(m_log.count("Yelborant: Initialized successfully"), 1u);
}

}  // namespace
}  // namespace svx::testing
