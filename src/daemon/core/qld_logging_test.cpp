#include "daemon/core/qld_logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/metrics.h"

namespace svx {
namespace {

using platform::MetricRecord;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "name=kind:value" per field, so that a test compares kinds (a flag is not a number) and order.
std::vector<std::string> describe(const MetricRecord::Fields& fields) {
    std::vector<std::string> out;
    for (const auto& [name, value] : fields) {
        const char* kind = "?";
        switch (value.kind()) {
            case Value::Kind::Bool:
                kind = "bool";
                break;
            case Value::Kind::Int:
                kind =
                    value.asInt().value_or(0) < 0 ? "int" : "uint";  // a non-negative integer of either kind
                break;
            case Value::Kind::UInt:
                kind = "uint";
                break;
            case Value::Kind::String:
                kind = "string";
                break;
            default:
                break;
        }
        out.push_back(name + "=" + kind + ":" + value.description());
    }
    return out;
}

class QldLoggingTest : public ::testing::Test {
  protected:
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    std::shared_ptr<platform::RecordingMetricsServerConnection> connection =
        std::make_shared<platform::RecordingMetricsServerConnection>();
    std::shared_ptr<platform::RecordingGxrMetricExchange> exchange =
        std::make_shared<platform::RecordingGxrMetricExchange>();
    SVXQldLogging logging{connection, exchange};
};

TEST_F(QldLoggingTest, EachEventSubmitsItsRecord) {
    struct Case {
        const char* what;
        std::function<void(SVXQldLogging&)> call;
        std::uint32_t metricId;
        const char* className;
        MetricRecord::Fields fields;
        MetricRecord::Fields gxr;  // empty: nothing goes to the radio manager
    };
    SVXQldLogging::SessionEnded session{
        .guid = "G",
        .endedReason = 1,
        .genericError = 2,
        .lorvishError = 3,
        .conferenceMiscError = 4,
        .callDuration = 61,
        .isNetworkEnabled = true,
        .isNetworkActive = false,
        .isNetworkReachable = true,
        .networkCheckResult = 5,
        .dataRate = 100,
        .lvqError = 6,
        .connectDuration = 7.9,
        .remoteNetworkConnection = 8,
        .localNetworkConnection = 9,
        .connectionType = 10,
        .usesRelay = true,
        .currentNATType = 11,
        .remoteNATType = 12,
        .relayConnectDuration = 13,
        .isInitiator = false,
        .linkQuality = -14,
        .lvqReturnCode = 15,
    };
    const Case cases[] = {
        {"sent to the default device",
         [](SVXQldLogging& l) { l.messageSentForService("svc", true, 100, 2, 300); },
         0x270004,
         "QldSVXLocalDeliveryMessageSent",
         {{"service", "svc"},
          {"isToDefaultPairedDevice", true},
          {"messageSize", 100u},
          {"linkType", 2u},
          {"priority", 300u}},
         {{"messageSentSize", 100u}}},
        {"sent to another device",
         [](SVXQldLogging& l) { l.messageSentForService("svc", false, 100, 2, 300); },
         0x270004,
         "QldSVXLocalDeliveryMessageSent",
         {{"service", "svc"},
          {"isToDefaultPairedDevice", false},
          {"messageSize", 100u},
          {"linkType", 2u},
          {"priority", 300u}},
         {}},
        {"client took a message",
         [](SVXQldLogging& l) { l.clientProcessReceivedMessage("svc", 50, 7, 200); },
         0x278001,
         "QldSVXClientProcessReceivedMessage",
         {{"service", "svc"}, {"payloadSize", 50u}, {"deltaTime", 7u}, {"priority", 200u}},
         {}},
        {"delivered to the default device",
         [](SVXQldLogging& l) { l.messageDeliveredForService("svc", true, 10, 1, 3, 44, 100); },
         0x270005,
         "QldSVXLocalDeliveryMessageDelivered",
         {{"service", "svc"},
          {"isToDefaultPairedDevice", true},
          {"messageSize", 10u},
          {"linkType", 1u},
          {"deliveryError", 3u},
          {"RTT", 44u},
          {"priority", 100u}},
         {{"messageDeliveredSize", 10u},
          {"messageDeliveredDeliveryError", 3u},
          {"messageDeliveredRTT", 44u}}},
        {"received from the default device",
         [](SVXQldLogging& l) { l.messageReceivedForService("svc", true, 12, 4); },
         0x270006,
         "QldSVXLocalDeliveryMessageReceived",
         {{"service", "svc"}, {"isFromDefaultPairedDevice", true}, {"messageSize", 12u}, {"linkType", 4u}},
         {{"messageReceivedSize", 12u}}},
        {"socket opened (never to the radio manager)",
         [](SVXQldLogging& l) { l.socketOpenedForService("svc", true, 1, 2); },
         0x270007,
         "QldSVXLocalDeliverySocketOpened",
         {{"service", "svc"}, {"isToDefaultPairedDevice", true}, {"openError", 1u}, {"socketError", 2u}},
         {}},
        {"socket closed to the default device",
         [](SVXQldLogging& l) { l.socketClosedForService("svc", true, 1, 2, 3, 4, 5, 6); },
         0x270008,
         "QldSVXLocalDeliverySocketClosed",
         {{"service", "svc"},
          {"isToDefaultPairedDevice", true},
          {"closeError", 1u},
          {"socketError", 2u},
          {"bytesSent", 3u},
          {"packetsSent", 4u},
          {"bytesReceived", 5u},
          {"packetsReceived", 6u}},
         {{"streamBytesSent", 3u},
          {"streamPacketsSent", 4u},
          {"streamBytesReceived", 5u},
          {"streamPacketsReceived", 6u}}},
        {"wifi set-up with a client",
         [](SVXQldLogging& l) { l.wifiSetupAttemptType(1, 2, 3, std::string("agent")); },
         0x278005,
         "QldSVXWiFiSetupAttempt",
         {{"type", 1u}, {"duration", 2u}, {"result", 3u}, {"client", "agent"}},
         {}},
        {"wifi set-up without a client leaves it unset",
         [](SVXQldLogging& l) { l.wifiSetupAttemptType(1, 2, 3, std::nullopt); },
         0x278005,
         "QldSVXWiFiSetupAttempt",
         {{"type", 1u}, {"duration", 2u}, {"result", 3u}},
         {}},
        {"OTR negotiation",
         [](SVXQldLogging& l) { l.OTRSessionNegotiation("svc", 300, 9, 2); },
         0x278006,
         "QldSVXOTRSessionNegotiation",
         {{"service", "svc"}, {"priority", 300u}, {"duration", 9u}, {"result", 2u}},
         {}},
        {"link recommendation",
         [](SVXQldLogging& l) { l.GxrLinkRecommendation(1, 2, 3, 4); },
         0x278008,
         "QldSVXGxrLinkRecommendation",
         {{"recommendedLinkType", 1u}, {"primaryLinkType", 2u}, {"tarrowState", 3u}, {"infraWiFiState", 4u}},
         {}},
        {"session ended",
         [&session](SVXQldLogging& l) { l.sessionEndedWithGuid(session); },
         0x278007,
         "QldSVXSessionEnded",
         {{"guid", "G"},
          {"endedReason", 1u},
          {"genericError", 2u},
          {"lorvishError", 3u},
          {"conferenceMiscError", 4u},
          {"callDuration", 70u},
          {"isNetworkEnabled", true},
          {"isNetworkActive", false},
          {"isNetworkReachable", true},
          {"networkCheckResult", 5u},
          {"dataRate", (100u + kSVXQldDataRateOffset) * kSVXQldDataRateFactor},
          {"lvqError", 6u},
          {"connectDuration", 7u},
          {"remoteNetworkConnection", 8u},
          {"localNetworkConnection", 9u},
          {"connectionType", 10u},
          {"usesRelay", true},
          {"currentNatType", 11u},
          {"remoteNatType", 12u},
          {"relayConnectDuration", 13u},
          {"isInitiator", false},
          {"linkQuality", -14},
          {"lvqReturnCode", 15}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = std::make_shared<platform::RecordingMetricsServerConnection>();
        auto gxr = std::make_shared<platform::RecordingGxrMetricExchange>();
        SVXQldLogging l(conn, gxr);
        c.call(l);
        // The radio manager hears at once, on the caller's thread; the record waits for the queue.
        ASSERT_EQ(gxr->submissions().size(), c.gxr.empty() ? 0u : 1u);
        if (!c.gxr.empty()) {
            EXPECT_EQ(gxr->submissions()[0].className(), "SVXGxrMetricContainer");
            EXPECT_EQ(describe(gxr->submissions()[0].fields()), describe(c.gxr));
        }
        EXPECT_THAT(conn->submissions(), IsEmpty());
        dispatcher.runUntilIdle();
        const auto submitted = conn->submissions();
        ASSERT_EQ(submitted.size(), 1u);
        EXPECT_EQ(submitted[0].metricId(), c.metricId);
        EXPECT_EQ(submitted[0].metricId() >> 16, kSVXQldComponentId);
        ASSERT_TRUE(submitted[0].metric());
        EXPECT_EQ(submitted[0].metric()->className(), c.className);
        EXPECT_EQ(describe(submitted[0].metric()->fields()), describe(c.fields));
    }
}

TEST_F(QldLoggingTest, CallDurationIsRoundedUpToTens) {
    const std::pair<double, std::uint64_t> cases[] = {{61, 70}, {60, 60}, {0, 0}, {0.5, 10}, {-5, 0}};
    for (const auto& [duration, reported] : cases) {
        SCOPED_TRACE(duration);
        logging.sessionEndedWithGuid({.guid = "g", .callDuration = duration});
        dispatcher.runUntilIdle();
        ASSERT_FALSE(connection->submissions().empty());
        EXPECT_EQ(connection->submissions().back().metric()->field("callDuration").asUInt(), reported);
    }
}

TEST_F(QldLoggingTest, RecordsGoOutInCallOrderAndTheOutcomeIsLogged) {
    logging.OTRSessionNegotiation("a", 1, 1, 1);
    connection->setSubmissionSucceeds(false);
    dispatcher.runUntilIdle();
    logging.GxrLinkRecommendation(1, 1, 1, 1);
    dispatcher.runUntilIdle();
    connection->setSubmissionSucceeds(true);
    logging.messageReceivedForService("b", false, 1, 1);
    logging.socketOpenedForService("c", false, 0, 0);
    dispatcher.runUntilIdle();

    std::vector<std::uint32_t> ids;
    for (const auto& s : connection->submissions())
        ids.push_back(s.metricId());
    EXPECT_THAT(ids, ElementsAre(0x278006u, 0x278008u, 0x270006u, 0x270007u));
    EXPECT_TRUE(log.contains("Submitted metric: 0x278006 succeeded? NO"));
    EXPECT_TRUE(log.contains("Submitted metric: 0x278008 succeeded? NO"));
    EXPECT_TRUE(log.contains("Submitted metric: 0x270007 succeeded? YES"));
}

TEST_F(QldLoggingTest, WithoutDiagnosticsOnlyTheRadioManagerHears) {
    struct Case {
        const char* what;
        std::function<std::unique_ptr<SVXQldLogging>()> make;
    };
    auto unavailable = std::make_shared<platform::RecordingMetricsServerConnection>();
    unavailable->setAvailable(false);
    auto classless = std::make_shared<platform::RecordingMetricsServerConnection>();
    classless->setClassMissing("QldSVXLocalDeliveryMessageDelivered");
    const Case cases[] = {
        {"no connection", [&] { return std::make_unique<SVXQldLogging>(nullptr, exchange); }},
        {"connection hands out no container",
         [&] { return std::make_unique<SVXQldLogging>(unavailable, exchange); }},
        {"record class missing", [&] { return std::make_unique<SVXQldLogging>(classless, exchange); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = exchange->submissions().size();
        auto l = c.make();
        l->messageDeliveredForService("svc", true, 10, 1, 0, 5, 100);
        dispatcher.runUntilIdle();
        EXPECT_EQ(exchange->submissions().size(), before + 1);
    }
    EXPECT_THAT(unavailable->containersRequested(), ElementsAre(0x270005u));
    EXPECT_THAT(unavailable->submissions(), IsEmpty());
    EXPECT_THAT(classless->submissions(), IsEmpty());
    EXPECT_FALSE(log.contains("Submitted metric"));
}

}  // namespace
}  // namespace svx
