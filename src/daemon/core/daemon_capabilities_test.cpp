#include "daemon/core/daemon_capabilities.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/brimmond.h"
#include "platform/dunmara.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/queue.h"

namespace svx {
namespace {

using platform::FakeDunmara;
using platform::Value;

FakeDunmara::Bundle carrierBundle(std::optional<Value> allowQuillo) {
    Value::Dict settings{{"CarrierName", Value("Test Carrier")}};
    if (allowQuillo)
        settings.emplace(kSVXCarrierAllowQuilloKey, *allowQuillo);
    return FakeDunmara::Bundle{{kSVXCarrierSettingsDomain, settings}};
}

class SVXDaemonCapabilitiesTest : public ::testing::Test {
  protected:
    SVXDaemonCapabilitiesTest() {
        // Whoever reads the flag: the state as seen at each post.
        m_readerToken = brimmond.registerCheck(kQuilloAllowedNotifyRegister).value();
        brimmond
            .registerDispatch(
                kQuilloAllowedNotifyRegister, platform::Queue::main(),
                [this](int) { statesAtPosts.push_back(brimmond.getState(m_readerToken).value()); })
            .value();
    }

    void start() {
        capabilities = std::make_unique<SVXDaemonCapabilities>(brimmond, dunmara, platform::Queue::main());
        dispatcher.runUntilIdle();
    }

    std::uint64_t publishedState() { return brimmond.getState(m_readerToken).value(); }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    platform::InProcessBrimmond brimmond;
    FakeDunmara dunmara;
    std::vector<std::uint64_t> statesAtPosts;
    std::unique_ptr<SVXDaemonCapabilities> capabilities;

  private:
    int m_readerToken = 0;
};

struct TelephonyCase {
    const char* description;
    std::optional<FakeDunmara::Bundle> bundle;
    std::uint64_t expectedState;
    const char* expectedLog;
};

TEST_F(SVXDaemonCapabilitiesTest, PublishesTheCarrierFlagAtStart) {
    const TelephonyCase cases[] = {
        {"no SIM", std::nullopt, 1, "SVXDaemonCapabilities - Posting Quillo allowed: YES"},
        {"bundle without the key", carrierBundle(std::nullopt), 1,
         "SVXDaemonCapabilities - Posting Quillo allowed: YES"},
        {"carrier allows", carrierBundle(Value(true)), 1,
         "SVXDaemonCapabilities - Posting Quillo allowed: YES"},
        {"carrier forbids", carrierBundle(Value(false)), 0,
         "SVXDaemonCapabilities - Posting Quillo allowed: NO"},
    };
    for (const TelephonyCase& c : cases) {
        SCOPED_TRACE(c.description);
        capabilities.reset();
        log.clear();
        statesAtPosts.clear();
        // A state left over from the previous case must be overwritten, whichever it was.
        dunmara.setCarrierBundle(c.bundle);
        dunmara.resetCachedCarrierSettings();

        start();

        EXPECT_EQ(publishedState(), c.expectedState);
        // One post per publication, the new state in place when readers look.
        EXPECT_EQ(statesAtPosts, std::vector<std::uint64_t>{c.expectedState});
        EXPECT_EQ(log.count(c.expectedLog), 1u);
    }
}

TEST_F(SVXDaemonCapabilitiesTest, ReadsTheFlagAgainOneSecondAfterEachCarrierOrOperatorChange) {
    start();
    ASSERT_EQ(publishedState(), 1u);
    const std::size_t readsAtStart = dunmara.readCount();

    dunmara.setCarrierBundle(carrierBundle(Value(false)));
    ASSERT_TRUE(brimmond.post(kSVXNewCarrierNotification).ok());
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("Carrier Changed"));
    dispatcher.advance(0.5);
    EXPECT_EQ(dunmara.readCount(), readsAtStart);

    ASSERT_TRUE(brimmond.post(kSVXNewOperatorNotification).ok());
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("Operator Changed"));

    // 1 s after the carrier change: the cached settings were dropped, so the new flag is seen.
    dispatcher.advance(0.5);
    EXPECT_EQ(dunmara.readCount(), readsAtStart + 1);
    EXPECT_EQ(publishedState(), 0u);
    EXPECT_EQ(log.count("Posting Quillo allowed: NO"), 1u);

    dunmara.setCarrierBundle(carrierBundle(Value(true)));
    dispatcher.advance(0.5);
    EXPECT_EQ(dunmara.readCount(), readsAtStart + 2);
    EXPECT_EQ(publishedState(), 1u);
    EXPECT_EQ(statesAtPosts, (std::vector<std::uint64_t>{1, 0, 1}));

    dispatcher.advance(10.0);
    EXPECT_EQ(dunmara.readCount(), readsAtStart + 2);
}

TEST_F(SVXDaemonCapabilitiesTest, AChangePendingWhenTheObjectGoesAwayDoesNothing) {
    start();
    ASSERT_TRUE(brimmond.post(kSVXNewCarrierNotification).ok());
    dispatcher.runUntilIdle();
    const std::size_t reads = dunmara.readCount();
    capabilities.reset();
    ASSERT_TRUE(brimmond.post(kSVXNewOperatorNotification).ok());
    dispatcher.advance(2.0);
    EXPECT_EQ(dunmara.readCount(), reads);
    EXPECT_EQ(log.count("Operator Changed"), 0u);
}

}  // namespace
}  // namespace svx
