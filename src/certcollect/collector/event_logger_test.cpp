#include "certcollect/collector/event_logger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "certcollect/collector/collector_test_support.h"
#include "platform/log.h"
#include "certcollect/fqzcore/logger.h"
#include "certcollect/collector/preferences_util.h"

namespace svx::certcollect {
namespace {

using platform::Value;

class BrvEventLoggerTest : public testing::BrevandTest {
  protected:
    BrvEventLoggerTest() : testing::BrevandTest(false) {}
    void SetUp() override {
        testing::BrevandTest::SetUp();
        if (IsSkipped())
            return;
        BrvPreferencesUtil::setObject(Value(m_server.rootURL() + "halmstrupservice/stats/infoRequest"),
                                      kBrvLogURLKey, kBrvNotBackedUpDomain, kBrvInternalContainer);
    }

    testing::LoopbackServer m_server;
};

// On internal builds each event is one compact JSON record with the common entries and its own;
// the lines that show it name no device identifier.
TEST_F(BrvEventLoggerTest, InternalBuildsReportEachEventAsOneRecord) {
    testing::writeInstallSettings(testing::installSettings(/*internal=*/true));
    FqzLogger::setGlobalLevel(7);
    platform::CapturedLog log;
    BrvEventLogger logger;
    logger.setServerErrorCode(500);
    logger.logEvent(kBrvEventZMVRequestFailure);
    logger.setServerErrorNextRetryTime(Value("900"));
    logger.setHiddenErrorReason("bad-signature");
    logger.logEvent(kBrvEventZMVRequestFailure);
    logger.logEvent(kBrvEventStarted);
    const auto received = m_server.awaitReceived(3);
    ASSERT_EQ(received.size(), 3u);
    for (const auto& r : received) {
        EXPECT_EQ(r.path, "/halmstrupservice/stats/infoRequest");
        EXPECT_EQ(r.headers.find("Content-Type")->second, "application/json");
    }
    // Deliveries may arrive in any order: find each by what it holds.
    std::vector<nlohmann::json> records;
    for (const auto& r : received)
        records.push_back(nlohmann::json::parse(r.body));
    auto named = [&](const std::string& name, bool withRetry) {
        for (const auto& record : records)
            if (record["eventName"] == name && record.contains("nextRetryTime") == withRetry)
                return record;
        return nlohmann::json();
    };
    const auto bare = named("zmvRequestFailure", false);
    ASSERT_FALSE(bare.is_null());
    EXPECT_EQ(bare["errorCode"], 500);
    EXPECT_FALSE(bare.contains("hiddenErrorReason"));
    EXPECT_EQ(bare["serialNumber"], "SN0001");
    EXPECT_EQ(bare["DUID"], "duid-0001");
    EXPECT_EQ(bare["buildVersion"], testing::kBuild);
    EXPECT_EQ(bare["retryCount"], 0);
    EXPECT_TRUE(bare["timestamp"].is_number_integer());
    const auto full = named("zmvRequestFailure", true);
    EXPECT_EQ(full["nextRetryTime"], "900");
    EXPECT_EQ(full["hiddenErrorReason"], "bad-signature");
    const auto started = named("started", true);
    EXPECT_EQ(started["brvComplete"], 0);
    EXPECT_TRUE(started["nextRetryTime"].is_number_integer());  // a fresh scheduler has a fire date
    FqzLogger::setGlobalLevel(0);
    EXPECT_TRUE(log.contains("Logging event to stats server"));
    for (const auto& line : log.records()) {
        EXPECT_EQ(line.message.find("SN0001"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("duid-0001"), std::string::npos) << line.message;
    }
}

TEST_F(BrvEventLoggerTest, TheHeadersSettingIsSentAsItIsAndCustomerBuildsSendNothing) {
    BrvEventLogger logger;
    logger.logEvent(kBrvEventStarted);  // a customer build: nothing
    testing::writeInstallSettings(testing::installSettings(/*internal=*/true));
    BrvPreferencesUtil::setObject(Value(Value::Dict{{"X-Stats", Value("1")}}), kBrvLogHeadersKey,
                                  kBrvNotBackedUpDomain, kBrvInternalContainer);
    logger.logEvent(kBrvEventSUInfoAccepted);
    const auto received = m_server.awaitReceived(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(received[0].body)["eventName"], "suInfoAccepted");
    EXPECT_EQ(received[0].headers.find("X-Stats")->second, "1");
    EXPECT_EQ(m_server.received().size(), 1u);
}

}  // namespace
}  // namespace svx::certcollect
